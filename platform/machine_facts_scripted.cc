/*
 * Answers operating-system questions about version, files, registry, adapters and devices from
 * state held in memory, so that a test decides what the machine looks like. Script methods fill
 * that state; a typical call then takes the mutex, passes through Enter, which counts, logs and
 * may inject a failure, and only afterwards checks its arguments and touches the state. Files and
 * folders live in one map keyed by normalised path, and open handles refer to a key in it.
 * CreateNew, Move and Remove hold the rules shared by the path-based and folder-based calls.
 * ScopedFactsOverride installs such an object for its own lifetime.
 */
#include "platform/machine_facts_scripted.h"

#include <algorithm>
#include <cstring>

#include "platform/machine_facts_testing.h"

namespace tarvo::platform {
namespace {

// Return codes the scripted calls give, as the real ones would.
constexpr std::uint8_t kNetbiosInvalidAdapter = 0x23;  // NRC_BRIDGE
constexpr std::uint8_t kNetbiosBadCommand = 0x03;      // NRC_ILLCMD
constexpr std::uint8_t kNetbiosNameError = 0x15;       // NRC_NAMERR

constexpr std::uint8_t kNcbAstat = 0x33;
constexpr std::uint8_t kNcbReset = 0x32;
constexpr std::uint8_t kNcbEnum = 0x37;

// 32-bit IP_ADAPTER_INFO field offsets (the same in the Wine and MSVC layouts).
constexpr std::size_t kAdapterNameAt = 8;
constexpr std::size_t kAdapterNameBytes = 260;
// The name field ends where this one begins: 8 + 260 = 268.
constexpr std::size_t kDescriptionAt = 268;
constexpr std::size_t kAddressLengthAt = 400;
constexpr std::size_t kAddressAt = 404;
// Eight bytes are kept for the address from 404 on, of which a scripted adapter fills six, so the
// index follows at 412.
constexpr std::size_t kIndexAt = 412;
constexpr std::size_t kTypeAt = 416;

// Used for log lines only. One '?' replaces each character outside printable ASCII, so two
// different paths can give the same log text and the result must not serve as a key.
std::string Narrow(const std::wstring& text) {
  std::string out;
  for (wchar_t c : text) {
    out += (c >= 0x20 && c < 0x7F) ? static_cast<char>(c) : '?';
  }
  return out;
}

// Folds ASCII letters only and ignores the locale, so registry keys compare the same on every
// machine.
std::string Lower(std::string text) {
  for (char& c : text) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return text;
}

// Skips leading zeros but keeps the last digit whatever it is: 0x33 gives "0x33", and 0 gives
// "0x0" because shift 0 forces a digit out.
std::string Hex8(std::uint32_t value) {
  static const char kDigits[] = "0123456789abcdef";
  std::string out = "0x";
  bool started = false;
  for (int shift = 28; shift >= 0; shift -= 4) {
    const std::uint32_t digit = (value >> shift) & 0xFu;
    if (digit != 0 || started || shift == 0) {
      out += kDigits[digit];
      started = true;
    }
  }
  return out;
}

// Writes byte by byte, lowest first, so the target needs no alignment and the host's byte order
// does not matter.
void PutLe32(std::uint8_t* at, std::uint32_t value) {
  for (int i = 0; i < 4; ++i) at[i] = static_cast<std::uint8_t>(value >> (8 * i));
}

// The in-memory tree keys a path without its trailing "\" ("C:\" is "C:").
std::wstring Normalise(const std::wstring& path) {
  // The size test keeps a lone "\" from becoming empty. Letter case and forward slashes are left
  // alone, so tree lookups are case-sensitive and expect backslashes.
  std::wstring key = path;
  while (key.size() > 1 && key.back() == L'\\') key.pop_back();
  return key;
}

// Expects a normalised key: "C:\a\b" gives "C:\a", and "C:" gives an empty string because nothing
// lies above it. "\" is its own parent, so a loop that climbs with this function must stop there
// itself.
std::wstring ParentOf(const std::wstring& key) {
  const std::size_t slash = key.rfind(L'\\');
  if (slash == std::wstring::npos) return std::wstring();
  if (slash == 0) return L"\\";
  return key.substr(0, slash);
}

}  // namespace

// Only the folder paths are set here. The folders themselves enter the tree when
// GetSpecialFolderPath is first answered or when a script adds them.
ScriptedMachineFacts::ScriptedMachineFacts()
    : system_directory_(L"C:\\Windows\\system32") {
  special_folders_[SpecialFolder::kCommonAppData] = L"C:\\ProgramData";
  special_folders_[SpecialFolder::kUserAppData] = L"C:\\Users\\tester\\AppData\\Roaming";
}

ScriptedMachineFacts::~ScriptedMachineFacts() = default;

// Gate for the scripted calls: it counts the use, decides whether it fails, and logs it. Both
// counters are read before they grow, so positions start at 0, and a failed call uses up a
// position like any other. The caller must already hold the mutex.
bool ScriptedMachineFacts::Enter(Call call, const std::string& line, Fault* fault) {
  const int index = total_calls_++;
  const int use = call_counts_[call]++;
  bool fails = false;
  Fault how = Fault::kFail;
  // A failure armed by position over all calls is a plain one, unless an injection for this very
  // call also matches below and sets the kind.
  if (fail_nth_any_ >= 0 && index == fail_nth_any_) fails = true;
  const auto it = injections_.find(call);
  if (it != injections_.end()) {
    const Injection& inj = it->second;
    // The window is half open, and a negative times never closes it. With nth 3 and times 2, uses
    // 3 and 4 fail and use 5 succeeds again.
    if (use >= inj.nth && (inj.times < 0 || use < inj.nth + inj.times)) {
      fails = true;
      how = inj.fault;
    }
  }
  log_.push_back(fails ? line + " (injected " +
                             (how == Fault::kShort ? "short" : "failure") + ")"
                       : line);
  // Written even when nothing fails, so the caller must look at it only after a true result.
  // Callers that pass no pointer treat a short fault as an outright failure.
  if (fault != nullptr) *fault = how;
  return fails;
}

// ---- Script ----

void ScriptedMachineFacts::SetOsVersion(const OsVersion& version) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  version_ = version;
}

// Failures are kept per structure size, so a script can refuse the 284-byte form and still answer
// the 276-byte one, which exercises a caller's fallback.
void ScriptedMachineFacts::SetVersionExFails(std::uint32_t structure_size, bool fails) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  if (fails) {
    failing_version_sizes_.insert(structure_size);
  } else {
    failing_version_sizes_.erase(structure_size);
  }
}

// The value is handed out unchanged, so a script can also use a nonzero value other than 1 to
// check that the caller tests for nonzero.
void ScriptedMachineFacts::SetWow64Value(std::int32_t value) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  wow64_ = Wow64::kValue;
  wow64_value_ = value;
}

// The missing and the failing state look alike to the caller: IsWow64Process returns false for
// both.
void ScriptedMachineFacts::SetWow64Missing() {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  wow64_ = Wow64::kMissing;
}

void ScriptedMachineFacts::SetWow64Fails() {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  wow64_ = Wow64::kFails;
}

void ScriptedMachineFacts::SetProcessId(std::uint32_t id) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  process_id_ = id;
}

void ScriptedMachineFacts::SetSpecialFolder(SpecialFolder folder,
                                            const std::wstring& path) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  special_folders_[folder] = path;
}

// Adds the folder and its whole chain of parents: "C:\a\b" also yields "C:\a" and "C:". As a
// script method it ignores read-only marks, and an empty path adds nothing.
void ScriptedMachineFacts::AddDirectory(const std::wstring& path) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  std::wstring key = Normalise(path);
  std::vector<std::wstring> chain;
  while (!key.empty()) {
    chain.push_back(key);
    // ParentOf returns "\" for "\", so without this stop the loop would never end.
    if (key == L"\\") break;
    key = ParentOf(key);
  }
  for (const std::wstring& k : chain) {
    Node& node = nodes_[k];
    node.is_directory = true;
    // A key that was a file becomes a folder here and must not keep its old contents. Link and
    // read-only marks on an existing node survive.
    node.bytes.clear();
  }
}

// Places or overwrites a file without asking about open handles or read-only folders. A handle
// already open on the path sees the new bytes at its next read, since handles look the node up by
// key.
void ScriptedMachineFacts::PutFile(const std::wstring& path,
                                   const std::vector<std::uint8_t>& bytes) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  const std::wstring key = Normalise(path);
  const std::wstring parent = ParentOf(key);
  // HasDirectory and AddDirectory lock the mutex again on the same thread, which is why it has to
  // be recursive.
  if (!parent.empty() && !HasDirectory(parent)) AddDirectory(parent);
  Node& node = nodes_[key];
  node.is_directory = false;
  node.bytes = bytes;
}

void ScriptedMachineFacts::SetRunningProcesses(const std::set<std::uint32_t>& ids) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  running_processes_ = ids;
}

// The path must already be in the tree; for an unknown path the call does nothing. The mark shows
// in GetPathStatus and makes OpenFolder refuse the entry when it is opened through a parent
// handle.
void ScriptedMachineFacts::MarkReparsePoint(const std::wstring& path) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  const auto it = nodes_.find(Normalise(path));
  if (it != nodes_.end()) it->second.is_link = true;
}

// Creates the folder if needed, then stops calls from creating, deleting or replacing entries
// directly inside it. Subfolders carry their own flag and are not affected, and script methods
// such as PutFile still get through.
void ScriptedMachineFacts::MakeReadOnly(const std::wstring& directory) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  AddDirectory(directory);
  nodes_[Normalise(directory)].read_only = true;
}

// Acts as another program that has the file open. A hold for writing blocks reading and copying
// the file; a hold of either kind blocks deleting, moving or overwriting it. The file need not
// exist yet, and the hold lasts until ReleaseFile gets the token.
int ScriptedMachineFacts::HoldFile(const std::wstring& path, bool for_writing) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  const int token = next_hold_token_++;
  held_files_[token] = OpenFile{Normalise(path), for_writing, 0};
  return token;
}

void ScriptedMachineFacts::ReleaseFile(int token) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  held_files_.erase(token);
}

bool ScriptedMachineFacts::HasFile(const std::wstring& path) const {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  const auto it = nodes_.find(Normalise(path));
  return it != nodes_.end() && !it->second.is_directory;
}

bool ScriptedMachineFacts::HasDirectory(const std::wstring& path) const {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  const auto it = nodes_.find(Normalise(path));
  return it != nodes_.end() && it->second.is_directory;
}

// A missing file and a folder both give an empty result, just as an empty file does; HasFile tells
// them apart.
std::vector<std::uint8_t> ScriptedMachineFacts::FileBytes(const std::wstring& path) const {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  const auto it = nodes_.find(Normalise(path));
  if (it == nodes_.end() || it->second.is_directory) return {};
  return it->second.bytes;
}

std::vector<std::wstring> ScriptedMachineFacts::Files() const {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  std::vector<std::wstring> out;
  for (const auto& [key, node] : nodes_) {
    if (!node.is_directory) out.push_back(key);
  }
  return out;
}

// Counts files, devices and folders that the code under test has not closed. Holds made by
// HoldFile are left out, and registry keys and libraries have counts of their own.
int ScriptedMachineFacts::OpenHandleCount() const {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  return static_cast<int>(open_files_.size() + open_devices_.size() + open_folders_.size());
}

// Key and value names are stored in lower case because the registry ignores case. OpenRegistryKey
// and QueryRegistryValue fold their arguments the same way, so the two sides must stay in step.
void ScriptedMachineFacts::SetRegistryValue(const std::string& key_path,
                                            const std::string& name,
                                            const std::vector<std::uint8_t>& bytes) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  registry_[Lower(key_path)][Lower(name)] = bytes;
}

void ScriptedMachineFacts::AddRegistryKey(const std::string& key_path) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  // The subscript alone creates the entry. The key can then be opened, but a query for a value in
  // it fails.
  registry_[Lower(key_path)];
}

int ScriptedMachineFacts::OpenRegistryKeyCount() const {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  return static_cast<int>(open_keys_.size());
}

// An empty path makes GetSystemDirectory fail, and LoadLibrary too as long as no library set has
// been scripted.
void ScriptedMachineFacts::SetSystemDirectory(const std::wstring& path) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  system_directory_ = path;
}

void ScriptedMachineFacts::SetLoadableLibraries(const std::set<std::wstring>& paths) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  loadable_libraries_ = paths;
  // Kept apart from the set because an empty set is a meaningful script: from here on nothing
  // loads, and the default rule in LoadLibrary no longer applies.
  libraries_scripted_ = true;
}

void ScriptedMachineFacts::SetGetAdaptersInfoMissing(bool missing) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  adapters_info_missing_ = missing;
}

void ScriptedMachineFacts::SetAdapters(const std::vector<Adapter>& adapters) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  adapters_ = adapters;
}

void ScriptedMachineFacts::SetAdapterRecordStride(std::uint32_t bytes) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  // The last field written, the type, sits at 416 and takes four bytes, so a record needs at least
  // 420. A request for 100 becomes 420; otherwise neighbouring records would overwrite each other.
  adapter_stride_ = std::max<std::uint32_t>(bytes, 420);
}

void ScriptedMachineFacts::SetAdapterRecordsReversed(bool reversed) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  adapters_reversed_ = reversed;
}

int ScriptedMachineFacts::LoadedLibraryCount() const {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  return static_cast<int>(loaded_libraries_.size());
}

// Any nonzero result is returned from the enumeration with the caller's buffer left untouched.
void ScriptedMachineFacts::SetNetbiosEnumResult(std::uint8_t result) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  netbios_enum_result_ = result;
}

void ScriptedMachineFacts::SetNetbiosAdapters(
    const std::vector<std::pair<std::uint8_t, NetbiosAdapter>>& adapters) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  netbios_adapters_ = adapters;
}

// The subscript creates a device with no replies: it opens, yet each control request fails until a
// reply or handler is set. Device paths are matched exactly, without Normalise.
void ScriptedMachineFacts::AddDevice(const std::wstring& path) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  devices_[path];
}

// Also creates the device if it is new, so no AddDevice call is needed first. A handler set for
// the same code takes precedence over this reply.
void ScriptedMachineFacts::SetDeviceReply(const std::wstring& path, std::uint32_t code,
                                          const DeviceReply& reply) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  devices_[path].replies[code] = reply;
}

void ScriptedMachineFacts::SetDeviceHandler(const std::wstring& path, std::uint32_t code,
                                            DeviceHandler handler) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  devices_[path].handlers[code] = std::move(handler);
}

std::vector<ScriptedMachineFacts::DeviceOpen> ScriptedMachineFacts::DeviceOpens() const {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  return device_opens_;
}

std::vector<ScriptedMachineFacts::DeviceRequest> ScriptedMachineFacts::DeviceRequests()
    const {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  return device_requests_;
}

// Here nth counts from now, with 0 meaning the next use. After three uses, nth 1 is stored as 4,
// so the fifth use overall is the first to fail. A new injection for the same call replaces the
// earlier one.
void ScriptedMachineFacts::FailCall(Call call, int nth, int times, Fault fault) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  injections_[call] = Injection{call_counts_[call] + nth, times, fault};
}

void ScriptedMachineFacts::FailNthCallOfAny(int nth) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  // Turned into an absolute position, as in FailCall: with 10 calls made, 0 fails the very next
  // call and 2 the third from now. A negative value disarms it.
  fail_nth_any_ = nth < 0 ? -1 : total_calls_ + nth;
}

// Counters and log are kept, so CallCount and later FailCall positions carry on from where they
// were.
void ScriptedMachineFacts::ClearFailures() {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  injections_.clear();
  fail_nth_any_ = -1;
}

// Counts what went through Enter, including calls that failed. Closing a handle, freeing a library
// and asking for the process id do not go through it.
int ScriptedMachineFacts::CallCount() const {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  return total_calls_;
}

int ScriptedMachineFacts::CallCount(Call call) const {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  // Looks the call up without inserting, which a const method needs; a call never made counts as
  // 0.
  const auto it = call_counts_.find(call);
  return it == call_counts_.end() ? 0 : it->second;
}

std::vector<std::string> ScriptedMachineFacts::Log() const {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  return log_;
}

void ScriptedMachineFacts::ClearLog() {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  log_.clear();
}

// ---- OS version and bitness ----

bool ScriptedMachineFacts::GetVersionEx(std::uint32_t structure_size, OsVersion* out) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  // Enter comes before the argument checks, here and in the other calls, so a call with bad
  // arguments is still counted and logged.
  if (Enter(Call::kGetVersionEx, "GetVersionEx " + std::to_string(structure_size))) {
    return false;
  }
  // GetVersionExW knows only its two structure sizes.
  if (out == nullptr || (structure_size != 276 && structure_size != 284) ||
      failing_version_sizes_.count(structure_size) != 0) {
    return false;
  }
  *out = version_;
  return true;
}

bool ScriptedMachineFacts::IsWow64Process(std::int32_t* wow64) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  if (Enter(Call::kIsWow64Process, "IsWow64Process")) return false;
  if (wow64 == nullptr || wow64_ != Wow64::kValue) return false;
  *wow64 = wow64_value_;
  return true;
}

// Skips Enter on purpose of its contract: it has no way to report failure, so it is neither
// counted nor logged and cannot be made to fail.
std::uint32_t ScriptedMachineFacts::GetCurrentProcessId() {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  return process_id_;
}

// ---- Folders and files ----

bool ScriptedMachineFacts::ParentAcceptsEntries(const std::wstring& key) const {
  // The parent must exist as a folder and not be read-only. A drive such as "C:" has an empty
  // parent key, which AddDirectory never stores, so calls cannot create a drive; a script has to.
  const auto it = nodes_.find(ParentOf(key));
  return it != nodes_.end() && it->second.is_directory && !it->second.read_only;
}

// True for an open of either kind, by the code under test or by a scripted hold. Used where an
// operation needs the file to itself, as deleting, moving and overwriting do.
bool ScriptedMachineFacts::IsOpen(const std::wstring& key) const {
  for (const auto& [handle, file] : open_files_) {
    if (file.key == key) return true;
  }
  for (const auto& [token, file] : held_files_) {
    if (file.key == key) return true;
  }
  return false;
}

// The weaker test, used for reading and for the source of a copy: several readers may share a
// file, but a writer shuts them out.
bool ScriptedMachineFacts::IsOpenForWriting(const std::wstring& key) const {
  for (const auto& [handle, file] : open_files_) {
    if (file.key == key && file.for_writing) return true;
  }
  for (const auto& [token, file] : held_files_) {
    if (file.key == key && file.for_writing) return true;
  }
  return false;
}

bool ScriptedMachineFacts::GetSpecialFolderPath(SpecialFolder folder,
                                                std::wstring* path) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  // The subscript gives an empty path for a folder that was never scripted, and the check below
  // turns that into a failure.
  const std::wstring& value = special_folders_[folder];
  if (Enter(Call::kGetSpecialFolderPath,
            std::string("GetSpecialFolderPath ") +
                (folder == SpecialFolder::kCommonAppData ? "common" : "user"))) {
    return false;
  }
  if (path == nullptr || value.empty()) return false;
  if (!HasDirectory(value)) AddDirectory(value);  // the create flag
  *path = value;
  return true;
}

bool ScriptedMachineFacts::GetPathStatus(const std::wstring& path, PathStatus* out) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  if (Enter(Call::kGetPathStatus, "GetPathStatus " + Narrow(path))) return false;
  if (out == nullptr || path.empty()) return false;
  const auto it = nodes_.find(Normalise(path));
  if (it == nodes_.end()) return false;
  out->is_directory = it->second.is_directory;
  out->is_link = it->second.is_link;
  return true;
}

// Matches one exact entry, file or folder alike. Wildcards are not expanded.
bool ScriptedMachineFacts::FindFile(const std::wstring& path) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  if (Enter(Call::kFindFile, "FindFile " + Narrow(path))) return false;
  return !path.empty() && nodes_.count(Normalise(path)) != 0;
}

bool ScriptedMachineFacts::CreateDirectory(const std::wstring& path) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  if (Enter(Call::kCreateDirectory, "CreateDirectory " + Narrow(path))) return false;
  const std::wstring key = Normalise(path);
  // Makes one level only: an entry that already exists fails, whether file or folder, and so does
  // a missing parent. Callers have to build a deep path step by step from the top.
  if (path.empty() || nodes_.count(key) != 0 || !ParentAcceptsEntries(key)) return false;
  nodes_[key].is_directory = true;
  return true;
}

bool ScriptedMachineFacts::OpenFileForRead(const std::wstring& path, FileHandle* out) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  if (Enter(Call::kOpenFileForRead, "OpenFileForRead " + Narrow(path))) return false;
  const std::wstring key = Normalise(path);
  const auto it = nodes_.find(key);
  if (out == nullptr || path.empty() || it == nodes_.end() || it->second.is_directory ||
      IsOpenForWriting(key)) {
    return false;
  }
  // Files, folders, devices, registry keys and libraries draw from the same counter, so a handle
  // of one kind is not found in the table of another.
  const FileHandle handle = next_handle_++;
  open_files_[handle] = OpenFile{key, false, 0};
  *out = handle;
  return true;
}

bool ScriptedMachineFacts::CreateNewFileForWrite(const std::wstring& path,
                                                 FileHandle* out) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  if (Enter(Call::kCreateNewFileForWrite, "CreateNewFileForWrite " + Narrow(path))) {
    return false;
  }
  if (path.empty()) return false;
  return CreateNew(Normalise(path), out);
}

// Common end of CreateNewFileForWrite and CreateNewFileIn, called with the mutex held and Enter
// already passed. An existing entry is refused rather than truncated. The empty-key test also
// catches the names that PathIn turns down.
bool ScriptedMachineFacts::CreateNew(const std::wstring& key, FileHandle* out) {
  if (out == nullptr || key.empty() || nodes_.count(key) != 0 || !ParentAcceptsEntries(key)) {
    return false;
  }
  // The empty file exists from this moment, before any write, and stays in the tree if the caller
  // closes the handle without writing.
  nodes_[key] = Node{};
  const FileHandle handle = next_handle_++;
  open_files_[handle] = OpenFile{key, true, 0};
  *out = handle;
  return true;
}

bool ScriptedMachineFacts::GetFileSize(FileHandle file, std::uint64_t* size) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  if (Enter(Call::kGetFileSize, "GetFileSize")) return false;
  const auto it = open_files_.find(file);
  if (size == nullptr || it == open_files_.end()) return false;
  *size = nodes_[it->second.key].bytes.size();
  return true;
}

bool ScriptedMachineFacts::ReadFile(FileHandle file, std::uint8_t* data,
                                    std::uint32_t size, std::uint32_t* read) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  Fault fault = Fault::kFail;
  const bool injected = Enter(Call::kReadFile, "ReadFile " + std::to_string(size), &fault);
  // Only an outright failure ends the call here; a short fault goes on and delivers half of the
  // data with a true result.
  if (injected && fault == Fault::kFail) return false;
  const auto it = open_files_.find(file);
  if (data == nullptr || read == nullptr || it == open_files_.end() ||
      it->second.for_writing) {
    return false;
  }
  const std::vector<std::uint8_t>& bytes = nodes_[it->second.key].bytes;
  std::size_t& position = it->second.position;
  // With 10 bytes, position 4 and size 8, the count is 6; a short fault makes it 3 and leaves the
  // position at 7. The inner min keeps the subtraction from wrapping when a script has shortened
  // the file beneath an open handle. At the end of the file the count is 0 and the call still
  // succeeds.
  std::size_t count = std::min<std::size_t>(size, bytes.size() - std::min(position, bytes.size()));
  if (injected) count /= 2;
  // With nothing to copy, the source address may lie past the end of the data, so it is not formed
  // at all.
  if (count != 0) std::memcpy(data, bytes.data() + position, count);
  position += count;
  *read = static_cast<std::uint32_t>(count);
  return true;
}

bool ScriptedMachineFacts::WriteFile(FileHandle file, const std::uint8_t* data,
                                     std::uint32_t size, std::uint32_t* written) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  Fault fault = Fault::kFail;
  const bool injected =
      Enter(Call::kWriteFile, "WriteFile " + std::to_string(size), &fault);
  if (injected && fault == Fault::kFail) return false;
  const auto it = open_files_.find(file);
  // Only handles from CreateNew are for writing; one from OpenFileForRead is refused here, just as
  // ReadFile refuses a writing handle.
  if (data == nullptr || written == nullptr || it == open_files_.end() ||
      !it->second.for_writing) {
    return false;
  }
  std::vector<std::uint8_t>& bytes = nodes_[it->second.key].bytes;
  std::size_t& position = it->second.position;
  // A short fault stores half and still returns true: of 10 bytes, 5 are written. The caller can
  // notice only by comparing the written count with what it asked for.
  const std::size_t count = injected ? size / 2 : size;
  // Grows the file when the write passes its end and never shrinks it.
  if (bytes.size() < position + count) bytes.resize(position + count);
  if (count != 0) std::memcpy(bytes.data() + position, data, count);
  position += count;
  *written = static_cast<std::uint32_t>(count);
  return true;
}

// WriteFile puts bytes straight into the tree, so nothing is pending; the call only checks that
// the handle is open and gives scripts a point of failure.
bool ScriptedMachineFacts::FlushFile(FileHandle file) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  if (Enter(Call::kFlushFile, "FlushFile")) return false;
  return open_files_.count(file) != 0;
}

// Closing is logged but does not pass through Enter, so it cannot fail or shift the positions used
// by failure scripts. An unknown handle is logged and otherwise ignored.
void ScriptedMachineFacts::CloseFile(FileHandle file) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  log_.push_back("CloseFile");
  open_files_.erase(file);
}

bool ScriptedMachineFacts::CopyFile(const std::wstring& from, const std::wstring& to) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  if (Enter(Call::kCopyFile, "CopyFile " + Narrow(from) + " -> " + Narrow(to))) {
    return false;
  }
  const std::wstring from_key = Normalise(from);
  const std::wstring to_key = Normalise(to);
  const auto source = nodes_.find(from_key);
  // The source may be open for reading elsewhere, but the target must not be open at all. An
  // existing target file is overwritten, and even then its folder must accept entries.
  if (from.empty() || to.empty() || source == nodes_.end() ||
      source->second.is_directory || IsOpenForWriting(from_key) || IsOpen(to_key) ||
      !ParentAcceptsEntries(to_key)) {
    return false;
  }
  const auto target = nodes_.find(to_key);
  if (target != nodes_.end() && target->second.is_directory) return false;
  // Taken as a separate copy before the subscript below may add a node, so the assignment does not
  // lean on the source entry. Only the bytes are carried over; the marks of source and target stay
  // with their own nodes.
  const std::vector<std::uint8_t> bytes = source->second.bytes;
  nodes_[to_key].bytes = bytes;
  return true;
}

bool ScriptedMachineFacts::ReplaceFile(const std::wstring& from, const std::wstring& to) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  if (Enter(Call::kReplaceFile, "ReplaceFile " + Narrow(from) + " -> " + Narrow(to))) {
    return false;
  }
  if (from.empty() || to.empty()) return false;
  return Move(Normalise(from), Normalise(to));
}

// Common end of ReplaceFile and ReplaceFileIn, called with the mutex held. It moves files only,
// needs both ends closed, and replaces an existing target file whole, marks included.
bool ScriptedMachineFacts::Move(const std::wstring& from_key, const std::wstring& to_key) {
  const auto source = nodes_.find(from_key);
  if (from_key.empty() || to_key.empty() || source == nodes_.end() ||
      source->second.is_directory || IsOpen(from_key) || IsOpen(to_key) ||
      !ParentAcceptsEntries(to_key)) {
    return false;
  }
  const auto target = nodes_.find(to_key);
  if (target != nodes_.end() && target->second.is_directory) return false;
  // Copied out first because erasing ends the iterator's life. Erasing before storing also means
  // that a file moved onto itself is put back instead of being lost.
  Node moved = source->second;
  nodes_.erase(source);
  nodes_[to_key] = moved;
  return true;
}

bool ScriptedMachineFacts::DeleteFile(const std::wstring& path) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  if (Enter(Call::kDeleteFile, "DeleteFile " + Narrow(path))) return false;
  if (path.empty()) return false;
  return Remove(Normalise(path));
}

// Common end of DeleteFile and DeleteFileIn, called with the mutex held. Folders are refused, and
// an open file cannot be deleted, whoever holds it.
bool ScriptedMachineFacts::Remove(const std::wstring& key) {
  const auto it = nodes_.find(key);
  if (key.empty() || it == nodes_.end() || it->second.is_directory || IsOpen(key) ||
      !ParentAcceptsEntries(key)) {
    return false;
  }
  nodes_.erase(it);
  return true;
}

// ---- Inside a held folder ----

std::wstring ScriptedMachineFacts::PathIn(FolderHandle folder,
                                          const std::wstring& name) const {
  // A name must be a single component, so it cannot lead out of the held folder. A closed handle
  // or refused name gives an empty key, which OpenFolder, CreateNew, Move and Remove all reject;
  // any new caller must do the same.
  const auto it = open_folders_.find(folder);
  if (it == open_folders_.end() || name.empty() || name == L"." || name == L".." ||
      name.find_first_of(L"\\/") != std::wstring::npos) {
    return std::wstring();
  }
  return it->second + L"\\" + name;
}

bool ScriptedMachineFacts::OpenFolder(FolderHandle parent, const std::wstring& name,
                                      FolderHandle* out) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  if (Enter(Call::kOpenFolder, "OpenFolder " + Narrow(name))) return false;
  // Without a parent, the name is a full path and may lead to a link. With a parent, it is one
  // name inside that folder, and a link is refused, so a walk from handle to handle does not pass
  // through links.
  const std::wstring key = parent == kNoFolder ? Normalise(name) : PathIn(parent, name);
  const auto it = nodes_.find(key);
  if (out == nullptr || key.empty() || it == nodes_.end() || !it->second.is_directory ||
      (parent != kNoFolder && it->second.is_link)) {
    return false;
  }
  const FolderHandle handle = next_handle_++;
  open_folders_[handle] = key;
  *out = handle;
  return true;
}

void ScriptedMachineFacts::CloseFolder(FolderHandle folder) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  log_.push_back("CloseFolder");
  open_folders_.erase(folder);
}

bool ScriptedMachineFacts::CreateNewFileIn(FolderHandle folder, const std::wstring& name,
                                           FileHandle* out) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  if (Enter(Call::kCreateNewFileIn, "CreateNewFileIn " + Narrow(name))) return false;
  return CreateNew(PathIn(folder, name), out);
}

bool ScriptedMachineFacts::ReplaceFileIn(FolderHandle folder, const std::wstring& from,
                                         const std::wstring& to) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  if (Enter(Call::kReplaceFileIn, "ReplaceFileIn " + Narrow(from) + " -> " + Narrow(to))) {
    return false;
  }
  // One handle serves both names, so the file stays within its folder. If either name is refused,
  // its empty key makes Move fail before anything changes.
  return Move(PathIn(folder, from), PathIn(folder, to));
}

bool ScriptedMachineFacts::DeleteFileIn(FolderHandle folder, const std::wstring& name) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  if (Enter(Call::kDeleteFileIn, "DeleteFileIn " + Narrow(name))) return false;
  return Remove(PathIn(folder, name));
}

bool ScriptedMachineFacts::ListFolder(FolderHandle folder,
                                      std::vector<std::wstring>* names) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  if (Enter(Call::kListFolder, "ListFolder")) return false;
  const auto it = open_folders_.find(folder);
  if (names == nullptr || it == open_folders_.end()) return false;
  std::vector<std::wstring> found;
  for (const auto& [key, node] : nodes_) {
    // Picks direct children only, files and folders alike. For "C:\a", the key "C:\a\b" yields "b"
    // by cutting 4 + 1 characters, while "C:\a\b\c" has another parent and is skipped.
    if (key.size() > it->second.size() && ParentOf(key) == it->second) {
      found.push_back(key.substr(it->second.size() + 1));
    }
  }
  // The caller's list is replaced only on success and keeps its contents when the call fails.
  names->swap(found);
  return true;
}

bool ScriptedMachineFacts::GetRandomBytes(std::uint8_t* data, std::uint32_t size) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  if (Enter(Call::kGetRandomBytes, "GetRandomBytes " + std::to_string(size))) return false;
  if (data == nullptr && size != 0) return false;
  // The bytes come from a running counter that carries on between calls, so tests can predict
  // them: if it stands at 5, three bytes are 5, 6 and 7, and the next call starts at 8.
  for (std::uint32_t i = 0; i < size; ++i) data[i] = next_random_++;
  return true;
}

bool ScriptedMachineFacts::IsProcessRunning(std::uint32_t id) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  if (Enter(Call::kIsProcessRunning, "IsProcessRunning " + std::to_string(id))) return false;
  // The scripted process itself counts as running without being in the set.
  return id == process_id_ || running_processes_.count(id) != 0;
}

// ---- Registry ----

bool ScriptedMachineFacts::OpenRegistryKey(RegistryKey parent, const std::string& subkey,
                                           RegistryKey* out) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  // An empty base means the local machine root, and the subkey is then used as the whole path.
  std::string base;
  if (parent != kLocalMachineKey) {
    const auto it = open_keys_.find(parent);
    // The marker lets an attempt on a closed handle still be logged under a readable path; it is
    // refused after Enter.
    base = it == open_keys_.end() ? std::string("<closed>") : it->second;
  }
  const std::string path = Lower(base.empty() ? subkey : base + "\\" + subkey);
  if (Enter(Call::kOpenRegistryKey, "OpenRegistryKey " + path)) return false;
  if (out == nullptr || base == "<closed>") return false;
  bool exists = false;
  for (const auto& [key, values] : registry_) {
    // A key also exists when only something below it was scripted: a value under "system\setup"
    // lets "system" be opened. The added backslash keeps "sys" from matching "system".
    if (key == path || key.compare(0, path.size() + 1, path + "\\") == 0) {
      exists = true;
      break;
    }
  }
  if (!exists) return false;
  RegistryKey handle = next_handle_++;
  open_keys_[handle] = path;
  *out = handle;
  return true;
}

bool ScriptedMachineFacts::QueryRegistryValue(RegistryKey key, const std::string& name,
                                              std::uint8_t* data, std::uint32_t* size) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  if (Enter(Call::kQueryRegistryValue, "QueryRegistryValue " + name)) return false;
  const auto open = open_keys_.find(key);
  if (data == nullptr || size == nullptr || open == open_keys_.end()) return false;
  const auto values = registry_.find(open->second);
  // A key that was opened only because a deeper one exists has no entry of its own, so its values
  // cannot be found.
  if (values == registry_.end()) return false;
  const auto value = values->second.find(Lower(name));
  // On entry *size is the room in the buffer. A value that does not fit fails as a whole, and
  // neither the buffer nor *size is changed; an exact fit succeeds.
  if (value == values->second.end() || value->second.size() > *size) return false;
  if (!value->second.empty()) std::memcpy(data, value->second.data(), value->second.size());
  *size = static_cast<std::uint32_t>(value->second.size());
  return true;
}

void ScriptedMachineFacts::CloseRegistryKey(RegistryKey key) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  log_.push_back("CloseRegistryKey");
  open_keys_.erase(key);
}

// ---- Adapter table ----

bool ScriptedMachineFacts::GetSystemDirectory(std::wstring* path) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  if (Enter(Call::kGetSystemDirectory, "GetSystemDirectory")) return false;
  if (path == nullptr || system_directory_.empty()) return false;
  *path = system_directory_;
  return true;
}

bool ScriptedMachineFacts::LoadLibrary(const std::wstring& path, LibraryHandle* out) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  if (Enter(Call::kLoadLibrary, "LoadLibrary " + Narrow(path))) return false;
  // Unless a set was scripted, one path loads: iphlpapi.dll given by its full path in the system
  // directory. A bare file name or different letter case does not match.
  bool loadable = false;
  if (libraries_scripted_) {
    loadable = loadable_libraries_.count(path) != 0;
  } else if (!system_directory_.empty()) {
    std::wstring expected = system_directory_;
    // The separator is added only where it is lacking, so the directory may be scripted with or
    // without it.
    if (expected.back() != L'\\') expected += L'\\';
    loadable = path == expected + L"iphlpapi.dll";
  }
  if (out == nullptr || !loadable) return false;
  const LibraryHandle handle = next_handle_++;
  // Each load gets a fresh handle, even for the same path, so each one needs its own FreeLibrary
  // before LoadedLibraryCount returns to 0.
  loaded_libraries_.insert(handle);
  *out = handle;
  return true;
}

// The library handle itself serves as the procedure handle. CallGetAdaptersInfo can therefore
// check that the library is still loaded, and a call made after FreeLibrary fails.
bool ScriptedMachineFacts::FindProcedure(LibraryHandle library, const std::string& name,
                                         ProcedureHandle* out) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  if (Enter(Call::kFindProcedure, "FindProcedure " + name)) return false;
  if (out == nullptr || loaded_libraries_.count(library) == 0 ||
      name != "GetAdaptersInfo" || adapters_info_missing_) {
    return false;
  }
  *out = library;
  return true;
}

bool ScriptedMachineFacts::CallGetAdaptersInfo(ProcedureHandle procedure,
                                               std::uint8_t* buffer, std::uint32_t* size) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  // A null size is logged as 0, since the log line is built before the arguments are checked.
  if (Enter(Call::kCallGetAdaptersInfo,
            "CallGetAdaptersInfo " + std::to_string(size == nullptr ? 0 : *size))) {
    return false;
  }
  if (buffer == nullptr || size == nullptr || loaded_libraries_.count(procedure) == 0 ||
      adapters_.empty()) {
    return false;  // ERROR_NO_DATA for an empty table
  }
  const std::size_t count = adapters_.size();
  // The whole table has to fit: 3 adapters at a stride of 640 need 1920 bytes. With less room
  // nothing is written to the buffer.
  const std::size_t needed = count * adapter_stride_;
  if (*size < needed) return false;  // ERROR_BUFFER_OVERFLOW
  // Clearing first leaves the unset fields at zero and supplies the terminator for names copied
  // without one.
  std::memset(buffer, 0, needed);
  // GetAdaptersInfo puts the head of the list at the buffer's start, where callers
  // begin their walk; reversing places only the records after it backwards.
  auto slot_of = [&](std::size_t i) {
    // With 4 adapters reversed, records 0, 1, 2, 3 go to slots 0, 3, 2, 1. The links still run in
    // the scripted order, so a caller that follows them sees no difference, while one that assumes
    // neighbouring records does.
    return (adapters_reversed_ && i != 0 ? count - i : i) * adapter_stride_;
  };
  for (std::size_t i = 0; i < count; ++i) {
    std::uint8_t* record = buffer + slot_of(i);
    const Adapter& a = adapters_[i];
    std::uint32_t next = 0;
    if (i + 1 < count) {
      // The field is 32 bits wide, so only the low half of a 64-bit address fits. Such a caller
      // has to work out the record's place relative to its own buffer. The last record keeps 0,
      // which ends the list.
      next = static_cast<std::uint32_t>(
          reinterpret_cast<std::uintptr_t>(buffer + slot_of(i + 1)) & 0xFFFFFFFFu);
    }
    PutLe32(record, next);
    PutLe32(record + 4, static_cast<std::uint32_t>(i + 1));  // ComboIndex
    // Copies at most 259 characters, so the last byte of the field stays zero and ends the name.
    std::memcpy(record + kAdapterNameAt, a.name.data(),
                std::min(a.name.size(), kAdapterNameBytes - 1));
    static const char kDescription[] = "Scripted adapter";
    std::memcpy(record + kDescriptionAt, kDescription, sizeof kDescription);
    PutLe32(record + kAddressLengthAt, 6);
    std::memcpy(record + kAddressAt, a.address.data(), 6);
    PutLe32(record + kIndexAt, static_cast<std::uint32_t>(i + 1));
    PutLe32(record + kTypeAt, a.type);
  }
  return true;
}

// Procedure handles taken from this library stop working as well, since they are the same value.
void ScriptedMachineFacts::FreeLibrary(LibraryHandle library) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  log_.push_back("FreeLibrary");
  loaded_libraries_.erase(library);
}

// ---- NetBIOS ----

std::uint8_t ScriptedMachineFacts::Netbios(std::uint8_t* control_block,
                                           std::uint8_t* buffer) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  // Without a control block there is no command to log and nowhere to store a result, so this case
  // returns before Enter and is not counted.
  if (control_block == nullptr) return kNetbiosBadCommand;
  // The block is read by byte offset in the 32-bit NCB layout: command at 0, result at 1, length
  // at 8, call name at 10 and adapter number at 48. The data buffer comes as a separate argument
  // and not from the block's own pointer field.
  const std::uint8_t command = control_block[0];
  const std::uint8_t lana = control_block[48];
  // The length is stored low byte first: 0x58 and 0x02 make 600.
  const std::uint32_t length =
      static_cast<std::uint32_t>(control_block[8] | (control_block[9] << 8));
  std::string line = "Netbios " + Hex8(command);
  // An enumeration concerns no single adapter, so its log line leaves the number out.
  if (command != kNcbEnum) line += " lana " + std::to_string(lana);
  std::uint8_t result = 0;
  if (Enter(Call::kNetbios, line)) {
    result = 0x40;  // NRC_SYSTEM
  } else if (command == kNcbEnum) {
    result = netbios_enum_result_;
    if (result == 0 && buffer != nullptr && length >= 1) {
      // The first byte holds the count, so a length of 3 has room for 2 numbers even if 5 adapters
      // are scripted. A null buffer or zero length skips the copy but keeps the success code.
      const std::size_t n = std::min<std::size_t>(netbios_adapters_.size(), length - 1);
      buffer[0] = static_cast<std::uint8_t>(n);
      for (std::size_t i = 0; i < n; ++i) buffer[1 + i] = netbios_adapters_[i].first;
    }
  } else if (command == kNcbReset || command == kNcbAstat) {
    const NetbiosAdapter* adapter = nullptr;
    for (const auto& [number, answer] : netbios_adapters_) {
      // The search does not stop at a match, so if a number was scripted twice, the later entry
      // answers.
      if (number == lana) adapter = &answer;
    }
    if (adapter == nullptr) {
      result = kNetbiosInvalidAdapter;
    } else if (command == kNcbReset) {
      result = adapter->reset_result;
    } else {
      // The remaining 15 bytes are zero. The call name must match all 16, so a "*" padded with
      // spaces gets the name error.
      static const std::uint8_t kLocalName[16] = {'*'};
      if (std::memcmp(control_block + 10, kLocalName, 16) != 0) {
        result = kNetbiosNameError;
      } else {
        result = adapter->status_result;
        if (result == 0 && buffer != nullptr) {
          // Clears as much as the caller claims to have, so the buffer must really be that long;
          // the address then goes to the front, cut short if fewer than 6 bytes fit.
          std::memset(buffer, 0, length);
          std::memcpy(buffer, adapter->address.data(), std::min<std::size_t>(6, length));
        }
      }
    }
  } else {
    result = kNetbiosBadCommand;
  }
  // The result goes into the block as well as back to the caller, so code that reads either one
  // sees the same answer, injected failures included.
  control_block[1] = result;  // ncb_retcode
  return result;
}

// ---- Devices ----

bool ScriptedMachineFacts::OpenDevice(const std::wstring& path, DeviceAccess access,
                                      std::uint32_t share, DeviceHandle* out) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  const bool injected = Enter(Call::kOpenDevice, "OpenDevice " + Narrow(path));
  const bool opens = !injected && out != nullptr && devices_.count(path) != 0;
  // Refused and injected attempts are recorded too, with the outcome in the last field, so tests
  // can check which access and share modes were tried.
  device_opens_.push_back(DeviceOpen{path, access, share, opens});
  if (!opens) return false;
  const DeviceHandle handle = next_handle_++;
  open_devices_[handle] = path;
  *out = handle;
  return true;
}

bool ScriptedMachineFacts::DeviceIoControl(DeviceHandle device, std::uint32_t code,
                                           const std::uint8_t* in, std::uint32_t in_size,
                                           std::uint8_t* out, std::uint32_t out_size,
                                           std::uint32_t* returned) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  const auto open = open_devices_.find(device);
  // A request on a closed or unknown handle is recorded under an empty path and refused further
  // down.
  const std::wstring path = open == open_devices_.end() ? std::wstring() : open->second;
  DeviceRequest request{path, code, {}, out_size};
  if (in != nullptr) request.request.assign(in, in + in_size);
  // Recorded before Enter, so DeviceRequests also shows requests that are then made to fail.
  device_requests_.push_back(request);
  if (Enter(Call::kDeviceIoControl, "DeviceIoControl " + Narrow(path) + " " + Hex8(code))) {
    return false;
  }
  if (open == open_devices_.end() || returned == nullptr) return false;
  Device& scripted = devices_[path];
  std::vector<std::uint8_t> reply;
  bool succeeds = false;
  const auto handler = scripted.handlers.find(code);
  if (handler != scripted.handlers.end()) {
    // The handler runs with the mutex held: it may call back into this object on the same thread,
    // while other threads wait until it returns.
    succeeds = handler->second(request.request, out_size, &reply);
  } else {
    const auto fixed = scripted.replies.find(code);
    if (fixed != scripted.replies.end()) {
      succeeds = fixed->second.succeeds;
      reply = fixed->second.bytes;
    }
  }
  if (!succeeds) return false;
  // A reply that is too long is cut and still succeeds: 8 bytes into a buffer of 4 gives 4 copied
  // and 4 returned. A null buffer gives 0.
  const std::size_t count = out == nullptr ? 0 : std::min<std::size_t>(reply.size(), out_size);
  if (count != 0) std::memcpy(out, reply.data(), count);
  *returned = static_cast<std::uint32_t>(count);
  return true;
}

void ScriptedMachineFacts::CloseDevice(DeviceHandle device) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  log_.push_back("CloseDevice");
  open_devices_.erase(device);
}

// ---- Override ----

ScopedFactsOverride::ScopedFactsOverride(MachineFacts& facts)
    : previous_(ExchangeFactsForTesting(&facts)) {}

// Puts back what was installed before, so nested overrides must end in reverse order of creation.
// The facts object has to outlive the override, which passes on only its address.
ScopedFactsOverride::~ScopedFactsOverride() { ExchangeFactsForTesting(previous_); }

}  // namespace tarvo::platform
