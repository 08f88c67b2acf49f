/*
 * Turns a title and a body into toast XML, shows it through the app's desktop and, once that has
 * succeeded, plays a chime synthesised in memory. phone_notify builds the click payload and hands
 * it to show_toast, which settles the app id, shows the toast, plays the sound and then keeps the
 * click handler; a click runs on_toast_clicked with the stored payload. The app id, the kept
 * handlers and the log-once flags are process-wide, each group under its own lock, and no two of
 * these locks are held together. The App must outlive the handlers, which hold a reference to it.
 */
#include "desktop/notify.h"

#include <cmath>
#include <deque>
#include <memory>
#include <mutex>

#include "base/fs.h"
#include "platform/framework/app.h"
#include "platform/framework/paths.h"
#include "platform/registry/registry.h"

namespace ubo::desktop {

namespace {

constexpr std::string_view tag = "notify";

std::mutex app_id_mutex;
std::optional<std::string> toast_app_id;  // guarded by app_id_mutex

std::mutex recent_mutex;
std::deque<std::shared_ptr<const std::function<void()>>> recent_toasts;  // guarded by recent_mutex

std::mutex once_mutex;
bool quiet_hours_logged = false;  // guarded by once_mutex
bool sound_failure_logged = false;

// Writes the low bytes first, as WAVE fields need: 44100 (0xAC44) in 4 bytes becomes 44 AC 00 00.
void put_le(std::string& out, std::uint32_t v, int bytes) {
  for (int i = 0; i < bytes; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}

std::string build_wave() {
  constexpr std::uint32_t frames = 10673, rate = 44100, channels = 2, bits = 16;
  constexpr std::uint32_t data_bytes = frames * channels * bits / 8;  // 42,692
  std::string w;
  w.reserve(44 + data_bytes);
  w += "RIFF";
  // The RIFF size leaves out its own 8-byte head, so it is 36 header bytes plus the data: 42,728.
  put_le(w, 36 + data_bytes, 4);
  w += "WAVEfmt ";
  put_le(w, 16, 4);
  put_le(w, 1, 2);  // PCM
  put_le(w, channels, 2);
  put_le(w, rate, 4);
  // Bytes per second, 176,400, and after it the bytes per frame, 4; both must agree with the rate,
  // channels and bits written around them.
  put_le(w, rate * channels * bits / 8, 4);
  put_le(w, channels * bits / 8, 2);
  put_le(w, bits, 2);
  w += "data";
  put_le(w, data_bytes, 4);
  // A short two-tone chime that fades out.
  for (std::uint32_t i = 0; i < frames; ++i) {
    double t = static_cast<double>(i) / rate;
    double fade = 1.0 - static_cast<double>(i) / frames;
    // The two sines add up to at most 1.5, so the division keeps s within -1 to 1 and the sample
    // within 9000 either way, well inside 16 bits.
    double s = (std::sin(2 * M_PI * 880 * t) + 0.5 * std::sin(2 * M_PI * 1320 * t)) / 1.5;
    auto sample = static_cast<std::int16_t>(s * fade * 9000);
    for (std::uint32_t c = 0; c < channels; ++c) put_le(w, static_cast<std::uint16_t>(sample), 2);
  }
  return w;
}

// The ends of a development build's executable folder, component by component.
const std::vector<std::vector<std::string>> development_folder_ends = {{"target", "debug"},
                                                                       {"target", "release"}};

// Splits at both kinds of slash and drops empty parts, so a doubled or trailing separator adds no
// component: "C:\app\\target/debug/" gives "C:", "app", "target", "debug".
std::vector<std::string> components_of(const std::string& text) {
  std::vector<std::string> out;
  std::string part;
  for (char c : text) {
    if (c == '/' || c == '\\') {
      if (!part.empty()) out.push_back(std::exchange(part, {}));
    } else {
      part.push_back(c);
    }
  }
  if (!part.empty()) out.push_back(part);
  return out;
}

// Outside a development folder the identifier is used and the registry is left alone. Otherwise
// the development id is used only when its registry values could be written; after a failed write
// the PowerShell id takes its place.
std::string settle_app_id(const NotifySteps& steps) {
  std::optional<std::filesystem::path> dir =
      steps.executable_dir ? steps.executable_dir() : std::nullopt;
  if (!dir || dir->empty() || !is_development_folder(*dir)) return steps.identifier;
  const std::string key = std::string(toast_registry_prefix) + std::string(dev_toast_app_id);
  Status written =
      platform::write_registry_string(platform::RegistryRoot::current_user, key, "DisplayName",
                                      steps.product_name.empty() ? "UBO" : steps.product_name);
  if (written) {
    // Two levels up from the build folder: for C:\app\target\debug this is C:\app\icons\icon.png.
    // A missing icon is no failure and leaves only the display name registered.
    std::filesystem::path icon = dir->parent_path().parent_path() / "icons" / "icon.png";
    if (base::is_file(icon))
      written = platform::write_registry_string(platform::RegistryRoot::current_user, key,
                                                "IconUri", icon.string());
  }
  if (!written) {
    steps.log(tag,
              fmt::format("dev app id not registered ({}), toasts are signed Windows PowerShell",
                          written.error()));
    return std::string(powershell_app_id);
  }
  return std::string(dev_toast_app_id);
}

}  // namespace

// Built once, at the first call. An empty personaId or target is written as null instead of being
// left out of the event's payload.
const json::Record<ToastClick>& json_record(const ToastClick*) {
  static const auto r = [] {
    json::Record<ToastClick> r("ToastClick");
    r.required("appId", &ToastClick::app_id)
        .optional("personaId", &ToastClick::persona_id, json::Absent::write_null)
        .optional("target", &ToastClick::target, json::Absent::write_null);
    return r;
  }();
  return r;
}

// show_phone stays empty here; on_toast_clicked tests it before calling.
NotifySteps::NotifySteps()
    : executable_dir(
          []() -> std::optional<std::filesystem::path> { return platform::executable_dir(); }) {}

std::string xml_escape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '"':
        out += "&quot;";
        break;
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '\t':
      case '\n':
        out.push_back(c);
        break;
      default:
        // The cast matters where char is signed: bytes of UTF-8 sequences from 0x80 up would
        // otherwise compare as negative and be dropped. Control characters other than tab and
        // newline are left out, since XML 1.0 forbids nearly all of them.
        if (static_cast<unsigned char>(c) >= 0x20) out.push_back(c);
    }
  }
  return out;
}

// The toast itself is marked silent so that the system's sound does not play on top of the one
// from play_toast_sound.
std::string toast_xml(std::string_view title, std::string_view body) {
  return "<toast><visual><binding template=\"ToastGeneric\"><text>" + xml_escape(title) +
         "</text><text>" + xml_escape(body) +
         "</text></binding></visual><audio silent=\"true\"/></toast>";
}

const std::string& notification_wave() {
  static const std::string wave = build_wave();
  return wave;
}

bool is_development_folder(const std::filesystem::path& dir) {
  auto parts = components_of(dir.string());
  // The size test comes first, because stepping back from the end of a shorter list would leave
  // its range.
  for (const auto& end : development_folder_ends)
    if (parts.size() >= end.size() && std::equal(end.begin(), end.end(), parts.end() - end.size()))
      return true;
  return false;
}

std::string register_toast_app_id(const NotifySteps& steps) {
  // Held through the registry writes and the log calls, so simultaneous first toasts settle one id
  // between them. The log hook must therefore not call back into this function. Later calls get
  // the stored id whatever their steps say.
  std::lock_guard lock(app_id_mutex);
  if (!toast_app_id) {
    toast_app_id = settle_app_id(steps);
    steps.log(tag, fmt::format("first toast, app id {}", *toast_app_id));
  }
  return *toast_app_id;
}

void play_toast_sound(platform::Desktop& desktop, const NotifySteps& steps) {
  // Only a readable "off" silences the sound; when the setting cannot be read, the sound goes on
  // to the next test.
  if (auto enabled = desktop.notifications_enabled(); enabled && !*enabled) return;
  auto quiet = desktop.quiet_hours_state();
  if (!quiet) {
    std::lock_guard lock(once_mutex);
    // The exchange sets the flag and tells whether it was set before, so the line appears once per
    // run even with several threads.
    if (!std::exchange(quiet_hours_logged, true))
      steps.log(tag, fmt::format("do not disturb unreadable (0x{}), the sound plays through it",
                                 quiet.error()));
  } else if (*quiet != 0) {
    return;
  }
  if (!desktop.play_sound(notification_wave())) {
    std::lock_guard lock(once_mutex);
    if (!std::exchange(sound_failure_logged, true)) steps.log(tag, "sound did not play");
  }
}

Status show_toast(platform::App& app, std::string_view title, std::string_view body,
                  ToastClick click, const NotifySteps& steps) {
  const std::string xml = toast_xml(title, body);
  // Owns copies of the click and of the steps, since it may run long after this call has returned;
  // app is captured by reference.
  auto handler = std::make_shared<const std::function<void()>>(
      [&app, click = std::move(click), steps] { on_toast_clicked(app, click, steps); });
  const std::string app_id = register_toast_app_id(steps);
  // A failure returns here, before any sound is played and before the handler is kept.
  UBO_TRY(app.desktop().show_toast(app_id, xml, handler));
  play_toast_sound(app.desktop(), steps);
  // Taken only after the toast and the sound, so neither runs under the lock. Above kept_toasts
  // the oldest handler loses its reference here: the 33rd toast releases the first.
  std::lock_guard lock(recent_mutex);
  recent_toasts.push_back(std::move(handler));
  while (recent_toasts.size() > kept_toasts) recent_toasts.pop_front();
  return {};
}

// The event is emitted even when there is no phone window or no show_phone hook, and its result is
// ignored.
void on_toast_clicked(platform::App& app, const ToastClick& click, const NotifySteps& steps) {
  steps.log(tag, fmt::format("clicked, bringing up the phone ({})", click.app_id));
  if (auto phone = app.window("phone"); phone && steps.show_phone) steps.show_phone(*phone);
  (void)app.emit_to("phone", "phone-open-app", *json::parse(json::encode_compact(click)));
}

Status phone_notify(platform::App& app, std::string_view title, std::string_view body,
                    std::optional<std::string> persona_id, std::optional<std::string> app_id,
                    std::optional<std::string> target, const NotifySteps& steps) {
  // Without an app id the click opens "chat"; an absent persona or target stays absent.
  ToastClick click{app_id.value_or("chat"), std::move(persona_id), std::move(target)};
  if (auto st = show_toast(app, title, body, std::move(click), steps); !st) {
    std::string text = fmt::format("toast failed: {}", st.error());
    steps.log(tag, text);
    return Error{text};
  }
  return {};
}

std::size_t kept_toast_count_for_testing() {
  std::lock_guard lock(recent_mutex);
  return recent_toasts.size();
}

// Takes the locks one after another, so the reset is not a single atomic step for other threads.
void reset_notify_for_testing() {
  {
    std::lock_guard lock(app_id_mutex);
    toast_app_id.reset();
  }
  {
    std::lock_guard lock(recent_mutex);
    recent_toasts.clear();
  }
  std::lock_guard lock(once_mutex);
  quiet_hours_logged = false;
  sound_failure_logged = false;
}

}  // namespace ubo::desktop
