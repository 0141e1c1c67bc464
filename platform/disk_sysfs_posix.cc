#include "platform/disk_sysfs_posix.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "platform/scoped_fd_posix.h"

namespace tarvo::platform::posix_internal {
namespace {

// sysfs attributes are small; anything larger is not one.
constexpr std::size_t kMaxAttributeBytes = 1u << 16;

bool ReadSmallFile(const std::string& path, std::string* out) {
  int fd;
  do {
    fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return false;
  const ScopedFd held(fd);
  std::string text;
  char chunk[4096];
  bool ok = true;
  while (text.size() <= kMaxAttributeBytes) {
    const ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      ok = false;
      break;
    }
    if (n == 0) break;
    text.append(chunk, static_cast<std::size_t>(n));
  }
  if (!ok || text.size() > kMaxAttributeBytes) return false;
  *out = std::move(text);
  return true;
}

// An attribute without its final newline, cut at a NUL; empty when missing.
std::string AttributeText(const std::string& path) {
  std::string text;
  if (!ReadSmallFile(path, &text)) return std::string();
  const std::size_t nul = text.find('\0');
  if (nul != std::string::npos) text.resize(nul);
  while (!text.empty() && text.back() == '\n') text.pop_back();
  return text;
}

void PutLe32(std::uint8_t* at, std::uint32_t value) {
  for (int i = 0; i < 4; ++i) at[i] = static_cast<std::uint8_t>(value >> (8 * i));
}

bool IsAtaPortName(const std::string& name) {
  return name.size() > 3 && name.compare(0, 3, "ata") == 0 &&
         name.find_first_not_of("0123456789", 3) == std::string::npos;
}

std::vector<std::string> DirectoryEntries(const std::string& path) {
  std::vector<std::string> names;
  const ScopedDir dir(::opendir(path.c_str()));
  if (dir.get() == nullptr) return names;
  while (const dirent* entry = ::readdir(dir.get())) {
    if (entry->d_name[0] != '.') names.push_back(entry->d_name);
  }
  return names;
}

// Parses 256 words of four hex digits separated by white space, as libata prints
// them, into the little-endian block.
bool ParseIdentifyWords(const std::string& text, std::uint8_t block[kIdentifyBytes]) {
  std::uint8_t parsed[kIdentifyBytes];
  std::size_t word = 0;
  std::size_t i = 0;
  for (;;) {
    while (i < text.size() && std::strchr(" \t\r\n", text[i]) != nullptr) ++i;
    if (i == text.size()) break;
    if (word == kIdentifyBytes / 2 || text.size() - i < 4) return false;
    std::uint32_t value = 0;
    for (std::size_t k = 0; k < 4; ++k, ++i) {
      const char c = text[i];
      std::uint32_t digit;
      if (c >= '0' && c <= '9') {
        digit = static_cast<std::uint32_t>(c - '0');
      } else if ((c | 0x20) >= 'a' && (c | 0x20) <= 'f') {
        digit = static_cast<std::uint32_t>((c | 0x20) - 'a' + 10);
      } else {
        return false;
      }
      value = (value << 4) | digit;
    }
    if (i < text.size() && std::strchr(" \t\r\n", text[i]) == nullptr) return false;
    parsed[2 * word] = static_cast<std::uint8_t>(value & 0xFF);
    parsed[2 * word + 1] = static_cast<std::uint8_t>(value >> 8);
    ++word;
  }
  if (word != kIdentifyBytes / 2) return false;
  std::memcpy(block, parsed, kIdentifyBytes);
  return true;
}

}  // namespace

std::vector<std::string> ListPhysicalDisks(const std::string& sysfs) {
  std::vector<std::string> disks;
  for (const std::string& name : DirectoryEntries(sysfs + "/block")) {
    // Loop, zram, device-mapper and md devices have no "device" link.
    const std::string device = sysfs + "/block/" + name + "/device";
    struct stat st {};
    if (::stat(device.c_str(), &st) != 0) continue;
    // SCSI peripheral type 0 is a disk; CD and DVD drives (5) are not physical
    // drives on Windows either. Devices outside SCSI (NVMe, virtio) have no type.
    const std::string type = AttributeText(device + "/type");
    if (!type.empty() && type != "0") continue;
    disks.push_back(name);
  }
  std::sort(disks.begin(), disks.end());
  return disks;
}

bool ReadAtaIdentify(const std::string& sysfs, const std::string& disk,
                     std::uint8_t block[kIdentifyBytes]) {
  // The disk's device resolves to ".../ataN/hostM/targetM:0:0/M:0:0:0"; the port
  // directory ataN holds linkN/devN.K/ata_device/devN.K/id for each device on it.
  char resolved[PATH_MAX];
  const std::string link = sysfs + "/block/" + disk + "/device";
  if (::realpath(link.c_str(), resolved) == nullptr) return false;
  const std::string device_path = resolved;
  std::string port_dir;
  for (std::size_t start = 0; start < device_path.size();) {
    std::size_t end = device_path.find('/', start + 1);
    if (end == std::string::npos) end = device_path.size();
    if (IsAtaPortName(device_path.substr(start + 1, end - start - 1))) {
      port_dir = device_path.substr(0, end);
    }
    start = end;
  }
  if (port_dir.empty()) return false;
  std::vector<std::string> ids;
  for (const std::string& link_name : DirectoryEntries(port_dir)) {
    if (link_name.compare(0, 4, "link") != 0) continue;
    const std::string link_dir = port_dir + "/" + link_name;
    for (const std::string& dev : DirectoryEntries(link_dir)) {
      if (dev.compare(0, 3, "dev") != 0) continue;
      ids.push_back(link_dir + "/" + dev + "/ata_device/" + dev + "/id");
    }
  }
  // Two devices on one port (master and slave, or a port multiplier): which one is
  // this disk cannot be told from here, and a wrong block would name another disk.
  if (ids.size() != 1) return false;
  std::string text;
  return ReadSmallFile(ids[0], &text) && ParseIdentifyWords(text, block);
}

std::vector<std::uint8_t> BuildStorageDescriptor(const std::string& sysfs,
                                                 const std::string& disk) {
  const std::string base = sysfs + "/block/" + disk;
  std::string vendor = AttributeText(base + "/device/vendor");
  // virtio and PCI devices show a numeric vendor identifier; only SCSI names one.
  if (vendor.compare(0, 2, "0x") == 0) vendor.clear();
  const std::string model = AttributeText(base + "/device/model");
  std::string revision = AttributeText(base + "/device/rev");  // SCSI
  if (revision.empty()) revision = AttributeText(base + "/device/firmware_rev");  // NVMe
  std::string serial = AttributeText(base + "/serial");  // virtio
  if (serial.empty()) serial = AttributeText(base + "/device/serial");  // NVMe
  if (serial.empty()) {
    // SCSI unit serial number page: 4-byte header whose bytes 2 and 3 give the
    // length of the serial behind it.
    std::string page;
    if (ReadSmallFile(base + "/device/vpd_pg80", &page) && page.size() > 4) {
      const std::size_t length =
          (static_cast<std::size_t>(static_cast<unsigned char>(page[2])) << 8) |
          static_cast<unsigned char>(page[3]);
      serial = page.substr(4, std::min(length, page.size() - 4));
      const std::size_t nul = serial.find('\0');
      if (nul != std::string::npos) serial.resize(nul);
    }
  }

  std::vector<std::uint8_t> d(40, 0);
  auto add_text = [&d](const std::string& text, std::size_t offset_field) {
    if (text.empty()) return;
    PutLe32(d.data() + offset_field, static_cast<std::uint32_t>(d.size()));
    d.insert(d.end(), text.begin(), text.end());
    d.push_back(0);
  };
  add_text(vendor, 12);
  add_text(model, 16);
  add_text(revision, 20);
  add_text(serial, 24);
  PutLe32(d.data(), 40);                                        // Version
  PutLe32(d.data() + 4, static_cast<std::uint32_t>(d.size()));  // Size
  d[10] = AttributeText(base + "/removable") == "1" ? 1 : 0;    // RemovableMedia
  return d;
}

}  // namespace tarvo::platform::posix_internal
