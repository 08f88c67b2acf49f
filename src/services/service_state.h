// Registered state of the local services: the held core process, the held game server
// with its game, and the server log. Each starts empty; the service supervision fills
// them in.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "platform/process/spawn.h"

namespace ubo::services {

struct CoreProcess {
  std::mutex mutex;
  std::unique_ptr<platform::Child> child;
};

struct ServerProcess {
  std::mutex mutex;
  std::unique_ptr<platform::Child> child;
  std::string game;
};

struct LogEntry {
  std::uint64_t seq = 0;
  std::int64_t time = 0;  // milliseconds since the Unix epoch
  std::string stream;     // "stdout", "stderr" or "system"
  std::string text;
};

struct LogBuffer {
  std::mutex mutex;
  std::deque<LogEntry> entries;
  std::uint64_t next_seq = 1;
  std::string partial_stdout;
  std::string partial_stderr;
};

}  // namespace ubo::services
