/*
 * Lets the page bridge arrange and inspect the simulated desktop through JSON messages. A request
 * that describes a window is merged member by member into a local DesktopWindow and Paint, and
 * only a fully accepted result is handed to the Desktop. Reports go the other way, from the
 * Desktop's copies of its windows and toasts to JSON. No state is kept here, so each action works
 * on the desktop of the App it is given. The actions exist on a bridge only after
 * add_desktop_actions has run on it.
 */
#include "platform/desktop/desktop_actions.h"

#include <limits>

#include "base/text.h"
#include "platform/framework/app.h"
#include "platform/framework/page_bridge.h"

namespace ubo::platform {

namespace {

constexpr std::int64_t i32_min = std::numeric_limits<std::int32_t>::min();
constexpr std::int64_t i32_max = std::numeric_limits<std::int32_t>::max();

// An absent key is success and leaves `out` as it was, which is what makes partial updates
// possible. A key that is present must hold a real boolean: null, 0 or "true" is an error.
Status read_bool(const json::Value& m, std::string_view key, bool& out) {
  const json::Value* v = m.find(key);
  if (!v) return {};
  if (!v->is_bool()) return fail("`{}` must be true or false", key);
  out = v->as_bool();
  return {};
}

// Leaves `out` alone when the key is absent or the value is refused. The range check comes before
// the cast, so the narrowing cannot change the number.
Status read_i32(const json::Value& m, std::string_view key, std::int32_t& out) {
  if (!m.find(key)) return {};
  UBO_ASSIGN_OR_RETURN(auto v, integer_in(m, key, i32_min, i32_max));
  out = static_cast<std::int32_t>(v);
  return {};
}

// Each digit shifts the earlier ones up by four bits, so red ends in the highest byte: "#1E3A5F"
// goes through 0x1, 0x1E, 0x1E3 and ends as 0x1E3A5F, the 0xRRGGBB layout of Paint::fill.
Result<std::uint32_t> parse_colour(const std::string& text) {
  if (text.size() != 7 || text[0] != '#') return fail("`fill` must be #RRGGBB, not `{}`", text);
  std::uint32_t rgb = 0;
  for (std::size_t i = 1; i < 7; ++i) {
    int d = base::hex_digit_value(text[i]);
    if (d < 0) return fail("`fill` must be #RRGGBB, not `{}`", text);
    rgb = rgb << 4 | static_cast<std::uint32_t>(d);
  }
  return rgb;
}

// Accepts the whole signed 64-bit range, as WindowHandle does; whether the number names a window
// is for the callers to ask of the desktop.
Result<WindowHandle> handle_of(const json::Value& msg) {
  return integer_in(msg, "handle", std::numeric_limits<std::int64_t>::min(),
                    std::numeric_limits<std::int64_t>::max());
}

json::Value rect_json(const ScreenRect& r) {
  json::Object o;
  o.set("x", json::Value(std::int64_t{r.x}));
  o.set("y", json::Value(std::int64_t{r.y}));
  o.set("width", json::Value(std::int64_t{r.width}));
  o.set("height", json::Value(std::int64_t{r.height}));
  return json::Value(std::move(o));
}

}  // namespace

// Changes only what `m` names, so the same function serves a new window with its defaults and an
// update of existing facts. An error can come after earlier members have been written; callers
// must therefore pass working copies and drop them on failure.
Status apply_window_members(const json::Value& m, DesktopWindow& w, Paint& paint) {
  if (!m.is_object()) return Error{"the window's members must be an object"};
  if (const json::Value* t = m.find("title")) {
    if (!t->is_string()) return Error{"`title` must be a text"};
    w.title = base::utf8_to_utf16(t->as_string());
  }
  if (const json::Value* i = m.find("image")) {
    if (!i->is_string()) return Error{"`image` must be a text"};
    w.image = i->as_string();
  }
  if (m.find("pid")) {
    UBO_ASSIGN_OR_RETURN(auto pid,
                         integer_in(m, "pid", 0, std::numeric_limits<std::uint32_t>::max()));
    w.pid = static_cast<std::uint32_t>(pid);
  }
  UBO_TRY(read_i32(m, "x", w.rect.x));
  UBO_TRY(read_i32(m, "y", w.rect.y));
  UBO_TRY(read_i32(m, "width", w.rect.width));
  UBO_TRY(read_i32(m, "height", w.rect.height));
  // Null removes the separate client area, so that it follows the window rectangle again. An
  // explicit one is in screen coordinates and stays put when a later update changes only `x` or
  // `y`.
  if (const json::Value* c = m.find("client")) {
    if (c->is_null()) {
      w.client.reset();
    } else {
      if (!c->is_object()) return Error{"`client` must be an object"};
      // Must follow the reads of the window rectangle, which fills in for an unset client area.
      // With a default 800x600 window, `x` 100 and `client` {"y": 30, "height": 570}, the client
      // area becomes 100, 30, 800, 570.
      ScreenRect r = w.client_rect();
      UBO_TRY(read_i32(*c, "x", r.x));
      UBO_TRY(read_i32(*c, "y", r.y));
      UBO_TRY(read_i32(*c, "width", r.width));
      UBO_TRY(read_i32(*c, "height", r.height));
      w.client = r;
    }
  }
  if (m.find("parent")) {
    UBO_ASSIGN_OR_RETURN(w.parent, integer_in(m, "parent", std::numeric_limits<std::int64_t>::min(),
                                              std::numeric_limits<std::int64_t>::max()));
  }
  // Read as unsigned 32-bit: ws_popup alone is 2147483648, one more than read_i32 would accept.
  if (m.find("style")) {
    UBO_ASSIGN_OR_RETURN(auto style,
                         integer_in(m, "style", 0, std::numeric_limits<std::uint32_t>::max()));
    w.style = static_cast<std::uint32_t>(style);
  }
  UBO_TRY(read_bool(m, "visible", w.visible));
  UBO_TRY(read_bool(m, "toolWindow", w.tool_window));
  UBO_TRY(read_bool(m, "disabled", w.disabled));
  UBO_TRY(read_bool(m, "iconic", w.iconic));
  UBO_TRY(read_bool(m, "topmost", w.topmost));
  UBO_TRY(read_bool(m, "excluded", w.excluded));
  // Null takes the input-method window away. An object updates the present state, or starts from a
  // closed, zero one, so even {} gives the window an input-method window.
  if (const json::Value* ime = m.find("ime")) {
    if (ime->is_null()) {
      w.ime.reset();
    } else {
      if (!ime->is_object()) return Error{"`ime` must be an object or null"};
      ImeWindowState state = w.ime.value_or(ImeWindowState{});
      if (const json::Value* open = ime->find("open")) {
        // `open` may be a boolean or the raw status word; true is stored as 1.
        if (open->is_bool()) {
          state.open = open->as_bool() ? 1 : 0;
        } else {
          UBO_ASSIGN_OR_RETURN(
              auto v, integer_in(*ime, "open", 0, std::numeric_limits<std::int64_t>::max()));
          state.open = static_cast<std::uint64_t>(v);
        }
      }
      if (ime->find("conversion")) {
        UBO_ASSIGN_OR_RETURN(
            auto v, integer_in(*ime, "conversion", 0, std::numeric_limits<std::int64_t>::max()));
        state.conversion = static_cast<std::uint64_t>(v);
      }
      UBO_TRY(read_bool(*ime, "hung", state.hung));
      w.ime = state;
    }
  }
  if (const json::Value* f = m.find("fill")) {
    if (!f->is_string()) return Error{"`fill` must be a text"};
    UBO_ASSIGN_OR_RETURN(paint.fill, parse_colour(f->as_string()));
  }
  return {};
}

// `client` is reported even when it merely falls back to the window rectangle, whereas `parent`,
// `window` and `ime` appear only when there is something to tell. The fill is missing because it
// belongs to Paint, not to the window's facts.
json::Value describe_desktop_window(const DesktopWindow& w) {
  json::Object o;
  o.set("handle", json::Value(w.handle));
  o.set("title", json::Value(base::utf16_lossy(w.title)));
  o.set("pid", json::Value(std::uint64_t{w.pid}));
  o.set("image", json::Value(w.image));
  o.set("x", json::Value(std::int64_t{w.rect.x}));
  o.set("y", json::Value(std::int64_t{w.rect.y}));
  o.set("width", json::Value(std::int64_t{w.rect.width}));
  o.set("height", json::Value(std::int64_t{w.rect.height}));
  o.set("client", rect_json(w.client_rect()));
  o.set("visible", json::Value(w.visible));
  o.set("toolWindow", json::Value(w.tool_window));
  o.set("disabled", json::Value(w.disabled));
  o.set("iconic", json::Value(w.iconic));
  o.set("topmost", json::Value(w.topmost));
  o.set("excluded", json::Value(w.excluded));
  o.set("style", json::Value(std::uint64_t{w.style}));
  if (w.parent != 0) o.set("parent", json::Value(w.parent));
  if (!w.label.empty()) o.set("window", json::Value(w.label));
  if (w.ime) {
    json::Object ime;
    ime.set("open", json::Value(w.ime->open));
    ime.set("conversion", json::Value(w.ime->conversion));
    ime.set("hung", json::Value(w.ime->hung));
    o.set("ime", json::Value(std::move(ime)));
  }
  return json::Value(std::move(o));
}

void add_desktop_actions(PageBridge& bridge) {
  bridge.add_action("desktop-window", [](App& app, const json::Value& msg) -> Result<json::Value> {
    Desktop& desktop = app.desktop();
    // `add` is looked for first and wins over `set` and `remove`; the handle in the answer is what
    // later messages must quote.
    if (const json::Value* add = msg.find("add")) {
      DesktopWindow w;
      Paint paint;
      UBO_TRY(apply_window_members(*add, w, paint));
      json::Object o;
      o.set("handle", json::Value(desktop.add_window(std::move(w), std::move(paint))));
      return json::Value(std::move(o));
    }
    UBO_ASSIGN_OR_RETURN(auto handle, handle_of(msg));
    auto current = desktop.window(handle);
    // A label marks one of the launcher's own windows, whose state comes from the framework and
    // must not be overwritten here.
    if (!current || !current->label.empty())
      return fail("no window of another program with handle {}", handle);
    // Only a literal true removes; with `remove` false the message goes on to `set`.
    if (const json::Value* remove = msg.find("remove"); remove && *remove == json::Value(true)) {
      desktop.remove_window(handle);
      return json::Value();
    }
    const json::Value* set = msg.find("set");
    if (!set) return Error{"`desktop-window` needs `add`, `set` or `remove`"};
    Paint paint;
    // Noted separately because a fresh Paint is white: without this test, an update of the title
    // alone would repaint the window white.
    bool repaint = set->find("fill") != nullptr;
    UBO_TRY(apply_window_members(*set, *current, paint));
    desktop.set_window(handle, std::move(*current));
    if (repaint) desktop.set_paint(handle, std::move(paint));
    return json::Value();
  });
  bridge.add_action("foreground", [](App& app, const json::Value& msg) -> Result<json::Value> {
    WindowHandle handle = 0;
    // A text in `window` names a launcher window by label and takes precedence; otherwise `handle`
    // is used, which can name any window.
    if (const json::Value* label = msg.find("window"); label && label->is_string()) {
      auto w = app.window(label->as_string());
      if (!w) return fail("no window `{}`", label->as_string());
      handle = w->state().handle;
    } else {
      UBO_ASSIGN_OR_RETURN(handle, handle_of(msg));
    }
    if (!app.desktop().set_foreground(handle))
      return fail("window {} cannot come to the foreground", handle);
    return json::Value();
  });
  // The toasts shown so far, oldest first: [{"index","xml","sound"}].
  bridge.add_action("toasts", [](App& app, const json::Value&) -> Result<json::Value> {
    json::Array out;
    auto shown = app.desktop().toasts();
    // The index is the position in the desktop's list, the same number that the `toast` action
    // takes to click one.
    for (std::size_t i = 0; i < shown.size(); ++i) {
      json::Object o;
      o.set("index", json::Value(static_cast<std::uint64_t>(i)));
      o.set("xml", json::Value(shown[i].xml));
      o.set("sound", json::Value(shown[i].sound));
      o.set("appId", json::Value(shown[i].app_id));
      out.push_back(json::Value(std::move(o)));
    }
    return json::Value(std::move(out));
  });
  // The user clicks a toast.
  bridge.add_action("toast", [](App& app, const json::Value& msg) -> Result<json::Value> {
    // The lower bound of 0 keeps a negative index from turning into a huge one in the cast to
    // size_t.
    UBO_ASSIGN_OR_RETURN(auto index,
                         integer_in(msg, "index", 0, std::numeric_limits<std::int64_t>::max()));
    if (!app.desktop().click_toast(static_cast<std::size_t>(index)))
      return fail("no toast {}", index);
    return json::Value();
  });
  // Lists the launcher's windows along with the others, in the desktop's order from the top down.
  bridge.add_action("desktop-windows", [](App& app, const json::Value&) -> Result<json::Value> {
    json::Array out;
    for (const auto& w : app.desktop().windows()) out.push_back(describe_desktop_window(w));
    return json::Value(std::move(out));
  });
}

}  // namespace ubo::platform
