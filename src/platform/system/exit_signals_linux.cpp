/*
 * Blocks SIGINT and SIGTERM in the caller's signal mask, which later threads inherit, so that a
 * detached thread can collect them with sigwait.
 */
#include "platform/system/exit_signals.h"

#include <signal.h>

#include <thread>
#include <utility>

namespace ubo::platform {

namespace {

sigset_t exit_signals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  return set;
}

}  // namespace

void hold_exit_signals() {
  sigset_t signals = exit_signals();
  ::pthread_sigmask(SIG_BLOCK, &signals, nullptr);
}

void on_exit_signal(std::function<void()> on_signal) {
  // The thread owns the callback, which therefore outlives this call.
  std::thread([on_signal = std::move(on_signal)] {
    sigset_t signals = exit_signals();
    int sig = 0;
    while (::sigwait(&signals, &sig) == 0) on_signal();
  }).detach();
}

}  // namespace ubo::platform
