/*
 * Answers the pages' web view queries from the app's windows, as a web view shares its window's
 * label and size. Commands on one web view go through `on_webview`, which finds the window and
 * fails with its label when there is none.
 */
#include "platform/framework/plugins/webview.h"

#include <cstdint>
#include <functional>
#include <string>

#include "platform/framework/app.h"
#include "platform/framework/plugins/table_plugin.h"

namespace ubo::platform {

using plugin_support::answer;
using plugin_support::Args;
using plugin_support::position_value;
using plugin_support::size_value;

std::unique_ptr<Plugin> make_webview_plugin() {
  auto p = std::make_unique<TablePlugin>("webview");
  // Each window holds one web view under its own label, filling its client area.
  auto on_webview = [](std::function<json::Value(Window&)> op) {
    return answer([op](App& app, const Args& a) -> Result<json::Value> {
      // The "label" argument wins; a missing one, or one that is not a string, means the calling
      // web view.
      std::string label = a.label(a.call().caller.webview);
      auto w = app.window(label);
      if (!w) return fail("webview not found: {}", label);
      return op(*w);
    });
  };
  p->on("get_all_webviews", answer([](App& app, const Args&) -> Result<json::Value> {
          json::Array out;
          for (const auto& w : app.windows()) {
            json::Object o;
            o.set("label", json::Value(w->label()));
            // Both fields carry the same value because the web view has no label apart from its
            // window's.
            o.set("windowLabel", json::Value(w->label()));
            out.push_back(json::Value(std::move(o)));
          }
          return json::Value(std::move(out));
        }))
      .on("webview_position", on_webview([](Window&) { return position_value(0, 0); }))
      .on("webview_size", on_webview([](Window& w) {
            // The web view fills the client area, so the window's size is its size.
            auto s = w.state();
            return size_value(static_cast<std::uint64_t>(s.width),
                              static_cast<std::uint64_t>(s.height));
          }));
  add_unavailable(*p, {"internal_toggle_devtools"});
  return p;
}

}  // namespace ubo::platform
