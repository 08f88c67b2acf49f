/*
 * Writes the detect and install answers as JSON objects and builds install results by named
 * factories. The order of the writer calls is the order of the keys in the output. Which members
 * appear depends on the game for a detect result and on the kind for an install result, so a field
 * set for another game or kind is silently left out. A new member therefore needs its place in the
 * writer as well as in the struct.
 */
#include "games/results.h"

#include "manifest/games.h"

namespace ubo::games {

std::string_view game_id(Game game) {
  switch (game) {
    case Game::sims3:
      return manifest::game::sims3.id;
    case Game::sims4:
      return manifest::game::sims4.id;
    case Game::terraria:
      return manifest::game::terraria.id;
    case Game::dontstarve:
      return manifest::game::dontstarve.id;
    case Game::bg3:
      return manifest::game::bg3.id;
    case Game::stardew:
      return manifest::game::stardew.id;
    case Game::minecraft:
      return manifest::game::minecraft.id;
  }
  // Reached only by a value outside the enumerators, since each of them returns above.
  return "";
}

const json::Record<MissingDep>& json_record(const MissingDep*) {
  // The record is built on the first call and shared from then on, so the reference stays valid.
  // The pointer parameter only selects the overload and is not read.
  static const auto record = json::Record<MissingDep>("MissingDep")
                                 .required("uniqueId", &MissingDep::unique_id)
                                 .required("name", &MissingDep::name)
                                 .optional("url", &MissingDep::url, json::Absent::omit);
  return record;
}

namespace {

template <class T>
void write_nullable(json::Writer& w, std::string_view key, const std::optional<T>& v) {
  // The key is written even when there is no value, unlike the members that stand behind an `if`
  // in the writers below.
  w.key(key);
  json::Codec<std::optional<T>>::write(w, v);
}

void write_deps(json::Writer& w, const std::vector<MissingDep>& deps) {
  w.key("missingDeps");
  json::Codec<std::vector<MissingDep>>::write(w, deps);
}

}  // namespace

// A Sims 3 result with nothing found has exactly gameDir null, alreadyInstalled false, and
// installedModVersion, installedModSize and installedModTime null. The flags and lists of other
// games do not show up.
void write_detect_result(json::Writer& w, const DetectResult& r) {
  // These two games get "loaderPresent" even when it is false, so a reader can tell a missing
  // loader from a game that has no such member.
  const bool loader_game = r.game == Game::terraria || r.game == Game::minecraft;
  w.begin_object();
  write_nullable(w, "gameDir", r.game_dir);
  if (loader_game) {
    w.key("loaderPresent");
    w.boolean(r.loader_present);
  }
  if (r.game == Game::stardew) {
    w.key("smapiPresent");
    w.boolean(r.smapi_present);
  }
  w.key("alreadyInstalled");
  w.boolean(r.already_installed);
  write_nullable(w, "installedModVersion", r.installed_mod_version);
  write_nullable(w, "installedModSize", r.installed_mod_size);
  write_nullable(w, "installedModTime", r.installed_mod_time);
  if ((r.game == Game::sims3 || r.game == Game::sims4) && r.load_check) {
    w.key("loadCheck");
    w.string(*r.load_check);
  }
  if (r.game == Game::stardew || (r.game == Game::bg3 && !r.missing_deps.empty()))
    write_deps(w, r.missing_deps);
  w.end_object();
}

InstallResult InstallResult::ok(std::vector<std::string> installed,
                                std::optional<std::string> skin_dir,
                                std::vector<MissingDep> missing_deps) {
  InstallResult r;
  r.kind = Kind::ok;
  r.installed = std::move(installed);
  r.skin_dir = std::move(skin_dir);
  r.missing_deps = std::move(missing_deps);
  return r;
}

// The default kind is already game_not_found, so a fresh result is the complete answer. Changing
// that default would change this factory.
InstallResult InstallResult::game_not_found() { return InstallResult{}; }

InstallResult InstallResult::loader_missing(std::string game_dir, std::string loader) {
  InstallResult r;
  r.kind = Kind::loader_missing;
  r.game_dir = std::move(game_dir);
  r.loader = std::move(loader);
  return r;
}

InstallResult InstallResult::copy_failed(std::string reason) {
  InstallResult r;
  r.kind = Kind::copy_failed;
  r.reason = std::move(reason);
  return r;
}

void write_install_result(json::Writer& w, const InstallResult& r) {
  w.begin_object();
  w.key("kind");
  // Each branch writes the value of "kind" first and then only the members of that kind. For ok,
  // "installed" is written even when empty, while "skinDir" and "missingDeps" are left out when
  // there is nothing to tell.
  switch (r.kind) {
    case InstallResult::Kind::ok:
      w.string("ok");
      w.key("installed");
      json::Codec<std::vector<std::string>>::write(w, r.installed);
      if (r.skin_dir) {
        w.key("skinDir");
        w.string(*r.skin_dir);
      }
      if (!r.missing_deps.empty()) write_deps(w, r.missing_deps);
      break;
    case InstallResult::Kind::game_not_found:
      w.string("gameNotFound");
      break;
    case InstallResult::Kind::loader_missing:
      w.string("loaderMissing");
      w.key("gameDir");
      w.string(r.game_dir);
      w.key("loader");
      w.string(r.loader);
      break;
    case InstallResult::Kind::copy_failed:
      w.string("copyFailed");
      w.key("reason");
      w.string(r.reason);
      break;
  }
  w.end_object();
}

}  // namespace ubo::games
