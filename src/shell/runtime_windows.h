// The windows that the launcher opens while it runs, each when a page asks for it: the
// phone window "phone", the update window "update" and the migration window "migration".
// Each exists at most once; a command that finds its window shows it again. The phone
// window's size is repaired and fitted to the work area keeping its 410:890 aspect, its web
// view gets the microphone and camera gate 300 ms after it is built, its creation is
// logged under "window", and it can be pinned on top. The update and migration windows get
// the overlay title bar and a size repair, nothing more.
//
// The steps that reach beyond the framework's window requests are members of
// RuntimeWindowSteps with the real operation as their default, so that a test can record
// their order, stand in for the phone gate's wait and keep its task in hand.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "base/log.h"
#include "base/result.h"
#include "platform/framework/window.h"

namespace ubo::shell {

enum class RuntimeWindow { phone, update, migration };

// What the window is built from: its label, page, title, inner and minimum size (logical),
// resizable but not maximizable, without the system's frame; the builder's defaults
// otherwise. The inner size is also the size that a repair gives back.
platform::WindowSpec runtime_window_spec(RuntimeWindow which);

// How long the phone window's web view goes without the gate after the window is built.
inline constexpr std::chrono::milliseconds phone_gate_delay{300};

struct RuntimeWindowSteps {
  // Called with the tag "window"; also handed to the size repair and the fit.
  base::LogWriter log = base::write_launcher_log;
  std::function<Status(platform::App&, const std::string& label)> overlay_titlebar;
  std::function<bool(platform::Window&, double width, double height, const base::LogWriter&)>
      repair_size;
  std::function<void(platform::Window&, bool keep_aspect, const base::LogWriter&)> fit;
  // Prints its own line on standard error when the web view does not take the request.
  std::function<void(platform::Window&, bool camera_allowed)> gate;
  // The phone gate task's wait.
  std::function<void(std::chrono::milliseconds)> wait;
  // Starts the phone gate task, which is neither awaited nor tracked.
  std::function<void(platform::App&, std::function<void()> task)> spawn;

  // The real steps: the platform's overlay title bar, repair_window_size, fit_to_work_area,
  // gate_web_view, a sleep, and a task on the application's worker pool.
  RuntimeWindowSteps();
};

// Logs "BEGIN create phone", builds the phone window, logs "END create phone", repairs its
// size to 410x890 and fits it keeping the aspect, and starts the task that gates its web
// view (camera allowed) after phone_gate_delay, holding its own reference to the window
// until then. A failed build logs "phone build failed: {error}" and returns the error as it
// stands. Does not look for an existing window: open_phone does that and serialises the two.
Result<std::shared_ptr<platform::Window>> create_phone_window(platform::App& app,
                                                              const RuntimeWindowSteps& steps = {});

// Unminimizes and shows the window, repairs its size to 410x890 (fitting it keeping the
// aspect only when it repaired), then gives it the focus. A failed request is passed over.
void show_phone_window(platform::Window& window, const RuntimeWindowSteps& steps = {});

// The commands. Each shows its window when it exists and builds it otherwise; calls for the
// same window run one after the other, so that overlapping calls build it once and all
// succeed. The error is that of the build (or, for the update and migration windows, of the
// overlay title bar, which leaves the window built for the next call to show).
Status open_phone(platform::App& app, const RuntimeWindowSteps& steps = {});
Status open_update_window(platform::App& app, const RuntimeWindowSteps& steps = {});
Status open_migration_window(platform::App& app, const RuntimeWindowSteps& steps = {});

// Sets always-on-top of the phone window; nothing when there is none.
Status phone_set_pin(platform::App& app, bool pinned);

}  // namespace ubo::shell
