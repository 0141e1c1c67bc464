// End-to-end: calls through an HTTP proxy, with a scripted peer in the proxy's place,
// through the shipped library's exports. The proxy sees every request in absolute form
// with the server's Host, on one connection unless it ends it; what it answers itself
// (a demand for credentials, a gateway failure) becomes the codes hosts know.
#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#ifdef _WIN32
#define WIN32_LEAN_AND_MEAN
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
#endif

#include "tests/host.h"
#include "tests/loopback.h"
#include "tests/peer.h"

namespace tarvo::testing {
namespace {

// The server: nothing listens there, so a call that went direct is refused, and only
// the proxy peer can answer.
const char* Server() { return TestIp(30); }

// `value` is UTF-8; on Windows it goes into the environment as the wide text it
// stands for, as a host that sets it (or a user in a Unicode console) leaves it.
void SetEnv(const char* name, const char* value) {
#ifdef _WIN32
  // "NAME=" removes it; msvcrt's _wputenv changes the process's environment block too.
  static std::vector<std::wstring> kept;  // _wputenv may keep the text it is given
  const std::string entry = std::string(name) + "=" + (value == nullptr ? "" : value);
  std::wstring wide(entry.size() + 1, L'\0');
  const int length =
      MultiByteToWideChar(CP_UTF8, 0, entry.c_str(), -1, &wide[0], static_cast<int>(wide.size()));
  wide.resize(length > 0 ? static_cast<std::size_t>(length - 1) : 0);
  kept.push_back(wide);
  _wputenv(kept.back().c_str());
#else
  if (value == nullptr) {
    unsetenv(name);
  } else {
    setenv(name, value, 1);
  }
#endif
}

class ProxyTest : public HostTest {
 protected:
  void SetUp() override {
    ASSERT_NE(lib_.set_proxy, nullptr) << "the library has no RpcSetProxy";
    for (const char* name : {"http_proxy", "HTTP_PROXY", "no_proxy", "NO_PROXY", "REQUEST_METHOD"}) {
      SetEnv(name, nullptr);
    }
  }
  void TearDown() override {
    lib_.set_proxy(nullptr);
    for (const char* name : {"http_proxy", "HTTP_PROXY", "no_proxy", "NO_PROXY", "REQUEST_METHOD"}) {
      SetEnv(name, nullptr);
    }
  }
  std::string LastError() {
    char buffer[600] = {};
    std::uint32_t size = sizeof buffer;
    EXPECT_EQ(lib_.get_last_error_text(buffer, &size), 0);
    return std::string(buffer, size);
  }
};

// Trace lines, while a test collects them.
std::mutex lines_mutex;
std::vector<std::string> lines;
void TARVORPC_CALLBACK Collect(const char* line, void*) {
  std::lock_guard<std::mutex> lock(lines_mutex);
  lines.emplace_back(line);
}

bool HasLine(const std::string& head, const std::string& line) {
  return head.find("\r\n" + line + "\r\n") != std::string::npos ||
         head.compare(0, line.size() + 2, line + "\r\n") == 0;
}

std::string ProxyAnswer(const std::string& status_line, const std::string& extra_fields,
                        const std::string& body = "<html>proxy's own page</html>") {
  return status_line + "\r\n" + extra_fields + "Content-Length: " + std::to_string(body.size()) +
         "\r\n\r\n" + body;
}

// A proxy that asks for Basic credentials until a request carries the field `good`,
// then passes the requests to the service.
Peer::Handler AsksForBasicUntil(const std::string& good) {
  return [good](const SeenRequest& r) {
    if (!HasLine(r.head, good)) {
      return Reply(ProxyAnswer("HTTP/1.1 407 Proxy Authentication Required",
                               "Proxy-Authenticate: Basic realm=\"test, proxy\"\r\n"));
    }
    return ServiceAnswer(r);
  };
}

TEST_F(ProxyTest, RequestsGoToTheProxyInAbsoluteFormOnOneConnection) {
  Peer proxy(TestIp(1));
  ASSERT_TRUE(proxy.ok());
  ASSERT_EQ(lib_.set_proxy(TestIp(1)), 0);
  std::string text;
  ASSERT_EQ(Addr(Server(), 2, 5, &text), 0) << LastError();
  EXPECT_EQ(text, "http://dl.example/file");
  const auto seen = proxy.Requests();
  ASSERT_EQ(seen.size(), 2u);
  for (const SeenRequest& r : seen) {
    const std::string line = "POST http://" + std::string(Server()) + "/ HTTP/1.1\r\n";
    EXPECT_EQ(r.head.compare(0, line.size(), line), 0) << r.head;
    EXPECT_TRUE(HasLine(r.head, "Host: " + std::string(Server()))) << r.head;
    EXPECT_EQ(r.head.find("Proxy-Authorization"), std::string::npos) << r.head;
    EXPECT_EQ(r.connection, 0);
  }

  // A malformed setting is refused and leaves the proxy in place.
  EXPECT_EQ(lib_.set_proxy("socks5://elsewhere:1080"), TARVORPC_E_INVALID_ARGUMENT);
  EXPECT_NE(LastError().find("RpcSetProxy"), std::string::npos);
  EXPECT_EQ(Addr(Server(), 2, 6, &text), 0) << LastError();
  EXPECT_EQ(proxy.Requests().size(), 4u);
  // The second call took the first one's connection to the proxy.
  EXPECT_EQ(proxy.Connections(), 1);
}

TEST_F(ProxyTest, TheSettingComesFirstThenHttpProxyUnlessNoProxyNamesTheServer) {
  Peer proxy(TestIp(2));
  ASSERT_TRUE(proxy.ok());
  const std::string url = std::string("http://") + TestIp(2) + ":80/";
  std::string text;

  SetEnv("http_proxy", url.c_str());
  EXPECT_EQ(Addr(Server(), 2, 1, &text), 0) << LastError();
  EXPECT_EQ(proxy.Requests().size(), 2u);

  // no_proxy sends the call direct, where nothing listens: a refusal, not the proxy.
  const std::string range = std::string(Server()).substr(0, std::string(Server()).rfind('.')) + ".0/24";
  for (const std::string& no_proxy : {std::string(Server()), "example.test, " + range, std::string("*")}) {
    SCOPED_TRACE(no_proxy);
    SetEnv("no_proxy", no_proxy.c_str());
    EXPECT_EQ(Addr(Server(), 2, 1, &text, 1000), 3);
    EXPECT_EQ(proxy.Requests().size(), 2u);
  }
  SetEnv("no_proxy", "other.test");
  EXPECT_EQ(Addr(Server(), 2, 1, &text), 0) << LastError();
  EXPECT_EQ(proxy.Requests().size(), 4u);

  // "direct" overrides the environment; NULL gives it back its say.
  ASSERT_EQ(lib_.set_proxy("direct"), 0);
  EXPECT_EQ(Addr(Server(), 2, 1, &text, 1000), 3);
  ASSERT_EQ(lib_.set_proxy(nullptr), 0);
  SetEnv("http_proxy", nullptr);
  SetEnv("no_proxy", nullptr);
  SetEnv("HTTP_PROXY", url.c_str());
  EXPECT_EQ(Addr(Server(), 2, 1, &text), 0) << LastError();
  EXPECT_EQ(proxy.Requests().size(), 6u);
  // In a CGI program HTTP_PROXY is a client's "Proxy" field: never the way out. (Wine's
  // machine-wide WinHTTP setting hands back http_proxy when it has none of its own, so
  // under Wine the call may still reach the proxy, by that other source.)
  SetEnv("REQUEST_METHOD", "POST");
  {
    std::lock_guard<std::mutex> lock(lines_mutex);
    lines.clear();
  }
  ASSERT_EQ(lib_.set_trace_callback(&Collect, nullptr), 0);
  const std::int32_t cgi_rc = Addr(Server(), 2, 1, &text, 1000);
  lib_.set_trace_callback(nullptr, nullptr);
  SetEnv("REQUEST_METHOD", nullptr);
  std::string route;
  for (const std::string& line : lines) {
    if (line.find(" route ") != std::string::npos) route = line;
  }
  EXPECT_EQ(route.find("source=HTTP_PROXY"), std::string::npos) << route;
  EXPECT_EQ(route.find("source=http_proxy"), std::string::npos) << route;
  if (route.find("source=winhttp-default") == std::string::npos) {
    EXPECT_EQ(cgi_rc, 3) << route;
  }
}

// One process that changes its setting between calls: each call takes the setting of
// its own start, and a connection kept to the proxy of an earlier setting is never the
// way to the next one's.
TEST_F(ProxyTest, EachCallUsesTheSettingInForceWhenItStarts) {
  Peer first(TestIp(10));
  Peer second(TestIp(11));
  ASSERT_TRUE(first.ok());
  ASSERT_TRUE(second.ok());
  struct Row {
    const char* setting;  // null: none, the environment decides (it names no proxy)
    std::int32_t rc;
    std::size_t first_requests;  // what each proxy has seen after the call
    std::size_t second_requests;
  };
  const Row rows[] = {
      {TestIp(10), 0, 2, 0}, {TestIp(11), 0, 2, 2}, {"direct", 3, 2, 2},
      {TestIp(10), 0, 4, 2}, {nullptr, 3, 4, 2},    {TestIp(11), 0, 4, 4},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.setting == nullptr ? "none" : row.setting);
    ASSERT_EQ(lib_.set_proxy(row.setting), 0);
    std::string text;
    EXPECT_EQ(Addr(Server(), 2, 5, &text, 2000), row.rc) << LastError();
    EXPECT_EQ(first.Requests().size(), row.first_requests);
    EXPECT_EQ(second.Requests().size(), row.second_requests);
  }
}

TEST_F(ProxyTest, BasicCredentialsAnswerTheProxysDemandAndAreKeptForLaterCalls) {
  // "bob" / "p@ss:w", base64 of "bob:p@ss:w".
  const std::string good = "Proxy-Authorization: Basic Ym9iOnBAc3M6dw==";
  Peer proxy(TestIp(3), AsksForBasicUntil(good));
  ASSERT_TRUE(proxy.ok());
  const std::string ip = TestIp(3);
  std::string text;

  struct Row {
    std::string setting;
    std::int32_t rc;
    const char* in_text;
  };
  const Row rows[] = {
      {ip, TARVORPC_E_PROXY_AUTH, "holds no user and password"},
      {"bob:wrong@" + ip, TARVORPC_E_PROXY_AUTH, "refused the Basic credentials for the user \"bob\""},
      {"http://bob:p%40ss%3Aw@" + ip + ":80", 0, ""},
  };
  {
    std::lock_guard<std::mutex> lock(lines_mutex);
    lines.clear();
  }
  ASSERT_EQ(lib_.set_trace_callback(&Collect, nullptr), 0);
  for (const Row& row : rows) {
    SCOPED_TRACE(row.setting);
    ASSERT_EQ(lib_.set_proxy(row.setting.c_str()), 0);
    EXPECT_EQ(Addr(Server(), 3, 7, &text), row.rc);
    if (row.rc != 0) {
      const std::string why = LastError();
      EXPECT_NE(why.find(row.in_text), std::string::npos) << why;
      EXPECT_EQ(why.find("wrong"), std::string::npos) << why;  // never the password
    }
  }
  lib_.set_trace_callback(nullptr, nullptr);
  // The trace names the proxy, where it came from and the user, never the password.
  int routes = 0;
  for (const std::string& line : lines) {
    EXPECT_EQ(line.find("wrong"), std::string::npos) << line;
    EXPECT_EQ(line.find("p@ss"), std::string::npos) << line;
    if (line.find(" route ") == std::string::npos) continue;
    ++routes;
    EXPECT_NE(line.find(" route proxy=" + ip + ":80 source=setting"), std::string::npos) << line;
    if (routes > 1) {
      EXPECT_NE(line.find(" user=\"bob\" password=***"), std::string::npos) << line;
    }
  }
  EXPECT_EQ(routes, 3);
  // The proxy asked for Basic once; the next call sends the credentials at once.
  const std::size_t before = proxy.Requests().size();
  EXPECT_EQ(Addr(Server(), 3, 8, &text), 0) << LastError();
  const auto seen = proxy.Requests();
  ASSERT_EQ(seen.size(), before + 2);
  EXPECT_TRUE(HasLine(seen[before].head, good)) << seen[before].head;
}

// The environment is read as UTF-8 on both systems: a user outside ASCII in
// http_proxy gives the same credentials on Windows, whatever its ANSI code page, as
// on Linux.
TEST_F(ProxyTest, ANonAsciiUserInHttpProxyIsSentAsUtf8) {
  // "j\u00FCrgen" / "pw": base64 of the UTF-8 bytes of "j\u00FCrgen:pw".
  const std::string good = "Proxy-Authorization: Basic asO8cmdlbjpwdw==";
  Peer proxy(TestIp(5), AsksForBasicUntil(good));
  ASSERT_TRUE(proxy.ok());
  const std::string url = std::string("http://j\xC3\xBCrgen:pw@") + TestIp(5) + ":80";
  SetEnv("http_proxy", url.c_str());
  std::string text;
  EXPECT_EQ(Addr(Server(), 3, 7, &text), 0) << LastError();
  const auto seen = proxy.Requests();
  ASSERT_FALSE(seen.empty());
  EXPECT_TRUE(HasLine(seen.back().head, good)) << seen.back().head;
}

TEST_F(ProxyTest, AProxyThatEndsEachConnectionGetsANewOneForTheNextRequest) {
  Peer proxy(TestIp(4), [](const SeenRequest& r) {
    Action a = ServiceAnswer(r);
    // Its answer says so, and then it closes.
    std::string& bytes = a.segments.front().bytes;
    bytes.insert(bytes.find("\r\n") + 2, "Connection: close\r\n");
    a.after = Action::After::kClose;
    return a;
  });
  ASSERT_TRUE(proxy.ok());
  ASSERT_EQ(lib_.set_proxy(TestIp(4)), 0);
  Captured got;
  ASSERT_EQ(Rpc(Server(), "body", &got), 0) << LastError();
  EXPECT_EQ(got.data, "body");
  EXPECT_EQ(proxy.Connections(), 2);
}

TEST_F(ProxyTest, WhatTheProxyAnswersItselfBecomesTheCodesHostsKnow) {
  struct Row {
    const char* status_line;
    bool framed;
    std::int32_t rc;
  };
  const Row rows[] = {
      {"HTTP/1.1 502 Bad Gateway", true, 3},
      {"HTTP/1.1 503 Service Unavailable", true, 3},
      {"HTTP/1.1 504 Gateway Timeout", true, 4},
      {"HTTP/1.0 502 Bad Gateway", false, 3},  // no Content-Length, then it closes
  };
  int ip = 5;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.status_line);
    const std::string answer =
        row.framed ? ProxyAnswer(row.status_line, "")
                   : std::string(row.status_line) + "\r\nContent-Type: text/html\r\n\r\n<html>";
    Peer proxy(TestIp(ip), [&answer, &row](const SeenRequest&) {
      return Reply(answer, row.framed ? Action::After::kKeepOpen : Action::After::kGoSilent);
    });
    ASSERT_TRUE(proxy.ok());
    ASSERT_EQ(lib_.set_proxy(TestIp(ip++)), 0);
    std::string text;
    EXPECT_EQ(Addr(Server(), 2, 1, &text, 5000), row.rc);
    const std::string why = LastError();
    EXPECT_NE(why.find(row.status_line), std::string::npos) << why;
    EXPECT_NE(why.find("the proxy"), std::string::npos) << why;
  }
}

// What a hostile proxy writes (its status line, the schemes it asks for) comes back in
// the last-error text escaped: printable ASCII only, at most 511 bytes, whole in a
// buffer of its stated size and zero-filled after it in a larger one.
TEST_F(ProxyTest, WhatAHostileProxySaysReadsBackFromTheLastErrorTextEscapedAndBounded) {
  const std::string long_reason(3000, 'r');
  struct Row {
    std::string answer;
    const char* wanted;  // a part of the text, as it reads back
  };
  const Row rows[] = {
      {ProxyAnswer("HTTP/1.1 502 Bad \"Gate\\way\" \x80\xff", ""), "Bad \\x22Gate\\x5Cway\\x22"},
      {ProxyAnswer("HTTP/1.1 502 " + long_reason, ""), "rrrr..."},
      {ProxyAnswer("HTTP/1.1 407 Proxy Authentication Required",
                   "Proxy-Authenticate: Ba\"s\\ic\" realm=x, N\"T\\LM\r\n"),
       // A scheme that is not a token is the proxy's text, not a name: quoted.
       R"(asks for authentication ("Ba\x22s\x5Cic\x22") and)"},
      {ProxyAnswer("HTTP/1.1 407 Proxy Authentication Required",
                   "Proxy-Authenticate: " + std::string(2000, 'N') + "\r\n"),
       "NNNN..."},
  };
  int ip = 40;
  for (const Row& row : rows) {
    SCOPED_TRACE(ip);
    Peer proxy(TestIp(ip), [&row](const SeenRequest&) { return Reply(row.answer); });
    ASSERT_TRUE(proxy.ok());
    ASSERT_EQ(lib_.set_proxy(TestIp(ip++)), 0);
    std::string text;
    EXPECT_NE(Addr(Server(), 2, 1, &text, 5000), 0);

    std::uint32_t size = 0;
    ASSERT_EQ(lib_.get_last_error_text(nullptr, &size), TARVORPC_E_BUFFER_TOO_SMALL);
    ASSERT_GT(size, 0u);
    EXPECT_LE(size, 511u);
    std::vector<char> buffer(1024, 'Z');
    std::uint32_t room = static_cast<std::uint32_t>(buffer.size());
    ASSERT_EQ(lib_.get_last_error_text(buffer.data(), &room), 0);
    ASSERT_EQ(room, size);
    for (std::size_t i = size; i < buffer.size(); ++i) ASSERT_EQ(buffer[i], '\0') << i;
    const std::string why(buffer.data(), size);
    for (const char c : why) {
      EXPECT_TRUE(c >= 0x20 && c <= 0x7e)
          << "byte " << (static_cast<int>(c) & 0xff) << " in " << why;
    }
    EXPECT_NE(why.find(row.wanted), std::string::npos) << why;
    // Exactly its size is room enough; the byte after is left alone.
    std::vector<char> exact(size + 1, 'Z');
    room = size;
    ASSERT_EQ(lib_.get_last_error_text(exact.data(), &room), 0);
    EXPECT_EQ(std::string(exact.data(), size), why);
    EXPECT_EQ(exact[size], 'Z');
  }
}

TEST_F(ProxyTest, AProxyThatCannotBeReachedOrNeverAnswersFailsAsAServerWould) {
  // Nothing listens: refused, and the text names the proxy.
  ASSERT_EQ(lib_.set_proxy(TestIp(20)), 0);
  std::string text;
  EXPECT_EQ(Addr(Server(), 2, 1, &text, 2000), 3);
  EXPECT_NE(LastError().find("connect to the proxy"), std::string::npos) << LastError();

  Peer silent(TestIp(21), [](const SeenRequest&) { return Action{{}, Action::After::kGoSilent}; });
  ASSERT_TRUE(silent.ok());
  ASSERT_EQ(lib_.set_proxy(TestIp(21)), 0);
  EXPECT_EQ(Addr(Server(), 2, 1, &text, 300), 8);
  EXPECT_NE(LastError().find("from the proxy"), std::string::npos) << LastError();
}

}  // namespace
}  // namespace tarvo::testing

namespace tarvo::testing {
namespace {

// Answers that are not the service's, and peers that are not there: each ends as it
// did before (same code), and its reason and trace name what happened and who did it.
TEST_F(ProxyTest, OddAnswersAndMissingProxiesAreNamedInTheReason) {
  const std::string long_echo(5000, 'e');
  const std::string longest_echo(4096, 'e');
  // A hello's answer with the echo text `echo`; a request without it gets status 100,
  // as the service answers an echo text it did not hand out.
  const auto echo_service = [](const std::string& echo) {
    return [echo](const SeenRequest& r) {
      if (r.header.command() == 0 || r.header.echo_text() == echo) return ServiceAnswer(r, echo);
      return Reply(HttpResponse(
          ReplyPacket(r.header.command(), r.header.sequence(), 100, "", "", r.body_type)));
    };
  };
  // An answer without Content-Length, ended by closing; to the request only when
  // `after_hello`.
  const auto page = [](const std::string& bytes, bool after_hello) {
    return [bytes, after_hello](const SeenRequest& r) {
      if (after_hello && r.header.command() == 0) return ServiceAnswer(r);
      return Reply(bytes, Action::After::kClose);
    };
  };
  const std::string portal =
      "HTTP/1.1 302 Found\r\nLocation: http://portal.example/login?from=tarvo\r\n"
      "Content-Type: text/html\r\n\r\n<html>log on first</html>";
  enum class Way { kDirect, kSetting, kEnvironment };
  struct Row {
    const char* note;
    Way way;
    Peer::Handler handler;  // null: nothing listens at the peer's address
    bool silent;            // the peer takes the connection and never answers
    std::int32_t limit_ms;
    std::int32_t rc;
    std::vector<std::string> in_reason;
    std::vector<std::string> not_in_reason;
    std::vector<std::string> in_trace;
  };
  const std::string p = "the proxy ";
  const Row rows[] = {
      {"an echo text of 4096 bytes is taken",
       Way::kDirect,
       echo_service(longest_echo),
       false,
       10000,
       0,
       {},
       {},
       {}},
      {"an echo text of 5000 bytes is not",
       Way::kDirect,
       echo_service(long_echo),
       false,
       1000,
       15,
       {"the echo text was 5000 bytes, more than the 4096"},
       {"on the wire"},
       {"why=\"echo text too long\""}},
      {"a captive portal's redirect",
       Way::kDirect,
       page(portal, false),
       false,
       10000,
       9,
       {"\"HTTP/1.1 302 Found\"", "Location \"http://portal.example/login?from=tarvo\"",
        "captive portal"},
       {},
       {"answer http=\"HTTP/1.1 302 Found\" location=\"http://portal.example/login?from=tarvo\""}},
      {"a login page of status 200",
       Way::kDirect,
       page("HTTP/1.0 200 OK\r\nContent-Type: text/html\r\n\r\n<html>welcome</html>", false),
       false,
       10000,
       9,
       {"\"HTTP/1.0 200 OK\"", "ended by closing"},
       {"captive portal"},
       {"answer http=\"HTTP/1.0 200 OK\""}},
      {"a proxy's refusal of the request",
       Way::kDirect,
       page("HTTP/1.1 403 Forbidden\r\n\r\n<html>blocked</html>", true),
       false,
       10000,
       14,
       {"\"HTTP/1.1 403 Forbidden\"", "captive portal"},
       {},
       {}},
      {"a proxy set by the host refuses",
       Way::kSetting,
       nullptr,
       false,
       2000,
       3,
       {"connect to the proxy ", ":80 (from the host's proxy setting)"},
       {},
       {}},
      {"a proxy from http_proxy refuses",
       Way::kEnvironment,
       nullptr,
       false,
       2000,
       3,
       {":80 (from the environment's http_proxy)"},
       {},
       {}},
      {"a proxy set by the host never answers",
       Way::kSetting,
       nullptr,
       true,
       500,
       8,
       {"from the proxy ", ":80 (from the host's proxy setting)"},
       {},
       {}},
  };
  int ip = 40;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.note);
    const std::string at = TestIp(ip++);
    std::unique_ptr<Peer> peer;
    if (row.handler || row.silent) {
      peer = std::make_unique<Peer>(at.c_str(), row.silent ? Peer::Handler([](const SeenRequest&) {
                                      return Action{{}, Action::After::kGoSilent};
                                    })
                                                           : row.handler);
      ASSERT_TRUE(peer->ok());
    }
    const std::string url = "http://" + at + ":80/";
    ASSERT_EQ(lib_.set_proxy(row.way == Way::kSetting  ? at.c_str()
                             : row.way == Way::kDirect ? "direct"
                                                       : nullptr),
              0);
    if (row.way == Way::kEnvironment) SetEnv("http_proxy", url.c_str());
    {
      std::lock_guard<std::mutex> lock(lines_mutex);
      lines.clear();
    }
    ASSERT_EQ(lib_.set_trace_callback(&Collect, nullptr), 0);
    Captured got;
    const std::int32_t rc = Rpc(row.way == Way::kDirect ? at : Server(), "hi", &got, row.limit_ms);
    lib_.set_trace_callback(nullptr, nullptr);
    SetEnv("http_proxy", nullptr);
    const std::string why = LastError();
    EXPECT_EQ(rc, row.rc) << why;
    for (const std::string& part : row.in_reason) {
      EXPECT_NE(why.find(part), std::string::npos) << part << "\n" << why;
    }
    for (const std::string& part : row.not_in_reason) {
      EXPECT_EQ(why.find(part), std::string::npos) << part << "\n" << why;
    }
    std::string trace;
    {
      std::lock_guard<std::mutex> lock(lines_mutex);
      for (const std::string& line : lines) trace += line + "\n";
    }
    for (const std::string& part : row.in_trace) {
      EXPECT_NE(trace.find(part), std::string::npos) << part << "\n" << trace;
    }
    if (peer) {
      // Only an echo text of a size the service gives is ever sent back.
      for (const SeenRequest& r : peer->Requests()) {
        EXPECT_LE(r.header.echo_text().size(), longest_echo.size());
      }
    }
    if (row.rc == 0) {
      EXPECT_EQ(got.data, "hi");
      ASSERT_TRUE(peer);
      EXPECT_EQ(peer->Requests().back().header.echo_text(), longest_echo);
    }
  }
}

}  // namespace
}  // namespace tarvo::testing
