/*
 * Turns a type's mangled name into readable text.
 */
#include "platform/framework/state_registry.h"

#include <cxxabi.h>

#include <cstdlib>

namespace ubo::platform {

std::string type_name_of(const std::type_info& type) {
  int status = 0;
  char* name = abi::__cxa_demangle(type.name(), nullptr, nullptr, &status);
  std::string out = status == 0 && name ? name : type.name();
  // The demangler allocates with malloc; free accepts null after failure.
  std::free(name);
  return out;
}

}  // namespace ubo::platform
