/*
 * Hands what the builder collected to a new App, state first and windows last, and stops at the
 * first failure. A builder serves one build, because state objects and plugins are moved out of
 * it.
 */
#include "platform/framework/app_builder.h"

namespace ubo::platform {

Result<AppBuilder::Built> AppBuilder::build(std::string identifier,
                                            const std::vector<WindowSpec>& declared) {
  auto app = std::make_unique<App>(std::move(identifier));
  for (auto& register_state : states_) UBO_TRY(register_state(*app));
  for (auto& p : plugins_) app->add_plugin(std::move(p));
  plugins_.clear();
  if (page_load_) app->set_page_load_hook(page_load_);
  if (handler_) app->set_command_handler(handler_);
  if (setup_) app->set_setup(setup_);
  if (second_instance_) app->set_second_instance_handler(second_instance_);
  UBO_ASSIGN_OR_RETURN(auto built, app->build(declared));
  // The App is destroyed on return here, and the caller gets just the exit code.
  if (built.ended_by_plugin) return Built{nullptr, *built.ended_by_plugin};
  return Built{std::move(app)};
}

}  // namespace ubo::platform
