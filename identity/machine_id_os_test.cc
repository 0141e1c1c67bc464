#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "identity/adapter_address.h"
#include "identity/disk_identity.h"
#include "identity/identity_store.h"
#include "identity/machine_id.h"
#include "platform/machine_facts.h"
#include "platform/machine_facts_testing.h"

// Identifies this machine through the build's own OS backend, once in this process
// and once in a child process (this binary again), and checks the store file. Where
// the backend can redirect its special folders (POSIX), they go into a temporary
// directory, so the test never writes /var/lib or the user's data folder; elsewhere
// (Windows, Wine) the real folders are used.

namespace tarvo {
namespace {

namespace fs = std::filesystem;

constexpr char kChildTest[] = "MachineIdOsTest.DISABLED_ChildWritesItsIdentifier";
constexpr char kOutFlag[] = "--identity-out=";
constexpr char kRootFlag[] = "--identity-root=";

// The value of `--name=value` among this binary's arguments, or empty.
std::string Argument(const char* flag) {
  for (const std::string& arg : ::testing::internal::GetArgvs()) {
    if (arg.rfind(flag, 0) == 0) return arg.substr(std::string(flag).size());
  }
  return std::string();
}

// A local path in the seam's notation: "\" between components.
std::wstring SeamPath(const fs::path& path) {
  std::wstring text = path.wstring();
  for (wchar_t& c : text) {
    if (c == L'/') c = L'\\';
  }
  return text;
}

// Installs an OS backend whose folders lie under `root`, when the backend can do so;
// otherwise leaves the real one in force.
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

bool IsLowercaseHex(const std::string& text) {
  for (char c : text) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

std::vector<std::uint8_t> ReadWholeFile(const std::wstring& path) {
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

std::string HexOf(const std::uint8_t* bytes, std::size_t n) {
  std::string out;
  char pair[3];
  for (std::size_t i = 0; i < n; ++i) {
    std::snprintf(pair, sizeof pair, "%02x", bytes[i]);
    out += pair;
  }
  return out;
}

std::string Printable(const std::string& bytes) {
  std::string out;
  for (char c : bytes) out += (c >= 0x20 && c < 0x7F) ? c : '.';
  return out;
}

// What each kind of machine fact gave, for whoever reads the test log on a new kind
// of machine. Asserts nothing.
void DescribeMachine() {
  platform::MachineFacts& facts = platform::Facts();
  for (bool per_user : {false, true}) {
    std::wstring folder;
    const bool ok =
        facts.GetSpecialFolderPath(per_user ? platform::SpecialFolder::kUserAppData
                                            : platform::SpecialFolder::kCommonAppData,
                                   &folder);
    std::printf("folder %s: %s\n", per_user ? "per-user" : "common",
                ok ? std::string(folder.begin(), folder.end()).c_str() : "(none)");
  }
  std::uint8_t address[kAdapterAddressBytes] = {};
  const bool table = GetAdapterAddressFromTable(address);
  std::printf("adapter table: %s\n", table ? HexOf(address, 6).c_str() : "(nothing)");
  platform::RegistryKey key = 0;
  const bool registry = facts.OpenRegistryKey(platform::kLocalMachineKey,
                                              "System\\CurrentControlSet\\Control\\Networ"
                                              "k\\{4D36E972-E325-11CE-BFC1-08002BE10318}",
                                              &key);
  if (registry) facts.CloseRegistryKey(key);
  std::printf("registry network key: %s\n", registry ? "present" : "absent");
  std::uint8_t netbios[kAdapterAddressBytes] = {};
  const bool nb = GetAdapterAddressFromNetbios(netbios);
  std::printf("netbios: %s\n", nb ? HexOf(netbios, 6).c_str() : "(nothing)");
  using Method = bool (*)(std::string*, std::string*, std::string*);
  const std::pair<const char*, Method> methods[] = {
      {"smart", ReadDiskBySmart},
      {"scsi miniport", ReadDiskByScsiMiniport},
      {"storage query", ReadDiskByStorageQuery},
      {"smart combined", ReadDiskBySmartCombined}};
  for (const auto& [name, method] : methods) {
    std::string serial, model, revision;
    if (method(&serial, &model, &revision)) {
      std::printf("disk by %s: serial [%s] (%zu bytes) model [%s] revision [%s]\n", name,
                  Printable(serial).c_str(), serial.size(), Printable(model).c_str(),
                  Printable(revision).c_str());
    } else {
      std::printf("disk by %s: (nothing)\n", name);
    }
  }
}

TEST(MachineIdOsTest, IdentifiesTheSameMachineInASecondProcess) {
  std::random_device random;
  const std::string tag = std::to_string(random()) + std::to_string(random());
  const fs::path candidate = fs::temp_directory_path() / ("tarvo-id-" + tag);
  RedirectedFolders folders(candidate);
  const fs::path root = folders.active() ? candidate : fs::path();

  const auto start = std::chrono::steady_clock::now();
  ASSERT_EQ(GetMachineIdText(), 1);
  const auto elapsed = std::chrono::steady_clock::now() - start;
  std::printf("first identification: %.1f ms\n",
              std::chrono::duration<double, std::milli>(elapsed).count());
  const std::string text(MachineIdText);
  EXPECT_EQ(text.size(), 32u);
  EXPECT_TRUE(IsLowercaseHex(text)) << text;

  // The record lands in the common folder, where the other process finds it.
  const std::wstring store = GetStorePath(false);
  std::printf("store: %s\n", std::string(store.begin(), store.end()).c_str());
  if (!root.empty()) {
    EXPECT_EQ(store, SeamPath(root / "common" / "Tarvo" / "Common" / "Global.db"));
  }
  const std::vector<std::uint8_t> record = ReadWholeFile(store);
  ASSERT_EQ(record.size(), 52u);
  EXPECT_EQ(record[0], 2);
  EXPECT_EQ(HexOf(record.data() + 4, 16), text);
  DescribeMachine();

  const fs::path out = (root.empty() ? fs::temp_directory_path() : root) /
                       ("tarvo-id-child-" + tag + ".txt");
  std::string command = "\"" + ::testing::internal::GetArgvs().at(0) + "\"" +
                        " --gtest_also_run_disabled_tests --gtest_filter=" + kChildTest +
                        " \"" + kOutFlag + out.string() + "\"";
  if (!root.empty()) command += " \"" + std::string(kRootFlag) + root.string() + "\"";
  command += " > \"" + out.string() + ".log\"";
  // cmd.exe, the shell of std::system on Windows, drops the first and the last quote.
  if (fs::path::preferred_separator == '\\') command = "\"" + command + "\"";
  EXPECT_EQ(std::system(command.c_str()), 0) << command;
  std::ifstream child(out);
  std::string child_text;
  std::getline(child, child_text);
  child.close();
  EXPECT_EQ(child_text, text);

  std::error_code ignored;
  fs::remove(out, ignored);
  fs::remove(out.string() + ".log", ignored);
  if (!root.empty()) fs::remove_all(root, ignored);
}

// Run only by the test above, as its second process.
TEST(MachineIdOsTest, DISABLED_ChildWritesItsIdentifier) {
  const std::string out = Argument(kOutFlag);
  ASSERT_FALSE(out.empty());
  RedirectedFolders folders(Argument(kRootFlag));
  ASSERT_EQ(GetMachineIdText(), 1);
  std::ofstream(out) << MachineIdText << "\n";
}

}  // namespace
}  // namespace tarvo
