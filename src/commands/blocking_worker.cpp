#include "commands/blocking_worker.h"

#include <fmt/format.h>

#include <exception>
#include <future>
#include <memory>
#include <utility>

namespace ubo::commands {

Result<std::string> on_blocking_worker(platform::App& app, std::string_view panicked,
                                       std::function<Result<std::string>()> work) {
  auto answer = std::make_shared<std::promise<Result<std::string>>>();
  auto future = answer->get_future();
  app.spawn_blocking([&app, answer, work = std::move(work)] {
    try {
      answer->set_value(work());
    } catch (const std::exception& e) {
      app.panic(e.what());
      answer->set_exception(std::current_exception());
    } catch (...) {
      app.panic("unknown panic");
      answer->set_exception(std::current_exception());
    }
  });
  try {
    return future.get();
  } catch (const std::exception& e) {
    return Error{fmt::format(fmt::runtime(panicked), e.what())};
  } catch (...) {
    return Error{fmt::format(fmt::runtime(panicked), "unknown error")};
  }
}

}  // namespace ubo::commands
