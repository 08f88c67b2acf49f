#include "diagnostics/report_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>
#include <filesystem>

#include "base/scoped_env.h"
#include "base/temp_folder.h"
#include "diagnostics/secret_settings.h"
#include "diagnostics/secrets.h"
#include "platform/framework/app.h"

namespace ubo::diagnostics {
namespace {

namespace fs = std::filesystem;

TEST(SanitizeStampTest, OneCharacterForEachCharacter) {
  struct Case {
    std::string_view stamp, expected;
  };
  const Case cases[] = {
      {"2025-01-31_09-05-07", "2025-01-31_09-05-07"},
      {"2025-01-31 09:05:07", "2025-01-31-09-05-07"},
      {"", ""},
      {"..\\..\\evil", "------evil"},
      {"../../etc/passwd", "------etc-passwd"},
      {"诊断", "--"},
      {"a\x01\tb\n", "a--b-"},
      {"Ä1", "-1"},
      {"x\xff\xfe", "x--"},         // bytes that start no character: one each
      {"\xe8\xaf", "--"},           // a cut-off character: one per byte
      {"\xF0\x9F\x98\x80z", "-z"},  // a four-byte character
  };
  for (const auto& c : cases) EXPECT_EQ(sanitize_stamp(c.stamp), c.expected) << c.stamp;
  EXPECT_EQ(diagnostic_file_name("2025-01-31 09:05:07"), "diagnostic-2025-01-31-09-05-07.txt");
  EXPECT_EQ(diagnostic_file_name(""), "diagnostic-.txt");
}

TEST(SecretsTest, UrlsGiveTheirUserInformationAndQueryValues) {
  struct Case {
    std::string_view url;
    std::vector<std::string> secrets;
  };
  const Case cases[] = {
      {"http://alice:s3cret@proxy.lan:3128/", {"alice:s3cret", "s3cret"}},
      {"socks5://tok@1.2.3.4", {"tok"}},
      {"bob:pw@host:1", {"bob:pw", "pw"}},
      // An unencoded "/" or "#" in the password does not end the user information; an "@" in
      // a path cannot be told from one and is read the same way.
      {"http://carol:pa/ss#w@proxy.lan:8080", {"carol:pa/ss#w", "pa/ss#w"}},
      {"http://proxy.lan:3128/a@b", {"proxy.lan:3128/a", "3128/a"}},
      {"https://api.example/v1?key=abc&flag&x=&y=1#frag=no", {"abc", "flag", "1"}},
      {"https://api.example/v1?mail=a@b.example", {"a@b.example"}},
      {"https://user:@host/", {"user:"}},
      {"http://proxy.lan:3128", {}},
      {"", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(url_secrets(c.url), c.secrets) << c.url;
}

TEST(SecretsTest, KeysAndUrlSecretsAreTakenOutInEveryForm) {
  stores::ApiConfig config;
  config.api_key = "sk-game-1234";
  config.chat_api_key = "sk-chat-5678";
  config.providers.push_back({"p", "P", "https://x", "sk-preset-9999", "", {}});
  config.proxy_url = "http://alice:s3cret@proxy.lan:3128";
  const std::string text =
      "game=sk-game-1234 chat=sk-chat-5678 preset=sk-preset-9999 "
      "proxy=http://alice:s3cret@proxy.lan:3128 pw=s3cret";
  EXPECT_EQ(redact_secrets(text, api_config_secrets(config)),
            "game=*** chat=*** preset=*** proxy=http://***@proxy.lan:3128 pw=***");
  // A short secret is taken out where it stands as a whole word, and only there.
  EXPECT_EQ(redact_secrets("abc abcd xabc abc-1 k kite (k)", {"", "abc", "k"}),
            "*** abcd xabc ***-1 *** kite (***)");
  EXPECT_EQ(redact_secrets("xabcdx", {"abcd", "abcdx"}), "x***");
  // Given encoded, the secret is also found decoded; given plain, also encoded.
  EXPECT_EQ(redact_secrets("a%2Fb%40c a/b@c a%2fb%40c", {"a%2Fb%40c"}), "*** *** ***");
  EXPECT_EQ(redact_secrets("p w!1 p%20w%211 p%20w!1", {"p w!1"}), "*** *** ***");
}

class DiagnosticSaveTest : public ubo::testing::TempFolderTest {
 protected:
  void SetUp() override {
    TempFolderTest::SetUp();
    env_.set("APPDATA", (dir_ / "roaming").string());
  }
  fs::path data() const { return dir_ / "roaming" / "com.ubo.launcher"; }
  fs::path folder() const { return data() / "diagnostics"; }
  ubo::testing::ScopedEnv env_;
  platform::App app_{"com.ubo.launcher"};
};

TEST_F(DiagnosticSaveTest, WritesTheTextIntoTheDiagnosticsFolder) {
  auto path = diagnostic_save(app_, "环境\r\nline 2", "2025-01-31_09-05-07");
  ASSERT_TRUE(path) << path.error();
  EXPECT_EQ(*path, (folder() / "diagnostic-2025-01-31_09-05-07.txt").string());
  EXPECT_EQ(slurp(*path), "环境\r\nline 2");  // nothing added
  struct stat st {};
  ASSERT_EQ(::stat(path->c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // The same stamp again replaces the file; an empty text gives an empty file; the folder
  // comes back when it was removed; a hostile stamp stays in the folder.
  ASSERT_TRUE(diagnostic_save(app_, "second", "2025-01-31_09-05-07"));
  EXPECT_EQ(slurp(*path), "second");
  fs::remove_all(folder());
  auto empty = diagnostic_save(app_, "", "");
  ASSERT_TRUE(empty) << empty.error();
  EXPECT_EQ(*empty, (folder() / "diagnostic-.txt").string());
  EXPECT_EQ(slurp(*empty), "");
  auto evil = diagnostic_save(app_, "x", "..\\../evil");
  ASSERT_TRUE(evil);
  EXPECT_EQ(*evil, (folder() / "diagnostic-------evil.txt").string());
  EXPECT_EQ(names(folder()),
            (std::vector<std::string>{"diagnostic-------evil.txt", "diagnostic-.txt"}));
}

TEST_F(DiagnosticSaveTest, TheSettingsSecretsNeverReachTheFile) {
  fs::create_directories(data());
  put(data() / "api.json",
      R"({"version":2,"apiKey":"sk-live-abcdef","proxyUrl":"http://alice:s3cret@proxy.lan:3128","providers":[]})");
  auto path =
      diagnostic_save(app_, "key sk-live-abcdef via http://alice:s3cret@proxy.lan:3128", "s");
  ASSERT_TRUE(path) << path.error();
  EXPECT_EQ(slurp(*path), "key *** via http://***@proxy.lan:3128");
  // The store was only read.
  EXPECT_EQ(
      slurp(data() / "api.json"),
      R"({"version":2,"apiKey":"sk-live-abcdef","proxyUrl":"http://alice:s3cret@proxy.lan:3128","providers":[]})");
}

// Each setting's secret, in whatever form the text holds it, is "***" in the saved file.
TEST_F(DiagnosticSaveTest, NoSecretOfTheSettingsInAnyForm) {
  for (const auto& setting : ubo::testing::secret_settings()) {
    SCOPED_TRACE(setting.name);
    stores::ApiConfig config;
    setting.set(config);
    ASSERT_TRUE(stores::api_config_save(app_, config));
    std::string text = setting.stored;
    for (const auto& form : setting.forms) text += "\n" + form;
    auto path = diagnostic_save(app_, text, "s");
    ASSERT_TRUE(path) << path.error();
    const std::string saved = slurp(*path);
    EXPECT_EQ(saved.substr(0, saved.find('\n')), setting.shown);
    for (const auto& form : setting.forms)
      EXPECT_EQ(saved.find(form), std::string::npos) << form << " in " << saved;
  }
}

// Whatever stands at the names, the file lands in the folder or the save fails with its text;
// a link or FIFO at the file's name is replaced, never written through or opened.
TEST_F(DiagnosticSaveTest, WhatStandsInTheWay) {
  fs::create_directories(data());
  put(folder(), "a file where the folder must go");
  auto blocked = diagnostic_save(app_, "x", "s");
  ASSERT_FALSE(blocked);
  EXPECT_EQ(blocked.error(), "cannot create diagnostics dir: " + base::os_error_text(ENOTDIR));

  fs::remove(folder());
  fs::create_directories(folder() / "diagnostic-dir.txt");
  auto onto_folder = diagnostic_save(app_, "x", "dir");
  ASSERT_FALSE(onto_folder);
  EXPECT_TRUE(onto_folder.error().starts_with("write diagnostic failed: ")) << onto_folder.error();
  EXPECT_EQ(names(folder()),
            (std::vector<std::string>{"diagnostic-dir.txt"}));  // no temporary left

  ASSERT_EQ(::mkfifo((folder() / "diagnostic-fifo.txt").c_str(), 0600), 0);
  ASSERT_TRUE(diagnostic_save(app_, "after fifo", "fifo"));
  EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(folder() / "diagnostic-fifo.txt")));
  EXPECT_EQ(slurp(folder() / "diagnostic-fifo.txt"), "after fifo");

  put(dir_ / "victim", "keep me");
  fs::create_symlink(dir_ / "victim", folder() / "diagnostic-link.txt");
  ASSERT_TRUE(diagnostic_save(app_, "report", "link"));
  EXPECT_EQ(slurp(dir_ / "victim"), "keep me");
  EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(folder() / "diagnostic-link.txt")));

  // A stamp that makes a name too long for the system fails with the system's text.
  auto long_name = diagnostic_save(app_, "x", std::string(300, 'a'));
  ASSERT_FALSE(long_name);
  EXPECT_EQ(long_name.error(), "write diagnostic failed: " + base::os_error_text(ENAMETOOLONG));
  // One that fits the folder still fits with the temporary beside it.
  ASSERT_TRUE(diagnostic_save(app_, "x", std::string(240, 'a')));
}

TEST_F(DiagnosticSaveTest, AFailedWriteLeavesTheOldFile) {
  ASSERT_TRUE(diagnostic_save(app_, "old", "s"));
  base::FileFaults faults{
      [](base::FileStep step) { return step == base::FileStep::write ? ENOSPC : 0; }};
  auto failed = save_diagnostic_file(data(), "new text", "s", {}, &faults);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "write diagnostic failed: " + base::os_error_text(ENOSPC));
  EXPECT_EQ(slurp(folder() / "diagnostic-s.txt"), "old");
  EXPECT_EQ(names(folder()), (std::vector<std::string>{"diagnostic-s.txt"}));
}

TEST_F(DiagnosticSaveTest, WithoutAnAppDataFolder) {
  env_.unset("APPDATA");
  env_.unset("XDG_DATA_HOME");
  env_.unset("HOME");
  auto failed = diagnostic_save(app_, "x", "s");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "cannot resolve app data dir: unknown path");
}

}  // namespace
}  // namespace ubo::diagnostics
