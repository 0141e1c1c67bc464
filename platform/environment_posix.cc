#include <cstdlib>

#include "platform/environment.h"

namespace tarvo::platform {

bool EnvironmentValue(const char* name, std::string* value) {
  const char* text = ::secure_getenv(name);
  if (text == nullptr) return false;
  *value = text;
  return true;
}

}  // namespace tarvo::platform
