#include "http/response.h"

#include <limits>

#include "http/vocabulary.h"

namespace kelo {
namespace http {

response::response() = default;

response::~response() = default;

std::int32_t response::parse(const char* data, std::int32_t length) {
  if (length < 0 || (data == nullptr && length > 0)) return -1;
  constexpr std::int32_t kMaxStatus = std::numeric_limits<std::int32_t>::max();
  std::int32_t i = 0;
  while (i < length && state_ < field_name) {
    const auto c = static_cast<unsigned char>(data[i]);
    if (state_ == first_word) {
      if (is_blank(c)) {
        if (!version.empty()) {
          // A version that is too long already fails at its ninth byte below; this check catches
          // one that is too short.
          if (version.size() != kVersionBytes) return -1;
          status_digits_ = 0;
          state_ = second_word;
        }
      } else if (is_line_end(c)) {
        return -1;
      } else {
        version.push_back(static_cast<char>(c));
        if (version.size() > kVersionBytes) return -1;
      }
    } else if (state_ == second_word) {
      if (is_blank(c)) {
        // Zero here means that no non-zero digit has been read, so the blank is skipped. In
        // 'HTTP/1.1 0 OK' the state therefore stays put, and the "O" is then rejected as a
        // non-digit.
        if (status_digits_ != 0) {
          status = status_digits_;
          state_ = first_line_rest;
        }
      } else if (is_line_end(c)) {
        status = status_digits_;
        state_ = field_name;
        continue;  // the line end is the first one the field block counts
      } else if (c >= '0' && c <= '9') {
        // With 214748364 read so far, a 7 still fits and gives 2147483647. For an 8 the limit is
        // (2147483647 - 8) / 10 = 214748363, so the value saturates, and further digits leave it
        // there.
        const int digit = c - '0';
        // Saturate rather than wrap: a wrapped code could become 0 and turn a long but
        // well-formed status line into a parse failure.
        status_digits_ = status_digits_ > (kMaxStatus - digit) / 10
                             ? kMaxStatus
                             : status_digits_ * 10 + digit;
      } else {
        return -1;
      }
    } else {
      if (is_blank(c)) {
        // Blanks before the reason are dropped. Later ones are stored without a size check, so
        // they can exceed the limit until another non-blank byte arrives.
        if (!reason.empty()) reason.push_back(static_cast<char>(c));
      } else if (is_line_end(c)) {
        state_ = field_name;
        continue;  // the line end is the first one the field block counts
      } else {
        reason.push_back(static_cast<char>(c));
        if (reason.size() > kMaxReasonBytes) return -1;
      }
    }
    ++i;
  }
  if (i == length) return 0;
  const std::int32_t r = header::parse(data + i, length - i);
  return r > 0 ? r + i : r;
}

bool response::ends_connection() const {
  const auto lists = [this](const std::string& token) {
    return has_token(field::connection, token) || has_token(field::proxy_connection, token);
  };
  if (lists(token::close)) return true;
  return version == protocol::http_1_0 && !lists(token::keep_alive);
}

std::int64_t response::append_to(std::string& text) const {
  const std::size_t before = text.size();
  text += version;
  text += ' ';
  text += std::to_string(status);
  text += ' ';
  text += reason_phrase(status);
  text += "\r\n";
  append_fields(text);
  text += "\r\n";
  return static_cast<std::int64_t>(text.size() - before);
}

std::int64_t response::write_to(std::ostream& out) const {
  std::string bytes;
  response::append_to(bytes);
  return write_counted(out, bytes);
}

void response::reset() {
  status_digits_ = 0;
  // parse() assigns status only after the digits end; without this, the old code would show while
  // a new status line is incomplete.
  status = 0;
  reason.clear();
  header::reset();
}

}  // namespace http
}  // namespace kelo
