#include "platform/machine_facts.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "platform/disk_sysfs_posix.h"
#include "platform/machine_facts_testing.h"

namespace tarvo::platform {
namespace {

namespace fs = std::filesystem;

// ---- Small fixtures ----

// A fresh directory under $TMPDIR (or /tmp), removed with everything in it.
class TempDir {
 public:
  // A relative or empty TMPDIR is ignored in favour of /tmp, because the tests need absolute
  // paths. When mkdtemp fails, path_ stays empty; users of the class check for that before they go
  // on.
  TempDir() {
    const char* tmp = std::getenv("TMPDIR");
    std::string pattern = std::string(tmp != nullptr && tmp[0] == '/' ? tmp : "/tmp") +
                          "/tarvo-facts-XXXXXX";
    std::vector<char> buffer(pattern.begin(), pattern.end());
    // mkdtemp overwrites the X characters in place and needs a terminated, writable buffer. The
    // string's iterators do not include the NUL, so it is added here.
    buffer.push_back('\0');
    if (::mkdtemp(buffer.data()) != nullptr) path_ = buffer.data();
  }
  ~TempDir() {
    std::error_code ignored;
    // The empty check keeps a failed construction from removing anything. The error_code overload
    // reports trouble without throwing, which matters inside a destructor.
    if (!path_.empty()) fs::remove_all(path_, ignored);
  }
  // A copy would own the same directory, and whichever object died first would delete it under the
  // other.
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// A kernel path in the seam's notation (the tests use ASCII paths only).
std::wstring Seam(const std::string& os_path) {
  std::wstring result;
  // "/tmp/x" becomes "\tmp\x". Each char is widened on its own with no UTF-8 decoding, which is
  // why names beyond ASCII cannot be passed through here.
  for (char c : os_path) result += c == '/' ? L'\\' : static_cast<wchar_t>(c);
  return result;
}

// Writes without going through the backend, so no backend lock or link rule applies. The ASSERT
// only leaves this helper: on failure the calling test is marked failed but keeps running.
void WriteOsFile(const std::string& path, const std::string& content) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << content;
  ASSERT_TRUE(out.good()) << path;
}

// A file that cannot be opened gives nullopt, not an empty string, so comparing the result with an
// expected text also fails when the file is missing.
std::optional<std::string> ReadOsFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// lstat looks at the name itself, so a dangling link counts as existing. The link tests rely on
// this to tell a link from the target it names.
bool Exists(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

// Assembles the value byte by byte, lowest first, so neither the alignment of the pointer nor the
// host's byte order matters: 28 00 00 00 in hexadecimal gives 40.
std::uint32_t Le32(const std::uint8_t* at) {
  return std::uint32_t{at[0]} | (std::uint32_t{at[1]} << 8) | (std::uint32_t{at[2]} << 16) |
         (std::uint32_t{at[3]} << 24);
}

// The OS backend with its two folders inside a temporary directory.
class PosixFactsTest : public ::testing::Test {
 protected:
  // A fatal failure in SetUp keeps the test body from running, so the bodies can use dir_ and
  // facts_ unchecked. "common/nested" has a parent that does not exist yet, so making that folder
  // takes two levels.
  void SetUp() override {
    ASSERT_FALSE(dir_.path().empty());
    facts_ = NewOsFactsWithFoldersForTesting(Seam(Path("common/nested")), Seam(Path("user")));
    ASSERT_NE(facts_, nullptr);
  }

  // Path and SeamPath name the same file: the first form is for direct system calls and streams,
  // the second for the backend. An empty name gives the directory itself with a trailing
  // separator.
  std::string Path(const std::string& name) const { return dir_.path() + "/" + name; }
  std::wstring SeamPath(const std::string& name) const { return Seam(Path(name)); }

  // Writes `content` through the backend into a new file.
  bool CreateWithContent(const std::string& name, const std::string& content) {
    FileHandle file = 0;
    if (!facts_->CreateNewFileForWrite(SeamPath(name), &file)) return false;
    std::uint32_t written = 0;
    // A short write counts as failure even when WriteFile itself succeeds. The handle is closed on
    // either outcome, so no lock outlives the helper, which the forking tests need.
    const bool ok =
        facts_->WriteFile(file, reinterpret_cast<const std::uint8_t*>(content.data()),
                          static_cast<std::uint32_t>(content.size()), &written) &&
        written == content.size() && facts_->FlushFile(file);
    facts_->CloseFile(file);
    return ok;
  }

  // Members are destroyed in reverse order, so the backend goes away before the directory it works
  // in is removed.
  TempDir dir_;
  std::unique_ptr<MachineFacts> facts_;
};

// ---- Folders ----

TEST_F(PosixFactsTest, RedirectedFoldersAreReportedInSeamNotationAndCreated) {
  const struct {
    SpecialFolder folder;
    std::string os_path;
  } rows[] = {
      {SpecialFolder::kCommonAppData, Path("common/nested")},
      {SpecialFolder::kUserAppData, Path("user")},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.os_path);
    std::wstring path;
    ASSERT_TRUE(facts_->GetSpecialFolderPath(row.folder, &path));
    // The folder must come back in seam notation, ready to be passed straight into other calls, as
    // the status query just below does.
    EXPECT_EQ(path, Seam(row.os_path));
    PathStatus status;
    ASSERT_TRUE(facts_->GetPathStatus(path, &status));
    EXPECT_TRUE(status.is_directory);
    EXPECT_FALSE(status.is_link);
  }
}

// Sets an environment variable for the scope (unset for nullptr) and restores it.
class ScopedEnv {
 public:
  // Restoring depends on destruction order: two of these for the same variable must be nested, or
  // the older value is put back too early.
  ScopedEnv(const char* name, const char* value) : name_(name) {
    const char* old = std::getenv(name);
    // Copies the text, because the pointer from getenv may no longer be valid once the variable is
    // changed.
    if (old != nullptr) old_ = old;
    if (value != nullptr) {
      ::setenv(name, value, 1);
    } else {
      ::unsetenv(name);
    }
  }
  ~ScopedEnv() {
    if (old_) {
      ::setenv(name_.c_str(), old_->c_str(), 1);
    } else {
      ::unsetenv(name_.c_str());
    }
  }

 private:
  std::string name_;
  // Holds nullopt when the variable was not set at all. That differs from an empty value: the
  // destructor unsets in the first case and restores the empty text in the second.
  std::optional<std::string> old_;
};

// Uses the backend from Facts(), whose folders are not redirected. The common folder is only
// looked up, while the user folder is steered into a temporary directory through the environment.
TEST(PosixFoldersTest, CommonIsVarLibAndUserFollowsXdgRules) {
  std::wstring common;
  ASSERT_TRUE(Facts().GetSpecialFolderPath(SpecialFolder::kCommonAppData, &common));
  EXPECT_EQ(common, L"\\var\\lib");

  TempDir dir;
  ASSERT_FALSE(dir.path().empty());
  const std::string home = dir.path() + "/home";
  const std::string xdg = dir.path() + "/xdg";
  const struct {
    std::optional<std::string> xdg_data_home;
    std::string expected;
    const char* note;
  } rows[] = {
      {xdg + "//", xdg, "absolute XDG_DATA_HOME, trailing slashes dropped"},
      {std::nullopt, home + "/.local/share", "no XDG_DATA_HOME: under HOME"},
      {std::string("relative/data"), home + "/.local/share", "relative value ignored"},
      {std::string(), home + "/.local/share", "empty value ignored"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.note);
    // Both variables are set before the lookup and put back at the end of the row. The expected
    // folder changes between rows, so an answer remembered from an earlier row would fail.
    ScopedEnv home_env("HOME", home.c_str());
    ScopedEnv xdg_env("XDG_DATA_HOME",
                      row.xdg_data_home ? row.xdg_data_home->c_str() : nullptr);
    std::wstring user;
    ASSERT_TRUE(Facts().GetSpecialFolderPath(SpecialFolder::kUserAppData, &user));
    EXPECT_EQ(user, Seam(row.expected));
    struct stat st {};
    // Nothing in the test creates home or xdg, so the folder can exist only if the lookup made it,
    // including the parents of .local/share.
    ASSERT_EQ(::stat(row.expected.c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
  }
}

// ---- Files ----

TEST_F(PosixFactsTest, FilesAreCreatedReadCopiedReplacedAndDeleted) {
  // The 11 bytes are read in three steps: 4 give "hell", a request for 100 gives the remaining 7,
  // and a third request gives 0. Reaching the end is thus a successful read with a count of zero,
  // not a failure.
  ASSERT_TRUE(CreateWithContent("a", "hello world"));
  FileHandle file = 0;
  EXPECT_FALSE(facts_->CreateNewFileForWrite(SeamPath("a"), &file)) << "exists already";

  ASSERT_TRUE(facts_->OpenFileForRead(SeamPath("a"), &file));
  std::uint64_t size = 0;
  ASSERT_TRUE(facts_->GetFileSize(file, &size));
  EXPECT_EQ(size, 11u);
  std::uint8_t buffer[100];
  std::uint32_t read = 0;
  ASSERT_TRUE(facts_->ReadFile(file, buffer, 4, &read));
  // The text is built from the returned count because the buffer has no terminator and keeps older
  // bytes beyond that count.
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buffer), read), "hell");
  ASSERT_TRUE(facts_->ReadFile(file, buffer, sizeof buffer, &read));
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buffer), read), "o world") << "short at end";
  ASSERT_TRUE(facts_->ReadFile(file, buffer, sizeof buffer, &read));
  EXPECT_EQ(read, 0u);
  facts_->CloseFile(file);

  // Copy to a new name, and over a longer file, which must not keep its tail.
  ASSERT_TRUE(facts_->CopyFile(SeamPath("a"), SeamPath("b")));
  EXPECT_EQ(ReadOsFile(Path("b")), "hello world");
  // A copy that overwrote without truncating would leave 89 of the 100 x characters behind the 11
  // copied bytes.
  WriteOsFile(Path("long"), std::string(100, 'x'));
  ASSERT_TRUE(facts_->CopyFile(SeamPath("a"), SeamPath("long")));
  EXPECT_EQ(ReadOsFile(Path("long")), "hello world");
  // The source has to be opened before the destination is made, or a failed copy would leave an
  // empty "c".
  EXPECT_FALSE(facts_->CopyFile(SeamPath("missing"), SeamPath("c")));
  EXPECT_FALSE(Exists(Path("c")));

  // Replace an existing file, and a name that does not exist yet.
  ASSERT_TRUE(CreateWithContent("new", "fresh"));
  ASSERT_TRUE(facts_->ReplaceFile(SeamPath("new"), SeamPath("b")));
  EXPECT_EQ(ReadOsFile(Path("b")), "fresh");
  EXPECT_FALSE(Exists(Path("new")));
  // Replacement is a move: "b" becomes "d" and no longer exists. The next call therefore has no
  // source, and its failure must leave "d" as it was.
  ASSERT_TRUE(facts_->ReplaceFile(SeamPath("b"), SeamPath("d")));
  EXPECT_EQ(ReadOsFile(Path("d")), "fresh");
  EXPECT_FALSE(facts_->ReplaceFile(SeamPath("b"), SeamPath("d"))) << "source gone";
  EXPECT_EQ(ReadOsFile(Path("d")), "fresh");

  EXPECT_TRUE(facts_->FindFile(SeamPath("d")));
  EXPECT_TRUE(facts_->DeleteFile(SeamPath("d")));
  EXPECT_FALSE(facts_->FindFile(SeamPath("d")));
  // Deleting a name that is already gone reports failure, so a caller can tell that this call
  // removed nothing.
  EXPECT_FALSE(facts_->DeleteFile(SeamPath("d")));
  EXPECT_FALSE(facts_->OpenFileForRead(SeamPath("d"), &file));
}

TEST_F(PosixFactsTest, DirectoriesAreMadeOnceAndOnlyUnderAnExistingParent) {
  EXPECT_TRUE(facts_->CreateDirectory(SeamPath("dir")));
  EXPECT_FALSE(facts_->CreateDirectory(SeamPath("dir"))) << "exists already";
  // Parents are not created on the way: only the last component of the path may be new.
  EXPECT_FALSE(facts_->CreateDirectory(SeamPath("no/such/parent")));
  PathStatus status;
  ASSERT_TRUE(facts_->GetPathStatus(SeamPath("dir"), &status));
  EXPECT_TRUE(status.is_directory);
  FileHandle file = 0;
  // On POSIX a plain read-only open of a directory succeeds, so the backend has to look at the
  // file type to refuse it.
  EXPECT_FALSE(facts_->OpenFileForRead(SeamPath("dir"), &file)) << "not a file";
  ASSERT_TRUE(CreateWithContent("file", "x"));
  // The same status object still says directory from the previous query, so this also shows that
  // the field is overwritten with false.
  ASSERT_TRUE(facts_->GetPathStatus(SeamPath("file"), &status));
  EXPECT_FALSE(status.is_directory);
  EXPECT_FALSE(facts_->DeleteFile(SeamPath("dir"))) << "DeleteFile removes files only";
}

TEST_F(PosixFactsTest, RefusesPathsTheKernelCannotTakeAsGiven) {
  ASSERT_TRUE(facts_->CreateDirectory(SeamPath("dir")));
  // "dir" exists, so a path cut at its embedded NUL would wrongly be found. The NUL is added as a
  // counted string because a literal would end there. A lone surrogate has no valid UTF-8 form and
  // must be refused, not dropped or replaced.
  const std::wstring rows[] = {
      L"",
      L"relative\\dir",
      L"C:\\ProgramData",
      SeamPath("dir") + std::wstring(1, L'\0') + L"x",
      SeamPath("d") + std::wstring(1, static_cast<wchar_t>(0xD800)),  // lone surrogate
  };
  for (const std::wstring& path : rows) {
    // Prints only the length, since one row holds a NUL and another a character that cannot be
    // encoded.
    SCOPED_TRACE(testing::Message() << "row of " << path.size() << " characters");
    PathStatus status;
    EXPECT_FALSE(facts_->GetPathStatus(path, &status));
    EXPECT_FALSE(facts_->FindFile(path));
    EXPECT_FALSE(facts_->CreateDirectory(path));
    FileHandle file = 0;
    EXPECT_FALSE(facts_->CreateNewFileForWrite(path, &file));
  }
}

TEST_F(PosixFactsTest, NonAsciiNamesCrossTheSeamAsUtf8) {
  // Built from wide literals because Seam would widen single bytes. On disk U+00E9 must become the
  // bytes C3 A9 and U+6587 the bytes E6 96 87.
  const std::wstring name = SeamPath("") + L"caf\u00e9-\u6587";
  FileHandle file = 0;
  ASSERT_TRUE(facts_->CreateNewFileForWrite(name, &file));
  facts_->CloseFile(file);
  EXPECT_TRUE(Exists(Path("caf\xc3\xa9-\xe6\x96\x87")));
}

// ---- Links ----

TEST_F(PosixFactsTest, LinksAreReportedAndNeverFollowedForWriting) {
  ASSERT_TRUE(CreateWithContent("target", "keep"));
  ASSERT_EQ(::mkdir(Path("target-dir").c_str(), 0700), 0);
  ASSERT_EQ(::symlink(Path("target").c_str(), Path("to-file").c_str()), 0);
  ASSERT_EQ(::symlink(Path("target-dir").c_str(), Path("to-dir").c_str()), 0);
  ASSERT_EQ(::symlink(Path("not-there").c_str(), Path("dangling").c_str()), 0);

  // is_directory describes what the link leads to, while is_link describes the name itself, so
  // "to-dir" is both. A dangling link leads nowhere and is no directory, yet the query still
  // succeeds and FindFile still finds the name.
  const struct {
    const char* name;
    bool is_directory;
    bool is_link;
  } status_rows[] = {
      {"target", false, false},
      {"target-dir", true, false},
      {"to-file", false, true},
      {"to-dir", true, true},
      {"dangling", false, true},
  };
  for (const auto& row : status_rows) {
    SCOPED_TRACE(row.name);
    PathStatus status;
    ASSERT_TRUE(facts_->GetPathStatus(SeamPath(row.name), &status));
    EXPECT_EQ(status.is_directory, row.is_directory);
    EXPECT_EQ(status.is_link, row.is_link);
    EXPECT_TRUE(facts_->FindFile(SeamPath(row.name)));
  }

  // A planted link must not make a new file appear at, or write into, its target.
  FileHandle file = 0;
  // The name is taken by the link even though its target is missing, so creation must fail as it
  // does for an existing file. Following the link would make "not-there".
  EXPECT_FALSE(facts_->CreateNewFileForWrite(SeamPath("dangling"), &file));
  EXPECT_FALSE(Exists(Path("not-there")));
  EXPECT_FALSE(facts_->CreateNewFileForWrite(SeamPath("to-file"), &file));
  ASSERT_TRUE(CreateWithContent("source", "new content"));
  // CopyFile may overwrite an ordinary file, so refusing here depends on noticing the link, not on
  // the name being taken.
  EXPECT_FALSE(facts_->CopyFile(SeamPath("source"), SeamPath("to-file")));
  EXPECT_FALSE(facts_->CopyFile(SeamPath("source"), SeamPath("dangling")));
  EXPECT_FALSE(Exists(Path("not-there")));
  EXPECT_EQ(ReadOsFile(Path("target")), "keep");

  // Deleting or replacing a link acts on the link itself.
  ASSERT_TRUE(facts_->DeleteFile(SeamPath("to-file")));
  EXPECT_FALSE(Exists(Path("to-file")));
  EXPECT_EQ(ReadOsFile(Path("target")), "keep");
  // Unlike a copy, a replacement swaps the directory entry. The link disappears, the new file
  // takes its name, and the missing target stays missing.
  ASSERT_TRUE(facts_->ReplaceFile(SeamPath("source"), SeamPath("dangling")));
  PathStatus status;
  ASSERT_TRUE(facts_->GetPathStatus(SeamPath("dangling"), &status));
  EXPECT_FALSE(status.is_link);
  EXPECT_EQ(ReadOsFile(Path("dangling")), "new content");
  EXPECT_FALSE(Exists(Path("not-there")));
}

// ---- Sharing between processes ----

// A child process that opens a file through the backend and holds it until
// Release() (or destruction). The parent must hold no open file while forking, so
// that no lock is shared with the child.
class HeldInChild {
 public:
  // kReader needs a file that is already there. kNewWriter creates the file, so its path must
  // still be free.
  enum class Mode { kReader, kNewWriter };

  // Blocks until the child has answered, so held() is settled when the constructor returns. The
  // from_child pipe carries one answer byte; to_child carries no data and signals release by being
  // closed. If a pipe or the fork fails, held_ stays false and the test's assertion stops it.
  HeldInChild(MachineFacts& facts, Mode mode, const std::wstring& path) {
    int to_child[2], from_child[2];
    if (::pipe(to_child) != 0) return;
    if (::pipe(from_child) != 0) {
      ::close(to_child[0]);
      ::close(to_child[1]);
      return;
    }
    pid_ = ::fork();
    // The child works on its own copy of the backend and leaves through _exit. It therefore never
    // returns into the test and runs no destructors, such as the one of TempDir, which would
    // delete the directory the parent still uses.
    if (pid_ == 0) {
      ::close(to_child[1]);
      ::close(from_child[0]);
      FileHandle file = 0;
      const bool opened = mode == Mode::kReader ? facts.OpenFileForRead(path, &file)
                                                : facts.CreateNewFileForWrite(path, &file);
      const char answer = opened ? 'y' : 'n';
      (void)!::write(from_child[1], &answer, 1);
      char ignored;
      // Waits for end of file, which arrives when the parent closes its write end. The child had
      // to close its own copy of that end first, or the pipe would never reach its end. Only an
      // interrupted read is repeated.
      while (::read(to_child[0], &ignored, 1) < 0 && errno == EINTR) {
      }
      if (opened) facts.CloseFile(file);
      ::_exit(0);
    }
    ::close(to_child[0]);
    ::close(from_child[1]);
    release_fd_ = to_child[1];
    if (pid_ > 0) {
      // If the child dies before answering, read returns 0 and held_ becomes false. That works
      // because the parent has already closed its own copy of the write end; otherwise it would
      // wait forever.
      char answer = 'n';
      ssize_t n;
      do {
        n = ::read(from_child[0], &answer, 1);
      } while (n < 0 && errno == EINTR);
      held_ = n == 1 && answer == 'y';
    }
    ::close(from_child[0]);
  }

  ~HeldInChild() { Release(); }
  HeldInChild(const HeldInChild&) = delete;
  HeldInChild& operator=(const HeldInChild&) = delete;

  bool held() const { return held_; }

  // Lets the child close the file and waits until it has exited.
  void Release() {
    // The pipe must be closed before waitpid: the child exits only after seeing the end of the
    // pipe, so the opposite order would hang. Both fields are reset to -1, so the destructor may
    // safely follow an explicit call.
    if (release_fd_ >= 0) {
      ::close(release_fd_);
      release_fd_ = -1;
    }
    if (pid_ > 0) {
      int status = 0;
      // Waiting for the exit, not just signalling, guarantees that the child's file is closed and
      // its lock gone when Release returns.
      while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
      }
      pid_ = -1;
    }
  }

 private:
  pid_t pid_ = -1;
  int release_fd_ = -1;
  bool held_ = false;
};

TEST_F(PosixFactsTest, WritersFailWhileAnotherProcessReads) {
  ASSERT_TRUE(CreateWithContent("store", "old record"));
  ASSERT_TRUE(CreateWithContent("replacement", "new record"));
  // Both files were written and closed beforehand, so the parent has nothing open when the child
  // is forked.
  HeldInChild reader(*facts_, HeldInChild::Mode::kReader, SeamPath("store"));
  ASSERT_TRUE(reader.held());

  FileHandle file = 0;
  ASSERT_TRUE(facts_->OpenFileForRead(SeamPath("store"), &file)) << "readers share";
  // Closed at once, so that the refusals below can come only from the child's reader and not from
  // this handle.
  facts_->CloseFile(file);
  EXPECT_FALSE(facts_->CopyFile(SeamPath("replacement"), SeamPath("store")));
  EXPECT_FALSE(facts_->ReplaceFile(SeamPath("replacement"), SeamPath("store")));
  // A refused writer changes nothing: not truncated, the replacement still there.
  EXPECT_EQ(ReadOsFile(Path("store")), "old record");
  EXPECT_EQ(ReadOsFile(Path("replacement")), "new record");

  reader.Release();
  // The very call that was refused now succeeds, which ties the refusal to the child's open file
  // and not to the paths.
  ASSERT_TRUE(facts_->ReplaceFile(SeamPath("replacement"), SeamPath("store")));
  EXPECT_EQ(ReadOsFile(Path("store")), "new record");
}

TEST_F(PosixFactsTest, ReadersAndWritersFailWhileAnotherProcessWrites) {
  ASSERT_TRUE(CreateWithContent("other", "other record"));
  // The child creates the file itself and writes nothing into it, so what conflicts is the open
  // writer, not any content.
  HeldInChild writer(*facts_, HeldInChild::Mode::kNewWriter, SeamPath("being-written"));
  ASSERT_TRUE(writer.held());

  FileHandle file = 0;
  EXPECT_FALSE(facts_->OpenFileForRead(SeamPath("being-written"), &file));
  // A copy reads its source, so a writer on the source blocks it just as a writer on the
  // destination blocks the next call.
  EXPECT_FALSE(facts_->CopyFile(SeamPath("being-written"), SeamPath("copy")));
  EXPECT_FALSE(facts_->CopyFile(SeamPath("other"), SeamPath("being-written")));
  EXPECT_FALSE(facts_->ReplaceFile(SeamPath("other"), SeamPath("being-written")));
  EXPECT_EQ(ReadOsFile(Path("other")), "other record");

  writer.Release();
  // The empty file the child left behind is now an ordinary file that can be read and then
  // replaced.
  ASSERT_TRUE(facts_->OpenFileForRead(SeamPath("being-written"), &file));
  facts_->CloseFile(file);
  EXPECT_TRUE(facts_->ReplaceFile(SeamPath("other"), SeamPath("being-written")));
}

// ---- Work inside a held folder ----

// Writes `content` as `name` inside the held folder, the way the store write does.
bool WriteIn(MachineFacts& facts, FolderHandle folder, const std::wstring& name,
             const std::string& content) {
  // The name is looked up relative to the held folder, so no path is walked again. Creation fails
  // if the name is taken, and a short write makes the result false although the file remains.
  FileHandle file = 0;
  if (!facts.CreateNewFileIn(folder, name, &file)) return false;
  std::uint32_t written = 0;
  const bool ok =
      facts.WriteFile(file, reinterpret_cast<const std::uint8_t*>(content.data()),
                      static_cast<std::uint32_t>(content.size()), &written) &&
      written == content.size();
  facts.CloseFile(file);
  return ok;
}

TEST_F(PosixFactsTest, AHeldFolderKeepsTheWriteInsideItWhenItsPathIsSwappedForALink) {
  ASSERT_EQ(::mkdir(Path("Tarvo").c_str(), 0755), 0);
  ASSERT_EQ(::mkdir(Path("Tarvo/Common").c_str(), 0755), 0);
  ASSERT_EQ(::mkdir(Path("elsewhere").c_str(), 0755), 0);
  // The first open takes a full path with kNoFolder. Each later one takes a single name relative
  // to the folder already held, so the walk cannot be diverted once a step is done.
  FolderHandle base = 0, tarvo = 0, common = 0;
  ASSERT_TRUE(facts_->OpenFolder(kNoFolder, SeamPath(""), &base));
  ASSERT_TRUE(facts_->OpenFolder(base, L"Tarvo", &tarvo));
  ASSERT_TRUE(facts_->OpenFolder(tarvo, L"Common", &common));
  // Someone who owns the folder moves it away and leaves a link in its place.
  ASSERT_EQ(::rename(Path("Tarvo").c_str(), Path("Tarvo.moved").c_str()), 0);
  ASSERT_EQ(::symlink(Path("elsewhere").c_str(), Path("Tarvo").c_str()), 0);

  // The handle stands for the folder itself and not for its path. After the rename it still leads
  // to Tarvo.moved/Common, and the new link to "elsewhere" plays no part.
  ASSERT_TRUE(WriteIn(*facts_, common, L"new.tmp", "record"));
  EXPECT_TRUE(facts_->ReplaceFileIn(common, L"new.tmp", L"Global.db"));
  EXPECT_EQ(ReadOsFile(Path("Tarvo.moved/Common/Global.db")), "record");
  EXPECT_TRUE(fs::is_empty(Path("elsewhere")));
  // A fresh open of the swapped name refuses the link.
  FolderHandle again = 0;
  // base still holds the parent, but the name "Tarvo" now belongs to the link, so looking it up
  // again fails where the first lookup succeeded.
  EXPECT_FALSE(facts_->OpenFolder(base, L"Tarvo", &again));
  for (FolderHandle f : {common, tarvo, base}) facts_->CloseFolder(f);
}

TEST_F(PosixFactsTest, HeldFolderCallsRefuseLinksAndNamesThatLeaveTheFolder) {
  ASSERT_EQ(::mkdir(Path("sub").c_str(), 0755), 0);
  ASSERT_EQ(::mkdir(Path("elsewhere").c_str(), 0755), 0);
  ASSERT_EQ(::symlink(Path("elsewhere").c_str(), Path("link").c_str()), 0);
  // The target would lie inside "elsewhere", so following this link while creating a file would
  // show up as a non-empty folder in the check below.
  ASSERT_EQ(::symlink(Path("elsewhere/planted").c_str(), Path("dangling").c_str()), 0);
  WriteOsFile(Path("file"), "x");
  FolderHandle base = 0;
  ASSERT_TRUE(facts_->OpenFolder(kNoFolder, SeamPath(""), &base));
  // A name must be one real component. Dot names, the empty name and both kinds of separator are
  // refused, as are links and plain files, so a caller cannot step out of or past the held folder.
  for (const wchar_t* name : {L"link", L"file", L"missing", L"..", L".", L"", L"sub\\x",
                              L"sub/x"}) {
    // The names are ASCII, so narrowing each character by itself keeps the trace readable.
    SCOPED_TRACE(std::string(name, name + std::wcslen(name)));
    FolderHandle folder = 0;
    EXPECT_FALSE(facts_->OpenFolder(base, name, &folder));
  }
  // "sub" is a real folder, so "sub\new" could be created if separators were let through. The
  // other names are already taken or lead to the parent.
  for (const wchar_t* name : {L"dangling", L"link", L"file", L"..", L"sub\\new"}) {
    SCOPED_TRACE(std::string(name, name + std::wcslen(name)));
    FileHandle file = 0;
    EXPECT_FALSE(facts_->CreateNewFileIn(base, name, &file));
  }
  EXPECT_TRUE(fs::is_empty(Path("elsewhere")));  // the dangling link was not followed
  EXPECT_EQ(ReadOsFile(Path("file")), "x");
  facts_->CloseFolder(base);
}

TEST_F(PosixFactsTest, HeldFolderReplacesListsAndDeletes) {
  FolderHandle base = 0;
  ASSERT_TRUE(facts_->OpenFolder(kNoFolder, SeamPath(""), &base));
  ASSERT_TRUE(WriteIn(*facts_, base, L"a.tmp", "first"));
  EXPECT_TRUE(facts_->ReplaceFileIn(base, L"a.tmp", L"store"));  // no file yet
  ASSERT_TRUE(WriteIn(*facts_, base, L"b.tmp", "second"));
  // A reader holding the store makes the replacement fail, changing nothing.
  FileHandle reader = 0;
  // Reader and writer are in the same process here. Classic per-process fcntl locks would not
  // conflict in that case, so this needs locking that tells separate opens apart.
  ASSERT_TRUE(facts_->OpenFileForRead(SeamPath("store"), &reader));
  EXPECT_FALSE(facts_->ReplaceFileIn(base, L"b.tmp", L"store"));
  facts_->CloseFile(reader);
  EXPECT_EQ(ReadOsFile(Path("store")), "first");
  // "b.tmp" must have survived the refused attempt, or this repeat would have no source to move.
  EXPECT_TRUE(facts_->ReplaceFileIn(base, L"b.tmp", L"store"));
  EXPECT_EQ(ReadOsFile(Path("store")), "second");
  EXPECT_FALSE(Exists(Path("b.tmp")));

  ASSERT_EQ(::symlink(Path("store").c_str(), Path("link").c_str()), 0);
  std::vector<std::wstring> names;
  ASSERT_TRUE(facts_->ListFolder(base, &names));
  // Directory order is not fixed, so the names are sorted before comparing. The exact match also
  // shows that dot entries are left out and that both temporary names are gone.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::wstring>{L"link", L"store"}));
  EXPECT_TRUE(facts_->DeleteFileIn(base, L"link"));  // the link, not its target
  EXPECT_EQ(ReadOsFile(Path("store")), "second");
  // The link was removed by the call before, so a second deletion finds nothing and must say so.
  EXPECT_FALSE(facts_->DeleteFileIn(base, L"link"));
  EXPECT_FALSE(facts_->DeleteFileIn(base, L"../store"));
  facts_->CloseFolder(base);
}

TEST_F(PosixFactsTest, HeldFolderReplacementReplacesALinkNotWhereItPoints) {
  // Each row decides what the existing "Global.db" points to: a file, a folder or nothing. The
  // folder case matters because treating the link as a destination folder would put the record
  // inside it.
  const struct {
    const char* folder;
    const char* link_to;
  } rows[] = {
      {"to-file", "target"},
      {"to-folder", "target-dir"},
      {"dangling", "not-there"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.folder);
    const std::string folder = Path(row.folder);
    // Each row gets a folder of its own with the same contents, so nothing left by one row can
    // affect the next. "not-there" is deliberately never created.
    ASSERT_EQ(::mkdir(folder.c_str(), 0755), 0);
    WriteOsFile(folder + "/target", "keep");
    ASSERT_EQ(::mkdir((folder + "/target-dir").c_str(), 0755), 0);
    ASSERT_EQ(::symlink((folder + "/" + row.link_to).c_str(), (folder + "/Global.db").c_str()), 0);
    FolderHandle held = 0;
    ASSERT_TRUE(facts_->OpenFolder(kNoFolder, Seam(folder), &held));
    ASSERT_TRUE(WriteIn(*facts_, held, L"new.tmp", "record"));
    EXPECT_TRUE(facts_->ReplaceFileIn(held, L"new.tmp", L"Global.db"));
    facts_->CloseFolder(held);

    struct stat st {};
    // lstat is needed because stat would follow a remaining link and report its target as a
    // regular file.
    ASSERT_EQ(::lstat((folder + "/Global.db").c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode))
        << "the name still holds a link, mode " << std::oct << st.st_mode;
    // Reads the content only when the name is a regular file; through a remaining link the stream
    // would read something else and add a misleading second failure.
    if (S_ISREG(st.st_mode)) {
      EXPECT_EQ(ReadOsFile(folder + "/Global.db"), std::string("record"));
    }
    EXPECT_FALSE(Exists(folder + "/new.tmp"));
    EXPECT_EQ(ReadOsFile(folder + "/target"), std::string("keep"))
        << "the link's target was written";
    EXPECT_TRUE(fs::is_empty(folder + "/target-dir")) << "the record went into the folder";
    EXPECT_FALSE(Exists(folder + "/not-there")) << "the dangling link's target was made";
  }
}

TEST(PosixFactsProcessTest, RandomBytesDifferAndOnlyLiveProcessesRun) {
  MachineFacts& facts = Facts();
  std::uint8_t a[16] = {}, b[16] = {};
  ASSERT_TRUE(facts.GetRandomBytes(a, sizeof a));
  ASSERT_TRUE(facts.GetRandomBytes(b, sizeof b));
  // Two independent draws of 128 bits agree with a chance of 1 in 2 to the power 128, so equality
  // means that the buffer was not filled or the output repeats.
  EXPECT_NE(std::memcmp(a, b, sizeof a), 0);
  EXPECT_TRUE(facts.IsProcessRunning(facts.GetCurrentProcessId()));
  // For an ordinary user kill() on process 1 fails with EPERM, which proves that the process
  // exists. Only a missing process may be reported as not running.
  EXPECT_TRUE(facts.IsProcessRunning(1));  // init: someone else's, yet running
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) ::_exit(0);
  int status = 0;
  // The child must be reaped first: until then it remains as a zombie, which kill() still accepts
  // as an existing process.
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_FALSE(facts.IsProcessRunning(static_cast<std::uint32_t>(child)));
  EXPECT_FALSE(facts.IsProcessRunning(0));
}

// Process identifiers are 32-bit unsigned on the seam; kill() reads a negative pid_t
// as a process group (-1: every process this one may signal), so an identifier out
// of pid_t's range must not reach it as one.
TEST(PosixFactsProcessTest, IdentifiersBeyondThePidRangeAreNotRunning) {
  MachineFacts& facts = Facts();
  // Suppose the process group is 1234. Its negative as 32 bits is 0xFFFFFB2E; turned back into a
  // pid_t it is -1234, and kill() would find the group and report success. The row therefore
  // expects false although that group is alive.
  const struct {
    std::uint32_t id;
    bool running;
    const char* note;
  } rows[] = {
      {facts.GetCurrentProcessId(), true, "this process"},
      {0, false, "0, which kill() takes as this process group"},
      {0x7FFFFFFFu, false, "the largest pid_t, beyond any pid_max"},
      {0x80000000u, false, "the smallest negative pid_t"},
      {static_cast<std::uint32_t>(-::getpgrp()), false, "minus this process group"},
      {0xFFFFFFFFu, false, "-1 as a pid_t: every process"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(testing::Message() << row.note << ": 0x" << std::hex << row.id);
    EXPECT_EQ(facts.IsProcessRunning(row.id), row.running);
  }
}

// ---- Registry and NetBIOS ----

TEST(PosixAbsentServicesTest, RegistryAndNetbiosFail) {
  MachineFacts& facts = Facts();
  // The odd starting value makes a write on failure visible: the failed call must leave the key as
  // it was. The 9s in the value buffer below do the same job.
  RegistryKey key = 12345;
  EXPECT_FALSE(facts.OpenRegistryKey(
      kLocalMachineKey,
      "System\\CurrentControlSet\\Control\\Network\\{4D36E972-E325-11CE-BFC1-08002BE10318}",
      &key));
  EXPECT_EQ(key, 12345u);
  std::uint8_t value[4] = {9, 9, 9, 9};
  std::uint32_t size = sizeof value;
  EXPECT_FALSE(facts.QueryRegistryValue(kLocalMachineKey, "MediaSubType", value, &size));
  EXPECT_EQ(value[0], 9);

  // Bytes 8 and 9 hold the buffer length with the low byte first, so 0 and 1 mean 0x0100.
  std::uint8_t ncb[64] = {0x37};  // NCBENUM
  ncb[8] = 0;
  ncb[9] = 1;  // a 256-byte buffer
  std::uint8_t buffer[256] = {};
  EXPECT_NE(facts.Netbios(ncb, buffer), 0);
  EXPECT_EQ(buffer[0], 0) << "no adapter count written";
}

// ---- Adapter table ----

struct KernelInterface {
  std::string name;
  int index = 0;
  std::vector<std::uint8_t> address;
  std::uint32_t type = 0;
};

// Removes only trailing newlines, because padding spaces can belong to a value. A missing
// attribute gives an empty text, which atoi later turns into 0.
std::string Attribute(const std::string& path) {
  std::string text = ReadOsFile(path).value_or("");
  while (!text.empty() && text.back() == '\n') text.pop_back();
  return text;
}

// The kernel's interfaces other than loopback, by index, read from sysfs.
std::vector<KernelInterface> KernelInterfaces() {
  std::vector<KernelInterface> result;
  for (const auto& entry : fs::directory_iterator("/sys/class/net")) {
    const std::string base = entry.path().string();
    const int arp_type = std::atoi(Attribute(base + "/type").c_str());
    if (arp_type == 772) continue;  // ARPHRD_LOOPBACK
    KernelInterface i;
    i.name = entry.path().filename().string();
    i.index = std::atoi(Attribute(base + "/ifindex").c_str());
    std::istringstream hex(Attribute(base + "/address"));
    std::string byte;
    // Stops after 8 bytes, the room for an address in a table record, so a longer hardware address
    // is compared by its first 8. "00:1a" gives the bytes 0x00 and 0x1A, and an empty attribute
    // gives no bytes.
    while (std::getline(hex, byte, ':') && i.address.size() < 8) {
      i.address.push_back(static_cast<std::uint8_t>(std::stoul(byte, nullptr, 16)));
    }
    // Repeats the mapping the table is expected to use: kernel type 1 gives 71 with a wireless
    // folder and 6 without, 512 gives 23, and other types give 1. A change of the backend's
    // mapping needs the same change here.
    if (arp_type == 1) {
      i.type = fs::exists(base + "/wireless") ? 71u : 6u;
    } else if (arp_type == 512) {
      i.type = 23;
    } else {
      i.type = 1;
    }
    result.push_back(i);
  }
  // Directory iteration has no fixed order, while the records are compared position by position,
  // so both sides need the order by index.
  std::sort(result.begin(), result.end(),
            [](const KernelInterface& a, const KernelInterface& b) { return a.index < b.index; });
  return result;
}

TEST(PosixAdapterTableTest, LibraryIsFoundOnlyByFullPathInTheSystemDirectory) {
  MachineFacts& facts = Facts();
  std::wstring system;
  ASSERT_TRUE(facts.GetSystemDirectory(&system));
  ASSERT_FALSE(system.empty());
  LibraryHandle library = 0;
  // The accepted path is made from GetSystemDirectory's own answer, so the test does not depend on
  // which directory that is. A wrong file name in the right directory fails as well.
  EXPECT_FALSE(facts.LoadLibrary(L"iphlpapi.dll", &library)) << "bare name";
  EXPECT_FALSE(facts.LoadLibrary(system + L"\\kernel32.dll", &library));
  ASSERT_TRUE(facts.LoadLibrary(system + L"\\iphlpapi.dll", &library));
  ProcedureHandle procedure = 0;
  // Looked up in a library that did load, so the failure concerns the procedure name alone.
  EXPECT_FALSE(facts.FindProcedure(library, "GetAdaptersAddresses", &procedure));
  EXPECT_TRUE(facts.FindProcedure(library, "GetAdaptersInfo", &procedure));
  facts.FreeLibrary(library);
}

TEST(PosixAdapterTableTest, RecordsWalkedByTheirLinksMatchTheKernelList) {
  MachineFacts& facts = Facts();
  std::wstring system;
  ASSERT_TRUE(facts.GetSystemDirectory(&system));
  LibraryHandle library = 0;
  ASSERT_TRUE(facts.LoadLibrary(system + L"\\iphlpapi.dll", &library));
  ProcedureHandle procedure = 0;
  ASSERT_TRUE(facts.FindProcedure(library, "GetAdaptersInfo", &procedure));

  constexpr std::uint32_t kTableBytes = 10368;
  constexpr std::uint32_t kRecordBytes = 640;
  const std::vector<KernelInterface> expected = KernelInterfaces();
  // The 0xCC filling exposes fields the call leaves unwritten and takes away the zero bytes that
  // would hide a missing terminator or a missing final link.
  std::vector<std::uint8_t> table(kTableBytes, 0xCC);
  std::uint32_t size = kTableBytes;
  // 16 records take 10240 of the 10368 bytes, while 17 would need 10880. Success is thus expected
  // for 1 to 16 interfaces, and failure for none or for more than 16.
  const bool fits = !expected.empty() && expected.size() * kRecordBytes <= kTableBytes;
  ASSERT_EQ(facts.CallGetAdaptersInfo(procedure, table.data(), &size), fits)
      << expected.size() << " interfaces";
  if (fits) {
    // The links are 32 bits wide, so only the low half of the table's address can be compared.
    // Unsigned subtraction stays right across a wrap: with base 0xFFFFFF00 and link 0x00000180 the
    // offset is 0x280, or 640.
    const auto base =
        static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(table.data()));
    std::uint32_t offset = 0;
    for (std::size_t n = 0; n < expected.size(); ++n) {
      const KernelInterface& want = expected[n];
      SCOPED_TRACE(want.name);
      const std::uint8_t* record = table.data() + offset;
      const char* name = reinterpret_cast<const char*>(record + 8);
      // Fatal on purpose: without a NUL within the 260 bytes searched, building the string below
      // would read past the name.
      ASSERT_NE(std::memchr(name, 0, 260), nullptr) << "name not terminated";
      EXPECT_EQ(std::string(name), want.name);
      EXPECT_EQ(Le32(record + 400), want.address.size());
      // The address field runs from 404 up to the index at 412, which leaves 8 bytes; the length
      // stored at 400 says how many of them count.
      EXPECT_EQ(std::vector<std::uint8_t>(record + 404, record + 404 + want.address.size()),
                want.address);
      EXPECT_EQ(Le32(record + 412), static_cast<std::uint32_t>(want.index));
      EXPECT_EQ(Le32(record + 416), want.type);
      const std::uint32_t next = Le32(record);
      if (n + 1 == expected.size()) {
        EXPECT_EQ(next, 0u) << "last record links nowhere";
      } else {
        const std::uint32_t next_offset = next - base;
        // Offsets must grow, so a link cannot lead back to an earlier record. The next check keeps
        // the whole following record in the table, so it may start at 9728 at the latest.
        ASSERT_GT(next_offset, offset);
        ASSERT_LE(next_offset, kTableBytes - kRecordBytes);
        offset = next_offset;
      }
    }

    // One byte short of the list: the call fails rather than cut the list.
    size = static_cast<std::uint32_t>(expected.size()) * kRecordBytes - 1;
    // With two interfaces, for example, the list needs 1280 bytes and the call is offered 1279.
    EXPECT_FALSE(facts.CallGetAdaptersInfo(procedure, table.data(), &size));
  }
  facts.FreeLibrary(library);
}

// ---- OS version and width ----

TEST(PosixVersionTest, ReportsKernelReleaseAndA64BitSystem) {
  struct utsname u {};
  ASSERT_EQ(::uname(&u), 0);
  unsigned major = 0, minor = 0;
  // A release such as "6.8.0-generic" gives 6 and 8. The result 2 confirms that both numbers were
  // read before they are compared.
  ASSERT_EQ(std::sscanf(u.release, "%u.%u", &major, &minor), 2) << u.release;
  // Two structure sizes are accepted and must give the same answer. Further down, 100 is refused
  // and the preset 77 shows that nothing was written.
  for (std::uint32_t structure_size : {276u, 284u}) {
    OsVersion version;
    ASSERT_TRUE(Facts().GetVersionEx(structure_size, &version));
    EXPECT_EQ(version.major, major);
    EXPECT_EQ(version.minor, minor);
    EXPECT_EQ(version.platform_id, 2u);
  }
  OsVersion untouched;
  untouched.major = 77;
  EXPECT_FALSE(Facts().GetVersionEx(100, &untouched));
  EXPECT_EQ(untouched.major, 77u);

  // The common header calls the system 64-bit exactly when this reports 1; a 64-bit
  // process runs on a 64-bit kernel.
  std::int32_t wow64 = -1;
  ASSERT_TRUE(Facts().IsWow64Process(&wow64));
  if (sizeof(void*) == 8) {
    EXPECT_EQ(wow64, 1);
  }
  // A 32-bit process may run on either kind of kernel, so for it only the range of the answer can
  // be checked.
  EXPECT_TRUE(wow64 == 0 || wow64 == 1);
}

// ---- Disks on this machine ----


std::wstring DrivePath(int number) {
  return L"\\\\.\\PhysicalDrive" + std::to_wstring(number);
}

// Checks a STORAGE_DEVICE_DESCRIPTOR: header fields and every text offset inside
// the reply with its NUL before the end. Returns the serial text.
std::string CheckDescriptor(const std::uint8_t* reply, std::uint32_t returned) {
  // ASSERT macros need a void function, so failures are recorded with EXPECT and an ordinary if
  // then keeps the code from reading outside the reply.
  EXPECT_GE(returned, 40u);
  if (returned < 40) return std::string();
  EXPECT_EQ(Le32(reply), 40u);
  EXPECT_EQ(Le32(reply + 4), returned);
  std::string serial;
  for (std::size_t field : {12u, 16u, 20u, 24u}) {
    const std::uint32_t offset = Le32(reply + field);
    // Offset 0 means that the drive has no such text; it is valid and there is nothing to follow.
    if (offset == 0) continue;
    EXPECT_GE(offset, 40u) << "field " << field;
    EXPECT_LT(offset, returned) << "field " << field;
    if (offset < 40 || offset >= returned) continue;
    // The search ends at the returned size, so a terminator lying in unused buffer space beyond
    // the reply does not count.
    const void* nul = std::memchr(reply + offset, 0, returned - offset);
    EXPECT_NE(nul, nullptr) << "field " << field << " not terminated";
    if (field == 24 && nul != nullptr) {
      serial.assign(reinterpret_cast<const char*>(reply + offset),
                    static_cast<const std::uint8_t*>(nul) - (reply + offset));
    }
  }
  return serial;
}

TEST(PosixDiskTest, DrivesAnswerWellFormedRepliesOrFail) {
  MachineFacts& facts = Facts();
  // Drive numbers are positions in this list: drive 0 is the first disk and a number at or past
  // its length must not open. On a machine without disks the test only checks that 16 opens fail.
  const std::vector<std::string> disks =
      posix_internal::ListPhysicalDisks(posix_internal::kSysfsRoot);
  for (int number = 0; number < 16; ++number) {
    SCOPED_TRACE(testing::Message() << "drive " << number);
    DeviceHandle device = kInvalidDeviceHandle;
    const bool present = static_cast<std::size_t>(number) < disks.size();
    ASSERT_EQ(facts.OpenDevice(DrivePath(number), DeviceAccess::kQueryOnly,
                               kShareRead | kShareWrite, &device),
              present);
    if (!present) continue;
    const std::string disk = disks[static_cast<std::size_t>(number)];

    std::uint8_t query[12] = {};
    std::vector<std::uint8_t> reply(2048, 0);
    std::uint32_t returned = 0;
    // A drive may refuse the query, and that is accepted. What is checked is that a successful
    // reply is well formed.
    if (facts.DeviceIoControl(device, kStorageQueryProperty, query, sizeof query,
                              reply.data(), 2048, &returned)) {
      const std::string serial = CheckDescriptor(reply.data(), returned);
      const std::string sysfs_serial = Attribute("/sys/block/" + disk + "/serial");
      if (!sysfs_serial.empty()) {
        EXPECT_EQ(serial, sysfs_serial);
      }
      // A short buffer gets the head of the same descriptor.
      std::uint8_t head[8];
      std::uint32_t head_returned = 0;
      ASSERT_TRUE(facts.DeviceIoControl(device, kStorageQueryProperty, query, sizeof query,
                                        head, sizeof head, &head_returned));
      EXPECT_EQ(head_returned, 8u);
      // Bytes 4 to 7 still hold the full size although only 8 bytes were copied, so a caller can
      // ask with a small buffer first and then allocate enough.
      EXPECT_EQ(Le32(head + 4), returned);
    }
    // SMART needs read and write access.
    returned = 77;
    // The handle was opened for queries only, so this must fail whatever the drive supports. The
    // preset 77 shows that the byte count is not touched on failure.
    EXPECT_FALSE(facts.DeviceIoControl(device, kSmartGetVersion, nullptr, 0, reply.data(),
                                       24, &returned));
    EXPECT_EQ(returned, 77u);
    facts.CloseDevice(device);

    ASSERT_TRUE(facts.OpenDevice(DrivePath(number), DeviceAccess::kReadWrite,
                                 kShareRead | kShareWrite, &device));
    // Clears the earlier descriptor, so that a nonzero byte 3 can only come from this reply.
    std::fill(reply.begin(), reply.end(), 0);
    if (facts.DeviceIoControl(device, kSmartGetVersion, nullptr, 0, reply.data(), 24,
                              &returned)) {
      EXPECT_EQ(returned, 24u);
      EXPECT_NE(reply[3], 0) << "a drive that answers is in the device map";
      std::uint8_t request[33] = {};
      request[10] = 0xEC;  // IDENTIFY DEVICE
      // Fatal here, unlike the version query: a drive that answered that one must deliver its
      // identify data too. The reply has to fill the 528 bytes offered and begin with the data
      // length, 512.
      ASSERT_TRUE(facts.DeviceIoControl(device, kSmartRcvDriveData, request, 32,
                                        reply.data(), 528, &returned));
      EXPECT_EQ(returned, 528u);
      EXPECT_EQ(Le32(reply.data()), 512u);
    }
    returned = 77;
    EXPECT_FALSE(facts.DeviceIoControl(device, 0x4D008, reply.data(), 60, reply.data(), 557,
                                       &returned))
        << "no SCSI miniport";
    EXPECT_EQ(returned, 77u);
    facts.CloseDevice(device);
  }
}

TEST(PosixDiskTest, PathsOtherThanPhysicalDrivesDoNotOpen) {
  // Each row misses the accepted form in one way: another device, no number, a leading zero, too
  // many digits, a letter, a number above 15, the wrong case or no device prefix.
  const std::wstring rows[] = {
      L"\\\\.\\Scsi0:",          L"\\\\.\\PhysicalDrive",   L"\\\\.\\PhysicalDrive00",
      L"\\\\.\\PhysicalDrive123", L"\\\\.\\PhysicalDriveX", L"\\\\.\\PhysicalDrive16",
      L"\\\\.\\physicaldrive0",  L"PhysicalDrive0",
  };
  for (const std::wstring& path : rows) {
    DeviceHandle device = kInvalidDeviceHandle;
    EXPECT_FALSE(Facts().OpenDevice(path, DeviceAccess::kReadWrite, kShareRead, &device))
        << std::string(path.begin(), path.end());
    // A refused open must leave the caller's handle invalid, so that later use of it fails, as the
    // call after the loop shows for such a handle.
    EXPECT_EQ(device, kInvalidDeviceHandle);
  }
  std::uint8_t reply[24];
  std::uint32_t returned = 0;
  EXPECT_FALSE(Facts().DeviceIoControl(kInvalidDeviceHandle, kSmartGetVersion, nullptr, 0,
                                       reply, sizeof reply, &returned));
}

// ---- Disk identity from a fixture sysfs tree ----

// The "id" attribute as libata prints it: four hex digits per word, eight a line.
std::string IdentifyText(const std::uint16_t* words, std::size_t count) {
  std::string text;
  char buffer[8];
  for (std::size_t i = 0; i < count; ++i) {
    // Each word takes 5 characters, four digits and a separator, which with the NUL fits the
    // 8-byte buffer. Words 7, 15 and so on end their line with a newline.
    std::snprintf(buffer, sizeof buffer, "%04x%c", words[i], i % 8 == 7 ? '\n' : ' ');
    text += buffer;
  }
  return text;
}

// Builds five block devices: sda behind an ATA port, the CD drive sr0, nvme0n1, the virtio disk
// vda, and loop0 with no hardware. Each kind keeps its texts in different places, which is what
// the helpers must cope with. SetUp runs for each test, so a test may freely alter the tree.
class SysfsFixtureTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(dir_.path().empty());
    sysfs_ = dir_.path();
    // The high byte is the word's index and the low byte is 7, so word 1 is 0x0107. Swapped bytes
    // or a shifted word therefore show up in the comparison.
    for (std::size_t i = 0; i < 256; ++i) words_[i] = static_cast<std::uint16_t>(0x100 * i + 7);
    words_[10] = 0x5744;  // "WD": first character in the high byte

    const std::string ata = sysfs_ + "/devices/pci0/ata3";
    // The SCSI device and the identify data sit on separate branches below ata3, so a lookup has
    // to climb from the disk to the port and go down again through link3.
    const std::string scsi = ata + "/host2/target2:0:0/2:0:0:0";
    MakeDirs(scsi);
    WriteOsFile(scsi + "/type", "0\n");
    WriteOsFile(scsi + "/vendor", "ATA     \n");
    WriteOsFile(scsi + "/model", "WDC WD10EZEX-08W\n");
    WriteOsFile(scsi + "/rev", "1A01\n");
    // The length 14 is given because the text contains NULs. After the four header bytes, whose
    // last gives a length of 8, comes "  WD-123"; the "xx" lies beyond that length and must not
    // become part of the serial.
    WriteOsFile(scsi + "/vpd_pg80", std::string("\0\x80\0\x08  WD-123xx", 14));
    MakeDirs(ata + "/link3/dev3.0/ata_device/dev3.0");
    WriteOsFile(IdPath("dev3.0"), IdentifyText(words_, 256));
    Disk("sda", scsi);
    WriteOsFile(sysfs_ + "/block/sda/removable", "0\n");

    const std::string cd = sysfs_ + "/devices/pci0/ata4/host3/target3:0:0/3:0:0:0";
    MakeDirs(cd);
    // Type 5 marks the CD drive, against type 0 for sda. It has a device link like a real disk, so
    // only the type can exclude it.
    WriteOsFile(cd + "/type", "5\n");
    Disk("sr0", cd);

    const std::string nvme = sysfs_ + "/devices/pci0/nvme0";
    MakeDirs(nvme);
    WriteOsFile(nvme + "/model", "Fast NVMe 1TB\n");
    WriteOsFile(nvme + "/firmware_rev", "FW42\n");
    WriteOsFile(nvme + "/serial", "S4EWNX0R\n");
    Disk("nvme0n1", nvme);
    WriteOsFile(sysfs_ + "/block/nvme0n1/removable", "1\n");

    const std::string virtio = sysfs_ + "/devices/pci0/virtio1";
    MakeDirs(virtio);
    // This attribute is a numeric identifier and not a vendor name, so the descriptor must leave
    // the vendor out.
    WriteOsFile(virtio + "/vendor", "0x1af4\n");
    Disk("vda", virtio);
    // The serial lies beside the block device and not behind its device link, and it has no
    // trailing newline, so a reader must not count on either.
    WriteOsFile(sysfs_ + "/block/vda/serial", "1626632278775649");

    MakeDirs(sysfs_ + "/block/loop0");  // no device behind it
  }

  void MakeDirs(const std::string& path) { fs::create_directories(path); }

  void Disk(const std::string& name, const std::string& device) {
    // Mirrors sysfs, where a block device's "device" entry is a link into the devices tree. loop0
    // gets no such link and so counts as having no hardware.
    MakeDirs(sysfs_ + "/block/" + name);
    fs::create_directory_symlink(device, sysfs_ + "/block/" + name + "/device");
  }

  std::string IdPath(const std::string& dev) const {
    return sysfs_ + "/devices/pci0/ata3/link3/" + dev + "/ata_device/" + dev + "/id";
  }

  // The NUL-terminated text a descriptor's offset field names, or nullopt for 0.
  static std::optional<std::string> DescriptorText(const std::vector<std::uint8_t>& d,
                                                   std::size_t field) {
    // Problems come back as marker texts, since a value-returning function cannot use ASSERT. A
    // marker equals no expected text, so the comparison in the test fails and shows the reason.
    const std::uint32_t offset = Le32(d.data() + field);
    if (offset == 0) return std::nullopt;
    if (offset >= d.size()) return std::string("<out of range>");
    const auto* begin = d.data() + offset;
    const auto* nul = static_cast<const std::uint8_t*>(std::memchr(begin, 0, d.size() - offset));
    if (nul == nullptr) return std::string("<unterminated>");
    return std::string(reinterpret_cast<const char*>(begin), nul - begin);
  }

  TempDir dir_;
  std::string sysfs_;
  std::uint16_t words_[256];
};

TEST_F(SysfsFixtureTest, ListsDisksWithHardwareBehindThemButNoCdDrives) {
  // The exact comparison also fixes the order, by name, on which drive numbers depend. A missing
  // tree gives an empty list, not an error.
  EXPECT_EQ(posix_internal::ListPhysicalDisks(sysfs_),
            (std::vector<std::string>{"nvme0n1", "sda", "vda"}));
  EXPECT_TRUE(posix_internal::ListPhysicalDisks(sysfs_ + "/nowhere").empty());
}

TEST_F(SysfsFixtureTest, ReadsTheIdentifyBlockOfTheDiskOnAnAtaPort) {
  std::uint8_t block[512];
  ASSERT_TRUE(posix_internal::ReadAtaIdentify(sysfs_, "sda", block));
  // Words are stored low byte first: word 10 is 0x5744, so block[20] is 0x44, or 'D', and
  // block[21] is 0x57, or 'W'. The text in a word thus appears swapped in pairs.
  for (std::size_t i = 0; i < 256; ++i) {
    ASSERT_EQ(block[2 * i], words_[i] & 0xFF) << "word " << i;
    ASSERT_EQ(block[2 * i + 1], words_[i] >> 8) << "word " << i;
  }
  EXPECT_EQ(block[21], 'W');
  EXPECT_EQ(block[20], 'D');

  // The filling shows that a refused lookup does not write to the caller's block.
  std::memset(block, 0xAB, sizeof block);
  EXPECT_FALSE(posix_internal::ReadAtaIdentify(sysfs_, "nvme0n1", block)) << "not on libata";
  EXPECT_FALSE(posix_internal::ReadAtaIdentify(sysfs_, "missing", block));
  EXPECT_EQ(block[0], 0xAB);
}

TEST_F(SysfsFixtureTest, RefusesIdentifyTextsThatAreNot256Words) {
  std::string extra_digit = IdentifyText(words_, 256);
  extra_digit.insert(0, "0");
  std::string non_hex = IdentifyText(words_, 256);
  non_hex[1] = 'g';
  std::uint16_t more[257] = {};
  // Each row breaks one rule. The inserted digit turns the first word into "00007", and the 'g'
  // makes it "0g07". A full text without its last newline has 4 * 256 + 255 = 1279 characters; two
  // fewer leave word 255, "ff07", as "ff".
  const struct {
    std::string text;
    const char* note;
  } rows[] = {
      {IdentifyText(words_, 255), "one word short"},
      {IdentifyText(more, 257), "one word too many"},
      {extra_digit, "five digits in a word"},
      {IdentifyText(words_, 256).substr(0, 4 * 256 + 255 - 2), "last word cut to 2 digits"},
      {non_hex, "not hexadecimal"},
      {std::string(), "empty"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.note);
    WriteOsFile(IdPath("dev3.0"), row.text);
    std::uint8_t block[512];
    std::memset(block, 0xAB, sizeof block);
    EXPECT_FALSE(posix_internal::ReadAtaIdentify(sysfs_, "sda", block));
    // Checks both ends of the block, because a parser that wrote words as it went could fail late,
    // after the start had already been changed.
    EXPECT_EQ(block[0], 0xAB) << "untouched on failure";
    EXPECT_EQ(block[511], 0xAB) << "untouched on failure";
  }
}

TEST_F(SysfsFixtureTest, GivesNoIdentifyBlockWhenThePortHasTwoDevices) {
  MakeDirs(sysfs_ + "/devices/pci0/ata3/link3/dev3.1/ata_device/dev3.1");
  // The second device has a valid text too, so neither can be ruled out as unreadable. With two
  // candidates the lookup has to fail, as it cannot tell which one is sda.
  WriteOsFile(IdPath("dev3.1"), IdentifyText(words_, 256));
  std::uint8_t block[512];
  EXPECT_FALSE(posix_internal::ReadAtaIdentify(sysfs_, "sda", block));
}

TEST_F(SysfsFixtureTest, DescriptorsCarryTheTextsSysfsHasAtRealOffsets) {
  // Padding is kept as sysfs has it, such as the spaces after "ATA" and before "WD-123". nullopt
  // stands for offset 0, a text the disk does not have. vda has no removable attribute and must
  // report 0.
  const struct {
    const char* disk;
    std::optional<std::string> vendor, product, revision, serial;
    std::uint8_t removable;
  } rows[] = {
      {"sda", "ATA     ", "WDC WD10EZEX-08W", "1A01", "  WD-123", 0},
      {"nvme0n1", std::nullopt, "Fast NVMe 1TB", "FW42", "S4EWNX0R", 1},
      {"vda", std::nullopt, std::nullopt, std::nullopt, "1626632278775649", 0},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.disk);
    const std::vector<std::uint8_t> d = posix_internal::BuildStorageDescriptor(sysfs_, row.disk);
    ASSERT_GE(d.size(), 40u);
    EXPECT_EQ(Le32(d.data()), 40u);
    // The size field must equal the length of the vector, so the texts counted in it are really
    // there and nothing follows them uncounted.
    EXPECT_EQ(Le32(d.data() + 4), d.size());
    EXPECT_EQ(d[10], row.removable);
    EXPECT_EQ(DescriptorText(d, 12), row.vendor);
    EXPECT_EQ(DescriptorText(d, 16), row.product);
    EXPECT_EQ(DescriptorText(d, 20), row.revision);
    EXPECT_EQ(DescriptorText(d, 24), row.serial);
  }
}

}  // namespace
}  // namespace tarvo::platform
