// A machine of the test's own for the game lookups: HOME, the Documents folder and the
// registry file point into a temporary folder, USERPROFILE is unset, and small helpers make
// files with given times.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <utime.h>

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "base/scoped_env.h"
#include "base/temp_folder.h"
#include "games/shipped_mods.h"

namespace ubo::games::testing {

namespace fs = std::filesystem;

class GamesTest : public ubo::testing::TempFolderTest {
 protected:
  void SetUp() override {
    TempFolderTest::SetUp();
    env_.set("HOME", (dir_ / "home").string())
        .set("XDG_CONFIG_HOME", (dir_ / "config").string())
        .set("XDG_DOCUMENTS_DIR", documents().string())
        .unset("USERPROFILE")
        .unset("UBO_REGISTRY_FILE");
  }

  fs::path documents() const { return dir_ / "docs"; }

  // Makes the file (and its folders) with `bytes`.
  static void file(const fs::path& p, std::string_view bytes = "x") {
    fs::create_directories(p.parent_path());
    put(p, bytes);
  }
  static void set_mtime(const fs::path& p, std::int64_t seconds) {
    struct utimbuf times {};
    times.actime = static_cast<time_t>(seconds);
    times.modtime = static_cast<time_t>(seconds);
    ASSERT_EQ(::utime(p.c_str(), &times), 0) << p;
  }

  // An install log that keeps its lines in `lines`: "launcher [tag] text", "server text".
  static InstallLog recording_log(std::vector<std::string>& lines) {
    return InstallLog{
        [&lines](std::string_view tag, std::string_view text) {
          lines.push_back("launcher [" + std::string(tag) + "] " + std::string(text));
        },
        [&lines](std::string_view text) { lines.push_back("server " + std::string(text)); }};
  }

  // HKCU\Software\Valve\Steam with SteamPath = `steam_root`.
  void register_steam(const fs::path& steam_root) {
    json::Array keys;
    keys.push_back(json::Object::from_members(
        {{"root", "HKCU"},
         {"path", "Software\\Valve\\Steam"},
         {"values",
          json::Array{json::Object::from_members(
              {{"name", "SteamPath"}, {"type", "REG_SZ"}, {"data", steam_root.string()}})}}}));
    put(dir_ / "registry.json", json::to_compact(json::Object::from_members({{"keys", keys}})));
    env_.set("UBO_REGISTRY_FILE", (dir_ / "registry.json").string());
  }

  // A Sims 4 user folder below Documents\Electronic Arts.
  fs::path sims4_user(const std::string& name, std::int64_t options_time = 1'600'000'000) {
    const fs::path user = documents() / "Electronic Arts" / name;
    file(user / "Options.ini", "[options]\n");
    file(user / "GameVersion.txt", "1.0");
    set_mtime(user / "Options.ini", options_time);
    return user;
  }

  ubo::testing::ScopedEnv env_;
};

}  // namespace ubo::games::testing
