#include "platform/framework/plugins/single_instance.h"

#include <cstdio>
#include <utility>
#include <variant>

#include "platform/framework/app.h"
#include "platform/framework/single_instance.h"

namespace ubo::platform {

namespace {

class SingleInstancePlugin : public Plugin {
 public:
  SingleInstancePlugin(std::vector<std::string> args, std::filesystem::path cwd)
      : args_(std::move(args)), cwd_(std::move(cwd)) {}
  std::string name() const override { return "single-instance"; }
  bool handle(App&, std::string_view, CommandCall&) override { return false; }

  std::optional<int> init(App& app) override {
    auto dir = app.path().app_data_dir();
    auto got =
        SingleInstance::acquire(app.identifier(), dir ? *dir : std::filesystem::path(), args_, cwd_,
                                [&app](std::vector<std::string> args, std::string cwd) {
                                  app.second_instance({std::move(args), std::move(cwd)});
                                });
    if (!got) {
      // The folder could not be claimed at all: the launcher still runs, unguarded.
      std::fprintf(stderr, "[single-instance] %s\n", got.error().c_str());
      return std::nullopt;
    }
    if (std::holds_alternative<Forwarded>(*got)) return 0;
    if (auto* refused = std::get_if<Refused>(&*got)) {
      std::fprintf(stderr, "%s\n", refused->reason.c_str());
      return 1;
    }
    instance_ = std::move(std::get<std::unique_ptr<SingleInstance>>(*got));
    if (!instance_->listen_error().empty())
      std::fprintf(stderr, "[single-instance] %s\n", instance_->listen_error().c_str());
    return std::nullopt;
  }

 private:
  std::vector<std::string> args_;
  std::filesystem::path cwd_;
  std::unique_ptr<SingleInstance> instance_;
};

}  // namespace

std::unique_ptr<Plugin> make_single_instance_plugin(std::vector<std::string> args,
                                                    std::filesystem::path cwd) {
  return std::make_unique<SingleInstancePlugin>(std::move(args), std::move(cwd));
}

}  // namespace ubo::platform
