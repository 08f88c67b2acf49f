/*
 * Checks which paths and URLs the opener commands accept, at three depths. The built-in scope
 * tables are compared as JSON text, a full app is driven through its command entry point, and a
 * scope checker is fed small hand-made tables. The app test works on a real folder tree with
 * symbolic links, and SetUp must point the environment variables at that tree before the app is
 * built. A callback records each launch instead of starting a program, so a case can check both
 * the reply and what would have run.
 */
#include "manifest/command_scopes.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "base/json.h"
#include "manifest/command_authority.h"
#include "platform/framework/app_builder.h"

namespace ubo::manifest {
namespace {

namespace fs = std::filesystem;

// Renders both lists as one text, so a single comparison covers the entries, their order and an
// empty list. The values are copied into the arrays, which leaves the table unchanged.
std::string compact(const ScopeLists& lists) {
  json::Array allow(lists.allow.begin(), lists.allow.end());
  json::Array deny(lists.deny.begin(), lists.deny.end());
  json::Object o;
  o.set("allow", json::Value(std::move(allow)));
  o.set("deny", json::Value(std::move(deny)));
  return json::to_compact(json::Value(std::move(o)));
}

TEST(CommandScopesTest, TablesHoldTheOpenersPathsAndLinks) {
  auto commands = build_command_scope_table();
  // An assertion, not an expectation: begin() on an empty table must not be dereferenced below.
  ASSERT_EQ(commands.size(), 1u);
  ASSERT_EQ(commands.begin()->first, 1u);
  EXPECT_EQ(compact(commands.begin()->second),
            R"({"allow":[{"path":"$APPDATA"},{"path":"$APPDATA/**"},{"path":"$RESOURCE"},)"
            R"({"path":"$RESOURCE/**"}],"deny":[]})");
  auto plugins = build_plugin_scope_table_for_testing();
  ASSERT_EQ(plugins.size(), 1u);
  ASSERT_EQ(plugins.begin()->first, "opener");
  EXPECT_EQ(
      compact(plugins.begin()->second),
      R"({"allow":[{"url":"mailto:*"},{"url":"tel:*"},{"url":"http://*"},{"url":"https://*"}],"deny":[]})");
}

std::string upper(std::string s) {
  // The parameter is unsigned char because std::toupper is undefined for negative values, which a
  // plain char can hold for non-ASCII bytes in a path.
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::toupper(c); });
  return s;
}

class OpenerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Resolving the temporary folder first leaves the links made below as the ones under test. The
    // process id and test name keep parallel runs in separate trees.
    root_ = fs::canonical(fs::temp_directory_path()) /
            ("ubo-opener-" + std::to_string(::getpid()) + "-" +
             ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // Leftovers of an interrupted run would make the symlink calls below throw, as they refuse an
    // existing name.
    fs::remove_all(root_);
    app_dir_ = root_ / "roaming" / "com.ubo.launcher";
    resource_dir_ = root_ / "resources";
    outside_ = root_ / "outside";
    fs::create_directories(app_dir_ / "logs");
    fs::create_directories(resource_dir_ / "mods" / "pack" / "data");
    fs::create_directories(outside_);
    // Its name begins with the app folder's full name, so a plain string prefix test would wrongly
    // accept it.
    fs::create_directories(root_ / "roaming" / "com.ubo.launcher-old");
    std::ofstream(resource_dir_ / "mods" / "pack" / "data" / "readme.txt") << "x";
    std::ofstream(outside_ / "secret.txt") << "x";
    // Both links sit inside the allowed app folder but lead out of it, one as a folder and one as
    // a file. A check of the spelling alone would let them through.
    fs::create_directory_symlink(outside_, app_dir_ / "out");
    fs::create_symlink(outside_ / "secret.txt", app_dir_ / "secret-link.txt");
    // The variable names the parent of the app folder. The app id given to build() supplies the
    // last part, which is why the cases accept app_dir_ and refuse "roaming" itself.
    save("APPDATA", (root_ / "roaming").c_str());
    save("UBO_RESOURCE_DIR", resource_dir_.c_str());
  }
  void TearDown() override {
    // Going backwards means that a name saved twice ends with its oldest value.
    for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
      // A variable that was unset before is removed again, since an empty value is not the same as
      // none.
      if (it->second)
        ::setenv(it->first.c_str(), it->second->c_str(), 1);
      else
        ::unsetenv(it->first.c_str());
    }
    fs::remove_all(root_);
  }

  void save(const char* name, const char* value) {
    const char* old = std::getenv(name);
    // The old value is copied before setenv runs, because the pointer from getenv may not survive
    // the change.
    saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
    ::setenv(name, value, 1);
  }

  fs::path root_, app_dir_, resource_dir_, outside_;
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

TEST_F(OpenerTest, OpensOnlyWhatItsScopesAllowThroughTheLauncher) {
  // Declared before the builder and the app, so it outlives the callback that holds a reference to
  // it.
  std::vector<std::vector<std::string>> launched;
  // The scope ids come from the permission table, as in the launcher.
  auto table =
      build_command_authority({std::string(platform::app_origin), std::nullopt, {"asset"}});
  ASSERT_TRUE(table) << table.error();
  auto authority = std::make_shared<const CommandAuthority>(std::move(*table));
  platform::AppBuilder builder;
  builder.plugin(platform::make_opener_plugin(opener_scope(authority),
                                              [&](const std::vector<std::string>& argv) {
                                                launched.push_back(argv);
                                                return Status{};
                                              }));
  auto built = builder.build("com.ubo.launcher", {});
  ASSERT_TRUE(built) << built.error();

  const std::string app = app_dir_.string();
  const std::string deep = (resource_dir_ / "mods" / "pack" / "data" / "readme.txt").string();
  const std::string cased = upper(app) + "/Logs/Launcher.LOG";
  const std::string above = (root_ / "roaming").string();
  const std::string sibling = (root_ / "roaming" / "com.ubo.launcher-old").string();
  const std::string through_link = (app_dir_ / "out" / "secret.txt").string();
  // The file does not exist but its parent is a link, so the refusal has to come from resolving
  // the part of the path that does exist.
  const std::string new_through_link = (app_dir_ / "out" / "new.txt").string();
  const std::string file_link = (app_dir_ / "secret-link.txt").string();
  // Starts with the allowed folder as text, yet the first ".." cancels "nothing", the next two
  // climb to root_, and the result is outside/secret.txt.
  const std::string climbing = app + "/nothing/../../../outside/secret.txt";
  const std::string outside = (outside_ / "secret.txt").string();

  struct Case {
    std::string command;
    std::string target;
    std::optional<std::string> with;
    std::string error;  // empty: opened
    std::vector<std::string> argv;
  };
  const std::vector<Case> cases = {
      {"open_path", app, {}, "", {"xdg-open", app}},
      {"open_path", resource_dir_.string(), {}, "", {"xdg-open", resource_dir_.string()}},
      {"open_path", deep, {}, "", {"xdg-open", deep}},
      // File names here differ by case, so a path spelt in other case is another path.
      {"open_path", cased, {}, "Not allowed to open path " + cased, {}},
      {"open_path", above, {}, "Not allowed to open path " + above, {}},
      {"open_path", sibling, {}, "Not allowed to open path " + sibling, {}},
      {"open_path", app, "gedit", "Not allowed to open path " + app + " with gedit", {}},
      {"open_path", through_link, {}, "Not allowed to open path " + through_link, {}},
      {"open_path", new_through_link, {}, "Not allowed to open path " + new_through_link, {}},
      {"open_path", file_link, {}, "Not allowed to open path " + file_link, {}},
      {"open_path", climbing, {}, "Not allowed to open path " + climbing, {}},
      {"open_url",
       "mailto:someone@example.com",
       {},
       "",
       {"xdg-open", "mailto:someone@example.com"}},
      {"open_url", "tel:+15550100", {}, "", {"xdg-open", "tel:+15550100"}},
      {"open_url", "http://example.com/", {}, "", {"xdg-open", "http://example.com/"}},
      {"open_url", "https://example.com/a?b", {}, "", {"xdg-open", "https://example.com/a?b"}},
      {"open_url", "file:///etc/passwd", {}, "Not allowed to open url file:///etc/passwd", {}},
      {"open_url", "ftp://example.com/x", {}, "Not allowed to open url ftp://example.com/x", {}},
      {"open_url", "HTTPS://EXAMPLE.COM/", {}, "Not allowed to open url HTTPS://EXAMPLE.COM/", {}},
      {"open_url",
       "https://example.com/",
       "firefox",
       "Not allowed to open url https://example.com/ with firefox",
       {}},
      // No scope narrows it: the folder that holds the item opens.
      {"reveal_item_in_dir", outside, {}, "", {"xdg-open", outside_.string()}},
  };
  for (const auto& c : cases) {
    // Without this, a launch from an earlier case would count towards the present one.
    launched.clear();
    json::Object args;
    args.set(c.command == "open_url" ? "url" : "path", json::Value(c.target));
    // The key is left out when no application is asked for, rather than sent as null.
    if (c.with) args.set("with", json::Value(*c.with));
    std::optional<platform::Reply> reply;
    platform::CommandCall call;
    call.name = "plugin:opener|" + c.command;
    call.caller = {"main", "main", "http://ubo.localhost/"};
    call.payload = platform::Payload::of_json(json::Value(std::move(args)));
    call.reply = platform::ReplyChannel([&](platform::Reply r) { reply = std::move(r); });
    built->app->invoke(std::move(call));
    // The reply must have arrived by the time invoke returns, as nothing here waits for it.
    ASSERT_TRUE(reply) << c.target;
    if (c.error.empty()) {
      EXPECT_EQ(reply->kind, platform::Reply::Kind::json) << c.target << ": " << reply->text;
      // Comparing the whole list also proves that there was exactly one launch.
      EXPECT_EQ(launched, std::vector<std::vector<std::string>>{c.argv}) << c.target;
    } else {
      EXPECT_EQ(reply->kind, platform::Reply::Kind::error) << c.target;
      EXPECT_EQ(reply->text, c.error);
      EXPECT_TRUE(launched.empty()) << c.target;
    }
  }
}

ScopeLists lists(std::vector<std::string> allow, std::vector<std::string> deny = {}) {
  auto parse = [](const std::vector<std::string>& texts) {
    std::vector<json::Value> out;
    // The parse result is used unchecked, so each text passed in must be valid JSON.
    for (const auto& t : texts) out.push_back(*json::parse(t));
    return out;
  };
  return {parse(allow), parse(deny)};
}

TEST(CommandScopesTest, DeniedValuesWinAndAnAppValueAcceptsThatApplicationOnly) {
  // The first root stands for $APPDATA and the second for $RESOURCE; swapping them would turn the
  // expected results round.
  const platform::ScopeRoots roots{fs::path("/data/app"), fs::path("/opt/ubo")};
  CommandScopeTable commands;
  // "/data/app/private/key.txt" matches both patterns and is refused, while "/data/app/notes.txt"
  // matches just the allowed one.
  commands[1] = lists({R"({"path":"$APPDATA/**"})"}, {R"({"path":"$APPDATA/private/**"})"});
  commands[2] = lists({R"({"path":"$RESOURCE/*.txt","app":"notepad"})"});
  // The number cannot be read as a path pattern. The expected refusal shows that such a denied
  // entry blocks the request instead of being skipped.
  commands[3] = lists({R"({"path":"$RESOURCE/**"})"}, {R"({"path":42})"});
  PluginScopeTable plugins;
  plugins["opener"] = lists({R"({"url":"https://*"})"}, {R"({"url":"https://blocked.example/*"})"});
  OpenerScopes scopes(commands, plugins, roots);

  struct Case {
    std::vector<std::uint64_t> ids;
    std::string path;
    std::optional<std::string> with;
    bool expected;
  };
  const std::vector<Case> cases = {
      {{1}, "/data/app/notes.txt", {}, true},
      {{1}, "/data/app/private/key.txt", {}, false},
      {{}, "/data/app/notes.txt", {}, false},  // no grant named a scope id
      {{2}, "/opt/ubo/readme.txt", "notepad", true},
      {{2}, "/opt/ubo/readme.txt", "other", false},
      {{2}, "/opt/ubo/readme.txt", {}, false},
      {{1, 2}, "/opt/ubo/readme.txt", "notepad", true},  // joined in grant order
      {{3}, "/opt/ubo/readme.txt", {}, false},           // a denied value that does not convert
      {{9}, "/data/app/notes.txt", {}, false},           // an id without an entry
  };
  for (const auto& c : cases)
    EXPECT_EQ(scopes.check_open_path(c.ids, c.path, c.with).ok(), c.expected) << c.path;
  // No ids are passed, yet the URL is accepted: its patterns come from the plugin table, whereas a
  // path with no ids is refused above.
  EXPECT_TRUE(scopes.check_open_url({}, "https://example.com/", {}).ok());
  EXPECT_EQ(scopes.check_open_url({}, "https://blocked.example/x", {}).error(),
            "Not allowed to open url https://blocked.example/x");
}

}  // namespace
}  // namespace ubo::manifest
