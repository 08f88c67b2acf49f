/*
 * Carries a child's output and end into an event stream with two detached threads that share one
 * ChildWatch. The waiter blocks in the caller's wait function, stores its result and closes the
 * write end of a pipe; the pump polls the read end of that pipe along with both output pipes. No
 * byte is written to it: the hang-up alone is the signal. Descriptors pass to the threads as these
 * start, so a failed set-up closes just those that no thread owns.
 */
#include "platform/process/output_pump_linux.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <utility>

#include "base/fs.h"

namespace ubo::platform {

namespace {

// What the pump and the waiter of one child share.
struct ChildWatch {
  ChildWaiter wait;
  std::shared_ptr<ChildEventStream> events;
  std::mutex mutex;
  std::optional<ExitStatus> status;  // set by the waiter once the child was reaped
  std::string wait_error;
};

// Closing `notify` tells the pump that the child has ended.
void wait_for_child(std::shared_ptr<ChildWatch> watch, int notify) {
  auto status = watch->wait();
  {
    // Stored before notify closes, so the pump finds one of the two set when the hang-up wakes it.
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
    // The descriptor is non-blocking: the loop drains the pipe until EAGAIN instead of stalling
    // the pump on one stream.
    ssize_t n = ::read(pipe.fd, buf, sizeof buf);
    if (n > 0) {
      events.push_output({pipe.kind, std::string(buf, static_cast<std::size_t>(n)), std::nullopt});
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
    // A finished pipe stands here as -1, which poll skips, leaving its revents 0.
    pollfd fds[3] = {{pipes[0].fd, POLLIN, 0}, {pipes[1].fd, POLLIN, 0}, {notify, POLLIN, 0}};
    int ready = ::poll(fds, 3, -1);
    if (ready < 0) {
      if (errno == EINTR) continue;
      events.push({ChildEvent::Kind::error,
                   fmt::format("cannot watch process {}: {}", pid, base::os_error_text(errno)),
                   std::nullopt});
      break;
    }
    // Any revents counts, as the end of a pipe can arrive as POLLHUP without POLLIN.
    for (int i = 0; i < 2; ++i)
      if (pipes[i].fd >= 0 && fds[i].revents != 0 && !read_available(pipes[i], pid, events))
        finish_pipe(pipes[i]);
    if (notify >= 0 && fds[2].revents != 0) {
      // Read once more: output written after the reads above but before the child ended must
      // precede the terminated event.
      for (auto& pipe : pipes)
        if (pipe.fd >= 0 && !read_available(pipe, pid, events)) finish_pipe(pipe);
      ::close(notify);
      notify = -1;
      std::lock_guard lock(watch->mutex);
      // A child ended by a signal has no exit code, so the event then carries none.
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

OutputWatch watch_child_output(std::uint32_t pid, int out, int err, ChildWaiter wait) {
  OutputWatch result;
  int notify[2] = {-1, -1};
  int setup_error = 0;
  if (::pipe2(notify, O_CLOEXEC) != 0) setup_error = errno;
  for (int fd : {out, err})
    if (setup_error == 0 && ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK) != 0)
      setup_error = errno;

  auto watch = std::make_shared<ChildWatch>();
  watch->wait = std::move(wait);
  watch->events = std::make_shared<ChildEventStream>();
  if (setup_error == 0) {
    try {
      std::thread(wait_for_child, watch, notify[1]).detach();
      // The write end is the waiter's from here on; -1 keeps the clean-up below from closing it
      // too.
      notify[1] = -1;
    } catch (const std::system_error& e) {
      setup_error = e.code().value();
    }
  }
  if (setup_error != 0) {
    // No thread runs here, so waiter_started stays false and the reaping is left to the caller.
    for (int fd : {out, err, notify[0], notify[1]})
      if (fd >= 0) ::close(fd);
    result.error = setup_error;
    return result;
  }
  try {
    std::thread(pump_output, watch, out, err, notify[0], pid).detach();
  } catch (const std::system_error& e) {
    // The waiter still reaps the child and closes its end.
    for (int fd : {out, err, notify[0]}) ::close(fd);
    result.error = e.code().value();
    result.waiter_started = true;
    return result;
  }
  result.events = watch->events;
  return result;
}

}  // namespace ubo::platform
