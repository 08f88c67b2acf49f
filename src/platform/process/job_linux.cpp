// The launcher's job on Linux. Linux has no job objects: a child dies with the launcher when
// it was forked with PR_SET_PDEATHSIG set. That signal fires when the forking *thread* ends,
// so job children are forked by one spawner thread that lives as long as the process (started
// with the first of them).
//
// A process that the launcher did not start cannot be given a death signal, so adopted
// processes are watched by a guard: a small process forked at the first adopt() that holds
// one end of a socket whose other end only the launcher holds. When the launcher ends in any
// way (SIGKILL included) the guard reads end-of-file and kills every adopted process that
// still has the start time it had when it was adopted, so a reused pid is never hit.
#include "platform/process/job.h"

#include <fcntl.h>
#include <linux/close_range.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <system_error>
#include <thread>

#include "base/fs.h"
#include "platform/process/child_linux.h"

namespace ubo::platform {

namespace {

std::atomic<LauncherJob*> sidecar_job_cell{nullptr};

// ---- the guard of adopted processes ----------------------------------------------------------
// Everything from here to the end of run_guard also runs in the guard, a child forked from a
// multi-threaded process: async-signal-safe calls only, no allocation, fixed buffers.

// Writes "/proc/PID/stat" into `path` (at least 32 bytes).
void stat_path(pid_t pid, char* path) {
  const char prefix[] = "/proc/";
  const char suffix[] = "/stat";
  char digits[16];
  int n = 0;
  auto value = static_cast<unsigned long>(pid);
  do {
    digits[n++] = static_cast<char>('0' + value % 10);
    value /= 10;
  } while (value != 0);
  char* out = path;
  for (const char* c = prefix; *c; ++c) *out++ = *c;
  while (n > 0) *out++ = digits[--n];
  for (const char* c = suffix; *c; ++c) *out++ = *c;
  *out = '\0';
}

// Field 22 of /proc/PID/stat, the start time in clock ticks after boot: together with the
// pid it names one process, never a later one that got the same pid. 0 on success, else the
// errno of the failure.
int read_start_time(pid_t pid, std::uint64_t& start) {
  char path[32];
  stat_path(pid, path);
  int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return errno;
  char buf[2048];
  std::size_t size = 0;
  while (size < sizeof buf) {
    ssize_t n = ::read(fd, buf + size, sizeof buf - size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    size += static_cast<std::size_t>(n);
  }
  ::close(fd);
  // The name in field 2 may hold blanks and parentheses; the fields after it hold neither.
  std::size_t at = size;
  while (at > 0 && buf[at - 1] != ')') --at;
  if (at == 0) return EIO;
  // buf[at] is the blank before field 3; field 22 follows the 20th blank from here.
  for (int blanks = 0; at < size && blanks < 20; ++at)
    if (buf[at] == ' ') ++blanks;
  std::uint64_t value = 0;
  bool any = false;
  for (; at < size && buf[at] >= '0' && buf[at] <= '9'; ++at, any = true)
    value = value * 10 + static_cast<std::uint64_t>(buf[at] - '0');
  if (!any) return EIO;
  start = value;
  return 0;
}

// One adopted process, as the launcher sends it to the guard (one message each).
struct AdoptRecord {
  std::int32_t pid;
  std::uint32_t unused;
  std::uint64_t start_time;
};

bool still_the_same(const AdoptRecord& record) {
  std::uint64_t now = 0;
  return read_start_time(record.pid, now) == 0 && now == record.start_time;
}

// The guard's table lives in static storage: it must not allocate.
constexpr std::size_t max_adopted = 4096;
AdoptRecord guard_table[max_adopted];
std::size_t guard_count = 0;

void guard_remember(const AdoptRecord& record) {
  for (std::size_t i = 0; i < guard_count; ++i) {
    if (guard_table[i].pid == record.pid) {
      guard_table[i] = record;  // the same process again, or a later one with its pid
      return;
    }
  }
  if (guard_count == max_adopted) {
    // Make room by forgetting processes that have ended, keeping the order.
    std::size_t kept = 0;
    for (std::size_t i = 0; i < guard_count; ++i)
      if (still_the_same(guard_table[i])) guard_table[kept++] = guard_table[i];
    guard_count = kept;
    if (guard_count == max_adopted) return;
  }
  guard_table[guard_count++] = record;
}

// Kills the process when it is still the adopted one. Through a pidfd the check and the
// signal are about the same process: the pidfd is opened first, and a pid that is found
// with the adopted start time afterwards was that process all along.
void guard_kill(const AdoptRecord& record) {
  int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, record.pid, 0));
  if (pidfd < 0) {
    if (errno == ENOSYS && still_the_same(record)) ::kill(record.pid, SIGKILL);
    return;
  }
  if (still_the_same(record)) ::syscall(SYS_pidfd_send_signal, pidfd, SIGKILL, nullptr, 0);
  ::close(pidfd);
}

[[noreturn]] void run_guard(int channel) {
  ::prctl(PR_SET_NAME, "ubo-job-guard");
  for (int sig = 1; sig < NSIG; ++sig) {
    if (sig == SIGKILL || sig == SIGSTOP) continue;
    struct sigaction action {};
    action.sa_handler =
        sig == SIGINT || sig == SIGTERM || sig == SIGHUP || sig == SIGPIPE ? SIG_IGN : SIG_DFL;
    ::sigaction(sig, &action, nullptr);
  }
  // Nothing that waits for the end of the launcher's output or input waits for the guard.
  channel = lift_fd(channel);
  int devnull = ::open("/dev/null", O_RDWR);
  if (channel < 0 || devnull < 0) ::_exit(1);
  for (int target = 0; target < 3; ++target)
    if (::dup2(devnull, target) < 0) ::_exit(1);
  auto below = static_cast<unsigned>(channel);
  if ((below > 3 && ::close_range(3, below - 1, 0) != 0) || ::close_range(below + 1, ~0U, 0) != 0) {
    for (int fd = 3; fd < 65536; ++fd)
      if (fd != channel) ::close(fd);
  }
  if (::chdir("/") != 0) {
    // The launcher's folder then stays in use; nothing else depends on it.
  }
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);

  for (;;) {
    AdoptRecord record;
    ssize_t n = ::read(channel, &record, sizeof record);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;  // the launcher has ended
    if (n == sizeof record && record.pid > 0) guard_remember(record);
  }
  for (std::size_t i = 0; i < guard_count; ++i) guard_kill(guard_table[i]);
  ::_exit(0);
}

}  // namespace

// ---- the job -------------------------------------------------------------------------------

struct LauncherJob::Impl {
  struct Request {
    const std::function<pid_t()>* fork;
    pid_t pid = -1;
    int error = 0;
    bool done = false;
  };

  std::mutex mutex;
  std::condition_variable wake;
  std::condition_variable finished;
  std::deque<Request*> queue;

  // The guard of adopted processes, started at the first adopt().
  std::mutex guard_mutex;
  int guard_channel = -1;  // the launcher's end, CLOEXEC
  pid_t guard_pid = -1;

  Status start_guard() {
    int ends[2];
    // A socket rather than a pipe: a send to a guard that has died must fail with EPIPE,
    // not raise SIGPIPE in the launcher.
    if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, ends) != 0)
      return fail("cannot start the job's guard: {}", base::os_error_text(errno));
    sigset_t all, old;
    sigfillset(&all);
    ::pthread_sigmask(SIG_SETMASK, &all, &old);
    pid_t pid = ::fork();
    if (pid == 0) run_guard(ends[1]);
    int error = errno;
    ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
    ::close(ends[1]);
    if (pid < 0) {
      ::close(ends[0]);
      return fail("cannot start the job's guard: {}", base::os_error_text(error));
    }
    guard_channel = ends[0];
    guard_pid = pid;
    return {};
  }

  // After the guard has gone (its end is closed): reap it, so that the next adopt starts a
  // new one.
  void forget_guard() {
    ::close(guard_channel);
    guard_channel = -1;
    while (::waitpid(guard_pid, nullptr, 0) < 0 && errno == EINTR) {
    }
    guard_pid = -1;
  }

  // The spawner thread: it never returns, so PR_SET_PDEATHSIG of the children it forks
  // fires only when the launcher process ends.
  [[noreturn]] void serve() {
    sigset_t all;
    sigfillset(&all);
    ::pthread_sigmask(SIG_SETMASK, &all, nullptr);
    for (;;) {
      std::unique_lock lock(mutex);
      wake.wait(lock, [&] { return !queue.empty(); });
      Request* request = queue.front();
      queue.pop_front();
      lock.unlock();
      pid_t pid = (*request->fork)();
      int error = errno;
      lock.lock();
      request->pid = pid;
      request->error = error;
      request->done = true;
      finished.notify_all();
    }
  }

  // Started with the first child, so that a run that starts none does not pay for it.
  bool serving = false;

  pid_t fork_in_job(const std::function<pid_t()>& fork, int& error) {
    Request request{&fork};
    std::unique_lock lock(mutex);
    if (!serving) {
      try {
        std::thread([this] { serve(); }).detach();
      } catch (const std::system_error& e) {
        error = e.code().value();
        return -1;
      }
      serving = true;
    }
    queue.push_back(&request);
    wake.notify_one();
    finished.wait(lock, [&] { return request.done; });
    error = request.error;
    return request.pid;
  }
};

Result<std::unique_ptr<LauncherJob>> LauncherJob::create() {
  return std::unique_ptr<LauncherJob>(new LauncherJob(new Impl()));
}

LauncherJob::~LauncherJob() { delete impl_; }

Status LauncherJob::adopt(int pid) {
  auto cannot = [&](int error) {
    return fail("cannot adopt process {}: {}", pid,
                base::os_error_text(error == ENOENT ? ESRCH : error));
  };
  if (pid <= 0) return cannot(EINVAL);
  AdoptRecord record{pid, 0, 0};
  if (int error = read_start_time(pid, record.start_time)) return cannot(error);
  std::lock_guard lock(impl_->guard_mutex);
  if (impl_->guard_channel < 0) {
    if (auto started = impl_->start_guard(); !started) return started;
  }
  ssize_t sent;
  do {
    sent = ::send(impl_->guard_channel, &record, sizeof record, MSG_NOSIGNAL);
  } while (sent < 0 && errno == EINTR);
  if (sent == static_cast<ssize_t>(sizeof record)) return {};
  int error = sent < 0 ? errno : EIO;
  if (error == EPIPE || error == ECONNRESET) impl_->forget_guard();
  return cannot(error);
}

bool set_sidecar_job(std::unique_ptr<LauncherJob>& job) {
  LauncherJob* expected = nullptr;
  if (!sidecar_job_cell.compare_exchange_strong(expected, job.get())) return false;
  (void)job.release();  // the sidecar job lives as long as the process
  return true;
}

LauncherJob* sidecar_job() { return sidecar_job_cell.load(std::memory_order_acquire); }

pid_t fork_on_spawner(LauncherJob& job, const std::function<pid_t()>& fork, int& error) {
  return job.impl().fork_in_job(fork, error);
}

}  // namespace ubo::platform
