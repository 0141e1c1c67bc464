// The DLL's entry point. Winsock is started while the DLL loads, before any export can
// run and before anything else of the library is made (winsock_start_windows.cc).
#define WIN32_LEAN_AND_MEAN
#define NOMINMAX
#include <windows.h>

#include <google/protobuf/message_lite.h>

extern "C" BOOL WINAPI DllMain(HINSTANCE /*instance*/, DWORD reason, LPVOID /*reserved*/) {
  if (reason == DLL_PROCESS_DETACH) {
    // Frees the runtime's default messages and lock before the static clean-up.
    google::protobuf::ShutdownProtobufLibrary();
  }
  return TRUE;
}
