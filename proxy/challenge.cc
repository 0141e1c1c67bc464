#include "proxy/challenge.h"

#include <cstddef>
#include <utility>

namespace tarvo {
namespace {

char Lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

// Whether `text` is a token68 (the form of a handshake's token): base64 characters,
// then '=' padding only.
bool IsToken68(std::string_view text) {
  std::size_t i = 0;
  auto token_char = [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '.' || c == '_' || c == '~' || c == '+' || c == '/';
  };
  while (i < text.size() && token_char(text[i])) ++i;
  if (i == 0) return false;
  while (i < text.size() && text[i] == '=') ++i;
  return i == text.size();
}

// Adds the challenge of one item, blanks around it already skipped, to `out`.
void AddItem(std::string_view item, std::vector<Challenge>* out) {
  std::size_t space = 0;
  while (space < item.size() && !IsBlank(item[space])) ++space;
  if (space == item.size()) {
    if (item.find('=') == std::string_view::npos) out->push_back(Challenge{std::string(item), {}});
    return;
  }
  Challenge c{std::string(item.substr(0, space)), std::string()};
  std::size_t rest = space;
  while (rest < item.size() && IsBlank(item[rest])) ++rest;
  if (IsToken68(item.substr(rest))) c.token = std::string(item.substr(rest));
  out->push_back(std::move(c));
}

}  // namespace

std::vector<Challenge> ParseChallenges(std::string_view field_values) {
  std::vector<Challenge> out;
  std::size_t start = 0;  // where the current item begins
  bool quoted = false;
  for (std::size_t i = 0; i <= field_values.size(); ++i) {
    const bool line_end = i == field_values.size() || field_values[i] == '\n';
    if (!line_end && field_values[i] == '"') quoted = !quoted;
    if (line_end && quoted) {
      // An open quote ends with its field: what it held is no challenge, and the
      // challenges of the next field are read as if it were the first.
      quoted = false;
      start = i + 1;
      continue;
    }
    if (quoted || (!line_end && field_values[i] != ',')) continue;
    std::size_t b = start;
    std::size_t e = i;
    while (b < e && IsBlank(field_values[b])) ++b;
    while (e > b && IsBlank(field_values[e - 1])) --e;
    if (e > b) AddItem(field_values.substr(b, e - b), &out);
    start = i + 1;
  }
  return out;
}

const Challenge* Offered(const std::vector<Challenge>& challenges, std::string_view scheme) {
  for (const Challenge& c : challenges) {
    if (c.scheme.size() != scheme.size()) continue;
    std::size_t i = 0;
    while (i < scheme.size() && Lower(c.scheme[i]) == Lower(scheme[i])) ++i;
    if (i == scheme.size()) return &c;
  }
  return nullptr;
}

}  // namespace tarvo
