/*
 * Decides whether a call may open a path or a URL with the opener. The call's scope ids pick lists
 * from the command table, and the plugin table's "opener" list joins them; a list is converted
 * into typed entries when first read and cached under a mutex. The check goes through the denied
 * entries of those scopes before their allowed ones, so one matching denial settles the call.
 * opener_scope wraps this in two callbacks that share one OpenerScopes, built on the first call
 * because the scope roots come from the running application.
 */
#include "manifest/command_scopes.h"

#include <fmt/format.h>

#include "platform/framework/app.h"

namespace ubo::manifest {

namespace {

ScopeLists allow_only(std::string_view key, std::initializer_list<std::string_view> patterns) {
  ScopeLists lists;
  for (auto p : patterns) {
    json::Object value;
    value.set(std::string(key), json::Value(p));
    lists.allow.push_back(json::Value(std::move(value)));
  }
  return lists;
}

// One scope value, converted for the opener.
struct Entry {
  enum class Kind { path, url };
  Kind kind = Kind::path;
  std::optional<platform::PathPattern> path;
  std::string url;
  std::optional<std::string> app;

  // Compares two optionals, so a value whose app is "code" refuses a call that names no
  // application as well as one that names another.
  bool accepts(const std::optional<std::string>& with) const { return app ? with == app : !with; }
};

// A map with exactly one of "path" and "url" (text) and an optional "app" (text); none for
// anything else, or for a path whose folder is unknown.
std::optional<Entry> convert(const json::Value& value, const platform::ScopeRoots& roots) {
  if (!value.is_object()) return std::nullopt;
  const json::Value* path = value.find("path");
  const json::Value* url = value.find("url");
  const json::Value* app = value.find("app");
  if ((path != nullptr) == (url != nullptr)) return std::nullopt;
  Entry e;
  // An "app" that is not text fails the whole value; dropping just the key would leave an entry
  // that accepts calls naming no application.
  if (app) {
    if (!app->is_string()) return std::nullopt;
    e.app = app->as_string();
  }
  if (path) {
    if (!path->is_string()) return std::nullopt;
    auto pattern = platform::PathPattern::parse(path->as_string(), roots);
    if (!pattern) return std::nullopt;
    e.kind = Entry::Kind::path;
    e.path = std::move(*pattern);
  } else {
    if (!url->is_string()) return std::nullopt;
    e.kind = Entry::Kind::url;
    e.url = url->as_string();
  }
  return e;
}

std::string with_suffix(const std::optional<std::string>& with) {
  return with ? fmt::format(" with {}", *with) : std::string();
}

}  // namespace

struct OpenerScopes::Converted {
  std::vector<Entry> allow;
  std::vector<Entry> deny;
  // A denied value that does not convert refuses every target of the scope.
  bool deny_unconverted = false;

  Converted(const ScopeLists& lists, const platform::ScopeRoots& roots) {
    // An allowed value that does not convert is dropped, which can only narrow what the scope
    // accepts.
    for (const auto& v : lists.allow)
      if (auto e = convert(v, roots)) allow.push_back(std::move(*e));
    for (const auto& v : lists.deny) {
      if (auto e = convert(v, roots))
        deny.push_back(std::move(*e));
      else
        deny_unconverted = true;
    }
  }
};

namespace {

// Calls `hit` only on entries of `kind`, so a caller may read that kind's member without testing
// it. `with` plays no part in denials: a denied value refuses its targets whatever its "app" says.
// With no scopes, or no match, the answer is no.
template <class Hit>
bool accepted(const std::vector<const OpenerScopes::Converted*>& scopes, Entry::Kind kind, Hit hit,
              const std::optional<std::string>& with) {
  // The denials of all scopes go first, since one in the last scope must beat an allowance in the
  // first.
  for (const auto* s : scopes) {
    if (s->deny_unconverted) return false;
    for (const auto& e : s->deny)
      if (e.kind == kind && hit(e)) return false;
  }
  for (const auto* s : scopes)
    for (const auto& e : s->allow)
      if (e.kind == kind && hit(e) && e.accepts(with)) return true;
  return false;
}

}  // namespace

CommandScopeTable build_command_scope_table() {
  CommandScopeTable t;
  t[1] = allow_only("path", {"$APPDATA", "$APPDATA/**", "$RESOURCE", "$RESOURCE/**"});
  return t;
}

PluginScopeTable build_plugin_scope_table_for_testing() {
  PluginScopeTable t;
  t["opener"] = allow_only("url", {"mailto:*", "tel:*", "http://*", "https://*"});
  return t;
}

OpenerScopes::OpenerScopes(CommandScopeTable commands, PluginScopeTable plugins,
                           platform::ScopeRoots roots)
    : commands_(std::move(commands)), plugins_(std::move(plugins)), roots_(std::move(roots)) {}

// Defined where Converted is complete, because destroying a unique_ptr needs the full type.
OpenerScopes::~OpenerScopes() = default;

// The pointers stay usable after the lock is released: a slot is filled once, never replaced or
// erased, and its Converted does not change afterwards. They live as long as this object.
std::vector<const OpenerScopes::Converted*> OpenerScopes::scopes_of(
    std::span<const std::uint64_t> scope_ids) const {
  std::vector<const Converted*> out;
  std::lock_guard lock(mutex_);
  for (auto id : scope_ids) {
    auto it = commands_.find(id);
    // An id without a list adds nothing, and leaves no empty slot in the cache.
    if (it == commands_.end()) continue;
    auto& slot = converted_commands_[id];
    if (!slot) slot = std::make_unique<Converted>(it->second, roots_);
    out.push_back(slot.get());
  }
  if (auto it = plugins_.find("opener"); it != plugins_.end()) {
    auto& slot = converted_plugins_[it->first];
    if (!slot) slot = std::make_unique<Converted>(it->second, roots_);
    out.push_back(slot.get());
  }
  return out;
}

Status OpenerScopes::check_open_path(std::span<const std::uint64_t> scope_ids,
                                     std::string_view path,
                                     const std::optional<std::string>& with) const {
  auto resolved = platform::resolve_path(path);
  // Both dereferences rest on earlier tests: e.path is set for each entry of kind path, and
  // `resolved` is tested before accepted() runs. A path that cannot be resolved is refused with
  // the same message as one that is not allowed.
  auto hit = [&](const Entry& e) { return e.path->matches(*resolved); };
  if (resolved && accepted(scopes_of(scope_ids), Entry::Kind::path, hit, with)) return {};
  return fail("Not allowed to open path {}{}", path, with_suffix(with));
}

Status OpenerScopes::check_open_url(std::span<const std::uint64_t> scope_ids, std::string_view url,
                                    const std::optional<std::string>& with) const {
  auto hit = [&](const Entry& e) { return platform::wildcard_match(e.url, url, false); };
  if (accepted(scopes_of(scope_ids), Entry::Kind::url, hit, with)) return {};
  return fail("Not allowed to open url {}{}", url, with_suffix(with));
}

platform::OpenerScope opener_scope(GrantScopeIds scope_ids, std::function<OpenerTables()> tables) {
  struct Shared {
    GrantScopeIds ids;
    std::function<OpenerTables()> tables;
    std::once_flag once;
    std::unique_ptr<OpenerScopes> scopes;

    const OpenerScopes& get(platform::App& app) {
      // Calls that arrive together wait for the first to finish building. The roots come from that
      // first call's application and serve later calls too.
      std::call_once(once, [&] {
        OpenerTables made = tables ? tables() : OpenerTables{};
        tables = nullptr;
        scopes = std::make_unique<OpenerScopes>(std::move(made.commands), std::move(made.plugins),
                                                platform::resolve_scope_roots(app.path()));
      });
      return *scopes;
    }
    std::vector<std::uint64_t> ids_of(const platform::CommandCall& call) const {
      return ids ? ids(call) : std::vector<std::uint64_t>{};
    }
  };
  // Held by a shared pointer because std::function needs copyable callables, a once_flag cannot be
  // copied, and both callbacks must use the same tables.
  auto shared = std::make_shared<Shared>();
  shared->ids = std::move(scope_ids);
  shared->tables = std::move(tables);

  platform::OpenerScope out;
  out.path = [shared](platform::App& app, const platform::CommandCall& call,
                      std::string_view target, const std::optional<std::string>& with) {
    return shared->get(app).check_open_path(shared->ids_of(call), target, with);
  };
  out.url = [shared](platform::App& app, const platform::CommandCall& call, std::string_view target,
                     const std::optional<std::string>& with) {
    return shared->get(app).check_open_url(shared->ids_of(call), target, with);
  };
  return out;
}

}  // namespace ubo::manifest
