// kelo::http::response: an HTTP response head, that is the status line (version, status
// code, reason) and the field block of kelo::http::header. It is mostly parsed: a caller
// collects received bytes and feeds them to parse(), with the incremental contract and
// results described in header.h; it can also be composed and written. The body is not
// part of the object.
//
// Framing the body is the caller's: with n the head's length (the positive result of
// parse() over a buffer that starts at the status line) and L = content_length() >= 0,
// the body is the L bytes after offset n. Nothing here decodes "chunked" or treats the
// end of a connection as the end of a body.
//
// The object owns its texts; one thread at a time may use it.
//
// Parsed status line: blanks (space, tab) before and between the words are skipped.
// The version is exactly 8 bytes without blanks or line ends (not compared with any
// known version). The status code is decimal digits; one that does not fit 32 bits is
// kept as 2147483647. A code of only zeros must end the line. The reason is optional,
// keeps its inner and trailing blanks, and may hold 4096 bytes (trailing blanks
// excepted). The line ends of the status line are the first ones the field block
// counts, so 'HTTP/1.1 200 OK\r\n\r\n' is a complete head of 19 bytes.
//
// Written form, byte for byte:
//   version SP status SP reason_phrase(status) CR LF
//   name ": " value CR LF       for each field, in store order
//   CR LF
// The stored `reason` is not written; a code without a phrase leaves the reason empty.
#ifndef TARVO_HTTP_RESPONSE_H_
#define TARVO_HTTP_RESPONSE_H_

#include <cstdint>
#include <iosfwd>
#include <string>

#include "http/header.h"

namespace kelo {
namespace http {

class response : public header {
 public:
  // 'HTTP/1.1', status 0, no reason, no fields.
  response();

  // Parses the status line, then the field block; results as in header.h (0 incomplete,
  // n > 0 bytes of this call that complete the head, -1 malformed; a negative `length`
  // or a null `data` with a positive `length` is -1). reset() before the first call:
  // the version of a new object would otherwise be extended.
  std::int32_t parse(const char* data, std::int32_t length) override;

  // Writes the head (see the file comment) to `out`. Returns the number of characters
  // written, counted as header::write_to() counts them, or -1 when the stream has failed.
  std::int64_t write_to(std::ostream& out) const override;

  // Appends the head to `text`; returns the number of bytes appended (never negative).
  std::int64_t append_to(std::string& text) const override;

  // Sets `status` to 0, empties `reason`, then does header::reset().
  void reset() override;

  ~response() override;

  // Whether the connection ends after this response: a "Connection" or
  // "Proxy-Connection" field (proxies send the latter) lists "close", or the version is
  // "HTTP/1.0" and neither lists "keep-alive". Tokens as header::has_token() reads them.
  bool ends_connection() const;

  std::int32_t status = 0;
  std::string reason;  // as received, without the leading blanks

 private:
  static constexpr std::size_t kVersionBytes = 8;
  static constexpr std::size_t kMaxReasonBytes = 4096;

  std::int32_t status_digits_ = 0;  // value of the status digits read so far
};

}  // namespace http
}  // namespace kelo

#endif  // TARVO_HTTP_RESPONSE_H_
