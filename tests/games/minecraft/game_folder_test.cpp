/*
 * Exercises the work on one game folder: recognising it, finding the companion jar in its mods
 * folder, replacing that jar, and the detect and install calls built on top. The tests run on real
 * files below a folder of their own, with APPDATA pointed there so that the default game folder is
 * theirs too. Expected states are written as whole file trees, so a leftover temporary or a
 * wrongly removed mod shows up as a difference. A successful install also records the game folder
 * in the instance store, which the install tests read back.
 */
#include "games/minecraft/game_folder.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <cerrno>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "base/tree_snapshot.h"
#include "games/games_fixture.h"
#include "games/minecraft/instance_store.h"
#include "games/minecraft/jar_fixture.h"
#include "platform/system/folder_lock.h"

namespace ubo::games::minecraft {
namespace {

namespace fs = std::filesystem;
using Tree = std::map<std::string, std::string>;

// The version is the text between "ubomc-" and ".jar", both matched with exact letter case. It may
// be empty, which still counts as a companion jar, unlike a name that does not match at all.
TEST(JarNameTest, VersionTextAndOrderKey) {
  const std::pair<const char*, std::optional<std::string>> names[] = {
      {"ubomc-1.4.2.jar", "1.4.2"},
      {"UBOMC-1.4.2.jar", std::nullopt},
      {"ubomc-.jar", ""},
      {"ubomc-1.4.2.JAR", std::nullopt},
      {"ubomc-.ja", std::nullopt},
      {"ubomc.jar", std::nullopt},
      {"ubomc-1.0-beta.jar", "1.0-beta"},
  };
  for (const auto& [name, version] : names) {
    SCOPED_TRACE(name);
    EXPECT_EQ(jar_version_from_name(name), version);
  }

  using Key = std::vector<std::uint32_t>;
  // The key holds one 32-bit number per dot-separated piece, and a piece that gives no number that
  // fits becomes 0. So "4294967296.1" yields {0, 1}, and "1.0-beta" yields {1, 0}, the same key as
  // "1.0".
  const std::pair<const char*, Key> keys[] = {
      {"1.10.0", {1, 10, 0}},   {"1.2", {1, 2}},  {"1.0-beta", {1, 0}},
      {"+1.+2", {1, 2}},        {"1.+", {1, 0}},  {"1.-", {1, 0}},
      {"1..2", {1, 0, 2}},      {"", {0}},        {"4294967295", {4294967295u}},
      {"4294967296.1", {0, 1}}, {"-1.3", {0, 3}}, {" 1", {0}},
  };
  for (const auto& [version, key] : keys) {
    SCOPED_TRACE(version);
    EXPECT_EQ(jar_version_key(version), key);
  }
  // Keys compare as vectors, so {1, 2} is a prefix of {1, 2, 0} and sorts below it. This differs
  // from compare_versions, for which a missing piece equals 0.
  EXPECT_LT(jar_version_key("1.2"), jar_version_key("1.2.0"));
  EXPECT_GT(jar_version_key("1.10"), jar_version_key("1.9"));
}

// Supplies a private APPDATA, a store path and builders for a game folder and a shipped jar.
// Nothing is installed at the start, so each test creates just the state it needs.
class McGameFolderTest : public ubo::games::testing::GamesTest {
 protected:
  void SetUp() override {
    GamesTest::SetUp();
    env_.set("APPDATA", appdata().string());
  }
  fs::path appdata() const { return dir_ / "roaming"; }
  // Only the path: tests that expect the store to be written create its parent folder first.
  fs::path store() const { return dir_ / "store" / "mc_instances.json"; }
  // A .minecraft with NeoForge installed.
  fs::path neoforge_game(const fs::path& game) {
    // The profiles file makes the folder count as a game folder, and the entry below versions
    // makes NeoForge count as present. Tests that need only the first write the profiles file
    // alone.
    file(game / "launcher_profiles.json", "{}");
    fs::create_directories(game / "versions" / "neoforge-21.1.77");
    return game;
  }
  // Writes the jar into the resource folder as a side effect, then returns the locations with no
  // development folder to fall back on.
  ShippedMods shipped(const std::string& jar_name = "ubomc-1.4.2.jar") {
    minecraft::testing::write_companion_jar(dir_ / "res" / "mods" / "minecraft" / jar_name);
    return ShippedMods{dir_ / "res", std::nullopt};
  }
};

TEST_F(McGameFolderTest, TheNewestCompanionJarOfAModsFolder) {
  struct Case {
    std::vector<const char*> files;
    std::optional<const char*> newest;
  };
  const Case cases[] = {
      {{"ubomc-1.9.jar", "ubomc-1.10.jar", "ubomc-1.10.0.jar"}, "ubomc-1.10.0.jar"},
      {{"ubomc-2.0.JAR", "ubomc-2.0.jar", "UBOMC-3.jar"}, "ubomc-2.0.jar"},
      {{"ubomc-1.0.jar", "ubomc-1.0-beta.jar"}, "ubomc-1.0-beta.jar"},  // equal keys: listed first
      {{"ubomc-9.jar.ubo-tmp", "other-9.jar", "ubomc-1.jar"}, "ubomc-1.jar"},
      {{"ubomc-.jar"}, "ubomc-.jar"},
      {{"sodium.jar", "UBOMC-3.jar"}, std::nullopt},
  };
  for (const auto& c : cases) {
    const fs::path mods = dir_ / "mods";
    // Without a fresh folder for each case, a jar of an earlier case could win a later one.
    fs::remove_all(mods);
    for (const char* name : c.files) file(mods / name);
    SCOPED_TRACE(c.files.front());
    auto found = scan_mod_jars(mods);
    if (c.newest) {
      EXPECT_EQ(found, mods / *c.newest);
    } else {
      EXPECT_EQ(found, std::nullopt);
    }
  }
  fs::create_directories(dir_ / "mods2" / "ubomc-5.jar");  // any kind of entry counts
  EXPECT_EQ(scan_mod_jars(dir_ / "mods2"), dir_ / "mods2" / "ubomc-5.jar");
  EXPECT_EQ(scan_mod_jars(dir_ / "absent"), std::nullopt);
}

// Covers the small path tests that detection and installation rest on. Several check only a name
// while others insist on a folder, and the cases place a file or a folder in the wrong role to fix
// which is which.
TEST_F(McGameFolderTest, FolderTests) {
  const fs::path a = dir_ / "a";
  fs::create_directories(a / "Mods");
  fs::create_directories(a / "mods");
  file(dir_ / "b" / "MODS", "a file");
  // A last part named "mods" in any letter case is replaced by its parent, even when it is a file
  // or is followed by a slash or a dot. The parent itself must be an existing folder, otherwise
  // the path comes back unchanged.
  const std::pair<fs::path, fs::path> parents[] = {
      {a / "mods", a},
      {a / "Mods", a},
      {a / "mods/", a},
      {a / "mods/.", a},
      {dir_ / "b" / "MODS", dir_ / "b"},
      {a / "modsx", a / "modsx"},
      {"mods", "mods"},  // a parent that is no folder
      {dir_ / "nowhere" / "mods", dir_ / "nowhere" / "mods"},
  };
  for (const auto& [path, parent] : parents) {
    SCOPED_TRACE(path.string());
    EXPECT_EQ(parent_if_mods_dir(path), parent);
  }

  fs::create_directories(dir_ / "g1" / ".minecraft");
  file(dir_ / "g2" / ".minecraft", "a file");
  // The child is stepped into only when it is a folder; a plain file of that name leaves the path
  // as it was.
  EXPECT_EQ(resolve_dot_minecraft(dir_ / "g1"), dir_ / "g1" / ".minecraft");
  EXPECT_EQ(resolve_dot_minecraft(dir_ / "g2"), dir_ / "g2");

  fs::create_directories(dir_ / "p" / "launcher_profiles.json");  // any kind
  fs::create_directories(dir_ / "v" / "versions");
  file(dir_ / "f" / "versions", "a file");
  EXPECT_TRUE(is_minecraft_dir(dir_ / "p"));
  EXPECT_TRUE(is_minecraft_dir(dir_ / "v"));
  // "versions" must be a folder, whereas launcher_profiles.json above counts whatever its kind.
  EXPECT_FALSE(is_minecraft_dir(dir_ / "f"));

  fs::create_directories(dir_ / "n1" / "libraries" / "net" / "neoforged" / "neoforge");
  fs::create_directories(dir_ / "n2" / "versions" / "1.21.1-NeoForge");
  fs::create_directories(dir_ / "n3" / "versions" / "1.21.1-forge");
  file(dir_ / "n4" / "libraries" / "net" / "neoforged" / "neoforge", "a file");
  // Either the library folder or a version whose name contains "neoforge" in any letter case is
  // enough. Plain "forge" is not, nor is a file at the library path.
  EXPECT_TRUE(neoforge_present(dir_ / "n1"));
  EXPECT_TRUE(neoforge_present(dir_ / "n2"));
  EXPECT_FALSE(neoforge_present(dir_ / "n3"));
  EXPECT_FALSE(neoforge_present(dir_ / "n4"));

  // APPDATA is set here, but the folder below it does not exist yet, which gives no default just
  // as an unset variable does later.
  EXPECT_EQ(default_minecraft_dir(), std::nullopt);
  neoforge_game(appdata() / ".minecraft");
  EXPECT_EQ(default_minecraft_dir(), appdata() / ".minecraft");
  EXPECT_EQ(default_minecraft_log_dirs(),
            std::make_pair(appdata() / ".minecraft" / "logs",
                           appdata() / ".minecraft" / "crash-reports"));
  // Two steps are chained: the "mods" ending gives way to g1, then g1 gives way to its .minecraft
  // child. The log folders are named without having to exist.
  EXPECT_EQ(minecraft_log_dirs((dir_ / "g1" / "mods").string()),
            std::make_pair(dir_ / "g1" / ".minecraft" / "logs",
                           dir_ / "g1" / ".minecraft" / "crash-reports"));
  env_.unset("APPDATA");
  EXPECT_EQ(default_minecraft_dir(), std::nullopt);
  EXPECT_EQ(default_minecraft_log_dirs(), std::nullopt);
}

// The resource folder is tried first, and the development folder serves only while the resource
// one is absent.
TEST_F(McGameFolderTest, TheShippedJar) {
  EXPECT_EQ(locate_minecraft_mod_jar(ShippedMods{dir_ / "res", std::nullopt}).error(),
            "找不到随包分发的 mod jar（resources/mods/minecraft/ubomc-*.jar）");
  file(dir_ / "dev" / "resources" / "mods" / "minecraft" / "ubomc-0.9.jar");
  EXPECT_EQ(*locate_minecraft_mod_jar(ShippedMods{dir_ / "res", dir_ / "dev"}),
            dir_ / "dev" / "resources" / "mods" / "minecraft" / "ubomc-0.9.jar");
  // A resource folder that exists is the one looked in, even without a jar.
  fs::create_directories(dir_ / "res" / "mods" / "minecraft");
  EXPECT_FALSE(locate_minecraft_mod_jar(ShippedMods{dir_ / "res", dir_ / "dev"}));
  file(dir_ / "res" / "mods" / "minecraft" / "ubomc-1.2.jar");
  file(dir_ / "res" / "mods" / "minecraft" / "ubomc-1.10.jar");
  EXPECT_EQ(*locate_minecraft_mod_jar(ShippedMods{dir_ / "res", dir_ / "dev"}),
            dir_ / "res" / "mods" / "minecraft" / "ubomc-1.10.jar");
}

TEST_F(McGameFolderTest, DeployReplacesEveryCompanionJarAndNothingElse) {
  const fs::path jar = dir_ / "ship" / "ubomc-1.4.2.jar";
  file(jar, "new jar");
  const fs::path mods = dir_ / "game" / "mods";
  file(mods / "ubomc-1.0.jar", "old");
  file(mods / "ubomc-1.4.2.jar", "same name");
  file(mods / "ubomc-2.0.jar", "newer");
  file(mods / "sodium-0.5.jar", "other mod");
  file(mods / "ubomc-notes.txt", "kept");
  auto deployed = deploy_mod_jar(jar, mods);
  ASSERT_TRUE(deployed) << deployed.error();
  EXPECT_EQ(*deployed, "ubomc-1.4.2.jar");
  EXPECT_EQ(ubo::testing::file_tree(mods), (Tree{{"sodium-0.5.jar", "other mod"},
                                                 {"ubomc-1.4.2.jar", "new jar"},
                                                 {"ubomc-notes.txt", "kept"}}));

  // Missing folders are created at every level. In the expected tree "/" stands for a folder,
  // other values are file contents.
  auto into_new = deploy_mod_jar(jar, dir_ / "fresh" / "deep" / "mods");
  ASSERT_TRUE(into_new);
  EXPECT_EQ(ubo::testing::file_tree(dir_ / "fresh"),
            (Tree{{"deep", "/"}, {"deep/mods", "/"}, {"deep/mods/ubomc-1.4.2.jar", "new jar"}}));
}

// Each block stops the deployment at a different step, and the error text must name that step
// along with the system's reason.
TEST_F(McGameFolderTest, DeployFailuresLeaveNoTemporary) {
  const fs::path jar = dir_ / "ship" / "ubomc-1.4.2.jar";
  file(jar, "new jar");

  // A file where the mods folder must go.
  file(dir_ / "g1" / "mods", "a file");
  auto no_mods = deploy_mod_jar(jar, dir_ / "g1" / "mods");
  ASSERT_FALSE(no_mods);
  EXPECT_EQ(no_mods.error(), "无法创建 mods 目录: " + base::os_error_text(ENOTDIR));

  // A folder where the temporary copy must go.
  fs::create_directories(dir_ / "g2" / "mods" / "ubomc-1.4.2.jar.ubo-tmp" / "x");
  // The folder at the temporary name holds a child and must survive, since a deployment does not
  // clear away a folder it finds there.
  auto no_copy = deploy_mod_jar(jar, dir_ / "g2" / "mods");
  ASSERT_FALSE(no_copy);
  EXPECT_EQ(no_copy.error(), "拷贝 mod jar 失败: " + base::os_error_text(EISDIR));
  EXPECT_TRUE(fs::is_directory(dir_ / "g2" / "mods" / "ubomc-1.4.2.jar.ubo-tmp" / "x"));

  // An old jar that cannot go (here a folder of that name; on the machine, a running game).
  const fs::path g3 = dir_ / "g3" / "mods";
  fs::create_directories(g3 / "ubomc-1.0.jar");
  file(g3 / "ubomc-2.0.jar", "newest, removed first");
  // Old jars go newest first, so 2.0 is already removed when 1.0 refuses. The deployment stops
  // there and does not bring 2.0 back, which is why only the folder remains.
  auto held = deploy_mod_jar(jar, g3);
  ASSERT_FALSE(held);
  EXPECT_EQ(held.error(), "无法清理旧的 mod jar（游戏可能开着）: " + base::os_error_text(EISDIR));
  EXPECT_EQ(ubo::testing::file_tree(g3), (Tree{{"ubomc-1.0.jar", "/"}}));

  // The rename at the end.
  const fs::path g4 = dir_ / "g4" / "mods";
  file(g4 / "ubomc-1.0.jar", "old");
  // The callback is asked at each file step: a nonzero errno makes that step fail, and 0 lets it
  // proceed.
  base::FileFaults faults{
      [](base::FileStep step) { return step == base::FileStep::rename ? EXDEV : 0; }};
  auto unrenamed = deploy_mod_jar(jar, g4, &faults);
  ASSERT_FALSE(unrenamed);
  EXPECT_EQ(unrenamed.error(), "拷贝 mod jar 失败: " + base::os_error_text(EXDEV));
  // The rename follows the removal of the old jars, so a failure here leaves neither the old jar
  // nor the temporary.
  EXPECT_EQ(ubo::testing::file_tree(g4), Tree{});

  // Six bytes are the first two Chinese characters in UTF-8, enough to recognise the copy error
  // without fixing the system's reason.
  EXPECT_EQ(deploy_mod_jar(dir_, dir_ / "g5").error().substr(0, 6), "拷贝");  // a folder as the jar
  EXPECT_FALSE(fs::exists(dir_ / "g5" / (dir_.filename().string() + ".ubo-tmp")));
  // The root path has no file name to deploy under, so it is refused with an error of its own.
  EXPECT_EQ(deploy_mod_jar("/", dir_ / "g6").error(), "mod jar 路径异常");
}

// Whatever sits at the temporary name must be replaced, not opened and written. Writing through a
// link would change or create a file elsewhere, and opening a FIFO for writing can block while
// nobody reads it.
TEST_F(McGameFolderTest, WhatAnEarlierRunLeftAtTheTemporaryNameIsNeverWrittenThrough) {
  const fs::path jar = dir_ / "ship" / "ubomc-1.4.2.jar";
  file(jar, "new jar");
  file(dir_ / "outside", "not ours");
  const struct {
    const char* name;
    std::function<void(const fs::path&)> make;
  } leftovers[] = {
      {"a half-written copy", [](const fs::path& p) { file(p, "half"); }},
      {"a link to a file elsewhere",
       [this](const fs::path& p) { fs::create_symlink(dir_ / "outside", p); }},
      {"a link to nothing", [this](const fs::path& p) { fs::create_symlink(dir_ / "nowhere", p); }},
      {"a FIFO", [](const fs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }},
  };
  int n = 0;
  for (const auto& c : leftovers) {
    SCOPED_TRACE(c.name);
    // A numbered game folder per case keeps one leftover from affecting the next.
    const fs::path mods = dir_ / ("g" + std::to_string(++n)) / "mods";
    file(mods / "ubomc-1.0.jar", "old");
    c.make(mods / "ubomc-1.4.2.jar.ubo-tmp");
    auto deployed = deploy_mod_jar(jar, mods);
    ASSERT_TRUE(deployed) << deployed.error();
    EXPECT_EQ(ubo::testing::file_tree(mods), (Tree{{"ubomc-1.4.2.jar", "new jar"}}));
  }
  // The trees above cannot show a write through a link, so the link targets are checked here: one
  // unchanged, the other still absent.
  EXPECT_EQ(slurp(dir_ / "outside"), "not ours");
  EXPECT_FALSE(fs::exists(dir_ / "nowhere"));
}

// The callback receives the newest installed jar and decides whether to go on. It must run after
// the folder lock is obtained, otherwise its decision could rest on a jar that another launcher is
// just replacing.
TEST_F(McGameFolderTest, AConditionalDeployLooksUnderTheClaimAndWaitsForAnotherHolder) {
  const fs::path jar = dir_ / "ship" / "ubomc-1.4.2.jar";
  file(jar, "new jar");
  const fs::path mods = dir_ / "game" / "mods";
  file(mods / "ubomc-1.5.0.jar", "newer");

  std::vector<std::optional<fs::path>> seen;
  auto refused = deploy_mod_jar_when(jar, mods, [&](const std::optional<fs::path>& installed) {
    seen.push_back(installed);
    return false;
  });
  ASSERT_TRUE(refused) << refused.error();
  // Declining is a success without a jar name, not an error, and it leaves the folder untouched.
  EXPECT_EQ(*refused, std::nullopt);
  EXPECT_EQ(seen, (std::vector<std::optional<fs::path>>{mods / "ubomc-1.5.0.jar"}));
  EXPECT_EQ(ubo::testing::file_tree(mods), (Tree{{"ubomc-1.5.0.jar", "newer"}}));

  // Another launcher holds the mods folder: the deployment waits until it lets go, and then
  // looks at what that one left.
  auto other = platform::FolderLock::claim_waiting(mods);
  ASSERT_TRUE(other) << other.error();
  // Kept in an optional so that reset() can release the lock at a chosen moment, before the end of
  // the scope.
  std::optional<platform::FolderLock> held = std::move(*other);
  std::atomic<bool> done{false};
  std::optional<Result<std::optional<std::string>>> answer;
  std::thread deploying([&] {
    // The thread writes both the answer and the list of seen jars; the test reads them only after
    // join(), so they need no lock.
    answer.emplace(deploy_mod_jar_when(jar, mods, [&](const std::optional<fs::path>& installed) {
      seen.push_back(installed);
      return true;
    }));
    done = true;
  });
  EXPECT_FALSE(done.load());
  // The swap happens while the lock is still held. A callback that ran too early would report
  // 1.5.0, one that waited reports 1.1.0.
  fs::remove(mods / "ubomc-1.5.0.jar");
  file(mods / "ubomc-1.1.0.jar", "the other launcher's");
  held.reset();
  deploying.join();
  ASSERT_TRUE(*answer) << answer->error();
  // The first star opens the optional around the answer, the second the result, leaving the
  // optional jar name.
  EXPECT_EQ(**answer, std::optional<std::string>("ubomc-1.4.2.jar"));
  EXPECT_EQ(seen.back(), mods / "ubomc-1.1.0.jar");
  EXPECT_EQ(ubo::testing::file_tree(mods), (Tree{{"ubomc-1.4.2.jar", "new jar"}}));
}

// Detection without a path uses the default folder, and so does a path that does not exist. The
// exact JSON is compared, so absent values must appear as null and not be dropped.
TEST_F(McGameFolderTest, DetectTheDefaultOrAGivenFolder) {
  EXPECT_EQ(
      json::encode_compact(minecraft_detect(std::nullopt)),
      R"({"gameDir":null,"loaderPresent":false,"alreadyInstalled":false,"installedModVersion":null,"installedModSize":null,"installedModTime":null})");

  const fs::path game = neoforge_game(appdata() / ".minecraft");
  file(game / "mods" / "ubomc-1.3.0.jar", "12345");
  // A fixed time lets the expected JSON hold a literal number; the size 5 comes from the five
  // bytes written above.
  set_mtime(game / "mods" / "ubomc-1.3.0.jar", 1'650'000'000);
  const std::string found =
      R"({"gameDir":")" + game.string() +
      R"(","loaderPresent":true,"alreadyInstalled":true,"installedModVersion":"1.3.0","installedModSize":5,"installedModTime":1650000000})";
  EXPECT_EQ(json::encode_compact(minecraft_detect(std::nullopt)), found);
  EXPECT_EQ(json::encode_compact(minecraft_detect((game / "Mods").string())),
            found);  // a mods folder: its parent
  EXPECT_EQ(json::encode_compact(minecraft_detect((dir_ / "missing").string())),
            found);  // falls back

  // A given folder that exists is used as it is, whatever it holds; its .minecraft child is
  // not stepped into.
  const fs::path root = dir_ / "Instances" / "pack";
  // NeoForge and a jar are placed in the child on purpose: had detection stepped into it, the
  // loader and version 9 would show up in the answer.
  neoforge_game(root / ".minecraft");
  file(root / ".minecraft" / "mods" / "ubomc-9.jar");
  EXPECT_EQ(
      json::encode_compact(minecraft_detect(root.string())),
      R"({"gameDir":")" + root.string() +
          R"(","loaderPresent":false,"alreadyInstalled":false,"installedModVersion":null,"installedModSize":null,"installedModTime":null})");
  file(dir_ / "afile", "x");
  EXPECT_EQ(minecraft_detect((dir_ / "afile").string()).game_dir, (dir_ / "afile").string());
}

// Goes through the outcomes in the order the checks apply: no game folder, then a game folder
// without NeoForge, then success. Detection must afterwards agree with what the install reported.
TEST_F(McGameFolderTest, InstallIntoTheDefaultFolderThenDetect) {
  EXPECT_EQ(json::encode_compact(minecraft_install_mod(shipped(), store(), std::nullopt)),
            R"({"kind":"gameNotFound"})");
  const fs::path game = appdata() / ".minecraft";
  file(game / "launcher_profiles.json", "{}");
  EXPECT_EQ(json::encode_compact(minecraft_install_mod(shipped(), store(), std::nullopt)),
            R"({"kind":"loaderMissing","gameDir":")" + game.string() + R"(","loader":"NeoForge"})");
  // The loader check comes before any change, so not even an empty mods folder is created.
  EXPECT_FALSE(fs::exists(game / "mods"));

  neoforge_game(game);
  file(game / "mods" / "ubomc-1.0.jar", "old");
  file(game / "mods" / "ubomc-1.1.jar", "old");
  file(game / "mods" / "ubomc-1.2-beta.jar", "old");
  file(game / "mods" / "jei-19.jar", "other");
  fs::create_directories(store().parent_path());
  const auto result = minecraft_install_mod(shipped(), store(), std::nullopt);
  EXPECT_EQ(json::encode_compact(result),
            R"({"kind":"ok","installed":["ubomc-1.4.2.jar"],"skinDir":")" +
                (game / "ubomc").string() + R"("})");
  // Three old companion jars, one of them with a beta version, give way to the single new one,
  // while the other mod stays.
  const Tree tree = ubo::testing::file_tree(game / "mods");
  EXPECT_EQ(tree.size(), 2u);
  EXPECT_EQ(tree.at("jei-19.jar"), "other");
  EXPECT_EQ(tree.at("ubomc-1.4.2.jar"),
            slurp(dir_ / "res" / "mods" / "minecraft" / "ubomc-1.4.2.jar"));
  EXPECT_TRUE(fs::is_directory(game / "ubomc"));
  EXPECT_EQ(load_mc_instance_dirs(store()), std::vector<std::string>{game.string()});

  const auto detected = minecraft_detect(std::nullopt);
  EXPECT_TRUE(detected.already_installed);
  EXPECT_TRUE(detected.loader_present);
  EXPECT_EQ(detected.installed_mod_version, "1.4.2");
  EXPECT_EQ(detected.installed_mod_size, fs::file_size(game / "mods" / "ubomc-1.4.2.jar"));

  // Again: the store is not written twice.
  ASSERT_EQ(minecraft_install_mod(shipped(), store(), std::nullopt).kind, InstallResult::Kind::ok);
  // A second install of the same folder succeeds again, and the store still lists it once.
  EXPECT_EQ(load_mc_instance_dirs(store()), std::vector<std::string>{game.string()});
}

TEST_F(McGameFolderTest, InstallIntoAGivenFolderStepsIntoItsDotMinecraft) {
  // No game-folder test and no NeoForge test for a given folder.
  const fs::path root = dir_ / "Launcher" / "instances" / "Pack";
  fs::create_directories(root / ".minecraft");
  fs::create_directories(store().parent_path());
  // The given mods folder does not exist; its name alone leads to the parent, and from there to
  // the .minecraft child that receives the jar.
  const auto result = minecraft_install_mod(shipped(), store(), (root / "mods").string());
  ASSERT_EQ(result.kind, InstallResult::Kind::ok);
  EXPECT_EQ(result.skin_dir, (root / ".minecraft" / "ubomc").string());
  EXPECT_EQ(ubo::testing::file_tree(root),
            (Tree{{".minecraft", "/"},
                  {".minecraft/mods", "/"},
                  {".minecraft/mods/ubomc-1.4.2.jar",
                   slurp(dir_ / "res" / "mods" / "minecraft" / "ubomc-1.4.2.jar")},
                  {".minecraft/ubomc", "/"}}));
  EXPECT_EQ(load_mc_instance_dirs(store()),
            std::vector<std::string>{(root / ".minecraft").string()});
  // Detection with the same path looks in the mods folder of the path itself.
  EXPECT_FALSE(minecraft_detect(root.string()).already_installed);
  EXPECT_TRUE(minecraft_detect((root / ".minecraft").string()).already_installed);
}

// Problems with the shipped jar and with the mods folder share one result kind, and the reason
// carries the underlying error text unchanged.
TEST_F(McGameFolderTest, InstallFailuresAreCopyFailed) {
  const fs::path game = dir_ / "given";
  EXPECT_EQ(
      json::encode_compact(minecraft_install_mod(ShippedMods{}, store(), game.string())),
      R"({"kind":"copyFailed","reason":"找不到随包分发的 mod jar（resources/mods/minecraft/ubomc-*.jar）"})");
  fs::create_directories(game / "mods" / "ubomc-0.1.jar");
  const auto held = minecraft_install_mod(shipped(), store(), game.string());
  EXPECT_EQ(held.kind, InstallResult::Kind::copy_failed);
  EXPECT_EQ(held.reason, "无法清理旧的 mod jar（游戏可能开着）: " + base::os_error_text(EISDIR));
  // The skin folder is missing from this tree, so a failed deployment ends the install before that
  // folder is made.
  EXPECT_EQ(ubo::testing::file_tree(game), (Tree{{"mods", "/"}, {"mods/ubomc-0.1.jar", "/"}}));
  EXPECT_FALSE(fs::exists(store()));  // nothing remembered
}

}  // namespace
}  // namespace ubo::games::minecraft
