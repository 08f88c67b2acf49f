// The page bridge's desktop actions, through which a test or a user stands in for other
// programs' windows:
//
//   {"do":"desktop-window","add":{MEMBERS}}                → {"handle":N}
//   {"do":"desktop-window","handle":N,"set":{MEMBERS}}     → null (absent members keep their value)
//   {"do":"desktop-window","handle":N,"remove":true}       → null
//   {"do":"foreground","handle":N} or {"do":"foreground","window":"main"} → null
//   {"do":"desktop-windows"}                               → the windows, topmost first
//   {"do":"toasts"}            → [{"index","xml","sound","appId"}], the toasts shown, oldest first
//   {"do":"toast","index":N}   → null: the user clicks that toast
//
// MEMBERS: "title", "pid", "image", "x", "y", "width", "height", "client" {"x","y","width",
// "height"} in screen coordinates, "visible", "toolWindow", "disabled", "iconic", "topmost",
// "excluded", "fill" ("#RRGGBB"), "ime" ({"open":true|N,"conversion":N,"hung":false}: the
// window's input-method window; null: none), "style" (the GWL_STYLE bits, an overlapped window's
// unless set) and "parent" (the handle of the window that holds a child window). An added window
// takes the defaults of DesktopWindow (800 x 600 at 0, 0, shown, no title, process 0) and paints
// white.
#pragma once

#include "base/json.h"
#include "base/result.h"
#include "platform/desktop/desktop.h"

namespace ubo::platform {

class PageBridge;

void add_desktop_actions(PageBridge& bridge);

// The members above applied onto `window` and `paint`.
Status apply_window_members(const json::Value& members, DesktopWindow& window, Paint& paint);
json::Value describe_desktop_window(const DesktopWindow& window);

}  // namespace ubo::platform
