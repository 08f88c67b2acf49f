// The version ranges that a NeoForge mod jar declares for its dependencies on "minecraft"
// and "neoforge", read with a line scanner from META-INF/neoforge.mods.toml inside the jar
// (no TOML parser: only `modId = "..."` and `versionRange = "..."` lines within the blocks
// that double-bracket headers open).
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace ubo::games::minecraft {

inline constexpr std::string_view neoforge_mods_toml = "META-INF/neoforge.mods.toml";

struct DependencyRanges {
  std::optional<std::string> minecraft;
  std::optional<std::string> neoforge;
};

// The first versionRange after a `modId = "<id>"` line in the same block, or none.
std::optional<std::string> dependency_range(std::string_view toml, std::string_view id);

// Both ranges of the jar. A jar that is no regular file, no zip archive, or has no readable
// UTF-8 neoforge.mods.toml gives none for both after the line
// "[join] no neoforge.mods.toml in {jar}" on standard error.
DependencyRanges read_neoforge_dependency_ranges(const std::filesystem::path& jar);

}  // namespace ubo::games::minecraft
