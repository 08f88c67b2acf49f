/*
 * Checks how game logs are found, cut to their last part and gathered into one report per game.
 * The tests build folder trees below a temporary directory and point environment variables at
 * them, so the searches find what a test has put there. They start with reading a single file, go
 * on to the search helpers, then run the whole collection and finally the reports of single games.
 * Since several searches pick the newest file, modification times are set explicitly. Many checks
 * compare lists of paths, where the order counts as much as the content.
 */
#include "diagnostics/log_collector.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "base/json.h"
#include "diagnostics/shared.h"
#include "games/games_fixture.h"
#include "platform/framework/app.h"

namespace ubo::diagnostics {
namespace {

namespace fs = std::filesystem;

// 2026-03-23 14:30:00 UTC.
constexpr std::int64_t fixed_time = 1'774'276'200;

class LogCollectorTest : public games::testing::GamesTest {
 protected:
  void SetUp() override {
    GamesTest::SetUp();
    // UTC fixes the printed dates. The variables unset below could otherwise carry folders of the
    // machine running the tests into the lookups.
    env_.set("TZ", "UTC")
        .set("APPDATA", roaming().string())
        .set("LOCALAPPDATA", (dir_ / "local").string())
        .set("UBO_RESOURCE_DIR", resources().string())
        .set("UBO_DRIVE_ROOTS", "")
        .unset("XDG_DATA_HOME")
        .unset("XDG_DESKTOP_DIR")
        .unset("XDG_DOWNLOAD_DIR")
        .unset("OneDrive");
    // The roaming, local and profile folders are not created here; a test that needs one makes it
    // by writing files below it.
    fs::create_directories(resources());
  }
  fs::path roaming() const { return dir_ / "roaming"; }
  fs::path resources() const { return dir_ / "res"; }
  // Becomes the user's home only in tests that set USERPROFILE to it.
  fs::path profile() const { return dir_ / "profile"; }

  // A log file with a fixed time.
  static fs::path log(const fs::path& p, std::string_view text, std::int64_t seconds = fixed_time) {
    file(p, text);
    // The time has to be set after the text is written, because writing updates it.
    set_mtime(p, seconds);
    return p;
  }

  // Keeps the report's order, so comparing the result also checks which log comes first.
  static std::vector<std::string> paths(const GameLogReport& r) {
    std::vector<std::string> out;
    for (const auto& f : r.files) out.push_back(f.path);
    return out;
  }
};

// ---------------------------------------------------------------------------------------
// read_log_tail

TEST_F(LogCollectorTest, ReadLogTailSizes) {
  struct Case {
    std::size_t size;
    std::size_t line_feed_at;  // npos: no line feed
    std::size_t tail_from;     // where the expected tail starts in the file
    bool truncated;
  };
  constexpr auto none = std::string::npos;
  // The limit is 65,536 bytes, and a file of exactly that size is kept whole. For 70,000 bytes the
  // window starts at 70,000 - 65,536 = 4,464; a line feed at 5,000 inside it moves the start to
  // 5,001, so the tail begins with a whole line. Without a line feed in the window, the tail keeps
  // all of it. A file that is not cut keeps its first line.
  const Case cases[] = {
      {0, none, 0, false},        {65'535, 10, 0, false},       {65'535, none, 0, false},
      {65'536, 10, 0, false},     {65'536, none, 0, false},     {65'537, 10, 11, true},
      {65'537, none, 1, true},    {70'000, 5'000, 5'001, true}, {70'000, none, 4'464, true},
      {70'000, 100, 4'464, true},  // the only line feed lies before the last 65,536 bytes
  };
  for (const auto& c : cases) {
    std::string bytes(c.size, 'a');
    // Scatters changing letters from b to u over the text. With nothing but a's, a tail of the
    // right length taken from the wrong place would still compare equal.
    for (std::size_t i = 0; i < bytes.size(); i += 97) bytes[i] = static_cast<char>('b' + i % 20);
    // Comes after the pattern, so that the pattern cannot overwrite the line feed.
    if (c.line_feed_at != none) bytes[c.line_feed_at] = '\n';
    const auto path = log(dir_ / "sizes.log", bytes);
    const auto tail = read_log_tail(path);
    // This holds for size 0 too: an empty file gives a result with an empty tail, not a missing
    // result.
    ASSERT_TRUE(tail) << c.size;
    EXPECT_EQ(tail->tail, bytes.substr(c.tail_from)) << c.size << " " << c.line_feed_at;
    // The size is that of the whole file, even when the tail is shorter.
    EXPECT_EQ(tail->bytes, c.size);
    EXPECT_EQ(tail->truncated, c.truncated) << c.size;
    EXPECT_EQ(tail->path, path.string());
    EXPECT_EQ(tail->modified, "2026-03-23 14:30");
    EXPECT_FALSE(tail->stale);
  }
}

TEST_F(LogCollectorTest, ReadLogTailReplacesInvalidUtf8AndFollowsLinks) {
  const auto path = log(dir_ / "bad.log", "ok \xff\xfe end \xe4\xb8\n");
  const auto tail = read_log_tail(path);
  ASSERT_TRUE(tail);
  // The bytes ff and fe each become one U+FFFD, while e4 b8, the start of an unfinished three-byte
  // character, becomes a single one.
  EXPECT_EQ(tail->tail, "ok \xEF\xBF\xBD\xEF\xBF\xBD end \xEF\xBF\xBD\n");

  fs::create_symlink(path, dir_ / "link.log");
  const auto linked = read_log_tail(dir_ / "link.log");
  ASSERT_TRUE(linked);
  // The report names the path that was asked for, not the link's target.
  EXPECT_EQ(linked->path, (dir_ / "link.log").string());
  // Counts the bytes on disk: 3 + 2 + 5 + 2 + 1 = 13. The tail itself grows to 18 bytes through
  // the replacements.
  EXPECT_EQ(linked->bytes, 13u);

  // Not a readable regular file: nothing, and a FIFO is never waited on.
  fs::create_directories(dir_ / "folder.log");
  // Opening a FIFO for reading normally blocks until a writer appears, and none does here. A plain
  // open without a check of the file type would hang the test.
  ASSERT_EQ(::mkfifo((dir_ / "fifo.log").c_str(), 0600), 0);
  EXPECT_FALSE(read_log_tail(dir_ / "folder.log"));
  EXPECT_FALSE(read_log_tail(dir_ / "fifo.log"));
  EXPECT_FALSE(read_log_tail(dir_ / "missing.log"));
}

// ---------------------------------------------------------------------------------------
// The helpers.

TEST_F(LogCollectorTest, NewestPrefixedTxt) {
  // The three names that do not match get a time one minute later than the best match, so a looser
  // filter would pick one of them and fail.
  log(dir_ / "u" / "xcpt-a.txt", "", fixed_time);
  log(dir_ / "u" / "xcpt-b.txt", "", fixed_time);  // equal time, listed later: wins
  log(dir_ / "u" / "xcpt-0.txt", "", fixed_time - 60);
  log(dir_ / "u" / "xcpt-z.log", "", fixed_time + 60);  // not ".txt"
  log(dir_ / "u" / "Xcpt-y.txt", "", fixed_time + 60);  // prefix is case-sensitive
  log(dir_ / "u" / "axcpt-y.txt", "", fixed_time + 60);
  EXPECT_EQ(newest_prefixed_txt(dir_ / "u", "xcpt"), dir_ / "u" / "xcpt-b.txt");
  // A folder without a match and a missing folder give the same empty answer.
  EXPECT_EQ(newest_prefixed_txt(dir_ / "u", "lastexception"), std::nullopt);
  EXPECT_EQ(newest_prefixed_txt(dir_ / "missing", "xcpt"), std::nullopt);
}

TEST_F(LogCollectorTest, SameFolder) {
  fs::create_directories(dir_ / "a" / "b");
  // This folder is needed for the path through "x/..", which the file system can resolve only if
  // "x" exists.
  fs::create_directories(dir_ / "a" / "x");
  fs::create_directory_symlink(dir_ / "a" / "b", dir_ / "link");
  // The added slash gives the path an empty last component, so comparing the two path objects
  // directly would find them different.
  EXPECT_TRUE(same_folder(dir_ / "a" / "b", fs::path((dir_ / "a" / "b").string() + "/")));
  EXPECT_TRUE(same_folder(dir_ / "a" / "b", dir_ / "a" / "." / "x" / ".." / "b"));
  EXPECT_TRUE(same_folder(dir_ / "link", dir_ / "a" / "b"));
  // Built from the current directory, since that is what a relative path is resolved against.
  const auto relative = fs::relative(dir_ / "a" / "b", fs::current_path());
  ASSERT_TRUE(relative.is_relative());
  EXPECT_TRUE(same_folder(relative, dir_ / "a" / "b"));
  EXPECT_FALSE(same_folder(dir_ / "a", dir_ / "a" / "b"));
  // Paths that do not exist are compared as written, component by component.
  EXPECT_TRUE(same_folder("/no/such//folder/", "/no/such/folder"));
  EXPECT_FALSE(same_folder("/no/such/folder", "/no/such/other"));
  // Without folders on disk, "x/.." is not folded away, although doubled and trailing slashes are
  // ignored.
  EXPECT_FALSE(same_folder("/no/such/x/../folder", "/no/such/folder"));
}

TEST(FindHeapOptionTest, Cases) {
  // The last valid option wins and is returned as written. Valid means digits followed by at most
  // one unit letter, so in "-Xmx512 -Xmx4GB" the second is passed over and the first is returned.
  // The unit may be lower case, but the "-Xmx" prefix must match exactly.
  const std::pair<std::string, std::optional<std::string>> cases[] = {
      {"-Xms1G -Xmx2G -Xmx4096M", "-Xmx4096M"},
      {"-Xmx2G -Xmx6G", "-Xmx6G"},
      {"-Xmx6G\u3000-XX:+UseG1GC\t", "-Xmx6G"},  // Unicode white space
      {"-Xmx512 -Xmx4GB", "-Xmx512"},
      {"-Xmx4k", "-Xmx4k"},
      {"-Xmx4GB", std::nullopt},
      {"-Xmx", std::nullopt},
      {"-XmxG", std::nullopt},
      {"-Xmx4gg", std::nullopt},
      {"-xmx4G", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& [line, expected] : cases) EXPECT_EQ(find_heap_option(line), expected) << line;
}

TEST(PushOomNoteTest, EmptyFindingKeepsTheBlank) {
  std::vector<LogNote> notes;
  // An absent finding adds no note, whereas the empty string below is a finding without text and
  // does add one.
  push_oom_note(notes, "latest.log", std::nullopt);
  EXPECT_TRUE(notes.empty());
  push_oom_note(notes, "latest.log", std::string());
  push_oom_note(notes, "2026-03-23-1.log.gz", std::string("[14:02:11] Metaspace"));
  // Guards the two index accesses that follow.
  ASSERT_EQ(notes.size(), 2u);
  EXPECT_EQ(notes[0].kind, "oom");
  EXPECT_EQ(notes[0].detail, "latest.log ");
  EXPECT_EQ(notes[1].detail, "2026-03-23-1.log.gz [14:02:11] Metaspace");
}

TEST_F(LogCollectorTest, GameDirCheckLogs) {
  // Terraria needs this subfolder, which is why the "plain" folder fails for it and yet passes for
  // sims3.
  fs::create_directories(dir_ / "tml" / "tModLoader-Logs");
  fs::create_directories(dir_ / "plain");
  fs::create_directories(dir_ / "mc" / ".minecraft" / "logs");
  // A crash-reports folder alone is not enough for Minecraft.
  fs::create_directories(dir_ / "mc2" / "crash-reports");
  // A regular file, to show that the path must be a folder and not merely exist.
  file(dir_ / "afile");
  struct Case {
    std::string game;
    fs::path dir;
    bool expected;
  };
  // A game name without a rule of its own, such as "anything", needs no more than an existing
  // folder.
  const Case cases[] = {
      {"terraria", dir_ / "tml", true},       {"terraria", dir_ / "plain", false},
      {"minecraft", dir_ / "mc", true},       {"minecraft", dir_ / "mc2", false},
      {"sims3", dir_ / "plain", true},        {"anything", dir_ / "plain", true},
      {"sims3", dir_ / "missing", false},     {"terraria", dir_ / "missing", false},
      {"minecraft", dir_ / "missing", false}, {"sims3", dir_ / "afile", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(game_dir_check_logs(c.game, c.dir.string()), c.expected) << c.game << " " << c.dir;
  }
}

// ---------------------------------------------------------------------------------------
// The whole collection.

TEST_F(LogCollectorTest, EmptyMachineGivesEightUndetectedEntriesInOrder) {
  platform::App app("com.ubo.launcher");
  const auto reports = game_logs_collect(app, games::ShippedMods{resources(), std::nullopt});
  std::string json = "[";
  // The text starts as "[", so a length above 1 means that an entry is already there and a comma
  // is due.
  for (const auto& r : reports) json += (json.size() > 1 ? "," : "") + json::encode_compact(r);
  json += "]";
  // Games that are not found keep their entries, which gives each game a fixed position; the next
  // test relies on 0, 3 and 7. The j delimiter is there for labels ending in a parenthesis, since
  // that parenthesis and the quote after it would close a plain raw string.
  EXPECT_EQ(
      json,
      R"j([{"game":"stardew","label":"星露谷 (SMAPI)","detected":false,"files":[],"notes":[]},)j"
      R"j({"game":"minecraft","label":"我的世界 (NeoForge)","detected":false,"files":[],"notes":[]},)j"
      R"j({"game":"dontstarve","label":"饥荒 (DST)","detected":false,"files":[],"notes":[]},)j"
      R"j({"game":"terraria","label":"泰拉瑞亚 (tModLoader)","detected":false,"files":[],"notes":[]},)j"
      R"({"game":"sims3","label":"模拟人生 3","detected":false,"files":[],"notes":[]},)"
      R"({"game":"sims4","label":"模拟人生 4","detected":false,"files":[],"notes":[]},)"
      R"({"game":"bg3","label":"博德之门 3","detected":false,"files":[],"notes":[]},)"
      R"j({"game":"sonvel","label":"Sonvel (GPT-SoVITS)","detected":false,"files":[],"notes":[]}])j");
}

TEST_F(LogCollectorTest, FoundEntries) {
  platform::App app("com.ubo.launcher");
  const auto errors = roaming() / "StardewValley" / "ErrorLogs";
  // The crash log alone is enough for Stardew to be detected.
  log(errors / "SMAPI-crash.txt", "crash");
  const auto tml = dir_ / "terraria";
  log(tml / "tModLoader-Logs" / "server.log", "server");
  // The Terraria folder becomes known through this saved setting, so it has to be stored before
  // the collection runs.
  ASSERT_TRUE(games::game_dir_save(app, "terraria", tml.string(), "manual_diag"));
  const auto data = roaming() / "com.ubo.launcher";
  log(data / "sonvel-api.log", "api");

  const auto reports = game_logs_collect(app, games::ShippedMods{resources(), std::nullopt});
  // Must hold before positions 3 and 7 are read.
  ASSERT_EQ(reports.size(), 8u);
  EXPECT_TRUE(reports[0].detected);
  EXPECT_EQ(paths(reports[0]), std::vector<std::string>{(errors / "SMAPI-crash.txt").string()});
  EXPECT_EQ(reports[0].files[0].tail, "crash");
  EXPECT_TRUE(reports[3].detected);
  EXPECT_EQ(paths(reports[3]),
            std::vector<std::string>{(tml / "tModLoader-Logs" / "server.log").string()});
  EXPECT_TRUE(reports[7].detected);
  EXPECT_EQ(paths(reports[7]), std::vector<std::string>{(data / "sonvel-api.log").string()});

  // An empty ErrorLogs folder is still detected; a saved Terraria folder without logs is not.
  fs::remove_all(errors);
  fs::create_directories(errors);
  // The saved setting stays as it is; only the logs below it go.
  fs::remove_all(tml / "tModLoader-Logs");
  // Uses the same app object again, so the changed answer for Terraria shows that the folders are
  // looked at anew on each collection.
  const auto again = game_logs_collect(app, games::ShippedMods{resources(), std::nullopt});
  EXPECT_TRUE(again[0].detected);
  EXPECT_TRUE(again[0].files.empty());
  EXPECT_FALSE(again[3].detected);
}

// SMAPI's latest log comes before its crash log, whatever their names' order and their times.
TEST_F(LogCollectorTest, StardewLatestLogThenCrashLog) {
  const auto errors = roaming() / "StardewValley" / "ErrorLogs";
  // Sorting by time or by name would both put the crash log first, so the expected order can come
  // only from a fixed one.
  log(errors / "SMAPI-crash.txt", "crash", fixed_time + 60);
  log(errors / "SMAPI-latest.txt", "latest", fixed_time);
  // The newest of the three, yet absent from the report because its name is neither of the two
  // wanted.
  log(errors / "SMAPI-older.txt", "another log", fixed_time + 120);
  const auto report = stardew_log_report();
  EXPECT_TRUE(report.detected);
  EXPECT_EQ(paths(report), (std::vector<std::string>{(errors / "SMAPI-latest.txt").string(),
                                                     (errors / "SMAPI-crash.txt").string()}));
  ASSERT_EQ(report.files.size(), 2u);
  EXPECT_EQ(report.files[0].tail, "latest");
  EXPECT_EQ(report.files[1].tail, "crash");
}

TEST_F(LogCollectorTest, DontStarveTwoClustersOnlyTheNewestClustersServerLogs) {
  env_.set("USERPROFILE", profile().string());
  const auto klei = profile() / "Documents" / "Klei" / "DoNotStarveTogether";
  // The two client logs have equal times, and the order in which a directory is listed is not
  // fixed. The expected winner is therefore worked out below and not written down.
  log(klei / "client_log.txt", "c1", fixed_time);
  log(klei / "123" / "client_log.txt", "c2", fixed_time);  // equal time
  log(klei / "123" / "Cluster_1" / "Master" / "server_log.txt", "1m", fixed_time - 50);
  log(klei / "123" / "Cluster_1" / "Caves" / "server_log.txt", "1c", fixed_time + 10);
  // The newest server log, which makes Cluster_2 the chosen cluster. Its Caves log then comes
  // along although it is older than both logs of Cluster_1.
  log(klei / "123" / "Cluster_2" / "Master" / "server_log.txt", "2m", fixed_time + 20);
  log(klei / "123" / "Cluster_2" / "Caves" / "server_log.txt", "2c", fixed_time - 100);
  // Lies one folder too deep and must not appear in the report.
  log(klei / "123" / "Cluster_2" / "Caves" / "x" / "server_log.txt", "deep", fixed_time - 100);

  std::vector<fs::path> listed;
  // Runs the search itself to learn the listing order on this machine.
  find_client_server_logs(klei, 3, listed);
  std::vector<std::string> expected;
  // Each client log found replaces the whole list, which leaves the last one. This loop must
  // finish before the next one appends the server logs.
  for (const auto& p : listed)
    if (p.filename() == "client_log.txt")
      expected = {p.string()};  // the later listed of equal times
  for (const auto& p : listed)
    if (p.parent_path().parent_path() == klei / "123" / "Cluster_2") expected.push_back(p.string());
  // One client log and two server logs; a different count would mean that the setup or the search
  // went wrong.
  ASSERT_EQ(expected.size(), 3u);

  const auto report = dst_log_report();
  EXPECT_TRUE(report.detected);
  EXPECT_EQ(paths(report), expected);
  EXPECT_TRUE(report.notes.empty());
}

TEST_F(LogCollectorTest, DontStarveDocumentsFromTheRegistryFirst) {
  env_.set("USERPROFILE", profile().string());
  // This folder exists as well, so the registry's answer shows precedence and not a lack of
  // choice.
  fs::create_directories(profile() / "Documents" / "Klei" / "DoNotStarveTogether");
  const auto personal = dir_ / "elsewhere";
  log(personal / "Klei" / "DoNotStarveTogether" / "client_log.txt", "c");
  json::Array keys;
  // The stored text ends in two NUL characters. They have to be dropped on reading, or the path
  // would not equal the personal folder.
  keys.push_back(json::Object::from_members(
      {{"root", "HKCU"},
       {"path", "Software\\Microsoft\\Windows\\CurrentVersion\\Explorer\\Shell Folders"},
       {"values", json::Array{json::Object::from_members(
                      {{"name", "Personal"},
                       {"type", "REG_SZ"},
                       {"data", personal.string() + std::string(2, '\0')}})}}}));
  put(dir_ / "registry.json", json::to_compact(json::Object::from_members({{"keys", keys}})));
  env_.set("UBO_REGISTRY_FILE", (dir_ / "registry.json").string());
  EXPECT_EQ(dst_documents_dir(), personal);
  EXPECT_EQ(paths(dst_log_report()),
            std::vector<std::string>{
                (personal / "Klei" / "DoNotStarveTogether" / "client_log.txt").string()});

  // A Personal folder that does not exist falls back to the profile's Documents, then OneDrive's.
  fs::remove_all(personal);
  EXPECT_EQ(dst_documents_dir(), profile() / "Documents");
  fs::remove_all(profile() / "Documents");
  // Created only after the profile's Documents folder is gone, so each step of the fallback is
  // seen on its own.
  fs::create_directories(profile() / "OneDrive" / "Documents");
  EXPECT_EQ(dst_documents_dir(), profile() / "OneDrive" / "Documents");
  env_.unset("USERPROFILE");
  // The registry still names the removed folder, and without USERPROFILE there is no other place
  // to try.
  EXPECT_EQ(dst_documents_dir(), std::nullopt);
  EXPECT_FALSE(dst_log_report().detected);
}

TEST_F(LogCollectorTest, Sims3NeedsTheBridgeLogFirst) {
  const auto user = documents() / "Electronic Arts" / "The Sims 3";
  file(user / "Sims3Logs.xml");
  // Of several xcpt files just the newest is reported, so this one must stay out of the list.
  log(user / "xcpt-old.txt", "old", fixed_time - 10);
  log(user / "xcpt-new.txt", "new", fixed_time);
  // The user folder already holds logs, but without the bridge log none of them are reported.
  EXPECT_EQ(json::encode_compact(sims3_log_report(resources())),
            R"({"game":"sims3","label":"模拟人生 3","detected":false,"files":[],"notes":[]})");

  // The bridge log lies under the resource folder, not with the game's user files, and comes first
  // in the report.
  const auto bridge = log(resources() / "data-sims3" / "bridge.log", "bridge");
  const auto report = sims3_log_report(resources());
  EXPECT_TRUE(report.detected);
  EXPECT_EQ(paths(report),
            (std::vector<std::string>{bridge.string(), (user / "xcpt-new.txt").string()}));
  // An error in place of the resource path counts as not detected, even though the files from
  // above still exist.
  EXPECT_FALSE(sims3_log_report(Result<fs::path>(Error{"unknown path"})).detected);
}

TEST_F(LogCollectorTest, Sims4NeedsItsOwnLog) {
  const auto user = sims4_user("The Sims 4");
  // Has the latest time of all, so ignoring letter case would make it win over
  // lastexception_2.txt.
  log(user / "lastException_1.txt", "", fixed_time + 5);  // the prefix is case-sensitive
  log(user / "lastexception_1.txt", "e1", fixed_time - 5);
  log(user / "lastexception_2.txt", "e2", fixed_time);
  log(user / "lastuiexception_1.txt", "u1", fixed_time);
  // Exception files alone do not count; detection waits for ubo_sims4.log.
  EXPECT_EQ(json::encode_compact(sims4_log_report()),
            R"({"game":"sims4","label":"模拟人生 4","detected":false,"files":[],"notes":[]})");

  const auto own = log(user / "ubo_sims4.log", "own");
  // The own log leads, followed by the newest file for each of the two prefixes.
  EXPECT_EQ(paths(sims4_log_report()),
            (std::vector<std::string>{own.string(), (user / "lastexception_2.txt").string(),
                                      (user / "lastuiexception_1.txt").string()}));
  EXPECT_TRUE(sims4_log_report().detected);
}

TEST_F(LogCollectorTest, Bg3NoteCarriesTheInstallFacts) {
  const auto user = dir_ / "local" / "Larian Studios" / "Baldur's Gate 3";
  // The game's settings file shows that the game was run, which is not enough for detection. It
  // does not mention the mod, hence listed=no below.
  file(user / "PlayerProfiles" / "Public" / "modsettings.lsx", "<save/>");
  EXPECT_EQ(json::encode_compact(bg3_log_report()),
            R"({"game":"bg3","label":"博德之门 3","detected":false,"files":[],"notes":[]})");

  file(user / "Mods" / "UboBG3.pak");
  // The blank and the line feed around the version must be trimmed, as the note shows a bare
  // 1.2.0.
  file(user / "Mods" / "UboBG3.version", " 1.2.0\n");
  const auto client = log(user / "Script Extender" / "ubo_client.log", "client");
  const auto report = bg3_log_report();
  EXPECT_TRUE(report.detected);
  EXPECT_EQ(paths(report), std::vector<std::string>{client.string()});
  ASSERT_EQ(report.notes.size(), 1u);
  EXPECT_EQ(report.notes[0].kind, "bg3-install");
  // The value se=no stands even though a "Script Extender" folder with a log exists, so that
  // folder alone does not count as an installed extender.
  EXPECT_EQ(report.notes[0].detail, "pak=yes listed=no version=1.2.0 se=no");
}

}  // namespace
}  // namespace ubo::diagnostics
