// Process start: puts the application together in a fixed order and hands the main
// thread to the event loop.
#pragma once

#include <chrono>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/fs.h"
#include "commands/dispatcher.h"
#include "updates/update_seams.h"

namespace ubo::app {

struct RunOptions {
  std::vector<std::string> args;  // the command line after the program name
  // Rows that test builds add to the program's command table.
  std::vector<commands::RowBuilder> extra_rows;
  // Test seam: the configuration thread fails.
  bool fail_configuration = false;
  // Test seam: how long an exit waits for the calls it took to be answered.
  std::chrono::milliseconds exit_grace = std::chrono::seconds(10);
  // Test seam: the threads that compress a backup archive (0: one for each core).
  unsigned archive_workers = 0;
  // Test seam: the open of the data folder's lock file (its create step).
  base::FileFaults lock_faults;
  // Test seam: the update flow's origin, trusted CA and public key (registered as
  // application state; the shipped program sets none).
  std::optional<updates::UpdateSeams> update_seams;
};

// Returns the exit code of the exit request; never returns for a second launch, which
// hands over to the running launcher and exits 0, nor for one that cannot take the data
// folder's lock, which exits 1. Before anything starts, "--help" ("-h") and "--version"
// ("-V") print on standard output and return 0, and a "--pages" whose value is not "stdio"
// or another argument beginning with "--" is refused on standard error with 2.
int run(RunOptions options);

}  // namespace ubo::app
