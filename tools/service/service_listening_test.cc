// tarvo-service as an operator runs it: where it listens, stopping and draining,
// the health check, reloading the catalog, the request log and its rotation, the
// metrics, what it tells systemd, and its start-up errors.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <boost/asio.hpp>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/loopback.h"
#include "tools/service/responder.h"
#include "tools/service/service.h"
#include "tools/service/service_fixture.h"
#include "tools/service/service_testing.h"
#include "wire/promotion.pb.h"

namespace tarvo::tools::testing {
namespace {

TEST(ServiceTest, StopClosesOpenConnections) {
  RunningService service(tarvo::testing::TestIp(28), WithCatalog(Catalog()));
  ASSERT_TRUE(service.ok()) << service.error();
  asio::io_context io;
  tcp::socket s = Connect(io, service.ip());
  asio::write(s, asio::buffer(Post(RequestPacket(0, 1, "", "", 0))));
  std::string pending;
  ASSERT_TRUE(ReadReply(s, &pending).complete);  // the connection is surely accepted
  service.Stop();
  EXPECT_TRUE(ReadsEndOfStream(s));
}

// --- Draining. ---

bool Closes(const HttpReply& reply) {
  return reply.head.find("Connection: close") != std::string::npos;
}

TEST(ServiceTest, DrainFinishesEveryCallBegunBeforeItAndThenReturns) {
  ServiceOptions options = WithCatalog(Catalog());
  options.threads = 2;
  options.drain_timeout = std::chrono::seconds(120);
  RunningService service(tarvo::testing::TestIp(66), std::move(options));
  ASSERT_TRUE(service.ok()) << service.error();
  asio::io_context io;
  const std::string small(100, 's');
  const std::string large(1 << 20, 'L');
  // Where each call stands when the drain begins.
  enum Stage { kConnected, kHelloAnswered, kHalfHead, kHalfBody };
  struct Row {
    const char* note;
    Stage stage;
    const std::string& body;
  } rows[] = {
      {"connected, nothing sent yet", kConnected, small},
      {"hello answered, small request to come", kHelloAnswered, small},
      {"hello answered, 1 MB request to come", kHelloAnswered, large},
      {"half of the request head sent", kHalfHead, small},
      {"half of a 1 MB body sent", kHalfBody, large},
  };
  struct Call {
    explicit Call(tcp::socket socket) : s(std::move(socket)) {}
    tcp::socket s;
    std::string pending;
    std::string echo_text;
    std::string request;
    std::size_t sent = 0;
  };
  std::vector<std::unique_ptr<Call>> calls;
  for (const Row& r : rows) {
    auto c = std::make_unique<Call>(Connect(io, service.ip()));
    if (r.stage != kConnected) c->echo_text = Hello(c->s, &c->pending);
    c->request = Post(RequestPacket(5, 2, c->echo_text, r.body, 0));
    if (r.stage == kHalfHead) c->sent = 20;
    if (r.stage == kHalfBody) c->sent = c->request.size() / 2;
    asio::write(c->s, asio::buffer(c->request.data(), c->sent));
    calls.push_back(std::move(c));
  }
  // A connection whose last answer went to a request is closed at once.
  tcp::socket done = Connect(io, service.ip());
  std::string done_pending;
  const std::string done_text = Hello(done, &done_pending);
  asio::write(done, asio::buffer(Post(RequestPacket(5, 2, done_text, small, 0))));
  ASSERT_TRUE(ReadReply(done, &done_pending).complete);
  // A balancer's connection, open before the drain.
  tcp::socket check = Connect(io, service.ip());
  ASSERT_TRUE(service.WaitForOpenConnections(std::size(rows) + 2));

  service.mutable_service().Drain();
  EXPECT_TRUE(service.service().draining());
  EXPECT_TRUE(ReadsEndOfStream(done));
  // No new connection is taken once the loops have closed their listeners (on a slow
  // machine a connect just after Drain() may still find a listener open).
  EXPECT_TRUE(WaitFor([&] {
    tcp::socket late(io);
    boost::system::error_code ec;
    late.connect(tcp::endpoint(asio::ip::make_address(service.ip()), 80), ec);
    return static_cast<bool>(ec);
  })) << "connections are still accepted after the drain began";

  asio::write(check, asio::buffer("GET /health HTTP/1.0\r\n\r\n", 24));
  std::string check_pending;
  const HttpReply health = ReadReply(check, &check_pending);
  EXPECT_EQ(health.status, 503);
  EXPECT_EQ(health.body, "draining\n");

  for (std::size_t i = 0; i < calls.size(); ++i) {
    Call& c = *calls[i];
    const Row& r = rows[i];
    if (r.stage == kConnected) {
      c.echo_text = Hello(c.s, &c.pending);  // kept open: its request follows
      c.request = Post(RequestPacket(5, 2, c.echo_text, r.body, 0));
    }
    asio::write(c.s, asio::buffer(c.request.data() + c.sent, c.request.size() - c.sent));
    const HttpReply reply = ReadReply(c.s, &c.pending);
    ASSERT_TRUE(reply.complete) << r.note;
    EXPECT_EQ(reply.status, 200) << r.note;
    EXPECT_TRUE(Closes(reply)) << r.note;
    const ReplyPacketParts parts = SplitReply(reply.body);
    EXPECT_EQ(parts.header.status(), kStatusOk) << r.note;
    EXPECT_TRUE(parts.body == r.body) << r.note;
  }
  for (auto& c : calls) c->s.close();
  check.close();
  ASSERT_TRUE(service.WaitUntilReturned(60000)) << "still running after its last call";
  EXPECT_NE(service.StoppedLog().find("drained: every connection done"), std::string::npos);
}

TEST(ServiceTest, DrainCutsWhatIsLeftAtItsTimeoutOrASecondSignal) {
  for (const bool second_signal : {false, true}) {
    ServiceOptions options = WithCatalog(Catalog());
    options.drain_timeout = std::chrono::seconds(second_signal ? 600 : 1);
    RunningService service(tarvo::testing::TestIp(67), std::move(options));
    ASSERT_TRUE(service.ok()) << service.error();
    asio::io_context io;
    // A body that stalls half sent, well inside its own time limit.
    tcp::socket stalled = Connect(io, service.ip());
    const std::string request = Post(RequestPacket(5, 2, "", std::string(10000, 'b'), 0));
    asio::write(stalled, asio::buffer(request.data(), request.size() / 2));
    ASSERT_TRUE(service.WaitForOpenConnections(1));
    service.mutable_service().Drain();
    if (second_signal) service.mutable_service().Drain();
    ASSERT_TRUE(service.WaitUntilReturned(30000)) << second_signal;
    EXPECT_TRUE(ReadsEndOfStream(stalled));
    const std::string log = service.StoppedLog();
    EXPECT_NE(log.find(second_signal ? "second signal: stopping at once, 1 connections cut"
                                     : "drain timeout (--drain-timeout-s 1): 1 connections cut"),
              std::string::npos)
        << log;
  }
}

TEST(ServiceTest, HealthCheckAnswersWhileServingAndKeepsTheConnection) {
  RunningService service(tarvo::testing::TestIp(68), WithCatalog(Catalog()));
  ASSERT_TRUE(service.ok()) << service.error();
  asio::io_context io;
  tcp::socket s = Connect(io, service.ip());
  std::string pending;
  asio::write(s, asio::buffer(std::string("GET /health HTTP/1.1\r\nHost: t\r\n\r\n")));
  const HttpReply health = ReadReply(s, &pending);
  EXPECT_EQ(health.status, 200);
  EXPECT_EQ(health.body, "serving\n");
  EXPECT_FALSE(Closes(health));
  // The same connection goes on with calls.
  EXPECT_FALSE(Hello(s, &pending).empty());
  EXPECT_EQ(service.StoppedLog().find("health"), std::string::npos) << "checks are not logged";
}

// --- Reloading the catalog. ---

// The address a download-address request of kind 1 gets from a raw request that
// `s` finishes sending after `before_rest` has run.
std::string Kind1Address(tcp::socket& s, const std::function<void()>& before_rest) {
  std::string pending;
  const std::string echo = Hello(s, &pending);
  PromotionRequest ask;
  ask.set_category(4);
  ask.set_kind(1);
  std::string body;
  EXPECT_TRUE(EncodeMessage(ask, &body));
  const std::string request = Post(RequestPacket(8, 2, echo, body, 1));
  asio::write(s, asio::buffer(request.data(), 10));
  before_rest();
  asio::write(s, asio::buffer(request.data() + 10, request.size() - 10));
  const HttpReply reply = ReadReply(s, &pending);
  EXPECT_TRUE(reply.complete);
  const ReplyPacketParts parts = SplitReply(reply.body);
  PromotionResponse answer;
  EXPECT_TRUE(DecodeMessage(reinterpret_cast<const std::uint8_t*>(parts.body.data()),
                            parts.body.size(), &answer));
  return answer.download_addr();
}

void WriteCatalog(const std::string& path, const std::string& json) {
  std::ofstream(path, std::ios::trunc) << json;
}

std::string CatalogOf(const char* address) {
  return std::string(R"({"entries": [{"kind": 1, "address": ")") + address + "\"}]}";
}

TEST(ServiceTest, ReloadServesAValidCatalogAndKeepsTheOldOneOverABadOne) {
  const std::string path =
      ::testing::TempDir() + "tarvo_service_reload_catalog_" + std::to_string(::getpid()) + ".json";
  WriteCatalog(path, CatalogOf("http://one/"));
  ServiceOptions options = WithCatalog(Catalog());
  std::string error;
  ASSERT_TRUE(Catalog::Load(path, &options.catalog, &error)) << error;
  options.catalog_path = path;
  RunningService service(tarvo::testing::TestIp(69), std::move(options));
  ASSERT_TRUE(service.ok()) << service.error();
  Service& s = service.mutable_service();
  asio::io_context io;
  const auto now = [] {};
  {
    tcp::socket c = Connect(io, service.ip());
    EXPECT_EQ(Kind1Address(c, now), "http://one/");
  }
  EXPECT_EQ(s.catalog_generation(), 1u);

  // A catalog with an error is refused; the old one keeps serving.
  WriteCatalog(path, R"({"entries": [{"kind": 1, "adress": "http://typo/"}]})");
  s.ReloadCatalog();
  ASSERT_TRUE(WaitFor([&] { return s.catalog_reload_failures() == 1; }));
  EXPECT_EQ(s.catalog_generation(), 1u);
  {
    tcp::socket c = Connect(io, service.ip());
    EXPECT_EQ(Kind1Address(c, now), "http://one/");
  }

  WriteCatalog(path, CatalogOf("http://two/"));
  s.ReloadCatalog();
  ASSERT_TRUE(WaitFor([&] { return s.catalog_generation() == 2; }));
  {
    tcp::socket c = Connect(io, service.ip());
    EXPECT_EQ(Kind1Address(c, now), "http://two/");
  }

  // A request begun before a reload is answered from the catalog it began with.
  WriteCatalog(path, CatalogOf("http://three/"));
  {
    tcp::socket c = Connect(io, service.ip());
    EXPECT_EQ(Kind1Address(c,
                           [&] {
                             // The request begins when the service reads its first
                             // bytes: a generous wait for a slow machine's loop to
                             // take them, which nothing outside the service can see.
                             std::this_thread::sleep_for(std::chrono::seconds(1));
                             s.ReloadCatalog();
                             ASSERT_TRUE(WaitFor([&] { return s.catalog_generation() == 3; }));
                           }),
              "http://two/");
    tcp::socket d = Connect(io, service.ip());
    EXPECT_EQ(Kind1Address(d, now), "http://three/");
  }
  const std::string log = service.StoppedLog();
  EXPECT_NE(log.find("reload refused: bad catalog: "), std::string::npos) << log;
  EXPECT_NE(log.find("catalog generation 1 keeps serving"), std::string::npos) << log;
  EXPECT_NE(log.find("reload: catalog generation 3 serving, 1 entries from " + path),
            std::string::npos)
      << log;
  std::remove(path.c_str());
}

// --- The request log. ---

TEST(ServiceTest, RequestLogIsLimitedToItsRateAndCountsTheRest) {
  ServiceOptions options = WithCatalog(Catalog());
  options.log_max_rate = 3;
  RunningService service(tarvo::testing::TestIp(72), std::move(options));
  ASSERT_TRUE(service.ok()) << service.error();
  asio::io_context io;
  constexpr int kHellos = 30;
  tcp::socket s = Connect(io, service.ip());
  std::string pending;
  for (int i = 0; i < kHellos; ++i) Hello(s, &pending);
  const std::string log = service.StoppedLog();
  std::istringstream lines(log);
  int logged = 0;
  long counted = 0;
  int summaries = 0;
  for (std::string line; std::getline(lines, line);) {
    if (line.find(" command=0 ") != std::string::npos) ++logged;
    const std::size_t at =
        line.find(" request lines not logged in the last second (--log-max-rate 3)");
    if (at != std::string::npos) {
      ++summaries;
      counted += std::stol(line.substr(line.rfind(' ', at - 1) + 1));
    }
  }
  EXPECT_GE(logged, 3) << log;
  EXPECT_GE(summaries, 1) << log;
  EXPECT_EQ(logged + counted, kHellos) << "every request logged or counted\n" << log;
}

TEST(ServiceTest, ReopenLogWritesOnToANewFileAfterARotation) {
  const std::string path =
      ::testing::TempDir() + "tarvo_service_rotated_" + std::to_string(::getpid()) + ".log";
  std::remove(path.c_str());
  std::remove((path + ".1").c_str());
  std::ofstream file(path, std::ios::app);
  ServiceOptions options = WithCatalog(Catalog());
  options.address = tarvo::testing::TestIp(73);
  options.port = 80;
  options.log = &file;
  options.log_path = path;
  Service service(std::move(options));
  std::string error;
  ASSERT_TRUE(service.Listen(&error)) << error;
  std::thread runner([&] { service.Run(); });
  asio::io_context io;
  tcp::socket s = Connect(io, tarvo::testing::TestIp(73));
  const auto read = [](const std::string& p) {
    std::ifstream in(p);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  };
  std::string pending;
  Hello(s, &pending);
  // The loop writes the hello's line once it has answered; on a slow machine that can
  // be after the answer has reached this test.
  ASSERT_TRUE(WaitFor([&] { return read(path).find(" command=0 seq=1 ") != std::string::npos; }));
  ASSERT_EQ(std::rename(path.c_str(), (path + ".1").c_str()), 0);  // as logrotate does
  service.ReopenLog();
  Hello(s, &pending);
  service.Stop();
  runner.join();
  file.close();
  const std::string before = read(path + ".1");
  const std::string after = read(path);
  EXPECT_NE(before.find(" command=0 seq=1 "), std::string::npos) << before;
  EXPECT_EQ(before.find('\n'), before.size() - 1) << "one line before the rotation:\n" << before;
  EXPECT_NE(after.find(" command=0 seq=1 "), std::string::npos) << after;
  std::remove(path.c_str());
  std::remove((path + ".1").c_str());
}

// --- Metrics. ---

// The value of the sample `name` (with its labels) in `text`, or -1.
double SampleValue(const std::string& text, const std::string& name) {
  const std::size_t at = text.find("\n" + name + " ");
  if (at == std::string::npos) return -1;
  return std::stod(text.substr(at + name.size() + 2));
}

TEST(ServiceTest, MetricsCountCallsAndPassPromtool) {
  const char* ip = tarvo::testing::TestIp(75);
  ServiceOptions options = WithCatalog(SampleCatalog());
  options.metrics_address = ip;
  options.metrics_port = 0;
  options.version = "9.8.7 (test)";
  RunningService service(ip, std::move(options));
  ASSERT_TRUE(service.ok()) << service.error();
  ASSERT_NE(service.service().metrics_port(), 0);
  asio::io_context io;
  const auto scrape = [&] {
    tcp::socket s(io);
    s.connect(tcp::endpoint(asio::ip::make_address(ip), service.service().metrics_port()));
    asio::write(s, asio::buffer(std::string("GET /metrics HTTP/1.1\r\nHost: m\r\n\r\n")));
    std::string pending;
    const HttpReply reply = ReadReply(s, &pending);
    EXPECT_EQ(reply.status, 200);
    EXPECT_NE(reply.head.find("Content-Type: text/plain; version=0.0.4"), std::string::npos);
    return "\n" + reply.body;
  };
  const std::string before = scrape();
  const std::string calls = "tarvo_service_requests_total{command=\"8\",status=\"0\"}";
  EXPECT_EQ(SampleValue(before, calls), -1) << before;
  for (int i = 0; i < 3; ++i) {
    std::uint8_t buffer[256];
    std::uint32_t size = sizeof buffer;
    ASSERT_EQ(Library().download_addr(1, ip, 1, 0, 10000, buffer, &size), TARVORPC_OK);
  }
  EXPECT_EQ(StatusOnNewConnection(io, ip, "GET / HTTP/1.1\r\nHost: t\r\n\r\n"), 405);
  const std::string after = scrape();
  EXPECT_EQ(SampleValue(after, calls), 3) << after;
  EXPECT_GE(SampleValue(after, "tarvo_service_requests_total{command=\"0\",status=\"0\"}"), 3);
  EXPECT_EQ(SampleValue(after, "tarvo_service_http_errors_total{status=\"405\"}"), 1);
  EXPECT_GE(SampleValue(after, "tarvo_service_answer_seconds_count"), 6);
  EXPECT_EQ(SampleValue(after, "tarvo_service_answer_seconds_bucket{le=\"+Inf\"}"),
            SampleValue(after, "tarvo_service_answer_seconds_count"));
  EXPECT_EQ(SampleValue(after, "tarvo_service_catalog_generation"), 1);
  EXPECT_EQ(SampleValue(after, "tarvo_service_buffered_bytes_limit"), 256.0 * 1024 * 1024);
  EXPECT_EQ(SampleValue(after, "tarvo_service_build_info{version=\"9.8.7 (test)\"}"), 1);
  // Anything else on the metrics address is 404.
  {
    tcp::socket s(io);
    s.connect(tcp::endpoint(asio::ip::make_address(ip), service.service().metrics_port()));
    asio::write(s, asio::buffer(std::string("GET /health HTTP/1.1\r\nHost: m\r\n\r\n")));
    std::string pending;
    EXPECT_EQ(ReadReply(s, &pending).status, 404);
  }
  // The format, as Prometheus reads it.
  if (std::system("command -v promtool >/dev/null 2>&1") != 0) {
    GTEST_SKIP() << "promtool is not installed (scripts/setup installs prometheus)";
  }
  const std::string path =
      ::testing::TempDir() + "tarvo_service_metrics_" + std::to_string(::getpid()) + ".txt";
  std::ofstream(path) << after.substr(1);
  EXPECT_EQ(std::system(("promtool check metrics < " + path).c_str()), 0) << after;
  std::remove(path.c_str());
}

// --- systemd. ---

TEST(ServiceTest, TellsSystemdWhenItIsReadyReloadsAndStops) {
  // A notify socket of the test's own, as systemd makes for a Type=notify service.
  const std::string path =
      ::testing::TempDir() + "tarvo_notify_" + std::to_string(::getpid()) + ".sock";
  std::remove(path.c_str());
  const int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  ASSERT_LT(path.size(), sizeof address.sun_path);
  std::memcpy(address.sun_path, path.c_str(), path.size());
  ASSERT_EQ(::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
  // The next message the service sends, or "" after a few seconds.
  const auto next = [fd] {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 10000) != 1) return std::string();
    char text[4096];
    const ssize_t n = ::recv(fd, text, sizeof text, 0);
    return n > 0 ? std::string(text, static_cast<std::size_t>(n)) : std::string();
  };
  {
    ServiceProgram program(tarvo::testing::TestIp(74), {"--catalog", TARVO_SAMPLE_CATALOG},
                           {"NOTIFY_SOCKET=" + path});
    ASSERT_TRUE(program.listening()) << program.Output();
    EXPECT_EQ(next(), "READY=1\nSTATUS=serving, catalog generation 1");
    program.Signal(SIGHUP);
    EXPECT_EQ(next(), "RELOADING=1");
    EXPECT_EQ(next(), "READY=1\nSTATUS=serving, catalog generation 2");
    EXPECT_TRUE(program.ExitsAfterTerm(10000)) << program.Output();
    EXPECT_EQ(next(), "STOPPING=1\nSTATUS=draining");
  }
  ::close(fd);
  std::remove(path.c_str());
}

// --- Start-up. ---

TEST(ServiceTest, ListenFailsClearlyWhenTheAddressIsTakenOrForeign) {
  // Loops that share their port must not share it with another service.
  ServiceOptions first_options = WithCatalog(Catalog());
  first_options.threads = 2;
  RunningService first(tarvo::testing::TestIp(26), std::move(first_options));
  ASSERT_TRUE(first.ok()) << first.error();
  std::string error;
  for (unsigned threads : {1u, 2u}) {
    ServiceOptions options = WithCatalog(Catalog());
    options.address = first.ip();
    options.threads = threads;
    Service taken(std::move(options));
    EXPECT_FALSE(taken.Listen(&error)) << threads << " threads";
    EXPECT_NE(error.find("cannot listen on " + std::string(first.ip()) + ":80: "),
              std::string::npos)
        << error;
    EXPECT_NE(error.find("in use"), std::string::npos) << error;
  }

  ServiceOptions foreign_options = WithCatalog(Catalog());
  foreign_options.address = "192.0.2.1";  // documentation range: never this machine's
  Service foreign(std::move(foreign_options));
  EXPECT_FALSE(foreign.Listen(&error));
  EXPECT_NE(error.find("cannot listen on 192.0.2.1:80: "), std::string::npos) << error;
}

TEST(ServiceTest, KeyFilesAreThirtyTwoHexDigits) {
  const std::string path =
      ::testing::TempDir() + "tarvo_service_test_" + std::to_string(::getpid()) + ".key";
  // The digits of the key this build was made with, whichever key that is.
  std::string lower;
  std::string upper;
  for (const std::uint8_t b : kCompiledEnvelopeKey.bytes) {
    static const char kLower[] = "0123456789abcdef";
    static const char kUpper[] = "0123456789ABCDEF";
    lower += {kLower[b >> 4], kLower[b & 15]};
    upper += {kUpper[b >> 4], kUpper[b & 15]};
  }
  const std::string short_key = lower.substr(0, 31);
  struct Row {
    std::string content;
    bool ok;
    const char* reason;
  } rows[] = {
      {lower + "\n", true, ""},
      {"  " + upper + " \r\n", true, ""},
      {short_key, false, "found 31 characters"},
      {lower + "0", false, "found 33 characters"},
      {short_key + "x", false, "character 32 is not"},
      {"", false, "found 0 characters"},
  };
  for (const Row& r : rows) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << r.content;
    EnvelopeKey key{};
    std::string error;
    EXPECT_EQ(ReadKeyFile(path, &key, &error), r.ok) << r.content;
    if (r.ok) {
      EXPECT_EQ(std::memcmp(key.bytes, kCompiledEnvelopeKey.bytes, 16), 0) << r.content;
    } else {
      EXPECT_NE(error.find(r.reason), std::string::npos) << error;
      EXPECT_EQ(error.find(lower.substr(0, 8)), std::string::npos) << "the key leaks: " << error;
    }
  }
  EnvelopeKey key{};
  std::string error;
  EXPECT_FALSE(ReadKeyFile(path + ".missing", &key, &error));
  EXPECT_NE(error.find("cannot open key file"), std::string::npos) << error;
}

TEST(ServiceTest, ListensOnIpv4AndIpv6Together) {
  ServiceOptions options = WithCatalog(SampleCatalog());
  options.more_addresses.push_back({"::1", 0});
  for (unsigned threads : {1u, 2u}) {
    SCOPED_TRACE(threads);
    options.threads = threads;
    RunningService service(tarvo::testing::TestIp(threads == 1 ? 66 : 67), options);
    ASSERT_TRUE(service.ok()) << service.error();
    std::uint8_t buffer[256];
    std::uint32_t size = sizeof buffer;
    EXPECT_EQ(Library().download_addr(1, service.ip(), 1, 0, 10000, buffer, &size), TARVORPC_OK);
    asio::io_context io;
    tcp::socket v6(io);
    boost::system::error_code ec;
    v6.connect(tcp::endpoint(asio::ip::make_address("::1"), service.service().port_of(1)), ec);
    ASSERT_FALSE(ec) << ec.message();
    asio::write(v6, asio::buffer(Post(RequestPacket(0, 1, "", "", 0))));
    std::string pending;
    EXPECT_TRUE(ReadReply(v6, &pending).complete);
    const std::string log = service.StoppedLog();
    EXPECT_NE(log.find("[::1]:"), std::string::npos) << log;
  }
}

TEST(ServiceTest, ListenAddressesParse) {
  struct Row {
    const char* text;
    bool ok;
    const char* address;
    std::uint16_t port;
  } rows[] = {
      {"127.0.0.1", true, "127.0.0.1", 80},
      {"127.0.0.2:8080", true, "127.0.0.2", 8080},
      {"0.0.0.0:0", true, "0.0.0.0", 0},
      {"[::1]:81", true, "::1", 81},
      {"[::1]", true, "::1", 80},
      {"localhost", false, "", 0},
      {"127.0.0.1:", false, "", 0},
      {"127.0.0.1:65536", false, "", 0},
      {"127.0.0.1:8x", false, "", 0},
      {"", false, "", 0},
      {"::1", false, "", 0},
  };
  for (const Row& r : rows) {
    std::string address = "unchanged";
    std::uint16_t port = 1;
    std::string error;
    EXPECT_EQ(ParseListenAddress(r.text, &address, &port, &error), r.ok) << r.text;
    if (r.ok) {
      EXPECT_EQ(address, r.address) << r.text;
      EXPECT_EQ(port, r.port) << r.text;
    } else {
      EXPECT_EQ(address, "unchanged") << r.text;
      EXPECT_FALSE(error.empty()) << r.text;
    }
  }
}

}  // namespace
}  // namespace tarvo::tools::testing
