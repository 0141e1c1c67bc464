// tarvo-service: the service side of the tarvorpc protocol, for integrators to
// test their hosts against and for the demo. Exit codes: see kFooter.
#include <sys/resource.h>

#include <CLI/CLI.hpp>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

#include "tools/service/catalog.h"
#include "tools/service/reply_signing.h"
#include "tools/service/service.h"
#include "tools/service/signing_key_file.h"
#include "wire/compiled_envelope_key.h"

namespace tarvo::tools {
namespace {

// kFooter spells out the same numbers for --help, so the two have to change together. The value 1
// is left out because main() returns it for an exception that escapes Main().
enum ExitCode : int {
  kExitStopped = 0,
  kExitUsage = 2,
  kExitBadCatalog = 3,
  kExitBadKey = 4,
  kExitCannotListen = 5,
  kExitBadLog = 6,
  kExitBadSigningKey = 7,
};

// The last sentence is left open on purpose of layout: Main() appends DocumentationPlace(), whose
// text closes it with a parenthesis and a full stop.
constexpr char kFooter[] =
    "Answers: a hello gets a fresh echo text; a request whose echo text is "
    "unknown or\n"
    "stale gets status 100 (the host says hello again); command 8 is answered "
    "from the\n"
    "catalog (no entry: empty address, result 1); any other command gets its "
    "body back.\n"
    "Status 1: the body is not an envelope; 2: command 8 with a body that is "
    "not a\n"
    "download-address request; 3: the body does not decipher with the service's "
    "key\n"
    "(the host's library was built with another envelope key).\n"
    "\n"
    "Exit codes:\n"
    "  0  stopped by SIGINT or SIGTERM (after draining; see --drain-timeout-s)\n"
    "  2  invalid command line\n"
    "  3  the catalog cannot be read or is not valid\n"
    "  4  the key file cannot be read or is not 32 hexadecimal digits, or the echo\n"
    "     key file cannot be read, is not 64 hexadecimal digits or is not private;\n"
    "     or --new-echo-key could not write its file\n"
    "  5  a listening address (the hosts' or --metrics-listen) cannot be bound\n"
    "  6  the log file cannot be opened\n"
    "  7  the signing key file cannot be read, is not a key, or others may read it;\n"
    "     or --new-signing-key could not write its file\n"
    "\n"
    "The catalog format, the limits and how to run the service are in tarvo-service.md\n";

// Where the service's page of this installation is: share/doc/tarvo-service/ under the
// prefix the program runs from (PREFIX/bin/tarvo-service), whatever prefix it was
// installed with; from a build folder, the general form.
std::string DocumentationPlace() {
  std::error_code ec;
  // The link names the running executable. With the error code passed in, a failure does not throw
  // but falls through to the general text below.
  const std::filesystem::path program = std::filesystem::read_symlink("/proc/self/exe", ec);
  // Only the name of the directory is tested, not whether the page exists:
  // /opt/tarvo/bin/tarvo-service gives /opt/tarvo/share/doc/tarvo-service/tarvo-service.md.
  if (!ec && program.parent_path().filename() == "bin") {
    return "(installed: " +
           (program.parent_path().parent_path() / "share/doc/tarvo-service/tarvo-service.md")
               .string() +
           ").";
  }
  return "(installed: share/doc/tarvo-service/tarvo-service.md under the install prefix,\n"
         "/usr/share/doc/tarvo-service/tarvo-service.md from the Debian package).";
}

// The port every host calls: the library has no other.
constexpr std::uint16_t kHostPort = 80;

// Each connection costs a descriptor: take what the hard limit allows.
void RaiseDescriptorLimit() {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) == 0 &&
      limit.rlim_cur < limit.rlim_max) {
    // A process may raise its soft limit up to the hard one without privileges. The result is not
    // checked: on failure the old limit stays in force and the service starts with that.
    limit.rlim_cur = limit.rlim_max;
    setrlimit(RLIMIT_NOFILE, &limit);
  }
}

// Works in stages: parse the options, do a key-making job and leave, load and check whatever the
// options name, then bind, announce and run. The addresses are bound only after the catalog, key
// and log files have been opened and accepted, so a bad file ends the program before any host can
// connect. A stage that fails prints its message to standard error and returns its own exit code.
int Main(int argc, char** argv) {
  CLI::App app{
      "tarvo-service: answers tarvorpc hosts over HTTP/1.1 on one address, "
      "with "
      "download addresses from a JSON catalog.",
      "tarvo-service"};
  app.footer(std::string(kFooter) + DocumentationPlace());
  app.set_version_flag("--version", "tarvo-service " TARVO_VERSION_TEXT,
                       "Print the version and the build's target, and exit");
  // Values given with --listen replace this default instead of adding to it. Their order matters:
  // the first one becomes options.address and options.port, and its address is also the default
  // name for signed replies.
  std::vector<std::string> listen{"127.0.0.1:80"};
  std::string catalog_path;
  std::string key_path;
  std::string log_path;
  unsigned idle_s = 600;
  unsigned head_s = 10;
  unsigned body_s = 10;
  std::uint32_t body_rate = 1024;
  std::size_t max_connections = 16384;
  std::size_t max_per_address = 1024;
  std::uint64_t max_buffered = 256u * 1024 * 1024;
  unsigned echo_s = 600;
  std::uint32_t born_stale = 0;
  // Scale-out and slot options.
  unsigned threads = UsableCores();
  unsigned first_byte_s = 10;
  unsigned keep_alive_s = 75;
  unsigned drain_s = 10;
  std::string echo_key_path;
  // As a vector option this would take all the values that follow it; expected(1) limits each
  // --listen to one, and TakeAll gathers the repeated ones in the order given.
  app.add_option("-l,--listen", listen,
                 "Address and port to listen on (IPv4, or IPv6 in brackets: [::]:80); "
                 "repeat it to listen on several")
      ->type_name("ADDRESS[:PORT]")
      ->expected(1)
      ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll)
      ->capture_default_str();
  app.add_option("-c,--catalog", catalog_path,
                 "JSON catalog of download addresses (the catalog format of tarvo-service.md); "
                 "none: every download-address request gets an empty address")
      ->type_name("FILE");
  app.add_option("-k,--key-file", key_path,
                 "File holding the envelope key as 32 hexadecimal digits "
                 "(default: the key "
                 "this program was built with)")
      ->type_name("FILE");
  app.add_option("--log", log_path,
                 "Append one line per request to FILE ('-': standard output), written "
                 "in batches; SIGHUP opens FILE again (after logrotate moved it)")
      ->type_name("FILE");
  std::uint32_t log_max_rate = 0;
  app.add_option("--log-max-rate", log_max_rate,
                 "Log at most N request lines a second and count the rest in one line "
                 "a second (0: every request)")
      ->type_name("N")
      ->capture_default_str();
  // The range is checked while parsing, so 0 or more than a day (86400 s) ends with exit code 2.
  // The other timeouts and the echo lifetime have the same bounds, except that --drain-timeout-s
  // also accepts 0.
  app.add_option("--idle-timeout-s", idle_s,
                 "Close a connection that has taken none of its answer for this many seconds")
      ->type_name("SECONDS")
      ->capture_default_str()
      ->check(CLI::Range(1u, 86400u));
  app.add_option("--head-timeout-s", head_s,
                 "Close a connection whose request head is not whole this many "
                 "seconds after its first byte")
      ->type_name("SECONDS")
      ->capture_default_str()
      ->check(CLI::Range(1u, 86400u));
  // With the defaults, a body of which 10240 bytes have arrived has until 10 + 10240 / 1024 = 20
  // seconds after its head.
  app.add_option("--body-timeout-s", body_s,
                 "Close a connection whose request body is not whole this many "
                 "seconds after its head, plus one second per --body-min-rate "
                 "bytes received")
      ->type_name("SECONDS")
      ->capture_default_str()
      ->check(CLI::Range(1u, 86400u));
  // There is no range check because 0 has a meaning of its own here: no extra time is earned.
  app.add_option("--body-min-rate", body_rate,
                 "Bytes per second a request body must keep up to earn more time "
                 "(0: the body timeout alone)")
      ->type_name("BYTES")
      ->capture_default_str();
  // This is the number asked for. The service may settle on a lower one, and the start-up line
  // compares the two and gives the reason.
  app.add_option("--max-connections", max_connections,
                 "Answer connections past this many with 503 and close them")
      ->type_name("N")
      ->capture_default_str()
      ->check(CLI::Range(std::size_t{1}, std::size_t{10000000}));
  app.add_option("--max-connections-per-address", max_per_address,
                 "Answer connections past this many from one client address "
                 "with 503 and close them")
      ->type_name("N")
      ->capture_default_str()
      ->check(CLI::Range(std::size_t{1}, std::size_t{10000000}));
  app.add_option("--max-buffered-bytes", max_buffered,
                 "Budget of every byte the connections hold (requests, answers, "
                 "buffers kept between requests); a request that would pass it gets 503")
      ->type_name("BYTES")
      ->capture_default_str();
  app.add_option("--echo-lifetime-s", echo_s,
                 "Seconds an echo text stays valid after its hello")
      ->type_name("SECONDS")
      ->capture_default_str()
      ->check(CLI::Range(1u, 86400u));
  app.add_option(
         "--stale-echo-texts", born_stale,
         "Hand out the first N echo texts already stale, so that a host meets "
         "status 100 and its re-hello path (for testing hosts)")
      ->type_name("N")
      ->capture_default_str();
  // The default depends on the machine, so the help gives it in words and not as a number. The
  // range applies only to a value given on the command line, not to what UsableCores() returned.
  app.add_option("--threads", threads,
                 "Event loops, each on its own core (default: the cores this process may use)")
      ->type_name("N")
      ->check(CLI::Range(1u, 1024u));
  app.add_option("--first-byte-timeout-s", first_byte_s,
                 "Close a connection that sends nothing this many seconds after it is accepted")
      ->type_name("SECONDS")
      ->capture_default_str()
      ->check(CLI::Range(1u, 86400u));
  app.add_option("--keep-alive-timeout-s", keep_alive_s,
                 "Close a connection that has been answered and sends no next request "
                 "within this many seconds")
      ->type_name("SECONDS")
      ->capture_default_str()
      ->check(CLI::Range(1u, 86400u));
  std::string metrics_listen;
  app.add_option("--metrics-listen", metrics_listen,
                 "Serve GET /metrics (Prometheus text format) on this address and port, "
                 "apart from the hosts' (off by default; keep it on loopback or a "
                 "management network)")
      ->type_name("ADDRESS:PORT");
  app.add_option("--drain-timeout-s", drain_s,
                 "On SIGTERM or SIGINT, finish the requests in progress for at most this "
                 "many seconds, then cut the rest and exit (a second signal: at once)")
      ->type_name("SECONDS")
      ->capture_default_str()
      ->check(CLI::Range(0u, 86400u));
  app.add_option("--echo-key-file", echo_key_path,
                 "File (mode 600) holding the echo-text key as 64 hexadecimal digits; "
                 "instances sharing it accept each other's echo texts (default: a random "
                 "key per process)")
      ->type_name("FILE");
  // Signed replies (doc/tarvo-service.md, "Deploying signed replies").
  std::string signing_key_path;
  std::vector<std::string> signed_servers;
  std::string new_key_path;
  std::string new_echo_key_path;
  app.add_option("--signing-key-file", signing_key_path,
                 "Sign every reply to a library that asks for signed replies with the "
                 "Ed25519 key in FILE (mode 0600; see --new-signing-key)")
      ->type_name("FILE");
  // Without expected(1), unlike --listen, this takes several names after one flag as well as
  // repeated flags. The first name matters most, since it is used when the Host field matches
  // none.
  app.add_option("--signed-server", signed_servers,
                 "The server text hosts call this service by, which the signatures "
                 "cover; repeat it for every name hosts use, and a reply is signed for "
                 "the one the request's Host field carries, else the first (default: "
                 "the address of --listen)")
      ->type_name("NAME");
  app.add_option("--new-signing-key", new_key_path,
                 "Make a new signing key, write it to the new FILE (mode 0600), print its "
                 "public key (the library's TARVO_REPLY_VERIFY_KEY) and exit")
      ->type_name("FILE");
  app.add_option("--new-echo-key", new_echo_key_path,
                 "Make a new echo-text key, write it to the new FILE (mode 0600; an "
                 "existing file is never overwritten) for --echo-key-file, and exit")
      ->type_name("FILE");
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    // --help and --version arrive here as exceptions too. app.exit() prints their text and returns
    // 0; for a real mistake it returns one of CLI11's own codes, which is replaced by 2 so that
    // the codes listed in kFooter hold.
    return app.exit(e) == 0 ? 0 : kExitUsage;
  }

  // Filled step by step below and then moved into the Service, which is why later code must not
  // read from it.
  ServiceOptions options;
  std::string error;
  // The key-making options end the program before any address, catalog or key file is looked at,
  // so they work on a machine that is not set up yet. When both are given, only the echo key is
  // made.
  if (!new_echo_key_path.empty()) {
    if (!WriteNewEchoKey(new_echo_key_path, &error)) {
      std::cerr << "tarvo-service: " << error << "\n";
      return kExitBadKey;
    }
    return kExitStopped;
  }
  if (!new_key_path.empty()) {
    std::string public_hex;
    if (!WriteNewSigningKey(new_key_path, &public_hex, &error)) {
      std::cerr << "tarvo-service: " << error << "\n";
      return kExitBadSigningKey;
    }
    // On success the public key is all that Main() prints to standard output, so a script can
    // capture it directly.
    std::cout << public_hex << std::endl;
    return kExitStopped;
  }
  // Every address is parsed before any is bound, so one malformed entry stops the program even
  // when the others are good.
  for (std::size_t i = 0; i < listen.size(); ++i) {
    ListenAddress parsed;
    if (!ParseListenAddress(listen[i], &parsed.address, &parsed.port, &error)) {
      std::cerr << "tarvo-service: " << error << "\n";
      return kExitUsage;
    }
    // ServiceOptions holds the first address in fields of its own and the others in a list: three
    // --listen options fill address and port once and add two entries to more_addresses.
    if (i == 0) {
      options.address = parsed.address;
      options.port = parsed.port;
    } else {
      options.more_addresses.push_back(parsed);
    }
  }
  // Running without a catalog is allowed: with no path, options.catalog stays as ServiceOptions
  // created it and the start-up line reports its size.
  if (!catalog_path.empty() &&
      !Catalog::Load(catalog_path, &options.catalog, &error)) {
    std::cerr << "tarvo-service: bad catalog: " << error << "\n";
    return kExitBadCatalog;
  }
  // The built-in key is only a starting value. A key file that cannot be read ends the program
  // instead of falling back to it, because hosts with another key would then get status 3 for
  // their requests.
  options.key = kCompiledEnvelopeKey;
  if (!key_path.empty() && !ReadKeyFile(key_path, &options.key, &error)) {
    std::cerr << "tarvo-service: bad key: " << error << "\n";
    return kExitBadKey;
  }
  // SetProcessReplySigning() receives the address of this object, so it must outlive the service.
  // Being declared in Main() before the service, it is destroyed after it; moving it into the
  // block below would leave a dangling pointer.
  ReplySigner signer;
  // Without a signing key the names from --signed-server are neither checked nor used, and the
  // start-up line says that replies are unsigned.
  if (!signing_key_path.empty()) {
    if (!LoadSigningKeyFile(signing_key_path, &signer, &error)) {
      std::cerr << "tarvo-service: " << error << "\n";
      return kExitBadSigningKey;
    }
    // The default is the address part of the first --listen, without its port.
    if (signed_servers.empty()) signed_servers.push_back(options.address);
    for (const std::string& signed_server : signed_servers) {
      // The IPv4 wildcard is an address to listen on, not one that a host calls. The default taken
      // from --listen goes through this check as well, so listening on the wildcard with a signing
      // key requires --signed-server.
      if (signed_server.empty() || signed_server == "0.0.0.0") {
        std::cerr << "tarvo-service: --signing-key-file: hosts do not call the service by "
                     "\""
                  << signed_server
                  << "\"; give --signed-server NAME, the server text "
                     "hosts use\n";
        return kExitUsage;
      }
    }
    SetProcessReplySigning(&signer, signed_servers);
  }
  // options.log is a plain pointer to this stream, so the stream is declared before the service
  // and outlives it, even when it is never opened.
  std::ofstream log_file;
  // Standard output has no file to open again, so options.log_path is left unset in this case.
  if (log_path == "-") {
    options.log = &std::cout;
  } else if (!log_path.empty()) {
    // Append mode keeps the lines of earlier runs when the service is restarted with the same
    // file.
    log_file.open(log_path, std::ios::app);
    if (!log_file) {
      std::cerr << "tarvo-service: cannot open log file " << log_path << ": "
                << std::strerror(errno) << "\n";
      return kExitBadLog;
    }
    options.log = &log_file;
    options.log_path = log_path;  // opened again on SIGHUP, after a rotation
  }
  options.log_max_rate = log_max_rate;
  options.idle_limit = std::chrono::seconds(idle_s);
  options.head_timeout = std::chrono::seconds(head_s);
  options.body_timeout = std::chrono::seconds(body_s);
  options.body_min_rate_bytes_per_s = body_rate;
  options.max_connections = max_connections;
  options.max_connections_per_address = max_per_address;
  options.max_buffered_bytes = max_buffered;
  options.echo_lifetime = std::chrono::seconds(echo_s);
  options.born_stale_echo_texts = born_stale;
  options.threads = threads;
  options.first_byte_timeout = std::chrono::seconds(first_byte_s);
  options.keep_alive_timeout = std::chrono::seconds(keep_alive_s);
  options.drain_timeout = std::chrono::seconds(drain_s);
  options.version = TARVO_VERSION_TEXT;
  // The metrics address is filled in only when the option is given. A bad value is reported with
  // the option's name, since the parser is the same one that --listen uses.
  if (!metrics_listen.empty()) {
    if (!ParseListenAddress(metrics_listen, &options.metrics_address, &options.metrics_port,
                            &error)) {
      std::cerr << "tarvo-service: --metrics-listen: " << error << "\n";
      return kExitUsage;
    }
  }
  options.catalog_path = catalog_path;
  // std::endl flushes after each notice, so a line shows at once even when standard output is a
  // pipe or a file. The function captures nothing and therefore does not depend on the life of any
  // local here.
  options.notice = [](const std::string& line) {
    std::cout << "tarvo-service: " << line << std::endl;
  };
  if (!echo_key_path.empty()) {
    if (!ReadEchoKeyFile(echo_key_path, &options.echo_key, &error)) {
      std::cerr << "tarvo-service: bad echo key: " << error << "\n";
      return kExitBadKey;
    }
    // Set only after the file was read and parsed. An EchoKey is just bytes and cannot itself tell
    // a loaded key from an unset one, so the flag has to carry that.
    options.has_echo_key = true;
  }

  // Has to come before the service is created and listens, because the thread and connection
  // counts it reports can be cut down by the descriptor limit.
  RaiseDescriptorLimit();
  // Both values are copied out before options is moved away. This is the port asked for with the
  // first --listen; service.port() below is the one in use.
  const std::uint16_t port = options.port;
  const std::size_t entries = options.catalog.size();
  Service service(std::move(options));
  if (!service.Listen(&error)) {
    std::cerr << "tarvo-service: " << error << "\n";
    // The first letter is left out so that both "Permission denied" and "permission denied" match.
    // The hint only adds a line; the exit code is 5 with or without it.
    if (port < 1024 && error.find("ermission denied") != std::string::npos) {
      std::cerr << "tarvo-service: hint: a port below 1024 needs root, or grant the "
                   "program CAP_NET_BIND_SERVICE: sudo setcap "
                   "cap_net_bind_service=+ep "
                << argv[0] << "\n";
    }
    return kExitCannotListen;
  }
  service.HandleSignals();
  // Builds the quoted list for the start-up line: the names a and b become "a", "b".
  std::string signed_names;
  for (const std::string& name : signed_servers)
    signed_names += (signed_names.empty() ? "\"" : ", \"") + name + "\"";
  std::string listening;
  for (const std::string& l : listen) listening += (listening.empty() ? "" : ", ") + l;
  // Reports what took effect, not just what was asked: thread and connection counts come from the
  // service, with a reason when they are lower than the options. For keys it prints file names and
  // the public signing key, never a secret one. The metrics address is cut at its last colon and
  // given the port in use; the last one, because an IPv6 address has colons of its own, so
  // [::]:9100 keeps [::].
  std::cout << "tarvo-service: listening on " << listening << " (port " << service.port() << "), "
            << entries << " catalog entries, key from "
            << (key_path.empty() ? std::string("the build") : key_path) << ", " << service.threads()
            << " threads"
            << (service.threads() < threads ? " (fewer than asked: the descriptor limit)"
                                            : std::string())
            << ", catalog generation " << service.catalog_generation() << ", at most "
            << service.max_connections() << " connections"
            << (service.max_connections() < max_connections
                    ? " (the descriptor limit less " +
                          std::to_string(DescriptorReserve(service.threads())) + " kept back)"
                    : std::string())
            << (service.metrics_port() != 0
                    ? ", metrics on " + metrics_listen.substr(0, metrics_listen.rfind(':')) + ":" +
                          std::to_string(service.metrics_port())
                    : std::string())
            << ", echo texts "
            << (echo_key_path.empty() ? "keyed by this process only"
                                      : "keyed from " + echo_key_path)
            << (signing_key_path.empty() ? std::string(", replies unsigned")
                                         : ", replies signed for " + signed_names +
                                               " with public key " + signer.PublicKeyHex())
            << std::endl;
  // Only a warning, since the set-up works when a proxy on port 80 forwards to this port. It tests
  // the port in use, not the one asked for.
  if (service.port() != kHostPort) {
    std::cerr << "tarvo-service: warning: hosts call port 80 only; on port " << service.port()
              << " only a reverse proxy in front of the service reaches it" << std::endl;
  }
  // Announced only after Listen() has succeeded, so that whoever waits for this signal does not
  // try to connect before the addresses are bound.
  service.NotifyReady();
  // Holds this thread until the service has stopped. A stop by signal is a normal end, so the code
  // returned below is 0.
  service.Run();
  std::cout << "tarvo-service: stopped" << std::endl;
  return kExitStopped;
}

}  // namespace
}  // namespace tarvo::tools

// Catches what Main() does not handle itself, such as the runtime_error thrown when the echo-text
// key cannot be drawn. Without the handler the program would abort; with it the stack unwinds, so
// the log stream is closed by its destructor, and the caller sees a message and exit code 1.
int main(int argc, char** argv) {
  try {
    return tarvo::tools::Main(argc, argv);
  } catch (const std::exception& e) {
    std::cerr << "tarvo-service: " << e.what() << "\n";
    return 1;
  }
}
