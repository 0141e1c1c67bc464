/*
 * Keeps its probe's load-time result in a constant-initialized flag, so no later initialization
 * overwrites it.
 */
#include "tests/startup_probe_windows.h"

namespace tarvo::testing {

bool winsock_at_last_probe = false;
const StartupProbe last_probe("probe linked last", &winsock_at_last_probe);

}  // namespace tarvo::testing
