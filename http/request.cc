#include "http/request.h"

#include "http/vocabulary.h"

namespace kelo {
namespace http {

request::request() : method(verb::get), target("/") {}

request::~request() = default;

std::int32_t request::parse(const char* data, std::int32_t length) {
  if (length < 0 || (data == nullptr && length > 0)) return -1;
  std::int32_t i = 0;
  // States below field_name belong to the request line, so this test depends on the order of the
  // enumerators. Once field_name is reached, later calls skip the loop with i at 0.
  while (i < length && state_ < field_name) {
    const auto c = static_cast<unsigned char>(data[i]);
    if (state_ == first_word) {
      if (is_blank(c)) {
        if (!method.empty()) {
          if (method.size() > kMaxMethodBytes) return -1;
          state_ = second_word;
        }
      } else if (c >= 'A' && c <= 'Z') {
        method.push_back(static_cast<char>(c));
      } else {
        return -1;
      }
    } else if (state_ == second_word) {
      if (is_blank(c)) {
        if (!target.empty()) state_ = first_line_rest;
      } else {
        target.push_back(static_cast<char>(c));
      }
    } else {
      if (target.empty()) return -1;
      if (is_blank(c)) {
        if (!version.empty()) state_ = field_name;
      } else if (is_line_end(c)) {
        // Not consumed: the line end is the first one the field block counts.
        state_ = field_name;
        continue;
      } else {
        version.push_back(static_cast<char>(c));
        if (version.size() > kMaxVersionBytes) return -1;
      }
    }
    ++i;
  }
  if (i == length) return 0;
  const std::int32_t r = header::parse(data + i, length - i);
  // header::parse() counts from its own start. For 'GET / HTTP/1.1\r\n\r\n' i is 14 and r is 4,
  // giving 18; 0 and -1 pass through unchanged.
  return r > 0 ? r + i : r;
}

std::int64_t request::append_to(std::string& text) const {
  const std::size_t before = text.size();
  text += method;
  text += ' ';
  text += target;
  text += ' ';
  text += version;
  text += "\r\n";
  append_fields(text);
  text += "\r\n";
  return static_cast<std::int64_t>(text.size() - before);
}

std::int64_t request::write_to(std::ostream& out) const {
  std::string bytes;
  request::append_to(bytes);
  return write_counted(out, bytes);
}

void request::reset() {
  // parse() appends to these strings and takes an empty one as a word not yet begun, so they must
  // be empty before a new message.
  method.clear();
  target.clear();
  header::reset();
}

void request::set_host(const std::string& host, std::uint16_t port) {
  constexpr std::uint16_t kHttpPort = 80;
  set(field::host, port == kHttpPort ? host : host + ":" + std::to_string(port));
}

}  // namespace http
}  // namespace kelo
