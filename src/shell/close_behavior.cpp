#include "shell/close_behavior.h"

#include <fmt/format.h>

#include "base/fs.h"
#include "base/json.h"
#include "base/text.h"
#include "stores/app_data.h"

namespace ubo::shell {

namespace {

constexpr std::string_view file_name = "close_behavior.txt";

}  // namespace

Result<std::filesystem::path> close_behavior_path(const platform::App& app) {
  UBO_ASSIGN_OR_RETURN(auto dir, app.path().app_data_dir());
  return dir / file_name;
}

std::string get_close_behavior(const platform::App& app) {
  auto path = close_behavior_path(app);
  if (!path) return {};
  auto text = base::read_file_if_exists(*path);
  if (!text || !text->has_value() || !base::is_valid_utf8(**text)) return {};
  return std::string(base::trim_unicode(**text));
}

void set_close_behavior(const platform::App& app, std::string_view behavior) {
  // The folder is made on first use, as for every store file, so a fresh install keeps
  // the user's first choice.
  auto dir = stores::ensure_app_data_dir(app);
  if (!dir) return;
  (void)base::replace_file_atomically(*dir / file_name, behavior, app.file_faults());
}

void close_exit(platform::App& app, std::uint16_t voice_panel_port) {
  if (!services::probe_local_port(voice_panel_port)) {
    app.request_exit(0);
    return;
  }
  // The page asks whether the running voice tool may be closed too; the launcher stays.
  if (auto main = app.window("main")) {
    (void)main->show();
    (void)main->set_focus();
  }
  (void)app.emit("sonvel-exit-confirm", json::Value());
}

void close_to_tray(platform::App& app, const base::LogWriter& log) {
  for (std::string_view label : {"main", "phone"})
    if (auto window = app.window(label)) hide_to_tray(*window, log);
}

void hide_to_tray(platform::Window& window, const base::LogWriter& log) {
  if (window.state().minimized) {
    if (log) log("window", fmt::format("hide {} while minimized", window.label()));
    (void)window.minimize();
  }
  (void)window.hide();
}

}  // namespace ubo::shell
