// The machine-facts seam: every question about the machine that only the operating
// system can answer (special folders and the store file with its sharing rules, the
// registry, the adapter table, NetBIOS, devices, the OS version and bitness).
//
// One interface, three backends: Windows (the real calls), POSIX (what Linux can
// answer; the rest fails as the Windows call would) and scripted (tests). The
// algorithms that use these facts live above the seam, written once. Calls never throw
// and never expose OS types: they return an outcome and fill out-parameters, which are
// left untouched on failure.
//
// Paths are wide texts in the Windows notation: "\" separates components and a
// path may begin with a drive ("C:"). The POSIX backend reports its folders that way
// ("\var\lib") and turns "\" back into "/" on the way to the kernel.
//
// Byte blocks that cross the seam (adapter records, network control blocks, device
// requests and replies) have the layouts the 32-bit Windows calls use; the identity
// code reads and writes them at explicit offsets. Their layouts are described where
// that code is (identity/).
//
// Handles are opaque numbers valid only for the backend that issued them; each one
// that an Open/Load call returned must be given back to the matching Close/Free call.
//
// Facts() is the backend in force for the process: the one compiled in, unless a test
// has installed another with ScopedFactsOverride (machine_facts_scripted.h). Every
// backend may be called from several threads at once.
#ifndef TARVO_PLATFORM_MACHINE_FACTS_H_
#define TARVO_PLATFORM_MACHINE_FACTS_H_

#include <cstdint>
#include <string>
#include <vector>

namespace tarvo::platform {

// What GetVersionExW reports: major and minor version and the platform identifier
// (2 for the NT family).
struct OsVersion {
  std::uint32_t major = 0;
  std::uint32_t minor = 0;
  std::uint32_t platform_id = 0;
};

// The two application-data folders the identity store may live in.
enum class SpecialFolder {
  kCommonAppData,  // shared by all users of the machine (CSIDL_COMMON_APPDATA)
  kUserAppData,    // the current user's roaming data (CSIDL_APPDATA)
};

// What a status query learnt about an existing path.
struct PathStatus {
  // The path names a directory (a link to a directory counts as one).
  bool is_directory = false;
  // The last component is itself a reparse point (junction or symbolic link).
  bool is_link = false;
};

// How a device is opened.
enum class DeviceAccess {
  kReadWrite,  // GENERIC_READ | GENERIC_WRITE
  kQueryOnly,  // no access rights: attribute and property queries only
};

// Sharing flags of a device open; the values match FILE_SHARE_*.
inline constexpr std::uint32_t kShareRead = 1;
inline constexpr std::uint32_t kShareWrite = 2;
inline constexpr std::uint32_t kShareDelete = 4;

using FileHandle = std::uintptr_t;
using FolderHandle = std::uintptr_t;
using DeviceHandle = std::uintptr_t;
using LibraryHandle = std::uintptr_t;
using ProcedureHandle = std::uintptr_t;
using RegistryKey = std::uintptr_t;

// A device handle no open ever returns; calls given it fail.
inline constexpr DeviceHandle kInvalidDeviceHandle = ~DeviceHandle{0};
// "No parent folder" for OpenFolder; no open returns it.
inline constexpr FolderHandle kNoFolder = 0;
// The predefined root HKEY_LOCAL_MACHINE, usable as a parent key; never closed.
inline constexpr RegistryKey kLocalMachineKey = 0;

// The device control codes the identity asks a disk with, as Windows numbers them;
// the backends answer the same codes.
inline constexpr std::uint32_t kSmartGetVersion = 0x74080;        // SMART_GET_VERSION
inline constexpr std::uint32_t kSmartRcvDriveData = 0x7C088;      // SMART_RCV_DRIVE_DATA
inline constexpr std::uint32_t kScsiMiniport = 0x4D008;           // IOCTL_SCSI_MINIPORT
inline constexpr std::uint32_t kStorageQueryProperty = 0x2D1400;  // IOCTL_STORAGE_QUERY_PROPERTY
inline constexpr std::uint32_t kScsiMiniportIdentify = 0x1B0501;  // ..._MINIPORT_IDENTIFY

class MachineFacts {
 public:
  virtual ~MachineFacts() = default;

  // ---- OS version and bitness ----

  // GetVersionExW with a zero-filled structure whose size field is `structure_size`
  // (284 for OSVERSIONINFOEXW, 276 for OSVERSIONINFOW). True with *out filled when the
  // call succeeds; false, *out untouched, when it fails.
  virtual bool GetVersionEx(std::uint32_t structure_size, OsVersion* out) = 0;

  // IsWow64Process for the current process, looked up at run time in kernel32.dll.
  // False when the function is missing or the call fails; otherwise true with *wow64
  // holding the value it reported (1 under WOW64). The answer stands for "this process
  // runs on a 64-bit system": a 64-bit process, for which the call would answer 0,
  // gets 1 without it.
  virtual bool IsWow64Process(std::int32_t* wow64) = 0;

  // Identifier of the current process; names per-process temporary files.
  virtual std::uint32_t GetCurrentProcessId() = 0;

  // ---- Folders and files ----

  // The folder SHGetSpecialFolderPathW names CSIDL_COMMON_APPDATA (kCommonAppData) or
  // CSIDL_APPDATA (kUserAppData), asked of the registry where the system keeps it
  // (the shell's known-folder call only when the value is missing): true with *path
  // holding the folder (no trailing "\"), created when it was missing; false, *path
  // untouched, when the folder is unknown or cannot be made.
  virtual bool GetSpecialFolderPath(SpecialFolder folder, std::wstring* path) = 0;

  // Status of an existing path. False, *out untouched, when the path does not exist
  // or cannot be queried (an empty path included).
  virtual bool GetPathStatus(const std::wstring& path, PathStatus* out) = 0;

  // FindFirstFileW on `path` (search handle closed at once): true when an entry by
  // that name exists, a dangling link included.
  virtual bool FindFile(const std::wstring& path) = 0;

  // CreateDirectoryW with default security: true when the directory was created;
  // false when it exists already, its parent is missing, or creation is refused.
  virtual bool CreateDirectory(const std::wstring& path) = 0;

  // Opens an existing file for reading, sharing reading only (GENERIC_READ,
  // FILE_SHARE_READ, OPEN_EXISTING). Fails while another open of the file may write,
  // also from another process.
  virtual bool OpenFileForRead(const std::wstring& path, FileHandle* out) = 0;

  // Creates a new, empty file for writing, sharing nothing (GENERIC_WRITE, no
  // sharing, CREATE_NEW). Fails when any entry by that name exists (links included).
  virtual bool CreateNewFileForWrite(const std::wstring& path, FileHandle* out) = 0;

  // Size in bytes of an open file.
  virtual bool GetFileSize(FileHandle file, std::uint64_t* size) = 0;

  // ReadFile of up to `size` bytes at the file position. True with *read set to the
  // count that arrived (fewer than asked at the end of the file); false on an error.
  virtual bool ReadFile(FileHandle file, std::uint8_t* data, std::uint32_t size,
                        std::uint32_t* read) = 0;

  // WriteFile of `size` bytes at the file position. True with *written set to the
  // count stored, which may be short; false on an error.
  virtual bool WriteFile(FileHandle file, const std::uint8_t* data, std::uint32_t size,
                         std::uint32_t* written) = 0;

  // FlushFileBuffers: true when what was written has reached the disk.
  virtual bool FlushFile(FileHandle file) = 0;

  // CloseHandle on an open file; the handle is invalid afterwards.
  virtual void CloseFile(FileHandle file) = 0;

  // CopyFileW, overwriting `to` when it exists. False when `from` cannot be read or
  // `to` cannot be written (for example while another process holds it).
  virtual bool CopyFile(const std::wstring& from, const std::wstring& to) = 0;

  // Moves the closed file `from` over `to` in one step (MoveFileExW with
  // MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH): afterwards `to` names the
  // content of `from` and `from` is gone. Fails, changing nothing, while another
  // process holds `to` open, as the sharing modes above make a writer fail.
  virtual bool ReplaceFile(const std::wstring& from, const std::wstring& to) = 0;

  // DeleteFileW: true when the file (or the link itself, never its target) is gone.
  virtual bool DeleteFile(const std::wstring& path) = 0;

  // ---- Work inside a held folder (the store write) ----
  //
  // A folder others may write to (the common one) is opened and held, and the files
  // in it are named relative to the held folder, so that a link planted on the way
  // between a check and a use cannot send a write elsewhere.

  // Opens an existing folder and holds it until CloseFolder. With `parent` kNoFolder,
  // `name` is an absolute path of a folder the system gave (a special folder) and is
  // taken as it resolves. Otherwise `name` is one component (no "\", not "." or "..")
  // inside the held `parent`, and the open is refused when that entry is a link
  // (junction, symbolic link; not followed) or when the folder opened is not the
  // parent's entry by that name. Windows: while it is held, the folder cannot be
  // renamed or deleted, so a path through it keeps naming the same folder.
  virtual bool OpenFolder(FolderHandle parent, const std::wstring& name,
                          FolderHandle* out) = 0;

  virtual void CloseFolder(FolderHandle folder) = 0;

  // Creates the new, empty file `name` (one component) in the held folder for
  // writing, sharing nothing, as CreateNewFileForWrite does; refused when any entry
  // by that name exists, and when the file opened is a link or not that entry.
  virtual bool CreateNewFileIn(FolderHandle folder, const std::wstring& name,
                               FileHandle* out) = 0;

  // Puts the closed file `from` in place of `to`, both in the held folder, in one
  // step: when `to` exists it is replaced (ReplaceFileW, which keeps its security
  // descriptor, owner and attributes), else `from` is renamed to it. Afterwards `to`
  // names the content of `from` and `from` is gone. Fails, changing nothing, while
  // another process holds `to` open.
  virtual bool ReplaceFileIn(FolderHandle folder, const std::wstring& from,
                             const std::wstring& to) = 0;

  // Deletes the file `name` in the held folder (a link itself, never its target).
  // Fails while the file is held open without delete sharing (Windows).
  virtual bool DeleteFileIn(FolderHandle folder, const std::wstring& name) = 0;

  // The names of the entries of the held folder ("." and ".." left out).
  virtual bool ListFolder(FolderHandle folder, std::vector<std::wstring>* names) = 0;

  // Fills `data` with `size` bytes of the operating system's random source.
  virtual bool GetRandomBytes(std::uint8_t* data, std::uint32_t size) = 0;

  // True when a process with this identifier is running (or may be: it exists but
  // cannot be asked).
  virtual bool IsProcessRunning(std::uint32_t id) = 0;

  // ---- Registry (RegOpenKeyExA, RegQueryValueExA, RegCloseKey) ----

  // Opens `subkey` under `parent` for reading (KEY_READ).
  virtual bool OpenRegistryKey(RegistryKey parent, const std::string& subkey,
                               RegistryKey* out) = 0;

  // Reads value `name` of any registry type into `data`, which holds *size bytes. True
  // with *size set to the count stored; false, `data` untouched, when the value is
  // missing or longer than *size.
  virtual bool QueryRegistryValue(RegistryKey key, const std::string& name,
                                  std::uint8_t* data, std::uint32_t* size) = 0;

  virtual void CloseRegistryKey(RegistryKey key) = 0;

  // ---- Adapter table (GetAdaptersInfo of iphlpapi.dll, loaded at run time) ----

  // GetSystemDirectoryW: true with *path holding the folder as the call gave it.
  virtual bool GetSystemDirectory(std::wstring* path) = 0;

  // Loads the DLL at the full path `path` exactly as given, the DLLs it imports from
  // its own folder and the system folder only (platform/system_library.h); a path
  // that is not a full one fails.
  virtual bool LoadLibrary(const std::wstring& path, LibraryHandle* out) = 0;

  // GetProcAddress of `name` in a loaded library.
  virtual bool FindProcedure(LibraryHandle library, const std::string& name,
                             ProcedureHandle* out) = 0;

  // Calls the GetAdaptersInfo found by FindProcedure with `buffer` of *size bytes.
  // True when the call succeeded: the buffer then holds a list of 32-bit
  // IP_ADAPTER_INFO records, each record's first 4 bytes holding the low 32 bits of
  // the address of the next record (0 for the last), whatever the bitness of the
  // process (a 64-bit backend converts its OS's records: seam_layouts_windows.h).
  // False for any other result; a buffer too small for the list included.
  virtual bool CallGetAdaptersInfo(ProcedureHandle procedure, std::uint8_t* buffer,
                                   std::uint32_t* size) = 0;

  // FreeLibrary.
  virtual void FreeLibrary(LibraryHandle library) = 0;

  // ---- NetBIOS ----

  // Netbios on a 64-byte network control block in its 32-bit layout, with `buffer`
  // as its data buffer (the block's own pointer field is set by the backend; the
  // length field at offset 8 tells how many bytes the buffer holds). Returns the
  // return code: 0 for success. The block's other fields are as the caller set them.
  virtual std::uint8_t Netbios(std::uint8_t* control_block, std::uint8_t* buffer) = 0;

  // ---- Devices (CreateFileW on a device path, DeviceIoControl, CloseHandle) ----

  // Opens an existing device.
  virtual bool OpenDevice(const std::wstring& path, DeviceAccess access,
                          std::uint32_t share, DeviceHandle* out) = 0;

  // DeviceIoControl with `code`, `in_size` bytes of request at `in` and a reply buffer
  // of `out_size` bytes at `out`; `in` and `out` may be the same buffer. True when the
  // call returned TRUE, with *returned set to the count of reply bytes; false when it
  // failed, *returned untouched and the reply buffer not to be relied on.
  virtual bool DeviceIoControl(DeviceHandle device, std::uint32_t code,
                               const std::uint8_t* in, std::uint32_t in_size,
                               std::uint8_t* out, std::uint32_t out_size,
                               std::uint32_t* returned) = 0;

  virtual void CloseDevice(DeviceHandle device) = 0;
};

// The backend in force for this process. Never null; thread-safe to call.
MachineFacts& Facts();

}  // namespace tarvo::platform

#endif  // TARVO_PLATFORM_MACHINE_FACTS_H_
