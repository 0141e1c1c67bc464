// Internal to the Windows backend: the byte blocks that cross the machine-facts seam
// keep the 32-bit layouts on every Windows build. What the OS returns in another
// layout (the adapter table of a 64-bit process) is converted here; the blocks that
// are laid out alike on both bitnesses (the NetBIOS replies, the disk control
// requests and replies) are checked against the OS headers at compile time in
// seam_layouts_windows.cc, so a build for a layout this code was not written for does
// not compile.
//
// The seam's adapter record is IP_ADAPTER_INFO as 32-bit Windows lays it out with a
// 4-byte time_t (640 bytes); IP_ADDR_STRING within it is 40 bytes:
//     0 Next (low 32 bits of the next record's address)   4 ComboIndex
//     8 AdapterName (260)   268 Description (132)   400 AddressLength
//   404 Address (8)   412 Index   416 Type   420 DhcpEnabled
//   424 CurrentIpAddress (always 0)   428 IpAddressList   468 GatewayList
//   508 DhcpServer   548 HaveWins   552 PrimaryWinsServer   592 SecondaryWinsServer
//   632 LeaseObtained   636 LeaseExpires (seconds, clamped to 32 bits)
//   IP_ADDR_STRING: 0 Next (always 0)   4 IpAddress (16)   20 IpMask (16)   36 Context
// Only the first address string of each list is carried; pointers other than the
// record links are 0. All integers are little-endian.
//
// Pure functions over caller buffers; safe from any thread.
#ifndef TARVO_PLATFORM_SEAM_LAYOUTS_WINDOWS_H_
#define TARVO_PLATFORM_SEAM_LAYOUTS_WINDOWS_H_

#include <cstddef>
#include <cstdint>

namespace tarvo::platform::windows_internal {

inline constexpr std::uint32_t kSeamAdapterRecordBytes = 640;

// Size of this build's native IP_ADAPTER_INFO (640 on x86, 704 on x64).
std::size_t NativeAdapterRecordBytes();

// The native buffer that holds as many adapter records as `seam_bytes` of seam
// records: larger by the ratio of the record sizes, so that a table call that fits
// on one bitness fits on the other.
std::size_t NativeAdapterTableBytes(std::uint32_t seam_bytes);

// Converts the list that GetAdaptersInfo wrote into `native` (`native_bytes` bytes,
// its first record at the start) into seam records written one after another from
// the start of `out` (`out_bytes` bytes). True when every record was converted.
// False when the records do not all fit `out`, or a link does not lead to a later
// whole record inside `native` (which also ends a list that loops); `out` is then not
// to be relied on.
bool ConvertAdapterTable(const void* native, std::size_t native_bytes, std::uint8_t* out,
                         std::uint32_t out_bytes);

}  // namespace tarvo::platform::windows_internal

#endif  // TARVO_PLATFORM_SEAM_LAYOUTS_WINDOWS_H_
