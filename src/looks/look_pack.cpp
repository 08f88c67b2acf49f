/*
 * Ties the look pack's manifest and summary structs to their JSON keys and derives the names that
 * a pack carries. read_manifest and write_manifest both rest on the Manifest record, so a key
 * changed there changes what is read and what is written together. Nothing here touches files or
 * keeps state beyond the two records, each built on first use.
 */
#include "looks/look_pack.h"

#include <algorithm>

#include "base/digest.h"

namespace ubo::looks {

const json::Record<Manifest>& json_record(const Manifest*) {
  static const auto record =
      json::Record<Manifest>("Manifest")
          .required("format", &Manifest::format)
          .required("appearanceId", &Manifest::appearance_id)
          .defaulted("displayName", &Manifest::display_name)
          .defaulted("exportedAt", &Manifest::exported_at)
          .defaulted("games", &Manifest::games)
          .optional("importedAt", &Manifest::imported_at, json::Absent::omit);
  return record;
}

const json::Record<LookSummary>& json_record(const LookSummary*) {
  static const auto record = json::Record<LookSummary>("LookSummary")
                                 .required("appearanceId", &LookSummary::appearance_id)
                                 .required("displayName", &LookSummary::display_name)
                                 .required("games", &LookSummary::games)
                                 .required("importedAt", &LookSummary::imported_at);
  return record;
}

std::string appearance_id(std::string_view persona_id) {
  return base::sha1_hex(persona_id).substr(0, 10);
}

Result<Manifest> read_manifest(std::string_view bytes) {
  return json::decode_text<Manifest>(bytes);
}

std::string write_manifest(const Manifest& manifest) { return json::encode_pretty(manifest); }

std::vector<std::string> look_games(std::span<const LookSlot> rows) {
  std::vector<std::string> out;
  // The linear search keeps the order of first appearance: rows for minecraft, minecraft and
  // terraria give two names, minecraft and terraria.
  for (const auto& row : rows)
    if (std::find(out.begin(), out.end(), row.game) == out.end()) out.emplace_back(row.game);
  return out;
}

}  // namespace ubo::looks
