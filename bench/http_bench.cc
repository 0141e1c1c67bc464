// kelo::http against the C http-parser doing the same work: parse a typical
// response head and the library's request head from a fresh parser, keep the
// first line's parts, store every field in the same case-insensitive store (every
// occurrence kept) and read the content length. Then URL parsing: the
// "server:80" text every call parses, a fuller URL, and http-parser's URL
// splitter on the fuller one for scale (it only finds the parts; it does not
// normalise, decode or check escapes).
#include <benchmark/benchmark.h>
#include <http_parser.h>

#include <cstring>
#include <string>

#include "http/header.h"
#include "http/request.h"
#include "http/response.h"
#include "http/url.h"

namespace tarvo::bench {
namespace {

// Six fields, a Content-Length of 97 and no body after the blank line. Both response benchmarks
// check these figures, so a change here must be carried into KeloResponse and the arguments in
// CParserResponse.
const std::string kResponseHead =
    "HTTP/1.1 200 OK\r\n"
    "Server: tarvo-service\r\n"
    "Date: Mon, 02 Jun 2025 10:00:00 GMT\r\n"
    "Content-Type: application/octet-stream\r\n"
    "Content-Length: 97\r\n"
    "Connection: Keep-Alive\r\n"
    "Keep-Alive: timeout=600,max=1000\r\n"
    "\r\n";

// KeloRequest checks this head for five fields, a length of 150 and the target "/"; CParserRequest
// checks the first two.
const std::string kRequestHead =
    "POST / HTTP/1.1\r\n"
    "Connection: Keep-Alive\r\n"
    "Content-Length: 150\r\n"
    "Content-Type: application/octet-stream\r\n"
    "Host: 127.0.0.200\r\n"
    "Keep-Alive: timeout=600,max=1000\r\n"
    "\r\n";

const std::string kShortUrl = "127.0.0.200:80";
// Takes in a user, a port, a doubled slash in the path, an escape, a query parameter without a
// value and a fragment.
const std::string kLongUrl =
    "http://user@downloads.example:8080/kind2//update-5.zip?x=1&y=a%20b&z#frag";

void KeloResponse(benchmark::State& state) {
  for (auto _ : state) {
    kelo::http::response r;
    r.reset();
    const std::int32_t h =
        r.parse(kResponseHead.data(), static_cast<std::int32_t>(kResponseHead.size()));
    const std::int64_t length = r.content_length();
    // The checks sit inside the timed loop, here and in CParser, so both parsers carry their cost.
    // SkipWithError does not leave the loop by itself, hence the return.
    if (h <= 0 || length != 97 || r.fields.size() != 6) {
      state.SkipWithError("kelo::http misread the response");
      return;
    }
    benchmark::DoNotOptimize(length);
  }
}

void KeloRequest(benchmark::State& state) {
  for (auto _ : state) {
    kelo::http::request r;
    r.reset();
    const std::int32_t h =
        r.parse(kRequestHead.data(), static_cast<std::int32_t>(kRequestHead.size()));
    const std::int64_t length = r.content_length();
    if (h <= 0 || length != 150 || r.fields.size() != 5 || r.target != "/") {
      state.SkipWithError("kelo::http misread the request");
      return;
    }
    benchmark::DoNotOptimize(length);
  }
}

// What the http-parser callbacks fill: the same parts kelo::http keeps.
struct Parsed {
  kelo::http::field_map fields;
  std::string version;
  std::string method;
  std::string target;
  int status = 0;
  std::string reason;
  // name and value grow by appending, because http-parser may hand over one piece of text in
  // several callbacks.
  std::string name;
  std::string value;
  // True once part of the current field's value has arrived; it tells OnHeaderField whether its
  // bytes continue the same name or begin the next field.
  bool in_value = false;
  bool complete = false;
};

// Files the collected pair and clears the state for the next one. A field whose value is empty is
// dropped, so it would not count towards the expected number of fields.
void StoreField(Parsed* p) {
  if (!p->name.empty() && !p->value.empty()) p->fields.emplace(p->name, p->value);
  p->name.clear();
  p->value.clear();
  p->in_value = false;
}

int OnUrl(http_parser* parser, const char* at, std::size_t len) {
  static_cast<Parsed*>(parser->data)->target.append(at, len);
  return 0;
}

int OnStatus(http_parser* parser, const char* at, std::size_t len) {
  static_cast<Parsed*>(parser->data)->reason.append(at, len);
  return 0;
}

int OnHeaderField(http_parser* parser, const char* at, std::size_t len) {
  auto* p = static_cast<Parsed*>(parser->data);
  // http-parser has no callback for the end of a field, so a name arriving after a value is the
  // sign of it: when "Date" comes in, "Server" with "tarvo-service" is stored first.
  if (p->in_value) StoreField(p);
  p->name.append(at, len);
  return 0;
}

int OnHeaderValue(http_parser* parser, const char* at, std::size_t len) {
  auto* p = static_cast<Parsed*>(parser->data);
  p->in_value = true;
  p->value.append(at, len);
  return 0;
}

int OnHeadersComplete(http_parser* parser) {
  auto* p = static_cast<Parsed*>(parser->data);
  // No further name follows the last field to trigger its store. Without this call Keep-Alive
  // would be lost and the response would show five fields instead of six.
  StoreField(p);
  p->version =
      "HTTP/" + std::to_string(parser->http_major) + "." + std::to_string(parser->http_minor);
  if (parser->type == HTTP_REQUEST) {
    p->method = http_method_str(static_cast<http_method>(parser->method));
  } else {
    p->status = static_cast<int>(parser->status_code);
  }
  p->complete = true;
  // From this callback 0 also means that a body is expected as the head announces; 1 would tell
  // the parser that there is none.
  return 0;
}

http_parser_settings Settings() {
  http_parser_settings s;
  http_parser_settings_init(&s);
  s.on_url = OnUrl;
  s.on_status = OnStatus;
  s.on_header_field = OnHeaderField;
  s.on_header_value = OnHeaderValue;
  s.on_headers_complete = OnHeadersComplete;
  return s;
}

void CParser(benchmark::State& state, http_parser_type type, const std::string& head,
             std::uint64_t expected_length, std::size_t expected_fields) {
  const http_parser_settings settings = Settings();
  for (auto _ : state) {
    Parsed p;
    http_parser parser;
    http_parser_init(&parser, type);
    parser.data = &p;
    const std::size_t used = http_parser_execute(&parser, &settings, head.data(), head.size());
    // A used count below the head's size means the parser stopped early. http-parser counts
    // content_length down as body bytes arrive, and these heads bring none, so the full 97 or 150
    // is still there to compare.
    if (used != head.size() || !p.complete || parser.content_length != expected_length ||
        p.fields.size() != expected_fields) {
      state.SkipWithError("http-parser misread the head");
      return;
    }
    benchmark::DoNotOptimize(parser.content_length);
  }
}

void CParserResponse(benchmark::State& state) {
  CParser(state, HTTP_RESPONSE, kResponseHead, 97, 6);
}

void CParserRequest(benchmark::State& state) { CParser(state, HTTP_REQUEST, kRequestHead, 150, 5); }

void KeloUrl(benchmark::State& state, const std::string& text) {
  for (auto _ : state) {
    boost::system::error_code ec;
    kelo::http::url u = kelo::http::parse_url(text, ec);
    if (ec || u.host.empty()) {
      state.SkipWithError("the URL did not parse");
      return;
    }
    benchmark::DoNotOptimize(u);
  }
}

void KeloUrlShort(benchmark::State& state) { KeloUrl(state, kShortUrl); }
void KeloUrlLong(benchmark::State& state) { KeloUrl(state, kLongUrl); }

void CParserUrlLong(benchmark::State& state) {
  for (auto _ : state) {
    http_parser_url u;
    http_parser_url_init(&u);
    if (http_parser_parse_url(kLongUrl.data(), kLongUrl.size(), 0, &u) != 0) {
      state.SkipWithError("http-parser rejected the URL");
      return;
    }
    benchmark::DoNotOptimize(u);
  }
}

// The part before the slash groups the rivals, so a filter such as "response/" runs both parsers
// on the same head.
BENCHMARK(KeloResponse)->Name("response/kelo");
BENCHMARK(CParserResponse)->Name("response/http_parser");
BENCHMARK(KeloRequest)->Name("request/kelo");
BENCHMARK(CParserRequest)->Name("request/http_parser");
BENCHMARK(KeloUrlShort)->Name("url/kelo_server_port");
BENCHMARK(KeloUrlLong)->Name("url/kelo_full");
BENCHMARK(CParserUrlLong)->Name("url/http_parser_split_full");

}  // namespace
}  // namespace tarvo::bench

BENCHMARK_MAIN();
