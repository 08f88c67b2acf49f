// The whole launcher process through its page bridge.
//
// Start-up, against a bare C++ program built by the same compiler that reads one line and
// writes one reply line (bench_bare_reply), both started fresh, one after the other in
// pairs: the time from the start of the process to its first reply line is at most 2.5
// times the bare program's, on 2 cores and on all that this process may use (it pins itself,
// and so its children, to the first 2 of them for the one figure), and under 10 ms on a
// quiet machine; from the end of input to the end of the launcher's process at most 3 ms.
// Both programs start from copies made at the bench's start, written whole as an installer
// writes a program: the file that the linker has just written is held in the page cache in
// small pieces, written as it was, which makes each start of a large program from it slower
// (by a fifth of a millisecond for the launcher on a file system that caches files in
// large pieces) than a start of the same program as a user has it.
// Beside each ratio, the threads that the launcher runs at its first reply, counted from
// /proc/PID/task in a start of its own whose reply is held in the launcher's write (see
// tests/e2e/first_reply_threads.h), since threads that a written reply sets off would race
// with the count.
//
// Replies: over 20,000 replies per second for a trivial call (items_per_second); over 100
// MiB per second of 1 MiB call lines (bytes_per_second).
//
// `bench_bridge [--startup-pairs=N] [google benchmark flags]`; --startup-pairs=0 skips the
// start-up figures.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "cores.h"
#include "e2e/first_reply_threads.h"
#include "e2e/launcher_process.h"
#include "platform/process/affinity.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

fs::path data_dir(const char* name) {
  auto dir = fs::temp_directory_path() /
             (std::string("ubo-bench-") + name + "-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  return dir;
}

double millis(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

struct StartTimes {
  double first_reply_ms = 0;  // from before fork to the first reply line read
  double exit_ms = 0;         // from closing its input to its end
};

// Starts `binary` fresh with one call waiting on its input, reads its first line, then
// closes its input and waits for it to end. None when it gave no line.
std::optional<StartTimes> start_once(const std::string& binary,
                                     const std::vector<std::string>& args,
                                     const fs::path& app_data) {
  const std::string call = "{\"id\":1,\"window\":\"main\",\"cmd\":\"profile_list\",\"args\":{}}\n";
  int in[2], out[2];
  if (::pipe2(in, O_CLOEXEC) || ::pipe2(out, O_CLOEXEC)) std::abort();
  const auto started = Clock::now();
  pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(in[0], 0);
    ::dup2(out[1], 1);
    int null = ::open("/dev/null", O_WRONLY);
    ::dup2(null, 2);
    ::setenv("APPDATA", app_data.c_str(), 1);
    std::vector<char*> argv{const_cast<char*>(binary.c_str())};
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    ::execv(binary.c_str(), argv.data());
    ::_exit(127);
  }
  ::close(in[0]);
  ::close(out[1]);
  if (::write(in[1], call.data(), call.size()) != static_cast<ssize_t>(call.size())) std::abort();
  std::string got;
  bool line = false;
  while (!line) {
    pollfd p{out[0], POLLIN, 0};
    if (::poll(&p, 1, 20000) <= 0) break;
    char buf[4096];
    ssize_t n = ::read(out[0], buf, sizeof buf);
    if (n <= 0) break;
    got.append(buf, static_cast<std::size_t>(n));
    line = got.find('\n') != std::string::npos;
  }
  const auto replied = Clock::now();
  ::close(in[1]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  const auto ended = Clock::now();
  ::close(out[0]);
  if (!line) return std::nullopt;
  return StartTimes{millis(replied - started), millis(ended - replied)};
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  std::size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// The launcher's threads at its first reply, in a fresh start of its own; 0 when it gave no
// reply.
std::size_t threads_at_first_reply(const fs::path& dir) {
  e2e::LauncherProcess ubo(UBO_BINARY, {"--pages", "stdio"}, dir);
  const auto count = e2e::threads_at_first_reply(ubo, "profile_list");
  ubo.close_input();
  while (ubo.line()) {
  }
  ubo.wait_exit();
  return count.value_or(0);
}

// Pairs of fresh starts, the launcher and the bare program in turn (which goes first
// alternates), after a warm-up of each, on the cores this process runs on; prints the
// medians, the ratio and the goals.
bool startup_figures(int pairs, const fs::path& dir, const std::string& ubo_binary,
                     const std::string& bare_binary) {
  const std::vector<std::string> pages{"--pages", "stdio"};
  for (int i = 0; i < 2; ++i) {
    if (!start_once(ubo_binary, pages, dir) || !start_once(bare_binary, {}, dir)) {
      std::fprintf(stderr, "start-up: no reply\n");
      return false;
    }
  }
  std::vector<double> ours, bare, ratio, exits;
  for (int i = 0; i < pairs; ++i) {
    std::optional<StartTimes> a, b;
    if (i % 2 == 0) {
      a = start_once(ubo_binary, pages, dir);
      b = start_once(bare_binary, {}, dir);
    } else {
      b = start_once(bare_binary, {}, dir);
      a = start_once(ubo_binary, pages, dir);
    }
    if (!a || !b) {
      std::fprintf(stderr, "start-up: no reply\n");
      return false;
    }
    ours.push_back(a->first_reply_ms);
    bare.push_back(b->first_reply_ms);
    ratio.push_back(a->first_reply_ms / b->first_reply_ms);
    exits.push_back(a->exit_ms);
  }
  const std::size_t threads = threads_at_first_reply(dir);
  const double r = median(ratio);
  std::printf("start-up, %d fresh pairs on %d cores (medians)\n", pairs,
              ubo::bench::cores_available());
  std::printf("  first reply: ubo %.2f ms, bare program %.2f ms\n", median(ours), median(bare));
  std::printf("  ratio ubo/bare %.2fx   goal <= 2.50x   %s   threads at the first reply: %zu\n", r,
              r <= 2.5 ? "met" : "NOT met", threads);
  std::printf("  ubo first reply %.2f ms   goal < 10 ms on a quiet machine\n", median(ours));
  std::printf("  end of input to exit %.2f ms (min %.2f, max %.2f)   goal <= 3 ms\n", median(exits),
              *std::min_element(exits.begin(), exits.end()),
              *std::max_element(exits.begin(), exits.end()));
  std::fflush(stdout);
  return true;
}

// The figures on the first 2 usable cores, then on all of them (once when there are no more
// than 2); the process's own set is given back after.
bool startup_figures_per_core_set(int pairs) {
  auto all = ubo::platform::this_thread_affinity();
  if (!all) {
    std::fprintf(stderr, "start-up: %s\n", all.error().c_str());
    return false;
  }
  auto dir = data_dir("startup");
  const fs::path installed = dir / "installed";
  const fs::path ubo = installed / "ubo", bare = installed / "bare_reply";
  std::error_code copied;
  fs::create_directories(installed, copied);
  if (!copied) fs::copy_file(UBO_BINARY, ubo, fs::copy_options::overwrite_existing, copied);
  if (!copied) fs::copy_file(BARE_BINARY, bare, fs::copy_options::overwrite_existing, copied);
  // On the disk before the first start, so that no write-back of them runs beside the figures.
  for (const fs::path& program : {ubo, bare}) {
    if (copied) break;
    const int fd = ::open(program.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0 || ::fsync(fd) != 0) copied = std::error_code(errno, std::generic_category());
    if (fd >= 0) ::close(fd);
  }
  if (copied) {
    std::fprintf(stderr, "start-up: cannot copy the programs: %s\n", copied.message().c_str());
    fs::remove_all(dir);
    return false;
  }
  std::vector<ubo::platform::CpuSet> sets;
  if (all->size() > 2) sets.emplace_back(all->begin(), all->begin() + 2);
  sets.push_back(*all);
  bool ok = true;
  for (const auto& cpus : sets) {
    if (auto pinned = ubo::platform::set_this_thread_affinity(cpus); !pinned) {
      std::fprintf(stderr, "start-up: %s\n", pinned.error().c_str());
      ok = false;
      break;
    }
    if (!startup_figures(pairs, dir, ubo, bare)) {
      ok = false;
      break;
    }
  }
  (void)ubo::platform::set_this_thread_affinity(*all);
  fs::remove_all(dir);
  return ok;
}

void BM_RepliesPerSecond(benchmark::State& state) {
  auto dir = data_dir("replies");
  e2e::LauncherProcess ubo(UBO_BINARY, {"--pages", "stdio"}, dir);
  std::int64_t id = 0;
  constexpr int batch = 1000;
  for (auto _ : state) {
    std::string lines;
    for (int i = 0; i < batch; ++i)
      lines += "{\"id\":" + std::to_string(++id) + ",\"cmd\":\"profile_list\",\"args\":{}}\n";
    lines.pop_back();
    ubo.send(lines);
    if (!ubo.reply(id)) state.SkipWithError("no reply");
  }
  state.SetItemsProcessed(state.iterations() * batch);
  ubo.close_input();
  ubo.wait_exit();
  fs::remove_all(dir);
}
BENCHMARK(BM_RepliesPerSecond)->Unit(benchmark::kMillisecond)->UseRealTime();

// Calls of 1 MiB each, made long by a member that the command does not read.
void BM_MegabyteCalls(benchmark::State& state) {
  auto dir = data_dir("megabyte");
  e2e::LauncherProcess ubo(UBO_BINARY, {"--pages", "stdio"}, dir);
  constexpr int batch = 16;
  // Built once: every batch sends the same ids and waits for the last one's reply.
  const std::string pad(std::size_t{1} << 20, 'x');
  std::vector<std::string> lines;
  std::int64_t batch_bytes = 0;
  for (int id = 1; id <= batch; ++id) {
    lines.push_back("{\"id\":" + std::to_string(id) +
                    ",\"cmd\":\"profile_list\",\"args\":{},\"pad\":\"" + pad + "\"}");
    batch_bytes += static_cast<std::int64_t>(lines.back().size()) + 1;
  }
  for (auto _ : state) {
    for (const auto& line : lines) ubo.send(line);
    if (!ubo.reply(batch)) state.SkipWithError("no reply");
    ubo.events.clear();
    ubo.event_lines.clear();
  }
  state.SetBytesProcessed(state.iterations() * batch_bytes);
  ubo.close_input();
  ubo.wait_exit();
  fs::remove_all(dir);
}
BENCHMARK(BM_MegabyteCalls)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  int pairs = 31;
  std::vector<char*> rest;
  for (int i = 0; i < argc; ++i) {
    if (std::strncmp(argv[i], "--startup-pairs=", 16) == 0) {
      pairs = std::atoi(argv[i] + 16);
    } else {
      rest.push_back(argv[i]);
    }
  }
  if (pairs > 0 && !startup_figures_per_core_set(pairs)) return 1;
  int count = static_cast<int>(rest.size());
  benchmark::Initialize(&count, rest.data());
  if (benchmark::ReportUnrecognizedArguments(count, rest.data())) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
