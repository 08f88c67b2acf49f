/*
 * Keeps one picture file per persona, game and slot and passes it on to the game folders. Both
 * writers take the same path: persona_skin_path checks the names and makes the folder, the bytes
 * are judged, write_slot_file replaces the stored file, and first_copy spreads that stored file to
 * the targets. The store is thus written before any game folder, and a failed copy neither undoes
 * it nor fails the call. get_persona_skin_status builds its paths itself, because
 * persona_skin_path would create folders just for being asked.
 */
#include "looks/persona_skins.h"

#include <fmt/format.h>

#include <cerrno>
#include <cstdio>

#include "base/fs.h"
#include "looks/look_pack.h"
#include "looks/skin_targets.h"
#include "looks_base/skin_files.h"
#include "platform/framework/image.h"

namespace ubo::looks {

namespace fs = std::filesystem;

namespace {

// Copies to every target but names only the first destination that took the file, since
// deployed_to holds one path. Nothing comes back both when there are no targets and when each copy
// failed.
std::optional<std::string> first_copy(const platform::AppContext& app,
                                      const games::ShippedMods& mods, std::string_view game,
                                      const fs::path& stored, std::string_view file) {
  auto copies = copy_to_skin_targets(stored, file, skin_deploy_targets(app, mods, game));
  if (copies.empty()) return std::nullopt;
  return base::path_text(copies.front());
}

// Whether the persona's folder holds the picture of the game's slot.
bool slot_stored(const fs::path& persona, const manifest::GameRow& game, std::string_view slot) {
  // The file name comes from the game's own rows, so a slot they do not list reads as not stored.
  for (const manifest::SkinSlot& skin : game.skins)
    if (skin.slot == slot)
      return base::path_exists(persona / std::string(game.id) / std::string(skin.file));
  return false;
}

Status write_slot_file(const fs::path& path, std::string_view bytes) {
  if (auto written = base::replace_file_atomically(path, bytes); !written)
    return fail("failed to store skin: {}", written.error());
  return {};
}

}  // namespace

// The pointer argument is never read; its type alone picks the overload. The record is built on
// the first call and shared by later ones, so the returned reference stays valid. An empty
// deployed_to is written as null, not left out.
const json::Record<SkinStoreResult>& json_record(const SkinStoreResult*) {
  static const auto record =
      json::Record<SkinStoreResult>("SkinStoreResult")
          .required("stored", &SkinStoreResult::stored)
          .optional("deployedTo", &SkinStoreResult::deployed_to, json::Absent::write_null);
  return record;
}

const json::Record<StardewSkinStatus>& json_record(const StardewSkinStatus*) {
  static const auto record = json::Record<StardewSkinStatus>("StardewSkinStatus")
                                 .required("character", &StardewSkinStatus::character)
                                 .required("portrait", &StardewSkinStatus::portrait);
  return record;
}

const json::Record<CompanionSkinStatus>& json_record(const CompanionSkinStatus*) {
  static const auto record = json::Record<CompanionSkinStatus>("CompanionSkinStatus")
                                 .required("companion", &CompanionSkinStatus::companion);
  return record;
}

// The keys are taken from the table of games, so a changed id there changes this JSON too.
const json::Record<SkinStatus>& json_record(const SkinStatus*) {
  static const auto record =
      json::Record<SkinStatus>("SkinStatus")
          .required(std::string(manifest::game::minecraft.id), &SkinStatus::minecraft)
          .required(std::string(manifest::game::stardew.id), &SkinStatus::stardew)
          .required(std::string(manifest::game::terraria.id), &SkinStatus::terraria);
  return record;
}

Result<std::pair<fs::path, std::string>> persona_skin_path(const platform::AppContext& app,
                                                           std::string_view persona_id,
                                                           std::string_view game,
                                                           std::string_view slot) {
  // The id is checked before it becomes a path part, and the folder is created only once the game
  // and slot are known too, so a request refused for its names leaves no folder behind.
  UBO_TRY(check_persona_id(persona_id));
  const SkinSlot* row = nullptr;
  for (const auto& s : skin_slots)
    if (s.game == game && s.slot == slot) row = &s;
  if (!row) return fail("unknown game/slot: {}/{}", game, slot);
  UBO_ASSIGN_OR_RETURN(auto root, persona_skins_dir(app));
  const fs::path folder = root / std::string(persona_id) / std::string(game);
  if (auto error = base::create_folders(folder))
    return fail("cannot create skin dir: {}", error.text());
  return std::pair{folder / std::string(row->file), std::string(row->file)};
}

std::vector<fs::path> copy_to_skin_targets(const fs::path& stored, std::string_view slot_file,
                                           const std::vector<fs::path>& targets) {
  std::vector<fs::path> out;
  for (const auto& target : targets) {
    // create_folders returns an error, so true means failure here. A failed target is skipped and
    // the next still tried: with three targets and the second failing, the result holds the first
    // and third.
    if (base::create_folders(target)) continue;
    fs::path destination = target / std::string(slot_file);
    if (!base::copy_file_replacing(stored, destination).ok()) continue;
    out.push_back(std::move(destination));
  }
  return out;
}

Result<SkinStoreResult> store_persona_skin(const platform::AppContext& app,
                                           const games::ShippedMods& mods, std::string_view game,
                                           std::string_view persona_id,
                                           const std::vector<std::uint8_t>& data,
                                           std::string_view slot, bool deploy) {
  UBO_ASSIGN_OR_RETURN(auto slot_path, persona_skin_path(app, persona_id, game, slot));
  const auto& [path, file] = slot_path;
  const std::string_view bytes(reinterpret_cast<const char*>(data.data()), data.size());
  // The bytes are kept and handed on as they are, so the size a PNG declares is all there is
  // to hold them to; the refusal names the slot as a look pack names the picture.
  if (auto sized = platform::check_png_declared_size(bytes); !sized)
    return fail("{}/{}: {}", game, file, sized.error());
  UBO_TRY(write_slot_file(path, bytes));
  SkinStoreResult result{base::path_text(path), std::nullopt};
  // Without deploy the field stays empty just as when no folder took the file; only the line on
  // standard error tells the two apart.
  if (!deploy) return result;
  result.deployed_to = first_copy(app, mods, game, path, file);
  if (!result.deployed_to)
    std::fputs(
        fmt::format("[skin] {}/{} stored but game skin dir not found, not deployed\n", game, file)
            .c_str(),
        stderr);
  return result;
}

Result<SkinStoreResult> upload_persona_skin(platform::AppContext& app,
                                            const games::ShippedMods& mods, std::string_view game,
                                            std::string_view persona_id,
                                            const std::string& source_path, std::string_view slot) {
  UBO_ASSIGN_OR_RETURN(auto slot_path, persona_skin_path(app, persona_id, game, slot));
  const auto& [path, file] = slot_path;
  const fs::path source(source_path);
  // Links are followed, so the size judged is that of the file the link leads to, the one that
  // will be read.
  const auto facts = base::entry_facts(source, base::Follow::links);
  if (!facts) return fail("source file not found: {}", source_path);
  // A skin is held to what a look pack may carry of a picture, so that a friend's import
  // takes what the upload took; a larger file is refused by its size, before it is read
  // (the read below refuses one that grows past the limit meanwhile).
  if (facts->kind == base::FileKind::regular && facts->size > max_look_entry_bytes)
    return fail("{} is too large ({} bytes)", source_path, facts->size);
  if (auto fault = app.take_fault("skin.upload_read"))
    return fail("cannot read {}: {}", source_path, *fault);
  auto bytes = base::read_whole_file(source, max_look_entry_bytes);
  if (!bytes) return fail("cannot read {}: {}", source_path, bytes.error().text());
  // The bytes are moved in and not used again. A PNG comes back unchanged once its declared size
  // passes; other formats are decoded and encoded anew.
  auto png = convert_to_png(std::move(*bytes));
  if (!png) {
    // A picture refused for its size is told by the name it was picked under.
    Error error = std::move(png).take_error();
    if (platform::is_image_too_large(error)) return fail("{}: {}", source_path, error.message);
    return error;
  }
  // Each refusal above returns before this write, so an upload refused there leaves the picture
  // already in the slot as it was.
  UBO_TRY(write_slot_file(path, *png));
  return SkinStoreResult{base::path_text(path), first_copy(app, mods, game, path, file)};
}

Result<SkinStatus> get_persona_skin_status(const platform::AppContext& app,
                                           std::string_view persona_id) {
  UBO_TRY(check_persona_id(persona_id));
  UBO_ASSIGN_OR_RETURN(auto root, persona_skins_dir(app));
  // The path is only put together, so a persona without a folder simply reads false in all four
  // fields.
  const fs::path persona = root / std::string(persona_id);
  SkinStatus status;
  status.minecraft.companion = slot_stored(persona, manifest::game::minecraft, "companion");
  status.stardew.character = slot_stored(persona, manifest::game::stardew, "character");
  status.stardew.portrait = slot_stored(persona, manifest::game::stardew, "portrait");
  status.terraria.companion = slot_stored(persona, manifest::game::terraria, "companion");
  return status;
}

}  // namespace ubo::looks
