#include "http/header.h"

#include <iterator>
#include <limits>
#include <ostream>

#include "http/vocabulary.h"

namespace kelo {
namespace http {
namespace {

// A longer name fails the parse: a field name is a protocol word, and the bound keeps
// a peer from growing the name without end.
constexpr std::size_t kMaxNameBytes = 64;

// The counter only matters at 3 and 4; past 5 every value behaves alike, so it stops
// there rather than overflow when a caller keeps feeding line ends after completion.
constexpr std::int32_t kLineEndCap = 5;

unsigned char fold(char c) {
  const auto u = static_cast<unsigned char>(c);
  return (u >= 'A' && u <= 'Z') ? static_cast<unsigned char>(u + ('a' - 'A')) : u;
}

bool equal_folded(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (fold(a[i]) != fold(b[i])) return false;
  }
  return true;
}

// Whether the comma-separated list `list` holds `token`, case ignored, blanks around
// each item skipped.
bool lists_token(std::string_view list, std::string_view token) {
  std::size_t start = 0;
  for (;;) {
    std::size_t end = list.find(',', start);
    if (end == std::string_view::npos) end = list.size();
    std::size_t b = start;
    std::size_t e = end;
    while (b < e && (list[b] == ' ' || list[b] == '\t')) ++b;
    while (e > b && (list[e - 1] == ' ' || list[e - 1] == '\t')) --e;
    if (equal_folded(list.substr(b, e - b), token)) return true;
    if (end == list.size()) return false;
    start = end + 1;
  }
}

}  // namespace

bool field_name_less::operator()(std::string_view a, std::string_view b) const {
  const std::size_t n = a.size() < b.size() ? a.size() : b.size();
  for (std::size_t i = 0; i < n; ++i) {
    const unsigned char x = fold(a[i]);
    const unsigned char y = fold(b[i]);
    if (x != y) return x < y;
  }
  return a.size() < b.size();
}

header::header() : version(protocol::http_1_1) {}

header::~header() = default;

std::int32_t header::parse(const char* data, std::int32_t length) {
  if (length < 0 || (data == nullptr && length > 0)) return -1;
  for (std::int32_t i = 0; i < length; ++i) {
    const auto c = static_cast<unsigned char>(data[i]);
    if (state_ == field_name) {
      if (is_blank(c)) {
        if (!name_.empty()) return -1;
      } else if (is_line_end(c)) {
        if (line_ends_ < kLineEndCap) ++line_ends_;
        if (line_ends_ == 4) {
          complete_ = true;
          return i + 1;
        }
        name_.clear();
      } else if (c == ':') {
        if (line_ends_ == 3) return -1;
        line_ends_ = 0;
        state_ = field_value;
      } else {
        if (name_.size() == kMaxNameBytes) {
          line_ends_ = 0;
          return -1;
        }
        if (line_ends_ == 3) {
          // The empty line ended the block; this byte belongs to the body. With i == 0
          // the result is 0 although the head is complete: is_complete() says so.
          complete_ = true;
          return i;
        }
        line_ends_ = 0;
        name_.push_back(static_cast<char>(c));
      }
    } else if (state_ == field_value) {
      if (is_blank(c)) {
        if (!value_.empty()) value_.push_back(static_cast<char>(c));
      } else if (is_line_end(c)) {
        if (line_ends_ < kLineEndCap) ++line_ends_;
        state_ = field_name;
        // Stored after the fields of the same name already there: repeats keep their order.
        if (!name_.empty() && !value_.empty()) fields.emplace(name_, value_);
        name_.clear();
        value_.clear();
      } else {
        if (name_.size() == kMaxNameBytes) return -1;
        line_ends_ = 0;
        value_.push_back(static_cast<char>(c));
      }
    } else {
      return -1;
    }
  }
  return 0;
}

void header::append_fields(std::string& text) const {
  for (const auto& f : fields) {
    text += f.first;
    text += ": ";
    text += f.second;
    text += "\r\n";
  }
}

std::int64_t header::write_counted(std::ostream& out, const std::string& bytes) {
  std::streamoff before = out.tellp();
  if (before < 0) before = 0;
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  if (!out) return -1;
  const std::streamoff after = out.tellp();
  // A pipe or a console cannot say where it stands; everything handed to it was taken.
  if (after < 0) return static_cast<std::int64_t>(bytes.size());
  return static_cast<std::int64_t>(after - before);
}

std::int64_t header::write_to(std::ostream& out) const {
  std::string bytes;
  append_fields(bytes);
  return write_counted(out, bytes);
}

std::int64_t header::append_to(std::string& text) const {
  const std::size_t before = text.size();
  append_fields(text);
  return static_cast<std::int64_t>(text.size() - before);
}

void header::reset() {
  fields.clear();
  version.clear();
  name_.clear();
  value_.clear();
  line_ends_ = 0;
  state_ = first_word;
  complete_ = false;
}

const std::string* header::value(std::string_view name) const {
  const auto it = fields.lower_bound(name);
  if (it == fields.end() || !equal_folded(it->first, name)) return nullptr;
  return &it->second;
}

bool header::has_token(std::string_view name, std::string_view token) const {
  const auto range = fields.equal_range(name);
  for (auto it = range.first; it != range.second; ++it) {
    if (lists_token(it->second, token)) return true;
  }
  return false;
}

void header::set(std::string_view name, const std::string& text) {
  auto it = fields.lower_bound(name);
  if (it == fields.end() || !equal_folded(it->first, name)) {
    fields.emplace_hint(it, std::string(name), text);
    return;
  }
  it->second = text;
  const auto rest = std::next(it);
  fields.erase(rest, fields.upper_bound(name));
}

std::int64_t header::content_length() const {
  const std::string* const found = value(field::content_length);
  if (found == nullptr) return -1;
  const std::string& v = *found;
  if (v.empty() || v[0] < '0' || v[0] > '9') return -1;
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  std::int64_t n = 0;
  for (const char c : v) {
    if (c < '0' || c > '9') break;
    const int digit = c - '0';
    // Checked before multiplying: a wrapped length could make a response look complete.
    if (n > (kMax - digit) / 10) return -1;
    n = n * 10 + digit;
  }
  return n;
}

void header::set_content_length(std::int64_t n) {
  if (n <= 0) {
    fields.erase(field::content_length);
  } else {
    set(field::content_length, std::to_string(n));
  }
}

void header::set_content_type(const std::string& text) {
  if (text.empty()) {
    fields.erase(field::content_type);
  } else {
    set(field::content_type, text);
  }
}

void header::set_keep_alive() {
  constexpr int kIdleSeconds = 600;
  constexpr int kRequestsPerConnection = 1000;
  set(field::connection, token::keep_alive);
  // The token doubles as the name of the parameter field.
  set(token::keep_alive,
      "timeout=" + std::to_string(kIdleSeconds) + ",max=" + std::to_string(kRequestsPerConnection));
}

}  // namespace http
}  // namespace kelo
