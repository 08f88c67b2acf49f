/*
 * Packs a persona's stored skins into a zip and unpacks a friend's zip into the store of friend
 * looks. Export gathers the slot files that exist, has them made PNG and hands them with a fresh
 * manifest to write_pack. Import runs in stages: read_pack collects raw results in archive order,
 * check_pack judges them in a fixed order, and import_look_pack then replaces the stored look and
 * places it. Position i stands for the same slot in look_slots, in the seen flags and in the found
 * results.
 */
#include "looks/look_pack_io.h"

#include <fmt/format.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <variant>

#include "base/fs.h"
#include "base/text.h"
#include "base/time.h"
#include "base/zip.h"
#include "looks/friend_looks.h"
#include "looks/pack_zip.h"
#include "looks_base/friend_look_files.h"
#include "looks_base/skin_files.h"

namespace ubo::looks {

namespace fs = std::filesystem;

const json::Record<LookExportResult>& json_record(const LookExportResult*) {
  static const auto record = json::Record<LookExportResult>("LookExportResult")
                                 .required("appearanceId", &LookExportResult::appearance_id)
                                 .required("games", &LookExportResult::games)
                                 .required("path", &LookExportResult::path);
  return record;
}

const json::Record<LookImportResult>& json_record(const LookImportResult*) {
  static const auto record =
      json::Record<LookImportResult>("LookImportResult")
          .required("look", &LookImportResult::look)
          .required("placed", &LookImportResult::placed)
          .required("missingDir", &LookImportResult::missing_dir)
          .required("replaced", &LookImportResult::replaced)
          .optional("previousName", &LookImportResult::previous_name, json::Absent::omit);
  return record;
}

std::string look_display_name(std::string_view name) {
  constexpr std::size_t max_code_points = 40;
  const std::string_view trimmed = base::trim_unicode(name);
  std::size_t code_points = 0;
  for (std::size_t i = 0; i < trimmed.size(); ++i) {
    // A code point begins at every byte that is not a continuation byte.
    if ((static_cast<unsigned char>(trimmed[i]) & 0xC0) == 0x80) continue;
    // The count is compared before it grows, so the cut comes at the first byte of the 41st code
    // point: 41 ASCII letters return at i = 40 with 40 bytes kept, while exactly 40 run through
    // the loop and stay whole. Cutting at a starting byte keeps a multi-byte character from being
    // split.
    if (code_points++ == max_code_points) return std::string(trimmed.substr(0, i));
  }
  return std::string(trimmed);
}

std::string look_time_now() {
  return base::format_utc_time(base::now_millis(), "%Y-%m-%dT%H:%M:%SZ");
}

// ---------------------------------------------------------------------------------------
// Export.

Result<LookExportResult> export_look_pack(const platform::AppContext& app,
                                          std::string_view persona_id,
                                          std::string_view display_name,
                                          const std::string& dest_path, const PackSteps& steps) {
  // The id becomes a folder name below, so it is checked before a path is built from it.
  UBO_TRY(check_persona_id(persona_id));
  UBO_ASSIGN_OR_RETURN(auto skins, persona_skins_dir(app));
  const fs::path persona = skins / std::string(persona_id);
  std::vector<LookSlot> present;
  std::vector<PackEntry> entries;
  for (const LookSlot& slot : look_slots) {
    fs::path file = persona / std::string(slot.game) / std::string(slot.file);
    if (!base::is_file(file)) continue;
    present.push_back(slot);
    entries.push_back({std::string(slot.look_entry), std::move(file)});
  }
  if (present.empty()) return Error{"no skins uploaded for this persona"};
  // Conversion runs over every source before write_pack is called, so a picture that fails here
  // leaves the destination as it was.
  for (const PackEntry& entry : entries) UBO_TRY(ensure_png_file(entry.source));

  Manifest manifest;
  manifest.format = 1;
  manifest.appearance_id = appearance_id(persona_id);
  manifest.display_name = look_display_name(display_name);
  manifest.exported_at = look_time_now();
  manifest.games = look_games(present);

  UBO_TRY(
      write_pack(fs::path(dest_path), "manifest.json", write_manifest(manifest), entries, steps));
  return LookExportResult{manifest.appearance_id, manifest.games, dest_path};
}

// ---------------------------------------------------------------------------------------
// Import.

namespace {

// What the archive holds under one of the wanted names (the first entry of that name).
struct Absent {};  // no such entry, or one that cannot be opened
struct TooLarge {  // an image that declares more than the limit (not read)
  std::uint64_t size;
};
using Found = std::variant<Absent, TooLarge, Error, std::string>;

constexpr std::size_t slot_count = std::size(look_slots);

// A Found starts as Absent, its first alternative, so a slot that read_pack never fills reads as
// missing without further code.
struct PackContents {
  Found manifest;
  std::array<Found, slot_count> slots;
};

// Whether the entry can be read at all: a file (not a link, folder or device) in the clear.
bool readable(const base::ZipEntry& entry) {
  return entry.kind == base::ZipEntryKind::file && !entry.encrypted;
}

// One walk of the directory: the manifest and the slot entries read as they come, each
// never beyond its limit or its declared size. Nothing is judged yet, so that the checks can
// follow their own order whatever the order of the entries. A directory that fails half way
// ends the walk; what was not met counts as absent.
PackContents read_pack(base::ZipReader& zip) {
  PackContents out;
  bool seen_manifest = false;
  std::array<bool, slot_count> seen{};
  for (;;) {
    auto entry = zip.next();
    if (!entry || !*entry) break;
    const base::ZipEntry& e = **entry;
    if (e.name == "manifest.json") {
      if (seen_manifest) continue;
      // Marked before the entry is tested: when the first manifest.json is encrypted, a later
      // plain one is still passed over and the result stays Absent.
      seen_manifest = true;
      if (!readable(e)) continue;
      // The manifest has no limit of its own in the format; the pictures' limit keeps a
      // manifest that unpacks without end out of memory.
      auto bytes = zip.read_all(max_look_entry_bytes);
      if (bytes)
        out.manifest = std::move(*bytes);
      else
        out.manifest = std::move(bytes).take_error();
      continue;
    }
    for (std::size_t i = 0; i < slot_count; ++i) {
      if (e.name != look_slots[i].look_entry || seen[i]) continue;
      seen[i] = true;
      if (!readable(e)) break;
      // The size is optional, so an entry that declares none goes on to read_all, which gets the
      // same limit. A declared 4194304 bytes passes; 4194305 becomes TooLarge and is not unpacked.
      if (e.size && *e.size > max_look_entry_bytes) {
        out.slots[i] = TooLarge{*e.size};
        break;
      }
      auto bytes = zip.read_all(max_look_entry_bytes);
      if (bytes)
        out.slots[i] = std::move(*bytes);
      else
        out.slots[i] = std::move(bytes).take_error();
      break;
    }
  }
  return out;
}

// The pointer refers into look_slots, a constant table with static storage, so a kept slot can
// outlive the archive and the check.
struct KeptSlot {
  const LookSlot* slot;
  std::string png;
};

// Steps 1 to 9 of an import: the pack read and judged, nothing written.
struct CheckedPack {
  Manifest manifest;
  std::vector<KeptSlot> kept;
};

Result<CheckedPack> check_pack(const std::string& source_path) {
  PackContents contents;
  {
    base::ZipReader zip;
    if (auto opened = zip.open(source_path); !opened)
      return fail("cannot open {}: {}", base::utf8_lossy(source_path), opened.error());
    if (!zip.read_directory()) return Error{"not a look pack (not a zip)"};
    contents = read_pack(zip);
  }
  if (std::holds_alternative<Absent>(contents.manifest))
    return Error{"not a look pack (no manifest.json)"};
  if (auto* error = std::get_if<Error>(&contents.manifest))
    return fail("manifest unreadable: {}", error->message);
  auto manifest = read_manifest(std::get<std::string>(contents.manifest));
  if (!manifest) return fail("manifest unreadable: {}", manifest.error());
  // Formats 0 and 1 go through, 2 and above are refused. The test needs a decoded manifest, so a
  // pack whose manifest does not decode gets the unreadable text instead.
  if (manifest->format >= 2)
    return fail("this pack needs a newer UBO (format {})", manifest->format);
  // The id comes from the pack and names the folder that the import removes and rewrites, so it
  // must pass before import_look_pack joins it to the store path.
  UBO_TRY(check_appearance_id(manifest->appearance_id));
  manifest->display_name = look_display_name(manifest->display_name);

  CheckedPack pack{std::move(*manifest), {}};
  // Slots are judged in table order, and the first bad one refuses the whole pack, even when other
  // pictures are fine; an absent slot is merely left out.
  for (std::size_t i = 0; i < slot_count; ++i) {
    const std::string_view name = look_slots[i].look_entry;
    Found& found = contents.slots[i];
    if (std::holds_alternative<Absent>(found)) continue;
    if (auto* large = std::get_if<TooLarge>(&found))
      return fail("{} is too large ({} bytes)", name, large->size);
    if (auto* error = std::get_if<Error>(&found)) return fail("{}: {}", name, error->message);
    // What is kept for the store is the converted picture, not the bytes found in the zip.
    auto png = convert_to_png(std::move(std::get<std::string>(found)));
    if (!png) return fail("{}: {}", name, png.error());
    pack.kept.push_back({&look_slots[i], std::move(*png)});
  }
  if (pack.kept.empty()) return Error{"the pack has no skins in it"};
  return pack;
}

}  // namespace

Result<LookImportResult> import_look_pack(const platform::AppContext& app,
                                          const games::ShippedMods& mods,
                                          const std::string& source_path,
                                          const LookImportFaults& faults) {
  UBO_ASSIGN_OR_RETURN(auto pack, check_pack(source_path));
  Manifest& manifest = pack.manifest;
  UBO_ASSIGN_OR_RETURN(auto store, friend_looks_dir(app));
  const fs::path look_folder = store / manifest.appearance_id;
  FriendTargetCache cache(app, mods);

  LookImportResult result;
  if (base::is_folder(look_folder)) {
    // The old name has to be read before the folder goes. It is only extra information: a missing
    // or unreadable old manifest leaves previous_name empty and the import goes on.
    if (auto old = base::read_regular_file_if_exists(look_folder / "manifest.json"); old && *old)
      if (auto previous = read_manifest(**old)) result.previous_name = previous->display_name;
    // Removing the whole folder keeps pictures of slots that the new pack lacks from surviving
    // beside the new ones.
    if (auto error = base::remove_tree_error(look_folder, faults.remove))
      return fail("cannot replace the old pack: {}", error.text());
    unplace_friend_look(cache, manifest.appearance_id);
    result.replaced = true;
  }

  std::vector<LookSlot> rows;
  for (const KeptSlot& kept : pack.kept) {
    const fs::path folder = look_folder / std::string(kept.slot->game);
    // A FileError tests true on failure while a Status tests true on success, hence the two
    // opposite forms of check in this loop.
    if (auto error = base::create_folders(folder))
      return fail("cannot create {}: {}", base::path_text(folder), error.text());
    if (auto written = base::replace_file_atomically(folder / std::string(kept.slot->file),
                                                     kept.png, faults.files);
        !written)
      return fail("cannot store {}: {}", kept.slot->look_entry, written.error());
    rows.push_back(*kept.slot);
  }
  // The list is rebuilt from the pictures just stored, so a pack whose manifest names two games
  // but which holds a picture for one ends with one.
  manifest.games = look_games(rows);
  manifest.imported_at = look_time_now();
  if (auto written = base::replace_file_atomically(look_folder / "manifest.json",
                                                   write_manifest(manifest), faults.files);
      !written)
    return fail("cannot store manifest: {}", written.error());

  SkinApplyResult lines;
  PlacementOutcome outcome = place_friend_look(cache, manifest.appearance_id, look_folder, lines);
  // Skipped lines do not fail the import; they are joined into one line on the error stream. Two
  // texts a and b print as "[look] a; b".
  if (!lines.skipped.empty()) {
    std::string joined;
    for (const std::string& line : lines.skipped) joined += (joined.empty() ? "" : "; ") + line;
    std::fputs(fmt::format("[look] {}\n", joined).c_str(), stderr);
  }
  result.look = LookSummary{manifest.appearance_id, manifest.display_name, manifest.games,
                            *manifest.imported_at};
  result.placed = std::move(outcome.placed);
  result.missing_dir = std::move(outcome.missing);
  return result;
}

}  // namespace ubo::looks
