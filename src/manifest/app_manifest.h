// The launcher's compiled-in application record: identity and version, the main window
// declared in advance, security, build and packaging settings, the updater's settings,
// the package information and the default window icon.
//
// build_app_manifest() puts it together from literals of the build (the update host and
// public key are build options) and reads no file. read_window_config_for_testing() is the reader
// of window declarations in their JSON form; a field a declaration leaves out keeps the default
// written beside it in WindowConfig.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "base/json.h"
#include "base/result.h"
#include "base/semver.h"
#include "base/url.h"
#include "manifest/asset_store.h"

namespace ubo::manifest {

// ---------------------------------------------------------------------------------------
// Window declarations

enum class Theme { light, dark };                                 // "light", "dark"
enum class TitleBarStyle { visible, transparent, overlay };       // as named
enum class BackgroundThrottling { disabled, suspend, throttle };  // as named
enum class ScrollBarStyle { standard, fluent_overlay };           // "default", "fluentOverlay"

// The page a window shows: a page of the application (a path served from the embedded
// front end) or any URL.
struct WindowUrl {
  enum class Kind { app, external };
  Kind kind = Kind::app;
  std::string value = "index.html";  // the page path, or the URL's text
  bool operator==(const WindowUrl&) const = default;
};

// Keeps the window inside the monitor's work area, less this margin.
struct OverflowMargin {
  double width = 0;
  double height = 0;
  bool operator==(const OverflowMargin&) const = default;
};
// true/false, or a margin (which implies true).
using PreventOverflow = std::variant<bool, OverflowMargin>;

struct Color {
  std::uint8_t red = 0;
  std::uint8_t green = 0;
  std::uint8_t blue = 0;
  std::uint8_t alpha = 255;
  bool operator==(const Color&) const = default;
};

struct LogicalPosition {
  double x = 0;
  double y = 0;
  bool operator==(const LogicalPosition&) const = default;
};

struct WindowEffects {
  std::vector<std::string> effects;
  std::optional<std::string> state;
  std::optional<double> radius;
  std::optional<Color> color;
  bool operator==(const WindowEffects&) const = default;
};

// The title a declaration without one gets.
inline constexpr std::string_view default_window_title = "Application";

// One window declaration; sizes and positions are logical pixels. Its JSON keys are the
// camelCase forms of the member names; most multi-word keys have a kebab-case form too.
struct WindowConfig {
  std::string label;  // required
  bool create = true;
  WindowUrl url;
  std::optional<std::string> user_agent;
  bool drag_drop_enabled = true;
  bool center = false;
  std::optional<double> x;
  std::optional<double> y;
  double width = 800;
  double height = 600;
  std::optional<double> min_width;
  std::optional<double> min_height;
  std::optional<double> max_width;
  std::optional<double> max_height;
  std::optional<PreventOverflow> prevent_overflow;
  bool resizable = true;
  bool maximizable = true;
  bool minimizable = true;
  bool closable = true;
  std::string title = std::string(default_window_title);
  bool fullscreen = false;
  bool focus = true;
  bool focusable = true;
  bool transparent = false;
  bool maximized = false;
  bool visible = true;
  bool decorations = true;
  bool always_on_bottom = false;
  bool always_on_top = false;
  bool visible_on_all_workspaces = false;
  bool content_protected = false;
  bool skip_taskbar = false;
  std::optional<std::string> window_classname;
  std::optional<Theme> theme;  // none: follows the system
  TitleBarStyle title_bar_style = TitleBarStyle::visible;
  std::optional<LogicalPosition> traffic_light_position;
  bool hidden_title = false;
  bool accept_first_mouse = false;
  std::optional<std::string> tabbing_identifier;
  std::optional<std::string> additional_browser_args;
  bool shadow = true;
  std::optional<WindowEffects> window_effects;
  bool incognito = false;
  std::optional<std::string> parent;  // a window label
  std::optional<base::Url> proxy_url;
  bool zoom_hotkeys_enabled = false;
  bool browser_extensions_enabled = false;
  // false: application pages are served under the "http" form of the custom scheme.
  bool use_https_scheme = false;
  std::optional<bool> devtools;
  std::optional<Color> background_color;
  std::optional<BackgroundThrottling> background_throttling;
  bool javascript_disabled = false;
  bool allow_link_preview = true;
  bool disable_input_accessory_view = false;
  std::optional<std::string> data_directory;
  std::optional<std::array<std::uint8_t, 16>> data_store_identifier;
  ScrollBarStyle scroll_bar_style = ScrollBarStyle::standard;
  std::optional<std::string> activity_name;
  std::optional<std::string> created_by_activity_name;
  std::optional<std::string> requested_by_scene_identifier;
  bool general_autofill_enabled = true;

  bool operator==(const WindowConfig&) const = default;
};

// Reads a declaration from a JSON object: a missing `label`, an unknown key (the message
// lists every accepted key), a field given twice under any of its keys and a value of the
// wrong kind are refused with the JSON reader's texts.
Result<WindowConfig> read_window_config_for_testing(const json::Value& value);

// ---------------------------------------------------------------------------------------
// The record

struct Identity {
  std::string product_name;
  std::string main_binary_name;
  std::string version;
  std::string identifier;  // also the name of the app data folder
};

struct AssetProtocol {
  // Whether the pages have the protocol at all; the launcher installs it only when set.
  bool enable = false;
  std::vector<std::string> allow;  // path patterns; "$APPDATA" is the app data directory
  std::vector<std::string> deny;
};

// How pages reach the back end. Plain: they call it directly, with no isolating frame.
enum class PagePattern { plain };

struct SecurityConfig {
  std::optional<std::string> csp;
  std::optional<std::string> dev_csp;
  bool freeze_prototype = false;
  bool exempt_assets_from_csp_rewrite = false;
  AssetProtocol asset_protocol;
  PagePattern pattern = PagePattern::plain;
  // Empty: the permission groups apply as they stand.
  std::vector<std::string> capabilities;
  std::vector<std::pair<std::string, std::string>> headers;
};

struct AppSwitches {
  bool global_api_scripts = true;
  bool macos_private_api = false;
  bool gtk_app_id = false;
};

struct BuildConfig {
  // In a development build the main window's page comes from here instead of the
  // embedded front end.
  base::Url dev_url;
  // Relative to the folder of the build configuration; compiled into the asset store.
  std::string frontend_dist;
};

// Platform installer sections are left to the framework's defaults.
struct PackagingConfig {
  std::vector<std::string> icons;
  std::string license_file;
  // Source-tree paths; at run time each stands beside the launcher under its base name.
  std::vector<std::string> external_bins;
};

// No tray icon is declared: the tray icon is made in code from the default window icon.
struct AppConfig {
  Identity identity;
  std::vector<WindowConfig> windows;
  SecurityConfig security;
  AppSwitches app;
  BuildConfig build;
  PackagingConfig bundle;
  json::Value plugins;  // an object: plugin name -> its settings
};

struct AppPackageInfo {
  std::string name;
  base::SemVer version;
  std::string authors;
  std::string description;
  std::string package_name;
};

// RGBA, 8 bits per channel, rows top to bottom; the pixels live in read-only data.
struct WindowIcon {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::span<const std::uint8_t> rgba;
};

// The application has no icon of its own beyond the default window icon.
struct AppManifest {
  AppConfig config;
  AppPackageInfo package;
  WindowIcon default_window_icon;
  // The framework's asset provider: the embedded front end every window's page comes from.
  std::shared_ptr<const AssetStore> assets;
};

// The launcher's own version text, as the record's identity carries it; needs no record.
std::string_view app_version();
// The launcher's identifier, the name of its app data folder; needs no record.
std::string_view app_identifier();

// The build options of the updates: the update server's host (UBO_UPDATE_HOST) and the
// base64 of the minisign public-key file that packages and manifests are checked against
// (UBO_UPDATE_PUBKEY).
std::string_view update_host();
std::string_view update_pubkey_base64();

// Fails only when the development URL or the version text does not parse. The record takes
// the store over as its asset provider.
Result<AppManifest> build_app_manifest(AssetStore assets = {});

}  // namespace ubo::manifest
