// The whole launcher process through its page bridge.
//
// Targets: start-up to the first reply under 30 ms; over 20,000 replies per second for a
// trivial call (items_per_second); over 100 MiB per second of 1 MiB call lines
// (bytes_per_second).
#include <benchmark/benchmark.h>

#include <filesystem>
#include <string>
#include <vector>

#include "e2e/launcher_process.h"

namespace {

namespace fs = std::filesystem;

fs::path data_dir(const char* name) {
  auto dir = fs::temp_directory_path() / (std::string("ubo-bench-") + name + "-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  return dir;
}

void BM_StartupToFirstReply(benchmark::State& state) {
  auto dir = data_dir("startup");
  for (auto _ : state) {
    e2e::LauncherProcess ubo(UBO_BINARY, {"--pages", "stdio"}, dir);
    auto reply = ubo.call(1, "profile_list", "{}");
    if (!reply) state.SkipWithError("no reply");
    state.PauseTiming();
    ubo.close_input();
    ubo.wait_exit();
    state.ResumeTiming();
  }
  fs::remove_all(dir);
}
BENCHMARK(BM_StartupToFirstReply)->Unit(benchmark::kMillisecond)->UseRealTime();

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
    lines.push_back("{\"id\":" + std::to_string(id) + ",\"cmd\":\"profile_list\",\"args\":{},\"pad\":\"" + pad + "\"}");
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

BENCHMARK_MAIN();
