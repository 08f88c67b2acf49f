// Work of a task command that reads or writes files at length (archives, pictures the user
// picked, the Minecraft discovery) runs on a blocking worker, so that it holds neither the
// main thread nor a task worker's share of the pool for longer than the wait.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/result.h"
#include "platform/framework/app.h"

namespace ubo::commands {

// Runs `work` on a blocking worker and waits until it has run. Work that throws is reported to
// the panic path there; then, and for work that was dropped without running, the answer is the
// text of what went wrong (the exception's text, or "unknown error").
std::optional<std::string> run_on_blocking_worker(platform::App& app, std::function<void()> work);

// As above, answering the work's result. A failure is answered with `panicked` (a template
// whose placeholder holds the text of what went wrong).
Result<std::string> on_blocking_worker(platform::App& app, std::string_view panicked,
                                       std::function<Result<std::string>()> work);

// As above, for commands that must answer a value whatever happens: a failure is answered
// with `fallback`.
template <class T>
T on_blocking_worker_or(platform::App& app, T fallback, std::function<T()> work) {
  std::optional<T> value;
  if (run_on_blocking_worker(app, [&value, &work] { value.emplace(work()); }) || !value)
    return fallback;
  return std::move(*value);
}

}  // namespace ubo::commands
