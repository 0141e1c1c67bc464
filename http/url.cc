/*
 * Turns URL text into a url record and answers questions about it. parse_url() cuts the text at a
 * NUL, passes it through normalize_url() and lets parse_normalized() move one cursor from scheme
 * to fragment, each part starting where the last one stopped. unescape() checks the path and
 * decodes parameter values on the way. On failure the half-filled record is dropped and a default
 * one is returned.
 */
#include "http/url.h"

#include <string_view>
#include <vector>

#include <boost/algorithm/string/classification.hpp>
#include <boost/algorithm/string/replace.hpp>
#include <boost/algorithm/string/split.hpp>
#include <boost/algorithm/string/trim.hpp>

namespace kelo {
namespace http {
namespace {

// The white space trimmed from a URL and from its scheme, spelt out so that the host
// program's locale cannot widen it.
const char kWhiteSpace[] = " \t\n\v\f\r";

bool is_url_char(unsigned char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) {
    return true;
  }
  return std::string_view("%+;?:@=&,$/-_!.~*()").find(static_cast<char>(c)) !=
         std::string_view::npos;
}

int hex_value(unsigned char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Changes ASCII letters only, whatever the locale. url::port() compares the scheme with lower-case
// names and depends on this.
std::string lower_ascii(std::string s) {
  for (char& c : s) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return s;
}

// Position of the first byte at or after `from` that is one of `stops`, or s.size().
std::size_t scan_to(const std::string& s, std::size_t from, const char* stops) {
  const std::size_t at = s.find_first_of(stops, from);
  return at == std::string::npos ? s.size() : at;
}

// False at the end of the text, so the parser can test the cursor without a bounds check of its
// own.
bool at(const std::string& s, std::size_t pos, char c) {
  return pos < s.size() && s[pos] == c;
}

// True for an empty text, which is why the port check tests for emptiness separately.
bool all_digits(const std::string& s) {
  for (const char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// The steps of parse_url() after normalisation; false on the first failure.
bool parse_normalized(const std::string& s, url& u) {
  std::size_t cur = 0;

  const std::size_t colon = s.find(':');
  // When the colon is the last character, colon + 1 equals the size, which compare() accepts and
  // treats as an empty piece.
  if (colon != std::string::npos && s.compare(colon + 1, 2, "//") == 0) {
    u.scheme = lower_ascii(boost::algorithm::trim_copy_if(
        s.substr(0, colon), boost::algorithm::is_any_of(kWhiteSpace)));
    cur = colon + 3;
  }

  // A ":" may start a port or a password, so the second scan looks for an "@" before the path. In
  // 'u:p@h' it finds one and user_info is "u:p"; in 'h:81/' it stops at "/" and the cursor stays
  // on the host. Stopping at "[" keeps the colons of a bracketed host out of this.
  std::size_t stop = scan_to(s, cur, "@:[/?#");
  if (at(s, stop, ':')) stop = scan_to(s, stop, "@/?#");
  if (at(s, stop, '@')) {
    u.user_info = s.substr(cur, stop - cur);
    cur = stop + 1;
  }
  const std::size_t split = u.user_info.find(':');
  if (split != std::string::npos) {
    u.user = u.user_info.substr(0, split);
    u.password = u.user_info.substr(split + 1);
  }

  if (at(s, cur, '[')) {
    const std::size_t close = s.find(']', cur + 1);
    if (close == std::string::npos) return false;
    // For '[::1]:81' the host is "::1" and the cursor lands on the ":" before the port.
    u.host = s.substr(cur + 1, close - cur - 1);
    u.bracketed_host = true;
    cur = close + 1;
    if (cur < s.size() && std::string_view(":/?#").find(s[cur]) == std::string_view::npos) {
      return false;
    }
  } else {
    stop = scan_to(s, cur, ":/?#");
    u.host = s.substr(cur, stop - cur);
    cur = stop;
  }

  if (at(s, cur, ':')) {
    stop = scan_to(s, cur + 1, "/?#");
    u.port_text = s.substr(cur + 1, stop - cur - 1);
    if (u.port_text.empty() || !all_digits(u.port_text)) return false;
    cur = stop;
  }

  std::string decoded;
  if (at(s, cur, '/')) {
    stop = scan_to(s, cur, "?#");
    u.path = s.substr(cur, stop - cur);
    // Only the check matters here: the decoded text is discarded and path keeps its escapes.
    if (!unescape(u.path, decoded)) return false;
    cur = stop;
  } else {
    u.path = "/";
  }

  if (at(s, cur, '?')) {
    stop = scan_to(s, cur + 1, "#");
    u.query = s.substr(cur + 1, stop - cur - 1);
    cur = stop;
    std::vector<std::string> items;
    // Splitting yields at least one piece even for an empty text, so parts[0] exists below. A bare
    // "?" therefore stores one parameter with an empty name.
    boost::algorithm::split(items, u.query, boost::algorithm::is_any_of("&"),
                            boost::algorithm::token_compress_off);
    std::vector<std::string> parts;
    for (const std::string& item : items) {
      boost::algorithm::split(parts, item, boost::algorithm::is_any_of("="),
                              boost::algorithm::token_compress_off);
      if (parts.size() < 2) {
        // A name without "=" gets an empty value. Repeated names share one entry and the last one
        // wins: 'a=1&a=2' leaves "2", and 'a=1&a' leaves it empty.
        u.query_params[parts[0]].clear();
      } else {
        if (!unescape(parts[1], decoded)) return false;
        u.query_params[parts[0]] = decoded;
      }
    }
  }

  if (at(s, cur, '#')) u.fragment = s.substr(cur + 1);
  return true;
}

}  // namespace

std::uint16_t url::port() const {
  if (!port_text.empty()) {
    // Stop as soon as the value leaves the port range: reducing it modulo 65536 would
    // turn 65616 into 80.
    std::uint32_t value = 0;
    for (const char c : port_text) {
      // port_text is a public member that a caller may set, so the digits are checked again here.
      // As value is at most 65535 before each step, the multiplication cannot overflow.
      if (c < '0' || c > '9') return 0;
      value = value * 10 + static_cast<std::uint32_t>(c - '0');
      if (value > 65535) return 0;
    }
    return static_cast<std::uint16_t>(value);
  }
  if (scheme == "http") return 80;
  if (scheme == "https") return 443;
  if (scheme == "ftp" || scheme == "ftpes") return 21;
  if (scheme == "ftps") return 990;
  if (scheme == "tftp") return 69;
  return 0;
}

std::string url::request_target() const {
  std::string t = path;
  if (!query.empty()) t += "?" + query;
  if (!fragment.empty()) t += "#" + fragment;
  return t;
}

std::string normalize_url(const std::string& text) {
  namespace ba = boost::algorithm;
  std::string s = ba::trim_copy_if(text, ba::is_any_of(kWhiteSpace));
  ba::replace_all(s, "\\", "/");
  // Shield the slash after the first ":" (a scheme's "://") from the collapsing below;
  // every backslash is gone by now, so the shield is the only one.
  ba::replace_first(s, ":/", ":\\");
  // One pass does not look again at the slashes it has just written, so a long run takes several:
  // "////" becomes "//" and then "/". The loop ends when a pass leaves the length unchanged;
  // starting at size + 1 makes the first pass run.
  for (std::size_t before = s.size() + 1; s.size() != before;) {
    before = s.size();
    ba::replace_all(s, "//", "/");
  }
  ba::replace_first(s, ":\\", ":/");
  return s;
}

url parse_url(const std::string& text, boost::system::error_code& error) {
  url u;
  // Building the string from c_str() is what cuts the text at its first NUL byte.
  if (!parse_normalized(normalize_url(std::string(text.c_str())), u)) {
    error = boost::system::errc::make_error_code(boost::system::errc::invalid_argument);
    return url();
  }
  error.clear();
  return u;
}

bool unescape(const std::string& text, std::string& out) {
  std::string decoded;
  decoded.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c == '%') {
      // i is below the size, so the subtraction cannot wrap. In 'ab%4' only 2 bytes remain from
      // the "%", which is too few for an escape.
      if (text.size() - i < 3) {
        out.clear();
        return false;
      }
      const int hi = hex_value(static_cast<unsigned char>(text[i + 1]));
      const int lo = hex_value(static_cast<unsigned char>(text[i + 2]));
      if (hi < 0 || lo < 0) {
        out.clear();
        return false;
      }
      // '%41' gives 4 * 16 + 1 = 65, the letter "A"; skipping 2 here plus the loop's own step
      // passes all three bytes.
      decoded.push_back(static_cast<char>(hi * 16 + lo));
      i += 2;
    } else if (is_url_char(c)) {
      decoded.push_back(static_cast<char>(c));
    } else {
      out.clear();
      return false;
    }
  }
  // The result is built in a local string and handed over only at the end, because out may be the
  // very text being read. The failure paths clear out and return at once for the same reason.
  out.swap(decoded);
  return true;
}

}  // namespace http
}  // namespace kelo
