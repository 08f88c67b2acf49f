// The desktop as the window manager and the screen show it: top-level windows (other
// programs' and the launcher's own) with their native handles, titles, process ids and image
// paths, styles, rectangles, z-order and the foreground window; and the pixels that a screen
// copy or a window's own painting yields. Other programs' windows are data that tests and
// the page bridge put in place; the launcher's windows register here when they are built, and
// their state is read from the framework's window objects.
//
// The calls mirror what the back end asks of the system (window enumeration, PrintWindow,
// BitBlt, GetDIBits, SetWindowPos with HWND_BOTTOM, SetForegroundWindow, ...). Each that can
// fail on a real desktop fails here through the application's inject_fault with the names
// "desktop.enum_monitors", "desktop.enum_windows", "desktop.monitor_info",
// "desktop.window_rect", "desktop.client_rect", "desktop.print_window", "desktop.get_dibits",
// "desktop.foreground", "desktop.set_foreground", "desktop.set_window_pos", "desktop.open_process",
// "desktop.query_image" and "desktop.client_to_screen". Calls that the system reports as a
// zero result with the thread's last error (GetClientRect, the bar's SetWindowPos) read the
// fault's text as that error in hexadecimal ("5"; "0" is a zero result that is no failure).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "platform/framework/monitor.h"

namespace ubo::platform {

class App;

// A native window handle: a signed pointer-sized integer, as the window manager hands it out.
using WindowHandle = std::int64_t;

struct ScreenRect {
  std::int32_t x = 0, y = 0, width = 0, height = 0;
  bool operator==(const ScreenRect&) const = default;
};

// What a window or a screen paints: a picture of 4 bytes per pixel (blue, green, red, unused)
// laid from the top-left corner, and a colour (0xRRGGBB) wherever the picture does not reach.
struct Paint {
  std::uint32_t fill = 0xFFFFFF;
  std::uint32_t width = 0, height = 0;
  std::vector<std::uint8_t> bgra;
};

// The default input-method window of a top-level window: its open status and conversion
// mode as WM_IME_CONTROL reads and sets them. A hung one answers no message.
struct ImeWindowState {
  std::uint64_t open = 0;
  std::uint64_t conversion = 0;
  bool hung = false;
  bool operator==(const ImeWindowState&) const = default;
};

// WM_IME_CONTROL's commands.
inline constexpr std::uint32_t imc_getconversionmode = 0x0001;
inline constexpr std::uint32_t imc_setconversionmode = 0x0002;
inline constexpr std::uint32_t imc_getopenstatus = 0x0005;
inline constexpr std::uint32_t imc_setopenstatus = 0x0006;

// Window style bits (GWL_STYLE).
inline constexpr std::uint32_t ws_border = 0x00800000;
inline constexpr std::uint32_t ws_dlgframe = 0x00400000;
inline constexpr std::uint32_t ws_caption = ws_border | ws_dlgframe;
inline constexpr std::uint32_t ws_popup = 0x80000000;
inline constexpr std::uint32_t ws_overlappedwindow = 0x00CF0000;

// The outcome of a system call that reports failure as a zero result with the thread's last
// error; a zero result while the last error is 0 is no failure.
struct CallOutcome {
  bool zero = false;
  std::uint32_t last_error = 0;
  bool failed() const { return zero && last_error != 0; }
};
inline constexpr std::uint32_t error_invalid_window_handle = 1400;

// One window as the system reports it: a top-level window, or a child of one (`parent`). `client`
// is the client area in screen coordinates (the window rectangle unless set otherwise).
struct DesktopWindow {
  WindowHandle handle = 0;
  std::u16string title;
  std::uint32_t pid = 0;
  std::string image;  // the full path of the process's image
  ScreenRect rect{0, 0, 800, 600};
  std::optional<ScreenRect> client;
  bool visible = true;
  bool tool_window = false;
  bool disabled = false;
  bool iconic = false;
  bool topmost = false;
  bool excluded = false;              // kept out of screen captures
  std::string label;                  // a launcher window's label; empty for another program's
  std::optional<ImeWindowState> ime;  // none: the window has no input-method window
  WindowHandle parent = 0;            // a child window's parent; 0 for a top-level window
  std::uint32_t style = ws_overlappedwindow;

  ScreenRect client_rect() const { return client.value_or(rect); }
};

// A device-independent bitmap: 4 bytes per pixel (blue, green, red, unused), top row first.
struct Bitmap {
  std::uint32_t width = 0, height = 0;
  std::vector<std::uint8_t> bgra;
};

// A toast the system shows; its click reaches the handler while the program keeps it.
struct ShownToast {
  std::string app_id;
  std::string xml;
  bool sound = false;  // the program's sound played for it
  std::weak_ptr<const std::function<void()>> on_click;
};

// The text of a failed system call: the system's message for the code followed by the code
// as "(0x%08X)", or the code alone when the system has no message for it.
std::string system_error_text(std::uint32_t code);

class Desktop {
 public:
  explicit Desktop(App& app);
  Desktop(const Desktop&) = delete;
  Desktop& operator=(const Desktop&) = delete;

  // --- what tests and the page bridge put in place
  // Adds another program's window on top of the others (the handle is assigned; any in
  // `window` is ignored) and answers its handle.
  WindowHandle add_window(DesktopWindow window, Paint paint = {});
  // Replaces what is known of the window (its handle and label stay; the input-method window
  // keeps its handle); false when unknown or a launcher window.
  bool set_window(WindowHandle handle, DesktopWindow window);
  bool set_paint(WindowHandle handle, Paint paint);
  bool remove_window(WindowHandle handle);
  // What a monitor (by name) shows where no window covers it.
  void paint_monitor(const std::string& name, Paint paint);

  // --- the launcher's own windows (called by the framework)
  WindowHandle register_launcher_window(const std::string& label);
  void unregister_launcher_window(WindowHandle handle);
  // A launcher window took the focus.
  void launcher_window_focused(WindowHandle handle);

  // --- the system's answers
  Result<std::vector<Monitor>> enum_monitors() const;
  // The monitor rectangle of a monitor of enum_monitors; none through "desktop.monitor_info".
  std::optional<ScreenRect> monitor_info(const Monitor& monitor) const;
  // Every top-level window handle (no child window), topmost windows first, each band in
  // z-order from the top.
  Result<std::vector<WindowHandle>> enum_windows() const;
  // Every window with its facts, in the order of enum_windows (no fault).
  std::vector<DesktopWindow> windows() const;
  std::optional<DesktopWindow> window(WindowHandle handle) const;
  bool is_window(WindowHandle handle) const;
  bool is_iconic(WindowHandle handle) const;
  // GetWindowThreadProcessId: 0 for a handle that names no window.
  std::uint32_t window_process_id(WindowHandle handle) const;
  std::optional<ScreenRect> window_rect(WindowHandle handle) const;
  // The client area's width and height (GetClientRect: origin 0, 0).
  std::optional<ScreenRect> client_rect(WindowHandle handle) const;
  // GetClientRect: the client area's width and height into `out` (origin 0, 0).
  CallOutcome get_client_rect(WindowHandle handle, ScreenRect& out) const;
  // ClientToScreen: the client point moved to screen coordinates (held to the 32-bit range);
  // false for no window or through "desktop.client_to_screen".
  bool client_to_screen(WindowHandle handle, std::int32_t& x, std::int32_t& y) const;
  // GetAncestor with GA_ROOT: the top-level window that holds the window (itself for a
  // top-level one); 0 for a handle that names no window.
  WindowHandle root_window(WindowHandle handle) const;
  // GetWindowLongW with GWL_STYLE; 0 for a handle that names no window. A launcher window
  // without decorations is a popup, one with them an overlapped window.
  std::uint32_t window_style(WindowHandle handle) const;
  // MonitorFromWindow with MONITOR_DEFAULTTONEAREST on the window's rectangle; none for no
  // window or without monitors.
  std::optional<Monitor> nearest_monitor(WindowHandle handle) const;
  // OpenProcess plus QueryFullProcessImageNameW: the image path of a process of a window
  // (the launcher's own executable for its own id); none for an unknown process.
  std::optional<std::string> process_image(std::uint32_t pid) const;

  // 0 when no window is in the foreground, as while activation passes from one window to
  // another ("desktop.foreground").
  WindowHandle foreground() const;
  // SetForegroundWindow: raises the window to the top of its band and makes it the
  // foreground window; false for no window or through "desktop.set_foreground".
  bool set_foreground(WindowHandle handle);
  // ShowWindow with SW_RESTORE.
  void restore(WindowHandle handle);
  // SetWindowPos with HWND_BOTTOM: below every other window, no longer topmost. Fails with
  // the system's text (invalid handle, or "desktop.set_window_pos").
  Status send_to_bottom(WindowHandle handle);

  // SetWindowPos with HWND_TOPMOST, SWP_ASYNCWINDOWPOS | SWP_SHOWWINDOW | SWP_NOACTIVATE:
  // moves and sizes the window (physical pixels), shows it on top of every window and leaves
  // the focus where it is. A handle that names no window gives a zero result with
  // ERROR_INVALID_WINDOW_HANDLE; every call is counted.
  CallOutcome set_window_pos_topmost(WindowHandle handle, const ScreenRect& placement);
  int set_window_pos_calls() const;
  // ShowWindowAsync with SW_HIDE; false for no window.
  bool hide_window_async(WindowHandle handle);

  // --- input-method windows
  // ImmGetDefaultIMEWnd: the handle of the window's input-method window, 0 when it has none.
  WindowHandle default_ime_window(WindowHandle handle) const;
  // SendMessageTimeoutW with WM_IME_CONTROL: the result word, or none when the message is not
  // answered (no such window, a hung one, or "desktop.ime_message"). A set answers 0.
  std::optional<std::uint64_t> ime_control(WindowHandle ime_window, std::uint32_t command,
                                           std::uint64_t value);

  // --- toasts ("desktop.toast_show" carries a hexadecimal error code: "80070005")
  // Shows the toast (the document must be the toast XML; the handler is held weakly, as the
  // system holds the program's handler object only through the toast that the program keeps).
  Status show_toast(const std::string& app_id, const std::string& xml,
                    std::weak_ptr<const std::function<void()>> on_click);
  std::vector<ShownToast> toasts() const;
  // The user clicks toast `index`; false when there is none. The handler runs on this thread.
  bool click_toast(std::size_t index);
  // The notifier's setting: enabled unless set otherwise; none through "desktop.toast_setting".
  std::optional<bool> notifications_enabled() const;
  void set_notifications_enabled(bool enabled);
  // The quiet-hours state: 0 while off; a failed read answers the status
  // ("desktop.quiet_hours" carries it in hexadecimal).
  Result<std::uint32_t> quiet_hours_state() const;
  void set_quiet_hours(bool on);
  // PlaySoundW from memory: false through "desktop.play_sound"; a play marks the last toast.
  bool play_sound(std::string_view wave);
  int sounds_played() const;

  // --- pixels
  // A bitmap of the size, black.
  static Bitmap make_bitmap(std::uint32_t width, std::uint32_t height);
  // BitBlt from the screen at (x, y): what the monitors and the windows that are shown, not
  // minimised and not kept out of captures paint there; black outside every monitor.
  void bit_blt(Bitmap& into, std::int32_t x, std::int32_t y) const;
  // PrintWindow: the window paints itself (or only its client area) into the bitmap from its
  // top-left corner; false when it is no window or through "desktop.print_window".
  bool print_window(WindowHandle handle, Bitmap& into, bool client_only) const;
  // GetDIBits of the whole bitmap into `out` (width x height x 4 bytes, top row first):
  // the number of lines copied, 0 through "desktop.get_dibits".
  int get_dibits(const Bitmap& bitmap, std::vector<std::uint8_t>& out) const;

 private:
  struct Entry {
    DesktopWindow facts;
    Paint paint;
  };
  std::optional<DesktopWindow> facts_locked(WindowHandle handle) const;
  std::vector<WindowHandle> ordered_locked() const;
  std::uint32_t pixel_at(const std::vector<DesktopWindow>& bottom_up, std::int64_t x,
                         std::int64_t y, const std::vector<Monitor>& monitors) const;
  bool fault(const char* op) const;

  App& app_;
  mutable std::mutex mutex_;
  WindowHandle next_handle_ = 0x10010;
  std::vector<WindowHandle> z_;  // top first
  std::vector<std::pair<WindowHandle, Entry>> foreign_;
  std::vector<std::pair<WindowHandle, std::string>> launcher_;  // handle, label
  std::vector<std::pair<std::string, Paint>> monitor_paint_;
  WindowHandle foreground_ = 0;
  std::vector<ShownToast> toasts_;
  bool notifications_enabled_ = true;
  bool quiet_hours_ = false;
  int sounds_played_ = 0;
  int set_window_pos_calls_ = 0;
};

// The launcher's own windows paint this colour.
inline constexpr std::uint32_t launcher_window_fill = 0x202020;
// What a monitor shows where nothing covers it, unless painted otherwise.
inline constexpr std::uint32_t desktop_background_fill = 0x1E3A5F;

}  // namespace ubo::platform
