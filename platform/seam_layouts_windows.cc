#include "platform/seam_layouts_windows.h"

#define WIN32_LEAN_AND_MEAN
#ifndef NOMINMAX  // the C++ headers above may have set it already
#define NOMINMAX
#endif
#include <windows.h>
// The IP helper, NetBIOS and device declarations that the lean <windows.h> leaves out.
#include <iphlpapi.h>
#include <nb30.h>
#include <ntddscsi.h>
#include <winioctl.h>

#include <cstring>
#include <limits>

namespace tarvo::platform::windows_internal {
namespace {

// Offsets of IP_ADAPTER_INFO and IP_ADDR_STRING, for the two layouts this code knows.
struct AdapterLayout {
  std::size_t record_bytes, combo_index, adapter_name, description, address_length, address, index,
      type, dhcp_enabled, current_ip_address, ip_address_list, gateway_list, dhcp_server, have_wins,
      primary_wins_server, secondary_wins_server, lease_obtained, lease_expires;
  std::size_t string_bytes, string_ip_address, string_ip_mask, string_context;
};

// 32-bit Windows with a 4-byte time_t (mingw, Wine): the layout the seam carries.
constexpr AdapterLayout kX86Layout = {640, 4,   8,   268, 400, 404, 412, 416, 420, 424, 428,
                                      468, 508, 548, 552, 592, 632, 636, 40,  4,   20,  36};
// 64-bit Windows: 8-byte pointers and time_t, so everything after Next moves.
constexpr AdapterLayout kX64Layout = {704, 8,   12,  272, 404, 408, 416, 420, 424, 432, 440,
                                      488, 536, 584, 592, 640, 688, 696, 48,  8,   24,  40};

constexpr AdapterLayout kSeam = kX86Layout;
constexpr AdapterLayout kNative = sizeof(void*) == 8 ? kX64Layout : kX86Layout;

static_assert(kSeam.record_bytes == kSeamAdapterRecordBytes, "seam record size");
static_assert(sizeof(IP_ADAPTER_INFO) == kNative.record_bytes, "IP_ADAPTER_INFO size");
static_assert(offsetof(IP_ADAPTER_INFO, Next) == 0, "IP_ADAPTER_INFO layout");
static_assert(offsetof(IP_ADAPTER_INFO, ComboIndex) == kNative.combo_index, "layout");
static_assert(offsetof(IP_ADAPTER_INFO, AdapterName) == kNative.adapter_name, "layout");
static_assert(offsetof(IP_ADAPTER_INFO, Description) == kNative.description, "layout");
static_assert(offsetof(IP_ADAPTER_INFO, AddressLength) == kNative.address_length, "layout");
static_assert(offsetof(IP_ADAPTER_INFO, Address) == kNative.address, "layout");
static_assert(offsetof(IP_ADAPTER_INFO, Index) == kNative.index, "layout");
static_assert(offsetof(IP_ADAPTER_INFO, Type) == kNative.type, "layout");
static_assert(offsetof(IP_ADAPTER_INFO, DhcpEnabled) == kNative.dhcp_enabled, "layout");
static_assert(offsetof(IP_ADAPTER_INFO, CurrentIpAddress) == kNative.current_ip_address, "layout");
static_assert(offsetof(IP_ADAPTER_INFO, IpAddressList) == kNative.ip_address_list, "layout");
static_assert(offsetof(IP_ADAPTER_INFO, GatewayList) == kNative.gateway_list, "layout");
static_assert(offsetof(IP_ADAPTER_INFO, DhcpServer) == kNative.dhcp_server, "layout");
static_assert(offsetof(IP_ADAPTER_INFO, HaveWins) == kNative.have_wins, "layout");
static_assert(offsetof(IP_ADAPTER_INFO, PrimaryWinsServer) == kNative.primary_wins_server,
              "layout");
static_assert(offsetof(IP_ADAPTER_INFO, SecondaryWinsServer) == kNative.secondary_wins_server,
              "layout");
static_assert(offsetof(IP_ADAPTER_INFO, LeaseObtained) == kNative.lease_obtained, "layout");
static_assert(offsetof(IP_ADAPTER_INFO, LeaseExpires) == kNative.lease_expires, "layout");
static_assert(sizeof(IP_ADDR_STRING) == kNative.string_bytes, "IP_ADDR_STRING size");
static_assert(offsetof(IP_ADDR_STRING, IpAddress) == kNative.string_ip_address, "layout");
static_assert(offsetof(IP_ADDR_STRING, IpMask) == kNative.string_ip_mask, "layout");
static_assert(offsetof(IP_ADDR_STRING, Context) == kNative.string_context, "layout");
// Field sizes the copies below rely on.
static_assert(sizeof(IP_ADAPTER_INFO::AdapterName) == kSeam.description - kSeam.adapter_name,
              "adapter name");
static_assert(sizeof(IP_ADAPTER_INFO::Description) == kSeam.address_length - kSeam.description,
              "description");
static_assert(sizeof(IP_ADAPTER_INFO::Address) == kSeam.index - kSeam.address, "address");
static_assert(sizeof(IP_ADDRESS_STRING) == kSeam.string_ip_mask - kSeam.string_ip_address,
              "address string");
static_assert(sizeof(IP_ADAPTER_INFO::ComboIndex) == 4 && sizeof(IP_ADAPTER_INFO::Index) == 4 &&
                  sizeof(IP_ADAPTER_INFO::Type) == 4 &&
                  sizeof(IP_ADAPTER_INFO::AddressLength) == 4 &&
                  sizeof(IP_ADAPTER_INFO::DhcpEnabled) == 4 &&
                  sizeof(IP_ADAPTER_INFO::HaveWins) == 4 && sizeof(IP_ADDR_STRING::Context) == 4,
              "32-bit fields");

// Blocks that pass the seam unchanged: their layouts are the same on both bitnesses,
// and the identity code reads and writes them at these offsets.
// NetBIOS replies: LANA_ENUM (a count and the adapter numbers) and ADAPTER_STATUS,
// whose first 6 bytes are the address.
static_assert(sizeof(LANA_ENUM) == 256 && offsetof(LANA_ENUM, lana) == 1, "LANA_ENUM");
static_assert(sizeof(ADAPTER_STATUS) == 60 && offsetof(ADAPTER_STATUS, adapter_address) == 0,
              "ADAPTER_STATUS");
// The NetBIOS control block itself is rebuilt field by field in the backend; these are
// the field sizes it copies.
static_assert(sizeof(NCB::ncb_callname) == 16 && sizeof(NCB::ncb_name) == 16 &&
                  sizeof(NCB::ncb_length) == 2 && sizeof(NCB::ncb_reserve) >= 10,
              "NCB fields");
// SMART: GETVERSIONINPARAMS, SENDCMDINPARAMS and SENDCMDOUTPARAMS (packed).
static_assert(SMART_GET_VERSION == 0x74080 && SMART_RCV_DRIVE_DATA == 0x7C088, "codes");
static_assert(sizeof(GETVERSIONINPARAMS) == 24 && offsetof(GETVERSIONINPARAMS, bIDEDeviceMap) == 3,
              "GETVERSIONINPARAMS");
static_assert(sizeof(IDEREGS) == 8 && offsetof(IDEREGS, bSectorCountReg) == 1 &&
                  offsetof(IDEREGS, bDriveHeadReg) == 5 && offsetof(IDEREGS, bCommandReg) == 6,
              "IDEREGS");
static_assert(sizeof(SENDCMDINPARAMS) == 33 && offsetof(SENDCMDINPARAMS, cBufferSize) == 0 &&
                  offsetof(SENDCMDINPARAMS, irDriveRegs) == 4 &&
                  offsetof(SENDCMDINPARAMS, bDriveNumber) == 12 &&
                  offsetof(SENDCMDINPARAMS, bBuffer) == 32,
              "SENDCMDINPARAMS");
static_assert(sizeof(DRIVERSTATUS) == 12 && sizeof(SENDCMDOUTPARAMS) == 17 &&
                  offsetof(SENDCMDOUTPARAMS, bBuffer) == 16,
              "SENDCMDOUTPARAMS");
// SCSI miniport: SRB_IO_CONTROL, then the SMART blocks at 28.
static_assert(IOCTL_SCSI_MINIPORT == 0x4D008, "code");
static_assert(sizeof(SRB_IO_CONTROL) == 28 && offsetof(SRB_IO_CONTROL, Signature) == 4 &&
                  offsetof(SRB_IO_CONTROL, Timeout) == 12 &&
                  offsetof(SRB_IO_CONTROL, ControlCode) == 16 &&
                  offsetof(SRB_IO_CONTROL, ReturnCode) == 20 &&
                  offsetof(SRB_IO_CONTROL, Length) == 24,
              "SRB_IO_CONTROL");
// Storage property query and the device descriptor's text offsets.
static_assert(IOCTL_STORAGE_QUERY_PROPERTY == 0x2D1400, "code");
static_assert(sizeof(STORAGE_PROPERTY_QUERY) == 12, "STORAGE_PROPERTY_QUERY");
static_assert(offsetof(STORAGE_DEVICE_DESCRIPTOR, VendorIdOffset) == 12 &&
                  offsetof(STORAGE_DEVICE_DESCRIPTOR, ProductIdOffset) == 16 &&
                  offsetof(STORAGE_DEVICE_DESCRIPTOR, ProductRevisionOffset) == 20 &&
                  offsetof(STORAGE_DEVICE_DESCRIPTOR, SerialNumberOffset) == 24,
              "STORAGE_DEVICE_DESCRIPTOR");
// The version query's structure sizes.
static_assert(sizeof(OSVERSIONINFOW) == 276 && sizeof(OSVERSIONINFOEXW) == 284, "OSVERSIONINFO");

void PutLe32(std::uint8_t* at, std::uint32_t value) {
  for (int i = 0; i < 4; ++i) at[i] = static_cast<std::uint8_t>(value >> (8 * i));
}

std::uint32_t Low32(const void* pointer) {
  return static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(pointer) & 0xFFFFFFFFu);
}

// Seconds of a lease, kept within the 32-bit time_t of the seam's layout.
std::uint32_t LeaseSeconds(time_t value) {
  const long long v = static_cast<long long>(value);
  const long long clamped =
      v < std::numeric_limits<std::int32_t>::min()   ? std::numeric_limits<std::int32_t>::min()
      : v > std::numeric_limits<std::int32_t>::max() ? std::numeric_limits<std::int32_t>::max()
                                                     : v;
  return static_cast<std::uint32_t>(static_cast<std::int32_t>(clamped));
}

// One IP_ADDR_STRING into its 40 seam bytes; its link is not carried.
void PutAddressString(const IP_ADDR_STRING& from, std::uint8_t* to) {
  std::memset(to, 0, kSeam.string_bytes);
  std::memcpy(to + kSeam.string_ip_address, from.IpAddress.String, sizeof from.IpAddress);
  std::memcpy(to + kSeam.string_ip_mask, from.IpMask.String, sizeof from.IpMask);
  PutLe32(to + kSeam.string_context, static_cast<std::uint32_t>(from.Context));
}

void PutRecord(const IP_ADAPTER_INFO& from, std::uint8_t* to) {
  std::memset(to, 0, kSeam.record_bytes);
  PutLe32(to + kSeam.combo_index, static_cast<std::uint32_t>(from.ComboIndex));
  std::memcpy(to + kSeam.adapter_name, from.AdapterName, sizeof from.AdapterName);
  std::memcpy(to + kSeam.description, from.Description, sizeof from.Description);
  PutLe32(to + kSeam.address_length, static_cast<std::uint32_t>(from.AddressLength));
  std::memcpy(to + kSeam.address, from.Address, sizeof from.Address);
  PutLe32(to + kSeam.index, static_cast<std::uint32_t>(from.Index));
  PutLe32(to + kSeam.type, static_cast<std::uint32_t>(from.Type));
  PutLe32(to + kSeam.dhcp_enabled, static_cast<std::uint32_t>(from.DhcpEnabled));
  PutAddressString(from.IpAddressList, to + kSeam.ip_address_list);
  PutAddressString(from.GatewayList, to + kSeam.gateway_list);
  PutAddressString(from.DhcpServer, to + kSeam.dhcp_server);
  PutLe32(to + kSeam.have_wins, static_cast<std::uint32_t>(from.HaveWins));
  PutAddressString(from.PrimaryWinsServer, to + kSeam.primary_wins_server);
  PutAddressString(from.SecondaryWinsServer, to + kSeam.secondary_wins_server);
  PutLe32(to + kSeam.lease_obtained, LeaseSeconds(from.LeaseObtained));
  PutLe32(to + kSeam.lease_expires, LeaseSeconds(from.LeaseExpires));
}

}  // namespace

std::size_t NativeAdapterRecordBytes() { return sizeof(IP_ADAPTER_INFO); }

std::size_t NativeAdapterTableBytes(std::uint32_t seam_bytes) {
  return static_cast<std::size_t>(std::uint64_t{seam_bytes} * sizeof(IP_ADAPTER_INFO) /
                                  kSeamAdapterRecordBytes);
}

bool ConvertAdapterTable(const void* native, std::size_t native_bytes, std::uint8_t* out,
                         std::uint32_t out_bytes) {
  if (native == nullptr || out == nullptr) return false;
  const auto* base = static_cast<const std::uint8_t*>(native);
  const std::uintptr_t base_address = reinterpret_cast<std::uintptr_t>(base);
  const std::uint32_t out_base = Low32(out);
  std::size_t at = 0;
  std::uint32_t written = 0;
  for (;;) {
    if (native_bytes < sizeof(IP_ADAPTER_INFO) || at > native_bytes - sizeof(IP_ADAPTER_INFO) ||
        out_bytes < kSeamAdapterRecordBytes || written > out_bytes - kSeamAdapterRecordBytes) {
      return false;
    }
    // Copied out rather than overlaid: the OS's records need not be aligned here.
    IP_ADAPTER_INFO record;
    std::memcpy(&record, base + at, sizeof record);
    std::uint8_t* seam = out + written;
    PutRecord(record, seam);
    written += kSeamAdapterRecordBytes;
    if (record.Next == nullptr) return true;
    // The OS links each record to a later one inside the buffer it was given; any
    // other link, a loop included, ends the conversion as a failure.
    const std::uintptr_t next = reinterpret_cast<std::uintptr_t>(record.Next);
    if (next <= base_address + at || next - base_address > native_bytes) return false;
    at = next - base_address;
    PutLe32(seam, out_base + written);
  }
}

}  // namespace tarvo::platform::windows_internal
