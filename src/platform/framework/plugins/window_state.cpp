/*
 * Saves window sizes, places and states to a JSON file and applies them when a window is created
 * or a page asks. `WindowStatePlugin` holds the settings; `save_window_state` finds it through the
 * app, merges the open windows into what the file holds and replaces the file as a whole. Each
 * restore reads the file afresh, so no saved state is kept in memory. The settings' flags and
 * denylist limit both saving and restoring.
 */
#include "platform/framework/plugins/window_state.h"

#include <fmt/format.h>

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <system_error>
#include <utility>

#include "base/fs.h"
#include "base/json_record.h"
#include "platform/framework/app.h"
#include "platform/framework/plugins/table_plugin.h"

namespace ubo::platform {

using plugin_support::arg;
using plugin_support::reply_status;
using plugin_support::reply_value;
using plugin_support::text_arg;

namespace {

// Each field is optional, so a property that was never saved differs from one saved as 0 or false,
// and `restore` leaves it alone.
struct SavedWindow {
  std::optional<std::int64_t> x, y;
  std::optional<std::int64_t> width, height;
  std::optional<bool> maximized, visible, decorations, fullscreen;
};

// The unnamed pointer only selects this overload by its type. The record is built once, on the
// first call.
const json::Record<SavedWindow>& json_record(const SavedWindow*) {
  static const auto r = json::Record<SavedWindow>("SavedWindow")
                            .optional("x", &SavedWindow::x, json::Absent::omit)
                            .optional("y", &SavedWindow::y, json::Absent::omit)
                            .optional("width", &SavedWindow::width, json::Absent::omit)
                            .optional("height", &SavedWindow::height, json::Absent::omit)
                            .optional("maximized", &SavedWindow::maximized, json::Absent::omit)
                            .optional("visible", &SavedWindow::visible, json::Absent::omit)
                            .optional("decorations", &SavedWindow::decorations, json::Absent::omit)
                            .optional("fullscreen", &SavedWindow::fullscreen, json::Absent::omit);
  return r;
}

Result<std::filesystem::path> state_file(App& app) {
  auto dir = app.path().app_data_dir();
  if (!dir) return dir;
  return *dir / std::string(window_state_file);
}

// The saved windows by label; a missing or damaged file holds none.
std::map<std::string, SavedWindow> read_saved(App& app) {
  std::map<std::string, SavedWindow> out;
  auto path = state_file(app);
  if (!path) return out;
  auto text = base::read_file_if_exists(*path);
  // The outer check covers a failed read, the inner one a file that does not exist.
  if (!text || !*text) return out;
  auto doc = json::parse(**text);
  if (!doc || !doc->is_object()) return out;
  for (const auto& m : doc->as_object()) {
    auto w = json::decode_value<SavedWindow>(m.value);
    // An entry that does not decode is skipped on its own; the others still count.
    if (w) out[m.key] = *w;
  }
  return out;
}

// The handlers capture `this`, so the plugin must stay at one address while its table is in use.
class WindowStatePlugin : public TablePlugin {
 public:
  explicit WindowStatePlugin(WindowStateSettings settings)
      : TablePlugin("window-state"), settings_(std::move(settings)) {
    on("filename",
       [](App&, CommandCall& c) { reply_value(c, json::Value(std::string(window_state_file))); });
    on("save_window_state", [this](App& app, CommandCall& c) {
      const json::Value* f = arg(c, "flags");
      // Missing flags, or flags of another type such as a negative number, mean the settings' own.
      unsigned flags = f && f->type() == json::Type::unsigned_integer
                           ? static_cast<unsigned>(f->as_unsigned())
                           : settings_.flags;
      reply_status(c, save_window_state(app, flags));
    });
    on("restore_state", [this](App& app, CommandCall& c) {
      std::string label = text_arg(c, "label", c.caller.window);
      auto w = app.window(label);
      if (!w) return c.reply.reject(fmt::format("window not found: {}", label));
      // Resolves to null even if nothing was applied, because `restore` reports neither a denied
      // label nor a missing entry.
      restore(app, *w);
      c.reply.resolve_null();
    });
  }

  void on_window_created(App& app, Window& w) override { restore(app, w); }

  bool denied(std::string_view label) const {
    for (const auto& d : settings_.denylist)
      if (d == label) return true;
    return false;
  }
  unsigned flags() const { return settings_.flags; }

 private:
  // Works as far as it can: each status is dropped, so one failed property does not hold back the
  // rest. Size and position come before maximized and fullscreen, so they are set on the window
  // before it enters those states.
  void restore(App& app, Window& w) {
    if (denied(w.label())) return;
    auto saved = read_saved(app);
    auto it = saved.find(w.label());
    if (it == saved.end()) return;
    const auto& s = it->second;
    unsigned f = settings_.flags;
    // Half a pair is not used: a saved width of 800 without a height leaves the size as it is.
    if ((f & 0x01) && s.width && s.height)
      (void)w.set_size(static_cast<int>(*s.width), static_cast<int>(*s.height));
    if ((f & 0x02) && s.x && s.y)
      (void)w.set_position(static_cast<int>(*s.x), static_cast<int>(*s.y));
    if ((f & 0x04) && s.maximized) (void)(*s.maximized ? w.maximize() : w.unmaximize());
    if ((f & 0x08) && s.visible) (void)(*s.visible ? w.show() : w.hide());
    if ((f & 0x10) && s.decorations) (void)w.set_decorations(*s.decorations);
    if ((f & 0x20) && s.fullscreen) (void)w.set_fullscreen(*s.fullscreen);
  }

  WindowStateSettings settings_;
};

}  // namespace

std::unique_ptr<Plugin> make_window_state_plugin(WindowStateSettings settings) {
  return std::make_unique<WindowStatePlugin>(std::move(settings));
}

Status save_window_state(App& app, unsigned flags, UnchangedStateFile unchanged) {
  // Null both when no such plugin is registered and when the one under this name is of another
  // class.
  auto* plugin = dynamic_cast<WindowStatePlugin*>(app.plugin("window-state"));
  if (!plugin) return Error{"plugin window-state not found"};
  UBO_ASSIGN_OR_RETURN(auto path, state_file(app));
  // A caller can narrow the settings but not widen them: 0x3F asked with settings of 0x03 leaves
  // 0x03, size and position only.
  flags &= plugin->flags();
  // Starting from the file keeps the entries of windows that are not open now, and the properties
  // that `flags` leaves out.
  auto saved = read_saved(app);
  for (const auto& w : app.windows()) {
    // An entry that the file already holds for a denied label is written back unchanged.
    if (plugin->denied(w->label())) continue;
    auto s = w->state();
    SavedWindow& out = saved[w->label()];
    if (flags & 0x01) {
      out.width = s.width;
      out.height = s.height;
    }
    if (flags & 0x02) {
      out.x = s.x;
      out.y = s.y;
    }
    if (flags & 0x04) out.maximized = s.maximized;
    if (flags & 0x08) out.visible = s.visible;
    if (flags & 0x10) out.decorations = s.decorations;
    if (flags & 0x20) out.fullscreen = s.fullscreen;
  }
  json::Writer writer(true);
  writer.begin_object();
  // The map is ordered by label, so equal states give equal bytes, which the comparison below
  // relies on.
  for (const auto& [label, w] : saved) {
    writer.key(label);
    json::Codec<SavedWindow>::write(writer, w);
  }
  writer.end_object();
  std::string text = writer.take();
  if (unchanged == UnchangedStateFile::kept) {
    auto current = base::read_file_if_exists(path);
    // A missing or unreadable file does not count as unchanged and goes on to the write.
    if (current && *current && **current == text) return {};
  }
  std::error_code ec;
  // The error code is not looked at here; the caller gets the status of the write that follows.
  std::filesystem::create_directories(path.parent_path(), ec);
  return base::replace_file_atomically(path, text);
}

}  // namespace ubo::platform
