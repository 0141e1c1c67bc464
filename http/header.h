// kelo::http::header: what an HTTP request and an HTTP response share. It holds the
// protocol version of the first line and the store of header fields, parses the field
// block that follows the first line, writes that block, and sets and reads the few
// fields the library relies on (Content-Length, Content-Type, keep-alive).
//
// The class is only a base: every object is a kelo::http::request or a
// kelo::http::response, which parse and write their own first line. An object owns its
// texts; it knows nothing of sockets. One thread at a time may use an object; nothing is
// locked.
//
// Field store: names compare without regard to ASCII letter case (A-Z folded to a-z,
// bytes compared as unsigned values, a shorter name before a longer one with the same
// start). Writing follows that order, not the order of insertion. The parser keeps
// every field it reads: a name given twice (in any case) keeps both, each with its
// name and value as received, in the order received, and written in that order. set()
// leaves one field of a name; value() reads the first of them, which in a parsed
// message is the first occurrence.
//
// Incremental parsing, for both messages: reset() the object, then call parse() with
// successive pieces of the message. Each call returns
//   0   every byte of this call was consumed and the head is not yet complete
//       (feed more and call again);
//   n>0 the head completed; its last n bytes are the first n bytes of this call, and
//       whatever follows them is body or the next message;
//   -1  the bytes are malformed. The object keeps what it had read so far.
// After a non-zero result, reset() before parsing another message.
//
// One completion a result cannot express: when a call ends after three consecutive
// line-end bytes and the next call starts with a byte that begins a field name, the
// head ended exactly at the end of the earlier call and none of the new bytes belong to
// it, so parse() returns 0. is_complete() tells that case apart: it is true from any
// completion until reset(). A caller that parses each message from its first byte in one
// call never meets this case.
//
// Field block grammar: a blank is a space or tab, a line end is CR or LF. Each line is
// a name, ":" and a value; blanks before a name and before a value are skipped, blanks
// inside and after a value are kept, a blank inside or after a name is malformed. A line
// without ":" or with an empty name or value is dropped. Continuation lines are not
// recognised. A name holds at most 64 bytes; values have no limit. The block ends at the
// fourth consecutive line-end byte (blanks between them do not count as a break), or
// before a name byte that follows three line-end bytes; ":" after three line ends is
// malformed.
#ifndef TARVO_HTTP_HEADER_H_
#define TARVO_HTTP_HEADER_H_

#include <cstdint>
#include <iosfwd>
#include <map>
#include <string>
#include <string_view>

namespace kelo {
namespace http {

// Orders field names as the field store does: ASCII case folded, bytes unsigned. It
// compares views, so that a lookup by a name that is not a std::string makes no copy.
struct field_name_less {
  using is_transparent = void;
  bool operator()(std::string_view a, std::string_view b) const;
};

// Fields of one name (in any case) sit together, in the order they were stored.
using field_map = std::multimap<std::string, std::string, field_name_less>;

class header {
 public:
  // Parses the field block; see the file comment for the results. `data` points to
  // `length` bytes and is read no further. A negative `length`, or a null `data` with a
  // positive `length`, returns -1 without touching the object; a `length` of 0 returns 0.
  // The base class reads only the field block: an object still in its first line
  // returns -1 at the first byte here.
  virtual std::int32_t parse(const char* data, std::int32_t length);

  // Writes every field in store order as name ": " value CR LF (the base writes no
  // first line and no empty line). Returns the number of characters written, measured
  // by the stream's put position (a start position the stream cannot report counts as
  // 0; a stream that stays good but cannot report its position at the end yields the
  // number of characters handed to it), or -1 when the stream has failed by the end.
  virtual std::int64_t write_to(std::ostream& out) const;

  // Appends the same bytes as write_to() to `text`; returns how many (never negative).
  virtual std::int64_t append_to(std::string& text) const;

  // Empties `fields`, `version` and the parser's partial name and value, and puts the
  // parser back before the first byte of a message.
  virtual void reset();

  virtual ~header();

  // True once parse() has completed the head, including the completion that a result
  // of 0 hides (see the file comment); false again after reset().
  bool is_complete() const { return complete_; }

  // The leading decimal digits of the "Content-Length" field (name case ignored), bytes
  // from the first non-digit on ignored. -1 when the field is missing, when its value
  // does not start with a digit, or when the number does not fit a signed 64-bit
  // integer (such a length can frame no body).
  std::int64_t content_length() const;

  // The value of the first field named `name` (case ignored): in a parsed message its
  // first occurrence, otherwise the one set. Null when there is no such field. The
  // pointer is valid until `fields` changes.
  const std::string* value(std::string_view name) const;

  // Calls visit(const std::string& value) for each field named `name` (case ignored),
  // in the order the fields were received or stored; not at all when there is none.
  template <class Visit>
  void for_each_value(std::string_view name, Visit visit) const {
    const auto range = fields.equal_range(name);
    for (auto it = range.first; it != range.second; ++it) visit(it->second);
  }

  // Whether a field named `name` lists `token` among its comma-separated items, every
  // field of that name counted, letter case ignored and blanks around an item skipped
  // ("Connection: keep-alive, Close" lists "close").
  bool has_token(std::string_view name, std::string_view token) const;

  // Leaves one field named `name` (case ignored), with the value `text`: a name already
  // present keeps the letter case it was first stored with, and its other fields go.
  void set(std::string_view name, const std::string& text);

  // n > 0 sets "Content-Length" to the decimal text of n; n <= 0 removes the field.
  void set_content_length(std::int64_t n);

  // Sets "Content-Type" to `text`; an empty `text` removes the field.
  void set_content_type(const std::string& text);

  // Sets "Connection: Keep-Alive" and "Keep-Alive: timeout=600,max=1000" (600 seconds
  // idle, 1000 requests per connection).
  void set_keep_alive();

  field_map fields;
  std::string version;  // "HTTP/1.1" in a new object

 protected:
  // Where the parser stands. The first-line parsers of request and response own the
  // first three states and move to field_name when their line ends.
  enum parse_state : std::int32_t {
    first_word = 0,
    second_word = 1,
    first_line_rest = 2,
    field_name = 3,
    field_value = 4,
  };

  header();

  // Appends the field lines, in store order, to `text`.
  void append_fields(std::string& text) const;

  // Writes `bytes` to `out` and returns the count write_to() reports (see there).
  static std::int64_t write_counted(std::ostream& out, const std::string& bytes);

  // The bytes of a blank and a line end, shared with the first-line parsers.
  static bool is_blank(unsigned char c) { return c == ' ' || c == '\t'; }
  static bool is_line_end(unsigned char c) { return c == '\r' || c == '\n'; }

  std::int32_t state_ = first_word;
  std::string name_;             // field name read so far on the current line
  std::string value_;            // field value read so far on the current line
  std::int32_t line_ends_ = 0;   // line-end bytes since the last name or value byte or ":"
  bool complete_ = false;
};

}  // namespace http
}  // namespace kelo

#endif  // TARVO_HTTP_HEADER_H_
