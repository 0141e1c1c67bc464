#include "tools/rpc/machine_id_command.h"

#include <string>

#include "identity/identity_store.h"
#include "identity/machine_id.h"
#include "tools/rpc/host_os.h"

namespace tarvo::tools {

bool PrintMachineId(std::FILE* out) {
  if (GetMachineIdText() == 0) {
    std::fprintf(stderr, "tarvo-rpc: no machine identifier could be made\n");
    return false;
  }
  std::fprintf(out, "machine id: %.32s\n", MachineIdText);
  // The identifier is kept in the common folder when it can be written there,
  // else in the user's own one; show the one that holds it.
  const std::wstring common = GetStorePath(false);
  const std::wstring per_user = GetStorePath(true);
  if (!common.empty() && FileExists(common)) {
    std::fprintf(out, "store file: %s\n", DisplayPath(common).c_str());
  } else if (!per_user.empty() && FileExists(per_user)) {
    std::fprintf(out, "store file: %s\n", DisplayPath(per_user).c_str());
  } else {
    std::fprintf(out, "store file: none (it could not be written)\n");
  }
  return true;
}

}  // namespace tarvo::tools
