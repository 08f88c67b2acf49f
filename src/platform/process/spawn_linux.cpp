#include "platform/process/spawn.h"

#include <fcntl.h>
#include <linux/close_range.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <fstream>
#include <mutex>
#include <sstream>

#include "base/fs.h"
#include "platform/process/child_linux.h"
#include "platform/process/output_pump_linux.h"
#include "platform/system/environment.h"

extern char** environ;

namespace ubo::platform {

namespace {

namespace fs = std::filesystem;

void close_fd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

// Everything the child needs, prepared before the fork: between fork and exec the child may
// only make async-signal-safe calls, so nothing there allocates.
struct ChildPlan {
  std::string exec_path;
  std::vector<std::string> arg_texts;
  std::vector<std::string> env_texts;
  std::vector<char*> argv;
  std::vector<char*> envp;
  std::string cwd;
  bool has_cwd = false;
  bool die_with_launcher = false;
  pid_t launcher_pid = 0;
  int stdin_src = -1;
  int stdout_src = -1;
  int stderr_src = -1;
  int error_pipe = -1;  // write end; gets the errno of a failed start, closed by exec
};

// The program as execve gets it: a path with a slash is taken as given (made absolute, so
// that a cwd for the child does not change which program runs); a bare name is looked up in
// the launcher's PATH, without a shell.
std::optional<std::string> resolve_program(const fs::path& program, int& error) {
  std::string text = program.string();
  if (text.empty()) {
    error = ENOENT;
    return std::nullopt;
  }
  if (text.find('/') != std::string::npos) {
    std::error_code ec;
    fs::path abs = fs::absolute(program, ec);
    if (ec) {
      error = ec.value();
      return std::nullopt;
    }
    return abs.string();
  }
  std::string path_list = env_var("PATH").value_or("/usr/local/bin:/usr/bin:/bin");
  error = ENOENT;
  std::size_t start = 0;
  for (;;) {
    std::size_t end = path_list.find(':', start);
    std::string dir = path_list.substr(start, end == std::string::npos ? end : end - start);
    if (dir.empty()) dir = ".";
    std::string candidate = dir + "/" + text;
    struct stat st {};
    if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
      if (::access(candidate.c_str(), X_OK) == 0) return candidate;
      error = EACCES;
    }
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return std::nullopt;
}

std::vector<std::string> child_environment(
    const std::vector<std::pair<std::string, std::string>>& env_set) {
  std::vector<std::string> out;
  auto overridden = [&](std::string_view entry) {
    std::string_view name = entry.substr(0, entry.find('='));
    for (const auto& [key, value] : env_set)
      if (key == name) return true;
    return false;
  };
  for (char** e = environ; e && *e; ++e)
    if (!overridden(*e)) out.emplace_back(*e);
  for (std::size_t i = 0; i < env_set.size(); ++i) {
    bool later = false;
    for (std::size_t j = i + 1; j < env_set.size(); ++j)
      if (env_set[j].first == env_set[i].first) later = true;
    if (!later) out.push_back(env_set[i].first + "=" + env_set[i].second);
  }
  return out;
}

[[noreturn]] void report_and_exit(int error_pipe, int error) {
  ssize_t ignored = ::write(error_pipe, &error, sizeof error);
  (void)ignored;
  ::_exit(127);
}

// Runs in the forked child: async-signal-safe calls only.
[[noreturn]] void exec_child(const ChildPlan& plan) {
  // Handlers and ignored signals of the launcher are not the child's. The forking thread had
  // every signal blocked, so nothing runs before the defaults are back.
  for (int sig = 1; sig < NSIG; ++sig) {
    if (sig == SIGKILL || sig == SIGSTOP) continue;
    struct sigaction action {};
    action.sa_handler = SIG_DFL;
    ::sigaction(sig, &action, nullptr);
  }
  if (plan.die_with_launcher) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    // The launcher may have died before the line above; the signal would then never come.
    if (::getppid() != plan.launcher_pid) ::_exit(127);
  }
  int error_pipe = lift_fd(plan.error_pipe);
  if (error_pipe < 0) ::_exit(127);
  int sources[3] = {lift_fd(plan.stdin_src), lift_fd(plan.stdout_src), lift_fd(plan.stderr_src)};
  for (int target = 0; target < 3; ++target) {
    if (sources[target] < 0 || ::dup2(sources[target], target) < 0)
      report_and_exit(error_pipe, errno);
  }
  if (plan.has_cwd && ::chdir(plan.cwd.c_str()) != 0) report_and_exit(error_pipe, errno);
  // Only 0, 1 and 2 survive the exec; the error pipe stays open until then.
  if (::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC) != 0) {
    struct rlimit limit {};
    int max_fd = 65536;
    if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY &&
        limit.rlim_cur < 65536)
      max_fd = static_cast<int>(limit.rlim_cur);
    for (int fd = 3; fd < max_fd; ++fd) ::fcntl(fd, F_SETFD, FD_CLOEXEC);
  }
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  ::execve(plan.exec_path.c_str(), plan.argv.data(), plan.envp.data());
  report_and_exit(error_pipe, errno);
}

// Forks with every signal blocked in the forking thread; gives the pid or -1 with errno.
pid_t fork_child(ChildPlan& plan) {
  sigset_t all, old;
  sigfillset(&all);
  ::pthread_sigmask(SIG_SETMASK, &all, &old);
  plan.launcher_pid = ::getpid();
  pid_t pid = ::fork();
  if (pid == 0) exec_child(plan);
  int saved = errno;
  ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
  errno = saved;
  return pid;
}

}  // namespace

// ---- spawning ------------------------------------------------------------------------------

Result<Child> spawn_process(const SpawnSpec& spec) {
  auto cannot_start = [&](int error) {
    return fail("cannot start {}: {}", spec.program.string(), base::os_error_text(error));
  };

  ChildPlan plan;
  int error = 0;
  auto exec_path = resolve_program(spec.program, error);
  if (!exec_path) return cannot_start(error);
  plan.exec_path = std::move(*exec_path);
  plan.arg_texts.push_back(spec.program.string());
  plan.arg_texts.insert(plan.arg_texts.end(), spec.args.begin(), spec.args.end());
  plan.env_texts = child_environment(spec.env_set);
  for (auto& a : plan.arg_texts) plan.argv.push_back(a.data());
  plan.argv.push_back(nullptr);
  for (auto& e : plan.env_texts) plan.envp.push_back(e.data());
  plan.envp.push_back(nullptr);
  if (spec.cwd) {
    plan.has_cwd = true;
    plan.cwd = spec.cwd->string();
  }
  LauncherJob* job = spec.in_job ? sidecar_job() : nullptr;
  plan.die_with_launcher = job != nullptr;

  int devnull = ::open("/dev/null", O_RDWR | O_CLOEXEC);
  if (devnull < 0) return cannot_start(errno);
  int out[2] = {-1, -1}, err[2] = {-1, -1}, status_pipe[2] = {-1, -1};
  auto close_all = [&] {
    close_fd(devnull);
    for (int* fds : {out, err, status_pipe}) {
      close_fd(fds[0]);
      close_fd(fds[1]);
    }
  };
  if ((spec.pipe_output && (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0)) ||
      ::pipe2(status_pipe, O_CLOEXEC) != 0) {
    int e = errno;
    close_all();
    return cannot_start(e);
  }
  plan.stdin_src = devnull;
  plan.stdout_src = spec.pipe_output ? out[1] : devnull;
  plan.stderr_src = spec.pipe_output ? err[1] : devnull;
  plan.error_pipe = status_pipe[1];

  auto fork_plan = [&plan] { return fork_child(plan); };
  pid_t pid = job ? fork_on_spawner(*job, fork_plan, error) : fork_plan();
  if (pid < 0) {
    if (!job) error = errno;
    close_all();
    return cannot_start(error);
  }
  close_fd(devnull);
  close_fd(out[1]);
  close_fd(err[1]);
  close_fd(status_pipe[1]);

  // The error pipe closes at a successful exec (end of stream) or carries the errno.
  int child_error = 0;
  ssize_t n;
  do {
    n = ::read(status_pipe[0], &child_error, sizeof child_error);
  } while (n < 0 && errno == EINTR);
  close_fd(status_pipe[0]);
  if (n > 0) {
    int ignored;
    while (::waitpid(pid, &ignored, 0) < 0 && errno == EINTR) {
    }
    close_all();
    return cannot_start(n == sizeof child_error ? child_error : EIO);
  }
  return Child(pid, out[0], err[0]);
}

Result<WatchedChild> spawn_watched(SpawnSpec spec) {
  spec.pipe_output = true;
  UBO_ASSIGN_OR_RETURN(auto spawned, spawn_process(spec));
  auto child = std::make_shared<Child>(std::move(spawned));
  auto pid = static_cast<std::uint32_t>(child->pid());
  int out = child->take_stdout_fd();
  int err = child->take_stderr_fd();
  OutputWatch watch = watch_child_output(pid, out, err, [child] { return child->wait(); });
  if (!watch.events) {
    // Nothing carries the child's output: it ends, and it is reaped here unless the waiter
    // runs and does that.
    (void)child->kill();
    if (!watch.waiter_started) (void)child->wait();
    return fail("cannot start {}: {}", spec.program.string(), base::os_error_text(watch.error));
  }
  return WatchedChild{std::move(child), std::move(watch.events)};
}

// ---- Child ---------------------------------------------------------------------------------

struct Child::State {
  pid_t pid;
  int out;
  int err;
  std::mutex mutex;  // guards reaped/status; held by kill so that a reaped pid is never hit
  bool reaped = false;
  ExitStatus status;

  ~State() {
    close_fd(out);
    close_fd(err);
  }
};

namespace {

std::optional<std::string> read_chunk(int fd) {
  if (fd < 0) return std::nullopt;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return std::nullopt;
    return std::string(buf, static_cast<std::size_t>(n));
  }
}

int take_fd(int& fd) {
  int taken = fd;
  fd = -1;
  return taken;
}

}  // namespace

Child::Child(int pid, int stdout_fd, int stderr_fd)
    : state_(new State{pid, stdout_fd, stderr_fd}) {}
Child::Child(Child&&) noexcept = default;
Child& Child::operator=(Child&&) noexcept = default;
Child::~Child() = default;

int Child::pid() const { return state_->pid; }
int Child::stdout_fd() const { return state_->out; }
int Child::stderr_fd() const { return state_->err; }
int Child::take_stdout_fd() { return take_fd(state_->out); }
int Child::take_stderr_fd() { return take_fd(state_->err); }
std::optional<std::string> Child::read_stdout_chunk() { return read_chunk(state_->out); }
std::optional<std::string> Child::read_stderr_chunk() { return read_chunk(state_->err); }

std::pair<std::string, std::string> Child::read_all_output() {
  std::pair<std::string, std::string> result;
  struct pollfd fds[2] = {{state_->out, POLLIN, 0}, {state_->err, POLLIN, 0}};
  std::string* sinks[2] = {&result.first, &result.second};
  while (fds[0].fd >= 0 || fds[1].fd >= 0) {
    int n = ::poll(fds, 2, -1);
    if (n < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      auto chunk = read_chunk(fds[i].fd);
      if (chunk)
        sinks[i]->append(*chunk);
      else
        fds[i].fd = -1;  // a negative fd is skipped by poll
    }
  }
  return result;
}

Status Child::kill() {
  std::lock_guard lock(state_->mutex);
  if (state_->reaped) return {};
  if (::kill(state_->pid, SIGKILL) != 0)
    return fail("cannot end process {}: {}", state_->pid, base::os_error_text(errno));
  return {};
}

Result<std::optional<ExitStatus>> Child::try_wait() {
  std::lock_guard lock(state_->mutex);
  if (state_->reaped) return std::optional<ExitStatus>(state_->status);
  int raw = 0;
  pid_t r;
  do {
    r = ::waitpid(state_->pid, &raw, WNOHANG);
  } while (r < 0 && errno == EINTR);
  if (r < 0) return fail("cannot wait for process {}: {}", state_->pid, base::os_error_text(errno));
  if (r == 0) return std::optional<ExitStatus>();
  state_->reaped = true;
  state_->status = decode_wait_status(raw);
  return std::optional<ExitStatus>(state_->status);
}

Result<ExitStatus> Child::wait() {
  {
    std::lock_guard lock(state_->mutex);
    if (state_->reaped) return state_->status;
  }
  // Wait without reaping and without the lock, so kill() stays possible meanwhile; the reap
  // itself happens under the lock.
  siginfo_t info{};
  int r;
  do {
    r = ::waitid(P_PID, static_cast<id_t>(state_->pid), &info, WEXITED | WNOWAIT);
  } while (r < 0 && errno == EINTR);
  int wait_error = r < 0 ? errno : 0;
  std::lock_guard lock(state_->mutex);
  if (state_->reaped) return state_->status;
  if (wait_error != 0)
    return fail("cannot wait for process {}: {}", state_->pid, base::os_error_text(wait_error));
  int raw = 0;
  pid_t reaped;
  do {
    reaped = ::waitpid(state_->pid, &raw, 0);
  } while (reaped < 0 && errno == EINTR);
  if (reaped < 0)
    return fail("cannot wait for process {}: {}", state_->pid, base::os_error_text(errno));
  state_->reaped = true;
  state_->status = decode_wait_status(raw);
  return state_->status;
}

// ---- by pid --------------------------------------------------------------------------------

Status kill_pid(int pid) {
  if (pid <= 0) return fail("cannot end process {}: {}", pid, base::os_error_text(EINVAL));
  if (::kill(pid, SIGKILL) != 0)
    return fail("cannot end process {}: {}", pid, base::os_error_text(errno));
  return {};
}

bool pid_alive_for_testing(int pid) {
  if (pid <= 0) return false;
  if (::kill(pid, 0) != 0 && errno != EPERM) return false;
  // A zombie still answers kill(pid, 0) until its parent reaps it.
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::stringstream text;
  text << in.rdbuf();
  std::string stat = text.str();
  auto close_paren = stat.rfind(')');
  if (close_paren == std::string::npos || close_paren + 2 >= stat.size()) return false;
  char state = stat[close_paren + 2];
  return state != 'Z' && state != 'X';
}

}  // namespace ubo::platform
