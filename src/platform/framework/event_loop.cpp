/*
 * Runs queued work on one main thread and on pools of workers. Posting puts an item in the ready
 * queue or a time-ordered map under one mutex and wakes the loop, which runs it with the mutex
 * released, so an item may itself post. Stopping the loop drops what is still queued, whereas a
 * pool drains its queue before its threads are joined.
 */
#include "platform/framework/event_loop.h"

#include <algorithm>

namespace ubo::platform {

void MainLoop::post(Item fn) {
  {
    std::lock_guard lock(mutex_);
    if (ended_) return;
    items_.push_back(std::move(fn));
  }
  wake_.notify_one();
}

void MainLoop::post_after(std::chrono::steady_clock::duration delay, Item fn) {
  {
    std::lock_guard lock(mutex_);
    if (ended_) return;
    later_.emplace(std::chrono::steady_clock::now() + delay, std::move(fn));
  }
  // Wakes the loop though nothing is due yet: the new item may be due before the time it sleeps
  // towards.
  wake_.notify_one();
}

void MainLoop::run_on_main(Item fn) {
  if (on_main_thread()) {
    fn();
    return;
  }
  post(std::move(fn));
}

bool MainLoop::on_main_thread() const {
  std::lock_guard lock(mutex_);
  // False before run() starts and after it ends, so run_on_main then posts even from that same
  // thread.
  return running_ && std::this_thread::get_id() == main_id_;
}

bool MainLoop::running() const {
  std::lock_guard lock(mutex_);
  return running_;
}

void MainLoop::set_before_item(std::function<void()> hook) {
  std::lock_guard lock(mutex_);
  before_item_ = std::move(hook);
}

int MainLoop::run() {
  {
    std::lock_guard lock(mutex_);
    running_ = true;
    main_id_ = std::this_thread::get_id();
  }
  for (;;) {
    Item item;
    std::function<void()> before;
    {
      std::unique_lock lock(mutex_);
      for (;;) {
        // Items whose time has come join the queue in the order of their times.
        auto now = std::chrono::steady_clock::now();
        while (!later_.empty() && later_.begin()->first <= now) {
          items_.push_back(std::move(later_.begin()->second));
          later_.erase(later_.begin());
        }
        if (!items_.empty() || stop_code_) break;
        if (later_.empty())
          wake_.wait(lock);
        else
          wake_.wait_until(lock, later_.begin()->first);
      }
      if (stop_code_) {
        running_ = false;
        ended_ = true;
        // Destroyed outside the lock: what an item holds may post on its way out.
        std::deque<Item> dropped = std::move(items_);
        auto dropped_later = std::move(later_);
        items_.clear();
        later_.clear();
        int code = *stop_code_;
        lock.unlock();
        return code;
      }
      item = std::move(items_.front());
      items_.pop_front();
      // Copied under the lock, so set_before_item can replace the hook while this copy runs.
      before = before_item_;
    }
    if (before) before();
    item();
  }
}

void MainLoop::stop(int code) {
  {
    std::lock_guard lock(mutex_);
    // The first code wins: stop(1) then stop(0) makes run() return 1.
    if (!stop_code_) stop_code_ = code;
  }
  wake_.notify_all();
}

ThreadPool::ThreadPool(unsigned threads, unsigned max_threads)
    : max_(std::max(threads, max_threads)) {}

ThreadPool::~ThreadPool() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  // Joined with the mutex released, since the workers need it to drain the queue.
  for (auto& t : threads_) t.join();
}

void ThreadPool::spawn(std::function<void()> task) {
  {
    std::lock_guard lock(mutex_);
    tasks_.push_back(std::move(task));
    // A thread counts as idle from its start until it takes a task.
    if (tasks_.size() > idle_ && threads_.size() < max_) {
      // With one idle thread, a first waiting task starts none (1 > 1 fails) and a second starts
      // one (2 > 1).
      threads_.emplace_back([this] { work(); });
      ++idle_;
    }
  }
  wake_.notify_one();
}

std::size_t ThreadPool::started_threads() const {
  std::lock_guard lock(mutex_);
  return threads_.size();
}

void ThreadPool::work() {
  std::unique_lock lock(mutex_);
  for (;;) {
    wake_.wait(lock, [&] { return stopping_ || !tasks_.empty(); });
    // Empty here only when stopping.
    if (tasks_.empty()) return;
    std::function<void()> task = std::move(tasks_.front());
    tasks_.pop_front();
    --idle_;
    lock.unlock();
    task();
    // Destroys the captures while unlocked, so their destructors may call spawn without deadlock.
    task = nullptr;
    lock.lock();
    ++idle_;
  }
}

}  // namespace ubo::platform
