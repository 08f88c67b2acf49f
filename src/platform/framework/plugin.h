// The framework's plugins: services that answer their own commands,
// "plugin:{name}|{command}".
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "platform/framework/invoke.h"

namespace ubo::platform {

class App;
class Window;

class Plugin {
 public:
  virtual ~Plugin() = default;
  virtual std::string name() const = 0;
  // Answers the command through call.reply; false when the plugin has no such command.
  virtual bool handle(App& app, std::string_view command, CommandCall& call) = 0;
  // When the application is built, before any window exists. An exit code ends the process
  // with that code instead: 0 for a second launch that handed over to the running one, 1 for
  // one that found the app data folder held by a launcher that does not answer.
  virtual std::optional<int> init(App&) { return std::nullopt; }
  virtual void on_window_created(App&, Window&) {}
  virtual void on_exit(App&) {}
};

}  // namespace ubo::platform
