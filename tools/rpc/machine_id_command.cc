#include "tools/rpc/machine_id_command.h"

#include <cstring>
#include <string>

#include "identity/identity_store.h"
#include "identity/machine_id.h"
#include "tools/rpc/host_os.h"
#include "tools/rpc/json_output.h"

namespace tarvo::tools {

bool PrintMachineId(std::FILE* out, bool json) {
  if (GetMachineIdText() == 0) {
    static constexpr char kNone[] = "no machine identifier could be made";
    std::fprintf(stderr, "tarvo-rpc: %s\n", kNone);
    if (json) std::fprintf(out, "%s\n", ToolErrorJson(5, kNone).c_str());
    return false;
  }
  const std::string id(MachineIdText, strnlen(MachineIdText, 32));
  // The identifier is kept in the common folder when it can be written there,
  // else in the user's own one; show the one that holds it.
  const std::wstring common = GetStorePath(false);
  const std::wstring per_user = GetStorePath(true);
  std::string store;
  if (!common.empty() && FileExists(common)) {
    store = DisplayPath(common);
  } else if (!per_user.empty() && FileExists(per_user)) {
    store = DisplayPath(per_user);
  }
  if (json) {
    std::fprintf(out, "%s\n", MachineIdJson(id, store).c_str());
    return true;
  }
  std::fprintf(out, "machine id: %s\n", id.c_str());
  std::fprintf(out, "store file: %s\n",
               store.empty() ? "none (it could not be written)" : store.c_str());
  return true;
}

}  // namespace tarvo::tools
