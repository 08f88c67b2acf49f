// The main thread's event loop and the worker pools.
//
// The main loop runs queued items one at a time on the thread that called run(); items
// posted while one runs wait their turn, so a window event is never delivered inside the
// request that caused it. An item can also be posted for later: it joins the queue once its
// delay has passed. Pools run tasks on their own threads.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

namespace ubo::platform {

class MainLoop {
 public:
  using Item = std::function<void()>;

  // Queues fn for the main thread. Safe from any thread; dropped once the loop ended.
  void post(Item fn);
  // Queues fn once `delay` has passed (measured on the steady clock), behind the items
  // queued by then. Dropped when the loop ends first.
  void post_after(std::chrono::steady_clock::duration delay, Item fn);
  // Runs fn now when called on the main thread, else queues it.
  void run_on_main(Item fn);
  bool on_main_thread() const;

  // Runs items until stop(); returns the code given to stop(). The calling thread becomes
  // the main thread.
  int run();
  void stop(int code);
  bool running() const;

  // Called before every item (the main-thread heartbeat stamps it).
  void set_before_item(std::function<void()> hook);

 private:
  mutable std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<Item> items_;
  std::multimap<std::chrono::steady_clock::time_point, Item> later_;
  std::optional<int> stop_code_;
  bool running_ = false;
  bool ended_ = false;
  std::thread::id main_id_;
  std::function<void()> before_item_;
};

// Threads taking tasks in order, each started when a task finds no idle thread, so that a
// launcher does not pay for more threads than its tasks keep busy: up to `threads` of
// them, or up to `max_threads` (a pool for blocking work, whose tasks may wait a long time,
// must not make the next task wait for them). Destroying the pool finishes the queued
// tasks first.
class ThreadPool {
 public:
  explicit ThreadPool(unsigned threads, unsigned max_threads = 0);
  ~ThreadPool();
  ThreadPool(const ThreadPool&) = delete;
  ThreadPool& operator=(const ThreadPool&) = delete;

  void spawn(std::function<void()> task);

  // How many threads the pool has started so far.
  std::size_t started_threads() const;

 private:
  void work();

  unsigned max_;
  mutable std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::function<void()>> tasks_;
  unsigned idle_ = 0;
  bool stopping_ = false;
  std::vector<std::thread> threads_;
};

}  // namespace ubo::platform
