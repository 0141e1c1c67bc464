// The service's signing-key file: the Ed25519 seed as 64 hexadecimal digits and a
// line end, readable and writable by its owner alone (mode 0600).
#ifndef TARVO_TOOLS_SERVICE_SIGNING_KEY_FILE_H_
#define TARVO_TOOLS_SERVICE_SIGNING_KEY_FILE_H_

#include <cstddef>
#include <cstdint>
#include <string>

#include "tools/service/reply_signing.h"

namespace tarvo::tools {

// Loads the key at `path` into *signer. False with the reason in *error when the file
// cannot be opened, is not a regular file, grants any permission to its group or to
// others (a secret others can read is no longer a secret; one they can write lets
// them choose it), or does not hold exactly 64 hexadecimal digits.
bool LoadSigningKeyFile(const std::string& path, ReplySigner* signer, std::string* error);

// Makes a new key pair from the system's random source and writes its seed to a new
// file at `path`, created with mode 0600 (an existing file is never overwritten).
// True with the public key's 64 hexadecimal digits in *public_hex; false with the
// reason in *error, and no file left behind.
bool WriteNewSigningKey(const std::string& path, std::string* public_hex, std::string* error);

// Writes the `key_len` bytes at `key` as hexadecimal digits and a line end to a new
// file at `path`, created with mode 0600 and never over an existing file or link.
// False with the reason in *error (naming the file as the `what` file), and no file
// left behind. The digits are wiped from memory either way.
bool WriteNewKeyFile(const std::string& path, const std::uint8_t* key, std::size_t key_len,
                     const std::string& what, std::string* error);

// Makes a new echo-text key (--echo-key-file) from the system's random source and
// writes it to a new file at `path` as WriteNewKeyFile does.
bool WriteNewEchoKey(const std::string& path, std::string* error);

}  // namespace tarvo::tools

#endif  // TARVO_TOOLS_SERVICE_SIGNING_KEY_FILE_H_
