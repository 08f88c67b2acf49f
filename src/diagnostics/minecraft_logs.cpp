/*
 * Builds the Minecraft entry of the game logs. collect_minecraft_logs gathers the places where the
 * game may write, picks the one whose latest.log was written last, and reads that log and the
 * newest crash report beside it. The start of the run, derived from latest.log, then ties the
 * parts together: as a local reading it tells whether the crash report is older than the run, and
 * as an absolute time it finds the launcher profile that was used. Plain and gzip logs go through
 * the same out-of-memory scan, which differs only in its read function. A step that fails leaves
 * out its own piece and the rest goes on.
 */
#include "diagnostics/minecraft_logs.h"

#include <zlib.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <ctime>

#include "base/fs.h"
#include "base/json.h"
#include "base/text.h"
#include "base/time.h"
#include "diagnostics/log_collector.h"
#include "diagnostics/shared.h"
#include "games/minecraft/game_folder.h"
#include "manifest/games.h"

namespace ubo::diagnostics {

namespace fs = std::filesystem;
using Clock = std::chrono::system_clock;

namespace {

// Bounds a single read, not a line: longer lines are put together across reads.
constexpr std::size_t scan_buffer_size = 8192;
constexpr std::size_t first_line_limit = 512;
constexpr std::int64_t archive_window_seconds = 86'400;
constexpr std::size_t max_archives = 6;
constexpr std::size_t max_oom_notes = 3;
constexpr std::size_t max_other_dirs = 3;
constexpr std::int64_t profile_window_seconds = 120;
// A crash report written up to this long before the computed start still counts as belonging to
// the run.
constexpr std::int64_t crash_grace_seconds = 5;
constexpr std::int64_t nanos_per_second = 1'000'000'000;
constexpr std::int64_t seconds_per_day = 86'400;

// Searched in this order and the first one contained in the line wins. The spelling must match
// Java's own messages byte for byte.
constexpr std::array<std::string_view, 6> oom_kinds = {
    "Java heap space",      "GC overhead limit exceeded", "Metaspace",
    "Direct buffer memory", "Compressed class space",     "unable to create native thread"};

struct FolderPair {
  fs::path logs;
  fs::path crash_reports;
};

FolderPair pair_of(const std::pair<fs::path, fs::path>& dirs) { return {dirs.first, dirs.second}; }
FolderPair pair_in(const fs::path& folder) { return {folder / "logs", folder / "crash-reports"}; }

// `written` is the time of the pair's latest.log; it is the sort key that decides which place is
// chosen.
struct Candidate {
  FolderPair pair;
  Clock::time_point written;
};

// Days since 1970-01-01 of a civil date (proleptic Gregorian).
std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d) {
  // January and February count toward the previous year, so a leap day falls at the end of the
  // shifted year and month lengths need no special case.
  y -= m <= 2;
  // An era is 400 years, or 146097 days. Subtracting 399 first makes the division round down for
  // negative years.
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const auto yoe = static_cast<unsigned>(y - era * 400);
  // Months are numbered from March as 0; the unsigned sum with -3 wraps round to the right value.
  // 1 March gives day 0 and 1 February (153 * 11 + 2) / 5 = 337.
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // 719468 is the count of days from 0000-03-01 to 1970-01-01. For 1970-01-01 the era is 4 and doe
  // 135080, and 4 * 146097 + 135080 - 719468 = 0.
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

// A local date and time without zone, as nanoseconds from 1970-01-01 00:00 of the local
// calendar, so that local readings compare and take differences as plain numbers.
using LocalNanos = std::int64_t;

std::optional<LocalNanos> to_local(Clock::time_point when) {
  const auto nanos =
      std::chrono::duration_cast<std::chrono::nanoseconds>(when.time_since_epoch()).count();
  auto seconds = nanos / nanos_per_second;
  auto fraction = nanos % nanos_per_second;
  // Division cuts toward zero, so times before 1970 leave a negative fraction. One nanosecond
  // before the epoch gives 0 and -1, corrected here to second -1 and fraction 999999999.
  if (fraction < 0) {
    fraction += nanos_per_second;
    --seconds;
  }
  const auto t = static_cast<std::time_t>(seconds);
  std::tm tm{};
  if (!::localtime_r(&t, &tm)) return std::nullopt;
  const auto day = days_from_civil(tm.tm_year + 1900, static_cast<unsigned>(tm.tm_mon + 1),
                                   static_cast<unsigned>(tm.tm_mday));
  const std::int64_t second_of_day = tm.tm_hour * 3600 + tm.tm_min * 60 + tm.tm_sec;
  // The result is a calendar reading, not an instant: it may be compared with other LocalNanos
  // only, and absolute times need local_to_absolute first.
  return (day * seconds_per_day + second_of_day) * nanos_per_second + fraction;
}

// The absolute second of a local reading (whole seconds), or none when the local clock
// never shows it (skipped by a change to summer time).
std::optional<std::int64_t> local_to_absolute(LocalNanos local) {
  std::int64_t seconds = local / nanos_per_second;
  std::int64_t day = seconds / seconds_per_day;
  std::int64_t second_of_day = seconds % seconds_per_day;
  // Rounds down to the day before for readings earlier than 1970, so the second of the day stays
  // within 0 to 86399.
  if (second_of_day < 0) {
    second_of_day += seconds_per_day;
    --day;
  }
  // The civil date of `day`.
  const std::int64_t z = day + 719468;
  // From here on this is the inverse of days_from_civil, with the same eras and the same year that
  // begins in March; the two must be changed together.
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const auto doe = static_cast<unsigned>(z - era * 146097);
  // The subtracted terms take out the leap days, so that the last day of a leap year is not
  // counted into the next year.
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  const unsigned d = doy - (153 * mp + 2) / 5 + 1;
  // Turns the count from March back into calendar months: 0 becomes 3 and 10 becomes 1. January
  // and February then get their year back in the next line.
  const unsigned m = mp < 10 ? mp + 3 : mp - 9;
  const std::int64_t y = static_cast<std::int64_t>(yoe) + era * 400 + (m <= 2);

  std::tm tm{};
  tm.tm_year = static_cast<int>(y - 1900);
  tm.tm_mon = static_cast<int>(m) - 1;
  tm.tm_mday = static_cast<int>(d);
  tm.tm_hour = static_cast<int>(second_of_day / 3600);
  tm.tm_min = static_cast<int>(second_of_day / 60 % 60);
  tm.tm_sec = static_cast<int>(second_of_day % 60);
  // Leaves it to mktime to find out whether summer time applied on that date.
  tm.tm_isdst = -1;
  // Copied first, because mktime rewrites its argument into a normalized time.
  std::tm wanted = tm;
  const std::time_t t = std::mktime(&tm);
  if (t == static_cast<std::time_t>(-1)) return std::nullopt;
  std::tm back{};
  if (!::localtime_r(&t, &back)) return std::nullopt;
  // mktime moves a skipped time instead of refusing it. Where clocks jump from 02:00 to 03:00, a
  // reading of 02:30 comes back with another hour, and this comparison notices it.
  if (back.tm_year != wanted.tm_year || back.tm_mon != wanted.tm_mon ||
      back.tm_mday != wanted.tm_mday || back.tm_hour != wanted.tm_hour ||
      back.tm_min != wanted.tm_min || back.tm_sec != wanted.tm_sec)
    return std::nullopt;
  return static_cast<std::int64_t>(t);
}

// Follows links, so a linked log is judged by its target's kind and write time.
base::FileResult<base::EntryFacts> facts_of(const fs::path& path) {
  return base::entry_facts(path, base::Follow::links);
}

bool is_regular_latest_log(const fs::path& logs) { return base::is_file(logs / "latest.log"); }

// The first line of the file from at most its first 512 bytes.
std::optional<std::string> first_line(const fs::path& path) {
  auto file = base::open_regular_file(path);
  if (!file) return std::nullopt;
  std::string bytes;
  // read_to_end returns an error, so a true value here means failure.
  if (base::read_to_end(*file, bytes, first_line_limit)) return std::nullopt;
  std::string text = base::utf8_lossy(bytes);
  // A line longer than the limit is returned cut short. That is enough for its caller, which only
  // needs the time stamp at the front.
  if (const auto lf = text.find('\n'); lf != std::string::npos) {
    text.resize(lf);
    if (!text.empty() && text.back() == '\r') text.pop_back();
  }
  return text;
}

// The run of the game that wrote `latest`: the last write's local date at the first line's
// time of day, a day earlier when that time of day lies after the last write's.
std::optional<LocalNanos> game_start_of(const fs::path& latest) {
  const auto facts = facts_of(latest);
  if (!facts) return std::nullopt;
  const auto written = to_local(facts->modified);
  if (!written) return std::nullopt;
  const auto line = first_line(latest);
  if (!line) return std::nullopt;
  const auto time = parse_log_line_time(*line);
  if (!time) return std::nullopt;
  // Whole seconds suffice, since the log line's time is compared without its fraction.
  const std::int64_t written_seconds = *written / nanos_per_second;
  std::int64_t day = written_seconds / seconds_per_day;
  std::int64_t written_of_day = written_seconds % seconds_per_day;
  if (written_of_day < 0) {
    written_of_day += seconds_per_day;
    --day;
  }
  const std::int64_t start_of_day = time->hours * 3600 + time->minutes * 60 + time->seconds;
  std::int64_t start = day * seconds_per_day + start_of_day;
  // A run that went past midnight: with a last write at 00:30 on the 10th and a first line at
  // 23:15, 83700 is greater than 1800, so the start becomes 23:15 on the 9th. Equal times stay on
  // the same day.
  if (start_of_day > written_of_day) start -= seconds_per_day;
  return start * nanos_per_second;
}

// The newest crash-*.txt of the folder; the first listed of equal times wins.
std::optional<fs::path> newest_crash_report(const fs::path& folder) {
  auto entries = base::sorted_folder_entries(folder);
  if (!entries) return std::nullopt;
  std::optional<fs::path> best;
  Clock::time_point best_time{};
  for (const auto& entry : *entries) {
    const std::string name = entry.filename().string();
    if (name.size() < 6 || !name.starts_with("crash-") || !name.ends_with(".txt")) continue;
    const auto facts = base::entry_facts(entry, base::Follow::no_links);
    // Folders and links are passed over, so neither can displace a real report by having a newer
    // time.
    if (!facts || facts->kind == base::FileKind::folder || facts->kind == base::FileKind::link)
      continue;
    const auto written = facts->modified;
    if (!best || written > best_time) {
      best = entry;
      best_time = written;
    }
  }
  return best;
}

// The archived logs of the last day, newest first (stable), at most six.
std::vector<fs::path> recent_archives(const fs::path& logs) {
  struct Archive {
    fs::path path;
    Clock::time_point written;
  };
  std::vector<Archive> archives;
  auto entries = base::sorted_folder_entries(logs);
  if (!entries) return {};
  const auto cutoff = Clock::now() - std::chrono::seconds(archive_window_seconds);
  for (const auto& entry : *entries) {
    const std::string name = entry.filename().string();
    // Archives whose names begin with "debug" are left out, so they take none of the few places
    // below.
    if (!name.ends_with(".log.gz") || name.starts_with("debug")) continue;
    const auto facts = facts_of(entry);
    if (!facts) continue;
    const auto written = facts->modified;
    if (written < cutoff) continue;
    archives.push_back({entry, written});
  }
  std::stable_sort(archives.begin(), archives.end(),
                   [](const Archive& a, const Archive& b) { return a.written > b.written; });
  std::vector<fs::path> out;
  // The limit applies after sorting, so it is the oldest archives that drop out.
  for (std::size_t i = 0; i < archives.size() && i < max_archives; ++i)
    out.push_back(archives[i].path);
  return out;
}

// The finding of one line, or none; updates the current time stamp.
std::optional<std::string> scan_line(std::string_view raw, std::string& stamp) {
  const std::string decoded = base::utf8_lossy(raw);
  std::string_view text = base::trim_unicode(decoded);
  // The stamp outlives the line: an exception is often printed without a time of its own, so it
  // gets that of the last line that had one. After "[12:00:01] [main/ERROR]: Crash", the line
  // "java.lang.OutOfMemoryError: Java heap space" gives "[12:00:01] Java heap space".
  if (parse_log_line_time(text)) {
    const auto close = text.find(']');
    stamp =
        close == std::string_view::npos ? std::string("[") : std::string(text.substr(0, close + 1));
  }
  std::string_view rest = text;
  if (rest.starts_with("Caused by: ")) rest.remove_prefix(11);
  constexpr std::string_view marker = "java.lang.OutOfMemoryError";
  // The error's name must open the line, directly or after "Caused by: "; a line that mentions it
  // further on is no finding.
  if (!rest.starts_with(marker)) return std::nullopt;
  const std::string_view after = rest.substr(marker.size());
  std::string_view kind;
  for (auto candidate : oom_kinds) {
    if (after.find(candidate) != std::string_view::npos) {
      kind = candidate;
      break;
    }
  }
  // Either part may be empty, when no time was seen or the kind is not in the table; trimming
  // removes the blank left over. An empty result still counts as a finding.
  const std::string joined = stamp + " " + std::string(kind);
  return std::string(base::trim_unicode(joined));
}

// The newest part of the log, as much as a scan reads, read a piece at a time.
std::optional<std::string> scan_log_file(const fs::path& path) {
  auto tail = base::open_file_tail(path, oom_scan_limit);
  if (!tail) return std::nullopt;
  const base::File& file = tail->file;
  // A failed read becomes -1, which the scan treats like the end of the file. The function refers
  // to the file inside `tail`, so `tail` must live until the scan returns.
  return scan_oom_finding([&file](char* buffer, std::size_t size) -> std::int64_t {
    auto n = file.read(buffer, size);
    return n ? static_cast<std::int64_t>(*n) : -1;
  });
}

// The profile used for the run that began at `start` (absolute seconds): the first, in key
// order, whose lastUsed lies within 120 seconds; its heap option or "default".
std::optional<std::string> heap_note_detail(const fs::path& game_folder, std::int64_t start) {
  auto text = base::read_regular_file_if_exists(game_folder / "launcher_profiles.json");
  // The outer value tells whether reading worked and the inner one whether the file exists; either
  // way there is no note.
  if (!text || !*text) return std::nullopt;
  auto parsed = json::parse(**text);
  if (!parsed) return std::nullopt;
  const json::Value* profiles = parsed->find("profiles");
  if (!profiles || !profiles->is_object()) return std::nullopt;
  for (const auto& member : profiles->as_object()) {
    const json::Value* last_used = member.value.find("lastUsed");
    if (!last_used || !last_used->is_string()) continue;
    const auto instant = base::parse_rfc3339(last_used->as_string());
    if (!instant) continue;
    const std::int64_t nanos = (instant->seconds - start) * nanos_per_second + instant->nanos;
    // Cutting toward zero widens the window by a fraction: 120.9 seconds becomes 120 and still
    // fits, in both directions.
    const std::int64_t whole = nanos / nanos_per_second;  // cut toward zero
    if (whole > profile_window_seconds || whole < -profile_window_seconds) continue;
    const json::Value* args = member.value.find("javaArgs");
    if (args && args->is_string())
      if (auto heap = find_heap_option(args->as_string())) return heap;
    // The first profile within the window settles the answer. Later ones are not tried, even when
    // this one has no usable -Xmx.
    return std::string("default");
  }
  return std::nullopt;
}

}  // namespace

// Accepts a bare time as well as one with a date and a fraction. "[09Jan2024 12:00:01.123]
// [main/INFO]" is cut to the first bracket's content, then after its last blank, then at the dot,
// which leaves "12:00:01".
std::optional<TimeOfDay> parse_log_line_time(std::string_view line) {
  if (line.empty() || line.front() != '[') return std::nullopt;
  std::string_view inner = line.substr(1);
  if (const auto close = inner.find(']'); close != std::string_view::npos)
    inner = inner.substr(0, close);
  if (const auto blank = inner.rfind(' '); blank != std::string_view::npos)
    inner = inner.substr(blank + 1);
  // Done after the date is gone, so that dots within a date do not cut the time away.
  if (const auto dot = inner.find('.'); dot != std::string_view::npos) inner = inner.substr(0, dot);
  // The fixed length also keeps the reads of two() at 0, 3 and 6 within the text.
  if (inner.size() != 8 || inner[2] != ':' || inner[5] != ':') return std::nullopt;
  auto two = [&inner](std::size_t at) -> int {
    const char a = inner[at], b = inner[at + 1];
    if (a < '0' || a > '9' || b < '0' || b > '9') return -1;
    return (a - '0') * 10 + (b - '0');
  };
  const int h = two(0), m = two(3), s = two(6);
  if (h < 0 || h > 23 || m < 0 || m > 59 || s < 0 || s > 59) return std::nullopt;
  return TimeOfDay{h, m, s};
}

// Returns the earliest finding in what it reads. `read` gives the count of bytes, and 0 or less
// ends the scan; what came before is still examined.
std::optional<std::string> scan_oom_finding(const ReadPiece& read, std::uint64_t limit) {
  std::array<char, scan_buffer_size> buffer{};
  std::string line;
  std::string stamp;
  std::uint64_t consumed = 0;
  for (;;) {
    // consumed cannot pass the limit, as each request is capped by what is left, so this
    // subtraction does not wrap.
    const std::uint64_t left = limit - consumed;
    if (left == 0) break;
    const auto n =
        read(buffer.data(), static_cast<std::size_t>(std::min<std::uint64_t>(buffer.size(), left)));
    if (n <= 0) break;
    consumed += static_cast<std::uint64_t>(n);
    std::string_view piece(buffer.data(), static_cast<std::size_t>(n));
    while (!piece.empty()) {
      const auto lf = piece.find('\n');
      if (lf == std::string_view::npos) {
        // The line goes on in the next piece; it is kept and scanned only when its line feed
        // arrives.
        line.append(piece);
        break;
      }
      line.append(piece.substr(0, lf + 1));
      piece.remove_prefix(lf + 1);
      if (auto finding = scan_line(line, stamp)) return finding;
      line.clear();
    }
  }
  // The last line may lack a line feed, or be cut by the limit; it is scanned all the same.
  if (!line.empty()) return scan_line(line, stamp);
  return std::nullopt;
}

std::optional<std::string> scan_gzip_oom_finding(const fs::path& path, std::uint64_t limit) {
  // The type is checked on a non-blocking open first, so a FIFO by an archive's name never
  // blocks; zlib then reads through that descriptor.
  auto file = base::open_regular_file(path);
  if (!file) return std::nullopt;
  gzFile gz = ::gzdopen(file->native(), "rb");
  // Until gzdopen has succeeded `file` still owns the descriptor, so it must not be released
  // before this check.
  if (!gz) return std::nullopt;
  (void)file->release();  // gzclose closes it
  // zlib would hand a file without the gzip header through as it is; such a file is no
  // archive of the game's.
  if (::gzdirect(gz) == 1) {
    ::gzclose(gz);
    return std::nullopt;
  }
  // The limit counts unpacked bytes, so a small archive that unpacks to a huge log cannot prolong
  // the scan.
  auto finding = scan_oom_finding(
      [gz](char* buffer, std::size_t size) -> std::int64_t {
        // gzread gives -1 on damaged data, which ends the scan like the end of the file.
        return ::gzread(gz, buffer, static_cast<unsigned>(size));
      },
      limit);
  ::gzclose(gz);
  return finding;
}

GameLogReport collect_minecraft_logs(const std::optional<std::string>& game_dir,
                                     const std::vector<fs::path>& instance_dirs) {
  GameLogReport report;
  report.game = std::string(manifest::game::minecraft.id);
  report.label = std::string(manifest::game::minecraft.logs.label);

  // 1. The places.
  std::vector<FolderPair> places;
  std::optional<FolderPair> saved_pair;
  if (game_dir && base::is_folder(fs::path(*game_dir))) {
    saved_pair = pair_of(games::minecraft::minecraft_log_dirs(*game_dir));
    places.push_back(*saved_pair);
  }
  std::optional<FolderPair> default_pair;
  if (auto dirs = games::minecraft::default_minecraft_log_dirs()) {
    default_pair = pair_of(*dirs);
    places.push_back(*default_pair);
  }
  for (const auto& instance : instance_dirs) places.push_back(pair_in(instance));

  // 2. The candidates: each place, then its version folders.
  std::vector<Candidate> candidates;
  for (const auto& place : places) {
    std::vector<FolderPair> looked = {place};
    if (place.logs.has_parent_path()) {
      // Some launchers give each version a game folder of its own; those lie in "versions" beside
      // the logs folder.
      if (auto versions = base::sorted_folder_entries(place.logs.parent_path() / "versions")) {
        for (const auto& entry : *versions)
          if (is_regular_latest_log(entry / "logs")) looked.push_back(pair_in(entry));
      }
    }
    for (auto& pair : looked) {
      const auto facts = facts_of(pair.logs / "latest.log");
      if (!facts || facts->kind != base::FileKind::regular) continue;
      // The saved, default and instance folders can be the same place under different paths. Only
      // the first is kept, or it would appear again below as another folder.
      const bool known =
          std::any_of(candidates.begin(), candidates.end(),
                      [&pair](const Candidate& c) { return same_folder(c.pair.logs, pair.logs); });
      if (known) continue;
      candidates.push_back({std::move(pair), facts->modified});
    }
  }
  // Being stable, the sort leaves equal times in search order, so the saved folder goes before the
  // default one.
  std::stable_sort(candidates.begin(), candidates.end(),
                   [](const Candidate& a, const Candidate& b) { return a.written > b.written; });

  // 4. The chosen pair.
  FolderPair chosen;
  if (!candidates.empty()) {
    chosen = candidates.front().pair;
  } else if (default_pair) {
    chosen = *default_pair;
  } else if (saved_pair &&
             (base::is_folder(saved_pair->logs) || base::is_folder(saved_pair->crash_reports))) {
    chosen = *saved_pair;
  } else {
    return report;
  }
  report.detected = base::is_folder(chosen.logs) || base::is_folder(chosen.crash_reports);

  const fs::path latest = chosen.logs / "latest.log";
  const auto game_start = game_start_of(latest);

  if (auto tail = read_log_tail(latest)) report.files.push_back(std::move(*tail));

  if (auto crash = newest_crash_report(chosen.crash_reports)) {
    if (auto tail = read_log_tail(*crash)) {
      // Stays false when the start or the report's time is unknown; age is claimed only when both
      // can be compared.
      bool stale = false;
      if (game_start) {
        if (const auto facts = facts_of(*crash)) {
          if (const auto written = to_local(facts->modified))
            stale = *written + crash_grace_seconds * nanos_per_second < *game_start;
        }
      }
      tail->stale = stale;
      report.files.push_back(std::move(*tail));
    }
  }

  // Kept apart from report.notes so that the limit applies to these notes alone. latest.log comes
  // first, then the archives from newest to oldest, so the cut removes the oldest findings.
  std::vector<LogNote> oom;
  push_oom_note(oom, "latest.log", scan_log_file(latest));
  for (const auto& archive : recent_archives(chosen.logs))
    push_oom_note(oom, base::path_text(archive.filename()), scan_gzip_oom_finding(archive));
  if (oom.size() > max_oom_notes) oom.resize(max_oom_notes);
  report.notes = std::move(oom);

  if (chosen.logs.has_parent_path() && game_start) {
    // The profiles' lastUsed values are absolute times, so the local start has to be converted
    // before they can be compared.
    if (const auto start = local_to_absolute(*game_start)) {
      if (auto detail = heap_note_detail(chosen.logs.parent_path(), *start))
        report.notes.push_back(LogNote{"heap", std::move(*detail)});
    }
  }

  // Begins at 1 because the first candidate is the chosen place. After a fallback the list is
  // empty and nothing is added.
  for (std::size_t i = 1; i < candidates.size() && i <= max_other_dirs; ++i) {
    const auto& other = candidates[i].pair;
    if (same_folder(other.logs, chosen.logs)) continue;
    const fs::path other_latest = other.logs / "latest.log";
    const auto written = file_write_time(other_latest);
    const std::string time = written ? format_file_time(*written) : std::string();
    report.notes.push_back(LogNote{"other-dir", base::path_text(other_latest) + " (" + time + ")"});
  }
  return report;
}

}  // namespace ubo::diagnostics
