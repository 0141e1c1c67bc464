// The form of one call-trace line, for the tests that read the trace:
//   tarvorpc <ms>.<3 digits> call=<n> thread=<n> <event>[ <printable ASCII>...]
#ifndef TARVO_TESTS_TRACE_LINE_H_
#define TARVO_TESTS_TRACE_LINE_H_

#include <cstddef>
#include <string>

namespace tarvo::testing {

// True when `line` has the form; *call and *event (when not null) get the call's serial
// and the event word.
inline bool ParseTraceLine(const std::string& line, std::string* call = nullptr,
                           std::string* event = nullptr) {
  std::size_t at = 0;
  const auto literal = [&](const char* text) {
    const std::string t = text;
    if (line.compare(at, t.size(), t) != 0) return false;
    at += t.size();
    return true;
  };
  const auto digits = [&](std::size_t exactly, std::string* out) {
    const std::size_t from = at;
    while (at < line.size() && line[at] >= '0' && line[at] <= '9') ++at;
    if (at == from || (exactly != 0 && at - from != exactly)) return false;
    if (out != nullptr) *out = line.substr(from, at - from);
    return true;
  };
  std::string serial;
  if (!literal("tarvorpc ") || !digits(0, nullptr) || !literal(".") || !digits(3, nullptr) ||
      !literal(" call=") || !digits(0, &serial) || !literal(" thread=") || !digits(0, nullptr) ||
      !literal(" ")) {
    return false;
  }
  const std::size_t from = at;
  while (at < line.size() && ((line[at] >= 'a' && line[at] <= 'z') || line[at] == '-')) ++at;
  if (at == from) return false;
  const std::string word = line.substr(from, at - from);
  if (at < line.size()) {
    if (line[at] != ' ') return false;
    for (; at < line.size(); ++at) {
      if (line[at] < ' ' || line[at] > '~') return false;
    }
  }
  if (call != nullptr) *call = serial;
  if (event != nullptr) *event = word;
  return true;
}

// Reads back the quoted value of ` key="..."` in `line`: \xHH escapes decoded, and the
// closing quote followed by a blank or the line's end. False when the key is not
// there or its value is malformed (a raw quote or backslash, a broken escape).
inline bool TraceValue(const std::string& line, const std::string& key, std::string* value) {
  const std::string opening = " " + key + "=\"";
  std::size_t at = line.find(opening);
  if (at == std::string::npos) return false;
  at += opening.size();
  const auto hex = [](char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string out;
  for (; at < line.size(); ++at) {
    const char c = line[at];
    if (c == '"') {
      if (at + 1 != line.size() && line[at + 1] != ' ') return false;
      *value = out;
      return true;
    }
    if (c == '\\') {
      if (line.size() - at < 4 || line[at + 1] != 'x' || hex(line[at + 2]) < 0 ||
          hex(line[at + 3]) < 0) {
        return false;
      }
      out += static_cast<char>(hex(line[at + 2]) * 16 + hex(line[at + 3]));
      at += 3;
      continue;
    }
    out += c;
  }
  return false;
}

}  // namespace tarvo::testing

#endif  // TARVO_TESTS_TRACE_LINE_H_
