/*
 * Publishes its probe's load-time Winsock result through a flag the test reads.
 */
#include "tests/startup_probe_windows.h"

namespace tarvo::testing {

bool winsock_at_first_probe = false;
const StartupProbe first_probe("probe linked first", &winsock_at_first_probe);

}  // namespace tarvo::testing
