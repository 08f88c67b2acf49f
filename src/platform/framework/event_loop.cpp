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

void MainLoop::run_on_main(Item fn) {
  if (on_main_thread()) {
    fn();
    return;
  }
  post(std::move(fn));
}

bool MainLoop::on_main_thread() const {
  std::lock_guard lock(mutex_);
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
      wake_.wait(lock, [&] { return !items_.empty() || stop_code_; });
      if (stop_code_) {
        running_ = false;
        ended_ = true;
        items_.clear();
        return *stop_code_;
      }
      item = std::move(items_.front());
      items_.pop_front();
      before = before_item_;
    }
    if (before) before();
    item();
  }
}

void MainLoop::stop(int code) {
  {
    std::lock_guard lock(mutex_);
    if (!stop_code_) stop_code_ = code;
  }
  wake_.notify_all();
}

ThreadPool::ThreadPool(unsigned threads, unsigned max_threads)
    : size_(threads), max_(std::max(threads, max_threads)) {}

ThreadPool::~ThreadPool() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  for (auto& t : threads_) t.join();
}

void ThreadPool::spawn(std::function<void()> task) {
  {
    std::lock_guard lock(mutex_);
    tasks_.push_back(std::move(task));
    // A thread counts as idle from its start until it takes a task.
    unsigned wanted = threads_.empty() ? size_ : (tasks_.size() > idle_ && threads_.size() < max_ ? 1 : 0);
    for (unsigned i = 0; i < wanted; ++i) {
      threads_.emplace_back([this] { work(); });
      ++idle_;
    }
  }
  wake_.notify_one();
}

void ThreadPool::work() {
  std::unique_lock lock(mutex_);
  for (;;) {
    wake_.wait(lock, [&] { return stopping_ || !tasks_.empty(); });
    if (tasks_.empty()) return;
    std::function<void()> task = std::move(tasks_.front());
    tasks_.pop_front();
    --idle_;
    lock.unlock();
    task();
    task = nullptr;
    lock.lock();
    ++idle_;
  }
}

}  // namespace ubo::platform
