// What the service answers to one request packet, independent of sockets: the
// reply packet and a line of text for the log.
//
// A packet is a CommonHeader block and an enciphered body block
// (wire/packet.h). The answer keeps the request's command, sequence and body
// type, and carries:
//   - a hello (command 0): status 0, a fresh echo text, an empty body;
//   - any other request whose echo text was not handed out, or has gone stale:
//     status 100 and an empty body (the host then says hello again);
//   - a body block that is not an envelope (its length is none an envelope can
//     have): status 1;
//   - an envelope that does not decipher with the service's key, which is what a
//     host whose library was built with another envelope key sends: status 3.
//     Such a host could not decipher a reply body either, so both answers carry an
//     empty body block (no envelope), which every host reads;
//   - command 8: a PromotionResponse with the catalog's address and result, or
//   an
//     empty address and result 1 when the catalog has no entry (status 0); a
//     body that is not a PromotionRequest: status 2, empty body;
//   - any other command: status 0 and the request's body, enciphered anew.
// Every answer to a request that carries a nonce is signed when the process has a
// signing key (reply_signing.h).
//
// A Responder is used from one thread; the catalog and the key are only read.
#ifndef TARVO_TOOLS_SERVICE_RESPONDER_H_
#define TARVO_TOOLS_SERVICE_RESPONDER_H_

#include <cstddef>
#include <cstdint>
#include <string>

#include "tools/service/catalog.h"
#include "tools/service/echo_texts.h"
#include "wire/envelope.h"

namespace tarvo::tools {

inline constexpr std::uint32_t kStatusOk = 0;
inline constexpr std::uint32_t kStatusBadEnvelope = 1;
inline constexpr std::uint32_t kStatusBadRequestBody = 2;
inline constexpr std::uint32_t kStatusKeyMismatch = 3;
inline constexpr std::uint32_t kStatusNewHello = 100;
inline constexpr std::uint32_t kResultNoEntry = 1;

struct Exchange {
  bool packet_ok = false;  // false: not a packet; `reply` is empty
  std::uint32_t command = 0;
  std::uint32_t sequence = 0;
  std::uint32_t body_type = 0;
  std::uint32_t status = 0;
  std::string detail;  // for the log, printable ASCII only
  std::string machine_id;  // the request's machine identifier, printable ASCII only
  std::uint32_t os_bits = 0;
  bool signed_reply = false;  // the reply carries a signature
  std::string reply;   // the reply packet
};

class Responder {
 public:
  // `catalog` and `echo_texts` must outlive the responder.
  Responder(const Catalog& catalog, const EnvelopeKey& key,
            EchoTexts* echo_texts);

  // Answers the `len` bytes at `packet`, received at `now` in a request whose Host
  // field is `host` (which picks the server text a signed reply is signed for).
  Exchange Answer(const std::uint8_t* packet, std::size_t len, EchoTexts::Clock::time_point now,
                  const std::string& host = std::string()) {
    return Answer(catalog_, packet, len, now, host);
  }
  // The same, with download addresses from `catalog` instead of the responder's
  // own (a service that reloads its catalog).
  Exchange Answer(const Catalog& catalog, const std::uint8_t* packet, std::size_t len,
                  EchoTexts::Clock::time_point now, const std::string& host);

 private:
  const Catalog& catalog_;
  EnvelopeKey key_;
  EchoTexts* echo_texts_;
};

// Bytes as printable ASCII for a log line: '"', '\' and anything outside
// 0x20..0x7E as \xNN, at most `max` input bytes followed by "..." when there
// are more.
std::string LogText(const std::string& bytes, std::size_t max = 80);

}  // namespace tarvo::tools

#endif  // TARVO_TOOLS_SERVICE_RESPONDER_H_
