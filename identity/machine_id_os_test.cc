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
#include "identity/os_test_support.h"
#include "platform/machine_facts.h"
#include "platform/machine_facts_testing.h"

// Identifies this machine through the build's own OS backend, once in this process
// and once in a child process (this binary again), and checks the store file. The
// special folders are redirected into a temporary directory, so the test never
// writes the machine's real store (/var/lib, the user's data folder, ProgramData).

namespace tarvo {
namespace {

using namespace ::tarvo::testing;  // NOLINT: the shared helpers of these tests

constexpr char kChildTest[] = "MachineIdOsTest.DISABLED_ChildWritesItsIdentifier";
constexpr char kOutFlag[] = "--identity-out=";
constexpr char kRootFlag[] = "--identity-root=";

bool IsLowercaseHex(const std::string& text) {
  for (char c : text) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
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
  std::printf("adapter table: %s\n", table ? Hex(address, 6).c_str() : "(nothing)");
  platform::RegistryKey key = 0;
  const bool registry = facts.OpenRegistryKey(platform::kLocalMachineKey,
                                              "System\\CurrentControlSet\\Control\\Networ"
                                              "k\\{4D36E972-E325-11CE-BFC1-08002BE10318}",
                                              &key);
  if (registry) facts.CloseRegistryKey(key);
  std::printf("registry network key: %s\n", registry ? "present" : "absent");
  std::uint8_t netbios[kAdapterAddressBytes] = {};
  const bool nb = GetAdapterAddressFromNetbios(netbios);
  std::printf("netbios: %s\n", nb ? Hex(netbios, 6).c_str() : "(nothing)");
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
  ASSERT_TRUE(folders.active()) << "the folders cannot be redirected";
  const fs::path root = candidate;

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
  EXPECT_EQ(store, SeamPath(root / "common" / "Tarvo" / "Common" / "Global.db"));
  const std::vector<std::uint8_t> record = ReadWholeFile(store);
  ASSERT_EQ(record.size(), 52u);
  EXPECT_EQ(record[0], 2);
  EXPECT_EQ(Hex(record.data() + 4, 16), text);
  DescribeMachine();

  const fs::path out = root / ("tarvo-id-child-" + tag + ".txt");
  const std::vector<std::string> arguments = {kOutFlag + out.string(),
                                              kRootFlag + root.string()};
  EXPECT_EQ(RunThisBinary(kChildTest, arguments, out.string() + ".log"), 0);
  std::ifstream child(out);
  std::string child_text;
  std::getline(child, child_text);
  child.close();
  EXPECT_EQ(child_text, text);

  std::error_code ignored;
  fs::remove_all(root, ignored);
}

// Run only by the test above, as its second process.
TEST(MachineIdOsTest, DISABLED_ChildWritesItsIdentifier) {
  const std::string out = Argument(kOutFlag);
  ASSERT_FALSE(out.empty());
  RedirectedFolders folders(Argument(kRootFlag));
  ASSERT_TRUE(folders.active());
  ASSERT_EQ(GetMachineIdText(), 1);
  std::ofstream(out) << MachineIdText << "\n";
}

}  // namespace
}  // namespace tarvo
