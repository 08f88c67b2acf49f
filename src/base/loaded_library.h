// Shared libraries that the program is not linked against, loaded by file name on the first
// use of one of their functions, so that a start which needs none of them never maps them.
// The program's own definitions of those functions (base/libcrypto_linux.cpp,
// base/libarchive_linux.cpp) pass each call on to the library.
#pragma once

namespace ubo::base {

// The library `name`, its symbols kept to itself; null, with a line on standard error, when
// it cannot be loaded. Each call loads (or finds loaded) the library again: keep the handle.
void* load_library(const char* name);

// The address of `symbol` in `library`; null without either.
void* library_symbol(void* library, const char* symbol);

}  // namespace ubo::base
