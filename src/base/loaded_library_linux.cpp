/*
 * Wraps dlopen and dlsym, with each library's undefined symbols resolved at load time, so a
 * missing one fails the load.
 */
#include "base/loaded_library.h"

#include <dlfcn.h>

#include <cstdio>

namespace ubo::base {

void* load_library(const char* name) {
  void* handle = ::dlopen(name, RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) std::fprintf(stderr, "cannot load %s: %s\n", name, ::dlerror());
  return handle;
}

void* library_symbol(void* library, const char* symbol) {
  return library ? ::dlsym(library, symbol) : nullptr;
}

}  // namespace ubo::base
