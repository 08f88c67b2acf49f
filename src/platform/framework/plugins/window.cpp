/*
 * Maps window commands to calls on a `Window` or the `App` and replies with the outcome. Commands
 * on one window go through `on_window`, which finds it or rejects the call; readers then take
 * fields from `state()`, and actions hand their status to `reply_status`. The window list and the
 * monitor queries that need no window are plain handlers on the app.
 */
#include "platform/framework/plugins/window.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <optional>

#include "platform/framework/app.h"
#include "platform/framework/plugins/table_plugin.h"

namespace ubo::platform {

using plugin_support::arg;
using plugin_support::reply_status;
using plugin_support::reply_value;
using plugin_support::text_arg;

namespace {

// Runs op on the window that the call names.
TablePlugin::Handler on_window(std::function<void(Window&, CommandCall&)> op) {
  // The handler keeps its own copy of `op`, since it stays in the plugin's table long after this
  // function has returned.
  return [op = std::move(op)](App& app, CommandCall& call) {
    // A label that is not a string counts as missing, so the command then acts on the caller's
    // window.
    std::string label = text_arg(call, "label", call.caller.window);
    auto w = app.window(label);
    if (!w) {
      call.reply.reject(fmt::format("window not found: {}", label));
      return;
    }
    op(*w, call);
  };
}

// Empty for a missing argument and for one of another type, which lets the caller tell both from
// an explicit false.
std::optional<bool> bool_arg(const CommandCall& call, std::string_view key) {
  const json::Value* v = arg(call, key);
  if (!v || !v->is_bool()) return std::nullopt;
  return v->as_bool();
}

}  // namespace

std::unique_ptr<Plugin> make_window_plugin() {
  auto p = std::make_unique<TablePlugin>("window");
  using W = Window;
  // Takes a pointer to a member, so one handler body serves all the yes-or-no queries. The field
  // is read at each call, not when the command is registered.
  auto flag = [](bool WindowState::*member) {
    return on_window(
        [member](W& w, CommandCall& c) { reply_value(c, json::Value(w.state().*member)); });
  };
  // {"width","height"} or {"x","y"} of the window's state.
  auto pair_of = [](std::string a, int WindowState::*ma, std::string b, int WindowState::*mb) {
    // Captures by value, because the names and member pointers are parameters of `pair_of` and are
    // gone by the time a command runs.
    return on_window([=](W& w, CommandCall& c) {
      auto s = w.state();
      json::Object o;
      o.set(a, json::Value(static_cast<std::int64_t>(s.*ma)));
      o.set(b, json::Value(static_cast<std::int64_t>(s.*mb)));
      reply_value(c, json::Value(std::move(o)));
    });
  };
  // No frame is drawn around the client area: inner and outer size and position agree.
  auto size = pair_of("width", &WindowState::width, "height", &WindowState::height);
  auto position = pair_of("x", &WindowState::x, "y", &WindowState::y);
  p->on("show", on_window([](W& w, CommandCall& c) { reply_status(c, w.show()); }))
      .on("hide", on_window([](W& w, CommandCall& c) { reply_status(c, w.hide()); }))
      .on("minimize", on_window([](W& w, CommandCall& c) { reply_status(c, w.minimize()); }))
      .on("unminimize", on_window([](W& w, CommandCall& c) { reply_status(c, w.unminimize()); }))
      .on("set_focus", on_window([](W& w, CommandCall& c) { reply_status(c, w.set_focus()); }))
      .on("close", on_window([](W& w, CommandCall& c) {
            // The reply tells that the close was requested, not that the window has closed.
            w.request_close();
            c.reply.resolve_null();
          }))
      .on("destroy", on_window([](W& w, CommandCall& c) {
            // After this the handler touches only the call, no longer the window.
            w.destroy();
            c.reply.resolve_null();
          }))
      .on("set_always_on_top", on_window([](W& w, CommandCall& c) {
            auto on = bool_arg(c, "value");
            // A missing or mistyped value is rejected instead of being read as false, which would
            // take the window off the top unasked.
            if (!on) return c.reply.reject("invalid args `value` for command `set_always_on_top`");
            reply_status(c, w.set_always_on_top(*on));
          }))
      .on("is_visible", flag(&WindowState::visible))
      .on("is_minimized", flag(&WindowState::minimized))
      .on("is_focused", flag(&WindowState::focused))
      .on("title",
          on_window([](W& w, CommandCall& c) { reply_value(c, json::Value(w.state().title)); }))
      .on("scale_factor", on_window([](W& w, CommandCall& c) {
            reply_value(c, json::Value(w.state().scale_factor));
          }))
      .on("inner_size", size)
      .on("get_all_windows", [](App& app, CommandCall& c) {
        // The answer is an array of plain label strings, not of objects.
        json::Array labels;
        for (const auto& w : app.windows()) labels.push_back(json::Value(w->label()));
        reply_value(c, json::Value(std::move(labels)));
      });
  // Wraps the monitor in a list of one and takes the first element back out, so a single monitor
  // has the same JSON form as an entry of "available_monitors". No monitor is answered with null,
  // not with an error.
  auto one_monitor = [](CommandCall& c, const std::optional<Monitor>& m) {
    reply_value(c, m ? monitors_to_json({*m}).as_array().front() : json::Value());
  };
  p->on("is_maximized", flag(&WindowState::maximized))
      .on("is_fullscreen", flag(&WindowState::fullscreen))
      .on("is_decorated", flag(&WindowState::decorations))
      .on("is_maximizable", flag(&WindowState::maximizable))
      .on("is_always_on_top", flag(&WindowState::always_on_top))
      .on("is_resizable", flag(&WindowState::resizable))
      .on("is_minimizable", flag(&WindowState::minimizable))
      .on("is_closable", flag(&WindowState::closable))
      .on("is_enabled", flag(&WindowState::enabled))
      .on("maximize", on_window([](W& w, CommandCall& c) { reply_status(c, w.maximize()); }))
      .on("unmaximize", on_window([](W& w, CommandCall& c) { reply_status(c, w.unmaximize()); }))
      .on("toggle_maximize",
          on_window([](W& w, CommandCall& c) { reply_status(c, w.toggle_maximize()); }))
      .on("outer_size", size)
      .on("inner_position", position)
      .on("outer_position", position)
      .on("current_monitor", on_window([one_monitor](W& w, CommandCall& c) {
            // Two different outcomes: a failed query rejects the call, while a query that succeeds
            // without finding a monitor resolves to null.
            auto m = w.current_monitor();
            if (!m) return c.reply.reject(m.error());
            one_monitor(c, *m);
          }))
      .on("primary_monitor",
          [one_monitor](App& app, CommandCall& c) {
            auto all = app.monitors();
            // The first monitor of the app's list counts as the primary one, so the order of that
            // list matters here. An empty list gives null.
            one_monitor(c, all.empty() ? std::nullopt : std::optional<Monitor>(all.front()));
          })
      .on("available_monitors",
          [](App& app, CommandCall& c) { reply_value(c, monitors_to_json(app.monitors())); })
      .on("monitor_from_point", [one_monitor](App& app, CommandCall& c) {
        const json::Value* x = arg(c, "x");
        const json::Value* y = arg(c, "y");
        if (!x || !x->is_number() || !y || !y->is_number())
          return c.reply.reject("invalid args `x`, `y` for command `monitor_from_point`");
        // Far beyond any screen either way, and held there.
        auto coord = [](const json::Value& v) {
          // Rounds down, so -0.5 becomes -1 and stays left of a screen that starts at 0; a bare
          // cast would give 0 and put the point on it. The limits keep the cast within 64 bits, as
          // converting a larger double is undefined.
          return static_cast<std::int64_t>(std::clamp(std::floor(v.to_double()), -1e12, 1e12));
        };
        std::optional<Monitor> at;
        // Where the bounds of monitors overlap, the first in the list wins. A point on none of
        // them leaves `at` empty and is answered with null.
        for (const Monitor& m : app.monitors())
          if (m.bounds.holds(coord(*x), coord(*y))) {
            at = m;
            break;
          }
        one_monitor(c, at);
      });
  // What this desktop's windows do not keep or cannot do: no pointer to drag with, to
  // locate or to double-click a title bar with, no theme, and the mobile platforms'
  // activities and scenes.
  add_unavailable(*p, {"activity_name", "scene_identifier", "cursor_position", "theme",
                       "internal_toggle_maximize", "start_dragging"});
  return p;
}

}  // namespace ubo::platform
