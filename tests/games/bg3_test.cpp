/*
 * Checks the editing of the game's mod list as text, and the detection, installation and log facts
 * built on it, against a user folder planted under the fixture's temporary tree. The list tests go
 * from string to string; the fixture's tests plant files, call bg3_detect or bg3_install_mod and
 * compare the compact JSON answers, the files on disk and the recorded log lines exactly. The
 * install works in a fixed order that many tests lean on: package, backup of the list, the list
 * itself, then the version marker. A failed or cut-off step is therefore recognised by which of
 * these files are still old.
 */
#include "games/bg3.h"

#include <gtest/gtest.h>

#include <map>

#include "base/fs.h"
#include "base/json_record.h"
#include "base/tree_snapshot.h"
#include "games/games_fixture.h"
#include "games/install_crash.h"

namespace ubo::games {
namespace {

using testing::GamesTest;
namespace fs = std::filesystem;

// Gives the text as a JSON string literal with its quotes and escapes, so that paths and reasons
// can be spliced into an expected answer.
std::string quoted(const std::string& text) { return json::to_compact(json::Value(text)); }
// Puts a carriage return before each line feed without looking at what precedes it, so the input
// must have plain LF line ends: "a\r\n" would come out as "a\r\r\n".
std::string crlf(std::string text) {
  std::string out;
  for (char c : text) {
    if (c == '\n') out += '\r';
    out += c;
  }
  return out;
}

// The game's mod list with one module, and the same list after the companion's insertion.
const std::string listed_one = R"(<?xml version="1.0" encoding="UTF-8"?>
<save>
    <version major="4" minor="7" revision="1" build="3"/>
    <region id="ModuleSettings">
        <node id="root">
            <children>
                <node id="Mods">
                    <children>
                        <node id="ModuleShortDesc">
                            <attribute id="Folder" type="LSString" value="BaseModule"/>
                            <attribute id="UUID" type="guid" value="00000000-1111-2222-3333-444444444444"/>
                        </node>
                    </children>
                </node>
            </children>
        </node>
    </region>
</save>
)";
// The second node must stay the same text as `entry` below, directly behind the base module's
// node. Tests compare whole files with this constant, so a change to the inserted node has to be
// made in both places.
const std::string listed_two = R"(<?xml version="1.0" encoding="UTF-8"?>
<save>
    <version major="4" minor="7" revision="1" build="3"/>
    <region id="ModuleSettings">
        <node id="root">
            <children>
                <node id="Mods">
                    <children>
                        <node id="ModuleShortDesc">
                            <attribute id="Folder" type="LSString" value="BaseModule"/>
                            <attribute id="UUID" type="guid" value="00000000-1111-2222-3333-444444444444"/>
                        </node>
                        <node id="ModuleShortDesc">
                            <attribute id="Folder" type="LSString" value="UboBG3"/>
                            <attribute id="MD5" type="LSString" value=""/>
                            <attribute id="Name" type="LSString" value="UboBG3"/>
                            <attribute id="PublishHandle" type="uint64" value="0"/>
                            <attribute id="UUID" type="guid" value="6b0a3c1e-4f52-4d8a-9a57-2e1c7d5b9f10"/>
                            <attribute id="Version64" type="int64" value="36028797018963968"/>
                        </node>
                    </children>
                </node>
            </children>
        </node>
    </region>
</save>
)";

// The inserted entry alone.
const std::string entry = R"(                        <node id="ModuleShortDesc">
                            <attribute id="Folder" type="LSString" value="UboBG3"/>
                            <attribute id="MD5" type="LSString" value=""/>
                            <attribute id="Name" type="LSString" value="UboBG3"/>
                            <attribute id="PublishHandle" type="uint64" value="0"/>
                            <attribute id="UUID" type="guid" value="6b0a3c1e-4f52-4d8a-9a57-2e1c7d5b9f10"/>
                            <attribute id="Version64" type="int64" value="36028797018963968"/>
                        </node>)";

// A mod list as the game writes it once mods were managed: the base module first, and at the
// end a module that was switched off by commenting its node out.
const std::string commented_list = R"(<?xml version="1.0" encoding="UTF-8"?>
<save>
    <version major="4" minor="7" revision="1" build="300"/>
    <region id="ModuleSettings">
        <node id="root">
            <children>
                <node id="Mods">
                    <children>
                        <node id="ModuleShortDesc">
                            <attribute id="Folder" type="LSString" value="GustavDev"/>
                            <attribute id="MD5" type="LSString" value=""/>
                            <attribute id="Name" type="LSString" value="GustavDev"/>
                            <attribute id="PublishHandle" type="uint64" value="0"/>
                            <attribute id="UUID" type="guid" value="0a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d"/>
                            <attribute id="Version64" type="int64" value="36028797018963968"/>
                        </node>
                        <!-- <node id="ModuleShortDesc">
                            <attribute id="Folder" type="LSString" value="OldMod"/>
                            <attribute id="MD5" type="LSString" value=""/>
                            <attribute id="Name" type="LSString" value="OldMod"/>
                            <attribute id="PublishHandle" type="uint64" value="0"/>
                            <attribute id="UUID" type="guid" value="5f6e7d8c-9b0a-4c1d-8e2f-3a4b5c6d7e8f"/>
                            <attribute id="Version64" type="int64" value="36028797018963968"/>
                        </node> -->
                    </children>
                </node>
            </children>
        </node>
    </region>
</save>
)";
// The same list with the companion's entry after the base module, before the comment.
std::string commented_list_with_mod() {
  // Ends in a line feed right after the closing tag. The commented-out module cannot match, since
  // its closing tag is followed by " -->" on the same line.
  const std::string base_end =
      R"(value="36028797018963968"/>
                        </node>
)";
  std::string text = commented_list;
  // Stops one character short of the match's end, so the inserted "\n" closes the base module's
  // line and the original line feed closes the entry's. The pattern has to occur: with npos the
  // sum would wrap round to a small offset and the entry would land near the top of the text.
  const std::size_t at = text.find(base_end) + base_end.size() - 1;  // before its line end
  return text.insert(at, "\n" + entry);
}
// A list in which the user switched the companion itself off by commenting its node out.
std::string list_with_commented_mod() {
  // Uses the list without a live entry, so the only mention of the companion is the one inside the
  // comment.
  std::string text = listed_one;
  const std::string children_end = "                    </children>";
  // The twenty blanks of indentation in the pattern pick the closing tag of the Mods list; the
  // outer one has only twelve. The comment starts at the beginning of that line, behind the base
  // module's line end.
  return text.insert(text.find(children_end), "<!--\n" + entry + "\n-->\n");
}

// Tells the user that no mod list was found in modsettings.lsx, that the file was left alone, and
// to start and quit the game once before installing again. The edit's error and the install's
// reason must both carry exactly this text.
constexpr const char* no_list_text =
    "modsettings.lsx 里找不到 mod 列表，没有动它。进一次游戏再退出，然后再装一次";

// Compares the whole edited text, so that a lost byte-order mark, prolog or line end shows up, not
// just a missing entry.
TEST(Bg3ModListTest, TheInsertionKeepsEverythingAroundIt) {
  const std::string bom = "\xEF\xBB\xBF";
  // The last case mixes line ends: a single CRLF after the prolog makes the line break before the
  // entry and those inside it CRLF, while the LF ends already in the text stay LF. Existing lines
  // are thus not normalised.
  const struct {
    const char* name;
    std::string before, after;
  } cases[] = {
      {"LF", listed_one, listed_two},
      {"CRLF", crlf(listed_one), crlf(listed_two)},
      {"a byte-order mark and the prolog", bom + listed_one, bom + listed_two},
      {"one CRLF anywhere makes the new line ends CRLF",
       "<?xml?>\r\n<node id=\"Mods\">\n<children>\n<node "
       "id=\"A\">\n</node>\n</children>\n</node>\n",
       "<?xml?>\r\n<node id=\"Mods\">\n<children>\n<node id=\"A\">\n</node>\r\n" + crlf(entry) +
           "\n</children>\n</node>\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The result has two layers: an error when the list cannot be edited, else an optional that is
    // empty when there is nothing to write. The outer one has to be checked before the inner one
    // is touched.
    auto edited = modsettings_with_mod(c.before);
    ASSERT_TRUE(edited.ok()) << edited.error();
    ASSERT_TRUE(edited->has_value());
    EXPECT_EQ(**edited, c.after);
    // Listed already: nothing to write.
    auto again = modsettings_with_mod(**edited);
    // Feeding the edit its own output must succeed with an empty optional. Otherwise each
    // reinstall would add another copy of the entry.
    ASSERT_TRUE(again.ok());
    EXPECT_FALSE(again->has_value());
  }
}

// The edit needs a Mods node, a closed children block belonging to it, and at least one module in
// that block to insert behind. Each text lacks one of these. Two of them put another node's list
// right after Mods, where a plain search for the next children tag would wrongly find a place.
TEST(Bg3ModListTest, ListsItCannotEnterTheModInto) {
  const char* cases[] = {
      "<save><node id=\"root\"><children></children></node></save>",  // no Mods node
      "<node id=\"Mods\">\n  <children>\n  </children>\n</node>\n",   // no module yet
      "<node id=\"Mods\"/>",
      // No children of its own: the next node's list must not take the entry.
      "<node id=\"Mods\">\n</node>\n<node id=\"Other\">\n  <children>\n    <node id=\"X\">\n    "
      "</node>\n  </children>\n</node>\n",
      "<node id=\"Mods\">\n  <children/>\n</node>\n<node "
      "id=\"Y\"><children><node/></node></children></node>",
      "<node id=\"Mods\">\n  <children>\n    <node id=\"M\">\n    </node>\n",  // no </children>
  };
  for (const char* text : cases) {
    SCOPED_TRACE(text);
    // A text that cannot be edited is an error and not an empty optional, since an empty one means
    // that the mod is already listed.
    auto edited = modsettings_with_mod(text);
    ASSERT_FALSE(edited.ok());
    EXPECT_EQ(edited.error(), no_list_text);
  }
}

// The edit has to tell live nodes from commented ones in two places: when it looks for the last
// module to insert behind, and when it decides whether the companion is already listed.
TEST(Bg3ModListTest, CommentsHoldNoModuleAndListNothing) {
  // A commented-out module at the end: the entry goes after the last module the game reads.
  auto edited = modsettings_with_mod(commented_list);
  ASSERT_TRUE(edited.ok()) << edited.error();
  ASSERT_TRUE(edited->has_value());
  EXPECT_EQ(**edited, commented_list_with_mod());
  // The second pass meets the live entry ahead of the comment and so finds nothing to do.
  EXPECT_FALSE(modsettings_with_mod(**edited)->has_value());
  // The companion's own entry commented out lists nothing: a live one is entered.
  const std::string switched_off = list_with_commented_mod();
  edited = modsettings_with_mod(switched_off);
  ASSERT_TRUE(edited.ok()) << edited.error();
  ASSERT_TRUE(edited->has_value());
  // Rebuilds the expected text from listed_two, cut before the Mods list's closing tag, with the
  // comment put back at the cut. The live entry therefore stands behind the base module and ahead
  // of the comment, which is kept unchanged.
  EXPECT_EQ(**edited, listed_two.substr(0, listed_two.find("                    </children>")) +
                          "<!--\n" + entry + "\n-->\n" +
                          listed_two.substr(listed_two.find("                    </children>")));
  // Nothing the game reads: a Mods list inside a comment, or after an unclosed one.
  for (const std::string text :
       {"<!-- <node id=\"Mods\"><children><node id=\"A\"></node></children></node> -->",
        "<!-- <node id=\"Mods\"><children><node id=\"A\"></node></children></node>",
        "<node id=\"Mods\"><children><!-- <node id=\"A\"></node> --></children></node>"}) {
    // In the third text the Mods list itself is live, but its only module is commented out. It
    // counts as a list without modules and is refused like an empty one.
    SCOPED_TRACE(text);
    auto refused = modsettings_with_mod(text);
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error(), no_list_text);
  }
}

// Gives each test a user folder with an unedited mod list and a shipped package with its version
// file, but neither an installed mod nor the Script Extender. Tests add or take away from that
// state.
class Bg3Test : public GamesTest {
 protected:
  // The base class is set up first, since the lines below build on its dir_ and env_.
  void SetUp() override {
    GamesTest::SetUp();
    env_.set("LOCALAPPDATA", (dir_ / "local").string());
    user_ = dir_ / "local" / "Larian Studios" / "Baldur's Gate 3";
    list_ = user_ / "PlayerProfiles" / "Public" / "modsettings.lsx";
    // This file is what makes the folder count as the game's: once a test removes it, detection
    // finds nothing although the folder is still there.
    file(list_, listed_one);
    shipped_ = dir_ / "resources" / "mods" / "bg3";
    file(shipped_ / "UboBG3.pak", "pak-bytes");
    // The first line is there to be skipped and the blanks around the equals sign to be trimmed,
    // so the version expected from this file is 2.0.1.
    file(shipped_ / "version.txt", "name=x\nversion = 2.0.1\n");
    mods_.resource_dir = dir_ / "resources";
    // Log lines gather in lines_ across all installs of one test. A test that counts them after
    // several installs has to clear it first.
    log_ = recording_log(lines_);
  }
  // Encodes the whole answer, so that the order of its fields and its nulls are checked along with
  // the values.
  std::string detect(std::optional<std::string> override_dir = std::nullopt) {
    return json::encode_compact(bg3_detect(override_dir));
  }
  // By default the process list is a fixed, empty one, so the check for a running game passes
  // whatever runs on the machine.
  std::string install(
      std::optional<std::string> path = std::nullopt,
      platform::ProcessLister lister = platform::fixed_process_lister_for_testing({})) {
    return json::encode_compact(bg3_install_mod(mods_, log_, path, lister));
  }
  // The Script Extender's folder, so that no dependency is missing.
  void add_script_extender() { fs::create_directories(dir_ / "local" / "BG3ScriptExtender"); }
  // Lies beside the mod list. An install keeps a backup that already exists, so a test that plants
  // a new list for another round has to remove this file as well.
  fs::path backup() const { return list_.parent_path() / "modsettings.lsx.ubo-backup"; }
  // A piece of JSON without a leading comma, because it follows different fields in detection and
  // install answers. When nothing is missing, the answers leave the key out altogether instead of
  // giving an empty list.
  static std::string missing_se() {
    return R"("missingDeps":[{"uniqueId":"bg3se","name":"Script Extender","url":"https://github.com/Norbyte/bg3se/releases/latest"}])";
  }

  // user_ is the game's user folder, list_ the mod list inside it, and shipped_ the folder the
  // package is copied from.
  fs::path user_, list_, shipped_;
  ShippedMods mods_;
  InstallLog log_;
  std::vector<std::string> lines_;
};

// Goes through the life of an install: first without the Script Extender, whose absence is
// reported but does not stop the install, then with it, over an existing installation.
TEST_F(Bg3Test, DetectInstallDetect) {
  const std::string dir = quoted(user_.string());
  EXPECT_EQ(
      detect(),
      R"({"gameDir":)" + dir +
          R"(,"alreadyInstalled":false,"installedModVersion":null,"installedModSize":null,"installedModTime":null,)" +
          missing_se() + "}");
  EXPECT_EQ(install(), R"({"kind":"ok","installed":["UboBG3.pak"],)" + missing_se() + "}");
  EXPECT_EQ(slurp(list_), listed_two);
  // The backup must hold the text from before the edit, so it has to be taken ahead of the list's
  // write.
  EXPECT_EQ(slurp(backup()), listed_one);
  EXPECT_EQ(slurp(user_ / "Mods" / "UboBG3.pak"), "pak-bytes");
  // The marker holds the bare version, without the line end it had in version.txt.
  EXPECT_EQ(slurp(user_ / "Mods" / "UboBG3.version"), "2.0.1");
  const std::string pak = (user_ / "Mods" / "UboBG3.pak").string();
  EXPECT_EQ(lines_, (std::vector<std::string>{"launcher [bg3] mod installed -> " + pak,
                                              "server mod installed -> " + pak}));

  add_script_extender();
  // A fixed file time makes the whole answer comparable. The size of 9 expected below is the
  // length of "pak-bytes".
  set_mtime(user_ / "Mods" / "UboBG3.pak", 1'700'000'002);
  EXPECT_EQ(
      detect(),
      R"({"gameDir":)" + dir +
          R"(,"alreadyInstalled":true,"installedModVersion":"2.0.1","installedModSize":9,"installedModTime":1700000002})");
  // Installing again over a listed mod succeeds too, and with the extender's folder present the
  // answer no longer names a missing dependency.
  EXPECT_EQ(install(), R"({"kind":"ok","installed":["UboBG3.pak"]})");
}

// The expected answer has no missingDeps key although the extender is absent here as well: without
// a user folder, dependencies are not reported.
TEST_F(Bg3Test, WithoutTheFolderNothingIsFound) {
  const std::string none =
      R"({"gameDir":null,"alreadyInstalled":false,"installedModVersion":null,"installedModSize":null,"installedModTime":null})";
  env_.unset("LOCALAPPDATA");
  EXPECT_EQ(detect(), none);
  EXPECT_EQ(install(), R"({"kind":"gameNotFound"})");
  env_.set("LOCALAPPDATA", (dir_ / "local").string());
  // The variable is back and the folder exists, so only the missing list can be the reason that
  // nothing is found.
  fs::remove(list_);  // the game never started
  EXPECT_EQ(detect(), none);
  EXPECT_EQ(install(), R"({"kind":"gameNotFound"})");
}

// People may pick the user folder or one of the two folders on the way down to the mod list, so
// the search climbs from the given path by at most two levels.
TEST_F(Bg3Test, AGivenFolderOrOneOfItsTwoParents) {
  const fs::path other = dir_ / "elsewhere" / "Baldur's Gate 3";
  file(other / "PlayerProfiles" / "Public" / "modsettings.lsx", listed_one);
  const fs::path publics = other / "PlayerProfiles" / "Public";
  // Climbs from Public over PlayerProfiles to the user folder, the second parent. The folder lies
  // away from the default place, so this answer can only come from the given path.
  EXPECT_EQ(bg3_detect(publics.string()).game_dir, other.string());
  // From one level deeper, the user folder would be the third parent and is no longer reached.
  EXPECT_EQ(bg3_user_dir_from_override(publics / "x"), std::nullopt);
  // Detection falls back to the default folder; an install does not.
  EXPECT_EQ(bg3_detect((publics / "x").string()).game_dir, user_.string());
  // An install writes files, so a wrong path must end in an error and not quietly change the
  // default folder, which the next line confirms.
  EXPECT_EQ(install((publics / "x").string()), R"({"kind":"gameNotFound"})");
  EXPECT_FALSE(fs::exists(user_ / "Mods"));
  EXPECT_EQ(install(publics.string()),
            R"({"kind":"ok","installed":["UboBG3.pak"],)" + missing_se() + "}");
  EXPECT_TRUE(fs::exists(other / "Mods" / "UboBG3.pak"));
}

// The mod counts as installed when the package is there and the list names it. With just one of
// the two the game would not load it, so version, size and time stay null even though the package
// and its marker lie on the disk.
TEST_F(Bg3Test, APackageThatIsNotListedIsNotInstalled) {
  add_script_extender();
  file(user_ / "Mods" / "UboBG3.pak", "pak");
  file(user_ / "Mods" / "UboBG3.version", "1.0");
  EXPECT_EQ(
      detect(),
      R"({"gameDir":)" + quoted(user_.string()) +
          R"(,"alreadyInstalled":false,"installedModVersion":null,"installedModSize":null,"installedModTime":null})");
  // Listed without the package: not installed either.
  file(list_, listed_two);
  // The version marker remains, which shows that it does not stand in for the package.
  fs::remove(user_ / "Mods" / "UboBG3.pak");
  EXPECT_FALSE(bg3_detect(std::nullopt).already_installed);
}

// The existing entry must also be recognised among CRLF line ends. The package and marker are
// still brought up to date; only the list's edit, and with it the backup, is left out.
TEST_F(Bg3Test, AListedModIsLeftAsItIsWithoutABackup) {
  const std::string text = crlf(listed_two);
  file(list_, text);
  EXPECT_EQ(install(), R"({"kind":"ok","installed":["UboBG3.pak"],)" + missing_se() + "}");
  EXPECT_EQ(slurp(list_), text);
  EXPECT_FALSE(fs::exists(backup()));
  EXPECT_EQ(slurp(user_ / "Mods" / "UboBG3.version"), "2.0.1");
}

TEST_F(Bg3Test, AnEntryInsideACommentIsNoEntry) {
  add_script_extender();
  // An empty `after` skips the exact comparison of the list for that case. The backup and the
  // checks after the install still cover it.
  const struct {
    const char* name;
    std::string before, after;
  } cases[] = {
      {"a commented-out module at the end", commented_list, commented_list_with_mod()},
      {"the companion commented out", list_with_commented_mod(), ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Without this the second round would find the first round's backup, keep it, and fail the
    // comparison with its own starting text.
    fs::remove(backup());
    file(list_, c.before);
    // With a package in place, the answers below can only be negative because the list has no live
    // entry.
    file(user_ / "Mods" / "UboBG3.pak", "old pak");
    EXPECT_FALSE(modsettings_lists_mod(user_));
    EXPECT_FALSE(bg3_detect(std::nullopt).already_installed);
    EXPECT_EQ(install(), R"({"kind":"ok","installed":["UboBG3.pak"]})");
    if (!c.after.empty()) {
      EXPECT_EQ(slurp(list_), c.after);
    }
    EXPECT_EQ(slurp(backup()), c.before);
    // The list check and detection have to agree before and after the install, as both judge the
    // same file.
    EXPECT_TRUE(modsettings_lists_mod(user_));
    EXPECT_TRUE(bg3_detect(std::nullopt).already_installed);
    EXPECT_EQ(bg3_log_facts(user_)->facts, "pak=yes listed=yes version=2.0.1 se=yes");
  }
}

TEST_F(Bg3Test, TheBackupIsMadeOnce) {
  ASSERT_EQ(install(), R"({"kind":"ok","installed":["UboBG3.pak"],)" + missing_se() + "}");
  // The user takes the entry out again and changes the list; the first backup stays.
  const std::string changed = listed_one + "<!-- changed -->\n";
  // The new list no longer names the mod, so the next install has to edit again and faces the
  // question of a second backup.
  file(list_, changed);
  ASSERT_EQ(install(), R"({"kind":"ok","installed":["UboBG3.pak"],)" + missing_se() + "}");
  // The backup keeps the list from before the first edit. Overwriting it would replace the user's
  // original with a later state.
  EXPECT_EQ(slurp(backup()), listed_one);
  // The edit works on the current list, not on the backup: the user's line behind the closing tag
  // is still there.
  EXPECT_EQ(slurp(list_), listed_two + "<!-- changed -->\n");
}

// The list is reached only after the package was copied, so a refusal leaves the new package
// behind but no backup, no version marker and no log line. The last case fails already while
// reading, and its reason names that step instead of the missing list.
TEST_F(Bg3Test, AModListItCannotEditIsNotWritten) {
  const struct {
    const char* name;
    std::string text;
    std::string reason;
  } cases[] = {
      {"no Mods node", "<save></save>\n", no_list_text},
      {"empty Mods children", "<node id=\"Mods\">\n  <children>\n  </children>\n</node>\n",
       no_list_text},
      {"Mods without children",
       "<node id=\"Mods\">\n</node>\n<node id=\"O\">\n<children>\n<node "
       "id=\"X\">\n</node>\n</children>\n</node>\n",
       no_list_text},
      {"not UTF-8", "<node id=\"Mods\">\xff",
       "读不了 modsettings.lsx：stream did not contain valid UTF-8"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears the package of the round before, so that finding it below proves that this round
    // copied it.
    fs::remove_all(user_ / "Mods");
    file(list_, c.text);
    EXPECT_EQ(install(), R"({"kind":"copyFailed","reason":)" + quoted(c.reason) + "}");
    EXPECT_EQ(slurp(list_), c.text);
    EXPECT_FALSE(fs::exists(backup()));
    EXPECT_EQ(slurp(user_ / "Mods" / "UboBG3.pak"), "pak-bytes");  // copied before
    EXPECT_FALSE(fs::exists(user_ / "Mods" / "UboBG3.version"));
    // Success is logged at the end of an install. No round gets that far, so the lines stay empty
    // over the whole loop without being cleared.
    EXPECT_TRUE(lines_.empty());
  }
}

// Walks through the steps ahead of the list's write and makes one fail in each case. The answer
// must carry the text of that step with the system's own error, and the list must be untouched
// each time.
TEST_F(Bg3Test, FailuresNameTheirStep) {
  const struct {
    const char* name;
    // Runs after the loop has restored the normal state, so each function needs to break just its
    // own thing.
    std::function<void()> make;
    std::string reason;
  } cases[] = {
      {"nothing shipped", [&] { fs::remove(shipped_ / "UboBG3.pak"); },
       "找不到随包分发的 UboBG3.pak（resources/mods/bg3/）"},
      {"a file where Mods goes", [&] { file(user_ / "Mods", "x"); },
       "无法创建 Mods 文件夹：Not a directory (os error 20)"},
      {"a folder where the package goes",
       [&] { fs::create_directories(user_ / "Mods" / "UboBG3.pak"); },
       "拷贝 UboBG3.pak 失败：Is a directory (os error 21)"},
      {"the backup cannot be written",
       [&] { fs::create_symlink(dir_ / "no" / "such" / "backup", backup()); },
       "备份 modsettings.lsx 失败：No such file or directory (os error 2)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Undoes whatever the last case planted: Mods may be a plain file by now, and the backup a
    // link that leads nowhere, which fs::remove deletes without following it.
    fs::remove_all(user_ / "Mods");
    fs::remove(backup());
    file(shipped_ / "UboBG3.pak", "pak-bytes");
    c.make();
    EXPECT_EQ(install(), R"({"kind":"copyFailed","reason":)" + quoted(c.reason) + "}");
    EXPECT_EQ(slurp(list_), listed_one);
  }
}

// The package is written beside its place under a name of the launcher's own, which no text
// names: a Mods folder where it cannot be made is the package's copy failure.
TEST_F(Bg3Test, AFolderWhereNoFileCanBeMadeIsThePackagesCopyFailure) {
  // The folder is made beforehand, so that the install has no need to create it and the first
  // thing to fail is the package's file.
  fs::create_directories(user_ / "Mods");
  const auto before = ubo::testing::file_tree(user_);
  // The hook is asked at each file step and answers with the errno to fail with, or 0 to let the
  // step go ahead.
  const base::FileFaults read_only{
      [](base::FileStep step) { return step == base::FileStep::create ? EROFS : 0; }};
  EXPECT_EQ(
      json::encode_compact(bg3_install_mod(mods_, log_, std::nullopt,
                                           platform::fixed_process_lister_for_testing({}),
                                           {.files = &read_only})),
      R"j({"kind":"copyFailed","reason":"拷贝 UboBG3.pak 失败：Read-only file system (os error 30)"})j");
  // The same tree as before means that no file under a temporary name is left in Mods either.
  EXPECT_EQ(ubo::testing::file_tree(user_), before);
}

TEST_F(Bg3Test, AFailedWriteLeavesTheModListAndTheBackup) {
  // The third rename of the install: after the package's and the backup's, the mod list's.
  int renames = 0;
  // The counter goes up only for renames because it stands behind the step test. The first two
  // pass with counts 1 and 2, and the third fails with EXDEV. An additional rename before the
  // list's would shift the failure to another file.
  const base::FileFaults rename_fails{[&renames](base::FileStep step) {
    return step == base::FileStep::rename && ++renames == 3 ? EXDEV : 0;
  }};
  const std::string answer = json::encode_compact(
      bg3_install_mod(mods_, log_, std::nullopt, platform::fixed_process_lister_for_testing({}),
                      {.files = &rename_fails}));
  EXPECT_EQ(answer, R"({"kind":"copyFailed","reason":)" +
                        quoted("写入 modsettings.lsx 失败：" + base::os_error_text(EXDEV)) + "}");
  EXPECT_EQ(slurp(list_), listed_one);
  EXPECT_EQ(slurp(backup()), listed_one);
  // Comparing the whole folder shows that the unfinished new list was cleared away. The finished
  // backup stays, although no edit followed it.
  EXPECT_EQ(ubo::testing::file_tree(list_.parent_path()),
            (std::map<std::string, std::string>{{"modsettings.lsx", listed_one},
                                                {"modsettings.lsx.ubo-backup", listed_one}}));
  // The marker comes after the list, so it must not claim a version whose entry was never written.
  EXPECT_FALSE(fs::exists(user_ / "Mods" / "UboBG3.version"));
}

// Cuts the install off at one step after another. After each cut it checks that the files are
// whole and in an order that fits the install, then that a plain install brings everything to the
// final state.
TEST_F(Bg3Test, AKillAtAnyStepLeavesEachFileOldOrNewAndTheNextInstallCompletesIt) {
  add_script_extender();
  // Restores the same old state for each run, with contents that differ from the shipped ones so
  // that old and new can be told apart. Other.pak stands for the user's other mods, which an
  // install must leave alone.
  auto plant_old = [&] {
    fs::remove_all(user_ / "Mods");
    fs::remove(backup());
    file(list_, listed_one);
    file(user_ / "Mods" / "UboBG3.pak", "old pak");
    file(user_ / "Mods" / "UboBG3.version", "1.0");
    file(user_ / "Mods" / "Other.pak", "another mod");
  };
  // The complete tree, with "/" as the content of folders. Files left under temporary names by a
  // cut-off install would make the comparison fail.
  const std::map<std::string, std::string> installed{
      {"Mods", "/"},
      {"Mods/Other.pak", "another mod"},
      {"Mods/UboBG3.pak", "pak-bytes"},
      {"Mods/UboBG3.version", "2.0.1"},
      {"PlayerProfiles", "/"},
      {"PlayerProfiles/Public", "/"},
      {"PlayerProfiles/Public/modsettings.lsx", listed_two},
      {"PlayerProfiles/Public/modsettings.lsx.ubo-backup", listed_one}};
  const auto runs = testing::cut_off_at_every_step({
      .plant_old = plant_old,
      .install =
          [&](const InstallFaults& faults) {
            return bg3_install_mod(mods_, log_, std::nullopt,
                                   platform::fixed_process_lister_for_testing({}), faults)
                       .kind == InstallResult::Kind::ok;
          },
      .is_old =
          [&] {
            const std::string pak = slurp(user_ / "Mods" / "UboBG3.pak");
            EXPECT_TRUE(pak == "old pak" || pak == "pak-bytes") << pak;
            // The backup is whole or not there; the list is edited only once it is.
            EXPECT_TRUE(!fs::exists(backup()) || slurp(backup()) == listed_one);
            const std::string list = slurp(list_);
            // An edited list without a backup would mean that the original is lost, so the new
            // text is accepted only when the backup exists.
            EXPECT_TRUE(list == listed_one || (list == listed_two && fs::exists(backup())));
            const std::string marker = slurp(user_ / "Mods" / "UboBG3.version");
            // The marker is written last. A new one therefore requires the new package and the
            // edited list, while the old one may stand beside any of the earlier states.
            EXPECT_TRUE(marker == "1.0" ||
                        (marker == "2.0.1" && pak == "pak-bytes" && list == listed_two))
                << marker;
            // Sorts the run by the package alone, which is the first file to be replaced.
            return pak == "old pak";
          },
      .install_again =
          [&] {
            ASSERT_EQ(install(), R"({"kind":"ok","installed":["UboBG3.pak"]})");
            EXPECT_EQ(ubo::testing::file_tree(user_), installed);
          },
  });
  EXPECT_EQ(ubo::testing::file_tree(user_), installed);
  // Both counts must exceed one. Otherwise the cuts would all have fallen on one side of the
  // package's replacement and the checks above would have covered little.
  EXPECT_GT(runs.old_seen, 1);
  EXPECT_GT(runs.new_seen, 1);
}

// The whole image name has to match, whatever its case: "BG3_DX11.EXE" refuses, while "bg3"
// without its extension and "notbg3.exe" do not.
TEST_F(Bg3Test, TheRunningGameRefusesTheInstall) {
  const struct {
    const char* image;
    bool refused;
  } cases[] = {{"bg3.exe", true},     {"bg3_dx11.exe", true}, {"BG3_DX11.EXE", true},
               {"Bg3.Exe", true},     {"bg3", false},         {"bg3_dx12.exe", false},
               {"notbg3.exe", false}, {"bg3.exe.bak", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.image);
    // Removes the package of earlier rounds, so that its presence below speaks for this round
    // alone.
    fs::remove_all(user_ / "Mods");
    const std::string answer = install(
        std::nullopt, platform::fixed_process_lister_for_testing({{1, "init"}, {42, c.image}}));
    if (c.refused)
      EXPECT_EQ(
          answer,
          R"({"kind":"copyFailed","reason":"博德之门 3 开着的时候装不了。关掉游戏再点一次"})");
    else
      EXPECT_TRUE(answer.starts_with(R"({"kind":"ok")")) << answer;
    // A refusal comes before the first copy, so nothing of the package may appear.
    EXPECT_EQ(fs::exists(user_ / "Mods" / "UboBG3.pak"), !c.refused);
  }
  // The allowed installs of the loop have logged their own lines, which would spoil the count
  // below.
  lines_.clear();
  // When the processes cannot be listed, the install goes ahead and notes this in the log, so the
  // check cannot keep a user from installing.
  EXPECT_TRUE(install(std::nullopt, platform::failing_process_lister_for_testing("no list"))
                  .starts_with(R"({"kind":"ok")"));
  EXPECT_EQ(lines_.front(),
            "launcher [bg3] process list unavailable, installing without the running check");
  EXPECT_EQ(lines_.size(), 3u);  // then the two install lines
}

// Follows the version from the shipped text file into the marker beside the installed package.
TEST_F(Bg3Test, TheShippedVersion) {
  const fs::path marker = user_ / "Mods" / "UboBG3.version";
  // Beside the package first, else in the folder above.
  fs::remove(shipped_ / "version.txt");
  file(shipped_.parent_path() / "version.txt", "version=3.0\n");
  ASSERT_TRUE(install().starts_with(R"({"kind":"ok")"));
  EXPECT_EQ(slurp(marker), "3.0");
  // A readable version.txt without a usable line leaves the marker as it was.
  file(shipped_ / "version.txt", "Version = 4\nversion: 5\nversion =\n");
  // None of the three lines gives a version: one has a capital V, one a colon instead of the
  // equals sign, and one no value. The install still succeeds.
  ASSERT_TRUE(install().starts_with(R"({"kind":"ok")"));
  EXPECT_EQ(slurp(marker), "3.0");
}

TEST_F(Bg3Test, TheFactsLine) {
  // The planted mod list alone yields no facts. A single log file is enough, as the next step
  // shows, and so is an installed package without any logs, as in AnEntryInsideACommentIsNoEntry.
  EXPECT_FALSE(bg3_log_facts(user_).has_value());
  file(user_ / "Script Extender" / "ubo_client.log", "c");
  auto facts = bg3_log_facts(user_);
  ASSERT_TRUE(facts);
  EXPECT_EQ(facts->files, (std::vector<fs::path>{user_ / "Script Extender" / "ubo_client.log"}));
  EXPECT_EQ(facts->facts, "pak=no listed=no version=- se=no");

  ASSERT_TRUE(install().starts_with(R"({"kind":"ok")"));
  file(user_ / "Script Extender" / "ubo_server.log", "s");
  add_script_extender();
  facts = bg3_log_facts(user_);
  ASSERT_TRUE(facts);
  // The server's log comes first although the client's was written earlier, so the order is fixed
  // and does not follow the files' age.
  EXPECT_EQ(facts->files, (std::vector<fs::path>{user_ / "Script Extender" / "ubo_server.log",
                                                 user_ / "Script Extender" / "ubo_client.log"}));
  EXPECT_EQ(facts->facts, "pak=yes listed=yes version=2.0.1 se=yes");
  // A version with white space inside: detection shows it, the facts line a dash.
  file(user_ / "Mods" / "UboBG3.version", " 1.0 beta\n");
  EXPECT_EQ(bg3_detect(std::nullopt).installed_mod_version, "1.0 beta");
  // The facts are pairs separated by blanks, so a version such as "1.0 beta" would break the line
  // apart. Detection has no such limit and only trims the ends.
  EXPECT_EQ(bg3_log_facts(user_)->facts, "pak=yes listed=yes version=- se=yes");
}

// The extender's folder under LOCALAPPDATA is never made here, so a positive answer can only come
// from the Steam copy.
TEST_F(Bg3Test, TheScriptExtenderInTheSteamCopy) {
  EXPECT_FALSE(script_extender_present());
  register_steam(dir_ / "steam");
  const fs::path game = dir_ / "steam" / "steamapps" / "common" / "Baldurs Gate 3";
  file(game / "bin" / "bg3.exe");
  // A game without the library is not enough; it is DWrite.dll beside the executable that counts.
  EXPECT_FALSE(script_extender_present());
  file(game / "bin" / "DWrite.dll");
  EXPECT_TRUE(script_extender_present());
  EXPECT_TRUE(bg3_missing_deps().empty());
  // The Steam copy is looked up independently of the variable, so taking it away must not change
  // the answer.
  env_.unset("LOCALAPPDATA");
  EXPECT_TRUE(script_extender_present());
}

}  // namespace
}  // namespace ubo::games
