// tarvo-rpc's --json answers: one JSON object per answer, on one line, for scripts.
//   addr, answered:  {"library_code":0,"kind":2,"number":5,"address":"http://..."}
//                    (kinds 8 to 10 give "text", kinds 1 and 7 neither; an empty
//                    "address" means the service has none, or, with "status", that
//                    it refused the request with that status)
//   call, per reply: {"command":5,"status":0,"body_type":7,"length":3,"body":"00ff10"}
//   a failed call:   {"library_code":3,"error":"the connection attempt failed",
//                    "detail":"connect to ... failed ...", ...}
//   each of them ends with the way the call went: "route":"proxy 10.0.0.1:3128",
//                    "route_source":"http_proxy", and "signed":true when the reply
//                    was signed by the service and verified by the library (only a
//                    library built with a reply verify key checks), else false
//                    ("detail" is the library's reason, when it gives one; addr adds
//                    its kind and number or text)
//   an error of the tool itself (the command line, loading the library):
//                    {"exit_code":2,"error":"kind 3 needs a NUMBER ..."}
//   machine-id:      {"machine_id":"0123...","store_file":"/var/lib/..."} (null when
//                    the identifier could not be written)
// "library_code" is the library's result code (0: the call completed), never the
// catalog's "result".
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
// `status`, the service's status for the request, is left out when 0.
std::string AddrJson(const AddrQuery& query, std::int32_t result, const std::uint8_t* address,
                     std::uint32_t size, const std::string& detail, std::uint32_t status = 0);

// One reply of call; the body as hexadecimal digits.
std::string ReplyJson(std::uint32_t command, std::uint32_t status, std::uint32_t body_type,
                      const std::string& body);

// A call that failed with `result`, and no query to name; `detail` as for AddrJson.
std::string FailureJson(std::int32_t result, const std::string& detail);

// An error of the tool that ends it with `exit_code`, said in `message`.
std::string ToolErrorJson(int exit_code, const std::string& message);

// machine-id's answer; `store_file` empty: null.
std::string MachineIdJson(const std::string& machine_id, const std::string& store_file);

// `object_line` (one of the objects above) with the way the call went added:
// "route" ("direct" or "proxy HOST:PORT") and "route_source" (what chose it: "default",
// "setting", "http_proxy", "no_proxy", the system's settings, ...). Unchanged when
// `route` is empty (a library without a trace says nothing of it).
std::string WithRoute(const std::string& object_line, const std::string& route,
                      const std::string& source);

// `object_line` with "signed": `verified`. Unchanged when it is not an object.
std::string WithSigned(const std::string& object_line, bool verified);

}  // namespace tarvo::tools

#endif  // TARVO_TOOLS_RPC_JSON_OUTPUT_H_
