#include "identity/machine_id.h"

#include <cstring>
#include <mutex>
#include <new>
#include <string>

#include "identity/adapter_address.h"
#include "identity/disk_identity.h"
#include "identity/id_generator.h"
#include "identity/md5.h"

namespace tarvo {

char MachineIdText[kMachineIdTextBytes] = {};

namespace {

// Serialises GetMachineIdText, and with it the first construction of the generator.
std::mutex MachineIdTextMutex;

// Used when no adapter address can be read.
constexpr std::uint8_t kFallbackAdapterAddress[kAdapterAddressBytes] = {0x1A, 0x2B, 0x3C,
                                                                        0x4D, 0x5E, 0x6F};
constexpr char kHexDigits[] = "0123456789abcdef";

// Two lowercase digits per byte, in address order, no separators.
std::string FormatAdapterText(const std::uint8_t* address) {
  std::string text;
  for (std::size_t i = 0; i < kAdapterAddressBytes; ++i) {
    text += kHexDigits[address[i] >> 4];
    text += kHexDigits[address[i] & 0x0F];
  }
  return text;
}

}  // namespace

namespace _QMTMacID {

bool CQMTSeqIDGen::Generate(std::uint8_t* id) {
  if (id == nullptr) return false;
  if (GetCachedId(id)) return true;

  std::uint8_t address[kAdapterAddressBytes] = {};
  if (!GetAdapterAddressFromTable(address) && !GetAdapterAddressFromNetbios(address)) {
    std::memcpy(address, kFallbackAdapterAddress, kAdapterAddressBytes);
  }
  std::string serial, model, revision;
  const bool disk_answered = GetDiskIdentity(&serial, &model, &revision);
  const std::string adapter_text = FormatAdapterText(address);

  bool version1 = false;
  if (ReadStore(serial, adapter_text, id, &version1)) {
    // An accepted version-2 record stays as it is, so its digests keep naming the
    // hardware it was made for; only a version-1 record gains them.
    if (version1) WriteStore(serial, adapter_text, id);
    SetCachedId(id);
    return true;
  }

  // The texts go in at their full length, NUL bytes included: identifiers stored on
  // machines were derived from exactly those bytes.
  std::string hardware_text;
  if (disk_answered) {
    hardware_text = serial + '#' + model + '#' + revision + '#';
  }
  hardware_text += adapter_text;
  hardware_text += "#QMT";
  ComputeMd5(hardware_text.data(), static_cast<std::int64_t>(hardware_text.size()), id);
  // A failed write leaves the next process to derive the same value again.
  WriteStore(serial, adapter_text, id);
  SetCachedId(id);
  return true;
}

bool CQMTSeqIDGen::GetCachedId(std::uint8_t* id) {
  std::lock_guard<std::mutex> lock(cacheMutex);
  if (cachedId == nullptr || id == nullptr) return false;
  std::memcpy(id, cachedId.get(), kMachineIdBytes);
  return true;
}

bool CQMTSeqIDGen::SetCachedId(const std::uint8_t* id) {
  if (id == nullptr) return false;
  std::lock_guard<std::mutex> lock(cacheMutex);
  cachedId.reset(new (std::nothrow) std::uint8_t[kMachineIdBytes]);
  if (cachedId == nullptr) return false;
  std::memcpy(cachedId.get(), id, kMachineIdBytes);
  return true;
}

}  // namespace _QMTMacID

bool GetMachineId(std::uint8_t* id) {
  if (id == nullptr) return false;
  std::memset(id, 0, _QMTMacID::kMachineIdBytes);
  // Made on the first call and destroyed at exit, after every caller is gone.
  static _QMTMacID::CQMTSeqIDGen generator;
  return generator.Generate(id);
}

int GetMachineIdText() {
  std::lock_guard<std::mutex> lock(MachineIdTextMutex);
  std::memset(MachineIdText, 0, sizeof MachineIdText);
  std::uint8_t id[_QMTMacID::kMachineIdBytes] = {};
  if (!GetMachineId(id)) return 0;
  for (std::size_t i = 0; i < _QMTMacID::kMachineIdBytes; ++i) {
    MachineIdText[2 * i] = kHexDigits[id[i] >> 4];
    MachineIdText[2 * i + 1] = kHexDigits[id[i] & 0x0F];
  }
  return 1;
}

}  // namespace tarvo
