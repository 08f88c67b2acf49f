#include "services/core_service.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <string_view>

namespace ubo::services {

namespace {

constexpr std::chrono::milliseconds shutdown_connect_timeout{500};
constexpr std::string_view shutdown_request =
    "POST /api/shutdown HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n";
static_assert(shutdown_request.size() == 48);

}  // namespace

void request_core_shutdown(std::uint16_t port) {
  int fd = connect_local_port(port, shutdown_connect_timeout);
  if (fd < 0) return;
  std::string_view rest = shutdown_request;
  while (!rest.empty()) {
    // No SIGPIPE when the core has already closed its end.
    ssize_t n = ::send(fd, rest.data(), rest.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
  ::close(fd);
}

}  // namespace ubo::services
