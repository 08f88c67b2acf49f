#include "platform/framework/plugins/updater.h"

#include <utility>

#include "platform/framework/plugins/table_plugin.h"

namespace ubo::platform {

namespace {

class UpdaterPlugin : public TablePlugin {
 public:
  explicit UpdaterPlugin(json::Value settings)
      : TablePlugin("updater"), settings_(std::move(settings)) {
    // This desktop has no updater behind them: the launcher's own update commands check,
    // download and hand over to its installer.
    add_unavailable(*this, {"check", "download", "install", "download_and_install"});
  }

 private:
  json::Value settings_;
};

}  // namespace

std::unique_ptr<Plugin> make_updater_plugin(json::Value settings) {
  return std::make_unique<UpdaterPlugin>(std::move(settings));
}

}  // namespace ubo::platform
