// Registered state of the local services: the held core process, the held game server
// with its game, and the server log. Each starts empty; the service supervision fills
// them in.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>

#include "platform/framework/shell_service.h"

namespace ubo::services {

// The core child that start_core spawned; a foreign listener that was reused is never held.
struct CoreProcess {
  std::mutex mutex;
  std::unique_ptr<platform::ShellChild> child;
};

// The one running game server: its game identifier and its child.
struct ServerProcess {
  std::mutex mutex;
  std::unique_ptr<platform::ShellChild> child;
  std::string game;
};

struct LogEntry {
  std::uint64_t seq = 0;
  std::int64_t time = 0;  // milliseconds since the Unix epoch
  std::string stream;     // "stdout", "stderr" or "system"
  std::string text;
};

// The unterminated tail of one stream's output. A line that outgrows an entry has given its
// entry already (`cut`); the rest of it, up to its line feed, is dropped rather than held.
struct PendingLine {
  std::string text;
  bool cut = false;
};

// One lock guards every field. The pending lines are the unterminated tails of the output,
// per stream name rather than per child: "stderr" has its own, every other name shares
// stdout_pending.
struct LogBuffer {
  std::mutex mutex;
  std::deque<LogEntry> entries;  // oldest first
  PendingLine stdout_pending;
  PendingLine stderr_pending;
  std::uint64_t last_seq = 0;  // the seq of the newest entry ever added
};

}  // namespace ubo::services
