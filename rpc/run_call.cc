// The call state machine: each state runs one step of the stream exchange and picks
// the next state from the step's outcome. The first failing step sets the result.
#include "rpc/stream.h"

namespace tarvo {
namespace {

enum class State { kConnect, kSendHello, kReceiveHello, kSendRequest, kReceiveReply, kClose };

}  // namespace

std::int32_t RunCall(RpcCall* call) {
  std::int32_t result = 0;
  State state = State::kConnect;
  std::uint32_t resends = 0;  // times the exchange went back to sending
  auto fail = [&](std::int32_t code) {
    result = code;
    state = State::kClose;
  };
  // Every loop below passes through a receive step, and a receive step ends once no
  // time is left, so the time limit ends every loop.
  while (state != State::kClose) {
    switch (state) {
      case State::kConnect: {
        const int o = StreamSetup(call);
        if (o == kSetupConnected) {
          state = State::kSendHello;
        } else {
          fail(o);  // codes 1 to 4 are the outcomes themselves
        }
        break;
      }
      case State::kSendHello: {
        const int o = StreamHello(call);
        if (o == kHelloSent) {
          state = State::kReceiveHello;
        } else {
          fail(o == kHelloTimeExpired ? 6 : 5);
        }
        break;
      }
      case State::kReceiveHello:
        switch (StreamReceive(call, /*take_echo=*/true)) {
          case kReceiveHandled: state = State::kSendRequest; break;
          case kReceiveTimedOut: fail(8); break;
          case kReceiveClosed: fail(9); break;
          case kReceiveBadHttp: fail(10); break;
          default: fail(7); break;  // status 100, or too large
        }
        break;
      case State::kSendRequest:
        switch (StreamSendRequest(call)) {
          case kSendSent: state = State::kReceiveReply; break;
          case kSendNothingPending: state = State::kClose; break;
          case kSendTimeExpired: fail(12); break;
          case kSendTooLarge: fail(13); break;
          default: fail(11); break;
        }
        break;
      case State::kReceiveReply:
        switch (StreamReceive(call, /*take_echo=*/false)) {
          case kReceiveHandled:
            if (call->pending.empty()) {
              state = State::kClose;
            } else if (PauseBeforeResend(*call, ++resends)) {
              state = State::kSendRequest;
            } else {
              fail(15);  // the limit ran out with the request still unanswered
            }
            break;
          case kReceiveStatus100:
            if (PauseBeforeResend(*call, ++resends)) {
              state = State::kSendHello;
            } else {
              fail(15);
            }
            break;
          case kReceiveTimedOut: fail(15); break;
          case kReceiveBadHttp: fail(17); break;
          case kReceiveTooLarge: fail(18); break;
          default: fail(14); break;
        }
        break;
      case State::kClose:
        break;
    }
  }
  CloseSocket(&call->stream_socket);
  return result;
}

}  // namespace tarvo
