/*
 * Runs real Linux programs through the spawn interface and checks what the parent sees of them:
 * output, exit status, arguments, environment, working folder, descriptors and start errors. The
 * usual path is to fill a SpawnSpec, or let shell() build one, turn it into a Child with start(),
 * read its output to the end and then wait for the status. Two further tests look at a
 * ChildEventStream, one fed by a watched child and one fed by hand, to check how a producer is
 * held up and released. Where a test depends on another process or thread reaching some state, it
 * polls with eventually() instead of sleeping for a fixed time.
 */
#include "platform/process/spawn.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <optional>
#include <ostream>
#include <set>
#include <string>
#include <thread>

#include "platform/process/child_events.h"
#include "platform/process/child_test_support.h"

namespace ubo::platform {
namespace {

namespace fs = std::filesystem;

using ubo::testing::AtExit;
using ubo::testing::end;
using ubo::testing::eventually;
using ubo::testing::open_descriptors;
using ubo::testing::shell;
using ubo::testing::start;

// ---- output, exit, arguments, environment, folder ------------------------------------------

TEST(SpawnTest, CapturesStandardOutputAndErrorApart) {
  Child child = start(shell("echo out; echo err >&2"));
  // The output is read to its end before the wait, because a child that fills a pipe nobody reads
  // blocks in its write and does not exit.
  auto [out, err] = child.read_all_output();
  EXPECT_EQ(out, "out\n");
  EXPECT_EQ(err, "err\n");
  auto status = child.wait();
  ASSERT_TRUE(status.ok()) << status.error();
  EXPECT_EQ(status->code, 0);
  EXPECT_FALSE(status->signal.has_value());
}

TEST(SpawnTest, ChunkReaderDeliversTheWholeStreamThenEnds) {
  Child child = start(shell("i=0; while [ $i -lt 2000 ]; do echo line$i; i=$((i+1)); done"));
  // The script prints 16,890 bytes: 10 lines of 6 bytes, 90 of 7, 900 of 8 and 1000 of 9. A chunk
  // may end in the middle of a line, so only the joined text is compared.
  std::string all;
  while (auto chunk = child.read_stdout_chunk()) all += *chunk;
  // Nothing was written to standard error, so its first read already reports the end of the
  // stream.
  EXPECT_EQ(child.read_stderr_chunk(), std::nullopt);
  std::string expected;
  for (int i = 0; i < 2000; ++i) expected += "line" + std::to_string(i) + "\n";
  EXPECT_EQ(all, expected);
  ASSERT_TRUE(child.wait().ok());
}

TEST(SpawnTest, StandardInputIsEmpty) {
  // cat would wait on an inherited terminal or pipe; on /dev/null it ends at once.
  Child child = start(shell("cat; echo done"));
  EXPECT_EQ(child.read_all_output().first, "done\n");
  EXPECT_EQ(child.wait()->code, 0);
}

// One way for a child to end. Each case below sets exactly one of code and signal, since a process
// killed by a signal has no exit code.
struct ExitCase {
  const char* script;
  std::optional<int> code;
  std::optional<int> signal;
};

// GoogleTest prints the parameter of a failed case with this operator, so the report shows the
// script.
std::ostream& operator<<(std::ostream& out, const ExitCase& c) { return out << c.script; }

class SpawnExitTest : public ::testing::TestWithParam<ExitCase> {};

TEST_P(SpawnExitTest, ReportsHowTheChildEnded) {
  const ExitCase& c = GetParam();
  Child child = start(shell(c.script));
  auto status = child.wait();
  ASSERT_TRUE(status.ok()) << status.error();
  EXPECT_EQ(status->code, c.code);
  EXPECT_EQ(status->signal, c.signal);
  // For a child ended by a signal, c.code is nullopt and nullopt == 0 is false, so such an end
  // must not count as success.
  EXPECT_EQ(status->success(), c.code == 0);
  // The status stays available after the reap.
  auto again = child.try_wait();
  ASSERT_TRUE(again.ok());
  ASSERT_TRUE(again->has_value());
  EXPECT_EQ((*again)->code, c.code);
}

// 255 is the largest code that fits in the eight bits a parent receives. In the last two scripts
// $$ is the shell's own pid, so the shell itself dies by the signal.
INSTANTIATE_TEST_SUITE_P(Cases, SpawnExitTest,
                         ::testing::Values(ExitCase{"exit 0", 0, std::nullopt},
                                           ExitCase{"exit 3", 3, std::nullopt},
                                           ExitCase{"exit 255", 255, std::nullopt},
                                           ExitCase{"kill -TERM $$", std::nullopt, SIGTERM},
                                           ExitCase{"kill -KILL $$", std::nullopt, SIGKILL}));

TEST(SpawnTest, ArgumentsReachTheProgramVerbatimWithArgvZeroAsGiven) {
  SpawnSpec spec = shell("tr '\\000' '\\n' < /proc/$$/cmdline");
  // After sh -c SCRIPT the next word becomes $0 and the others $1 onwards, so the script ignores
  // them. Each but the first would change if a shell parsed it again: the space would split it,
  // $HOME would expand, the semicolon would start a command, the empty word would vanish and the
  // quotes would go.
  spec.args.insert(spec.args.end(), {"zero", "two words", "$HOME", "; echo injected", "", "'q'"});
  Child child = start(spec);
  // The kernel ends each argument with a NUL, which tr turns into a newline. The empty argument
  // therefore shows as the blank line before 'q'.
  EXPECT_EQ(child.read_all_output().first,
            "/bin/sh\n-c\ntr '\\000' '\\n' < /proc/$$/cmdline\nzero\ntwo words\n$HOME\n"
            "; echo injected\n\n'q'\n");
  EXPECT_EQ(child.wait()->code, 0);
}

TEST(SpawnTest, BareProgramNameIsFoundOnThePath) {
  SpawnSpec spec;
  spec.program = "sh";
  spec.args = {"-c", "tr '\\000' ' ' < /proc/$$/cmdline"};
  Child child = start(spec);
  // The first word stays "sh", not the path found by the search. The trailing space is the NUL
  // that ends the last argument.
  EXPECT_EQ(child.read_all_output().first, "sh -c tr '\\000' ' ' < /proc/$$/cmdline ");
  EXPECT_EQ(child.wait()->code, 0);
}

TEST(SpawnTest, EnvironmentIsTheLaunchersPlusTheSetEntries) {
  ::setenv("UBO_SPAWN_KEPT", "kept", 1);
  ::setenv("UBO_SPAWN_REPLACED", "old", 1);
  SpawnSpec spec;
  spec.program = "/usr/bin/env";
  // Entries replace inherited variables of the same name, and of two entries with one name the
  // later wins.
  spec.env_set = {{"UBO_SPAWN_REPLACED", "new"},
                  {"UBO_SPAWN_ADDED", "first"},
                  {"UBO_SPAWN_ADDED", "second value"}};
  Child child = start(spec);
  std::istringstream lines(child.read_all_output().first);
  // A multiset keeps equal lines apart, so a variable handed over twice would fail the comparison.
  std::multiset<std::string> vars;
  for (std::string line; std::getline(lines, line);)
    if (line.starts_with("UBO_SPAWN_")) vars.insert(line);
  EXPECT_EQ(vars, (std::multiset<std::string>{"UBO_SPAWN_ADDED=second value", "UBO_SPAWN_KEPT=kept",
                                              "UBO_SPAWN_REPLACED=new"}));
  EXPECT_EQ(child.wait()->code, 0);
  ::unsetenv("UBO_SPAWN_KEPT");
  ::unsetenv("UBO_SPAWN_REPLACED");
}

TEST(SpawnTest, RunsInTheGivenFolder) {
  fs::path dir = fs::temp_directory_path() / ("ubo-spawn-cwd-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  // The folder has to exist before canonical() can resolve it. Resolving it lets the text match
  // pwd even where the temporary folder is reached through a symbolic link.
  dir = fs::canonical(dir);
  SpawnSpec spec;
  spec.program = "/bin/pwd";
  spec.cwd = dir;
  Child child = start(spec);
  EXPECT_EQ(child.read_all_output().first, dir.string() + "\n");
  EXPECT_EQ(child.wait()->code, 0);
  fs::remove_all(dir);
}

// ---- failures to start ---------------------------------------------------------------------

struct StartFailure {
  std::string program;
  std::optional<std::string> cwd;
  // The full message is compared, including the system's text and error number.
  std::string error;
};

std::ostream& operator<<(std::ostream& out, const StartFailure& c) {
  return out << "'" << c.program << "' in " << c.cwd.value_or("(launcher's folder)");
}

class SpawnFailureTest : public ::testing::TestWithParam<StartFailure> {};

TEST_P(SpawnFailureTest, IsAnErrorNotAChildThatExits) {
  const StartFailure& c = GetParam();
  SpawnSpec spec;
  spec.program = c.program;
  if (c.cwd) spec.cwd = fs::path(*c.cwd);
  auto child = spawn_process(spec);
  // The failure has to come out of spawn_process itself, so a caller is not handed a Child for a
  // program that did not start.
  ASSERT_FALSE(child.ok());
  EXPECT_EQ(child.error(), c.error);
}

// A folder such as "/" exists but cannot be executed, which gives error 13 instead of 2. In the
// last case the program exists and the folder does not, yet the message still names the program.
INSTANTIATE_TEST_SUITE_P(
    Cases, SpawnFailureTest,
    ::testing::Values(
        StartFailure{"/nonexistent/ubo-tool", std::nullopt,
                     "cannot start /nonexistent/ubo-tool: No such file or directory (os error 2)"},
        StartFailure{"ubo-no-such-tool-on-path", std::nullopt,
                     "cannot start ubo-no-such-tool-on-path: No such file or directory (os error "
                     "2)"},
        StartFailure{"/", std::nullopt, "cannot start /: Permission denied (os error 13)"},
        StartFailure{"", std::nullopt, "cannot start : No such file or directory (os error 2)"},
        StartFailure{"/bin/pwd", "/nonexistent/ubo-folder",
                     "cannot start /bin/pwd: No such file or directory (os error 2)"}));

// ---- descriptors ---------------------------------------------------------------------------

class SpawnDescriptorTest : public ::testing::TestWithParam<bool> {};

TEST_P(SpawnDescriptorTest, OnlyTheStandardThreeArePassedOn) {
  bool piped = GetParam();
  // Descriptors that a careless launcher would hand on: no CLOEXEC on either.
  int leaked_file = ::open("/dev/null", O_RDONLY);
  int leaked_pipe[2];
  // A number of 3 or more shows that 0 to 2 were taken already, so this descriptor is an extra one
  // the child must not get.
  ASSERT_GE(leaked_file, 3);
  ASSERT_EQ(::pipe(leaked_pipe), 0);

  SpawnSpec spec;
  spec.program = "/bin/sleep";
  spec.args = {"1000"};
  spec.pipe_output = piped;
  Child child = start(spec);
  // From here on a failed assertion still ends the sleeper, which would otherwise run for 1000
  // seconds.
  AtExit ended([&] { end(child); });
  EXPECT_EQ(child.stdout_fd() >= 0, piped);
  EXPECT_EQ(child.stderr_fd() >= 0, piped);
  if (piped) {
    // Without close-on-exec, a child started later would inherit this end and keep the pipe open.
    EXPECT_NE(::fcntl(child.stdout_fd(), F_GETFD) & FD_CLOEXEC, 0);
  }

  // The exec closes the rest in one sweep; wait for it to finish.
  std::map<int, std::string> fds;
  EXPECT_TRUE(eventually([&] {
    // The snapshot is stored outside the lambda, so the checks below look at the same one that
    // ended the polling.
    fds = open_descriptors(child.pid());
    return fds.size() == 3;
  }));
  ASSERT_EQ(fds.size(), 3u);
  EXPECT_EQ(fds[0], "/dev/null");
  // The link of a pipe end reads "pipe:" plus a number in brackets. A missing descriptor would
  // read as an empty string here and fail either check.
  for (int fd : {1, 2}) {
    if (piped) {
      EXPECT_TRUE(fds[fd].starts_with("pipe:")) << fds[fd];
    } else {
      EXPECT_EQ(fds[fd], "/dev/null");
    }
  }
  ASSERT_TRUE(child.kill().ok());
  EXPECT_EQ(child.wait()->signal, SIGKILL);
  ::close(leaked_file);
  ::close(leaked_pipe[0]);
  ::close(leaked_pipe[1]);
}

INSTANTIATE_TEST_SUITE_P(Output, SpawnDescriptorTest, ::testing::Values(true, false),
                         [](const auto& info) { return info.param ? "Piped" : "Discarded"; });

// ---- output as events -----------------------------------------------------------------------

// A child that writes faster than its output is taken is held up in its writes: what waits in
// its event stream stays within the bound however much it has to write, and all of it still
// comes, in order and whole, as it is taken.
TEST(SpawnTest, OutputThatIsNotTakenHoldsUpTheChildWithinTheBound) {
  // 32 MiB is 33,554,432 bytes. It has to be far more than the stream and the pipe hold together,
  // or the child could finish without being held up.
  constexpr std::size_t total = std::size_t{32} << 20;
  constexpr std::size_t piece = 64 * 1024;  // what the reader takes from a pipe at once
  auto watched = spawn_watched(shell("head -c " + std::to_string(total) + " /dev/zero"));
  ASSERT_TRUE(watched) << watched.error();
  // A child blocked in a write would stay so after a failed check; the kill ends it.
  AtExit ended([&] { (void)watched->child->kill(); });
  ChildEventStream& events = *watched->events;
  // Until the reader of the pipes waits for room, or (without a bound) has read it all.
  ASSERT_TRUE(eventually([&] {
    auto backlog = events.backlog();
    return backlog.producer_waiting || backlog.closed;
  }));
  EXPECT_FALSE(events.backlog().closed);
  // The stream may pass its bound by one piece, up to 65,536 bytes, because a piece is taken in
  // whole.
  EXPECT_LE(events.backlog().output_bytes, ChildEventStream::max_waiting_output + piece);
  auto ended_yet = watched->child->try_wait();
  ASSERT_TRUE(ended_yet.ok());
  EXPECT_FALSE(ended_yet->has_value()) << "the child wrote everything that nobody took";

  std::size_t got = 0, most_waiting = 0;
  bool only_zeros = true;
  std::optional<int> code;
  while (auto event = events.next()) {
    // Sampling at each event checks the bound for the whole run, since each event taken makes room
    // for the producer to go on.
    most_waiting = std::max(most_waiting, events.backlog().output_bytes);
    if (event->kind == ChildEvent::Kind::stdout_data) {
      got += event->data.size();
      only_zeros = only_zeros && event->data.find_first_not_of('\0') == std::string::npos;
    }
    // The exit code arrives as an event of the same stream. Without that event code stays nullopt
    // and the comparison with 0 fails.
    if (event->kind == ChildEvent::Kind::terminated) code = event->exit_code;
  }
  EXPECT_EQ(got, total);
  EXPECT_TRUE(only_zeros);
  EXPECT_EQ(code, 0);
  EXPECT_LE(most_waiting, ChildEventStream::max_waiting_output + piece);
}

// A stream that is closed because nobody will take its events lets a producer that waits for
// room go, and drops what it had.
TEST(ChildEventStreamTest, CloseLetsAProducerThatWaitsForRoomGo) {
  ChildEventStream events;
  // One byte above the bound. This push runs on the test's own thread with nobody taking events,
  // so it must be accepted by an empty stream, while the next push has to wait.
  const std::string piece(ChildEventStream::max_waiting_output + 1, 'o');
  events.push_output({ChildEvent::Kind::stdout_data, piece, std::nullopt});
  std::thread producer([&] {
    events.push_output({ChildEvent::Kind::stderr_data, "late", std::nullopt});
  });
  // Closing earlier could overtake the push, and no waiting producer would be tested. This is an
  // EXPECT because returning here would destroy a joinable thread and end the process.
  EXPECT_TRUE(eventually([&] { return events.backlog().producer_waiting; }));
  events.close();
  producer.join();
  auto first = events.next();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->data, piece);
  EXPECT_FALSE(events.next()) << "what came after the close was dropped";
}

// ---- ending children and pids --------------------------------------------------------------

TEST(SpawnTest, KillEndsAChildThatAnotherThreadWaitsFor) {
  SpawnSpec spec;
  spec.program = "/bin/sleep";
  spec.args = {"1000"};
  Child child = start(spec);
  AtExit ended([&] { end(child); });
  EXPECT_EQ(child.try_wait()->has_value(), false);
  // Starts as an error, so a wait that stores nothing is noticed.
  Result<ExitStatus> waited = Error{"not waited"};
  std::thread waiter([&] { waited = child.wait(); });
  // The kill may come before or after the other thread enters wait(); both orders must give the
  // same status.
  EXPECT_TRUE(child.kill().ok());
  waiter.join();
  ASSERT_TRUE(waited.ok()) << waited.error();
  EXPECT_EQ(waited->signal, SIGKILL);
  // Once reaped, kill leaves the (possibly reused) pid alone.
  EXPECT_TRUE(child.kill().ok());
}

TEST(SpawnTest, PidAliveTellsRunningFromZombieAndGone) {
  EXPECT_TRUE(pid_alive_for_testing(::getpid()));
  // To the system's kill call 0 means the caller's process group and -1 every process it may
  // signal, so a bare probe with these numbers could succeed.
  EXPECT_FALSE(pid_alive_for_testing(0));
  EXPECT_FALSE(pid_alive_for_testing(-1));

  Child child = start(shell("exit 4"));
  // Until it is reaped the child is a zombie, which is not alive.
  EXPECT_TRUE(eventually([&] { return !pid_alive_for_testing(child.pid()); }));
  auto status = child.try_wait();
  ASSERT_TRUE(status.ok());
  ASSERT_TRUE(status->has_value()) << "the child had not ended yet";
  EXPECT_EQ((*status)->code, 4);
  EXPECT_FALSE(pid_alive_for_testing(child.pid()));
}

TEST(SpawnTest, KillPidEndsAProcessAndReportsFailures) {
  SpawnSpec spec;
  spec.program = "/bin/sleep";
  spec.args = {"1000"};
  Child child = start(spec);
  AtExit ended([&] { end(child); });
  EXPECT_TRUE(pid_alive_for_testing(child.pid()));
  // Killing by number does not reap, so the Child can still collect the status afterwards.
  ASSERT_TRUE(kill_pid(child.pid()).ok());
  EXPECT_EQ(child.wait()->signal, SIGKILL);

  // The wait has reaped the process, so its number no longer names one.
  auto gone = kill_pid(child.pid());
  ASSERT_FALSE(gone.ok());
  EXPECT_EQ(gone.error(),
            "cannot end process " + std::to_string(child.pid()) + ": No such process (os error 3)");
  for (int pid : {0, -1}) {
    auto refused = kill_pid(pid);
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error(),
              "cannot end process " + std::to_string(pid) + ": Invalid argument (os error 22)");
  }
}

}  // namespace
}  // namespace ubo::platform
