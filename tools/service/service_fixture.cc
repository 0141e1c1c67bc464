#include "tools/service/service_fixture.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>

#include "http/response.h"
#include "tests/library.h"
#include "tools/service/service_testing.h"
#include "wire/compiled_envelope_key.h"

namespace tarvo::tools::testing {

const LoadedLibrary& Library() {
  static const LoadedLibrary& library = []() -> const LoadedLibrary& {
    const LoadedLibrary& loaded = tarvo::testing::TheLibrary();
    loaded.set_option("connection_reuse", "off");
    return loaded;
  }();
  return library;
}

Catalog SampleCatalog() {
  Catalog c;
  std::string error;
  EXPECT_TRUE(Catalog::Load(TARVO_SAMPLE_CATALOG, &c, &error)) << error;
  return c;
}

ServiceOptions WithCatalog(Catalog catalog) {
  ServiceOptions o;
  o.key = kCompiledEnvelopeKey;
  o.catalog = std::move(catalog);
  return o;
}

bool WaitFor(const std::function<bool()>& done) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kReadBoundMs);
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

std::string SharedLog::Text() {
  std::lock_guard<std::mutex> lock(mutex_);
  return text_;
}

SharedLog::int_type SharedLog::overflow(int_type c) {
  if (c == traits_type::eof()) return traits_type::not_eof(c);
  std::lock_guard<std::mutex> lock(mutex_);
  text_ += traits_type::to_char_type(c);
  return c;
}

std::streamsize SharedLog::xsputn(const char* s, std::streamsize n) {
  std::lock_guard<std::mutex> lock(mutex_);
  text_.append(s, static_cast<std::size_t>(n));
  return n;
}

RunningService::RunningService(const char* ip, ServiceOptions options) : ip_(ip) {
  options.address = ip;
  options.port = 80;
  options.log = &log_stream_;
  service_ = std::make_unique<Service>(std::move(options));
  ok_ = service_->Listen(&error_);
  if (ok_) {
    thread_ = std::thread([this] {
      service_->Run();
      returned_.store(true);
    });
  }
}

bool RunningService::WaitForOpenConnections(std::size_t n) const {
  return WaitFor([&] { return service_->open_connections() == n; });
}

void RunningService::Stop() {
  if (!thread_.joinable()) return;
  service_->Stop();
  thread_.join();
}

bool RunningService::WaitUntilReturned(int ms) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (!returned_.load()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  thread_.join();
  return true;
}

ServiceProgram::ServiceProgram(const char* ip, const std::vector<std::string>& args,
                               const std::vector<std::string>& more_environment) {
  out_path_ = ::testing::TempDir() + "tarvo_service_program_" + std::to_string(::getpid()) + ".out";
  std::vector<std::string> all{TARVO_SERVICE_PROGRAM, "--listen", std::string(ip) + ":80",
                               "--threads", "1"};
  all.insert(all.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : all) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, out_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                   0600);
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  std::vector<std::string> environment(more_environment);
  // A notify socket of whoever runs the tests is not the program's to use.
  for (char** e = environ; *e != nullptr; ++e)
    if (std::strncmp(*e, "NOTIFY_SOCKET=", 14) != 0) environment.emplace_back(*e);
  std::vector<char*> envp;
  for (auto& e : environment) envp.push_back(e.data());
  envp.push_back(nullptr);
  if (posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), envp.data()) != 0) pid_ = -1;
  posix_spawn_file_actions_destroy(&actions);
  // Up once it says where it listens (or gone when it could not).
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (pid_ > 0 && Output().find("listening on") == std::string::npos &&
         std::chrono::steady_clock::now() < deadline) {
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

ServiceProgram::~ServiceProgram() {
  if (pid_ > 0) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  std::remove(out_path_.c_str());
}

bool ServiceProgram::listening() const {
  return pid_ > 0 && Output().find("listening on") != std::string::npos;
}

std::string ServiceProgram::Output() const {
  std::ifstream in(out_path_);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void ServiceProgram::Signal(int number) { ::kill(pid_, number); }

bool ServiceProgram::ExitsAfterTerm(int ms) {
  ::kill(pid_, SIGTERM);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (std::chrono::steady_clock::now() < deadline) {
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      return WIFEXITED(status) && WEXITSTATUS(status) == 0;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

std::string Post(const std::string& packet, const std::string& extra_fields) {
  return "POST / HTTP/1.1\r\nContent-Length: " + std::to_string(packet.size()) + "\r\nHost: t\r\n" +
         extra_fields + "\r\n" + packet;
}

tcp::socket Connect(asio::io_context& io, const char* ip) {
  tcp::socket s(io);
  s.connect(tcp::endpoint(asio::ip::make_address(ip), 80));
  return s;
}

bool WaitReadable(tcp::socket& s) {
  pollfd p{s.native_handle(), POLLIN, 0};
  if (::poll(&p, 1, kReadBoundMs) == 1) return true;
  ADD_FAILURE() << "nothing to read within " << kReadBoundMs << " ms";
  return false;
}

HttpReply ReadReply(tcp::socket& s, std::string* pending) {
  HttpReply r;
  char chunk[4096];
  for (;;) {
    kelo::http::response head;
    head.reset();
    const std::int32_t h = head.parse(pending->data(), static_cast<std::int32_t>(pending->size()));
    if (h > 0 && head.content_length() >= 0 &&
        pending->size() >=
            static_cast<std::size_t>(h) + static_cast<std::size_t>(head.content_length())) {
      r.complete = true;
      r.status = head.status;
      r.head = pending->substr(0, static_cast<std::size_t>(h));
      r.body = pending->substr(static_cast<std::size_t>(h),
                               static_cast<std::size_t>(head.content_length()));
      pending->erase(0, static_cast<std::size_t>(h) + r.body.size());
      return r;
    }
    if (!WaitReadable(s)) {
      r.timed_out = true;
      return r;
    }
    boost::system::error_code ec;
    const std::size_t n = s.read_some(asio::buffer(chunk), ec);
    if (ec) return r;
    pending->append(chunk, n);
  }
}

bool ReadsEndOfStream(tcp::socket& s) {
  if (!WaitReadable(s)) return false;
  char c;
  boost::system::error_code ec;
  s.read_some(asio::buffer(&c, 1), ec);
  return ec == asio::error::eof || ec == asio::error::connection_reset;
}

int StatusOnNewConnection(asio::io_context& io, const char* ip, const std::string& bytes) {
  tcp::socket s = Connect(io, ip);
  // A refusal may close the connection before all of a large request is written;
  // the answer is read all the same.
  boost::system::error_code ec;
  asio::write(s, asio::buffer(bytes), ec);
  std::string pending;
  const HttpReply reply = ReadReply(s, &pending);
  return reply.complete ? reply.status : 0;
}

std::string Hello(tcp::socket& s, std::string* pending) {
  asio::write(s, asio::buffer(Post(RequestPacket(0, 1, "", "", 0))));
  const HttpReply reply = ReadReply(s, pending);
  EXPECT_TRUE(reply.complete);
  EXPECT_EQ(reply.head.find("Connection: close"), std::string::npos) << "a hello's call goes on";
  return SplitReply(reply.body).header.echo_text();
}

bool WaitForBufferedAtMost(const Service& service, std::uint64_t bytes) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kReadBoundMs);
  while (service.buffered_bytes() > bytes) {
    if (std::chrono::steady_clock::now() > deadline) {
      ADD_FAILURE() << service.buffered_bytes() << " bytes still charged after " << kReadBoundMs
                    << " ms";
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

}  // namespace tarvo::tools::testing
