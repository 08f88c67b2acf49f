/*
 * Combines connecting, sending and reading into two one-shot calls, each of which closes its
 * connection on return through the destructor.
 */
#include "platform/net/local_tcp.h"

namespace ubo::platform {

bool probe_local_port(std::uint16_t port, std::chrono::milliseconds timeout) {
  return connect_local_port(port, timeout).is_open();
}

std::optional<LocalAnswer> request_local_port_for_testing(std::uint16_t port,
                                                          std::string_view request,
                                                          const LocalRequestLimits& limits) {
  LocalConnection connection = connect_local_port(port, limits.connect_timeout);
  // An answer is returned even if reading timed out or failed; its `end` tells which.
  if (!connection || !connection.send_all(request)) return std::nullopt;
  return connection.read_answer(limits.answer_limit, limits.answer_timeout);
}

}  // namespace ubo::platform
