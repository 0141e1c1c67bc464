// End-to-end: what the library says about its calls, through the shipped library's
// exports. The trace reaches the host's callback, one line per step in a fixed form,
// with outside text escaped and no secret in it; the last-error text says why the
// thread's last call failed and is empty after a success.
#include <gtest/gtest.h>

#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "tests/host.h"
#include "tests/loopback.h"
#include "tests/peer.h"
#include "tests/trace_line.h"
#include "wire/compiled_envelope_key.h"

namespace tarvo::testing {
namespace {

// The lines the callback was handed, and the user data it came with.
struct Lines {
  std::mutex mutex;
  std::vector<std::string> lines;
  bool user_data_ok = true;
};
Lines collected;

void TARVORPC_CALLBACK Collect(const char* line, void* user_data) {
  std::lock_guard<std::mutex> lock(collected.mutex);
  if (user_data != &collected) collected.user_data_ok = false;
  collected.lines.emplace_back(line);
}

std::string EventOf(const std::string& line) {
  std::string event;
  return ParseTraceLine(line, nullptr, &event) ? event : "?";
}

class TraceTest : public HostTest {
 protected:
  void SetUp() override {
    ASSERT_NE(lib_.set_trace_callback, nullptr) << "the library has no RpcSetTraceCallback";
    ASSERT_NE(lib_.get_last_error_text, nullptr) << "the library has no RpcGetLastErrorText";
    Take();
    ASSERT_EQ(lib_.set_trace_callback(&Collect, &collected), 0);
  }
  void TearDown() override { lib_.set_trace_callback(nullptr, nullptr); }

  // The lines collected since the last Take, checked for their form.
  std::vector<std::string> Take() {
    std::lock_guard<std::mutex> lock(collected.mutex);
    std::vector<std::string> out;
    out.swap(collected.lines);
    // Time since the call began, the call's serial, the thread, the event, its facts;
    // every byte printable ASCII.
    for (const auto& l : out) EXPECT_TRUE(ParseTraceLine(l)) << l;
    EXPECT_TRUE(collected.user_data_ok);
    return out;
  }
  std::string LastError() {
    char buffer[600] = {};
    std::uint32_t size = sizeof buffer;
    EXPECT_EQ(lib_.get_last_error_text(buffer, &size), 0);
    return std::string(buffer, size);
  }
};

// The events of the lines in order, one word each.
std::string Events(const std::vector<std::string>& lines) {
  std::string out;
  for (const auto& l : lines) out += (out.empty() ? "" : " ") + EventOf(l);
  return out;
}

std::string Find(const std::vector<std::string>& lines, const std::string& event) {
  for (const auto& l : lines) {
    if (EventOf(l) == event) return l;
  }
  return "";
}

TEST_F(TraceTest, EachCallIsTracedStepByStepAndItsFailureExplained) {
  struct Row {
    const char* what;
    int ip;
    bool listening;
    Peer::Handler handler;
    std::int32_t limit_ms;
    std::int32_t rc;
    const char* events;   // in order
    const char* in_end;   // in the end line
    const char* in_text;  // in the last-error text ("" : empty text)
  };
  int empties = 0;
  const Row rows[] = {
      {"success", 1, true, nullptr, 10000, 0,
       "start route lookup connect hello-sent hello-answer request-sent reply end",
       "result=0 name=TARVORPC_OK state=Close", ""},
      {"refused connect", 2, false, nullptr, 10000, 3, "start route lookup connect end",
       "result=3 name=TARVORPC_E_CONNECT state=Connect", "connection refused"},
      {"a resend after an empty answer", 3, true,
       [&empties](const SeenRequest& r) {
         if (r.header.command() != 0 && empties++ == 0) return Reply(HttpResponse(""));
         return ServiceAnswer(r);
       },
       10000, 0,
       "start route lookup connect hello-sent hello-answer request-sent answer resend "
       "request-sent reply end",
       "result=0", ""},
      {"a service that never answers", 4, true,
       [](const SeenRequest&) {
         return Action{{}, Action::After::kGoSilent};
       },
       300, 8, "start route lookup connect hello-sent end",
       "result=8 name=TARVORPC_E_HELLO_TIMEOUT state=ReceiveHello", "no answer to the hello"},
      {"a 503 to every request", 5, true,
       [](const SeenRequest&) {
         return Reply(HttpResponse("overloaded", "HTTP/1.1 503 Service Unavailable"),
                      Action::After::kClose);
       },
       10000, 14, "start route lookup connect hello-sent answer request-sent end",
       "result=14 name=TARVORPC_E_REPLY_CLOSED state=ReceiveReply",
       "HTTP/1.1 503 Service Unavailable"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    std::unique_ptr<Peer> peer;
    if (r.listening) {
      peer = r.handler ? std::make_unique<Peer>(TestIp(r.ip), r.handler)
                       : std::make_unique<Peer>(TestIp(r.ip));
      ASSERT_TRUE(peer->ok());
    }
    Take();
    Captured got;
    EXPECT_EQ(Rpc(TestIp(r.ip), "body", &got, r.limit_ms), r.rc);
    const auto lines = Take();
    EXPECT_EQ(Events(lines), r.events);
    EXPECT_NE(Find(lines, "end").find(r.in_end), std::string::npos) << Find(lines, "end");
    const std::string start = Find(lines, "start");
    EXPECT_NE(start.find("export=CreateRpc command=77 server=\"" + Ip(r.ip) +
                         "\" limit_ms=" + std::to_string(r.limit_ms)),
              std::string::npos)
        << start;
    EXPECT_NE(Find(lines, "lookup").find("passed-over=loopback"), std::string::npos);
    const std::string text = LastError();
    if (*r.in_text == '\0') {
      EXPECT_EQ(text, "");
    } else {
      EXPECT_NE(text.find(r.in_text), std::string::npos) << text;
      EXPECT_NE(text.find(Ip(r.ip) + ":80"), std::string::npos) << text;
    }
  }
}

TEST_F(TraceTest, RefusedConnectNamesTheSystemError) {
  Captured got;
  ASSERT_EQ(Rpc(TestIp(10), "x", &got), 3);
  const std::string connect = Find(Take(), "connect");
  // The POSIX and the Winsock name and number of "connection refused".
  const bool posix =
      connect.find("error=\"ECONNREFUSED 111 connection refused\"") != std::string::npos;
  const bool winsock =
      connect.find("error=\"WSAECONNREFUSED 10061 connection refused\"") != std::string::npos;
  EXPECT_TRUE(posix || winsock) << connect;
  EXPECT_NE(connect.find("address=" + Ip(10) + ":80 ms="), std::string::npos) << connect;
  const std::string text = LastError();
  EXPECT_EQ(text.rfind("connect to " + Ip(10) + ":80 failed after ", 0), 0u) << text;
  EXPECT_NE(text.find(posix ? "connection refused (ECONNREFUSED 111)"
                            : "connection refused (WSAECONNREFUSED 10061)"),
            std::string::npos)
      << text;
}

TEST_F(TraceTest, OutsideTextIsEscapedAndNoSecretIsTraced) {
  // The service's own texts come back in the trace only as facts about them, and the
  // server text only escaped.
  const std::string body = "body-bytes-never-traced";
  Peer peer(TestIp(20), [](const SeenRequest& r) {
    return ServiceAnswer(r, "echo-text-never-traced", "http://never.traced/");
  });
  ASSERT_TRUE(peer.ok());
  Captured got;
  ASSERT_EQ(Rpc(TestIp(20), body, &got), 0);
  std::string text;
  ASSERT_EQ(Addr(TestIp(20), 2, 5, &text), 0);
  EXPECT_EQ(text, "http://never.traced/");
  auto lines = Take();
  ASSERT_FALSE(peer.Requests().empty());
  const std::string machine_id = peer.Requests()[0].header.machine_id();
  ASSERT_EQ(machine_id.size(), 32u);
  std::string key_hex;
  for (const std::uint8_t b : kCompiledEnvelopeKey.bytes) {
    static const char kHex[] = "0123456789abcdef";
    key_hex += {kHex[b >> 4], kHex[b & 15]};
  }
  std::string upper_key = key_hex;
  for (char& c : upper_key) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));

  // Server texts with control and non-ASCII bytes: no address, traced escaped.
  const char* const hostile[] = {"srv\r\nX-Injected: 1", "s\xC3\xA9rv\x7F"};
  for (const char* server : hostile) {
    EXPECT_EQ(lib_.create_rpc(1, server, 1, 1, "x", 1, nullptr, 1000, nullptr), 1);
  }
  auto more = Take();
  EXPECT_NE(Find(more, "start").find("server=\"srv\\x0D\\x0AX-Injected: 1\""), std::string::npos)
      << Find(more, "start");
  bool saw_second = false;
  for (const auto& l : more)
    saw_second |= l.find("server=\"s\\xC3\\xA9rv\\x7F\"") != std::string::npos;
  EXPECT_TRUE(saw_second);
  EXPECT_NE(LastError().find("\"s\\xC3\\xA9rv\\x7F\""), std::string::npos) << LastError();
  lines.insert(lines.end(), more.begin(), more.end());
  // Quotes and backslashes that would end a value or forge another key: each start
  // line's server value reads back as exactly the text the host gave.
  const char* const forging[] = {"s\"rv", "srv\" result=\"ok", "s\\rv", "s\\x41rv", "srv\\"};
  for (const char* server : forging) {
    EXPECT_EQ(lib_.create_rpc(1, server, 1, 1, "x", 1, nullptr, 1000, nullptr), 1) << server;
    std::string value;
    const std::string start = Find(Take(), "start");
    EXPECT_TRUE(ParseTraceLine(start)) << start;
    EXPECT_TRUE(TraceValue(start, "server", &value) && value == server) << start;
  }

  for (const auto& l : lines) {
    for (const std::string& secret :
         {key_hex, upper_key, machine_id, body, std::string("echo-text-never-traced"),
          std::string("never.traced")}) {
      EXPECT_EQ(l.find(secret), std::string::npos) << "traced: " << secret << "\nin: " << l;
    }
  }
}

TEST_F(TraceTest, UnusableServerTextSaysWhichRuleRefusedIt) {
  const struct {
    std::string server;
    const char* reason;
  } rows[] = {
      {"", "the server text is empty"},
      {"a b", "holds a blank at position 2 (counting from 1)"},
      {std::string("ab\x01", 3), "holds the control byte \\x01 at position 3 (counting from 1)"},
      {"ab\x7f", "holds the control byte \\x7f at position 3"},
  };
  for (const auto& r : rows) {
    EXPECT_EQ(lib_.create_rpc(1, r.server.c_str(), 1, 1, "x", 1, nullptr, 1000, nullptr),
              TARVORPC_E_NO_ADDRESS);
    EXPECT_NE(LastError().find(r.reason), std::string::npos) << LastError();
  }
  Take();
}

TEST_F(TraceTest, LastErrorTextFollowsTheThreadsLastCall) {
  Peer peer(TestIp(30));
  ASSERT_TRUE(peer.ok());
  Captured got;
  ASSERT_EQ(Rpc(TestIp(31), "x", &got), 3);
  const std::string refused = LastError();
  EXPECT_NE(refused, "");

  // Asking does not change it, another thread's calls do not either, and the buffer
  // protocol is that of the download addresses.
  EXPECT_EQ(LastError(), refused);
  std::thread other([&] {
    Captured g;
    EXPECT_EQ(Rpc(TestIp(30), "x", &g), 0);
  });
  other.join();
  EXPECT_EQ(LastError(), refused);
  std::uint32_t size = 0;
  EXPECT_EQ(lib_.get_last_error_text(nullptr, &size), TARVORPC_E_BUFFER_TOO_SMALL);
  EXPECT_EQ(size, refused.size());
  char small[4] = {'a', 'b', 'c', 'd'};
  size = sizeof small;
  EXPECT_EQ(lib_.get_last_error_text(small, &size), TARVORPC_E_BUFFER_TOO_SMALL);
  EXPECT_EQ(std::string(small, 4), "abcd");
  EXPECT_EQ(lib_.get_last_error_text(small, nullptr), TARVORPC_E_INVALID_ARGUMENT);

  // An argument the export refuses says which; a success empties the text.
  std::uint32_t addr_size = 8;
  std::uint8_t addr[8];
  EXPECT_EQ(lib_.download_addr(1, TestIp(30), 9, 0, 1000, addr, &addr_size),
            TARVORPC_E_INVALID_ARGUMENT);
  EXPECT_NE(LastError().find("kind 9 is not 1 to 6"), std::string::npos) << LastError();
  ASSERT_EQ(Rpc(TestIp(30), "x", &got), 0);
  EXPECT_EQ(LastError(), "");
  size = 5;
  EXPECT_EQ(lib_.get_last_error_text(small, &size), 0);
  EXPECT_EQ(size, 0u);
}

}  // namespace
}  // namespace tarvo::testing
