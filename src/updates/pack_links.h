// The per-game content packs: the packs of the table of games (manifest/games.h) and the
// parts of the resource folder each owns, the check of a pack location sent by a page, the checks
// that a decoded manifest of any channel keeps every path, root and digest safe, and the path rules
// they share.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "updates/records.h"

namespace ubo::updates {

struct ContentManifest;

struct KnownPack {
  std::string_view game;
  std::vector<std::string_view> roots;  // "/"-separated; a root ending in "/" is a folder
};

// The games with a pack, in the table's order.
const std::vector<KnownPack>& known_packs();
// Whether the game names a pack of the table (exact bytes).
bool is_known_pack(std::string_view game);

// No '\' or control character anywhere, and split at '/' every segment a name that Windows
// keeps as it stands (base::is_windows_safe_segment: not empty, no ':', not "." or "..", no
// trailing dot or space, no device name).
bool is_safe_manifest_path(std::string_view path);

// A folder root (ending in "/") covers every path that begins with it, a file root only the
// path equal to it; ASCII letters compared without regard to case, other bytes exactly.
bool path_under_root(std::string_view root, std::string_view path);

// The first managed root, in order, that no pack root covers; the first one when there are
// no pack roots; none when all are covered.
std::optional<std::string> first_root_outside(std::span<const std::string> managed_roots,
                                              std::span<const std::string_view> pack_roots);

// The pack location a page sent: a known game, exactly the packs base of that game, a query
// without '/', '?', '#' or space. The first form checks against this build's update host;
// the second against the packs base given (tests).
Result<PackLink> validate_pack_link(std::string_view game, std::string_view base,
                                    std::string_view query);
Result<PackLink> validate_pack_link(std::string_view game, std::string_view base,
                                    std::string_view query, std::string_view packs_base);

// The manifest's paths, roots and digests are safe for the channel, and no path or root is,
// lies in or holds a folder of the user's data (the core's, each game's: manifest/games.h) in
// any spelling Windows takes for it (letter case, a short 8.3 name); for a pack, it is the
// pack's own manifest and stays inside the pack's roots; the content channel refuses a
// manifest that names a game, and no two files are one file on Windows ("{channel} manifest
// lists {} and {}, which are one file on Windows", for a pack "pack {} lists ..."). A refused
// path holding a control character is named as a JSON string ("\u0000x").
Status validate_pack_manifest(const ContentManifest& manifest, const SyncChannel& channel);

}  // namespace ubo::updates
