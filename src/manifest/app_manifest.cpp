/*
 * Builds the launcher's compiled-in application record and defines how its window declarations are
 * read from and written to JSON. The codecs in ubo::json handle single values such as choices,
 * colours, byte arrays and URLs. The json_record() tables tie keys to struct members and lean on
 * those codecs for each member's value. build_app_manifest() does not pass through the JSON
 * reader: it fills the structs directly from the constants near the top, the game table and the
 * icon drawn at compile time. Its two parsing steps, for the development URL and the version,
 * return early with an error.
 */
#include "manifest/app_manifest.h"

#include <fmt/format.h>

#include <array>
#include <cstddef>
#include <limits>
#include <string>
#include <string_view>

#include "base/json_record.h"
#include "base/semver.h"
#include "base/text.h"
#include "base/url.h"
#include "manifest/games.h"

#ifndef UBO_UPDATE_HOST
#error "UBO_UPDATE_HOST must be defined by the build (CMake cache variable of the same name)"
#endif
#ifndef UBO_UPDATE_PUBKEY
#error "UBO_UPDATE_PUBKEY must be defined by the build (CMake cache variable of the same name)"
#endif

namespace ubo::manifest {
namespace {

// The default window icon: a rounded blue square with a white "U", drawn at compile
// time. Coordinates are in half pixels so that pixel centres are whole numbers.
constexpr std::array<std::uint8_t, 32 * 32 * 4> draw_default_icon() {
  // Zero-filled, so a pixel the loop skips stays fully transparent (alpha 0) and the corners
  // outside the rounded square need no writing.
  std::array<std::uint8_t, 32 * 32 * 4> px{};
  for (int y = 0; y < 32; ++y) {
    for (int x = 0; x < 32; ++x) {
      // The centre of pixel x lies at x + 0.5, which doubled is 2x + 1. Centres therefore run over
      // the odd numbers 1 to 63, and every pixel length below is doubled as well.
      const int cx = 2 * x + 1;
      const int cy = 2 * y + 1;
      // Rounded square from 1 px to 31 px with corners of radius 6 px.
      const int qx = cx < 14 ? 14 - cx : (cx > 50 ? cx - 50 : 0);
      const int qy = cy < 14 ? 14 - cy : (cy > 50 ? cy - 50 : 0);
      // qx and qy measure how far the centre lies beyond the corner circles' centres (14 and 50),
      // and are 0 along the straight edges. 144 is 12 squared, the 6 px radius in half pixels. In
      // row 1 (qy = 11), pixel 4 has qx = 5 and 25 + 121 = 146, so it is outside; pixel 5 has qx =
      // 3 and 9 + 121 = 130, so it is inside.
      const bool inside = cx > 2 && cx < 62 && cy > 2 && cy < 62 && qx * qx + qy * qy <= 144;
      if (!inside) continue;
      // The "U": two bars of 4 px and a half ring of radius 3 px to 7 px around (16, 20).
      const bool bar = cy >= 14 && cy < 40 && ((cx > 18 && cx < 26) || (cx > 38 && cx < 46));
      // The ring's centre is (32, 40) in half pixels. Its radii 6 and 14 appear squared below as
      // 36 and 196. They line up with the bars: 32 - 14 = 18 and 32 - 6 = 26 are the left bar's
      // edges, so moving the bars means changing the radii too.
      const int dx = cx - 32;
      const int dy = cy - 40;
      const int d2 = dx * dx + dy * dy;
      const bool bowl = cy >= 40 && d2 >= 36 && d2 <= 196;
      // Four bytes per pixel, rows from the top, in the order red, green, blue, alpha that
      // WindowIcon::rgba promises.
      std::uint8_t* p = &px[static_cast<std::size_t>((y * 32 + x) * 4)];
      if (bar || bowl) {
        p[0] = 255;
        p[1] = 255;
        p[2] = 255;
      } else {
        // Top to bottom from deep blue to sky blue.
        p[0] = static_cast<std::uint8_t>(0x2F + (0x56 - 0x2F) * y / 31);
        p[1] = static_cast<std::uint8_t>(0x80 + (0xCC - 0x80) * y / 31);
        p[2] = static_cast<std::uint8_t>(0xED + (0xF2 - 0xED) * y / 31);
      }
      p[3] = 255;
    }
  }
  return px;
}

// Has static storage, which the manifest's WindowIcon relies on: it keeps a span over these bytes
// and not a copy.
constexpr auto default_icon_rgba = draw_default_icon();

// Feeds app_version(), the identity and the package version, so these agree. It must stay a valid
// semantic version: it is parsed at run time, and a text that does not parse makes
// build_app_manifest() fail rather than the build.
constexpr std::string_view app_version_text = "1.3.34";
// Also names the app data folder, so a changed value makes the launcher look for its data in a
// different folder.
constexpr std::string_view app_identifier_text = "com.ubo.launcher";
// Joined by the preprocessor's literal concatenation, so UBO_UPDATE_HOST has to be a quoted string
// literal holding the host without a scheme or a trailing slash.
constexpr std::string_view update_endpoint = "https://" UBO_UPDATE_HOST "/update.json";
constexpr std::string_view update_pubkey = UBO_UPDATE_PUBKEY;

}  // namespace

}  // namespace ubo::manifest

// ---------------------------------------------------------------------------------------
// Codecs of the declaration's own value kinds.

namespace ubo::json {
namespace {

using manifest::BackgroundThrottling;
using manifest::Color;
using manifest::ScrollBarStyle;
using manifest::Theme;
using manifest::TitleBarStyle;

// Left undefined on purpose of the lookup: an enum without its own specialisation does not compile
// in ChoiceCodec. Each specialisation gives the type's name for error texts and its JSON names,
// whose positions must equal the enumerators' values.
template <class E>
struct Choices;

template <>
struct Choices<Theme> {
  static constexpr std::string_view name = "Theme";
  static constexpr std::array<std::string_view, 2> names = {"light", "dark"};
};
template <>
struct Choices<TitleBarStyle> {
  static constexpr std::string_view name = "TitleBarStyle";
  static constexpr std::array<std::string_view, 3> names = {"visible", "transparent", "overlay"};
};
template <>
struct Choices<BackgroundThrottling> {
  static constexpr std::string_view name = "BackgroundThrottling";
  static constexpr std::array<std::string_view, 3> names = {"disabled", "suspend", "throttle"};
};
// The JSON name "default" stands for ScrollBarStyle::standard, since `default` is a C++ keyword
// and cannot name an enumerator.
template <>
struct Choices<ScrollBarStyle> {
  static constexpr std::string_view name = "ScrollBarStyle";
  static constexpr std::array<std::string_view, 2> names = {"default", "fluentOverlay"};
};

// A choice is written as its name; the enumerators are in the order of the names.
template <class E>
struct ChoiceCodec {
  static std::string expected() { return fmt::format("enum {}", Choices<E>::name); }
  // Compares names exactly, case included, and casts the matching index to the enum. `out` is left
  // alone on failure.
  static Status read(Source& src, E& out) {
    UBO_ASSIGN_OR_RETURN(auto shape, src.peek());
    if (shape != Shape::string) return type_error(src, expected());
    std::string text;
    if (auto st = src.read_string(text); !st) return st;
    std::string names;
    for (std::size_t i = 0; i < Choices<E>::names.size(); ++i) {
      if (Choices<E>::names[i] == text) {
        out = static_cast<E>(i);
        return {};
      }
      // The list for the error text grows as names are ruled out, so it is complete exactly when
      // nothing matched. For a Theme of "blue" the message ends in "expected one of `light`,
      // `dark`".
      names += fmt::format("{}`{}`", i == 0 ? "" : ", ", Choices<E>::names[i]);
    }
    return src.error(fmt::format("unknown variant `{}`, expected one of {}", text, names));
  }
  // Indexes the names directly with the enumerator's value, so `v` must be one of the declared
  // enumerators.
  static void write(Writer& w, E v) { w.string(Choices<E>::names[static_cast<std::size_t>(v)]); }
};

// Reads an array of bytes, keeping at most out.size() of them; `count` is the array's
// whole length, for the caller to judge.
template <std::size_t N>
Status read_byte_array(Source& src, std::string_view expected, std::array<std::uint8_t, N>& out,
                       std::size_t& count) {
  // Elements of `out` beyond the array's end keep what the caller put there, which Codec<Color>
  // uses for its default alpha. A failure part way leaves the earlier elements overwritten.
  UBO_ASSIGN_OR_RETURN(auto shape, src.peek());
  if (shape != Shape::array) return type_error(src, expected);
  if (auto st = src.begin_array(); !st) return st;
  count = 0;
  for (;;) {
    UBO_ASSIGN_OR_RETURN(auto more, src.next_element());
    if (!more) return {};
    if (count < N) {
      // Elements past N are consumed without being checked as bytes, yet still counted. The caller
      // can then report the true length: five elements for a colour give "invalid length 5",
      // whatever the fifth one is.
      if (auto st = read_u8(src, out[count]); !st) return st;
    } else if (auto st = src.skip_value(); !st) {
      return st;
    }
    ++count;
  }
}

void write_bytes(Writer& w, std::span<const std::uint8_t> bytes) {
  w.begin_array();
  for (auto b : bytes) w.unsigned_integer(b);
  w.end_array();
}

}  // namespace

// These explicit specialisations have to be declared before anything instantiates Codec for the
// same enum, so they stand ahead of the records that use them.
template <>
struct Codec<Theme> : ChoiceCodec<Theme> {};
template <>
struct Codec<TitleBarStyle> : ChoiceCodec<TitleBarStyle> {};
template <>
struct Codec<BackgroundThrottling> : ChoiceCodec<BackgroundThrottling> {};
template <>
struct Codec<ScrollBarStyle> : ChoiceCodec<ScrollBarStyle> {};

// [r, g, b], [r, g, b, a] or "#rrggbb", "#rrggbbaa"; alpha 255 when left out.
template <>
struct Codec<Color> {
  static std::string expected() {
    return "a colour: an array of 3 or 4 bytes, \"#rrggbb\" or \"#rrggbbaa\"";
  }
  static Status read(Source& src, Color& out) {
    UBO_ASSIGN_OR_RETURN(auto shape, src.peek());
    if (shape == Shape::string) {
      std::string text;
      if (auto st = src.read_string(text); !st) return st;
      return from_hex(src, text, out);
    }
    // Alpha is preset to 255, so [10, 20, 30] comes out as 10, 20, 30, 255. Shapes other than
    // string and array are refused inside read_byte_array() with this codec's expected() text.
    std::array<std::uint8_t, 4> bytes{0, 0, 0, 255};
    std::size_t count = 0;
    if (auto st = read_byte_array(src, expected(), bytes, count); !st) return st;
    if (count < 3 || count > 4)
      return src.error(fmt::format("invalid length {}, expected {}", count, expected()));
    out = Color{bytes[0], bytes[1], bytes[2], bytes[3]};
    return {};
  }
  static void write(Writer& w, const Color& c) {
    // Written as four numbers whichever form was read: "#102030" comes back as [16, 32, 48, 255].
    const std::array<std::uint8_t, 4> bytes{c.red, c.green, c.blue, c.alpha};
    write_bytes(w, bytes);
  }

 private:
  static Status from_hex(Source& src, const std::string& text, Color& out) {
    std::array<std::uint8_t, 4> bytes{0, 0, 0, 255};
    // The length check comes first and guarantees whole digit pairs after the "#", so text[i + 1]
    // below stays in range.
    bool ok = (text.size() == 7 || text.size() == 9) && text[0] == '#';
    for (std::size_t i = 1; ok && i < text.size(); i += 2) {
      int hi = base::hex_digit_value(text[i]);
      int lo = base::hex_digit_value(text[i + 1]);
      ok = hi >= 0 && lo >= 0;
      // i takes the values 1, 3, 5 and, with alpha, 7, which i / 2 maps to bytes 0 to 3. "#ff8000"
      // gives 255, 128, 0 and keeps the preset alpha 255. A bad digit clears `ok`, which ends the
      // loop.
      if (ok) bytes[i / 2] = static_cast<std::uint8_t>(hi * 16 + lo);
    }
    if (!ok)
      return src.error(
          fmt::format("invalid value: {}, expected {}", describe(Value(text)), expected()));
    out = Color{bytes[0], bytes[1], bytes[2], bytes[3]};
    return {};
  }
};

template <>
struct Codec<std::array<std::uint8_t, 16>> {
  static std::string expected() { return "an array of 16 bytes"; }
  // Reads straight into `out`, so an array of the wrong length is refused after `out` has already
  // taken its first bytes. Callers should use the value only on success.
  static Status read(Source& src, std::array<std::uint8_t, 16>& out) {
    std::size_t count = 0;
    if (auto st = read_byte_array(src, expected(), out, count); !st) return st;
    if (count != out.size())
      return src.error(fmt::format("invalid length {}, expected {}", count, expected()));
    return {};
  }
  static void write(Writer& w, const std::array<std::uint8_t, 16>& v) { write_bytes(w, v); }
};

template <>
struct Codec<base::Url> {
  static std::string expected() { return "a URL"; }
  static Status read(Source& src, base::Url& out) {
    std::string text;
    if (auto st = Codec<std::string>::read(src, text); !st) return st;
    // The parser's own reason is appended to the error, after a description of the refused text.
    auto url = base::parse_url(text);
    if (!url)
      return src.error(
          fmt::format("invalid value: {}, expected a URL: {}", describe(Value(text)), url.error()));
    out = std::move(*url);
    return {};
  }
  static void write(Writer& w, const base::Url& v) { w.string(v.text); }
};

// A text that reads as a URL is a URL; any other text is the path of an application page.
template <>
struct Codec<manifest::WindowUrl> {
  static std::string expected() { return "a string"; }
  static Status read(Source& src, manifest::WindowUrl& out) {
    std::string text;
    if (auto st = Codec<std::string>::read(src, text); !st) return st;
    // The parse only decides the kind; its result is dropped and the text kept as given, so a
    // string is not refused for its content. write() puts out the text alone, which means the kind
    // is worked out again on the next read.
    out.kind = base::parse_url(text) ? manifest::WindowUrl::Kind::external
                                     : manifest::WindowUrl::Kind::app;
    out.value = std::move(text);
    return {};
  }
  static void write(Writer& w, const manifest::WindowUrl& v) { w.string(v.value); }
};

}  // namespace ubo::json

// ---------------------------------------------------------------------------------------
// Records.

namespace ubo::manifest {

// Declared ahead of their definitions so that codecs between here and there can refer to these
// records. The unnamed pointer parameter is not read; its type selects the overload.
const json::Record<OverflowMargin>& json_record(const OverflowMargin*);
const json::Record<LogicalPosition>& json_record(const LogicalPosition*);
const json::Record<WindowEffects>& json_record(const WindowEffects*);
const json::Record<WindowConfig>& json_record(const WindowConfig*);

}  // namespace ubo::manifest

namespace ubo::json {

// A flag, or a margin (an object or its array form).
template <>
struct Codec<manifest::PreventOverflow> {
  static std::string expected() { return "a boolean or struct OverflowMargin"; }
  static Status read(Source& src, manifest::PreventOverflow& out) {
    // The shape is peeked, not consumed, so the bool reader or the margin's record codec still
    // sees the whole value. An explicit false is stored as a bool and stays distinct from a
    // missing key, which leaves the surrounding optional empty.
    UBO_ASSIGN_OR_RETURN(auto shape, src.peek());
    if (shape == Shape::boolean) {
      bool flag = false;
      if (auto st = src.read_bool(flag); !st) return st;
      out = flag;
      return {};
    }
    if (shape != Shape::object && shape != Shape::array) return type_error(src, expected());
    manifest::OverflowMargin margin;
    if (auto st = Codec<manifest::OverflowMargin>::read(src, margin); !st) return st;
    out = margin;
    return {};
  }
  static void write(Writer& w, const manifest::PreventOverflow& v) {
    if (const bool* flag = std::get_if<bool>(&v))
      w.boolean(*flag);
    else
      Codec<manifest::OverflowMargin>::write(w, std::get<manifest::OverflowMargin>(v));
  }
};

}  // namespace ubo::json

namespace ubo::manifest {

using json::Absent;

// The record is built by the lambda on the first call and kept in a function-local static, whose
// initialisation C++ makes thread-safe. The returned reference therefore stays valid for later
// calls. The other json_record() functions follow the same pattern.
const json::Record<OverflowMargin>& json_record(const OverflowMargin*) {
  static const auto r = [] {
    json::Record<OverflowMargin> r("OverflowMargin");
    // Both sides must be given; the zero defaults in the struct serve margins made in code.
    r.required("width", &OverflowMargin::width).required("height", &OverflowMargin::height);
    return r;
  }();
  return r;
}

const json::Record<LogicalPosition>& json_record(const LogicalPosition*) {
  static const auto r = [] {
    json::Record<LogicalPosition> r("LogicalPosition");
    r.required("x", &LogicalPosition::x).required("y", &LogicalPosition::y);
    return r;
  }();
  return r;
}

const json::Record<WindowEffects>& json_record(const WindowEffects*) {
  static const auto r = [] {
    json::Record<WindowEffects> r("WindowEffects");
    // Only the list of effects is mandatory; state, radius and colour stay empty optionals when
    // left out.
    r.required("effects", &WindowEffects::effects)
        .optional("state", &WindowEffects::state, Absent::omit)
        .optional("radius", &WindowEffects::radius, Absent::omit)
        .optional("color", &WindowEffects::color, Absent::omit);
    return r;
  }();
  return r;
}

const json::Record<WindowConfig>& json_record(const WindowConfig*) {
  static const auto r = [] {
    using W = WindowConfig;
    json::Record<W> r("WindowConfig");
    // Each alias() belongs to the field named just before it, so a new field must not be put
    // between a field and its aliases. defaulted() keeps the member's initialiser from
    // WindowConfig when the key is missing, while optional() leaves it empty. Because of
    // deny_unknown() at the end, a member added to the struct but not listed here has its key
    // refused. object_only() rules out the array form that a margin accepts.
    r.required("label", &W::label)
        .defaulted("create", &W::create)
        .defaulted("url", &W::url)
        .optional("userAgent", &W::user_agent, Absent::omit)
        .alias("user-agent")
        .defaulted("dragDropEnabled", &W::drag_drop_enabled)
        .alias("drag-drop-enabled")
        .defaulted("center", &W::center)
        .optional("x", &W::x, Absent::omit)
        .optional("y", &W::y, Absent::omit)
        .defaulted("width", &W::width)
        .defaulted("height", &W::height)
        .optional("minWidth", &W::min_width, Absent::omit)
        .alias("min-width")
        .optional("minHeight", &W::min_height, Absent::omit)
        .alias("min-height")
        .optional("maxWidth", &W::max_width, Absent::omit)
        .alias("max-width")
        .optional("maxHeight", &W::max_height, Absent::omit)
        .alias("max-height")
        .optional("preventOverflow", &W::prevent_overflow, Absent::omit)
        .alias("prevent-overflow")
        .defaulted("resizable", &W::resizable)
        .defaulted("maximizable", &W::maximizable)
        .defaulted("minimizable", &W::minimizable)
        .defaulted("closable", &W::closable)
        .defaulted("title", &W::title)
        .defaulted("fullscreen", &W::fullscreen)
        .defaulted("focus", &W::focus)
        .defaulted("focusable", &W::focusable)
        .defaulted("transparent", &W::transparent)
        .defaulted("maximized", &W::maximized)
        .defaulted("visible", &W::visible)
        .defaulted("decorations", &W::decorations)
        .defaulted("alwaysOnBottom", &W::always_on_bottom)
        .alias("always-on-bottom")
        .defaulted("alwaysOnTop", &W::always_on_top)
        .alias("always-on-top")
        .defaulted("visibleOnAllWorkspaces", &W::visible_on_all_workspaces)
        .alias("visible-on-all-workspaces")
        .defaulted("contentProtected", &W::content_protected)
        .alias("content-protected")
        .defaulted("skipTaskbar", &W::skip_taskbar)
        .alias("skip-taskbar")
        .optional("windowClassname", &W::window_classname, Absent::omit)
        .optional("theme", &W::theme, Absent::omit)
        .defaulted("titleBarStyle", &W::title_bar_style)
        .alias("title-bar-style")
        .optional("trafficLightPosition", &W::traffic_light_position, Absent::omit)
        .alias("traffic-light-position")
        .defaulted("hiddenTitle", &W::hidden_title)
        .alias("hidden-title")
        .defaulted("acceptFirstMouse", &W::accept_first_mouse)
        .alias("accept-first-mouse")
        .optional("tabbingIdentifier", &W::tabbing_identifier, Absent::omit)
        .alias("tabbing-identifier")
        .optional("additionalBrowserArgs", &W::additional_browser_args, Absent::omit)
        .alias("additional-browser-args")
        .defaulted("shadow", &W::shadow)
        .optional("windowEffects", &W::window_effects, Absent::omit)
        .alias("window-effects")
        .defaulted("incognito", &W::incognito)
        .optional("parent", &W::parent, Absent::omit)
        .optional("proxyUrl", &W::proxy_url, Absent::omit)
        .alias("proxy-url")
        .defaulted("zoomHotkeysEnabled", &W::zoom_hotkeys_enabled)
        .alias("zoom-hotkeys-enabled")
        .defaulted("browserExtensionsEnabled", &W::browser_extensions_enabled)
        .alias("browser-extensions-enabled")
        .defaulted("useHttpsScheme", &W::use_https_scheme)
        .alias("use-https-scheme")
        .optional("devtools", &W::devtools, Absent::omit)
        .optional("backgroundColor", &W::background_color, Absent::omit)
        .alias("background-color")
        .optional("backgroundThrottling", &W::background_throttling, Absent::omit)
        .alias("background-throttling")
        .defaulted("javascriptDisabled", &W::javascript_disabled)
        .alias("javascript-disabled")
        .defaulted("allowLinkPreview", &W::allow_link_preview)
        .alias("allow-link-preview")
        .defaulted("disableInputAccessoryView", &W::disable_input_accessory_view)
        .alias("disable-input-accessory-view")
        .alias("disable_input_accessory_view")
        .optional("dataDirectory", &W::data_directory, Absent::omit)
        .alias("data-directory")
        .optional("dataStoreIdentifier", &W::data_store_identifier, Absent::omit)
        .alias("data-store-identifier")
        .defaulted("scrollBarStyle", &W::scroll_bar_style)
        .alias("scroll-bar-style")
        .optional("activityName", &W::activity_name, Absent::omit)
        .alias("activity-name")
        .optional("createdByActivityName", &W::created_by_activity_name, Absent::omit)
        .alias("created-by-activity-name")
        .optional("requestedBySceneIdentifier", &W::requested_by_scene_identifier, Absent::omit)
        .alias("requested-by-scene-identifier")
        .defaulted("generalAutofillEnabled", &W::general_autofill_enabled)
        .alias("general-autofill-enabled")
        .object_only()
        .deny_unknown();
    return r;
  }();
  return r;
}

// Decodes through the WindowConfig record above, so key names, aliases and defaults are those of
// that table. The launcher's own main window is not read this way.
Result<WindowConfig> read_window_config_for_testing(const json::Value& value) {
  return json::decode_value<WindowConfig>(value);
}

// This and the next three accessors return views of string literals, valid for the whole run and
// usable before a manifest has been built.
std::string_view app_version() { return app_version_text; }

std::string_view app_identifier() { return app_identifier_text; }

std::string_view update_host() { return UBO_UPDATE_HOST; }

std::string_view update_pubkey_base64() { return update_pubkey; }

// Fills the record section by section and returns it by value. Members not mentioned here keep the
// initialisers from the header, for example an empty `csp` and `deny`.
Result<AppManifest> build_app_manifest(AssetStore assets) {
  AppManifest m;
  AppConfig& c = m.config;

  c.identity.product_name = "UBO";
  c.identity.main_binary_name = "UBO";
  c.identity.version = std::string(app_version_text);
  c.identity.identifier = std::string(app_identifier_text);

  // Just the settings that differ from WindowConfig's defaults are given, so a changed default
  // there also changes this window. x and y stay unset, and `center` decides the position.
  WindowConfig main;
  main.label = "main";
  main.title = "UBO";
  main.width = 1280;
  main.height = 1000;
  main.min_width = 900;
  main.min_height = 600;
  main.center = true;
  main.decorations = false;  // the main page draws its own title bar
  main.hidden_title = true;
  // `main` is moved from here, so further settings belong above this line.
  c.windows.push_back(std::move(main));

  // The main page shows the background images through the protocol.
  c.security.asset_protocol.enable = true;
  // `enable` and `allow` work as a pair: the protocol is installed only when enabled, and the
  // pattern names the one folder under the app data directory that is listed for it.
  c.security.asset_protocol.allow = {"$APPDATA/appearance_bg/*"};

  // Parsed in every build, not just development ones, so a malformed literal here makes the whole
  // manifest fail.
  auto dev_url = base::parse_url("http://localhost:1420/");
  if (!dev_url) return fail("development URL: {}", dev_url.error());
  c.build.dev_url = std::move(*dev_url);
  c.build.frontend_dist = "../dist";

  c.bundle.icons = {"icons/32x32.png", "icons/128x128.png", "icons/128x128@2x.png",
                    "icons/icon.icns", "icons/icon.ico"};
  c.bundle.license_file = "installer/license.txt";
  // Each bundled row of the game table adds "sidecar/" plus its server name, so a new bundled game
  // needs no change here. The core sidecar is no game and is added separately after the loop.
  for (const GameRow& game : game_table)
    if (game.bundled) c.bundle.external_bins.push_back(fmt::format("sidecar/{}", game.server));
  c.bundle.external_bins.push_back("sidecar/ubo-core");

  // Assembled from the inside out, as each object is moved into its parent and must be complete by
  // then. The result is {"updater": {"endpoints": [...], "pubkey": ..., "windows": {"installMode":
  // "passive"}}}.
  json::Object install;
  install.set("installMode", "passive");
  json::Object updater;
  updater.set("endpoints", json::Array{json::Value(update_endpoint)});
  updater.set("pubkey", json::Value(update_pubkey));
  updater.set("windows", std::move(install));
  json::Object plugins;
  plugins.set("updater", std::move(updater));
  c.plugins = std::move(plugins);

  // Returns the parse error to the caller if the version text is malformed; otherwise the package
  // carries the same version as the identity, in parsed form.
  UBO_ASSIGN_OR_RETURN(auto version, base::parse_semver(app_version_text));
  m.package.name = "UBO";
  m.package.version = std::move(version);
  m.package.authors = "UBO Studios";
  m.package.description = "UBO desktop launcher";
  m.package.package_name = "ubo";

  // The width and height must match the drawn array: 32 * 32 * 4 = 4096 bytes. The span refers to
  // the static pixels, so copying the manifest does not copy them.
  m.default_window_icon = WindowIcon{32, 32, default_icon_rgba};
  // Held through a shared pointer to const, so copies of the manifest share one store and cannot
  // change it through this pointer.
  m.assets = std::make_shared<const AssetStore>(assets);
  return m;
}

}  // namespace ubo::manifest
