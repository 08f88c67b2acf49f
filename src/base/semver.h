// Version texts of the form MAJOR.MINOR.PATCH[-pre][+build], as the application record
// and the update manifests write them.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/result.h"

namespace ubo::base {

struct SemVer {
  std::uint64_t major = 0;
  std::uint64_t minor = 0;
  std::uint64_t patch = 0;
  std::string pre;    // pre-release identifiers after "-", empty when none
  std::string build;  // build identifiers after "+", empty when none
  bool operator==(const SemVer&) const = default;
};

// MAJOR.MINOR.PATCH[-pre][+build], numbers without leading zeros.
Result<SemVer> parse_semver(std::string_view text);

}  // namespace ubo::base
