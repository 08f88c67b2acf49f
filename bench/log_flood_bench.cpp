// A core that floods the server log: 2,000,000 lines of 1 KB on its standard output, which
// the launcher's output monitor takes into the server log and announces to the pages as
// "server-log" events. Each run is a fresh launcher (the shipped build, its page bridge on
// pipes) that starts this program as its core. Two cases on the same flood, in turn run by
// run: pages that read nothing until the core has written its last line (their events past
// the bridge's bound are dropped, and one event then says how many they missed), and the
// anchor, pages that read every line as it comes. The figure is the launcher's peak resident
// size (VmHWM) once the core has ended, medians of the runs.
//
// Goal: under 300 MB while the pages read nothing; the ratio to the anchor is printed beside
// it.
//
//   bench_log_flood [lines=2000000] [runs=3]
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "cores.h"
#include "e2e/launcher_process.h"

namespace {

namespace fs = std::filesystem;

constexpr std::size_t line_size = 1024;  // with its line feed

// As the core: `lines` lines of 1 KB in pieces of 64 of them, then the marker file.
int flood(long lines, const char* done) {
  std::string piece;
  for (int i = 0; i < 64; ++i) piece += std::string(line_size - 1, 'x') + "\n";
  for (long left = lines; left > 0;) {
    const long now = std::min<long>(left, 64);
    std::string_view part(piece.data(), static_cast<std::size_t>(now) * line_size);
    while (!part.empty()) {
      ssize_t n = ::write(1, part.data(), part.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return 1;
      part.remove_prefix(static_cast<std::size_t>(n));
    }
    left -= now;
  }
  if (done) std::ofstream(done).put('\n');
  return 0;
}

// VmHWM, in KiB.
std::size_t peak_kib(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);)
    if (line.starts_with("VmHWM:")) return std::stoul(line.substr(6));
  return 0;
}

struct Run {
  std::size_t peak_kib = 0;
  long log_events = 0;  // "server-log" events the pages got, notices left out
  long missed = 0;      // as the notices count them
  int notices = 0;
  bool ended = false;  // the core's "stopped" came
};

// The count that a notice of missed lines carries, if the line is one.
std::optional<long> missed_in(std::string_view line) {
  constexpr std::string_view head = "the page missed ";
  auto at = line.find(head);
  if (at == std::string_view::npos || !line.starts_with("{\"event\":\"server-log\"")) return {};
  return std::atol(std::string(line.substr(at + head.size(), 24)).c_str());
}

// One fresh launcher whose core floods `lines` lines; the pages read as they come or, with
// `hold`, only once the core has written its last line.
std::optional<Run> run_once(const std::string& binary, const fs::path& dir, long lines, bool hold) {
  static int count = 0;
  const fs::path app_data = dir / ("app-" + std::to_string(++count));
  const fs::path done = dir / ("done-" + std::to_string(count));
  fs::create_directories(app_data);
  // What the launcher hands on to its core.
  ::setenv("UBO_RESOURCE_DIR", (dir / "resources").c_str(), 1);
  ::setenv("UBO_FLOOD_LINES", std::to_string(lines).c_str(), 1);
  ::setenv("UBO_FLOOD_DONE", done.c_str(), 1);
  e2e::LauncherProcess ubo(binary, {"--pages", "stdio"}, app_data);
  ubo.send(R"({"id":1,"window":"main","cmd":"start_core","args":{}})");
  if (hold) {
    // A core that never ends its flood ends the bench after two minutes.
    std::error_code ec;
    for (int i = 0; i < 12000 && !fs::exists(done, ec); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }

  Run run;
  std::string buffer;
  std::vector<char> chunk(1 << 20);
  const int out = ubo.output_fd();
  while (!run.ended) {
    pollfd p{out, POLLIN, 0};
    if (::poll(&p, 1, 60000) <= 0) break;
    ssize_t n = ::read(out, chunk.data(), chunk.size());
    if (n <= 0) break;
    buffer.append(chunk.data(), static_cast<std::size_t>(n));
    std::size_t start = 0;
    for (std::size_t nl; (nl = buffer.find('\n', start)) != std::string::npos; start = nl + 1) {
      std::string_view line(buffer.data() + start, nl - start);
      if (auto missed = missed_in(line)) {
        run.missed += *missed;
        ++run.notices;
      } else if (line.starts_with("{\"event\":\"server-log\"")) {
        ++run.log_events;
      } else if (line.starts_with("{\"event\":\"server-status-changed\"") &&
                 line.find("\"stopped\"") != std::string_view::npos) {
        run.ended = true;
      }
    }
    buffer.erase(0, start);
  }
  run.peak_kib = peak_kib(ubo.pid());
  ubo.close_input();
  while (::read(out, chunk.data(), chunk.size()) > 0) {
  }
  ubo.wait_exit(std::chrono::seconds(60));
  if (!run.ended) return std::nullopt;
  return run;
}

double megabytes(std::size_t kib) { return static_cast<double>(kib) * 1024 / 1e6; }

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  std::size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (fs::path(argv[0]).filename() == "ubo-core") {
    const char* lines = std::getenv("UBO_FLOOD_LINES");
    return flood(lines ? std::atol(lines) : 0, std::getenv("UBO_FLOOD_DONE"));
  }
  const long lines = argc > 1 ? std::atol(argv[1]) : 2000000;
  const int runs = argc > 2 ? std::atoi(argv[2]) : 3;

  const fs::path dir =
      fs::temp_directory_path() / ("ubo-bench-flood-" + std::to_string(::getpid()));
  fs::create_directories(dir / "resources");
  fs::create_symlink(fs::canonical("/proc/self/exe"), dir / "resources" / "ubo-core");

  std::vector<double> held, read, ratio;
  bool ok = true;
  for (int i = 0; i < runs && ok; ++i) {
    std::optional<Run> a, b;
    if (i % 2 == 0) {
      a = run_once(UBO_BINARY, dir, lines, true);
      b = run_once(UBO_BINARY, dir, lines, false);
    } else {
      b = run_once(UBO_BINARY, dir, lines, false);
      a = run_once(UBO_BINARY, dir, lines, true);
    }
    if (!a || !b) {
      std::fprintf(stderr, "a launcher did not report its core's end\n");
      ok = false;
      break;
    }
    // The events got and the events missed add up to every entry of the run: the flood and
    // the core's start and exit lines.
    std::printf(
        "run %d: pages not reading %.0f MB (%ld events, %ld missed in %d notices), "
        "reading %.0f MB (%ld events, %ld missed)\n",
        i + 1, megabytes(a->peak_kib), a->log_events, a->missed, a->notices, megabytes(b->peak_kib),
        b->log_events, b->missed);
    held.push_back(megabytes(a->peak_kib));
    read.push_back(megabytes(b->peak_kib));
    ratio.push_back(held.back() / read.back());
  }
  fs::remove_all(dir);
  if (!ok) return 1;
  const double peak = median(held);
  std::printf("%ld lines of 1 KB from the core, %d runs each, %d cores\n", lines, runs,
              ubo::bench::cores_available());
  std::printf(
      "peak resident size: pages not reading %.0f MB, pages reading (anchor) %.0f MB, "
      "ratio %.2f\n",
      peak, median(read), median(ratio));
  std::printf("goal: under 300 MB while the pages read nothing   %s\n",
              peak < 300 ? "met" : "NOT met");
  return peak < 300 ? 0 : 1;
}
