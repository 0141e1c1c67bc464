// The DLL's entry point. Winsock is started while the DLL loads, before any export can
// run and before anything else of the library is made (winsock_start_windows.cc).
#define WIN32_LEAN_AND_MEAN
#define NOMINMAX
#include <google/protobuf/message_lite.h>
#include <windows.h>

#include "platform/helper_thread.h"

extern "C" BOOL WINAPI DllMain(HINSTANCE /*instance*/, DWORD reason, LPVOID /*reserved*/) {
  if (reason == DLL_PROCESS_ATTACH) {
    // The first load keeps the DLL until the process ends; FreeLibrary then only drops
    // the host's reference. The statically linked threads run-time takes a TLS index
    // at every load and never gives it back, so a host that loads and unloads the DLL
    // in a loop would run out of indexes and be aborted after about a thousand cycles;
    // a call still running on another thread would also lose its code under it.
    tarvo::platform::PinThisLibrary();
  } else if (reason == DLL_PROCESS_DETACH) {
    // Frees the runtime's default messages and lock before the static clean-up.
    google::protobuf::ShutdownProtobufLibrary();
  }
  return TRUE;
}
