/*
 * Pools the game arguments, library names and main class of the top object and of its patches,
 * then runs two ordered chains of tests over them: one for the loader, one for the Minecraft
 * version. In both chains the first match decides, so the order of the branches is part of the
 * result. The version chain runs second because it also uses what the loader chain found, the
 * NeoForge version and the vanilla verdict. A fact that no branch finds stays empty rather than
 * failing the read.
 */
#include "games/minecraft/version_json.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstdint>

#include "base/fs.h"
#include "base/text.h"
#include "games/minecraft/version_text.h"

namespace ubo::games::minecraft {

namespace {

std::optional<std::string> optional_text(const json::Value& object, std::string_view key) {
  if (const std::string* text = text_member(object, key)) return *text;
  return std::nullopt;
}

// The argument after the first occurrence of `flag`, when one follows it.
std::optional<std::string> after_flag(const std::vector<std::string>& args, std::string_view flag) {
  // A flag in last place has no value and counts as absent. Whatever follows the first occurrence
  // is taken as it stands, even when it looks like another flag.
  auto it = std::find(args.begin(), args.end(), flag);
  if (it == args.end() || it + 1 == args.end()) return std::nullopt;
  return *(it + 1);
}

const std::string* library_with_prefix(const std::vector<std::string>& names,
                                       std::string_view prefix) {
  for (const auto& name : names)
    if (name.starts_with(prefix)) return &name;
  return nullptr;
}

// "1.{major}.{minor}", or "1.{major}" for minor 0, from a NeoForge version such as 21.1.77.
std::optional<std::string> mc_version_of_neoforge(std::string_view neoforge) {
  // "21.1.77" gives the pieces 21, 1 and 77 and so "1.21.1"; "21.0.10" gives "1.21". Pieces after
  // the second are not looked at, and a first or second piece that is no plain number gives none.
  const auto pieces = split_pieces(neoforge, ".");
  if (pieces.size() < 2) return std::nullopt;
  const auto major = parse_u32(pieces[0]);
  const auto minor = parse_u32(pieces[1]);
  if (!major || !minor) return std::nullopt;
  if (*minor == 0) return fmt::format("1.{}", *major);
  return fmt::format("1.{}.{}", *major, *minor);
}

}  // namespace

const std::string* text_member(const json::Value& object, std::string_view key) {
  const json::Value* v = object.find(key);
  // The pointer leads into `object`, so it may be used only while that JSON value lives unchanged.
  return v && v->is_string() ? &v->as_string() : nullptr;
}

void collect_version_json_fields(const json::Value& object,
                                 std::vector<std::string>& game_arguments,
                                 std::vector<std::string>& library_names,
                                 std::optional<std::string>& main_class) {
  if (const json::Value* arguments = object.find("arguments")) {
    if (const json::Value* game = arguments->find("game"); game && game->is_array()) {
      // Entries that are objects, as the official launcher writes for conditional arguments, are
      // passed over; only plain texts count.
      for (const auto& arg : game->as_array())
        if (arg.is_string()) game_arguments.push_back(arg.as_string());
    }
  }
  if (const std::string* line = text_member(object, "minecraftArguments")) {
    std::string_view rest = *line;
    // Each pass cuts off one piece and the white space after it. Two spaces in a row give an empty
    // piece, which is dropped, so "--a  b" adds "--a" and "b".
    while (!rest.empty()) {
      const auto space = base::find_unicode_white_space(rest);
      const std::string_view piece = space ? rest.substr(0, space->offset) : rest;
      if (!piece.empty()) game_arguments.emplace_back(piece);
      rest = space ? rest.substr(space->offset + space->length) : std::string_view{};
    }
  }
  if (const json::Value* libraries = object.find("libraries"); libraries && libraries->is_array()) {
    for (const auto& library : libraries->as_array())
      if (const std::string* name = text_member(library, "name")) library_names.push_back(*name);
  }
  // The first main class found stays. Since the top object is collected before its patches, its
  // main class wins over theirs.
  if (!main_class) main_class = optional_text(object, "mainClass");
}

McVersionInfo version_info_from_json(const json::Value& top) {
  std::vector<std::string> args;
  std::vector<std::string> libraries;
  std::optional<std::string> main_class;
  collect_version_json_fields(top, args, libraries, main_class);

  std::optional<std::string> game_patch_version;
  if (const json::Value* patches = top.find("patches"); patches && patches->is_array()) {
    // Each patch adds to the same lists, so a loader that only a patch mentions is still found. If
    // several patches have the id "game", the last one sets the version.
    for (const auto& patch : patches->as_array()) {
      collect_version_json_fields(patch, args, libraries, main_class);
      if (const std::string* id = text_member(patch, "id"); id && *id == "game")
        game_patch_version = optional_text(patch, "version");
    }
  }

  McVersionInfo info;
  std::optional<std::string> neoforge_version;
  const auto main_class_has = [&](std::string_view part) {
    return main_class && main_class->find(part) != std::string::npos;
  };
  // For a setup with signs of several loaders this order decides: NeoForge, Forge, Fabric, Quilt,
  // then vanilla. NeoForge alone also keeps its own version, from which a Minecraft version can be
  // derived below.
  if (auto v = after_flag(args, "--fml.neoForgeVersion")) {
    info.loader = "neoforge";
    neoforge_version = std::move(v);
  } else if (const std::string* lib = library_with_prefix(libraries, "net.neoforged:neoforge:")) {
    info.loader = "neoforge";
    // 23 is the length of "net.neoforged:neoforge:". "net.neoforged:neoforge:21.1.77:universal"
    // leaves "21.1.77"; without a further colon, find gives npos and the whole rest is taken.
    const std::string_view rest = std::string_view(*lib).substr(23);
    neoforge_version = std::string(rest.substr(0, rest.find(':')));
  } else if (after_flag(args, "--fml.forgeVersion") ||
             library_with_prefix(libraries, "net.minecraftforge:forge:")) {
    info.loader = "forge";
  } else if (main_class_has("fabricmc") ||
             library_with_prefix(libraries, "net.fabricmc:fabric-loader:")) {
    info.loader = "fabric";
  } else if (main_class_has("quiltmc") ||
             library_with_prefix(libraries, "org.quiltmc:quilt-loader:")) {
    info.loader = "quilt";
  } else if (main_class && *main_class == "net.minecraft.client.main.Main") {
    // The main class must match in full here, while Fabric and Quilt are known by a part of
    // theirs. Any other main class leaves the loader empty.
    info.loader = "vanilla";
  }

  // Versions that the JSON states outright come before the one worked out from NeoForge's number.
  if (auto v = after_flag(args, "--fml.mcVersion")) {
    info.mc_version = std::move(v);
  } else if (game_patch_version) {
    info.mc_version = std::move(game_patch_version);
  } else if (auto client = optional_text(top, "clientVersion")) {
    info.mc_version = std::move(client);
  } else if (auto inherits = optional_text(top, "inheritsFrom")) {
    info.mc_version = std::move(inherits);
  } else if (neoforge_version) {
    // A NeoForge version that cannot be converted leaves the Minecraft version empty.
    info.mc_version = mc_version_of_neoforge(*neoforge_version);
  } else if (info.loader == "vanilla") {
    // The id serves only a vanilla setup. With a loader, or with none recognised, it may be any
    // name, so the version stays empty.
    info.mc_version = optional_text(top, "id");
  }

  if (const std::string* type = text_member(top, "type"))
    info.kind = *type == "release" ? ReleaseKind::release : ReleaseKind::other;
  return info;
}

std::optional<McVersionInfo> read_version_loader(const std::filesystem::path& version_dir,
                                                 std::string_view id) {
  auto text = base::read_regular_file_if_exists(version_dir / fmt::format("{}.json", id));
  // Three cases end here alike: the read failed, there is no such file, or its bytes are not valid
  // UTF-8.
  if (!text || !*text || !base::is_valid_utf8(**text)) return std::nullopt;
  auto parsed = json::parse(**text);
  if (!parsed) return std::nullopt;
  return version_info_from_json(*parsed);
}

}  // namespace ubo::games::minecraft
