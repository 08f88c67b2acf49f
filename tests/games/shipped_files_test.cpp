/*
 * Checks which shipped parts are reported as missing: the core program first, then what the
 * requested games need, in the order asked. The install folder is filled step by step and the
 * question repeated, so later expectations build on earlier steps.
 */
#include "games/shipped_files.h"

#include <gtest/gtest.h>

#include "base/temp_folder.h"

namespace ubo::games {
namespace {

class ShippedFilesTest : public ubo::testing::TempFolderTest {
 protected:
  void ship(const std::string& name) { put(dir_ / name, "x"); }
  void ship_mod(const std::string& id) {
    std::filesystem::create_directories(dir_ / "mods" / id);
    put(dir_ / "mods" / id / "mod.bin", "x");
  }
};

TEST_F(ShippedFilesTest, MissingItemsInTheOrderOfTheTests) {
  using V = std::vector<std::string>;
  EXPECT_EQ(missing_shipped_files(dir_, {}), V{"sidecar:core"});
  ship("ubo-core");
  EXPECT_EQ(missing_shipped_files(dir_, {}), V{});
  EXPECT_EQ(missing_shipped_files(dir_, {"sims3", "sims4"}), V{});

  // The id unknown yields a mods item but no sidecar item, while the two Sims games above need
  // neither.
  EXPECT_EQ(missing_shipped_files(dir_, {"bg3", "stardew", "dontstarve", "unknown"}),
            (V{"sidecar:bg3", "mods:bg3", "sidecar:stardew", "mods:stardew", "sidecar:dontstarve",
               "mods:dontstarve", "mods:unknown"}));

  ship("ubo-server-bg3");
  ship("ubo-server");  // the shared server of Stardew Valley
  ship("ubo-server-dontstarve");
  ship_mod("stardew");
  ship_mod("dontstarve");  // the folder of Don't Starve Together is mods/dst
  std::filesystem::create_directories(dir_ / "mods" / "bg3");  // empty
  ship_mod("unknown");
  // An id asked for twice is reported twice, and an empty mods folder counts as missing.
  EXPECT_EQ(missing_shipped_files(dir_, {"bg3", "stardew", "dontstarve", "unknown", "bg3"}),
            (V{"mods:bg3", "mods:dontstarve", "mods:bg3"}));
  ship_mod("dst");
  std::filesystem::remove(dir_ / "mods" / "bg3");
  put(dir_ / "mods" / "bg3", "a file");
  // A plain file does not pass for the folder, and case matters: Stardew is not served by
  // mods/stardew.
  EXPECT_EQ(missing_shipped_files(dir_, {"dontstarve", "bg3", "Stardew"}),
            (V{"mods:bg3", "mods:Stardew"}));
}

TEST_F(ShippedFilesTest, AnIdentifierThatIsNoPlainNameIsNeverJoined) {
  ship("ubo-core");
  ship_mod("real");
  std::filesystem::create_directories(dir_ / "outside" / "x");
  using V = std::vector<std::string>;
  // The base is mods/real, not the test folder, so the ubo-core shipped above is not found.
  EXPECT_EQ(missing_shipped_files(dir_ / "mods" / "real", {"../../outside", ".", "a/b"}),
            (V{"sidecar:core", "mods:../../outside", "mods:.", "mods:a/b"}));
}

}  // namespace
}  // namespace ubo::games
