#include "platform/framework/single_instance.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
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
#include "platform/system/folder_lock.h"

namespace ubo::platform {

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using Fd = base::File;

constexpr auto answer_time = std::chrono::seconds(2);
constexpr auto retry_pause = std::chrono::milliseconds(10);
constexpr std::size_t max_message = 1 << 20;
// Launches being read at one time; more wait in the backlog until one is done.
constexpr std::size_t max_pending = 64;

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

// Whether the process at the other end of a connected socket runs as this process's user:
// the one who connected, seen by the listener, or the listener, seen by the one who
// connected.
bool peer_is_same_user(int fd) {
  ucred peer{};
  socklen_t length = sizeof peer;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &length) != 0 || length != sizeof peer)
    return false;
  return peer.uid == ::geteuid();
}

int millis_left(Clock::time_point deadline) {
  auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
  return left.count() < 0 ? 0 : static_cast<int>(left.count());
}

// Waits for `events` on fd until the deadline; false when the time is up or poll fails.
bool wait_for(int fd, short events, Clock::time_point deadline) {
  for (;;) {
    pollfd p{fd, events, 0};
    int n = ::poll(&p, 1, millis_left(deadline));
    if (n < 0 && errno == EINTR) continue;
    return n > 0;
  }
}

enum class Received { line, more, closed };

// Reads what a non-blocking socket has into `line`. line: `line` holds a whole line, its LF
// cut off; more: nothing further yet; closed: end of stream, an error, or a line that grew
// past max_message.
Received receive_some(int fd, std::string& line) {
  char buf[4096];
  for (;;) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return Received::more;
    if (n <= 0) return Received::closed;
    line.append(buf, static_cast<std::size_t>(n));
    if (auto lf = line.find('\n'); lf != std::string::npos) {
      line.resize(lf);
      return Received::line;
    }
    if (line.size() > max_message) return Received::closed;
  }
}

// A whole line from a non-blocking socket, or nullopt at its end, on error or at the
// deadline.
std::optional<std::string> read_line(int fd, Clock::time_point deadline) {
  std::string line;
  for (;;) {
    switch (receive_some(fd, line)) {
      case Received::line:
        return line;
      case Received::closed:
        return std::nullopt;
      case Received::more:
        if (!wait_for(fd, POLLIN, deadline)) return std::nullopt;
        break;
    }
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
  if (sock.native() < 0) return Forward::retry;
  // Refused: the name is bound but nobody listens (yet, or any more). Again: the holder's
  // backlog is full. Both may clear up before the deadline.
  if (::connect(sock.native(), reinterpret_cast<const sockaddr*>(&address.addr), address.length) !=
      0)
    return Forward::retry;
  // Another user's socket on the name is not the launcher: it gets nothing of this launch.
  if (!peer_is_same_user(sock.native())) return Forward::retry;
  // Closed before it took the whole launch or without an answer (the holder is shutting
  // down), or silent until the deadline.
  if (write_all(sock.native(), message, deadline) && read_line(sock.native(), deadline))
    return Forward::done;
  return Clock::now() >= deadline ? Forward::no_answer : Forward::retry;
}

// A later launch whose message is still coming in.
struct Pending {
  Fd conn;
  std::string line;
  Clock::time_point deadline;
};

}  // namespace

Result<std::string> single_instance_socket_name(const std::string& identifier,
                                                const fs::path& app_data_dir) {
  auto facts = base::entry_facts(app_data_dir, base::Follow::links);
  if (!facts) return Error{facts.error().text()};
  return fmt::format("ubo-{}-{:x}-{:x}", identifier, facts->device, facts->inode);
}

struct SingleInstance::Impl {
  explicit Impl(FolderLock claim) : claim(std::move(claim)) {}

  // Declared first, so that it is released last, after the name.
  FolderLock claim;
  std::string listen_error;
  Fd listener;
  Fd stop;  // eventfd: readable once the destructor wants the thread to end
  Callback callback;
  std::thread thread;

  // One thread serves every connection at once, each with its own deadline, so a connection
  // that says nothing holds up no other.
  void serve() {
    std::vector<Pending> pending;
    std::vector<pollfd> fds;
    for (;;) {
      fds.clear();
      fds.push_back({stop.native(), POLLIN, 0});
      // A negative descriptor is skipped: while every slot is taken, the backlog waits.
      fds.push_back({pending.size() < max_pending ? listener.native() : -1, POLLIN, 0});
      auto next_deadline = Clock::time_point::max();
      for (const auto& p : pending) {
        fds.push_back({p.conn.native(), POLLIN, 0});
        next_deadline = std::min(next_deadline, p.deadline);
      }
      int timeout = pending.empty() ? -1 : millis_left(next_deadline);
      int n = ::poll(fds.data(), fds.size(), timeout);
      if (n < 0) {
        if (errno == EINTR) continue;
        return;
      }
      if (fds[0].revents) return;
      // From the back, so that erasing leaves the indices of those still to look at.
      for (std::size_t i = pending.size(); i-- > 0;) {
        if (!step(pending[i], fds[i + 2].revents != 0)) pending.erase(pending.begin() + i);
      }
      if (fds[1].revents) accept_all(pending);
    }
  }

  // Takes what is queued on the listener, as long as there is room.
  void accept_all(std::vector<Pending>& pending) {
    while (pending.size() < max_pending) {
      Fd conn(::accept4(listener.native(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
      if (conn.native() < 0) {
        if (errno == EINTR || errno == ECONNABORTED) continue;
        // Out of descriptors, say: the connection stays queued, so do not spin on it.
        if (errno != EAGAIN && errno != EWOULDBLOCK)
          std::this_thread::sleep_for(std::chrono::milliseconds(50));
        return;
      }
      // Another user's process gets no say: closed before a byte is read.
      if (!peer_is_same_user(conn.native())) continue;
      pending.push_back({std::move(conn), {}, Clock::now() + answer_time});
    }
  }

  // Moves one connection on; false once it is done with (answered, refused or timed out).
  bool step(Pending& p, bool readable) {
    if (!readable) return Clock::now() < p.deadline;
    switch (receive_some(p.conn.native(), p.line)) {
      case Received::more:
        return Clock::now() < p.deadline;
      case Received::closed:
        return false;
      case Received::line:
        break;
    }
    auto launch = decode_launch(p.line);
    if (!launch) return false;
    // Three bytes into a socket that has had nothing written to it yet always fit.
    ssize_t sent = ::send(p.conn.native(), "ok\n", 3, MSG_NOSIGNAL | MSG_DONTWAIT);
    (void)sent;
    p.conn = Fd();
    try {
      callback(std::move(launch->args), std::move(launch->cwd));
    } catch (...) {
      // The callback's own failure must not end the listener.
    }
    return false;
  }

  // Binds and listens on the name and starts the listener thread; the reason when it cannot.
  Status listen(const Address& address, Clock::time_point deadline) {
    auto setup_error = [](int error) {
      return fail("cannot set up the single instance: {}", base::os_error_text(error));
    };
    for (;;) {
      Fd sock(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
      if (sock.native() < 0) return setup_error(errno);
      if (::bind(sock.native(), reinterpret_cast<const sockaddr*>(&address.addr), address.length) ==
          0) {
        if (::listen(sock.native(), static_cast<int>(max_pending)) != 0) return setup_error(errno);
        listener = std::move(sock);
        break;
      }
      // The launcher that held the claim before may not have let go of the name yet.
      if (errno != EADDRINUSE || Clock::now() >= deadline) return setup_error(errno);
      std::this_thread::sleep_for(retry_pause);
    }
    stop = Fd(::eventfd(0, EFD_CLOEXEC));
    if (stop.native() < 0) return setup_error(errno);
    try {
      thread = std::thread([this] { serve(); });
    } catch (const std::system_error& e) {
      return setup_error(e.code().value());
    }
    return {};
  }
};

SingleInstance::SingleInstance(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

SingleInstance::~SingleInstance() {
  if (!impl_->thread.joinable()) return;
  std::uint64_t one = 1;
  ssize_t ignored = ::write(impl_->stop.native(), &one, sizeof one);
  (void)ignored;
  impl_->thread.join();
}

const std::string& SingleInstance::listen_error() const { return impl_->listen_error; }

Result<SingleInstance::Outcome> SingleInstance::acquire(std::string identifier,
                                                        fs::path app_data_dir,
                                                        std::vector<std::string> args, fs::path cwd,
                                                        Callback on_second_instance,
                                                        const base::FileFaults* lock_faults) {
  auto folder_error = [&app_data_dir](int error) {
    return fail("cannot make the data folder {}: {}", app_data_dir.string(),
                base::os_error_text(error));
  };
  if (int error = base::create_folders(app_data_dir).code()) return folder_error(error);
  std::error_code ec;
  const fs::path folder = fs::canonical(app_data_dir, ec);
  if (ec) return folder_error(ec.value());
  auto named = single_instance_socket_name(identifier, folder);
  if (!named)
    return fail("cannot make the data folder {}: {}", app_data_dir.string(), named.error());
  const std::string& name = *named;
  auto address = abstract_address(name);
  if (!address) return fail("single-instance name is too long: {}", name);
  const std::string message = encode_launch(args, cwd);
  const auto deadline = Clock::now() + answer_time;

  for (;;) {
    auto claim = FolderLock::try_claim(folder, single_instance_lock_name, lock_faults);
    // Nothing is replaced to get past it: what cannot be opened may be the lock of a launcher
    // that runs as another user.
    if (!claim)
      return fail("{}; if no launcher is running, remove it and start again", claim.error());
    if (*claim) {
      auto impl = std::make_unique<Impl>(std::move(**claim));
      impl->callback = std::move(on_second_instance);
      if (auto listening = impl->listen(*address, deadline); !listening) {
        impl->listen_error = listening.error();
        impl->listener = Fd();
      }
      return Outcome(std::unique_ptr<SingleInstance>(new SingleInstance(std::move(impl))));
    }
    // Another launcher holds the folder: hand over to it. Between its claim and its listen,
    // or while it goes away, it cannot take the launch yet, so try both ways again.
    switch (try_forward(*address, message, deadline)) {
      case Forward::done:
        return Outcome(Forwarded{});
      case Forward::no_answer:
        break;
      case Forward::retry:
        if (Clock::now() < deadline) {
          std::this_thread::sleep_for(retry_pause);
          continue;
        }
        break;
    }
    return Outcome(Refused{
        fmt::format("another launcher is running on {} but does not answer", folder.string())});
  }
}

}  // namespace ubo::platform
