// The launcher's own environment variables.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace ubo::platform {

// The variable's value (empty when it is set to nothing), or none when it is not set.
std::optional<std::string> env_var(std::string_view name);

}  // namespace ubo::platform
