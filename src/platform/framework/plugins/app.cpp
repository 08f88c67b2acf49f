/*
 * Answers a page's questions about the application from values fixed when the plugin is built,
 * except the identifier, which is read from the running App on each call.
 */
#include "platform/framework/plugins/app.h"

#include <utility>

#include "platform/framework/app.h"
#include "platform/framework/plugins/table_plugin.h"

namespace ubo::platform {

using plugin_support::answer;
using plugin_support::Args;

std::unique_ptr<Plugin> make_app_plugin(AppFacts facts) {
  auto p = std::make_unique<TablePlugin>("app");
  // The value is captured by copy, so each handler owns its answer and does not depend on `facts`,
  // which is gone once this function returns.
  auto fixed = [](json::Value v) {
    return answer([v](App&, const Args&) -> Result<json::Value> { return v; });
  };
  p->on("name", fixed(json::Value(facts.name)))
      .on("version", fixed(json::Value(facts.version)))
      .on(std::string(framework_version_command), fixed(json::Value(framework_version)))
      .on("identifier", answer([](App& app, const Args&) -> Result<json::Value> {
            return json::Value(app.identifier());
          }))
      // The launcher runs from where it was built or copied, not from an installer's package.
      .on("bundle_type", fixed(json::Value()))
      .on("supports_multiple_windows", fixed(json::Value(true)));
  add_unavailable(*p, {"register_listener", "remove_listener"});
  return p;
}

}  // namespace ubo::platform
