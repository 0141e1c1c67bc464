// The machine identifier: 16 bytes (an MD5 digest) naming this computer, computed at
// most once per process from an adapter address and the first disk's identify
// strings, reconciled with the identity store file, and offered as 32 lowercase
// hexadecimal digits in MachineIdText.
#ifndef TARVO_IDENTITY_MACHINE_ID_H_
#define TARVO_IDENTITY_MACHINE_ID_H_

#include <cstddef>
#include <cstdint>

namespace tarvo {

inline constexpr std::size_t kMachineIdTextBytes = 33;

// Process-wide: 32 lowercase hexadecimal digits and a NUL once GetMachineIdText has
// succeeded; all 33 bytes NUL before that and after a failed identification.
// GetMachineIdText rewrites it in place, so a reader must not race a caller of it.
extern char MachineIdText[kMachineIdTextBytes];

// Clears MachineIdText and fills it from GetMachineId, serialised across threads.
// Returns 1 when an identifier was produced, 0 when not (the text is then all NUL).
int GetMachineIdText();

// Fills `id` (16 bytes) with the machine identifier and returns true; false for a null
// buffer, which is left untouched.
bool GetMachineId(std::uint8_t* id);

}  // namespace tarvo

#endif  // TARVO_IDENTITY_MACHINE_ID_H_
