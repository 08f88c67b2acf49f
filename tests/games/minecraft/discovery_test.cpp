#include "games/minecraft/discovery.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "games/games_fixture.h"
#include "games/minecraft/jar_fixture.h"
#include "games/minecraft/records.h"
#include "platform/framework/app.h"

namespace ubo::games::minecraft {
namespace {

namespace fs = std::filesystem;

// The listing on a machine of the test's own: no default folder, one drive, no user folders
// but the Documents folder, and the shipped jar that needs 1.21.1 up to 1.22.
class DiscoveryTest : public ubo::games::testing::GamesTest {
 protected:
  void SetUp() override {
    GamesTest::SetUp();
    env_.set("UBO_DRIVE_ROOTS", drive().string()).set("APPDATA", (dir_ / "roaming").string());
    for (const char* name : {"XDG_DESKTOP_DIR", "XDG_DOWNLOAD_DIR", "OneDrive"}) env_.unset(name);
    minecraft::testing::write_companion_jar(dir_ / "res/mods/minecraft/ubomc-1.4.2.jar",
                                            "[1.21.1,1.22)");
  }
  fs::path drive() const { return dir_ / "drive"; }
  // Each instance as "folder below the test's folder|name|fit".
  std::vector<std::string> listed() const {
    platform::App app("com.ubo.launcher");
    const McInstanceList list = minecraft_instances(app, ShippedMods{dir_ / "res", std::nullopt});
    EXPECT_TRUE(check_dirs_writable(list)) << check_dirs_writable(list).error();
    EXPECT_EQ(list.needs, "[1.21.1,1.22)");
    std::vector<std::string> out;
    for (const auto& i : list.instances)
      out.push_back(i.dir.lexically_relative(dir_).string() + "|" + i.name + "|" +
                    std::string(fit_text(i.fit)));
    return out;
  }
};

// Folders whose names are not UTF-8, wherever the listing meets them: on a walked drive, as a
// setup of a walked root, as an instance of another launcher. Each would be an instance of
// its own; none can be named, so each is passed over and the rest is listed.
TEST_F(DiscoveryTest, FoldersWhoseNamesAreNotUtf8AreLeftOutOfTheListing) {
  const std::string setup = R"({"arguments":{"game":["--fml.neoForgeVersion","21.1.77"]}})";
  const fs::path walked = drive() / "Games" / ".minecraft";
  file(walked / "versions" / "neo" / "neo.json", setup);
  file(drive() / "\xff\xfe" / ".minecraft" / "versions" / "neo" / "neo.json", setup);
  file(walked / "versions" / "own\xff" / "own\xff.json", setup);
  fs::create_directories(walked / "versions" / "own\xff" / "mods");
  const fs::path prism = dir_ / "roaming" / "PrismLauncher";
  file(prism / "prismlauncher.cfg", "[General]\n");
  file(prism / "instances" / "\xfe" / "mmc-pack.json",
       R"({"components":[{"uid":"net.minecraft","version":"1.21.1"}]})");

  EXPECT_EQ(listed(), std::vector<std::string>{"drive/Games/.minecraft|.minecraft|yes"});
}

}  // namespace
}  // namespace ubo::games::minecraft
