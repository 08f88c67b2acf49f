#include "platform/framework/plugins/updater.h"

#include <utility>

#include "platform/framework/plugins/table_plugin.h"

namespace ubo::platform {

namespace {

class UpdaterPlugin : public TablePlugin {
 public:
  explicit UpdaterPlugin(json::Value settings)
      : TablePlugin("updater"), settings_(std::move(settings)) {}

 private:
  json::Value settings_;
};

}  // namespace

std::unique_ptr<Plugin> make_updater_plugin(json::Value settings) {
  return std::make_unique<UpdaterPlugin>(std::move(settings));
}

}  // namespace ubo::platform
