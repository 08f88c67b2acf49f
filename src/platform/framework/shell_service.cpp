#include "platform/framework/shell_service.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <thread>

#include "base/fs.h"
#include "platform/framework/app.h"
#include "platform/process/spawn.h"

namespace ubo::platform {

// ---- the event stream ------------------------------------------------------------------------

std::optional<ChildEvent> ChildEventStream::next() {
  std::unique_lock lock(mutex_);
  wake_.wait(lock, [&] { return !events_.empty() || closed_; });
  if (events_.empty()) return std::nullopt;
  ChildEvent event = std::move(events_.front());
  events_.pop_front();
  return event;
}

void ChildEventStream::push(ChildEvent event) {
  {
    std::lock_guard lock(mutex_);
    if (closed_) return;
    events_.push_back(std::move(event));
  }
  wake_.notify_all();
}

void ChildEventStream::close() {
  {
    std::lock_guard lock(mutex_);
    closed_ = true;
  }
  wake_.notify_all();
}

// ---- looking up a shipped executable ---------------------------------------------------------

Result<SidecarCommand> sidecar_command(const App& app, std::string_view name) {
  auto dir = app.path().resource_dir();
  if (!dir) return fail("cannot find the shipped program {}: {}", name, dir.error());
  std::filesystem::path program = *dir / std::string(name);
  struct stat st {};
  if (::stat(program.c_str(), &st) != 0)
    return fail("cannot find the shipped program {}: {}", program.string(),
                base::os_error_text(errno));
  if (!S_ISREG(st.st_mode))
    return fail("cannot find the shipped program {}: {}", program.string(),
                base::os_error_text(EISDIR));
  SidecarCommand command;
  command.program = std::move(program);
  return command;
}

// ---- spawned children ------------------------------------------------------------------------

namespace {

// What the pump and the waiter of one child share.
struct ChildWatch {
  std::shared_ptr<Child> child;
  std::shared_ptr<ChildEventStream> events;
  std::mutex mutex;
  std::optional<ExitStatus> status;  // set by the waiter once the child was reaped
  std::string wait_error;
};

class SpawnedShellChild final : public ShellChild {
 public:
  SpawnedShellChild(std::shared_ptr<Child> child, std::uint32_t pid)
      : child_(std::move(child)), pid_(pid) {}

  std::uint32_t pid() const override { return pid_; }

  Status kill() override {
    auto ended = child_->try_wait();
    if (ended && *ended) return fail("cannot end process {}: it has ended already", pid_);
    return child_->kill();
  }

 private:
  std::shared_ptr<Child> child_;
  std::uint32_t pid_;
};

// Waits for the child apart from its pipes, so that a grandchild that keeps them open
// cannot hold the termination back; closing `notify` tells the pump.
void wait_for_child(std::shared_ptr<ChildWatch> watch, int notify) {
  auto status = watch->child->wait();
  {
    std::lock_guard lock(watch->mutex);
    if (status)
      watch->status = *status;
    else
      watch->wait_error = status.error();
  }
  ::close(notify);
}

struct Pipe {
  int fd;
  ChildEvent::Kind kind;
  const char* name;
};

// Reads what a pipe holds now. False at its end or on a failure (reported as an event).
bool read_available(Pipe& pipe, std::uint32_t pid, ChildEventStream& events) {
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(pipe.fd, buf, sizeof buf);
    if (n > 0) {
      events.push({pipe.kind, std::string(buf, static_cast<std::size_t>(n)), std::nullopt});
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return true;
    if (n < 0)
      events.push({ChildEvent::Kind::error,
                   fmt::format("cannot read the {} of process {}: {}", pipe.name, pid,
                               base::os_error_text(errno)),
                   std::nullopt});
    return false;
  }
}

// Carries both pipes into the stream; at the waiter's signal first takes what the child
// wrote before it ended, then reports the termination, then goes on until both pipes end.
void pump_output(std::shared_ptr<ChildWatch> watch, int out, int err, int notify,
                 std::uint32_t pid) {
  Pipe pipes[2] = {{out, ChildEvent::Kind::stdout_data, "standard output"},
                   {err, ChildEvent::Kind::stderr_data, "standard error"}};
  ChildEventStream& events = *watch->events;
  auto finish_pipe = [](Pipe& pipe) {
    ::close(pipe.fd);
    pipe.fd = -1;
  };
  while (pipes[0].fd >= 0 || pipes[1].fd >= 0 || notify >= 0) {
    pollfd fds[3] = {{pipes[0].fd, POLLIN, 0}, {pipes[1].fd, POLLIN, 0}, {notify, POLLIN, 0}};
    int ready = ::poll(fds, 3, -1);
    if (ready < 0) {
      if (errno == EINTR) continue;
      events.push({ChildEvent::Kind::error,
                   fmt::format("cannot watch process {}: {}", pid, base::os_error_text(errno)),
                   std::nullopt});
      break;
    }
    for (int i = 0; i < 2; ++i)
      if (pipes[i].fd >= 0 && fds[i].revents != 0 && !read_available(pipes[i], pid, events))
        finish_pipe(pipes[i]);
    if (notify >= 0 && fds[2].revents != 0) {
      for (auto& pipe : pipes)
        if (pipe.fd >= 0 && !read_available(pipe, pid, events)) finish_pipe(pipe);
      ::close(notify);
      notify = -1;
      std::lock_guard lock(watch->mutex);
      if (watch->status)
        events.push({ChildEvent::Kind::terminated, {}, watch->status->code});
      else
        events.push({ChildEvent::Kind::error, watch->wait_error, std::nullopt});
    }
  }
  for (auto& pipe : pipes)
    if (pipe.fd >= 0) finish_pipe(pipe);
  if (notify >= 0) ::close(notify);
  events.close();
}

}  // namespace

Result<SpawnedChild> spawn_sidecar(const SidecarCommand& command) {
  SpawnSpec spec;
  spec.program = command.program;
  spec.args = command.args;
  spec.env_set = command.env;
  spec.in_job = true;
  spec.pipe_output = true;
  auto spawned = spawn_process(spec);
  if (!spawned) return std::move(spawned).take_error();

  auto child = std::make_shared<Child>(std::move(*spawned));
  auto pid = static_cast<std::uint32_t>(child->pid());
  int out = child->take_stdout_fd();
  int err = child->take_stderr_fd();
  int notify[2] = {-1, -1};
  int setup_error = 0;
  if (::pipe2(notify, O_CLOEXEC) != 0) setup_error = errno;
  for (int fd : {out, err})
    if (setup_error == 0 && ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK) != 0)
      setup_error = errno;

  auto watch = std::make_shared<ChildWatch>();
  watch->child = child;
  watch->events = std::make_shared<ChildEventStream>();
  if (setup_error == 0) {
    try {
      std::thread(wait_for_child, watch, notify[1]).detach();
      notify[1] = -1;
    } catch (const std::system_error& e) {
      setup_error = e.code().value();
    }
  }
  if (setup_error != 0) {
    // Nothing watches the child: it must not outlive this call unreaped.
    (void)child->kill();
    (void)child->wait();
    for (int fd : {out, err, notify[0], notify[1]})
      if (fd >= 0) ::close(fd);
    return fail("cannot start {}: {}", command.program.string(), base::os_error_text(setup_error));
  }
  try {
    std::thread(pump_output, watch, out, err, notify[0], pid).detach();
  } catch (const std::system_error& e) {
    // The waiter still reaps the child and closes its end.
    (void)child->kill();
    for (int fd : {out, err, notify[0]}) ::close(fd);
    return fail("cannot start {}: {}", command.program.string(),
                base::os_error_text(e.code().value()));
  }
  return SpawnedChild{watch->events, std::make_unique<SpawnedShellChild>(child, pid)};
}

}  // namespace ubo::platform
