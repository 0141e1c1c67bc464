// tarvo-rpc's --json answers: one JSON object per answer, on one line, for scripts.
//   addr, answered:  {"result":0,"kind":2,"number":5,"address":"http://..."}
//                    (kinds 8 to 10 give "text", kinds 1 and 7 neither; an empty
//                    "address" means the service has none)
//   call, per reply: {"command":5,"status":0,"body_type":7,"length":3,"body":"00ff10"}
//   a failed call:   {"result":3,"error":"the connection attempt failed",
//                    "detail":"connect to ... failed ...", ...}
//   each of them ends with the way the call went: "route":"proxy 10.0.0.1:3128",
//                    "route_source":"http_proxy"
//                    ("detail" is the library's reason, when it gives one; addr adds
//                    its kind and number or text)
// Texts from the service are bytes: those that are not UTF-8 appear as U+FFFD, and
// control characters are escaped, so every line is valid JSON.
#ifndef TARVO_TOOLS_RPC_JSON_OUTPUT_H_
#define TARVO_TOOLS_RPC_JSON_OUTPUT_H_

#include <cstdint>
#include <string>

namespace tarvo::tools {

// What addr asked for: `value` is the NUMBER (kinds 2 to 6) or TEXT (8 to 10) as
// given, unused for kinds 1 and 7.
struct AddrQuery {
  int kind;
  std::uint32_t number;
  const std::string& value;
};

// The answer of addr: `result` is the library's result code; `address` (`size`
// bytes) is the reply text and is left out of the object when `result` is not 0.
// `detail` is the library's reason for a failure; left out when empty or on success.
std::string AddrJson(const AddrQuery& query, std::int32_t result, const std::uint8_t* address,
                     std::uint32_t size, const std::string& detail);

// One reply of call; the body as hexadecimal digits.
std::string ReplyJson(std::uint32_t command, std::uint32_t status, std::uint32_t body_type,
                      const std::string& body);

// A call that failed with `result`, and no query to name; `detail` as for AddrJson.
std::string FailureJson(std::int32_t result, const std::string& detail);

// `object_line` (one of the objects above) with the way the call went added:
// "route" ("direct" or "proxy HOST:PORT") and "route_source" (what chose it: "default",
// "setting", "http_proxy", "no_proxy", the system's settings, ...). Unchanged when
// `route` is empty (a library without a trace says nothing of it).
std::string WithRoute(const std::string& object_line, const std::string& route,
                      const std::string& source);

}  // namespace tarvo::tools

#endif  // TARVO_TOOLS_RPC_JSON_OUTPUT_H_
