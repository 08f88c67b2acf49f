/*
 * Binds the desktop tools to command rows and supplies the shell steps that the cinema and the
 * toasts call back into. Screen capture rows share one ScreenCaptureState registered with the
 * application, while the game frame and input-method rows work on the application's desktop model.
 * Rows added with task run on the worker pool and the sync ones on the main thread, so a body's
 * choice of row also decides its thread.
 */
#include "commands/desktop_rows.h"

#include <cstdint>
#include <optional>
#include <string>

#include "desktop/game_frame.h"
#include "desktop/ime_guard.h"
#include "desktop/notify.h"
#include "desktop/screen_capture.h"
#include "desktop/typing_bar.h"
#include "shell/runtime_windows.h"

namespace ubo::commands {

// Sets only the phone step; whatever else CinemaSteps holds keeps its default.
desktop::CinemaSteps program_cinema_steps() {
  desktop::CinemaSteps steps;
  steps.show_phone = [](platform::Window& phone) { shell::show_phone_window(phone); };
  return steps;
}

// Needs the application, unlike the cinema's steps, because the identifier is read from it.
desktop::NotifySteps program_notify_steps(platform::App& app) {
  desktop::NotifySteps steps;
  steps.show_phone = [](platform::Window& phone) { shell::show_phone_window(phone); };
  steps.identifier = app.identifier();
  return steps;
}

void add_desktop_rows(CommandTable& table) {
  using desktop::ScreenCaptureState;
  table.sync(
      "screen_capture_list_sources",
      [](platform::App& app) { return desktop::screen_capture_list_sources(app); }, app());
  // The entries after the lambda follow its parameter order, which the table checks at compile
  // time. If no ScreenCaptureState is managed, the call is rejected before the body runs.
  table.sync(
      "screen_capture_start",
      [](std::string source_id, ScreenCaptureState& state) {
        return desktop::screen_capture_start(state, source_id);
      },
      arg<std::string>("sourceId"), state<ScreenCaptureState>("state"));
  table.sync(
      "screen_capture_frame",
      [](platform::App& app, std::uint32_t width, std::uint8_t quality, ScreenCaptureState& state) {
        return desktop::screen_capture_frame(app, state, width, quality);
      },
      app(), arg<std::uint32_t>("width"), arg<std::uint8_t>("quality"),
      state<ScreenCaptureState>("state"));
  // The body returns nothing, so the page gets null once the stop has returned.
  table.sync(
      "screen_capture_stop", [](ScreenCaptureState& state) { desktop::screen_capture_stop(state); },
      state<ScreenCaptureState>("state"));

  // Run as a task so that capturing and encoding a frame doesn't hold up the main thread.
  table.task(
      "game_window_frame",
      [](platform::App& app, std::string game, std::uint32_t width, std::uint8_t quality) {
        return desktop::capture_game_frame(app.desktop(), game, width, quality);
      },
      app(), arg<std::string>("game"), arg<std::uint32_t>("width"), arg<std::uint8_t>("quality"));

  // The guard acts on the application's desktop model, so both rows take the application.
  table.sync(
      "game_ime_state",
      [](platform::App& app, std::string state) {
        // The page's text is turned into the guard's wanted state here, and the page gets null as
        // the answer.
        desktop::set_ime_guard(app.desktop(), desktop::ime_want_from_text(state));
      },
      app(), arg<std::string>("state"));
  table.task("game_ime_snapshot", [] { return desktop::ime_guard_snapshot(); });

  table.sync(
      "phone_notify",
      [](platform::App& app, std::string title, std::string body,
         std::optional<std::string> persona_id, std::optional<std::string> app_id,
         std::optional<std::string> target) {
        // The three optional values stay optional on the way through: absent and null both arrive
        // as none. The steps are built anew for each call.
        return desktop::phone_notify(app, title, body, std::move(persona_id), std::move(app_id),
                                     std::move(target), program_notify_steps(app));
      },
      app(), arg<std::string>("title"), arg<std::string>("body"), opt<std::string>("personaId"),
      opt<std::string>("appId"), opt<std::string>("target"));

  // The typing bar: the main page hands over the mod's box as a task; the bar's page asks and
  // gives the keyboard back on the main thread.
  table.task(
      "sims3_typing_rect",
      [](platform::App& app, std::optional<desktop::BoxRect> rect) {
        // An absent or null "rect" is passed on as none, not rejected.
        return desktop::sims3_typing_rect(app, rect);
      },
      app(), opt<desktop::BoxRect>("rect"));
  table.sync("sims3_typing_done", [] { desktop::sims3_typing_done(); });
  table.sync("sims3_typing_shown", [] { return desktop::sims3_typing_shown(); });

  table.task(
      "cinema_open",
      [](platform::App& app, bool screen_source, std::optional<bool> home,
         std::optional<std::string> source_id) {
        // Only `home` gets a default here. A call with just "screenSource": true opens with home
        // false and no source id.
        return desktop::cinema_open(app, screen_source, home.value_or(false), source_id,
                                    program_cinema_steps());
      },
      app(), arg<bool>("screenSource"), opt<bool>("home"), opt<std::string>("sourceId"));
  // This row and the two below run on the main thread while cinema_open runs on the pool, so their
  // order relative to an open still in progress isn't fixed here.
  table.sync(
      "cinema_close",
      [](platform::App& app) { desktop::cinema_close(app, program_cinema_steps()); }, app());
  table.sync(
      "cinema_show_base",
      [](platform::App& app) { desktop::cinema_show_base(app, program_cinema_steps()); }, app());
  table.sync(
      "cinema_focus_back",
      [](platform::App& app) { desktop::cinema_focus_back(app, program_cinema_steps()); }, app());
}

}  // namespace ubo::commands
