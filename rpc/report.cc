#include "rpc/report.h"

#include "rpc/call.h"

namespace tarvo {

namespace {

// Where a route's proxy came from, in the words a reader looks for.
std::string ProxySourceText(const char* source) {
  const std::string s = source;
  if (s == "setting") return "the host's proxy setting";
  if (s == "http_proxy" || s == "HTTP_PROXY") return "the environment's " + s;
  if (s == "pac") return "the system's proxy script (PAC)";
  if (s == "wpad") return "the system's proxy auto-detection (WPAD)";
  if (s == "winhttp-default") return "the system's WinHTTP proxy setting";
  if (s == "internet-settings") return "the user's Internet settings";
  return "the system's proxy settings (" + s + ")";
}

// The codes of a step that waited on an answer or sent after one: a reason for them
// also tells what the last answers were.
bool AboutAnAnswer(std::int32_t result) {
  return result >= TARVORPC_E_HELLO_REFUSED && result <= TARVORPC_E_REPLY_TOO_LARGE;
}

}  // namespace

std::string EndpointText(const RpcCall& call) { return EndpointText(call.conn.peer); }

std::string PeerText(const RpcCall& call) {
  if (!call.via_proxy) return EndpointText(call);
  std::string text = "the proxy " + EndpointText(call);
  if (call.route_index < call.routes.routes.size()) {
    text += " (from " + ProxySourceText(call.routes.routes[call.route_index].source) + ")";
  }
  return text;
}

std::string FailureText(const RpcCall& call, std::int32_t result, std::uint32_t resends) {
  // What the step was waiting for when the host stopped it is no failure of its own.
  if (result == TARVORPC_E_CANCELLED) return call.reasons.failure;
  const std::string at = PeerText(call);
  const std::string limit = std::to_string(call.time_limit_ms) + " ms";
  std::string text = call.reasons.failure;
  if (text.empty()) {
    switch (result) {
      case TARVORPC_E_NO_ADDRESS:
        text = "no address for the server " + Quoted(call.server);
        break;
      case TARVORPC_E_NO_SOCKET:
        text = "no socket could be created";
        break;
      case TARVORPC_E_HELLO_SEND:
        text = "sending the hello to " + at + " failed (the connection was closed or reset)";
        break;
      case TARVORPC_E_HELLO_SEND_TIMEOUT:
        text = "the time limit of " + limit + " ran out while sending the hello to " + at;
        break;
      case TARVORPC_E_HELLO_REFUSED:
        text = "the service at " + at +
               " answered the hello with status 100, or its answer grew too large";
        break;
      case TARVORPC_E_HELLO_TIMEOUT:
        text = "no answer to the hello from " + at + " within " + limit;
        break;
      case TARVORPC_E_HELLO_CLOSED:
        text = at + " closed the connection before answering the hello";
        break;
      case TARVORPC_E_HELLO_BAD_HTTP:
        text = "the answer to the hello from " + at + " is not valid HTTP";
        break;
      case TARVORPC_E_REQUEST_SEND:
        text = "sending the request to " + at + " failed (the connection was closed or reset)";
        break;
      case TARVORPC_E_REQUEST_SEND_TIMEOUT:
        text = "the time limit of " + limit + " ran out while sending the request to " + at;
        break;
      case TARVORPC_E_REQUEST_TOO_LARGE:
        text = "the request is larger than the largest packet; nothing was sent";
        break;
      case TARVORPC_E_REPLY_CLOSED:
        text = at + " closed the connection before answering the request";
        break;
      case TARVORPC_E_REPLY_TIMEOUT:
        text = "no usable reply from " + at + " within " + limit;
        break;
      case TARVORPC_E_REPLY_BAD_HTTP:
        text = "the reply from " + at + " is not valid HTTP";
        break;
      case TARVORPC_E_REPLY_TOO_LARGE:
        text = "the reply from " + at + " grew to the largest packet size without completing";
        break;
      case TARVORPC_E_PROXY_AUTH:
        text = at + " asks for authentication that could not be given";
        break;
      case TARVORPC_E_REPLY_UNSIGNED:
        text = "the reply from " + at + " was refused: " + call.reasons.reply_refused;
        break;
      default:
        text = "the call failed with result " + std::to_string(result);
        break;
    }
  }
  if ((result == TARVORPC_E_HELLO_BAD_HTTP || result == TARVORPC_E_REPLY_BAD_HTTP) &&
      !call.reasons.bad_answer_start.empty()) {
    text += "; it began " + Quoted(call.reasons.bad_answer_start);
  }
  if (result == TARVORPC_E_REPLY_TIMEOUT && resends > 0) {
    text += " (the request was sent " + std::to_string(resends + 1) + " times)";
  }
  if (AboutAnAnswer(result) && !call.reasons.last_unusable.empty()) {
    text += "; the last answer was " + call.reasons.last_unusable;
  }
  if (AboutAnAnswer(result) && !call.reasons.echo_refused.empty()) {
    text += "; the hello's answer was not used: " + call.reasons.echo_refused;
  }
  if ((result == TARVORPC_E_CONNECT || result == TARVORPC_E_CONNECT_TIMEOUT) &&
      !call.reasons.lookup_note.empty()) {
    text += "; " + call.reasons.lookup_note;
  }
  if (!call.reasons.route_failures.empty()) text += "; before: " + call.reasons.route_failures;
  return text;
}

}  // namespace tarvo
