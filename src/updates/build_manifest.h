// The build manifest compiled into the program: a JSON text written when the program is
// built, naming the moment of that build ("builtAtUtc"). Content manifests older than the
// build are no update (versions.h, predates_build).
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace ubo::updates {

// The JSON text itself (generated at build time by cmake/build_manifest.cmake).
std::string_view build_manifest_json();

// The "builtAtUtc" text of a build manifest, or none when the JSON does not parse or the
// member is not a text.
std::optional<std::string> built_at_of(std::string_view manifest_json);

// built_at_of(build_manifest_json()), read once on first use and kept for the run.
const std::optional<std::string>& build_time_utc();

}  // namespace ubo::updates
