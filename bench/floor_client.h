// The floor of a call: a client that does nothing but open one connection, send
// two precomputed POSTs (the hello, then the download-address request) and read
// the two responses by their Content-Length. What the library adds on top of
// this is the cost of its own work: building, enciphering, parsing,
// dispatching, and the time limit.
//
// Through a proxy (FloorProxyCall) the same, on one new connection to the proxy.
//
// The POSTs are the library's own bytes, built once with its request builder;
// the request carries an echo text the service handed out to a hello
// beforehand. The raw sockets are the OS's own (BSD sockets, or Winsock, which
// the host must have started).
#ifndef TARVO_BENCH_FLOOR_CLIENT_H_
#define TARVO_BENCH_FLOOR_CLIENT_H_

#include <cstdint>
#include <string>

namespace tarvo::bench {

// The HTTP bodies (packets) and the whole wire bytes of the two requests.
struct PrecomputedCall {
  std::string hello_wire;
  std::string request_wire;
  std::string hello_packet;
  std::string request_packet;
};

// Builds the pair for a download-address call to `server`, fetching an echo
// text from it with one hello first. False with a message in *error.
bool Precompute(const std::string& server, PrecomputedCall* out, std::string* error);

// One call's traffic on a new connection to `server`:80. On success the body of
// the second response is in *reply_body (if given). False on any socket failure
// or a response without a usable head.
bool FloorCall(const std::string& server, const PrecomputedCall& call,
               std::string* reply_body = nullptr);

// Precompute's pair for a call through an HTTP proxy at `proxy_ip` (a dotted quad):
// `proxy_port`: the targets in absolute form ("http://server/", as the library
// sends them to a proxy), the echo text fetched with a hello through the proxy.
bool PrecomputeForProxy(const std::string& server, const std::string& proxy_ip,
                        std::uint16_t proxy_port, PrecomputedCall* out, std::string* error);

// FloorCall through the proxy: both requests of `call` (from PrecomputeForProxy) on
// one new connection to `proxy_ip`:`proxy_port`, each response read by its
// Content-Length. Results as FloorCall's.
bool FloorProxyCall(const std::string& proxy_ip, std::uint16_t proxy_port,
                    const PrecomputedCall& call, std::string* reply_body = nullptr);

// FloorCall over the library's own socket layer: its name lookup, its connect
// bounded by a time limit, its sends and a wait before every receive. Set
// against FloorCall and the library, it splits a call's cost into the socket
// pattern and the rest (building, enciphering, parsing, dispatching).
bool FloorCallEngineSockets(const std::string& server, const PrecomputedCall& call,
                            std::string* reply_body = nullptr);

// FloorProxyCall over the library's own socket layer, with a receive before the wait
// for each response as the library's receive step makes it: the split of a call
// through a proxy.
bool FloorProxyCallEngineSockets(const std::string& proxy_ip, std::uint16_t proxy_port,
                                 const PrecomputedCall& call, std::string* reply_body = nullptr);

// True when `reply_body` is a reply packet with status 0: the service accepted
// the request (and did not ask for a new hello).
bool ReplyAccepted(const std::string& reply_body);

}  // namespace tarvo::bench

#endif  // TARVO_BENCH_FLOOR_CLIENT_H_
