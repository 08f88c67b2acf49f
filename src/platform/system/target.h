// The build target as the launcher names it: its system, its processor architecture and the
// target triple that the shipped executables' long file names carry.
#pragma once

#include <string_view>

namespace ubo::platform {

inline constexpr std::string_view target_os = "linux";
#if defined(__x86_64__)
inline constexpr std::string_view target_arch = "x86_64";
inline constexpr std::string_view target_triple = "x86_64-unknown-linux-gnu";
#elif defined(__aarch64__)
inline constexpr std::string_view target_arch = "aarch64";
inline constexpr std::string_view target_triple = "aarch64-unknown-linux-gnu";
#else
#error "the launcher knows no name for this architecture"
#endif

}  // namespace ubo::platform
