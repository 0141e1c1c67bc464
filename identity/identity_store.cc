#include "identity/identity_store.h"

#include <array>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "identity/id_generator.h"
#include "identity/le_bytes.h"
#include "identity/md5.h"
#include "platform/machine_facts.h"
#include "platform/scoped_handles.h"

namespace tarvo {
namespace {

using identity_internal::LoadLe32;
using identity_internal::StoreLe32;
using platform::FileHandle;
using platform::MachineFacts;

constexpr wchar_t kStoreFolder[] = L"\\Tarvo\\Common";
constexpr wchar_t kStoreFileName[] = L"\\Global.db";

constexpr std::uint32_t kVersion1 = 1;
constexpr std::uint32_t kVersion2 = 2;
constexpr std::uint64_t kMinRecordBytes = 20;  // version and identifier
constexpr std::size_t kDigestBytes = 16;

// _wsplitpath's directory part holds 255 characters; a deeper folder is refused
// rather than cut.
constexpr std::size_t kMaxDirectoryChars = 255;

using Digest = std::array<std::uint8_t, kDigestBytes>;

// MD5 of `text` at its full length; 16 zeros for an empty text.
Digest TextDigest(const std::string& text) {
  Digest digest{};
  if (!text.empty()) {
    ComputeMd5(text.data(), static_cast<std::int64_t>(text.size()), digest.data());
  }
  return digest;
}

bool IsReparsePoint(MachineFacts& facts, const std::wstring& path) {
  platform::PathStatus status;
  return facts.GetPathStatus(path, &status) && status.is_link;
}

bool ReadExactly(MachineFacts& facts, FileHandle file, std::uint8_t* data,
                 std::uint32_t size) {
  std::uint32_t read = 0;
  return facts.ReadFile(file, data, size, &read) && read == size;
}

// Reads the record of an open store file; see CQMTSeqIDGen::ReadStore.
bool ReadRecord(MachineFacts& facts, FileHandle file, const std::string& serial,
                const std::string& adapter_text, std::uint8_t* id, bool* version1) {
  std::uint64_t size = 0;
  if (!facts.GetFileSize(file, &size) || size < kMinRecordBytes) return false;
  std::uint8_t version_bytes[4];
  if (!ReadExactly(facts, file, version_bytes, 4)) return false;
  const std::uint32_t version = LoadLe32(version_bytes);
  Digest stored_id{};
  if (version == kVersion1) {
    if (!ReadExactly(facts, file, stored_id.data(), kDigestBytes)) return false;
    std::memcpy(id, stored_id.data(), kDigestBytes);
    *version1 = true;
    return true;
  }
  if (version != kVersion2) return false;
  Digest stored_adapter{}, stored_serial{};
  if (!ReadExactly(facts, file, stored_id.data(), kDigestBytes) ||
      !ReadExactly(facts, file, stored_adapter.data(), kDigestBytes) ||
      !ReadExactly(facts, file, stored_serial.data(), kDigestBytes)) {
    return false;
  }
  if (stored_adapter != TextDigest(adapter_text) && stored_serial != TextDigest(serial)) {
    return false;
  }
  std::memcpy(id, stored_id.data(), kDigestBytes);
  return true;
}

constexpr wchar_t kTempPrefix[] = L"Global.db.";
constexpr wchar_t kTempSuffix[] = L".tmp";
constexpr std::uint32_t kTempRandomBytes = 8;

bool EqualsIgnoringCase(const std::wstring& a, const std::wstring& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lower = [](wchar_t c) { return c >= L'A' && c <= L'Z' ? c - L'A' + L'a' : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// The process identifier in a temporary file name "Global.db.<pid>-<hex>.tmp" (or
// "Global.db.<pid>.tmp", the form without a random part); false for any other name.
bool TempFileOwner(const std::wstring& name, std::uint32_t* pid) {
  const std::size_t prefix = std::char_traits<wchar_t>::length(kTempPrefix);
  const std::size_t suffix = std::char_traits<wchar_t>::length(kTempSuffix);
  if (name.size() <= prefix + suffix ||
      !EqualsIgnoringCase(name.substr(0, prefix), kTempPrefix) ||
      !EqualsIgnoringCase(name.substr(name.size() - suffix), kTempSuffix)) {
    return false;
  }
  const std::wstring middle = name.substr(prefix, name.size() - prefix - suffix);
  std::uint64_t value = 0;
  std::size_t i = 0;
  for (; i < middle.size() && middle[i] >= L'0' && middle[i] <= L'9'; ++i) {
    value = value * 10 + static_cast<std::uint64_t>(middle[i] - L'0');
    if (value > 0xFFFFFFFFu) return false;
  }
  if (i == 0 || (i != middle.size() && middle[i] != L'-')) return false;
  *pid = static_cast<std::uint32_t>(value);
  return true;
}

// Removes the temporary files of writers that ended before putting their record in
// place. A live writer's file stays: its process is running, and on Windows the file
// is held without delete sharing while it is written.
void RemoveLeftoverTempFiles(MachineFacts& facts, platform::FolderHandle folder) {
  std::vector<std::wstring> names;
  if (!facts.ListFolder(folder, &names)) return;
  const std::uint32_t self = facts.GetCurrentProcessId();
  for (const std::wstring& name : names) {
    std::uint32_t owner = 0;
    if (!TempFileOwner(name, &owner)) continue;
    // Our own identifier on a file means an ended process that had it before: this
    // process writes one record at a time (storeMutex) and none is under way.
    if (owner == self || !facts.IsProcessRunning(owner)) facts.DeleteFileIn(folder, name);
  }
}

// "Global.db.<pid>-<16 hex digits>.tmp": the random part keeps the name from being
// known in advance to anyone who would plant something under it.
bool NewTempFileName(MachineFacts& facts, std::wstring* name) {
  std::uint8_t random[kTempRandomBytes];
  if (!facts.GetRandomBytes(random, kTempRandomBytes)) return false;
  static const wchar_t kDigits[] = L"0123456789abcdef";
  std::wstring text = kTempPrefix + std::to_wstring(facts.GetCurrentProcessId()) + L"-";
  for (std::uint8_t b : random) {
    text += kDigits[b >> 4];
    text += kDigits[b & 0x0F];
  }
  *name = text + kTempSuffix;
  return true;
}

// Puts `record` in place as Global.db in "Tarvo\Common" under the special folder,
// through a temporary file beside it, so that the file names the old record or the
// new one, never a part of either. The special folder, "Tarvo" and "Common" are
// opened one inside the other and held until the record is in place; a link on
// "Tarvo" or "Common", or one planted under the temporary name, makes the write
// fail rather than go where the link points. False, with the old record in place and
// no temporary file left, when any step fails.
bool WriteBytesIn(MachineFacts& facts, bool per_user, const std::uint8_t* bytes,
                  std::uint32_t size) {
  std::wstring base;
  if (!facts.GetSpecialFolderPath(per_user ? platform::SpecialFolder::kUserAppData
                                           : platform::SpecialFolder::kCommonAppData,
                                  &base) ||
      base.empty()) {
    return false;
  }
  platform::FolderHandle handle = 0;
  if (!facts.OpenFolder(platform::kNoFolder, base, &handle)) return false;
  const platform::ScopedFolder special(facts, handle);
  if (!facts.OpenFolder(special.get(), L"Tarvo", &handle)) return false;
  const platform::ScopedFolder tarvo(facts, handle);
  if (!facts.OpenFolder(tarvo.get(), L"Common", &handle)) return false;
  const platform::ScopedFolder common(facts, handle);

  RemoveLeftoverTempFiles(facts, common.get());
  std::wstring temp_name;
  if (!NewTempFileName(facts, &temp_name)) return false;
  FileHandle file = 0;
  if (!facts.CreateNewFileIn(common.get(), temp_name, &file)) return false;
  platform::ScopedFile temp(facts, file);
  std::uint32_t written = 0;
  bool ok = facts.WriteFile(temp.get(), bytes, size, &written) && written == size &&
            facts.FlushFile(temp.get());
  // Closed before the replacement: the system's replace wants the file to itself.
  temp.reset();
  // The replace fails while another process has Global.db open, as a direct
  // overwrite would; the caller then takes the other location.
  ok = ok && facts.ReplaceFileIn(common.get(), temp_name, L"Global.db");
  if (!ok) facts.DeleteFileIn(common.get(), temp_name);
  return ok;
}

// The largest per-user file that is moved into the common folder: a record is 52
// bytes, and a file far larger is none of ours.
constexpr std::uint64_t kMaxMovedBytes = 4096;

// Moves the per-user file's content into the common folder, written as any record is
// (through the held folders, so that no link there can redirect it). True when it
// is in place there.
bool MoveIntoCommonFolder(MachineFacts& facts, const std::wstring& user_path) {
  FileHandle file = 0;
  if (!facts.OpenFileForRead(user_path, &file)) return false;
  const platform::ScopedFile held(facts, file);
  std::uint64_t size = 0;
  if (!facts.GetFileSize(file, &size) || size > kMaxMovedBytes) return false;
  std::vector<std::uint8_t> bytes(static_cast<std::size_t>(size));
  if (!ReadExactly(facts, file, bytes.data(), static_cast<std::uint32_t>(size))) return false;
  return WriteBytesIn(facts, false, bytes.data(), static_cast<std::uint32_t>(size));
}

}  // namespace

std::wstring GetStorePath(bool per_user) {
  MachineFacts& facts = platform::Facts();
  std::wstring folder;
  if (!facts.GetSpecialFolderPath(per_user ? platform::SpecialFolder::kUserAppData
                                           : platform::SpecialFolder::kCommonAppData,
                                  &folder) ||
      folder.empty()) {
    return std::wstring();
  }
  const std::wstring tarvo_folder = folder + L"\\Tarvo";
  const std::wstring store_folder = folder + kStoreFolder;
  // Another user could have planted a link in the shared folder to have our record
  // written, or a forged one read, somewhere of their choosing.
  if (!per_user &&
      (IsReparsePoint(facts, tarvo_folder) || IsReparsePoint(facts, store_folder))) {
    return std::wstring();
  }
  if (!IsDirectory(store_folder)) CreateDirectoryTree(store_folder);
  const std::wstring store_path = store_folder + kStoreFileName;
  if (!per_user && IsReparsePoint(facts, store_path)) return std::wstring();
  return store_path;
}

bool IsDirectory(const std::wstring& path) {
  if (path.empty()) return false;
  std::wstring copy = path;
  // A root keeps its "\": without it "C:" would name the drive's current folder.
  const bool drive_root =
      copy.size() >= 2 && copy.compare(copy.size() - 2, 2, L":\\") == 0;
  if (!drive_root && copy != L"\\") {
    if (copy.back() == L':') {
      copy += L'\\';
    } else if (copy.back() == L'\\') {
      copy.pop_back();
    }
  }
  platform::PathStatus status;
  return platform::Facts().GetPathStatus(copy, &status) && status.is_directory;
}

bool CreateDirectoryTree(const std::wstring& path) {
  if (path.empty()) return false;
  std::wstring copy = path;
  if (copy.back() != L'\\') copy += L'\\';
  std::wstring drive;
  std::wstring directory = copy;
  if (copy.size() >= 2 && copy[1] == L':') {
    drive = copy.substr(0, 2);
    directory = copy.substr(2);
  }
  if (directory.size() > kMaxDirectoryChars) return false;
  std::wstring made = drive + L"\\";
  if (!IsDirectory(made) || directory.empty()) return false;
  if (directory.front() == L'\\') directory.erase(0, 1);
  MachineFacts& facts = platform::Facts();
  std::size_t begin = 0;
  for (std::size_t slash = directory.find(L'\\'); slash != std::wstring::npos;
       slash = directory.find(L'\\', begin)) {
    made.append(directory, begin, slash - begin);
    made += L'\\';
    begin = slash + 1;
    if (!IsDirectory(made) && !facts.CreateDirectory(made)) return false;
  }
  return true;
}

bool FileExists(const std::wstring& path) { return platform::Facts().FindFile(path); }

namespace _QMTMacID {

bool CQMTSeqIDGen::ReadStore(const std::string& serial, const std::string& adapter_text,
                             std::uint8_t* id, bool* version1) {
  if (version1 != nullptr) *version1 = false;
  if (id == nullptr || version1 == nullptr) return false;
  std::lock_guard<std::mutex> lock(storeMutex);
  MachineFacts& facts = platform::Facts();
  const std::wstring common_path = GetStorePath(false);
  FileHandle file = 0;
  if (!facts.OpenFileForRead(common_path, &file)) {
    const std::wstring user_path = GetStorePath(true);
    std::wstring chosen = user_path;
    // A record written while the common folder was out of reach moves there once it
    // is usable. A common file that exists but would not open (another process
    // writing it) is left alone, and the per-user record is read meanwhile.
    if (!common_path.empty() && !FileExists(common_path) && FileExists(user_path) &&
        MoveIntoCommonFolder(facts, user_path)) {
      facts.DeleteFile(user_path);
      chosen = common_path;
    }
    if (!facts.OpenFileForRead(chosen, &file)) return false;
  }
  const platform::ScopedFile held(facts, file);
  return ReadRecord(facts, file, serial, adapter_text, id, version1);
}

bool CQMTSeqIDGen::WriteStore(const std::string& serial, const std::string& adapter_text,
                              const std::uint8_t* id) {
  if (id == nullptr) return false;
  std::array<std::uint8_t, kStoreRecordBytes> record{};
  StoreLe32(kVersion2, record.data());
  std::memcpy(record.data() + 4, id, kDigestBytes);
  const Digest adapter_digest = TextDigest(adapter_text);
  const Digest serial_digest = TextDigest(serial);
  std::memcpy(record.data() + 20, adapter_digest.data(), kDigestBytes);
  std::memcpy(record.data() + 36, serial_digest.data(), kDigestBytes);

  std::lock_guard<std::mutex> lock(storeMutex);
  MachineFacts& facts = platform::Facts();
  // GetStorePath makes the folders when missing and refuses a common folder whose
  // "Tarvo", "Common" or Global.db is a link; the write checks again on what it opens.
  return (!GetStorePath(false).empty() &&
          WriteBytesIn(facts, false, record.data(), kStoreRecordBytes)) ||
         (!GetStorePath(true).empty() &&
          WriteBytesIn(facts, true, record.data(), kStoreRecordBytes));
}

}  // namespace _QMTMacID
}  // namespace tarvo
