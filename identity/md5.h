// The MD5 message digest of RFC 1321, used to derive and check machine identifiers.
// Stateless and thread-safe.
#ifndef TARVO_IDENTITY_MD5_H_
#define TARVO_IDENTITY_MD5_H_

#include <cstdint>

namespace tarvo {

inline constexpr int kMd5DigestBytes = 16;

// Computes the digest of `length` bytes at `data` into `digest` (16 bytes) and returns
// true. Returns false and leaves `digest` untouched when `data` or `digest` is null or
// `length` is zero or negative; callers that hash a possibly empty text keep 16 zero
// bytes instead.
bool ComputeMd5(const void* data, std::int64_t length, std::uint8_t digest[16]);

}  // namespace tarvo

#endif  // TARVO_IDENTITY_MD5_H_
