/*
 * Checks the stored game folders through game_dir_get_all and game_dir_save and through the
 * loaders, all over one file, game_dirs.json, in the test's own folder. A test may plant that file
 * by hand first, then runs a command on the table and compares the answer, the loaded entries and
 * the bytes on disk. Answers are strings that begin with "ok:" or "error:", so the comparisons pin
 * the exact JSON text too.
 */
#include "games/game_dirs.h"

#include <gtest/gtest.h>

#include "base/time.h"
#include "commands/game_rows.h"
#include "stores/store_fixture.h"

namespace ubo::games {
namespace {

class GameDirsTest : public stores::testing::StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    commands::add_game_rows(table_);
  }
  std::string path() const { return file("game_dirs.json").string(); }
  commands::CommandTable table_;
};

TEST_F(GameDirsTest, NoFileIsAnEmptyStoreAndTheFirstSaveWritesVersionOne) {
  EXPECT_EQ(call(table_, "game_dir_get_all"), "ok:{}");
  EXPECT_TRUE(load_game_dirs(app()).empty());
  EXPECT_FALSE(read("game_dirs.json"));

  // The clock is read on both sides of the save, so updatedAt is held to a range and no fixed time
  // is needed; the text checks below splice in the value that was loaded.
  const auto before = base::now_millis();
  EXPECT_EQ(call(table_, "game_dir_save",
                 R"({"game":"sims4","gameDir":"/docs/EA/The Sims 4","source":"mod_install"})"),
            "ok:null");
  const auto after = base::now_millis();
  auto dirs = load_game_dirs(app());
  ASSERT_EQ(dirs.size(), 1u);
  const auto& entry = dirs.at("sims4");
  EXPECT_GE(entry.updated_at, before);
  EXPECT_LE(entry.updated_at, after);
  EXPECT_EQ(*read("game_dirs.json"),
            "{\n  \"version\": 1,\n  \"dirs\": {\n    \"sims4\": {\n      \"gameDir\": "
            "\"/docs/EA/The Sims 4\",\n"
            "      \"source\": \"mod_install\",\n      \"updatedAt\": " +
                std::to_string(entry.updated_at) + "\n    }\n  }\n}");
  EXPECT_EQ(call(table_, "game_dir_get_all"),
            "ok:{\"sims4\":{\"gameDir\":\"/docs/EA/The Sims "
            "4\",\"source\":\"mod_install\",\"updatedAt\":" +
                std::to_string(entry.updated_at) + "}}");
}

TEST_F(GameDirsTest, SavesKeepTheVersionAndOneEntryPerGame) {
  // The repeated bg3 entry is accepted and the last one wins, so the answer gives /b and 6. A
  // repeated top-level field is an error instead, as the damaged cases show.
  write(
      "game_dirs.json",
      R"({"version":7,"extra":true,"dirs":{"bg3":{"gameDir":"/a","source":"manual_diag","updatedAt":5},
            "bg3":{"gameDir":"/b","source":"manual_diag","updatedAt":6}}})");
  EXPECT_EQ(call(table_, "game_dir_get_all"),
            R"(ok:{"bg3":{"gameDir":"/b","source":"manual_diag","updatedAt":6}})");
  EXPECT_EQ(
      call(table_, "game_dir_save", R"({"game":"bg3","gameDir":"/c","source":"manual_launch"})"),
      "ok:null");
  EXPECT_EQ(
      call(table_, "game_dir_save", R"({"game":"","gameDir":" /d ","source":"sprite_editor"})"),
      "ok:null");
  auto store = load_game_dir_store(app());
  ASSERT_TRUE(store);
  EXPECT_EQ(store->version, 7u);
  ASSERT_EQ(store->dirs.size(), 2u);
  EXPECT_EQ(store->dirs.at("bg3").game_dir, "/c");
  EXPECT_EQ(store->dirs.at("bg3").source, "manual_launch");
  EXPECT_EQ(store->dirs.at("").game_dir, " /d ");  // stored as the page gave it
  // A save writes only the known fields: version 7 is carried over, extra is gone.
  EXPECT_EQ(read("game_dirs.json")->find("extra"), std::string::npos);
  EXPECT_NE(read("game_dirs.json")->back(), '\n');
}

TEST_F(GameDirsTest, ADamagedStoreFailsTheCommandsAndIsNeverReplaced) {
  struct Case {
    const char* name;
    std::string text;
    std::string error;  // after the path
  };
  // The columns show where parsing stopped. A missing field is reported at the closing brace of
  // its object, so {"dirs":{}} with its 11 characters gives column 11; the array in place of the
  // map gives column 21, its opening bracket.
  const Case cases[] = {
      {"no version", R"({"dirs":{}})",
       "parse {} failed: missing field `version` at line 1 column 11"},
      {"no dirs", R"({"version":1})", "parse {} failed: missing field `dirs` at line 1 column 13"},
      {"entry without source", R"({"version":1,"dirs":{"x":{"gameDir":"/a","updatedAt":1}}})",
       "parse {} failed: missing field `source` at line 1 column 55"},
      {"duplicate member", R"({"version":1,"version":1,"dirs":{}})",
       "parse {} failed: duplicate field `version` at line 1 column 23"},
      {"dirs not an object", R"({"version":1,"dirs":[]})",
       "parse {} failed: invalid type: sequence, expected a map at line 1 column 21"},
      {"empty file", "", "parse {} failed: EOF while parsing a value at line 1 column 0"},
      {"not UTF-8", "{\"version\":1,\"dirs\":{\"\xff\":1}}", "read {} failed: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    write("game_dirs.json", c.text);
    const std::string expected = fmt::format(fmt::runtime(c.error), path());
    const std::string got = call(table_, "game_dir_get_all");
    // Only a prefix is compared, 6 characters for "error:" plus the expected text, because the
    // last case leaves the end of its message open.
    EXPECT_EQ(got.substr(0, 6 + expected.size()), "error:" + expected);
    EXPECT_EQ(call(table_, "game_dir_save", R"({"game":"x","gameDir":"/y","source":"mod_install"})")
                  .substr(0, 6 + expected.size()),
              "error:" + expected);
    EXPECT_EQ(*read("game_dirs.json"), c.text);
    // The loader gives an empty map for a damaged file just as for a missing one, while the
    // commands tell the two apart.
    EXPECT_TRUE(load_game_dirs(app()).empty());
  }
}

TEST_F(GameDirsTest, AMissingArgumentIsRejectedBeforeAnythingIsWritten) {
  const std::string answer = call(table_, "game_dir_save", R"({"game":"x","gameDir":"/y"})");
  EXPECT_EQ(answer.rfind("error:", 0), 0u) << answer;
  EXPECT_NE(answer.find("source"), std::string::npos) << answer;
  EXPECT_FALSE(read("game_dirs.json"));
}

}  // namespace
}  // namespace ubo::games
