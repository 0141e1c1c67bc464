#include "identity/adapter_address.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <vector>

#include "identity/le_bytes.h"
#include "platform/machine_facts.h"
#include "platform/scoped_handles.h"

namespace tarvo {
namespace {

using identity_internal::LoadLe32;
using identity_internal::StoreLe16;

// The table call gets one buffer of sixteen records and is never repeated with a
// larger one: a machine with more adapters takes the NetBIOS path.
constexpr std::uint32_t kAdapterTableBytes = 10368;

// IP_ADAPTER_INFO in its 32-bit layout. Only the fields before LeaseObtained are
// read; they sit at the same offsets whether time_t is 4 bytes (mingw, Wine: records
// 640 bytes apart) or 8 (MSVC: 648), so the list is followed by its Next links and
// never indexed by a record size.
//   0  Next           4  low 32 bits of the address of the next record, 0 at the end
//   8  AdapterName  260  NUL-terminated text, a braced GUID on Windows
// 404  Address        8  hardware address; the first 6 bytes are used
// 416  Type           4  interface type: 6 Ethernet, 23 PPP, ...
constexpr std::size_t kNextAt = 0;
constexpr std::size_t kAdapterNameAt = 8;
constexpr std::size_t kAdapterNameBytes = 260;
constexpr std::size_t kAddressAt = 404;
constexpr std::size_t kTypeAt = 416;
constexpr std::size_t kRecordReadBytes = 420;  // everything read lies below this

constexpr std::uint32_t kTypeEthernet = 6;
constexpr std::uint32_t kTypePpp = 23;

// Paths of the 260-character Windows buffers hold at most 259 characters and a NUL.
constexpr std::size_t kMaxPathChars = 259;

constexpr char kNetworkClassKey[] =
    "System\\CurrentControlSet\\Control\\Network\\"
    "{4D36E972-E325-11CE-BFC1-08002BE10318}";
constexpr char kConnectionSuffix[] = "\\Connection";
// The connection subkey name was formatted into a 260-byte buffer.
constexpr std::size_t kMaxSubkeyChars = 259;
constexpr std::uint32_t kPnpInstanceIdBytes = 260;

// NCB, the network control block of Netbios, in its 32-bit layout (64 bytes):
//   0 ncb_command   1 ncb_retcode   2 ncb_lsn   3 ncb_num   4 ncb_buffer (4)
//   8 ncb_length (2, little-endian) 10 ncb_callname (16)   26 ncb_name (16)
//  42 ncb_rto  43 ncb_sto  44 ncb_post (4)  48 ncb_lana_num  49 ncb_cmd_cplt
//  50 ncb_reserve (10)  60 ncb_event (4)
// The backend sets ncb_buffer itself from the buffer it is given.
constexpr std::size_t kNcbBytes = 64;
constexpr std::size_t kNcbCommandAt = 0;
constexpr std::size_t kNcbLengthAt = 8;
constexpr std::size_t kNcbCallNameAt = 10;
constexpr std::size_t kNcbLanaAt = 48;

constexpr std::uint8_t kNcbReset = 0x32;
constexpr std::uint8_t kNcbAstat = 0x33;
constexpr std::uint8_t kNcbEnum = 0x37;

// LANA_ENUM: a count byte and up to 255 adapter numbers.
constexpr std::uint16_t kLanaEnumBytes = 256;
// ADAPTER_STATUS and the names that follow it; the address is its first 6 bytes.
constexpr std::uint16_t kAdapterStatusBytes = 600;

bool IsZeroAddress(const std::uint8_t* address) {
  return std::all_of(address, address + kAdapterAddressBytes,
                     [](std::uint8_t b) { return b == 0; });
}

// The full path of iphlpapi.dll in the system directory, or empty. Loading it by bare
// name would let the search order pick up a same-named file from the program's or
// the current folder, so without a system directory there is no path at all.
std::wstring AdapterLibraryPath(platform::MachineFacts& facts) {
  std::wstring path;
  if (!facts.GetSystemDirectory(&path) || path.empty()) return std::wstring();
  if (path.back() != L'\\') path += L'\\';
  path += L"iphlpapi.dll";
  if (path.size() > kMaxPathChars) return std::wstring();
  return path;
}

// The adapter name of the record at `record`, up to its NUL or the field's end.
std::string AdapterNameOf(const std::uint8_t* record) {
  const char* name = reinterpret_cast<const char*>(record + kAdapterNameAt);
  const void* nul = std::memchr(name, 0, kAdapterNameBytes);
  const std::size_t length =
      nul == nullptr ? kAdapterNameBytes
                     : static_cast<std::size_t>(static_cast<const char*>(nul) - name);
  return std::string(name, length);
}

// Picks the address from a table the call filled: see GetAdapterAddressFromTable.
void ChooseFromTable(const std::uint8_t* table, std::uint8_t* address) {
  int best_rank = 3;
  const std::uint32_t table_base =
      static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(table) & 0xFFFFFFFFu);
  std::size_t offset = 0;
  // A list longer than the records that fit the buffer can only be a loop.
  for (std::size_t step = 0; step < kAdapterTableBytes / kRecordReadBytes; ++step) {
    const std::uint8_t* record = table + offset;
    const int rank = GetAdapterRank(AdapterNameOf(record));
    const std::uint32_t type = LoadLe32(record + kTypeAt);
    if (IsZeroAddress(address)) {
      std::memcpy(address, record + kAddressAt, kAdapterAddressBytes);
      best_rank = rank;
    } else if ((type == kTypeEthernet || type == kTypePpp) && rank < best_rank) {
      std::memcpy(address, record + kAddressAt, kAdapterAddressBytes);
      best_rank = rank;
    }
    const std::uint32_t next = LoadLe32(record + kNextAt);
    if (next == 0) break;
    // The link holds a 32-bit address; its distance from the buffer's start names
    // the next record, which must lie wholly inside the buffer.
    const std::uint32_t next_offset = next - table_base;
    if (next_offset > kAdapterTableBytes - kRecordReadBytes) break;
    offset = next_offset;
  }
}

std::uint8_t IssueNetbios(platform::MachineFacts& facts, std::uint8_t command,
                          std::uint8_t lana, std::uint8_t* buffer, std::uint16_t length) {
  std::array<std::uint8_t, kNcbBytes> ncb{};
  ncb[kNcbCommandAt] = command;
  ncb[kNcbLanaAt] = lana;
  StoreLe16(length, ncb.data() + kNcbLengthAt);
  if (command == kNcbAstat) ncb[kNcbCallNameAt] = '*';  // this machine; 15 NULs follow
  return facts.Netbios(ncb.data(), buffer);
}

}  // namespace

bool GetAdapterAddressFromTable(std::uint8_t* address) {
  if (address == nullptr) return false;
  platform::MachineFacts& facts = platform::Facts();
  const std::wstring library_path = AdapterLibraryPath(facts);
  if (library_path.empty()) return false;
  platform::LibraryHandle loaded = 0;
  if (!facts.LoadLibrary(library_path, &loaded)) return false;
  const platform::ScopedLibrary library(facts, loaded);

  platform::ProcedureHandle get_adapters_info = 0;
  if (facts.FindProcedure(library.get(), "GetAdaptersInfo", &get_adapters_info)) {
    std::vector<std::uint8_t> table(kAdapterTableBytes, 0);
    std::uint32_t size = kAdapterTableBytes;
    if (facts.CallGetAdaptersInfo(get_adapters_info, table.data(), &size)) {
      ChooseFromTable(table.data(), address);
    }
  }
  return !IsZeroAddress(address);
}

int GetAdapterRank(const std::string& adapter_name) {
  constexpr int kWorst = 3;
  // A cut name would name another adapter's entry, or none.
  if (adapter_name.size() + std::strlen(kConnectionSuffix) > kMaxSubkeyChars) {
    return kWorst;
  }
  platform::MachineFacts& facts = platform::Facts();
  platform::RegistryKey opened = 0;
  if (!facts.OpenRegistryKey(platform::kLocalMachineKey, kNetworkClassKey, &opened)) {
    return kWorst;
  }
  const platform::ScopedRegistryKey network(facts, opened);
  int rank = kWorst;
  platform::RegistryKey connection = 0;
  if (facts.OpenRegistryKey(network.get(), adapter_name + kConnectionSuffix, &connection)) {
    const platform::ScopedRegistryKey held(facts, connection);
    std::uint8_t media_bytes[4] = {0, 0, 0, 0};
    std::uint32_t media_size = sizeof media_bytes;
    // One byte short of the buffer, so that the text stays NUL-terminated.
    std::uint8_t pnp[kPnpInstanceIdBytes] = {};
    std::uint32_t pnp_size = kPnpInstanceIdBytes - 1;
    if (facts.QueryRegistryValue(connection, "MediaSubType", media_bytes, &media_size) &&
        facts.QueryRegistryValue(connection, "PnpInstanceID", pnp, &pnp_size)) {
      const std::uint32_t media = LoadLe32(media_bytes);
      const bool on_pci = std::memcmp(pnp, "PCI", 3) == 0;
      if (media == 1 && on_pci) {
        rank = 0;
      } else if (media == 2) {
        rank = 1;
      } else if (media == 1) {
        rank = 2;
      }
    }
  }
  return rank;
}

bool GetAdapterAddressFromNetbios(std::uint8_t* address) {
  if (address == nullptr) return false;
  platform::MachineFacts& facts = platform::Facts();
  std::array<std::uint8_t, kLanaEnumBytes> lanas{};
  if (IssueNetbios(facts, kNcbEnum, 0, lanas.data(), kLanaEnumBytes) != 0) return false;
  // The enumeration's last adapter that answers wins.
  for (std::size_t i = lanas[0]; i > 0; --i) {
    const std::uint8_t lana = lanas[i];
    if (IssueNetbios(facts, kNcbReset, lana, nullptr, 0) != 0) continue;
    std::array<std::uint8_t, kAdapterStatusBytes> status{};
    if (IssueNetbios(facts, kNcbAstat, lana, status.data(), kAdapterStatusBytes) != 0) {
      continue;
    }
    std::memcpy(address, status.data(), kAdapterAddressBytes);
    if (!IsZeroAddress(address)) return true;
  }
  return false;
}

}  // namespace tarvo
