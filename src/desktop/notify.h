// Toast notifications for the phone window's apps: a toast with a title and a body, the
// launcher's own short sound unless notifications are silenced, and on a click the phone
// window brought up with the event "phone-open-app" naming the app to open. Toasts are shown
// under an app id settled at the first toast of the run: the application identifier, or for a
// run from a development build folder an id of its own registered under the current user.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/json_record.h"
#include "base/log.h"
#include "base/result.h"
#include "platform/desktop/desktop.h"
#include "platform/framework/window.h"

namespace ubo::platform {
class App;
}

namespace ubo::desktop {

struct ToastClick {
  std::string app_id = "chat";
  std::optional<std::string> persona_id;
  std::optional<std::string> target;
  bool operator==(const ToastClick&) const = default;
};
// {"appId","personaId","target"}: the payload of "phone-open-app".
const json::Record<ToastClick>& json_record(const ToastClick*);

inline constexpr std::size_t kept_toasts = 32;
inline constexpr std::string_view dev_toast_app_id = "com.ubo.launcher.dev";
inline constexpr std::string_view powershell_app_id =
    "{1AC14E77-02E7-4E5D-B744-2EB1AE5198B7}\\WindowsPowerShell\\v1.0\\powershell.exe";
inline constexpr std::string_view toast_registry_prefix = "Software\\Classes\\AppUserModelId\\";

std::string xml_escape(std::string_view text);
std::string toast_xml(std::string_view title, std::string_view body);
// The notification sound: a 16-bit stereo 44.1 kHz PCM WAVE of 42,736 bytes.
const std::string& notification_wave();
// Whether the executable's folder ends in the components "target/debug" or "target/release".
bool is_development_folder(const std::filesystem::path& executable_dir);

struct NotifySteps {
  base::LogWriter log = base::write_launcher_log;
  // The shell's bringing up of the phone window.
  std::function<void(platform::Window&)> show_phone;
  // The running executable's folder; none when it cannot be found.
  std::function<std::optional<std::filesystem::path>()> executable_dir;
  std::string identifier = "com.ubo.launcher";
  std::string product_name = "UBO";
  NotifySteps();
};

// Settles the app id once per process and answers it.
std::string register_toast_app_id(const NotifySteps& steps);
void play_toast_sound(platform::Desktop& desktop, const NotifySteps& steps);
Status show_toast(platform::App& app, std::string_view title, std::string_view body,
                  ToastClick click, const NotifySteps& steps);
void on_toast_clicked(platform::App& app, const ToastClick& click, const NotifySteps& steps);
// The command: "toast failed: {}" on a failure, logged with the same text.
Status phone_notify(platform::App& app, std::string_view title, std::string_view body,
                    std::optional<std::string> persona_id, std::optional<std::string> app_id,
                    std::optional<std::string> target, const NotifySteps& steps);

// For tests: the toasts kept now, and every process-wide value back to its start.
std::size_t kept_toast_count_for_testing();
void reset_notify_for_testing();

}  // namespace ubo::desktop
