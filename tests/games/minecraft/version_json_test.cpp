/*
 * Checks what is read from a version's JSON: the mod loader, the game version and the kind of
 * release. One table of JSON texts covers where each fact may come from and which source wins when
 * several are present. A second test covers files that cannot be used, which must give no result
 * at all, as opposed to a result without facts.
 */
#include "games/minecraft/version_json.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "base/temp_folder.h"

namespace ubo::games::minecraft {
namespace {

namespace fs = std::filesystem;
using S = std::optional<std::string>;

// Kinds are compared as words so that a failed check prints a readable name instead of a raw enum
// value.
std::string kind_text(ReleaseKind kind) {
  switch (kind) {
    case ReleaseKind::release:
      return "release";
    case ReleaseKind::other:
      return "other";
    case ReleaseKind::absent:
      return "absent";
  }
  // Reached for a value outside the enum; without it such a value would run off the end of the
  // function.
  return "?";
}

class VersionJsonTest : public ubo::testing::TempFolderTest {};

// The cases settle an order of sources for the game version. The --fml.mcVersion argument and
// clientVersion each beat inheritsFrom, and inheritsFrom beats a version worked out from NeoForge.
// The id serves for the vanilla main class, but even an empty inheritsFrom beats it.
TEST_F(VersionJsonTest, LoadersVersionsInheritanceAndKinds) {
  struct Case {
    const char* name;
    const char* json;
    // An absent value and an empty text are different results here, which is why both facts are
    // optionals.
    S loader;
    S version;
    ReleaseKind kind;
  };
  const Case cases[] = {
      {"neoforge version gives the game version",
       R"({"arguments":{"game":["--launchTarget","forgeclient","--fml.neoForgeVersion","21.1.77"]}})",
       "neoforge", "1.21.1", ReleaseKind::absent},
      {"minor 0 is left out", R"({"arguments":{"game":["--fml.neoForgeVersion","21.0.167"]}})",
       "neoforge", "1.21", ReleaseKind::absent},
      {"the third piece is not examined",
       R"({"arguments":{"game":["--fml.neoForgeVersion","20.2.3-beta"]}})", "neoforge", "1.20.2",
       ReleaseKind::absent},
      {"one piece gives no version", R"({"arguments":{"game":["--fml.neoForgeVersion","21"]}})",
       "neoforge", std::nullopt, ReleaseKind::absent},
      {"a piece with a sign", R"({"arguments":{"game":["--fml.neoForgeVersion","+20.+4"]}})",
       "neoforge", "1.20.4", ReleaseKind::absent},
      {"a piece that is no number", R"({"arguments":{"game":["--fml.neoForgeVersion","20.x.1"]}})",
       "neoforge", std::nullopt, ReleaseKind::absent},
      {"the flag last, the library decides",
       R"({"arguments":{"game":[{"rules":[]},"--fml.neoForgeVersion"]},"libraries":[{"name":"org.ow2.asm:asm:9.7"},{"name":"net.neoforged:neoforge:20.4.237:universal"}]})",
       "neoforge", "1.20.4", ReleaseKind::absent},
      {"inheritsFrom beats the neoforge version",
       R"({"inheritsFrom":"1.21.1","arguments":{"game":["--fml.neoForgeVersion","20.4.1"]},"type":"release"})",
       "neoforge", "1.21.1", ReleaseKind::release},
      {"mcVersion beats inheritsFrom",
       R"({"inheritsFrom":"1.21.1","arguments":{"game":["--fml.mcVersion","1.20.1","--fml.forgeVersion","47.2.0"]}})",
       "forge", "1.20.1", ReleaseKind::absent},
      {"clientVersion beats inheritsFrom",
       R"({"clientVersion":"1.20.2","inheritsFrom":"1.20.1","mainClass":"net.fabricmc.loader.impl.launch.knot.KnotClient"})",
       "fabric", "1.20.2", ReleaseKind::absent},
      {"fabric main class",
       R"({"mainClass":"net.fabricmc.loader.launch.knot.KnotClient","inheritsFrom":"1.20.1"})",
       "fabric", "1.20.1", ReleaseKind::absent},
      {"fabric library",
       R"({"libraries":[{"name":"net.fabricmc:fabric-loader:0.15.0"}],"inheritsFrom":"1.20.1"})",
       "fabric", "1.20.1", ReleaseKind::absent},
      {"quilt", R"({"mainClass":"org.quiltmc.loader.impl.launch.knot.KnotClient","id":"q"})",
       "quilt", std::nullopt, ReleaseKind::absent},
      {"vanilla takes its id",
       R"({"mainClass":"net.minecraft.client.main.Main","id":"1.20.4","type":"release"})",
       "vanilla", "1.20.4", ReleaseKind::release},
      {"another main class has no loader and no id",
       R"({"mainClass":"cpw.mods.bootstraplauncher.BootstrapLauncher","id":"1.20.4","type":"snapshot"})",
       std::nullopt, std::nullopt, ReleaseKind::other},
      {"HMCL patches: the game patch and a forge library",
       R"({"id":"1.20.1-forge","mainClass":"cpw.mods.bootstraplauncher.BootstrapLauncher","patches":[{"id":"game","version":"1.20.1","mainClass":"net.minecraft.client.main.Main"},{"id":"forge","libraries":[{"name":"net.minecraftforge:forge:1.20.1-47.2.0"}]}]})",
       "forge", "1.20.1", ReleaseKind::absent},
      {"the first main class decides, patches after the top level",
       R"({"patches":[{"id":"game","version":"1.19","mainClass":"net.minecraft.client.main.Main"},{"mainClass":"x.fabricmc.y"}]})",
       "vanilla", "1.19", ReleaseKind::absent},
      {"a later game patch replaces an earlier one, a version that is no text gives none",
       R"({"patches":[{"id":"game","version":"1.18"},{"id":"game","version":18}],"inheritsFrom":"1.17","mainClass":"net.minecraft.client.main.Main"})",
       "vanilla", "1.17", ReleaseKind::absent},
      {"minecraftArguments split at white space",
       "{\"minecraftArguments\":\"--username ${auth}\\u3000--fml.mcVersion\\t 1.12.2  "
       "--fml.forgeVersion 14.23.5\"}",
       "forge", "1.12.2", ReleaseKind::absent},
      {"an empty version counts",
       R"({"inheritsFrom":"","mainClass":"net.minecraft.client.main.Main","id":"x"})", "vanilla",
       "", ReleaseKind::absent},
      {"case matters",
       R"({"libraries":[{"name":"Net.Neoforged:neoforge:21.1.1"}],"mainClass":"Fabricmc"})",
       std::nullopt, std::nullopt, ReleaseKind::absent},
      {"wrong types are absent",
       R"({"arguments":["--fml.neoForgeVersion","21.1.1"],"libraries":{"name":"net.neoforged:neoforge:1"},"mainClass":7,"type":1,"patches":{}})",
       std::nullopt, std::nullopt, ReleaseKind::absent},
      {"a top level that is no object", R"([1,2])", std::nullopt, std::nullopt,
       ReleaseKind::absent},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases share one folder and overwrite v.json, so no case may rely on what an earlier one
    // left behind.
    const fs::path folder = dir_ / "versions" / "v";
    fs::create_directories(folder);
    put(folder / "v.json", c.json);
    // The second argument picks the file: v leads to v.json inside the folder.
    auto info = read_version_loader(folder, "v");
    // Even the top-level array [1,2] gives a result, only one with nothing in it. The assertion
    // also guards the dereferences that follow.
    ASSERT_TRUE(info.has_value());
    EXPECT_EQ(info->loader, c.loader);
    EXPECT_EQ(info->mc_version, c.version);
    EXPECT_EQ(kind_text(info->kind), kind_text(c.kind));
  }
}

TEST_F(VersionJsonTest, UnreadableFilesGiveNothing) {
  const fs::path folder = dir_ / "1.21.1";
  fs::create_directories(folder);
  EXPECT_EQ(read_version_loader(folder, "1.21.1"), std::nullopt);  // missing
  // In turn: a byte order mark before valid JSON, a text cut off after the colon, a byte that is
  // not UTF-8 inside a string, and an empty file.
  const char* broken[] = {"\xef\xbb\xbf{\"id\":\"1.21.1\"}", "{\"id\":", "{\"id\":\"\xff\"}", ""};
  for (const char* text : broken) {
    SCOPED_TRACE(text);
    put(folder / "1.21.1.json", text);
    EXPECT_EQ(read_version_loader(folder, "1.21.1"), std::nullopt);
  }
  fs::remove(folder / "1.21.1.json");
  // Something with the right name now exists but cannot be read as a file, so checking for
  // existence alone would not be enough.
  fs::create_directory(folder / "1.21.1.json");
  EXPECT_EQ(read_version_loader(folder, "1.21.1"), std::nullopt);
}

}  // namespace
}  // namespace ubo::games::minecraft
