/*
 * Reads back, for detection, the version marker and the file metadata of a deployed mod, giving
 * none or false when they cannot be had.
 */
#include "games/deployed_mods.h"

#include "base/fs.h"
#include "base/text.h"

namespace ubo::games {

std::optional<std::string> read_version_marker(const Folder& marker) {
  auto text = base::read_regular_file_if_exists(marker);
  if (!text || !*text || !base::is_valid_utf8(**text)) return std::nullopt;
  std::string_view version = base::trim_unicode(**text);
  if (version.empty()) return std::nullopt;
  return std::string(version);
}

bool read_installed_file_facts(const Folder& file, DetectResult& result) {
  auto facts = base::entry_facts(file, base::Follow::links);
  if (!facts) return false;
  result.installed_mod_size = facts->size;
  // The field is unsigned, so a time of -1 would turn into 18446744073709551615; times before the
  // epoch are left out instead.
  if (const std::int64_t seconds = facts->modified_seconds(); seconds >= 0)
    result.installed_mod_time = static_cast<std::uint64_t>(seconds);
  return true;
}

}  // namespace ubo::games
