// The small records that the diagnostics commands answer the pages with: the log tails and
// findings of the game log collector, the endpoint results of the network self-test, and the
// port and installed-file entries of the environment report. Every key is always written, in
// the order declared here: an absent optional value is null, lists may be empty.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/json_record.h"

namespace ubo::diagnostics {

// At most this many bytes of a log's end are kept in a LogTail.
inline constexpr std::uint64_t log_tail_limit = 65'536;

// The end of one log file.
struct LogTail {
  std::string path;
  std::string tail;
  std::uint64_t bytes = 0;
  bool truncated = false;               // the file is longer than log_tail_limit
  std::optional<std::string> modified;  // "%Y-%m-%d %H:%M", local time
  bool stale = false;                   // from an earlier run than the current log
};
const json::Record<LogTail>& json_record(const LogTail*);

// One finding about a game's logs or installation: kind "bg3-install", "oom", "heap" or
// "other-dir".
struct LogNote {
  std::string kind;
  std::string detail;
};
const json::Record<LogNote>& json_record(const LogNote*);

// One entry of the game log collection; game "sonvel" is the voice tool.
struct GameLogReport {
  std::string game;
  std::string label;
  bool detected = false;
  std::vector<LogTail> files;
  std::vector<LogNote> notes;
};
const json::Record<GameLogReport>& json_record(const GameLogReport*);

// One endpoint of the network self-test ("update" or "api").
struct HostCheck {
  std::string name;
  std::string host;
  bool ok = false;                      // an HTTP answer was received
  std::optional<std::uint16_t> status;  // null when no answer came
  std::uint64_t ms = 0;
  std::optional<std::string> error;  // null on success
};
const json::Record<HostCheck>& json_record(const HostCheck*);

// One local TCP port of the environment report.
struct PortCheck {
  std::uint16_t port = 0;
  bool occupied = false;
  std::optional<std::string> process;
  std::optional<std::uint32_t> pid;
  bool ours = false;  // the listener's image name begins with "ubo-"
};
const json::Record<PortCheck>& json_record(const PortCheck*);

// One shipped executable found beside the launcher.
struct InstallFile {
  std::string name;
  std::uint64_t bytes = 0;
  std::optional<std::string> modified;  // "%Y-%m-%d %H:%M", local time
};
const json::Record<InstallFile>& json_record(const InstallFile*);

}  // namespace ubo::diagnostics
