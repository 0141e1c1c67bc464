// The call state machine: each state runs one step of the stream exchange and picks
// the next state from the step's outcome. The first failing step sets the result.
#include <string>

#include "rpc/connection_pool.h"
#include "rpc/proxy_engine.h"
#include "rpc/stream.h"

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

// The one-line reason for a failed call: what the failing step knew, or what its code
// means for this call, and what the answers before it were.
std::string FailureText(const RpcCall& call, std::int32_t result, std::uint32_t resends) {
  const std::string at = PeerText(call);
  const std::string limit = std::to_string(call.time_limit_ms) + " ms";
  std::string text = call.failure;
  if (text.empty()) {
    switch (result) {
      case 1:
        text = "no address for the server " + Quoted(call.server);
        break;
      case 2:
        text = "no socket could be created";
        break;
      case 5:
        text = "sending the hello to " + at + " failed (the connection was closed or reset)";
        break;
      case 6:
        text = "the time limit of " + limit + " ran out while sending the hello to " + at;
        break;
      case 7:
        text = "the service at " + at +
               " answered the hello with status 100, or its answer grew too large";
        break;
      case 8:
        text = "no answer to the hello from " + at + " within " + limit;
        break;
      case 9:
        text = at + " closed the connection before answering the hello";
        break;
      case 10:
        text = "the answer to the hello from " + at + " is not valid HTTP";
        break;
      case 11:
        text = "sending the request to " + at + " failed (the connection was closed or reset)";
        break;
      case 12:
        text = "the time limit of " + limit + " ran out while sending the request to " + at;
        break;
      case 13:
        text = "the request is larger than the largest packet; nothing was sent";
        break;
      case 14:
        text = at + " closed the connection before answering the request";
        break;
      case 15:
        text = "no usable reply from " + at + " within " + limit;
        break;
      case 17:
        text = "the reply from " + at + " is not valid HTTP";
        break;
      case 18:
        text = "the reply from " + at + " grew to the largest packet size without completing";
        break;
      case 19:
        text = at + " asks for authentication that could not be given";
        break;
      case 20:
        text = "the reply from " + at + " was refused: " + call.reply_refused;
        break;
      default:
        text = "the call failed with result " + std::to_string(result);
        break;
    }
  }
  if ((result == 10 || result == 17) && !call.bad_answer_start.empty()) {
    text += "; it began " + Quoted(call.bad_answer_start);
  }
  if (result == 15 && resends > 0) {
    text += " (the request was sent " + std::to_string(resends + 1) + " times)";
  }
  if (result >= 7 && result <= 18 && !call.last_unusable.empty()) {
    text += "; the last answer was " + call.last_unusable;
  }
  if (result >= 7 && result <= 18 && !call.echo_refused.empty()) {
    text += "; the hello's answer was not used: " + call.echo_refused;
  }
  if ((result == 3 || result == 4) && !call.lookup_note.empty()) {
    text += "; " + call.lookup_note;
  }
  if (!call.route_failures.empty()) text += "; before: " + call.route_failures;
  return text;
}

}  // namespace

std::int32_t RunCall(RpcCall* call) {
  std::int32_t result = 0;
  State state = State::kConnect;
  State failed_in = State::kClose;
  std::uint32_t resends = 0;  // times the exchange went back to sending
  auto fail = [&](std::int32_t code) {
    result = code;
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
          .Outside("why", call->answer_note);
    }
    if (ResendPauseMs(resends) > 0 && !call->trace.pending.empty()) FlushTrace(call->trace);
    if (PauseBeforeResend(*call, resends)) {
      state = next;
    } else {
      fail(15);  // the limit ran out with the request still unanswered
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
    call->failure = "finding the proxy for " + Quoted(call->server) +
                    " did not finish within the time limit of " +
                    std::to_string(call->time_limit_ms) + " ms";
    if (!call->routes.note.empty()) call->failure += " (" + call->routes.note + ")";
    if (call->trace.on) {
      TraceLine(call->trace, "route").Text("result", "timed-out").Outside("note", call->routes.note);
    }
    fail(4);
  } else {
    UseRoute(call, 0);
  }
  // After a failure to reach the current route's peer, the plan's next route, if any
  // and while time is left.
  auto next_route = [&]() {
    if (call->route_index + 1 >= call->routes.routes.size() || TimeExpired(*call)) return false;
    if (!call->route_failures.empty()) call->route_failures += "; ";
    call->route_failures += call->failure.empty() ? PeerText(*call) + " failed" : call->failure;
    call->failure.clear();
    CloseSocket(&call->stream_socket);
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
        fail(next == State::kSendHello ? 6 : 12);
        break;
      case kProxyAuthFailed:
        fail(TARVORPC_E_PROXY_AUTH);
        break;
    }
  };
  // A proxy that ended the connection after its last answer gets a new one before the
  // next send; false when that failed, with the code set.
  auto reopen_if_closing = [&](std::int32_t failed_code, std::int32_t expired_code) {
    if (!call->via_proxy || !call->connection_closing) return true;
    const int o = ReopenProxyConnection(call);
    if (o == kSetupConnected) return true;
    fail(TimeExpired(*call) ? expired_code : failed_code);
    return false;
  };
  // A reused connection that the service or a middlebox closed while it was idle fails
  // before any byte of an answer: a new connection takes its place, once, and the call
  // goes on with a hello. False when that does not apply, and the failure stands.
  auto replace_stale = [&](const char* why) {
    if (!MayReplaceStaleConnection(*call)) return false;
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
    switch (state) {
      case State::kConnect: {
        const int o = StreamSetup(call);
        if (o == kSetupConnected) {
          state = StartsWithRequest(call) ? State::kSendRequest : State::kSendHello;
        } else if (!next_route()) {
          fail(o);  // codes 1 to 4 are the outcomes themselves
        }
        break;
      }
      case State::kSendHello: {
        if (!reopen_if_closing(5, 6)) break;
        const int o = StreamHello(call);
        if (o == kHelloSent) {
          state = State::kReceiveHello;
        } else if (o == kHelloTimeExpired || !replace_stale("hello-send-failed")) {
          fail(o == kHelloTimeExpired ? 6 : 5);
        }
        break;
      }
      case State::kReceiveHello:
        switch (StreamReceive(call, /*take_echo=*/true)) {
          case kReceiveHandled:
            // After a status 100 the request's reply may come while the new hello's
            // answer is awaited; one that was refused ends the call here.
            if (!call->reply_refused.empty()) {
              fail(TARVORPC_E_REPLY_UNSIGNED);
            } else {
              state = State::kSendRequest;
            }
            break;
          case kReceiveTimedOut:
            fail(8);
            break;
          case kReceiveClosed:
            if (!replace_stale("closed-before-hello-answer")) fail(9);
            break;
          case kReceiveBadHttp:
            fail(10);
            break;
          case kReceiveProxyAuth:
            answer_proxy(State::kSendHello);
            break;
          case kReceiveProxyFailed:
            call->failure = PeerText(*call) + " could not reach the service: it answered " +
                            Quoted(call->proxy_status);
            if (!next_route()) fail(call->proxy_status.find(" 504") != std::string::npos ? 4 : 3);
            break;
          default:
            fail(7);
            break;  // status 100, or too large
        }
        break;
      case State::kSendRequest:
        if (!reopen_if_closing(11, 12)) break;
        switch (StreamSendRequest(call)) {
          case kSendSent:
            state = State::kReceiveReply;
            break;
          case kSendNothingPending:
            state = State::kClose;
            break;
          case kSendTimeExpired:
            fail(12);
            break;
          case kSendTooLarge:
            fail(13);
            break;
          default:
            if (!call->sent_first || !replace_stale("request-send-failed")) fail(11);
            break;
        }
        break;
      case State::kReceiveReply:
        switch (StreamReceive(call, /*take_echo=*/false)) {
          case kReceiveHandled:
            if (!call->reply_refused.empty()) {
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
            fail(15);
            break;
          case kReceiveBadHttp:
            fail(17);
            break;
          case kReceiveTooLarge:
            fail(18);
            break;
          case kReceiveProxyAuth:
            answer_proxy(State::kSendRequest);
            break;
          case kReceiveClosed:
            if (!call->sent_first || !replace_stale("closed-before-reply")) fail(14);
            break;
          default:
            fail(14);
            break;
        }
        break;
      case State::kClose:
        break;
    }
  }
  ReleaseConnection(call, result == 0);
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
