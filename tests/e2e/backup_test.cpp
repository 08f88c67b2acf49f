// Backups restored through the page bridge of the built launcher, from archives that a
// careless or a hostile user hands it.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>

#include "base/console_lines.h"
#include "base/raw_zip.h"
#include "base/tree_snapshot.h"
#include "base/zip.h"
#include "e2e/launcher_process.h"
#include "platform/framework/image_files.h"

namespace e2e {
namespace {

namespace fs = std::filesystem;
using ubo::json::Value;
using ubo::testing::RawZipItem;

std::string slurp(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

void put(const fs::path& path, const std::string& content) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << content;
}

// Every entry of an archive with its bytes, read with the launcher's own reader.
std::map<std::string, std::string> entries_of(const fs::path& zip_path) {
  std::map<std::string, std::string> out;
  ubo::base::ZipReader zip;
  EXPECT_TRUE(zip.open(zip_path)) << zip_path;
  if (auto s = zip.read_directory(); !s) {
    ADD_FAILURE() << s.error();
    return out;
  }
  for (;;) {
    auto entry = zip.next();
    if (!entry || !*entry) return out;
    auto bytes = zip.read_all(1 << 20);
    out[(*entry)->name] = bytes ? *bytes : "<unreadable>";
  }
}

// The "[backup] skipped" lines of what was printed, in their order.
std::vector<std::string> skipped_lines(const std::string& printed) {
  return ubo::testing::lines_starting_with(printed, "[backup] skipped ");
}

class BackupE2E : public DataDirTest {
 protected:
  BackupE2E() : DataDirTest("ubo-e2e-backup-") {}
  void SetUp() override {
    DataDirTest::SetUp();
    fs::create_directories(resources());
    ::setenv("UBO_RESOURCE_DIR", resources().c_str(), 1);
    ubo_ = std::make_unique<LauncherProcess>(UBO_BINARY,
                                             std::vector<std::string>{"--pages", "stdio"}, data_);
  }
  void TearDown() override {
    ubo_.reset();
    ::unsetenv("UBO_RESOURCE_DIR");
    DataDirTest::TearDown();
  }

  fs::path app_data() const { return data_ / "com.ubo.launcher"; }
  fs::path resources() const { return data_ / "res"; }

  // Restores the archive of `items` and answers the reply.
  std::optional<Value> restore(std::int64_t id, const std::vector<RawZipItem>& items) {
    const fs::path src = data_ / "incoming.zip";
    ubo::testing::write_raw_zip(src, items);
    return ubo_->call(id, "backup_restore",
                      "{\"src\":" + ubo::json::to_compact(Value(src.string())) + "}");
  }

  std::unique_ptr<LauncherProcess> ubo_;
};

std::string local_name(std::time_t when) {
  std::tm t{};
  localtime_r(&when, &t);
  char text[64];
  std::strftime(text, sizeof text, "ubo-pre-restore-%Y-%m-%d-%H%M%S.zip", &t);
  return text;
}

TEST_F(BackupE2E, ARestoreKeepsItsSafetyArchiveWithEveryFileItReplaces) {
  put(app_data() / "appearance.json", "{\"theme\":\"old\"}");
  put(app_data() / "appearance_phone.json", "{\"theme\":\"old phone\"}");
  put(app_data() / ".window-state.json", "{\"old\":true}");
  put(resources() / "data-core/audio/voice.mp3", "old voice");
  std::vector<RawZipItem> items = {
      {"manifest.json", "{\"version\":1}"},
      {"launcher/appearance.json", "{\"theme\":\"new\"}"},
      {"launcher/appearance_phone.json", "{\"theme\":\"new phone\"}"},
      {"launcher/.window-state.json", "{\"new\":true}"},
      {"core/audio/voice.mp3", "new voice"},
  };
  // Safety archives named for every second of the coming minute, and an automatic one.
  const std::time_t now = std::time(nullptr);
  std::vector<std::string> forged;
  for (std::time_t t = now - 2; t < now + 60; ++t)
    forged.push_back("launcher/backups/" + local_name(t));
  forged.push_back("launcher/backups/ubo-auto-backup-2099-01-01-000000.zip");
  for (const std::string& name : forged) items.push_back({name, "forged"});

  auto reply = restore(1, items);
  ASSERT_TRUE(reply && *reply->find("ok") == Value(true)) << ubo_->last_reply;
  const fs::path safety = reply->find("value")->as_string();
  EXPECT_EQ(safety.parent_path(), app_data() / "backups");
  std::vector<std::string> in_backups;
  for (const auto& e : fs::directory_iterator(app_data() / "backups"))
    in_backups.push_back(e.path().filename().string());
  EXPECT_EQ(in_backups, std::vector<std::string>{safety.filename().string()});

  auto held = entries_of(safety);
  EXPECT_EQ(held.erase("manifest.json"), 1u);
  EXPECT_EQ(held, (std::map<std::string, std::string>{
                      {"launcher/appearance.json", "{\"theme\":\"old\"}"},
                      {"launcher/appearance_phone.json", "{\"theme\":\"old phone\"}"},
                      {"launcher/.window-state.json", "{\"old\":true}"},
                      {"core/audio/voice.mp3", "old voice"},
                  }));
  EXPECT_EQ(slurp(app_data() / "appearance.json"), "{\"theme\":\"new\"}");
  EXPECT_EQ(slurp(resources() / "data-core/audio/voice.mp3"), "new voice");

  std::vector<std::string> expected;
  for (const std::string& name : forged)
    expected.push_back("[backup] skipped " + name + ": inside the backups folder");
  EXPECT_EQ(skipped_lines(ubo_->read_stderr()), expected);
}

TEST_F(BackupE2E, AFailedRestoreChangesNoTargetAndEverySkipIsNamed) {
  put(data_ / "outside/victim.txt", "untouched");
  put(app_data() / "notes.txt", "old notes");
  put(resources() / "data-core/a.txt", "old a");
  fs::create_directory_symlink(data_ / "outside", resources() / "data-core/escape");
  const std::vector<RawZipItem> good = {
      {"manifest.json", "{\"version\":1}"},
      {"launcher/notes.txt", "new notes"},
      {"core/a.txt", "new a"},
      {"core/new/b.txt", "in a new folder"},
      {"games/sims4/saves/s.json", "in a new data folder"},
  };
  RawZipItem link{"core/link", "/etc/passwd"};
  link.mode = 0120777;
  const struct {
    const char* what;
    std::vector<RawZipItem> more;
    std::string error;  // empty: the restore succeeds; otherwise the beginning of its error
    std::vector<std::string> skipped;
  } cases[] = {
      {"a damaged entry last",
       {{"core/c.txt", std::string(200000, 'c'), 8, true}},
       "zip read error: ",
       {}},
      {"entries that are skipped",
       {{"launcher/../outside.txt", "x"},
        {"core/../../x", "x"},
        {"/absolute", "x"},
        {"launcher/C:/x", "x"},
        {"core/escape/victim.txt", "x"},
        link,
        {"launcher/nul.txt", "x"},
        {"core/A.txt", "x"}},
       "",
       {"[backup] skipped launcher/../outside.txt: not a path inside its folder",
        "[backup] skipped core/../../x: not a path inside its folder",
        "[backup] skipped /absolute: not part of a backup",
        "[backup] skipped launcher/C:/x: not a path inside its folder",
        "[backup] skipped core/escape/victim.txt: a link leads out of its folder",
        "[backup] skipped core/link: not a regular file",
        "[backup] skipped launcher/nul.txt: a name Windows refuses",
        "[backup] skipped core/A.txt: the same file on Windows as an earlier entry"}},
  };
  std::int64_t id = 1;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto res_before = ubo::testing::file_tree(resources());
    std::vector<RawZipItem> items = good;
    items.insert(items.end(), c.more.begin(), c.more.end());
    auto reply = restore(id++, items);
    ASSERT_TRUE(reply) << "no reply";
    const std::string printed = ubo_->read_stderr();
    EXPECT_EQ(skipped_lines(printed), c.skipped) << printed;
    EXPECT_EQ(slurp(data_ / "outside/victim.txt"), "untouched");
    if (!c.error.empty()) {
      ASSERT_EQ(*reply->find("ok"), Value(false)) << ubo_->last_reply;
      EXPECT_TRUE(reply->find("error")->as_string().starts_with(c.error)) << ubo_->last_reply;
      EXPECT_EQ(slurp(app_data() / "notes.txt"), "old notes");
      EXPECT_EQ(ubo::testing::file_tree(resources()), res_before);
    } else {
      ASSERT_EQ(*reply->find("ok"), Value(true)) << ubo_->last_reply;
      EXPECT_EQ(slurp(app_data() / "notes.txt"), "new notes");
      EXPECT_EQ(slurp(resources() / "data-core/a.txt"), "new a");
      EXPECT_EQ(slurp(resources() / "data-core/new/b.txt"), "in a new folder");
      EXPECT_EQ(slurp(resources() / "data-sims4/saves/s.json"), "in a new data folder");
      EXPECT_FALSE(fs::exists(fs::symlink_status(resources() / "data-core/link")));
      EXPECT_FALSE(fs::exists(data_ / "outside.txt"));
      EXPECT_FALSE(fs::exists(app_data() / "nul.txt"));
      EXPECT_FALSE(fs::exists(resources() / "data-core/A.txt"));
    }
  }
}

// What a careless or hostile page hands to backup_create: destinations that are not absolute,
// which would land in the launcher's working folder, a file that is not an archive, and a
// store of the launcher's own that cannot be read.
TEST_F(BackupE2E, ABackupWritesOnlyWhereABackupBelongsAndNeverLeavesAStoreOutUnsaid) {
  ubo_.reset();
  const fs::path working = data_ / "working";
  fs::create_directories(working);
  const fs::path before = fs::current_path();
  fs::current_path(working);
  ubo_ = std::make_unique<LauncherProcess>(UBO_BINARY, std::vector<std::string>{"--pages", "stdio"},
                                           data_);
  fs::current_path(before);
  const auto create = [&](std::int64_t id, const std::string& dest) {
    return ubo_->call(id, "backup_create", "{\"dest\":" + ubo::json::to_compact(Value(dest)) + "}");
  };
  const auto error_of = [&](const std::optional<Value>& reply) {
    if (!reply || *reply->find("ok") != Value(false)) return "no error: " + ubo_->last_reply;
    return reply->find("error")->as_string();
  };
  std::int64_t id = 1;
  for (const std::string dest : {"NaN", "1", "..\\..\\x"})
    EXPECT_EQ(error_of(create(id++, dest)), "backup destination must be an absolute path: " + dest);
  EXPECT_TRUE(fs::is_empty(working));

  const fs::path letter = data_ / "letter.txt";
  put(letter, "a letter to keep");
  EXPECT_EQ(error_of(create(id++, letter.string())),
            "refusing to replace " + letter.string() + ": it is not a zip archive");
  EXPECT_EQ(slurp(letter), "a letter to keep");

  // A link that leads to itself is there, and no read gets through it.
  put(app_data() / "personas.json", "[]");
  fs::create_symlink("api.json", app_data() / "api.json");
  const std::string unreadable = "backup failed: cannot read " +
                                 (app_data() / "api.json").string() +
                                 ": Too many levels of symbolic links (os error 40)";
  const fs::path dest = data_ / "out/backup.zip";
  EXPECT_EQ(error_of(create(id++, dest.string())), unreadable);
  EXPECT_FALSE(fs::exists(dest));
  EXPECT_EQ(error_of(ubo_->call(id++, "backup_auto", "{}")), unreadable);
  EXPECT_TRUE(fs::is_empty(app_data() / "backups"));
  EXPECT_EQ(skipped_lines(ubo_->read_stderr()), std::vector<std::string>{});
}

// Bytes that do not compress, different for every seed.
std::string noise(std::size_t n, std::uint64_t seed) {
  std::string out(n, '\0');
  std::uint64_t x = 0x9e3779b97f4a7c15ull * (seed + 1);
  for (char& c : out) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    c = static_cast<char>(x >> 24);
  }
  return out;
}

TEST_F(BackupE2E, AnExitWhileAnArchiveIsBeingWrittenEndsTheLauncherCleanly) {
  // Enough for the compressing threads to be busy when the exit comes.
  for (int i = 0; i < 24; ++i)
    put(resources() / ("data-core/saves/s" + std::to_string(i) + ".bin"), noise(2 << 20, i));
  const fs::path dest = data_ / "out/backup.zip";
  ubo_->send("{\"id\":1,\"cmd\":\"backup_create\",\"args\":{\"dest\":" +
             ubo::json::to_compact(Value(dest.string())) + "}}");
  ubo_->send("{\"do\":\"exit\"}");
  std::string last;
  std::optional<Value> reply;
  while (auto line = ubo_->line()) {
    last = *line;
    if (auto v = ubo::json::parse(*line); v && v->find("id") && *v->find("id") == Value(1))
      reply = *v;
  }
  EXPECT_EQ(ubo_->wait_exit(), std::optional<int>(0)) << ubo_->read_stderr();
  EXPECT_EQ(last, "{\"exit\":0}");
  // Either the backup was done before the end, and its archive is whole, or it was not, and
  // nothing stands at its path.
  if (reply && *reply->find("ok") == Value(true)) {
    const auto entries = entries_of(dest);
    EXPECT_EQ(entries.size(), 25u);
    EXPECT_EQ(std::system(("unzip -t -qq '" + dest.string() + "'").c_str()), 0);
  } else {
    EXPECT_FALSE(fs::exists(dest)) << ubo_->last_reply;
  }
}

// A restore killed half way leaves its temporaries in the data folders; the next launcher
// removes them once it has answered, and leaves the services' own files.
TEST_F(BackupE2E, TheNextStartRemovesWhatAKilledRestoreLeftInTheDataFolders) {
  ubo_.reset();
  const fs::path leftover = resources() / "data-core/audio/.ubo-restore-0a1b2c3d.tmp";
  const fs::path own = resources() / "data-core/.voice.mp3.0a1b2c3d.tmp";
  put(leftover, "half a file");
  put(own, "the service's own temporary");
  const auto old = fs::file_time_type::clock::now() - std::chrono::hours(1);
  fs::last_write_time(leftover, old);
  fs::last_write_time(own, old);
  ubo_ = std::make_unique<LauncherProcess>(UBO_BINARY, std::vector<std::string>{"--pages", "stdio"},
                                           data_);
  EXPECT_TRUE(ubo_->call(1, "profile_list", "{}"));
  // The removal is handed to a blocking worker once the writer has seen the answer out, which
  // may be a moment after the answer arrives here: the launcher runs on until it is done.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (fs::exists(leftover) && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_FALSE(fs::exists(leftover));
  EXPECT_EQ(slurp(own), "the service's own temporary");
  ubo_->close_input();
  EXPECT_EQ(ubo_->wait_exit(), 0);
}

// The look of a user as the pages make it (the settings of two scopes, a background, a
// persona's skin and a friend's look) goes into a backup, and a restore into the data folder
// of a new machine gives the same look back, answer for answer and byte for byte.
TEST_F(BackupE2E, ABackupHoldsTheUsersLookAndARestoreOnANewMachineGivesItBack) {
  const auto text = [](const fs::path& p) { return ubo::json::to_compact(Value(p.string())); };
  const auto byte_array = [](const std::string& bytes) {
    std::string out = "[";
    for (unsigned char c : bytes) out += (out.size() > 1 ? "," : "") + std::to_string(c);
    return out + "]";
  };
  // The answer as the launcher wrote it, after its id: a value or raw bytes.
  const auto ok = [&](std::int64_t id, const std::string& cmd, const std::string& args) {
    const std::string head = "{\"id\":" + std::to_string(id) + ",\"ok\":true,";
    if (!ubo_->call(id, cmd, args) || !ubo_->last_reply.starts_with(head)) {
      ADD_FAILURE() << cmd << ": " << ubo_->last_reply;
      return std::string();
    }
    return ubo_->last_reply.substr(head.size());
  };
  const auto value_of = [](const std::string& answer) {
    return answer.substr(8, answer.size() - 9);  // "value":...}
  };
  ok(1, "appearance_save",
     R"({"config":{"preset":"aurora","colors":["#112233","#445566"],"gradientAngle":90}})");
  ok(2, "appearance_save",
     R"({"config":{"preset":"stage","overlayOpacity":0.2},"scope":"theater"})");
  const std::string sky = ubo::test::png_file(3, 2, ubo::test::test_pattern(3, 2));
  put(data_ / "pick/天空.png", sky);
  const std::string background = value_of(ok(
      3, "appearance_set_background", R"({"sourcePath":)" + text(data_ / "pick/天空.png") + "}"));
  const std::string skin = ubo::test::png_file(2, 2, ubo::test::test_pattern(2, 2));
  ok(4, "store_persona_skin",
     R"({"personaId":"小爱","game":"terraria","slot":"companion","deploy":false,"data":)" +
         byte_array(skin) + "}");
  // A friend's look, here the user's own pack taken in as one.
  const fs::path pack = data_ / "share/小爱.zip";
  ok(5, "export_look_pack",
     R"({"personaId":"小爱","displayName":"小爱的样子","destPath":)" + text(pack) + "}");
  ok(6, "import_look_pack", R"({"sourcePath":)" + text(pack) + "}");

  // What the pages read of the look.
  const auto look = [&](std::int64_t id) {
    return std::vector<std::string>{
        ok(id, "appearance_get", "{}"),
        ok(id + 1, "appearance_get", R"({"scope":"theater"})"),
        ok(id + 2, "appearance_bg_bytes", R"({"filename":)" + background + "}"),
        ok(id + 3, "get_persona_skin_status", R"({"personaId":"小爱"})"),
        ok(id + 4, "list_friend_looks", "{}"),
    };
  };
  const std::vector<std::string> before = look(10);
  EXPECT_NE(value_of(before[4]), "[]");
  const auto look_files = [](const fs::path& data) {
    std::map<std::string, std::string> out;
    for (const char* folder : {"appearance_bg", "persona_skins", "friend_looks"})
      for (auto& [name, content] : ubo::testing::file_tree(data / folder))
        out[std::string(folder) + "/" + name] = content;
    for (const char* name : {"appearance.json", "appearance_theater.json"})
      out[name] = slurp(data / name);
    return out;
  };
  const auto files_before = look_files(app_data());
  EXPECT_EQ(files_before.at("persona_skins/小爱/terraria/companion.png"), skin);

  const fs::path archive = data_ / "out/backup.zip";
  ok(20, "backup_create", R"({"dest":)" + text(archive) + "}");
  ubo_->close_input();
  EXPECT_EQ(ubo_->wait_exit(), 0);

  // A new machine: a data folder of its own.
  const fs::path fresh = data_ / "fresh";
  ubo_ = std::make_unique<LauncherProcess>(UBO_BINARY, std::vector<std::string>{"--pages", "stdio"},
                                           fresh);
  EXPECT_EQ(value_of(ok(1, "list_friend_looks", "{}")), "[]");
  ok(2, "backup_restore", R"({"src":)" + text(archive) + "}");
  EXPECT_EQ(look(10), before);
  EXPECT_EQ(look_files(fresh / "com.ubo.launcher"), files_before);
  ubo_->close_input();
  EXPECT_EQ(ubo_->wait_exit(), 0);
}

// The text of the next "server-log" event whose text begins with `start`, reading the bridge's
// lines as they come; none when the output ends or falls silent first.
std::optional<std::string> server_log_line(LauncherProcess& ubo, const std::string& start) {
  while (auto line = ubo.line()) {
    auto v = ubo::json::parse(*line);
    if (!v || !v->find("event") || *v->find("event") != Value("server-log")) continue;
    const Value* payload = v->find("payload");
    if (*payload->find("stream") != Value("system")) continue;
    const std::string& text = payload->find("text")->as_string();
    if (text.starts_with(start)) return text;
  }
  return std::nullopt;
}

// A launcher killed half way through a restore of 300 files of the core's data and the
// launcher's API settings, then a new launcher: before any reader of the data folders, it
// finishes the restore from the archive or, when the archive is gone, puts back every file
// from the safety archive, and says so on standard error and in the server log. A backup asked
// for at once waits for it, and holds the whole of one or the other.
TEST_F(BackupE2E, ARestoreKilledHalfWayIsMadeWholeByTheNextLauncher) {
  ubo_.reset();
  constexpr int files = 300;
  const auto name_of = [](int i) { return fmt::format("f{:03}.txt", i); };
  std::vector<RawZipItem> items = {{"manifest.json", "{\"version\":1}"},
                                   {"launcher/api.json", "{\"new\":true}"}};
  for (int i = 0; i < files; ++i)
    items.push_back({"core/chats/" + name_of(i), "new " + std::to_string(i)});
  const fs::path src = data_ / "备份/incoming.zip";
  const auto plant = [&] {
    // Without the temporaries of the restore before, which only a start two seconds after it
    // sweeps away.
    fs::remove_all(resources() / "data-core");
    fs::remove_all(app_data() / "backups");
    put(app_data() / "api.json", "{\"old\":true}");
    for (int i = 0; i < files; ++i)
      put(resources() / "data-core/chats" / name_of(i), "old " + std::to_string(i));
    ubo::testing::write_raw_zip(src, items);
  };
  // How many of the core's files are the archive's, with every other one still old.
  const auto new_files = [&] {
    int news = 0;
    for (int i = 0; i < files; ++i) {
      const std::string now = slurp(resources() / "data-core/chats" / name_of(i));
      if (now == "new " + std::to_string(i))
        ++news;
      else
        EXPECT_EQ(now, "old " + std::to_string(i)) << name_of(i);
    }
    return news;
  };
  // The safety archive's temporary, its manifest, its 301 files, its directory, its flush and
  // rename; the journal; the 301 temporaries; then the renames in the archive's order, the API
  // settings first: before the 152nd, 150 of the core's files are new.
  constexpr int kill_step = 1 + 1 + 301 + 1 + 1 + 1 + 301 + 151 + 1;
  const fs::path journal = app_data() / "backups/.ubo-restore-journal.json";
  const std::string src_text = ubo::json::to_compact(Value(src.string()));
  const struct {
    const char* what;
    bool archive_kept;
  } cases[] = {{"the archive is there", true}, {"the archive is gone", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    plant();
    ubo_ = std::make_unique<LauncherProcess>(UBO_TESTBED,
                                             std::vector<std::string>{"--pages", "stdio"}, data_);
    EXPECT_FALSE(
        ubo_->call(1, "test_restore_exit_at",
                   "{\"src\":" + src_text + ",\"step\":" + std::to_string(kill_step) + "}"));
    EXPECT_EQ(ubo_->wait_exit(), 86) << ubo_->read_stderr();
    EXPECT_EQ(new_files(), 150);
    EXPECT_EQ(slurp(app_data() / "api.json"), "{\"new\":true}");
    ASSERT_TRUE(fs::exists(journal));
    std::vector<fs::path> safety;
    for (const auto& e : fs::directory_iterator(app_data() / "backups"))
      if (e.path().filename().string().starts_with("ubo-pre-restore-")) safety.push_back(e.path());
    ASSERT_EQ(safety.size(), 1u);
    if (!c.archive_kept) fs::remove(src);

    ubo_ = std::make_unique<LauncherProcess>(UBO_BINARY,
                                             std::vector<std::string>{"--pages", "stdio"}, data_);
    EXPECT_TRUE(ubo_->call(1, "profile_list", "{}"));
    const fs::path auto_backup = data_ / "after.zip";
    ubo_->send("{\"id\":2,\"cmd\":\"backup_create\",\"args\":{\"dest\":" +
               ubo::json::to_compact(Value(auto_backup.string())) + "}}");
    const std::string line =
        c.archive_kept
            ? "an interrupted restore of " + src.string() + " was finished"
            : "an interrupted restore of " + src.string() +
                  " could not be finished (backup file not found); the files it was replacing "
                  "were put back from " +
                  safety[0].string();
    EXPECT_EQ(server_log_line(*ubo_, "an interrupted restore"), std::optional(line));
    const auto reply = ubo_->reply(2);
    ASSERT_TRUE(reply && *reply->find("ok") == Value(true)) << ubo_->last_reply;
    EXPECT_EQ(new_files(), c.archive_kept ? files : 0);
    EXPECT_EQ(slurp(app_data() / "api.json"), c.archive_kept ? "{\"new\":true}" : "{\"old\":true}");
    EXPECT_FALSE(fs::exists(journal));
    // The backup waited for the start's recovery.
    const auto held = entries_of(auto_backup);
    for (int i = 0; i < files; ++i)
      EXPECT_EQ(held.at("core/chats/" + name_of(i)),
                (c.archive_kept ? "new " : "old ") + std::to_string(i));
    ubo_->close_input();
    EXPECT_EQ(ubo_->wait_exit(), 0);
    const std::string printed = ubo_->read_stderr();
    EXPECT_NE(printed.find("[backup] " + line + "\n"), std::string::npos) << printed;
    fs::remove(auto_backup);
  }
}

}  // namespace
}  // namespace e2e
