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
    case TARVORPC_E_PROXY_AUTH:
      return "the proxy asks for authentication that could not be given";
    case TARVORPC_E_REPLY_UNSIGNED:
      return "the reply was not signed for this request by the service's key";
    case TARVORPC_E_CANCELLED:
      return "the call was cancelled before it ended";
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

const char* ServiceStatusMeaning(std::uint32_t status) {
  switch (status) {
    case 1:
      return "the request's body is not an envelope";
    case 2:
      return "the body of command 8 is not a download-address request";
    case 3:
      return "the service cannot decipher the request: the library and the service were "
             "built with different envelope keys";
    case 100:
      return "the echo text is unknown or stale (the library says hello again itself)";
    default:
      return "a status of the service's own";
  }
}

const char* ResultCodeHint(std::int32_t code) {
  switch (code) {
    case TARVORPC_E_NO_ADDRESS:
      return "check that the name resolves to an IPv4 or IPv6 address other than 0.0.0.0 "
             "or :: within the time limit (getent ahosts NAME, or nslookup NAME), that an "
             "IPv6 address is well formed, and that it holds no blank or control character";
    case TARVORPC_E_NO_SOCKET:
      return "the process or the system has run out of sockets or file descriptors (see "
             "ulimit -n)";
    case TARVORPC_E_CONNECT:
      return "check that the service is running and listens on port 80 of that address, "
             "that the address is reachable, and that no firewall rejects the connection";
    case TARVORPC_E_CONNECT_TIMEOUT:
      return "nothing answered the connection attempt: a firewall may drop it, the "
             "address may be wrong or unreachable, or the time limit is too short";
    case TARVORPC_E_HELLO_SEND:
    case TARVORPC_E_REQUEST_SEND:
      return "the connection broke while sending: the service, or a firewall or proxy on "
             "the way, reset it; check the service's log, try -v";
    case TARVORPC_E_HELLO_SEND_TIMEOUT:
    case TARVORPC_E_REQUEST_SEND_TIMEOUT:
      return "the other side stopped reading: a stalled service or network, or a slow "
             "link for a large body; try a longer --time-limit-ms";
    case TARVORPC_E_HELLO_REFUSED:
      return "the service turned the hello away, or something that is not the service "
             "sent an answer without end; check the service's log, try -v";
    case TARVORPC_E_HELLO_TIMEOUT:
    case TARVORPC_E_REPLY_TIMEOUT:
      return "the service is overloaded or stalled, or a proxy or captive portal is in "
             "the way (try -v: its answers show with their status line), or the time limit "
             "is too short";
    case TARVORPC_E_HELLO_CLOSED:
    case TARVORPC_E_REPLY_CLOSED:
      return "the service or a middlebox (proxy, firewall) closed the connection; check "
             "the service's log, which says why it closes one";
    case TARVORPC_E_HELLO_BAD_HTTP:
    case TARVORPC_E_REPLY_BAD_HTTP:
      return "something that is not the service answers on port 80 (another server, a "
             "proxy or a captive portal); try -v to see what answered";
    case TARVORPC_E_REQUEST_TOO_LARGE:
      return "the request must fit in one packet of 2098652 bytes with its head: send a "
             "smaller body or a shorter text";
    case TARVORPC_E_REPLY_TOO_LARGE:
      return "something that is not the service sent an answer without end (another "
             "server or a proxy on port 80); try -v";
    case TARVORPC_E_PROXY_AUTH:
      return "give the proxy's user and password (--proxy http://USER:PASSWORD@HOST:PORT, "
             "percent-encoded), check them, or on Windows log on as a user the proxy "
             "knows; try -v to see what the proxy asks for";
    case TARVORPC_E_REPLY_UNSIGNED:
      return "the service does not sign its replies, signs with another key than the "
             "library's or for another server text, or something on the way changed or "
             "replayed the reply: do not trust this network path; check the service's "
             "--signing-key-file and --signed-server";
    case TARVORPC_E_CANCELLED:
      return "the call was stopped on request (Ctrl-C) before it ended, and nothing of its "
             "answer was kept: run it again to have one";
    case TARVORPC_E_INVALID_ARGUMENT:
      return "the library refused the kind, the text or the buffer; check them against "
             "--help";
    case TARVORPC_E_BUFFER_TOO_SMALL:
      return "the address kept growing between attempts; try again, or a larger "
             "--buffer-size";
    case TARVORPC_E_INTERNAL:
      return "the library ran out of memory; try again, and report it with the -v output "
             "if it repeats";
    default:
      return nullptr;
  }
}

const char* ResultCodeHint(std::int32_t code, const std::string& detail) {
  const auto shows = [&detail](const char* words) {
    return detail.find(words) != std::string::npos;
  };
  if (code == TARVORPC_E_NO_ADDRESS && shows(" holds a port")) {
    return "give the server text without its port: the library always calls port 80 of "
           "the service (a service on another port needs a reverse proxy on port 80 in "
           "front of it)";
  }
  // The proxy itself, not the service behind it, refused or never answered.
  if ((code == TARVORPC_E_CONNECT || code == TARVORPC_E_CONNECT_TIMEOUT) &&
      shows("connect to the proxy ")) {
    return "the proxy did not take the connection (the detail names its address and where "
           "that setting came from): check that the proxy runs and listens on that port and "
           "that the setting is still right, or call without it (--no-proxy)";
  }
  if (code == TARVORPC_E_HELLO_TIMEOUT && shows(" from the proxy ")) {
    return "the proxy took the connection but never answered (the detail names its address "
           "and where that setting came from): check the proxy and its log, or that the "
           "setting is still right";
  }
  // The time or the failure was this machine's, inside its authentication package.
  if ((code == TARVORPC_E_HELLO_SEND_TIMEOUT || code == TARVORPC_E_REQUEST_SEND_TIMEOUT) &&
      shows(" package (SSPI) was making the token")) {
    return "the time went into this machine's authentication package, not the proxy: "
           "Negotiate waits for the domain's Kerberos servers, so check that the name "
           "server can find them, give credentials without a domain (NTLM is then tried "
           "first), or give a longer --time-limit-ms";
  }
  if (code == TARVORPC_E_PROXY_AUTH && shows("failed here, in this system's")) {
    return "this machine's authentication package could not answer the proxy (the detail "
           "names the scheme): check the user, domain and password given, or that the user "
           "logged on can use that scheme; a proxy that also offers Basic gets the "
           "credentials that way";
  }
  if (code >= TARVORPC_E_HELLO_REFUSED && code <= TARVORPC_E_REPLY_TOO_LARGE &&
      shows("the page of a captive portal or a proxy")) {
    return "a captive portal or a proxy answered with a page of its own in the service's "
           "place (the detail quotes its status line and where it sends you): log on to the "
           "network (open that address in a browser), or call through the proxy the network "
           "wants (--proxy); try -v";
  }
  if (code >= TARVORPC_E_HELLO_REFUSED && code <= TARVORPC_E_REPLY_TOO_LARGE &&
      shows("an answer that is not a reply packet")) {
    return "an HTTP server that is not this service answers on port 80 of that address "
           "(the detail quotes its status line): check the server text, and what listens "
           "there (curl -v http://ADDRESS/)";
  }
  if ((code == TARVORPC_E_HELLO_TIMEOUT || code == TARVORPC_E_REPLY_TIMEOUT) &&
      shows("the last answer was status 100")) {
    return "the service kept refusing the echo text it had handed out: instances behind a "
           "balancer that spreads each request need one shared --echo-key-file (or balance "
           "by client address), and their clocks must agree; try -v";
  }
  if (code == TARVORPC_E_REPLY_UNSIGNED && shows("does not verify")) {
    return "the signature covers the server text the host calls: behind a reverse proxy or "
           "under another name, give tarvo-service --signed-server with that name; else "
           "the service signs with another key than the library's (--signing-key-file), "
           "or something on the way changed or replayed the reply";
  }
  return ResultCodeHint(code);
}

}  // namespace tarvo::tools
