// The built launcher's own flags: what it answers without starting, and what it refuses.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "e2e/launcher_process.h"

namespace e2e {
namespace {

namespace fs = std::filesystem;

class CommandLineTest : public DataDirTest {
 protected:
  CommandLineTest() : DataDirTest("ubo-e2e-cli-") {}

  struct Ended {
    std::optional<int> code;
    std::string out, err;
  };
  // Runs the launcher with `args` to its end (its standard input closed at once).
  Ended run_to_end(std::vector<std::string> args) {
    LauncherProcess ubo(UBO_BINARY, std::move(args), data_);
    ubo.close_input();
    Ended ended;
    while (auto l = ubo.line()) ended.out += *l + "\n";
    ended.code = ubo.wait_exit();
    ended.err = ubo.read_stderr();
    return ended;
  }
  // What the run left in the scratch APPDATA: nothing, for a launcher that never started.
  std::vector<std::string> left_in_appdata() const {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(data_)) names.push_back(e.path().filename());
    return names;
  }
};

TEST_F(CommandLineTest, HelpAndVersionPrintOnStandardOutputAndStartNothing) {
  const std::string data_folder = (data_ / "com.ubo.launcher").string();
  struct Case {
    std::vector<std::string> args;
    std::vector<std::string> printed;  // pieces standard output holds
  };
  const std::vector<Case> cases = {
      {{"--help"}, {"Usage: ubo", "--pages stdio", "--version", "here: " + data_folder + "\n"}},
      // The first of the launcher's flags decides; what comes after it is not looked at.
      {{"--pages", "stdio", "--help", "--pages", "nonsense"}, {"Usage: ubo"}},
      {{"--something-else", "--help"}, {"Usage: ubo"}},
      {{"--version"}, {"ubo " UBO_VERSION "\n"}},
      {{"--version", "--help"}, {"ubo " UBO_VERSION "\n"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    Ended ended = run_to_end(c.args);
    EXPECT_EQ(ended.code, std::optional<int>(0));
    for (const auto& piece : c.printed)
      EXPECT_NE(ended.out.find(piece), std::string::npos) << ended.out;
    EXPECT_EQ(ended.err, "");
    EXPECT_EQ(left_in_appdata(), std::vector<std::string>{});
  }
  EXPECT_EQ(run_to_end({"--version"}).out, "ubo " UBO_VERSION "\n");
}

TEST_F(CommandLineTest, PagesWithoutStdioIsRefusedWithExitCode2) {
  struct Case {
    std::vector<std::string> args;
    std::string said;  // a piece of the one line on standard error
  };
  const std::vector<Case> cases = {
      {{"--pages", "nonsense"}, "not \"nonsense\""},
      {{"--pages"}, "--pages needs the value stdio"},
      {{"--pages="}, "not \"\""},
      {{"--pages=pipe"}, "not \"pipe\""},
      {{"--pages", "STDIO"}, "not \"STDIO\""},
      {{"--pages", "stdio", "--pages", "other"}, "not \"other\""},
      // The value of --pages is the next argument, whatever it looks like.
      {{"--pages", "--help"}, "not \"--help\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    Ended ended = run_to_end(c.args);
    EXPECT_EQ(ended.code, std::optional<int>(2));
    EXPECT_EQ(ended.out, "");
    EXPECT_NE(ended.err.find(c.said), std::string::npos) << ended.err;
    EXPECT_EQ(std::count(ended.err.begin(), ended.err.end(), '\n'), 1) << ended.err;
    EXPECT_EQ(left_in_appdata(), std::vector<std::string>{});
  }
}

// Arguments that are not the launcher's own still reach the launcher, which starts.
TEST_F(CommandLineTest, OtherArgumentsStartTheLauncher) {
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"--pages", "stdio", "--from-elsewhere", "file.txt"},
        std::vector<std::string>{"--pages=stdio", "notes.txt"}}) {
    SCOPED_TRACE(::testing::PrintToString(args));
    fs::remove_all(data_ / "com.ubo.launcher");
    LauncherProcess ubo(UBO_BINARY, args, data_);
    ubo.send(R"({"id":1,"do":"windows"})");
    auto reply = ubo.reply(1);
    ASSERT_TRUE(reply);
    EXPECT_TRUE(reply->find("value")->is_array()) << ubo.last_reply;
    ubo.close_input();
    while (ubo.line()) {
    }
    EXPECT_EQ(ubo.wait_exit(), std::optional<int>(0));
    EXPECT_TRUE(fs::exists(data_ / "com.ubo.launcher" / ".launcher.lock"));
  }
}

}  // namespace
}  // namespace e2e
