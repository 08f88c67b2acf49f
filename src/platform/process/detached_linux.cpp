#include "platform/process/detached.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <iterator>
#include <map>
#include <system_error>
#include <thread>

#include "base/fs.h"
#include "platform/process/child_linux.h"
#include "platform/process/output_pump_linux.h"

extern char** environ;

namespace ubo::platform {

namespace {

namespace fs = std::filesystem;

// The launcher's environment with the given variables set over it, as NAME=VALUE texts.
std::vector<std::string> merged_environment(
    const std::vector<std::pair<std::string, std::string>>& env_set) {
  std::map<std::string, std::string, std::less<>> set;
  for (const auto& [name, value] : env_set) set[name] = value;
  std::vector<std::string> out;
  for (char** e = environ; e && *e; ++e) {
    std::string_view entry(*e);
    if (!set.contains(entry.substr(0, entry.find('=')))) out.emplace_back(entry);
  }
  for (const auto& [name, value] : set) out.push_back(name + "=" + value);
  return out;
}

// A descriptor at 3 or above (CLOEXEC), so that placing 0, 1 and 2 cannot overwrite it and
// dup2 onto a target always clears the flag.
int lifted(int fd) {
  if (fd < 0 || fd >= 3) return fd;
  int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
  ::close(fd);
  return moved;
}

struct Pipe {
  int read = -1;
  int write = -1;
  ~Pipe() {
    if (read >= 0) ::close(read);
    if (write >= 0) ::close(write);
  }
  int open() {
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) != 0) return errno;
    read = lifted(ends[0]);
    write = lifted(ends[1]);
    return read < 0 || write < 0 ? EMFILE : 0;
  }
  int take_read() {
    int fd = read;
    read = -1;
    return fd;
  }
};

struct SpawnAttributes {
  posix_spawnattr_t attr;
  posix_spawn_file_actions_t actions;
  SpawnAttributes() {
    posix_spawnattr_init(&attr);
    posix_spawn_file_actions_init(&actions);
  }
  ~SpawnAttributes() {
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
  }
};

using OnExit = std::function<void(const ExitStatus&)>;

ExitStatus status_of(const siginfo_t& info) {
  ExitStatus s;
  if (info.si_code == CLD_EXITED)
    s.code = info.si_status;
  else
    s.signal = info.si_status;
  return s;
}

// Waits for the end; `on_exit` hears of it while the pid is still the child's (a zombie).
Result<ExitStatus> wait_for_end(pid_t pid, const OnExit& on_exit) {
  if (on_exit) {
    siginfo_t info{};
    int waited;
    do {
      waited = ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT);
    } while (waited < 0 && errno == EINTR);
    if (waited == 0) {
      try {
        on_exit(status_of(info));
      } catch (...) {
        // A listener's failure must not keep the child from being reaped.
      }
    }
  }
  int raw = 0;
  pid_t reaped;
  do {
    reaped = ::waitpid(pid, &raw, 0);
  } while (reaped < 0 && errno == EINTR);
  if (reaped < 0) return fail("cannot wait for process {}: {}", pid, base::os_error_text(errno));
  return decode_wait_status(raw);
}

// The output's stream and the process's waiter.
std::shared_ptr<ChildEventStream> watch_detached(pid_t pid, int out, int err, OnExit on_exit) {
  OutputWatch watch = watch_child_output(
      static_cast<std::uint32_t>(pid), out, err,
      [pid, on_exit = std::move(on_exit)] { return wait_for_end(pid, on_exit); });
  if (watch.events) return watch.events;
  // The process runs on all the same; its output is lost. Without a waiter it is reaped by
  // nobody until the launcher ends.
  auto none = std::make_shared<ChildEventStream>();
  none->close();
  return none;
}

// A waiter alone, for a child without output pipes.
void wait_detached(pid_t pid, OnExit on_exit) {
  try {
    std::thread([pid, on_exit = std::move(on_exit)] { (void)wait_for_end(pid, on_exit); }).detach();
  } catch (const std::system_error&) {
    // As in watch_detached: the process runs on, unreaped until the launcher ends.
  }
}

// The calling thread on the processors a child must start on, and back afterwards: a new
// process starts with the set of the thread that makes it.
class ThreadAffinityForSpawn {
 public:
  explicit ThreadAffinityForSpawn(const std::optional<CpuSet>& wanted) {
    if (!wanted) return;
    auto own = this_thread_affinity();
    if (!own) {
      error_ = own.error();
      return;
    }
    if (auto set = set_this_thread_affinity(*wanted); !set) {
      error_ = set.error();
      return;
    }
    own_ = std::move(*own);
  }
  ~ThreadAffinityForSpawn() {
    // The set the thread had a moment ago is one it may have.
    if (own_) (void)set_this_thread_affinity(*own_);
  }
  ThreadAffinityForSpawn(const ThreadAffinityForSpawn&) = delete;
  ThreadAffinityForSpawn& operator=(const ThreadAffinityForSpawn&) = delete;

  const std::optional<std::string>& error() const { return error_; }

 private:
  std::optional<CpuSet> own_;
  std::optional<std::string> error_;
};

}  // namespace

std::optional<ExitStatus> ended_child_status(int pid) {
  if (pid <= 0) return std::nullopt;
  siginfo_t info{};
  int asked;
  do {
    asked = ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT);
  } while (asked < 0 && errno == EINTR);
  // WNOHANG leaves si_pid 0 while the child runs.
  if (asked != 0 || info.si_pid == 0) return std::nullopt;
  return status_of(info);
}

Result<DetachedChild> spawn_detached(const DetachedSpec& spec) {
  std::error_code ec;
  fs::path exec_path = fs::absolute(spec.program, ec);
  if (ec || spec.program.empty()) return Error{base::os_error_text(ec ? ec.value() : ENOENT)};

  // The absolute path is also argv[0], so the path the process was started with names its
  // program whatever the process's own working folder is.
  std::vector<std::string> arg_texts{exec_path.string()};
  arg_texts.insert(arg_texts.end(), spec.args.begin(), spec.args.end());
  std::vector<std::string> env_texts = merged_environment(spec.env_set);
  std::vector<char*> argv, envp;
  for (auto& a : arg_texts) argv.push_back(a.data());
  argv.push_back(nullptr);
  for (auto& e : env_texts) envp.push_back(e.data());
  envp.push_back(nullptr);

  Pipe out, err;
  if (!spec.null_output) {
    if (int e = out.open()) return Error{base::os_error_text(e)};
    if (int e = err.open()) return Error{base::os_error_text(e)};
  }

  SpawnAttributes s;
  sigset_t defaults, none;
  sigfillset(&defaults);
  sigemptyset(&none);
  posix_spawnattr_setsigdefault(&s.attr, &defaults);
  posix_spawnattr_setsigmask(&s.attr, &none);
  posix_spawnattr_setflags(&s.attr,
                           POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
  posix_spawn_file_actions_addopen(&s.actions, 0, "/dev/null", O_RDONLY, 0);
  if (spec.null_output) {
    posix_spawn_file_actions_addopen(&s.actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&s.actions, 2, "/dev/null", O_WRONLY, 0);
  } else {
    posix_spawn_file_actions_adddup2(&s.actions, out.write, 1);
    posix_spawn_file_actions_adddup2(&s.actions, err.write, 2);
  }
  // Descriptors of other threads may lack CLOEXEC (the single-instance socket, the page
  // bridge's pipes): none of them may live on in a process that outlives the launcher.
  posix_spawn_file_actions_addclosefrom_np(&s.actions, 3);
  std::string cwd;
  if (spec.cwd) {
    cwd = spec.cwd->string();
    posix_spawn_file_actions_addchdir_np(&s.actions, cwd.c_str());
  }

  pid_t pid = -1;
  std::optional<std::string> affinity_error;
  int error;
  {
    ThreadAffinityForSpawn affinity(spec.affinity);
    affinity_error = affinity.error();
    error = ::posix_spawn(&pid, exec_path.c_str(), &s.actions, &s.attr, argv.data(), envp.data());
  }
  if (error != 0) return Error{base::os_error_text(error)};
  if (spec.null_output) {
    wait_detached(pid, spec.on_exit);
    return DetachedChild{pid, nullptr, std::move(affinity_error)};
  }
  int out_read = out.take_read();
  int err_read = err.take_read();
  return DetachedChild{pid, watch_detached(pid, out_read, err_read, spec.on_exit),
                       std::move(affinity_error)};
}

std::optional<fs::path> started_path_of_pid(int pid) {
  if (pid <= 0) return std::nullopt;
  std::string base = "/proc/" + std::to_string(pid);
  std::ifstream in(base + "/cmdline", std::ios::binary);
  if (!in) return std::nullopt;
  std::string cmdline((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::string argv0 = cmdline.substr(0, cmdline.find('\0'));
  if (argv0.empty()) return std::nullopt;
  fs::path started(argv0);
  if (started.is_absolute()) return started.lexically_normal();
  std::error_code ec;
  fs::path cwd = fs::read_symlink(base + "/cwd", ec);
  if (ec) return std::nullopt;
  return (cwd / started).lexically_normal();
}

}  // namespace ubo::platform
