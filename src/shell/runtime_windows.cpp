#include "shell/runtime_windows.h"

#include <fmt/format.h>

#include <mutex>
#include <thread>
#include <utility>

#include "platform/framework/app.h"
#include "platform/framework/plugins/decoration.h"
#include "shell/mic_gate.h"
#include "shell/window_fit.h"

namespace ubo::shell {

namespace {

constexpr std::string_view log_tag = "window";
constexpr std::string_view create_phone_step = "create phone";

struct WindowConstants {
  const char* label;
  const char* page;
  const char* title;
  double width, height;  // also the size-repair default
  double min_width, min_height;
};

const WindowConstants& constants(RuntimeWindow which) {
  static constexpr WindowConstants table[] = {
      {"phone", "phone.html", "UBO Phone", 410, 890, 300, 652},
      {"update", "update.html", "UBO Update", 480, 460, 380, 340},
      {"migration", "migration.html", "UBO Migration", 540, 520, 420, 380},
  };
  return table[static_cast<int>(which)];
}

// The framework refuses a second window under a taken label, and the commands run as
// tasks side by side: without this, two overlapping calls could both miss the window and
// the second build would fail. Held across the look-up, the build and the steps after it.
// The main thread never takes it, so window requests carried to the event loop meanwhile
// still get their answer.
std::mutex& open_lock(RuntimeWindow which) {
  static std::mutex locks[3];
  return locks[static_cast<int>(which)];
}

// Unminimize, show and focus, each whatever the one before did.
void show_tool_window(platform::Window& window) {
  (void)window.unminimize();
  (void)window.show();
  (void)window.set_focus();
}

Status open_tool_window(platform::App& app, RuntimeWindow which, const RuntimeWindowSteps& steps) {
  const WindowConstants& c = constants(which);
  std::lock_guard lock(open_lock(which));
  if (auto existing = app.window(c.label)) {
    show_tool_window(*existing);
    return {};
  }
  UBO_ASSIGN_OR_RETURN(auto built, app.build_window(runtime_window_spec(which)));
  if (auto st = steps.overlay_titlebar(app, c.label); !st) return st;
  (void)steps.repair_size(*built, c.width, c.height, steps.log);
  return {};
}

}  // namespace

platform::WindowSpec runtime_window_spec(RuntimeWindow which) {
  const WindowConstants& c = constants(which);
  platform::WindowSpec spec;
  spec.label = c.label;
  spec.url = c.page;
  spec.title = c.title;
  spec.width = c.width;
  spec.height = c.height;
  spec.min_width = c.min_width;
  spec.min_height = c.min_height;
  spec.resizable = true;
  spec.maximizable = false;
  spec.decorations = false;
  return spec;
}

RuntimeWindowSteps::RuntimeWindowSteps()
    : overlay_titlebar(platform::create_overlay_titlebar),
      repair_size(repair_window_size),
      fit(fit_to_work_area),
      gate(gate_web_view),
      wait([](std::chrono::milliseconds d) { std::this_thread::sleep_for(d); }),
      spawn([](platform::App& app, std::function<void()> task) { app.spawn(std::move(task)); }) {}

Result<std::shared_ptr<platform::Window>> create_phone_window(platform::App& app,
                                                              const RuntimeWindowSteps& steps) {
  const WindowConstants& c = constants(RuntimeWindow::phone);
  steps.log(log_tag, fmt::format("BEGIN {}", create_phone_step));
  auto built = app.build_window(runtime_window_spec(RuntimeWindow::phone));
  if (!built) {
    steps.log(log_tag, fmt::format("phone build failed: {}", built.error()));
    return std::move(built).take_error();
  }
  steps.log(log_tag, fmt::format("END {}", create_phone_step));
  std::shared_ptr<platform::Window> window = *built;
  (void)steps.repair_size(*window, c.width, c.height, steps.log);
  steps.fit(*window, true, steps.log);
  // The task outlives this call and `steps`, so it takes its own copies.
  steps.spawn(app, [window, wait = steps.wait, gate = steps.gate]() mutable {
    wait(phone_gate_delay);
    gate(*window, true);
    window.reset();
  });
  return window;
}

void show_phone_window(platform::Window& window, const RuntimeWindowSteps& steps) {
  const WindowConstants& c = constants(RuntimeWindow::phone);
  (void)window.unminimize();
  (void)window.show();
  if (steps.repair_size(window, c.width, c.height, steps.log)) steps.fit(window, true, steps.log);
  (void)window.set_focus();
}

Status open_phone(platform::App& app, const RuntimeWindowSteps& steps) {
  std::lock_guard lock(open_lock(RuntimeWindow::phone));
  if (auto existing = app.window(constants(RuntimeWindow::phone).label)) {
    show_phone_window(*existing, steps);
    return {};
  }
  UBO_TRY(create_phone_window(app, steps));
  return {};
}

Status open_update_window(platform::App& app, const RuntimeWindowSteps& steps) {
  return open_tool_window(app, RuntimeWindow::update, steps);
}

Status open_migration_window(platform::App& app, const RuntimeWindowSteps& steps) {
  return open_tool_window(app, RuntimeWindow::migration, steps);
}

Status phone_set_pin(platform::App& app, bool pinned) {
  auto phone = app.window(constants(RuntimeWindow::phone).label);
  if (!phone) return {};
  return phone->set_always_on_top(pinned);
}

}  // namespace ubo::shell
