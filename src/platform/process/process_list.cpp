#include "platform/process/process_list.h"

namespace ubo::platform {

ProcessLister fixed_process_lister(std::vector<ProcessEntry> processes) {
  return [processes = std::move(processes)]() -> Result<std::vector<ProcessEntry>> {
    return processes;
  };
}

ProcessLister failing_process_lister(std::string error) {
  return [error = std::move(error)]() -> Result<std::vector<ProcessEntry>> { return Error{error}; };
}

}  // namespace ubo::platform
