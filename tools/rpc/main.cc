// tarvo-rpc: a command-line host of the tarvorpc library. It loads the library
// at run time as a host program does, asks a service for download addresses or
// sends it any request, and prints what came back. Exit codes: see
// UsageFooter().
#include <CLI/CLI.hpp>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "include/tarvorpc.h"
#include "tools/rpc/body_limit.h"
#include "tools/rpc/diagnostics.h"
#include "tools/rpc/hex.h"
#include "tools/rpc/host_os.h"
#include "tools/rpc/json_output.h"
#include "tools/rpc/machine_id_command.h"
#include "tools/rpc/result_text.h"
#include "tools/rpc/terminal_text.h"

namespace tarvo::tools {
namespace {

enum ExitCode : int {
  kExitOk = 0,
  kExitCallFailed = 1,
  kExitUsage = 2,
  kExitNoLibrary = 3,
  kExitNoAddress = 4,
  kExitNoMachineId = 5,
  kExitControlBytes = 6,
  kExitServiceStatus = 7,
  // As a shell reports a program that Ctrl-C ended (128 + SIGINT), which scripts test.
  kExitInterrupted = 130,
};

// The statuses of tarvo-service that the tool explains (tools/service/responder.h).
constexpr std::uint32_t kStatusKeyMismatch = 3;

std::string UsageFooter() {
  return "Exit codes (the same with --json, which prints an object for each of them):\n"
         "  0  success\n"
         "  1  the library returned a failure result code (printed with its meaning,\n"
         "     the library's reason and what to try), other than 22 (see 130)\n"
         "  2  invalid command line, or the body file could not be read or is larger\n"
         "     than the largest body a request can carry (" +
         std::to_string(LargestBodyBytesForAnyCall()) + " bytes to any server name\n" +
         "     of up to " + std::to_string(kLongestServerText) +
         " characters, a little more to a shorter one); nothing is sent\n"
         "  3  the library could not be loaded or lacks an export\n"
         "  4  addr: the service has no address for this request (empty reply)\n"
         "  5  machine-id: no identifier could be made on this machine\n"
         "  6  addr: the address holds control bytes; it is shown escaped on standard\n"
         "     error and printed only with --raw (or escaped in --json)\n"
         "  7  the service answered with a nonzero status (call: a reply's status; addr:\n"
         "     status 3, the library and the service have different envelope keys)\n"
         "  130  addr and call: stopped by Ctrl-C: the call was cancelled (result 22)\n"
         "       and nothing more was sent (a second Ctrl-C ends the tool at once)\n"
         "\n"
         "Diagnostic lines of the library itself, and with -v its trace of each call,\n"
         "go to standard error, so standard output carries only the answers.\n"
         "\n"
         "The full documentation, with the objects of --json, is in tarvo-rpc.md\n"
         "(installed: share/doc/tarvo-tools/ under the install prefix,\n"
         "/usr/share/doc/tarvo-tools/ from the Debian package, doc/ in the Windows zip).";
}

// How often addr grows its buffer and asks again: each 1001 repeats the whole
// exchange, and the text may change between the calls.
constexpr int kBufferAttempts = 4;

struct CommonOptions {
  std::string library_path;
  std::string server = "127.0.0.1";
  std::uint32_t client_id = 0;
  std::int32_t time_limit_ms = 10000;
  bool json = false;
  bool verbose = false;
  std::string proxy;  // --proxy URL; with --no-proxy "direct"
  bool has_proxy = false;
};

struct AddrOptions {
  int kind = 0;
  std::string value;
  bool has_value = false;
  std::uint32_t buffer_size = 256;
  bool raw = false;
};

struct CallOptions {
  std::uint32_t command = 0;
  std::uint32_t body_type = 0;
  std::string hex;
  std::string file;
};

struct Reply {
  std::uint32_t command;
  std::uint32_t body_type;
  std::uint32_t status;
  std::string body;
};

// --json: every exit code comes with an object on standard output.
bool json_mode = false;
std::FILE* json_out = stdout;

// Says why the tool ends with `exit_code` (not a failure of the library: see
// ReportFailure) on standard error, and under --json as an object on standard output.
int Fail(int exit_code, const std::string& message) {
  std::fprintf(stderr, "tarvo-rpc: %s\n", message.c_str());
  if (json_mode) std::fprintf(json_out, "%s\n", ToolErrorJson(exit_code, message).c_str());
  return exit_code;
}

// A decimal number of 0 to 4294967295, nothing else.
bool ParseNumber(const std::string& text, std::uint32_t* out) {
  if (text.empty() || text.size() > 10) return false;
  std::uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
  }
  if (value > 0xFFFFFFFFu) return false;
  *out = static_cast<std::uint32_t>(value);
  return true;
}

// A reply's nonzero status, and what it means when it is one of tarvo-service's.
void ReportServiceStatus(std::uint32_t status) {
  std::fprintf(stderr, "tarvo-rpc: the service answered with status %u: %s\n",
               static_cast<unsigned>(status), ServiceStatusMeaning(status));
  if (status == kStatusKeyMismatch) {
    std::fprintf(stderr,
                 "tarvo-rpc: hint: the library and the service were built with different "
                 "envelope keys; build both with the same TARVO_ENVELOPE_KEY, or give the "
                 "service the library's key with --key-file\n");
  }
}

// `detail` is the library's reason for the failure, empty when it gave none. Returns
// the exit code: only Ctrl-C cancels the tool's calls.
int ReportFailure(std::int32_t result, const std::string& detail) {
  std::fprintf(stderr, "tarvo-rpc: result %d: %s\n", static_cast<int>(result),
               ResultCodeMeaning(result));
  if (!detail.empty()) std::fprintf(stderr, "tarvo-rpc: detail: %s\n", detail.c_str());
  if (const char* hint = ResultCodeHint(result, detail)) {
    std::fprintf(stderr, "tarvo-rpc: hint: %s\n", hint);
  }
  return result == TARVORPC_E_CANCELLED ? kExitInterrupted : kExitCallFailed;
}

// What the trace says of the calls: their route, and with -v every line.
TraceWatch trace_watch;

// Loads the library, follows its trace (printed with -v) and makes the proxy setting
// of --proxy or --no-proxy. kExitOk, or the exit code to end with.
int Load(const CommonOptions& options, LoadedLibrary* library) {
  const std::string path = options.library_path.empty() ? DefaultLibraryPath()
                                                        : options.library_path;
  std::string error;
  if (!LoadTarvoLibrary(path, library, &error)) return Fail(kExitNoLibrary, error);
  trace_watch.print = options.verbose ? stderr : nullptr;
  if (!WatchTrace(*library, &trace_watch) && options.verbose) {
    std::fprintf(stderr, "tarvo-rpc: -v: %s has no call trace\n", path.c_str());
  }
  if (options.has_proxy) {
    if (library->set_proxy == nullptr) {
      return Fail(kExitNoLibrary, path + " has no proxy setting (RpcSetProxy)");
    }
    // The setting is not echoed: it may hold a password.
    if (library->set_proxy(options.proxy.c_str()) != TARVORPC_OK) {
      return Fail(kExitUsage,
                  "--proxy: not a proxy the library takes; give "
                  "[http://][USER[:PASSWORD]@]HOST[:PORT] with USER and PASSWORD "
                  "percent-encoded");
    }
  }
  return kExitOk;
}

// The way the last call went, for a --json object.
std::string Routed(const std::string& object_line) {
  return WithSigned(WithRoute(object_line, trace_watch.route, trace_watch.route_source),
                    trace_watch.reply_signed);
}

// Says on standard error which way the call went when a proxy setting had a say in it.
void SayRoute(const CommonOptions& common) {
  if (common.json || common.verbose || trace_watch.route.empty()) return;
  if (trace_watch.route == "direct" && trace_watch.route_source == "default") return;
  std::fprintf(stderr, "tarvo-rpc: route: %s (%s)\n", trace_watch.route.c_str(),
               trace_watch.route_source.c_str());
}

int RunAddr(const CommonOptions& common, const AddrOptions& options,
            std::FILE* out) {
  std::uint32_t number = 0;
  const bool by_number = options.kind <= 6;
  const std::string kind = "kind " + std::to_string(options.kind);
  if (options.kind >= 2 && options.kind <= 6) {
    if (!options.has_value) return Fail(kExitUsage, kind + " needs a NUMBER (0 to 4294967295)");
    if (!ParseNumber(options.value, &number)) {
      return Fail(kExitUsage,
                  kind + " needs a NUMBER (0 to 4294967295): \"" +
                      EscapeBytes(reinterpret_cast<const std::uint8_t*>(options.value.data()),
                                  options.value.size()) +
                      "\" is not one");
    }
  } else if (options.kind >= 8) {
    if (!options.has_value) return Fail(kExitUsage, kind + " needs a TEXT");
  } else if (options.has_value) {
    return Fail(kExitUsage, kind + " takes no NUMBER or TEXT");
  }

  LoadedLibrary library;
  if (const int loaded = Load(common, &library); loaded != kExitOk) return loaded;

  std::vector<std::uint8_t> buffer(options.buffer_size);
  std::uint32_t size = 0;
  std::int32_t result = TARVORPC_E_BUFFER_TOO_SMALL;
  bool interrupted = false;
  {
    InterruptWatch watch(library.cancel, common.client_id);
    for (int attempt = 0;
         attempt < kBufferAttempts && result == TARVORPC_E_BUFFER_TOO_SMALL && !watch.interrupted();
         ++attempt) {
      size = static_cast<std::uint32_t>(buffer.size());
      std::uint8_t* data = buffer.empty() ? nullptr : buffer.data();
      result =
          by_number
              ? library.download_addr(common.client_id, common.server.c_str(), options.kind, number,
                                      common.time_limit_ms, data, &size)
              : library.download_addr_v2(common.client_id, common.server.c_str(), options.kind,
                                         options.value.c_str(), common.time_limit_ms, data, &size);
      // On 1001 `size` holds the length needed: grow to exactly that and ask
      // again.
      if (result == TARVORPC_E_BUFFER_TOO_SMALL) buffer.resize(size);
    }
    interrupted = watch.interrupted();
  }
  if (result == TARVORPC_E_BUFFER_TOO_SMALL && interrupted) {
    return Fail(kExitInterrupted,
                "interrupted (Ctrl-C) before the address was asked for again with a larger "
                "buffer; nothing more was sent");
  }
  // Asked at once: the text is this thread's, and only until its next call.
  const std::string detail = result == TARVORPC_OK ? std::string() : LastErrorText(library);
  // The library hands a host an empty text for a reply with a nonzero status; the
  // trace tells which status it was.
  const std::uint32_t status = result == TARVORPC_OK && size == 0 ? trace_watch.reply_status : 0;
  if (common.json) {
    const AddrQuery query{options.kind, number, options.value};
    std::fprintf(out, "%s\n",
                 Routed(AddrJson(query, result, buffer.data(), size, detail, status)).c_str());
  }
  SayRoute(common);
  if (result != TARVORPC_OK) return ReportFailure(result, detail);
  if (status != 0) {
    ReportServiceStatus(status);
    return kExitServiceStatus;
  }
  if (size == 0) {
    std::fprintf(stderr,
                 "tarvo-rpc: the service has no address for this request\n");
    return kExitNoAddress;
  }
  // The address goes to terminals and scripts: a control byte in it could
  // rewrite the screen or forge a line of output. --json has it escaped.
  if (!options.raw && HasControlBytes(buffer.data(), size)) {
    if (common.json) return kExitControlBytes;
    std::fprintf(stderr,
                 "tarvo-rpc: the address holds control bytes, not printed "
                 "(--raw prints it as it came): \"%s\"\n",
                 EscapeBytes(buffer.data(), size).c_str());
    return kExitControlBytes;
  }
  if (common.json) return kExitOk;
  std::fwrite(buffer.data(), 1, size, out);
  std::fputc('\n', out);
  return kExitOk;
}

// Runs on the library's call, inside CreateRpc: nothing may unwind into the
// library.
void TARVORPC_CALLBACK OnReply(std::uint32_t command, std::uint32_t body_type,
                               const void* data, std::uint32_t length,
                               void* user_data, std::uint32_t status) {
  try {
    auto* replies = static_cast<std::vector<Reply>*>(user_data);
    Reply reply{command, body_type, status, std::string()};
    if (length > 0) reply.body.assign(static_cast<const char*>(data), length);
    replies->push_back(std::move(reply));
  } catch (...) {
  }
}

// Reads at most `max` bytes of the file (one more, to tell that it is longer).
bool ReadFile(const std::string& path, std::size_t max, std::string* out) {
  // A UTF-8 path, opened by its wide form on Windows.
  std::ifstream in(std::filesystem::u8path(path), std::ios::binary);
  if (!in) return false;
  out->resize(max + 1);
  in.read(&(*out)[0], static_cast<std::streamsize>(max + 1));
  if (in.bad()) return false;
  out->resize(static_cast<std::size_t>(in.gcount()));
  return true;
}

int RunCall(const CommonOptions& common, const CallOptions& options,
            std::FILE* out) {
  // Without --no-proxy the library may choose a proxy, whose head is longer.
  const bool direct = common.has_proxy && common.proxy == "direct";
  const std::size_t max_body =
      LargestBodyBytes(common.server, common.client_id, options.command, !direct);
  const std::string too_large = " is larger than " + std::to_string(max_body) +
                                " bytes, the largest body a request to this server can "
                                "carry; nothing was sent";
  std::string body;
  if (!options.file.empty()) {
    if (!ReadFile(options.file, max_body, &body)) {
      return Fail(kExitUsage, "cannot read " + options.file + ": " + std::strerror(errno));
    }
    if (body.size() > max_body) return Fail(kExitUsage, options.file + too_large);
  } else {
    std::string error;
    if (!ParseHex(options.hex, &body, &error)) return Fail(kExitUsage, "--hex: " + error);
    if (body.size() > max_body) return Fail(kExitUsage, "the --hex body" + too_large);
  }

  LoadedLibrary library;
  if (const int loaded = Load(common, &library); loaded != kExitOk) return loaded;

  std::vector<Reply> replies;
  std::int32_t result;
  {
    InterruptWatch watch(library.cancel, common.client_id);
    result = library.create_rpc(common.client_id, common.server.c_str(), options.command,
                                options.body_type, body.empty() ? nullptr : body.data(),
                                static_cast<std::uint32_t>(body.size()), &replies,
                                common.time_limit_ms, &OnReply);
  }
  const std::string detail = result == TARVORPC_OK ? std::string() : LastErrorText(library);
  for (const Reply& reply : replies) {
    if (common.json) {
      std::fprintf(
          out, "%s\n",
          Routed(ReplyJson(reply.command, reply.status, reply.body_type, reply.body)).c_str());
      continue;
    }
    const std::string hex =
        ToHex(reinterpret_cast<const std::uint8_t*>(reply.body.data()),
              reply.body.size());
    std::fprintf(
        out, "reply command=%u status=%u body_type=%u length=%zu body=%s\n",
        static_cast<unsigned>(reply.command),
        static_cast<unsigned>(reply.status),
        static_cast<unsigned>(reply.body_type), reply.body.size(), hex.c_str());
  }
  if (result != TARVORPC_OK) {
    if (common.json) std::fprintf(out, "%s\n", Routed(FailureJson(result, detail)).c_str());
    SayRoute(common);
    return ReportFailure(result, detail);
  }
  SayRoute(common);
  if (replies.empty())
    std::fprintf(stderr, "tarvo-rpc: the call completed without a reply\n");
  for (const Reply& reply : replies) {
    if (reply.status == 0) continue;
    ReportServiceStatus(reply.status);
    return kExitServiceStatus;
  }
  return kExitOk;
}

int RunMachineId(const CommonOptions& common, std::FILE* out) {
  return PrintMachineId(out, common.json) ? kExitOk : kExitNoMachineId;
}

// Whether the command line asks for --json, read before it is parsed, so that an
// error in it is answered as --json answers.
bool AsksForJson(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--") == 0) return false;
    if (std::strcmp(argv[i], "--json") == 0) return true;
  }
  return false;
}

int Main(int argc, char** argv) {
  CLI::App app{
      "tarvo-rpc: asks a tarvorpc service through the tarvorpc library, loaded "
      "at run "
      "time as a host program loads it, and prints what came back.",
      "tarvo-rpc"};
  app.require_subcommand(1);
  app.fallthrough();
  const std::string usage_footer = UsageFooter();
  app.footer(usage_footer);
  app.set_version_flag("--version", "tarvo-rpc " TARVO_VERSION_TEXT,
                       "Print the version and the build's target, and exit");

  CommonOptions common;
  app.add_option("--library", common.library_path,
                 "The tarvorpc library to load: a path (with a slash) loads that file, a "
                 "bare name is searched as the system's loader searches (default: "
                 "libtarvorpc.so.0 or tarvorpc.dll beside this program)")
      ->type_name("PATH|NAME");
  app.add_option("-s,--server", common.server,
                 "Host name, IPv4 address or IPv6 address (2001:db8::1 or [2001:db8::1]) of the "
                 "service; port 80 is always used")
      ->type_name("HOST")
      ->capture_default_str();
  app.add_option(
         "--client-id", common.client_id,
         "Client identifier sent in every request header (0 to 4294967295)")
      ->type_name("N")
      ->capture_default_str();
  app.add_option("--time-limit-ms", common.time_limit_ms,
                 "Time limit of each call in milliseconds; 0 or less waits "
                 "without limit")
      ->type_name("MS")
      ->capture_default_str();
  app.add_flag("--json", common.json,
               "Print each answer as one JSON object per line (a failed call too: "
               "the library's \"library_code\", its \"error\" and \"detail\"; an error "
               "of the tool: its \"exit_code\" and \"error\")");
  CLI::Option* proxy_opt =
      app.add_option("--proxy", common.proxy,
                     "Call through this HTTP proxy: [http://][USER[:PASSWORD]@]HOST[:PORT] "
                     "(USER and PASSWORD percent-encoded, port 80 by default), over "
                     "http_proxy and the system's settings")
          ->type_name("URL");
  CLI::Option* no_proxy_opt = app.add_flag_callback(
      "--no-proxy", [&common] { common.proxy = "direct"; },
      "Call the server directly, whatever http_proxy or the system's settings say");
  proxy_opt->excludes(no_proxy_opt);
  app.add_flag("-v,--verbose", common.verbose,
               "addr and call: print the library's trace of each call on standard "
               "error, one line per step");

  AddrOptions addr;
  CLI::App* addr_cmd = app.add_subcommand(
      "addr", "Ask for the download address of KIND and print it");
  addr_cmd->footer(
      "Kind 1 and 7 take nothing; kinds 2 to 6 take a NUMBER; kinds 8 to 10 "
      "take a TEXT.\n"
      "A reply that does not fit the buffer (result 1001) makes the tool grow "
      "the buffer\n"
      "to the length the library reports and ask again.\n\n" +
      usage_footer);
  addr_cmd->add_option("kind", addr.kind, "Download-address kind, 1 to 10")
      ->type_name("KIND")
      ->required()
      ->check(CLI::Range(1, 10));
  CLI::Option* value_opt =
      addr_cmd
          ->add_option("value", addr.value,
                       "NUMBER for kinds 2 to 6, TEXT for kinds 8 to 10")
          ->type_name("NUMBER|TEXT");
  addr_cmd
      ->add_option("--buffer-size", addr.buffer_size,
                   "Size of the first buffer offered to the library, in bytes")
      ->type_name("BYTES")
      ->capture_default_str()
      ->check(CLI::Range(0u, 1u << 24));
  addr_cmd->add_flag("--raw", addr.raw,
                     "Print the address even when it holds control bytes");

  CallOptions call;
  CLI::App* call_cmd = app.add_subcommand(
      "call",
      "Send one request with any command and body; print each reply as hex");
  call_cmd->footer(
      "Each reply is printed as one line:\n"
      "  reply command=C status=S body_type=T length=N body=HEX\n\n" +
      usage_footer);
  call_cmd
      ->add_option("command", call.command, "Command number (0 to 4294967295)")
      ->type_name("COMMAND")
      ->required();
  call_cmd
      ->add_option("-t,--body-type", call.body_type,
                   "Block type of the body (its low 16 bits are sent)")
      ->type_name("N")
      ->capture_default_str();
  CLI::Option* hex_opt =
      call_cmd
          ->add_option("-x,--hex", call.hex, "The body as hexadecimal digits")
          ->type_name("HEX");
  CLI::Option* file_opt =
      call_cmd->add_option("-f,--file", call.file, "Read the body from FILE")
          ->type_name("FILE")
          ->check(CLI::ExistingFile);
  hex_opt->excludes(file_opt);

  CLI::App* id_cmd =
      app.add_subcommand("machine-id",
                         "Print this machine's identifier and the identity "
                         "store file that keeps it");
  id_cmd->footer(usage_footer);

  json_mode = AsksForJson(argc, argv);
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    if (e.get_exit_code() == 0) return app.exit(e);
    // CLI11 takes a word that is no subcommand for an extra argument.
    const std::vector<std::string> extras = app.remaining();
    if (!addr_cmd->parsed() && !call_cmd->parsed() && !id_cmd->parsed() && !extras.empty()) {
      return Fail(kExitUsage, "\"" + extras.front() +
                                  "\" is not a subcommand; give addr, call or machine-id "
                                  "(see --help)");
    }
    if (!json_mode) return app.exit(e) == 0 ? kExitOk : kExitUsage;
    return Fail(kExitUsage, e.what());
  }
  addr.has_value = value_opt->count() > 0;
  common.has_proxy = proxy_opt->count() > 0 || no_proxy_opt->count() > 0;

  std::FILE* out = SeparateLibraryOutput();
  json_out = out;
  int code = kExitUsage;
  if (addr_cmd->parsed()) {
    code = RunAddr(common, addr, out);
  } else if (call_cmd->parsed()) {
    code = RunCall(common, call, out);
  } else if (id_cmd->parsed()) {
    code = RunMachineId(common, out);
  }
  std::fflush(out);
  return code;
}

}  // namespace
}  // namespace tarvo::tools

int tarvo::tools::RunTool(int argc, char** argv) {
  try {
    return Main(argc, argv);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "tarvo-rpc: %s\n", e.what());
    return 2;
  }
}
