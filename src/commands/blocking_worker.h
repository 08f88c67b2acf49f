// Work of a task command that reads or writes files at length (archives, pictures the user
// picked) runs on a blocking worker, so that it holds neither the main thread nor a task
// worker's share of the pool for longer than the wait.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "platform/framework/app.h"

namespace ubo::commands {

// Runs `work` on a blocking worker and waits for its answer. Work that throws is reported
// to the panic path there and answered with `panicked` (a template whose placeholder holds
// the exception's text); so is work that was dropped without running.
Result<std::string> on_blocking_worker(platform::App& app, std::string_view panicked,
                                       std::function<Result<std::string>()> work);

}  // namespace ubo::commands
