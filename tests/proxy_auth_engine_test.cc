// The engine's answers to a proxy's demand for a connection-bound scheme, with
// handshakes of the test's own in place of the system's packages: which scheme it
// starts, Basic after a scheme that failed here or that the proxy refused, and a
// package that blocks past the call's limit.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "proxy/proxy_auth_testing.h"
#include "proxy/route.h"
#include "rpc/connect.h"
#include "rpc/engine.h"
#include "rpc/exchange.h"
#include "tests/loopback.h"
#include "tests/peer.h"

namespace tarvo::testing {
namespace {

// What the scripted packages do, and what they were asked; one row at a time.
struct Packages {
  std::mutex mutex;
  // One condition variable carries both directions: a step announces that it is blocked or done,
  // the test announces the release, so waiters check their own predicate.
  std::condition_variable changed;
  std::vector<std::string> started;  // the scheme of each handshake started
  std::string fail_start;            // this scheme's first token cannot be made
  std::string fail_second;           // this scheme's answer to a challenge cannot be made
  std::string block;                 // this scheme's first token blocks until released
  bool blocking = false;             // a step is blocked now
  // Set by the test to let a blocked step go, and reset before the next row, since a leftover true
  // would let that row's step return at once.
  bool released = false;
};
// Shared by the test's thread and whichever threads run the handshakes, so fields are read and
// written with `mutex` held.
Packages packages;

class ScriptedHandshake final : public ProxyAuthenticator {
 public:
  explicit ScriptedHandshake(std::string scheme) : scheme_(std::move(scheme)) {}
  // An empty challenge means the first token of the handshake; anything else is the proxy's answer
  // to that token. Both outcomes are scripted through `packages`, so the handshake itself keeps no
  // progress.
  bool NextToken(const std::string& challenge, std::string* token, std::string* error) override {
    std::unique_lock<std::mutex> lock(packages.mutex);
    if (challenge.empty() && scheme_ == packages.block) {
      packages.blocking = true;
      packages.changed.notify_all();
      // Waiting gives up the mutex, which lets the test see `blocking` and set `released`. The 60
      // seconds only keep a step that nobody releases from hanging for good.
      packages.changed.wait_for(lock, std::chrono::seconds(60), [] { return packages.released; });
      // Cleared and announced while the lock is held again: the test waits for this before it
      // reuses the shared state. The step then fails, as no token is wanted any more.
      packages.blocking = false;
      packages.changed.notify_all();
      *error = "released";
      return false;
    }
    // With `fail_second` set to NTLM, the first call still yields "VDE=" and only the call that
    // brings the proxy's challenge fails.
    const std::string& failing = challenge.empty() ? packages.fail_start : packages.fail_second;
    if (scheme_ == failing) {
      *error = "the package could not make a token";
      return false;
    }
    *token = challenge.empty() ? "VDE=" : "VDM=";  // "T1", then "T3"
    return true;
  }

 private:
  std::string scheme_;
};

// Records the scheme before any token is asked for, so a handshake whose first token fails still
// counts as started, as in the row that expects NTLM and then Negotiate.
std::unique_ptr<ProxyAuthenticator> StartScripted(const std::string& scheme, const ProxyEndpoint&,
                                                  std::string*) {
  {
    std::lock_guard<std::mutex> lock(packages.mutex);
    packages.started.push_back(scheme);
  }
  return std::make_unique<ScriptedHandshake>(scheme);
}

// `offers` must be whole header lines, each with its own CRLF, because Content-Length is appended
// straight after them. The stated length (25 for this body) lets the connection carry the next
// request.
std::string Demand(const std::string& offers) {
  const std::string body = "<html>authenticate</html>";
  return "HTTP/1.1 407 Proxy Authentication Required\r\n" + offers +
         "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

// Matches the name in its exact case and only after a CRLF, so the request line is never taken for
// a field. The 4 skips that CRLF, the colon and the space; a missing field gives an empty string.
std::string FieldValue(const std::string& head, const std::string& name) {
  const std::size_t at = head.find("\r\n" + name + ": ");
  if (at == std::string::npos) return std::string();
  const std::size_t start = at + name.size() + 4;
  return head.substr(start, head.find("\r\n", start) - start);
}

TEST(ProxyAuthEngineTest, SchemesAreChosenFallenBackFromAndBoundedByTheLimit) {
  SetProxyAuthForTesting(&StartScripted);
  struct Row {
    const char* note;
    const char* offers;       // Proxy-Authenticate fields of the proxy's demand
    const char* credentials;  // before "@" in the setting
    std::string fail_start, fail_second, block;
    bool refuse_handshake;  // the proxy refuses the handshake's credentials
    std::int32_t limit_ms;
    std::int32_t rc;
    std::vector<std::string> started;  // the handshakes begun, in order
    bool basic_sent;
    const char* in_reason;
  };
  // Negotiate is listed first here, yet the row without a domain expects NTLM first: the
  // credentials decide the order, not the proxy's list.
  const char* both = "Proxy-Authenticate: Negotiate\r\nProxy-Authenticate: NTLM\r\n";
  const char* ntlm_basic = "Proxy-Authenticate: NTLM\r\nProxy-Authenticate: Basic realm=\"p\"\r\n";
  const Row rows[] = {
      {"credentials without a domain: NTLM first",
       both,
       "bob:pw",
       "",
       "",
       "",
       false,
       10000,
       0,
       {"NTLM"},
       false,
       ""},
      {"credentials with a domain: Negotiate first",
       both,
       "DOM%5Cbob:pw",
       "",
       "",
       "",
       false,
       10000,
       0,
       {"Negotiate"},
       false,
       ""},
      {"a scheme that fails here at once: the next one",
       both,
       "bob:pw",
       "NTLM",
       "",
       "",
       false,
       10000,
       0,
       {"NTLM", "Negotiate"},
       false,
       ""},
      {"NTLM fails here at once: Basic",
       ntlm_basic,
       "bob:pw",
       "NTLM",
       "",
       "",
       false,
       10000,
       0,
       {"NTLM"},
       true,
       ""},
      {"NTLM fails here on the challenge: Basic",
       ntlm_basic,
       "bob:pw",
       "",
       "NTLM",
       "",
       false,
       10000,
       0,
       {"NTLM"},
       true,
       ""},
      {"NTLM refused by the proxy: Basic",
       ntlm_basic,
       "bob:pw",
       "",
       "",
       "",
       true,
       10000,
       0,
       {"NTLM"},
       true,
       ""},
      {"NTLM fails here, nothing else offered",
       "Proxy-Authenticate: NTLM\r\n",
       "bob:pw",
       "",
       "NTLM",
       "",
       false,
       10000,
       TARVORPC_E_PROXY_AUTH,
       {"NTLM"},
       false,
       "failed here, in this system's NTLM package (SSPI): the package could not make a token"},
      {"a package that blocks past the limit",
       "Proxy-Authenticate: Negotiate\r\n",
       "DOM%5Cbob:pw",
       "",
       "",
       "Negotiate",
       false,
       500,
       6,
       {"Negotiate"},
       false,
       "ran out while this system's Negotiate package (SSPI) was making the token for the "
       "proxy "},
  };
  // Each row gets a proxy address of its own, 60 to 67 for the eight rows, so nothing kept for one
  // row's proxy can serve the next.
  int ip = 60;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.note);
    {
      std::lock_guard<std::mutex> lock(packages.mutex);
      packages.started.clear();
      packages.fail_start = row.fail_start;
      packages.fail_second = row.fail_second;
      packages.block = row.block;
      packages.released = false;
    }
    // These three are declared before the proxy because its handler refers to them, and so they
    // outlive it.
    std::mutex mutex;
    // A handshake vouches for a connection, not for a request: later requests on a connection in
    // this set pass without a token.
    std::set<int> authenticated;  // the proxy's connections that passed
    bool basic_sent = false;
    Peer proxy(TestIp(ip), [&](const SeenRequest& r) {
      std::lock_guard<std::mutex> lock(mutex);
      const std::string auth = FieldValue(r.head, "Proxy-Authorization");
      // Basic is looked at first and accepted with any user and password; the rows test which
      // scheme is sent, not what it holds.
      if (auth.rfind("Basic ", 0) == 0) {
        basic_sent = true;
        return ServiceAnswer(r);
      }
      if (authenticated.count(r.connection) > 0) return ServiceAnswer(r);
      // "NTLM VDE=" splits into the scheme "NTLM" and the token "VDE="; a request without the
      // field gives an empty token and ends at the full demand below.
      const std::size_t space = auth.find(' ');
      const std::string token = space == std::string::npos ? "" : auth.substr(space + 1);
      if (token == "VDE=") {
        // The challenge names only the scheme under way and adds a token, which is what makes the
        // handshake's next step see a non-empty challenge.
        return Reply(Demand("Proxy-Authenticate: " + auth.substr(0, space) + " Q0hBTA==\r\n"));
      }
      // When the row refuses the handshake, the final token falls through to the plain list of
      // offers, with no challenge: a refusal that leaves Basic as the next choice.
      if (token == "VDM=" && !row.refuse_handshake) {
        authenticated.insert(r.connection);
        return ServiceAnswer(r);
      }
      return Reply(Demand(row.offers));
    });
    ASSERT_TRUE(proxy.ok());
    // The credentials stand percent-encoded in the URL, so "DOM%5Cbob" is the user bob with the
    // domain DOM before a backslash.
    const std::string setting = std::string("http://") + row.credentials + "@" + TestIp(ip) + ":80";
    ++ip;
    ASSERT_TRUE(SetHostProxySetting(setting.c_str()));
    // No peer is started at this server address; the proxy peer gives the service's answers
    // itself.
    auto call = PrepareCall(TestIp(59), row.limit_ms);
    AddRequest(call.get(), 1, 5, 5, "x", nullptr, nullptr);
    const std::int32_t rc = RunCall(call.get());
    bool still_blocked = false;
    {
      std::unique_lock<std::mutex> lock(packages.mutex);
      // The call came back while the package still held its step.
      still_blocked = packages.blocking;
      packages.released = true;
      packages.changed.notify_all();
      // Without this wait, the next row could reset `released` before the blocked step woke, and
      // that step would sleep on into later rows.
      packages.changed.wait_for(lock, std::chrono::seconds(60), [] { return !packages.blocking; });
      EXPECT_EQ(packages.started, row.started);
    }
    SetHostProxySetting(nullptr);
    const std::string why = LastErrorText();
    EXPECT_EQ(rc, row.rc) << why;
    // Only the row with a blocking package may find it still blocked: its call had to return at
    // the 500 ms limit by itself, before the release above.
    EXPECT_EQ(still_blocked, !row.block.empty());
    std::lock_guard<std::mutex> lock(mutex);
    EXPECT_EQ(basic_sent, row.basic_sent);
    EXPECT_NE(why.find(row.in_reason), std::string::npos) << why;
  }
  SetProxyAuthForTesting(nullptr);
}

// A call waiting for the system's package to make a token ends as soon as its host
// cancels it; the package's thread finishes on its own.
TEST(ProxyAuthEngineTest, ACallWaitingForThePackageEndsWhenCancelled) {
  SetProxyAuthForTesting(&StartScripted);
  {
    std::lock_guard<std::mutex> lock(packages.mutex);
    packages.started.clear();
    packages.fail_start.clear();
    packages.fail_second.clear();
    packages.block = "NTLM";
    packages.released = false;
  }
  Peer proxy(TestIp(80),
             [](const SeenRequest&) { return Reply(Demand("Proxy-Authenticate: NTLM\r\n")); });
  ASSERT_TRUE(proxy.ok());
  const std::string setting = std::string("http://bob:pw@") + TestIp(80) + ":80";
  ASSERT_TRUE(SetHostProxySetting(setting.c_str()));
  // The limit is far above the 5000 ms allowed at the end, so a call that returns in that time was
  // ended by the cancel and not by its limit.
  auto call = PrepareCall(TestIp(79), 30000);
  AddRequest(call.get(), 4, 5, 5, "x", nullptr, nullptr);
  std::int32_t rc = -1;
  // RunCall returns only when the call is over, so it needs its own thread; `rc` is read after the
  // join.
  std::thread runner([&] { rc = RunCall(call.get()); });
  {
    std::unique_lock<std::mutex> lock(packages.mutex);
    // Cancelling before the package holds its step would test a different moment of the call.
    ASSERT_TRUE(packages.changed.wait_for(lock, std::chrono::seconds(20),
                                          [] { return packages.blocking; }));
  }
  // `blocking` shows only that the package's step has begun; the pause gives the call time to
  // settle into waiting for it, and is not part of the measured time.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(CancelCalls(4), 1);
  runner.join();
  const auto waited_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                             std::chrono::steady_clock::now() - start)
                             .count();
  {
    std::unique_lock<std::mutex> lock(packages.mutex);
    // Checked before the release, since afterwards a return could be owed to the package
    // finishing.
    EXPECT_TRUE(packages.blocking) << "the call came back while the package held its step";
    packages.released = true;
    packages.changed.notify_all();
    packages.changed.wait_for(lock, std::chrono::seconds(60), [] { return !packages.blocking; });
    packages.block.clear();
  }
  SetHostProxySetting(nullptr);
  SetProxyAuthForTesting(nullptr);
  EXPECT_EQ(rc, TARVORPC_E_CANCELLED) << LastErrorText();
  EXPECT_LT(waited_ms, 5000) << "the call waited on for the package after the cancel";
}

}  // namespace
}  // namespace tarvo::testing
