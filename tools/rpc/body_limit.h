// The largest body `tarvo-rpc call` can send: what is left of the library's largest
// request (kMaxPacketBytes, the HTTP head and the packet together) once the HTTP head,
// the two block headers, the common header and the envelope's overhead are taken
// off, each computed as the library makes it (rpc/stream.cc, wire/). A larger body
// is refused before any call.
//
// What the tool cannot know before the call is taken at its worst: the sequence
// number (five bytes), the OS version (unknown, 4294967295), and an echo text of
// kEchoTextBytes, the length tarvo-service hands out (a service with longer ones
// leaves less room, and the library then refuses a body near the bound with result
// 13). The nonce of each request is counted when the library of this build verifies
// replies (the tool links the same key file). A proxy that asks for credentials adds a Proxy-Authorization field that is
// not counted either.
#ifndef TARVO_TOOLS_RPC_BODY_LIMIT_H_
#define TARVO_TOOLS_RPC_BODY_LIMIT_H_

#include <cstddef>
#include <cstdint>
#include <string>

namespace tarvo::tools {

// The echo text length counted for: tarvo-service's.
inline constexpr std::size_t kEchoTextBytes = 16;

// The longest host name a server text can be that the bound of the usage text
// covers (the longest DNS name).
inline constexpr std::size_t kLongestServerText = 253;

// The largest body of a request with `command` and `client_id` to `server`, sent
// direct (`proxy_form` false) or through a proxy (the target in absolute form). 0
// when not even an empty envelope fits.
std::size_t LargestBodyBytes(const std::string& server, std::uint32_t client_id,
                             std::uint32_t command, bool proxy_form);

// The bound for any server text of up to kLongestServerText bytes, any command and
// client identifier, direct or through a proxy: the one the usage text states.
std::size_t LargestBodyBytesForAnyCall();

}  // namespace tarvo::tools

#endif  // TARVO_TOOLS_RPC_BODY_LIMIT_H_
