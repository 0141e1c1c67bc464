// Test-only helpers of the identity tests: scripted machines with adapters in the
// registry, disks that answer identify requests, and digests as text.
#ifndef TARVO_IDENTITY_IDENTITY_TESTING_H_
#define TARVO_IDENTITY_IDENTITY_TESTING_H_

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "identity/md5.h"
#include "platform/machine_facts_scripted.h"

namespace tarvo::testing {

using platform::ScriptedMachineFacts;

inline constexpr char kNetworkKey[] =
    "System\\CurrentControlSet\\Control\\Network\\"
    "{4D36E972-E325-11CE-BFC1-08002BE10318}";

inline constexpr std::uint32_t kSmartGetVersionCode = 0x74080;
inline constexpr std::uint32_t kSmartRcvDriveDataCode = 0x7C088;
inline constexpr std::uint32_t kScsiMiniportCode = 0x4D008;
inline constexpr std::uint32_t kStorageQueryCode = 0x2D1400;

inline std::wstring DrivePath(int n) {
  return L"\\\\.\\PhysicalDrive" + std::to_wstring(n);
}
inline std::wstring ScsiPath(int n) { return L"\\\\.\\Scsi" + std::to_wstring(n) + L":"; }

inline std::vector<std::uint8_t> Le32(std::uint32_t v) {
  return {static_cast<std::uint8_t>(v), static_cast<std::uint8_t>(v >> 8),
          static_cast<std::uint8_t>(v >> 16), static_cast<std::uint8_t>(v >> 24)};
}

// Writes the connection entry of adapter `name`: MediaSubType as 4 bytes, and
// PnpInstanceID with its NUL, each left out when `media` is negative or `pnp` null.
inline void SetConnection(ScriptedMachineFacts& facts, const std::string& name, int media,
                          const char* pnp) {
  const std::string key = std::string(kNetworkKey) + "\\" + name + "\\Connection";
  facts.AddRegistryKey(key);
  if (media >= 0) {
    facts.SetRegistryValue(key, "MediaSubType", Le32(static_cast<std::uint32_t>(media)));
  }
  if (pnp != nullptr) {
    std::vector<std::uint8_t> text(pnp, pnp + std::string(pnp).size() + 1);
    facts.SetRegistryValue(key, "PnpInstanceID", text);
  }
}

inline std::array<std::uint8_t, 6> Address(std::uint8_t last) {
  return {0x00, 0x1A, 0x2B, 0x3C, 0x4D, last};
}

// A 512-byte IDENTIFY block with `serial`, `revision` and `model` in their words, two
// characters per word, the first in the high byte; the rest of each field is
// `filler` (a space on real drives).
inline std::vector<std::uint8_t> IdentifyBlock(const std::string& serial,
                                               const std::string& model,
                                               const std::string& revision,
                                               char filler = ' ') {
  std::vector<std::uint8_t> block(512, 0);
  auto put = [&](int first, int last, const std::string& text) {
    std::string field = text;
    field.resize(static_cast<std::size_t>(2 * (last - first + 1)), filler);
    for (int w = first; w <= last; ++w) {
      const std::size_t i = static_cast<std::size_t>(2 * (w - first));
      block[static_cast<std::size_t>(2 * w + 1)] = static_cast<std::uint8_t>(field[i]);
      block[static_cast<std::size_t>(2 * w)] = static_cast<std::uint8_t>(field[i + 1]);
    }
  };
  put(10, 19, serial);
  put(23, 26, revision);
  put(27, 46, model);
  return block;
}

// A SENDCMDOUTPARAMS reply: returned-data size, 12 bytes of driver status, `identify`.
inline std::vector<std::uint8_t> SmartReply(const std::vector<std::uint8_t>& identify,
                                            std::uint32_t returned_size = 512) {
  std::vector<std::uint8_t> reply = Le32(returned_size);
  reply.resize(16, 0);
  reply.insert(reply.end(), identify.begin(), identify.end());
  return reply;
}

// A GETVERSIONINPARAMS reply with device map `map`.
inline std::vector<std::uint8_t> SmartVersion(std::uint8_t map) {
  std::vector<std::uint8_t> reply(24, 0);
  reply[0] = 1;
  reply[3] = map;
  return reply;
}

// A drive that answers method 1 (and 4) with the texts of `identify`.
inline void AddSmartDrive(ScriptedMachineFacts& facts, int drive,
                          const std::vector<std::uint8_t>& identify,
                          std::uint8_t device_map = 0x01) {
  facts.AddDevice(DrivePath(drive));
  facts.SetDeviceReply(DrivePath(drive), kSmartGetVersionCode,
                       {true, SmartVersion(device_map)});
  facts.SetDeviceReply(DrivePath(drive), kSmartRcvDriveDataCode,
                       {true, SmartReply(identify)});
}

// A STORAGE_DEVICE_DESCRIPTOR whose product, revision and serial texts (each with
// its NUL) follow the 40-byte header; a null text leaves its offset 0. The header's
// first 12 bytes (version, size, device type fields) hold printable letters, so that
// reading an absent text from offset 0 would yield a text, not an empty one.
inline std::vector<std::uint8_t> StorageDescriptor(const char* product,
                                                   const char* revision,
                                                   const char* serial) {
  std::vector<std::uint8_t> d(40, 0);
  std::fill(d.begin(), d.begin() + 12, static_cast<std::uint8_t>('Q'));
  auto add = [&](std::size_t offset_at, const char* text) {
    if (text == nullptr) return;
    const std::vector<std::uint8_t> at = Le32(static_cast<std::uint32_t>(d.size()));
    std::copy(at.begin(), at.end(), d.begin() + static_cast<std::ptrdiff_t>(offset_at));
    d.insert(d.end(), text, text + std::string(text).size() + 1);
  };
  add(16, product);
  add(20, revision);
  add(24, serial);
  return d;
}

inline std::string Hex(const std::uint8_t* bytes, std::size_t n) {
  std::string out;
  char pair[3];
  for (std::size_t i = 0; i < n; ++i) {
    std::snprintf(pair, sizeof pair, "%02x", bytes[i]);
    out += pair;
  }
  return out;
}

inline std::array<std::uint8_t, 16> Md5Of(const std::string& text) {
  std::array<std::uint8_t, 16> d{};
  if (!text.empty()) {
    ComputeMd5(text.data(), static_cast<std::int64_t>(text.size()), d.data());
  }
  return d;
}

// A store record of version 2 (52 bytes; `version` may say otherwise) with the digests
// of `adapter_text` and `serial` (zeros for an empty serial).
inline std::vector<std::uint8_t> V2Record(const std::array<std::uint8_t, 16>& id,
                                          const std::string& adapter_text,
                                          const std::string& serial,
                                          std::uint32_t version = 2) {
  std::vector<std::uint8_t> r(52, 0);
  const std::vector<std::uint8_t> v = Le32(version);
  const std::array<std::uint8_t, 16> adapter = Md5Of(adapter_text);
  const std::array<std::uint8_t, 16> disk = Md5Of(serial);
  std::copy(v.begin(), v.end(), r.begin());
  std::copy(id.begin(), id.end(), r.begin() + 4);
  std::copy(adapter.begin(), adapter.end(), r.begin() + 20);
  std::copy(disk.begin(), disk.end(), r.begin() + 36);
  return r;
}

// A store record of version 1: 20 bytes.
inline std::vector<std::uint8_t> V1Record(const std::array<std::uint8_t, 16>& id) {
  std::vector<std::uint8_t> r(20, 0);
  r[0] = 1;
  std::copy(id.begin(), id.end(), r.begin() + 4);
  return r;
}

}  // namespace tarvo::testing

#endif  // TARVO_IDENTITY_IDENTITY_TESTING_H_
