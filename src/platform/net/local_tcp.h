// TCP connections to ports of this machine's loopback address (127.0.0.1): whether
// anything accepts a connection there, and a request sent whole with its answer read back,
// each bounded in time. Nothing here says why a connection failed: the launcher only asks
// whether its own services answer.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace ubo::platform {

// What came back on a connection, and why the reading stopped.
struct LocalAnswer {
  enum class End {
    closed,   // the peer closed its end
    limit,    // the limit of bytes was reached
    timeout,  // the time ran out first
    failed,   // the connection failed while reading
  };
  std::string bytes;
  End end = End::closed;
};

// An open connection to a port of 127.0.0.1, closed when dropped. Used by one thread at a
// time.
class LocalConnection {
 public:
  // No connection.
  LocalConnection() = default;
  LocalConnection(LocalConnection&& other) noexcept;
  LocalConnection& operator=(LocalConnection&& other) noexcept;
  LocalConnection(const LocalConnection&) = delete;
  LocalConnection& operator=(const LocalConnection&) = delete;
  ~LocalConnection();

  bool is_open() const { return socket_ != no_socket; }
  explicit operator bool() const { return is_open(); }

  // Sends every byte, waiting as long as the peer takes to accept them. A peer that has
  // closed its end makes this false; it never raises a signal in the launcher.
  bool send_all(std::string_view bytes);
  // Reads until the peer closes its end, `limit` bytes have arrived or `timeout` has passed
  // since the call, whichever comes first.
  LocalAnswer read_answer(std::size_t limit, std::chrono::milliseconds timeout);
  void close();

 private:
  friend LocalConnection connect_local_port(std::uint16_t port, std::chrono::milliseconds timeout);
  // The system's socket handle; every system's invalid handle reads as -1 here.
  static constexpr std::intptr_t no_socket = -1;
  explicit LocalConnection(std::intptr_t socket) : socket_(socket) {}
  std::intptr_t socket_ = no_socket;
};

// A connection accepted within `timeout`, or no connection on any failure.
LocalConnection connect_local_port(std::uint16_t port, std::chrono::milliseconds timeout);

// True when a connection is accepted within `timeout`; it is closed at once without sending
// anything. Every failure answers false.
bool probe_local_port(std::uint16_t port, std::chrono::milliseconds timeout);

struct LocalRequestLimits {
  std::chrono::milliseconds connect_timeout{0};
  std::chrono::milliseconds answer_timeout{0};
  std::size_t answer_limit = 0;
};

// Connects, sends the whole request, reads the answer as LocalConnection::read_answer does
// and closes the connection; none when no connection was accepted or the request could not
// be sent whole.
std::optional<LocalAnswer> request_local_port_for_testing(std::uint16_t port,
                                                          std::string_view request,
                                                          const LocalRequestLimits& limits);

}  // namespace ubo::platform
