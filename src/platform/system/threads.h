// Threads with what the system lets a program choose about them: the size of a thread's
// stack, and the name that the system's tools (process lists, debuggers) show for it.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <string_view>

#include "base/result.h"

namespace ubo::platform {

// Runs `body` on a new thread with a stack of `stack_bytes` and waits for it to end. Fails
// with the system's text when such a thread cannot be started; `body` has not run then.
Status run_on_thread_with_stack_for_testing(std::size_t stack_bytes, std::function<void()> body);

// A thread started by start_thread_with_stack, running `body` while its starter goes on.
// join() waits for the body to end; the destructor joins a thread not joined yet.
class StackThread {
 public:
  StackThread(StackThread&&) noexcept;
  StackThread& operator=(StackThread&&) = delete;
  ~StackThread();
  void join();

 private:
  struct Running;
  explicit StackThread(std::unique_ptr<Running> running);
  friend Result<StackThread> start_thread_with_stack(std::size_t, std::function<void()>);
  std::unique_ptr<Running> running_;
};

// Starts `body` on a new thread with a stack of `stack_bytes` and returns at once. Fails
// with the system's text when such a thread cannot be started; `body` does not run then.
Result<StackThread> start_thread_with_stack(std::size_t stack_bytes, std::function<void()> body);

// Starts `body` on a new thread that nobody joins; it ends when the body returns. Fails with
// the system's text when the thread cannot be started; `body` does not run then.
Status start_detached_thread(std::function<void()> body);

// Names the calling thread. The system keeps the first 15 bytes of the name.
void name_this_thread(std::string_view name);

}  // namespace ubo::platform
