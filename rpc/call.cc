#include "rpc/call.h"

#include <vector>

#include "rpc/reply_check.h"
#include "wire/compiled_envelope_key.h"
#include "wire/envelope.h"

namespace tarvo {

std::unique_ptr<RpcCall> PrepareCall(const char* server, std::int32_t time_limit_ms) {
  auto call = std::make_unique<RpcCall>();
  if (server != nullptr) call->server = server;
  call->stream_port = kStreamPort;
  call->time_limit_ms = time_limit_ms > 0 ? time_limit_ms : kLongestTimeLimitMs;
  call->start_time = MonotonicMs();
  return call;
}

std::string AddressText(const RpcCall& call) {
  return ServerAddressText(call.server, call.stream_port);
}

void AddRequest(RpcCall* call, std::uint32_t client_id, std::uint32_t command,
                std::uint32_t body_type, std::string body, void* user_data,
                ReplyCallback callback) {
  PendingRequest request;
  request.client_id = client_id;
  request.address_text = AddressText(*call);
  request.command = command;
  request.body_type = body_type;
  request.body = std::move(body);
  request.callback = callback;
  request.user_data = user_data;
  call->pending.push_back(std::move(request));
}

void DiscardCall(RpcCall* call) {
  call->echo_text.clear();
  call->pending.clear();
  call->conn.Close();
  call->server.clear();
}

namespace {

// Deciphers a reply's payload into *plain (one spare byte, so that an empty plaintext
// still has a valid buffer to point at); false when it does not decipher.
bool DecipherPayload(const std::uint8_t* payload, std::size_t payload_len,
                     std::vector<std::uint8_t>* plain, std::size_t* plain_len) {
  const std::size_t plain_capacity =
      EnvelopePlainLength(payload, payload_len, kCompiledEnvelopeKey);
  plain->assign(plain_capacity + 1, 0);
  *plain_len = plain_capacity;
  return EnvelopeDecipher(payload, payload_len, plain->data(), plain_len, kCompiledEnvelopeKey);
}

constexpr char kUndecipherable[] =
    "the reply's body does not decipher with the envelope key, so its signature cannot be "
    "checked";

}  // namespace

std::string CheckStatus100Reply(const RpcCall& call, const std::uint8_t* payload,
                                std::size_t payload_len, const ReplyHeaderFacts& facts,
                                const CommonHeader& reply_header) {
  if (!RepliesMustVerify()) return std::string();
  auto it = call.pending.begin();
  while (it != call.pending.end() && !(it->has_sequence && it->sequence == facts.sequence)) {
    ++it;
  }
  if (it == call.pending.end() || it->is_hello) {
    return "its status 100 was not acted on: it answers no request of the call (sequence " +
           std::to_string(facts.sequence) + "), so its signature cannot be checked";
  }
  std::vector<std::uint8_t> plain;
  std::size_t plain_len = 0;
  if (payload_len > 0 && !DecipherPayload(payload, payload_len, &plain, &plain_len)) {
    return std::string("its status 100 was not acted on: ") + kUndecipherable;
  }
  const std::string why = CheckReply(
      reply_header, it->nonce, facts.command, facts.sequence, facts.status, facts.body_type,
      call.server, payload_len > 0 ? plain.data() : payload, payload_len > 0 ? plain_len : 0);
  return why.empty() ? why : "its status 100 was not acted on: " + why;
}

void DispatchReply(RpcCall* call, const std::uint8_t* payload, std::size_t payload_len,
                   const ReplyHeaderFacts& facts, const CommonHeader& reply_header) {
  auto it = call->pending.begin();
  while (it != call->pending.end() && !(it->has_sequence && it->sequence == facts.sequence)) {
    ++it;
  }
  if (it == call->pending.end()) return;
  const ReplyCallback callback = it->callback;
  void* const user_data = it->user_data;
  const bool must_verify = RepliesMustVerify() && !it->is_hello;
  const ReplyNonce nonce = it->nonce;
  call->pending.erase(it);  // gone before its callback runs, whatever happens next
  // Only a reply that verifies reaches the host's callback.
  const auto refused = [&](const std::uint8_t* body, std::size_t body_len) {
    if (!must_verify) return false;
    call->reasons.reply_refused =
        CheckReply(reply_header, nonce, facts.command, facts.sequence, facts.status,
                   facts.body_type, call->server, body, body_len);
    return !call->reasons.reply_refused.empty();
  };

  if (payload_len == 0) {
    if (refused(payload, 0)) return;
    if (callback != nullptr) {
      callback(facts.command, facts.body_type, payload, 0, user_data, facts.status);
    }
    return;
  }
  std::vector<std::uint8_t> plain;
  std::size_t plain_len = 0;
  if (!DecipherPayload(payload, payload_len, &plain, &plain_len)) {
    if (must_verify) call->reasons.reply_refused = kUndecipherable;
    return;
  }
  if (refused(plain.data(), plain_len)) return;
  if (callback != nullptr) {
    callback(facts.command, facts.body_type, plain.data(), static_cast<std::uint32_t>(plain_len),
             user_data, facts.status);
  }
}

namespace {

std::int64_t ElapsedMs(const RpcCall& call) {
  return static_cast<std::int64_t>(MonotonicMs() - call.start_time);
}

}  // namespace

std::int32_t RemainingMs(const RpcCall& call) {
  const std::int64_t left = std::int64_t{call.time_limit_ms} - ElapsedMs(call);
  if (left < INT32_MIN) return INT32_MIN;
  return static_cast<std::int32_t>(left);
}

bool TimeExpired(const RpcCall& call) { return ElapsedMs(call) > call.time_limit_ms; }

std::uint64_t CallDeadlineMs(const RpcCall& call) {
  // TimeExpired needs the elapsed time to exceed the limit, hence the extra millisecond: with a
  // limit of 1000, RemainingMs is 0 at 1000 but the call expires at 1001.
  return call.start_time + static_cast<std::uint64_t>(call.time_limit_ms) + 1;
}

}  // namespace tarvo
