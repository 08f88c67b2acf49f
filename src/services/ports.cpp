/*
 * Finds out which process listens on a port by running console tools and parsing their text, and
 * ends that process when it is recognised. The steps run from port to pid to image name to a
 * decision, joined in end_own_listener through replaceable functions. A failed step becomes
 * "none", which stops the chain before the kill, so a process that cannot be named is not ended.
 * Ending does not wait for the port; a caller that needs it free calls wait_until_port_free
 * afterwards.
 */
#include "services/ports.h"

#include <algorithm>
#include <charconv>
#include <climits>
#include <thread>
#include <utility>
#include <vector>

#include "base/text.h"
#include "platform/net/local_tcp.h"
#include "platform/process/job.h"
#include "platform/process/spawn.h"

namespace ubo::services {

namespace {

// The lines of the decoded text, split at line feeds, each without the carriage return
// directly before its line feed.
std::vector<std::string_view> lines_of(std::string_view text) {
  std::vector<std::string_view> lines;
  std::size_t at = 0;
  // Text that ends in a line feed gives no extra empty line, because `at` then equals the size.
  // The views point into `text`, which must outlive them.
  while (at < text.size()) {
    std::size_t end = text.find('\n', at);
    if (end == std::string_view::npos) {
      lines.push_back(text.substr(at));
      break;
    }
    std::string_view line = text.substr(at, end - at);
    if (line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
    at = end + 1;
  }
  return lines;
}

bool is_blank(char c) {
  return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f';
}

std::vector<std::string_view> columns_of(std::string_view line) {
  std::vector<std::string_view> columns;
  std::size_t at = 0;
  while (at < line.size()) {
    while (at < line.size() && is_blank(line[at])) ++at;
    std::size_t start = at;
    while (at < line.size() && !is_blank(line[at])) ++at;
    // Trailing blanks leave `at` equal to `start`, so they add no empty column; a run of blanks
    // counts as one separator.
    if (at > start) columns.push_back(line.substr(start, at - start));
  }
  return columns;
}

std::optional<std::uint32_t> parse_u32(std::string_view text) {
  std::uint32_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // The whole text has to be digits that fit: "12x" stops before the end, "4294967296" is out of
  // range, and a sign or a leading blank is refused too.
  if (text.empty() || ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

std::optional<std::string> tool_output(const platform::ConsoleRunner& run, std::string_view program,
                                       const std::vector<std::string>& args) {
  auto output = run(program, args);
  if (!output.ok()) return std::nullopt;
  // The exit code and standard error say nothing the output does not.
  return base::utf8_lossy(output->out);
}

}  // namespace

bool probe_local_port(std::uint16_t port) {
  return platform::probe_local_port(port, probe_timeout);
}

std::optional<std::uint32_t> listening_pid_in(std::string_view netstat_output, std::uint16_t port) {
  std::string text = base::utf8_lossy(netstat_output);
  std::string needle = ":" + std::to_string(port);
  for (std::string_view line : lines_of(text)) {
    auto columns = columns_of(line);
    if (columns.size() < 5 || !columns[1].ends_with(needle) || columns[3] != "LISTENING") continue;
    // The first match decides, also when its pid column is not a number.
    return parse_u32(columns[4]);
  }
  return std::nullopt;
}

std::optional<std::string> image_name_in(std::string_view tasklist_output) {
  std::string text = base::utf8_lossy(tasklist_output);
  for (std::string_view line : lines_of(text)) {
    // Skips lines that are not CSV records, such as the notice tasklist prints when no process
    // matches.
    if (!line.starts_with('"')) continue;
    // From "a.exe","4242" this takes the part before the comma, quotes included, and the loops
    // below strip them to a.exe. Without a comma the whole line is taken.
    std::string_view name = line.substr(0, line.find(','));
    while (name.starts_with('"')) name.remove_prefix(1);
    while (name.ends_with('"')) name.remove_suffix(1);
    // Copied, because `name` points into the local `text`.
    return std::string(name);
  }
  return std::nullopt;
}

std::optional<std::uint32_t> find_listening_pid(std::uint16_t port,
                                                const platform::ConsoleRunner& run) {
  auto output = tool_output(run, "netstat", {"-ano"});
  if (!output) return std::nullopt;
  return listening_pid_in(*output, port);
}

std::optional<std::string> image_name_of_pid(std::uint32_t pid,
                                             const platform::ConsoleRunner& run) {
  // The filter limits the listing to this pid, which is why image_name_in can take the first
  // record it meets.
  auto output =
      tool_output(run, "tasklist", {"/FI", "PID eq " + std::to_string(pid), "/FO", "CSV", "/NH"});
  if (!output) return std::nullopt;
  return image_name_in(*output);
}

void add_to_launcher_job(std::uint32_t pid) {
  platform::LauncherJob* job = platform::sidecar_job();
  // A pid above INT_MAX would turn negative in the cast below.
  if (!job || pid == 0 || pid > INT_MAX) return;
  // A process that is gone, or that the guard cannot watch, stays outside the job.
  (void)job->adopt(static_cast<int>(pid));
}

void real_sleep(std::chrono::milliseconds duration) { std::this_thread::sleep_for(duration); }

void wait_until_port_free(const std::function<bool()>& probe, std::chrono::milliseconds limit,
                          const Sleeper& sleep) {
  // The steady clock keeps the limit true when the system time is changed. A limit of zero still
  // probes once.
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (probe()) {
    // Giving up looks the same to the caller as success, so one that needs the port free has to
    // probe again.
    if (std::chrono::steady_clock::now() >= deadline) return;
    sleep(port_poll_period);
  }
}

// Zero and pids too large for int are refused before the cast, since POSIX kill takes zero and
// negative numbers as process groups rather than single processes.
void kill_pid(std::uint32_t pid) {
  // Windows ends the process with exit code 1. A process cannot be given another's exit
  // code here, so it ends by SIGKILL and its parent sees that signal instead.
  if (pid == 0 || pid > INT_MAX) return;
  (void)platform::kill_pid(static_cast<int>(pid));
}

bool is_python_image(std::string_view name) {
  constexpr std::string_view python = "python.exe";
  // The equal length is checked first because std::equal reads as many characters of `python` as
  // `name` has. Only ASCII capitals are folded: 'P' is 80, plus 32 gives 112, 'p'.
  return name.size() == python.size() &&
         std::equal(name.begin(), name.end(), python.begin(),
                    [](char a, char b) { return (a >= 'A' && a <= 'Z' ? a + 32 : a) == b; });
}

PortOwnerSeams::PortOwnerSeams()
    : PortOwnerSeams(platform::run_console_tool,
                     [](std::uint32_t pid) { services::kill_pid(pid); }) {}

// Each look-up holds its own copy of `run`, so the seams do not depend on the caller's object.
PortOwnerSeams::PortOwnerSeams(const platform::ConsoleRunner& run,
                               std::function<void(std::uint32_t pid)> kill)
    : find_listening_pid(
          [run](std::uint16_t port) { return services::find_listening_pid(port, run); }),
      image_name_of_pid([run](std::uint32_t pid) { return services::image_name_of_pid(pid, run); }),
      kill_pid(std::move(kill)) {}

IsOurs image_begins_with(std::string_view prefix) {
  return
      [prefix = std::string(prefix)](std::string_view image) { return image.starts_with(prefix); };
}

std::optional<PortOwner> end_own_listener(std::uint16_t port, const IsOurs& is_ours,
                                          const PortOwnerSeams& seams,
                                          const std::function<void(const PortOwner&)>& before_end) {
  auto pid = seams.find_listening_pid(port);
  if (!pid) return std::nullopt;
  PortOwner owner{*pid, seams.image_name_of_pid(*pid), false};
  // An owner that is unnamed or not ours is still returned, with `ended` false, so the caller can
  // tell it from a silent port.
  if (!owner.image || !is_ours(*owner.image)) return owner;
  if (before_end) before_end(owner);
  seams.kill_pid(owner.pid);
  // Records that the kill was requested; the process may live, and hold the port, a little longer.
  owner.ended = true;
  return owner;
}

PortOwnerSeams probing_first(PortOwnerSeams seams, PortProbe probe) {
  // The original look-up is moved into the closure before the member is assigned, so the new
  // function calls the old one and not itself.
  seams.find_listening_pid = [find = std::move(seams.find_listening_pid), probe = std::move(probe)](
                                 std::uint16_t port) -> std::optional<std::uint32_t> {
    if (!probe(port)) return std::nullopt;
    return find(port);
  };
  return seams;
}

void kill_python_on_port(std::uint16_t port, const platform::ConsoleRunner& run,
                         const std::function<void(std::uint32_t)>& kill, const PortProbe& probe) {
  // An empty probe cannot be called, so the seams are wrapped only when one was given; otherwise
  // the owner is looked up directly.
  PortOwnerSeams seams(run, kill);
  (void)end_own_listener(port, is_python_image,
                         probe ? probing_first(std::move(seams), probe) : seams);
}

}  // namespace ubo::services
