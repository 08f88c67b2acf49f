// The user data stores through the page bridge of the built launcher.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "base/base64.h"
#include "e2e/launcher_process.h"

namespace e2e {
namespace {

namespace fs = std::filesystem;
using ubo::json::Value;

class StoresE2E : public LauncherTest {
 protected:
  StoresE2E() : LauncherTest("ubo-e2e-stores-", UBO_BINARY) {}
  const Value& ok_value(const std::optional<Value>& reply) {
    static const Value missing("<no value>");
    EXPECT_TRUE(reply && reply->find("ok") && *reply->find("ok") == Value(true))
        << (reply ? ubo::json::to_compact(*reply) : "<no reply>");
    return reply && reply->find("value") ? *reply->find("value") : missing;
  }
};

TEST_F(StoresE2E, SavedApiSettingsComeBackAndStayPrivate) {
  auto saved =
      ubo_->call(1, "api_config_save", R"({"config":{"apiKey":"sk-1","proxyMode":"off"}})");
  EXPECT_EQ(*ok_value(saved).find("apiKey"), Value("sk-1"));
  auto got = ubo_->call(2, "api_config_get", "{}");
  EXPECT_EQ(*ok_value(got).find("apiKey"), Value("sk-1"));
  EXPECT_EQ(*ok_value(got).find("proxyMode"), Value("off"));
  EXPECT_EQ(ok_value(got).find("version"), nullptr);
  struct stat st {};
  ASSERT_EQ(::stat((data_ / "com.ubo.launcher" / "api.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(StoresE2E, FirstProfileBecomesActiveAndIsAnnounced) {
  auto saved = ubo_->call(1, "profile_save", R"({"profile":{"id":"","playerName":"Ada"}})");
  const Value& profile = ok_value(saved);
  ASSERT_TRUE(profile.find("id") && profile.find("id")->is_string());
  std::string id = profile.find("id")->as_string();
  EXPECT_EQ(id.size(), 36u);
  ASSERT_FALSE(ubo_->event_lines.empty());
  EXPECT_EQ(ubo_->event_lines.back(),
            R"({"event":"profile-changed","target":"*","payload":")" + id + "\"}");
  EXPECT_EQ(ok_value(ubo_->call(2, "profile_get_active", "{}")), Value(id));
}

TEST_F(StoresE2E, BackgroundBytesComeBackRaw) {
  std::string picture("\x89PNG\r\n\x1a\n\0\x01\xff", 11);
  fs::path source = data_ / "pick.PNG";
  std::ofstream(source, std::ios::binary) << picture;
  auto name = ubo_->call(1, "appearance_set_background",
                         "{\"sourcePath\":" + ubo::json::to_compact(Value(source.string())) + "}");
  const Value& file = ok_value(name);
  ASSERT_TRUE(file.is_string());
  EXPECT_TRUE(file.as_string().starts_with("bg_")) << file.as_string();
  EXPECT_TRUE(file.as_string().ends_with(".png")) << file.as_string();
  ubo_->send("{\"id\":2,\"cmd\":\"appearance_bg_bytes\",\"args\":{\"filename\":" +
             ubo::json::to_compact(file) + "}}");
  auto bytes = ubo_->reply(2);
  ASSERT_TRUE(bytes && bytes->find("bytes")) << ubo_->last_reply;
  EXPECT_EQ(*ubo::base::base64_decode(bytes->find("bytes")->as_string()), picture);
}

// What a careless or hostile page hands the copy: a device, a pipe (which would hold the
// read forever), a folder, a file past 50 MiB, and files of the user's or of the system
// that have no picture's extension. Each is refused, nothing lands in the folder, and
// the launcher goes on answering.
TEST_F(StoresE2E, BackgroundCopyTakesOnlyRegularPictureFiles) {
  const fs::path picked = data_ / "picked";
  fs::create_directories(picked / "folder.png");
  ASSERT_EQ(::mkfifo((picked / "pipe.png").c_str(), 0600), 0);
  fs::create_symlink("/dev/zero", picked / "zero.png");
  fs::create_symlink("/dev/urandom", picked / "random.bmp");
  std::ofstream(picked / "id_rsa") << "-----BEGIN OPENSSH PRIVATE KEY-----";
  std::ofstream(picked / "huge.jpg").close();
  fs::resize_file(picked / "huge.jpg", 52428801);
  const struct {
    fs::path source;
    std::string error;
  } rows[] = {
      {picked / "pipe.png", "copy background image: not a regular file"},
      {picked / "zero.png", "copy background image: not a regular file"},
      {picked / "random.bmp", "copy background image: not a regular file"},
      {picked / "folder.png", "copy background image: Is a directory (os error 21)"},
      {picked / "huge.jpg", "copy background image: larger than 52428800 bytes"},
      {"/dev/zero", "copy background image: not an image"},
      {"/proc/self/environ", "copy background image: not an image"},
      {picked / "id_rsa", "copy background image: not an image"},
  };
  std::int64_t id = 0;
  for (const auto& r : rows) {
    SCOPED_TRACE(r.source.string());
    auto reply =
        ubo_->call(++id, "appearance_set_background",
                   "{\"sourcePath\":" + ubo::json::to_compact(Value(r.source.string())) + "}");
    ASSERT_TRUE(reply) << "no answer";
    EXPECT_EQ(ubo_->last_reply, "{\"id\":" + std::to_string(id) + ",\"ok\":false,\"error\":" +
                                    ubo::json::to_compact(Value(r.error)) + "}");
  }
  const fs::path bg = data_ / "com.ubo.launcher" / "appearance_bg";
  EXPECT_TRUE(fs::is_empty(bg));

  // A picture is still taken, and the folder's own bytes come back; a link placed in the
  // folder that leads out of it is not followed.
  std::ofstream(picked / "real.webp", std::ios::binary) << "RIFF\x04\0\0\0WEBP";
  auto copied = ubo_->call(
      ++id, "appearance_set_background",
      "{\"sourcePath\":" + ubo::json::to_compact(Value((picked / "real.webp").string())) + "}");
  EXPECT_TRUE(ok_value(copied).is_string());
  std::ofstream(data_ / "com.ubo.launcher" / "api.json") << R"({"apiKey":"sk-secret"})";
  fs::create_symlink(data_ / "com.ubo.launcher" / "api.json", bg / "store.png");
  fs::create_symlink("/dev/zero", bg / "zero.png");
  for (const char* name : {"store.png", "zero.png"}) {
    SCOPED_TRACE(name);
    auto reply =
        ubo_->call(++id, "appearance_bg_bytes", std::string("{\"filename\":\"") + name + "\"}");
    ASSERT_TRUE(reply) << "no answer";
    EXPECT_EQ(ubo_->last_reply, "{\"id\":" + std::to_string(id) +
                                    R"(,"ok":false,"error":"background image not found"})");
  }
}

// The store files as the user left them before the launcher starts, and the launcher started
// on them.
class StoreFilesE2E : public LauncherTest {
 protected:
  StoreFilesE2E() : LauncherTest("ubo-e2e-store-files-") {}
  void SetUp() override {
    LauncherTest::SetUp();
    fs::create_directories(app_dir());
  }
  fs::path app_dir() const { return data_ / "com.ubo.launcher"; }
  void start() { start_launcher(UBO_BINARY); }
  static void put(const fs::path& path, std::string_view bytes) {
    std::ofstream(path, std::ios::binary) << bytes;
  }
  static std::string slurp(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  // The bits as the user set them; the launcher decides on the bits, whoever runs it.
  static void set_mode(const fs::path& path, unsigned mode) {
    fs::permissions(path, static_cast<fs::perms>(mode), fs::perm_options::replace);
  }
  static unsigned mode_of(const fs::path& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
  }
  // The names in a folder that are the atomic writer's temporaries.
  static std::vector<std::string> temporaries(const fs::path& folder) {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(folder)) {
      const std::string name = e.path().filename().string();
      if (name.starts_with(".") && name.ends_with(".tmp")) out.push_back(name);
    }
    return out;
  }
  std::string answer(const std::optional<Value>& reply) {
    if (!reply) return "<no reply>";
    if (const auto* ok = reply->find("ok"); ok && *ok == Value(true)) return "ok";
    const auto* error = reply->find("error");
    return error && error->is_string() ? "error:" + error->as_string() : ubo_->last_reply;
  }
};

TEST_F(StoreFilesE2E, ASavedStoreKeepsTheModeItsFileHad) {
  const struct {
    const char* file;
    const char* old_text;
    unsigned mode;
    const char* cmd;
    const char* args;
    const char* saved;  // in the new text
  } cases[] = {
      {"profiles.json", R"({"version":2,"profiles":[]})", 0600, "profile_save",
       R"({"profile":{"id":"","playerName":"Ada"}})", "Ada"},
      {"api.json", R"({"version":2})", 0640, "api_config_save", R"({"config":{"apiKey":"sk-9"}})",
       "sk-9"},
      {"appearance.json", "{}", 0604, "appearance_save", R"({"config":{"preset":"p-112233"}})",
       "p-112233"},
  };
  for (const auto& c : cases) {
    put(app_dir() / c.file, c.old_text);
    set_mode(app_dir() / c.file, c.mode);
  }
  start();
  std::int64_t id = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    EXPECT_EQ(answer(ubo_->call(++id, c.cmd, c.args)), "ok");
    EXPECT_NE(slurp(app_dir() / c.file).find(c.saved), std::string::npos)
        << slurp(app_dir() / c.file);
    EXPECT_EQ(mode_of(app_dir() / c.file), c.mode);
  }
  EXPECT_TRUE(temporaries(app_dir()).empty());
}

TEST_F(StoreFilesE2E, AStoreOrThemeBehindALinkIsWrittenToWhereTheLinkLeads) {
  const fs::path elsewhere = data_ / "elsewhere";
  fs::create_directories(elsewhere);
  fs::create_directories(data_ / "themes");
  const struct {
    const char* name;
    fs::path link;
    fs::path file;  // what the link leads to
    const char* old_text;
    std::string cmd, args;
    const char* saved;
  } cases[] = {
      {"profile store", app_dir() / "profiles.json", elsewhere / "profiles.json",
       R"({"version":2,"profiles":[]})", "profile_save",
       R"({"profile":{"id":"","playerName":"Grace"}})", "Grace"},
      {"api settings", app_dir() / "api.json", elsewhere / "api-settings.json", R"({"version":2})",
       "api_config_save", R"({"config":{"apiKey":"sk-linked"}})", "sk-linked"},
      {"theme", data_ / "themes" / "mine.json", elsewhere / "theme.json", R"({"old":true})",
       "theme_export_json",
       R"({"dest":)" + ubo::json::to_compact(Value((data_ / "themes" / "mine.json").string())) +
           R"(,"json":"{\"accent\":\"#abcdef\"}"})",
       "#abcdef"},
  };
  for (const auto& c : cases) {
    put(c.file, c.old_text);
    set_mode(c.file, 0640);
    fs::create_symlink(c.file, c.link);
  }
  start();
  std::int64_t id = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(answer(ubo_->call(++id, c.cmd, c.args)), "ok");
    ASSERT_TRUE(fs::is_symlink(c.link));
    EXPECT_EQ(fs::read_symlink(c.link), c.file);
    EXPECT_NE(slurp(c.file).find(c.saved), std::string::npos) << slurp(c.file);
    EXPECT_EQ(mode_of(c.file), 0640u);
  }
  for (const fs::path& folder : {app_dir(), elsewhere, data_ / "themes"}) {
    SCOPED_TRACE(folder);
    EXPECT_TRUE(temporaries(folder).empty());
  }
}

TEST_F(StoreFilesE2E, AReadOnlyOldApiFileFailsEveryGet) {
  const std::string old = R"({"version":1,"apiBaseUrl":"https://api.example","apiKey":"k"})";
  put(app_dir() / "api.json", old);
  set_mode(app_dir() / "api.json", 0444);
  start();
  for (std::int64_t id = 1; id <= 2; ++id) {
    SCOPED_TRACE(id);
    EXPECT_EQ(answer(ubo_->call(id, "api_config_get", "{}")),
              "error:write api.json failed: Permission denied (os error 13)");
  }
  EXPECT_EQ(answer(ubo_->call(3, "api_config_save", R"({"config":{"apiKey":"new"}})")),
            "error:write api.json failed: Permission denied (os error 13)");
  EXPECT_EQ(mode_of(app_dir() / "api.json"), 0444u);
  EXPECT_EQ(slurp(app_dir() / "api.json"), old);
  EXPECT_TRUE(temporaries(app_dir()).empty());
}

// A kill during a save leaves its temporary; the next start removes the writer's own ones
// that are older than itself, in the app data folder and below it, and nothing else.
TEST_F(StoreFilesE2E, TheNextStartRemovesTheTemporariesThatKilledSavesLeft) {
  const auto earlier = fs::file_time_type::clock::now() - std::chrono::hours(2);
  const auto later = fs::file_time_type::clock::now() + std::chrono::hours(2);
  fs::create_directories(data_ / "outside");
  put(data_ / "outside" / ".profiles.json.0a1b2c3d.tmp", "not the app data folder's");
  fs::last_write_time(data_ / "outside" / ".profiles.json.0a1b2c3d.tmp", earlier);
  const struct {
    const char* path;
    bool old;
    bool removed;
  } cases[] = {
      {".profiles.json.0a1b2c3d.tmp", true, true},
      {".api.json.9f8e7d6c.tmp", true, true},
      {"appearance_bg/.bg_1700000000.png.12345678.tmp", true, true},
      {"backups/.ubo-auto-backup-2024-01-01-000000.zip.abcdef01.tmp", true, true},
      {".ubo-restore-0a1b2c3d.tmp", true, true},
      {"creative_images/sub/.ubo-restore-0a1b2c3d.tmp", true, true},
      {".personas.json.0a1b2c3d.tmp", false, false},  // stamped after the start
      {".profiles.json.0A1B2C3D.tmp", true, false},
      {".profiles.json.0a1b2c3.tmp", true, false},
      {"profiles.json.0a1b2c3d.tmp", true, false},
      {".profiles.json.0a1b2c3d.tmp.keep", true, false},
      {"notes.tmp", true, false},
      {"appearance_bg/bg_1700000000.png", true, false},
  };
  for (const auto& c : cases) {
    const fs::path path = app_dir() / c.path;
    fs::create_directories(path.parent_path());
    put(path, "left over");
    fs::last_write_time(path, c.old ? earlier : later);
  }
  fs::create_directory_symlink(data_ / "outside", app_dir() / "linked");
  start();
  // Setup has run once a call is answered.
  EXPECT_EQ(answer(ubo_->call(1, "profile_list", "{}")), "ok");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(fs::exists(app_dir() / c.path), !c.removed);
  }
  EXPECT_TRUE(fs::exists(data_ / "outside" / ".profiles.json.0a1b2c3d.tmp"));
  EXPECT_TRUE(fs::is_symlink(app_dir() / "linked"));
}

}  // namespace
}  // namespace e2e
