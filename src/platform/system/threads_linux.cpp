/*
 * Starts pthreads that run a std::function, either owned by a StackThread that joins them or
 * detached. What matters throughout is who owns the body: a joined thread borrows it from Running,
 * which outlives the thread because the destructor joins, while a detached thread frees its own
 * copy.
 */
#include "platform/system/threads.h"

#include <pthread.h>

#include <memory>
#include <string>

#include "base/fs.h"

namespace ubo::platform {

namespace {

void* run_body(void* body) {
  (*static_cast<std::function<void()>*>(body))();
  return nullptr;
}

// Linux keeps 15 bytes of a thread's name, and refuses a longer one.
constexpr std::size_t thread_name_limit = 15;

}  // namespace

// Kept on the heap, so moving a StackThread moves only the pointer and the address given to the
// thread stays good.
struct StackThread::Running {
  std::function<void()> body;
  pthread_t thread{};
  bool joined = false;
};

StackThread::StackThread(std::unique_ptr<Running> running) : running_(std::move(running)) {}
StackThread::StackThread(StackThread&&) noexcept = default;
StackThread::~StackThread() { join(); }

void StackThread::join() {
  // A moved-from StackThread holds null, and joining a pthread twice is undefined, so both cases
  // return early.
  if (!running_ || running_->joined) return;
  ::pthread_join(running_->thread, nullptr);
  running_->joined = true;
}

Result<StackThread> start_thread_with_stack(std::size_t stack_bytes, std::function<void()> body) {
  // The body lives beside the thread's handle, so it stays where the thread reads it.
  auto running = std::make_unique<StackThread::Running>();
  running->body = std::move(body);
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, stack_bytes);
  int rc = ::pthread_create(&running->thread, &attr, run_body, &running->body);
  pthread_attr_destroy(&attr);
  // pthread_create returns its error code rather than setting errno. No thread runs then, so the
  // body is freed without a join.
  if (rc != 0) return Error{base::os_error_text(rc)};
  return StackThread(std::move(running));
}

Status run_on_thread_with_stack_for_testing(std::size_t stack_bytes, std::function<void()> body) {
  UBO_ASSIGN_OR_RETURN(auto thread, start_thread_with_stack(stack_bytes, std::move(body)));
  thread.join();
  return {};
}

Status start_detached_thread(std::function<void()> body) {
  auto owned = std::make_unique<std::function<void()>>(std::move(body));
  pthread_t thread{};
  int rc = ::pthread_create(
      &thread, nullptr,
      [](void* p) -> void* {
        std::unique_ptr<std::function<void()>> b(static_cast<std::function<void()>*>(p));
        (*b)();
        return nullptr;
      },
      owned.get());
  // On failure `owned` still frees the body. On success the thread's own unique_ptr frees it, so
  // release() only gives up the pointer here.
  if (rc != 0) return Error{base::os_error_text(rc)};
  owned.release();
  ::pthread_detach(thread);
  return {};
}

void name_this_thread(std::string_view name) {
  // The copy supplies the terminating null that a string_view may lack.
  std::string kept(name.substr(0, thread_name_limit));
  ::pthread_setname_np(::pthread_self(), kept.c_str());
}

}  // namespace ubo::platform
