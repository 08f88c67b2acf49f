#include "platform/process/process_list.h"

#include <dirent.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <climits>
#include <string_view>

#include "base/fs.h"

namespace ubo::platform {

namespace {

// The file's bytes; none when it cannot be read (the process has gone, as a rule).
std::optional<std::string> read_proc_file(const std::string& path) {
  auto text = base::read_file_if_exists(path);
  if (!text.ok() || !text->has_value()) return std::nullopt;
  return std::move(**text);
}

std::optional<std::uint32_t> pid_of_name(std::string_view name) {
  std::uint32_t pid = 0;
  auto [end, ec] = std::from_chars(name.data(), name.data() + name.size(), pid);
  if (ec != std::errc() || end != name.data() + name.size() || name.empty() || pid == 0 ||
      pid > INT_MAX)
    return std::nullopt;
  return pid;
}

// Whether the process has ended and waits only to be reaped (or is being taken apart): such
// a process runs no more, as the system's own process snapshots leave it out.
bool has_ended(std::uint32_t pid) {
  auto stat = read_proc_file(fmt::format("/proc/{}/stat", pid));
  if (!stat) return true;  // gone meanwhile
  // "pid (name) S ...": the name may hold ")" itself, so the state follows the last one.
  auto close = stat->rfind(')');
  if (close == std::string::npos || close + 2 >= stat->size()) return false;
  const char state = (*stat)[close + 2];
  return state == 'Z' || state == 'X';
}

}  // namespace

std::optional<std::string> process_image_name(std::uint32_t pid) {
  if (pid == 0 || pid > INT_MAX) return std::nullopt;
  auto cmdline = read_proc_file(fmt::format("/proc/{}/cmdline", pid));
  if (cmdline) {
    std::string_view argv0(cmdline->c_str());
    auto slash = argv0.rfind('/');
    std::string name(slash == std::string_view::npos ? argv0 : argv0.substr(slash + 1));
    if (!name.empty()) return name;
  }
  auto comm = read_proc_file(fmt::format("/proc/{}/comm", pid));
  if (!comm) return std::nullopt;
  if (!comm->empty() && comm->back() == '\n') comm->pop_back();
  return std::move(*comm);
}

Result<std::vector<ProcessEntry>> list_processes() {
  DIR* proc = ::opendir("/proc");
  if (!proc) return fail("cannot read the process list: {}", base::os_error_text(errno));
  std::vector<ProcessEntry> processes;
  int error = 0;
  for (;;) {
    errno = 0;
    dirent* entry = ::readdir(proc);
    if (!entry) {
      error = errno;
      break;
    }
    // /proc lists processes only; their threads are reachable by id but not listed.
    auto pid = pid_of_name(entry->d_name);
    if (!pid || has_ended(*pid)) continue;
    if (auto name = process_image_name(*pid)) processes.push_back({*pid, std::move(*name)});
  }
  ::closedir(proc);
  if (error) return fail("cannot read the process list: {}", base::os_error_text(error));
  std::sort(processes.begin(), processes.end(),
            [](const ProcessEntry& a, const ProcessEntry& b) { return a.pid < b.pid; });
  return processes;
}

}  // namespace ubo::platform
