// The system's proxy configuration on Windows, through WinHTTP.
//
// winhttp.dll is loaded at run time by its full path in the system folder, once per
// process and never unloaded, so that the DLL's imports stay the system DLLs and a
// copy planted beside the host program is never taken.
//
// The settings (the current user's Internet settings, the machine-wide WinHTTP
// setting) are read on the first call and again only after the registry keys they
// live under change: when nothing changed, a call costs one zero wait on the change
// events. Running a proxy auto-config script (a configured one, or one that automatic
// detection finds) can take seconds, so it runs on a helper thread and the call waits
// for it only until its deadline; calls for the same server share one running
// evaluation, and its answer, or its failure, is kept per server name for a while.
#define WIN32_LEAN_AND_MEAN
#define NOMINMAX
#include <windows.h>
// Only for the types and constants: the library is loaded at run time, never linked.
#include <winhttp.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "platform/helper_thread.h"
#include "platform/system_library.h"
#include "platform/windows_text.h"
#include "proxy/proxy_setting.h"
#include "proxy/system_proxy.h"

namespace tarvo {
namespace {

// A script's answer, and a failed search, are kept this long (five minutes) per server:
// long enough that a busy host does not run the script on every call, short enough
// that a changed script or a WPAD host that has come up is seen soon.
constexpr std::uint64_t kScriptAnswerKeptMs = 5u * 60u * 1000u;
// Kept answers beyond this many (distinct server names) are dropped, the stale first.
constexpr std::size_t kMaxKeptAnswers = 256;
// WinHTTP's own limits for fetching a script (its resolve limit is none at all), so
// that a helper thread nobody waits for any more still ends.
constexpr int kScriptResolveMs = 10000;
constexpr int kScriptConnectMs = 10000;
constexpr int kScriptSendMs = 10000;
constexpr int kScriptReceiveMs = 20000;
// How often a call looks at whether the settings changed.
constexpr std::uint64_t kChangeCheckEveryMs = 500;

// Where a key cannot be watched, the settings are read again after this long.
constexpr std::uint64_t kUnwatchedRereadMs = 30000;

using GetIEProxyConfigFunction = BOOL(WINAPI*)(WINHTTP_CURRENT_USER_IE_PROXY_CONFIG*);
using GetProxyForUrlFunction = BOOL(WINAPI*)(HINTERNET, LPCWSTR, WINHTTP_AUTOPROXY_OPTIONS*,
                                             WINHTTP_PROXY_INFO*);
using GetDefaultProxyFunction = BOOL(WINAPI*)(WINHTTP_PROXY_INFO*);
using OpenFunction = HINTERNET(WINAPI*)(LPCWSTR, DWORD, LPCWSTR, LPCWSTR, DWORD);
using CloseHandleFunction = BOOL(WINAPI*)(HINTERNET);
using SetTimeoutsFunction = BOOL(WINAPI*)(HINTERNET, int, int, int, int);

// The WinHTTP calls this file makes, from the library loaded once per process.
struct WinHttp {
  bool loaded = false;
  GetIEProxyConfigFunction get_ie_proxy_config = nullptr;
  GetProxyForUrlFunction get_proxy_for_url = nullptr;
  GetDefaultProxyFunction get_default_proxy = nullptr;
  OpenFunction open = nullptr;
  CloseHandleFunction close_handle = nullptr;
  SetTimeoutsFunction set_timeouts = nullptr;
};

WinHttp LoadWinHttp() {
  WinHttp api;
  // Automatic detection has WinHTTP load the IP helper library for the adapters'
  // DHCP and DNS settings.
  const HMODULE module =
      static_cast<HMODULE>(platform::LoadSystemLibrary(L"winhttp.dll", {L"iphlpapi.dll"}));
  if (module == nullptr) return api;
  api.get_ie_proxy_config = platform::AsFunction<GetIEProxyConfigFunction>(
      GetProcAddress(module, "WinHttpGetIEProxyConfigForCurrentUser"));
  api.get_proxy_for_url =
      platform::AsFunction<GetProxyForUrlFunction>(GetProcAddress(module, "WinHttpGetProxyForUrl"));
  api.get_default_proxy = platform::AsFunction<GetDefaultProxyFunction>(
      GetProcAddress(module, "WinHttpGetDefaultProxyConfiguration"));
  api.open = platform::AsFunction<OpenFunction>(GetProcAddress(module, "WinHttpOpen"));
  api.close_handle =
      platform::AsFunction<CloseHandleFunction>(GetProcAddress(module, "WinHttpCloseHandle"));
  api.set_timeouts =
      platform::AsFunction<SetTimeoutsFunction>(GetProcAddress(module, "WinHttpSetTimeouts"));
  api.loaded = api.get_ie_proxy_config != nullptr && api.get_proxy_for_url != nullptr &&
               api.get_default_proxy != nullptr && api.open != nullptr &&
               api.close_handle != nullptr && api.set_timeouts != nullptr;
  // Never freed: helper threads may still be inside it when the last call returns.
  return api;
}

const WinHttp& Api() {
  static const WinHttp api = LoadWinHttp();
  return api;
}

// A string WinHTTP allocated for its caller, given back with GlobalFree.
class GlobalText {
 public:
  explicit GlobalText(LPWSTR text) : text_(text) {}
  ~GlobalText() {
    if (text_ != nullptr) GlobalFree(text_);
  }
  GlobalText(const GlobalText&) = delete;
  GlobalText& operator=(const GlobalText&) = delete;
  std::string Utf8Text() const { return platform::Utf8(text_); }

 private:
  LPWSTR text_;
};

// A script's URL for the note: scheme, host and path, without credentials or query.
std::string UrlForNote(const std::string& url) {
  const std::size_t scheme_end = url.find("://");
  if (scheme_end == std::string::npos) return "(a URL without a scheme)";
  const std::size_t host_start = scheme_end + 3;
  std::size_t authority_end = url.find_first_of("/?#", host_start);
  if (authority_end == std::string::npos) authority_end = url.size();
  const std::size_t at = url.rfind('@', authority_end);
  const std::size_t host = at != std::string::npos && at >= host_start ? at + 1 : host_start;
  std::size_t path_end = url.find_first_of("?#", authority_end);
  if (path_end == std::string::npos) path_end = url.size();
  return url.substr(0, host_start) + url.substr(host, path_end - host);
}

// The settings as WinHTTP gives them, in UTF-8; an empty text is a setting not made.
struct Settings {
  bool auto_detect = false;
  std::string auto_config_url;
  std::string proxy;  // the manual proxy of the Internet settings
  std::string bypass;
  std::string default_proxy;  // the machine-wide named proxy
  std::string default_bypass;
  std::string note;  // set when a setting could not be read

  bool Configured() const {
    return auto_detect || !auto_config_url.empty() || !proxy.empty() || !default_proxy.empty();
  }
};

Settings ReadSettings(const WinHttp& api) {
  Settings settings;
  WINHTTP_CURRENT_USER_IE_PROXY_CONFIG ie{};
  if (api.get_ie_proxy_config(&ie)) {
    const GlobalText url(ie.lpszAutoConfigUrl);
    const GlobalText proxy(ie.lpszProxy);
    const GlobalText bypass(ie.lpszProxyBypass);
    settings.auto_detect = ie.fAutoDetect != FALSE;
    settings.auto_config_url = url.Utf8Text();
    settings.proxy = proxy.Utf8Text();
    settings.bypass = bypass.Utf8Text();
  } else {
    const DWORD error = GetLastError();
    // A user who never had Internet settings has none to read: nothing is set.
    if (error != ERROR_FILE_NOT_FOUND) {
      settings.note =
          "the Internet settings could not be read (error " + std::to_string(error) + ")";
    }
  }
  WINHTTP_PROXY_INFO info{};
  if (api.get_default_proxy(&info)) {
    const GlobalText proxy(info.lpszProxy);
    const GlobalText bypass(info.lpszProxyBypass);
    if (info.dwAccessType == WINHTTP_ACCESS_TYPE_NAMED_PROXY) {
      settings.default_proxy = proxy.Utf8Text();
      settings.default_bypass = bypass.Utf8Text();
    }
  }
  return settings;
}

// One registry key watched for changes: its event is set when a value anywhere under
// it is written, or a key under it is made or deleted. A key that does not exist yet
// is watched through the nearest one above it that does.
class KeyWatch {
 public:
  KeyWatch(HKEY root, const wchar_t* path) : root_(root), path_(path) {}
  ~KeyWatch() { Close(); }
  KeyWatch(const KeyWatch&) = delete;
  KeyWatch& operator=(const KeyWatch&) = delete;

  // Opens the key (or the nearest existing one above it) and asks for the next change.
  bool Arm() {
    if (event_ == nullptr) {
      event_ = CreateEventW(nullptr, TRUE, FALSE, nullptr);
      if (event_ == nullptr) return false;
    }
    ResetEvent(event_);
    if (key_ == nullptr || !exact_) {
      if (key_ != nullptr) RegCloseKey(key_);
      key_ = nullptr;
      OpenNearest();
      if (key_ == nullptr) return false;
    }
    const DWORD filter = REG_NOTIFY_CHANGE_LAST_SET | REG_NOTIFY_CHANGE_NAME;
    // Thread-agnostic where the system knows the flag (Windows 8 on): otherwise the
    // notification ends, setting the event, when the thread that asked ends, which
    // costs one more read of the settings.
    LONG result =
        RegNotifyChangeKeyValue(key_, TRUE, filter | REG_NOTIFY_THREAD_AGNOSTIC, event_, TRUE);
    if (result == ERROR_INVALID_PARAMETER) {
      result = RegNotifyChangeKeyValue(key_, TRUE, filter, event_, TRUE);
    }
    armed_ = result == ERROR_SUCCESS;
    return armed_;
  }

  bool armed() const { return armed_; }
  HANDLE event() const { return event_; }
  bool Changed() const { return armed_ && WaitForSingleObject(event_, 0) == WAIT_OBJECT_0; }

 private:
  void OpenNearest() {
    std::wstring path = path_;
    exact_ = true;
    for (;;) {
      HKEY key = nullptr;
      if (RegOpenKeyExW(root_, path.c_str(), 0, KEY_NOTIFY, &key) == ERROR_SUCCESS) {
        key_ = key;
        return;
      }
      const std::size_t slash = path.rfind(L'\\');
      if (slash == std::wstring::npos) return;
      path.resize(slash);
      exact_ = false;
    }
  }

  void Close() {
    if (key_ != nullptr) RegCloseKey(key_);
    if (event_ != nullptr) CloseHandle(event_);
  }

  HKEY root_;
  const wchar_t* path_;
  HKEY key_ = nullptr;
  bool exact_ = false;
  HANDLE event_ = nullptr;
  bool armed_ = false;
};

constexpr wchar_t kConnectionsKey[] =
    L"Software\\Microsoft\\Windows\\CurrentVersion\\Internet Settings\\Connections";

// The settings last read, and what tells when to read them again. Never destroyed: a
// call may still run on another thread while the process exits.
struct SettingsCache {
  std::mutex mutex;
  bool read = false;
  KeyWatch user{HKEY_CURRENT_USER, kConnectionsKey};
  KeyWatch machine{HKEY_LOCAL_MACHINE, kConnectionsKey};
  std::uint64_t read_ms = 0;
  std::uint64_t checked_ms = 0;  // when the change events were last looked at
  std::uint64_t generation = 0;  // counts the reads; a kept script answer names its own
  std::shared_ptr<const Settings> settings;
};
SettingsCache& CachedSettings() {
  static SettingsCache* const cache = new SettingsCache;
  return *cache;
}

// The settings now, read again only when a watched key changed since the last read.
std::shared_ptr<const Settings> CurrentSettings(const WinHttp& api, std::uint64_t* generation) {
  SettingsCache& cache = CachedSettings();
  std::lock_guard<std::mutex> lock(cache.mutex);
  bool reread = !cache.read;
  if (!reread) {
    const std::uint64_t now = platform::MonotonicMs();
    if (cache.user.armed() && cache.machine.armed()) {
      // A zero wait on the events is a system call (under Wine a round trip to the
      // wineserver, tens of microseconds): made at most every kChangeCheckEveryMs, so a
      // call usually costs a clock read, and a change is seen within that time.
      if (now - cache.checked_ms >= kChangeCheckEveryMs) {
        cache.checked_ms = now;
        const HANDLE events[2] = {cache.user.event(), cache.machine.event()};
        reread = WaitForMultipleObjects(2, events, FALSE, 0) != WAIT_TIMEOUT;
      }
    } else {
      reread = platform::MonotonicMs() - cache.read_ms >= kUnwatchedRereadMs;
    }
  }
  if (reread) {
    // Asked for again before the read, so that a change during the read is not missed.
    if (!cache.read || !cache.user.armed() || cache.user.Changed()) cache.user.Arm();
    if (!cache.read || !cache.machine.armed() || cache.machine.Changed()) cache.machine.Arm();
    cache.settings = std::make_shared<const Settings>(ReadSettings(api));
    cache.read = true;
    cache.read_ms = platform::MonotonicMs();
    cache.checked_ms = cache.read_ms;
    ++cache.generation;
  }
  *generation = cache.generation;
  return cache.settings;
}

// What WinHttpGetProxyForUrl answered for one server.
struct ScriptAnswer {
  bool ok = false;
  DWORD error = 0;         // when not ok; 0 when no helper thread could be started
  bool direct = false;     // the script says no proxy
  std::string proxy_list;  // otherwise its list, as WinHTTP gives it
};

ScriptAnswer RunScript(const WinHttp& api, const std::wstring& url,
                       const std::wstring& script_url) {
  ScriptAnswer answer;
  const HINTERNET session = api.open(L"tarvorpc", WINHTTP_ACCESS_TYPE_NO_PROXY,
                                     WINHTTP_NO_PROXY_NAME, WINHTTP_NO_PROXY_BYPASS, 0);
  if (session == nullptr) {
    answer.error = GetLastError();
    return answer;
  }
  api.set_timeouts(session, kScriptResolveMs, kScriptConnectMs, kScriptSendMs, kScriptReceiveMs);
  WINHTTP_AUTOPROXY_OPTIONS options{};
  if (script_url.empty()) {
    options.dwFlags = WINHTTP_AUTOPROXY_AUTO_DETECT;
    options.dwAutoDetectFlags = WINHTTP_AUTO_DETECT_TYPE_DHCP | WINHTTP_AUTO_DETECT_TYPE_DNS_A;
  } else {
    options.dwFlags = WINHTTP_AUTOPROXY_CONFIG_URL;
    options.lpszAutoConfigUrl = script_url.c_str();
  }
  WINHTTP_PROXY_INFO info{};
  BOOL ok = api.get_proxy_for_url(session, url.c_str(), &options, &info);
  DWORD error = ok ? 0 : GetLastError();
  if (!ok && error == ERROR_WINHTTP_LOGIN_FAILURE) {
    // A script server that asks who we are: asked again with the logged-on user's
    // credentials, which are not offered unasked.
    options.fAutoLogonIfChallenged = TRUE;
    ok = api.get_proxy_for_url(session, url.c_str(), &options, &info);
    error = ok ? 0 : GetLastError();
  }
  api.close_handle(session);
  if (!ok) {
    answer.error = error;
    return answer;
  }
  const GlobalText proxy(info.lpszProxy);
  const GlobalText bypass(info.lpszProxyBypass);
  answer.ok = true;
  answer.direct = info.dwAccessType == WINHTTP_ACCESS_TYPE_NO_PROXY;
  if (!answer.direct) answer.proxy_list = proxy.Utf8Text();
  return answer;
}

// One script evaluation running on a helper thread, shared by the calls waiting for
// it and by the thread itself.
struct Evaluation {
  std::string key;
  std::mutex mutex;
  std::condition_variable done_cv;
  bool done = false;
  ScriptAnswer answer;
};

struct KeptAnswer {
  ScriptAnswer answer;
  std::uint64_t until_ms;
};

// The evaluations still running and the answers kept, by settings generation, script
// and server. Never destroyed: a helper thread may still use it while the process
// exits.
struct Scripts {
  std::mutex mutex;
  std::map<std::string, std::shared_ptr<Evaluation>> running;
  std::map<std::string, KeptAnswer> kept;
};
Scripts& ScriptState() {
  static Scripts* const scripts = new Scripts;
  return *scripts;
}

void Keep(Scripts& scripts, const std::string& key, const ScriptAnswer& answer) {
  const std::uint64_t now = platform::MonotonicMs();
  if (scripts.kept.size() >= kMaxKeptAnswers) {
    for (auto it = scripts.kept.begin(); it != scripts.kept.end();) {
      it = now >= it->second.until_ms ? scripts.kept.erase(it) : std::next(it);
    }
    if (scripts.kept.size() >= kMaxKeptAnswers) scripts.kept.clear();
  }
  scripts.kept[key] = KeptAnswer{answer, now + kScriptAnswerKeptMs};
}

void RunEvaluation(const std::shared_ptr<Evaluation>& evaluation, const std::wstring& url,
                   const std::wstring& script_url) {
  ScriptAnswer answer;
  try {
    answer = RunScript(Api(), url, script_url);
  } catch (...) {
    answer = ScriptAnswer();
    answer.error = ERROR_NOT_ENOUGH_MEMORY;
  }
  {
    // Gone from the running table, and kept, in one step: a call that comes after
    // finds the kept answer.
    Scripts& scripts = ScriptState();
    std::lock_guard<std::mutex> lock(scripts.mutex);
    const auto it = scripts.running.find(evaluation->key);
    if (it != scripts.running.end() && it->second == evaluation) scripts.running.erase(it);
    try {
      Keep(scripts, evaluation->key, answer);
    } catch (...) {
      // Not kept: the next call runs the script again.
    }
  }
  {
    std::lock_guard<std::mutex> lock(evaluation->mutex);
    evaluation->answer = std::move(answer);
    evaluation->done = true;
  }
  evaluation->done_cv.notify_all();
}

// The script's answer for `server` (script_url empty: automatic detection), from the
// kept answers or from an evaluation, waiting until `deadline_ms` at most. False when
// the evaluation had not finished by then.
bool ScriptAnswerUntil(std::uint64_t generation, const std::string& script_url,
                       const std::string& server, std::uint64_t deadline_ms, ScriptAnswer* out) {
  const std::string key = std::to_string(generation) + '\n' + script_url + '\n' + server;
  std::shared_ptr<Evaluation> evaluation;
  std::thread helper;  // set when this call started the evaluation
  {
    Scripts& scripts = ScriptState();
    std::lock_guard<std::mutex> lock(scripts.mutex);
    const auto kept = scripts.kept.find(key);
    if (kept != scripts.kept.end()) {
      if (platform::MonotonicMs() < kept->second.until_ms) {
        *out = kept->second.answer;
        return true;
      }
      scripts.kept.erase(kept);
    }
    const auto it = scripts.running.find(key);
    if (it != scripts.running.end()) {
      evaluation = it->second;
    } else {
      evaluation = std::make_shared<Evaluation>();
      evaluation->key = key;
      const std::wstring url = platform::Wide("http://" + server + "/");
      const std::wstring wide_script_url = platform::Wide(script_url);
      if (!platform::StartHelperThread(
              [evaluation, url, wide_script_url] {
                RunEvaluation(evaluation, url, wide_script_url);
              },
              &helper)) {
        *out = ScriptAnswer();  // error 0: no thread
        return true;
      }
      scripts.running.emplace(key, evaluation);
    }
  }
  bool done = false;
  {
    std::unique_lock<std::mutex> lock(evaluation->mutex);
    done = platform::WaitForHelper(evaluation->done_cv, lock, deadline_ms,
                                   [&evaluation] { return evaluation->done; });
    if (done) *out = evaluation->answer;
  }
  platform::FinishWaitingFor(&helper, done);
  return done;
}

std::string ScriptFailureText(DWORD error) {
  const char* what;
  switch (error) {
    case 0:
      return "no thread could be started for it";
    case ERROR_WINHTTP_AUTODETECTION_FAILED:
      what = "found no script";
      break;
    case ERROR_WINHTTP_UNABLE_TO_DOWNLOAD_SCRIPT:
      what = "the script could not be downloaded";
      break;
    case ERROR_WINHTTP_BAD_AUTO_PROXY_SCRIPT:
      what = "the script failed";
      break;
    case ERROR_WINHTTP_INVALID_URL:
      what = "the URL is not valid";
      break;
    case ERROR_WINHTTP_TIMEOUT:
      what = "timed out";
      break;
    case ERROR_WINHTTP_LOGIN_FAILURE:
      what = "the script server refused the logon";
      break;
    default:
      what = "failed";
      break;
  }
  return std::string(what) + " (WinHTTP error " + std::to_string(error) + ")";
}

void AddNote(std::string* note, const std::string& line) {
  if (!note->empty()) *note += "; ";
  *note += line;
}

// The route a named proxy with its bypass list gives `server`; false (with a note)
// when the list names no proxy the library can use.
bool RouteThroughNamed(const std::string& proxy, const std::string& bypass,
                       const std::string& server, const char* source, const char* bypass_source,
                       SystemProxyAnswer* out, std::string* note) {
  if (!bypass.empty() && BypassListMatches(bypass, server)) {
    out->entries.assign(1, ProxyListEntry());
    out->entries.front().direct = true;
    out->source = bypass_source;
    out->found = true;
    return true;
  }
  std::vector<ProxyListEntry> entries;
  if (!ParseProxyList(proxy, &entries)) {
    AddNote(note, std::string(source) + ": no usable HTTP proxy in the setting");
    return false;
  }
  out->entries = std::move(entries);
  out->source = source;
  out->found = true;
  return true;
}

void Discover(const std::string& server, std::uint64_t deadline_ms, SystemProxyAnswer* out) {
  const WinHttp& api = Api();
  if (!api.loaded) {
    out->note = "winhttp.dll could not be loaded";
    return;
  }
  std::uint64_t generation = 0;
  const std::shared_ptr<const Settings> settings = CurrentSettings(api, &generation);
  if (!settings->Configured()) {
    out->note = settings->note;
    return;
  }
  std::string note = settings->note;
  if (!settings->auto_config_url.empty() || settings->auto_detect) {
    const bool wpad = settings->auto_config_url.empty();
    const std::string what = wpad ? "automatic detection"
                                  : "auto-config script " + UrlForNote(settings->auto_config_url);
    ScriptAnswer answer;
    if (!ScriptAnswerUntil(generation, settings->auto_config_url, server, deadline_ms, &answer)) {
      out->timed_out = true;
      AddNote(&note, what + " had not finished by the deadline");
      out->note = std::move(note);
      return;
    }
    const char* source = wpad ? "wpad" : "pac";
    if (answer.ok && answer.direct) {
      out->entries.assign(1, ProxyListEntry());
      out->entries.front().direct = true;
      out->source = source;
      out->found = true;
      AddNote(&note, what);
      out->note = std::move(note);
      return;
    }
    if (answer.ok) {
      std::vector<ProxyListEntry> entries;
      if (ParseProxyList(answer.proxy_list, &entries)) {
        out->entries = std::move(entries);
        out->source = source;
        out->found = true;
        AddNote(&note, what);
        out->note = std::move(note);
        return;
      }
      AddNote(&note, what + " named no usable HTTP proxy");
    } else {
      AddNote(&note, what + ": " + ScriptFailureText(answer.error));
    }
  }
  if (!settings->proxy.empty() &&
      RouteThroughNamed(settings->proxy, settings->bypass, server, "internet-settings",
                        "internet-settings-bypass", out, &note)) {
    out->note = std::move(note);
    return;
  }
  if (!settings->default_proxy.empty() &&
      RouteThroughNamed(settings->default_proxy, settings->default_bypass, server,
                        "winhttp-default", "winhttp-default", out, &note)) {
    out->note = std::move(note);
    return;
  }
  out->note = std::move(note);
}

}  // namespace

void DiscoverSystemProxy(const std::string& server, std::uint64_t deadline_ms,
                         SystemProxyAnswer* out) {
  *out = SystemProxyAnswer();
  try {
    Discover(server, deadline_ms, out);
  } catch (...) {
    // Out of memory: the call goes direct, as with no setting.
    *out = SystemProxyAnswer();
  }
}

}  // namespace tarvo
