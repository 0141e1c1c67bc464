// Internal to the floor client: the raw sockets of one operating system
// (floor_client_posix.cc, floor_client_windows.cc) beside the parts both share
// (floor_client.cc).
#ifndef TARVO_BENCH_FLOOR_CLIENT_OS_H_
#define TARVO_BENCH_FLOOR_CLIENT_OS_H_

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

namespace tarvo::bench {

// On one new blocking connection to `ip`:`port` (a dotted quad: the server's port
// 80, or a proxy), sends each of the `count` wires at `wires` in turn and reads its
// response by Content-Length; *last_body gets the body of the last response. False
// on any socket failure or a response without a usable head. One per OS.
bool RawExchange(const std::string& ip, std::uint16_t port, const std::string* const* wires,
                 std::size_t count, std::string* last_body);

// One blocking send or receive on the connection: the count of bytes moved, 0 or
// less when the connection failed or closed.
using RawSend = std::function<long(const char* data, std::size_t size)>;
using RawReceive = std::function<long(char* room, std::size_t size)>;

// RawExchange's traffic over a connected socket given by its send and receive.
bool ExchangeOver(const RawSend& send, const RawReceive& receive, const std::string* const* wires,
                  std::size_t count, std::string* last_body);

// Whether `buffer` holds a whole response: 1 with its body's offset and length set,
// 0 when more bytes are needed, -1 for a head without Content-Length.
int CompleteResponse(const std::string& buffer, std::size_t* body_at, std::size_t* body_len);

// Bytes asked of each receive.
inline constexpr std::size_t kFloorChunk = 10240;

}  // namespace tarvo::bench

#endif  // TARVO_BENCH_FLOOR_CLIENT_OS_H_
