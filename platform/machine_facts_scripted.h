// The scripted machine-facts backend, for tests only (target tarvo_platform_scripted).
//
// A test sets up the machine it needs: the OS version and WOW64 answers, special
// folders and files in an in-memory file tree (Windows notation, for example
// L"C:\\ProgramData"; nothing touches the real disk), registry keys and values, an
// adapter table, NetBIOS answers per adapter number and device replies per path and
// control code. Any call can be made to fail on demand, also on its Nth use, and
// every call is written to a log the test can read.
//
// ScopedFactsOverride installs any MachineFacts as Facts() for its scope.
//
// Thread safety: all members may be called from several threads at once; the script
// should be set up before the code under test runs.
#ifndef TARVO_PLATFORM_MACHINE_FACTS_SCRIPTED_H_
#define TARVO_PLATFORM_MACHINE_FACTS_SCRIPTED_H_

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "platform/machine_facts.h"

namespace tarvo::platform {

class ScriptedMachineFacts : public MachineFacts {
 public:
  // The calls of the interface, for failure injection and counting.
  enum class Call {
    kGetVersionEx,
    kIsWow64Process,
    kGetSpecialFolderPath,
    kGetPathStatus,
    kFindFile,
    kCreateDirectory,
    kOpenFileForRead,
    kCreateNewFileForWrite,
    kGetFileSize,
    kReadFile,
    kWriteFile,
    kFlushFile,
    kCopyFile,
    kReplaceFile,
    kDeleteFile,
    kOpenFolder,
    kCreateNewFileIn,
    kReplaceFileIn,
    kDeleteFileIn,
    kListFolder,
    kGetRandomBytes,
    kIsProcessRunning,
    kOpenRegistryKey,
    kQueryRegistryValue,
    kGetSystemDirectory,
    kLoadLibrary,
    kFindProcedure,
    kCallGetAdaptersInfo,
    kNetbios,
    kOpenDevice,
    kDeviceIoControl,
  };

  // How an injected fault shows: the call fails, or (ReadFile and WriteFile only)
  // it succeeds having moved only half of the bytes asked for.
  enum class Fault { kFail, kShort };

  // One adapter of the table.
  struct Adapter {
    std::string name;  // AdapterName, for example "{GUID}"; cut at 259 bytes
    std::array<std::uint8_t, 6> address{};
    std::uint32_t type = 6;  // 6 Ethernet, 23 PPP, 71 wireless, ...
  };

  // What NetBIOS answers for one LAN adapter number.
  struct NetbiosAdapter {
    std::uint8_t reset_result = 0;   // NCBRESET return code
    std::uint8_t status_result = 0;  // NCBASTAT return code
    std::array<std::uint8_t, 6> address{};
  };

  // One fixed answer of a device to one control code.
  struct DeviceReply {
    bool succeeds = true;
    std::vector<std::uint8_t> bytes;  // copied to the reply buffer, cut to its size
  };

  // A device answer computed from the request (for example by drive number or
  // command). Gets the request bytes and the reply buffer size; fills *reply and
  // returns whether the call succeeds.
  using DeviceHandler = std::function<bool(const std::vector<std::uint8_t>& request,
                                           std::uint32_t reply_size,
                                           std::vector<std::uint8_t>* reply)>;

  // One DeviceIoControl as it arrived.
  struct DeviceRequest {
    std::wstring path;
    std::uint32_t code = 0;
    std::vector<std::uint8_t> request;
    std::uint32_t reply_size = 0;
  };

  // One device open as it arrived.
  struct DeviceOpen {
    std::wstring path;
    DeviceAccess access = DeviceAccess::kReadWrite;
    std::uint32_t share = 0;
    bool succeeded = false;
  };

  // A machine with Windows 7 (6.1, NT family), no WOW64, a system directory
  // C:\Windows\system32 holding iphlpapi.dll with GetAdaptersInfo, an empty adapter
  // table, no registry keys, no NetBIOS adapters, no devices, and the two special
  // folders C:\ProgramData and C:\Users\tester\AppData\Roaming (made on first use).
  ScriptedMachineFacts();
  ~ScriptedMachineFacts() override;

  ScriptedMachineFacts(const ScriptedMachineFacts&) = delete;
  ScriptedMachineFacts& operator=(const ScriptedMachineFacts&) = delete;

  // ---- Script: OS version and bitness ----
  void SetOsVersion(const OsVersion& version);
  // GetVersionEx with this structure size fails (or succeeds again).
  void SetVersionExFails(std::uint32_t structure_size, bool fails = true);
  // IsWow64Process reports `value` (0 or 1 on real machines).
  void SetWow64Value(std::int32_t value);
  // IsWow64Process is not exported by kernel32 (a pre-XP machine).
  void SetWow64Missing();
  // IsWow64Process is there but the call fails.
  void SetWow64Fails();
  void SetProcessId(std::uint32_t id);
  // Processes that IsProcessRunning reports as running besides this one.
  void SetRunningProcesses(const std::set<std::uint32_t>& ids);

  // ---- Script: folders and files (in memory) ----
  // The special folder's path; an empty path makes the query fail.
  void SetSpecialFolder(SpecialFolder folder, const std::wstring& path);
  // Creates a directory and every missing parent (C:\a\b makes C:, C:\a, C:\a\b).
  void AddDirectory(const std::wstring& path);
  // Creates or replaces a file (its parent folders are made as needed).
  void PutFile(const std::wstring& path, const std::vector<std::uint8_t>& bytes);
  // Marks an existing file or directory as a reparse point (junction or symbolic
  // link); it keeps its content and kind.
  void MarkReparsePoint(const std::wstring& path);
  // Makes a directory refuse new entries (CreateDirectory, file creation, copies and
  // replacements into it fail), as an access-denied folder does.
  void MakeReadOnly(const std::wstring& directory);
  // Holds the file open as another process would: for reading (others may still
  // read) or for writing (sharing nothing). Returns a token for ReleaseFile.
  int HoldFile(const std::wstring& path, bool for_writing);
  void ReleaseFile(int token);

  bool HasFile(const std::wstring& path) const;
  bool HasDirectory(const std::wstring& path) const;
  std::vector<std::uint8_t> FileBytes(const std::wstring& path) const;
  // Every file path in the tree, sorted; stray temporary files show up here.
  std::vector<std::wstring> Files() const;
  // Files and devices still open by the code under test (not by HoldFile).
  int OpenHandleCount() const;

  // ---- Script: registry ----
  // Adds a value under a key path below HKEY_LOCAL_MACHINE
  // ("System\\CurrentControlSet\\..."); the key and its parents come into being.
  void SetRegistryValue(const std::string& key_path, const std::string& name,
                        const std::vector<std::uint8_t>& bytes);
  // Adds a key without values.
  void AddRegistryKey(const std::string& key_path);
  int OpenRegistryKeyCount() const;

  // ---- Script: adapter table ----
  void SetSystemDirectory(const std::wstring& path);  // empty: the call fails
  // Paths that LoadLibrary accepts; by default the system directory's iphlpapi.dll.
  void SetLoadableLibraries(const std::set<std::wstring>& paths);
  void SetGetAdaptersInfoMissing(bool missing = true);
  void SetAdapters(const std::vector<Adapter>& adapters);
  // Distance between records in the buffer: 640 under Wine, 648 with the MSVC
  // layout. Records are linked by their Next field in any case.
  void SetAdapterRecordStride(std::uint32_t bytes);
  // Places the records after the first in the buffer in reverse order (the first
  // stays at the buffer's start, as the list head; the links keep the list order),
  // so that only a walk along the links finds them in order.
  void SetAdapterRecordsReversed(bool reversed = true);
  int LoadedLibraryCount() const;  // loaded and not yet freed

  // ---- Script: NetBIOS ----
  void SetNetbiosEnumResult(std::uint8_t result);  // 0 by default
  // LAN adapter numbers in enumeration order, with their answers.
  void SetNetbiosAdapters(
      const std::vector<std::pair<std::uint8_t, NetbiosAdapter>>& adapters);

  // ---- Script: devices ----
  // A device that opens; without replies every control code fails.
  void AddDevice(const std::wstring& path);
  void SetDeviceReply(const std::wstring& path, std::uint32_t code,
                      const DeviceReply& reply);
  void SetDeviceHandler(const std::wstring& path, std::uint32_t code,
                        DeviceHandler handler);
  std::vector<DeviceOpen> DeviceOpens() const;
  std::vector<DeviceRequest> DeviceRequests() const;

  // ---- Failures on demand ----
  // Call `call` fails from its `nth` use on (0 is the next use), `times` uses in a row
  // (-1: for good).
  void FailCall(Call call, int nth = 0, int times = -1, Fault fault = Fault::kFail);
  // The Nth call of the interface, whatever it is, fails (one time); -1 disarms.
  // With CallCount() a test walks every failure point of an operation.
  void FailNthCallOfAny(int nth);
  void ClearFailures();
  // Calls made so far: all of them, or of one kind.
  int CallCount() const;
  int CallCount(Call call) const;

  // ---- Log ----
  // One line per call, for example "LoadLibrary C:\Windows\system32\iphlpapi.dll",
  // "Netbios 0x32 lana 3", "OpenRegistryKey <key>\{GUID}\Connection".
  std::vector<std::string> Log() const;
  void ClearLog();

  // ---- MachineFacts ----
  bool GetVersionEx(std::uint32_t structure_size, OsVersion* out) override;
  bool IsWow64Process(std::int32_t* wow64) override;
  std::uint32_t GetCurrentProcessId() override;
  bool GetSpecialFolderPath(SpecialFolder folder, std::wstring* path) override;
  bool GetPathStatus(const std::wstring& path, PathStatus* out) override;
  bool FindFile(const std::wstring& path) override;
  bool CreateDirectory(const std::wstring& path) override;
  bool OpenFileForRead(const std::wstring& path, FileHandle* out) override;
  bool CreateNewFileForWrite(const std::wstring& path, FileHandle* out) override;
  bool GetFileSize(FileHandle file, std::uint64_t* size) override;
  bool ReadFile(FileHandle file, std::uint8_t* data, std::uint32_t size,
                std::uint32_t* read) override;
  bool WriteFile(FileHandle file, const std::uint8_t* data, std::uint32_t size,
                 std::uint32_t* written) override;
  bool FlushFile(FileHandle file) override;
  void CloseFile(FileHandle file) override;
  bool CopyFile(const std::wstring& from, const std::wstring& to) override;
  bool ReplaceFile(const std::wstring& from, const std::wstring& to) override;
  bool DeleteFile(const std::wstring& path) override;
  bool OpenFolder(FolderHandle parent, const std::wstring& name,
                  FolderHandle* out) override;
  void CloseFolder(FolderHandle folder) override;
  bool CreateNewFileIn(FolderHandle folder, const std::wstring& name,
                       FileHandle* out) override;
  bool ReplaceFileIn(FolderHandle folder, const std::wstring& from,
                     const std::wstring& to) override;
  bool DeleteFileIn(FolderHandle folder, const std::wstring& name) override;
  bool ListFolder(FolderHandle folder, std::vector<std::wstring>* names) override;
  bool GetRandomBytes(std::uint8_t* data, std::uint32_t size) override;
  bool IsProcessRunning(std::uint32_t id) override;
  bool OpenRegistryKey(RegistryKey parent, const std::string& subkey,
                       RegistryKey* out) override;
  bool QueryRegistryValue(RegistryKey key, const std::string& name, std::uint8_t* data,
                          std::uint32_t* size) override;
  void CloseRegistryKey(RegistryKey key) override;
  bool GetSystemDirectory(std::wstring* path) override;
  bool LoadLibrary(const std::wstring& path, LibraryHandle* out) override;
  bool FindProcedure(LibraryHandle library, const std::string& name,
                     ProcedureHandle* out) override;
  bool CallGetAdaptersInfo(ProcedureHandle procedure, std::uint8_t* buffer,
                           std::uint32_t* size) override;
  void FreeLibrary(LibraryHandle library) override;
  std::uint8_t Netbios(std::uint8_t* control_block, std::uint8_t* buffer) override;
  bool OpenDevice(const std::wstring& path, DeviceAccess access, std::uint32_t share,
                  DeviceHandle* out) override;
  bool DeviceIoControl(DeviceHandle device, std::uint32_t code, const std::uint8_t* in,
                       std::uint32_t in_size, std::uint8_t* out, std::uint32_t out_size,
                       std::uint32_t* returned) override;
  void CloseDevice(DeviceHandle device) override;

 private:
  struct Node {
    bool is_directory = false;
    bool is_link = false;
    bool read_only = false;
    std::vector<std::uint8_t> bytes;
  };
  struct OpenFile {
    std::wstring key;
    bool for_writing = false;
    std::size_t position = 0;
  };
  struct Injection {
    int nth = 0;
    int times = -1;
    Fault fault = Fault::kFail;
  };
  struct Device {
    std::map<std::uint32_t, DeviceReply> replies;
    std::map<std::uint32_t, DeviceHandler> handlers;
  };

  // Counts the call, logs `line`, and tells whether it is to fail (and how).
  bool Enter(Call call, const std::string& line, Fault* fault = nullptr);
  bool ParentAcceptsEntries(const std::wstring& key) const;
  bool IsOpen(const std::wstring& key) const;
  bool IsOpenForWriting(const std::wstring& key) const;
  // The bodies of the path calls, shared with the calls inside a held folder.
  bool CreateNew(const std::wstring& key, FileHandle* out);
  bool Move(const std::wstring& from_key, const std::wstring& to_key);
  bool Remove(const std::wstring& key);
  // The path of `name` inside a held folder; empty when either is unusable.
  std::wstring PathIn(FolderHandle folder, const std::wstring& name) const;

  mutable std::recursive_mutex mutex_;

  OsVersion version_{6, 1, 2};
  std::set<std::uint32_t> failing_version_sizes_;
  enum class Wow64 { kValue, kMissing, kFails } wow64_ = Wow64::kValue;
  std::int32_t wow64_value_ = 0;
  std::uint32_t process_id_ = 0x1234;

  std::map<SpecialFolder, std::wstring> special_folders_;
  std::map<std::wstring, Node> nodes_;  // by normalised path
  std::map<FileHandle, OpenFile> open_files_;
  std::map<FolderHandle, std::wstring> open_folders_;
  std::set<std::uint32_t> running_processes_;
  std::uint8_t next_random_ = 0;
  std::map<int, OpenFile> held_files_;
  FileHandle next_handle_ = 0x100;
  int next_hold_token_ = 1;

  std::map<std::string, std::map<std::string, std::vector<std::uint8_t>>> registry_;
  std::map<RegistryKey, std::string> open_keys_;

  std::wstring system_directory_;
  std::set<std::wstring> loadable_libraries_;
  bool libraries_scripted_ = false;
  bool adapters_info_missing_ = false;
  std::vector<Adapter> adapters_;
  std::uint32_t adapter_stride_ = 640;
  bool adapters_reversed_ = false;
  std::set<LibraryHandle> loaded_libraries_;

  std::uint8_t netbios_enum_result_ = 0;
  std::vector<std::pair<std::uint8_t, NetbiosAdapter>> netbios_adapters_;

  std::map<std::wstring, Device> devices_;
  std::map<DeviceHandle, std::wstring> open_devices_;
  std::vector<DeviceOpen> device_opens_;
  std::vector<DeviceRequest> device_requests_;

  std::map<Call, Injection> injections_;
  std::map<Call, int> call_counts_;
  int total_calls_ = 0;
  int fail_nth_any_ = -1;
  std::vector<std::string> log_;
};

// Installs `facts` as Facts() for the lifetime of this object and puts the previous
// backend back on destruction. `facts` must outlive the override. Overrides nest;
// they are meant to be made and dropped on one thread while no other thread uses
// Facts().
class ScopedFactsOverride {
 public:
  explicit ScopedFactsOverride(MachineFacts& facts);
  ~ScopedFactsOverride();

  ScopedFactsOverride(const ScopedFactsOverride&) = delete;
  ScopedFactsOverride& operator=(const ScopedFactsOverride&) = delete;

 private:
  MachineFacts* previous_;
};

}  // namespace tarvo::platform

#endif  // TARVO_PLATFORM_MACHINE_FACTS_SCRIPTED_H_
