// The permission catalogue: every permission that a window's permission group can name,
// one manifest per namespace of page-callable services (the framework's "core" namespaces
// and the service plugins that offer the pages commands).
//
// The catalogue is compiled-in data. Nearly every permission follows one naming rule (a
// command c gives "allow-c" and "deny-c", with "_" written "-"), so the data lists the
// commands of each namespace and its default set, and build_permission_catalogue_for_testing()
// expands them, together with the few permissions outside the rule, into the full tables. Nothing
// is read or parsed to build it.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "base/result.h"

namespace ubo::manifest {

struct Permission {
  std::string identifier;
  std::optional<std::string> description;
  std::vector<std::string> allowed_commands;  // bare command names of the namespace
  std::vector<std::string> denied_commands;
  std::optional<std::vector<json::Value>> scope_allow;
  std::optional<std::vector<json::Value>> scope_deny;
  std::optional<std::vector<std::string>> platforms;  // none: every platform
  std::optional<std::uint64_t> version;
};

struct PermissionSet {
  std::string identifier;
  std::string description;
  // "allow-close" names an entry of the set's own manifest, "core:path:default" one of
  // another manifest.
  std::vector<std::string> members;
};

struct PermissionManifest {
  std::optional<PermissionSet> default_set;
  std::map<std::string, Permission, std::less<>> permissions;
  std::map<std::string, PermissionSet, std::less<>> permission_sets;
  std::optional<json::Value> global_scope_schema;
};

// Manifest key ("core:window", "dialog") -> its manifest, in ascending byte order.
using PermissionCatalogue = std::map<std::string, PermissionManifest, std::less<>>;

PermissionCatalogue build_permission_catalogue_for_testing();

// The part of the whole catalogue that the permissions `names` ("key:identifier") reach: each
// named permission, and each named set with its members followed down, in the manifests that
// hold them, with their default sets. Expanding any of `names`, or any name reached, gives
// what it gives in the whole catalogue; a name the catalogue lacks is left out, so that its
// expansion fails as there.
PermissionCatalogue build_permission_catalogue_for(std::span<const std::string_view> names);

// The plugin that serves a namespace, as pages name it: the key without its "core:" prefix
// ("core:window" -> "window", "dialog" -> "dialog").
std::string_view plugin_name(std::string_view manifest_key);

// The name under which pages call a command of a namespace: "plugin:" + its plugin + "|" +
// the command ("core:window", "minimize" -> "plugin:window|minimize").
std::string command_name_for_testing(std::string_view manifest_key, std::string_view command);

// One permission that an identifier stands for, with the key of the manifest holding it.
struct ResolvedPermission {
  std::string manifest_key;
  const Permission* permission = nullptr;
};

// What "key:identifier" stands for: the permission itself, or the members of a set (a
// default set is named "key:default"), each member expanded in turn, in member order.
// Unknown names and sets that name themselves are refused.
Result<std::vector<ResolvedPermission>> expand_permission(const PermissionCatalogue& catalogue,
                                                          std::string_view name);

}  // namespace ubo::manifest
