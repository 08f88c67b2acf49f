/*
 * Wraps a given list or error text in a lister that owns it and answers from it on each call,
 * without reading /proc.
 */
#include "platform/process/process_list.h"

namespace ubo::platform {

ProcessLister fixed_process_lister_for_testing(std::vector<ProcessEntry> processes) {
  return [processes = std::move(processes)]() -> Result<std::vector<ProcessEntry>> {
    return processes;
  };
}

ProcessLister failing_process_lister_for_testing(std::string error) {
  return [error = std::move(error)]() -> Result<std::vector<ProcessEntry>> { return Error{error}; };
}

}  // namespace ubo::platform
