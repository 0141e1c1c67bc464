// The call state machine: each state runs one step of the stream exchange and picks
// the next state from the step's outcome. The first failing step sets the result.
#include <string>

#include "rpc/cancel.h"
#include "rpc/connect.h"
#include "rpc/engine.h"
#include "rpc/exchange.h"
#include "rpc/proxy_engine.h"
#include "rpc/report.h"
#include "rpc/silent.h"

namespace tarvo {
namespace {

enum class State { kConnect, kSendHello, kReceiveHello, kSendRequest, kReceiveReply, kClose };

const char* StateName(State state) {
  switch (state) {
    case State::kConnect:
      return "Connect";
    case State::kSendHello:
      return "SendHello";
    case State::kReceiveHello:
      return "ReceiveHello";
    case State::kSendRequest:
      return "SendRequest";
    case State::kReceiveReply:
      return "ReceiveReply";
    case State::kClose:
      return "Close";
  }
  return "?";
}

}  // namespace

std::int32_t RunCall(RpcCall* call) {
  // From here to the end a host may cancel the call: its waits then end, and whatever
  // the step that waited makes of that, the call ends cancelled.
  const std::uint32_t client_id = call->pending.empty() ? 0 : call->pending.front().client_id;
  const CancelRegistration cancel(client_id);
  std::int32_t result = 0;
  State state = State::kConnect;
  State failed_in = State::kClose;
  std::uint32_t resends = 0;  // times the exchange went back to sending
  auto fail = [&](std::int32_t code) {
    result = cancel.cancelled() ? TARVORPC_E_CANCELLED : code;
    failed_in = state;
    state = State::kClose;
  };
  // A resend after an answer that left the request pending, or a status 100.
  auto resend = [&](State next) {
    ++resends;
    if (call->trace.on) {
      TraceLine(call->trace, "resend")
          .Number("round", resends)
          .Number("pause_ms", ResendPauseMs(resends))
          .Outside("why", call->reasons.answer_note);
    }
    if (ResendPauseMs(resends) > 0 && !call->trace.pending.empty()) FlushTrace(call->trace);
    if (PauseBeforeResend(*call, resends)) {
      state = next;
    } else {
      fail(TARVORPC_E_REPLY_TIMEOUT);  // the limit ran out with the request still unanswered
    }
  };
  BeginTrace(&call->trace);
  // The lines still pending are written however the call ends, an exception included.
  struct FlushAtEnd {
    CallTrace& trace;
    ~FlushAtEnd() { FlushTrace(trace); }
  } flush_at_end{call->trace};
  if (call->trace.on) {
    TraceLine line(call->trace, "start");
    line.Text("export", call->export_name);
    if (*call->subject_key != '\0') line.Number(call->subject_key, call->subject_value);
    line.Outside("server", call->server)
        .Number("limit_ms", static_cast<std::uint64_t>(call->time_limit_ms));
  }
  BeginConnectionReuse(call);
  PlanRoutes(call->server, CallDeadlineMs(*call), &call->routes);
  if (call->routes.timed_out) {
    call->reasons.failure = "finding the proxy for " + Quoted(call->server) +
                            " did not finish within the time limit of " +
                            std::to_string(call->time_limit_ms) + " ms";
    if (!call->routes.note.empty()) call->reasons.failure += " (" + call->routes.note + ")";
    if (call->trace.on) {
      TraceLine(call->trace, "route")
          .Text("result", "timed-out")
          .Outside("note", call->routes.note);
    }
    fail(TARVORPC_E_CONNECT_TIMEOUT);
  } else {
    UseRoute(call, 0);
  }
  // After a failure to reach the current route's peer, the plan's next route, if any
  // and while time is left.
  auto next_route = [&]() {
    if (call->route_index + 1 >= call->routes.routes.size() || TimeExpired(*call) ||
        cancel.cancelled()) {
      return false;
    }
    if (!call->reasons.route_failures.empty()) call->reasons.route_failures += "; ";
    call->reasons.route_failures +=
        call->reasons.failure.empty() ? PeerText(*call) + " failed" : call->reasons.failure;
    call->reasons.failure.clear();
    call->conn.Close();
    call->pending.remove_if([](const PendingRequest& r) { return r.is_hello; });
    call->echo_text.clear();
    UseRoute(call, call->route_index + 1);
    state = State::kConnect;
    return true;
  };
  // A proxy's demand for credentials: answered by sending `next` again, or the end.
  // A limit that ran out inside the system's authentication package ends the call as
  // the send it was preparing would have: 6 before a hello, 12 before the request.
  auto answer_proxy = [&](State next) {
    switch (AnswerProxyChallenge(call)) {
      case kProxyAuthAnswered:
        state = next;
        break;
      case kProxyAuthTimedOut:
        fail(next == State::kSendHello ? TARVORPC_E_HELLO_SEND_TIMEOUT
                                       : TARVORPC_E_REQUEST_SEND_TIMEOUT);
        break;
      case kProxyAuthFailed:
        fail(TARVORPC_E_PROXY_AUTH);
        break;
    }
  };
  // A proxy that ended the connection after its last answer gets a new one before the
  // next send; false when that failed, with the code set.
  auto reopen_if_closing = [&](std::int32_t failed_code, std::int32_t expired_code) {
    if (!call->via_proxy || !call->conn.closing) return true;
    const int o = ReopenProxyConnection(call);
    if (o == kSetupConnected) return true;
    fail(TimeExpired(*call) ? expired_code : failed_code);
    return false;
  };
  // A reused connection that the service or a middlebox closed while it was idle fails
  // before any byte of an answer: a new connection takes its place, once, and the call
  // goes on with a hello. False when that does not apply, and the failure stands.
  auto replace_stale = [&](const char* why) {
    if (cancel.cancelled() || !MayReplaceStaleConnection(*call)) return false;
    const int o = ReplaceStaleConnection(call, why);
    if (o == kSetupConnected) {
      state = State::kSendHello;
    } else {
      fail(o);
    }
    return true;
  };
  // Every loop below passes through a receive step, and a receive step ends once no
  // time is left, so the time limit ends every loop.
  while (state != State::kClose) {
    if (cancel.cancelled()) {
      fail(TARVORPC_E_CANCELLED);
      break;
    }
    switch (state) {
      case State::kConnect: {
        const int o = OpenConnection(call);
        if (o == kSetupConnected) {
          state = StartsWithRequest(call) ? State::kSendRequest : State::kSendHello;
        } else if (!next_route()) {
          fail(o);  // codes 1 to 4 are the outcomes themselves
        }
        break;
      }
      case State::kSendHello: {
        if (!reopen_if_closing(TARVORPC_E_HELLO_SEND, TARVORPC_E_HELLO_SEND_TIMEOUT)) break;
        const int o = StreamHello(call);
        if (o == kHelloSent) {
          state = State::kReceiveHello;
        } else if (o == kHelloTimeExpired || !replace_stale("hello-send-failed")) {
          fail(o == kHelloTimeExpired ? TARVORPC_E_HELLO_SEND_TIMEOUT : TARVORPC_E_HELLO_SEND);
        }
        break;
      }
      case State::kReceiveHello:
        switch (ReceiveHelloAnswer(call)) {
          case kReceiveHandled:
            // After a status 100 the request's reply may come while the new hello's
            // answer is awaited; one that was refused ends the call here.
            if (!call->reasons.reply_refused.empty()) {
              fail(TARVORPC_E_REPLY_UNSIGNED);
            } else {
              state = State::kSendRequest;
            }
            break;
          case kReceiveTimedOut:
            fail(TARVORPC_E_HELLO_TIMEOUT);
            break;
          case kReceiveClosed:
            if (!replace_stale("closed-before-hello-answer")) fail(TARVORPC_E_HELLO_CLOSED);
            break;
          case kReceiveBadHttp:
            fail(TARVORPC_E_HELLO_BAD_HTTP);
            break;
          case kReceiveProxyAuth:
            answer_proxy(State::kSendHello);
            break;
          case kReceiveProxyFailed:
            call->reasons.failure = PeerText(*call) + " could not reach the service: it answered " +
                                    Quoted(call->reasons.proxy_status);
            if (!next_route()) {
              fail(call->reasons.proxy_status.find(" 504") != std::string::npos
                       ? TARVORPC_E_CONNECT_TIMEOUT
                       : TARVORPC_E_CONNECT);
            }
            break;
          default:
            fail(TARVORPC_E_HELLO_REFUSED);
            break;  // status 100, or too large
        }
        break;
      case State::kSendRequest:
        if (!reopen_if_closing(TARVORPC_E_REQUEST_SEND, TARVORPC_E_REQUEST_SEND_TIMEOUT)) break;
        switch (StreamSendRequest(call)) {
          case kSendSent:
            state = State::kReceiveReply;
            break;
          case kSendNothingPending:
            state = State::kClose;
            break;
          case kSendTimeExpired:
            fail(TARVORPC_E_REQUEST_SEND_TIMEOUT);
            break;
          case kSendTooLarge:
            fail(TARVORPC_E_REQUEST_TOO_LARGE);
            break;
          default:
            if (!call->sent_first || !replace_stale("request-send-failed"))
              fail(TARVORPC_E_REQUEST_SEND);
            break;
        }
        break;
      case State::kReceiveReply:
        switch (StreamReceive(call, /*take_echo=*/false)) {
          case kReceiveHandled:
            if (!call->reasons.reply_refused.empty()) {
              fail(TARVORPC_E_REPLY_UNSIGNED);
            } else if (call->pending.empty()) {
              state = State::kClose;
            } else {
              resend(State::kSendRequest);
            }
            break;
          case kReceiveStatus100:
            if (call->sent_first) {
              // The echo text sent with the request first is stale: the hello path, in
              // the same call and on the same connection, without a resend's pause.
              call->sent_first = false;
              if (call->trace.on) TraceLine(call->trace, "echo-refused").Text("next", "hello");
              state = State::kSendHello;
            } else {
              resend(State::kSendHello);
            }
            break;
          case kReceiveTimedOut:
            fail(TARVORPC_E_REPLY_TIMEOUT);
            break;
          case kReceiveBadHttp:
            fail(TARVORPC_E_REPLY_BAD_HTTP);
            break;
          case kReceiveTooLarge:
            fail(TARVORPC_E_REPLY_TOO_LARGE);
            break;
          case kReceiveProxyAuth:
            answer_proxy(State::kSendRequest);
            break;
          case kReceiveClosed:
            if (!call->sent_first || !replace_stale("closed-before-reply"))
              fail(TARVORPC_E_REPLY_CLOSED);
            break;
          default:
            fail(TARVORPC_E_REPLY_CLOSED);
            break;
        }
        break;
      case State::kClose:
        break;
    }
  }
  ReleaseConnection(call, result == 0);
  if (result == TARVORPC_E_CANCELLED) {
    call->reasons.failure = "the call was cancelled (RpcCancel for the client identifier " +
                            std::to_string(client_id) + ") in its step " + StateName(failed_in) +
                            ", after " + std::to_string(MonotonicMs() - call->start_time) + " ms";
  }
  if (result == 0) {
    ClearLastErrorText();
  } else {
    SetLastErrorText(FailureText(*call, result, resends));
  }
  if (call->trace.on) {
    TraceLine line(call->trace, "end");
    line.Number("result", static_cast<std::uint64_t>(result))
        .Text("name", ResultCodeName(result))
        .Text("state", result == 0 ? "Close" : StateName(failed_in))
        .Number("ms", MonotonicMs() - call->start_time);
    if (result != 0) line.Outside("why", LastErrorText());
  }
  return result;
}

}  // namespace tarvo
