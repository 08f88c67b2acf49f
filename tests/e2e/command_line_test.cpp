// The built launcher's own flags: what it answers without starting, and what it refuses.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <optional>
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
      {{"something-else", "-", "--help"}, {"Usage: ubo"}},
      {{"-h"}, {"Usage: ubo", "-h, --help", "-V, --version"}},
      {{"--version"}, {"ubo " UBO_VERSION "\n"}},
      {{"-V"}, {"ubo " UBO_VERSION "\n"}},
      {{"--version", "--help"}, {"ubo " UBO_VERSION "\n"}},
      {{"-V", "--nonsense"}, {"ubo " UBO_VERSION "\n"}},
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
  EXPECT_EQ(run_to_end({"-V"}).out, "ubo " UBO_VERSION "\n");
}

// A flag the launcher does not have is a mistake of the user's: it is named, and nothing
// starts (no lock, no folder).
TEST_F(CommandLineTest, UnknownFlagsAreRefusedWithExitCode2) {
  struct Case {
    std::vector<std::string> args;
    std::string flag;  // the one named
  };
  const std::vector<Case> cases = {
      {{"--bogus"}, "--bogus"},
      {{"--pages", "stdio", "--from-elsewhere", "file.txt"}, "--from-elsewhere"},
      {{"notes.txt", "--helps", "--help"}, "--helps"},
      {{"--help=me"}, "--help=me"},
      {{"--VERSION"}, "--VERSION"},
      {{"--"}, "--"},
      // One dash: only -h and -V are the launcher's.
      {{"-v"}, "-v"},
      {{"-help"}, "-help"},
      {{"-version"}, "-version"},
      {{"-H"}, "-H"},
      {{"-hV"}, "-hV"},
      {{"-pages", "stdio"}, "-pages"},
      {{"--pages", "stdio", "-x", "file.txt"}, "-x"},
      {{"notes.txt", "-", "-v", "--help"}, "-v"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    Ended ended = run_to_end(c.args);
    EXPECT_EQ(ended.code, std::optional<int>(2));
    EXPECT_EQ(ended.out, "");
    EXPECT_EQ(ended.err, "ubo: unknown flag " + c.flag + " (ubo --help lists the flags)\n");
    EXPECT_EQ(left_in_appdata(), std::vector<std::string>{});
  }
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

// Arguments that are not the launcher's own still reach the launcher, which starts: "-" alone
// is such a word, no flag.
TEST_F(CommandLineTest, OtherArgumentsStartTheLauncher) {
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"--pages", "stdio", "-", "file.txt"},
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

// A pseudo-terminal with echo off: the test types on `keys`, the launcher reads `terminal`.
struct Terminal {
  Terminal() {
    keys = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (keys < 0 || ::grantpt(keys) != 0 || ::unlockpt(keys) != 0) std::abort();
    // Not made the test's controlling terminal: it is only the launcher's input.
    terminal = ::open(::ptsname(keys), O_RDWR | O_NOCTTY | O_CLOEXEC);
    termios mode{};
    if (terminal < 0 || ::tcgetattr(terminal, &mode) != 0) std::abort();
    mode.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    if (::tcsetattr(terminal, TCSANOW, &mode) != 0) std::abort();
  }
  ~Terminal() {
    ::close(terminal);
    ::close(keys);
  }
  void type(const std::string& text) const {
    ASSERT_EQ(::write(keys, text.data(), text.size()), static_cast<ssize_t>(text.size()));
  }
  int keys = -1, terminal = -1;
};

// At a terminal the launcher says once that it listens, on which data folder, and how to end
// it; Ctrl-D then ends it.
TEST_F(CommandLineTest, AtATerminalThePageBridgeSaysItIsReady) {
  const std::string ready = "ubo: ready for JSON lines on standard input, data folder " +
                            (data_ / "com.ubo.launcher").string() + "; Ctrl-D ends it\n";
  Terminal terminal;
  LauncherProcess ubo(UBO_BINARY, {"--pages", "stdio"}, data_, terminal.terminal);
  terminal.type("{\"id\":1,\"cmd\":\"get_close_behavior\",\"args\":{}}\n");
  ASSERT_TRUE(ubo.reply(1));
  EXPECT_EQ(ubo.last_reply, R"({"id":1,"ok":true,"value":""})");
  // Written before the first line was read.
  std::string err = ubo.read_stderr();
  EXPECT_TRUE(err.starts_with(ready)) << err;
  terminal.type("\x04");
  EXPECT_EQ(ubo.line(), std::optional<std::string>(R"({"exit":0})"));
  EXPECT_EQ(ubo.line(), std::nullopt);
  EXPECT_EQ(ubo.wait_exit(), std::optional<int>(0));
  err += ubo.read_stderr();
  EXPECT_EQ(err.find("ubo: ready", 1), std::string::npos) << err;

  // Lines from a pipe come from a program, which is told nothing.
  LauncherProcess piped(UBO_BINARY, {"--pages", "stdio"}, data_);
  ASSERT_TRUE(piped.call(1, "get_close_behavior", "{}"));
  piped.close_input();
  while (piped.line()) {
  }
  EXPECT_EQ(piped.wait_exit(), std::optional<int>(0));
  EXPECT_EQ(piped.read_stderr().find("ubo: ready"), std::string::npos);
}

}  // namespace
}  // namespace e2e
