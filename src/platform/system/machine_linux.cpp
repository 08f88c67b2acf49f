/*
 * Answers questions about the machine from procfs, sysconf and the os-release files, with the
 * parsing kept apart from the reading. The functions that take text walk it through for_each_line
 * and touch no file; their counterparts read a file and pass its text on. An unreadable file and a
 * text without the wanted line both end as nullopt, so a caller cannot tell them apart.
 */
#include "platform/system/machine.h"

#include <unistd.h>

#include <charconv>

#include "base/fs.h"

namespace ubo::platform {

namespace {

std::string_view trim_blanks(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r'))
    s.remove_suffix(1);
  return s;
}

template <typename Each>
void for_each_line(std::string_view text, Each each) {
  while (!text.empty()) {
    const auto end = text.find('\n');
    each(text.substr(0, end));
    // A last line without a newline still reaches `each`, while a newline at the very end adds no
    // empty line after it.
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
}

// "MemTotal:       16318540 kB" → bytes.
std::optional<std::uint64_t> meminfo_bytes(std::string_view line, std::string_view key) {
  // The colon must follow the key directly, so a longer key that merely starts the same does not
  // match; the size check keeps that index in range.
  if (!line.starts_with(key) || line.size() <= key.size() || line[key.size()] != ':')
    return std::nullopt;
  std::string_view rest = trim_blanks(line.substr(key.size() + 1));
  std::uint64_t value = 0;
  auto [end, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), value);
  if (ec != std::errc{} || end == rest.data()) return std::nullopt;
  // from_chars stops at the first non-digit: "16318540 kB" leaves " kB", trimmed to "kB", and
  // gives 16318540 * 1024 = 16710184960.
  const std::string_view unit = trim_blanks(std::string_view(end, rest.data() + rest.size() - end));
  if (unit == "kB") {
    if (value > UINT64_MAX / 1024) return std::nullopt;
    return value * 1024;
  }
  if (unit.empty()) return value;
  return std::nullopt;
}

}  // namespace

std::optional<MemoryStatus> memory_status_in(std::string_view meminfo) {
  std::optional<std::uint64_t> total, available;
  for_each_line(meminfo, [&](std::string_view line) {
    // A line that does not parse leaves the value empty, so a later line may still fill it; once
    // set, it stays.
    if (!total) total = meminfo_bytes(line, "MemTotal");
    if (!available) available = meminfo_bytes(line, "MemAvailable");
  });
  if (!total || !available) return std::nullopt;
  return MemoryStatus{*total, *available};
}

std::optional<MemoryStatus> memory_status() {
  auto text = base::read_regular_file_if_exists("/proc/meminfo");
  if (!text || !*text) return std::nullopt;
  return memory_status_in(**text);
}

std::optional<std::filesystem::path> executable_path() {
  std::error_code ec;
  auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return std::nullopt;
  return exe;
}

std::uint32_t logical_processor_count() {
  const long n = ::sysconf(_SC_NPROCESSORS_ONLN);
  // sysconf reports failure as -1, which must not reach the unsigned cast.
  return n > 0 ? static_cast<std::uint32_t>(n) : 0;
}

std::optional<std::string> pretty_name_in(std::string_view os_release) {
  std::optional<std::string> found;
  for_each_line(os_release, [&](std::string_view line) {
    line = trim_blanks(line);
    constexpr std::string_view key = "PRETTY_NAME=";
    if (!line.starts_with(key)) return;
    std::string_view value = line.substr(key.size());
    std::string out;
    if (!value.empty() && (value.front() == '"' || value.front() == '\'')) {
      const char quote = value.front();
      value.remove_prefix(1);
      // Stops at the closing quote and ignores what follows, so "A \"B\"" # x gives A "B"; without
      // a closing quote the rest of the line is taken.
      for (std::size_t i = 0; i < value.size() && value[i] != quote; ++i) {
        // Inside double quotes a backslash takes the next character as it is.
        if (quote == '"' && value[i] == '\\' && i + 1 < value.size()) ++i;
        out += value[i];
      }
    } else {
      for (std::size_t i = 0; i < value.size(); ++i) {
        if (value[i] == '\\' && i + 1 < value.size()) ++i;
        out += value[i];
      }
    }
    // The last assignment wins, as a shell that reads the file would have it.
    found = std::move(out);
  });
  // Judged after the last assignment: an empty one hides an earlier name.
  if (found && found->empty()) return std::nullopt;
  return found;
}

std::optional<std::string> os_pretty_name(const std::filesystem::path& os_release) {
  auto text = base::read_regular_file_if_exists(os_release);
  if (!text || !*text) return std::nullopt;
  return pretty_name_in(**text);
}

std::optional<std::string> os_pretty_name() {
  // The second file is also tried when the first exists but yields no name.
  if (auto name = os_pretty_name("/etc/os-release")) return name;
  return os_pretty_name("/usr/lib/os-release");
}

}  // namespace ubo::platform
