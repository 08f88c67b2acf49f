// The user data stores through the page bridge of the built launcher.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "base/base64.h"
#include "e2e/launcher_process.h"

namespace e2e {
namespace {

namespace fs = std::filesystem;
using ubo::json::Value;

class StoresE2E : public DataDirTest {
 protected:
  StoresE2E() : DataDirTest("ubo-e2e-stores-") {}
  void SetUp() override {
    DataDirTest::SetUp();
    ubo_ = std::make_unique<LauncherProcess>(UBO_BINARY, std::vector<std::string>{"--pages", "stdio"}, data_);
  }
  void TearDown() override {
    ubo_.reset();
    DataDirTest::TearDown();
  }
  const Value& ok_value(const std::optional<Value>& reply) {
    static const Value missing("<no value>");
    EXPECT_TRUE(reply && reply->find("ok") && *reply->find("ok") == Value(true))
        << (reply ? ubo::json::to_compact(*reply) : "<no reply>");
    return reply && reply->find("value") ? *reply->find("value") : missing;
  }

  std::unique_ptr<LauncherProcess> ubo_;
};

TEST_F(StoresE2E, SavedApiSettingsComeBackAndStayPrivate) {
  auto saved = ubo_->call(1, "api_config_save", R"({"config":{"apiKey":"sk-1","proxyMode":"off"}})");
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
  EXPECT_EQ(ubo_->event_lines.back(), R"({"event":"profile-changed","target":"*","payload":")" + id + "\"}");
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
  ubo_->send("{\"id\":2,\"cmd\":\"appearance_bg_bytes\",\"args\":{\"filename\":" + ubo::json::to_compact(file) + "}}");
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
      {picked / "pipe.png", "read background image: not a regular file"},
      {picked / "zero.png", "read background image: not a regular file"},
      {picked / "random.bmp", "read background image: not a regular file"},
      {picked / "folder.png", "read background image: not a regular file"},
      {picked / "huge.jpg", "read background image: larger than 52428800 bytes"},
      {"/dev/zero", "read background image: not an image"},
      {"/proc/self/environ", "read background image: not an image"},
      {picked / "id_rsa", "read background image: not an image"},
  };
  std::int64_t id = 0;
  for (const auto& r : rows) {
    SCOPED_TRACE(r.source.string());
    auto reply = ubo_->call(++id, "appearance_set_background",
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
  auto copied = ubo_->call(++id, "appearance_set_background",
                           "{\"sourcePath\":" + ubo::json::to_compact(Value((picked / "real.webp").string())) + "}");
  EXPECT_TRUE(ok_value(copied).is_string());
  std::ofstream(data_ / "com.ubo.launcher" / "api.json") << R"({"apiKey":"sk-secret"})";
  fs::create_symlink(data_ / "com.ubo.launcher" / "api.json", bg / "store.png");
  fs::create_symlink("/dev/zero", bg / "zero.png");
  for (const char* name : {"store.png", "zero.png"}) {
    SCOPED_TRACE(name);
    auto reply = ubo_->call(++id, "appearance_bg_bytes",
                            std::string("{\"filename\":\"") + name + "\"}");
    ASSERT_TRUE(reply) << "no answer";
    EXPECT_EQ(ubo_->last_reply, "{\"id\":" + std::to_string(id) +
                                    R"(,"ok":false,"error":"background image not found"})");
  }
}

}  // namespace
}  // namespace e2e
