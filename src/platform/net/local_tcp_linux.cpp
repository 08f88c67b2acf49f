/*
 * Implements the loopback connection on Linux sockets. Connecting is done non-blocking so that
 * poll can bound the wait, then the socket is switched to blocking for sending. Both waits with a
 * time limit work from a fixed deadline, so calls interrupted by signals do not extend them.
 */
#include "platform/net/local_tcp.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <utility>

namespace ubo::platform {

namespace {

using Clock = std::chrono::steady_clock;

// The time left until the deadline in whole milliseconds; negative once it has passed.
long long millis_left(Clock::time_point deadline) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
}

// Waits until the non-blocking connect on `fd` has finished or the deadline has passed;
// true when it was accepted.
bool connect_finished(int fd, Clock::time_point deadline) {
  for (;;) {
    long long left = millis_left(deadline);
    // A negative timeout would make poll wait without end. Zero is let through and checks once
    // without waiting.
    if (left < 0) return false;
    pollfd p{fd, POLLOUT, 0};
    int ready = ::poll(&p, 1, static_cast<int>(left));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return false;
    // The socket also becomes writable when the connect fails, so only the pending socket error
    // tells acceptance from refusal.
    int error = 0;
    socklen_t size = sizeof error;
    if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &size) != 0) return false;
    return error == 0;
  }
}

}  // namespace

LocalConnection::LocalConnection(LocalConnection&& other) noexcept
    : socket_(std::exchange(other.socket_, no_socket)) {}

LocalConnection& LocalConnection::operator=(LocalConnection&& other) noexcept {
  if (this != &other) {
    // Releases the descriptor held so far, which would leak if simply overwritten.
    close();
    socket_ = std::exchange(other.socket_, no_socket);
  }
  return *this;
}

LocalConnection::~LocalConnection() { close(); }

void LocalConnection::close() {
  if (socket_ != no_socket) ::close(static_cast<int>(socket_));
  // Makes a second close harmless, including the destructor's after an explicit one.
  socket_ = no_socket;
}

bool LocalConnection::send_all(std::string_view bytes) {
  if (!is_open()) return false;
  int fd = static_cast<int>(socket_);
  while (!bytes.empty()) {
    // No SIGPIPE when the peer has already closed its end.
    ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    // send may take only part of the bytes; the loop goes on with the rest.
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

LocalAnswer LocalConnection::read_answer(std::size_t limit, std::chrono::milliseconds timeout) {
  using End = LocalAnswer::End;
  LocalAnswer answer;
  int fd = static_cast<int>(socket_);
  auto deadline = Clock::now() + timeout;
  answer.end = [&] {
    if (!is_open()) return End::failed;
    char buf[8192];
    for (;;) {
      // Tested before waiting, so a limit of 0 ends at once without touching the socket.
      if (answer.bytes.size() >= limit) return End::limit;
      long long left = millis_left(deadline);
      if (left < 0) return End::timeout;
      pollfd p{fd, POLLIN, 0};
      int ready = ::poll(&p, 1, static_cast<int>(left));
      if (ready < 0 && errno == EINTR) continue;
      if (ready < 0) return End::failed;
      if (ready == 0) return End::timeout;
      // Never asks for more than the limit leaves: with a limit of 10000 and 8192 bytes read, at
      // most 1808.
      ssize_t n = ::recv(fd, buf, std::min(sizeof buf, limit - answer.bytes.size()), 0);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return End::failed;
      if (n == 0) return End::closed;
      answer.bytes.append(buf, static_cast<std::size_t>(n));
    }
  }();
  return answer;
}

LocalConnection connect_local_port(std::uint16_t port, std::chrono::milliseconds timeout) {
  auto deadline = Clock::now() + timeout;
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return {};
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool accepted = false;
  // An interrupted connect carries on in the background, so it is waited for like one in progress
  // rather than called again.
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0)
    accepted = true;
  else if (errno == EINPROGRESS || errno == EINTR)
    accepted = connect_finished(fd, deadline);
  // The connection is handed out blocking.
  int flags = accepted ? ::fcntl(fd, F_GETFL) : -1;
  // Flags of -1 stand for a failed connect as well as a failed fcntl, so one branch closes the
  // descriptor for both. Left non-blocking, a full send buffer would make send_all fail instead of
  // wait.
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) {
    ::close(fd);
    return {};
  }
  return LocalConnection(fd);
}

}  // namespace ubo::platform
