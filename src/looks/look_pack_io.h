// Look packs in and out: export_look_pack writes a persona's stored skins with a manifest as
// a look pack; import_look_pack checks a friend's pack, stores it as a friend look under its
// appearance id (replacing an earlier import of the same look) and places it into the games.
// Neither writes a log line.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/file_tree.h"
#include "base/json_record.h"
#include "base/result.h"
#include "games/shipped_mods.h"
#include "looks/look_pack.h"
#include "looks/pack_zip.h"
#include "platform/framework/app_context.h"

namespace ubo::looks {

struct LookExportResult {
  std::string appearance_id;
  std::vector<std::string> games;
  std::string path;
};
const json::Record<LookExportResult>& json_record(const LookExportResult*);

struct LookImportResult {
  LookSummary look;
  std::vector<std::string> placed;
  std::vector<std::string> missing_dir;
  bool replaced = false;
  std::optional<std::string> previous_name;  // left out of the answer when none
};
const json::Record<LookImportResult>& json_record(const LookImportResult*);

// The display name as a pack stores it: Unicode white space trimmed from both ends, then cut
// to its first 40 code points (not trimmed again).
std::string look_display_name(std::string_view name);

// The current time in UTC as RFC 3339 with whole seconds and "Z".
std::string look_time_now();

// Fails with "invalid persona id: {}", the skin store's "cannot resolve app data dir: {}",
// "no skins uploaded for this persona", ensure_png_file's text, and the texts of the
// destination and the archive ("cannot create {}: {}", "cannot write {}: {}", "cannot read
// {}: {}", "zip: {}"). The pack replaces the destination only once it is whole (write_pack);
// `steps` is a test seam.
Result<LookExportResult> export_look_pack(const platform::AppContext& app,
                                          std::string_view persona_id,
                                          std::string_view display_name,
                                          const std::string& dest_path,
                                          const PackSteps& steps = {});

// Steps of an import that tests make fail.
struct LookImportFaults {
  const base::TreeFaults* remove = nullptr;  // the deletion of the old look folder
  const base::FileFaults* files = nullptr;   // the pictures' and the manifest's writes
};

// Every check of the pack comes before anything is written, so a refused pack changes
// nothing on disk. Reads only "manifest.json" and the four slot names; an image entry that
// declares more than 4 MiB is refused before it is read, and no entry yields more than it
// declares. Encrypted, linked or otherwise non-file image entries count as absent; such a
// manifest counts as none.
Result<LookImportResult> import_look_pack(const platform::AppContext& app,
                                          const games::ShippedMods& mods,
                                          const std::string& source_path,
                                          const LookImportFaults& faults = {});

}  // namespace ubo::looks
