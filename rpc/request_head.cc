#include "rpc/request_head.h"

#include "http/request.h"
#include "http/url.h"
#include "http/vocabulary.h"

namespace tarvo {

std::string ServerAddressText(const std::string& server, std::int32_t port) {
  // A bare IPv6 address gets its brackets: its colons would be read as a port.
  const bool bare_ipv6 = server.find(':') != std::string::npos && server[0] != '[';
  std::string text = bare_ipv6 ? "[" + server + "]" : server;
  text += ':';
  text += std::to_string(static_cast<unsigned>(port));
  return text;
}

void AppendRequestHead(const std::string& address_text, bool proxy_form,
                       const std::string& proxy_authorization, std::size_t content_length,
                       std::string* out) {
  kelo::http::request head;
  head.version = "HTTP/1.1";
  head.method = "POST";
  head.set_keep_alive();
  head.set_content_type("application/octet-stream");
  boost::system::error_code ec;
  const kelo::http::url url = kelo::http::parse_url(address_text, ec);
  if (ec) {
    head.target = address_text;
  } else {
    head.target = url.request_target();
    // An IPv6 address keeps its brackets in the Host field, where a colon begins the port.
    if (!url.host.empty())
      head.set_host(url.bracketed_host ? "[" + url.host + "]" : url.host, url.port());
    if (proxy_form && !url.host.empty()) {
      head.target = "http://" + *head.value(kelo::http::field::host) + head.target;
    }
  }
  if (!proxy_authorization.empty())
    head.set(kelo::http::field::proxy_authorization, proxy_authorization);
  head.set_content_length(static_cast<std::int64_t>(content_length));
  head.append_to(*out);
}

}  // namespace tarvo
