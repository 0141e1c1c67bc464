/*
 * A namespace-scope initializer runs the setup before main and keeps its result, which the query
 * function later returns. Setup creates a temporary folder, registers its removal, points
 * XDG_DATA_HOME at it and, where /var/lib is writable, mounts an empty tmpfs over it. The order
 * matters, because the /var/lib check ends the setup early with success.
 */
#include "platform/private_store_testing.h"

#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

namespace tarvo::platform {
namespace {

std::string& DataFolder() {
  static std::string folder;
  return folder;
}

void RemoveDataFolder() {
  std::error_code ignored;
  if (!DataFolder().empty()) std::filesystem::remove_all(DataFolder(), ignored);
}

bool UsePrivateStoreFolders() {
  const char* tmp = std::getenv("TMPDIR");
  std::string pattern =
      std::string(tmp != nullptr && tmp[0] == '/' ? tmp : "/tmp") + "/tarvo-test-data-XXXXXX";
  std::vector<char> buffer(pattern.begin(), pattern.end());
  buffer.push_back('\0');
  if (::mkdtemp(buffer.data()) == nullptr) return false;
  DataFolder() = buffer.data();
  // The folder string is constructed before this registration, and exit handlers and static
  // destructors run in reverse order, so the string still exists when the handler reads it.
  std::atexit(RemoveDataFolder);
  if (::setenv("XDG_DATA_HOME", buffer.data(), 1) != 0) return false;
  if (::access("/var/lib", W_OK) != 0) return true;  // the common store is out of reach
  // The mounts change for this process (and its children) only.
  if (::unshare(CLONE_NEWNS) != 0 ||
      ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
      ::mount("tarvo-test", "/var/lib", "tmpfs", MS_NOSUID | MS_NODEV, "mode=0755") != 0) {
    std::fprintf(stderr,
                 "cannot give this test process its own /var/lib (a private mount view "
                 "needs CAP_SYS_ADMIN): it would write the machine's identity store\n");
    return false;
  }
  return true;
}

const bool g_private_store = UsePrivateStoreFolders();

}  // namespace

bool PrivateStoreFoldersInUse() { return g_private_store; }

}  // namespace tarvo::platform
