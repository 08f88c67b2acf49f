/*
 * Builds the catalogue of permissions from static tables and expands a permission name into the
 * single permissions behind it. A command gives its permissions by a naming rule, "set_focus"
 * becoming "allow-set-focus" and "deny-set-focus"; a short list adds those that the rule cannot
 * give. One builder makes the whole catalogue, the other only what a list of names reaches,
 * following default sets through Reached. expand_permission then walks a built catalogue depth
 * first and returns pointers into it, so the catalogue must outlive the result.
 */
#include "manifest/permission_catalogue.h"

#include <algorithm>
#include <array>
#include <iterator>
#include <span>
#include <tuple>
#include <utility>

#include "platform/framework/plugins/app.h"

namespace ubo::manifest {

namespace {

using Names = std::span<const std::string_view>;

// The commands of each namespace, in ascending order; each gives an "allow-" and a "deny-"
// permission.
constexpr std::string_view app_commands[] = {"app_hide",
                                             "app_show",
                                             "bundle_type",
                                             "default_window_icon",
                                             "fetch_data_store_identifiers",
                                             "identifier",
                                             "name",
                                             "register_listener",
                                             "remove_data_store",
                                             "remove_listener",
                                             "set_app_theme",
                                             "set_dock_visibility",
                                             "supports_multiple_windows",
                                             platform::framework_version_command,
                                             "version"};
// The ascending order in these command tables is a precondition, not a matter of style:
// command_named searches them by halves, and a name out of place may not be found. The order must
// also hold once "_" is written "-". Lower-case letters keep it, but a digit sorts after "-" and
// before "_", so a command with a digit needs its place checked in the written form.
constexpr std::string_view event_commands[] = {"emit", "emit_to", "listen", "unlisten"};
constexpr std::string_view image_commands[] = {"from_bytes", "from_path", "new", "rgba", "size"};
constexpr std::string_view menu_commands[] = {"append",
                                              "create_default",
                                              "get",
                                              "insert",
                                              "is_checked",
                                              "is_enabled",
                                              "items",
                                              "new",
                                              "popup",
                                              "prepend",
                                              "remove",
                                              "remove_at",
                                              "set_accelerator",
                                              "set_as_app_menu",
                                              "set_as_help_menu_for_nsapp",
                                              "set_as_window_menu",
                                              "set_as_windows_menu_for_nsapp",
                                              "set_checked",
                                              "set_enabled",
                                              "set_icon",
                                              "set_text",
                                              "text"};
constexpr std::string_view path_commands[] = {
    "basename", "dirname",   "extname", "is_absolute",
    "join",     "normalize", "resolve", "resolve_directory"};
constexpr std::string_view resources_commands[] = {"close"};
constexpr std::string_view tray_commands[] = {"get_by_id",
                                              "new",
                                              "remove_by_id",
                                              "set_icon",
                                              "set_icon_as_template",
                                              "set_icon_with_as_template",
                                              "set_menu",
                                              "set_show_menu_on_left_click",
                                              "set_temp_dir_path",
                                              "set_title",
                                              "set_tooltip",
                                              "set_visible"};
constexpr std::string_view webview_commands[] = {"clear_all_browsing_data",
                                                 "create_webview",
                                                 "create_webview_window",
                                                 "get_all_webviews",
                                                 "internal_toggle_devtools",
                                                 "print",
                                                 "reparent",
                                                 "set_webview_auto_resize",
                                                 "set_webview_background_color",
                                                 "set_webview_focus",
                                                 "set_webview_position",
                                                 "set_webview_size",
                                                 "set_webview_zoom",
                                                 "webview_close",
                                                 "webview_hide",
                                                 "webview_position",
                                                 "webview_show",
                                                 "webview_size"};
constexpr std::string_view window_commands[] = {"activity_name",
                                                "available_monitors",
                                                "center",
                                                "close",
                                                "create",
                                                "current_monitor",
                                                "cursor_position",
                                                "destroy",
                                                "get_all_windows",
                                                "hide",
                                                "inner_position",
                                                "inner_size",
                                                "internal_toggle_maximize",
                                                "is_always_on_top",
                                                "is_closable",
                                                "is_decorated",
                                                "is_enabled",
                                                "is_focused",
                                                "is_fullscreen",
                                                "is_maximizable",
                                                "is_maximized",
                                                "is_minimizable",
                                                "is_minimized",
                                                "is_resizable",
                                                "is_visible",
                                                "maximize",
                                                "minimize",
                                                "monitor_from_point",
                                                "outer_position",
                                                "outer_size",
                                                "primary_monitor",
                                                "request_user_attention",
                                                "scale_factor",
                                                "scene_identifier",
                                                "set_always_on_bottom",
                                                "set_always_on_top",
                                                "set_background_color",
                                                "set_badge_count",
                                                "set_badge_label",
                                                "set_closable",
                                                "set_content_protected",
                                                "set_cursor_grab",
                                                "set_cursor_icon",
                                                "set_cursor_position",
                                                "set_cursor_visible",
                                                "set_decorations",
                                                "set_effects",
                                                "set_enabled",
                                                "set_focus",
                                                "set_focusable",
                                                "set_fullscreen",
                                                "set_icon",
                                                "set_ignore_cursor_events",
                                                "set_max_size",
                                                "set_maximizable",
                                                "set_min_size",
                                                "set_minimizable",
                                                "set_overlay_icon",
                                                "set_position",
                                                "set_progress_bar",
                                                "set_resizable",
                                                "set_shadow",
                                                "set_simple_fullscreen",
                                                "set_size",
                                                "set_size_constraints",
                                                "set_skip_taskbar",
                                                "set_theme",
                                                "set_title",
                                                "set_title_bar_style",
                                                "set_visible_on_all_workspaces",
                                                "show",
                                                "start_dragging",
                                                "start_resize_dragging",
                                                "theme",
                                                "title",
                                                "toggle_maximize",
                                                "unmaximize",
                                                "unminimize"};
// The one command here has no default set beside it, so its permission has to be named outright:
// "decorum:allow-show-snap-overlay".
constexpr std::string_view decorum_commands[] = {"show_snap_overlay"};
// Asking and confirming have no command of their own here; their permissions stand in `extras` and
// act on "message".
constexpr std::string_view dialog_commands[] = {"message", "open", "save"};
constexpr std::string_view opener_commands[] = {"open_path", "open_url", "reveal_item_in_dir"};
constexpr std::string_view shell_commands[] = {"execute", "kill", "open", "spawn", "stdin_write"};
constexpr std::string_view updater_commands[] = {"check", "download", "download_and_install",
                                                 "install"};
constexpr std::string_view window_state_commands[] = {"filename", "restore_state",
                                                      "save_window_state"};

// Default sets, members in their stored order.
constexpr std::string_view core_defaults[] = {
    "core:path:default",      "core:event:default", "core:window:default",
    "core:webview:default",   "core:app:default",   "core:image:default",
    "core:resources:default", "core:menu:default",  "core:tray:default"};
// A member has to be an identifier that the commands or `extras` of the same manifest give, or a
// full name with its manifest. One that matches neither adds nothing to the catalogue, and
// expanding the default set then fails with "not found".
constexpr std::string_view app_defaults[] = {"allow-version",
                                             "allow-name",
                                             "allow-ui-framework-version",
                                             "allow-identifier",
                                             "allow-bundle-type",
                                             "allow-register-listener",
                                             "allow-remove-listener",
                                             "allow-supports-multiple-windows"};
// The order differs from that of the commands, and it shows: expand_into returns permissions in
// the order of the members, so "core:event:default" gives listen, unlisten, emit, emit-to.
constexpr std::string_view event_defaults[] = {"allow-listen", "allow-unlisten", "allow-emit",
                                               "allow-emit-to"};
constexpr std::string_view image_defaults[] = {"allow-new", "allow-from-bytes", "allow-from-path",
                                               "allow-rgba", "allow-size"};
constexpr std::string_view menu_defaults[] = {"allow-new",
                                              "allow-append",
                                              "allow-prepend",
                                              "allow-insert",
                                              "allow-remove",
                                              "allow-remove-at",
                                              "allow-items",
                                              "allow-get",
                                              "allow-popup",
                                              "allow-create-default",
                                              "allow-set-as-app-menu",
                                              "allow-set-as-window-menu",
                                              "allow-text",
                                              "allow-set-text",
                                              "allow-is-enabled",
                                              "allow-set-enabled",
                                              "allow-set-accelerator",
                                              "allow-set-as-windows-menu-for-nsapp",
                                              "allow-set-as-help-menu-for-nsapp",
                                              "allow-is-checked",
                                              "allow-set-checked",
                                              "allow-set-icon"};
constexpr std::string_view path_defaults[] = {
    "allow-resolve-directory", "allow-resolve", "allow-normalize", "allow-join",
    "allow-dirname",           "allow-extname", "allow-basename",  "allow-is-absolute"};
constexpr std::string_view resources_defaults[] = {"allow-close"};
constexpr std::string_view tray_defaults[] = {"allow-new",
                                              "allow-get-by-id",
                                              "allow-remove-by-id",
                                              "allow-set-icon",
                                              "allow-set-menu",
                                              "allow-set-tooltip",
                                              "allow-set-title",
                                              "allow-set-visible",
                                              "allow-set-temp-dir-path",
                                              "allow-set-icon-as-template",
                                              "allow-set-icon-with-as-template",
                                              "allow-set-show-menu-on-left-click"};
constexpr std::string_view webview_defaults[] = {"allow-get-all-webviews", "allow-webview-position",
                                                 "allow-webview-size",
                                                 "allow-internal-toggle-devtools"};
constexpr std::string_view window_defaults[] = {
    "allow-get-all-windows",    "allow-scale-factor",
    "allow-inner-position",     "allow-outer-position",
    "allow-inner-size",         "allow-outer-size",
    "allow-is-fullscreen",      "allow-is-minimized",
    "allow-is-maximized",       "allow-is-focused",
    "allow-is-decorated",       "allow-is-resizable",
    "allow-is-maximizable",     "allow-is-minimizable",
    "allow-is-closable",        "allow-is-visible",
    "allow-is-enabled",         "allow-title",
    "allow-current-monitor",    "allow-primary-monitor",
    "allow-monitor-from-point", "allow-available-monitors",
    "allow-cursor-position",    "allow-theme",
    "allow-is-always-on-top",   "allow-activity-name",
    "allow-scene-identifier",   "allow-internal-toggle-maximize"};
constexpr std::string_view dialog_defaults[] = {"allow-message", "allow-save", "allow-open"};
// "allow-open-path" is left out, so opening paths has to be granted by name. "allow-default-urls"
// comes from `extras` and carries a scope, not a command.
constexpr std::string_view opener_defaults[] = {"allow-open-url", "allow-reveal-item-in-dir",
                                                "allow-default-urls"};
// Only "open" is in the default set; execute, kill, spawn and stdin_write each need a grant of
// their own.
constexpr std::string_view shell_defaults[] = {"allow-open"};
constexpr std::string_view updater_defaults[] = {"allow-check", "allow-download", "allow-install",
                                                 "allow-download-and-install"};
constexpr std::string_view window_state_defaults[] = {"allow-filename", "allow-restore-state",
                                                      "allow-save-window-state"};

// The static source of one manifest. The spans view the arrays above, which live for the whole
// run, so nothing is copied until a manifest is made from them.
struct ManifestData {
  std::string_view key;
  Names commands;
  // Kept apart from `defaults` because an empty span could also mean a default set without
  // members, while expand_into reports a missing set as an error.
  bool has_default;
  Names defaults;
};

// Reached keeps its two arrays by place in this table, so their sizes follow it when a row is
// added. "core" has no commands, only a default set, and the members of that set are full names
// leading into the other "core:" manifests.
const ManifestData manifests[] = {
    {"core", {}, true, core_defaults},
    {"core:app", app_commands, true, app_defaults},
    {"core:event", event_commands, true, event_defaults},
    {"core:image", image_commands, true, image_defaults},
    {"core:menu", menu_commands, true, menu_defaults},
    {"core:path", path_commands, true, path_defaults},
    {"core:resources", resources_commands, true, resources_defaults},
    {"core:tray", tray_commands, true, tray_defaults},
    {"core:webview", webview_commands, true, webview_defaults},
    {"core:window", window_commands, true, window_defaults},
    {"decorum", decorum_commands, false, {}},
    {"dialog", dialog_commands, true, dialog_defaults},
    {"opener", opener_commands, true, opener_defaults},
    {"shell", shell_commands, true, shell_defaults},
    {"updater", updater_commands, true, updater_defaults},
    {"window-state", window_state_commands, true, window_state_defaults},
};

// The permissions outside the naming rule: ask and confirm dialogs are message dialogs
// with other buttons, and the opener's default links are a scope without a command.
struct ExtraPermission {
  std::string_view key;
  std::string_view identifier;
  std::string_view allows;  // empty: none
  std::string_view denies;
  // Whether the permission gets `default_urls` as its allowed scope values.
  bool default_urls;
};

// For example, "dialog:allow-ask" allows the command "message". By the naming rule it would need a
// command "ask", which the dialog's table does not have.
const ExtraPermission extras[] = {
    {"dialog", "allow-ask", "message", "", false},
    {"dialog", "allow-confirm", "message", "", false},
    {"dialog", "deny-ask", "", "message", false},
    {"dialog", "deny-confirm", "", "message", false},
    {"opener", "allow-default-urls", "", "", true},
};

// The same four patterns that build_plugin_scope_table_for_testing lists for "opener".
constexpr std::string_view default_urls[] = {"mailto:*", "tel:*", "http://*", "https://*"};

// "{prefix}{command}" with "_" written "-".
std::string identifier_of(std::string_view prefix, std::string_view command) {
  std::string out;
  out.reserve(prefix.size() + command.size());
  out.append(prefix).append(command);
  // Starts after the prefix, so only the command's part is rewritten: "allow-" and "open_url" give
  // "allow-open-url". With an empty prefix the result is the command's bare permission name, which
  // command_named compares with.
  std::replace(out.begin() + static_cast<std::ptrdiff_t>(prefix.size()), out.end(), '_', '-');
  return out;
}

std::vector<std::string> texts(Names names) { return {names.begin(), names.end()}; }

// The permission of `identifier`, made in place. The commands of a namespace are listed in
// ascending order and "_" and "-" both sort before every letter, so its "allow-" and its
// "deny-" permissions each come in order: each is put at the end of the map, or at its place
// when it is not.
Permission& add(PermissionManifest& m, std::string identifier) {
  auto& permissions = m.permissions;
  // The end is the right hint when the last key sorts before the new one, and spares a search.
  // Otherwise, as when "allow-default-urls" arrives after the "deny-" permissions of the opener,
  // the place is looked up.
  auto at = permissions.end();
  if (!permissions.empty() && !(std::prev(at)->first < identifier))
    at = permissions.lower_bound(identifier);
  // The key is copied from `identifier`, not moved, since the text is still needed for
  // p.identifier below. When the key is already present nothing is inserted and the existing
  // permission comes back with its commands, so a caller that appends a command must not ask for
  // the same identifier twice.
  Permission& p = permissions
                      .emplace_hint(at, std::piecewise_construct, std::forward_as_tuple(identifier),
                                    std::forward_as_tuple())
                      ->second;
  p.identifier = std::move(identifier);
  return p;
}

// The permission outside the naming rule, made in `m`.
void add_extra(PermissionManifest& m, const ExtraPermission& e) {
  Permission& p = add(m, std::string(e.identifier));
  // An empty text stands for no command and leaves the list as it was. The lists are assigned
  // here, not appended to.
  if (!e.allows.empty()) p.allowed_commands = {std::string(e.allows)};
  if (!e.denies.empty()) p.denied_commands = {std::string(e.denies)};
  if (e.default_urls) {
    std::vector<json::Value> allow;
    // Each pattern becomes a map such as {"url": "tel:*"}, the shape that the opener's scope
    // conversion reads.
    for (std::string_view url : default_urls) {
      json::Object o;
      o.set("url", json::Value(url));
      allow.emplace_back(std::move(o));
    }
    p.scope_allow = std::move(allow);
  }
}

// The manifest of `key` with its default set and no permission yet, made the first time.
PermissionManifest& manifest_in(PermissionCatalogue& catalogue, const ManifestData& data) {
  // Looks the key up as a view first, so a string is built only when the manifest has to be made.
  auto at = catalogue.find(data.key);
  if (at != catalogue.end()) return at->second;
  PermissionManifest& m = catalogue[std::string(data.key)];
  // Without a default set the field stays empty, which lets expand_into tell "has no default set"
  // from an unknown permission.
  if (data.has_default) m.default_set = PermissionSet{"default", "", texts(data.defaults)};
  return m;
}

// The command whose permission, after `prefix`, is `rest` ("set-focus" for "set_focus"), by a
// binary search: the commands are in ascending order, and so are their permission names.
std::optional<std::string_view> command_named(Names commands, std::string_view rest) {
  // Reads "_" as "-" on both sides, so the stored command and the permission's spelling compare
  // directly, without building a string at each step of the search.
  auto kebab_before = [](std::string_view command, std::string_view name) {
    return std::lexicographical_compare(
        command.begin(), command.end(), name.begin(), name.end(),
        [](char a, char b) { return (a == '_' ? '-' : a) < (b == '_' ? '-' : b); });
  };
  auto at = std::lower_bound(commands.begin(), commands.end(), rest, kebab_before);
  // The search gives only the first command not before `rest`, so equality still has to be tested.
  // It is tested against the written form: "open-url" lands on "open_url" and matches, while
  // "open_url" lands on the same command but is refused, because its permission name is
  // "open-url".
  if (at == commands.end() || identifier_of("", *at) != rest) return std::nullopt;
  return *at;
}

// What names reach of the whole catalogue, made as they are followed: each permission
// named, and each default set named with its members followed down, in the manifests that
// hold them.
struct Reached {
  PermissionCatalogue catalogue;
  std::array<PermissionManifest*, std::size(manifests)> made{};  // by place in `manifests`
  std::array<bool, std::size(manifests)> followed{};             // default sets followed

  // "key:identifier"; a name of no manifest reaches nothing.
  void name(std::string_view full) {
    // The last colon is the divider, because manifest keys contain colons themselves:
    // "core:window:allow-close" is "allow-close" in "core:window".
    const auto colon = full.rfind(':');
    if (colon == std::string_view::npos) return;
    const std::string_view key = full.substr(0, colon);
    for (std::size_t i = 0; i < std::size(manifests); ++i)
      if (manifests[i].key == key) return identifier(i, full.substr(colon + 1));
  }

  // An identifier of the manifest at `i`.
  void identifier(std::size_t i, std::string_view id) {
    const ManifestData& data = manifests[i];
    // The manifest is made before the identifier is known to exist. A misspelt permission
    // therefore leaves its manifest in the catalogue, and expanding it reports "not found" instead
    // of "no manifest".
    if (!made[i]) made[i] = &manifest_in(catalogue, data);
    PermissionManifest& m = *made[i];
    if (id == "default") {
      // Marked before the members are followed, so a default set that led back to itself would end
      // here, and one named several times is walked once.
      if (std::exchange(followed[i], true)) return;
      // A member with a colon is a full name and may lie in another manifest: "core:default" leads
      // through "core:path:default" to the default set of "core:path". One without a colon belongs
      // to the manifest at hand.
      for (std::string_view member : data.defaults) {
        if (member.find(':') != std::string_view::npos)
          name(member);
        else
          identifier(i, member);
      }
      return;
    }
    // A permission reached twice, by name and through a default set, must be made once: add()
    // would return the existing one, and its command would be appended again.
    if (m.permissions.find(id) != m.permissions.end()) return;
    // Looked up before the naming rule, which finds no command for these identifiers and would
    // leave them out.
    for (const ExtraPermission& e : extras)
      if (e.key == data.key && e.identifier == id) return add_extra(m, e);
    // The two prefixes exclude each other, so the first that fits decides and the function
    // returns, whether or not a command was found. An identifier with neither prefix reaches
    // nothing.
    for (auto [prefix, allows] : {std::pair{std::string_view("allow-"), true},
                                  std::pair{std::string_view("deny-"), false}}) {
      if (!id.starts_with(prefix)) continue;
      // Searches only the part after the prefix: "allow-set-focus" is looked up as "set-focus" and
      // the permission receives the stored command "set_focus". An unknown command makes no
      // permission.
      if (auto command = command_named(data.commands, id.substr(prefix.size()))) {
        Permission& p = add(m, std::string(id));
        (allows ? p.allowed_commands : p.denied_commands).emplace_back(*command);
      }
      return;
    }
  }
};

}  // namespace

// Makes the catalogue in full. The opener, for example, ends with seven permissions: an "allow-"
// and a "deny-" one for each of its three commands, and "allow-default-urls" from `extras`.
PermissionCatalogue build_permission_catalogue_for_testing() {
  PermissionCatalogue catalogue;
  for (const ManifestData& data : manifests) {
    PermissionManifest& m = manifest_in(catalogue, data);
    // The "allow-" permissions are all made before the "deny-" ones, so each identifier sorts
    // after the last and add() can append it. A single loop over both would alternate between them
    // and fall back to a search.
    for (std::string_view command : data.commands)
      add(m, identifier_of("allow-", command)).allowed_commands.emplace_back(command);
    for (std::string_view command : data.commands)
      add(m, identifier_of("deny-", command)).denied_commands.emplace_back(command);
  }
  // Runs after the loop, when the manifests of "dialog" and "opener" exist with their default
  // sets. The subscript finds them; for a key without a row in `manifests` it would create an
  // empty manifest.
  for (const ExtraPermission& e : extras) add_extra(catalogue[std::string(e.key)], e);
  return catalogue;
}

// Makes only what `names` reach, so the result serves to expand those names and not others. Names
// that match nothing are passed over without an error; expand_permission is where they are
// reported.
PermissionCatalogue build_permission_catalogue_for(std::span<const std::string_view> names) {
  Reached reached;
  for (std::string_view name : names) reached.name(name);
  // The move has to be written out: `catalogue` is a member of a local object, which a plain
  // return would copy.
  return std::move(reached.catalogue);
}

// Strips the five characters of "core:", so "core:window" becomes "window", while "core" and
// "window-state" stay as they are. The result views the argument's text and must not outlive it.
std::string_view plugin_name(std::string_view manifest_key) {
  if (manifest_key.starts_with("core:")) manifest_key.remove_prefix(5);
  return manifest_key;
}

std::string command_name_for_testing(std::string_view manifest_key, std::string_view command) {
  const std::string_view plugin = plugin_name(manifest_key);
  std::string name;
  // The 8 covers the seven characters of "plugin:" and the "|".
  name.reserve(8 + plugin.size() + command.size());
  // The command keeps its underscores, unlike in a permission's identifier: "core:window" and
  // "set_focus" give "plugin:window|set_focus".
  name.append("plugin:").append(plugin).append("|").append(command);
  return name;
}

namespace {

// Sets being expanded, innermost last; a set that reaches itself again is refused. Each name
// lives in a caller of the expansion that pushed it, which pops it before returning.
using Trail = std::vector<std::string_view>;

// Appends the permissions behind `name` to `out`, depth first and in member order. Nothing removes
// duplicates, so a permission reached by two ways appears twice. The first failure ends the whole
// expansion, leaving `out` partly filled and `trail` not unwound; both belong to
// expand_permission.
Status expand_into(const PermissionCatalogue& catalogue, std::string_view name, Trail& trail,
                   std::vector<ResolvedPermission>& out) {
  auto colon = name.rfind(':');
  if (colon == std::string_view::npos) return fail("permission `{}` names no manifest", name);
  std::string_view key = name.substr(0, colon);
  std::string_view id = name.substr(colon + 1);
  auto m = catalogue.find(key);
  if (m == catalogue.end()) return fail("permission `{}`: no manifest `{}`", name, key);
  const PermissionSet* set = nullptr;
  // "default" is tested first, so a permission or a set stored under that identifier would not be
  // reached.
  if (id == "default") {
    if (!m->second.default_set) return fail("permission `{}`: `{}` has no default set", name, key);
    set = &*m->second.default_set;
  } else if (auto p = m->second.permissions.find(id); p != m->second.permissions.end()) {
    // Stores the address of the catalogue's own permission, so the result is usable only while the
    // catalogue lives and keeps that entry.
    out.push_back({std::string(key), &p->second});
    return {};
  } else if (auto s = m->second.permission_sets.find(id); s != m->second.permission_sets.end()) {
    set = &s->second;
  } else {
    return fail("permission `{}` not found", name);
  }
  // Only the sets still open are in the trail. Two sibling sets may both contain a third, because
  // it is popped before the second one is walked; a set met again inside itself is refused, where
  // the recursion would otherwise not end.
  if (std::find(trail.begin(), trail.end(), name) != trail.end())
    return fail("permission set `{}` contains itself", name);
  trail.push_back(name);
  for (const std::string& member : set->members) {
    // A bare member is completed with the key of its own manifest: "allow-emit" in "core:event"
    // becomes "core:event:allow-emit". The string has to live through the call below, since the
    // trail may hold a view of it.
    std::string full = member.find(':') == std::string::npos
                           ? std::string(key).append(":").append(member)
                           : member;
    if (auto st = expand_into(catalogue, full, trail, out); !st) return st;
  }
  trail.pop_back();
  return {};
}

}  // namespace

// Expands one name with a fresh trail. A single permission gives one entry; "opener:default" gives
// three, in the stored order: "allow-open-url", "allow-reveal-item-in-dir", "allow-default-urls".
Result<std::vector<ResolvedPermission>> expand_permission(const PermissionCatalogue& catalogue,
                                                          std::string_view name) {
  std::vector<ResolvedPermission> out;
  Trail trail;
  UBO_TRY(expand_into(catalogue, name, trail, out));
  return out;
}

}  // namespace ubo::manifest
