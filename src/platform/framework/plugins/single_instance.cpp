/*
 * Guards the application's data folder against a second launcher and decides at start whether this
 * one goes on. init tries to acquire the folder: an empty result lets the launcher run, and a
 * number ends it with that exit code. If the call was forwarded to a running launcher, this one
 * ends with 0. If acquired, the plugin holds the instance, and arguments of later launchers reach
 * the app through the callback.
 */
#include "platform/framework/plugins/single_instance.h"

#include <cstdio>
#include <utility>
#include <variant>

#include "base/fs.h"
#include "platform/framework/app.h"
#include "platform/framework/single_instance.h"

namespace ubo::platform {

namespace {

class SingleInstancePlugin : public Plugin {
 public:
  SingleInstancePlugin(std::vector<std::string> args, std::filesystem::path cwd,
                       base::FileFaults lock_faults)
      : args_(std::move(args)), cwd_(std::move(cwd)), lock_faults_(std::move(lock_faults)) {}
  std::string name() const override { return "single-instance"; }
  // The work is done in init and by holding instance_, so no command is claimed.
  bool handle(App&, std::string_view, CommandCall&) override { return false; }

  std::optional<int> init(App& app) override {
    auto dir = app.path().app_data_dir();
    if (!dir) {
      // No data folder at all, so none that two launchers could share: it runs unguarded.
      std::fprintf(stderr, "[single-instance] no data folder: %s\n", dir.error().c_str());
      return std::nullopt;
    }
    // The callback keeps a reference to app, so app must outlive instance_. The lock faults are
    // passed only when an inject function is set; otherwise the pointer is null.
    auto got = SingleInstance::acquire(
        app.identifier(), *dir, args_, cwd_,
        [&app](std::vector<std::string> args, std::string cwd) {
          app.second_instance({std::move(args), std::move(cwd)});
        },
        lock_faults_.inject ? &lock_faults_ : nullptr);
    if (!got) {
      // Unguarded, it could run beside another launcher on the folder and lose its writes.
      std::fprintf(stderr, "ubo: %s\n", got.error().c_str());
      return 1;
    }
    // The running launcher has taken over the arguments, so this counts as success.
    if (std::holds_alternative<Forwarded>(*got)) return 0;
    // A refusal is a regular outcome with its own reason, apart from the failed attempt above;
    // both end with 1.
    if (auto* refused = std::get_if<Refused>(&*got)) {
      std::fprintf(stderr, "%s\n", refused->reason.c_str());
      return 1;
    }
    // Moved into a member so that it lives as long as the plugin; a local would be destroyed as
    // soon as init returns.
    instance_ = std::move(std::get<std::unique_ptr<SingleInstance>>(*got));
    // A listen error is only logged: the instance is already held, so the launcher still runs.
    if (!instance_->listen_error().empty())
      std::fprintf(stderr, "[single-instance] %s\n", instance_->listen_error().c_str());
    return std::nullopt;
  }

 private:
  std::vector<std::string> args_;
  std::filesystem::path cwd_;
  base::FileFaults lock_faults_;
  std::unique_ptr<SingleInstance> instance_;
};

}  // namespace

std::unique_ptr<Plugin> make_single_instance_plugin(std::vector<std::string> args,
                                                    std::filesystem::path cwd,
                                                    base::FileFaults lock_faults) {
  // The values are moved through to the plugin, which keeps them until init runs.
  return std::make_unique<SingleInstancePlugin>(std::move(args), std::move(cwd),
                                                std::move(lock_faults));
}

}  // namespace ubo::platform
