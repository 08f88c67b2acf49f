// Shared libraries loaded while the program runs, for a dependency that only a few commands
// need: a start then spends no time finding, mapping and relocating it and what it pulls in.
// A library once loaded stays for the life of the process.
#pragma once

#include <string>

#include "base/result.h"

namespace ubo::platform {

class SharedLibrary {
 public:
  // Loads the library `name`, found where the system looks for libraries, with every symbol
  // bound now; the error is the system loader's message.
  static Result<SharedLibrary> load(const std::string& name);

  // The address of the function or data `symbol`; null when the library has none.
  void* find(const char* symbol) const;

 private:
  explicit SharedLibrary(void* handle) : handle_(handle) {}
  void* handle_ = nullptr;
};

}  // namespace ubo::platform
