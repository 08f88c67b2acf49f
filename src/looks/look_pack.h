// The look pack format and the names around it: the look slot table (the pictures a pack
// can carry, as zip entries <game>/<file>), the pack's manifest.json (Manifest, read
// strictly and written pretty in its declared key order), the appearance id that names a
// look in public (the first ten hexadecimal digits of the SHA-1 of the persona id) and
// LookSummary, what the pages get of one friend look.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/json_record.h"
#include "base/result.h"
#include "looks_base/friend_look_files.h"
#include "manifest/games.h"

namespace ubo::looks {

// The pictures a pack can carry, in the order of its entries, by game; a slot's zip entry
// name is its look_entry (game, "/", file).
using LookSlot = manifest::GameSkinSlot;
inline constexpr const auto& look_slots =
    manifest::skin_slots_of<manifest::game::minecraft, manifest::game::terraria,
                            manifest::game::stardew>;

// The largest picture entry a pack may hold (declared uncompressed size).
inline constexpr std::uint64_t max_look_entry_bytes = std::uint64_t{4} << 20;

struct Manifest {
  std::uint32_t format = 0;
  std::string appearance_id;
  std::string display_name;
  std::string exported_at;
  std::vector<std::string> games;
  std::optional<std::string> imported_at;

  bool operator==(const Manifest&) const = default;
};
const json::Record<Manifest>& json_record(const Manifest*);

struct LookSummary {
  std::string appearance_id;
  std::string display_name;
  std::vector<std::string> games;
  std::string imported_at;
};
const json::Record<LookSummary>& json_record(const LookSummary*);

// The ten characters that name the look of `persona_id` (already checked).
std::string appearance_id(std::string_view persona_id);

// One JSON value (an object, or the array of the fields in order), white space around it
// only; unknown keys skipped, a repeated key refused; the JSON reader's message on failure.
Result<Manifest> read_manifest(std::string_view bytes);

// Pretty JSON, two spaces per level, the keys in declared order (importedAt only when
// present), no line break after the closing brace.
std::string write_manifest(const Manifest& manifest);

// The games of the rows, each once, in the order they first appear.
std::vector<std::string> look_games(std::span<const LookSlot> rows);

}  // namespace ubo::looks
