/*
 * Starts real children with spawn_detached and follows each to its end in one of two ways. By
 * default the result carries an event stream, which read_to_end drains for the output and the exit
 * code. With null_output there is no stream, and the end comes through on_exit on another thread,
 * which hands it to the test through a promise. On top of that the tests check what the child was
 * given: environment, folder, processors and open descriptors.
 */
#include "platform/process/detached.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/process/child_events.h"

namespace ubo::platform {
namespace {

namespace fs = std::filesystem;

// Everything a stream delivers, read to its end.
struct Delivered {
  std::string out;
  std::string err;
  // A list and not a single value, so that comparing it with one entry also proves that the end
  // was told exactly once.
  std::vector<std::optional<int>> terminations;
  // The kinds in the order they came.
  std::vector<ChildEvent::Kind> kinds;
};

// Blocks until next() gives no further event. Data is appended, since the output may come in
// pieces of any size.
Delivered read_to_end(ChildEventStream& events) {
  Delivered d;
  while (auto event = events.next()) {
    d.kinds.push_back(event->kind);
    if (event->kind == ChildEvent::Kind::stdout_data) d.out += event->data;
    if (event->kind == ChildEvent::Kind::stderr_data) d.err += event->data;
    if (event->kind == ChildEvent::Kind::terminated) d.terminations.push_back(event->exit_code);
  }
  return d;
}

TEST(DetachedTest, OutputAndTheEndArriveAsEventsOfEachStream) {
  DetachedSpec spec;
  spec.program = "/bin/sh";
  // The doubled backslash leaves \n for the shell's printf to turn into a line end. "two" has none
  // after it, so the test also covers a last line that is not finished.
  spec.args = {"-c", "printf 'one\\ntwo'; printf 'warn\\n' >&2; exit 3"};
  auto child = spawn_detached(spec);
  ASSERT_TRUE(child) << child.error();
  EXPECT_GT(child->pid, 0);
  ASSERT_NE(child->events, nullptr);
  Delivered d = read_to_end(*child->events);
  EXPECT_EQ(d.out, "one\ntwo");
  EXPECT_EQ(d.err, "warn\n");
  EXPECT_EQ(d.terminations, (std::vector<std::optional<int>>{3}));
  for (auto kind : d.kinds) EXPECT_NE(kind, ChildEvent::Kind::error);
}

TEST(DetachedTest, TheEnvironmentAndFolderAreTheOnesGiven) {
  fs::path folder = fs::temp_directory_path() / ("ubo-detached-test-" + std::to_string(::getpid()));
  fs::create_directories(folder);
  DetachedSpec spec;
  spec.program = "/bin/sh";
  spec.args = {"-c", "printf '%s|%s' \"$UBO_DETACHED_VALUE\" \"$(pwd)\""};
  // The same name twice: the later entry wins, so the child prints "second".
  spec.env_set = {{"UBO_DETACHED_VALUE", "first"}, {"UBO_DETACHED_VALUE", "second"}};
  spec.cwd = folder;
  auto child = spawn_detached(spec);
  ASSERT_TRUE(child) << child.error();
  Delivered d = read_to_end(*child->events);
  // The temporary folder may be reached through a symbolic link while the shell prints the
  // resolved path, hence the canonical form.
  EXPECT_EQ(d.out, "second|" + fs::canonical(folder).string());
  EXPECT_EQ(d.terminations, (std::vector<std::optional<int>>{0}));
  fs::remove_all(folder);
}

TEST(DetachedTest, AProgramThatCannotStartIsTheSystemsErrorText) {
  DetachedSpec spec;
  spec.program = "/nonexistent/ubo-no-such-program";
  auto child = spawn_detached(spec);
  ASSERT_FALSE(child);
  // The failed start comes back from the call itself, as the bare system text without the
  // program's name.
  EXPECT_EQ(child.error(), "No such file or directory (os error 2)");
}

TEST(DetachedTest, WithNullOutputTheEndReachesTheListenerBeforeTheReap) {
  // One of code and signal is set in each case: a child that exits has a code, one that is killed
  // has a signal.
  struct Case {
    std::string script;
    std::optional<int> code;
    std::optional<int> signal;
  };
  const Case cases[] = {
      {"echo lost; exit 7", 7, std::nullopt},
      {"kill -TERM $$", std::nullopt, 15},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.script);
    // Shared with the waiter thread, which may still be unlocking when the test reads.
    struct Heard {
      std::promise<std::pair<ExitStatus, std::optional<ExitStatus>>> promise;
      std::mutex hold;
      int pid = -1;
    };
    auto heard = std::make_shared<Heard>();
    // Held from before the start until the pid is stored. A child that ends at once makes on_exit
    // wait here, where it would otherwise ask for the end of pid -1.
    std::unique_lock held(heard->hold);
    DetachedSpec spec;
    spec.program = "/bin/sh";
    spec.args = {"-c", c.script};
    spec.null_output = true;
    spec.on_exit = [heard](const ExitStatus& status) {
      std::lock_guard lock(heard->hold);
      // Not reaped yet: the end can still be asked for by pid.
      heard->promise.set_value({status, ended_child_status(heard->pid)});
    };
    auto child = spawn_detached(spec);
    ASSERT_TRUE(child) << child.error();
    EXPECT_EQ(child->events, nullptr);
    EXPECT_EQ(child->affinity_error, std::nullopt);
    heard->pid = child->pid;
    // Must come before the wait for the promise: on_exit needs the lock to fulfil it, so both
    // threads would wait for each other.
    held.unlock();
    auto [status, asked] = heard->promise.get_future().get();
    EXPECT_EQ(status.code, c.code);
    EXPECT_EQ(status.signal, c.signal);
    ASSERT_TRUE(asked);
    // Asking by pid gives the same end as the one reported, and does so before the child is
    // reaped.
    EXPECT_EQ(asked->code, c.code);
    EXPECT_EQ(asked->signal, c.signal);
  }
}

TEST(DetachedTest, ARunningChildHasNotEnded) {
  // The child waits on a FIFO of the test's, so that it runs until the test lets it go.
  fs::path fifo = fs::temp_directory_path() / ("ubo-detached-fifo-" + std::to_string(::getpid()));
  // mkfifo fails when the path already exists.
  fs::remove(fifo);
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // Shared with the callback, which may still be inside set_value when the test has its answer and
  // leaves.
  auto heard = std::make_shared<std::promise<ExitStatus>>();
  DetachedSpec spec;
  spec.program = "/bin/sh";
  // The argument after the script becomes $0, so the path needs no quoting inside the script text.
  spec.args = {"-c", "read line < \"$0\"; exit 4", fifo.string()};
  spec.null_output = true;
  spec.on_exit = [heard](const ExitStatus& status) { heard->set_value(status); };
  auto child = spawn_detached(spec);
  ASSERT_TRUE(child) << child.error();
  // Opening a FIFO for reading blocks until a writer opens it, so the child cannot have ended at
  // this point.
  EXPECT_EQ(ended_child_status(child->pid), std::nullopt);
  std::ofstream(fifo) << "go\n";  // opens once the child reads, so the child has run
  EXPECT_EQ(heard->get_future().get().code, 4);
  fs::remove(fifo);
}

TEST(DetachedTest, TheChildStartsOnTheProcessorsAskedFor) {
  auto own = this_thread_affinity();
  ASSERT_TRUE(own) << own.error();
  DetachedSpec spec;
  spec.program = "/bin/sh";
  spec.args = {"-c", "grep Cpus_allowed_list /proc/self/status"};
  // Taken from the thread's own set, so it is a processor that this process may use, whatever the
  // machine.
  spec.affinity = CpuSet{own->back()};
  auto child = spawn_detached(spec);
  ASSERT_TRUE(child) << child.error();
  EXPECT_EQ(child->affinity_error, std::nullopt);
  Delivered d = read_to_end(*child->events);
  // grep inherits the shell's set; with processor 7 the line reads "Cpus_allowed_list:", a tab and
  // "7".
  EXPECT_EQ(d.out, "Cpus_allowed_list:\t" + std::to_string(own->back()) + "\n");
  // The calling thread has its own set back.
  EXPECT_EQ(this_thread_affinity().value(), *own);

  // A set that the system refuses: the child starts all the same, on the caller's set.
  spec.affinity = CpuSet{};
  child = spawn_detached(spec);
  ASSERT_TRUE(child) << child.error();
  // A refused set is reported beside the running child and does not make the start fail.
  EXPECT_EQ(child->affinity_error, "Invalid argument (os error 22)");
  d = read_to_end(*child->events);
  EXPECT_TRUE(d.out.starts_with("Cpus_allowed_list:\t")) << d.out;
  EXPECT_EQ(this_thread_affinity().value(), *own);
}

TEST(DetachedTest, OnlyTheStandardDescriptorsLiveOnInTheChild) {
  // A descriptor without close-on-exec, as another thread's socket may be.
  const int kept = ::fcntl(0, F_DUPFD, 57);
  // F_DUPFD gives the lowest free number from 57 up, so it may be higher; the script therefore
  // uses the number received.
  ASSERT_GE(kept, 57);
  auto heard = std::make_shared<std::promise<ExitStatus>>();
  DetachedSpec spec;
  spec.program = "/bin/sh";
  // Exit code 1 means that the descriptor reached the child, 0 that it did not.
  spec.args = {"-c", "test -e /proc/self/fd/" + std::to_string(kept) + " && exit 1; exit 0"};
  spec.null_output = true;
  spec.on_exit = [heard](const ExitStatus& status) { heard->set_value(status); };
  // The descriptor must stay open across this call, or the child could not inherit it in any case.
  auto child = spawn_detached(spec);
  ::close(kept);
  ASSERT_TRUE(child) << child.error();
  EXPECT_EQ(heard->get_future().get().code, 0);
}

}  // namespace
}  // namespace ubo::platform
