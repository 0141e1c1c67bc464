#include "tools/rpc/body_limit.h"

#include "http/request.h"
#include "http/url.h"
#include "http/vocabulary.h"
#include "rpc/reply_check.h"
#include "rpc/stream.h"
#include "wire/common_header.h"
#include "wire/envelope.h"
#include "wire/packet.h"

namespace tarvo::tools {
namespace {

// The request's common header at its largest for these values.
std::size_t HeaderBytes(std::uint32_t client_id, std::uint32_t command) {
  CommonHeader header;
  header.set_command(command);
  header.set_header_kind(1);
  header.set_sequence(0xFFFFFFFFu);
  header.set_machine_id(std::string(kMachineIdFieldBytes, '0'));
  header.set_protocol_version(PackProtocolVersion(ProtocolVersionText));
  header.set_echo_text(std::string(kEchoTextBytes, '0'));
  header.set_client_id(client_id);
  header.set_status(0);
  header.set_os_major(kUnknownOsVersion);
  header.set_os_minor(kUnknownOsVersion);
  header.set_os_reserved(0);
  header.set_os_bits(64);
  // A library built to verify replies sends a nonce in each request.
  if (kCompiledReplyVerifyKeySet) header.set_reply_nonce(std::string(kReplyNonceBytes, '\0'));
  return header.ByteSizeLong();
}

// The HTTP head the library puts in front of a packet of `packet_bytes`, as
// BuildStreamRequest makes it.
std::size_t HeadBytes(const std::string& server, bool proxy_form, std::size_t packet_bytes) {
  kelo::http::request head;
  head.version = "HTTP/1.1";
  head.method = "POST";
  head.set_keep_alive();
  head.set_content_type("application/octet-stream");
  // As the library writes a call's address: a bare IPv6 address gets its brackets,
  // where its colons would be read as a port.
  const bool bare_ipv6 = server.find(':') != std::string::npos && server[0] != '[';
  const std::string address_text = (bare_ipv6 ? "[" + server + "]" : server) + ":80";
  boost::system::error_code ec;
  const kelo::http::url url = kelo::http::parse_url(address_text, ec);
  if (ec) {
    head.target = address_text;
  } else {
    head.target = url.request_target();
    if (!url.host.empty())
      head.set_host(url.bracketed_host ? "[" + url.host + "]" : url.host, url.port());
    if (proxy_form && !url.host.empty()) {
      head.target = "http://" + *head.value(kelo::http::field::host) + head.target;
    }
  }
  head.set_content_length(static_cast<std::int64_t>(packet_bytes));
  std::string text;
  head.append_to(text);
  return text.size();
}

// The largest plaintext whose envelope fits in `room` bytes, or -1 when none does.
// EnvelopeCipherLength grows with its argument, so a search finds it.
long long LargestPlainIn(std::size_t room) {
  if (EnvelopeCipherLength(0) > room) return -1;
  std::size_t fits = 0, too_long = room + 1;
  while (too_long - fits > 1) {
    const std::size_t mid = fits + (too_long - fits) / 2;
    (EnvelopeCipherLength(mid) <= room ? fits : too_long) = mid;
  }
  return static_cast<long long>(fits);
}

}  // namespace

std::size_t LargestBodyBytes(const std::string& server, std::uint32_t client_id,
                             std::uint32_t command, bool proxy_form) {
  const std::size_t fixed = 2 * kBlockHeaderBytes + HeaderBytes(client_id, command);
  // The head holds the packet's length in decimal: count it with the largest packet's
  // digits first, then with those of the packet that comes out, until they agree.
  std::size_t packet = kMaxPacketBytes;
  for (int round = 0; round < 4; ++round) {
    const std::size_t head = HeadBytes(server, proxy_form, packet);
    if (head + fixed >= kMaxPacketBytes) return 0;
    const long long plain = LargestPlainIn(kMaxPacketBytes - head - fixed);
    if (plain < 0) return 0;
    const std::size_t made = fixed + EnvelopeCipherLength(static_cast<std::size_t>(plain));
    if (HeadBytes(server, proxy_form, made) == head) return static_cast<std::size_t>(plain);
    packet = made;
  }
  return 0;
}

std::size_t LargestBodyBytesForAnyCall() {
  return LargestBodyBytes(std::string(kLongestServerText, 'x'), 0xFFFFFFFFu, 0xFFFFFFFFu, true);
}

}  // namespace tarvo::tools
