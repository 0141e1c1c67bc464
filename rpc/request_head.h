// The HTTP head of a request, as the library writes it. Pure: the command-line host
// measures with it what room a body has, without the engine.
#ifndef TARVO_RPC_REQUEST_HEAD_H_
#define TARVO_RPC_REQUEST_HEAD_H_

#include <cstddef>
#include <cstdint>
#include <string>

namespace tarvo {

// "server:port" as a request's target and Host field take it: a bare IPv6 address in
// brackets.
std::string ServerAddressText(const std::string& server, std::int32_t port);

// Appends the POST head of a request to `address_text` ("server:port") whose body is
// `content_length` bytes: the origin form of the target, or with `proxy_form` the
// absolute form a proxy takes, and `proxy_authorization`, when not empty, as the
// "Proxy-Authorization" field.
void AppendRequestHead(const std::string& address_text, bool proxy_form,
                       const std::string& proxy_authorization, std::size_t content_length,
                       std::string* out);

}  // namespace tarvo

#endif  // TARVO_RPC_REQUEST_HEAD_H_
