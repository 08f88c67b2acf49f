// Spreading independent jobs over a few threads.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <thread>
#include <vector>

namespace ubo::base {

// How many looks, renames and removals of files run at once, whatever the processors: each
// waits on the disk far longer than it runs, and past a few at once the file system gains
// nothing.
inline constexpr std::size_t file_steps_at_once = 32;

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
