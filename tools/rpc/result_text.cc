#include "tools/rpc/result_text.h"

#include "include/tarvorpc.h"

namespace tarvo::tools {

const char* ResultCodeMeaning(std::int32_t code) {
  switch (code) {
    case TARVORPC_OK:
      return "the call completed";
    case TARVORPC_E_NO_ADDRESS:
      return "the server name gives no usable address";
    case TARVORPC_E_NO_SOCKET:
      return "no socket could be created";
    case TARVORPC_E_CONNECT:
      return "the connection attempt failed";
    case TARVORPC_E_CONNECT_TIMEOUT:
      return "the connection was not made in time";
    case TARVORPC_E_HELLO_SEND:
      return "sending the hello request failed";
    case TARVORPC_E_HELLO_SEND_TIMEOUT:
      return "the time limit ran out sending the hello request";
    case TARVORPC_E_HELLO_REFUSED:
      return "the service refused the hello request, or its answer grew too "
             "large";
    case TARVORPC_E_HELLO_TIMEOUT:
      return "no answer to the hello request within the time limit";
    case TARVORPC_E_HELLO_CLOSED:
      return "the connection closed while waiting for the hello's answer";
    case TARVORPC_E_HELLO_BAD_HTTP:
      return "the hello's answer was not valid HTTP";
    case TARVORPC_E_REQUEST_SEND:
      return "sending the request failed";
    case TARVORPC_E_REQUEST_SEND_TIMEOUT:
      return "the time limit ran out sending the request";
    case TARVORPC_E_REQUEST_TOO_LARGE:
      return "the request is too large to send";
    case TARVORPC_E_REPLY_CLOSED:
      return "the connection closed while waiting for the reply";
    case TARVORPC_E_REPLY_TIMEOUT:
      return "no reply within the time limit";
    case TARVORPC_E_REPLY_BAD_HTTP:
      return "the reply was not valid HTTP";
    case TARVORPC_E_REPLY_TOO_LARGE:
      return "the reply grew too large without completing";
    case TARVORPC_E_INVALID_ARGUMENT:
      return "invalid argument or kind; nothing was sent";
    case TARVORPC_E_BUFFER_TOO_SMALL:
      return "the reply text does not fit the buffer";
    case TARVORPC_E_INTERNAL:
      return "internal failure in the library";
    default:
      return "unknown result code";
  }
}

}  // namespace tarvo::tools
