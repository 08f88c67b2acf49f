/*
 * Checks how window declarations written as JSON are read, and what the built application manifest
 * holds. Window tests pass their text through read, which parses it and hands the value to the
 * manifest reader; they then compare fields, the whole record or the exact error text. A
 * declaration with nothing but a label serves as the baseline, so a key that changes a field it
 * should not touch shows up as an unequal record. The manifest tests build the complete record
 * through manifest() and compare it with literal values. The main window test joins the two paths
 * by holding the built window against a declaration that it reads and then adjusts.
 */
#include "manifest/app_manifest.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/base64.h"
#include "base/json.h"

namespace ubo::manifest {
namespace {

using W = WindowConfig;

// Joins two stages in one result: text that is not valid JSON returns the parser's error, and a
// value that the reader refuses returns the reader's. A typing slip in a test's JSON therefore
// appears as an unexpected error text and not as a crash.
Result<WindowConfig> read(std::string_view text) {
  auto value = json::parse(text);
  if (!value) return std::move(value).take_error();
  return read_window_config_for_testing(*value);
}

// Gives the record that the other tests compare against. It returns a value, so it cannot use the
// ASSERT macros, which need a void function; on failure it records the error and hands back a
// default-constructed config so that the calling test can go on.
WindowConfig bare() {
  auto w = read(R"({"label":"w"})");
  EXPECT_TRUE(w.ok()) << w.error();
  return w.ok() ? *w : WindowConfig{};
}

// One declaration that must be refused, with the complete error text. The text is compared for
// equality, so any change to the wording of a message has to be made here too.
struct Refusal {
  std::string json;
  std::string error;
};

// The ASSERT leaves this helper at the first declaration that is accepted, because error() is read
// right after it. The remaining cases of that list are then skipped, while the calling test itself
// carries on. The trace adds the JSON to the failure message, since the line number is the same
// for all cases.
void expect_refusals(const std::vector<Refusal>& cases) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    auto got = read(c.json);
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error(), c.error);
  }
}

// ---------------------------------------------------------------------------------------
// Window declarations

TEST(WindowConfigReader, LabelOnlyTakesTheDefaults) {
  const WindowConfig w = bare();
  EXPECT_EQ(w.label, "w");
  EXPECT_TRUE(w.create);
  // A left-out url is read as a page of the application itself, not as an external address;
  // StructuredValues covers both kinds.
  EXPECT_EQ(w.url.kind, WindowUrl::Kind::app);
  EXPECT_EQ(w.url.value, "index.html");
  EXPECT_TRUE(w.decorations);
  EXPECT_TRUE(w.resizable);
  EXPECT_TRUE(w.visible);
  EXPECT_TRUE(w.focus);
  EXPECT_EQ(w.width, 800);
  EXPECT_EQ(w.height, 600);
  // Compared with the named constant, so a new default title needs no change in this test.
  EXPECT_EQ(w.title, default_window_title);
  EXPECT_FALSE(w.center);
  // Optional fields stay empty when they are not declared. That keeps "not given" apart from a
  // declared zero or false, for example an x of 0.
  EXPECT_FALSE(w.min_width.has_value());
  EXPECT_FALSE(w.max_width.has_value());
  EXPECT_FALSE(w.x.has_value());
  EXPECT_FALSE(w.theme.has_value());
  EXPECT_FALSE(w.prevent_overflow.has_value());
  EXPECT_FALSE(w.background_color.has_value());
  EXPECT_FALSE(w.devtools.has_value());
  EXPECT_EQ(w.title_bar_style, TitleBarStyle::visible);
  EXPECT_EQ(w.scroll_bar_style, ScrollBarStyle::standard);
  EXPECT_TRUE(w.general_autofill_enabled);
}

// Every flag, under each of its keys, sets exactly its own field.
TEST(WindowConfigReader, FlagsByEveryKeyForm) {
  // One row per flag: the accepted spellings, a pointer to the field they set, and the value the
  // field has when the key is left out.
  struct Flag {
    std::vector<std::string> keys;
    // A pointer to member lets one loop read and write a different field for each row.
    bool W::*member;
    bool left_out;
  };
  // A new flag needs a row here with all its spellings. The first spelling also names the row in
  // failure messages, so the list of keys must not be empty.
  const std::vector<Flag> flags = {
      {{"create"}, &W::create, true},
      {{"dragDropEnabled", "drag-drop-enabled"}, &W::drag_drop_enabled, true},
      {{"center"}, &W::center, false},
      {{"resizable"}, &W::resizable, true},
      {{"maximizable"}, &W::maximizable, true},
      {{"minimizable"}, &W::minimizable, true},
      {{"closable"}, &W::closable, true},
      {{"fullscreen"}, &W::fullscreen, false},
      {{"focus"}, &W::focus, true},
      {{"focusable"}, &W::focusable, true},
      {{"transparent"}, &W::transparent, false},
      {{"maximized"}, &W::maximized, false},
      {{"visible"}, &W::visible, true},
      {{"decorations"}, &W::decorations, true},
      {{"alwaysOnBottom", "always-on-bottom"}, &W::always_on_bottom, false},
      {{"alwaysOnTop", "always-on-top"}, &W::always_on_top, false},
      {{"visibleOnAllWorkspaces", "visible-on-all-workspaces"},
       &W::visible_on_all_workspaces,
       false},
      {{"contentProtected", "content-protected"}, &W::content_protected, false},
      {{"skipTaskbar", "skip-taskbar"}, &W::skip_taskbar, false},
      {{"hiddenTitle", "hidden-title"}, &W::hidden_title, false},
      {{"acceptFirstMouse", "accept-first-mouse"}, &W::accept_first_mouse, false},
      {{"shadow"}, &W::shadow, true},
      {{"incognito"}, &W::incognito, false},
      {{"zoomHotkeysEnabled", "zoom-hotkeys-enabled"}, &W::zoom_hotkeys_enabled, false},
      {{"browserExtensionsEnabled", "browser-extensions-enabled"},
       &W::browser_extensions_enabled,
       false},
      {{"useHttpsScheme", "use-https-scheme"}, &W::use_https_scheme, false},
      {{"javascriptDisabled", "javascript-disabled"}, &W::javascript_disabled, false},
      {{"allowLinkPreview", "allow-link-preview"}, &W::allow_link_preview, true},
      {{"disableInputAccessoryView", "disable-input-accessory-view",
        "disable_input_accessory_view"},
       &W::disable_input_accessory_view,
       false},
      {{"generalAutofillEnabled", "general-autofill-enabled"}, &W::general_autofill_enabled, true},
  };
  const WindowConfig base = bare();
  for (const auto& f : flags) {
    // The default is checked first because the loop below writes its opposite. If left_out were
    // wrong, the written value would equal the real default, and a key that the reader ignored
    // would still pass.
    EXPECT_EQ(base.*f.member, f.left_out) << f.keys[0];
    for (const auto& key : f.keys) {
      SCOPED_TRACE(key);
      // Doubled braces come out as single ones, and a bool is formatted as true or false, which
      // are JSON literals. For create, whose default is true, the text becomes
      // {"label":"w","create":false}.
      auto got = read(fmt::format(R"({{"label":"w","{}":{}}})", key, !f.left_out));
      ASSERT_TRUE(got.ok()) << got.error();
      EXPECT_EQ((*got).*f.member, !f.left_out);
      (*got).*f.member = f.left_out;
      // With the flag put back to its default, the whole record has to equal the bare one. A key
      // that also changed a second field would fail here.
      EXPECT_EQ(*got, base);
    }
  }
}

// Uses the same method as the flag test, for optional fields: set one by each spelling, check it,
// empty it again and compare the whole record with the baseline. The fields that do not fit these
// two tables are checked at the end.
TEST(WindowConfigReader, TextsAndNumbersByEveryKeyForm) {
  struct Text {
    std::vector<std::string> keys;
    std::optional<std::string> W::*member;
  };
  // Most of these texts have a camelCase and a kebab-case key, but windowClassname and parent have
  // one spelling each. The value "v" is not checked for meaning, so even a data directory or a
  // parent label takes it.
  const std::vector<Text> texts = {
      {{"userAgent", "user-agent"}, &W::user_agent},
      {{"windowClassname"}, &W::window_classname},
      {{"tabbingIdentifier", "tabbing-identifier"}, &W::tabbing_identifier},
      {{"additionalBrowserArgs", "additional-browser-args"}, &W::additional_browser_args},
      {{"parent"}, &W::parent},
      {{"dataDirectory", "data-directory"}, &W::data_directory},
      {{"activityName", "activity-name"}, &W::activity_name},
      {{"createdByActivityName", "created-by-activity-name"}, &W::created_by_activity_name},
      {{"requestedBySceneIdentifier", "requested-by-scene-identifier"},
       &W::requested_by_scene_identifier},
  };
  struct Number {
    std::vector<std::string> keys;
    std::optional<double> W::*member;
  };
  // width and height are missing from this table because they are plain numbers with defaults, not
  // optionals, and so could not be emptied by reset().
  const std::vector<Number> numbers = {
      {{"x"}, &W::x},
      {{"y"}, &W::y},
      {{"minWidth", "min-width"}, &W::min_width},
      {{"minHeight", "min-height"}, &W::min_height},
      {{"maxWidth", "max-width"}, &W::max_width},
      {{"maxHeight", "max-height"}, &W::max_height},
  };
  const WindowConfig base = bare();
  for (const auto& t : texts) {
    for (const auto& key : t.keys) {
      SCOPED_TRACE(key);
      auto got = read(fmt::format(R"({{"label":"w","{}":"v"}})", key));
      ASSERT_TRUE(got.ok()) << got.error();
      EXPECT_EQ((*got).*t.member, "v");
      ((*got).*t.member).reset();
      EXPECT_EQ(*got, base);
      // null is the same as leaving the key out.
      auto null = read(fmt::format(R"({{"label":"w","{}":null}})", key));
      ASSERT_TRUE(null.ok()) << null.error();
      // Equality with the baseline shows that null leaves the optional empty; an empty string in
      // its place would make the records differ.
      EXPECT_EQ(*null, base);
    }
  }
  for (const auto& n : numbers) {
    for (const auto& key : n.keys) {
      SCOPED_TRACE(key);
      // The number is negative and has a fraction, so a reader that dropped the sign or rounded
      // would be caught, and so would one that applied a lower limit to sizes. -12.5 has an exact
      // binary form, which makes the equality check below exact.
      auto got = read(fmt::format(R"({{"label":"w","{}":-12.5}})", key));
      ASSERT_TRUE(got.ok()) << got.error();
      EXPECT_EQ((*got).*n.member, -12.5);
      ((*got).*n.member).reset();
      EXPECT_EQ(*got, base);
    }
  }
  // These fields have another shape than the tables above: two plain numbers, a plain text and an
  // optional flag. The width is written as the integer 1 to show that whole numbers are accepted
  // where a floating point value is kept.
  auto sized = read(R"({"label":"w","width":1,"height":2.5,"title":"T","devtools":false})");
  ASSERT_TRUE(sized.ok()) << sized.error();
  EXPECT_EQ(sized->width, 1);
  EXPECT_EQ(sized->height, 2.5);
  EXPECT_EQ(sized->title, "T");
  // An empty optional does not equal false, so this line proves both that a value was set and
  // which one it is.
  EXPECT_EQ(sized->devtools, false);
}

// Both spellings write to the same field, so giving both in one declaration is an error and not a
// case of the last one winning.
TEST(WindowConfigReader, TwoFormsOfOneKeyAreADuplicate) {
  auto kebab = read(R"({"label":"w","min-width":640})");
  auto camel = read(R"({"label":"w","minWidth":640})");
  ASSERT_TRUE(kebab.ok()) << kebab.error();
  ASSERT_TRUE(camel.ok()) << camel.error();
  EXPECT_EQ(kebab->min_width, 640);
  EXPECT_EQ(*kebab, *camel);
  // The message names the camelCase key whichever spelling came first, and it makes no difference
  // whether the two values agree (640 and 640) or not (true and false). In the third case neither
  // spelling is the camelCase one, and the message still uses that name.
  expect_refusals({
      {R"({"label":"w","min-width":640,"minWidth":640})", "duplicate field `minWidth`"},
      {R"({"label":"w","alwaysOnTop":true,"always-on-top":false})",
       "duplicate field `alwaysOnTop`"},
      {R"({"label":"w","disable_input_accessory_view":true,"disable-input-accessory-view":true})",
       "duplicate field `disableInputAccessoryView`"},
      {R"({"label":"w","disableInputAccessoryView":true,"disable_input_accessory_view":true})",
       "duplicate field `disableInputAccessoryView`"},
  });
}

// The error for an unknown key lists the accepted ones, and this test compares that list as one
// text. The order below therefore matters as much as the content: a new field has to be added here
// at the place where the reader lists it, with its spellings side by side.
TEST(WindowConfigReader, UnknownKeysNameEveryAcceptedKey) {
  const std::vector<std::string> forms = {"label",
                                          "create",
                                          "url",
                                          "userAgent",
                                          "user-agent",
                                          "dragDropEnabled",
                                          "drag-drop-enabled",
                                          "center",
                                          "x",
                                          "y",
                                          "width",
                                          "height",
                                          "minWidth",
                                          "min-width",
                                          "minHeight",
                                          "min-height",
                                          "maxWidth",
                                          "max-width",
                                          "maxHeight",
                                          "max-height",
                                          "preventOverflow",
                                          "prevent-overflow",
                                          "resizable",
                                          "maximizable",
                                          "minimizable",
                                          "closable",
                                          "title",
                                          "fullscreen",
                                          "focus",
                                          "focusable",
                                          "transparent",
                                          "maximized",
                                          "visible",
                                          "decorations",
                                          "alwaysOnBottom",
                                          "always-on-bottom",
                                          "alwaysOnTop",
                                          "always-on-top",
                                          "visibleOnAllWorkspaces",
                                          "visible-on-all-workspaces",
                                          "contentProtected",
                                          "content-protected",
                                          "skipTaskbar",
                                          "skip-taskbar",
                                          "windowClassname",
                                          "theme",
                                          "titleBarStyle",
                                          "title-bar-style",
                                          "trafficLightPosition",
                                          "traffic-light-position",
                                          "hiddenTitle",
                                          "hidden-title",
                                          "acceptFirstMouse",
                                          "accept-first-mouse",
                                          "tabbingIdentifier",
                                          "tabbing-identifier",
                                          "additionalBrowserArgs",
                                          "additional-browser-args",
                                          "shadow",
                                          "windowEffects",
                                          "window-effects",
                                          "incognito",
                                          "parent",
                                          "proxyUrl",
                                          "proxy-url",
                                          "zoomHotkeysEnabled",
                                          "zoom-hotkeys-enabled",
                                          "browserExtensionsEnabled",
                                          "browser-extensions-enabled",
                                          "useHttpsScheme",
                                          "use-https-scheme",
                                          "devtools",
                                          "backgroundColor",
                                          "background-color",
                                          "backgroundThrottling",
                                          "background-throttling",
                                          "javascriptDisabled",
                                          "javascript-disabled",
                                          "allowLinkPreview",
                                          "allow-link-preview",
                                          "disableInputAccessoryView",
                                          "disable-input-accessory-view",
                                          "disable_input_accessory_view",
                                          "dataDirectory",
                                          "data-directory",
                                          "dataStoreIdentifier",
                                          "data-store-identifier",
                                          "scrollBarStyle",
                                          "scroll-bar-style",
                                          "activityName",
                                          "activity-name",
                                          "createdByActivityName",
                                          "created-by-activity-name",
                                          "requestedBySceneIdentifier",
                                          "requested-by-scene-identifier",
                                          "generalAutofillEnabled",
                                          "general-autofill-enabled"};
  // 61 fields, 35 kebab-case forms and one more spelling.
  ASSERT_EQ(forms.size(), 97u);
  std::string listed;
  // Builds the list as the message prints it, with a comma before each name but the first:
  // `label`, `create`, `url` and so on.
  for (const auto& f : forms) listed += (listed.empty() ? "`" : ", `") + f + "`";

  // One-word keys and windowClassname have one form only; other spellings are unknown.
  for (const std::string key : {"colour", "window-classname", "Label", "min_width", "Width",
                                "focused", "dragDropEnabled "}) {
    // Keys are matched letter for letter. "Label" and "Width" fail on their capital,
    // "dragDropEnabled " on its trailing blank, and "min_width" because the underscore spelling is
    // accepted for one field alone, disable_input_accessory_view.
    SCOPED_TRACE(key);
    auto got = read(fmt::format(R"({{"label":"w","{}":1}})", key));
    ASSERT_FALSE(got.ok());
    // The key is printed as it was written, including the trailing blank in the last case.
    EXPECT_EQ(got.error(), fmt::format("unknown field `{}`, expected one of {}", key, listed));
  }
  // Refused even when the declaration has no label.
  auto unlabelled = read(R"({"size":1})");
  ASSERT_FALSE(unlabelled.ok());
  // The unknown key is reported before the missing label. If the label were checked first, this
  // text would be "missing field `label`".
  EXPECT_EQ(unlabelled.error(), "unknown field `size`, expected one of " + listed);
}

// Covers the refusals that do not depend on one field's own rules: no label, a value of the wrong
// kind, an incomplete nested structure and a declaration that is no object at all.
TEST(WindowConfigReader, RefusesMissingLabelAndWrongKinds) {
  // Null is refused here for label, height and visible, although the optional texts accept it: a
  // field that must hold a value cannot be emptied that way. A label of null also counts as a
  // wrong kind, not as a missing field. The array ["w"] shows that a window cannot be given as a
  // list of values in field order.
  expect_refusals({
      {R"({})", "missing field `label`"},
      {R"({"title":"t","width":5})", "missing field `label`"},
      {R"({"label":null})", "invalid type: null, expected a string"},
      {R"({"label":5})", "invalid type: integer `5`, expected a string"},
      {R"({"label":"w","width":"x"})", "invalid type: string \"x\", expected f64"},
      {R"({"label":"w","height":null})", "invalid type: null, expected f64"},
      {R"({"label":"w","minWidth":true})", "invalid type: boolean `true`, expected f64"},
      {R"({"label":"w","visible":null})", "invalid type: null, expected a boolean"},
      {R"({"label":"w","center":1})", "invalid type: integer `1`, expected a boolean"},
      {R"({"label":"w","devtools":"yes"})", "invalid type: string \"yes\", expected a boolean"},
      {R"({"label":"w","title":[]})", "invalid type: sequence, expected a string"},
      {R"({"label":"w","url":{}})", "invalid type: map, expected a string"},
      {R"({"label":"w","parent":1})", "invalid type: integer `1`, expected a string"},
      {R"({"label":"w","trafficLightPosition":{"x":1}})", "missing field `y`"},
      {R"({"label":"w","windowEffects":{}})", "missing field `effects`"},
      {R"({"label":"w","windowEffects":{"effects":[1]}})",
       "invalid type: integer `1`, expected a string"},
      {R"({"label":"w","proxyUrl":"proxy"})",
       "invalid value: string \"proxy\", expected a URL: relative URL without a base"},
      {"5", "invalid type: integer `5`, expected struct WindowConfig"},
      {R"(["w"])", "invalid type: sequence, expected struct WindowConfig"},
      {"null", "invalid type: null, expected struct WindowConfig"},
  });
}

// Each choice is read from a fixed set of words, and the refusals at the end pin the words that
// the message offers.
TEST(WindowConfigReader, Choices) {
  // The json member holds a single key and value without braces. Members that a row leaves out
  // stand for the defaults, so a row that names a theme also expects the other three choices to be
  // untouched.
  struct Case {
    std::string json;
    std::optional<Theme> theme;
    TitleBarStyle title_bar = TitleBarStyle::visible;
    std::optional<BackgroundThrottling> throttling;
    ScrollBarStyle scroll_bar = ScrollBarStyle::standard;
  };
  // The word in the JSON and the enumerator can differ: "default" gives ScrollBarStyle::standard,
  // and "fluentOverlay" gives fluent_overlay. The theme may be null, which leaves it empty.
  const std::vector<Case> cases = {
      {R"("theme":"light")", Theme::light},
      {R"("theme":"dark")", Theme::dark},
      {R"("theme":null)", std::nullopt},
      {R"("titleBarStyle":"visible")", std::nullopt, TitleBarStyle::visible},
      {R"("titleBarStyle":"transparent")", std::nullopt, TitleBarStyle::transparent},
      {R"("title-bar-style":"overlay")", std::nullopt, TitleBarStyle::overlay},
      {R"("backgroundThrottling":"disabled")", std::nullopt, TitleBarStyle::visible,
       BackgroundThrottling::disabled},
      {R"("background-throttling":"suspend")", std::nullopt, TitleBarStyle::visible,
       BackgroundThrottling::suspend},
      {R"("backgroundThrottling":"throttle")", std::nullopt, TitleBarStyle::visible,
       BackgroundThrottling::throttle},
      {R"("scrollBarStyle":"default")", std::nullopt, TitleBarStyle::visible, std::nullopt,
       ScrollBarStyle::standard},
      {R"("scroll-bar-style":"fluentOverlay")", std::nullopt, TitleBarStyle::visible, std::nullopt,
       ScrollBarStyle::fluent_overlay},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    // Puts the pair behind the label; the first row becomes {"label":"w","theme":"light"}.
    auto got = read(R"({"label":"w",)" + c.json + "}");
    ASSERT_TRUE(got.ok()) << got.error();
    EXPECT_EQ(got->theme, c.theme);
    EXPECT_EQ(got->title_bar_style, c.title_bar);
    EXPECT_EQ(got->background_throttling, c.throttling);
    EXPECT_EQ(got->scroll_bar_style, c.scroll_bar);
  }
  // Words are compared exactly, so "Dark" is unknown and an empty text does not mean the default.
  // The choice between camelCase and kebab-case holds for keys but not for values, which is why
  // "fluent-overlay" fails. Null is refused for the title bar style, which has a default instead
  // of an empty state.
  expect_refusals({
      {R"({"label":"w","theme":"Dark"})",
       "unknown variant `Dark`, expected one of `light`, `dark`"},
      {R"({"label":"w","theme":""})", "unknown variant ``, expected one of `light`, `dark`"},
      {R"({"label":"w","titleBarStyle":"hidden"})",
       "unknown variant `hidden`, expected one of `visible`, `transparent`, `overlay`"},
      {R"({"label":"w","backgroundThrottling":"none"})",
       "unknown variant `none`, expected one of `disabled`, `suspend`, `throttle`"},
      {R"({"label":"w","scrollBarStyle":"fluent-overlay"})",
       "unknown variant `fluent-overlay`, expected one of `default`, `fluentOverlay`"},
      {R"({"label":"w","theme":1})", "invalid type: integer `1`, expected enum Theme"},
      {R"({"label":"w","titleBarStyle":null})", "invalid type: null, expected enum TitleBarStyle"},
      {R"({"label":"w","scrollBarStyle":["default"]})",
       "invalid type: sequence, expected enum ScrollBarStyle"},
  });
}

// A colour can be an array of three or four numbers or a hexadecimal text with six or eight
// digits. The forms without an alpha part become fully opaque.
TEST(WindowConfigReader, BackgroundColourForms) {
  struct Case {
    std::string json;
    Color color;
  };
  // Three parts get an alpha of 255, four keep their own, even 0. The hexadecimal digits may mix
  // upper and lower case: "#0a0B0c" is 10, 11, 12, and "#FFfe0180" is 255, 254, 1 with an alpha of
  // 128.
  const std::vector<Case> cases = {
      {"[1,2,3]", {1, 2, 3, 255}},
      {"[0,128,255,0]", {0, 128, 255, 0}},
      {R"("#0a0B0c")", {10, 11, 12, 255}},
      {R"("#FFfe0180")", {255, 254, 1, 128}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    for (const std::string key : {"backgroundColor", "background-color"}) {
      auto got = read(fmt::format(R"({{"label":"w","{}":{}}})", key, c.json));
      ASSERT_TRUE(got.ok()) << got.error();
      EXPECT_EQ(got->background_color, c.color);
    }
  }
  // The description of the accepted forms ends most of the messages below. A bad array element is
  // the exception; it reports that a u8 was expected.
  const std::string expected = "a colour: an array of 3 or 4 bytes, \"#rrggbb\" or \"#rrggbbaa\"";
  // The rows separate three kinds of failure. An array of the wrong length reports that length. An
  // element outside 0 to 255 is an invalid value, while 1.5 or "1" is an invalid type. A text is
  // an invalid value if it has five or seven digits, a letter outside a to f, or no leading #.
  const std::vector<std::pair<std::string, std::string>> refusals = {
      {"[1,2]", "invalid length 2, expected " + expected},
      {"[]", "invalid length 0, expected " + expected},
      {"[1,2,3,4,5]", "invalid length 5, expected " + expected},
      {"[256,0,0]", "invalid value: integer `256`, expected u8"},
      {"[0,-1,0]", "invalid value: integer `-1`, expected u8"},
      {"[0,0,1.5]", "invalid type: floating point `1.5`, expected u8"},
      {R"([0,0,"1"])", "invalid type: string \"1\", expected u8"},
      {R"("#12345")", "invalid value: string \"#12345\", expected " + expected},
      {R"("#1234567")", "invalid value: string \"#1234567\", expected " + expected},
      {R"("#gg0000")", "invalid value: string \"#gg0000\", expected " + expected},
      {R"("123456")", "invalid value: string \"123456\", expected " + expected},
      {"true", "invalid type: boolean `true`, expected " + expected},
      {R"({"red":1})", "invalid type: map, expected " + expected},
  };
  for (const auto& [json, error] : refusals) {
    SCOPED_TRACE(json);
    auto got = read(R"({"label":"w","backgroundColor":)" + json + "}");
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error(), error);
  }
}

// Reads all fields with an inner structure from one declaration, then takes the alternative forms
// and the refusals one by one.
TEST(WindowConfigReader, StructuredValues) {
  auto got = read(R"({"label":"w","preventOverflow":{"width":10,"height":20.5},
    "trafficLightPosition":{"x":4,"y":-2},
    "windowEffects":{"effects":["mica","blur"],"state":"active","radius":8,"color":"#010203"},
    "dataStoreIdentifier":[0,1,2,3,4,5,6,7,8,9,10,11,12,13,14,255],
    "proxyUrl":"http://user:pw@127.0.0.1:8080","url":"https://example.com/a?b"})");
  ASSERT_TRUE(got.ok()) << got.error();
  // The setting holds either a plain yes or no or a margin, so the expected margin is wrapped in
  // the same type before the comparison.
  EXPECT_EQ(got->prevent_overflow, PreventOverflow(OverflowMargin{10, 20.5}));
  EXPECT_EQ(got->traffic_light_position, (LogicalPosition{4, -2}));
  ASSERT_TRUE(got->window_effects.has_value());
  EXPECT_EQ(got->window_effects->effects, (std::vector<std::string>{"mica", "blur"}));
  EXPECT_EQ(got->window_effects->state, "active");
  EXPECT_EQ(got->window_effects->radius, 8);
  // The colour inside the effects follows the same rule as the background colour: six digits give
  // an alpha of 255.
  EXPECT_EQ(got->window_effects->color, (Color{1, 2, 3, 255}));
  EXPECT_EQ(got->data_store_identifier,
            (std::array<std::uint8_t, 16>{0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 255}));
  // The proxy address is kept in parsed form. The user name and password in front of the @ are not
  // part of the host.
  ASSERT_TRUE(got->proxy_url.has_value());
  EXPECT_EQ(got->proxy_url->host, "127.0.0.1");
  EXPECT_EQ(got->proxy_url->port, 8080);
  // A complete address with a scheme makes the window external, and its text is kept with the
  // query. The relative page further down stays a page of the application.
  EXPECT_EQ(got->url.kind, WindowUrl::Kind::external);
  EXPECT_EQ(got->url.value, "https://example.com/a?b");

  struct Overflow {
    std::string json;
    PreventOverflow value;
  };
  // The array form gives the margin by position, width first and then height, so [3,4] equals
  // {"width":3,"height":4}.
  for (const auto& c :
       std::vector<Overflow>{{"true", true}, {"false", false}, {"[3,4]", OverflowMargin{3, 4}}}) {
    SCOPED_TRACE(c.json);
    auto o = read(R"({"label":"w","prevent-overflow":)" + c.json + "}");
    ASSERT_TRUE(o.ok()) << o.error();
    EXPECT_EQ(o->prevent_overflow, c.value);
  }
  auto page = read(R"({"label":"w","url":"settings/page.html"})");
  ASSERT_TRUE(page.ok()) << page.error();
  EXPECT_EQ(page->url.kind, WindowUrl::Kind::app);
  EXPECT_EQ(page->url.value, "settings/page.html");

  // The identifier needs exactly 16 numbers, so both 3 and 17 are refused by length. The list that
  // ends in 300 has the right length and therefore fails on its element instead.
  expect_refusals({
      {R"({"label":"w","preventOverflow":"x"})",
       "invalid type: string \"x\", expected a boolean or struct OverflowMargin"},
      {R"({"label":"w","preventOverflow":{"width":1}})", "missing field `height`"},
      {R"({"label":"w","dataStoreIdentifier":[1,2,3]})",
       "invalid length 3, expected an array of 16 bytes"},
      {R"({"label":"w","dataStoreIdentifier":[0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0]})",
       "invalid length 17, expected an array of 16 bytes"},
      {R"({"label":"w","dataStoreIdentifier":[0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,300]})",
       "invalid value: integer `300`, expected u8"},
      {R"({"label":"w","dataStoreIdentifier":"00"})",
       "invalid type: string \"00\", expected an array of 16 bytes"},
  });
}

// ---------------------------------------------------------------------------------------
// The record

AppManifest manifest() {
  // Builds the record anew on each call. Like bare(), it records a failure and returns an empty
  // record, so the comparisons in the calling test then fail one after another.
  auto m = build_app_manifest();
  EXPECT_TRUE(m.ok()) << m.error();
  return m.ok() ? std::move(*m) : AppManifest{};
}

TEST(AppManifest, IdentityVersionAndPackageInfo) {
  const AppManifest m = manifest();
  EXPECT_EQ(m.config.identity.product_name, "UBO");
  EXPECT_EQ(m.config.identity.main_binary_name, "UBO");
  EXPECT_EQ(m.config.identity.version, "1.3.34");
  EXPECT_EQ(m.config.identity.identifier, "com.ubo.launcher");
  EXPECT_EQ(m.package.name, "UBO");
  // The package keeps its version in parsed form while the identity keeps the text "1.3.34". Both
  // have to change together when the version is raised.
  EXPECT_EQ(m.package.version, (base::SemVer{1, 3, 34, "", ""}));
  // Pins the number of authors and not their names.
  EXPECT_EQ(m.package.authors.size(), 11u);
  EXPECT_EQ(m.package.description, "UBO desktop launcher");
  EXPECT_EQ(m.package.package_name, "ubo");
}

// Compares the complete window, so a ninth value that differs from the defaults fails the test
// even though no line here mentions it.
TEST(AppManifest, MainWindowDiffersFromABareDeclarationInEightValues) {
  const AppManifest m = manifest();
  ASSERT_EQ(m.config.windows.size(), 1u);
  const WindowConfig& main = m.config.windows[0];
  auto declared = read(R"({"label":"main"})");
  ASSERT_TRUE(declared.ok()) << declared.error();
  WindowConfig expected = *declared;
  // These checks show that each of the eight values really differs from the default. Without them
  // an assignment below could have no effect, and the window would differ in fewer values than the
  // test says. An empty optional counts as different from 900 and 600.
  EXPECT_NE(expected.title, "UBO");
  EXPECT_NE(expected.width, 1280);
  EXPECT_NE(expected.height, 1000);
  EXPECT_NE(expected.min_width, 900);
  EXPECT_NE(expected.min_height, 600);
  EXPECT_NE(expected.center, true);
  EXPECT_NE(expected.decorations, false);
  EXPECT_NE(expected.hidden_title, true);
  expected.title = "UBO";
  expected.width = 1280;
  expected.height = 1000;
  expected.min_width = 900;
  expected.min_height = 600;
  expected.center = true;
  expected.decorations = false;
  expected.hidden_title = true;
  // The eight values are now set on a window that is otherwise as declared by its label alone, so
  // equality proves that nothing else was changed.
  EXPECT_EQ(main, expected);
  EXPECT_FALSE(main.max_width.has_value());
  EXPECT_FALSE(main.max_height.has_value());
  EXPECT_FALSE(main.x.has_value());
}

// Pins the settings that decide what the pages may load and do, so that loosening one of them
// requires a deliberate change here as well.
TEST(AppManifest, SecurityAndBuildSettings) {
  const AppManifest m = manifest();
  const SecurityConfig& s = m.config.security;
  EXPECT_FALSE(s.csp.has_value());
  EXPECT_FALSE(s.dev_csp.has_value());
  EXPECT_FALSE(s.freeze_prototype);
  EXPECT_FALSE(s.exempt_assets_from_csp_rewrite);
  // The main page shows background images through the protocol, so it is switched on.
  EXPECT_TRUE(s.asset_protocol.enable);
  // The protocol is limited to one folder pattern below the application's data folder. Equality of
  // the whole list means that a second pattern would fail the test.
  EXPECT_EQ(s.asset_protocol.allow, (std::vector<std::string>{"$APPDATA/appearance_bg/*"}));
  EXPECT_TRUE(s.asset_protocol.deny.empty());
  EXPECT_EQ(s.pattern, PagePattern::plain);
  EXPECT_TRUE(s.capabilities.empty());
  EXPECT_TRUE(s.headers.empty());
  EXPECT_TRUE(m.config.app.global_api_scripts);
  EXPECT_FALSE(m.config.app.macos_private_api);
  EXPECT_FALSE(m.config.app.gtk_app_id);

  const base::Url& dev = m.config.build.dev_url;
  // The full text and its parts are checked separately, because the address is kept parsed and
  // both are available to callers.
  EXPECT_EQ(dev.text, "http://localhost:1420/");
  EXPECT_EQ(dev.scheme, "http");
  EXPECT_EQ(dev.host, "localhost");
  EXPECT_EQ(dev.port, 1420);
  EXPECT_EQ(dev.path, "/");
  EXPECT_EQ(m.config.build.frontend_dist, "../dist");
}

TEST(AppManifest, PackagingListsInOrder) {
  // The reference binds to a part of the returned temporary, and the language then keeps the whole
  // record alive until the end of the test.
  const PackagingConfig& b = manifest().config.bundle;
  // Vectors are equal when they match position by position, so reordering the icons or the
  // programs below fails the test as well as adding or dropping one.
  EXPECT_EQ(b.icons, (std::vector<std::string>{"icons/32x32.png", "icons/128x128.png",
                                               "icons/128x128@2x.png", "icons/icon.icns",
                                               "icons/icon.ico"}));
  EXPECT_EQ(b.license_file, "installer/license.txt");
  EXPECT_EQ(b.external_bins,
            (std::vector<std::string>{"sidecar/ubo-server", "sidecar/ubo-server-minecraft",
                                      "sidecar/ubo-server-dontstarve",
                                      "sidecar/ubo-server-terraria", "sidecar/ubo-core"}));
}

TEST(AppManifest, OnlyTheUpdaterHasPluginSettings) {
  const AppManifest m = manifest();
  ASSERT_TRUE(m.config.plugins.is_object());
  const json::Object& plugins = m.config.plugins.as_object();
  // Exactly one plugin has settings, so a second one cannot be added without changing this test.
  ASSERT_EQ(plugins.size(), 1u);
  const json::Value* updater = plugins.find("updater");
  ASSERT_NE(updater, nullptr);
  ASSERT_TRUE(updater->is_object());
  // The three settings are endpoints, windows and pubkey. Each is looked up below, so the count
  // rules out a fourth.
  EXPECT_EQ(updater->as_object().size(), 3u);

  const json::Value* endpoints = updater->find("endpoints");
  ASSERT_NE(endpoints, nullptr);
  ASSERT_TRUE(endpoints->is_array());
  ASSERT_EQ(endpoints->as_array().size(), 1u);
  ASSERT_TRUE(endpoints->as_array()[0].is_string());
  const std::string& endpoint = endpoints->as_array()[0].as_string();
  auto url = base::parse_url(endpoint);
  ASSERT_TRUE(url.ok()) << url.error();
  EXPECT_EQ(url->scheme, "https");
  EXPECT_FALSE(url->host.empty());
  EXPECT_EQ(url->path, "/update.json");
  // The parsed path alone would still match if a query followed it. Checking the end of the raw
  // text as well rules out anything after the file name.
  EXPECT_TRUE(endpoint.ends_with("/update.json"));

  ASSERT_NE(updater->find("windows"), nullptr);
  // Comparing the compact text checks the key, the value and the absence of further keys in one
  // step.
  EXPECT_EQ(json::to_compact(*updater->find("windows")), R"({"installMode":"passive"})");

  const json::Value* pubkey = updater->find("pubkey");
  ASSERT_NE(pubkey, nullptr);
  ASSERT_TRUE(pubkey->is_string());
  // Base64 turns four characters into at most three bytes, so 152 characters hold no more than 114
  // bytes. A key that was cut or pasted twice fails here before it is decoded.
  EXPECT_EQ(pubkey->as_string().size(), 152u);
  auto file = base::base64_decode(pubkey->as_string());
  ASSERT_TRUE(file.ok()) << file.error();
  std::string text = *file;
  // A final line break is optional. It is removed so that the search below finds the break between
  // the two lines and not the one at the end.
  if (text.ends_with('\n')) text.pop_back();
  auto newline = text.find('\n');
  ASSERT_NE(newline, std::string::npos);
  // No second break may follow, so the decoded text has exactly two lines: a comment and the key.
  EXPECT_EQ(text.find('\n', newline + 1), std::string::npos) << text;
  EXPECT_TRUE(text.starts_with("untrusted comment: ")) << text;
  // The key line is Base64 once more, inside the text that was already decoded. It is checked for
  // being decodable, not for its content.
  auto key_line = base::base64_decode(text.substr(newline + 1));
  EXPECT_TRUE(key_line.ok()) << key_line.error();
}

TEST(AppManifest, DefaultWindowIconIs32By32Rgba) {
  const AppManifest m = manifest();
  const WindowIcon& icon = m.default_window_icon;
  EXPECT_EQ(icon.width, 32u);
  EXPECT_EQ(icon.height, 32u);
  // 32 rows of 32 pixels with 4 bytes each make 4096 bytes. This has to be an ASSERT because the
  // lookups below index the data without a check of their own.
  ASSERT_EQ(icon.rgba.size(), 4096u);
  // Pixels are stored row by row with alpha as the fourth byte. The pixel at 16, 16 has its alpha
  // at (16 * 32 + 16) * 4 + 3 = 2115, and the one at 31, 31 at 4095, the last byte of the image.
  auto alpha = [&](int x, int y) {
    return icon.rgba[static_cast<std::size_t>((y * 32 + x) * 4 + 3)];
  };
  // A picture on a transparent ground: clear corners, an opaque middle.
  EXPECT_EQ(alpha(0, 0), 0);
  EXPECT_EQ(alpha(31, 31), 0);
  EXPECT_EQ(alpha(16, 16), 255);
  // Referred to in place: every build points at the same pixels.
  EXPECT_EQ(manifest().default_window_icon.rgba.data(), icon.rgba.data());
}

}  // namespace
}  // namespace ubo::manifest
