// The POSIX (Linux) backend of the machine-facts seam.
//
// What Linux can answer is answered in the Windows calls' terms; the rest fails the
// way the Windows call fails, so that the identity code's fallbacks run:
// - folders: /var/lib (common) and the XDG data folder ($XDG_DATA_HOME, else
//   ~/.local/share) for the user; paths cross the seam with "\" for "/".
// - files: the Windows sharing modes become flock() locks: a reader holds a shared
//   lock and fails while a writer holds the file; a writer holds an exclusive lock
//   and fails while anyone holds the file; a replacement fails while the file it
//   replaces is held.
// - adapter table: "iphlpapi.dll" in the pseudo system folder \sys\class\net stands
//   for the kernel's interface list (getifaddrs), written as 32-bit IP_ADAPTER_INFO
//   records in the kernel's order (by interface index), loopback left out as
//   Windows does.
// - disks: "\\.\PhysicalDriveN" is the Nth disk sysfs lists (disk_sysfs_posix.h).
//   SMART identify answers, on a read-write handle, with the ATA IDENTIFY block
//   libata keeps, where there is one; the storage property query answers with
//   model, revision and serial from sysfs. SCSI ports do not exist.
// - registry and NetBIOS: absent; every call fails.
#include <fcntl.h>
#include <dirent.h>
#include <ifaddrs.h>
#include <net/if_arp.h>
#include <netpacket/packet.h>
#include <net/if.h>
#include <pwd.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "platform/disk_sysfs_posix.h"
#include "platform/environment.h"
#include "platform/machine_facts.h"
#include "platform/machine_facts_os.h"
#include "platform/machine_facts_testing.h"
#include "platform/scoped_fd_posix.h"

namespace tarvo::platform {
namespace {

using posix_internal::BuildStorageDescriptor;
using posix_internal::kSysfsRoot;
using posix_internal::ListPhysicalDisks;
using posix_internal::ReadAtaIdentify;
using posix_internal::ScopedDir;
using posix_internal::ScopedFd;

constexpr std::uint8_t kNetbiosNotLoaded = 0x3F;  // NRC_OPENERR


constexpr std::uint32_t kAdapterRecordBytes = 640;
constexpr std::uint32_t kIfTypeOther = 1;
constexpr std::uint32_t kIfTypeEthernet = 6;
constexpr std::uint32_t kIfTypePpp = 23;
constexpr std::uint32_t kIfTypeWireless = 71;

const wchar_t kSystemDirectory[] = L"\\sys\\class\\net";
const wchar_t kAdapterLibrary[] = L"\\sys\\class\\net\\iphlpapi.dll";
constexpr ProcedureHandle kGetAdaptersInfoProcedure = 1;
constexpr LibraryHandle kAdapterLibraryHandle = 1;

// ---- Text conversion between the seam's wide paths and the kernel's bytes ----

// Seam path to a UTF-8 file system path. Only absolute paths convert: a drive or a
// relative path has no meaning here.
bool ToOsPath(const std::wstring& path, std::string* out) {
  std::string result;
  for (wchar_t wc : path) {
    const auto c = static_cast<std::uint32_t>(wc);
    if (c == 0 || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) return false;
    if (c == '\\') {
      result += '/';
    } else if (c < 0x80) {
      result += static_cast<char>(c);
    } else if (c < 0x800) {
      result += static_cast<char>(0xC0 | (c >> 6));
      result += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
      result += static_cast<char>(0xE0 | (c >> 12));
      result += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      result += static_cast<char>(0x80 | (c & 0x3F));
    } else {
      result += static_cast<char>(0xF0 | (c >> 18));
      result += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
      result += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      result += static_cast<char>(0x80 | (c & 0x3F));
    }
  }
  if (result.empty() || result[0] != '/') return false;
  *out = result;
  return true;
}

// UTF-8 file system path to the seam's notation. A path holding "\" (a legal file
// name character here) cannot cross the seam unambiguously and is refused, as is
// anything that is not UTF-8.
bool FromOsPath(const std::string& path, std::wstring* out) {
  std::wstring result;
  std::size_t i = 0;
  while (i < path.size()) {
    const auto b = static_cast<unsigned char>(path[i]);
    std::uint32_t c = 0;
    std::size_t extra = 0;
    if (b < 0x80) {
      c = b;
    } else if ((b & 0xE0) == 0xC0) {
      c = b & 0x1Fu;
      extra = 1;
    } else if ((b & 0xF0) == 0xE0) {
      c = b & 0x0Fu;
      extra = 2;
    } else if ((b & 0xF8) == 0xF0) {
      c = b & 0x07u;
      extra = 3;
    } else {
      return false;
    }
    if (i + extra >= path.size()) return false;
    for (std::size_t k = 1; k <= extra; ++k) {
      const auto cb = static_cast<unsigned char>(path[i + k]);
      if ((cb & 0xC0) != 0x80) return false;
      c = (c << 6) | (cb & 0x3Fu);
    }
    static const std::uint32_t kSmallest[] = {0, 0x80, 0x800, 0x10000};
    if (c < kSmallest[extra] || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) {
      return false;
    }
    if (c == '\\') return false;
    result += c == '/' ? L'\\' : static_cast<wchar_t>(c);
    i += extra + 1;
  }
  *out = result;
  return true;
}

std::string StripTrailingSlashes(std::string path) {
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  return path;
}

bool IsDirectoryPath(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// mkdir -p, for the create flag of the special-folder query.
bool MakeDirectories(const std::string& path, mode_t mode) {
  if (IsDirectoryPath(path)) return true;
  const std::size_t slash = path.rfind('/');
  if (slash != std::string::npos && slash != 0 &&
      !MakeDirectories(path.substr(0, slash), mode)) {
    return false;
  }
  return ::mkdir(path.c_str(), mode) == 0 || (errno == EEXIST && IsDirectoryPath(path));
}

std::string UserDataFolder() {
  // XDG base directories: $XDG_DATA_HOME when set to an absolute path, else
  // $HOME/.local/share.
  std::string xdg;
  if (EnvironmentValue("XDG_DATA_HOME", &xdg) && !xdg.empty() && xdg[0] == '/') {
    return StripTrailingSlashes(std::move(xdg));
  }
  std::string home;
  if (!EnvironmentValue("HOME", &home) || home.empty() || home[0] != '/') {
    home.clear();
    struct passwd pw {};
    struct passwd* found = nullptr;
    std::vector<char> buffer(16384);
    if (::getpwuid_r(::getuid(), &pw, buffer.data(), buffer.size(), &found) == 0 &&
        found != nullptr && pw.pw_dir != nullptr && pw.pw_dir[0] == '/') {
      home = pw.pw_dir;
    }
  }
  if (home.empty()) return std::string();
  return StripTrailingSlashes(home) + "/.local/share";
}

int OpenRetrying(const char* path, int flags, mode_t mode = 0) {
  int fd;
  do {
    fd = ::open(path, flags | O_CLOEXEC, mode);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

void CloseFd(int fd) {
  if (fd >= 0) ::close(fd);
}

// Owns the list getifaddrs made.
class ScopedIfAddrs {
 public:
  ScopedIfAddrs() = default;
  ~ScopedIfAddrs() {
    if (list_ != nullptr) ::freeifaddrs(list_);
  }
  ScopedIfAddrs(const ScopedIfAddrs&) = delete;
  ScopedIfAddrs& operator=(const ScopedIfAddrs&) = delete;

  ifaddrs** out() { return &list_; }
  const ifaddrs* get() const { return list_; }

 private:
  ifaddrs* list_ = nullptr;
};

// A name inside a held folder: one component, not "." or "..".
bool ToOsName(const std::wstring& name, std::string* out) {
  std::string path;
  if (name.empty() || name == L"." || name == L".." ||
      name.find_first_of(L"\\/") != std::wstring::npos || !ToOsPath(L"\\" + name, &path)) {
    return false;
  }
  *out = path.substr(1);
  return true;
}

bool LockFd(int fd, int operation) {
  int r;
  do {
    r = ::flock(fd, operation | LOCK_NB);
  } while (r != 0 && errno == EINTR);
  return r == 0;
}

bool IsRegularFd(int fd) {
  struct stat st {};
  return ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
}

// Opens an existing regular file for reading under a shared lock. -1 on failure.
int OpenSharedReader(const std::string& path) {
  const int fd = OpenRetrying(path.c_str(), O_RDONLY | O_NONBLOCK);
  if (fd < 0) return -1;
  if (!IsRegularFd(fd) || !LockFd(fd, LOCK_SH)) {
    CloseFd(fd);
    return -1;
  }
  return fd;
}

bool ReadAll(int fd, std::uint8_t* data, std::size_t size, std::size_t* done) {
  *done = 0;
  while (*done < size) {
    const ssize_t n = ::read(fd, data + *done, size - *done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) break;
    *done += static_cast<std::size_t>(n);
  }
  return true;
}

bool WriteAll(int fd, const std::uint8_t* data, std::size_t size, std::size_t* done) {
  *done = 0;
  while (*done < size) {
    const ssize_t n = ::write(fd, data + *done, size - *done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return *done != 0;
    *done += static_cast<std::size_t>(n);
  }
  return true;
}

void PutLe32(std::uint8_t* at, std::uint32_t value) {
  for (int i = 0; i < 4; ++i) at[i] = static_cast<std::uint8_t>(value >> (8 * i));
}

std::uint32_t GetLe32(const std::uint8_t* at) {
  return static_cast<std::uint32_t>(at[0]) | (static_cast<std::uint32_t>(at[1]) << 8) |
         (static_cast<std::uint32_t>(at[2]) << 16) |
         (static_cast<std::uint32_t>(at[3]) << 24);
}

// The drive number of "\\.\PhysicalDriveN" (N of 1 or 2 digits, no leading zero),
// or -1.
int PhysicalDriveNumber(const std::wstring& path) {
  static const std::wstring kPrefix = L"\\\\.\\PhysicalDrive";
  if (path.size() <= kPrefix.size() || path.size() > kPrefix.size() + 2 ||
      path.compare(0, kPrefix.size(), kPrefix) != 0 ||
      (path.size() == kPrefix.size() + 2 && path[kPrefix.size()] == L'0')) {
    return -1;
  }
  int number = 0;
  for (std::size_t i = kPrefix.size(); i < path.size(); ++i) {
    if (path[i] < L'0' || path[i] > L'9') return -1;
    number = number * 10 + static_cast<int>(path[i] - L'0');
  }
  return number;
}

// ---- The backend ----

class PosixMachineFacts : public MachineFacts {
 public:
  PosixMachineFacts() = default;
  PosixMachineFacts(std::string common, std::string user)
      : redirected_(true), common_(std::move(common)), user_(std::move(user)) {}

  bool GetVersionEx(std::uint32_t structure_size, OsVersion* out) override {
    if (out == nullptr || (structure_size != 276 && structure_size != 284)) return false;
    struct utsname u {};
    if (::uname(&u) != 0) return false;
    unsigned long major = 0, minor = 0;
    char* end = nullptr;
    major = std::strtoul(u.release, &end, 10);
    if (end == u.release || *end != '.') return false;
    const char* minor_text = end + 1;
    minor = std::strtoul(minor_text, &end, 10);
    if (end == minor_text) return false;
    out->major = static_cast<std::uint32_t>(major);
    out->minor = static_cast<std::uint32_t>(minor);
    // The NT family's identifier: this backend offers the NT device interface.
    out->platform_id = 2;
    return true;
  }

  bool IsWow64Process(std::int32_t* wow64) override {
    if (wow64 == nullptr) return false;
    // The header reports a 64-bit system exactly when this answer is 1, which on
    // Windows means a 32-bit process on a 64-bit system. Here it answers for the
    // kernel, whatever the width of this process: a 64-bit process implies a 64-bit
    // kernel; a 32-bit one asks uname (x86_64, aarch64, ppc64le, s390x, ...).
    bool kernel64 = sizeof(void*) == 8;
    if (!kernel64) {
      struct utsname u {};
      if (::uname(&u) != 0) return false;
      kernel64 = std::strstr(u.machine, "64") != nullptr ||
                 std::strcmp(u.machine, "s390x") == 0;
    }
    *wow64 = kernel64 ? 1 : 0;
    return true;
  }

  std::uint32_t GetCurrentProcessId() override {
    return static_cast<std::uint32_t>(::getpid());
  }

  bool GetSpecialFolderPath(SpecialFolder folder, std::wstring* path) override {
    if (path == nullptr) return false;
    std::string os_path;
    if (folder == SpecialFolder::kCommonAppData) {
      os_path = redirected_ ? common_ : std::string("/var/lib");
    } else {
      os_path = redirected_ ? user_ : UserDataFolder();
    }
    os_path = StripTrailingSlashes(os_path);
    if (os_path.empty() || os_path[0] != '/') return false;
    // The create flag; the XDG rules ask for 0700 on a data folder we make.
    if (!MakeDirectories(os_path, 0700)) return false;
    return FromOsPath(os_path, path);
  }

  bool GetPathStatus(const std::wstring& path, PathStatus* out) override {
    std::string os_path;
    if (out == nullptr || !ToOsPath(path, &os_path)) return false;
    struct stat link_st {};
    if (::lstat(os_path.c_str(), &link_st) != 0) return false;
    struct stat st {};
    const bool resolves = ::stat(os_path.c_str(), &st) == 0;
    out->is_directory = resolves && S_ISDIR(st.st_mode);
    out->is_link = S_ISLNK(link_st.st_mode);
    return true;
  }

  bool FindFile(const std::wstring& path) override {
    std::string os_path;
    if (!ToOsPath(path, &os_path)) return false;
    struct stat st {};
    return ::lstat(StripTrailingSlashes(os_path).c_str(), &st) == 0;
  }

  bool CreateDirectory(const std::wstring& path) override {
    std::string os_path;
    if (!ToOsPath(path, &os_path)) return false;
    return ::mkdir(os_path.c_str(), 0755) == 0;
  }

  bool OpenFileForRead(const std::wstring& path, FileHandle* out) override {
    std::string os_path;
    if (out == nullptr || !ToOsPath(path, &os_path)) return false;
    const int fd = OpenSharedReader(os_path);
    if (fd < 0) return false;
    *out = static_cast<FileHandle>(fd);
    return true;
  }

  bool CreateNewFileForWrite(const std::wstring& path, FileHandle* out) override {
    std::string os_path;
    if (out == nullptr || !ToOsPath(path, &os_path)) return false;
    // O_EXCL with O_CREAT never follows a link planted under this name.
    const int fd = OpenRetrying(os_path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW,
                                0644);
    if (fd < 0) return false;
    if (!LockFd(fd, LOCK_EX)) {
      CloseFd(fd);
      ::unlink(os_path.c_str());
      return false;
    }
    *out = static_cast<FileHandle>(fd);
    return true;
  }

  bool GetFileSize(FileHandle file, std::uint64_t* size) override {
    struct stat st {};
    if (size == nullptr || ::fstat(Fd(file), &st) != 0) return false;
    *size = static_cast<std::uint64_t>(st.st_size);
    return true;
  }

  bool ReadFile(FileHandle file, std::uint8_t* data, std::uint32_t size,
                std::uint32_t* read) override {
    std::size_t done = 0;
    if (data == nullptr || read == nullptr || !ReadAll(Fd(file), data, size, &done)) {
      return false;
    }
    *read = static_cast<std::uint32_t>(done);
    return true;
  }

  bool WriteFile(FileHandle file, const std::uint8_t* data, std::uint32_t size,
                 std::uint32_t* written) override {
    std::size_t done = 0;
    if (data == nullptr || written == nullptr || !WriteAll(Fd(file), data, size, &done)) {
      return false;
    }
    *written = static_cast<std::uint32_t>(done);
    return true;
  }

  bool FlushFile(FileHandle file) override { return ::fsync(Fd(file)) == 0; }

  void CloseFile(FileHandle file) override { CloseFd(Fd(file)); }

  bool CopyFile(const std::wstring& from, const std::wstring& to) override {
    std::string os_from, os_to;
    if (!ToOsPath(from, &os_from) || !ToOsPath(to, &os_to)) return false;
    const ScopedFd in_fd(OpenSharedReader(os_from));
    if (!in_fd.valid()) return false;
    const int in = in_fd.get();
    bool ok = false;
    // O_NOFOLLOW: a link planted under the target's name in a shared folder must not
    // redirect the copy onto another file.
    const ScopedFd out_fd(
        OpenRetrying(os_to.c_str(), O_WRONLY | O_CREAT | O_NONBLOCK | O_NOFOLLOW, 0644));
    const int out = out_fd.get();
    // Lock before truncating: a writer never cuts a file another process holds.
    if (out >= 0 && IsRegularFd(out) && LockFd(out, LOCK_EX) && ::ftruncate(out, 0) == 0) {
      ok = true;
      std::uint8_t chunk[4096];
      for (;;) {
        std::size_t n = 0, w = 0;
        if (!ReadAll(in, chunk, sizeof chunk, &n)) {
          ok = false;
          break;
        }
        if (n == 0) break;
        if (!WriteAll(out, chunk, n, &w) || w != n) {
          ok = false;
          break;
        }
      }
      ok = ok && ::fsync(out) == 0;
    }
    return ok;
  }

  bool ReplaceFile(const std::wstring& from, const std::wstring& to) override {
    std::string os_from, os_to;
    if (!ToOsPath(from, &os_from) || !ToOsPath(to, &os_to)) return false;
    // Hold the file being replaced exclusively, so that the replacement fails while
    // another process reads or writes it, as the Windows sharing modes make it fail.
    const int held = OpenRetrying(os_to.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW);
    if (held < 0 && errno != ENOENT && errno != ELOOP) return false;
    if (held >= 0 && !LockFd(held, LOCK_EX)) {
      CloseFd(held);
      return false;
    }
    const bool ok = ::rename(os_from.c_str(), os_to.c_str()) == 0;
    CloseFd(held);
    if (ok) {
      // Make the new directory entry durable too.
      const std::size_t slash = os_to.rfind('/');
      const std::string folder = slash == 0 ? std::string("/") : os_to.substr(0, slash);
      const int dir = OpenRetrying(folder.c_str(), O_RDONLY | O_DIRECTORY);
      if (dir >= 0) {
        ::fsync(dir);
        CloseFd(dir);
      }
    }
    return ok;
  }

  bool DeleteFile(const std::wstring& path) override {
    std::string os_path;
    if (!ToOsPath(path, &os_path)) return false;
    return ::unlink(os_path.c_str()) == 0;
  }

  // Folder handles are descriptors plus one, so that kNoFolder never names one.
  bool OpenFolder(FolderHandle parent, const std::wstring& name,
                  FolderHandle* out) override {
    if (out == nullptr) return false;
    int fd = -1;
    if (parent == kNoFolder) {
      std::string os_path;
      if (!ToOsPath(name, &os_path)) return false;
      fd = OpenRetrying(os_path.c_str(), O_RDONLY | O_DIRECTORY);
    } else {
      std::string os_name;
      if (!ToOsName(name, &os_name)) return false;
      // Resolved inside the held parent, and never through a link: a folder swapped
      // for a link after it was checked is refused, not followed.
      do {
        fd = ::openat(FolderFd(parent), os_name.c_str(),
                      O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      } while (fd < 0 && errno == EINTR);
    }
    if (fd < 0) return false;
    *out = static_cast<FolderHandle>(fd) + 1;
    return true;
  }

  void CloseFolder(FolderHandle folder) override {
    if (folder != kNoFolder) CloseFd(FolderFd(folder));
  }

  bool CreateNewFileIn(FolderHandle folder, const std::wstring& name,
                       FileHandle* out) override {
    std::string os_name;
    if (out == nullptr || folder == kNoFolder || !ToOsName(name, &os_name)) return false;
    int fd;
    // O_EXCL with O_CREAT never follows a link planted under this name.
    do {
      fd = ::openat(FolderFd(folder), os_name.c_str(),
                    O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return false;
    if (!LockFd(fd, LOCK_EX)) {
      CloseFd(fd);
      ::unlinkat(FolderFd(folder), os_name.c_str(), 0);
      return false;
    }
    *out = static_cast<FileHandle>(fd);
    return true;
  }

  bool ReplaceFileIn(FolderHandle folder, const std::wstring& from,
                     const std::wstring& to) override {
    std::string os_from, os_to;
    if (folder == kNoFolder || !ToOsName(from, &os_from) || !ToOsName(to, &os_to)) {
      return false;
    }
    const int dir = FolderFd(folder);
    // Hold the file being replaced exclusively, so that the replacement fails while
    // another process reads or writes it, as the Windows sharing modes make it fail.
    int held_fd;
    do {
      held_fd = ::openat(dir, os_to.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
    } while (held_fd < 0 && errno == EINTR);
    const ScopedFd held(held_fd);
    if (!held.valid() && errno != ENOENT && errno != ELOOP) return false;
    if (held.valid() && !LockFd(held.get(), LOCK_EX)) return false;
    if (::renameat(dir, os_from.c_str(), dir, os_to.c_str()) != 0) return false;
    ::fsync(dir);  // the new directory entry is durable too
    return true;
  }

  bool DeleteFileIn(FolderHandle folder, const std::wstring& name) override {
    std::string os_name;
    if (folder == kNoFolder || !ToOsName(name, &os_name)) return false;
    return ::unlinkat(FolderFd(folder), os_name.c_str(), 0) == 0;
  }

  bool ListFolder(FolderHandle folder, std::vector<std::wstring>* names) override {
    if (names == nullptr || folder == kNoFolder) return false;
    // The stream takes its own descriptor, so the held one stays the caller's.
    const int fd = ::fcntl(FolderFd(folder), F_DUPFD_CLOEXEC, 0);
    if (fd < 0) return false;
    const ScopedDir dir(::fdopendir(fd));
    if (dir.get() == nullptr) {
      CloseFd(fd);
      return false;
    }
    ::rewinddir(dir.get());
    std::vector<std::wstring> found;
    for (;;) {
      errno = 0;
      const dirent* entry = ::readdir(dir.get());
      if (entry == nullptr) {
        if (errno != 0) return false;
        break;
      }
      const std::string entry_name = entry->d_name;
      std::wstring wide;
      if (entry_name == "." || entry_name == ".." || !FromOsPath(entry_name, &wide)) continue;
      found.push_back(wide);
    }
    names->swap(found);
    return true;
  }

  bool GetRandomBytes(std::uint8_t* data, std::uint32_t size) override {
    if (data == nullptr && size != 0) return false;
    std::uint32_t done = 0;
    while (done < size) {
      const ssize_t n = ::getrandom(data + done, size - done, 0);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      done += static_cast<std::uint32_t>(n);
    }
    return true;
  }

  bool IsProcessRunning(std::uint32_t id) override {
    if (id == 0 || id > 0x7FFFFFFFu) return false;
    // EPERM: it exists but belongs to someone else.
    return ::kill(static_cast<pid_t>(id), 0) == 0 || errno == EPERM;
  }

  // No registry on Linux: every key is missing (ERROR_FILE_NOT_FOUND).
  bool OpenRegistryKey(RegistryKey, const std::string&, RegistryKey*) override {
    return false;
  }
  bool QueryRegistryValue(RegistryKey, const std::string&, std::uint8_t*,
                          std::uint32_t*) override {
    return false;
  }
  void CloseRegistryKey(RegistryKey) override {}

  bool GetSystemDirectory(std::wstring* path) override {
    if (path == nullptr) return false;
    *path = kSystemDirectory;
    return true;
  }

  bool LoadLibrary(const std::wstring& path, LibraryHandle* out) override {
    if (out == nullptr || path != kAdapterLibrary) return false;
    *out = kAdapterLibraryHandle;
    return true;
  }

  bool FindProcedure(LibraryHandle library, const std::string& name,
                     ProcedureHandle* out) override {
    if (out == nullptr || library != kAdapterLibraryHandle || name != "GetAdaptersInfo") {
      return false;
    }
    *out = kGetAdaptersInfoProcedure;
    return true;
  }

  bool CallGetAdaptersInfo(ProcedureHandle procedure, std::uint8_t* buffer,
                           std::uint32_t* size) override {
    if (procedure != kGetAdaptersInfoProcedure || buffer == nullptr || size == nullptr) {
      return false;
    }
    struct Interface {
      int index;
      std::string name;
      std::vector<std::uint8_t> address;
      std::uint32_t type;
    };
    std::vector<Interface> interfaces;
    ScopedIfAddrs list;
    if (::getifaddrs(list.out()) != 0) return false;
    for (const ifaddrs* a = list.get(); a != nullptr; a = a->ifa_next) {
      if (a->ifa_addr == nullptr || a->ifa_addr->sa_family != AF_PACKET) continue;
      const auto* ll = reinterpret_cast<const sockaddr_ll*>(a->ifa_addr);
      if ((a->ifa_flags & IFF_LOOPBACK) != 0 || ll->sll_hatype == ARPHRD_LOOPBACK) continue;
      Interface i;
      i.index = ll->sll_ifindex;
      i.name = a->ifa_name != nullptr ? a->ifa_name : "";
      i.address.assign(ll->sll_addr, ll->sll_addr + std::min<std::size_t>(ll->sll_halen, 8));
      struct stat st {};
      if (ll->sll_hatype == ARPHRD_ETHER) {
        const bool wireless =
            ::stat(("/sys/class/net/" + i.name + "/wireless").c_str(), &st) == 0;
        i.type = wireless ? kIfTypeWireless : kIfTypeEthernet;
      } else if (ll->sll_hatype == ARPHRD_PPP) {
        i.type = kIfTypePpp;
      } else {
        i.type = kIfTypeOther;
      }
      interfaces.push_back(i);
    }
    std::stable_sort(interfaces.begin(), interfaces.end(),
                     [](const Interface& a, const Interface& b) { return a.index < b.index; });
    if (interfaces.empty()) return false;  // ERROR_NO_DATA
    const std::size_t needed = interfaces.size() * kAdapterRecordBytes;
    if (*size < needed) return false;  // ERROR_BUFFER_OVERFLOW
    std::memset(buffer, 0, needed);
    for (std::size_t n = 0; n < interfaces.size(); ++n) {
      std::uint8_t* record = buffer + n * kAdapterRecordBytes;
      const Interface& i = interfaces[n];
      if (n + 1 < interfaces.size()) {
        PutLe32(record, static_cast<std::uint32_t>(
                            reinterpret_cast<std::uintptr_t>(record + kAdapterRecordBytes) &
                            0xFFFFFFFFu));
      }
      PutLe32(record + 4, static_cast<std::uint32_t>(i.index));         // ComboIndex
      std::memcpy(record + 8, i.name.data(), std::min<std::size_t>(i.name.size(), 259));
      std::memcpy(record + 268, i.name.data(), std::min<std::size_t>(i.name.size(), 131));
      PutLe32(record + 400, static_cast<std::uint32_t>(i.address.size()));  // AddressLength
      std::memcpy(record + 404, i.address.data(), i.address.size());
      PutLe32(record + 412, static_cast<std::uint32_t>(i.index));
      PutLe32(record + 416, i.type);
    }
    return true;
  }

  void FreeLibrary(LibraryHandle) override {}

  std::uint8_t Netbios(std::uint8_t* control_block, std::uint8_t*) override {
    if (control_block != nullptr) control_block[1] = kNetbiosNotLoaded;
    return kNetbiosNotLoaded;
  }

  bool OpenDevice(const std::wstring& path, DeviceAccess access, std::uint32_t,
                  DeviceHandle* out) override {
    const int number = PhysicalDriveNumber(path);
    if (out == nullptr || number < 0) return false;  // SCSI ports: no such device
    const std::vector<std::string> disks = ListPhysicalDisks(kSysfsRoot);
    if (static_cast<std::size_t>(number) >= disks.size()) return false;
    std::lock_guard<std::mutex> lock(mutex_);
    const DeviceHandle handle = next_device_++;
    devices_[handle] = Disk{disks[static_cast<std::size_t>(number)], number,
                            access == DeviceAccess::kReadWrite};
    *out = handle;
    return true;
  }

  bool DeviceIoControl(DeviceHandle device, std::uint32_t code, const std::uint8_t* in,
                       std::uint32_t in_size, std::uint8_t* out, std::uint32_t out_size,
                       std::uint32_t* returned) override {
    Disk disk;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      const auto it = devices_.find(device);
      if (it == devices_.end()) return false;
      disk = it->second;
    }
    if (returned == nullptr || out == nullptr) return false;
    std::vector<std::uint8_t> reply;
    // SMART requests need a handle opened for reading and writing (ERROR_ACCESS_DENIED
    // otherwise), and fixed-size replies fail when the buffer cannot hold them.
    if ((code == kSmartGetVersion || code == kSmartRcvDriveData) && !disk.read_write) {
      return false;
    }
    if (code == kSmartGetVersion) {
      if (out_size < 24) return false;
      std::uint8_t block[posix_internal::kIdentifyBytes];
      if (!ReadAtaIdentify(kSysfsRoot, disk.name, block)) return false;
      reply.assign(24, 0);
      reply[0] = 1;  // bVersion
      reply[1] = 1;  // bRevision
      // bIDEDeviceMap: an ATA (not ATAPI) device at the drive's position.
      reply[3] = static_cast<std::uint8_t>(1u << (disk.number < 4 ? disk.number : 0));
      PutLe32(reply.data() + 4, 1 | 4);  // CAP_ATA_ID_CMD | CAP_SMART_CMD
    } else if (code == kSmartRcvDriveData) {
      // Only IDENTIFY DEVICE; there is no packet device to answer 0xA1.
      if (in == nullptr || in_size < 11 || in[10] != 0xEC || out_size < 16 + 512) {
        return false;
      }
      std::uint8_t block[posix_internal::kIdentifyBytes];
      if (!ReadAtaIdentify(kSysfsRoot, disk.name, block)) return false;
      reply.assign(16 + 512, 0);
      PutLe32(reply.data(), 512);
      std::memcpy(reply.data() + 16, block, 512);
    } else if (code == kStorageQueryProperty) {
      // Only the standard query of the device property.
      if (in == nullptr || in_size < 8 || GetLe32(in) != 0 || GetLe32(in + 4) != 0 ||
          out_size < 8) {
        return false;
      }
      // A buffer shorter than the descriptor gets its first bytes; Size tells the rest.
      reply = BuildStorageDescriptor(kSysfsRoot, disk.name);
    } else {
      return false;  // ERROR_INVALID_FUNCTION
    }
    const std::size_t count = std::min<std::size_t>(reply.size(), out_size);
    std::memmove(out, reply.data(), count);
    *returned = static_cast<std::uint32_t>(count);
    return true;
  }

  void CloseDevice(DeviceHandle device) override {
    std::lock_guard<std::mutex> lock(mutex_);
    devices_.erase(device);
  }

 private:
  struct Disk {
    std::string name;
    int number = 0;
    bool read_write = false;
  };

  static int Fd(FileHandle file) { return static_cast<int>(file); }
  static int FolderFd(FolderHandle folder) { return static_cast<int>(folder - 1); }

  const bool redirected_ = false;
  const std::string common_;
  const std::string user_;

  std::mutex mutex_;
  DeviceHandle next_device_ = 1;
  std::map<DeviceHandle, Disk> devices_;
};

}  // namespace

MachineFacts& OsFacts() {
  static PosixMachineFacts facts;
  return facts;
}

int OpenHandleCountForTesting() {
  const ScopedDir dir(::opendir("/proc/self/fd"));
  if (dir.get() == nullptr) return -1;
  int count = -1;  // the listing's own descriptor
  while (const dirent* entry = ::readdir(dir.get())) {
    if (entry->d_name[0] != '.') ++count;
  }
  return count;
}

std::unique_ptr<MachineFacts> NewOsFactsWithFoldersForTesting(
    const std::wstring& common_app_data, const std::wstring& user_app_data) {
  std::string common, user;
  if (!ToOsPath(common_app_data, &common) || !ToOsPath(user_app_data, &user)) {
    return nullptr;
  }
  return std::make_unique<PosixMachineFacts>(common, user);
}

}  // namespace tarvo::platform
