// Whether the build runs under a sanitizer, and whether that is ThreadSanitizer, for the few
// tests whose time or memory limits the sanitizer's slowdown or allocator outgrows.
#pragma once

#include <string_view>

namespace ubo::testing {

#if defined(UBO_SANITIZED)
inline constexpr bool sanitized = true;
inline constexpr bool thread_sanitized = std::string_view(UBO_SANITIZED) == "thread";
#else
inline constexpr bool sanitized = false;
inline constexpr bool thread_sanitized = false;
#endif

}  // namespace ubo::testing
