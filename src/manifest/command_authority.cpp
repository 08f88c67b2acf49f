/*
 * Decides whether a call made by a page may run, from the command's name, the caller's window and
 * web-view labels and the page's address. Permission groups are expanded against the catalogue
 * into a map from command name to grants, and each grant carries the origin, label patterns and
 * scope id of the group entry it came from. decide() classifies the address as local or remote,
 * then looks for matching grants if the command or origin calls for the table. That table sits in
 * a shared Table, so copies of an authority share one table and one resolution. The hooks at the
 * end each hold a shared pointer to the authority and run decide() afresh for every call.
 */
#include "manifest/command_authority.h"

#include <algorithm>
#include <map>
#include <mutex>

#include "base/text.h"
#include "platform/framework/scope_match.h"

namespace ubo::manifest {

namespace {

using base::ascii_lower;

// Characters of the URL-pattern syntax beyond "*" (groups, modifiers, escapes), which no
// pattern of the launcher uses.
constexpr std::string_view unsupported_pattern_chars = "?[](){}+:\\";

// A scheme without an entry gives nothing, so an explicit port on such a scheme is always
// significant when origins are compared.
std::optional<std::uint16_t> default_port(std::string_view scheme) {
  if (scheme == "http" || scheme == "ws") return 80;
  if (scheme == "https" || scheme == "wss") return 443;
  if (scheme == "ftp") return 21;
  return std::nullopt;
}

// The port as a URL's origin shows it: empty for none or the scheme's default.
std::string port_text(const base::Url& url) {
  if (!url.port || url.port == default_port(url.scheme)) return {};
  return std::to_string(*url.port);
}

bool same_origin(const base::Url& a, const base::Url& b) {
  return a.scheme == b.scheme && a.host == b.host && port_text(a) == port_text(b);
}

}  // namespace

// ---------------------------------------------------------------------------------------
// Patterns

Result<UrlPattern> UrlPattern::parse(std::string_view text) {
  auto bad = [&](std::string_view why) { return fail("invalid URL pattern `{}`: {}", text, why); };
  UrlPattern p;
  p.text_ = std::string(text);
  auto sep = text.find("://");
  if (sep == std::string_view::npos || sep == 0) return bad("no scheme and host");
  p.scheme_ = ascii_lower(text.substr(0, sep));
  std::string_view rest = text.substr(sep + 3);

  // Cuts `rest` at the first `mark` and returns what followed it. No mark gives nothing and leaves
  // `rest` alone; a mark with nothing after it gives an empty tail.
  auto take_tail = [&](char mark) -> std::optional<std::string_view> {
    auto at = rest.find(mark);
    if (at == std::string_view::npos) return std::nullopt;
    std::string_view tail = rest.substr(at + 1);
    rest = rest.substr(0, at);
    return tail;
  };
  // The fragment has to come off before the query, because a "?" after "#" belongs to the
  // fragment. "a/b?*#*" gives the fragment "*", then the query "*", and leaves "a/b".
  auto hash = take_tail('#');
  auto search = take_tail('?');
  for (const auto& part : {search, hash})
    if (part && !part->empty() && *part != "*")
      return bad("only \"*\" is supported for a query or fragment");

  auto slash = rest.find('/');
  // Without a slash, `slash` is npos and the substr takes all of `rest` as the authority, leaving
  // the path empty.
  std::string_view authority = rest.substr(0, slash);
  std::string_view path = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
  std::string_view host = authority;
  if (auto colon = authority.rfind(':'); colon != std::string_view::npos) {
    host = authority.substr(0, colon);
    p.port_ = std::string(authority.substr(colon + 1));
    if (p.port_.empty() ||
        !std::all_of(p.port_.begin(), p.port_.end(), [](char c) { return c >= '0' && c <= '9'; }))
      return bad("invalid port");
    // The length test runs first, so std::stoul sees at most five digits and cannot throw for
    // overflow; "65535" passes and "65536" is refused.
    if (p.port_.size() > 5 || std::stoul(p.port_) > 65535) return bad("invalid port");
    // The scheme's default port is written as none, as URLs show it.
    if (auto d = default_port(p.scheme_); d && std::to_string(*d) == p.port_) p.port_.clear();
  }
  if (host.empty()) return bad("no host");
  p.host_ = ascii_lower(host);
  p.path_ = path.empty() || path == "/" ? "*" : std::string(path);
  // Runs after the port has been cut off, since ":" is among the refused characters and
  // "localhost:3000" would otherwise fail here.
  for (const std::string* part : {&p.scheme_, &p.host_, &p.path_})
    if (part->find_first_of(unsupported_pattern_chars) != std::string::npos)
      return bad("only literal text and \"*\" are supported");
  return p;
}

bool UrlPattern::matches(const base::Url& url) const {
  return platform::wildcard_match(scheme_, url.scheme, false) &&
         platform::wildcard_match(host_, url.host, false) && port_ == port_text(url) &&
         platform::wildcard_match(path_, url.path, false);
}

bool label_matches(std::string_view pattern, std::string_view label) {
  return platform::wildcard_match(pattern, label, false);
}

// ---------------------------------------------------------------------------------------
// The groups

std::vector<PermissionGroup> launcher_permission_groups() {
  const std::vector<std::string> launcher = {"main", "migration", "phone", "update"};
  std::vector<PermissionGroup::Entry> launcher_permissions = {
      {"core:default"},
      {"decorum:allow-show-snap-overlay"},
      {"dialog:default"},
      {"opener:default"},
      {"opener:allow-open-url"},
      {"opener:allow-reveal-item-in-dir"},
      // The paths it may open are those of its scope: the app data and resource folders.
      {"opener:allow-open-path", true},
      {"updater:default"}};
  for (std::string_view command :
       {"close", "hide", "maximize", "minimize", "set-always-on-top", "set-focus", "show",
        "start-dragging", "toggle-maximize", "unmaximize", "is-maximized"})
    launcher_permissions.push_back({fmt::format("core:window:allow-{}", command)});

  // The order here matters: scope ids are counted up as the groups and their permissions are
  // reached, and the command scope table is keyed by those ids. Adding, removing or moving a
  // scoped entry renumbers the ones after it, so the two must be changed together.
  return {
      {"cinema-window",
       {"cinema"},
       {},
       true,
       {},
       {{"core:default"}, {"core:window:allow-start-dragging"}}},
      {"launcher-windows", launcher, {}, true, {}, std::move(launcher_permissions)},
      // The local game server's panel, shown inside the main window, may raise message
      // dialogs and nothing else.
      {"game-panel",
       {"main"},
       {},
       true,
       {"http://localhost:3000/*"},
       {{"dialog:allow-message"}, {"dialog:allow-ask"}, {"dialog:allow-confirm"}}},
      {"typing-bar-window", {"sims3-typing"}, {}, true, {}, {{"core:default"}}},
  };
}

Result<ResolvedPermissions> resolve_permission_groups(const PermissionCatalogue& catalogue,
                                                      const std::vector<PermissionGroup>& groups) {
  ResolvedPermissions out;
  // What each permission named stands for, expanded once however many groups name it.
  std::map<std::string, std::vector<ResolvedPermission>, std::less<>> expansions;
  // Declared outside the loops so that its storage is reused from one command to the next.
  std::string name;  // a command's name, as command_name_for_testing writes it
  for (const PermissionGroup& group : groups) {
    // Every command of the group gets one grant per element of this list, so a group with `local`
    // set and one remote URL adds two grants per command.
    std::vector<CallOrigin> origins;
    if (group.local) origins.push_back(CallOrigin::local_pages());
    for (const std::string& url : group.remote_urls) {
      UBO_ASSIGN_OR_RETURN(auto pattern, UrlPattern::parse(url));
      origins.push_back(CallOrigin::remote_pages(std::move(pattern)));
    }
    for (const PermissionGroup::Entry& entry : group.permissions) {
      auto expanded = expansions.find(entry.permission);
      if (expanded == expansions.end()) {
        auto fresh = expand_permission(catalogue, entry.permission);
        if (!fresh) return fail("permission group `{}`: {}", group.name, fresh.error());
        expanded = expansions.emplace(entry.permission, std::move(*fresh)).first;
      }
      for (const ResolvedPermission& r : expanded->second) {
        const Permission& p = *r.permission;
        // The entry's flag applies to every permission the entry expands into, so a scoped entry
        // naming a set gives each member that allows commands an id of its own.
        const bool scoped = entry.scoped || p.scope_allow || p.scope_deny;
        std::optional<std::uint64_t> scope_id;
        // One id covers all commands of this permission within this entry. The expansion is cached
        // but the id is not: a second group naming the same scoped permission takes the next
        // number, so each group can have its own scope values.
        if (scoped && !p.allowed_commands.empty()) {
          scope_id = ++out.scope_ids;
        } else if (scoped) {
          // With no allowed command there is no grant to carry an id, so the scope values are
          // gathered under the plugin's name instead, for example "opener".
          ScopeLists& lists = out.plugin_scopes[std::string(plugin_name(r.manifest_key))];
          // A scope reached twice (by two groups) is kept once.
          auto merge = [](std::vector<json::Value>& into, const auto& values) {
            if (!values) return;
            for (const json::Value& v : *values)
              if (std::find(into.begin(), into.end(), v) == into.end()) into.push_back(v);
          };
          merge(lists.allow, p.scope_allow);
          merge(lists.deny, p.scope_deny);
        }
        auto fill = [&](AllowedCommands& table, const std::vector<std::string>& commands) {
          for (const std::string& command : commands) {
            // Builds the key that calls are looked up by, "plugin:<plugin>|<command>"; its
            // "plugin:" prefix is also what decide() tests to send a call to the table.
            name.assign("plugin:").append(plugin_name(r.manifest_key)).append("|").append(command);
            // lower_bound yields either the existing entry or the exact place for a new one, so
            // emplace_hint inserts without a second search.
            auto at = table.lower_bound(name);
            if (at == table.end() || at->first != name) {
              at = table.emplace_hint(at, name, std::vector<CommandGrant>());
              // Most commands are granted by three groups.
              at->second.reserve(3);
            }
            for (const CallOrigin& origin : origins)
              at->second.push_back(CommandGrant{origin, group.windows, group.webviews, scope_id});
          }
        };
        fill(out.allowed, p.allowed_commands);
        fill(out.denied, p.denied_commands);
      }
    }
  }
  return out;
}

// ---------------------------------------------------------------------------------------
// The authority

struct CommandAuthority::Table {
  // Left empty by create(), whose table is complete from the start; get() then changes nothing.
  std::function<Result<ResolvedPermissions>()> resolve;  // none once made
  std::once_flag once;
  ResolvedPermissions resolved;
  std::optional<std::string> error;

  // Runs `resolve` at most once to completion; call_once makes other threads wait and makes the
  // finished table visible to them, so later reads need no lock. The callable is dropped
  // afterwards, which frees whatever it captured. A table listing the program's own commands
  // becomes an error because create_on_demand() has already fixed that flag as false, and decide()
  // would let local calls to them pass unchecked.
  const ResolvedPermissions& get() {
    std::call_once(once, [this] {
      if (!resolve) return;
      auto made = resolve();
      resolve = nullptr;
      if (!made)
        error = std::move(made).error();
      else if (made->own_commands_listed)
        error = "the command table lists the program's own commands, which it was not to decide";
      else
        resolved = std::move(*made);
    });
    return resolved;
  }
};

// Parses the configured addresses up front, so a bad one fails when the authority is created and
// not during a call.
Result<CommandAuthority::Local> CommandAuthority::local_pages(const LocalPages& pages) {
  auto origin = base::parse_url(pages.app_origin);
  if (!origin) return fail("application origin `{}`: {}", pages.app_origin, origin.error());
  Local local{origin->scheme, origin->host, std::nullopt, {}};
  if (pages.page_url) {
    // A page path of "/app/index.html" is cut to "/app/". Keeping the slash matters, because
    // classify() tests a plain prefix and "/app" would also take in "/apple".
    auto page = base::parse_url(*pages.page_url);
    if (!page) return fail("page URL `{}`: {}", *pages.page_url, page.error());
    // Pages lie under the folder of the configured page.
    page->path.erase(page->path.rfind('/') + 1);
    local.page_url = std::move(*page);
  }
  for (const std::string& protocol : pages.custom_protocols)
    local.hosts.push_back(ascii_lower(protocol) + ".localhost");
  return local;
}

Result<CommandAuthority> CommandAuthority::create(ResolvedPermissions resolved,
                                                  const LocalPages& pages) {
  UBO_ASSIGN_OR_RETURN(auto local, local_pages(pages));
  auto table = std::make_shared<Table>();
  // Taken before `resolved` is moved into the table.
  const bool own = resolved.own_commands_listed;
  table->resolved = std::move(resolved);
  return CommandAuthority(std::move(table), own, std::move(local));
}

Result<CommandAuthority> CommandAuthority::create_on_demand(
    std::function<Result<ResolvedPermissions>()> resolve, const LocalPages& pages) {
  // The addresses are checked now although the permissions are resolved later, so only a failure
  // of `resolve` can surface at call time.
  UBO_ASSIGN_OR_RETURN(auto local, local_pages(pages));
  auto table = std::make_shared<Table>();
  table->resolve = std::move(resolve);
  return CommandAuthority(std::move(table), false, std::move(local));
}

const ResolvedPermissions& CommandAuthority::table() const { return table_->get(); }

const std::optional<std::string>& CommandAuthority::table_error() const {
  // Called for its effect: `error` is written inside the call_once, so it must not be read before
  // get() has returned.
  table_->get();
  return table_->error;
}

PageOrigin CommandAuthority::classify(std::string_view page_address) const {
  auto url = base::parse_url(page_address);
  if (!url) return {};
  const Local& l = local_;
  bool local = url->scheme == l.scheme && url->host == l.host;
  if (!local && l.page_url)
    local = same_origin(*url, *l.page_url) && url->path.starts_with(l.page_url->path);
  if (!local && url->scheme == l.scheme)
    local = std::find(l.hosts.begin(), l.hosts.end(), url->host) != l.hosts.end();
  return {local, std::move(*url)};
}

namespace {

// The two kinds exclude each other: a remote pattern does not admit a local page even if it would
// match its address, and a local grant never admits a remote page.
bool origin_matches(const CallOrigin& origin, const PageOrigin& caller) {
  if (origin.kind == CallOrigin::Kind::local) return caller.local;
  return !caller.local && caller.url && origin.pattern && origin.pattern->matches(*caller.url);
}

// An empty list matches no label, so a group that names no web views can admit a call through its
// window patterns alone.
bool any_label(const std::vector<std::string>& patterns, std::string_view label) {
  return std::any_of(patterns.begin(), patterns.end(),
                     [&](const std::string& p) { return label_matches(p, label); });
}

}  // namespace

// The returned pointers refer into the shared table, which does not change once made, so they stay
// valid while some copy of this authority lives.
std::vector<const CommandGrant*> CommandAuthority::find_grants(std::string_view command,
                                                               std::string_view window,
                                                               std::string_view webview,
                                                               const PageOrigin& origin) const {
  std::vector<const CommandGrant*> out;
  const ResolvedPermissions& t = table();
  // Denial is tested first and by origin alone: the denying grant's window and web-view patterns
  // are not consulted, so it blocks the command in every window for that kind of page.
  if (auto d = t.denied.find(command); d != t.denied.end()) {
    for (const CommandGrant& g : d->second)
      if (origin_matches(g.origin, origin)) return out;
  }
  auto a = t.allowed.find(command);
  if (a == t.allowed.end()) return out;
  for (const CommandGrant& g : a->second) {
    if (!origin_matches(g.origin, origin)) continue;
    // Either label is enough, so a grant for window "main" also covers a web view of another name
    // inside that window.
    if (any_label(g.webview_patterns, webview) || any_label(g.window_patterns, window))
      out.push_back(&g);
  }
  return out;
}

GateDecision CommandAuthority::decide(std::string_view command, std::string_view window,
                                      std::string_view webview,
                                      std::string_view page_address) const {
  PageOrigin origin = classify(page_address);
  const bool consulted = command.starts_with("plugin:") || own_commands_listed_ || !origin.local;
  // Must come before table_error(), which would make the table; a local call to one of the
  // program's own commands thus passes even when the table could not be made.
  if (!consulted) return {true, {}, {}};
  if (const auto& error = table_error()) return {false, *error, {}};
  auto grants = find_grants(command, window, webview, origin);
  if (grants.empty()) return {false, fmt::format(fmt::runtime(acl_refusal), command), {}};
  return {true, {}, std::move(grants)};
}

// Grants without a scope add nothing, so the list is empty for a refused call, for one that
// bypassed the table and for one admitted by unscoped grants alone. Repeated ids are kept.
std::vector<std::uint64_t> GateDecision::scope_ids() const {
  std::vector<std::uint64_t> ids;
  for (const CommandGrant* g : grants)
    if (g->scope_id) ids.push_back(*g->scope_id);
  return ids;
}

// Nothing means the call may run; a string is the refusal. The closure owns a share of the
// authority, so the hook may outlive its creator.
std::function<std::optional<std::string>(const platform::CommandCall&)> command_gate(
    std::shared_ptr<const CommandAuthority> authority) {
  return [authority = std::move(authority)](
             const platform::CommandCall& call) -> std::optional<std::string> {
    GateDecision d =
        authority->decide(call.name, call.caller.window, call.caller.webview, call.caller.url);
    if (d.admitted) return std::nullopt;
    return std::move(d.refusal);
  };
}

GrantScopeIds grant_scope_ids(std::shared_ptr<const CommandAuthority> authority) {
  return [authority = std::move(authority)](const platform::CommandCall& call) {
    return authority->decide(call.name, call.caller.window, call.caller.webview, call.caller.url)
        .scope_ids();
  };
}

platform::OpenerScope opener_scope(std::shared_ptr<const CommandAuthority> authority) {
  // Made from a copy of the pointer, because the next statement moves `authority` into the
  // closure. That closure puts off reading the scope tables, since reading them here would resolve
  // the permissions at once.
  auto ids = grant_scope_ids(authority);
  return opener_scope(std::move(ids), [authority = std::move(authority)] {
    return OpenerTables{authority->command_scopes(), authority->plugin_scopes()};
  });
}

namespace {

Result<ResolvedPermissions> resolve_launcher_groups() {
  // Must stay alive and unchanged while `named` is in use, as the views collected below point into
  // its strings.
  const std::vector<PermissionGroup> groups = launcher_permission_groups();
  // Only what the groups reach of the catalogue is made: most of its permissions (every
  // "deny-" one among them) are named by no group.
  std::vector<std::string_view> named;
  for (const PermissionGroup& group : groups)
    for (const PermissionGroup::Entry& entry : group.permissions) named.push_back(entry.permission);
  const PermissionCatalogue catalogue = build_permission_catalogue_for(named);
  UBO_ASSIGN_OR_RETURN(auto resolved, resolve_permission_groups(catalogue, groups));
  // The two checks below compare ids in both directions. With scope_ids at 2, a table holding 1
  // and 2 passes, one holding just 1 fails at 2, and one that also holds 3 fails in the second
  // loop. A failure is kept by Table::get() and becomes the refusal text of every call the table
  // would decide.
  resolved.command_scopes = build_command_scope_table();
  // Every scope id that a grant names has its entry, and every entry is named.
  for (std::uint64_t id = 1; id <= resolved.scope_ids; ++id)
    if (!resolved.command_scopes.contains(id)) return fail("command scope {} has no entry", id);
  for (const auto& entry : resolved.command_scopes)
    if (entry.first == 0 || entry.first > resolved.scope_ids)
      return fail("command scope {} is named by no grant", entry.first);
  return resolved;
}

}  // namespace

// Success here says that the page addresses parse, not that the groups resolve; that is found out
// at the first use of the table.
Result<CommandAuthority> build_command_authority(const LocalPages& pages) {
  return CommandAuthority::create_on_demand(resolve_launcher_groups, pages);
}

}  // namespace ubo::manifest
