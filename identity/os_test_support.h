// Test-only helpers of the identity tests that ask the build's own OS backend: folders
// redirected into the test's own directory, whole-file reads and writes through the
// seam, and running this test binary again as a second process.
#ifndef TARVO_IDENTITY_OS_TEST_SUPPORT_H_
#define TARVO_IDENTITY_OS_TEST_SUPPORT_H_

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "identity/identity_testing.h"  // Hex()
#include "platform/machine_facts.h"
#include "platform/machine_facts_testing.h"

namespace tarvo::testing {

namespace fs = std::filesystem;

// The value of `--name=value` among this binary's arguments, or empty.
inline std::string Argument(const char* flag) {
  for (const std::string& arg : ::testing::internal::GetArgvs()) {
    if (arg.rfind(flag, 0) == 0) return arg.substr(std::string(flag).size());
  }
  return std::string();
}

// A local path in the seam's notation: "\" between components.
inline std::wstring SeamPath(const fs::path& path) {
  std::wstring text = path.wstring();
  for (wchar_t& c : text) {
    if (c == L'/') c = L'\\';
  }
  return text;
}

// A path in the seam's notation as the C++ library takes it on this system.
inline fs::path LocalPath(std::wstring seam) {
  if (fs::path::preferred_separator == L'/') {
    for (wchar_t& c : seam) {
      if (c == L'\\') c = L'/';
    }
  }
  return fs::path(seam);
}

// Installs an OS backend whose special folders lie under `root` ("common" and "user"),
// so that a test writes, damages and deletes only stores it made itself. active() is
// false, and the backend in force is left alone, when `root` is empty or cannot be
// taken; a test that writes then stops rather than use the machine's real folders.
class RedirectedFolders {
 public:
  explicit RedirectedFolders(const fs::path& root) {
    if (root.empty()) return;
    facts_ = platform::NewOsFactsWithFoldersForTesting(SeamPath(root / "common"),
                                                       SeamPath(root / "user"));
    if (facts_ != nullptr) previous_ = platform::ExchangeFactsForTesting(facts_.get());
  }
  ~RedirectedFolders() {
    if (facts_ != nullptr) platform::ExchangeFactsForTesting(previous_);
  }
  RedirectedFolders(const RedirectedFolders&) = delete;
  RedirectedFolders& operator=(const RedirectedFolders&) = delete;

  bool active() const { return facts_ != nullptr; }

 private:
  std::unique_ptr<platform::MachineFacts> facts_;
  platform::MachineFacts* previous_ = nullptr;
};

// The whole file, read through the seam (its sharing rules included); empty when it
// cannot be opened.
inline std::vector<std::uint8_t> ReadWholeFile(const std::wstring& path) {
  platform::MachineFacts& facts = platform::Facts();
  std::vector<std::uint8_t> bytes;
  platform::FileHandle file = 0;
  if (!facts.OpenFileForRead(path, &file)) return bytes;
  std::uint8_t chunk[256];
  std::uint32_t read = 0;
  while (facts.ReadFile(file, chunk, sizeof chunk, &read) && read != 0) {
    bytes.insert(bytes.end(), chunk, chunk + read);
  }
  facts.CloseFile(file);
  return bytes;
}

// Replaces the file by `bytes`, through the seam. True when all of them were written.
inline bool WriteWholeFile(const std::wstring& path, const std::vector<std::uint8_t>& bytes) {
  platform::MachineFacts& facts = platform::Facts();
  facts.DeleteFile(path);
  platform::FileHandle file = 0;
  if (!facts.CreateNewFileForWrite(path, &file)) return false;
  std::uint32_t written = 0;
  const bool ok =
      bytes.empty() || (facts.WriteFile(file, bytes.data(), static_cast<std::uint32_t>(bytes.size()),
                                        &written) &&
                        written == bytes.size());
  facts.CloseFile(file);
  return ok;
}

// Runs this test binary again with only `test` (a disabled one) and `arguments`
// (each passed as one quoted argument), its output into `log`. Returns its exit
// status as std::system gives it.
inline int RunThisBinary(const std::string& test, const std::vector<std::string>& arguments,
                         const fs::path& log) {
  std::string command = "\"" + ::testing::internal::GetArgvs().at(0) + "\"" +
                        " --gtest_also_run_disabled_tests --gtest_filter=" + test;
  for (const std::string& a : arguments) command += " \"" + a + "\"";
  command += " > \"" + log.string() + "\" 2>&1";
  // cmd.exe, the shell of std::system on Windows, drops the first and the last quote.
  if (fs::path::preferred_separator == '\\') command = "\"" + command + "\"";
  return std::system(command.c_str());
}

}  // namespace tarvo::testing

#endif  // TARVO_IDENTITY_OS_TEST_SUPPORT_H_
