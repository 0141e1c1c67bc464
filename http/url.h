// URLs as text, read into a kelo::http::url record: scheme, user information, host,
// port, path, query with its decoded parameters, and fragment. The text is normalised
// first (outer white space trimmed, backslashes made slashes, doubled slashes collapsed
// except the pair after a scheme); dot segments are kept as written. Percent escapes are
// checked in the path and decoded in query parameter values; nothing adds escapes.
//
// Everything here works on values passed in and returned: no shared state, any thread.
//
// URL characters are the ASCII letters and digits and "%+;?:@=&,$/-_!.~*()"; no other
// byte is one (not the blank, quotes, backslash, "<>[]{}|^`", control bytes or bytes of
// 128 and above).
#ifndef TARVO_HTTP_URL_H_
#define TARVO_HTTP_URL_H_

#include <cstdint>
#include <map>
#include <string>

#include <boost/system/error_code.hpp>

namespace kelo {
namespace http {

// A parsed URL. A default record (also what a failed parse returns) has every text
// empty, no parameters and bracketed_host false; a parsed one always has a path.
struct url {
  // Query parameters: name as written (byte-wise order, case matters), value decoded.
  std::map<std::string, std::string> query_params;
  std::string scheme;     // lower-cased; empty when the text has no "://"
  std::string user_info;  // everything before "@" in the authority
  std::string user;       // user_info before its first ":"; empty without a ":"
  std::string password;   // user_info after its first ":"; empty without a ":"
  std::string host;       // as written, letter case kept, without "[" "]"
  std::string port_text;  // the port's digits as written; empty when none is given
  std::string path;       // as written, escapes kept; "/" when the text has none
  std::string query;      // between "?" and "#" as written, escapes kept
  std::string fragment;   // after "#" as written
  bool bracketed_host = false;  // the host was written inside "[" and "]"

  // The port: the value of port_text when it is given (0 when that value exceeds 65535
  // or port_text is not all digits, 0 being "no port known"); otherwise the scheme's
  // default: http 80, https 443, ftp and ftpes 21, ftps 990, tftp 69, anything else 0.
  std::uint16_t port() const;

  // path, then "?" query when query is not empty, then "#" fragment when fragment is
  // not empty. The fragment is part of the result.
  std::string request_target() const;
};

// The normalised form of `text`, in this order: outer white space (space, tab, LF, VT,
// FF, CR) removed; every backslash made "/"; every run of slashes collapsed to one,
// except the run that starts at the first ":/" of the text, which keeps two slashes
// when it had two or more (the pair after a scheme). So 'http://a//b' gives
// 'http://a/b', 'file:///x' gives 'file://x', and doubled slashes in the query and
// fragment are collapsed as well.
std::string normalize_url(const std::string& text);

// Parses `text` (read up to its first NUL byte) after normalize_url(). On success clears
// `error` and returns the record. Fails, setting `error` to invalid_argument (22) in the
// generic category and returning a default record, for: a "[" without a later "]"; a
// byte after "]" other than ":", "/", "?", "#" or the end; an empty port after ":"; a
// port with a non-digit; a path that unescape() rejects; a query value (the second
// "="-separated part of an "&"-separated item) that unescape() rejects. Anything else
// parses, an empty host and an unknown scheme included.
url parse_url(const std::string& text, boost::system::error_code& error);

// Decodes percent escapes: copies URL characters other than "%" unchanged ("+" stays
// "+") and replaces "%" and two hexadecimal digits by the byte they denote. Returns true
// with the decoded bytes in `out` (empty for an empty text). Returns false, with `out`
// empty, at the first byte that is not a URL character and not a "%" with two
// hexadecimal digits after it. `text` and `out` may be the same object.
bool unescape(const std::string& text, std::string& out);

}  // namespace http
}  // namespace kelo

#endif  // TARVO_HTTP_URL_H_
