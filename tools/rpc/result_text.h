// What each result code of the library means, and what to try when a call fails with
// it, in words for the tool's messages.
#ifndef TARVO_TOOLS_RPC_RESULT_TEXT_H_
#define TARVO_TOOLS_RPC_RESULT_TEXT_H_

#include <cstdint>
#include <string>

namespace tarvo::tools {

// A short sentence for `code`; "unknown result code" for a value the library
// does not define.
const char* ResultCodeMeaning(std::int32_t code);

// What to check or try after a call failed with `code`: its usual causes, in one short
// sentence. Null for 0, for 16 (never returned) and for a value the library does not
// define.
const char* ResultCodeHint(std::int32_t code);

// The same, told by what the library's reason for the failure (`detail`, possibly
// empty) shows when it names a cause the code alone does not: a port in the server
// text (1), a proxy that refused or never answered (3, 4, 8), this machine's
// authentication package that ran out of time or failed (6, 12, 19), a captive
// portal's or proxy's own page or an HTTP server that is not the service (7 to 18),
// answers of status 100 only (8, 15), a signature that does not verify (20).
const char* ResultCodeHint(std::int32_t code, const std::string& detail);

// What a nonzero status of a reply means when tarvo-service gives it (the statuses
// of tools/service/responder.h), else "a status of the service's own".
const char* ServiceStatusMeaning(std::uint32_t status);

}  // namespace tarvo::tools

#endif  // TARVO_TOOLS_RPC_RESULT_TEXT_H_
