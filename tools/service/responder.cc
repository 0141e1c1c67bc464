#include "tools/service/responder.h"

#include "tools/service/reply_signing.h"
#include "wire/header.pb.h"
#include "wire/message_codec.h"
#include "wire/packet.h"
#include "wire/promotion.pb.h"

namespace tarvo::tools {
namespace {

constexpr std::uint32_t kHelloCommand = 0;
constexpr std::uint32_t kDownloadAddrCommand = 8;

struct Request {
  CommonHeader header;
  std::uint32_t body_type = 0;
  const std::uint8_t* body = nullptr;  // the enciphered body inside the packet
  std::size_t body_len = 0;
  const std::string* host = nullptr;  // the HTTP request's Host field
};

// Splits a request packet. Every length is checked against what arrived before
// use.
bool SplitRequest(const std::uint8_t* p, std::size_t len, Request* out) {
  if (len < kBlockHeaderBytes) return false;
  const BlockHeader head = ReadBlockHeader(p);
  // The subtraction cannot wrap, because the line above made sure that a whole block header is
  // there.
  if (head.length > len - kBlockHeaderBytes) return false;
  // With H for the block header size, a packet of 2H + 30 bytes and a header message of 10 leaves
  // H + 20, so the body block must state a length of exactly 20.
  const std::size_t rest = len - kBlockHeaderBytes - head.length;
  if (rest < kBlockHeaderBytes) return false;
  // On failure here `out` may be partly filled; the caller uses it only after a true result.
  if (!DecodeMessage(p + kBlockHeaderBytes, head.length, &out->header))
    return false;
  const std::uint8_t* body_block = p + kBlockHeaderBytes + head.length;
  const BlockHeader body = ReadBlockHeader(body_block);
  // A request carries exactly its body block and nothing after it.
  if (body.length != rest - kBlockHeaderBytes) return false;
  out->body_type = body.block_type;
  out->body = body_block + kBlockHeaderBytes;
  out->body_len = body.length;
  return true;
}

// `with_envelope` false: an empty body block, which a host reads whatever its key.
std::string ReplyPacket(const Request& request, std::uint32_t status, const std::string& echo_text,
                        const std::string& body, const EnvelopeKey& key, bool with_envelope,
                        bool* signed_reply) {
  CommonHeader header;
  header.set_command(request.header.command());
  header.set_header_kind(1);
  header.set_sequence(request.header.sequence());
  header.set_machine_id("");
  header.set_protocol_version(request.header.protocol_version());
  header.set_echo_text(echo_text);
  header.set_client_id(request.header.client_id());
  header.set_status(status);
  // A request with a nonce comes from a library that verifies: what it is told is
  // signed when the process has a signing key.
  SignReplyWithProcessKey(request.header, *request.host,
                          static_cast<std::uint16_t>(request.body_type), body, &header);
  *signed_reply = !header.reply_signature().empty();
  std::string packet;
  AppendBlock(&packet, 0, header);
  std::string enciphered;
  if (with_envelope && !EncipherBody(body, key, &enciphered)) {
    return std::string();  // no envelope that large
  }
  AppendBlockHeader(&packet, {static_cast<std::uint32_t>(enciphered.size()),
                              static_cast<std::uint16_t>(request.body_type)});
  packet += enciphered;
  return packet;
}

// Number and text appear only if the request set them, so an absent number differs from "number=0"
// in the log.
std::string DescribeQuery(const PromotionRequest& ask) {
  std::string out = "kind=" + std::to_string(ask.kind());
  if (ask.has_number()) out += " number=" + std::to_string(ask.number());
  if (ask.has_text()) out += " text=\"" + LogText(ask.text()) + "\"";
  return out;
}

}  // namespace

// `max` counts input bytes, not output: an escaped byte takes four characters, so the default of
// 80 can give 323 with the dots. Quotes are escaped because callers put the result between quotes.
std::string LogText(const std::string& bytes, std::size_t max) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  const std::size_t n = bytes.size() < max ? bytes.size() : max;
  for (std::size_t i = 0; i < n; ++i) {
    const auto c = static_cast<unsigned char>(bytes[i]);
    if (c >= 0x20 && c <= 0x7E && c != '"' && c != '\\') {
      out.push_back(static_cast<char>(c));
    } else {
      out += "\\x";
      // The high half of the byte comes first: 0x1B becomes \x1b.
      out.push_back(kDigits[c >> 4]);
      out.push_back(kDigits[c & 0x0F]);
    }
  }
  if (bytes.size() > max) out += "...";
  return out;
}

Responder::Responder(const Catalog& catalog, const EnvelopeKey& key,
                     EchoTexts* echo_texts)
    : catalog_(catalog), key_(key), echo_texts_(echo_texts) {}

Exchange Responder::Answer(const Catalog& catalog, const std::uint8_t* packet, std::size_t len,
                           EchoTexts::Clock::time_point now, const std::string& host) {
  Exchange x;
  Request request;
  request.host = &host;
  if (!SplitRequest(packet, len, &request)) {
    x.detail = "not a request packet";
    return x;
  }
  x.packet_ok = true;
  x.command = request.header.command();
  x.sequence = request.header.sequence();
  x.body_type = request.body_type;
  x.machine_id = LogText(request.header.machine_id(), 64);
  x.os_bits = request.header.os_bits();

  if (x.command == kHelloCommand) {
    const std::string echo = echo_texts_->Issue(now);
    x.status = kStatusOk;
    x.detail = "hello echo=" + echo;
    x.reply = ReplyPacket(request, x.status, echo, std::string(), key_, true, &x.signed_reply);
    return x;
  }

  const EchoCheck check = echo_texts_->Check(request.header.echo_text(), now);
  if (check != EchoCheck::kGood) {
    x.status = kStatusNewHello;
    x.detail = std::string(check == EchoCheck::kStale ? "stale" : "unknown") +
               " echo text \"" + LogText(request.header.echo_text()) + "\"";
    x.reply =
        ReplyPacket(request, x.status, std::string(), std::string(), key_, true, &x.signed_reply);
    return x;
  }

  std::string body;
  if (request.body_len > 0) {
    body.resize(request.body_len);
    std::size_t n = body.size();
    if (!EnvelopeDecipher(request.body, request.body_len,
                          reinterpret_cast<std::uint8_t*>(&body[0]), &n,
                          key_)) {
      const bool is_envelope = IsEnvelopeLength(request.body_len);
      x.status = is_envelope ? kStatusKeyMismatch : kStatusBadEnvelope;
      x.detail = is_envelope ? "body does not decipher with the service's key "
                               "(the host's library has another envelope key)"
                             : "body is not an envelope";
      x.reply = ReplyPacket(request, x.status, std::string(), std::string(), key_,
                            /*with_envelope=*/false, &x.signed_reply);
      return x;
    }
    body.resize(n);
  }

  if (x.command == kDownloadAddrCommand) {
    PromotionRequest ask;
    if (!DecodeMessage(reinterpret_cast<const std::uint8_t*>(body.data()),
                       body.size(), &ask)) {
      x.status = kStatusBadRequestBody;
      x.detail = "body is not a download-address request";
      x.reply =
          ReplyPacket(request, x.status, std::string(), std::string(), key_, true, &x.signed_reply);
      return x;
    }
    CatalogQuery query;
    query.kind = ask.kind();
    query.has_number = ask.has_number();
    query.number = ask.number();
    query.has_text = ask.has_text();
    query.text = ask.text();
    const CatalogAnswer* found = catalog.Find(query);
    PromotionResponse answer;
    answer.set_category(ask.category());
    answer.set_kind(ask.kind());
    answer.set_result(found != nullptr ? found->result : kResultNoEntry);
    answer.set_download_addr(found != nullptr ? found->address : std::string());
    std::string reply_body;
    if (!EncodeMessage(answer, &reply_body)) reply_body.clear();  // never above 2 GB
    x.status = kStatusOk;
    x.detail =
        DescribeQuery(ask) +
        (found != nullptr ? " -> \"" + LogText(found->address, 200) +
                                "\" result=" + std::to_string(found->result)
                          : std::string(" -> no entry"));
    x.reply =
        ReplyPacket(request, x.status, std::string(), reply_body, key_, true, &x.signed_reply);
    return x;
  }

  x.status = kStatusOk;
  x.detail = "echo " + std::to_string(body.size()) + " bytes";
  x.reply = ReplyPacket(request, x.status, std::string(), body, key_, true, &x.signed_reply);
  return x;
}

}  // namespace tarvo::tools
