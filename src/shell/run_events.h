// The run-event handler: stamps the main-thread heartbeat on every event, answers close
// requests of the launcher's own windows (the main window by the close behaviour, the
// phone, update and migration windows by hiding them), keeps the phone window at 410:890
// while the user resizes it, and shuts the launcher's services down on the exit event.
//
// Every step is a member of RunEventSteps with the real operation as its default, so that
// tests can record the order and answer for the ports and their owners.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "base/log.h"
#include "base/result.h"
#include "platform/framework/app.h"
#include "services/ports.h"

namespace ubo::shell {

// What the window-state plugin saves: size, position, maximized, decorations and
// fullscreen; never whether a window was visible.
inline constexpr unsigned saved_window_properties = 0x37;

// The port owners of the exit clean-up are found and ended through the members of
// PortOwnerSeams.
struct RunEventSteps : services::PortOwnerSeams {
  base::LogWriter log = base::write_launcher_log;
  std::function<std::string(const platform::App&)> close_behavior;
  std::function<bool(std::uint16_t port)> probe_port;
  std::function<void(platform::App&, int code)> request_exit;
  std::function<Status(platform::App&, unsigned flags)> save_window_state;
  std::function<void(platform::App&)> sentinel_clean_exit;
  std::function<void()> stop_ime_guard;
  // Ends the typing bar's watcher thread and waits for it.
  std::function<void()> stop_typing_bar;
  std::function<void(std::uint16_t port)> request_core_shutdown;
  std::function<void(std::uint16_t port)> kill_python_on_port;
  // A game held on one processor gets all of them back before the launcher goes.
  std::function<void()> hand_back_held_games;

  // The ports the handler looks at.
  std::uint16_t voice_panel_port;
  std::uint16_t voice_panel_helper_port;
  std::uint16_t voice_api_port;
  std::uint16_t server_port;
  std::uint16_t core_port;

  RunEventSteps();
};

// The handler that run() gives to the event loop; runs on the main thread.
void on_run_event(platform::App& app, platform::RunEvent& event, const RunEventSteps& steps = {});

// The phone window was resized to `width` x `height` physical pixels: keeps the size the
// rule derives in phone_size and asks the window for it when it differs.
void on_phone_resized(platform::App& app, int width, int height);

// The exit event's clean-up, in its fixed order.
void exit_clean_up(platform::App& app, const RunEventSteps& steps = {});

}  // namespace ubo::shell
