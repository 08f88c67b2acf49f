// The Windows console tools that the back end runs to find port owners and image names,
// as in-process stand-ins that write the tools' own output text from /proc, so that the
// parsers the back end runs on that text work on live data:
//   netstat -ano                                  TCP and UDP sockets with their owners' pids
//   tasklist /FI "PID eq N" /FO CSV /NH           one CSV line for that process
// Lines end in CR LF as the Windows tools write them.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace ubo::platform {

struct ConsoleOutput {
  int exit_code = 0;
  std::string out;
  std::string err;
};

// Runs a console tool with its arguments and waits for it; an error when it cannot be
// started. Callers take this as a parameter so that tests can give them canned output.
using ConsoleRunner = std::function<Result<ConsoleOutput>(std::string_view program,
                                                          const std::vector<std::string>& args)>;

// Knows "netstat" and "tasklist"; every other program cannot be started.
Result<ConsoleOutput> run_console_tool(std::string_view program,
                                       const std::vector<std::string>& args);

}  // namespace ubo::platform
