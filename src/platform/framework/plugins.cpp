/*
 * Builds the plugins that answer pages' window, opener, dialog and window-state commands, among
 * others. Most are tables from a command's name to a handler, which reads its arguments leniently
 * and answers through the call's reply. Opened, picked and dropped paths pass through scopes: the
 * opener asks a check before it launches, while dialog answers and drops widen the asset scope.
 * Window state goes through one JSON file, read when a window is created and merged with the live
 * windows on a save. The free functions at namespace level find their plugin in the app by name.
 */
#include "platform/framework/plugins.h"

#include <algorithm>
#include <cmath>
#include <deque>
#include <mutex>
#include <thread>

#include "base/fs.h"
#include "base/json_record.h"
#include "platform/framework/app.h"
#include "platform/framework/asset_scope.h"
#include "platform/framework/core_plugins.h"
#include "platform/framework/single_instance.h"
#include "platform/process/spawn.h"

namespace ubo::platform {

// An unknown command returns false without a reply, which leaves the answer to the caller. True
// means only that a handler ran; it may have rejected the call.
bool TablePlugin::handle(App& app, std::string_view command, CommandCall& call) {
  auto it = commands_.find(command);
  if (it == commands_.end()) return false;
  it->second(app, call);
  return true;
}

// A name registered twice keeps the later handler. Returning the plugin lets registrations be
// chained.
TablePlugin& TablePlugin::on(std::string command, Handler handler) {
  commands_[std::move(command)] = std::move(handler);
  return *this;
}

namespace {

// The result points into the call's payload, so it is good only as long as the call is. A call
// that carries raw bytes has no named arguments.
const json::Value* arg(const CommandCall& call, std::string_view key) {
  return call.payload.is_bytes ? nullptr : call.payload.json.find(key);
}

// A value of another type is treated like a missing one and gives the fallback.
std::string text_arg(const CommandCall& call, std::string_view key, std::string fallback = {}) {
  const json::Value* v = arg(call, key);
  return v && v->is_string() ? v->as_string() : fallback;
}

// The error text of a failed operation goes to the page unchanged.
void reply_status(CommandCall& call, const Status& st) {
  if (st)
    call.reply.resolve_null();
  else
    call.reply.reject(st.error());
}

void reply_value(CommandCall& call, const json::Value& v) { call.reply.resolve_json(json::to_compact(v)); }

// Runs op on the window that the call names.
TablePlugin::Handler on_window(std::function<void(Window&, CommandCall&)> op) {
  return [op = std::move(op)](App& app, CommandCall& call) {
    // Without a text "label" the command acts on the window that the call came from.
    std::string label = text_arg(call, "label", call.caller.window);
    auto w = app.window(label);
    if (!w) {
      call.reply.reject(fmt::format("window not found: {}", label));
      return;
    }
    op(*w, call);
  };
}

// Numbers and texts such as 1 or "true" are not taken as booleans; they give nothing, as a missing
// key does.
std::optional<bool> bool_arg(const CommandCall& call, std::string_view key) {
  const json::Value* v = arg(call, key);
  if (!v || !v->is_bool()) return std::nullopt;
  return v->as_bool();
}

}  // namespace

std::unique_ptr<Plugin> make_window_plugin() {
  auto p = std::make_unique<TablePlugin>("window");
  using W = Window;
  // Makes a handler that answers one boolean of the window's state, read at the time of each call
  // and not at registration.
  auto flag = [](bool WindowState::*member) {
    return on_window(
        [member](W& w, CommandCall& c) { reply_value(c, json::Value(w.state().*member)); });
  };
  // {"width","height"} or {"x","y"} of the window's state.
  auto pair_of = [](std::string a, int WindowState::*ma, std::string b, int WindowState::*mb) {
    return on_window([=](W& w, CommandCall& c) {
      // Both numbers come from one copy of the state, so they belong together even if the window
      // changes meanwhile.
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
            // The reply is null as soon as the request is made; it does not tell whether the
            // window did close.
            w.request_close();
            c.reply.resolve_null();
          }))
      .on("destroy", on_window([](W& w, CommandCall& c) {
            w.destroy();
            c.reply.resolve_null();
          }))
      .on("set_always_on_top", on_window([](W& w, CommandCall& c) {
            auto on = bool_arg(c, "value");
            // A missing value is refused, since a default would silently change the window.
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
        json::Array labels;
        // Pages get the labels alone, which they can pass back as "label" in later calls.
        for (const auto& w : app.windows()) labels.push_back(json::Value(w->label()));
        reply_value(c, json::Value(std::move(labels)));
      });
  // Goes through the list form and takes its one element, so that a single monitor looks the same
  // as an entry of "available_monitors". No monitor is null.
  auto one_monitor = [](CommandCall& c, const std::optional<Monitor>& m) {
    reply_value(c, m ? monitors_to_json({*m}).as_array().front() : json::Value());
  };
  p->on("is_maximized", flag(&WindowState::maximized))
      .on("is_fullscreen", flag(&WindowState::fullscreen))
      .on("is_decorated", flag(&WindowState::decorations))
      .on("is_maximizable", flag(&WindowState::maximizable))
      .on("is_always_on_top", flag(&WindowState::always_on_top))
      .on("outer_size", size)
      .on("inner_position", position)
      .on("outer_position", position)
      .on("current_monitor", on_window([one_monitor](W& w, CommandCall& c) {
            auto m = w.current_monitor();
            // Two outcomes are kept apart: a failed lookup rejects the call, while a lookup that
            // finds no monitor answers null.
            if (!m) return c.reply.reject(m.error());
            one_monitor(c, *m);
          }))
      .on("primary_monitor",
          [one_monitor](App& app, CommandCall& c) {
            auto all = app.monitors();
            // The first monitor in the app's list counts as the primary one; an empty list gives
            // null.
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
          // Rounding down keeps -0.5 at -1, where a plain cast would give 0 and put the point on a
          // screen that starts there. The clamp must come before the cast, because converting a
          // double beyond the integer's range is undefined: 1e300 becomes 1e12.
          return static_cast<std::int64_t>(std::clamp(std::floor(v.to_double()), -1e12, 1e12));
        };
        std::optional<Monitor> at;
        // The first monitor that holds the point wins; a point outside them all gives null.
        for (const Monitor& m : app.monitors())
          if (m.bounds.holds(coord(*x), coord(*y))) {
            at = m;
            break;
          }
        one_monitor(c, at);
      });
  // What this desktop's windows do not keep or cannot do: no pointer to drag with or to
  // locate, no maximised layout, no theme, and the mobile platforms' activities and scenes.
  add_unavailable(
      *p, {"activity_name", "scene_identifier", "cursor_position", "theme", "is_closable",
           "is_enabled", "is_minimizable", "is_resizable", "internal_toggle_maximize", "maximize",
           "unmaximize", "toggle_maximize", "start_dragging"});
  return p;
}

// ---------------------------------------------------------------------------------------

namespace {

// Has no commands of its own: its work is done in init, and it then keeps the acquired instance
// for as long as the plugin lives.
class SingleInstancePlugin : public Plugin {
 public:
  SingleInstancePlugin(std::vector<std::string> args, std::filesystem::path cwd)
      : args_(std::move(args)), cwd_(std::move(cwd)) {}
  std::string name() const override { return "single-instance"; }
  bool handle(App&, std::string_view, CommandCall&) override { return false; }

  bool init(App& app) override {
    auto dir = app.path().app_data_dir();
    auto got = SingleInstance::acquire(app.identifier(), dir ? *dir : std::filesystem::path(),
                                       args_, cwd_,
                                       [&app](std::vector<std::string> args, std::string cwd) {
                                         // Runs for a later launch and hands its arguments and
                                         // folder to this app. The app is captured by reference,
                                         // so it must outlive the instance.
                                         app.second_instance({std::move(args), std::move(cwd)});
                                       });
    if (!got) {
      // Without the lock the launcher still runs; a second launch then starts a second one.
      std::fprintf(stderr, "[single-instance] %s\n", got.error().c_str());
      return true;
    }
    if (std::holds_alternative<Forwarded>(*got)) return false;
    instance_ = std::move(std::get<0>(*got));
    return true;
  }

 private:
  std::vector<std::string> args_;
  std::filesystem::path cwd_;
  std::unique_ptr<SingleInstance> instance_;
};

}  // namespace

std::unique_ptr<Plugin> make_single_instance_plugin(std::vector<std::string> args,
                                                    std::filesystem::path cwd) {
  return std::make_unique<SingleInstancePlugin>(std::move(args), std::move(cwd));
}

// The first element is the program and each later one is a single argument. Success means that the
// program started; how it ended is not reported, since the waiting thread discards the result.
Status launch_detached(const std::vector<std::string>& argv) {
  if (argv.empty()) return Error{"nothing to start"};
  SpawnSpec spec;
  spec.program = argv.front();
  spec.args.assign(argv.begin() + 1, argv.end());
  // Nothing here reads the program's output, so no pipe is asked for.
  spec.pipe_output = false;
  auto child = spawn_process(spec);
  if (!child) return std::move(child).take_error();
  // Reaped by a thread of its own, so a handler that ends leaves no zombie behind.
  std::thread([c = std::move(*child)]() mutable { (void)c.wait(); }).detach();
  return {};
}

namespace {

// The text argument `key`, or the rejection of a call without one.
std::optional<std::string> required_text(CommandCall& c, std::string_view command,
                                         std::string_view key) {
  // When this returns nothing the call has already been rejected, so the caller must return
  // without replying again.
  const json::Value* v = arg(c, key);
  if (v && v->is_string()) return v->as_string();
  // For "open_url" without its key the text reads "invalid args `url` for command `open_url`:
  // command open_url missing required key url". A value that is not text gets the same answer.
  c.reply.reject(
      fmt::format("invalid args `{}` for command `{}`: command {} missing required key {}", key,
                  command, command, key));
  return std::nullopt;
}

}  // namespace

std::unique_ptr<Plugin> make_opener_plugin(OpenerScope scope, OpenLauncher launch) {
  auto p = std::make_unique<TablePlugin>("opener");
  // Makes the handler for one open command. The order matters: the arguments are read first, the
  // check then sees exactly the target and program that would be launched, and only after it
  // agrees is anything started.
  auto open_checked = [launch](std::string command, std::string key, OpenerScope::Check check) {
    return [=](App& app, CommandCall& c) {
      auto target = required_text(c, command, key);
      if (!target) return;
      std::optional<std::string> with;
      if (const json::Value* w = arg(c, "with"); w && w->is_string()) with = w->as_string();
      // A scope without a check for this command refuses every call to it.
      if (!check) return c.reply.reject(fmt::format("the opener has no scope for `{}`", command));
      if (auto allowed = check(app, c, *target, with); !allowed)
        return c.reply.reject(allowed.error());
      // The page may name the program in "with"; otherwise the desktop's default is used, as in
      // {"xdg-open", "/home/a.txt"}.
      reply_status(c, launch({with ? *with : std::string("xdg-open"), *target}));
    };
  };
  p->on("open_path", open_checked("open_path", "path", std::move(scope.path)))
      .on("open_url", open_checked("open_url", "url", std::move(scope.url)))
      .on("reveal_item_in_dir", [launch](App&, CommandCall& c) {
        auto item = required_text(c, "reveal_item_in_dir", "path");
        if (!item) return;
        // Opens the folder around the item: "/a/b.txt" gives "/a". A bare "b.txt" has no parent
        // and gives ".", and a path with a trailing slash such as "/a/b/" gives "/a/b" itself.
        std::filesystem::path folder = std::filesystem::path(*item).parent_path();
        reply_status(c, launch({"xdg-open", folder.empty() ? std::string(".") : folder.string()}));
      });
  return p;
}

namespace {

// The dialog plugin with the answers the desktop's user will give its next file dialogs.
class DialogPlugin : public TablePlugin {
 public:
  // The "open" and "save" handlers capture this object, so they must not be called once it is
  // gone.
  DialogPlugin() : TablePlugin("dialog") {
    on("message", [](App&, CommandCall& c) {
      // The stand-in desktop has nobody at the screen: the default button is pressed.
      std::string ok = "Ok";
      // A page may label its own button: {"ok":"Yes"} answers "Yes", and any other form leaves
      // "Ok".
      if (const json::Value* b = arg(c, "buttons"); b && b->is_object()) {
        if (const json::Value* label = b->find("ok"); label && label->is_string()) ok = label->as_string();
      }
      reply_value(c, json::Value(ok));
    });
    on("ask", [](App&, CommandCall& c) { reply_value(c, json::Value(true)); });
    on("confirm", [](App&, CommandCall& c) { reply_value(c, json::Value(true)); });
    on("open", [this](App& app, CommandCall& c) { answer(app, c, false); });
    on("save", [this](App& app, CommandCall& c) { answer(app, c, true); });
  }

  // Each list serves one later dialog, in the order queued. An empty list stands for a cancelled
  // dialog and still uses up a turn.
  void queue(std::vector<std::string> picked) {
    std::lock_guard lock(mutex_);
    answers_.push_back(std::move(picked));
  }

 private:
  // Missing options, a missing key and a value that is not a boolean all count as false.
  static bool option(const CommandCall& c, std::string_view key) {
    const json::Value* options = arg(c, "options");
    const json::Value* v = options && options->is_object() ? options->find(key) : nullptr;
    return v && v->is_bool() && v->as_bool();
  }

  // The picked paths, or null when the user cancelled (or nobody answered). Everything
  // picked becomes servable through the asset protocol for the rest of the run.
  void answer(App& app, CommandCall& c, bool save) {
    std::vector<std::string> picked;
    {
      // The lock covers only taking the answer; the scope and the reply are dealt with outside it.
      std::lock_guard lock(mutex_);
      if (!answers_.empty()) {
        picked = std::move(answers_.front());
        answers_.pop_front();
      }
    }
    // A save dialog picks one file, so both options are ignored for it.
    bool directory = !save && option(c, "directory");
    bool multiple = !save && option(c, "multiple");
    // Cut before the scope is widened, so that a path the page is not told about does not become
    // servable.
    if (!multiple && picked.size() > 1) picked.resize(1);
    if (picked.empty()) return reply_value(c, json::Value());
    // An app without an asset scope still gets its answer; nothing is made servable then.
    if (auto* scope = app.try_state<AssetScope>()) {
      for (const auto& path : picked) {
        if (directory)
          scope->allow_directory(path, true);  // with everything beneath it
        else
          scope->allow_file(path);
      }
    }
    // The shape follows the option and not the number picked: with "multiple" even one path comes
    // back as ["/a"].
    if (!multiple) return reply_value(c, json::Value(picked.front()));
    json::Array list;
    // Moves the paths out, so it has to come after the scope has read them.
    for (auto& path : picked) list.push_back(json::Value(std::move(path)));
    reply_value(c, json::Value(std::move(list)));
  }

  std::mutex mutex_;
  std::deque<std::vector<std::string>> answers_;
};

}  // namespace

std::unique_ptr<Plugin> make_dialog_plugin() { return std::make_unique<DialogPlugin>(); }

Status queue_dialog_answer(App& app, std::vector<std::string> picked) {
  // The cast gives null both when there is no such plugin and when another type is registered
  // under that name, so both end in the error.
  auto* dialog = dynamic_cast<DialogPlugin*>(app.plugin("dialog"));
  if (!dialog) return Error{"plugin dialog not found"};
  dialog->queue(std::move(picked));
  return {};
}

// Grants access to the dropped paths, one by one. Nothing happens for a window that does not take
// drops or an app without an asset scope.
void drop_paths(App& app, Window& window, const std::vector<std::string>& paths) {
  if (!window.state().drag_drop) return;
  auto* scope = app.try_state<AssetScope>();
  if (!scope) return;
  for (const auto& path : paths) {
    std::error_code ec;
    // With the error code nothing is thrown: a path that cannot be examined counts as a file. A
    // dropped folder is allowed with false, unlike a folder picked in a dialog.
    if (std::filesystem::is_directory(path, ec))
      scope->allow_directory(path, false);
    else
      scope->allow_file(path);
  }
}

// The table is empty, so handle returns false for every command.
std::unique_ptr<Plugin> make_shell_plugin() { return std::make_unique<TablePlugin>("shell"); }

Status create_overlay_titlebar(App& app, const std::string& label) {
  auto w = app.window(label);
  if (!w) return fail("window not found: {}", label);
  return w->set_overlay_title_bar(true);
}

std::unique_ptr<Plugin> make_decoration_plugin() {
  auto p = std::make_unique<TablePlugin>("decorum");
  // The snap-layout overlay belongs to the maximise button of another desktop.
  add_unavailable(*p, {"show_snap_overlay"});
  return p;
}

namespace {

class UpdaterPlugin : public TablePlugin {
 public:
  explicit UpdaterPlugin(json::Value settings) : TablePlugin("updater"), settings_(std::move(settings)) {}

 private:
  json::Value settings_;
};

}  // namespace

std::unique_ptr<Plugin> make_updater_plugin(json::Value settings) {
  return std::make_unique<UpdaterPlugin>(std::move(settings));
}

// ---------------------------------------------------------------------------------------

namespace {

// Each value may be absent, which keeps "not saved" apart from zero or false. Absent values are
// left out of the file, and restoring skips them.
struct SavedWindow {
  std::optional<std::int64_t> x, y;
  std::optional<std::int64_t> width, height;
  std::optional<bool> maximized, visible, decorations, fullscreen;
};

// The pointer is never read; its type only selects this overload. The record is built on the first
// call and shared by later ones.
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
  // The first test is a failed read, the second a file that does not exist; both count as nothing
  // saved.
  if (!text || !*text) return out;
  auto doc = json::parse(**text);
  if (!doc || !doc->is_object()) return out;
  for (const auto& m : doc->as_object()) {
    auto w = json::decode_value<SavedWindow>(m.value);
    // An entry that does not decode is left out, while the others are kept.
    if (w) out[m.key] = *w;
  }
  return out;
}

class WindowStatePlugin : public TablePlugin {
 public:
  explicit WindowStatePlugin(WindowStateSettings settings)
      : TablePlugin("window-state"), settings_(std::move(settings)) {
    on("filename", [](App&, CommandCall& c) { reply_value(c, json::Value(std::string(window_state_file))); });
    on("save_window_state", [this](App& app, CommandCall& c) {
      // Only an unsigned integer replaces the configured flags; a negative number, a text or a
      // missing key does not.
      const json::Value* f = arg(c, "flags");
      unsigned flags = f && f->type() == json::Type::unsigned_integer ? static_cast<unsigned>(f->as_unsigned())
                                                                      : settings_.flags;
      reply_status(c, save_window_state(app, flags));
    });
    on("restore_state", [this](App& app, CommandCall& c) {
      std::string label = text_arg(c, "label", c.caller.window);
      auto w = app.window(label);
      if (!w) return c.reply.reject(fmt::format("window not found: {}", label));
      // The reply is null even when the window is on the denylist or has no saved entry, since
      // restoring reports nothing.
      restore(app, *w);
      c.reply.resolve_null();
    });
  }

  // Puts a window back as it was saved without the page having to ask.
  void on_window_created(App& app, Window& w) override { restore(app, w); }

  // Labels must match the whole entry; there are no patterns.
  bool denied(std::string_view label) const {
    for (const auto& d : settings_.denylist)
      if (d == label) return true;
    return false;
  }
  unsigned flags() const { return settings_.flags; }

 private:
  void restore(App& app, Window& w) {
    if (denied(w.label())) return;
    auto saved = read_saved(app);
    auto it = saved.find(w.label());
    if (it == saved.end()) return;
    const auto& s = it->second;
    // The configured flags choose what is put back: with 0x03 the size and the position are
    // restored but the visibility is not.
    unsigned f = settings_.flags;
    // Size and position are each restored as a pair; a file with a width but no height changes
    // neither.
    if ((f & 0x01) && s.width && s.height)
      (void)w.set_size(static_cast<int>(*s.width), static_cast<int>(*s.height));
    if ((f & 0x02) && s.x && s.y) (void)w.set_position(static_cast<int>(*s.x), static_cast<int>(*s.y));
    // Comes last, so that a window shown here already has its saved size and place.
    if ((f & 0x08) && s.visible) (void)(*s.visible ? w.show() : w.hide());
  }

  WindowStateSettings settings_;
};

}  // namespace

std::unique_ptr<Plugin> make_window_state_plugin(WindowStateSettings settings) {
  return std::make_unique<WindowStatePlugin>(std::move(settings));
}

Status save_window_state(App& app, unsigned flags) {
  auto* plugin = dynamic_cast<WindowStatePlugin*>(app.plugin("window-state"));
  if (!plugin) return Error{"plugin window-state not found"};
  auto path = state_file(app);
  if (!path) return std::move(path).take_error();
  // A caller can narrow the configured set but not widen it: 0x0B asked for with 0x03 configured
  // leaves 0x03, so the visibility is not written.
  flags &= plugin->flags();
  // Starting from the file keeps the entries of windows that are not open now, and the fields that
  // the flags leave out.
  auto saved = read_saved(app);
  for (const auto& w : app.windows()) {
    // A denied window gets no new values, but an entry it already has in the file is written back
    // as it was.
    if (plugin->denied(w->label())) continue;
    auto s = w->state();
    // Creates an empty entry for a window that had none; if no flag is left it stays without
    // fields.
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
  // The map is ordered, so the labels are written in sorted order on each save.
  for (const auto& [label, w] : saved) {
    writer.key(label);
    json::Codec<SavedWindow>::write(writer, w);
  }
  writer.end_object();
  std::error_code ec;
  // A failure here is not returned; the status handed back is that of the write alone.
  std::filesystem::create_directories(path->parent_path(), ec);
  return base::replace_file_atomically(*path, writer.take());
}

}  // namespace ubo::platform
