// The processes that run on the machine, each with its pid and image name, for callers
// that ask whether a program runs (a game before it is started again, an install that must
// wait for the game to end). Callers take a ProcessLister, with list_processes as the
// default, so that tests give them a fixed list or a list that cannot be read.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/result.h"

namespace ubo::platform {

struct ProcessEntry {
  std::uint32_t pid = 0;
  // The file name the process was started as, e.g. "TS3W.exe" (see process_image_name).
  std::string image_name;

  bool operator==(const ProcessEntry&) const = default;
};

// The image name of a process: the basename of the path it was started with (argv[0]),
// whatever its length; the kernel's command name, which is cut at 15 characters, only where
// the command line is empty (kernel threads, processes that have ended but are not yet
// reaped). None when the process is not there (any more). A thread's id names its process,
// as /proc answers for it; list_processes gives processes only.
std::optional<std::string> process_image_name(std::uint32_t pid);

// Every process that runs, by ascending pid. Processes that end while the list is made, and
// those that have ended and wait only to be reaped, are left out.
// An error ("cannot read the process list: {the system's text}") when the list itself
// cannot be read.
Result<std::vector<ProcessEntry>> list_processes();

using ProcessLister = std::function<Result<std::vector<ProcessEntry>>()>;

// A lister that answers `processes`, every time.
ProcessLister fixed_process_lister_for_testing(std::vector<ProcessEntry> processes);

// A lister that fails with `error` as its text, every time.
ProcessLister failing_process_lister_for_testing(std::string error);

}  // namespace ubo::platform
