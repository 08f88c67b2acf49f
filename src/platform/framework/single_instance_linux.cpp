#include "platform/framework/single_instance.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <system_error>
#include <thread>
#include <utility>

#include "base/fs.h"
#include "base/json.h"

namespace ubo::platform {

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr auto answer_time = std::chrono::seconds(2);
constexpr std::size_t max_message = 1 << 20;
constexpr const char* no_answer_text = "another instance is running but does not answer";

std::uint64_t fnv1a_64(std::string_view text) {
  std::uint64_t hash = 0xcbf29ce484222325ULL;
  for (unsigned char c : text) {
    hash ^= c;
    hash *= 0x100000001b3ULL;
  }
  return hash;
}

class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Fd& operator=(Fd&& other) noexcept {
    if (this != &other) {
      reset();
      fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
  }
  ~Fd() { reset(); }
  int get() const { return fd_; }
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_;
};

struct Address {
  sockaddr_un addr{};
  socklen_t length = 0;
};

// Abstract namespace: a leading NUL, the name, no terminator; the name vanishes with the
// socket, so a crashed launcher leaves nothing behind.
std::optional<Address> abstract_address(const std::string& name) {
  Address a;
  if (name.size() + 1 > sizeof a.addr.sun_path) return std::nullopt;
  a.addr.sun_family = AF_UNIX;
  a.addr.sun_path[0] = '\0';
  std::memcpy(a.addr.sun_path + 1, name.data(), name.size());
  a.length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
  return a;
}

int millis_left(Clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
  return left.count() < 0 ? 0 : static_cast<int>(left.count());
}

// Waits for `events` on fd until the deadline; false when the time is up or poll fails.
// With a stop descriptor, also false as soon as that becomes readable.
bool wait_for(int fd, short events, Clock::time_point deadline, int stop_fd = -1) {
  for (;;) {
    struct pollfd fds[2] = {{fd, events, 0}, {stop_fd, POLLIN, 0}};
    int n = ::poll(fds, stop_fd >= 0 ? 2 : 1, millis_left(deadline));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    if (stop_fd >= 0 && fds[1].revents) return false;
    return true;
  }
}

// Reads up to and without the first LF; nullopt at end of stream, on error, at the deadline
// or when the line grows past max_message.
std::optional<std::string> read_line(int fd, Clock::time_point deadline, int stop_fd = -1) {
  std::string line;
  char buf[4096];
  for (;;) {
    if (!wait_for(fd, POLLIN, deadline, stop_fd)) return std::nullopt;
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n <= 0) return std::nullopt;
    line.append(buf, static_cast<std::size_t>(n));
    if (auto lf = line.find('\n'); lf != std::string::npos) {
      line.resize(lf);
      return line;
    }
    if (line.size() > max_message) return std::nullopt;
  }
}

bool write_all(int fd, std::string_view bytes, Clock::time_point deadline) {
  while (!bytes.empty()) {
    if (!wait_for(fd, POLLOUT, deadline)) return false;
    ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

std::string encode_launch(const std::vector<std::string>& args, const fs::path& cwd) {
  json::Array list;
  for (const auto& a : args) list.emplace_back(a);
  json::Object message;
  message.set("args", json::Value(std::move(list)));
  message.set("cwd", json::Value(cwd.string()));
  return json::to_compact(json::Value(std::move(message))) + "\n";
}

struct Launch {
  std::vector<std::string> args;
  std::string cwd;
};

std::optional<Launch> decode_launch(std::string_view line) {
  auto parsed = json::parse(line);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  const json::Value* args = parsed->find("args");
  const json::Value* cwd = parsed->find("cwd");
  if (!args || !args->is_array() || !cwd || !cwd->is_string()) return std::nullopt;
  Launch launch;
  for (const auto& a : args->as_array()) {
    if (!a.is_string()) return std::nullopt;
    launch.args.push_back(a.as_string());
  }
  launch.cwd = cwd->as_string();
  return launch;
}

enum class Forward { done, retry, no_answer };

// One attempt to hand the launch over to the holder of the name.
Forward try_forward(const Address& address, const std::string& message,
                    Clock::time_point deadline) {
  Fd sock(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (sock.get() < 0) return Forward::retry;
  // Refused: the name is bound but nobody listens (yet, or any more). Again: the holder's
  // backlog is full. Both may clear up before the deadline.
  if (::connect(sock.get(), reinterpret_cast<const sockaddr*>(&address.addr), address.length) != 0)
    return Forward::retry;
  if (!write_all(sock.get(), message, deadline)) return Forward::no_answer;
  auto ack = read_line(sock.get(), deadline);
  if (ack) return Forward::done;
  // Closed without an answer (the holder is shutting down) or silent until the deadline.
  return Clock::now() >= deadline ? Forward::no_answer : Forward::retry;
}

}  // namespace

std::string single_instance_socket_name(const std::string& identifier,
                                        const fs::path& app_data_dir) {
  return fmt::format("ubo-{}-{:016x}", identifier, fnv1a_64(app_data_dir.string()));
}

struct SingleInstance::Impl {
  Fd listener;
  Fd stop;  // eventfd: readable once the destructor wants the thread to end
  Callback callback;
  std::thread thread;

  void serve() {
    for (;;) {
      struct pollfd fds[2] = {{listener.get(), POLLIN, 0}, {stop.get(), POLLIN, 0}};
      int n = ::poll(fds, 2, -1);
      if (n < 0) {
        if (errno == EINTR) continue;
        return;
      }
      if (fds[1].revents) return;
      if (!fds[0].revents) continue;
      Fd conn(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
      if (conn.get() < 0) {
        // Out of descriptors, say: the connection stays queued, so do not spin on it.
        if (errno != EINTR && errno != EAGAIN && errno != ECONNABORTED)
          std::this_thread::sleep_for(std::chrono::milliseconds(50));
        continue;
      }
      handle(conn);
    }
  }

  void handle(Fd& conn) {
    auto line = read_line(conn.get(), Clock::now() + answer_time, stop.get());
    if (!line) return;
    auto launch = decode_launch(*line);
    if (!launch) return;
    write_all(conn.get(), "ok\n", Clock::now() + answer_time);
    conn.reset();
    try {
      callback(std::move(launch->args), std::move(launch->cwd));
    } catch (...) {
      // The callback's own failure must not end the listener.
    }
  }
};

SingleInstance::SingleInstance(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

SingleInstance::~SingleInstance() {
  std::uint64_t one = 1;
  ssize_t ignored = ::write(impl_->stop.get(), &one, sizeof one);
  (void)ignored;
  if (impl_->thread.joinable()) impl_->thread.join();
}

Result<std::variant<std::unique_ptr<SingleInstance>, Forwarded>> SingleInstance::acquire(
    std::string identifier, fs::path app_data_dir, std::vector<std::string> args, fs::path cwd,
    Callback on_second_instance) {
  using Outcome = std::variant<std::unique_ptr<SingleInstance>, Forwarded>;
  std::string name = single_instance_socket_name(identifier, app_data_dir);
  auto address = abstract_address(name);
  if (!address) return fail("single-instance name is too long: {}", name);
  auto setup_error = [](int error) {
    return fail("cannot set up the single instance: {}", base::os_error_text(error));
  };
  const std::string message = encode_launch(args, cwd);
  const auto deadline = Clock::now() + answer_time;

  for (;;) {
    Fd sock(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (sock.get() < 0) return setup_error(errno);
    if (::bind(sock.get(), reinterpret_cast<const sockaddr*>(&address->addr), address->length) ==
        0) {
      if (::listen(sock.get(), 16) != 0) return setup_error(errno);
      auto impl = std::make_unique<Impl>();
      impl->stop = Fd(::eventfd(0, EFD_CLOEXEC));
      if (impl->stop.get() < 0) return setup_error(errno);
      impl->listener = std::move(sock);
      impl->callback = std::move(on_second_instance);
      Impl* raw = impl.get();
      try {
        impl->thread = std::thread([raw] { raw->serve(); });
      } catch (const std::system_error& e) {
        return setup_error(e.code().value());
      }
      return Outcome(std::unique_ptr<SingleInstance>(new SingleInstance(std::move(impl))));
    }
    if (errno != EADDRINUSE) return setup_error(errno);
    sock.reset();

    switch (try_forward(*address, message, deadline)) {
      case Forward::done:
        return Outcome(Forwarded{});
      case Forward::no_answer:
        return fail("{}", no_answer_text);
      case Forward::retry:
        break;
    }
    // The holder is between bind and listen, or just went away: try both ways again soon.
    if (Clock::now() >= deadline) return fail("{}", no_answer_text);
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

}  // namespace ubo::platform
