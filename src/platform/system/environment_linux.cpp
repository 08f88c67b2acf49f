/*
 * Reads one environment variable and returns a copy of its text.
 */
#include "platform/system/environment.h"

#include <cstdlib>

namespace ubo::platform {

std::optional<std::string> env_var(std::string_view name) {
  // getenv needs a terminating NUL, which a string_view does not promise.
  const char* value = std::getenv(std::string(name).c_str());
  if (!value) return std::nullopt;
  return std::string(value);
}

}  // namespace ubo::platform
