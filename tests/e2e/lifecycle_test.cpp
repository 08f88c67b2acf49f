// A launcher's life through the page bridge of the built binary: its exit, a crash seen by
// the next run, the run-time windows with the close behaviour, and one launcher per app data
// folder.
#include <gtest/gtest.h>
#include <sys/file.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <ostream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "e2e/launcher_process.h"

namespace e2e {
namespace {

namespace fs = std::filesystem;
using ubo::json::Value;

class LifecycleE2E : public DataDirTest {
 protected:
  LifecycleE2E() : DataDirTest("ubo-e2e-life-") {}
  std::unique_ptr<LauncherProcess> start() {
    auto p = std::make_unique<LauncherProcess>(UBO_BINARY,
                                               std::vector<std::string>{"--pages", "stdio"}, data_);
    // The first answer comes once setup has run.
    EXPECT_TRUE(p->call(1000, "get_close_behavior", "{}")) << p->read_stderr();
    return p;
  }
  std::string read(const std::string& name) const {
    std::ifstream in(data_ / "com.ubo.launcher" / name, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  static Value ok_value(const std::optional<Value>& reply) {
    EXPECT_TRUE(reply && reply->find("ok") && *reply->find("ok") == Value(true))
        << (reply ? ubo::json::to_compact(*reply) : "<no reply>");
    return reply && reply->find("value") ? *reply->find("value") : Value("<no value>");
  }
  // Label -> visible, for every window.
  static std::map<std::string, bool> windows(LauncherProcess& p, std::int64_t id) {
    p.send("{\"id\":" + std::to_string(id) + ",\"do\":\"windows\"}");
    std::map<std::string, bool> out;
    Value list = ok_value(p.reply(id));
    if (!list.is_array()) return out;
    for (const auto& w : list.as_array())
      out[w.find("label")->as_string()] = w.find("visible")->as_bool();
    return out;
  }
};

// The running record is whole on the disk by the time the first answer arrives.
TEST_F(LifecycleE2E, TheRunningRecordIsInPlaceWhenTheFirstAnswerArrives) {
  LauncherProcess ubo(UBO_BINARY, {"--pages", "stdio"}, data_);
  ASSERT_TRUE(ubo.call(1, "get_close_behavior", "{}")) << ubo.read_stderr();
  auto sentinel = ubo::json::parse(read("session-sentinel.json"));
  ASSERT_TRUE(sentinel) << read("session-sentinel.json");
  EXPECT_EQ(*sentinel->find("status"), Value("running"));
  EXPECT_EQ(*sentinel->find("pid"), Value(static_cast<std::int64_t>(ubo.pid())));
  EXPECT_EQ(*sentinel->find("version"), Value("1.3.34"));
  EXPECT_EQ(*sentinel->find("hangDetected"), Value(false));
  EXPECT_EQ(*sentinel->find("startedAt"), *sentinel->find("lastHeartbeat"));
  ubo.close_input();
  EXPECT_EQ(ubo.wait_exit(), 0);
}

TEST_F(LifecycleE2E, ACleanExitIsRecordedAndACrashIsReportedUntilHandled) {
  {
    auto ubo = start();
    ubo->send(R"({"do":"exit"})");
    EXPECT_EQ(ubo->wait_exit(), 0);
    auto sentinel = ubo::json::parse(read("session-sentinel.json"));
    ASSERT_TRUE(sentinel) << read("session-sentinel.json");
    EXPECT_EQ(*sentinel->find("status"), Value("clean"));
    std::string log = read("logs/launcher.log");
    EXPECT_TRUE(log.ends_with("[app] exit\n")) << log;
    EXPECT_NE(log.find("[app] start version="), std::string::npos) << log;
  }
  {
    auto ubo = start();
    EXPECT_EQ(ok_value(ubo->call(1, "sentinel_previous_session", "{}")), Value());
    ::kill(ubo->pid(), SIGKILL);
    EXPECT_EQ(ubo->wait_exit(), 128 + SIGKILL);
  }
  {
    auto ubo = start();
    Value report = ok_value(ubo->call(1, "sentinel_previous_session", "{}"));
    ASSERT_TRUE(report.is_object()) << ubo::json::to_compact(report);
    EXPECT_EQ(*report.find("outcome"), Value("crash"));
    EXPECT_EQ(ok_value(ubo->call(2, "sentinel_previous_session", "{}")), report);
    EXPECT_EQ(ok_value(ubo->call(3, "sentinel_mark_handled", "{}")), Value());
    EXPECT_EQ(ok_value(ubo->call(4, "sentinel_previous_session", "{}")), Value());
    ubo->close_input();
    EXPECT_EQ(ubo->wait_exit(), 0);
  }
}

TEST_F(LifecycleE2E, RuntimeWindowsOpenOnceAndHideOnClose) {
  auto ubo = start();
  EXPECT_EQ(ok_value(ubo->call(1, "open_phone", "{}")), Value());
  EXPECT_EQ(ok_value(ubo->call(2, "open_phone", "{}")), Value());
  EXPECT_EQ(windows(*ubo, 3), (std::map<std::string, bool>{{"main", true}, {"phone", true}}));

  ubo->send(R"({"id":4,"do":"close","window":"phone"})");
  ok_value(ubo->reply(4));
  EXPECT_EQ(windows(*ubo, 5), (std::map<std::string, bool>{{"main", true}, {"phone", false}}));
  EXPECT_NE(read(".window-state.json").find("\"phone\""), std::string::npos);

  EXPECT_EQ(ok_value(ubo->call(6, "open_update_window", "{}")), Value());
  EXPECT_EQ(ok_value(ubo->call(7, "open_migration_window", "{}")), Value());
  EXPECT_EQ(ok_value(ubo->call(8, "open_phone", "{}")), Value());
  EXPECT_EQ(ok_value(ubo->call(9, "set_close_behavior", R"({"behavior":"minimize"})")), Value());
  ubo->send(R"({"id":10,"do":"close","window":"main"})");
  ok_value(ubo->reply(10));
  EXPECT_EQ(windows(*ubo, 11),
            (std::map<std::string, bool>{
                {"main", false}, {"phone", false}, {"update", false}, {"migration", false}}));

  // Asked to exit, it closes the main window and ends.
  EXPECT_EQ(ok_value(ubo->call(12, "set_close_behavior", R"({"behavior":"exit"})")), Value());
  ubo->send(R"({"id":13,"do":"close","window":"main"})");
  ok_value(ubo->reply(13));
  EXPECT_EQ(ubo->wait_exit(), 0);
}

// Launchers started on spellings of one app data folder: the launcher in `real`, and one
// more started with APPDATA set to another way of writing it.
class OneFolderE2E : public DataDirTest {
 protected:
  OneFolderE2E() : DataDirTest("ubo-e2e-folder-") {}
  void SetUp() override {
    DataDirTest::SetUp();
    // A launcher that has already ended must not end the test when a line is sent to it.
    std::signal(SIGPIPE, SIG_IGN);
    fs::create_directories(data_ / "real");
    fs::create_directory_symlink(data_ / "real", data_ / "link");
  }
  // The launcher with APPDATA at `appdata`, below the test's folder.
  std::unique_ptr<LauncherProcess> launcher(const std::string& appdata) const {
    return std::make_unique<LauncherProcess>(
        UBO_BINARY, std::vector<std::string>{"--pages", "stdio"}, data_ / appdata);
  }
  fs::path app_data() const { return data_ / "real" / "com.ubo.launcher"; }
  // Every line the launcher writes until its standard output ends.
  static std::vector<std::string> all_lines(LauncherProcess& p) {
    std::vector<std::string> lines;
    while (auto l = p.line()) lines.push_back(*l);
    return lines;
  }
  static std::string save_line(std::int64_t id) {
    return "{\"id\":" + std::to_string(id) +
           ",\"cmd\":\"profile_save\",\"args\":{\"profile\":{\"id\":\"\",\"playerName\":\"P" +
           std::to_string(id) + "\"}}}";
  }
  // The profile id of an acknowledged save, or none.
  static std::optional<std::string> saved_id(const std::optional<Value>& reply) {
    if (!reply || !reply->find("ok") || *reply->find("ok") != Value(true)) return std::nullopt;
    const Value* value = reply->find("value");
    const Value* id = value ? value->find("id") : nullptr;
    if (!id || !id->is_string()) return std::nullopt;
    return id->as_string();
  }
  // The ids of a profile list, or of the profiles of a store file.
  static std::set<std::string> profile_ids(const Value& list_or_store) {
    std::set<std::string> ids;
    const Value* profiles =
        list_or_store.is_array() ? &list_or_store : list_or_store.find("profiles");
    if (!profiles || !profiles->is_array()) return ids;
    for (const auto& p : profiles->as_array())
      if (const Value* id = p.find("id"); id && id->is_string()) ids.insert(id->as_string());
    return ids;
  }
};

struct Spelling {
  const char* name;
  const char* appdata;  // the second launcher's APPDATA, below the test's folder
};

std::ostream& operator<<(std::ostream& out, const Spelling& c) { return out << c.name; }

class SecondLaunchE2E : public OneFolderE2E, public ::testing::WithParamInterface<Spelling> {};

TEST_P(SecondLaunchE2E, HandsOverAndEveryAcknowledgedSaveStays) {
  auto first = launcher("real");
  std::set<std::string> acknowledged;
  std::int64_t id = 1;
  auto save_to_first = [&] {
    first->send(save_line(id));
    auto saved = saved_id(first->reply(id++));
    ASSERT_TRUE(saved) << first->last_reply << first->read_stderr();
    acknowledged.insert(*saved);
  };
  for (int i = 0; i < 10; ++i) save_to_first();

  auto second = launcher(GetParam().appdata);
  second->send(save_line(1000));
  second->close_input();
  std::vector<std::string> lines = all_lines(*second);
  EXPECT_EQ(lines, std::vector<std::string>{R"({"exit":0})"}) << second->read_stderr();
  EXPECT_EQ(second->wait_exit(), 0);
  // Whatever the second launcher acknowledged must stay too.
  for (const auto& l : lines)
    if (auto v = ubo::json::parse(l))
      if (auto saved = saved_id(*v)) acknowledged.insert(*saved);

  for (int i = 0; i < 10; ++i) save_to_first();
  first->send("{\"id\":" + std::to_string(id) + ",\"cmd\":\"profile_list\",\"args\":{}}");
  auto listed = first->reply(id);
  ASSERT_TRUE(listed && listed->find("value")) << first->last_reply;
  EXPECT_EQ(profile_ids(*listed->find("value")), acknowledged);
  first->close_input();
  EXPECT_EQ(first->wait_exit(), 0);

  std::ifstream in(app_data() / "profiles.json", std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  auto stored = ubo::json::parse(text.str());
  ASSERT_TRUE(stored) << text.str();
  EXPECT_EQ(profile_ids(*stored), acknowledged);
}

INSTANTIATE_TEST_SUITE_P(Cases, SecondLaunchE2E,
                         ::testing::Values(Spelling{"DotInPath", "./real"},
                                           Spelling{"DotAndParent", "link/../real/."},
                                           Spelling{"Link", "link"}),
                         [](const auto& info) { return std::string(info.param.name); });

// Who holds the folder without answering: a process that has the folder's lock, or a
// launcher that was stopped.
enum class Holder { lock_only, stopped_launcher };

class UnansweredE2E : public OneFolderE2E, public ::testing::WithParamInterface<Holder> {};

TEST_P(UnansweredE2E, ALauncherOnAHeldFolderRefusesToRun) {
  std::unique_ptr<LauncherProcess> first;
  int lock = -1;
  if (GetParam() == Holder::stopped_launcher) {
    first = launcher("real");
    ASSERT_TRUE(first->call(1, "get_close_behavior", "{}")) << first->read_stderr();
    ASSERT_EQ(::kill(first->pid(), SIGSTOP), 0);
  } else {
    fs::create_directories(app_data());
    lock = ::open((app_data() / ".launcher.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(lock, 0);
    ASSERT_EQ(::flock(lock, LOCK_EX | LOCK_NB), 0);
  }

  auto second = launcher("link");
  second->send(save_line(1));
  second->send(R"({"id":2,"cmd":"get_close_behavior","args":{}})");
  second->close_input();
  EXPECT_EQ(all_lines(*second), std::vector<std::string>{R"({"exit":1})"});
  EXPECT_EQ(second->wait_exit(), 1);
  std::string err = second->read_stderr();
  std::string expected = "another launcher is running on " + fs::canonical(app_data()).string() +
                         " but does not answer\n";
  EXPECT_TRUE(err == expected || err.ends_with("\n" + expected)) << err;
  EXPECT_FALSE(fs::exists(app_data() / "profiles.json"));
  if (lock >= 0) ::close(lock);
}

INSTANTIATE_TEST_SUITE_P(Cases, UnansweredE2E,
                         ::testing::Values(Holder::lock_only, Holder::stopped_launcher),
                         [](const auto& info) {
                           return info.param == Holder::lock_only ? "LockHeld" : "StoppedLauncher";
                         });

// What keeps a launcher from the folder's lock: a folder at the lock's name, or a lock file
// that it may not open (one left by a launcher run as another user), which the test build's
// fault hook makes of an ordinary one since the tests run as root.
enum class Unclaimable { folder_at_its_name, file_it_may_not_open };

std::string unclaimable_name(Unclaimable c) {
  return c == Unclaimable::folder_at_its_name ? "FolderAtItsName" : "LockFileItMayNotOpen";
}
std::ostream& operator<<(std::ostream& out, Unclaimable c) { return out << unclaimable_name(c); }

class UnclaimableE2E : public OneFolderE2E, public ::testing::WithParamInterface<Unclaimable> {};

// Two launchers started together on the folder: neither runs, each says why on standard
// error, and nothing of a run is left in the folder.
TEST_P(UnclaimableE2E, ALauncherThatCannotTakeTheLockDoesNotRun) {
  const bool folder = GetParam() == Unclaimable::folder_at_its_name;
  const fs::path lock = app_data() / ".launcher.lock";
  fs::create_directories(app_data());
  if (folder)
    fs::create_directory(lock);
  else
    std::ofstream(lock) << "";
  const auto before = fs::status(lock).type();
  std::vector<std::string> args = {"--pages", "stdio"};
  if (!folder) args.push_back("--lock-open-error=13");
  const std::string binary = folder ? UBO_BINARY : UBO_TESTBED;
  std::vector<std::unique_ptr<LauncherProcess>> launchers;
  for (const char* appdata : {"real", "link"})
    launchers.push_back(std::make_unique<LauncherProcess>(binary, args, data_ / appdata));
  const std::string expected =
      "ubo: cannot take the lock " + (fs::canonical(app_data()) / ".launcher.lock").string() +
      ": " + (folder ? "Is a directory (os error 21)" : "Permission denied (os error 13)") +
      "; if no launcher is running, remove it and start again\n";
  for (auto& ubo : launchers) {
    ubo->send(save_line(1));
    ubo->close_input();
    EXPECT_EQ(all_lines(*ubo), std::vector<std::string>{R"({"exit":1})"});
    EXPECT_EQ(ubo->wait_exit(), 1);
    EXPECT_EQ(ubo->read_stderr(), expected);
  }
  std::vector<std::string> left;
  for (const auto& e : fs::directory_iterator(app_data())) left.push_back(e.path().filename());
  EXPECT_EQ(left, std::vector<std::string>{".launcher.lock"});
  EXPECT_EQ(fs::status(lock).type(), before);
}

INSTANTIATE_TEST_SUITE_P(Cases, UnclaimableE2E,
                         ::testing::Values(Unclaimable::folder_at_its_name,
                                           Unclaimable::file_it_may_not_open),
                         [](const auto& info) { return unclaimable_name(info.param); });

}  // namespace
}  // namespace e2e
