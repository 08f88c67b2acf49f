#include "platform/process/child_linux.h"

#include <sys/wait.h>

namespace ubo::platform {

ExitStatus decode_wait_status(int raw) {
  ExitStatus s;
  if (WIFEXITED(raw)) s.code = WEXITSTATUS(raw);
  if (WIFSIGNALED(raw)) s.signal = WTERMSIG(raw);
  return s;
}

}  // namespace ubo::platform
