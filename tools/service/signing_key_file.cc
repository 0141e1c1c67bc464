#include "tools/service/signing_key_file.h"

#include <fcntl.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "wire/reply_verify.h"

namespace tarvo::tools {
namespace {

// Longer than any well-formed key file: a key file that is a log or a disk image is
// refused without reading it all.
constexpr std::size_t kMaxKeyFileBytes = 256;

std::string Errno(int e) { return std::strerror(e); }

// The mask drops the file-type bits, leaving at most four octal digits: 0100644 becomes "0644",
// which fits the buffer with its terminator.
std::string ModeText(mode_t mode) {
  char text[8];
  std::snprintf(text, sizeof text, "%04o", static_cast<unsigned>(mode & 07777));
  return text;
}

}  // namespace

bool LoadSigningKeyFile(const std::string& path, ReplySigner* signer, std::string* error) {
  // Not blocking: opening a FIFO would otherwise wait for a writer.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) {
    *error = "cannot open the signing key file " + path + ": " + Errno(errno);
    return false;
  }
  struct stat st {};
  std::string text;
  bool ok = false;
  if (::fstat(fd, &st) != 0) {
    *error = "cannot read the signing key file " + path + ": " + Errno(errno);
  } else if (!S_ISREG(st.st_mode)) {
    *error = "the signing key file " + path + " is not a regular file";
  } else if ((st.st_mode & 077) != 0) {
    *error = "the signing key file " + path + " has mode " + ModeText(st.st_mode) +
             ": its group or others may read or change it; make it the service user's "
             "alone (chmod 600 " +
             path + ")";
  } else {
    char buffer[kMaxKeyFileBytes + 1];
    std::size_t n = 0;
    for (;;) {
      const ssize_t r = ::read(fd, buffer + n, sizeof buffer - n);
      if (r < 0 && errno == EINTR) continue;
      if (r < 0) {
        *error = "cannot read the signing key file " + path + ": " + Errno(errno);
        break;
      }
      n += static_cast<std::size_t>(r);
      if (r == 0 || n == sizeof buffer) {
        text.assign(buffer, n);
        ok = true;
        break;
      }
    }
    sodium_memzero(buffer, sizeof buffer);
  }
  ::close(fd);
  if (!ok) return false;
  std::array<std::uint8_t, kSigningSeedBytes> seed{};
  const bool parsed = ParseSigningSeed(text, &seed);
  sodium_memzero(&text[0], text.size());
  if (!parsed) {
    *error = "the signing key file " + path +
             " does not hold a signing key (64 hexadecimal digits, as "
             "tarvo-service --new-signing-key writes)";
    return false;
  }
  const bool set = signer->SetSeed(seed.data());
  sodium_memzero(seed.data(), seed.size());
  if (!set) *error = "libsodium could not start (no random source)";
  return set;
}

bool WriteNewKeyFile(const std::string& path, const std::uint8_t* key, std::size_t key_len,
                     const std::string& what, std::string* error) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string text(2 * key_len + 1, '\n');
  for (std::size_t i = 0; i < key_len; ++i) {
    text[2 * i] = kDigits[key[i] >> 4];
    text[2 * i + 1] = kDigits[key[i] & 0x0F];
  }
  // O_EXCL: never over an existing file (an old key, or a link planted to one).
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) {
    const int open_errno = errno;
    sodium_memzero(&text[0], text.size());
    *error = "cannot create the " + what + " file " + path + ": " + Errno(open_errno) +
             (open_errno == EEXIST ? " (an existing key is never overwritten)" : "");
    return false;
  }
  std::size_t written = 0;
  bool ok = ::fchmod(fd, 0600) == 0;
  while (ok && written < text.size()) {
    const ssize_t w = ::write(fd, text.data() + written, text.size() - written);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) {
      ok = false;
      break;
    }
    written += static_cast<std::size_t>(w);
  }
  const int write_errno = errno;
  sodium_memzero(&text[0], text.size());
  if (ok && ::fsync(fd) != 0) ok = false;
  if (::close(fd) != 0) ok = false;
  if (!ok) {
    ::unlink(path.c_str());
    *error = "cannot write the " + what + " file " + path + ": " + Errno(write_errno);
    return false;
  }
  return true;
}

bool WriteNewSigningKey(const std::string& path, std::string* public_hex, std::string* error) {
  if (!StartSodium()) {
    *error = "libsodium could not start (no random source)";
    return false;
  }
  std::array<std::uint8_t, kSigningSeedBytes> seed{};
  randombytes_buf(seed.data(), seed.size());
  ReplySigner signer;
  if (!signer.SetSeed(seed.data())) {
    *error = "libsodium could not make a key pair";
    return false;
  }
  const bool written = WriteNewKeyFile(path, seed.data(), seed.size(), "signing key", error);
  sodium_memzero(seed.data(), seed.size());
  if (!written) return false;
  *public_hex = signer.PublicKeyHex();
  return true;
}

bool WriteNewEchoKey(const std::string& path, std::string* error) {
  if (!StartSodium()) {
    *error = "libsodium could not start (no random source)";
    return false;
  }
  std::array<std::uint8_t, 32> key{};
  randombytes_buf(key.data(), key.size());
  const bool written = WriteNewKeyFile(path, key.data(), key.size(), "echo key", error);
  sodium_memzero(key.data(), key.size());
  return written;
}

}  // namespace tarvo::tools
