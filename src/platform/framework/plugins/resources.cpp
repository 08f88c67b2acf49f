/*
 * Lets pages drop an image or menu from the resource table by id. It must share the Resources
 * object of the plugins that add entries, or their ids would not be found.
 */
#include "platform/framework/plugins/resources.h"

#include <utility>

namespace ubo::platform {

using plugin_support::answer;
using plugin_support::Args;

std::unique_ptr<Plugin> make_resources_plugin(std::shared_ptr<Resources> res) {
  auto p = std::make_unique<TablePlugin>("resources");
  p->on("close", answer([res](App&, const Args& a) -> Result<json::Value> {
          UBO_ASSIGN_OR_RETURN(auto rid, a.uint("rid"));
          // Ids are not reused, so closing one twice fails the second time.
          if (!res->close(rid)) return fail("resource id {} not found", rid);
          return json::Value();
        }));
  return p;
}

}  // namespace ubo::platform
