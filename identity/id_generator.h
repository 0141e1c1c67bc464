// The generator of the machine identifier: probes the adapter address and the disk
// identity once, reconciles them with the identity store file, and keeps the result
// for the rest of the process.
//
// The process uses one instance, made by GetMachineId (machine_id.h) on its first
// call and destroyed at exit; tests make their own. All members may be called from
// several threads: cacheMutex guards cachedId, storeMutex serialises the store's
// reads and writes within the process, and the two are never held together.
// Between processes the store file's sharing rules order what lands.
#ifndef TARVO_IDENTITY_ID_GENERATOR_H_
#define TARVO_IDENTITY_ID_GENERATOR_H_

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

namespace tarvo::_QMTMacID {

inline constexpr std::size_t kMachineIdBytes = 16;

class CQMTSeqIDGen {
 public:
  CQMTSeqIDGen() = default;
  virtual ~CQMTSeqIDGen() = default;

  CQMTSeqIDGen(const CQMTSeqIDGen&) = delete;
  CQMTSeqIDGen& operator=(const CQMTSeqIDGen&) = delete;

  // Puts the machine identifier in `id` (16 bytes) and returns true. The cached one
  // when there is one (nothing else is asked); otherwise the adapter address (table,
  // then NetBIOS, then a fixed fallback) and the disk identity are read, and the
  // store's identifier is taken when its record matches one of them (a version-1
  // record is then rewritten as version 2), else the MD5 digest of the hardware text
  // becomes the identifier and is written to the store. A failed store write is
  // ignored. The result is cached.
  bool Generate(std::uint8_t* id);

  // Copies the cached identifier to `id`: true; false, `id` untouched, when none.
  bool GetCachedId(std::uint8_t* id);

  // Replaces the cached identifier by `id`; false when no memory could be had for it
  // (nothing is cached then).
  bool SetCachedId(const std::uint8_t* id);

  // Reads the identity store (identity_store.h): true with the stored identifier in
  // `id` when the record is of version 1, or of version 2 with its adapter digest
  // matching `adapter_text` or else its serial digest matching `serial`. *version1
  // is cleared on entry and set only for an accepted version-1 record. False, `id`
  // untouched, for no readable record or no match. A per-user record found while no
  // common one exists is moved into the common folder on the way.
  bool ReadStore(const std::string& serial, const std::string& adapter_text,
                 std::uint8_t* id, bool* version1);

  // Writes a version-2 record of `id` with the digests of `adapter_text` and `serial`,
  // in the common folder or, when that fails, in the per-user one. The record lands
  // whole or not at all. True when it landed.
  bool WriteStore(const std::string& serial, const std::string& adapter_text,
                  const std::uint8_t* id);

 private:
  std::mutex cacheMutex;
  std::mutex storeMutex;
  std::unique_ptr<std::uint8_t[]> cachedId;  // kMachineIdBytes, or null
};

}  // namespace tarvo::_QMTMacID

#endif  // TARVO_IDENTITY_ID_GENERATOR_H_
