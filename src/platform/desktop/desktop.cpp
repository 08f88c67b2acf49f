/*
 * Keeps a desktop in memory: windows of other programs, the launcher's own windows, their stacking
 * order, monitor pictures, toasts and sounds, and answers window-system style calls from it. Other
 * programs' windows are stored whole, while a launcher window is stored as a handle and label, and
 * its facts are read from the framework on each lookup. Most queries go through window(), which
 * merges both kinds. The mutex guards the model, and calls into the App or its windows are made
 * without holding it. Many operations first ask the App for an injected fault under their own name
 * and fail if there is one.
 */
#include "platform/desktop/desktop.h"

#include <fmt/format.h>

#include <algorithm>
#include <limits>

#include "base/text.h"
#include "platform/framework/app.h"
#include "platform/framework/paths.h"
#include "platform/system/this_process.h"

namespace ubo::platform {

namespace {

// Coordinates count from the picture's top left corner, and the result is 0xRRGGBB. In a picture
// 10 wide, pixel (3, 2) starts at byte (2 * 10 + 3) * 4 = 92, with blue at 92, green at 93 and red
// at 94. Anything outside the picture gets the fill colour.
std::uint32_t paint_pixel(const Paint& paint, std::int64_t x, std::int64_t y) {
  if (x >= 0 && y >= 0 && x < paint.width && y < paint.height) {
    std::size_t at = (static_cast<std::size_t>(y) * paint.width + static_cast<std::size_t>(x)) * 4;
    // Red, at + 2, is the highest byte read, so a buffer shorter than its width and height promise
    // yields the fill instead of a read past its end.
    if (at + 2 < paint.bgra.size())
      return std::uint32_t{paint.bgra[at + 2]} << 16 | std::uint32_t{paint.bgra[at + 1]} << 8 |
             paint.bgra[at];
  }
  return paint.fill;
}

// The right and bottom edges are outside: x 10 with width 5 holds 10 to 14. The sums are made in
// 64 bits because a rectangle near the 32-bit limit would overflow, and a zero or negative size
// holds nothing.
bool rect_holds(const ScreenRect& r, std::int64_t x, std::int64_t y) {
  return x >= r.x && y >= r.y && x < std::int64_t{r.x} + r.width &&
         y < std::int64_t{r.y} + r.height;
}

// The index counts pixels, not bytes, and must lie inside the bitmap, as nothing is checked here.
// 0x112233 is stored as the bytes 33 22 11 00.
void put_pixel(Bitmap& b, std::size_t index, std::uint32_t rgb) {
  b.bgra[index * 4] = static_cast<std::uint8_t>(rgb);
  b.bgra[index * 4 + 1] = static_cast<std::uint8_t>(rgb >> 8);
  b.bgra[index * 4 + 2] = static_cast<std::uint8_t>(rgb >> 16);
  b.bgra[index * 4 + 3] = 0;
}

std::string launcher_image() { return (executable_dir() / "ubo").string(); }

// Facts are taken afresh from the framework's window state, so they are not stored twice. Fields
// not set here, such as the parent and the input-method state, keep their defaults. The non-empty
// label is what tells the other methods that this is a launcher window.
DesktopWindow launcher_facts(WindowHandle handle, const Window& w) {
  WindowState s = w.state();
  DesktopWindow d;
  d.handle = handle;
  d.title = base::utf8_to_utf16(s.title);
  d.pid = current_process_id();
  d.image = launcher_image();
  d.rect = {s.x, s.y, s.width, s.height};
  d.visible = s.visible;
  d.disabled = !s.enabled;
  d.iconic = s.minimized;
  d.topmost = s.always_on_top;
  d.excluded = s.capture_excluded;
  d.label = s.label;
  d.style = s.decorations ? ws_overlappedwindow : ws_popup;
  return d;
}

}  // namespace

Desktop::Desktop(App& app) : app_(app) {}

// A known code gives its message and number, so 5 becomes "Access is denied. (0x00000005)". Other
// codes give the number alone, so 1 becomes "0x00000001".
std::string system_error_text(std::uint32_t code) {
  static const std::pair<std::uint32_t, const char*> messages[] = {
      {5, "Access is denied."},           {error_invalid_window_handle, "Invalid window handle."},
      {0x80004005, "Unspecified error"},  {0x80070005, "Access is denied."},
      {0x80070490, "Element not found."}, {0x803E0105, "The notification platform is unavailable."},
  };
  for (const auto& [c, message] : messages)
    if (c == code) return fmt::format("{} (0x{:08X})", message, code);
  return fmt::format("0x{:08X}", code);
}

namespace {

// An injected fault's text read as a hexadecimal code (unspecified error when it is none).
std::uint32_t fault_code(const std::string& text) {
  std::uint32_t code = 0;
  bool any = false;
  for (char c : text) {
    int d = base::hex_digit_value(c);
    if (d < 0) return 0x80004005;
    // Each digit pushes the earlier ones up four bits, so of a text longer than eight digits only
    // the last eight count.
    code = code << 4 | static_cast<std::uint32_t>(d);
    any = true;
  }
  // Tells an empty text from a real zero: "0" gives 0, while "" gives the unspecified error.
  return any ? code : 0x80004005;
}

}  // namespace

Status Desktop::show_toast(const std::string& app_id, const std::string& xml,
                           std::weak_ptr<const std::function<void()>> on_click) {
  // The fault is looked for before anything is stored, so a toast that failed does not appear in
  // toasts().
  if (auto e = app_.take_fault("desktop.toast_show"))
    return Error{system_error_text(fault_code(*e))};
  std::lock_guard lock(mutex_);
  // The click handler is held weakly: whoever showed the toast must keep it alive for as long as
  // clicks should reach it.
  toasts_.push_back(ShownToast{app_id, xml, false, std::move(on_click)});
  return {};
}

std::vector<ShownToast> Desktop::toasts() const {
  std::lock_guard lock(mutex_);
  return toasts_;
}

// False means only that there is no such toast. A click on a toast whose handler has gone still
// counts as a click and returns true.
bool Desktop::click_toast(std::size_t index) {
  std::shared_ptr<const std::function<void()>> handler;
  {
    std::lock_guard lock(mutex_);
    if (index >= toasts_.size()) return false;
    // Taking a shared pointer here keeps the handler alive through the call below, even if its
    // owner lets go of it meanwhile.
    handler = toasts_[index].on_click.lock();
  }
  // Run after the lock is released, so the handler may use this desktop again. The second test
  // matters because calling an empty std::function throws.
  if (handler && *handler) (*handler)();
  return true;
}

std::optional<bool> Desktop::notifications_enabled() const {
  if (fault("desktop.toast_setting")) return std::nullopt;
  std::lock_guard lock(mutex_);
  return notifications_enabled_;
}

void Desktop::set_notifications_enabled(bool enabled) {
  std::lock_guard lock(mutex_);
  notifications_enabled_ = enabled;
}

// An injected failure comes back as eight bare hexadecimal digits, without the message text that
// show_toast() adds.
Result<std::uint32_t> Desktop::quiet_hours_state() const {
  if (auto e = app_.take_fault("desktop.quiet_hours"))
    return Error{fmt::format("{:08X}", fault_code(*e))};
  std::lock_guard lock(mutex_);
  return quiet_hours_ ? 1u : 0u;
}

void Desktop::set_quiet_hours(bool on) {
  std::lock_guard lock(mutex_);
  quiet_hours_ = on;
}

bool Desktop::play_sound(std::string_view wave) {
  // Twelve bytes is the length of a RIFF file's opening header. The fault is asked for last, so
  // data refused here does not use one up.
  if (wave.size() < 12 || wave.substr(0, 4) != "RIFF" || fault("desktop.play_sound")) return false;
  std::lock_guard lock(mutex_);
  ++sounds_played_;
  // The sound is credited to the newest toast, so a toast must be shown before its sound is
  // played.
  if (!toasts_.empty()) toasts_.back().sound = true;
  return true;
}

int Desktop::sounds_played() const {
  std::lock_guard lock(mutex_);
  return sounds_played_;
}

// For calls that can only report failure, not why: the text of the injected fault is dropped.
bool Desktop::fault(const char* op) const { return app_.take_fault(op).has_value(); }

WindowHandle Desktop::add_window(DesktopWindow window, Paint paint) {
  std::lock_guard lock(mutex_);
  WindowHandle h = next_handle_;
  // Steps of 4 leave handle + 2 free to name the window's input-method window, which
  // default_ime_window() and is_window() rely on.
  next_handle_ += 4;
  window.handle = h;
  // A label would make window() look for a framework window of that name, so windows of other
  // programs must not carry one.
  window.label.clear();
  foreign_.push_back({h, Entry{std::move(window), std::move(paint)}});
  z_.insert(z_.begin(), h);
  return h;
}

// Replaces all the facts at once, but the handle, the paint and the place in the stacking order
// stay. Launcher windows are not found here, so their handles give false.
bool Desktop::set_window(WindowHandle handle, DesktopWindow window) {
  std::lock_guard lock(mutex_);
  for (auto& [h, e] : foreign_) {
    if (h != handle) continue;
    window.handle = h;
    window.label.clear();
    e.facts = std::move(window);
    return true;
  }
  return false;
}

bool Desktop::set_paint(WindowHandle handle, Paint paint) {
  std::lock_guard lock(mutex_);
  for (auto& [h, e] : foreign_)
    if (h == handle) {
      e.paint = std::move(paint);
      return true;
    }
  return false;
}

bool Desktop::remove_window(WindowHandle handle) {
  std::lock_guard lock(mutex_);
  auto it = std::find_if(foreign_.begin(), foreign_.end(),
                         [&](const auto& p) { return p.first == handle; });
  if (it == foreign_.end()) return false;
  foreign_.erase(it);
  std::erase(z_, handle);
  // 0 stands for no foreground window. No other window is brought forward in its place.
  if (foreground_ == handle) foreground_ = 0;
  return true;
}

void Desktop::paint_monitor(const std::string& name, Paint paint) {
  std::lock_guard lock(mutex_);
  // An existing entry is replaced, not followed by a second one, because pixel_at() takes the
  // first entry with the monitor's name.
  for (auto& [n, p] : monitor_paint_)
    if (n == name) {
      p = std::move(paint);
      return;
    }
  monitor_paint_.push_back({name, std::move(paint)});
}

// Shares the handle counter with add_window(), so handles are unique across both kinds. window()
// finds the new window only once the framework's window of that label reports this same handle.
WindowHandle Desktop::register_launcher_window(const std::string& label) {
  std::lock_guard lock(mutex_);
  WindowHandle h = next_handle_;
  next_handle_ += 4;
  launcher_.push_back({h, label});
  z_.insert(z_.begin(), h);
  return h;
}

void Desktop::unregister_launcher_window(WindowHandle handle) {
  std::lock_guard lock(mutex_);
  std::erase_if(launcher_, [&](const auto& p) { return p.first == handle; });
  std::erase(z_, handle);
  if (foreground_ == handle) foreground_ = 0;
}

void Desktop::launcher_window_focused(WindowHandle handle) {
  std::lock_guard lock(mutex_);
  // An unregistered handle is ignored, since inserting it would leave an entry in the stacking
  // order that belongs to no window.
  if (std::find(z_.begin(), z_.end(), handle) == z_.end()) return;
  foreground_ = handle;
  std::erase(z_, handle);
  z_.insert(z_.begin(), handle);
}

Result<std::vector<Monitor>> Desktop::enum_monitors() const {
  if (auto e = app_.take_fault("desktop.enum_monitors")) return Error{*e};
  return app_.monitors();
}

std::optional<ScreenRect> Desktop::monitor_info(const Monitor& m) const {
  if (fault("desktop.monitor_info")) return std::nullopt;
  return ScreenRect{m.bounds.position.x, m.bounds.position.y,
                    static_cast<std::int32_t>(m.bounds.size.width),
                    static_cast<std::int32_t>(m.bounds.size.height)};
}

// The caller must hold the mutex. A launcher window comes back with handle and label only, which
// window() must complete.
std::optional<DesktopWindow> Desktop::facts_locked(WindowHandle handle) const {
  for (const auto& [h, e] : foreign_)
    if (h == handle) return e.facts;
  for (const auto& [h, label] : launcher_)
    if (h == handle) {
      DesktopWindow d;
      d.handle = h;
      d.label = label;
      return d;  // completed from the framework's window outside the lock
    }
  return std::nullopt;
}

std::optional<DesktopWindow> Desktop::window(WindowHandle handle) const {
  std::optional<DesktopWindow> d;
  {
    std::lock_guard lock(mutex_);
    d = facts_locked(handle);
  }
  // A missing window and another program's window are both final here; only a labelled one needs
  // the framework.
  if (!d || d->label.empty()) return d;
  auto w = app_.window(d->label);
  // A label can pass to a newer window, so the handle must match too; otherwise an old handle
  // would describe the wrong window.
  if (!w || w->state().handle != handle) return std::nullopt;
  return launcher_facts(handle, *w);
}

std::vector<WindowHandle> Desktop::ordered_locked() const { return z_; }

std::vector<DesktopWindow> Desktop::windows() const {
  std::vector<WindowHandle> z;
  {
    std::lock_guard lock(mutex_);
    z = ordered_locked();
  }
  std::vector<DesktopWindow> out;
  // Each lookup takes the lock for itself, so a window can vanish after the order was copied; it
  // is then left out.
  for (WindowHandle h : z)
    if (auto d = window(h)) out.push_back(std::move(*d));
  // Topmost windows come before all others and each group keeps its order: A, B (topmost), C
  // becomes B, A, C.
  std::stable_partition(out.begin(), out.end(), [](const DesktopWindow& d) { return d.topmost; });
  return out;
}

Result<std::vector<WindowHandle>> Desktop::enum_windows() const {
  if (auto e = app_.take_fault("desktop.enum_windows")) return Error{*e};
  std::vector<WindowHandle> out;
  // Only windows without a parent are listed, front to back; hidden and minimized ones are
  // included.
  for (const auto& d : windows())
    if (d.parent == 0) out.push_back(d.handle);
  return out;
}

bool Desktop::is_window(WindowHandle handle) const {
  if (window(handle)) return true;
  // An input-method window exists while its owner has one.
  std::lock_guard lock(mutex_);
  for (const auto& [h, e] : foreign_)
    if (h + 2 == handle && e.facts.ime) return true;
  return false;
}

bool Desktop::is_iconic(WindowHandle handle) const {
  auto d = window(handle);
  return d && d->iconic;
}

std::uint32_t Desktop::window_process_id(WindowHandle handle) const {
  auto d = window(handle);
  return d ? d->pid : 0;
}

std::optional<ScreenRect> Desktop::window_rect(WindowHandle handle) const {
  auto d = window(handle);
  if (!d || fault("desktop.window_rect")) return std::nullopt;
  return d->rect;
}

std::optional<ScreenRect> Desktop::client_rect(WindowHandle handle) const {
  ScreenRect out;
  if (get_client_rect(handle, out).zero) return std::nullopt;
  return out;
}

// On failure the outcome carries an error code and the output rectangle is left untouched. On
// success its origin is 0, 0, as only the size of the client area is reported.
CallOutcome Desktop::get_client_rect(WindowHandle handle, ScreenRect& out) const {
  auto d = window(handle);
  if (!d) return CallOutcome{true, error_invalid_window_handle};
  if (auto e = app_.take_fault("desktop.client_rect")) return CallOutcome{true, fault_code(*e)};
  ScreenRect c = d->client_rect();
  out = ScreenRect{0, 0, c.width, c.height};
  return {};
}

namespace {

// Holds a 64-bit sum to the 32-bit range, so a point beyond it lands on the limit instead of
// wrapping round.
std::int32_t held_i32(std::int64_t v) {
  return static_cast<std::int32_t>(std::clamp<std::int64_t>(
      v, std::numeric_limits<std::int32_t>::min(), std::numeric_limits<std::int32_t>::max()));
}

}  // namespace

// Shifts the point by the client area's screen origin: with that at 100, an x of 5 becomes 105. On
// failure x and y are unchanged.
bool Desktop::client_to_screen(WindowHandle handle, std::int32_t& x, std::int32_t& y) const {
  auto d = window(handle);
  if (!d || fault("desktop.client_to_screen")) return false;
  ScreenRect c = d->client_rect();
  x = held_i32(std::int64_t{c.x} + x);
  y = held_i32(std::int64_t{c.y} + y);
  return true;
}

WindowHandle Desktop::root_window(WindowHandle handle) const {
  // A parent chain longer than the windows there are would be a loop in what a test set up.
  std::size_t limit;
  {
    std::lock_guard lock(mutex_);
    limit = z_.size();
  }
  auto d = window(handle);
  for (std::size_t step = 0; d && d->parent != 0 && step <= limit; ++step) {
    auto up = window(d->parent);
    // A parent that no longer exists ends the climb, and the last window found counts as the root.
    if (!up) break;
    d = std::move(up);
  }
  return d ? d->handle : 0;
}

std::uint32_t Desktop::window_style(WindowHandle handle) const {
  auto d = window(handle);
  return d ? d->style : 0;
}

std::optional<Monitor> Desktop::nearest_monitor(WindowHandle handle) const {
  auto d = window(handle);
  if (!d) return std::nullopt;
  // Negative sizes are raised to 0 first, since converting them to unsigned would make them
  // enormous.
  PhysicalRect r{{d->rect.x, d->rect.y},
                 {static_cast<std::uint32_t>(std::max(0, d->rect.width)),
                  static_cast<std::uint32_t>(std::max(0, d->rect.height))}};
  return monitor_nearest(app_.monitors(), r);
}

CallOutcome Desktop::set_window_pos_topmost(WindowHandle handle, const ScreenRect& p) {
  {
    std::lock_guard lock(mutex_);
    // Counted before any check, so calls that fail are counted as well.
    ++set_window_pos_calls_;
  }
  auto d = window(handle);
  if (!d) return CallOutcome{true, error_invalid_window_handle};
  if (auto e = app_.take_fault("desktop.set_window_pos")) return CallOutcome{true, fault_code(*e)};
  if (!d->label.empty()) {
    if (auto w = app_.window(d->label)) {
      // The framework's own window operations keep its window state and this model together.
      (void)w->set_position(p.x, p.y);
      (void)w->set_size(p.width, p.height);
      (void)w->set_always_on_top(true);
      (void)w->show();
    }
  }
  std::lock_guard lock(mutex_);
  for (auto& [h, e] : foreign_)
    if (h == handle) {
      e.facts.rect = p;
      // The stored client area belonged to the old rectangle, so it is dropped along with it.
      e.facts.client.reset();
      e.facts.topmost = true;
      e.facts.visible = true;
    }
  std::erase(z_, handle);
  z_.insert(z_.begin(), handle);
  return {};
}

int Desktop::set_window_pos_calls() const {
  std::lock_guard lock(mutex_);
  return set_window_pos_calls_;
}

bool Desktop::hide_window_async(WindowHandle handle) {
  auto d = window(handle);
  if (!d) return false;
  if (!d->label.empty()) {
    if (auto w = app_.window(d->label)) (void)w->hide();
    // Also true when the framework's window has closed since the lookup, as there is nothing left
    // to hide.
    return true;
  }
  std::lock_guard lock(mutex_);
  for (auto& [h, e] : foreign_)
    if (h == handle) e.facts.visible = false;
  return true;
}

std::optional<std::string> Desktop::process_image(std::uint32_t pid) const {
  // Process id 0 is what window_process_id() gives for a missing window, so it names no process.
  // Opening the process and querying its image can be made to fail separately.
  if (pid == 0 || fault("desktop.open_process")) return std::nullopt;
  std::optional<std::string> image;
  if (pid == current_process_id()) {
    image = launcher_image();
  } else {
    std::lock_guard lock(mutex_);
    for (const auto& [h, e] : foreign_)
      if (e.facts.pid == pid) {
        image = e.facts.image;
        break;
      }
  }
  if (!image || fault("desktop.query_image")) return std::nullopt;
  return image;
}

WindowHandle Desktop::foreground() const {
  if (fault("desktop.foreground")) return 0;
  std::lock_guard lock(mutex_);
  return foreground_;
}

bool Desktop::set_foreground(WindowHandle handle) {
  auto d = window(handle);
  if (!d || fault("desktop.set_foreground")) return false;
  std::shared_ptr<Window> launcher = d->label.empty() ? nullptr : app_.window(d->label);
  if (launcher) {
    // The framework's own focus request keeps its window state and this model together.
    (void)launcher->set_focus();
    return true;
  }
  // Another program's window in front: the launcher's windows lose the focus.
  for (const auto& w : app_.windows()) w->drop_focus();
  // Taken only after the focus calls above, so that framework code does not run under the lock.
  std::lock_guard lock(mutex_);
  foreground_ = handle;
  std::erase(z_, handle);
  z_.insert(z_.begin(), handle);
  return true;
}

// Only undoes minimizing for another program's window; its place in the stacking order and the
// foreground stay as they are. An unknown handle is ignored.
void Desktop::restore(WindowHandle handle) {
  auto d = window(handle);
  if (!d) return;
  if (!d->label.empty()) {
    if (auto w = app_.window(d->label)) (void)w->unminimize();
    return;
  }
  std::lock_guard lock(mutex_);
  for (auto& [h, e] : foreign_)
    if (h == handle) e.facts.iconic = false;
}

Status Desktop::send_to_bottom(WindowHandle handle) {
  auto d = window(handle);
  if (!d) return Error{"Invalid window handle."};
  if (auto e = app_.take_fault("desktop.set_window_pos")) return Error{*e};
  if (!d->label.empty()) {
    if (auto w = app_.window(d->label)) w->lost_topmost();
  }
  std::lock_guard lock(mutex_);
  // The topmost mark has to go too, or windows() would list the window ahead of the ordinary ones
  // despite its place at the end.
  for (auto& [h, e] : foreign_)
    if (h == handle) e.facts.topmost = false;
  std::erase(z_, handle);
  z_.push_back(handle);
  return {};
}

// An input-method window's handle is its owner's plus 2: handles are handed out 4 apart.
WindowHandle Desktop::default_ime_window(WindowHandle handle) const {
  auto d = window(handle);
  return d && d->ime ? handle + 2 : 0;
}

// No value means no answer: an injected fault, no such input-method window, or one that is hung.
// Setting commands and unknown ones answer 0, so a 0 does not prove that anything changed.
std::optional<std::uint64_t> Desktop::ime_control(WindowHandle ime_window, std::uint32_t command,
                                                  std::uint64_t value) {
  if (fault("desktop.ime_message")) return std::nullopt;
  std::lock_guard lock(mutex_);
  for (auto& [h, e] : foreign_) {
    if (h + 2 != ime_window || !e.facts.ime || e.facts.ime->hung) continue;
    ImeWindowState& ime = *e.facts.ime;
    switch (command) {
      case imc_getopenstatus:
        return ime.open;
      case imc_getconversionmode:
        return ime.conversion;
      case imc_setopenstatus:
        ime.open = value;
        return 0;
      case imc_setconversionmode:
        ime.conversion = value;
        return 0;
      default:
        return 0;
    }
  }
  return std::nullopt;
}

Bitmap Desktop::make_bitmap(std::uint32_t width, std::uint32_t height) {
  Bitmap b;
  b.width = width;
  b.height = height;
  // Widened before multiplying, because a product such as 65536 * 65536 would wrap to 0 in 32
  // bits. A 100 by 50 bitmap takes 20000 bytes.
  b.bgra.assign(std::size_t{width} * height * 4, 0);
  return b;
}

// The caller must hold the mutex and pass the windows front to back, as the first one that covers
// the point decides. Hidden, minimized and capture-excluded windows are looked through. Below them
// come the monitor's paint, or the background colour if it has none, and 0 outside every monitor.
std::uint32_t Desktop::pixel_at(const std::vector<DesktopWindow>& top_down, std::int64_t x,
                                std::int64_t y, const std::vector<Monitor>& monitors) const {
  for (const auto& d : top_down) {
    if (!d.visible || d.iconic || d.excluded || !rect_holds(d.rect, x, y)) continue;
    if (!d.label.empty()) return launcher_window_fill;
    // A window removed since the list was made has no entry here, and the search goes on to the
    // window behind it.
    for (const auto& [h, e] : foreign_)
      if (h == d.handle) return paint_pixel(e.paint, x - d.rect.x, y - d.rect.y);
  }
  for (const auto& m : monitors) {
    if (!m.bounds.holds(x, y)) continue;
    for (const auto& [name, paint] : monitor_paint_)
      if (name == m.name)
        return paint_pixel(paint, x - m.bounds.position.x, y - m.bounds.position.y);
    return desktop_background_fill;
  }
  return 0;
}

void Desktop::bit_blt(Bitmap& into, std::int32_t x, std::int32_t y) const {
  // Both lists are fetched before locking, because windows() takes the mutex itself. They are then
  // used for the whole copy, so every pixel sees the same windows and monitors.
  auto top_down = windows();
  auto monitors = app_.monitors();
  std::lock_guard lock(mutex_);
  for (std::uint32_t row = 0; row < into.height; ++row)
    for (std::uint32_t col = 0; col < into.width; ++col)
      put_pixel(into, std::size_t{row} * into.width + col,
                pixel_at(top_down, std::int64_t{x} + col, std::int64_t{y} + row, monitors));
}

// Draws the window's own paint, whatever covers it and even if it is hidden or excluded from
// capture, unlike bit_blt(). With client_only the picture starts at the client area: a window at x
// 100 with its client area at 108 is read from column 8.
bool Desktop::print_window(WindowHandle handle, Bitmap& into, bool client_only) const {
  auto d = window(handle);
  if (!d || fault("desktop.print_window")) return false;
  std::int64_t dx = 0, dy = 0;
  if (client_only) {
    ScreenRect c = d->client_rect();
    dx = std::int64_t{c.x} - d->rect.x;
    dy = std::int64_t{c.y} - d->rect.y;
  }
  Paint launcher_paint;
  launcher_paint.fill = launcher_window_fill;
  std::lock_guard lock(mutex_);
  // May come to point into the stored windows, so the lock must stay held until the last pixel is
  // copied.
  const Paint* paint = &launcher_paint;
  for (const auto& [h, e] : foreign_)
    if (h == handle) paint = &e.paint;
  for (std::uint32_t row = 0; row < into.height; ++row)
    for (std::uint32_t col = 0; col < into.width; ++col)
      put_pixel(into, std::size_t{row} * into.width + col, paint_pixel(*paint, dx + col, dy + row));
  return true;
}

int Desktop::get_dibits(const Bitmap& bitmap, std::vector<std::uint8_t>& out) const {
  if (fault("desktop.get_dibits")) return 0;
  // The output is not resized: the caller sizes it beforehand, and only as many bytes as both
  // buffers have are copied.
  std::size_t n = std::min(out.size(), bitmap.bgra.size());
  std::copy_n(bitmap.bgra.begin(), n, out.begin());
  return static_cast<int>(bitmap.height);
}

}  // namespace ubo::platform
