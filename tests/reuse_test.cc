// End-to-end: connections kept between calls, through the shipped library's exports,
// against a scripted service on loopback. The service sees one hello and one request
// per call as before, on fewer connections; what cannot be reused is not, and a kept
// connection that died while idle costs a new one, not the call.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tests/host.h"
#include "tests/loopback.h"
#include "tests/peer.h"

namespace tarvo::testing {
namespace {

using After = Action::After;

// Trace lines, while a test collects them.
std::mutex lines_mutex;
std::vector<std::string> lines;
void TARVORPC_CALLBACK Collect(const char* line, void*) {
  std::lock_guard<std::mutex> lock(lines_mutex);
  lines.emplace_back(line);
}

class ReuseTest : public HostTest {
 protected:
  void SetUp() override {
    ASSERT_NE(lib_.set_option, nullptr) << "the library has no RpcSetOption";
    Options({{"connection_reuse", "on"}, {"idle_seconds", "15"}, {"echo_reuse", "off"}});
  }
  void TearDown() override {
    lib_.set_trace_callback(nullptr, nullptr);
    // Closes what the test left idle.
    Options({{"connection_reuse", "off"}, {"connection_reuse", "on"}, {"echo_reuse", "off"}});
  }
  void Options(const std::vector<std::pair<const char*, const char*>>& options) {
    for (const auto& [name, value] : options) ASSERT_EQ(lib_.set_option(name, value), 0) << name;
  }
  std::string LastError() {
    char buffer[600] = {};
    std::uint32_t size = sizeof buffer;
    EXPECT_EQ(lib_.get_last_error_text(buffer, &size), 0);
    return std::string(buffer, size);
  }
  // The commands of the requests on each connection, in order ("0 77 0 77").
  static std::map<int, std::string> CommandsByConnection(const std::vector<SeenRequest>& seen) {
    std::map<int, std::string> out;
    for (const SeenRequest& r : seen) {
      std::string& s = out[r.connection];
      if (!s.empty()) s += ' ';
      s += std::to_string(r.header.command());
    }
    return out;
  }
};

std::string StatusReply(const SeenRequest& r, std::uint32_t status) {
  return HttpResponse(ReplyPacket(r.header.command(), r.header.sequence(), status, "", "", 0));
}

TEST_F(ReuseTest, TheSecondCallTakesTheFirstCallsConnectionUnlessToldNot) {
  struct Row {
    const char* what;
    std::vector<std::pair<const char*, const char*>> options;
    std::map<int, std::string> commands;  // on each connection
  };
  const Row rows[] = {
      {"reuse on", {}, {{0, "0 77 0 77"}}},
      {"reuse off", {{"connection_reuse", "off"}}, {{0, "0 77"}, {1, "0 77"}}},
      {"no idle time", {{"idle_seconds", "0"}}, {{0, "0 77"}, {1, "0 77"}}},
  };
  int ip = 1;
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    Options(r.options);
    Peer peer(TestIp(ip++));
    ASSERT_TRUE(peer.ok());
    for (const char* body : {"first", "second"}) {
      Captured got;
      ASSERT_EQ(Rpc(peer.ip(), body, &got), 0) << LastError();
      EXPECT_EQ(got.data, body);
    }
    const auto seen = peer.Requests();
    EXPECT_EQ(CommandsByConnection(seen), r.commands);
    // Every call greets as before: a hello without an echo text, then the request with
    // the hello's.
    for (const SeenRequest& s : seen) {
      EXPECT_EQ(s.header.echo_text(), s.header.command() == 0 ? "" : "echo-1");
    }
    Options({{"connection_reuse", "on"}, {"idle_seconds", "15"}});
  }
}

TEST_F(ReuseTest, AConnectionThatCannotServeTheNextCallIsReplaced) {
  // `answer` plays the service for the n-th request of the peer (0 and 1: the first
  // call's hello and request).
  using Answer = std::function<Action(const SeenRequest&, int n)>;
  const std::string empty_answer = "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n";
  struct Row {
    const char* what;
    bool echo_reuse;
    Answer answer;
    std::int32_t rc;  // of the second call
    int connections;
    const char* trace;  // in the second call's trace: what was done, or null
  };
  const Row rows[] = {
      {"closed by the service while idle", false,
       [](const SeenRequest& r, int n) {
         Action a = ServiceAnswer(r);
         if (n == 1) a.after = After::kClose;
         return a;
       },
       0, 2, " idle-closed address="},
      // Read as the next hello's answer, such bytes would derail the next call.
      {"bytes that came with the answer", false,
       [&](const SeenRequest& r, int n) {
         Action a = ServiceAnswer(r);
         if (n == 1) a.segments.front().bytes += empty_answer;
         return a;
       },
       0, 2, nullptr},
      // Once the answer has been acknowledged: a small segment may wait for that.
      {"bytes that came while idle", false,
       [&](const SeenRequest& r, int n) {
         Action a = ServiceAnswer(r);
         if (n == 1) a.segments.push_back({empty_answer, 100});
         return a;
       },
       0, 2, " idle-closed address="},
      {"an answer that ends the connection", false,
       [](const SeenRequest& r, int n) {
         Action a = ServiceAnswer(r);
         std::string& bytes = a.segments.front().bytes;
         if (n == 1) bytes.insert(bytes.find("\r\n") + 2, "Connection: close\r\n");
         return a;
       },
       0, 2, nullptr},
      // Closed by a middlebox while idle, and seen only once the hello is out.
      {"closed when the next hello arrives", false,
       [](const SeenRequest& r, int n) {
         return n == 2 ? Action{{}, After::kClose} : ServiceAnswer(r);
       },
       0, 2, " replaces=closed-before-hello-answer"},
      {"reset when the next hello arrives", false,
       [](const SeenRequest& r, int n) {
         return n == 2 ? Action{{}, After::kReset} : ServiceAnswer(r);
       },
       0, 2, " replaces=closed-before-hello-answer"},
      {"closed when the request sent first arrives", true,
       [](const SeenRequest& r, int n) {
         return n == 2 ? Action{{}, After::kClose} : ServiceAnswer(r);
       },
       0, 2, " replaces=closed-before-reply"},
      // One new connection per call, not more: the next failure is the call's.
      {"the new connection closes too", false,
       [](const SeenRequest& r, int n) {
         return n >= 2 ? Action{{}, After::kClose} : ServiceAnswer(r);
       },
       9, 2, nullptr},
      // A failure after the first byte of an answer keeps its code.
      {"closed halfway through the hello's answer", false,
       [](const SeenRequest& r, int n) {
         Action a = ServiceAnswer(r);
         if (n == 2) {
           a.segments.front().bytes.resize(10);
           a.after = After::kClose;
         }
         return a;
       },
       9, 1, nullptr},
  };
  int ip = 10;
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    Options({{"echo_reuse", r.echo_reuse ? "on" : "off"}});
    std::atomic<int> n{0};
    Peer peer(TestIp(ip++), [&](const SeenRequest& s) { return r.answer(s, n++); });
    ASSERT_TRUE(peer.ok());
    Captured got;
    ASSERT_EQ(Rpc(peer.ip(), "first", &got), 0) << LastError();
    // The service has done all it does after the first call before the second begins.
    for (int i = 0; i < 5000 && peer.ActionsDone() < 2; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ASSERT_EQ(peer.ActionsDone(), 2);
    {
      std::lock_guard<std::mutex> lock(lines_mutex);
      lines.clear();
    }
    lib_.set_trace_callback(&Collect, nullptr);
    Captured second;
    EXPECT_EQ(Rpc(peer.ip(), "second", &second, 5000), r.rc) << LastError();
    lib_.set_trace_callback(nullptr, nullptr);
    if (r.rc == 0) {
      EXPECT_EQ(second.data, "second");
    }
    EXPECT_EQ(peer.Connections(), r.connections);
    // The new connection starts with a hello, whatever the old one was sent.
    if (r.rc == 0 && r.connections == 2) {
      EXPECT_EQ(CommandsByConnection(peer.Requests())[1], "0 77");
    }
    if (r.trace != nullptr) {
      std::lock_guard<std::mutex> lock(lines_mutex);
      bool found = false;
      for (const std::string& line : lines)
        found = found || line.find(r.trace) != std::string::npos;
      EXPECT_TRUE(found) << "no line with \"" << r.trace << "\"";
    }
  }
}

// A kept connection the path forgot hears nothing: no answer, no close. The call
// tries a new connection beside it after a short wait, sends the hello there too, and
// goes on with whichever answers first; only the hello is sent twice.
TEST_F(ReuseTest, AKeptConnectionThatStaysSilentGetsANewOneBesideIt) {
  // `answer` plays the service for the n-th request of the peer (0 and 1: the first
  // call's hello and request, 2: the second call's hello on the kept connection).
  using Answer = std::function<Action(const SeenRequest&, int n)>;
  const Action silent{{}, After::kGoSilent};
  const auto late = [](const SeenRequest& r) {
    Action a = ServiceAnswer(r);
    a.segments.front().delay_ms = 1500;  // long past the wait, well within the limit
    return a;
  };
  struct Row {
    const char* what;
    Answer answer;
    std::int32_t limit_ms;
    std::int32_t rc;                      // of the second call
    std::map<int, std::string> commands;  // on each connection
    std::vector<const char*> traces;      // in the second call's trace
  };
  const Row rows[] = {
      {"silent: the new connection answers",
       [&](const SeenRequest& r, int n) { return n == 2 ? silent : ServiceAnswer(r); },
       5000,
       0,
       {{0, "0 77 0"}, {1, "0 77"}},
       {" result=connected connection=new replaces=silent idle_ms=", " silent-race answered=new"}},
      {"late: the kept one answers first, the new one is closed",
       [&](const SeenRequest& r, int n) {
         if (n == 2) return late(r);
         return r.connection == 1 ? silent : ServiceAnswer(r);
       },
       5000,
       0,
       {{0, "0 77 0 77"}, {1, "0"}},
       {" replaces=silent ", " silent-race answered=reused"}},
      {"the new connection closes: the kept one still may answer",
       [&](const SeenRequest& r, int n) {
         if (n == 2) return late(r);
         return r.connection == 1 ? Action{{}, After::kClose} : ServiceAnswer(r);
       },
       5000,
       0,
       {{0, "0 77 0 77"}, {1, "0"}},
       {" silent-race closed=new"}},
      // A path that dropped everything: the call ends at its limit, as without the new
      // connection.
      {"both silent",
       [&](const SeenRequest& r, int n) { return n >= 2 ? silent : ServiceAnswer(r); },
       1500,
       8,
       {{0, "0 77 0"}, {1, "0"}},
       {" replaces=silent ", " end result=8 "}},
  };
  int ip = 60;
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    std::atomic<int> n{0};
    Peer peer(TestIp(ip++), [&](const SeenRequest& s) { return r.answer(s, n++); });
    ASSERT_TRUE(peer.ok());
    Captured got;
    ASSERT_EQ(Rpc(peer.ip(), "first", &got), 0) << LastError();
    {
      std::lock_guard<std::mutex> lock(lines_mutex);
      lines.clear();
    }
    lib_.set_trace_callback(&Collect, nullptr);
    Captured second;
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(Rpc(peer.ip(), "second", &second, r.limit_ms), r.rc) << LastError();
    const auto took = std::chrono::steady_clock::now() - start;
    lib_.set_trace_callback(nullptr, nullptr);
    if (r.rc == 0) {
      EXPECT_EQ(second.data, "second");
      // Answered well before the limit: the silence did not cost the call its time.
      EXPECT_LT(took, std::chrono::milliseconds(r.limit_ms - 1000));
    } else {
      // To the limit, as the library counts it: in whole milliseconds from a start it
      // reads on its own clock, which may be up to one behind this test's.
      EXPECT_GE(took, std::chrono::milliseconds(r.limit_ms - 2));
    }
    EXPECT_EQ(CommandsByConnection(peer.Requests()), r.commands);
    std::lock_guard<std::mutex> lock(lines_mutex);
    for (const char* trace : r.traces) {
      bool found = false;
      for (const std::string& line : lines) found = found || line.find(trace) != std::string::npos;
      EXPECT_TRUE(found) << "no line with \"" << trace << "\"";
    }
  }
}

TEST_F(ReuseTest, EightThreadsNeverShareAConnection) {
  Peer peer(TestIp(30));
  ASSERT_TRUE(peer.ok());
  constexpr int kThreads = 8;
  constexpr int kCallsEach = 25;
  std::vector<std::thread> threads;
  std::vector<int> failures(kThreads, 0);
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kCallsEach; ++i) {
        const std::string body = "thread " + std::to_string(t) + " call " + std::to_string(i);
        Captured got;
        if (Rpc(peer.ip(), body, &got) != 0 || got.calls != 1 || got.data != body) {
          ++failures[static_cast<std::size_t>(t)];
        }
      }
    });
  }
  for (auto& t : threads) t.join();
  for (int f : failures) EXPECT_EQ(f, 0);
  // On each connection, one call after the other: a hello, then its own request.
  const auto seen = peer.Requests();
  EXPECT_EQ(seen.size(), 2u * kThreads * kCallsEach);
  std::map<int, std::vector<const SeenRequest*>> by_connection;
  for (const SeenRequest& r : seen) by_connection[r.connection].push_back(&r);
  for (const auto& [connection, requests] : by_connection) {
    SCOPED_TRACE("connection " + std::to_string(connection));
    ASSERT_EQ(requests.size() % 2, 0u);
    for (std::size_t i = 0; i < requests.size(); i += 2) {
      EXPECT_EQ(requests[i]->header.command(), 0u);
      EXPECT_EQ(requests[i + 1]->header.command(), 77u);
    }
  }
  EXPECT_LT(peer.Connections(), kThreads * kCallsEach);
}

TEST_F(ReuseTest, WithEchoReuseTheRequestGoesFirstAndStatus100FallsBackToAHello) {
  Options({{"echo_reuse", "on"}});
  std::atomic<bool> rotated{false};  // the service has moved on to "echo-2"
  Peer peer(TestIp(40), [&](const SeenRequest& r) {
    const std::string current = rotated ? "echo-2" : "echo-1";
    if (r.header.command() != 0 && r.header.echo_text() != current)
      return Reply(StatusReply(r, 100));
    return ServiceAnswer(r, current);
  });
  ASSERT_TRUE(peer.ok());
  std::vector<std::string> expected;  // "command echo_text" of each request
  const auto call = [&](const char* body, std::vector<std::string> requests) {
    Captured got;
    ASSERT_EQ(Rpc(peer.ip(), body, &got), 0) << LastError();
    EXPECT_EQ(got.calls, 1);
    EXPECT_EQ(got.data, body);
    expected.insert(expected.end(), requests.begin(), requests.end());
  };
  call("first", {"0 ", "77 echo-1"});  // nothing kept yet: the hello path
  call("second", {"77 echo-1"});       // one round trip
  rotated = true;
  call("third", {"77 echo-1", "0 ", "77 echo-2"});  // refused, then the hello path
  call("fourth", {"77 echo-2"});                    // the new text is kept
  std::vector<std::string> seen;
  for (const SeenRequest& r : peer.Requests()) {
    seen.push_back(std::to_string(r.header.command()) + " " + r.header.echo_text());
    EXPECT_EQ(r.connection, 0);
  }
  EXPECT_EQ(seen, expected);
}

TEST_F(ReuseTest, TheTraceSaysNewOrReusedAndTheIdleLimitEndsAConnection) {
  Options({{"idle_seconds", "1"}});
  Peer peer(TestIp(50));
  ASSERT_TRUE(peer.ok());
  {
    std::lock_guard<std::mutex> lock(lines_mutex);
    lines.clear();
  }
  lib_.set_trace_callback(&Collect, nullptr);
  Captured got;
  ASSERT_EQ(Rpc(peer.ip(), "a", &got), 0);
  ASSERT_EQ(Rpc(peer.ip(), "b", &got), 0);
  // Past the idle limit of 1 s the kept connection is not taken, but closed.
  std::this_thread::sleep_for(std::chrono::milliseconds(1300));
  ASSERT_EQ(Rpc(peer.ip(), "c", &got), 0);
  lib_.set_trace_callback(nullptr, nullptr);
  EXPECT_EQ(peer.Connections(), 2);

  std::vector<std::string> connects;  // what each call's connection was
  bool idle_closed = false;
  {
    std::lock_guard<std::mutex> lock(lines_mutex);
    for (const std::string& line : lines) {
      if (line.find(" connect ") != std::string::npos) {
        const std::size_t at = line.find(" connection=");
        ASSERT_NE(at, std::string::npos) << line;
        connects.push_back(line.substr(at + 1, line.find(' ', at + 1) - at - 1));
        if (connects.back() == "connection=reused") {
          EXPECT_NE(line.find(" idle_ms="), std::string::npos) << line;
        }
      }
      idle_closed =
          idle_closed || line.find(" idle-closed count=1 why=idle-limit") != std::string::npos;
    }
  }
  EXPECT_EQ(connects,
            (std::vector<std::string>{"connection=new", "connection=reused", "connection=new"}));
  EXPECT_TRUE(idle_closed);
}

TEST_F(ReuseTest, RpcSetOptionTakesKnownNamesAndWellFormedValuesOnly) {
  struct Row {
    const char* name;
    const char* value;
    std::int32_t rc;
  };
  const Row rows[] = {
      {"connection_reuse", "on", 0},    {"connection_reuse", "off", 0},
      {"connection_reuse", "ON", 1000}, {"connection_reuse", "", 1000},
      {"connection_reuse", "1", 1000},  {"idle_seconds", "0", 0},
      {"idle_seconds", "60", 0},        {"idle_seconds", "61", 1000},
      {"idle_seconds", "-1", 1000},     {"idle_seconds", "1.5", 1000},
      {"idle_seconds", "100", 1000},    {"idle_seconds", " 5", 1000},
      {"idle_seconds", "", 1000},       {"echo_reuse", "on", 0},
      {"echo_reuse", "yes", 1000},      {"Connection_Reuse", "on", 1000},
      {"keep_alive", "on", 1000},       {nullptr, "on", 1000},
      {"echo_reuse", nullptr, 1000},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(std::string(r.name != nullptr ? r.name : "(null)") + "=" +
                 (r.value != nullptr ? r.value : "(null)"));
    EXPECT_EQ(lib_.set_option(r.name, r.value), r.rc);
    if (r.rc != 0) {
      const std::string why = LastError();
      EXPECT_EQ(why.rfind("RpcSetOption: ", 0), 0u) << why;
      if (r.name != nullptr) {
        EXPECT_NE(why.find(r.name), std::string::npos) << why;
      }
    }
  }
  // A refused value leaves the option as it was: reuse stays off after "ON".
  ASSERT_EQ(lib_.set_option("connection_reuse", "off"), 0);
  ASSERT_EQ(lib_.set_option("idle_seconds", "15"), 0);
  EXPECT_EQ(lib_.set_option("connection_reuse", "ON"), 1000);
  Peer peer(TestIp(60));
  ASSERT_TRUE(peer.ok());
  Captured got;
  ASSERT_EQ(Rpc(peer.ip(), "a", &got), 0);
  ASSERT_EQ(Rpc(peer.ip(), "b", &got), 0);
  EXPECT_EQ(peer.Connections(), 2);
}

}  // namespace
}  // namespace tarvo::testing
