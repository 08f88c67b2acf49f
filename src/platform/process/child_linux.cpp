/*
 * Duplicates descriptors below 3 to higher numbers, and splits a raw wait status into exit code or
 * signal.
 */
#include "platform/process/child_linux.h"

#include <fcntl.h>
#include <sys/wait.h>

namespace ubo::platform {

int lift_fd(int fd) {
  if (fd >= 3) return fd;
  return ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
}

ExitStatus decode_wait_status(int raw) {
  ExitStatus s;
  if (WIFEXITED(raw)) s.code = WEXITSTATUS(raw);
  if (WIFSIGNALED(raw)) s.signal = WTERMSIG(raw);
  return s;
}

}  // namespace ubo::platform
