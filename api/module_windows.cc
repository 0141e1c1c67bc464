// The DLL's entry point and its load-time start-up.
#define WIN32_LEAN_AND_MEAN
#define NOMINMAX
#include <windows.h>

#include <google/protobuf/message_lite.h>

#include "rpc/socket.h"

namespace {

// Winsock is started while the DLL loads, before any export can run; its clean-up
// runs when the DLL unloads.
const bool kWinsockStarted = (tarvo::StartWinsock(), true);

}  // namespace

extern "C" BOOL WINAPI DllMain(HINSTANCE /*instance*/, DWORD reason, LPVOID /*reserved*/) {
  if (reason == DLL_PROCESS_DETACH) {
    // Frees the runtime's default messages and lock before the static clean-up.
    google::protobuf::ShutdownProtobufLibrary();
  }
  (void)kWinsockStarted;
  return TRUE;
}
