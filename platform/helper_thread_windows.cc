#include "platform/helper_thread.h"

#define WIN32_LEAN_AND_MEAN
#ifndef NOMINMAX  // the C++ headers above may have set it already
#define NOMINMAX
#endif
#include <windows.h>

#include <utility>

namespace tarvo::platform {

bool StartHelperThread(std::function<void()> work, std::thread* thread) {
  try {
    *thread = std::thread(std::move(work));
  } catch (...) {
    return false;
  }
  return true;
}

void PinThisLibrary() {
  HMODULE module = nullptr;
  GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_PIN,
                     reinterpret_cast<LPCWSTR>(&PinThisLibrary), &module);
}

}  // namespace tarvo::platform
