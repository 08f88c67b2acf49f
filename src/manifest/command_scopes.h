// The command scopes: which targets the opener accepts on a call that the permission
// table has already admitted. `CommandScopeTable` holds the scope lists that grants name
// by id (id 1: the paths that "plugin:opener|open_path" may open); `PluginScopeTable` the
// plugin-wide lists (the opener's links). Both are fixed for the run; `OpenerScopes`
// converts a scope's values the first time a call reads it and keeps the result.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "base/result.h"
#include "platform/framework/plugins/opener.h"
#include "platform/framework/scope_match.h"

namespace ubo::manifest {

// Scope values: JSON maps with one key, "path" (a path pattern that may start with
// "$APPDATA" or "$RESOURCE") or "url" (a wildcard pattern), and an optional "app": the
// one application a call may name to open the target with.
struct ScopeLists {
  std::vector<json::Value> allow;
  std::vector<json::Value> deny;
  friend bool operator==(const ScopeLists&, const ScopeLists&) = default;
};

// Ascending by scope id, and by plugin key (the plugin's name between "plugin:" and "|").
using CommandScopeTable = std::map<std::uint64_t, ScopeLists>;
using PluginScopeTable = std::map<std::string, ScopeLists, std::less<>>;

// Id 1: "$APPDATA", "$APPDATA/**", "$RESOURCE", "$RESOURCE/**".
CommandScopeTable build_command_scope_table();
// "opener": "mailto:*", "tel:*", "http://*", "https://*".
PluginScopeTable build_plugin_scope_table_for_testing();

// The opener's checks over both tables. `scope_ids` are the ids that the grants admitting
// the call name, in grant order: their lists make the command scope; the "opener" entry
// of the plugin table is the plugin scope. A target is accepted when an allowed value of
// either scope matches it and accepts the call's `with` (a value without "app" accepts
// only calls that name no application), and no denied value matches it.
class OpenerScopes {
 public:
  OpenerScopes(CommandScopeTable commands, PluginScopeTable plugins, platform::ScopeRoots roots);
  ~OpenerScopes();

  // Paths are matched resolved (platform::resolve_path); refused with
  // "Not allowed to open path {}{}": the path as given, then " with {}" when named.
  Status check_open_path(std::span<const std::uint64_t> scope_ids, std::string_view path,
                         const std::optional<std::string>& with) const;
  // URLs are matched as given; refused with "Not allowed to open url {}{}".
  Status check_open_url(std::span<const std::uint64_t> scope_ids, std::string_view url,
                        const std::optional<std::string>& with) const;

  // The converted values of one scope (internal).
  struct Converted;

 private:
  std::vector<const Converted*> scopes_of(std::span<const std::uint64_t> scope_ids) const;

  CommandScopeTable commands_;
  PluginScopeTable plugins_;
  platform::ScopeRoots roots_;
  mutable std::mutex mutex_;
  mutable std::map<std::uint64_t, std::unique_ptr<Converted>> converted_commands_;
  mutable std::map<std::string, std::unique_ptr<Converted>, std::less<>> converted_plugins_;
};

// The ids that the admitting grants of a call name, in grant order.
using GrantScopeIds = std::function<std::vector<std::uint64_t>(const platform::CommandCall&)>;

// The tables that the opener's checks read.
struct OpenerTables {
  CommandScopeTable commands;
  PluginScopeTable plugins;
};

// The opener plugin's checks over the tables that `tables` gives, with the scope ids of the
// grants that admitted each call; the tables are taken and the scope roots resolved from the
// application's folders on the first call that is checked.
platform::OpenerScope opener_scope(GrantScopeIds scope_ids, std::function<OpenerTables()> tables);

}  // namespace ubo::manifest
