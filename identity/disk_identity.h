// The identity of the first disk that answers an identify request: serial number,
// model and firmware revision, read by four methods tried in a fixed order, each over
// drives or SCSI ports 0 to 15. Only the NT family of Windows is asked.
//
// The three texts are byte strings: they may hold any byte, NUL included, and are
// kept at their full length, since identifiers already stored on machines were
// derived from exactly those bytes.
//
// Every function asks platform::Facts(), absorbs every device error by moving on to
// the next drive, port or method, and closes each device it opened. Nothing is cached.
// Safe to call from any thread.
#ifndef TARVO_IDENTITY_DISK_IDENTITY_H_
#define TARVO_IDENTITY_DISK_IDENTITY_H_

#include <cstddef>
#include <cstdint>
#include <string>

#include "platform/machine_facts.h"

namespace tarvo {

// Sizes of the buffers SendSmartIdentify works on: SENDCMDINPARAMS (its request) and
// SENDCMDOUTPARAMS with 512 bytes of IDENTIFY data (its reply).
inline constexpr std::size_t kSmartRequestBytes = 33;
inline constexpr std::size_t kSmartReplyBytes = 528;
// The work area DescriptorFieldToText fills: at most 255 characters and a NUL.
inline constexpr std::size_t kDescriptorWorkBytes = 256;

// Tries ReadDiskBySmart, ReadDiskByScsiMiniport, ReadDiskByStorageQuery and
// ReadDiskBySmartCombined in this order; the first that succeeds fills the three
// texts and gives true. False, texts untouched, when none does or when the OS is not
// of the NT family (then no device is opened). Null outputs give false.
bool GetDiskIdentity(std::string* serial, std::string* model, std::string* revision);

// The four methods. Each writes all three texts only when it succeeds (true), stops
// at the first drive or port that yields them, and skips drives whose open fails.
// SMART identify on "\\.\PhysicalDriveN", the command chosen by the device map.
bool ReadDiskBySmart(std::string* serial, std::string* model, std::string* revision);
// SCSI miniport identify on "\\.\ScsiN:", targets 0 and 1 (a later one wins).
bool ReadDiskByScsiMiniport(std::string* serial, std::string* model,
                            std::string* revision);
// The storage device descriptor of "\\.\PhysicalDriveN", opened for queries only.
bool ReadDiskByStorageQuery(std::string* serial, std::string* model,
                            std::string* revision);
// SMART identify on "\\.\PhysicalDriveN" with a bare IDENTIFY DEVICE request.
bool ReadDiskBySmartCombined(std::string* serial, std::string* model,
                             std::string* revision);

// Sends IDENTIFY (`command` 0xEC) or IDENTIFY PACKET (0xA1) to drive `drive` through
// SMART_RCV_DRIVE_DATA. `request` holds kSmartRequestBytes and `reply`
// kSmartReplyBytes, both zero-filled by the caller; the request is filled here. True
// only when the call succeeded, with *returned set to the reply bytes. False at once
// for an invalid handle or a missing buffer or size variable.
bool SendSmartIdentify(platform::DeviceHandle device, int drive, std::uint8_t command,
                       std::uint8_t* request, std::uint8_t* reply,
                       std::uint32_t* returned);

// The IDENTIFY text in words `first` to `last` (inclusive) of the 512-byte block at
// `identify`: each word's high byte, then its low byte, every byte kept (NUL too);
// then trailing spaces are removed, and nothing else.
std::string IdentifyWordsToText(const std::uint8_t* identify, int first, int last);

// Decodes the text at `offset` in the storage descriptor `descriptor` of
// `descriptor_size` bytes into `work` (kDescriptorWorkBytes, zero-filled by the
// caller) and returns `work`, which then begins with a NUL-terminated text: the
// text's hexadecimal digits as bytes when it is made only of such digits and white
// space and they decode to printable bytes, else the text itself (empty when it
// holds a non-printable character); pairs of bytes exchanged when `swap` is set;
// surrounding white space removed. An offset of zero or less, or at or beyond the
// descriptor's end, gives an empty text. No scan reads past the descriptor, no write
// past the work area; a longer text is cut at 255 bytes. Bytes behind the NUL are
// left as the steps left them (a caller may look at them).
std::uint8_t* DescriptorFieldToText(const std::uint8_t* descriptor,
                                    std::size_t descriptor_size, std::int32_t offset,
                                    bool swap, std::uint8_t* work);

}  // namespace tarvo

#endif  // TARVO_IDENTITY_DISK_IDENTITY_H_
