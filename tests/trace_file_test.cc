// End-to-end: the trace that TARVO_TRACE sends to a file, with many threads calling at
// once. The variable is read once per process, so this program sets it before its
// first call, in its own main.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "tests/host.h"
#include "tests/loopback.h"
#include "tests/peer.h"
#include "tests/trace_line.h"

namespace tarvo::testing {
namespace {

std::string& TracePath() {
  static std::string path;
  return path;
}

std::atomic<int> callback_lines{0};
void TARVORPC_CALLBACK CountLine(const char*, void*) { ++callback_lines; }

class TraceFileTest : public HostTest {};

TEST_F(TraceFileTest, LinesFromEightThreadsArriveWholeAndInOrderPerCall) {
  Peer peer(TestIp(1));
  ASSERT_TRUE(peer.ok());
  constexpr int kThreads = 8;
  constexpr int kCallsEach = 20;
  // A host's callback beside the variable: each gets every line.
  ASSERT_NE(lib_.set_trace_callback, nullptr);
  lib_.set_trace_callback(&CountLine, nullptr);
  std::vector<std::thread> threads;
  std::vector<int> failures(kThreads, 0);
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kCallsEach; ++i) {
        Captured got;
        if (Rpc(TestIp(1), std::string(1000, 'b'), &got) != 0)
          ++failures[static_cast<std::size_t>(t)];
      }
    });
  }
  for (auto& t : threads) t.join();
  lib_.set_trace_callback(nullptr, nullptr);
  for (int f : failures) EXPECT_EQ(f, 0);

  std::ifstream in(TracePath(), std::ios::binary);
  ASSERT_TRUE(in) << "no trace file at " << TracePath();
  std::map<std::string, std::vector<std::string>> events_by_call;
  std::string line;
  int count = 0;
  while (std::getline(in, line)) {
    ++count;
    std::string call;
    std::string event;
    ASSERT_TRUE(ParseTraceLine(line, &call, &event)) << "line " << count << ": " << line;
    events_by_call[call].push_back(event);
  }
  EXPECT_EQ(events_by_call.size(), static_cast<std::size_t>(kThreads * kCallsEach));
  EXPECT_EQ(callback_lines.load(), count) << "the callback and the file got different lines";
  for (const auto& [call, events] : events_by_call) {
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events.front(), "start") << "call " << call;
    EXPECT_EQ(events.back(), "end") << "call " << call;
  }
}

// A call that waits shows in the file how far it got while it still waits, not only
// when it ends.
TEST_F(TraceFileTest, AWaitingCallsLinesAreInTheFileBeforeItEnds) {
  Peer peer(TestIp(2), [](const SeenRequest&) { return Action{{}, Action::After::kGoSilent}; });
  ASSERT_TRUE(peer.ok());
  // Whether the file holds this call's hello-sent line (the call named by its start).
  const std::string marker = "server=\"" + Ip(2) + "\"";
  const auto hello_in_file = [&marker] {
    std::ifstream in(TracePath(), std::ios::binary);
    std::string line;
    std::string serial;
    while (std::getline(in, line)) {
      const std::size_t at = line.find(" call=");
      if (at == std::string::npos) continue;
      const std::string id = line.substr(at, line.find(' ', at + 1) - at);
      if (serial.empty() && line.find(" start ") != std::string::npos &&
          line.find(marker) != std::string::npos) {
        serial = id;
      } else if (!serial.empty() && id == serial &&
                 line.find(" hello-sent ") != std::string::npos) {
        return true;
      }
    }
    return false;
  };
  std::atomic<bool> ended{false};
  std::thread call([&] {
    Captured got;
    EXPECT_EQ(Rpc(TestIp(2), "x", &got, 3000), 8);
    ended = true;
  });
  bool seen_while_waiting = false;
  for (int i = 0; i < 250 && !ended && !seen_while_waiting; ++i) {
    seen_while_waiting = hello_in_file();
    if (!seen_while_waiting) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  const bool still_waiting = !ended;
  call.join();
  EXPECT_TRUE(seen_while_waiting && still_waiting)
      << "the call's lines reached the file only when it ended";
}

}  // namespace
}  // namespace tarvo::testing

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  std::string& path = tarvo::testing::TracePath();
  // A name of this process's own: two runs at once (two suites on one machine) must
  // not write, count and remove each other's file.
  std::random_device random;
  path = ::testing::TempDir() + "tarvo_trace_file_test." + std::to_string(random()) + "." +
         std::to_string(random()) + ".log";
  std::remove(path.c_str());
  static std::string setting = "TARVO_TRACE=" + path;
  putenv(&setting[0]);
  const int rc = RUN_ALL_TESTS();
  std::remove(path.c_str());
  return rc;
}
