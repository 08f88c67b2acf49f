/*
 * Keeps each window as plain data that queries, commands and the desktop read or change under the
 * window's own mutex. Commands and most queries first pass a check that can make them fail on
 * request, before any state is touched. Changes that others must hear of (focus, size, close
 * requests, page loads) go to the application after the mutex is released. The mutex is not
 * recursive, so code holding it must not call another method that locks it. Permission requests
 * take a separate path through the web view's core, which has its own mutex and handler list.
 */
#include "platform/framework/window.h"

#include <algorithm>
#include <cmath>
#include <iterator>
#include <limits>

#include "platform/desktop/desktop.h"
#include "platform/framework/app.h"

namespace ubo::platform {

namespace {

int held_to_int(double v) {
  // std::clamp passes NaN through, and converting NaN or an out-of-range double to int is
  // undefined, so both cases are settled before the cast.
  if (std::isnan(v)) return 0;
  return static_cast<int>(std::clamp(v, double{std::numeric_limits<int>::min()},
                                     double{std::numeric_limits<int>::max()}));
}

// A negative size counts as 0; a bare cast of -1 would give 4294967295.
std::uint32_t held_to_size(int v) { return v < 0 ? 0 : static_cast<std::uint32_t>(v); }

// Indexed by PermissionKind.
constexpr std::string_view permission_kind_names[] = {
    "unknown",           "microphone",    "camera",         "geolocation",
    "notifications",     "other-sensors", "clipboard-read", "multiple-automatic-downloads",
    "file-read-write",   "autoplay",      "local-fonts",    "midi-system-exclusive-messages",
    "window-management",
};

}  // namespace

std::string_view permission_kind_name_for_testing(PermissionKind kind) {
  auto i = static_cast<std::size_t>(kind);
  // A negative kind turns into a huge index here, so this one comparison catches values off both
  // ends of the table.
  return i < std::size(permission_kind_names) ? permission_kind_names[i] : "unknown";
}

std::optional<PermissionKind> permission_kind_from_name(std::string_view name) {
  for (std::size_t i = 0; i < std::size(permission_kind_names); ++i)
    if (permission_kind_names[i] == name) return static_cast<PermissionKind>(i);
  // A name outside the table gives no value, which differs from "unknown": that one is in the
  // table and gives PermissionKind::unknown.
  return std::nullopt;
}

std::string_view permission_state_name(PermissionState state) {
  switch (state) {
    case PermissionState::allow:
      return "allow";
    case PermissionState::deny:
      return "deny";
    case PermissionState::default_state:
      break;
  }
  return "default";
}

Status CoreWebView::add_permission_requested(PermissionHandler handler) {
  if (auto error = app_.take_fault("webview.add_permission_requested")) return Error{*error};
  std::lock_guard lock(mutex_);
  // Held by shared pointer so that request_permission can copy the list cheaply and call the same
  // function objects after releasing the lock.
  handlers_.push_back(std::make_shared<const PermissionHandler>(std::move(handler)));
  return {};
}

PermissionState CoreWebView::request_permission(PermissionKind kind, std::string frame_url) {
  // Handlers run without the lock, so that one may register another.
  std::vector<std::shared_ptr<const PermissionHandler>> handlers;
  {
    std::lock_guard lock(mutex_);
    // The copy fixes who answers this request: a handler added while it runs is first asked at the
    // next one.
    handlers = handlers_;
  }
  PermissionRequest request{kind, std::move(frame_url), PermissionState::default_state};
  for (const auto& h : handlers)
    if (*h) (*h)(request);
  return request.state;
}

std::size_t CoreWebView::permission_handler_count() const {
  std::lock_guard lock(mutex_);
  return handlers_.size();
}

Result<CoreWebView*> PlatformWebView::core() {
  if (auto error = app_.take_fault("webview.core")) return Error{*error};
  return &core_;
}

WindowState Window::state() const {
  WindowState s;
  {
    std::lock_guard lock(mutex_);
    s = state_;
  }
  // The scale is worked out afresh at each read from where the window lies, whatever the stored
  // field holds. The lookup uses the copy, so the application is not called with the mutex held.
  auto monitor = monitor_of(s);
  s.scale_factor = monitor ? monitor->scale_factor : 1.0;
  return s;
}

std::optional<Monitor> Window::monitor_of(const WindowState& s) const {
  // The centre is summed in 64 bits, as x plus half the width can exceed an int. With x = 100 and
  // width = 801 it is 100 + 400 = 500; a negative width adds nothing.
  return app_.monitor_at(std::int64_t{s.x} + held_to_size(s.width) / 2,
                         std::int64_t{s.y} + held_to_size(s.height) / 2);
}

Result<bool> Window::is_minimized() const {
  UBO_TRY(check("is_minimized"));
  std::lock_guard lock(mutex_);
  return state_.minimized;
}

Result<PhysicalSize> Window::inner_size() const {
  UBO_TRY(check("inner_size"));
  std::lock_guard lock(mutex_);
  return PhysicalSize{held_to_size(state_.width), held_to_size(state_.height)};
}

Result<PhysicalSize> Window::outer_size() const {
  UBO_TRY(check("outer_size"));
  std::lock_guard lock(mutex_);
  return PhysicalSize{held_to_size(state_.width), held_to_size(state_.height)};
}

Result<PhysicalPosition> Window::outer_position() const {
  UBO_TRY(check("outer_position"));
  std::lock_guard lock(mutex_);
  return PhysicalPosition{state_.x, state_.y};
}

Result<std::optional<Monitor>> Window::current_monitor() const {
  UBO_TRY(check("current_monitor"));
  WindowState s;
  {
    std::lock_guard lock(mutex_);
    s = state_;
  }
  return monitor_of(s);
}

double Window::scale_factor() const { return state().scale_factor; }

json::Value Window::describe() const {
  auto s = state();
  json::Object o;
  o.set("label", json::Value(s.label));
  o.set("url", json::Value(s.url));
  o.set("title", json::Value(s.title));
  o.set("visible", json::Value(s.visible));
  o.set("minimized", json::Value(s.minimized));
  o.set("maximized", json::Value(s.maximized));
  o.set("fullscreen", json::Value(s.fullscreen));
  o.set("focused", json::Value(s.focused));
  o.set("alwaysOnTop", json::Value(s.always_on_top));
  o.set("decorations", json::Value(s.decorations));
  o.set("maximizable", json::Value(s.maximizable));
  o.set("overlayTitleBar", json::Value(s.overlay_title_bar));
  o.set("x", json::Value(static_cast<std::int64_t>(s.x)));
  o.set("y", json::Value(static_cast<std::int64_t>(s.y)));
  o.set("width", json::Value(static_cast<std::int64_t>(s.width)));
  o.set("height", json::Value(static_cast<std::int64_t>(s.height)));
  o.set("scaleFactor", json::Value(s.scale_factor));
  o.set("handle", json::Value(s.handle));
  o.set("excludedFromCapture", json::Value(s.capture_excluded));
  // Found from the same copy as the fields above, so the name fits the reported place even if the
  // window moves meanwhile. Without a monitor the entry is null.
  auto monitor = monitor_of(s);
  o.set("monitor", monitor ? json::Value(monitor->name) : json::Value());
  return json::Value(std::move(o));
}

Status Window::check(std::string_view op) const {
  // The operation name gets a "window." prefix, so check("show") consumes a fault set for
  // "window.show". Some names differ from their method's, such as "focus" for set_focus and "hwnd"
  // for native_handle.
  if (auto error = app_.take_fault(std::string("window.") + std::string(op))) return Error{*error};
  return {};
}

Status Window::show() {
  if (auto st = check("show"); !st) return st;
  std::lock_guard lock(mutex_);
  state_.visible = true;
  return {};
}

Status Window::hide() {
  if (auto st = check("hide"); !st) return st;
  std::lock_guard lock(mutex_);
  state_.visible = false;
  // A hidden window cannot keep the focus. show() does not give it back; that takes set_focus().
  state_.focused = false;
  return {};
}

Status Window::minimize() {
  if (auto st = check("minimize"); !st) return st;
  std::lock_guard lock(mutex_);
  state_.minimized = true;
  state_.focused = false;
  return {};
}

Status Window::unminimize() {
  if (auto st = check("unminimize"); !st) return st;
  std::lock_guard lock(mutex_);
  state_.minimized = false;
  return {};
}

Status Window::set_focus() {
  if (auto st = check("focus"); !st) return st;
  // Focus moves: every other window loses it.
  for (const auto& other : app_.windows())
    if (other.get() != this) other->drop_focus();
  bool changed;
  std::int64_t handle;
  {
    std::lock_guard lock(mutex_);
    changed = !state_.focused;
    state_.focused = true;
    handle = state_.handle;
  }
  // The desktop is told on every call, but the event below is sent only when the window was not
  // focused already.
  app_.desktop().launcher_window_focused(handle);
  if (changed) {
    RunEvent e;
    e.kind = RunEvent::Kind::window_focused;
    e.label = label();
    e.focused = true;
    app_.deliver(std::move(e));
  }
  return {};
}

Status Window::set_always_on_top(bool on) {
  if (auto st = check("always_on_top"); !st) return st;
  std::lock_guard lock(mutex_);
  state_.always_on_top = on;
  return {};
}

Result<bool> Window::is_always_on_top() const {
  UBO_TRY(check("is_always_on_top"));
  std::lock_guard lock(mutex_);
  return state_.always_on_top;
}

Status Window::set_capture_excluded(bool on) {
  UBO_TRY(check("capture_exclusion"));
  std::lock_guard lock(mutex_);
  state_.capture_excluded = on;
  return {};
}

Result<std::int64_t> Window::native_handle() const {
  UBO_TRY(check("hwnd"));
  std::lock_guard lock(mutex_);
  return state_.handle;
}

void Window::lost_topmost() {
  // Has no check, since this reports what has already happened and has no status to return.
  std::lock_guard lock(mutex_);
  state_.always_on_top = false;
}

Status Window::maximize() {
  UBO_TRY(check("maximize"));
  std::lock_guard lock(mutex_);
  state_.maximized = true;
  state_.minimized = false;
  return {};
}

Status Window::unmaximize() {
  UBO_TRY(check("unmaximize"));
  std::lock_guard lock(mutex_);
  state_.maximized = false;
  return {};
}

Status Window::toggle_maximize() {
  UBO_TRY(check("toggle_maximize"));
  std::lock_guard lock(mutex_);
  state_.maximized = !state_.maximized;
  // Only the step to maximized brings a minimized window back; a window both maximized and
  // minimized ends up unmaximized and still minimized.
  if (state_.maximized) state_.minimized = false;
  return {};
}

Status Window::set_decorations(bool on) {
  UBO_TRY(check("set_decorations"));
  std::lock_guard lock(mutex_);
  state_.decorations = on;
  return {};
}

Status Window::set_fullscreen(bool on) {
  UBO_TRY(check("set_fullscreen"));
  std::lock_guard lock(mutex_);
  state_.fullscreen = on;
  return {};
}

Status Window::set_size(int width, int height) {
  if (auto st = check("set_size"); !st) return st;
  // Shares the limits and the event with a user's drag; the fault check stays out here, so it
  // cannot stop a drag.
  resized_by_user(width, height);
  return {};
}

Status Window::set_logical_size(double width, double height) {
  double scale = scale_factor();
  // At scale 1.25, 800 by 600 becomes 1000 by 750. Rounding comes before the conversion, which
  // would otherwise cut the fraction off.
  return set_size(held_to_int(std::round(width * scale)), held_to_int(std::round(height * scale)));
}

void Window::resized_by_user(int width, int height) {
  {
    std::lock_guard lock(mutex_);
    // The maximum is applied after the minimum and so wins if they conflict: with minimum 400 and
    // maximum 300, a request for 350 becomes 400, then 300.
    width = std::max(width, state_.min_width);
    height = std::max(height, state_.min_height);
    if (state_.max_width) width = std::min(width, *state_.max_width);
    if (state_.max_height) height = std::min(height, *state_.max_height);
    state_.width = width;
    state_.height = height;
  }
  RunEvent e;
  e.kind = RunEvent::Kind::window_resized;
  e.label = label();
  // The parameters now hold the limited values, so the event reports the size that was stored, not
  // the one asked for. It is sent even when the size did not change.
  e.width = width;
  e.height = height;
  app_.deliver(std::move(e));
}

Status Window::set_position(int x, int y) {
  if (auto st = check("set_position"); !st) return st;
  std::lock_guard lock(mutex_);
  state_.x = x;
  state_.y = y;
  return {};
}

Status Window::set_min_size(int width, int height) {
  if (auto st = check("set_min_size"); !st) return st;
  std::lock_guard lock(mutex_);
  // Affects later resizes only; the current size is left as it is.
  state_.min_width = width;
  state_.min_height = height;
  return {};
}

Status Window::set_overlay_title_bar(bool on) {
  if (auto st = check("overlay"); !st) return st;
  std::lock_guard lock(mutex_);
  state_.overlay_title_bar = on;
  return {};
}

Status Window::navigate(std::string url) {
  if (auto st = check("navigate"); !st) return st;
  {
    std::lock_guard lock(mutex_);
    // Stored before the load is reported, so a listener that reads the state finds the new
    // address. It is copied, not moved, because both reports below still need it.
    state_.url = url;
  }
  app_.deliver_page_load({label(), url, PageLoad::Kind::started});
  app_.deliver_page_load({label(), url, PageLoad::Kind::finished});
  return {};
}

Status Window::with_webview(std::function<void(PlatformWebView&)> steps) {
  if (auto st = check("with_webview"); !st) return st;
  // The window may be gone when this runs, so the label is captured by value and `self` serves
  // only for comparison, never to reach the window.
  app_.post([app = &app_, self = this, label = label(), steps = std::move(steps)] {
    // Only the window that was asked, if it still exists.
    auto w = app->window(label);
    if (w.get() != self) return;
    PlatformWebView webview(*app, w->core_webview_);
    steps(webview);
  });
  return {};
}

void Window::request_close() {
  RunEvent e;
  e.kind = RunEvent::Kind::close_requested;
  e.label = label();
  // Nothing is taken down here; the window's state stays untouched and the application decides
  // what follows from the event.
  app_.deliver(std::move(e));
}

void Window::drop_focus() {
  // Sends no event: only the window gaining the focus reports the change.
  std::lock_guard lock(mutex_);
  state_.focused = false;
}

void Window::destroy() { app_.forget_window(label()); }

}  // namespace ubo::platform
