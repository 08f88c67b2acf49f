/*
 * Checks how a page's call to a named command is admitted or refused, from the permission
 * catalogue up to the gate of an application. Permission names expand over the catalogue, groups
 * of them resolve into a table of grants for each command, and an authority built on that table
 * decides each call by command, window, web view and page address. The tests follow that path in
 * order and end with the label and address patterns on their own. They share one constant
 * catalogue, built on first use, while authorities and gates are built anew in each test that
 * needs them. Handlers behind the gate merely echo the command they got, so a reply of "reached
 * ..." proves that the gate let the call through.
 */
#include "manifest/command_authority.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "platform/framework/app.h"

namespace ubo::manifest {
namespace {

// The function-local static is built once, on the first call, even if threads race for it, and
// lives until the program ends. Tests can therefore hold references into it, such as a
// permission's scope list, without copying.
const PermissionCatalogue& catalogue() {
  static const PermissionCatalogue c = build_permission_catalogue_for_testing();
  return c;
}

std::shared_ptr<const CommandAuthority> authority(
    std::optional<std::string> page_url = std::nullopt) {
  auto a = build_command_authority({"http://ubo.localhost", std::move(page_url), {"asset"}});
  // The error text is read only when building failed, because asking a good result for its error
  // is not meaningful.
  EXPECT_TRUE(a) << (a ? "" : a.error());
  return std::make_shared<const CommandAuthority>(std::move(*a));
}

// ---------------------------------------------------------------------------------------
// The catalogue

TEST(PermissionCatalogue, HoldsEveryNamespaceWithItsPermissionsAndDefaultSet) {
  // An empty default_members says that the namespace has no default set at all, which is a
  // different claim from a set with no members.
  struct Row {
    std::string key;
    std::size_t permissions;
    std::optional<std::size_t> default_members;
  };
  // The rows must stand in the catalogue's own key order, since the key lists are compared as
  // whole sequences. "core" has no permissions of its own, yet its default set has 9 members, as
  // many as there are "core:" namespaces below it.
  const std::vector<Row> rows = {
      {"core", 0, 9},
      {"core:app", 30, 8},
      {"core:event", 8, 4},
      {"core:image", 10, 5},
      {"core:menu", 44, 22},
      {"core:path", 16, 8},
      {"core:resources", 2, 1},
      {"core:tray", 24, 12},
      {"core:webview", 36, 4},
      {"core:window", 156, 28},
      {"decorum", 2, std::nullopt},
      {"dialog", 10, 3},
      {"opener", 7, 3},
      {"shell", 10, 1},
      {"updater", 8, 4},
      {"window-state", 6, 3},
  };
  const PermissionCatalogue& c = catalogue();
  // Comparing full key lists catches a namespace that was added as well as one that was lost;
  // looking up each row alone would miss the added one.
  std::vector<std::string> keys;
  for (const auto& [key, m] : c) keys.push_back(key);
  std::vector<std::string> expected_keys;
  for (const Row& r : rows) expected_keys.push_back(r.key);
  EXPECT_EQ(keys, expected_keys);  // ascending byte order

  std::size_t permissions = 0, allowing = 0, denying = 0, sets = 0, members = 0, scoped = 0;
  for (const Row& r : rows) {
    SCOPED_TRACE(r.key);
    const PermissionManifest& m = c.at(r.key);
    EXPECT_EQ(m.permissions.size(), r.permissions);
    // This has to stop the test on a mismatch, because the block below reads the row's optional
    // count whenever the manifest has a set.
    ASSERT_EQ(m.default_set.has_value(), r.default_members.has_value());
    if (m.default_set) {
      EXPECT_EQ(m.default_set->identifier, "default");
      EXPECT_EQ(m.default_set->description, "");
      EXPECT_EQ(m.default_set->members.size(), *r.default_members);
      for (const std::string& member : m.default_set->members)
        EXPECT_FALSE(member.starts_with("deny-")) << member;
      ++sets;
      members += m.default_set->members.size();
    }
    EXPECT_TRUE(m.permission_sets.empty());
    EXPECT_FALSE(m.global_scope_schema);
    // The map key and the identifier stored in the permission must agree, since lookups go by the
    // key while results report the identifier.
    for (const auto& [id, p] : m.permissions) {
      EXPECT_EQ(p.identifier, id);
      EXPECT_FALSE(p.description || p.platforms || p.version || p.scope_deny) << id;
      ++permissions;
      // The bool adds 0 or 1, so each of these lines counts the identifiers that pass its test.
      allowing += id.starts_with("allow-");
      denying += id.starts_with("deny-");
      scoped += p.scope_allow.has_value();
    }
  }
  // The totals cross-check each other: 185 + 184 = 369, so each identifier has one of the two
  // prefixes. The one "allow-" too many is the opener's allow-default-urls, which has no denying
  // twin and is also the single permission with a scope. A change to the catalogue means updating
  // the row and these sums together.
  EXPECT_EQ(permissions, 369u);
  EXPECT_EQ(allowing, 185u);
  EXPECT_EQ(denying, 184u);
  EXPECT_EQ(sets, 15u);
  EXPECT_EQ(members, 115u);
  EXPECT_EQ(scoped, 1u);
}

// The rule derives the command from the identifier: drop the prefix, turn dashes into underscores.
// "allow-start-dragging" thus allows start_dragging and denies nothing, and "deny-start-dragging"
// does the reverse.
TEST(PermissionCatalogue, PermissionsFollowTheNamingRuleSaveFiveExceptions) {
  struct Exception {
    std::string key, id;
    std::vector<std::string> allows, denies;
  };
  // Asking and confirming have no commands of their own here: their permissions act on "message",
  // so allowing or denying either one touches every kind of message dialog. The fifth exception
  // names no command and only carries a scope.
  const std::vector<Exception> exceptions = {
      {"dialog", "allow-ask", {"message"}, {}}, {"dialog", "allow-confirm", {"message"}, {}},
      {"dialog", "deny-ask", {}, {"message"}},  {"dialog", "deny-confirm", {}, {"message"}},
      {"opener", "allow-default-urls", {}, {}},
  };
  auto snake = [](std::string s) {
    std::replace(s.begin(), s.end(), '-', '_');
    return s;
  };
  std::size_t seen_exceptions = 0;
  for (const auto& [key, m] : catalogue()) {
    for (const auto& [id, p] : m.permissions) {
      SCOPED_TRACE(key + ":" + id);
      // Named references: clang before 16 does not let a lambda capture structured bindings.
      const std::string& manifest_key = key;
      const std::string& permission_id = id;
      auto e = std::find_if(exceptions.begin(), exceptions.end(), [&](const Exception& x) {
        return x.key == manifest_key && x.id == permission_id;
      });
      // Exceptions are compared with their listed commands and then skipped, because the checks
      // below would demand a command named "ask" or a twin for allow-default-urls.
      if (e != exceptions.end()) {
        ++seen_exceptions;
        EXPECT_EQ(p.allowed_commands, e->allows);
        EXPECT_EQ(p.denied_commands, e->denies);
        continue;
      }
      const bool allow = id.starts_with("allow-");
      // The prefix lengths are 6 for "allow-" and 5 for "deny-": "deny-set-size" is cut to
      // "set-size" and becomes "set_size". Anything that does not start with "allow-" is taken as
      // denying.
      const std::vector<std::string> command = {snake(id.substr(allow ? 6 : 5))};
      EXPECT_EQ(p.allowed_commands, allow ? command : std::vector<std::string>{});
      EXPECT_EQ(p.denied_commands, allow ? std::vector<std::string>{} : command);
      EXPECT_FALSE(p.scope_allow);
      // Every rule-made permission has its twin.
      EXPECT_TRUE(m.permissions.contains((allow ? "deny-" : "allow-") + id.substr(allow ? 6 : 5)));
    }
  }
  // Without this count, an exception that vanished from the catalogue or changed its name would go
  // unnoticed, since its row would simply never be found.
  EXPECT_EQ(seen_exceptions, exceptions.size());
  // A reference is enough, as the catalogue outlives the test. The scope values are compared as
  // compact JSON text and in order, so reordering the four links fails as well.
  const auto& urls = catalogue().at("opener").permissions.at("allow-default-urls").scope_allow;
  ASSERT_TRUE(urls);
  std::vector<std::string> texts;
  for (const json::Value& v : *urls) texts.push_back(json::to_compact(v));
  EXPECT_EQ(texts, (std::vector<std::string>{R"({"url":"mailto:*"})", R"({"url":"tel:*"})",
                                             R"({"url":"http://*"})", R"({"url":"https://*"})"}));
}

TEST(PermissionCatalogue, IdentifiersExpandIntoCommandsAndScopes) {
  struct Row {
    std::string name;
    std::size_t commands;            // distinct
    std::vector<std::string> first;  // the first commands, in order
    std::size_t scope_values;
  };
  // Commands come out in the order of the default set, not of the catalogue's keys: "core:default"
  // begins with core:path although core:app sorts before it. "opener:default" shows that a member
  // can add scope values without a command: its 3 members give 2 commands and 4 links.
  const std::vector<Row> rows = {
      {"core:default", 92, {"plugin:path|resolve_directory", "plugin:path|resolve"}, 0},
      {"opener:default", 2, {"plugin:opener|open_url", "plugin:opener|reveal_item_in_dir"}, 4},
      {"updater:default",
       4,
       {"plugin:updater|check", "plugin:updater|download", "plugin:updater|install",
        "plugin:updater|download_and_install"},
       0},
      {"dialog:default",
       3,
       {"plugin:dialog|message", "plugin:dialog|save", "plugin:dialog|open"},
       0},
      {"core:window:allow-minimize", 1, {"plugin:window|minimize"}, 0},
      {"opener:allow-default-urls", 0, {}, 4},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    auto expanded = expand_permission(catalogue(), r.name);
    ASSERT_TRUE(expanded) << expanded.error();
    std::vector<std::string> commands;
    std::size_t scope_values = 0;
    for (const ResolvedPermission& p : *expanded) {
      // Only allowed commands are gathered, under the full names that pages call: "resolve" of the
      // key "core:path" becomes "plugin:path|resolve".
      for (const std::string& c : p.permission->allowed_commands)
        commands.push_back(command_name_for_testing(p.manifest_key, c));
      if (p.permission->scope_allow) scope_values += p.permission->scope_allow->size();
    }
    // The set removes repeats, since two permissions may allow the same command.
    EXPECT_EQ(std::set<std::string>(commands.begin(), commands.end()).size(), r.commands);
    // Stops the test before the iterator arithmetic below could run past the end of a list that
    // came out too short.
    ASSERT_GE(commands.size(), r.first.size());
    EXPECT_EQ(std::vector<std::string>(commands.begin(),
                                       commands.begin() + static_cast<long>(r.first.size())),
              r.first);
    EXPECT_EQ(scope_values, r.scope_values);
  }

  // The window default set gives queries only.
  auto core = expand_permission(catalogue(), "core:default");
  ASSERT_TRUE(core);
  for (const ResolvedPermission& p : *core) {
    for (const std::string& c : p.permission->allowed_commands) {
      // The restriction concerns windows only; members that "core:default" brings in from other
      // namespaces may well change things.
      if (p.manifest_key != "core:window") continue;
      EXPECT_FALSE(c.starts_with("set_") || c == "minimize" || c == "maximize" || c == "close" ||
                   c == "show" || c == "hide" || c == "start_dragging")
          << c;
    }
  }

  // Four ways for a name to fail: a namespace without a default set, a permission that its
  // namespace lacks, an unknown namespace, and a name with no namespace at all.
  for (std::string_view unknown :
       {"decorum:default", "core:window:allow-fly", "nowhere:default", "default"})
    EXPECT_FALSE(expand_permission(catalogue(), unknown)) << unknown;
}

// The part of the catalogue that some names reach expands each of them, and each name they
// reach, as the whole catalogue does, and holds nothing else; a name the catalogue lacks
// fails there too.
TEST(PermissionCatalogue, ThePartThatNamesReachExpandsThemAsTheWholeDoes) {
  std::vector<std::string> names;
  for (const PermissionGroup& group : launcher_permission_groups())
    for (const PermissionGroup::Entry& entry : group.permissions) names.push_back(entry.permission);
  // The launcher's own names are joined by cases it may not cover: denying permissions, a whole
  // default set, single permissions, and four names that must fail to expand.
  for (const char* more :
       {"core:window:deny-close", "core:app:allow-ui-framework-version", "dialog:deny-confirm",
        "shell:default", "core:window:allow-set-always-on-top", "core:window:allow-fly",
        "nowhere:default", "decorum:default", "default", "core:tray:allow-set-icon-as-template"})
    names.push_back(more);
  // The views point into the strings of names, so nothing may be added to names from here on: a
  // growing vector could move its strings and leave the views dangling.
  const std::vector<std::string_view> views(names.begin(), names.end());
  const PermissionCatalogue part = build_permission_catalogue_for(views);

  // Permissions are copied out so that results from two catalogues can be compared by value. A
  // failed expansion becomes an empty optional, which keeps it apart from an expansion with no
  // entries.
  auto expanded = [](const PermissionCatalogue& c, std::string_view name) {
    std::vector<std::pair<std::string, Permission>> out;
    auto got = expand_permission(c, name);
    if (!got) return std::optional<decltype(out)>();
    for (const ResolvedPermission& r : *got) out.emplace_back(r.manifest_key, *r.permission);
    return std::optional(out);
  };
  // Compares what decides access: identifier, commands and scopes. Description, platforms and
  // version are left out.
  auto same = [](const Permission& a, const Permission& b) {
    return a.identifier == b.identifier && a.allowed_commands == b.allowed_commands &&
           a.denied_commands == b.denied_commands && a.scope_allow == b.scope_allow &&
           a.scope_deny == b.scope_deny;
  };
  std::size_t reached = 0;
  for (const std::string& name : names) {
    SCOPED_TRACE(name);
    const auto whole = expanded(catalogue(), name);
    const auto from_part = expanded(part, name);
    // Both catalogues must agree on failure too. Only then can a name that neither knows be
    // skipped.
    ASSERT_EQ(whole.has_value(), from_part.has_value());
    if (!whole) continue;
    ASSERT_EQ(whole->size(), from_part->size());
    for (std::size_t i = 0; i < whole->size(); ++i) {
      EXPECT_EQ((*whole)[i].first, (*from_part)[i].first);
      EXPECT_TRUE(same((*whole)[i].second, (*from_part)[i].second))
          << (*whole)[i].second.identifier;
    }
    // A permission reached through several names is counted each time, so this is an upper bound
    // on what the part may hold, not its exact size.
    reached += whole->size();
  }
  // Nothing that no name reaches: every permission of the part is one of an expansion.
  std::size_t held = 0;
  for (const auto& [key, m] : part) {
    held += m.permissions.size();
    // The part may not trim a default set: its member list has to equal the whole one, or a set
    // name would expand to less there.
    const auto& whole_set = catalogue().at(key).default_set;
    ASSERT_EQ(m.default_set.has_value(), whole_set.has_value()) << key;
    if (whole_set) {
      EXPECT_EQ(m.default_set->members, whole_set->members) << key;
    }
    for (const auto& [id, p] : m.permissions) {
      EXPECT_TRUE(catalogue().at(key).permissions.contains(id)) << key << ":" << id;
      EXPECT_TRUE(same(p, catalogue().at(key).permissions.at(id))) << key << ":" << id;
    }
  }
  // "deny-hide" exists in the whole catalogue but no name asks for it, while "deny-close" was
  // asked for by name. The pair shows that the selection works on single permissions and not on
  // whole namespaces.
  EXPECT_FALSE(part.at("core:window").permissions.contains("deny-hide"));
  EXPECT_TRUE(part.at("core:window").permissions.contains("deny-close"));
  EXPECT_LE(held, reached);
  EXPECT_LT(held, 150u);  // of the catalogue's 369
  // Resolved over the part, the launcher's groups give what they give over the whole.
  auto whole = resolve_permission_groups(catalogue(), launcher_permission_groups());
  auto from_part = resolve_permission_groups(part, launcher_permission_groups());
  ASSERT_TRUE(whole && from_part);
  EXPECT_EQ(whole->allowed, from_part->allowed);
  EXPECT_EQ(whole->denied, from_part->denied);
  EXPECT_EQ(whole->plugin_scopes, from_part->plugin_scopes);
  EXPECT_EQ(whole->scope_ids, from_part->scope_ids);
}

// ---------------------------------------------------------------------------------------
// The table

TEST(CommandTable, GroupsGiveTheLauncherItsGrantsInOrder) {
  auto a = authority();
  const AllowedCommands& allowed = a->allowed_commands();
  std::size_t grants = 0;
  // A histogram: the key is a number of grants, the value how many commands have that many.
  std::map<std::size_t, std::size_t> names_by_grant_count;
  for (const auto& [name, list] : allowed) {
    grants += list.size();
    ++names_by_grant_count[list.size()];
    // Grants limit windows and leave web views open, which is why a web view's own label neither
    // helps nor hinders a call in the gate tests.
    for (const CommandGrant& g : list) EXPECT_TRUE(g.webview_patterns.empty()) << name;
  }
  EXPECT_EQ(allowed.size(), 113u);
  EXPECT_EQ(grants, 307u);
  // The histogram adds up to both totals: 17 + 3 + 91 + 1 + 1 = 113 commands, and 17 + 6 + 273 + 4
  // + 7 = 307 grants. The command with 7 is the message dialog and the one with 4 is is_maximized,
  // both spelled out below.
  EXPECT_EQ(names_by_grant_count,
            (std::map<std::size_t, std::size_t>{{1, 17}, {2, 3}, {3, 91}, {4, 1}, {7, 1}}));
  EXPECT_TRUE(a->denied_commands().empty());

  // The order of the labels counts, because grants are compared with their pattern lists as they
  // stand.
  const std::vector<std::string> launcher = {"main", "migration", "phone", "update"};
  const CommandGrant all_four{CallOrigin::local_pages(), launcher, {}, std::nullopt};
  const CommandGrant main_local{CallOrigin::local_pages(), {"main"}, {}, std::nullopt};
  const CommandGrant main_panel{
      CallOrigin::remote_pages(*UrlPattern::parse("http://localhost:3000/*")),
      {"main"},
      {},
      std::nullopt};
  // Grants for one command are kept in order and not merged: the pair for the main window, local
  // and then remote, stands three times. Local and remote pages need separate grants, as a grant
  // has just one origin.
  EXPECT_EQ(allowed.at("plugin:dialog|message"),
            (std::vector<CommandGrant>{all_four, main_local, main_panel, main_local, main_panel,
                                       main_local, main_panel}));

  // Lists the window labels of each grant in table order. The name must be in the table, since the
  // found entry is read at once.
  auto windows_of = [&](std::string_view name) {
    std::vector<std::vector<std::string>> out;
    for (const CommandGrant& g : allowed.find(name)->second) out.push_back(g.window_patterns);
    return out;
  };
  using Labels = std::vector<std::vector<std::string>>;
  // The launcher's labels appear twice because two grants name the same four windows; each entry
  // here is one grant.
  EXPECT_EQ(windows_of("plugin:window|is_maximized"),
            (Labels{{"cinema"}, launcher, launcher, {"sims3-typing"}}));
  EXPECT_EQ(windows_of("plugin:window|scale_factor"),
            (Labels{{"cinema"}, launcher, {"sims3-typing"}}));
  EXPECT_EQ(windows_of("plugin:window|start_dragging"), (Labels{{"cinema"}, launcher}));
  EXPECT_EQ(windows_of("plugin:opener|open_url"), (Labels{launcher, launcher}));
  EXPECT_EQ(windows_of("plugin:window|close"), (Labels{launcher}));

  // One grant names a scope: open_path's, with id 1, which the command scope table holds.
  for (const auto& [name, list] : allowed)
    for (const CommandGrant& g : list)
      EXPECT_EQ(g.scope_id,
                name == "plugin:opener|open_path" ? std::optional<std::uint64_t>(1) : std::nullopt)
          << name;
  EXPECT_EQ(allowed.at("plugin:opener|open_path").size(), 1u);
  // The id in a grant is only a key, so the authority must also carry the table that the id is
  // looked up in.
  EXPECT_EQ(a->command_scopes(), build_command_scope_table());
  // The opener's links come from the catalogue permission that grants no command.
  EXPECT_EQ(a->plugin_scopes(), build_plugin_scope_table_for_testing());
}

TEST(CommandTable, ADenyingGrantRefusesTheCommandForItsOrigin) {
  // Both denying groups name window "z", while the calls below come from "w". This makes the test
  // show that a denial works by origin and command, whatever windows its group lists.
  const std::vector<PermissionGroup> groups = {
      {"allow", {"w"}, {}, true, {}, {{"core:window:allow-close"}, {"core:window:allow-hide"}}},
      {"deny", {"z"}, {}, false, {"http://localhost:3000/*"}, {{"core:window:deny-hide"}}},
      {"deny-local", {"z"}, {}, true, {}, {{"core:window:deny-close"}}},
  };
  auto resolved = resolve_permission_groups(catalogue(), groups);
  ASSERT_TRUE(resolved) << resolved.error();
  auto a = CommandAuthority::create(std::move(*resolved), {"http://ubo.localhost", {}, {}});
  ASSERT_TRUE(a);
  auto local = a->classify("http://ubo.localhost/index.html");
  EXPECT_TRUE(a->find_grants("plugin:window|close", "w", "w", local).empty());
  EXPECT_EQ(a->find_grants("plugin:window|hide", "w", "w", local).size(), 1u);

  const std::vector<PermissionGroup> broken = {
      {"bad", {"w"}, {}, false, {"localhost:3000"}, {{"core:default"}}}};
  EXPECT_FALSE(resolve_permission_groups(catalogue(), broken));
}

// ---------------------------------------------------------------------------------------
// The gate, in front of the plugins and the program's own commands

class Recorder : public platform::Plugin {
 public:
  explicit Recorder(std::string name) : name_(std::move(name)) {}
  std::string name() const override { return name_; }
  // Answers whatever command it is given, known or not, and reports it as handled. A refusal seen
  // in a test therefore cannot come from the plugin.
  bool handle(platform::App&, std::string_view command, platform::CommandCall& call) override {
    // The text is sent as a JSON string, quotes included; Gate::call decodes it again before
    // comparing.
    call.reply.resolve_json(
        json::to_compact(json::Value(fmt::format("reached {}|{}", name_, command))));
    return true;
  }

 private:
  std::string name_;
};

// An application with echoing plugins, two commands of its own and the gate under test in front of
// them. Calls go in through invoke as a page's would, so the order of gate, plugin lookup and
// handler is tested along with the decision.
struct Gate {
  explicit Gate(std::shared_ptr<const CommandAuthority> authority) : app("com.ubo.gate-test") {
    // Every plugin of the catalogue but the window-decoration one, which stays unregistered.
    for (const auto& [key, m] : catalogue())
      if (key != "core" && key != "decorum")
        app.add_plugin(std::make_unique<Recorder>(std::string(plugin_name(key))));
    // Returning false says that the command is unknown, and the application then answers "not
    // found". That answer shows that a call passed the gate and still had no handler.
    app.set_command_handler([](platform::App&, platform::CommandCall& call) {
      if (call.name != "start_server" && call.name != "profile_list") return false;
      call.reply.resolve_json(json::to_compact(json::Value("reached " + call.name)));
      return true;
    });
    app.set_command_gate(command_gate(std::move(authority)));
  }

  // "reached ..." for an admitted call, else the error text.
  std::string call(const std::string& name, const std::string& window, const std::string& url,
                   const std::string& webview = {}) {
    // This text remains if nothing answers, so a lost reply fails the comparison visibly. The
    // reply lambda refers to this local variable, so the reply has to arrive before invoke
    // returns, as it does with the handlers above, which answer at once.
    std::string got = "<no reply>";
    platform::CommandCall c;
    c.name = name;
    // Without a web view label the window's own label serves for both, the usual case of a window
    // with a single web view.
    c.caller = {window, webview.empty() ? window : webview, url};
    c.payload = platform::Payload::of_json(json::Value(json::Object()));
    c.reply = platform::ReplyChannel([&](platform::Reply r) {
      if (r.kind == platform::Reply::Kind::error) {
        got = r.text;
        return;
      }
      // A JSON string is unwrapped to its plain content; any other reply is kept as raw text.
      auto v = json::parse(r.text);
      got = v && v->is_string() ? v->as_string() : r.text;
    });
    app.invoke(std::move(c));
    return got;
  }

  platform::App app;
};

// Only webview has a default, so rows may end after the expected reply; the empty label then
// stands for the window's own.
struct GateCase {
  std::string name, window, url, expected, webview = {};
};

// The cases share one gate and run in order. A failed one is reported with its command, window and
// address, and the rest still run.
void run_cases(Gate& gate, const std::vector<GateCase>& cases) {
  for (const GateCase& c : cases) {
    SCOPED_TRACE(c.name + " from " + c.window + " at " + c.url);
    EXPECT_EQ(gate.call(c.name, c.window, c.url, c.webview), c.expected);
  }
}

constexpr const char* page = "http://ubo.localhost/index.html";
constexpr const char* panel = "http://localhost:3000/panel/index.html?tab=log#top";

// The expected refusal, which must equal the gate's text exactly.
std::string acl(const std::string& name) { return "Command " + name + " not allowed by ACL"; }

// Two outcomes tell the stages apart. An unknown command of the program's own passes the gate from
// a local page and ends as "not found", but from the panel it is refused by the gate. A plugin
// command missing from the table is refused before anyone looks for the plugin, while a granted
// one whose plugin is not registered gets as far as "plugin decorum not found".
TEST(CommandGate, DecidesEveryCallBeforeAnyHandler) {
  Gate gate(authority());
  std::vector<GateCase> cases = {
      {"plugin:window|close", "phone", page, "reached window|close"},
      {"plugin:window|close", "cinema", page, acl("plugin:window|close")},
      {"plugin:window|start_dragging", "sims3-typing", page, acl("plugin:window|start_dragging")},
      {"plugin:window|internal_toggle_maximize", "sims3-typing", page,
       "reached window|internal_toggle_maximize"},
      {"plugin:shell|execute", "main", page, acl("plugin:shell|execute")},
      {"plugin:shell|open", "main", page, acl("plugin:shell|open")},
      {"plugin:window-state|save_window_state", "main", page,
       acl("plugin:window-state|save_window_state")},
      {"plugin:window-state|filename", "phone", page, acl("plugin:window-state|filename")},
      // The game server's panel inside the main window raises message dialogs, nothing else.
      {"plugin:dialog|message", "main", panel, "reached dialog|message"},
      {"plugin:dialog|message", "main", "http://localhost:3000", "reached dialog|message"},
      {"plugin:dialog|message", "phone", panel, acl("plugin:dialog|message")},
      {"plugin:dialog|open", "main", panel, acl("plugin:dialog|open")},
      {"plugin:dialog|message", "main", "http://localhost:3001/", acl("plugin:dialog|message")},
      {"plugin:dialog|message", "main", "https://localhost:3000/", acl("plugin:dialog|message")},
      {"plugin:dialog|message", "main", "http://127.0.0.1:3000/", acl("plugin:dialog|message")},
      // The program's own commands: every local page of every window, no remote page.
      {"start_server", "cinema", page, "reached start_server"},
      {"start_server", "sims3-typing", "http://ubo.localhost/typing-bar.html",
       "reached start_server"},
      {"start_server", "main", panel, acl("start_server")},
      {"start_server", "settings", page, "reached start_server"},
      {"plugin:window|is_visible", "settings", page, acl("plugin:window|is_visible")},
      {"profile_list", "main", "http://asset.localhost/bg.png", "reached profile_list"},
      {"profile_list", "main", "http://ubo.localhost:8080/", "reached profile_list"},
      {"profile_list", "main", "https://ubo.localhost/", acl("profile_list")},
      {"profile_list", "main", "http://ubo.localhost.example.com/", acl("profile_list")},
      {"profile_list", "main", "https://asset.localhost/", acl("profile_list")},
      {"profile_list", "main", "http://localhost:1420/", acl("profile_list")},
      {"profile_list", "main", "not an address", acl("profile_list")},
      {"no_such_command", "main", page, "Command no_such_command not found"},
      {"no_such_command", "main", panel, acl("no_such_command")},
      // The table comes before the plugin lookup.
      {"plugin:nowhere|thing", "main", page, acl("plugin:nowhere|thing")},
      {"plugin:window|no_such", "main", page, acl("plugin:window|no_such")},
      {"plugin:decorum|show_snap_overlay", "main", page, "plugin decorum not found"},
      // Grants name windows; a web view's label stands for its window only through them.
      {"plugin:window|close", "settings", page, acl("plugin:window|close"), "main"},
      {"plugin:window|close", "main", page, "reached window|close", "inner"},
  };
  for (const char* w : {"cinema", "main", "migration", "phone", "update"})
    cases.push_back({"plugin:window|start_dragging", w, page, "reached window|start_dragging"});
  // No window may resize itself through this command, so all six labels are refused, unlike
  // dragging, which only the typing window lacks.
  for (const char* w : {"cinema", "main", "migration", "phone", "update", "sims3-typing"})
    cases.push_back({"plugin:window|set_size", w, page, acl("plugin:window|set_size")});
  for (const char* w : {"cinema", "sims3-typing"})
    for (const char* c :
         {"plugin:opener|open_url", "plugin:opener|open_path", "plugin:opener|reveal_item_in_dir"})
      cases.push_back({c, w, page, acl(c)});
  run_cases(gate, cases);
}

TEST(CommandGate, DevelopmentServerPagesCountAsLocalOnlyInADevelopmentBuild) {
  Gate development(authority("http://localhost:1420/"));
  run_cases(
      development,
      {
          {"profile_list", "main", "http://localhost:1420/src/index.html", "reached profile_list"},
          {"plugin:window|close", "phone", "http://localhost:1420/phone", "reached window|close"},
          {"profile_list", "main", "http://localhost:1421/", acl("profile_list")},
          {"profile_list", "main", "https://localhost:1420/", acl("profile_list")},
          {"profile_list", "main", page, "reached profile_list"},
      });
}

TEST(CommandGate, AdmittedOpenerCallsCarryTheirGrantsScopes) {
  auto a = authority();
  auto open_path = a->decide("plugin:opener|open_path", "main", "main", page);
  ASSERT_TRUE(open_path.admitted);
  // The ids tell the opener which scope entries apply to this call; they are gathered from the
  // grants that admitted it.
  EXPECT_EQ(open_path.scope_ids(), std::vector<std::uint64_t>{1});
  auto open_url = a->decide("plugin:opener|open_url", "phone", "phone", page);
  ASSERT_TRUE(open_url.admitted);
  // Two grants match but neither has a scope id, so the id list is empty. An empty list does not
  // mean that nothing was granted.
  EXPECT_EQ(open_url.grants.size(), 2u);
  EXPECT_TRUE(open_url.scope_ids().empty());
  // Own commands from local pages pass without the table.
  auto own = a->decide("start_server", "cinema", "cinema", page);
  // Such a call is admitted with no grants, so callers must test admitted and not whether grants
  // is empty.
  EXPECT_TRUE(own.admitted && own.grants.empty());
}

// The launcher's groups over the whole catalogue, counting how often they are resolved.
std::function<Result<ResolvedPermissions>()> counted_resolve(
    std::shared_ptr<std::atomic<int>> made) {
  // The lambda shares ownership of the counter, so the count can still be read by the test after
  // the authority has taken the function over.
  return [made]() -> Result<ResolvedPermissions> {
    // Counted before resolving, so a failed attempt would count too. The counter is atomic because
    // several threads may reach this through one authority.
    ++*made;
    auto resolved = resolve_permission_groups(catalogue(), launcher_permission_groups());
    if (resolved) resolved->command_scopes = build_command_scope_table();
    return resolved;
  };
}

TEST(CommandGate, TheTableIsMadeOnceAndOnlyForACallThatItDecides) {
  auto made = std::make_shared<std::atomic<int>>(0);
  // Creation succeeds without running the function; the count stays 0 until a call needs the
  // table.
  auto on_demand = CommandAuthority::create_on_demand(counted_resolve(made),
                                                      {"http://ubo.localhost", {}, {"asset"}});
  ASSERT_TRUE(on_demand) << on_demand.error();
  const CommandAuthority& a = *on_demand;
  // The program's own commands from local pages are decided without it.
  for (const char* from : {page, "http://asset.localhost/x.png"})
    EXPECT_TRUE(a.decide("profile_list", "main", "main", from).admitted) << from;
  EXPECT_EQ(*made, 0);
  // A framework command needs it, and so does every call from a remote page.
  EXPECT_TRUE(a.decide("plugin:window|close", "main", "main", page).admitted);
  EXPECT_EQ(*made, 1);
  // The same command that passed without a table from a local page is looked up when it comes from
  // a remote one, and is refused there.
  EXPECT_FALSE(a.decide("profile_list", "main", "main", "http://localhost:3000/").admitted);
  EXPECT_TRUE(
      a.decide("plugin:dialog|message", "main", "main", "http://localhost:3000/x").admitted);
  // Reading the table through its accessor reuses the one already made and finds the same 113
  // commands as an authority built in advance.
  EXPECT_EQ(a.allowed_commands().size(), 113u);
  EXPECT_EQ(*made, 1);

  // Many threads asking at once for a table not made yet: one makes it, the rest wait for it
  // and decide over it.
  auto raced = std::make_shared<std::atomic<int>>(0);
  auto fresh =
      CommandAuthority::create_on_demand(counted_resolve(raced), {"http://ubo.localhost", {}, {}});
  ASSERT_TRUE(fresh);
  std::atomic<int> admitted{0};
  std::vector<std::thread> callers;
  for (int i = 0; i < 8; ++i)
    callers.emplace_back([&] {
      // The threads only add to an atomic counter and leave the checks to the main thread after
      // the joins. All 8 calls must be admitted: a thread that decided over a table still being
      // made would be missing from the count.
      if (fresh->decide("plugin:window|hide", "phone", "phone", page).admitted) ++admitted;
    });
  // Every thread must have ended before the results are read, and before fresh and admitted, which
  // the threads use by reference, go out of scope.
  for (auto& t : callers) t.join();
  EXPECT_EQ(*raced, 1);
  EXPECT_EQ(admitted, 8);
}

TEST(CommandGate, ATableThatCannotBeMadeRefusesEveryCallThatItWouldDecide) {
  struct Case {
    std::string what;
    std::function<Result<ResolvedPermissions>()> resolve;
    std::string refusal;
  };
  // The second case resolves without error but yields a table that cannot be used on demand: local
  // calls to the program's own commands pass before any table exists, so a table meant to decide
  // them would be asked too late.
  const std::vector<Case> cases = {
      {"a failed resolution",
       [] {
         return Result<ResolvedPermissions>(fail("permission group `x`: permission `y` not found"));
       },
       "permission group `x`: permission `y` not found"},
      {"a table over the program's own commands",
       [] {
         ResolvedPermissions listed;
         listed.own_commands_listed = true;
         return Result<ResolvedPermissions>(std::move(listed));
       },
       "the command table lists the program's own commands, which it was not to decide"},
  };
  for (const Case& c : cases) {
    // Creation succeeds in both cases, because the resolver has not run yet; its failure shows up
    // only in the first decision that needs the table.
    auto a = CommandAuthority::create_on_demand(c.resolve, {"http://ubo.localhost", {}, {}});
    ASSERT_TRUE(a) << c.what;
    auto framework = a->decide("plugin:window|close", "main", "main", page);
    EXPECT_FALSE(framework.admitted) << c.what;
    // The refusal carries the reason why there is no table, not the usual ACL text.
    EXPECT_EQ(framework.refusal, c.refusal) << c.what;
    EXPECT_FALSE(a->decide("profile_list", "main", "main", "http://localhost:3000/").admitted)
        << c.what;
    // Local calls to the program's own commands never needed the table, so its failure must not
    // stop them.
    EXPECT_TRUE(a->decide("profile_list", "main", "main", page).admitted) << c.what;
    // After a failure the accessors give empty tables, so readers need no separate error path.
    EXPECT_TRUE(a->allowed_commands().empty() && a->command_scopes().empty() &&
                a->plugin_scopes().empty())
        << c.what;
    // False even in the second case, whose resolver set the flag to true: a rejected result is
    // dropped whole, flag included.
    EXPECT_FALSE(a->own_commands_listed()) << c.what;
  }
  // Pages that do not parse fail at once, as for a table made in advance.
  EXPECT_FALSE(CommandAuthority::create_on_demand(cases[0].resolve, {"not a url", {}, {}}));
}

// ---------------------------------------------------------------------------------------
// Patterns

TEST(CommandPatterns, LabelsAndUrlPatterns) {
  struct Label {
    std::string pattern, label;
    bool matches;
  };
  // Labels are matched whole and with regard to case. "*" stands for any run of characters, "?"
  // for exactly one, so "win-?" takes "win-1" but not "win-12"; brackets hold a range, and a
  // leading "!" inverts it.
  for (const Label& c : std::vector<Label>{{"main", "main", true},
                                           {"main", "main2", false},
                                           {"main", "Main", false},
                                           {"*", "phone", true},
                                           {"win-?", "win-1", true},
                                           {"win-?", "win-12", false},
                                           {"win-[0-9]", "win-a", false},
                                           {"win-[!0-9]", "win-a", true},
                                           {"*-typing", "sims3-typing", true}})
    EXPECT_EQ(label_matches(c.pattern, c.label), c.matches) << c.pattern << " " << c.label;

  struct Address {
    std::string pattern, url;
    bool matches;
  };
  for (const Address& c : std::vector<Address>{
           {"http://localhost:3000/*", "http://localhost:3000/", true},
           {"http://localhost:3000/*", "http://LOCALHOST:3000/a/b?c#d", true},
           {"http://localhost:3000/*", "http://localhost:30000/", false},
           {"http://localhost:3000/*", "http://localhost/", false},
           {"http://localhost:3000/*", "ws://localhost:3000/", false},
           {"http://localhost:3000", "http://localhost:3000/any/path", true},
           {"http://localhost:3000/", "http://localhost:3000/any/path", true},
           {"http://localhost/*", "http://localhost:80/x", true},
           {"http://localhost:80/*", "http://localhost/x", true},
           {"http://localhost/*", "http://localhost:3000/x", false},
           {"http://localhost:3000/panel/*", "http://localhost:3000/other", false},
           {"http://*.example.com/*", "http://a.example.com/", true},
       }) {
    auto p = UrlPattern::parse(c.pattern);
    ASSERT_TRUE(p) << p.error();
    // The address is parsed before matching, so the pattern is compared with its parts and not
    // with the raw text.
    auto url = base::parse_url(c.url);
    ASSERT_TRUE(url) << c.url;
    EXPECT_EQ(p->matches(*url), c.matches) << c.pattern << " " << c.url;
  }
  // Each of these is refused when the pattern is read, not treated as one that never matches: no
  // scheme before the host, an empty host, an empty port, a port above 65535, a named path part, a
  // query, and a group of alternatives.
  for (std::string_view bad :
       {"localhost:3000", "http://:3000/", "http://localhost:/", "http://localhost:99999/",
        "http://localhost/:id", "http://localhost/*?tab=1", "http://localhost/(a|b)"})
    EXPECT_FALSE(UrlPattern::parse(bad)) << bad;
}

}  // namespace
}  // namespace ubo::manifest
