// Disk identity as the Linux kernel shows it in sysfs, for the POSIX machine-facts
// backend: which block devices count as physical drives, the ATA IDENTIFY block
// libata keeps for a disk, and a storage device descriptor built from the model,
// revision and serial attributes.
//
// Every function takes the sysfs mount point ("/sys" in the backend) so that tests
// can point it at a fixture tree. Nothing is cached; all functions are thread-safe.
#ifndef TARVO_PLATFORM_DISK_SYSFS_POSIX_H_
#define TARVO_PLATFORM_DISK_SYSFS_POSIX_H_

#include <cstdint>
#include <string>
#include <vector>

namespace tarvo::platform::posix_internal {

inline constexpr char kSysfsRoot[] = "/sys";

// Size of the IDENTIFY DEVICE data: 256 little-endian 16-bit words.
inline constexpr std::size_t kIdentifyBytes = 512;

// Names under <sysfs>/block of the devices that stand for "\\.\PhysicalDrive0",
// "...1" and so on, in that order (sorted by name): block devices with hardware
// behind them, SCSI devices other than disks left out. Empty when there are none.
std::vector<std::string> ListPhysicalDisks(const std::string& sysfs);

// The IDENTIFY block libata holds for `disk` (the "id" attribute of the one ATA
// device on the disk's port), with each word stored little-endian as the ATA
// command returns it. False, `block` untouched, when the disk is not on libata, the
// port has more than one device, or the attribute is not 256 four-digit hex words.
bool ReadAtaIdentify(const std::string& sysfs, const std::string& disk,
                     std::uint8_t block[kIdentifyBytes]);

// A STORAGE_DEVICE_DESCRIPTOR for `disk`: the 40-byte header (Version 40, Size the
// whole length, RemovableMedia from the "removable" attribute) followed by the
// vendor, product, revision and serial texts that sysfs has, each NUL-terminated and
// named by its offset field (12, 16, 20, 24); a text sysfs lacks has offset 0.
std::vector<std::uint8_t> BuildStorageDescriptor(const std::string& sysfs,
                                                 const std::string& disk);

}  // namespace tarvo::platform::posix_internal

#endif  // TARVO_PLATFORM_DISK_SYSFS_POSIX_H_
