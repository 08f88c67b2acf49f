// The persona skin store: one picture per persona, game and slot below
// <app data>\persona_skins (the slot table below), put in by the page as bytes
// (store_persona_skin, kept as sent) or as a file it picked (upload_persona_skin, always
// stored as PNG), asked about (get_persona_skin_status), and copied into the games' skin
// folders.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/json_record.h"
#include "base/result.h"
#include "games/shipped_mods.h"
#include "manifest/games.h"
#include "platform/framework/app_context.h"

namespace ubo::looks {

using SkinSlot = manifest::GameSkinSlot;
// The only (game, slot) pairs, compared exactly: the skin slots of the table of games.
inline constexpr const auto& skin_slots = manifest::game_skin_slots;

struct SkinStoreResult {
  std::string stored;
  std::optional<std::string> deployed_to;
};
const json::Record<SkinStoreResult>& json_record(const SkinStoreResult*);

struct StardewSkinStatus {
  bool character = false;
  bool portrait = false;
};
struct CompanionSkinStatus {
  bool companion = false;
};
struct SkinStatus {
  CompanionSkinStatus minecraft;
  StardewSkinStatus stardew;
  CompanionSkinStatus terraria;
};
const json::Record<StardewSkinStatus>& json_record(const StardewSkinStatus*);
const json::Record<CompanionSkinStatus>& json_record(const CompanionSkinStatus*);
const json::Record<SkinStatus>& json_record(const SkinStatus*);

// (<persona_skins>\<personaId>\<game>\<slot file>, slot file), the folder created. Fails with
// "invalid persona id: {}", "unknown game/slot: {}/{}", "cannot resolve app data dir: {}" or
// "cannot create skin dir: {}".
Result<std::pair<std::filesystem::path, std::string>> persona_skin_path(
    const platform::AppContext& app, std::string_view persona_id, std::string_view game,
    std::string_view slot);

// Copies the stored file to <target>\<slot file> for each target in order (the folder
// created first, an existing file replaced); the destinations that received it. A target
// that fails is passed over without a trace.
std::vector<std::filesystem::path> copy_to_skin_targets(
    const std::filesystem::path& stored, std::string_view slot_file,
    const std::vector<std::filesystem::path>& targets);

// Stores the bytes as they are; with `deploy`, copies them into the game's skin folders (and
// says "[skin] {game}/{file} stored but game skin dir not found, not deployed" on standard
// error when none took them). A PNG whose header declares more than 4096 pixels a side is
// refused before anything is written, with "{game}/{file}: image too large ({w}x{h})".
Result<SkinStoreResult> store_persona_skin(const platform::AppContext& app,
                                           const games::ShippedMods& mods, std::string_view game,
                                           std::string_view persona_id,
                                           const std::vector<std::uint8_t>& data,
                                           std::string_view slot, bool deploy);

// Reads the picked file, stores it as PNG and copies it into the game's skin folders. A file
// larger than a look pack's picture entry may be (4 MiB) is refused by its size before it is
// read, with "{source_path} is too large ({n} bytes)"; a picture refused for its declared
// size fails with "{source_path}: image too large ({w}x{h})"; the conversion's other
// failures come back as they are. The injected fault "skin.upload_read" (tests) stands for
// a failed read of the picked file.
Result<SkinStoreResult> upload_persona_skin(platform::AppContext& app,
                                            const games::ShippedMods& mods, std::string_view game,
                                            std::string_view persona_id,
                                            const std::string& source_path, std::string_view slot);

// Which of the persona's four slot files exist; creates and reads nothing.
Result<SkinStatus> get_persona_skin_status(const platform::AppContext& app,
                                           std::string_view persona_id);

}  // namespace ubo::looks
