// The Minecraft entry of the game log collection. Minecraft lives in many places (the default
// folder, a folder the user confirmed, launchers' instances and the per-version folders in
// them), so every game folder with a current latest.log is found and the one written last is
// reported: its latest.log and newest crash report, where the game ran out of memory (in
// latest.log and the archived logs of the last day), which heap limit the launcher profile of
// that run gave, and which other folders hold logs too. Every read is bounded; nothing fails.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "diagnostics/records.h"

namespace ubo::diagnostics {

// At most this many bytes of a log are scanned for memory errors (the newest of latest.log,
// the first of an archive's decompressed text).
inline constexpr std::uint64_t oom_scan_limit = 16'777'216;

struct TimeOfDay {
  int hours = 0;
  int minutes = 0;
  int seconds = 0;
  auto operator<=>(const TimeOfDay&) const = default;
};

// The time of day of a log line that begins "[hh:mm:ss]" or "[<date> hh:mm:ss.fff]": the last
// blank-separated piece of the bracket's text, before its first ".", exactly "%H:%M:%S".
std::optional<TimeOfDay> parse_log_line_time(std::string_view line);

// Reads up to `size` bytes into `buffer`: the count, 0 at the end, negative on an error.
using ReadPiece = std::function<std::int64_t(char* buffer, std::size_t size)>;

// The memory-error finding of a log text, read line by line through an 8,192-byte buffer for
// at most `limit` bytes (stopping at the end or at a read error): the time stamp of the last
// time-stamped line before the first line that begins (after "Caused by: ") with
// java.lang.OutOfMemoryError, and the kind of memory that ran out, joined by a blank and
// trimmed. None when no such line comes.
std::optional<std::string> scan_oom_finding(const ReadPiece& read,
                                            std::uint64_t limit = oom_scan_limit);

// The finding of a gzip-compressed log: at most `limit` bytes of its decompressed text are
// inflated, a piece at a time. None when the file is not a readable regular file.
std::optional<std::string> scan_gzip_oom_finding(const std::filesystem::path& path,
                                                 std::uint64_t limit = oom_scan_limit);

// The report of game "minecraft": `game_dir` is the saved Minecraft folder, `instance_dirs`
// the discovered instance folders that have a logs folder, in discovery order.
GameLogReport collect_minecraft_logs(const std::optional<std::string>& game_dir,
                                     const std::vector<std::filesystem::path>& instance_dirs);

}  // namespace ubo::diagnostics
