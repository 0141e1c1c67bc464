#include "rpc/request_wire.h"

#include "rpc/reply_check.h"
#include "wire/compiled_envelope_key.h"
#include "wire/envelope.h"
#include "wire/packet.h"

namespace tarvo {

std::atomic<std::uint32_t> StreamSequence{1000};

namespace {

// Room for the HTTP head in front of the packet.
constexpr std::size_t kHeadReserveBytes = 256;

}  // namespace

bool BuildStreamRequest(PendingRequest* request, std::uint32_t command, std::uint32_t body_type,
                        const std::string& body, const std::string& echo_text, bool proxy_form,
                        const std::string& proxy_authorization) {
  request->sequence = StreamSequence.fetch_add(1, std::memory_order_relaxed);
  request->has_sequence = true;

  std::string enciphered;
  if (!EncipherBody(body, kCompiledEnvelopeKey, &enciphered)) return false;

  PacketHeaders headers(command, request->client_id, echo_text);
  // A hello's reply reaches no host and is not checked: it goes without a nonce, and
  // the service does not sign its answer.
  if (!request->is_hello) AddRequestNonce(&headers.request_header, &request->nonce);
  std::string packet;
  if (!BuildRequestPacket(&packet, &headers, command, request->sequence, body_type,
                          reinterpret_cast<const std::uint8_t*>(enciphered.data()),
                          enciphered.size())) {
    return false;
  }

  request->wire.clear();
  request->wire.reserve(packet.size() + kHeadReserveBytes);
  AppendRequestHead(request->address_text, proxy_form, proxy_authorization, packet.size(),
                    &request->wire);
  request->wire += packet;
  return true;
}

}  // namespace tarvo
