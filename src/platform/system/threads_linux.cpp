#include "platform/system/threads.h"

#include <pthread.h>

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

Status run_on_thread_with_stack(std::size_t stack_bytes, std::function<void()> body) {
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, stack_bytes);
  pthread_t thread;
  int rc = ::pthread_create(&thread, &attr, run_body, &body);
  pthread_attr_destroy(&attr);
  if (rc != 0) return Error{base::os_error_text(rc)};
  ::pthread_join(thread, nullptr);
  return {};
}

void name_this_thread(std::string_view name) {
  std::string kept(name.substr(0, thread_name_limit));
  ::pthread_setname_np(::pthread_self(), kept.c_str());
}

}  // namespace ubo::platform
