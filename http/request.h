// kelo::http::request: an HTTP request head, that is the request line (method, target,
// version) and the field block of kelo::http::header. It is mostly composed: a caller
// assigns the members and fields, writes the head and appends the body itself (the body
// is not part of the object). It can also parse a request head, with the incremental
// contract and results described in header.h.
//
// The object owns its texts; one thread at a time may use it.
//
// Written form, byte for byte, nothing validated or escaped:
//   method SP target SP version CR LF
//   name ": " value CR LF       for each field, in store order
//   CR LF
//
// Parsed request line: blanks (space, tab) before and between the words are skipped.
// The method is 1 to 32 upper-case ASCII letters (so "M-POST" does not parse); the
// target is every byte up to the next blank, line ends included; the version is at most
// 8 bytes of any kind. The line ends after the version are the first ones the field
// block counts, so 'GET / HTTP/1.1\r\n\r\n' is a complete head.
#ifndef TARVO_HTTP_REQUEST_H_
#define TARVO_HTTP_REQUEST_H_

#include <cstdint>
#include <iosfwd>
#include <string>

#include "http/header.h"

namespace kelo {
namespace http {

class request : public header {
 public:
  // 'GET / HTTP/1.1' with no fields.
  request();

  // Parses the request line, then the field block; results as in header.h (0 incomplete,
  // n > 0 bytes of this call that complete the head, -1 malformed; a negative `length`
  // or a null `data` with a positive `length` is -1). reset() before the first call:
  // the version of a new object would otherwise be extended.
  std::int32_t parse(const char* data, std::int32_t length) override;

  // Writes the head (see the file comment) to `out`. Returns the number of characters
  // written, counted as header::write_to() counts them, or -1 when the stream has failed.
  std::int64_t write_to(std::ostream& out) const override;

  // Appends the head to `text`; returns the number of bytes appended (never negative).
  std::int64_t append_to(std::string& text) const override;

  // Empties `method` and `target`, then does header::reset().
  void reset() override;

  ~request() override;

  // Sets "Host" to `host` when `port` is 80, otherwise to host ":" port in decimal. Only
  // the number decides: 443 is written out, 80 never is.
  void set_host(const std::string& host, std::uint16_t port);

  std::string method;  // "GET" in a new object
  std::string target;  // "/" in a new object

 private:
  static constexpr std::size_t kMaxMethodBytes = 32;
  static constexpr std::size_t kMaxVersionBytes = 8;
};

}  // namespace http
}  // namespace kelo

#endif  // TARVO_HTTP_REQUEST_H_
