// Whether the build runs under ThreadSanitizer, for the few tests whose time limits the
// sanitizer's slowdown outgrows.
#pragma once

#include <string_view>

namespace ubo::testing {

#if defined(UBO_SANITIZED)
inline constexpr bool thread_sanitized = std::string_view(UBO_SANITIZED) == "thread";
#else
inline constexpr bool thread_sanitized = false;
#endif

}  // namespace ubo::testing
