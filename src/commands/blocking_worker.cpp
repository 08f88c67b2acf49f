/*
 * Runs work on a blocking worker and carries its outcome back through a promise, on which the
 * calling thread blocks. That wait lets the second function lend its locals to the work by
 * reference.
 */
#include "commands/blocking_worker.h"

#include <fmt/format.h>

#include <exception>
#include <future>
#include <memory>
#include <utility>

namespace ubo::commands {

std::optional<std::string> run_on_blocking_worker(platform::App& app, std::function<void()> work) {
  auto done = std::make_shared<std::promise<void>>();
  auto future = done->get_future();
  app.spawn_blocking([&app, done, work = std::move(work)] {
    try {
      work();
      done->set_value();
    } catch (const std::exception& e) {
      // Reported before the promise is set, so the panic call has returned by the time the waiting
      // caller wakes.
      app.panic(e.what());
      done->set_exception(std::current_exception());
    } catch (...) {
      app.panic("unknown panic");
      done->set_exception(std::current_exception());
    }
  });
  try {
    future.get();
    return std::nullopt;
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown error";
  }
}

Result<std::string> on_blocking_worker(platform::App& app, std::string_view panicked,
                                       std::function<Result<std::string>()> work) {
  std::optional<Result<std::string>> answer;
  // Only a throw takes the template: a thrown "disk full" gives "backup task panicked: disk full",
  // while an Error that the work returns passes through unchanged.
  if (auto failure = run_on_blocking_worker(app, [&answer, &work] { answer.emplace(work()); }))
    return Error{fmt::format(fmt::runtime(panicked), *failure)};
  if (!answer) return Error{fmt::format(fmt::runtime(panicked), "unknown error")};
  return std::move(*answer);
}

}  // namespace ubo::commands
