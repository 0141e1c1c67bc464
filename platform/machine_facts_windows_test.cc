#include "platform/machine_facts.h"

#define WIN32_LEAN_AND_MEAN
#ifndef NOMINMAX  // the C++ headers above may have set it already
#define NOMINMAX
#endif
#include <windows.h>
// The shell's own folder call, which the tests compare the backend with.
#include <shlobj.h>
// The backend's calls share these names with <windows.h> macros.
#undef CopyFile
#undef CreateDirectory
#undef DeleteFile
#undef GetSystemDirectory
#undef GetVersionEx
#undef LoadLibrary
#undef ReplaceFile

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "platform/machine_facts_testing.h"

// The Windows backend asked for real. Under Wine the answers are Wine's; the checks
// hold for what any Wine prefix (or Windows) answers, and the values seen are printed.
namespace tarvo::platform {
namespace {

// Used for printed output and failure messages only, since it loses information: units from 0x80
// up turn into '?', so two different paths can print alike. A NUL is kept in the result, so
// printing through c_str() stops there.
std::string Narrow(const std::wstring& text) {
  std::string result;
  for (wchar_t c : text) result += c < 0x80 ? static_cast<char>(c) : '?';
  return result;
}

// Joins the bytes low one first, so `at` needs no alignment, only four readable bytes. The
// widening comes before the shift because a byte of 0x80 or more shifted by 24 as an int would
// reach the sign bit. Bytes 80 02 00 00 give 0x280, which is 640.
std::uint32_t GetLe32(const std::uint8_t* at) {
  return static_cast<std::uint32_t>(at[0]) | (static_cast<std::uint32_t>(at[1]) << 8) |
         (static_cast<std::uint32_t>(at[2]) << 16) |
         (static_cast<std::uint32_t>(at[3]) << 24);
}

// The links in the adapter table and the buffer field of a control block are read as four bytes,
// so an address must be cut to its low 32 bits before it can be compared with them. A 32-bit
// program loses nothing by this.
std::uint32_t LowAddress(const void* p) {
  return static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(p) & 0xFFFFFFFFu);
}

TEST(WindowsFactsTest, VersionAnswersBothStructureSizesAlike) {
  OsVersion extended, plain;
  // The first argument is the structure size the caller claims to have. Both accepted sizes must
  // lead to the same version, which is why the shorter one is compared field by field with the
  // longer one below.
  ASSERT_TRUE(Facts().GetVersionEx(284, &extended));
  ASSERT_TRUE(Facts().GetVersionEx(276, &plain));
  std::printf("version %u.%u platform %u\n", extended.major, extended.minor,
              extended.platform_id);
  EXPECT_EQ(extended.platform_id, 2u);  // the NT family
  EXPECT_GE(extended.major, 5u);
  EXPECT_EQ(plain.major, extended.major);
  EXPECT_EQ(plain.minor, extended.minor);
  EXPECT_EQ(plain.platform_id, extended.platform_id);
}

TEST(WindowsFactsTest, VersionRefusesOtherSizesLeavingOutputAlone) {
  // The list holds the direct neighbours of the accepted 276 and 284, so a backend testing for a
  // range or a minimum instead of the exact sizes fails here. The preset 77, 88 and 99 show
  // whether the output is written before the size is refused.
  for (std::uint32_t size : {0u, 4u, 275u, 277u, 283u, 285u, 4096u, 0xFFFFFFFFu}) {
    OsVersion out;
    out.major = 77;
    out.minor = 88;
    out.platform_id = 99;
    EXPECT_FALSE(Facts().GetVersionEx(size, &out)) << "size " << size;
    EXPECT_EQ(out.major, 77u) << "size " << size;
    EXPECT_EQ(out.minor, 88u) << "size " << size;
    EXPECT_EQ(out.platform_id, 99u) << "size " << size;
  }
}

TEST(WindowsFactsTest, Wow64MatchesWhetherTheSystemHasAWow64Folder) {
  // Starts at a value that is neither answer, so a call that reports success without storing
  // anything fails the comparison at the end.
  std::int32_t wow64 = -5;
  ASSERT_TRUE(Facts().IsWow64Process(&wow64));
  // A 32-bit program on a 64-bit system (a 64-bit Wine prefix) runs under WOW64, and
  // only such a system has a WOW64 system folder; a 64-bit program counts as one on a
  // 64-bit system.
  wchar_t folder[MAX_PATH];
  const bool has_wow64_folder = GetSystemWow64DirectoryW(folder, MAX_PATH) != 0;
  std::printf("wow64 %d\n", static_cast<int>(wow64));
  EXPECT_EQ(wow64, has_wow64_folder ? 1 : 0);
}

TEST(WindowsFactsTest, SpecialFoldersAreExistingDistinctDirectories) {
  std::wstring common, user;
  ASSERT_TRUE(Facts().GetSpecialFolderPath(SpecialFolder::kCommonAppData, &common));
  ASSERT_TRUE(Facts().GetSpecialFolderPath(SpecialFolder::kUserAppData, &user));
  std::printf("common app data %s\nuser app data %s\n", Narrow(common).c_str(),
              Narrow(user).c_str());
  EXPECT_NE(common, user);
  for (const std::wstring& folder : {common, user}) {
    // This has to stop the test on failure: substr(1, 2) throws on an empty string and back()
    // needs a last character. For "C:\ProgramData" the two units taken are ":\".
    ASSERT_GE(folder.size(), 3u);
    EXPECT_EQ(folder.substr(1, 2), L":\\") << Narrow(folder);
    // Callers append a separator and a name themselves, so a trailing one would double it. The
    // search for a NUL below catches a result whose length wrongly counts the terminator.
    EXPECT_NE(folder.back(), L'\\') << Narrow(folder);
    EXPECT_EQ(folder.find(L'\0'), std::wstring::npos);
    PathStatus status;
    ASSERT_TRUE(Facts().GetPathStatus(folder, &status)) << Narrow(folder);
    EXPECT_TRUE(status.is_directory);
  }
}

// The registry's values and the shell's known-folder call (the way taken when a value
// is missing) name the very folders the shell's older call names, so that a store
// written by an earlier build that asked the shell is found.
TEST(WindowsFactsTest, SpecialFoldersAreTheOnesTheShellNames) {
  struct Row {
    SpecialFolder folder;
    int csidl;
    const char* name;
  };
  const Row rows[] = {
      {SpecialFolder::kCommonAppData, CSIDL_COMMON_APPDATA, "common"},
      {SpecialFolder::kUserAppData, CSIDL_APPDATA, "user"},
  };
  for (const Row& row : rows) {
    wchar_t buffer[MAX_PATH + 1] = {};
    ASSERT_TRUE(SHGetSpecialFolderPathW(nullptr, buffer, row.csidl, FALSE)) << row.name;
    std::wstring shell(buffer);
    while (!shell.empty() && shell.back() == L'\\') shell.pop_back();
    std::wstring from_facts, from_known_folder;
    ASSERT_TRUE(Facts().GetSpecialFolderPath(row.folder, &from_facts)) << row.name;
    EXPECT_EQ(Narrow(from_facts), Narrow(shell)) << row.name;
    ASSERT_TRUE(ShellFolderPathForTesting(row.folder, &from_known_folder)) << row.name;
    EXPECT_EQ(Narrow(from_known_folder), Narrow(shell)) << row.name;
  }
}

// A fresh folder under the temporary folder for one test; emptied and removed after.
class WindowsFilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    wchar_t temp[MAX_PATH + 1] = {};
    // On success the result is the length without the NUL; when the buffer is too small it is the
    // size needed instead. Requiring it to be below MAX_PATH therefore proves that the path really
    // is in `temp`.
    const DWORD length = GetTempPathW(MAX_PATH, temp);
    ASSERT_GT(length, 0u);
    ASSERT_LT(length, static_cast<DWORD>(MAX_PATH));
    std::wstring base(temp, length);
    if (base.back() != L'\\') base += L'\\';
    const ::testing::TestInfo* info =
        ::testing::UnitTest::GetInstance()->current_test_info();
    // The process id keeps two runs of the program apart and the test name keeps tests within one
    // run apart. The creation below fails on a folder that exists already, so a test never starts
    // with the leftovers of another.
    dir_ = base + L"tarvo-pw-" + std::to_wstring(GetCurrentProcessId()) + L"-" +
           std::wstring(info->name(), info->name() + std::strlen(info->name()));
    ASSERT_TRUE(Facts().CreateDirectory(dir_));
  }

  // Clears one level only. RemoveDirectoryW refuses a folder that still has entries, so a test
  // that nests files or folders more deeply must remove the inner ones itself, or its folder stays
  // behind. Handles into the folder have to be closed before this runs.
  void TearDown() override {
    // GoogleTest calls TearDown even when SetUp failed. With dir_ still empty the search pattern
    // would be "\*", the root of the current drive, and the loop would delete files there.
    if (dir_.empty()) return;
    WIN32_FIND_DATAW data;
    const HANDLE search = FindFirstFileW((dir_ + L"\\*").c_str(), &data);
    if (search != INVALID_HANDLE_VALUE) {
      do {
        const std::wstring name = data.cFileName;
        // The continue goes on to the loop's condition, so FindNextFileW still advances the
        // search. Without this check the folder itself and its parent would be handed to
        // RemoveDirectoryW.
        if (name == L"." || name == L"..") continue;
        const std::wstring path = dir_ + L"\\" + name;
        if ((data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
          RemoveDirectoryW(path.c_str());
        } else {
          DeleteFileW(path.c_str());
        }
      } while (FindNextFileW(search, &data));
      FindClose(search);
    }
    RemoveDirectoryW(dir_.c_str());
  }

  std::wstring Path(const wchar_t* name) const { return dir_ + L"\\" + name; }

  // Makes `name` holding `content` through the backend's create-new path.
  void MakeFile(const wchar_t* name, const std::string& content) {
    // The name must not exist yet, because the create-new call refuses one that does. A failed
    // ASSERT leaves only this helper, and the calling test carries on with its next line.
    FileHandle file = 0;
    ASSERT_TRUE(Facts().CreateNewFileForWrite(Path(name), &file));
    std::uint32_t written = 0;
    ASSERT_TRUE(Facts().WriteFile(
        file, reinterpret_cast<const std::uint8_t*>(content.data()),
        static_cast<std::uint32_t>(content.size()), &written));
    EXPECT_EQ(written, content.size());
    EXPECT_TRUE(Facts().FlushFile(file));
    Facts().CloseFile(file);
  }

  // The whole content of `name`, read through the backend; "<unreadable>" otherwise.
  std::string Content(const wchar_t* name) {
    FileHandle file = 0;
    if (!Facts().OpenFileForRead(Path(name), &file)) return "<unreadable>";
    std::string content;
    // Deliberately small enough that ordinary contents take several reads: the 13 bytes of "fresh
    // content" arrive as 7 and 6, and then a successful read of 0 ends the loop. A failing read
    // ends it too, and what came before it is returned.
    std::uint8_t chunk[7];
    std::uint32_t got = 0;
    while (Facts().ReadFile(file, chunk, sizeof chunk, &got) && got > 0) {
      content.append(reinterpret_cast<const char*>(chunk), got);
    }
    Facts().CloseFile(file);
    return content;
  }

  // Full path of this test's folder, without a trailing separator. It stays empty until SetUp has
  // found the temporary folder, and TearDown relies on that.
  std::wstring dir_;
};

TEST_F(WindowsFilesTest, RedirectedFoldersAreMadeAndReportedWithoutATrailingSeparator) {
  // Neither folder exists beforehand, and "made" is missing as well, so the backend has to create
  // parents too. The first path ends in a separator on purpose; the expected value in the rows
  // below does not.
  const std::unique_ptr<MachineFacts> facts =
      NewOsFactsWithFoldersForTesting(Path(L"made\\common\\"), Path(L"user"));
  ASSERT_NE(facts, nullptr);
  const struct {
    SpecialFolder folder;
    std::wstring expected;
  } rows[] = {
      {SpecialFolder::kCommonAppData, Path(L"made\\common")},
      {SpecialFolder::kUserAppData, Path(L"user")},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(Narrow(row.expected));
    std::wstring path;
    ASSERT_TRUE(facts->GetSpecialFolderPath(row.folder, &path));
    EXPECT_EQ(path, row.expected);
    PathStatus status;
    ASSERT_TRUE(facts->GetPathStatus(path, &status));
    EXPECT_TRUE(status.is_directory);
  }
  // Removes the inner folder here, since TearDown can only remove "made" once it is empty.
  RemoveDirectoryW(Path(L"made\\common").c_str());
  // The length is given because the constructor would otherwise stop at the NUL and yield the
  // usable path "C:\a". The six units are C, colon, backslash, a, NUL and b.
  const std::wstring with_nul(L"C:\\a\0b", 6);
  EXPECT_EQ(NewOsFactsWithFoldersForTesting(with_nul, Path(L"user")), nullptr);
  EXPECT_EQ(NewOsFactsWithFoldersForTesting(Path(L"x"), L""), nullptr);
}

TEST_F(WindowsFilesTest, DirectoriesAreCreatedOnceAndOnlyBelowAnExistingParent) {
  EXPECT_TRUE(Facts().CreateDirectory(Path(L"sub")));
  EXPECT_FALSE(Facts().CreateDirectory(Path(L"sub")));  // exists already
  // Only the last part of a path is created. A missing parent makes the call fail, unlike the
  // redirected folders above, whose parents are made as needed.
  EXPECT_FALSE(Facts().CreateDirectory(Path(L"missing\\sub")));
  PathStatus status;
  ASSERT_TRUE(Facts().GetPathStatus(Path(L"sub"), &status));
  EXPECT_TRUE(status.is_directory);
  EXPECT_FALSE(status.is_link);
  EXPECT_TRUE(Facts().FindFile(Path(L"sub")));
  EXPECT_FALSE(Facts().FindFile(Path(L"missing")));
}

TEST_F(WindowsFilesTest, StatusOfMissingOrUnusablePathsFailsLeavingOutputAlone) {
  const std::wstring with_nul = Path(L"sub") + std::wstring(1, L'\0') + L"x";
  // "sub" must exist for the NUL case to mean something: cut at its NUL, that path would name this
  // folder and the status call would succeed.
  ASSERT_TRUE(Facts().CreateDirectory(Path(L"sub")));
  for (const std::wstring& path : {std::wstring(), Path(L"missing"), with_nul}) {
    PathStatus status;
    // Both flags are preset to true so that a call which clears the structure before it fails is
    // noticed.
    status.is_directory = true;
    status.is_link = true;
    EXPECT_FALSE(Facts().GetPathStatus(path, &status)) << Narrow(path);
    EXPECT_TRUE(status.is_directory);
    EXPECT_TRUE(status.is_link);
  }
}

TEST_F(WindowsFilesTest, WritesAndReadsBackAFile) {
  const std::string content = "0123456789abcdefghij";
  MakeFile(L"store", content);

  FileHandle file = 0;
  ASSERT_TRUE(Facts().OpenFileForRead(Path(L"store"), &file));
  std::uint64_t size = 0;
  ASSERT_TRUE(Facts().GetFileSize(file, &size));
  EXPECT_EQ(size, content.size());
  // The 20 bytes are read in three steps: 4 into `head`, then 16 although there is room for 64,
  // then none. The last call still returns true, so the end of a file is told by a count of 0 and
  // not by failure. Content() depends on this to finish its loop.
  std::uint8_t head[4];
  std::uint32_t got = 0;
  ASSERT_TRUE(Facts().ReadFile(file, head, sizeof head, &got));
  EXPECT_EQ(got, 4u);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(head), 4), "0123");
  std::uint8_t rest[64];
  ASSERT_TRUE(Facts().ReadFile(file, rest, sizeof rest, &got));
  EXPECT_EQ(got, content.size() - 4);  // short at the end of the file
  ASSERT_TRUE(Facts().ReadFile(file, rest, sizeof rest, &got));
  EXPECT_EQ(got, 0u);
  Facts().CloseFile(file);

  PathStatus status;
  ASSERT_TRUE(Facts().GetPathStatus(Path(L"store"), &status));
  EXPECT_FALSE(status.is_directory);
  EXPECT_FALSE(status.is_link);
}

TEST_F(WindowsFilesTest, CreateNewFailsWhenTheNameExists) {
  MakeFile(L"store", "old");
  ASSERT_TRUE(Facts().CreateDirectory(Path(L"sub")));
  // A folder takes a name just as a file does, so both must block the creation and leave the
  // handle variable as it was.
  for (const wchar_t* name : {L"store", L"sub"}) {
    FileHandle file = 12345;
    EXPECT_FALSE(Facts().CreateNewFileForWrite(Path(name), &file)) << Narrow(name);
    EXPECT_EQ(file, 12345u);
  }
  EXPECT_EQ(Content(L"store"), "old");  // not truncated
}

TEST_F(WindowsFilesTest, OpenForReadFailsForMissingFilesAndDirectories) {
  ASSERT_TRUE(Facts().CreateDirectory(Path(L"sub")));
  for (const wchar_t* name : {L"missing", L"sub"}) {
    FileHandle file = 12345;
    EXPECT_FALSE(Facts().OpenFileForRead(Path(name), &file)) << Narrow(name);
    EXPECT_EQ(file, 12345u);
  }
}

TEST_F(WindowsFilesTest, PathsHoldingANulAreRefusedNotCut) {
  // Cut at its NUL the path would name "cut", which must stay unmade.
  const std::wstring with_nul = Path(L"cut") + std::wstring(1, L'\0') + L"tail";
  FileHandle file = 0;
  EXPECT_FALSE(Facts().CreateNewFileForWrite(with_nul, &file));
  EXPECT_FALSE(Facts().CreateDirectory(with_nul));
  EXPECT_FALSE(Facts().FindFile(Path(L"cut")));
  // The file is made only now. The creating calls above had to show that nothing called "cut"
  // appears, while deleting or replacing needs an existing file that a shortened path would
  // damage.
  MakeFile(L"cut", "keep");
  EXPECT_FALSE(Facts().DeleteFile(with_nul));
  EXPECT_FALSE(Facts().ReplaceFile(Path(L"cut"), with_nul));
  EXPECT_EQ(Content(L"cut"), "keep");
}

TEST_F(WindowsFilesTest, ReadersShareOnlyWithReaders) {
  MakeFile(L"store", "record");
  MakeFile(L"other", "newer");

  FileHandle reader = 0, second = 0;
  ASSERT_TRUE(Facts().OpenFileForRead(Path(L"store"), &reader));
  EXPECT_TRUE(Facts().OpenFileForRead(Path(L"store"), &second));
  // Closing the second reader leaves exactly one open handle, so the refusals below come from a
  // single reader.
  Facts().CloseFile(second);
  // A copy or a replacement onto the held file must fail and change nothing.
  EXPECT_FALSE(Facts().CopyFile(Path(L"other"), Path(L"store")));
  EXPECT_FALSE(Facts().ReplaceFile(Path(L"other"), Path(L"store")));
  // A replacement moves its source, so a refused one must leave the source in place with its
  // content; otherwise the new record would be lost along with the attempt.
  EXPECT_TRUE(Facts().FindFile(Path(L"other")));
  Facts().CloseFile(reader);
  EXPECT_EQ(Content(L"store"), "record");
  EXPECT_EQ(Content(L"other"), "newer");
}

TEST_F(WindowsFilesTest, AWriterSharesWithNoOne) {
  FileHandle writer = 0;
  ASSERT_TRUE(Facts().CreateNewFileForWrite(Path(L"store"), &writer));
  FileHandle reader = 12345;
  EXPECT_FALSE(Facts().OpenFileForRead(Path(L"store"), &reader));
  EXPECT_EQ(reader, 12345u);
  Facts().CloseFile(writer);
  // The same open succeeds once the writer is closed, which shows that the refusal above came from
  // sharing and not from the path.
  EXPECT_TRUE(Facts().OpenFileForRead(Path(L"store"), &reader));
  Facts().CloseFile(reader);
}

TEST_F(WindowsFilesTest, CopyOverwritesAndKeepsTheSource) {
  MakeFile(L"from", "fresh content");
  // The target is longer than the source, 28 bytes against 13, so a copy that overwrote without
  // shortening the file would leave a visible tail.
  MakeFile(L"to", "stale content that is longer");
  ASSERT_TRUE(Facts().CopyFile(Path(L"from"), Path(L"to")));
  EXPECT_EQ(Content(L"to"), "fresh content");
  EXPECT_EQ(Content(L"from"), "fresh content");
  EXPECT_FALSE(Facts().CopyFile(Path(L"missing"), Path(L"to")));
  EXPECT_EQ(Content(L"to"), "fresh content");
}

TEST_F(WindowsFilesTest, ReplaceMovesOverAnExistingOrMissingTarget) {
  MakeFile(L"temp", "new record");
  MakeFile(L"store", "old record, longer");
  ASSERT_TRUE(Facts().ReplaceFile(Path(L"temp"), Path(L"store")));
  EXPECT_EQ(Content(L"store"), "new record");
  EXPECT_FALSE(Facts().FindFile(Path(L"temp")));

  // The name can be created a second time only because the replacement above moved the first
  // "temp" away. This round has no target yet, so the call must also work as a plain rename.
  MakeFile(L"temp", "first");
  ASSERT_TRUE(Facts().ReplaceFile(Path(L"temp"), Path(L"fresh")));
  EXPECT_EQ(Content(L"fresh"), "first");
  EXPECT_FALSE(Facts().ReplaceFile(Path(L"temp"), Path(L"store")));  // source gone
  EXPECT_EQ(Content(L"store"), "new record");
}

// The host system's path of a Windows path under Wine; empty elsewhere.
std::wstring HostPath(const std::wstring& path) {
  using UnixName = char*(CDECL*)(LPCWSTR);
  const auto unix_name = reinterpret_cast<UnixName>(reinterpret_cast<void*>(
      GetProcAddress(GetModuleHandleW(L"kernel32.dll"), "wine_get_unix_file_name")));
  // The function is exported by Wine alone, so its absence is the sign of a real Windows.
  // StartHostTool relies on the empty result to tell the two apart.
  if (unix_name == nullptr) return std::wstring();
  char* name = unix_name(path.c_str());
  const std::string result = name != nullptr ? name : "";
  // Wine allocates the returned name on the process heap, so it is copied into `result` first and
  // then freed here.
  if (name != nullptr) HeapFree(GetProcessHeap(), 0, name);
  return std::wstring(result.begin(), result.end());
}

// Starts a program of the host system under Wine (`tool` in /bin) with `arguments`.
// Wine can neither wait for it nor tell its exit code: the caller looks for its work.
bool StartHostTool(const wchar_t* tool, const std::wstring& arguments) {
  const std::wstring program = std::wstring(L"Z:\\bin\\") + tool;
  // Z: is the drive Wine normally maps to the root of the host's file system. Where that mapping
  // or the tool is absent the attributes are invalid, and false is returned before anything is
  // started.
  if (HostPath(L"C:\\").empty() ||
      GetFileAttributesW(program.c_str()) == INVALID_FILE_ATTRIBUTES) {
    return false;
  }
  // The program is passed by its path, so the first word here only fills the place of the
  // program's own name. CreateProcessW may write into its command line, which is why it gets a
  // modifiable string and not c_str().
  std::wstring command = std::wstring(tool) + L" " + arguments;
  STARTUPINFOW startup = {};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION process = {};
  if (!CreateProcessW(program.c_str(), &command[0], nullptr, nullptr, FALSE, 0, nullptr,
                      nullptr, &startup, &process)) {
    return false;
  }
  // Closing the two handles does not end the program; it runs on by itself.
  CloseHandle(process.hThread);
  CloseHandle(process.hProcess);
  return true;
}

// Makes `link` a symbolic link to `target`: with the system's call where it makes
// one, else (Wine, whose call reports success without a link, and which has no
// junctions) as a link of the host system, made by the host's ln. False when
// neither can.
bool MakeLink(const std::wstring& link, const std::wstring& target, bool directory) {
  const DWORD flags = directory ? SYMBOLIC_LINK_FLAG_DIRECTORY : 0;
  // Unprivileged creation (flag 2) is refused by older systems; retry without it.
  if ((CreateSymbolicLinkW(link.c_str(), target.c_str(), flags | 2) ||
       CreateSymbolicLinkW(link.c_str(), target.c_str(), flags)) &&
      Facts().FindFile(link)) {
    return true;
  }
  // -T: a folder made by the check below in the meantime is refused, not entered.
  if (!StartHostTool(L"ln", L"-s -T \"" + HostPath(target) + L"\" \"" + HostPath(link) + L"\"")) {
    return false;
  }
  // Wine gives a dangling link no attributes, but its name is taken all the same.
  for (int attempt = 0; attempt < 100; ++attempt) {
    // Polls for up to about ten seconds, 100 rounds of 100 ms. Visible attributes mean the link is
    // there. If not, making a folder by that name is the test: failure because the name exists
    // means a dangling link has taken it, while success means ln has not got there yet, so the
    // folder is removed again to leave the name free.
    if (GetFileAttributesW(link.c_str()) != INVALID_FILE_ATTRIBUTES) return true;
    if (!CreateDirectoryW(link.c_str(), nullptr)) return GetLastError() == ERROR_ALREADY_EXISTS;
    RemoveDirectoryW(link.c_str());
    Sleep(100);
  }
  return false;
}

// Removes a link made by MakeLink. Under Wine the host's rm does it: Wine cannot
// delete a dangling link, and its RemoveDirectoryW removes a linked folder's target.
void RemoveLink(const std::wstring& link) {
  if (!StartHostTool(L"rm", L"-f \"" + HostPath(link) + L"\"")) {
    // The system treats a link to a folder as a folder and a link to a file as a file, so one of
    // the two calls fits. RemoveDirectoryW fails on a file link, and DeleteFileW then takes over.
    if (!RemoveDirectoryW(link.c_str())) DeleteFileW(link.c_str());
    return;
  }
  for (int attempt = 0; attempt < 100; ++attempt) {
    // A folder can be made only when the name is free, so success proves that rm has done its
    // work. A link that was never made passes in the first round, which lets callers clean up
    // without knowing what exists.
    if (CreateDirectoryW(link.c_str(), nullptr)) {
      RemoveDirectoryW(link.c_str());
      return;
    }
    Sleep(100);
  }
}

// Writes `content` as `name` inside the held folder, the way the store write does.
bool WriteIn(FolderHandle folder, const std::wstring& name, const std::string& content) {
  FileHandle file = 0;
  if (!Facts().CreateNewFileIn(folder, name, &file)) return false;
  std::uint32_t written = 0;
  // A short write counts as failure, hence the comparison of the count with the size. The handle
  // is closed on either outcome, because an open writer would block later use of the file; the
  // file itself stays.
  const bool ok = Facts().WriteFile(file, reinterpret_cast<const std::uint8_t*>(content.data()),
                                    static_cast<std::uint32_t>(content.size()), &written) &&
                  written == content.size();
  Facts().CloseFile(file);
  return ok;
}

TEST_F(WindowsFilesTest, AHeldFolderCannotBeMovedAwayWhileTheRecordIsPutInPlace) {
  ASSERT_TRUE(Facts().CreateDirectory(Path(L"Tarvo")));
  ASSERT_TRUE(Facts().CreateDirectory(Path(L"Tarvo\\Common")));
  FolderHandle base = 0, tarvo = 0, common = 0;
  // The first folder is opened by full path with kNoFolder, and the next ones by a single name
  // relative to the handle above them. That keeps the whole chain held, so the attempts below can
  // test a folder in the middle as well as the innermost one.
  ASSERT_TRUE(Facts().OpenFolder(kNoFolder, dir_, &base));
  ASSERT_TRUE(Facts().OpenFolder(base, L"Tarvo", &tarvo));
  ASSERT_TRUE(Facts().OpenFolder(tarvo, L"Common", &common));
  // Moving a held folder away (to leave a link in its place) is refused.
  EXPECT_FALSE(MoveFileExW(Path(L"Tarvo").c_str(), Path(L"Tarvo.moved").c_str(), 0));
  EXPECT_FALSE(MoveFileExW(Path(L"Tarvo\\Common").c_str(), Path(L"Common.moved").c_str(), 0));
  std::printf("moving a held folder: error %lu\n", GetLastError());
  // Files are still made and replaced inside it.
  ASSERT_TRUE(WriteIn(common, L"a.tmp", "first"));
  EXPECT_TRUE(Facts().ReplaceFileIn(common, L"a.tmp", L"Global.db"));  // no file yet
  ASSERT_TRUE(WriteIn(common, L"b.tmp", "second"));
  EXPECT_TRUE(Facts().ReplaceFileIn(common, L"b.tmp", L"Global.db"));
  // Reading by full path works while the folder is held: the hold stops the folder from moving,
  // not the use of the files in it.
  EXPECT_EQ(Content(L"Tarvo\\Common\\Global.db"), "second");
  EXPECT_FALSE(Facts().FindFile(Path(L"Tarvo\\Common\\b.tmp")));
  for (FolderHandle f : {common, tarvo, base}) Facts().CloseFolder(f);
  // Once let go, it moves: the refusal above came from the hold.
  EXPECT_TRUE(MoveFileExW(Path(L"Tarvo").c_str(), Path(L"Tarvo.moved").c_str(), 0));
  // TearDown goes one level deep, so the file and its folder are removed here and only the empty
  // "Tarvo.moved" is left to it.
  DeleteFileW(Path(L"Tarvo.moved\\Common\\Global.db").c_str());
  RemoveDirectoryW(Path(L"Tarvo.moved\\Common").c_str());
}

TEST_F(WindowsFilesTest, HeldFolderCallsRefuseLinksAndNamesThatLeaveTheFolder) {
  ASSERT_TRUE(Facts().CreateDirectory(Path(L"elsewhere")));
  MakeFile(L"file", "x");
  FolderHandle base = 0;
  ASSERT_TRUE(Facts().OpenFolder(kNoFolder, dir_, &base));
  // The names cover an entry that is no folder, one that is absent, ones that step up or stay in
  // place, an empty one, one that leads back to the held folder through a subfolder, and an
  // absolute path. A name has to be one plain entry below the handle.
  for (const wchar_t* name : {L"file", L"missing", L"..", L".", L"", L"elsewhere\\..",
                              L"C:\\Windows"}) {
    FolderHandle folder = 0;
    EXPECT_FALSE(Facts().OpenFolder(base, name, &folder)) << Narrow(name);
    FileHandle file = 0;
    // "missing" is left out here because creating a file under a free, plain name is allowed and
    // would succeed.
    if (std::wstring(name) != L"missing") {
      EXPECT_FALSE(Facts().CreateNewFileIn(base, name, &file)) << Narrow(name);
    }
  }
  // The second link points to a file that does not exist. If creation followed it, "planted" would
  // appear inside "elsewhere", and the FindFile check below looks for exactly that.
  const bool links = MakeLink(Path(L"link"), Path(L"elsewhere"), true) &&
                     MakeLink(Path(L"dangling"), Path(L"elsewhere\\planted"), false);
  if (links) {
    FolderHandle folder = 0;
    EXPECT_FALSE(Facts().OpenFolder(base, L"link", &folder));
    FileHandle file = 0;
    EXPECT_FALSE(Facts().CreateNewFileIn(base, L"dangling", &file));
    EXPECT_FALSE(Facts().FindFile(Path(L"elsewhere\\planted")));  // not followed
  }
  // Links are removed here and not left to TearDown, whose RemoveDirectoryW would remove the
  // target of a linked folder under Wine. The skip comes last because it returns from the test,
  // and the links and the handle must be dealt with before that.
  for (const wchar_t* name : {L"link", L"dangling"}) RemoveLink(Path(name));
  Facts().CloseFolder(base);
  if (!links) GTEST_SKIP() << "links cannot be made here";
}

TEST_F(WindowsFilesTest, HeldFolderReplacementFailsWhileTheTargetIsReadListsAndDeletes) {
  FolderHandle base = 0;
  ASSERT_TRUE(Facts().OpenFolder(kNoFolder, dir_, &base));
  MakeFile(L"store", "first");
  ASSERT_TRUE(WriteIn(base, L"b.tmp", "second"));
  FileHandle reader = 0;
  ASSERT_TRUE(Facts().OpenFileForRead(Path(L"store"), &reader));
  // The open reader blocks the replacement. Both files must come through unchanged, so that the
  // same call can be repeated with success after the reader is closed.
  EXPECT_FALSE(Facts().ReplaceFileIn(base, L"b.tmp", L"store"));
  Facts().CloseFile(reader);
  EXPECT_EQ(Content(L"store"), "first");
  EXPECT_TRUE(Facts().FindFile(Path(L"b.tmp")));
  std::vector<std::wstring> names;
  ASSERT_TRUE(Facts().ListFolder(base, &names));
  // Wine's refused replacement leaves a file of its own behind ("rf....tmp").
  for (const wchar_t* name : {L"b.tmp", L"store"}) {
    // Checks only that the expected names are present, not the number of entries, so additional
    // files in the folder do no harm.
    EXPECT_NE(std::find(names.begin(), names.end(), name), names.end()) << Narrow(name);
  }
  EXPECT_TRUE(Facts().ReplaceFileIn(base, L"b.tmp", L"store"));
  EXPECT_EQ(Content(L"store"), "second");
  EXPECT_TRUE(Facts().DeleteFileIn(base, L"store"));
  EXPECT_FALSE(Facts().DeleteFileIn(base, L"store"));
  Facts().CloseFolder(base);
}

TEST(WindowsProcessTest, RandomBytesDifferAndAnEndedProcessIsNotRunning) {
  // Both arrays start out zeroed, so a call that reports success without filling them leaves them
  // equal and fails the comparison. Two real draws of 16 bytes agree by chance once in 2^128.
  std::uint8_t a[16] = {}, b[16] = {};
  ASSERT_TRUE(Facts().GetRandomBytes(a, sizeof a));
  ASSERT_TRUE(Facts().GetRandomBytes(b, sizeof b));
  EXPECT_NE(std::memcmp(a, b, sizeof a), 0);
  EXPECT_TRUE(Facts().IsProcessRunning(GetCurrentProcessId()));
  // An array and not a pointer to the literal, because CreateProcessW may modify the command line
  // it is given.
  wchar_t command[] = L"cmd.exe /c exit 0";
  STARTUPINFOW startup = {};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION process = {};
  ASSERT_TRUE(CreateProcessW(nullptr, command, nullptr, nullptr, FALSE, 0, nullptr, nullptr,
                             &startup, &process));
  ASSERT_EQ(WaitForSingleObject(process.hProcess, 60000), WAIT_OBJECT_0);
  // The process handle is still open on purpose. It keeps the ended process's object and id in
  // existence, so the id cannot pass to another process, and a backend that took a successful open
  // for "running" would give the wrong answer.
  EXPECT_FALSE(Facts().IsProcessRunning(process.dwProcessId));
  CloseHandle(process.hThread);
  CloseHandle(process.hProcess);
}

// The seam's identifiers are the system's DWORDs; none of these names a process,
// whichever way a signed reading would take them.
TEST(WindowsProcessTest, IdentifiersThatNameNoProcessAreNotRunning) {
  const struct {
    std::uint32_t id;
    bool running;
    const char* note;
  } rows[] = {
      {GetCurrentProcessId(), true, "this process"},
      {0, false, "the idle process's 0"},
      {0x80000000u, false, "the top bit alone"},
      {0xFFFFFFFFu, false, "all bits, -1 when read as signed"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(testing::Message() << row.note << ": 0x" << std::hex << row.id);
    EXPECT_EQ(Facts().IsProcessRunning(row.id), row.running);
  }
}

TEST_F(WindowsFilesTest, DeleteRemovesTheFileOnce) {
  MakeFile(L"store", "x");
  EXPECT_TRUE(Facts().DeleteFile(Path(L"store")));
  EXPECT_FALSE(Facts().FindFile(Path(L"store")));
  EXPECT_FALSE(Facts().DeleteFile(Path(L"store")));
}

TEST_F(WindowsFilesTest, ALinkIsReportedAsOneAndDeletedAlone) {
  MakeFile(L"target", "kept");
  ASSERT_TRUE(Facts().CreateDirectory(Path(L"dir")));
  // Unprivileged creation (flag 2) is refused by older systems; retry without it.
  auto make_link = [](const std::wstring& link, const std::wstring& target, DWORD flags) {
    return CreateSymbolicLinkW(link.c_str(), target.c_str(), flags | 2) ||
           CreateSymbolicLinkW(link.c_str(), target.c_str(), flags);
  };
  // Wine reports success without making a link.
  if (!make_link(Path(L"link"), Path(L"target"), 0) || !Facts().FindFile(Path(L"link"))) {
    GTEST_SKIP() << "symbolic links cannot be made here";
  }
  PathStatus status;
  ASSERT_TRUE(Facts().GetPathStatus(Path(L"link"), &status));
  EXPECT_TRUE(status.is_link);
  EXPECT_FALSE(status.is_directory);
  FileHandle file = 0;
  // The link itself takes the name, so create-new must refuse it and not go through to the target.
  // The last check of the test confirms that the target kept its content.
  EXPECT_FALSE(Facts().CreateNewFileForWrite(Path(L"link"), &file));

  if (make_link(Path(L"dirlink"), Path(L"dir"), SYMBOLIC_LINK_FLAG_DIRECTORY)) {
    ASSERT_TRUE(Facts().GetPathStatus(Path(L"dirlink"), &status));
    EXPECT_TRUE(status.is_link);
    // A link to a folder sets both flags, so is_directory alone does not tell a real folder from a
    // link; is_link has to be looked at too.
    EXPECT_TRUE(status.is_directory);
    RemoveDirectoryW(Path(L"dirlink").c_str());
  }

  EXPECT_TRUE(Facts().DeleteFile(Path(L"link")));
  EXPECT_FALSE(Facts().FindFile(Path(L"link")));
  EXPECT_EQ(Content(L"target"), "kept");
}

// A key and a string value every Windows and Wine prefix has.
const char kVersionKey[] = "SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion";

TEST(WindowsRegistryTest, ReadsAValueOfAnOpenedKey) {
  RegistryKey microsoft = 0, version = 0;
  ASSERT_TRUE(Facts().OpenRegistryKey(kLocalMachineKey, "SOFTWARE\\Microsoft", &microsoft));
  // A subkey of an opened key, not of the root.
  ASSERT_TRUE(Facts().OpenRegistryKey(microsoft, "Windows NT\\CurrentVersion", &version));
  std::uint8_t data[64] = {};
  // The size works in both directions: the buffer's capacity going in, the number of bytes stored
  // coming out.
  std::uint32_t size = sizeof data;
  ASSERT_TRUE(Facts().QueryRegistryValue(version, "CurrentVersion", data, &size));
  ASSERT_GT(size, 1u);
  // Staying below the capacity leaves at least one of the zeros from the initialisation behind the
  // value, so the strlen below ends inside the buffer. A value of "6.3" would come back with size
  // 4: three characters and the NUL.
  ASSERT_LT(size, sizeof data);
  EXPECT_EQ(data[size - 1], 0);  // a string value, its NUL counted
  std::printf("CurrentVersion %s\n", reinterpret_cast<char*>(data));
  EXPECT_EQ(std::strlen(reinterpret_cast<char*>(data)) + 1, size);
  Facts().CloseRegistryKey(version);
  Facts().CloseRegistryKey(microsoft);
}

TEST(WindowsRegistryTest, ValueMissingOrLongerThanTheBufferLeavesItAlone) {
  RegistryKey key = 0;
  ASSERT_TRUE(Facts().OpenRegistryKey(kLocalMachineKey, kVersionKey, &key));
  std::uint8_t probe[64];
  // This first query learns the true length, so the short case below is exactly one byte too small
  // whatever version the system reports; a length of 4 gives a capacity of 3.
  std::uint32_t length = sizeof probe;
  ASSERT_TRUE(Facts().QueryRegistryValue(key, "CurrentVersion", probe, &length));

  struct Case {
    const char* name;
    std::uint32_t size;
  } cases[] = {
      {"CurrentVersion", length - 1},  // one byte short
      {"CurrentVersion", 0},
      {"TarvoNoSuchValue", 64},
  };
  for (const Case& c : cases) {
    // The buffer is filled with 0xAB and compared as a whole, so even a partly copied value is
    // noticed.
    std::vector<std::uint8_t> data(64, 0xAB);
    std::uint32_t size = c.size;
    EXPECT_FALSE(Facts().QueryRegistryValue(key, c.name, data.data(), &size))
        << c.name << " " << c.size;
    // The registry call underneath reports the needed length when the buffer is too small. Here
    // the size has to stay as passed in, so a failure tells a caller nothing about the length.
    EXPECT_EQ(size, c.size) << c.name;
    EXPECT_EQ(data, std::vector<std::uint8_t>(64, 0xAB)) << c.name << " " << c.size;
  }
  Facts().CloseRegistryKey(key);
}

TEST(WindowsRegistryTest, MissingKeysFailLeavingOutputAlone) {
  // Cut at its NUL this would name the SOFTWARE key, which exists, and the open would wrongly
  // succeed.
  const std::string with_nul = std::string("SOFTWARE") + '\0' + "x";
  for (const std::string& subkey :
       {std::string("SOFTWARE\\TarvoNoSuchKey"), with_nul,
        std::string("System\\CurrentControlSet\\Control\\Network\\"
                    "{4D36E972-E325-11CE-BFC1-08002BE10318}\\{TarvoNoSuchAdapter}")}) {
    RegistryKey key = 12345;
    EXPECT_FALSE(Facts().OpenRegistryKey(kLocalMachineKey, subkey, &key));
    EXPECT_EQ(key, 12345u);
  }
  RegistryKey network = 0;
  const bool has_network_key = Facts().OpenRegistryKey(
      kLocalMachineKey,
      "System\\CurrentControlSet\\Control\\Network\\{4D36E972-E325-11CE-BFC1-08002BE10318}",
      &network);
  // Either answer passes: the key may be absent on some systems, so it is only printed. The
  // made-up subkey in the list above fails in both cases.
  std::printf("network connection key %s\n", has_network_key ? "present" : "missing");
  if (has_network_key) Facts().CloseRegistryKey(network);
}

// The adapter table as the identity code reads it: the library by full path, one
// call with room for sixteen records, the list walked by its links.
struct AdapterRecord {
  std::string name;
  std::vector<std::uint8_t> address;
  std::uint32_t type = 0;
};

// Sixteen records at the larger spacing of 648 bytes: 16 * 648 = 10368.
constexpr std::uint32_t kTableBytes = 10368;

class WindowsAdapterTableTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::wstring system;
    ASSERT_TRUE(Facts().GetSystemDirectory(&system));
    std::printf("system directory %s\n", Narrow(system).c_str());
    ASSERT_FALSE(system.empty());
    // Without a separator the folder and the file name would run together into one wrong name.
    if (system.back() != L'\\') system += L'\\';
    ASSERT_TRUE(Facts().LoadLibrary(system + L"iphlpapi.dll", &library_));
    ASSERT_TRUE(Facts().FindProcedure(library_, "GetAdaptersInfo", &procedure_));
  }
  void TearDown() override {
    // TearDown also runs when SetUp stopped early, and then library_ is still 0. procedure_ points
    // into the library, so it must not be called after this.
    if (library_ != 0) Facts().FreeLibrary(library_);
  }

  LibraryHandle library_ = 0;
  ProcedureHandle procedure_ = 0;
};

// Walks the records from the start of `table`; fails the test on a link that does not
// lead to a later whole record inside the table.
std::vector<AdapterRecord> WalkTable(const std::vector<std::uint8_t>& table) {
  std::vector<AdapterRecord> records;
  // Offset of the current record from the start of the table. The links hold addresses, so each is
  // turned into an offset before use. A record is read up to byte 420, which the table must at
  // least hold. Only links that lead forward are followed, so the walk ends even on a damaged
  // table.
  std::size_t at = 0;
  for (;;) {
    const std::uint8_t* record = table.data() + at;
    AdapterRecord r;
    // The name field is 260 bytes long, and strnlen keeps a name without a NUL from running into
    // the fields behind it.
    r.name.assign(reinterpret_cast<const char*>(record + 8),
                  strnlen(reinterpret_cast<const char*>(record + 8), 260));
    const std::uint32_t length = GetLe32(record + 400);
    EXPECT_LE(length, 8u);
    // The address field has room for 8 bytes. A larger length has already failed the test above,
    // and limiting it here keeps the copy inside the field while the walk goes on.
    r.address.assign(record + 404, record + 404 + (length <= 8 ? length : 8));
    r.type = GetLe32(record + 416);
    records.push_back(r);
    const std::uint32_t next = GetLe32(record);
    if (next == 0) break;
    const std::uint32_t base = LowAddress(table.data());
    // 640 bytes apart with a 32-bit time_t, 648 with a 64-bit one.
    const std::uint32_t step = next - base - static_cast<std::uint32_t>(at);
    EXPECT_TRUE(step == 640 || step == 648) << "record " << records.size() << " step " << step;
    // Uses the smaller record size of 640, so a last record is accepted at either spacing. For the
    // sixteenth at 648 apart, 9720 + 640 = 10360 still fits into 10368.
    if (next <= base + at || next - base + 640 > table.size()) {
      ADD_FAILURE() << "link out of the table";
      break;
    }
    at = next - base;
  }
  return records;
}

TEST_F(WindowsAdapterTableTest, ListsRecordsLinkedInsideTheBuffer) {
  std::vector<std::uint8_t> table(kTableBytes, 0);
  std::uint32_t size = kTableBytes;
  if (!Facts().CallGetAdaptersInfo(procedure_, table.data(), &size)) {
    GTEST_SKIP() << "no adapter table on this machine";
  }
  const std::vector<AdapterRecord> records = WalkTable(table);
  EXPECT_GE(records.size(), 1u);
  EXPECT_LE(records.size(), 16u);
  for (const AdapterRecord& r : records) {
    std::printf("adapter %s type %u address", r.name.c_str(), r.type);
    for (std::uint8_t b : r.address) std::printf(" %02x", b);
    std::printf("\n");
    // A table left zeroed by a call that claimed success would be walked as one record with an
    // empty name and type 0, so these two checks catch it.
    EXPECT_FALSE(r.name.empty());
    EXPECT_NE(r.type, 0u);
  }
}

TEST_F(WindowsAdapterTableTest, TooSmallABufferFailsLeavingTheSizeAlone) {
  // Sixteen bytes cannot hold even one record. The system's function would store the size it needs
  // in this case; here the size must stay 16.
  std::vector<std::uint8_t> table(16, 0);
  std::uint32_t size = static_cast<std::uint32_t>(table.size());
  EXPECT_FALSE(Facts().CallGetAdaptersInfo(procedure_, table.data(), &size));
  EXPECT_EQ(size, table.size());
}

TEST_F(WindowsAdapterTableTest, UnknownProceduresAndLibrariesAreNotFound) {
  ProcedureHandle procedure = 12345;
  EXPECT_FALSE(Facts().FindProcedure(library_, "TarvoNoSuchProcedure", &procedure));
  EXPECT_EQ(procedure, 12345u);
  std::wstring system;
  ASSERT_TRUE(Facts().GetSystemDirectory(&system));
  LibraryHandle library = 12345;
  EXPECT_FALSE(Facts().LoadLibrary(system + L"\\tarvo-no-such-library.dll", &library));
  EXPECT_EQ(library, 12345u);
}

// NetBIOS through 64-byte control blocks, as the identity code builds them.
constexpr std::uint8_t kNcbEnum = 0x37;
constexpr std::uint8_t kNcbReset = 0x32;
constexpr std::uint8_t kNcbAstat = 0x33;

// Byte 0 takes the command, bytes 8 and 9 the buffer length low byte first, byte 48 the adapter
// number. A length of 600 is 0x258 and is stored as 58 02. The buffer's address is not set here:
// it goes to Netbios as a second argument, and the enumerate test finds its low half in bytes 4 to
// 7.
struct ControlBlock {
  std::uint8_t bytes[64] = {};
  ControlBlock(std::uint8_t command, std::uint8_t lana, std::uint16_t length) {
    bytes[0] = command;
    bytes[8] = static_cast<std::uint8_t>(length & 0xFF);
    bytes[9] = static_cast<std::uint8_t>(length >> 8);
    bytes[48] = lana;
  }
  // Read from the block after a call, since the status command replaces the buffer size with the
  // number of bytes it returned.
  std::uint16_t length() const {
    return static_cast<std::uint16_t>(bytes[8] | (bytes[9] << 8));
  }
};

TEST(WindowsNetbiosTest, EnumeratesResetsAndAsksTheFirstAdapter) {
  // The reply starts with the number of adapters, and their numbers follow from index 1, so 256
  // bytes hold the count and up to 255 numbers.
  std::uint8_t lanas[256] = {};
  ControlBlock enumerate(kNcbEnum, 0, sizeof lanas);
  const std::uint8_t result = Facts().Netbios(enumerate.bytes, lanas);
  std::printf("NCBENUM %u, %u adapters, first %u\n", result, lanas[0], lanas[1]);
  ASSERT_EQ(result, 0);
  EXPECT_EQ(enumerate.bytes[1], 0);  // the return code field
  EXPECT_EQ(GetLe32(enumerate.bytes + 4), LowAddress(lanas));
  ASSERT_GE(lanas[0], 1);

  // Valid only because the count was just checked to be at least 1. The reset has to come before
  // the status request: Windows expects an adapter to be reset before other commands use it.
  const std::uint8_t lana = lanas[1];
  ControlBlock reset(kNcbReset, lana, 0);
  const std::uint8_t reset_result = Facts().Netbios(reset.bytes, nullptr);
  std::printf("NCBRESET %u: %u\n", lana, reset_result);
  ASSERT_EQ(reset_result, 0);

  std::uint8_t status[600] = {};
  ControlBlock astat(kNcbAstat, lana, sizeof status);
  // Byte 10 begins the name to be asked about. A '*' there asks for the status of the local
  // adapter and not of another machine.
  astat.bytes[10] = '*';
  const std::uint8_t astat_result = Facts().Netbios(astat.bytes, status);
  std::printf("NCBASTAT %u: %u, %u bytes, address %02x:%02x:%02x:%02x:%02x:%02x\n", lana,
              astat_result, astat.length(), status[0], status[1], status[2], status[3],
              status[4], status[5]);
  ASSERT_EQ(astat_result, 0);
  // The call reports how much of the buffer it filled: at least the address.
  EXPECT_GE(astat.length(), 6u);
  EXPECT_LE(astat.length(), sizeof status);
  EXPECT_EQ(astat.bytes[10], '*');
}

TEST(WindowsNetbiosTest, AnAdapterNumberNotListedIsRefused) {
  std::uint8_t lanas[256] = {};
  ControlBlock enumerate(kNcbEnum, 0, sizeof lanas);
  ASSERT_EQ(Facts().Netbios(enumerate.bytes, lanas), 0);
  auto is_listed = [&lanas](std::uint8_t number) {
    for (int i = 1; i <= lanas[0]; ++i) {
      if (lanas[i] == number) return true;
    }
    return false;
  };
  // Counts up to the lowest number not in the list; with adapters 0 and 1 listed it stops at 2.
  // The search must end, since at most 255 of the 256 possible values can be listed.
  std::uint8_t unlisted = 0;
  while (is_listed(unlisted)) ++unlisted;
  ControlBlock reset(kNcbReset, unlisted, 0);
  const std::uint8_t result = Facts().Netbios(reset.bytes, nullptr);
  std::printf("NCBRESET %u (not listed): 0x%02x\n", unlisted, result);
  EXPECT_NE(result, 0);
}

TEST(WindowsNetbiosTest, RefusesBlocksItCannotHandSafely) {
  // An asynchronous command would complete after the call returned; a length
  // without a buffer would have the call write through a null pointer.
  struct Case {
    std::uint8_t command;
    bool with_buffer;
  } cases[] = {{static_cast<std::uint8_t>(kNcbEnum | 0x80), true}, {kNcbEnum, false}};
  for (const Case& c : cases) {
    std::uint8_t lanas[256];
    std::memset(lanas, 0xAB, sizeof lanas);
    ControlBlock block(c.command, 0, sizeof lanas);
    const std::uint8_t result = Facts().Netbios(block.bytes, c.with_buffer ? lanas : nullptr);
    EXPECT_NE(result, 0) << int{c.command};
    // A refused block carries the same code in its return code byte as the call returns, so a
    // caller may look at either one.
    EXPECT_EQ(block.bytes[1], result);
    EXPECT_EQ(lanas[0], 0xAB);
  }
}

TEST(WindowsNetbiosTest, AdapterStatusMatchesAnAdapterOfTheTable) {
  std::uint8_t lanas[256] = {};
  ControlBlock enumerate(kNcbEnum, 0, sizeof lanas);
  ASSERT_EQ(Facts().Netbios(enumerate.bytes, lanas), 0);
  ASSERT_GE(lanas[0], 1);
  ControlBlock reset(kNcbReset, lanas[1], 0);
  ASSERT_EQ(Facts().Netbios(reset.bytes, nullptr), 0);
  std::uint8_t status[600] = {};
  ControlBlock astat(kNcbAstat, lanas[1], sizeof status);
  astat.bytes[10] = '*';
  ASSERT_EQ(Facts().Netbios(astat.bytes, status), 0);
  const std::vector<std::uint8_t> address(status, status + 6);
  // An address of six zeros identifies no adapter, so there would be nothing to look for in the
  // table.
  if (address == std::vector<std::uint8_t>(6, 0)) GTEST_SKIP() << "no address";

  std::wstring system;
  ASSERT_TRUE(Facts().GetSystemDirectory(&system));
  LibraryHandle library = 0;
  ASSERT_TRUE(Facts().LoadLibrary(system + L"\\iphlpapi.dll", &library));
  ProcedureHandle procedure = 0;
  ASSERT_TRUE(Facts().FindProcedure(library, "GetAdaptersInfo", &procedure));
  std::vector<std::uint8_t> table(kTableBytes, 0);
  std::uint32_t size = kTableBytes;
  const bool listed = Facts().CallGetAdaptersInfo(procedure, table.data(), &size);
  // The library is released before the result is checked, so a failed ASSERT does not leave it
  // loaded. The table is the test's own memory and can still be walked afterwards.
  Facts().FreeLibrary(library);
  ASSERT_TRUE(listed);
  bool found = false;
  for (const AdapterRecord& r : WalkTable(table)) {
    // The length is tested first because begin() + 6 is only valid for an address of at least six
    // bytes.
    found = found || (r.address.size() >= 6 &&
                      std::vector<std::uint8_t>(r.address.begin(), r.address.begin() + 6) ==
                          address);
  }
  EXPECT_TRUE(found);
}

// Devices: the paths and control codes of the disk identity code.
const wchar_t kDrive0[] = L"\\\\.\\PhysicalDrive0";

TEST(WindowsDeviceTest, MissingDevicesFailLeavingTheHandleAlone) {
  for (const wchar_t* path : {L"\\\\.\\TarvoNoSuchDevice", L"\\\\.\\PhysicalDrive15"}) {
    DeviceHandle device = 12345;
    EXPECT_FALSE(Facts().OpenDevice(path, DeviceAccess::kReadWrite, kShareRead | kShareWrite,
                                    &device))
        << Narrow(path);
    EXPECT_EQ(device, 12345u);
  }
  std::uint8_t reply[24];
  std::uint32_t returned = 7;
  // An invalid handle must make the request fail without touching the count, which is why it
  // starts at 7 and not at 0.
  EXPECT_FALSE(Facts().DeviceIoControl(kInvalidDeviceHandle, kSmartGetVersion, nullptr, 0,
                                       reply, sizeof reply, &returned));
  EXPECT_EQ(returned, 7u);
}

TEST(WindowsDeviceTest, AFailedRequestLeavesTheCountAlone) {
  for (DeviceAccess access : {DeviceAccess::kReadWrite, DeviceAccess::kQueryOnly}) {
    DeviceHandle device = kInvalidDeviceHandle;
    if (!Facts().OpenDevice(kDrive0, access, kShareRead | kShareWrite, &device)) {
      GTEST_SKIP() << "the first drive cannot be opened here";
    }
    std::uint8_t reply[24] = {};
    // The marker distinguishes a count left alone from one set to 0 on failure. It is set again
    // before the second request, since a successful first one may have overwritten it.
    std::uint32_t returned = 0xDEAD;
    const bool ok = Facts().DeviceIoControl(device, kSmartGetVersion, nullptr, 0, reply,
                                            sizeof reply, &returned);
    std::printf("SMART_GET_VERSION (%s): %s, error %lu\n",
                access == DeviceAccess::kReadWrite ? "read/write" : "query only",
                ok ? "ok" : "failed", ok ? 0ul : static_cast<unsigned long>(GetLastError()));
    // Whether the drive supports this request depends on the machine, so both outcomes are
    // accepted and each is checked against its own rule for the count.
    if (ok) {
      EXPECT_LE(returned, sizeof reply);
    } else {
      EXPECT_EQ(returned, 0xDEADu);
    }
    // An unknown control code never succeeds.
    returned = 0xDEAD;
    EXPECT_FALSE(Facts().DeviceIoControl(device, 0x00229FFC, nullptr, 0, reply, sizeof reply,
                                         &returned));
    EXPECT_EQ(returned, 0xDEADu);
    Facts().CloseDevice(device);
  }
}

TEST(WindowsDeviceTest, StorageQueryAnswersIntoTheRequestBuffer) {
  DeviceHandle device = kInvalidDeviceHandle;
  if (!Facts().OpenDevice(kDrive0, DeviceAccess::kQueryOnly, kShareRead | kShareWrite,
                          &device)) {
    GTEST_SKIP() << "the first drive cannot be opened here";
  }
  // Device property, standard query, no parameter; the reply lands in the same buffer.
  std::vector<std::uint8_t> buffer(2048, 0);
  std::uint32_t returned = 0;
  const bool ok = Facts().DeviceIoControl(device, kStorageQueryProperty, buffer.data(), 12,
                                          buffer.data(), 2048, &returned);
  // The device is closed before the ASSERT so that a failed query does not leave it open.
  Facts().CloseDevice(device);
  ASSERT_TRUE(ok) << GetLastError();
  std::printf("storage query: %u bytes, descriptor size %u, serial offset %u\n", returned,
              GetLe32(buffer.data() + 4), GetLe32(buffer.data() + 24));
  // The first eight bytes hold the descriptor's version and size, the least that makes the reply
  // usable. The buffer began zeroed, so fields beyond a short reply print as 0.
  ASSERT_GE(returned, 8u);
  EXPECT_LE(returned, 2048u);
  EXPECT_LE(GetLe32(buffer.data()), 2048u);  // the descriptor's version: its own size
}

}  // namespace
}  // namespace tarvo::platform
