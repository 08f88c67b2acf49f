// The threads a launcher has running at its first reply, counted from /proc/PID/task while
// that reply is still on its way out: the call's id is longer than a pipe holds, so the
// launcher's writer cannot finish the reply line, and nothing that a reply once written sets
// off can start, until the other side reads the rest.
#pragma once

#include <poll.h>
#include <unistd.h>

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "e2e/launcher_process.h"

namespace e2e {

// The entries of /proc/PID/task: the threads of the process; nullopt when it has none to
// show (it has ended).
inline std::optional<std::size_t> thread_count(pid_t pid) {
  std::error_code ec;
  std::filesystem::directory_iterator tasks("/proc/" + std::to_string(pid) + "/task", ec);
  if (ec) return std::nullopt;
  std::size_t count = 0;
  for (const auto& task : tasks) {
    (void)task;
    ++count;
  }
  return count;
}

// Sends the call `cmd` with `args` under a string id of 1 MiB, sixteen times what a pipe holds
// by default, and counts the launcher's threads once the start of its reply can be read; then
// reads the rest of that reply. Reads the launcher's output itself: what came before the reply
// (events) is dropped. nullopt when no reply comes.
inline std::optional<std::size_t> threads_at_first_reply(LauncherProcess& ubo,
                                                         const std::string& cmd,
                                                         const std::string& args = "{}") {
  const std::string id = "\"" + std::string(std::size_t{1} << 20, 'i') + "\"";
  const std::string head = "{\"id\":" + id.substr(0, 64);
  ubo.send("{\"id\":" + id + ",\"cmd\":\"" + cmd + "\",\"args\":" + args + "}");
  // Read a little at a time: once the reply's start is here, far more of it than a pipe
  // holds is still to be written, so the writer is held in its write.
  std::string seen;  // the output up to the reply's start
  std::optional<std::size_t> count;
  bool ended = false;  // the reply's line feed has been read
  char buf[4096];
  while (!ended) {
    pollfd p{ubo.output_fd(), POLLIN, 0};
    if (::poll(&p, 1, launcher_wait_ms) <= 0) return std::nullopt;
    ssize_t n = ::read(ubo.output_fd(), buf, sizeof buf);
    if (n <= 0) return std::nullopt;
    const std::string_view got(buf, static_cast<std::size_t>(n));
    if (count) {
      ended = got.find('\n') != std::string_view::npos;
      continue;
    }
    seen.append(got);
    const std::size_t reply_at = seen.find(head);
    if (reply_at == std::string::npos) continue;
    count = thread_count(ubo.pid());
    if (!count) return std::nullopt;
    ended = seen.find('\n', reply_at) != std::string::npos;
  }
  return count;
}

}  // namespace e2e
