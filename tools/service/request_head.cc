#include "tools/service/request_head.h"

#include <cstring>

#include "tools/service/responder.h"

namespace tarvo::tools {
namespace {

bool IsTokenChar(unsigned char c) {
  if (c >= '0' && c <= '9') return true;
  // Setting bit 0x20 turns 'A' (0x41) into 'a' (0x61), so one range covers both cases; '[' (0x5B)
  // becomes 0x7B, just past 'z', and stays out.
  if ((c | 0x20) >= 'a' && (c | 0x20) <= 'z') return true;
  // strchr also matches the string's terminating zero, so without the test for 0 a NUL would pass
  // as a token character.
  return c != 0 && std::strchr("!#$%&'*+-.^_`|~", c) != nullptr;
}

bool IsToken(const char* p, std::size_t n) {
  if (n == 0) return false;
  for (std::size_t i = 0; i < n; ++i)
    if (!IsTokenChar(static_cast<unsigned char>(p[i]))) return false;
  return true;
}

// A field value may hold visible bytes, bytes above 127, spaces and tabs; any
// other control byte is refused (a NUL or an escape that reaches a log or a
// proxy behind us is an attack, not data).
bool IsValueByte(unsigned char c) { return c == '\t' || (c >= 0x20 && c != 0x7F); }

// `word` must be in lower case, since only the bytes at `p` are folded.
bool EqualsNoCase(const char* p, std::size_t n, const char* word) {
  const std::size_t w = std::strlen(word);
  if (n != w) return false;
  for (std::size_t i = 0; i < n; ++i) {
    char c = p[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
    if (c != word[i]) return false;
  }
  return true;
}

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

int Refuse(int status, std::string* why, const std::string& text) {
  *why = text;
  return status;
}

}  // namespace

HeadScanner::Result HeadScanner::Scan(const char* data, std::size_t len) {
  // Once found, the end stays as it is until Reset(), however many bytes follow.
  if (end_ != 0) return Result::kComplete;
  for (; scanned_ < len; ++scanned_) {
    // Index 65535 is the last one allowed, so a head of exactly 65536 bytes still completes.
    // Skipped empty lines count towards the limit.
    if (scanned_ + 1 > kMaxRequestHeadBytes) return Result::kTooLarge;
    const char c = data[scanned_];
    // Looking back into the buffer pairs a CR that ended one call with the LF that opens the next.
    // The first condition keeps the very first byte from reading data[-1].
    const bool after_cr = scanned_ > line_start_ && data[scanned_ - 1] == '\r';
    if (c == '\n') {
      if (!after_cr) return Result::kBadLineEnd;
      // The CR sits at scanned_ - 1. For "\r\n" at offset 0, scanned_ is 1 and the length is 0.
      const std::size_t line_len = scanned_ - 1 - line_start_;
      line_start_ = scanned_ + 1;
      if (line_len == 0) {
        if (seen_line_) {
          end_ = scanned_ + 1;
          // The return skips the loop's own increment, so the final LF is counted here.
          ++scanned_;
          return Result::kComplete;
        }
        start_ = line_start_;  // an empty line before the request line
      } else if (!seen_line_) {
        seen_line_ = true;
      } else if (++fields_ > kMaxRequestFields) {
        return Result::kTooManyFields;
      }
    } else if (after_cr) {
      return Result::kBadLineEnd;
    }
  }
  return Result::kIncomplete;
}

int ParseRequestHead(const char* data, std::size_t len, RequestHead* head, std::string* why) {
  // The scanner has checked that every line ends with CR LF and that the last
  // line is empty.
  const char* const end = data + len;
  const char* line_end = static_cast<const char*>(std::memchr(data, '\r', len));

  // Request line: method SP target SP version, one space each.
  const char* sp1 = static_cast<const char*>(std::memchr(data, ' ', line_end - data));
  if (sp1 == nullptr) return Refuse(400, why, "malformed request line");
  const char* sp2 = static_cast<const char*>(std::memchr(sp1 + 1, ' ', line_end - sp1 - 1));
  if (sp2 == nullptr || sp2 == sp1 + 1) return Refuse(400, why, "malformed request line");
  const std::string method(data, sp1);
  if (!IsToken(data, method.size())) return Refuse(400, why, "malformed method " + LogText(method));
  for (const char* p = sp1 + 1; p < sp2; ++p) {
    const auto c = static_cast<unsigned char>(*p);
    if (c <= 0x20 || c == 0x7F) return Refuse(400, why, "malformed request target");
  }
  const std::string version(sp2 + 1, line_end);
  if (version.size() != 8 || version.compare(0, 5, "HTTP/") != 0 || version[5] < '0' ||
      version[5] > '9' || version[6] != '.' || version[7] < '0' || version[7] > '9') {
    return Refuse(400, why, "malformed version " + LogText(version));
  }
  if (version != "HTTP/1.1" && version != "HTTP/1.0")
    return Refuse(505, why, "version " + version + " is not HTTP/1.0 or HTTP/1.1");
  RequestHead out;
  out.http10 = version == "HTTP/1.0";

  int hosts = 0;
  bool has_length = false;
  bool has_transfer_encoding = false;
  bool close = false;
  bool keep_alive = false;
  bool expect_other = false;
  for (const char* line = line_end + 2; line < end; line = line_end + 2) {
    line_end = static_cast<const char*>(std::memchr(line, '\r', end - line));
    if (line_end == line) break;  // the empty line
    if (IsBlank(*line)) return Refuse(400, why, "a folded field line (obsolete line folding)");
    const char* colon = static_cast<const char*>(std::memchr(line, ':', line_end - line));
    if (colon == nullptr) return Refuse(400, why, "a field line without a colon");
    const std::size_t name_len = static_cast<std::size_t>(colon - line);
    if (!IsToken(line, name_len))
      return Refuse(400, why, "malformed field name " + LogText(std::string(line, colon)));
    const char* v = colon + 1;
    const char* v_end = line_end;
    while (v < v_end && IsBlank(*v)) ++v;
    while (v_end > v && IsBlank(v_end[-1])) --v_end;
    for (const char* p = v; p < v_end; ++p) {
      if (!IsValueByte(static_cast<unsigned char>(*p))) {
        return Refuse(400, why, "a control byte in field " + LogText(std::string(line, colon)));
      }
    }
    const std::size_t v_len = static_cast<std::size_t>(v_end - v);
    if (EqualsNoCase(line, name_len, "host")) {
      ++hosts;
      out.host.assign(v, v_len);
    } else if (EqualsNoCase(line, name_len, "content-length")) {
      // Digits only: a list ("5, 5"), a sign or trailing bytes are read
      // differently by different parsers, which is how smuggling starts.
      std::int64_t n = 0;
      if (v_len == 0) return Refuse(400, why, "malformed Content-Length");
      for (const char* p = v; p < v_end; ++p) {
        if (*p < '0' || *p > '9')
          return Refuse(400, why, "malformed Content-Length " + LogText(std::string(v, v_end)));
        // Past the largest body the exact number no longer matters.
        if (n <= kMaxRequestBodyBytes) n = n * 10 + (*p - '0');
      }
      if (has_length && n != out.content_length)
        return Refuse(400, why, "two different Content-Length values");
      has_length = true;
      out.content_length = n;
    } else if (EqualsNoCase(line, name_len, "transfer-encoding")) {
      has_transfer_encoding = true;
    } else if (EqualsNoCase(line, name_len, "connection")) {
      const char* p = v;
      while (p < v_end) {
        const char* q = p;
        while (q < v_end && *q != ',') ++q;
        const char* a = p;
        const char* b = q;
        while (a < b && IsBlank(*a)) ++a;
        while (b > a && IsBlank(b[-1])) --b;
        if (EqualsNoCase(a, static_cast<std::size_t>(b - a), "close")) close = true;
        if (EqualsNoCase(a, static_cast<std::size_t>(b - a), "keep-alive")) keep_alive = true;
        p = q < v_end ? q + 1 : q;
      }
    } else if (EqualsNoCase(line, name_len, "expect")) {
      if (EqualsNoCase(v, v_len, "100-continue")) {
        out.expect_continue = true;
      } else {
        expect_other = true;
      }
    }
  }

  if (has_transfer_encoding) {
    if (has_length)
      return Refuse(400, why, "request with both Transfer-Encoding and Content-Length");
    return Refuse(501, why, "request with Transfer-Encoding");
  }
  if (out.http10 ? hosts > 1 : hosts != 1)
    return Refuse(400, why, "request with " + std::to_string(hosts) + " Host fields");
  if (method == "GET" && std::string(sp1 + 1, sp2) == "/health") {
    if (out.content_length != 0) return Refuse(400, why, "a health check with a body");
    out.health = true;
    out.close = close || (out.http10 && !keep_alive);
    out.expect_continue = false;
    *head = out;
    return 0;
  }
  if (method != "POST") return Refuse(405, why, "method " + LogText(method) + " is not POST");
  if (!has_length) return Refuse(411, why, "request without Content-Length");
  if (out.content_length > kMaxRequestBodyBytes) {
    return Refuse(413, why,
                  "request body of " + std::to_string(out.content_length) + " bytes is too large");
  }
  // An HTTP/1.0 client does not know the expectation; it is ignored there.
  if (out.http10) out.expect_continue = false;
  if (expect_other && !out.http10)
    return Refuse(417, why, "an expectation other than 100-continue");
  out.close = close || (out.http10 && !keep_alive);
  *head = out;
  return 0;
}

const char* ReasonPhrase(int status) {
  switch (status) {
    case 100:
      return "Continue";
    case 200:
      return "OK";
    case 400:
      return "Bad Request";
    case 405:
      return "Method Not Allowed";
    case 408:
      return "Request Timeout";
    case 411:
      return "Length Required";
    case 413:
      return "Content Too Large";
    case 417:
      return "Expectation Failed";
    case 431:
      return "Request Header Fields Too Large";
    case 501:
      return "Not Implemented";
    case 503:
      return "Service Unavailable";
    case 505:
      return "HTTP Version Not Supported";
    default:
      return "Unknown";
  }
}

}  // namespace tarvo::tools
