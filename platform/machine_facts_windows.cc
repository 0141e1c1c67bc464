// The Windows backend of the machine-facts seam: each call is the Win32 call its
// contract names, with the flags, sizes, access and sharing given there.
//
// The backend keeps no state of its own, so every call may run on several threads at
// once. Handles cross the seam as their numeric values. Out-parameters are written
// only after the OS call succeeded, from locals, so a failing call (which may leave
// its own output half-written) never reaches the caller's variables.
#define WIN32_LEAN_AND_MEAN
#define NOMINMAX
#include <windows.h>
// The IP helper and NetBIOS declarations that the lean <windows.h> leaves out.
// iphlpapi.h is only for the GetAdaptersInfo signature: the library is loaded at run
// time, never linked.
#include <iphlpapi.h>
#include <nb30.h>

// <windows.h> maps these names to their ...W or ...A form; the interface uses the
// plain names, and the body below calls the suffixed functions explicitly.
#undef CopyFile
#undef CreateDirectory
#undef DeleteFile
#undef GetSystemDirectory
#undef GetVersionEx
#undef LoadLibrary
#undef ReplaceFile

#include <algorithm>
#include <cstring>
#include <cwchar>
#include <memory>
#include <new>
#include <string>
#include <utility>
#include <vector>

#include "platform/machine_facts.h"
#include "platform/machine_facts_os.h"
#include "platform/machine_facts_testing.h"
#include "platform/seam_layouts_windows.h"
#include "platform/system_library.h"

// RtlGenRandom, exported by advapi32 under this name; no header declares it as such.
extern "C" BOOLEAN NTAPI SystemFunction036(PVOID buffer, ULONG length);

namespace tarvo::platform {
namespace {

using GetAdaptersInfoFunction = DWORD(WINAPI*)(PIP_ADAPTER_INFO, PULONG);
using IsWow64ProcessFunction = BOOL(WINAPI*)(HANDLE, PBOOL);

// The 64-byte control block as the seam carries it (the 32-bit NCB layout).
constexpr std::size_t kNcbBytes = 64;
constexpr std::size_t kNcbCommand = 0;
constexpr std::size_t kNcbRetcode = 1;
constexpr std::size_t kNcbLsn = 2;
constexpr std::size_t kNcbNum = 3;
constexpr std::size_t kNcbBuffer = 4;
constexpr std::size_t kNcbLength = 8;
constexpr std::size_t kNcbCallname = 10;
constexpr std::size_t kNcbName = 26;
constexpr std::size_t kNcbRto = 42;
constexpr std::size_t kNcbSto = 43;
constexpr std::size_t kNcbPost = 44;
constexpr std::size_t kNcbLanaNum = 48;
constexpr std::size_t kNcbCmdCplt = 49;
constexpr std::size_t kNcbReserve = 50;
constexpr std::size_t kNcbReserveBytes = 10;
constexpr std::size_t kNcbEvent = 60;
static_assert(kNcbEvent + 4 == kNcbBytes, "control block layout");
static_assert(sizeof(NCB::ncb_callname) == 16 && sizeof(NCB::ncb_name) == 16,
              "NetBIOS names are 16 bytes");
static_assert(sizeof(NCB::ncb_reserve) >= kNcbReserveBytes, "control block reserve");

// Return codes of Netbios for requests the backend refuses before the call.
constexpr std::uint8_t kNetbiosBadLength = NRC_BUFLEN;
constexpr std::uint8_t kNetbiosBadCommand = NRC_ILLCMD;

void PutLe16(std::uint8_t* at, std::uint16_t value) {
  at[0] = static_cast<std::uint8_t>(value & 0xFFu);
  at[1] = static_cast<std::uint8_t>(value >> 8);
}

void PutLe32(std::uint8_t* at, std::uint32_t value) {
  for (int i = 0; i < 4; ++i) at[i] = static_cast<std::uint8_t>(value >> (8 * i));
}

std::uint16_t GetLe16(const std::uint8_t* at) {
  return static_cast<std::uint16_t>(at[0] | (at[1] << 8));
}

std::uint32_t GetLe32(const std::uint8_t* at) {
  return static_cast<std::uint32_t>(at[0]) | (static_cast<std::uint32_t>(at[1]) << 8) |
         (static_cast<std::uint32_t>(at[2]) << 16) |
         (static_cast<std::uint32_t>(at[3]) << 24);
}

// A path the OS can be given. The Win32 calls take NUL-terminated texts, so a path
// holding a NUL would silently name its own prefix instead: such paths, and empty
// ones, are refused.
bool IsUsablePath(const std::wstring& path) {
  return !path.empty() && path.find(L'\0') == std::wstring::npos;
}

bool IsUsableName(const std::string& name) {
  return name.find('\0') == std::string::npos;
}

HANDLE ToHandle(std::uintptr_t handle) { return reinterpret_cast<HANDLE>(handle); }
std::uintptr_t FromHandle(HANDLE handle) { return reinterpret_cast<std::uintptr_t>(handle); }

HKEY ToKey(RegistryKey key) {
  return key == kLocalMachineKey ? HKEY_LOCAL_MACHINE : reinterpret_cast<HKEY>(key);
}

// Owns a kernel handle (file, folder, device) and closes it on every way out.
class ScopedKernelHandle {
 public:
  explicit ScopedKernelHandle(HANDLE handle) : handle_(handle) {}
  ~ScopedKernelHandle() {
    if (handle_ != INVALID_HANDLE_VALUE && handle_ != nullptr) ::CloseHandle(handle_);
  }
  ScopedKernelHandle(const ScopedKernelHandle&) = delete;
  ScopedKernelHandle& operator=(const ScopedKernelHandle&) = delete;

  HANDLE get() const { return handle_; }
  bool valid() const { return handle_ != INVALID_HANDLE_VALUE && handle_ != nullptr; }
  // Hands the handle over to the caller, who closes it from now on.
  HANDLE release() {
    const HANDLE handle = handle_;
    handle_ = INVALID_HANDLE_VALUE;
    return handle;
  }

 private:
  HANDLE handle_;
};

// Owns a directory search handle (FindFirstFileW) and closes it on every way out.
class ScopedFindHandle {
 public:
  explicit ScopedFindHandle(HANDLE handle) : handle_(handle) {}
  ~ScopedFindHandle() {
    if (handle_ != INVALID_HANDLE_VALUE) ::FindClose(handle_);
  }
  ScopedFindHandle(const ScopedFindHandle&) = delete;
  ScopedFindHandle& operator=(const ScopedFindHandle&) = delete;

  HANDLE get() const { return handle_; }
  bool valid() const { return handle_ != INVALID_HANDLE_VALUE; }

 private:
  HANDLE handle_;
};

// One component of a path: what a name inside a held folder must be.
bool IsPlainName(const std::wstring& name) {
  return IsUsablePath(name) && name != L"." && name != L".." &&
         name.find_first_of(L"\\/:") == std::wstring::npos;
}

// The path the system resolved an open handle to, in the plain notation ("C:\x",
// "\\server\share\x"), or empty.
std::wstring FinalPathOf(HANDLE handle) {
  std::wstring buffer(MAX_PATH, L'\0');
  for (int attempt = 0; attempt < 3; ++attempt) {
    const DWORD capacity = static_cast<DWORD>(buffer.size());
    const DWORD length = ::GetFinalPathNameByHandleW(handle, &buffer[0], capacity,
                                                     FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
    if (length == 0) return std::wstring();
    if (length < capacity) {
      buffer.resize(length);
      if (buffer.compare(0, 8, L"\\\\?\\UNC\\") == 0) return L"\\" + buffer.substr(7);
      if (buffer.compare(0, 4, L"\\\\?\\") == 0) return buffer.substr(4);
      return buffer;
    }
    buffer.assign(length, L'\0');  // too small: `length` counts the NUL too
  }
  return std::wstring();
}

bool SamePath(const std::wstring& a, const std::wstring& b) {
  return ::CompareStringOrdinal(a.c_str(), static_cast<int>(a.size()), b.c_str(),
                                static_cast<int>(b.size()), TRUE) == CSTR_EQUAL;
}

// The handle names exactly `meant` and is no reparse point: a junction or link on
// the entry itself shows in its attributes (or, where the system follows it anyway,
// in its final path), one on the way there in the final path.
bool IsExactly(HANDLE handle, const std::wstring& meant, bool directory) {
  BY_HANDLE_FILE_INFORMATION info;
  if (!::GetFileInformationByHandle(handle, &info)) return false;
  if ((info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) return false;
  if (((info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) != directory) return false;
  const std::wstring final_path = FinalPathOf(handle);
  return !final_path.empty() && SamePath(final_path, meant);
}

// The two folders where the system records them and the shell itself reads them:
// the machine's ProgramData in the profile list (REG_EXPAND_SZ
// "%SystemDrive%\ProgramData"), the user's roaming application data among the user's
// shell folders ("%USERPROFILE%\AppData\Roaming", or wherever the folder was
// redirected). Read here rather than through shell32, which would bring user32,
// gdi32 and shlwapi into every host, and which a process barred from the window
// system cannot load at all. False when the value is missing, empty or longer than
// the shell's own call would give.
bool FolderFromRegistry(SpecialFolder folder, std::wstring* out) {
  const bool common = folder == SpecialFolder::kCommonAppData;
  const HKEY root = common ? HKEY_LOCAL_MACHINE : HKEY_CURRENT_USER;
  const wchar_t* key =
      common ? L"SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\ProfileList"
             : L"Software\\Microsoft\\Windows\\CurrentVersion\\Explorer\\User Shell Folders";
  const wchar_t* value = common ? L"ProgramData" : L"AppData";
  HKEY opened = nullptr;
  // The profile list is one for the machine; a 32-bit process reads the same one.
  if (::RegOpenKeyExW(root, key, 0, KEY_QUERY_VALUE | (common ? KEY_WOW64_64KEY : 0), &opened) !=
      ERROR_SUCCESS) {
    return false;
  }
  wchar_t buffer[MAX_PATH] = {};
  DWORD size = sizeof buffer;
  // RRF_RT_REG_SZ takes a REG_EXPAND_SZ value too, with its variables expanded.
  const LSTATUS status =
      ::RegGetValueW(opened, nullptr, value, RRF_RT_REG_SZ, nullptr, buffer, &size);
  ::RegCloseKey(opened);
  if (status != ERROR_SUCCESS) return false;
  const std::wstring result(buffer, ::wcsnlen(buffer, MAX_PATH));
  if (result.empty()) return false;
  *out = result;
  return true;
}

// The shell's known-folder call, with shell32 loaded from the system folder only
// now, when the registry has no value: SHGetKnownFolderPath with the create flag,
// its text freed with CoTaskMemFree. Both stay loaded.
bool FolderFromShell(SpecialFolder folder, std::wstring* out) {
  using GetKnownFolderPathFunction = HRESULT(WINAPI*)(const GUID&, DWORD, HANDLE, PWSTR*);
  using TaskMemFreeFunction = void(WINAPI*)(LPVOID);
  struct Shell {
    GetKnownFolderPathFunction get_known_folder_path = nullptr;
    TaskMemFreeFunction task_mem_free = nullptr;
  };
  static const Shell shell = [] {
    Shell loaded;
    const auto shell32 = static_cast<HMODULE>(LoadSystemLibrary(L"shell32.dll"));
    const auto ole32 = static_cast<HMODULE>(LoadSystemLibrary(L"ole32.dll"));
    if (shell32 == nullptr || ole32 == nullptr) return loaded;
    loaded.get_known_folder_path =
        AsFunction<GetKnownFolderPathFunction>(::GetProcAddress(shell32, "SHGetKnownFolderPath"));
    loaded.task_mem_free =
        AsFunction<TaskMemFreeFunction>(::GetProcAddress(ole32, "CoTaskMemFree"));
    return loaded;
  }();
  if (shell.get_known_folder_path == nullptr || shell.task_mem_free == nullptr) return false;
  // FOLDERID_ProgramData and FOLDERID_RoamingAppData.
  static const GUID kProgramData = {
      0x62ab5d82, 0xfdc1, 0x4dc3, {0xa9, 0xdd, 0x07, 0x0d, 0x1d, 0x49, 0x5d, 0x97}};
  static const GUID kRoamingAppData = {
      0x3eb685db, 0x65f9, 0x4cf6, {0xa0, 0x3a, 0xe3, 0xef, 0x65, 0x72, 0x9f, 0x3d}};
  constexpr DWORD kCreate = 0x00008000;  // KF_FLAG_CREATE
  PWSTR text = nullptr;
  const HRESULT result = shell.get_known_folder_path(
      folder == SpecialFolder::kCommonAppData ? kProgramData : kRoamingAppData, kCreate, nullptr,
      &text);
  const bool ok = SUCCEEDED(result) && text != nullptr && *text != L'\0';
  if (ok) *out = text;
  if (text != nullptr) shell.task_mem_free(text);
  return ok;
}

class WindowsMachineFacts final : public MachineFacts {
 public:
  WindowsMachineFacts() = default;
  // Tests only: the two special folders are these, made when missing.
  WindowsMachineFacts(std::wstring common_app_data, std::wstring user_app_data)
      : redirected_(true),
        common_app_data_(std::move(common_app_data)),
        user_app_data_(std::move(user_app_data)) {}

  bool GetVersionEx(std::uint32_t structure_size, OsVersion* out) override {
    if (out == nullptr) return false;
    // The call writes as many bytes as the size field claims: never claim more than
    // the structure we hand it holds.
    if (structure_size > sizeof(OSVERSIONINFOEXW)) return false;
    OSVERSIONINFOEXW info;
    std::memset(&info, 0, sizeof info);
    info.dwOSVersionInfoSize = structure_size;
    if (!::GetVersionExW(reinterpret_cast<OSVERSIONINFOW*>(&info))) return false;
    out->major = info.dwMajorVersion;
    out->minor = info.dwMinorVersion;
    out->platform_id = info.dwPlatformId;
    return true;
  }

  bool IsWow64Process(std::int32_t* wow64) override {
    if (wow64 == nullptr) return false;
    // Only a 64-bit system runs a 64-bit process, and IsWow64Process answers no for
    // such a process: the answer that stands for "a 64-bit system" is given without
    // asking.
    if constexpr (sizeof(void*) == 8) {
      *wow64 = 1;
      return true;
    }
    // Looked up at run time: kernel32 of the oldest systems lacks it.
    const HMODULE kernel32 = ::GetModuleHandleW(L"kernel32.dll");
    if (kernel32 == nullptr) return false;
    const auto is_wow64 =
        AsFunction<IsWow64ProcessFunction>(::GetProcAddress(kernel32, "IsWow64Process"));
    if (is_wow64 == nullptr) return false;
    BOOL value = FALSE;
    if (!is_wow64(::GetCurrentProcess(), &value)) return false;
    *wow64 = static_cast<std::int32_t>(value);
    return true;
  }

  std::uint32_t GetCurrentProcessId() override { return ::GetCurrentProcessId(); }

  bool GetSpecialFolderPath(SpecialFolder folder, std::wstring* path) override {
    if (path == nullptr) return false;
    if (redirected_) {
      return MakeFolder(
          folder == SpecialFolder::kCommonAppData ? common_app_data_ : user_app_data_, path);
    }
    std::wstring result;
    if (!FolderFromRegistry(folder, &result) && !FolderFromShell(folder, &result)) return false;
    // A folder at the root of a drive comes back as "X:\"; callers append their own
    // separators. MakeFolder drops the "\" and makes the folder when it is missing.
    return MakeFolder(result, path);
  }

  bool GetPathStatus(const std::wstring& path, PathStatus* out) override {
    if (out == nullptr || !IsUsablePath(path)) return false;
    const DWORD attributes = ::GetFileAttributesW(path.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES) return false;
    // A link's own attributes: a directory link carries the directory flag itself.
    out->is_directory = (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
    out->is_link = (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
    return true;
  }

  bool FindFile(const std::wstring& path) override {
    if (!IsUsablePath(path)) return false;
    WIN32_FIND_DATAW data;
    const ScopedFindHandle search(::FindFirstFileW(path.c_str(), &data));
    return search.valid();
  }

  bool CreateDirectory(const std::wstring& path) override {
    return IsUsablePath(path) && ::CreateDirectoryW(path.c_str(), nullptr) != 0;
  }

  bool OpenFileForRead(const std::wstring& path, FileHandle* out) override {
    return OpenFile(path, GENERIC_READ, FILE_SHARE_READ, OPEN_EXISTING, out);
  }

  bool CreateNewFileForWrite(const std::wstring& path, FileHandle* out) override {
    return OpenFile(path, GENERIC_WRITE, 0, CREATE_NEW, out);
  }

  bool GetFileSize(FileHandle file, std::uint64_t* size) override {
    if (size == nullptr) return false;
    LARGE_INTEGER value;
    if (!::GetFileSizeEx(ToHandle(file), &value) || value.QuadPart < 0) return false;
    *size = static_cast<std::uint64_t>(value.QuadPart);
    return true;
  }

  bool ReadFile(FileHandle file, std::uint8_t* data, std::uint32_t size,
                std::uint32_t* read) override {
    if (read == nullptr || (data == nullptr && size != 0)) return false;
    DWORD count = 0;
    if (!::ReadFile(ToHandle(file), data, size, &count, nullptr)) return false;
    *read = count;
    return true;
  }

  bool WriteFile(FileHandle file, const std::uint8_t* data, std::uint32_t size,
                 std::uint32_t* written) override {
    if (written == nullptr || (data == nullptr && size != 0)) return false;
    DWORD count = 0;
    if (!::WriteFile(ToHandle(file), data, size, &count, nullptr)) return false;
    *written = count;
    return true;
  }

  bool FlushFile(FileHandle file) override {
    return ::FlushFileBuffers(ToHandle(file)) != 0;
  }

  void CloseFile(FileHandle file) override { CloseIfValid(file); }

  bool CopyFile(const std::wstring& from, const std::wstring& to) override {
    return IsUsablePath(from) && IsUsablePath(to) &&
           ::CopyFileW(from.c_str(), to.c_str(), FALSE) != 0;
  }

  bool ReplaceFile(const std::wstring& from, const std::wstring& to) override {
    return IsUsablePath(from) && IsUsablePath(to) &&
           ::MoveFileExW(from.c_str(), to.c_str(),
                         MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH) != 0;
  }

  bool DeleteFile(const std::wstring& path) override {
    return IsUsablePath(path) && ::DeleteFileW(path.c_str()) != 0;
  }

  bool OpenFolder(FolderHandle parent, const std::wstring& name,
                  FolderHandle* out) override {
    if (out == nullptr) return false;
    std::wstring meant;
    if (parent == kNoFolder) {
      if (!IsUsablePath(name)) return false;
      meant = name;
    } else {
      if (!IsPlainName(name)) return false;
      meant = FinalPathOf(ToHandle(parent));
      if (meant.empty()) return false;
      meant += L'\\';
      meant += name;
    }
    // Listing access (not attributes alone) makes the sharing rules apply: without
    // delete sharing, nobody can rename or delete the folder while it is held.
    // Writing stays shared, so that files can be made and renamed inside it.
    const DWORD link_flag = parent == kNoFolder ? 0 : FILE_FLAG_OPEN_REPARSE_POINT;
    ScopedKernelHandle folder(::CreateFileW(
        meant.c_str(), FILE_LIST_DIRECTORY | FILE_READ_ATTRIBUTES | SYNCHRONIZE,
        FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
        FILE_FLAG_BACKUP_SEMANTICS | link_flag, nullptr));
    if (!folder.valid()) return false;
    if (parent == kNoFolder) {
      BY_HANDLE_FILE_INFORMATION info;
      if (!::GetFileInformationByHandle(folder.get(), &info) ||
          (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0) {
        return false;
      }
    } else if (!IsExactly(folder.get(), meant, true)) {
      return false;
    }
    *out = FromHandle(folder.release());
    return true;
  }

  void CloseFolder(FolderHandle folder) override { CloseIfValid(folder); }

  bool CreateNewFileIn(FolderHandle folder, const std::wstring& name,
                       FileHandle* out) override {
    if (out == nullptr || !IsPlainName(name)) return false;
    std::wstring path = FinalPathOf(ToHandle(folder));
    if (path.empty()) return false;
    path += L'\\';
    path += name;
    // CREATE_NEW never opens an existing entry, a link included; the flag keeps a
    // link from being followed all the same, and the check below catches a system
    // that follows it anyway.
    ScopedKernelHandle file(::CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                                          FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT,
                                          nullptr));
    if (!file.valid()) return false;
    if (!IsExactly(file.get(), path, false)) return false;
    *out = FromHandle(file.release());
    return true;
  }

  bool ReplaceFileIn(FolderHandle folder, const std::wstring& from,
                     const std::wstring& to) override {
    if (!IsPlainName(from) || !IsPlainName(to)) return false;
    const std::wstring base = FinalPathOf(ToHandle(folder));
    if (base.empty()) return false;
    const std::wstring from_path = base + L'\\' + from;
    const std::wstring to_path = base + L'\\' + to;
    // ReplaceFileW gives the new file the old one's security descriptor, owner and
    // attributes, so that rights an administrator set on the shared store survive
    // a rewrite. Only a first record is moved into place.
    if (::ReplaceFileW(to_path.c_str(), from_path.c_str(), nullptr, 0, nullptr, nullptr)) {
      return true;
    }
    if (::GetLastError() != ERROR_FILE_NOT_FOUND ||
        ::GetFileAttributesW(to_path.c_str()) != INVALID_FILE_ATTRIBUTES) {
      return false;
    }
    return ::MoveFileExW(from_path.c_str(), to_path.c_str(), MOVEFILE_WRITE_THROUGH) != 0;
  }

  bool DeleteFileIn(FolderHandle folder, const std::wstring& name) override {
    if (!IsPlainName(name)) return false;
    std::wstring path = FinalPathOf(ToHandle(folder));
    if (path.empty()) return false;
    path += L'\\';
    path += name;
    return ::DeleteFileW(path.c_str()) != 0;
  }

  bool ListFolder(FolderHandle folder, std::vector<std::wstring>* names) override {
    if (names == nullptr) return false;
    const std::wstring base = FinalPathOf(ToHandle(folder));
    if (base.empty()) return false;
    WIN32_FIND_DATAW data;
    const ScopedFindHandle search(::FindFirstFileW((base + L"\\*").c_str(), &data));
    if (!search.valid()) return false;
    std::vector<std::wstring> found;
    do {
      const std::wstring entry(data.cFileName, ::wcsnlen(data.cFileName, MAX_PATH));
      if (entry != L"." && entry != L"..") found.push_back(entry);
    } while (::FindNextFileW(search.get(), &data));
    if (::GetLastError() != ERROR_NO_MORE_FILES) return false;
    names->swap(found);
    return true;
  }

  bool GetRandomBytes(std::uint8_t* data, std::uint32_t size) override {
    if (data == nullptr && size != 0) return false;
    return size == 0 || SystemFunction036(data, size) != FALSE;
  }

  bool IsProcessRunning(std::uint32_t id) override {
    const HANDLE process = ::OpenProcess(SYNCHRONIZE, FALSE, id);
    if (process == nullptr) {
      // Access denied: the process exists but belongs to someone else.
      return ::GetLastError() == ERROR_ACCESS_DENIED;
    }
    const ScopedKernelHandle held(process);
    return ::WaitForSingleObject(process, 0) == WAIT_TIMEOUT;
  }

  bool OpenRegistryKey(RegistryKey parent, const std::string& subkey,
                       RegistryKey* out) override {
    if (out == nullptr || !IsUsableName(subkey)) return false;
    HKEY key = nullptr;
    if (::RegOpenKeyExA(ToKey(parent), subkey.c_str(), 0, KEY_READ, &key) != ERROR_SUCCESS ||
        key == nullptr) {
      return false;
    }
    *out = reinterpret_cast<RegistryKey>(key);
    return true;
  }

  bool QueryRegistryValue(RegistryKey key, const std::string& name, std::uint8_t* data,
                          std::uint32_t* size) override {
    if (size == nullptr || (data == nullptr && *size != 0) || !IsUsableName(name)) {
      return false;
    }
    // A value longer than the buffer leaves the buffer's content undefined, so the
    // call writes into a scratch copy. A null data pointer would turn the call into a
    // size query that succeeds for any length, so the scratch is never empty.
    const std::uint32_t capacity = *size;
    std::unique_ptr<std::uint8_t[]> scratch(new (std::nothrow)
                                                std::uint8_t[capacity == 0 ? 1 : capacity]);
    if (!scratch) return false;
    DWORD type = 0;
    DWORD count = capacity;
    if (::RegQueryValueExA(ToKey(key), name.c_str(), nullptr, &type, scratch.get(), &count) !=
            ERROR_SUCCESS ||
        count > capacity) {
      return false;
    }
    if (count != 0) std::memcpy(data, scratch.get(), count);
    *size = count;
    return true;
  }

  void CloseRegistryKey(RegistryKey key) override {
    if (key != kLocalMachineKey) ::RegCloseKey(ToKey(key));
  }

  bool GetSystemDirectory(std::wstring* path) override {
    if (path == nullptr) return false;
    std::wstring buffer(MAX_PATH, L'\0');
    for (int attempt = 0; attempt < 2; ++attempt) {
      const UINT capacity = static_cast<UINT>(buffer.size());
      const UINT length = ::GetSystemDirectoryW(&buffer[0], capacity);
      if (length == 0) return false;
      if (length < capacity) {
        buffer.resize(length);
        *path = buffer;
        return true;
      }
      // Too small: `length` is the size needed, its NUL included.
      buffer.assign(length, L'\0');
    }
    return false;
  }

  bool LoadLibrary(const std::wstring& path, LibraryHandle* out) override {
    if (out == nullptr || !IsUsablePath(path)) return false;
    const HMODULE module = static_cast<HMODULE>(LoadLibraryWithSystemDependencies(path));
    if (module == nullptr) return false;
    *out = reinterpret_cast<LibraryHandle>(module);
    return true;
  }

  bool FindProcedure(LibraryHandle library, const std::string& name,
                     ProcedureHandle* out) override {
    if (out == nullptr || library == 0 || name.empty() || !IsUsableName(name)) return false;
    const FARPROC procedure =
        ::GetProcAddress(reinterpret_cast<HMODULE>(library), name.c_str());
    if (procedure == nullptr) return false;
    *out = reinterpret_cast<ProcedureHandle>(reinterpret_cast<void*>(procedure));
    return true;
  }

  bool CallGetAdaptersInfo(ProcedureHandle procedure, std::uint8_t* buffer,
                           std::uint32_t* size) override {
    if (procedure == 0 || buffer == nullptr || size == nullptr) return false;
    const auto get_adapters_info =
        reinterpret_cast<GetAdaptersInfoFunction>(reinterpret_cast<void*>(procedure));
    // The OS writes its own layout (704-byte records on x64) into a buffer of its own,
    // as much larger than the caller's as its records are, so that the same adapters
    // fit on both bitnesses; the records are then converted into the caller's buffer.
    // The call rewrites the size when the buffer is too small; the caller's size
    // stays as it was.
    const std::size_t native_bytes = windows_internal::NativeAdapterTableBytes(*size);
    const std::size_t native_records =
        native_bytes / windows_internal::NativeAdapterRecordBytes() + 1;
    std::unique_ptr<IP_ADAPTER_INFO[]> native(new (std::nothrow)
                                                  IP_ADAPTER_INFO[native_records]);
    if (!native || native_bytes > 0xFFFFFFFFu) return false;
    ULONG length = static_cast<ULONG>(native_bytes);
    if (get_adapters_info(native.get(), &length) != ERROR_SUCCESS) return false;
    return windows_internal::ConvertAdapterTable(native.get(), native_bytes, buffer, *size);
  }

  void FreeLibrary(LibraryHandle library) override {
    if (library != 0) ::FreeLibrary(reinterpret_cast<HMODULE>(library));
  }

  std::uint8_t Netbios(std::uint8_t* control_block, std::uint8_t* buffer) override {
    if (control_block == nullptr) return NRC_INVADDRESS;
    const std::uint16_t length = GetLe16(control_block + kNcbLength);
    // The real control block lives on this frame only: an asynchronous command
    // would complete into it (and into `buffer`) after the call has returned.
    if ((control_block[kNcbCommand] & ASYNCH) != 0) {
      control_block[kNcbRetcode] = kNetbiosBadCommand;
      return kNetbiosBadCommand;
    }
    if (buffer == nullptr && length != 0) {
      control_block[kNcbRetcode] = kNetbiosBadLength;
      return kNetbiosBadLength;
    }

    NCB ncb;
    std::memset(&ncb, 0, sizeof ncb);
    ncb.ncb_command = control_block[kNcbCommand];
    ncb.ncb_retcode = control_block[kNcbRetcode];
    ncb.ncb_lsn = control_block[kNcbLsn];
    ncb.ncb_num = control_block[kNcbNum];
    ncb.ncb_buffer = buffer;
    ncb.ncb_length = length;
    std::memcpy(ncb.ncb_callname, control_block + kNcbCallname, sizeof ncb.ncb_callname);
    std::memcpy(ncb.ncb_name, control_block + kNcbName, sizeof ncb.ncb_name);
    ncb.ncb_rto = control_block[kNcbRto];
    ncb.ncb_sto = control_block[kNcbSto];
    // Post routine and event belong to asynchronous commands, refused above; they are
    // carried over all the same so that the block reaches the call as it was set.
    ncb.ncb_post = reinterpret_cast<void(CALLBACK*)(PNCB)>(
        static_cast<std::uintptr_t>(GetLe32(control_block + kNcbPost)));
    ncb.ncb_lana_num = control_block[kNcbLanaNum];
    ncb.ncb_cmd_cplt = control_block[kNcbCmdCplt];
    std::memcpy(ncb.ncb_reserve, control_block + kNcbReserve, kNcbReserveBytes);
    ncb.ncb_event = reinterpret_cast<HANDLE>(
        static_cast<std::uintptr_t>(GetLe32(control_block + kNcbEvent)));

    // netapi32.dll is not among the DLLs Windows protects from a copy planted beside
    // the host program, so it is loaded by full path from the system folder (as
    // iphlpapi.dll is), for this call only, and never linked.
    const HMODULE netapi = static_cast<HMODULE>(LoadSystemLibrary(L"netapi32.dll"));
    using NetbiosFunction = UCHAR(APIENTRY*)(PNCB);
    const auto netbios = netapi == nullptr
                             ? nullptr
                             : AsFunction<NetbiosFunction>(::GetProcAddress(netapi, "Netbios"));
    if (netbios == nullptr) {
      if (netapi != nullptr) ::FreeLibrary(netapi);
      control_block[kNcbRetcode] = NRC_SYSTEM;
      return NRC_SYSTEM;
    }
    const UCHAR result = netbios(&ncb);
    ::FreeLibrary(netapi);

    control_block[kNcbCommand] = ncb.ncb_command;
    control_block[kNcbRetcode] = ncb.ncb_retcode;
    control_block[kNcbLsn] = ncb.ncb_lsn;
    control_block[kNcbNum] = ncb.ncb_num;
    PutLe32(control_block + kNcbBuffer,
            static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(buffer) & 0xFFFFFFFFu));
    PutLe16(control_block + kNcbLength, ncb.ncb_length);
    std::memcpy(control_block + kNcbCallname, ncb.ncb_callname, sizeof ncb.ncb_callname);
    std::memcpy(control_block + kNcbName, ncb.ncb_name, sizeof ncb.ncb_name);
    control_block[kNcbRto] = ncb.ncb_rto;
    control_block[kNcbSto] = ncb.ncb_sto;
    PutLe32(control_block + kNcbPost,
            static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(ncb.ncb_post) &
                                       0xFFFFFFFFu));
    control_block[kNcbLanaNum] = ncb.ncb_lana_num;
    control_block[kNcbCmdCplt] = ncb.ncb_cmd_cplt;
    std::memcpy(control_block + kNcbReserve, ncb.ncb_reserve, kNcbReserveBytes);
    PutLe32(control_block + kNcbEvent,
            static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(ncb.ncb_event) &
                                       0xFFFFFFFFu));
    return result;
  }

  bool OpenDevice(const std::wstring& path, DeviceAccess access, std::uint32_t share,
                  DeviceHandle* out) override {
    if (out == nullptr || !IsUsablePath(path)) return false;
    const DWORD rights = access == DeviceAccess::kReadWrite ? GENERIC_READ | GENERIC_WRITE : 0;
    const DWORD sharing = share & (kShareRead | kShareWrite | kShareDelete);
    const HANDLE device =
        ::CreateFileW(path.c_str(), rights, sharing, nullptr, OPEN_EXISTING, 0, nullptr);
    if (device == INVALID_HANDLE_VALUE) return false;
    *out = FromHandle(device);
    return true;
  }

  bool DeviceIoControl(DeviceHandle device, std::uint32_t code, const std::uint8_t* in,
                       std::uint32_t in_size, std::uint8_t* out, std::uint32_t out_size,
                       std::uint32_t* returned) override {
    if (device == kInvalidDeviceHandle || device == 0 || returned == nullptr ||
        (in == nullptr && in_size != 0) || (out == nullptr && out_size != 0)) {
      return false;
    }
    DWORD count = 0;
    // The request buffer is only read; the call's parameter is not const because the
    // same buffer may also receive the reply.
    if (!::DeviceIoControl(ToHandle(device), code, const_cast<std::uint8_t*>(in), in_size, out,
                           out_size, &count, nullptr)) {
      return false;
    }
    *returned = count;
    return true;
  }

  void CloseDevice(DeviceHandle device) override { CloseIfValid(device); }

 private:
  // The create flag of the shell's query for a folder given as a path: each missing
  // component is made. True with *out holding `folder` (no trailing "\") when it is a
  // directory afterwards.
  static bool MakeFolder(std::wstring folder, std::wstring* out) {
    while (!folder.empty() && folder.back() == L'\\') folder.pop_back();
    if (!IsUsablePath(folder)) return false;
    // Components after the drive's root ("C:\") or a share's name are made in turn;
    // those that exist already make the call fail harmlessly.
    for (std::size_t slash = folder.find(L'\\', 3); slash != std::wstring::npos;
         slash = folder.find(L'\\', slash + 1)) {
      ::CreateDirectoryW(folder.substr(0, slash).c_str(), nullptr);
    }
    ::CreateDirectoryW(folder.c_str(), nullptr);
    const DWORD attributes = ::GetFileAttributesW(folder.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES || (attributes & FILE_ATTRIBUTE_DIRECTORY) == 0) {
      return false;
    }
    *out = folder;
    return true;
  }

  static bool OpenFile(const std::wstring& path, DWORD access, DWORD sharing,
                       DWORD disposition, FileHandle* out) {
    if (out == nullptr || !IsUsablePath(path)) return false;
    const HANDLE file = ::CreateFileW(path.c_str(), access, sharing, nullptr, disposition,
                                      FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) return false;
    *out = FromHandle(file);
    return true;
  }

  static void CloseIfValid(std::uintptr_t handle) {
    if (handle != 0 && handle != FromHandle(INVALID_HANDLE_VALUE)) {
      ::CloseHandle(ToHandle(handle));
    }
  }

  const bool redirected_ = false;
  const std::wstring common_app_data_;
  const std::wstring user_app_data_;
};

}  // namespace

MachineFacts& OsFacts() {
  static WindowsMachineFacts facts;
  return facts;
}

int OpenHandleCountForTesting() {
  DWORD count = 0;
  if (::GetProcessHandleCount(::GetCurrentProcess(), &count) && count > 0) {
    return static_cast<int>(count);
  }
  // Wine answers 0. Its handle table hands out the lowest free slot, so the highest
  // of 256 new handles tells how many slots below it are taken.
  constexpr int kProbes = 256;
  HANDLE probes[kProbes];
  std::uintptr_t highest = 0;
  int made = 0;
  for (; made < kProbes; ++made) {
    probes[made] = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
    if (probes[made] == nullptr) break;
    highest = std::max(highest, FromHandle(probes[made]));
  }
  for (int i = 0; i < made; ++i) ::CloseHandle(probes[i]);
  if (made < kProbes) return -1;
  return static_cast<int>(highest / 4) - kProbes;  // handle values step by 4
}

bool ShellFolderPathForTesting(SpecialFolder folder, std::wstring* path) {
  std::wstring result;
  if (path == nullptr || !FolderFromShell(folder, &result)) return false;
  while (!result.empty() && result.back() == L'\\') result.pop_back();
  *path = result;
  return true;
}

std::unique_ptr<MachineFacts> NewOsFactsWithFoldersForTesting(
    const std::wstring& common_app_data, const std::wstring& user_app_data) {
  if (!IsUsablePath(common_app_data) || !IsUsablePath(user_app_data)) return nullptr;
  return std::make_unique<WindowsMachineFacts>(common_app_data, user_app_data);
}

}  // namespace tarvo::platform
