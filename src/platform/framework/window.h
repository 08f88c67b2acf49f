// Windows and their web views as objects with state: what a real desktop would show,
// kept as data so that the page bridge and tests can look at it and act on it.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "base/result.h"
#include "platform/framework/monitor.h"

namespace ubo::platform {

// What a window is built from (a declared window or one built at run time). Sizes are
// logical pixels.
struct WindowSpec {
  std::string label;
  std::string url = "index.html";  // an application page path or a full URL
  std::string title;
  double width = 800;
  double height = 600;
  std::optional<double> min_width, min_height, max_width, max_height;
  std::optional<double> x, y;
  bool center = false;
  bool resizable = true;
  bool maximizable = true;  // the maximize button and double-click on the title bar
  bool minimizable = true;
  bool closable = true;
  bool drag_drop = true;  // files and folders may be dropped onto the web view
  bool visible = true;
  bool focus = true;
  bool decorations = true;
  bool always_on_top = false;
  bool maximized = false;
  bool fullscreen = false;
  bool skip_taskbar = false;
  bool transparent = false;  // the window and its web view paint no background
  bool shadow = true;
};

struct WindowState {
  std::string label;
  std::string url;  // the page's full address
  std::string title;
  bool visible = true;
  bool minimized = false;
  bool maximized = false;
  bool fullscreen = false;
  bool focused = false;
  bool always_on_top = false;
  bool decorations = true;
  // What the window's frame offers the user (resize, the three title-bar buttons) and
  // whether it takes input at all.
  bool resizable = true;
  bool maximizable = true;
  bool minimizable = true;
  bool closable = true;
  bool enabled = true;
  bool drag_drop = true;
  bool overlay_title_bar = false;
  int x = 0, y = 0;           // physical pixels
  int width = 0, height = 0;  // inner size, physical pixels
  int min_width = 0, min_height = 0;
  std::optional<int> max_width, max_height;
  double scale_factor = 1.0;  // of the current monitor; 1 on none
  bool skip_taskbar = false;
  bool transparent = false;
  bool shadow = true;
  bool capture_excluded = false;  // kept out of screen captures
  std::int64_t handle = 0;        // the native window handle in the desktop model
};

class App;

// What a page or frame of a web view asks to use, numbered as the platform's web view
// numbers its permission kinds.
enum class PermissionKind {
  unknown = 0,
  microphone = 1,
  camera = 2,
  geolocation = 3,
  notifications = 4,
  other_sensors = 5,
  clipboard_read = 6,
  multiple_automatic_downloads = 7,
  file_read_write = 8,
  autoplay = 9,
  local_fonts = 10,
  midi_system_exclusive_messages = 11,
  window_management = 12,
};

// The answer to a permission request. `default_state`: no handler decided, so the web view
// handles the request as it would with no handler at all.
enum class PermissionState { default_state = 0, allow = 1, deny = 2 };

// Kebab-case names ("microphone", "clipboard-read"), as the page bridge writes them.
std::string_view permission_kind_name_for_testing(PermissionKind kind);
std::optional<PermissionKind> permission_kind_from_name(std::string_view name);
// "default", "allow", "deny".
std::string_view permission_state_name(PermissionState state);

struct PermissionRequest {
  PermissionKind kind = PermissionKind::unknown;
  std::string frame_url;  // address of the frame that asks
  PermissionState state = PermissionState::default_state;
};

// Called on the main thread for every request of any page or frame of the web view.
using PermissionHandler = std::function<void(PermissionRequest&)>;

// The core of a window's platform web view: its pages raise permission requests here and
// the handlers registered on it decide them.
class CoreWebView {
 public:
  explicit CoreWebView(App& app) : app_(app) {}
  CoreWebView(const CoreWebView&) = delete;
  CoreWebView& operator=(const CoreWebView&) = delete;

  // The handler stays registered for the life of the web view. Fails through the
  // application's inject_fault("webview.add_permission_requested").
  Status add_permission_requested(PermissionHandler handler);
  // A page or frame asks: every handler sees the request in registration order and the
  // state it is left in is the answer.
  PermissionState request_permission(PermissionKind kind, std::string frame_url);
  std::size_t permission_handler_count() const;

 private:
  App& app_;
  mutable std::mutex mutex_;
  std::vector<std::shared_ptr<const PermissionHandler>> handlers_;
};

// The window's platform web view, as the framework's with-web-view request hands it over.
class PlatformWebView {
 public:
  PlatformWebView(App& app, CoreWebView& core) : app_(app), core_(core) {}
  // The controller's core web view. Fails through inject_fault("webview.core"), as when
  // the controller yields none.
  Result<CoreWebView*> core();

 private:
  App& app_;
  CoreWebView& core_;
};

class Window {
 public:
  Window(App& app, WindowState state) : app_(app), state_(std::move(state)), core_webview_(app) {}

  const std::string& label() const { return label_ref(); }
  WindowState state() const;
  json::Value describe() const;  // the bridge's "windows" entry

  // The framework's window queries. Each can be made to fail through the application's
  // inject_fault("window.<name>"). No frame is drawn around the client area, so the outer
  // size is the inner size and the position is that of both.
  Result<bool> is_minimized() const;
  Result<PhysicalSize> inner_size() const;
  Result<PhysicalSize> outer_size() const;
  Result<PhysicalPosition> outer_position() const;
  // The monitor that holds the window's centre, else the primary one; none without monitors.
  Result<std::optional<Monitor>> current_monitor() const;
  double scale_factor() const;

  Status show();
  Status hide();
  Status minimize();
  Status unminimize();
  Status set_focus();
  Status set_always_on_top(bool on);
  Result<bool> is_always_on_top() const;  // inject_fault("window.is_always_on_top")
  // Keeps the window out of screen captures or lets it back in
  // (inject_fault("window.capture_exclusion")).
  Status set_capture_excluded(bool on);
  // The native handle (inject_fault("window.hwnd")).
  Result<std::int64_t> native_handle() const;
  // The window manager took its topmost place away (sent to the bottom).
  void lost_topmost();
  // No layout is drawn, so maximizing only marks the window maximized (and brings a
  // minimized one back); its normal place and size stay as they are, as the window-state
  // file keeps them. Whether the window is maximizable governs its title bar, not these.
  Status maximize();
  Status unmaximize();
  Status toggle_maximize();
  Status set_decorations(bool on);
  Status set_fullscreen(bool on);
  Status set_size(int width, int height);  // physical pixels; queues a resize event
  // Logical units at the current monitor's scale; as set_size otherwise.
  Status set_logical_size(double width, double height);
  Status set_position(int x, int y);
  Status set_min_size(int width, int height);
  Status set_overlay_title_bar(bool on);
  // Loads a page: the web view reports the load as started, then finished.
  Status navigate(std::string url);
  // As the user does with the window's close button: a close request that the run-event
  // handler may refuse; otherwise the window goes.
  void request_close();
  // Takes the window down at once.
  void destroy();

  // The framework's with-web-view request: queues `steps` for the main loop, which runs
  // them with this window's platform web view (not at all when the window is gone by then).
  // Fails, and queues nothing, through inject_fault("window.with_webview").
  Status with_webview(std::function<void(PlatformWebView&)> steps);
  // The web view's core, where the desktop side raises its pages' permission requests.
  CoreWebView& core_webview() { return core_webview_; }

  // Applied by the desktop (a user's drag): changes the size and queues the event.
  void resized_by_user(int width, int height);
  // Another window took the focus.
  void drop_focus();

 private:
  const std::string& label_ref() const { return state_.label; }
  Status check(std::string_view op) const;
  std::optional<Monitor> monitor_of(const WindowState& s) const;

  App& app_;
  mutable std::mutex mutex_;
  WindowState state_;
  CoreWebView core_webview_;
};

}  // namespace ubo::platform
