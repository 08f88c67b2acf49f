// Spreading independent jobs over a few threads.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <thread>
#include <vector>

namespace ubo::base {

// Runs job(i) for every i in [0, n) on up to `threads` threads, the calling one among them,
// each taking the next i as it is free; returns once every job has ended.
template <class Job>
void in_parallel(std::size_t n, std::size_t threads, Job&& job) {
  if (n == 0) return;
  threads = std::clamp<std::size_t>(threads, 1, n);
  std::atomic<std::size_t> next{0};
  auto worker = [&] {
    for (std::size_t i; (i = next.fetch_add(1)) < n;) job(i);
  };
  std::vector<std::thread> pool;
  pool.reserve(threads - 1);
  for (std::size_t t = 1; t < threads; ++t) pool.emplace_back(worker);
  worker();
  for (std::thread& t : pool) t.join();
}

}  // namespace ubo::base
