// The command gate's table and its decision.
//
// Four permission groups name windows by label, say which pages of them they speak for
// (the application's own pages, given remote URL patterns, or both) and list permissions
// of the catalogue. Expanded, they give AllowedCommands: command name -> the grants that
// admit it. Every call from a page is decided against that table:
//
//   - commands of the framework and its plugins ("plugin:...") need a grant for the
//     caller's window (or web view) and origin;
//   - the program's own commands pass for every local page of every window and never for
//     a remote page;
//   - a refused call is answered "Command {} not allowed by ACL" and reaches no handler.
//
// The table is made once, the first time a call needs it, and never changes after: once
// made, it is read without a lock.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "manifest/app_manifest.h"
#include "manifest/command_scopes.h"
#include "manifest/permission_catalogue.h"
#include "platform/framework/invoke.h"

namespace ubo::manifest {

// A URL pattern of the subset the groups use: scheme, host, port and path, each literal
// or with "*" for any run of characters. A missing or empty path, or the path "/", is
// "*"; so are a missing or empty query and fragment (others are not supported). A
// pattern without a port accepts only the scheme's default port.
class UrlPattern {
 public:
  static Result<UrlPattern> parse(std::string_view text);
  bool matches(const base::Url& url) const;
  const std::string& text() const { return text_; }
  bool operator==(const UrlPattern& o) const { return text_ == o.text_; }

 private:
  std::string text_;
  std::string scheme_, host_, port_, path_;
};

// Shell-style wildcards over a whole window or web-view label: "*", "?", "[...]".
bool label_matches(std::string_view pattern, std::string_view label);

// The pages a grant speaks for: the application's own, or remote pages whose address the
// pattern accepts.
struct CallOrigin {
  enum class Kind { local, remote };
  Kind kind = Kind::local;
  std::optional<UrlPattern> pattern;  // remote only

  static CallOrigin local_pages() { return {}; }
  static CallOrigin remote_pages(UrlPattern pattern) { return {Kind::remote, std::move(pattern)}; }
  bool operator==(const CallOrigin&) const = default;
};

// One admission of one command.
struct CommandGrant {
  CallOrigin origin;
  std::vector<std::string> window_patterns;
  std::vector<std::string> webview_patterns;
  // Names the entry of the command scope table that narrows what the command may do.
  std::optional<std::uint64_t> scope_id;
  bool operator==(const CommandGrant&) const = default;
};

using AllowedCommands = std::map<std::string, std::vector<CommandGrant>, std::less<>>;
using DeniedCommands = std::map<std::string, std::vector<CommandGrant>, std::less<>>;

// A permission group: windows, the pages it speaks for and its permissions. An entry may
// carry a scope of its own: its commands' grants then get a scope id, under which the
// command scope table keeps the scope's values.
struct PermissionGroup {
  struct Entry {
    std::string permission;  // "core:default", "opener:allow-open-path", ...
    bool scoped = false;
  };
  std::string name;
  std::vector<std::string> windows;
  std::vector<std::string> webviews;
  bool local = true;
  std::vector<std::string> remote_urls;
  std::vector<Entry> permissions;
};

// The launcher's groups, in their order: "cinema-window", "launcher-windows",
// "game-panel", "typing-bar-window".
std::vector<PermissionGroup> launcher_permission_groups();

// What the groups resolve to.
struct ResolvedPermissions {
  AllowedCommands allowed;
  DeniedCommands denied;
  // The scope ids handed out: 1 to scope_ids, in the order the groups reach them.
  std::uint64_t scope_ids = 0;
  // The values of each scope id (build_command_authority takes them from the command
  // scope table).
  CommandScopeTable command_scopes;
  // The scope of each permission that a group reaches and that grants no command of its
  // own, by plugin key ("opener").
  PluginScopeTable plugin_scopes;
  // True would put the program's own commands under the table for local pages too.
  bool own_commands_listed = false;
};

// Groups in their order; within a group its permissions in their order, sets expanded
// into their members; within a permission each command; for each command one grant per
// kind of page the group speaks for (local first, then each remote pattern). Equal grants
// are all kept. Fails on an unknown permission or a URL pattern that does not parse.
Result<ResolvedPermissions> resolve_permission_groups(const PermissionCatalogue& catalogue,
                                                      const std::vector<PermissionGroup>& groups);

// Where the application's own pages come from. A page is local when its address has the
// scheme and host of `app_origin`, or lies under `page_url` (a development build's page
// server; none in a build that shows its embedded pages), or has the scheme of
// `app_origin` and the host "<protocol>.localhost" of one of `custom_protocols`.
struct LocalPages {
  std::string app_origin;                     // "http://ubo.localhost"
  std::optional<std::string> page_url;        // "http://localhost:1420/" in a development build
  std::vector<std::string> custom_protocols;  // "asset"
};

// A caller as classified: local, or remote at `url` (none when the address does not
// parse, which no remote pattern accepts).
struct PageOrigin {
  bool local = false;
  std::optional<base::Url> url;
};

inline constexpr std::string_view acl_refusal = "Command {} not allowed by ACL";

// The gate's answer: admitted (with the grants that admitted a call the table was
// consulted for), or refused with the text the call is rejected with.
struct GateDecision {
  bool admitted = false;
  std::string refusal;
  std::vector<const CommandGrant*> grants;

  // The scope ids that the admitting grants name, in grant order.
  std::vector<std::uint64_t> scope_ids() const;
};

class CommandAuthority {
 public:
  // Fails when an address of `pages` does not parse.
  static Result<CommandAuthority> create(ResolvedPermissions resolved, const LocalPages& pages);
  // The same over a table that `resolve` makes the first time it is needed: by a call that
  // the table decides, or by a read of one of the tables below; once, whichever thread asks
  // first, the others waiting for it. For groups that leave the program's own commands out
  // of the table (own_commands_listed false), so that a call to one of them from a local page
  // is decided without it. When `resolve` fails, or lists the program's own commands, the
  // tables are empty and every call that they would decide is refused with its error.
  static Result<CommandAuthority> create_on_demand(
      std::function<Result<ResolvedPermissions>()> resolve, const LocalPages& pages);

  const AllowedCommands& allowed_commands() const { return table().allowed; }
  const DeniedCommands& denied_commands() const { return table().denied; }
  bool own_commands_listed() const { return own_commands_listed_; }
  const CommandScopeTable& command_scopes() const { return table().command_scopes; }
  const PluginScopeTable& plugin_scopes() const { return table().plugin_scopes; }

  PageOrigin classify(std::string_view page_address) const;

  // Every grant of `command` whose origin matches the caller and one of whose web-view or
  // window patterns matches the caller's label, in list order; none when a denying grant
  // matches the caller's origin.
  std::vector<const CommandGrant*> find_grants(std::string_view command, std::string_view window,
                                               std::string_view webview,
                                               const PageOrigin& origin) const;

  // The table is consulted for "plugin:" commands, for every call from a remote page and,
  // with own_commands_listed, for every call; a consulted call without grants is refused.
  GateDecision decide(std::string_view command, std::string_view window, std::string_view webview,
                      std::string_view page_address) const;

 private:
  struct Local {
    std::string scheme, host;
    std::optional<base::Url> page_url;
    std::vector<std::string> hosts;  // "<protocol>.localhost"
  };
  struct Table;
  CommandAuthority(std::shared_ptr<Table> table, bool own_commands_listed, Local local)
      : table_(std::move(table)),
        own_commands_listed_(own_commands_listed),
        local_(std::move(local)) {}
  static Result<Local> local_pages(const LocalPages& pages);
  // The tables, made on the first call; empty when they could not be made.
  const ResolvedPermissions& table() const;
  // Why the tables could not be made; none when they were.
  const std::optional<std::string>& table_error() const;

  std::shared_ptr<Table> table_;
  bool own_commands_listed_ = false;
  Local local_;
};

// The framework's gate hook over an authority: the refusal text of a call from a page, or
// none when it may run.
std::function<std::optional<std::string>(const platform::CommandCall&)> command_gate(
    std::shared_ptr<const CommandAuthority> authority);

// The scope ids that the grants admitting a call name, for the opener's scope checks.
GrantScopeIds grant_scope_ids(std::shared_ptr<const CommandAuthority> authority);

// The opener's checks over the authority: the scope ids of its grants, and its command and
// plugin scope tables, read on the first call that is checked.
platform::OpenerScope opener_scope(std::shared_ptr<const CommandAuthority> authority);

// The launcher's authority: the catalogue, its groups, the command scope table and the
// given pages. Fails when an address of `pages` does not parse. The table is made the first
// time a call needs it (the program's own commands from local pages never do), and refuses
// what it would decide when a scope id of the groups and the table's entries disagree.
Result<CommandAuthority> build_command_authority(const LocalPages& pages);

}  // namespace ubo::manifest
