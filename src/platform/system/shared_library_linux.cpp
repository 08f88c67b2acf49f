#include "platform/system/shared_library.h"

#include <dlfcn.h>

namespace ubo::platform {

Result<SharedLibrary> SharedLibrary::load(const std::string& name) {
  // Local binding: the library's symbols serve the calls through find(), never the lookups of
  // the program or of libraries loaded later.
  void* handle = ::dlopen(name.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!handle) {
    const char* message = ::dlerror();
    return fail("{}", message ? message : name + ": cannot be loaded");
  }
  return SharedLibrary(handle);
}

void* SharedLibrary::find(const char* symbol) const { return ::dlsym(handle_, symbol); }

}  // namespace ubo::platform
