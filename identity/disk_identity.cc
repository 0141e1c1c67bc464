#include "identity/disk_identity.h"

#include <array>
#include <cstring>
#include <utility>

#include "identity/le_bytes.h"
#include "platform/scoped_handles.h"

namespace tarvo {
namespace {

using identity_internal::LoadLe32;
using identity_internal::StoreLe32;

constexpr int kMaxDevices = 16;
constexpr std::uint32_t kNtPlatform = 2;
constexpr std::uint32_t kOsVersionInfoBytes = 276;  // OSVERSIONINFOW

using platform::kScsiMiniport;
using platform::kScsiMiniportIdentify;
using platform::kSmartGetVersion;
using platform::kSmartRcvDriveData;
using platform::kStorageQueryProperty;

constexpr std::uint8_t kIdentifyDevice = 0xEC;
constexpr std::uint8_t kIdentifyPacketDevice = 0xA1;

// IDENTIFY data: 256 little-endian words; texts hold two characters per word, the
// first in the word's high byte. The word ranges of the three texts:
constexpr int kSerialFirstWord = 10, kSerialLastWord = 19;
constexpr int kRevisionFirstWord = 23, kRevisionLastWord = 26;
constexpr int kModelFirstWord = 27, kModelLastWord = 46;
constexpr std::size_t kIdentifyBytes = 512;

// GETVERSIONINPARAMS (24 bytes): bVersion, bRevision, bReserved, bIDEDeviceMap,
// fCapabilities (4), dwReserved (16).
constexpr std::size_t kVersionParamsBytes = 24;
constexpr std::size_t kDeviceMapAt = 3;

// SENDCMDINPARAMS (packed, 33 bytes): cBufferSize (4) at 0; IDEREGS at 4: features 4,
// sector count 5, sector number 6, cylinder low 7, cylinder high 8, drive/head 9,
// command 10, reserved 11; bDriveNumber at 12; reserved to 32; bBuffer at 32.
// The request sent is its first 32 bytes.
constexpr std::size_t kInBufferSizeAt = 0;
constexpr std::size_t kInSectorCountAt = 5;
constexpr std::size_t kInDriveHeadAt = 9;
constexpr std::size_t kInCommandAt = 10;
constexpr std::size_t kInDriveNumberAt = 12;
constexpr std::uint32_t kSmartRequestSentBytes = 32;

// SENDCMDOUTPARAMS: cBufferSize (4: the returned-data size), DRIVERSTATUS (12), then
// the IDENTIFY data at 16. A returned-data size of 46 or less holds no texts.
constexpr std::size_t kOutIdentifyAt = 16;
constexpr std::uint32_t kMinReturnedDataBytes = 47;

// The SCSI miniport buffer: SRB_IO_CONTROL (28 bytes: HeaderLength 0, Signature 4
// (8), Timeout 12, ControlCode 16, ReturnCode 20, Length 24), then SENDCMDINPARAMS
// on the way in and SENDCMDOUTPARAMS on the way back, so the IDENTIFY data lands at
// 28 + 16 = 44.
constexpr std::size_t kMiniportBufferBytes = 557;
constexpr std::uint32_t kMiniportRequestBytes = 60;
constexpr std::size_t kSrbBytes = 28;
constexpr std::size_t kSrbSignatureAt = 4;
constexpr std::size_t kSrbTimeoutAt = 12;
constexpr std::size_t kSrbControlCodeAt = 16;
constexpr std::size_t kSrbLengthAt = 24;
constexpr std::uint32_t kSrbTimeoutSeconds = 10000;
constexpr std::uint32_t kSrbLength = 529;
constexpr std::size_t kMiniportIdentifyAt = kSrbBytes + kOutIdentifyAt;
// Low byte of word 27, the model's second character: zero when nothing answered.
constexpr std::size_t kMiniportModelProbeAt = kMiniportIdentifyAt + 54;

// STORAGE_DEVICE_DESCRIPTOR offsets of the text offsets (32 bits each, from the
// descriptor's start; 0 when the text is absent).
constexpr std::size_t kProductIdOffsetAt = 16;
constexpr std::size_t kProductRevisionOffsetAt = 20;
constexpr std::size_t kSerialNumberOffsetAt = 24;
constexpr std::size_t kDescriptorBufferBytes = 2048;
// STORAGE_PROPERTY_QUERY: StorageDeviceProperty (0), PropertyStandardQuery (0), and
// one parameter byte padded to 12: all zero.
constexpr std::uint32_t kPropertyQueryBytes = 12;
// The serial work area is also accepted for an alphanumeric byte here.
constexpr std::size_t kSerialProbeAt = 19;

// A combined SMART buffer: SENDCMDINPARAMS in, SENDCMDOUTPARAMS out.
constexpr std::size_t kCombinedBufferBytes = 545;

constexpr std::size_t kMaxWorkText = kDescriptorWorkBytes - 1;

// Character classes of the classic locale; bytes from 0x80 belong to none.
bool IsSpace(std::uint8_t c) { return c == ' ' || (c >= '\t' && c <= '\r'); }
bool IsPrint(std::uint8_t c) { return c >= 0x20 && c <= 0x7E; }
bool IsAlnum(std::uint8_t c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}
std::uint8_t ToLower(std::uint8_t c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<std::uint8_t>(c - 'A' + 'a') : c;
}
int HexValue(std::uint8_t c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

std::wstring DrivePath(int drive) {
  return L"\\\\.\\PhysicalDrive" + std::to_wstring(drive);
}
std::wstring ScsiPortPath(int port) {
  return L"\\\\.\\Scsi" + std::to_wstring(port) + L":";
}

struct Texts {
  std::string serial, model, revision;
};

Texts TextsFromIdentify(const std::uint8_t* identify) {
  return Texts{IdentifyWordsToText(identify, kSerialFirstWord, kSerialLastWord),
               IdentifyWordsToText(identify, kModelFirstWord, kModelLastWord),
               IdentifyWordsToText(identify, kRevisionFirstWord, kRevisionLastWord)};
}

bool Deliver(Texts texts, std::string* serial, std::string* model,
             std::string* revision) {
  *serial = std::move(texts.serial);
  *model = std::move(texts.model);
  *revision = std::move(texts.revision);
  return true;
}

std::string WorkText(const std::uint8_t* work) {
  const void* nul = std::memchr(work, 0, kDescriptorWorkBytes);
  const std::size_t length =
      nul == nullptr
          ? kMaxWorkText
          : static_cast<std::size_t>(static_cast<const std::uint8_t*>(nul) - work);
  return std::string(reinterpret_cast<const char*>(work), length);
}

// SMART_GET_VERSION into a zero-filled reply; true when the call succeeded.
bool GetSmartVersion(platform::MachineFacts& facts, platform::DeviceHandle device,
                     std::array<std::uint8_t, kVersionParamsBytes>* params) {
  std::uint32_t returned = 0;
  return facts.DeviceIoControl(device, kSmartGetVersion, nullptr, 0, params->data(),
                               kVersionParamsBytes, &returned);
}

bool ReadOneBySmart(platform::MachineFacts& facts, platform::DeviceHandle device,
                    int drive, Texts* texts) {
  std::array<std::uint8_t, kVersionParamsBytes> params{};
  GetSmartVersion(facts, device, &params);  // an unanswered query leaves a zero map
  const std::uint8_t device_map = params[kDeviceMapAt];
  if (device_map == 0) return false;
  // Bits 4 to 7 flag ATAPI devices on drives 0 to 3; later drives have no bit.
  const bool packet = drive < 4 && ((device_map >> (4 + drive)) & 1) != 0;
  std::array<std::uint8_t, kSmartRequestBytes> request{};
  std::array<std::uint8_t, kSmartReplyBytes> reply{};
  std::uint32_t returned = 0;
  if (!SendSmartIdentify(device, drive, packet ? kIdentifyPacketDevice : kIdentifyDevice,
                         request.data(), reply.data(), &returned)) {
    return false;
  }
  if (LoadLe32(reply.data()) < kMinReturnedDataBytes) return false;
  *texts = TextsFromIdentify(reply.data() + kOutIdentifyAt);
  return true;
}

bool ReadOneByMiniport(platform::MachineFacts& facts, platform::DeviceHandle device,
                       std::uint8_t target, Texts* texts) {
  std::array<std::uint8_t, kMiniportBufferBytes> buffer{};
  StoreLe32(kSrbBytes, buffer.data());
  std::memcpy(buffer.data() + kSrbSignatureAt, "SCSIDISK", 8);
  StoreLe32(kSrbTimeoutSeconds, buffer.data() + kSrbTimeoutAt);
  StoreLe32(kScsiMiniportIdentify, buffer.data() + kSrbControlCodeAt);
  StoreLe32(kSrbLength, buffer.data() + kSrbLengthAt);
  buffer[kSrbBytes + kInCommandAt] = kIdentifyDevice;
  buffer[kSrbBytes + kInDriveNumberAt] = target;
  std::uint32_t returned = 0;
  if (!facts.DeviceIoControl(device, kScsiMiniport, buffer.data(), kMiniportRequestBytes,
                             buffer.data(), kMiniportBufferBytes, &returned)) {
    return false;
  }
  if (buffer[kMiniportModelProbeAt] == 0) return false;
  *texts = TextsFromIdentify(buffer.data() + kMiniportIdentifyAt);
  return true;
}

bool ReadOneByStorageQuery(platform::MachineFacts& facts, platform::DeviceHandle device,
                           Texts* texts) {
  const std::array<std::uint8_t, kPropertyQueryBytes> query{};
  std::array<std::uint8_t, kDescriptorBufferBytes> descriptor{};
  std::uint32_t returned = 0;
  if (!facts.DeviceIoControl(device, kStorageQueryProperty, query.data(),
                             kPropertyQueryBytes, descriptor.data(),
                             kDescriptorBufferBytes, &returned)) {
    return false;
  }
  auto offset_at = [&](std::size_t at) {
    return static_cast<std::int32_t>(LoadLe32(descriptor.data() + at));
  };
  std::array<std::uint8_t, kDescriptorWorkBytes> model{}, revision{}, serial{};
  DescriptorFieldToText(descriptor.data(), descriptor.size(),
                        offset_at(kProductIdOffsetAt), false, model.data());
  DescriptorFieldToText(descriptor.data(), descriptor.size(),
                        offset_at(kProductRevisionOffsetAt), false, revision.data());
  DescriptorFieldToText(descriptor.data(), descriptor.size(),
                        offset_at(kSerialNumberOffsetAt), true, serial.data());
  // Byte 19 is looked at whatever the text's length: a serial that decoding emptied
  // may still have left its characters behind.
  if (!IsAlnum(serial[0]) && !IsAlnum(serial[kSerialProbeAt])) return false;
  *texts =
      Texts{WorkText(serial.data()), WorkText(model.data()), WorkText(revision.data())};
  return true;
}

bool ReadOneBySmartCombined(platform::MachineFacts& facts, platform::DeviceHandle device,
                            Texts* texts) {
  std::array<std::uint8_t, kVersionParamsBytes> params{};
  if (!GetSmartVersion(facts, device, &params)) return false;
  std::array<std::uint8_t, kCombinedBufferBytes> buffer{};
  buffer[kInCommandAt] = kIdentifyDevice;
  std::uint32_t returned = 0;
  if (!facts.DeviceIoControl(device, kSmartRcvDriveData, buffer.data(),
                             kSmartRequestBytes, buffer.data(), kCombinedBufferBytes,
                             &returned)) {
    return false;
  }
  if (LoadLe32(buffer.data()) < kMinReturnedDataBytes) return false;
  *texts = TextsFromIdentify(buffer.data() + kOutIdentifyAt);
  return true;
}

// Opens each of the 16 paths in turn and asks `read_one` until one yields texts.
template <typename PathOf, typename ReadOne>
bool ForEachDevice(PathOf path_of, platform::DeviceAccess access, std::uint32_t share,
                   ReadOne read_one, std::string* serial, std::string* model,
                   std::string* revision) {
  if (serial == nullptr || model == nullptr || revision == nullptr) return false;
  platform::MachineFacts& facts = platform::Facts();
  for (int n = 0; n < kMaxDevices; ++n) {
    platform::DeviceHandle opened = platform::kInvalidDeviceHandle;
    if (!facts.OpenDevice(path_of(n), access, share, &opened)) continue;
    Texts texts;
    bool found = false;
    {
      const platform::ScopedDevice device(facts, opened);
      found = read_one(facts, device.get(), n, &texts);
    }
    if (found) return Deliver(std::move(texts), serial, model, revision);
  }
  return false;
}

}  // namespace

bool GetDiskIdentity(std::string* serial, std::string* model, std::string* revision) {
  if (serial == nullptr || model == nullptr || revision == nullptr) return false;
  platform::OsVersion version;
  platform::Facts().GetVersionEx(kOsVersionInfoBytes, &version);  // zeros when it fails
  if (version.platform_id != kNtPlatform) return false;
  return ReadDiskBySmart(serial, model, revision) ||
         ReadDiskByScsiMiniport(serial, model, revision) ||
         ReadDiskByStorageQuery(serial, model, revision) ||
         ReadDiskBySmartCombined(serial, model, revision);
}

bool ReadDiskBySmart(std::string* serial, std::string* model, std::string* revision) {
  return ForEachDevice(
      DrivePath, platform::DeviceAccess::kReadWrite,
      platform::kShareRead | platform::kShareWrite,
      [](platform::MachineFacts& facts, platform::DeviceHandle device, int drive,
         Texts* texts) { return ReadOneBySmart(facts, device, drive, texts); },
      serial, model, revision);
}

bool ReadDiskByScsiMiniport(std::string* serial, std::string* model,
                            std::string* revision) {
  return ForEachDevice(
      ScsiPortPath, platform::DeviceAccess::kReadWrite,
      platform::kShareRead | platform::kShareWrite,
      [](platform::MachineFacts& facts, platform::DeviceHandle device, int,
         Texts* texts) {
        // Both targets are always asked; an answering target 1 wins over target 0.
        const bool first = ReadOneByMiniport(facts, device, 0, texts);
        const bool second = ReadOneByMiniport(facts, device, 1, texts);
        return first || second;
      },
      serial, model, revision);
}

bool ReadDiskByStorageQuery(std::string* serial, std::string* model,
                            std::string* revision) {
  return ForEachDevice(
      DrivePath, platform::DeviceAccess::kQueryOnly,
      platform::kShareRead | platform::kShareWrite,
      [](platform::MachineFacts& facts, platform::DeviceHandle device, int,
         Texts* texts) { return ReadOneByStorageQuery(facts, device, texts); },
      serial, model, revision);
}

bool ReadDiskBySmartCombined(std::string* serial, std::string* model,
                             std::string* revision) {
  return ForEachDevice(
      DrivePath, platform::DeviceAccess::kReadWrite,
      platform::kShareRead | platform::kShareWrite | platform::kShareDelete,
      [](platform::MachineFacts& facts, platform::DeviceHandle device, int,
         Texts* texts) { return ReadOneBySmartCombined(facts, device, texts); },
      serial, model, revision);
}

bool SendSmartIdentify(platform::DeviceHandle device, int drive, std::uint8_t command,
                       std::uint8_t* request, std::uint8_t* reply,
                       std::uint32_t* returned) {
  if (device == platform::kInvalidDeviceHandle || request == nullptr ||
      reply == nullptr || returned == nullptr) {
    return false;
  }
  StoreLe32(static_cast<std::uint32_t>(kIdentifyBytes), request + kInBufferSizeAt);
  request[kInSectorCountAt] = 1;
  // Bit 4 of the drive/head register selects the slave of a channel.
  request[kInDriveHeadAt] = (drive & 1) != 0 ? 0xB0 : 0xA0;
  request[kInCommandAt] = command;
  request[kInDriveNumberAt] = static_cast<std::uint8_t>(drive);
  return platform::Facts().DeviceIoControl(
      device, kSmartRcvDriveData, request, kSmartRequestSentBytes, reply,
      static_cast<std::uint32_t>(kSmartReplyBytes), returned);
}

std::string IdentifyWordsToText(const std::uint8_t* identify, int first, int last) {
  std::string text;
  if (identify == nullptr || first < 0) return text;
  for (int word = first; word <= last && word < static_cast<int>(kIdentifyBytes / 2);
       ++word) {
    const std::size_t at = 2 * static_cast<std::size_t>(word);
    text += static_cast<char>(identify[at + 1]);
    text += static_cast<char>(identify[at]);
  }
  while (!text.empty() && text.back() == ' ') text.pop_back();
  return text;
}

std::uint8_t* DescriptorFieldToText(const std::uint8_t* descriptor,
                                    std::size_t descriptor_size, std::int32_t offset,
                                    bool swap, std::uint8_t* work) {
  work[0] = 0;
  if (descriptor == nullptr || offset <= 0 ||
      static_cast<std::size_t>(offset) >= descriptor_size) {
    return work;
  }
  const std::size_t start = static_cast<std::size_t>(offset);
  // The text ends at its NUL or at the descriptor's end, whichever comes first.
  auto in_text = [&](std::size_t i) { return i < descriptor_size && descriptor[i] != 0; };

  // Some drives report the serial as hexadecimal digits of its bytes (white space
  // standing for zero digits); decode those unless they yield a non-printable byte.
  std::size_t count = 0;
  bool abandoned = false;
  int digits = 0;
  for (std::size_t i = start; in_text(i) && count < kMaxWorkText; ++i) {
    std::uint8_t c = ToLower(descriptor[i]);
    if (IsSpace(c)) c = '0';
    const int value = HexValue(c);
    // The byte is shifted before the character is judged: an abandoned attempt leaves
    // the shifted byte behind, and the serial probe at byte 19 may read it.
    work[count] = static_cast<std::uint8_t>(work[count] << 4);
    if (value < 0) {
      abandoned = true;
      break;
    }
    work[count] = static_cast<std::uint8_t>(work[count] + value);
    if (++digits == 2) {
      digits = 0;
      if (work[count] != 0 && !IsPrint(work[count])) {
        abandoned = true;
        break;
      }
      work[++count] = 0;
    }
  }
  if (!abandoned) {
    work[count] = 0;  // a lone trailing digit is dropped
  } else {
    count = 0;
    for (std::size_t i = start; in_text(i) && count < kMaxWorkText; ++i) {
      if (!IsPrint(descriptor[i])) {
        count = 0;  // what was copied stays behind the NUL
        break;
      }
      work[count++] = descriptor[i];
    }
    work[count] = 0;
  }

  // Others report the serial in IDENTIFY word order: exchange each pair. With an odd
  // count the last exchange takes the NUL, which so moves one place forward.
  if (swap && count > 0) {
    for (std::size_t k = 0; k < (count - 1) / 2 + 1; ++k) {
      std::swap(work[2 * k], work[2 * k + 1]);
    }
  }

  const std::size_t length = WorkText(work).size();
  std::size_t first = 0;
  while (first < length && IsSpace(work[first])) ++first;
  if (first < length) {
    std::size_t last = length - 1;
    while (IsSpace(work[last])) --last;
    const std::size_t kept = last - first + 1;
    std::memmove(work, work + first, kept);
    work[kept] = 0;
  }
  return work;
}

}  // namespace tarvo
