// A child that floods its standard output without a line feed, as the output monitor meets
// it: 100 MiB in pipe-sized pieces of 64 KiB handed to push_output_chunk. The anchor is what
// the pipe reader does with each of those pieces before the monitor sees it: copying it into
// a new string. The figure is the ratio of the two times, medians of five runs each.
// Goal: <= 1.0, so that a flood is taken off the child's event stream at least as fast as the
// reader puts it there and does not pile up in memory while it lasts.
//
//   bench_server_log [mebibytes=100]
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "platform/framework/app.h"
#include "services/server_log.h"
#include "services/service_state.h"

using namespace ubo;

namespace {

template <class F>
double median_seconds(F run) {
  std::vector<double> times;
  for (int i = 0; i < 5; ++i) {
    auto start = std::chrono::steady_clock::now();
    run();
    times.push_back(
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  }
  std::sort(times.begin(), times.end());
  return times[2];
}

}  // namespace

int main(int argc, char** argv) {
  const long mebibytes = argc > 1 ? std::atol(argv[1]) : 100;
  const std::string piece(64 * 1024, 'x');
  const long pieces = mebibytes * 16;
  std::size_t entries = 0;

  const double reader = median_seconds([&] {
    for (long i = 0; i < pieces; ++i) {
      std::string copy(piece.data(), piece.size());
      benchmark::DoNotOptimize(copy.data());
      benchmark::ClobberMemory();
    }
  });
  platform::App app("com.ubo.launcher");
  const double monitor = median_seconds([&] {
    services::LogBuffer buffer;
    for (long i = 0; i < pieces; ++i) services::push_output_chunk(buffer, app, "stdout", piece);
    entries += buffer.entries.size();
  });

  std::printf("%ld MiB without a line feed in 64 KiB pieces\n", mebibytes);
  std::printf("copying the pieces %.3f s, server log %.3f s, ratio %.3f (goal <= 1.0) %s\n", reader,
              monitor, monitor / reader, monitor / reader <= 1.0 ? "met" : "NOT met");
  return entries == 5 ? 0 : 1;  // one entry per run
}
