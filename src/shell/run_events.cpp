#include "shell/run_events.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <memory>
#include <mutex>
#include <string_view>

#include "desktop/ime_guard.h"
#include "desktop/typing_bar.h"
#include "games/sims3_launch.h"
#include "platform/framework/plugins/window_state.h"
#include "services/core_service.h"
#include "services/ports.h"
#include "services/service_state.h"
#include "services/voice_tool.h"
#include "shell/close_behavior.h"
#include "shell/sentinel.h"
#include "shell/window_fit.h"

namespace ubo::shell {

namespace {

using platform::RunEvent;

// The phone's aspect, width to height.
constexpr double phone_aspect_width = 410;
constexpr double phone_aspect_height = 890;

// Smaller than this is not taken for a user's resize of the phone.
constexpr int phone_resize_min_width = 120;
constexpr int phone_resize_min_height = 260;

// round(value), half away from zero, held to 0..u32 max.
std::uint32_t rounded_u32(double value) {
  double r = std::round(value);
  if (!(r > 0)) return 0;
  if (r >= double{std::numeric_limits<std::uint32_t>::max()})
    return std::numeric_limits<std::uint32_t>::max();
  return static_cast<std::uint32_t>(r);
}

void close_main(platform::App& app, RunEvent& event, const RunEventSteps& steps) {
  std::string behavior = steps.close_behavior(app);
  if (behavior == "exit") {
    if (steps.probe_port(steps.voice_panel_port)) {
      event.prevent();
      (void)app.emit("sonvel-exit-confirm", json::Value());
      return;
    }
    steps.request_exit(app, 0);
    return;
  }
  event.prevent();
  if (behavior == "minimize") {
    for (std::string_view label : {"main", "phone", "update", "migration"})
      if (auto window = app.window(label)) hide_to_tray(*window, steps.log);
    return;
  }
  (void)app.emit("close-behavior-ask", json::Value());
}

void close_runtime_window(platform::App& app, RunEvent& event, const RunEventSteps& steps) {
  event.prevent();
  auto window = app.window(event.label);
  if (!window) return;
  (void)steps.save_window_state(app, saved_window_properties);
  hide_to_tray(*window, steps.log);
}

// Takes the held child out and kills it under its lock; the lock is released before the
// next service's is taken. `before_kill` runs under the lock once the child is out of the
// state, so that an exit it causes is never taken for an unexpected one.
template <class Held>
void kill_held(Held& held, const std::function<void()>& before_kill = {}) {
  std::lock_guard lock(held.mutex);
  std::unique_ptr<platform::ShellChild> child = std::move(held.child);
  if constexpr (requires { held.game; }) held.game.clear();
  if (before_kill) before_kill();
  if (child) (void)child->kill();
}

}  // namespace

// At exit the ports are probed before their owners are looked for: most runs leave nothing
// listening there, and a probe of a silent local port is answered at once.
RunEventSteps::RunEventSteps()
    : services::PortOwnerSeams(services::probing_first(services::PortOwnerSeams())),
      close_behavior(get_close_behavior),
      probe_port(services::probe_local_port),
      request_exit([](platform::App& app, int code) { app.request_exit(code); }),
      save_window_state([](platform::App& app, unsigned flags) {
        return platform::save_window_state(app, flags, platform::UnchangedStateFile::kept);
      }),
      sentinel_clean_exit([](platform::App& app) {
        SentinelSeams seams;
        seams.log = base::write_launcher_log;
        shell::sentinel_clean_exit(app, seams);
      }),
      stop_ime_guard(desktop::stop_ime_guard),
      stop_typing_bar(desktop::stop_typing_bar_watcher),
      request_core_shutdown([](std::uint16_t port) { services::request_core_shutdown(port); }),
      kill_python_on_port([](std::uint16_t port) {
        services::kill_python_on_port(port, platform::run_console_tool, services::kill_pid,
                                      services::probe_local_port);
      }),
      hand_back_held_games(games::hand_back_held_games),
      voice_panel_port(services::voice_panel_port),
      voice_panel_helper_port(services::voice_panel_helper_port),
      voice_api_port(services::voice_api_port),
      server_port(services::server_port),
      core_port(services::core_port) {}

void on_run_event(platform::App& app, RunEvent& event, const RunEventSteps& steps) {
  stamp_heartbeat(app);
  switch (event.kind) {
    case RunEvent::Kind::close_requested:
      if (event.label == "main") {
        close_main(app, event, steps);
      } else if (event.label == "phone" || event.label == "update" || event.label == "migration") {
        close_runtime_window(app, event, steps);
      }
      break;
    case RunEvent::Kind::window_resized:
      if (event.label == "phone") on_phone_resized(app, event.width, event.height);
      break;
    case RunEvent::Kind::exit:
      exit_clean_up(app, steps);
      break;
    default:
      break;
  }
}

void on_phone_resized(platform::App& app, int width, int height) {
  if (width < phone_resize_min_width || height < phone_resize_min_height) return;
  auto w = static_cast<std::uint32_t>(width);
  auto h = static_cast<std::uint32_t>(height);
  // The lock is held across the size request; the request only queues the next resize
  // event, so the handler never waits for itself.
  phone_size.with([&](PhoneSize& remembered) {
    std::uint32_t dw = w > remembered.width ? w - remembered.width : remembered.width - w;
    std::uint32_t dh = h > remembered.height ? h - remembered.height : remembered.height - h;
    PhoneSize next;
    if (dw < dh) {
      next = {rounded_u32(double(h) * phone_aspect_width / phone_aspect_height), h};
    } else {
      next = {w, rounded_u32(double(w) * phone_aspect_height / phone_aspect_width)};
    }
    remembered = next;
    if (next.width == w && next.height == h) return;
    if (auto phone = app.window("phone")) {
      auto clamp = [](std::uint32_t v) {
        return static_cast<int>(std::min<std::uint32_t>(v, std::numeric_limits<int>::max()));
      };
      (void)phone->set_size(clamp(next.width), clamp(next.height));
    }
  });
}

void exit_clean_up(platform::App& app, const RunEventSteps& steps) {
  steps.sentinel_clean_exit(app);
  if (steps.log) steps.log("app", "exit");
  steps.stop_ime_guard();
  if (steps.stop_typing_bar) steps.stop_typing_bar();
  (void)steps.save_window_state(app, saved_window_properties);
  // No status event: the pages are going away with the launcher.
  if (auto* server = app.try_state<services::ServerProcess>()) kill_held(*server);
  auto shut_down_core = [&] { steps.request_core_shutdown(steps.core_port); };
  if (auto* core = app.try_state<services::CoreProcess>())
    kill_held(*core, shut_down_core);
  else
    shut_down_core();
  // Only the launcher's own services: another program, or an owner whose name cannot be
  // found, keeps running.
  (void)services::end_own_listener(
      steps.server_port, services::image_begins_with(services::server_image_prefix), steps);
  (void)services::end_own_listener(steps.core_port,
                                   services::image_begins_with(services::core_image_prefix), steps);
  if (services::VOICE_PANEL_STARTED.load()) {
    steps.kill_python_on_port(steps.voice_panel_port);
    steps.kill_python_on_port(steps.voice_panel_helper_port);
  }
  if (services::VOICE_API_STARTED.load()) steps.kill_python_on_port(steps.voice_api_port);
  if (steps.hand_back_held_games) steps.hand_back_held_games();
}

}  // namespace ubo::shell
