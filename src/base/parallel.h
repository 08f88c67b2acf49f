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

// Runs job(i) for i from 0 on up to `threads` threads, the calling one among them, each taking
// the next i as it is free, for as long as the jobs return true: once one returns false, no
// further job starts, and those that started end. The jobs started are always 0 up to some i,
// as one after the other would have started them. Returns once every started job has ended.
template <class Job>
void in_parallel_while(std::size_t n, std::size_t threads, Job&& job) {
  if (n == 0) return;
  threads = std::clamp<std::size_t>(threads, 1, n);
  std::atomic<std::size_t> next{0};
  auto worker = [&] {
    for (std::size_t i; (i = next.fetch_add(1)) < n;)
      if (!job(i)) next.store(n);
  };
  std::vector<std::thread> pool;
  pool.reserve(threads - 1);
  for (std::size_t t = 1; t < threads; ++t) pool.emplace_back(worker);
  worker();
  for (std::thread& t : pool) t.join();
}

// Runs job(i) for every i in [0, n) as in_parallel_while does; returns once every job has ended.
template <class Job>
void in_parallel(std::size_t n, std::size_t threads, Job&& job) {
  in_parallel_while(n, threads, [&job](std::size_t i) {
    job(i);
    return true;
  });
}

}  // namespace ubo::base
