// Assembles the application object in a fixed order: plugins, hooks, the handler of the
// program's own commands and the registered state, then the build with the declared
// windows.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/result.h"
#include "platform/framework/app.h"

namespace ubo::platform {

class AppBuilder {
 public:
  AppBuilder& plugin(std::unique_ptr<Plugin> p) {
    plugins_.push_back(std::move(p));
    return *this;
  }
  AppBuilder& on_page_load(std::function<void(App&, const PageLoad&)> hook) {
    page_load_ = std::move(hook);
    return *this;
  }
  AppBuilder& invoke_handler(App::CommandHandler handler) {
    handler_ = std::move(handler);
    return *this;
  }
  AppBuilder& setup(std::function<void(App&)> fn) {
    setup_ = std::move(fn);
    return *this;
  }
  AppBuilder& on_second_instance(std::function<void(App&, const SecondInstance&)> fn) {
    second_instance_ = std::move(fn);
    return *this;
  }
  // Registration happens at build, in the order given; a type registered twice fails it
  // with "state for type '{}' is already being managed".
  template <class T>
  AppBuilder& manage(std::unique_ptr<T> obj) {
    auto holder = std::make_shared<std::unique_ptr<T>>(std::move(obj));
    states_.push_back([holder](App& app) { return app.manage(std::move(*holder)); });
    return *this;
  }

  struct Built {
    // Null: a launch that a plugin ended before any window (a second launch that handed
    // over, one that must not run); the process exits with `exit_code`.
    std::unique_ptr<App> app;
    int exit_code = 0;
  };
  Result<Built> build(std::string identifier, const std::vector<WindowSpec>& declared);

 private:
  std::vector<std::unique_ptr<Plugin>> plugins_;
  std::vector<std::function<Status(App&)>> states_;
  std::function<void(App&, const PageLoad&)> page_load_;
  App::CommandHandler handler_;
  std::function<void(App&)> setup_;
  std::function<void(App&, const SecondInstance&)> second_instance_;
};

}  // namespace ubo::platform
