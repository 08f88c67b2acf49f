// What detection reads of a mod that an install deployed: the version marker written beside
// it, and the size and modification time of its main file.
#pragma once

#include <optional>
#include <string>

#include "games/results.h"
#include "games/steam.h"

namespace ubo::games {

// The marker's text with white space trimmed at both ends; none when it is no readable
// regular file, is not UTF-8 or is blank.
std::optional<std::string> read_version_marker(const Folder& marker);

// Sets installed_mod_size and installed_mod_time (a time before the epoch stays null) from
// the file's metadata, links followed; false, with nothing set, when there is none.
bool read_installed_file_facts(const Folder& file, DetectResult& result);

}  // namespace ubo::games
