/*
 * Exercises the sync that brings the companion jar, the persona's skin and the friends' skins into
 * Minecraft game folders. The first tests mostly call sync_minecraft_instance on a hand-made
 * McInstance and compare the returned McSyncReport with the tree left on disk. The body tests at
 * the end run sync_minecraft_instances over remembered folders, so that discovery, selection and
 * sync work together. The jar goes to mods by version and file time, the skins go to ubomc and
 * ubomc/friends, and a jar that cannot be replaced does not hold back the skins.
 */
#include "games/minecraft/companion_sync.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "base/fs.h"
#include "base/tree_snapshot.h"
#include "games/minecraft/jar_fixture.h"
#include "games/minecraft/sync_fixture.h"
#include "platform/framework/app.h"

namespace ubo::games::minecraft {
namespace {

namespace fs = std::filesystem;
using Tree = std::map<std::string, std::string>;

// A PNG as far as the sync looks (the signature), so that it is copied as it is.
const std::string png_a = std::string("\x89PNG\r\n\x1A\n", 8) + "persona";
const std::string png_b = std::string("\x89PNG\r\n\x1A\n", 8) + "friend b";
const std::string png_c = std::string("\x89PNG\r\n\x1A\n", 8) + "friend c";

class McSyncTest : public testing::McSyncMachine {
 protected:
  // An instance record as the discovery gives it, with its companion jar in mods.
  McInstance instance(const std::string& name, const std::string& jar_version,
                      McFit fit = McFit::yes) {
    // The jar's bytes name its version, so a test can tell the installed jar from the shipped one
    // even when both have the same file name.
    const fs::path game = dir_ / name;
    file(game / "mods" / ("ubomc-" + jar_version + ".jar"), "installed " + jar_version);
    return McInstance{game, name, fit, "neoforge", "1.21.1", jar_version};
  }
  std::vector<looks::FriendLookFile> friends(const std::vector<std::string>& ids) {
    std::vector<looks::FriendLookFile> out;
    for (const auto& id : ids) out.push_back({id, friend_look(id)});
    return out;
  }

  platform::App app_{"com.ubo.launcher"};
};

TEST_F(McSyncTest, TheJarIsReplacedOnlyByANewerOrEqualAndFresherOne) {
  // The version decides first and the file time only settles a tie, where the shipped jar must be
  // strictly later: 1'700'000'001 replaces 1'700'000'000, the same second does not. In the first
  // two cases the times point the other way from the versions, so a choice by time alone would
  // fail them. 1.4 and 1.4.0 are equal, yet updatedFrom and a kept file name hold the installed
  // spelling.
  const struct {
    const char* name;
    std::string shipped, installed;
    std::int64_t shipped_time, installed_time;
    Tree mods;  // after the sync
    std::string report;
  } cases[] = {
      {"newer shipped",
       "1.4.0",
       "1.3.0",
       1'700'000'000,
       1'800'000'000,
       {{"ubomc-1.4.0.jar", "shipped"}},
       R"("uboVersion":"1.4.0","updatedFrom":"1.3.0","skins":0,"pruned":0})"},
      {"newer installed is kept",
       "1.4.0",
       "1.5.0",
       1'800'000'000,
       1'700'000'000,
       {{"ubomc-1.5.0.jar", "installed 1.5.0"}},
       R"("uboVersion":"1.5.0","skins":0,"pruned":0})"},
      {"equal, installed earlier",
       "1.4.0",
       "1.4.0",
       1'700'000'001,
       1'700'000'000,
       {{"ubomc-1.4.0.jar", "shipped"}},
       R"("uboVersion":"1.4.0","updatedFrom":"1.4.0","skins":0,"pruned":0})"},
      {"equal, installed later",
       "1.4.0",
       "1.4.0",
       1'700'000'000,
       1'700'000'001,
       {{"ubomc-1.4.0.jar", "installed 1.4.0"}},
       R"("uboVersion":"1.4.0","skins":0,"pruned":0})"},
      {"equal, the same second",
       "1.4.0",
       "1.4.0",
       1'700'000'000,
       1'700'000'000,
       {{"ubomc-1.4.0.jar", "installed 1.4.0"}},
       R"("uboVersion":"1.4.0","skins":0,"pruned":0})"},
      {"1.4 equals 1.4.0, installed earlier",
       "1.4.0",
       "1.4",
       1'700'000'001,
       1'700'000'000,
       {{"ubomc-1.4.0.jar", "shipped"}},
       R"("uboVersion":"1.4.0","updatedFrom":"1.4","skins":0,"pruned":0})"},
      {"1.4 equals 1.4.0, installed later",
       "1.4.0",
       "1.4",
       1'700'000'000,
       1'700'000'001,
       {{"ubomc-1.4.jar", "installed 1.4"}},
       R"("uboVersion":"1.4","skins":0,"pruned":0})"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string name = "g" + std::to_string(++n);
    const McInstance mc = instance(name, c.installed);
    const fs::path jar = dir_ / ("ship" + std::to_string(n)) / ("ubomc-" + c.shipped + ".jar");
    file(jar, "shipped");
    // The times are set after both files are written, since writing a file sets its time to now.
    set_mtime(jar, c.shipped_time);
    set_mtime(mc.dir / "mods" / ("ubomc-" + c.installed + ".jar"), c.installed_time);
    const McSyncReport report = sync_minecraft_instance(mc, jar, std::nullopt, {});
    // An updated_from without a value and an empty error list do not appear in the JSON, so
    // c.report is the whole rest of the object after the name.
    EXPECT_EQ(json::encode_compact(report), R"({"dir":)" +
                                                json::to_compact(json::Value(mc.dir.string())) +
                                                R"(,"name":")" + name + "\"," + c.report);
    // The tree maps a folder to "/" and a file to its bytes. Comparing all of it also shows that
    // no second jar or temporary stays, and that no ubomc folder is made when there are no skins
    // to place.
    Tree expected{{"mods", "/"}};
    for (const auto& [file, bytes] : c.mods) expected["mods/" + file] = bytes;
    EXPECT_EQ(ubo::testing::file_tree(mc.dir), expected);
  }

  // No shipped jar: the installed one stays, whatever its version.
  const McInstance old = instance("no-ship", "0.1");
  const McSyncReport report = sync_minecraft_instance(old, std::nullopt, std::nullopt, {});
  EXPECT_EQ(report.ubo_version, "0.1");
  EXPECT_EQ(report.updated_from, std::nullopt);
  EXPECT_EQ(slurp(old.dir / "mods" / "ubomc-0.1.jar"), "installed 0.1");
}

TEST_F(McSyncTest, AJarThatCannotBeReplacedIsAnErrorAndTheSkinsStillCome) {
  McInstance mc = instance("held", "1.0.0");
  // A second companion jar that cannot go (a folder of that name; on the machine, a game
  // that runs).
  fs::create_directories(mc.dir / "mods" / "ubomc-0.9.jar");
  const fs::path jar = dir_ / "ship" / "ubomc-1.4.0.jar";
  file(jar, "shipped");
  file(friend_look("0123456789"), png_b);
  const McSyncReport report =
      sync_minecraft_instance(mc, jar, std::nullopt, friends({"0123456789"}));
  // The report stays at the version the record came with, since no replacement was completed. The
  // message below is Chinese for "cannot clear the old mod jar (the game may be open)", followed
  // by the system's text for EISDIR.
  EXPECT_EQ(report.ubo_version, "1.0.0");
  EXPECT_EQ(report.updated_from, std::nullopt);
  EXPECT_EQ(report.errors, std::vector<std::string>{"无法清理旧的 mod jar（游戏可能开着）: " +
                                                    base::os_error_text(EISDIR)});
  EXPECT_EQ(report.skins, 1u);
  // The 1.0.0 file is gone and 1.4.0 is not placed: while an old companion jar cannot be cleared,
  // no new one is put beside it.
  EXPECT_EQ(ubo::testing::file_tree(mc.dir / "mods"), (Tree{{"ubomc-0.9.jar", "/"}}));
  EXPECT_EQ(slurp(mc.dir / "ubomc" / "friends" / "0123456789.png"), png_b);
}

TEST_F(McSyncTest, SkinsAreCopiedAndOnlyStaleFriendSkinsArePruned) {
  const McInstance mc = instance("game", "1.4.0");
  file(persona_skin("p1"), png_a);
  file(friend_look("0123456789"), png_b);
  file(friend_look("abcdef0123"), png_c);
  file(dir_ / "outside", "not ours");
  const fs::path skins = mc.dir / "ubomc";
  // What the folder held: the old persona skin as a link out of it, an older copy of a
  // current friend, friends that are gone (one as a link), and names that are no friend's.
  fs::create_directories(skins / "friends");
  // The copy must replace this link and not write through it; the later check that outside still
  // holds "not ours" would show the difference.
  fs::create_symlink(dir_ / "outside", skins / "companion.png");
  file(skins / "friends" / "abcdef0123.png", "older");
  file(skins / "friends" / "ffffffffff.png", "gone");
  fs::create_symlink(dir_ / "outside", skins / "friends" / "eeeeeeeeee.png");
  fs::create_directories(skins / "friends" / "dddddddddd.png");  // a folder: never removed
  // These four come close to a friend's skin but are kept: upper case, a plain word, a further
  // suffix, and a g where a hex digit belongs. What gets pruned has a name like ffffffffff.png,
  // ten lower-case hex digits and .png.
  file(skins / "friends" / "ABCDEF0123.png", "upper case");
  file(skins / "friends" / "notes.png", "notes");
  file(skins / "friends" / "0123456789.png.bak", "bak");
  file(skins / "friends" / "012345678g.png", "not hex");

  const McSyncReport report = sync_minecraft_instance(mc, std::nullopt, persona_skin("p1"),
                                                      friends({"0123456789", "abcdef0123"}));
  // The three skins are the companion's and two friends'. The two pruned are ffffffffff.png and
  // the link eeeeeeeeee.png, which goes without its target being touched.
  EXPECT_EQ(report.skins, 3u);
  EXPECT_EQ(report.pruned, 2u);
  EXPECT_TRUE(report.errors.empty());
  EXPECT_EQ(ubo::testing::file_tree(skins), (Tree{{"companion.png", png_a},
                                                  {"friends", "/"},
                                                  {"friends/0123456789.png", png_b},
                                                  {"friends/012345678g.png", "not hex"},
                                                  {"friends/0123456789.png.bak", "bak"},
                                                  {"friends/ABCDEF0123.png", "upper case"},
                                                  {"friends/abcdef0123.png", png_c},
                                                  {"friends/dddddddddd.png", "/"},
                                                  {"friends/notes.png", "notes"}}));
  EXPECT_EQ(slurp(dir_ / "outside"), "not ours");

  // No friends and no persona skin: every friend's skin is stale, the companion skin stays.
  const McSyncReport alone = sync_minecraft_instance(mc, std::nullopt, std::nullopt, {});
  EXPECT_EQ(alone.skins, 0u);
  EXPECT_EQ(alone.pruned, 2u);
  EXPECT_EQ(ubo::testing::file_tree(skins), (Tree{{"companion.png", png_a},
                                                  {"friends", "/"},
                                                  {"friends/012345678g.png", "not hex"},
                                                  {"friends/0123456789.png.bak", "bak"},
                                                  {"friends/ABCDEF0123.png", "upper case"},
                                                  {"friends/dddddddddd.png", "/"},
                                                  {"friends/notes.png", "notes"}}));
}

TEST_F(McSyncTest, ASkinTargetThatCannotBeWrittenIsOneErrorNamingIt) {
  file(persona_skin("p1"), png_a);
  file(friend_look("0123456789"), png_b);
  file(friend_look("abcdef0123"), png_c);
  const auto looks = friends({"0123456789", "abcdef0123"});

  // A file where the ubomc folder must go: every target fails, nothing is counted.
  const McInstance blocked = instance("blocked", "1.4.0");
  file(blocked.dir / "ubomc", "a file");
  const McSyncReport none =
      sync_minecraft_instance(blocked, std::nullopt, persona_skin("p1"), looks);
  const std::string not_dir = ": " + base::os_error_text(ENOTDIR);
  // Each target gives its own error, the companion skin first and then the friends in the order
  // given. Pruning in a friends folder that cannot be reached adds no fourth one.
  EXPECT_EQ(none.errors,
            (std::vector<std::string>{
                (blocked.dir / "ubomc" / "companion.png").string() + not_dir,
                (blocked.dir / "ubomc" / "friends" / "0123456789.png").string() + not_dir,
                (blocked.dir / "ubomc" / "friends" / "abcdef0123.png").string() + not_dir}));
  EXPECT_EQ(none.skins, 0u);
  EXPECT_EQ(slurp(blocked.dir / "ubomc"), "a file");

  // A folder at one friend's target and a FIFO at the companion skin's: the FIFO is replaced
  // without being opened, the folder stays and is the one error.
  const McInstance partly = instance("partly", "1.4.0");
  fs::create_directories(partly.dir / "ubomc" / "friends" / "0123456789.png" / "inner");
  // Opening a FIFO for writing normally waits until a reader comes, so a sync that opened this
  // target would hang here rather than fail.
  ASSERT_EQ(::mkfifo((partly.dir / "ubomc" / "companion.png").c_str(), 0600), 0);
  const McSyncReport some =
      sync_minecraft_instance(partly, std::nullopt, persona_skin("p1"), looks);
  EXPECT_EQ(some.errors, std::vector<std::string>{
                             (partly.dir / "ubomc" / "friends" / "0123456789.png").string() + ": " +
                             base::os_error_text(EISDIR)});
  // The two are the companion skin and abcdef0123. The folder at 0123456789.png is no candidate
  // for pruning, as that id is a current friend's.
  EXPECT_EQ(some.skins, 2u);
  EXPECT_EQ(some.pruned, 0u);
  EXPECT_EQ(ubo::testing::file_tree(partly.dir / "ubomc"),
            (Tree{{"companion.png", png_a},
                  {"friends", "/"},
                  {"friends/0123456789.png", "/"},
                  {"friends/0123456789.png/inner", "/"},
                  {"friends/abcdef0123.png", png_c}}));

  // A copy that fails half way leaves the old skin and no temporary.
  const McInstance torn = instance("torn", "1.4.0");
  file(torn.dir / "ubomc" / "companion.png", "old skin");
  McSyncReport report{torn.dir, torn.name, torn.ubo_version};
  // The hook answers each file step with the errno it is to fail with, or 0 to let it run; here a
  // write fails as on a full disk. place_skin_file is called directly because it takes such a
  // hook, and it adds its error to the report it is handed.
  const base::FileFaults full{
      [](base::FileStep step) { return step == base::FileStep::write ? ENOSPC : 0; }};
  place_skin_file(persona_skin("p1"), torn.dir / "ubomc" / "companion.png", report, &full);
  EXPECT_EQ(report.errors,
            std::vector<std::string>{(torn.dir / "ubomc" / "companion.png").string() + ": " +
                                     base::os_error_text(ENOSPC)});
  EXPECT_EQ(ubo::testing::file_tree(torn.dir / "ubomc"), (Tree{{"companion.png", "old skin"}}));
}

TEST_F(McSyncTest, SkinTemporariesThatAnEarlierRunLeftAreRemoved) {
  const McInstance mc = instance("game", "1.4.0");
  const fs::path skins = mc.dir / "ubomc";
  file(skins / ".ubo-skin.0123abcd.tmp", "left by an exit");
  file(skins / "friends" / ".ubo-skin.89abcdef.tmp", "left by an exit");
  // An old file time is what marks a temporary as abandoned, so both old .ubo-skin files go, one
  // from each folder. The one ending in fedcba98.tmp was written just now and may still be in use;
  // .other.0123abcd.tmp is old but has another prefix.
  set_mtime(skins / ".ubo-skin.0123abcd.tmp", 1'600'000'000);
  set_mtime(skins / "friends" / ".ubo-skin.89abcdef.tmp", 1'600'000'000);
  file(skins / ".ubo-skin.fedcba98.tmp", "another launcher's, being written");
  file(skins / ".other.0123abcd.tmp", "not ours");
  set_mtime(skins / ".other.0123abcd.tmp", 1'600'000'000);
  sync_minecraft_instance(mc, std::nullopt, std::nullopt, {});
  EXPECT_EQ(ubo::testing::file_tree(skins),
            (Tree{{".other.0123abcd.tmp", "not ours"},
                  {".ubo-skin.fedcba98.tmp", "another launcher's, being written"},
                  {"friends", "/"}}));
}

TEST_F(McSyncTest, TwoSyncsOfOneInstanceAtOnceLeaveOneJarAndWholeSkins) {
  // Both threads share this record, which says 1.0.0 throughout. The later sync therefore has to
  // go by the jar that now lies in mods; going by the record, it would report a second update.
  const McInstance mc = instance("game", "1.0.0");
  const fs::path jar = dir_ / "ship" / "ubomc-1.4.0.jar";
  // A megabyte each gives the copies time to overlap, and a cut or mixed file would show in the
  // final comparison.
  file(jar, std::string(1 << 20, 'j'));
  set_mtime(jar, 1'600'000'000);
  file(persona_skin("p1"), png_a + std::string(1 << 20, 'a'));
  file(friend_look("0123456789"), png_b + std::string(1 << 20, 'b'));
  const auto looks = friends({"0123456789"});
  // The vector has its full size before a thread starts, so its elements do not move. Each thread
  // copies the address of its own element into slot, and the reports are read only after both
  // joins.
  std::vector<McSyncReport> reports(2);
  std::vector<std::thread> syncs;
  for (auto& report : reports)
    syncs.emplace_back([&, slot = &report] {
      *slot = sync_minecraft_instance(mc, jar, persona_skin("p1"), looks);
    });
  for (auto& sync : syncs) sync.join();

  // One of them replaced the jar; the other found it current (the same version, not older).
  EXPECT_EQ(std::count_if(reports.begin(), reports.end(),
                          [](const McSyncReport& r) { return r.updated_from.has_value(); }),
            1);
  for (const auto& report : reports) {
    // GoogleTest evaluates the streamed message only when the check fails, so front() is not
    // called on an empty list.
    EXPECT_TRUE(report.errors.empty()) << report.errors.front();
    EXPECT_EQ(report.skins, 2u);
  }
  EXPECT_EQ(ubo::testing::file_tree(mc.dir),
            (Tree{{"mods", "/"},
                  {"mods/ubomc-1.4.0.jar", std::string(1 << 20, 'j')},
                  {"ubomc", "/"},
                  {"ubomc/companion.png", png_a + std::string(1 << 20, 'a')},
                  {"ubomc/friends", "/"},
                  {"ubomc/friends/0123456789.png", png_b + std::string(1 << 20, 'b')}}));
}

TEST_F(McSyncTest, OnlyInstancesWithTheJarAndAFitOtherThanNoAreSynced) {
  // The selection goes by the records alone, as none of these folders is created. b drops out by
  // its fit and d because its last field, the jar version, has no value. c has no known loader but
  // stays, since unknown is not no.
  std::vector<McInstance> all{
      {dir_ / "a", "a", McFit::yes, "neoforge", "1.21.1", "1.0"},
      {dir_ / "b", "b", McFit::no, "forge", "1.20.1", "1.0"},
      {dir_ / "c", "c", McFit::unknown, std::nullopt, std::nullopt, "1.0"},
      {dir_ / "d", "d", McFit::yes, "neoforge", "1.21.1", std::nullopt},
  };
  const auto kept = syncable_instances(all);
  ASSERT_EQ(kept.size(), 2u);
  EXPECT_EQ(kept[0].name, "a");
  EXPECT_EQ(kept[1].name, "c");
}

// The whole body over a discovery: instances remembered in the store, the shipped jar in the
// resource folder, the persona's skin and the friend looks in the app data directory.
class McSyncBodyTest : public McSyncTest {
 protected:
  ShippedMods shipped() {
    minecraft::testing::write_companion_jar(dir_ / "res" / "mods" / "minecraft" /
                                            "ubomc-1.4.0.jar");
    return ShippedMods{dir_ / "res", std::nullopt};
  }
  // An official-layout game folder with NeoForge for Minecraft 1.21.1.
  fs::path neoforge_game(const std::string& name) {
    // The game folder itself is .minecraft, which is why a report names the instance ".minecraft"
    // and not `name`. It has no mods folder yet; a test adds a jar when the instance is to be
    // synced.
    const fs::path game = dir_ / name / ".minecraft";
    file(game / "versions" / "neo" / "neo.json",
         R"({"arguments":{"game":["--fml.neoForgeVersion","21.1.77"]}})");
    return game;
  }
};

TEST_F(McSyncBodyTest, NoInstanceWithTheJarTouchesNothing) {
  const ShippedMods mods = shipped();
  const fs::path game = neoforge_game("plain");
  remember({game});
  file(persona_skin("p1"), png_a);
  file(friend_look("0123456789"), png_b);
  // The snapshot covers the whole temporary folder and not just the game. The sync updates a
  // companion jar that is there; it does not install a first one.
  const Tree before = ubo::testing::file_tree(dir_);
  EXPECT_TRUE(sync_minecraft_instances(app_, mods, "p1").empty());
  EXPECT_EQ(ubo::testing::file_tree(dir_), before);
}

TEST_F(McSyncBodyTest, EverySyncableInstanceGetsTheJarAndTheSkinsAndAFitNoIsLeftAlone) {
  const ShippedMods mods = shipped();
  const fs::path fits = neoforge_game("fits");
  file(fits / "mods" / "ubomc-1.3.0.jar", "old");
  // A CurseForge instance on Forge: it cannot run the jar.
  const fs::path forge = dir_ / "forge";
  file(forge / "minecraftinstance.json",
       R"({"name":"Forge Pack","gameVersion":"1.20.1","baseModLoader":{"name":"forge-47.2.0"}})");
  file(forge / "mods" / "ubomc-1.0.0.jar", "old");
  // A folder the user chose that shows no loader: its fit is unknown, and it is synced.
  const fs::path chosen = dir_ / "chosen";
  file(chosen / "mods" / "ubomc-1.5.0.jar", "newer");
  remember({fits, forge, chosen});
  file(persona_skin("p1"), png_a);
  file(friend_look("0123456789"), png_b);
  file(friend_look("not-an-id"), png_c);  // never taken for a look
  const Tree forge_before = ubo::testing::file_tree(forge);

  const auto reports = sync_minecraft_instances(app_, mods, "p1");
  const auto text = [](const fs::path& p) { return json::to_compact(json::Value(p.string())); };
  // The forge instance has no report at all. fits goes from 1.3.0 to 1.4.0, while chosen keeps
  // 1.5.0, newer than the shipped jar, so it has no updatedFrom but still gets its skins. Each
  // counts two: p1's and 0123456789's, without not-an-id.
  EXPECT_EQ(
      json::encode_compact(reports),
      "[{\"dir\":" + text(fits) +
          R"(,"name":".minecraft","uboVersion":"1.4.0","updatedFrom":"1.3.0","skins":2,"pruned":0},{"dir":)" +
          text(chosen) + R"(,"name":"chosen","uboVersion":"1.5.0","skins":2,"pruned":0}])");
  EXPECT_EQ(ubo::testing::file_tree(fits / "mods").size(), 1u);
  EXPECT_TRUE(fs::is_regular_file(fits / "mods" / "ubomc-1.4.0.jar"));
  EXPECT_EQ(ubo::testing::file_tree(chosen), (Tree{{"mods", "/"},
                                                   {"mods/ubomc-1.5.0.jar", "newer"},
                                                   {"ubomc", "/"},
                                                   {"ubomc/companion.png", png_a},
                                                   {"ubomc/friends", "/"},
                                                   {"ubomc/friends/0123456789.png", png_b}}));
  // Its 1.0.0 jar is older than the shipped 1.4.0 and still stays, because a fit of no rules the
  // instance out before versions matter.
  EXPECT_EQ(ubo::testing::file_tree(forge), forge_before);
}

TEST_F(McSyncBodyTest, WithoutAValidPersonaIdOnlyTheFriendsSkinsAreWritten) {
  const ShippedMods mods = shipped();
  const fs::path chosen = dir_ / "chosen";
  file(chosen / "mods" / "ubomc-1.4.0.jar", "same");
  file(chosen / "ubomc" / "companion.png", "earlier skin");
  remember({chosen});
  file(persona_skin("p1"), png_a);
  file(friend_look("0123456789"), png_b);
  // An id that gives no skin is not an error: the companion skin is passed over and the earlier
  // one stays. skins is 1 on each of the four passes, since the friend's skin counts again
  // although the pass before had already written it.
  for (const std::optional<std::string>& id :
       {std::optional<std::string>(), std::optional<std::string>("../p1"),
        std::optional<std::string>(""), std::optional<std::string>("missing")}) {
    SCOPED_TRACE(id.value_or("<none>"));
    const auto reports = sync_minecraft_instances(app_, mods, id);
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0].skins, 1u);
    EXPECT_TRUE(reports[0].errors.empty());
    EXPECT_EQ(slurp(chosen / "ubomc" / "companion.png"), "earlier skin");
  }

  // A stored skin that is a link is not taken either: making it a PNG would rewrite what it
  // leads to.
  file(dir_ / "photo.jpg", "\xFF\xD8\xFF a picture elsewhere");
  // create_symlink makes no folders, so this file is written to have its parent folder made.
  file(persona_skin("p2").parent_path() / "keep", "");
  fs::create_symlink(dir_ / "photo.jpg", persona_skin("p2"));
  const auto reports = sync_minecraft_instances(app_, mods, "p2");
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0].skins, 1u);
  EXPECT_EQ(slurp(dir_ / "photo.jpg"), "\xFF\xD8\xFF a picture elsewhere");
  EXPECT_EQ(slurp(chosen / "ubomc" / "companion.png"), "earlier skin");
}

}  // namespace
}  // namespace ubo::games::minecraft
