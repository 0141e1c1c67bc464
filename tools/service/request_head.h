// How the service reads a request head: strictly, as a server in front of which
// a proxy may sit must, so that the proxy and the service never disagree on
// where a request ends (request smuggling). The library's own reading of
// responses (kelo::http) is lenient on purpose and is not used here.
//
// Lines end with CR LF only; a bare CR or a bare LF is malformed. Empty lines
// before the request line are skipped. The head ends at the first empty line.
//
// HeadScanner finds the end of a head as its bytes arrive, each byte once;
// ParseRequestHead then checks the complete head and says how its body is
// framed, or which error status it gets. Both are plain values, used by one
// connection at a time.
#ifndef TARVO_TOOLS_SERVICE_REQUEST_HEAD_H_
#define TARVO_TOOLS_SERVICE_REQUEST_HEAD_H_

#include <cstddef>
#include <cstdint>
#include <string>

namespace tarvo::tools {

// The largest request head; the library's heads are under 200 bytes.
inline constexpr std::size_t kMaxRequestHeadBytes = 64 * 1024;
// A head may hold this many field lines.
inline constexpr std::size_t kMaxRequestFields = 100;
// The largest request body the service reads: the library never sends a larger
// one.
inline constexpr std::int64_t kMaxRequestBodyBytes = 2098652;

class HeadScanner {
 public:
  enum class Result {
    kIncomplete,     // every byte so far belongs to the head; feed more
    kComplete,       // head_bytes() is the head's length, its empty line included
    kBadLineEnd,     // a CR not followed by LF, or an LF without its CR
    kTooLarge,       // no end within kMaxRequestHeadBytes
    kTooManyFields,  // more than kMaxRequestFields field lines
  };

  // Scans the bytes of `data` from where the last call stopped to `len`; `data`
  // holds the same bytes as before at the front (the connection's buffer).
  Result Scan(const char* data, std::size_t len);

  // With kComplete: where the request line starts (after skipped empty lines)
  // and where the head ends.
  std::size_t start() const { return start_; }
  std::size_t head_bytes() const { return end_; }

  // Whether any byte of a head has been seen (empty lines before it do not
  // count).
  bool started() const { return seen_line_ || line_start_ < scanned_; }

  void Reset() { *this = HeadScanner(); }

 private:
  std::size_t scanned_ = 0;
  std::size_t line_start_ = 0;
  std::size_t start_ = 0;
  std::size_t end_ = 0;
  std::size_t fields_ = 0;
  bool seen_line_ = false;  // the request line has ended
};

// What a complete and acceptable head says.
struct RequestHead {
  bool http10 = false;
  std::int64_t content_length = 0;
  bool close = false;            // the connection ends after the answer
  bool expect_continue = false;  // the client waits for "100 Continue"
  std::string host;              // the Host field's value, empty when it has none
  bool health = false;           // GET /health, a balancer's check; no body
};

// Checks the head at `data` (`len` bytes: from its request line to its empty
// line, as HeadScanner found it). Returns 0 and fills *head when the request
// may be read and answered (a POST, or GET /health with no body); otherwise the
// status to answer with (400, 405, 411,
// 413, 417, 501, 505) and the connection is closed after it, with a reason for
// the log in *why (printable ASCII).
int ParseRequestHead(const char* data, std::size_t len, RequestHead* head, std::string* why);

// The reason phrase the service writes after `status`.
const char* ReasonPhrase(int status);

}  // namespace tarvo::tools

#endif  // TARVO_TOOLS_SERVICE_REQUEST_HEAD_H_
