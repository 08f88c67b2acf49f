/*
 * Checks the launcher log from outside: tests write lines, throw on worker threads or call the
 * panic hook, then compare the exact bytes of the files under a temporary folder. The log's state
 * belongs to the process, so the fixture resets it around every test and gives each its own
 * folder. A test usually prepares files first, then initialises, then writes, because
 * initialisation takes the size of an existing file as the starting rotation counter. A fixed
 * clock makes whole lines comparable. The last tests go through the app framework and the command
 * table to reach the same log.
 */
#include "base/log.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <regex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "commands/dispatcher.h"
#include "commands/log_rows.h"
#include "platform/framework/app.h"

namespace ubo::base {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono;

// The highest counter value at which a line still goes to the current file. One byte more,
// 524,288, makes the next call rotate, so the tests build files and fillers around this number.
constexpr std::uint64_t rotate_after = 524287;

// The fixed time that the injected clock gives, in nanoseconds since the epoch.
std::atomic<std::int64_t> fixed_nanos{0};
// A plain function, so that its address can be given to the log. The time it reads is atomic
// because lines are also written from worker threads.
system_clock::time_point fixed_clock() {
  return system_clock::time_point(
      duration_cast<system_clock::duration>(nanoseconds(fixed_nanos.load())));
}

// Builds the time from sys_days, which has no time zone, so the expected stamps are the same on
// every machine.
system_clock::time_point utc(year_month_day day, hours h = hours(0), minutes m = minutes(0),
                             seconds s = seconds(0), milliseconds ms = milliseconds(0)) {
  return sys_days(day) + h + m + s + ms;
}

// Gives a test a log that is off and an empty folder. Nothing is initialised here, because many
// tests must first put files in place or check what happens without initialisation.
class LauncherLogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    reset_launcher_log_for_testing();
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    // The process id and the test's name keep test processes running at the same time out of each
    // other's folders. An id can be reused, so the folder is also emptied before use.
    root_ = fs::temp_directory_path() / ("ubo-launcher-log-" + std::to_string(::getpid()) + "-" +
                                         info->test_suite_name() + "-" + info->name());
    fs::remove_all(root_);
    fs::create_directories(root_);
  }
  void TearDown() override {
    // The log is reset before its folder goes, so that it no longer refers to files that are being
    // deleted.
    reset_launcher_log_for_testing();
    fs::remove_all(root_);
  }

  fs::path data_dir() const { return root_ / "com.ubo.launcher"; }
  fs::path logs() const { return data_dir() / "logs"; }
  fs::path log_file() const { return logs() / "launcher.log"; }
  fs::path old_file() const { return logs() / "launcher.log.old"; }

  // A missing file gives an empty string, the same as an empty file. Tests that care about the
  // difference ask fs::exists instead.
  static std::string read(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
  }
  // Creates the parent folders too, so a test can lay down a log file before initialisation has
  // made the logs folder.
  static void write(const fs::path& path, const std::string& bytes) {
    fs::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << bytes;
  }
  // The line feed that ends the text adds no empty line: "a\nb\n" gives two lines. The size of the
  // result is therefore the number of log lines when no message contains a line feed.
  static std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }

  // Starts the log with the fixed clock at 2026 14:03:07.123.
  void init_with_fixed_clock() {
    // The time is set before the clock is installed and the log initialised, so no line can be
    // stamped with a value left by an earlier test.
    fixed_nanos = duration_cast<nanoseconds>(
                      utc(year(2026) / 3 / 15, hours(14), minutes(3), seconds(7), milliseconds(123))
                          .time_since_epoch())
                      .count();
    set_launcher_log_clock_for_testing(&fixed_clock);
    init_launcher_log(data_dir());
  }

  fs::path root_;
};

// ---------------------------------------------------------------------------------------
// The stamp.

TEST(LauncherLogStamp, FollowsTheFormulaNotTheCalendar) {
  // The stamp holds a year but no month or day. The expected years fit the days since 1970 divided
  // by 365.25 and cut: 1 January 2028 is day 21,184, which gives 57.998 and so 2027, while day
  // 21,185 gives 58.001 and so 2028. 1 January 2026 is day 20,454, exactly 56 such years. Times
  // before 1970 are held at the epoch.
  struct Case {
    const char* name;
    system_clock::time_point at;
    const char* stamp;
  } cases[] = {
      {"epoch", system_clock::time_point{}, "1970 00:00:00.000"},
      {"a 2026 time",
       utc(year(2026) / 3 / 15, hours(14), minutes(3), seconds(7), milliseconds(123)),
       "2026 14:03:07.123"},
      {"1 January 2028 shows the year before", utc(year(2028) / 1 / 1, hours(0), minutes(30)),
       "2027 00:30:00.000"},
      {"2 January 2028", utc(year(2028) / 1 / 2), "2028 00:00:00.000"},
      {"1 January 2024", utc(year(2024) / 1 / 1, hours(23), minutes(59), seconds(59)),
       "2023 23:59:59.000"},
      {"31 December 2027", utc(year(2027) / 12 / 31, hours(23), minutes(59), seconds(59)),
       "2027 23:59:59.000"},
      {"1 January 2026 is its own year", utc(year(2026) / 1 / 1), "2026 00:00:00.000"},
      {"milliseconds are cut, not rounded",
       system_clock::time_point(duration_cast<system_clock::duration>(seconds(86'400 + 3'661) +
                                                                      nanoseconds(999'999'999))),
       "1970 01:01:01.999"},
      {"one second before 1970", system_clock::time_point{} - seconds(1), "1970 00:00:00.000"},
      {"one nanosecond before 1970",
       system_clock::time_point{} - duration_cast<system_clock::duration>(nanoseconds(1)),
       "1970 00:00:00.000"},
      {"long before 1970", utc(year(1900) / 6 / 1, hours(12)), "1970 00:00:00.000"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(launcher_log_stamp(c.at), c.stamp);
  }
}

// The message is neither trimmed nor escaped, so a line feed inside it splits the entry over two
// lines of the file. An empty tag keeps its brackets, and an empty message still leaves the space
// after them.
TEST_F(LauncherLogTest, ALineIsStampTagAndMessageWrittenAsGiven) {
  init_with_fixed_clock();
  write_launcher_log("sentinel", "session started");
  write_launcher_log("app", " two\nlines ");
  write_launcher_log("", "");
  EXPECT_EQ(read(log_file()),
            "2026 14:03:07.123 [sentinel] session started\n"
            "2026 14:03:07.123 [app]  two\nlines \n"
            "2026 14:03:07.123 [] \n");
}

TEST_F(LauncherLogTest, TheInjectedClockGivesTheStampBeforeNineteenSeventy) {
  // Five seconds before the epoch. The stamp stops at zero rather than showing a time in 1969.
  fixed_nanos = -5'000'000'000;
  set_launcher_log_clock_for_testing(&fixed_clock);
  init_launcher_log(data_dir());
  write_launcher_log("app", "early");
  EXPECT_EQ(read(log_file()), "1970 00:00:00.000 [app] early\n");
}

// ---------------------------------------------------------------------------------------
// Initialisation.

TEST_F(LauncherLogTest, AWriteBeforeInitialisationCreatesNothing) {
  // The early line is dropped, not kept for later: after initialisation there is still no file.
  write_launcher_log("app", "lost");
  EXPECT_FALSE(launcher_log_tail().has_value());
  EXPECT_TRUE(fs::is_empty(root_));
  init_launcher_log(data_dir());
  EXPECT_TRUE(fs::is_directory(logs()));
  EXPECT_FALSE(fs::exists(log_file())) << "initialisation creates the folder, not the file";
  EXPECT_EQ(launcher_log_tail(), std::nullopt) << "a missing file is null, not \"\"";
}

TEST_F(LauncherLogTest, AFailedInitialisationIsReportedAndLeavesTheLogOff) {
  // A regular file at the folder's path makes creating the folder fail, whatever rights the test
  // runs with.
  write(data_dir() / "logs", "a file where the folder must go");
  ::testing::internal::CaptureStderr();
  init_launcher_log(data_dir());
  std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_TRUE(err.starts_with("[launcher-log] init failed: ")) << err;
  EXPECT_TRUE(err.ends_with(")\n")) << "the system's text with its error number: " << err;
  EXPECT_NE(err.find("(os error "), std::string::npos) << err;

  write_launcher_log("app", "dropped");
  // The file in the way must come through unchanged, both from the failed initialisation and from
  // the write after it.
  EXPECT_EQ(read(data_dir() / "logs"), "a file where the folder must go");
  EXPECT_FALSE(launcher_log_tail().has_value());
}

// A failed initialisation does not fall back to the folder of the earlier good one. The first log
// file never appears, because the only write comes after the failure.
TEST_F(LauncherLogTest, AFailedInitialisationAfterAGoodOneTurnsTheLogOff) {
  init_launcher_log(data_dir());
  write(root_ / "other" / "logs", "file");
  ::testing::internal::CaptureStderr();
  init_launcher_log(root_ / "other");
  ::testing::internal::GetCapturedStderr();
  write_launcher_log("app", "dropped");
  EXPECT_FALSE(fs::exists(log_file()));
}

TEST_F(LauncherLogTest, InitialisationAppendsToTheExistingFile) {
  write(log_file(), "old line\n");
  init_with_fixed_clock();
  write_launcher_log("app", "new");
  EXPECT_EQ(read(log_file()), "old line\n2026 14:03:07.123 [app] new\n");
}

// ---------------------------------------------------------------------------------------
// Rotation.

TEST_F(LauncherLogTest, RotationComesOnTheCallAfterTheCounterPassesTheLimit) {
  // The file is exactly at the limit when initialisation reads its size. The size is tested before
  // a line is written, so the first line, 30 bytes long, still goes in and takes the counter to
  // 524,317. Only the second call sees a value past the limit.
  const std::string start(rotate_after, 'a');
  write(log_file(), start);
  write(old_file(), "an older generation");
  init_with_fixed_clock();

  // At exactly 524,287 the line still goes to the current file.
  write_launcher_log("app", "first");
  const std::string first = "2026 14:03:07.123 [app] first\n";
  EXPECT_EQ(fs::file_size(log_file()), rotate_after + first.size());
  EXPECT_EQ(read(old_file()), "an older generation");

  // Past it, the next call renames, replacing the older generation, and starts anew.
  write_launcher_log("app", "second");
  // The line that crossed the limit belongs to the old generation, and the line whose call rotated
  // opens the new file.
  EXPECT_EQ(read(old_file()), start + first);
  EXPECT_EQ(read(log_file()), "2026 14:03:07.123 [app] second\n");
}

TEST_F(LauncherLogTest, AFileAlreadyTooLargeAtStartIsRotatedBeforeTheFirstLine) {
  // The sizes are the smallest that rotates and one well past it. Each round resets the log and
  // removes both generations, so that the second size is not judged by files of the first.
  for (std::uint64_t size : {rotate_after + 1, std::uint64_t{600'000}}) {
    SCOPED_TRACE(size);
    reset_launcher_log_for_testing();
    fs::remove_all(logs());
    write(log_file(), std::string(size, 'b'));
    init_with_fixed_clock();
    write_launcher_log("app", "run starts");
    EXPECT_EQ(fs::file_size(old_file()), size);
    EXPECT_EQ(read(log_file()), "2026 14:03:07.123 [app] run starts\n");
  }
}

TEST_F(LauncherLogTest, ARenameFailureKeepsTheFileAndResetsTheCounter) {
  write(log_file(), std::string(rotate_after + 1, 'c'));
  // A file cannot be renamed over a directory, so this makes the rotation fail while the log file
  // itself stays writable.
  fs::create_directories(old_file());
  write(old_file() / "inside", "x");  // a folder in the way, not empty
  init_with_fixed_clock();

  write_launcher_log("app", "after failed rename");
  // This line is 44 bytes long. It is appended to the oversized file after the failed rename, so
  // no text is lost, and it is the first thing counted from 0.
  const std::string line = "2026 14:03:07.123 [app] after failed rename\n";
  EXPECT_TRUE(fs::is_directory(old_file()));
  EXPECT_EQ(fs::file_size(log_file()), rotate_after + 1 + line.size());

  // The counter restarted from 0, so even with the way clear there is no new try until
  // another 524,288 bytes have been counted.
  fs::remove_all(old_file());
  write_launcher_log("app", "after failed rename");
  EXPECT_FALSE(fs::exists(old_file()));
  // The counter is 2 × line now; a filler line takes it to exactly 524,287.
  const std::string prefix = "2026 14:03:07.123 [app] ";
  std::string filler(rotate_after - 2 * line.size() - prefix.size() - 1, 'f');
  write_launcher_log("app", filler);
  write_launcher_log("app", "still here");
  EXPECT_FALSE(fs::exists(old_file())) << "a counter of 524,287 does not rotate";
  // Taken after "still here" pushed the counter past the limit and before the call that rotates,
  // so the old file must hold everything written so far, including the part from before the failed
  // rename.
  std::uint64_t before = fs::file_size(log_file());
  write_launcher_log("app", "rotated");
  EXPECT_EQ(fs::file_size(old_file()), before);
  EXPECT_EQ(read(log_file()), "2026 14:03:07.123 [app] rotated\n");
}

TEST_F(LauncherLogTest, AnUnopenableFileDropsTheLineAndKeepsTheCounter) {
  init_with_fixed_clock();
  // A directory cannot be opened for writing, so the next line has nowhere to go. It is made after
  // initialisation and removed before the second write, which then finds the path free and creates
  // the file.
  fs::create_directories(log_file());  // a folder where the file must go
  write_launcher_log("app", std::string(rotate_after + 10, 'd'));
  fs::remove_all(log_file());
  write_launcher_log("app", "next");
  EXPECT_FALSE(fs::exists(old_file())) << "the dropped line was not counted";
  EXPECT_EQ(read(log_file()), "2026 14:03:07.123 [app] next\n");
}

// ---------------------------------------------------------------------------------------
// The tail.

TEST_F(LauncherLogTest, TheTailTable) {
  // One character of two bytes in UTF-8, so that a window of 65,536 bytes can start in the middle
  // of it.
  const std::string e_acute = "\xC3\xA9";
  std::string cut;
  for (int i = 0; i < 32768; ++i) cut += e_acute;
  cut += "z";  // 65,537 bytes: the window starts inside the first character
  // The window begins with the second byte of the first character, which alone is invalid and
  // becomes the three-byte replacement character. The result is 3 + 65,534 + 1 = 65,538 bytes, so
  // a tail can be longer than its window.
  std::string cut_tail = "\xEF\xBF\xBD";
  for (int i = 0; i < 32767; ++i) cut_tail += e_acute;
  cut_tail += "z";

  // 9 bytes for the first line, 65,526 of 'x' and a line feed make 65,536, the largest file that
  // is returned whole with its first line.
  std::string exact = "line one\n" + std::string(65536 - 9 - 1, 'x') + "\n";
  // 65,537 bytes: the window is `exact`, and its first line goes although it is whole.
  std::string longer = "L" + exact;
  // Without a line feed there is no line start to cut at, so the last 65,536 bytes are kept even
  // though they begin within a line.
  std::string no_lf(70000, 'y');
  // The window starts at the last 'p'; the invalid byte lies after its first line feed.
  std::string invalid = std::string(5, 'p') + "\nok \xFF\n" + std::string(65535 - 6, 'q');

  struct Case {
    const char* name;
    std::string file;
    std::string tail;
  } cases[] = {
      {"empty", "", ""},
      {"short", "a\nb\n", "a\nb\n"},
      {"65,536 bytes: whole", exact, exact},
      {"65,537 bytes: from after the first line feed", longer, std::string(65536 - 10, 'x') + "\n"},
      {"no line feed in the window: all of it", no_lf, std::string(65536, 'y')},
      {"a character cut at the boundary", cut, cut_tail},
      {"invalid bytes after the first line feed", invalid,
       "ok \xEF\xBF\xBD\n" + std::string(65535 - 6, 'q')},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The log is reset for every row, so each file is met by a fresh initialisation.
    reset_launcher_log_for_testing();
    write(log_file(), c.file);
    init_launcher_log(data_dir());
    auto tail = launcher_log_tail();
    ASSERT_TRUE(tail.has_value());
    // The sizes are compared first, and the texts through EXPECT_TRUE, so that a failure does not
    // print two strings of 64 KB.
    EXPECT_EQ(tail->size(), c.tail.size());
    EXPECT_TRUE(*tail == c.tail);
  }
}

TEST_F(LauncherLogTest, InvalidUtf8InTheTailIsReplaced) {
  // The file is short, so its first line stays. 0xFF is never valid, 0xC3 lacks its second byte,
  // and 0xE2 0x82 is a three-byte character cut short. That last pair gives one replacement
  // character, not two.
  write(log_file(), "ok \xFF\xC3\n\xE2\x82");
  init_launcher_log(data_dir());
  EXPECT_EQ(launcher_log_tail(), "ok \xEF\xBF\xBD\xEF\xBF\xBD\n\xEF\xBF\xBD");
}

TEST_F(LauncherLogTest, TheTailIsNullWithoutAFile) {
  init_launcher_log(data_dir());
  EXPECT_EQ(launcher_log_tail(), std::nullopt);
  // On Linux a directory can be opened for reading and fails only at the read, so a failure at
  // either step has to give null.
  fs::create_directories(log_file());  // a folder cannot be read as the log
  EXPECT_EQ(launcher_log_tail(), std::nullopt);
}

// ---------------------------------------------------------------------------------------
// Threads.

TEST_F(LauncherLogTest, LinesFromSeveralThreadsNeverInterleave) {
  init_with_fixed_clock();
  constexpr int threads = 8;
  // 8 × 60 lines of about 1 KB stay below the rotation limit, so every line is in one file.
  constexpr int lines_each = 60;
  std::vector<std::thread> pool;
  for (int t = 0; t < threads; ++t) {
    // The thread's number is captured by value, since the loop changes it while earlier threads
    // are running. It sets both the tag and the letter of the message, which lets a mixed line be
    // recognised.
    pool.emplace_back([t] {
      for (int i = 0; i < lines_each; ++i)
        write_launcher_log("t" + std::to_string(t),
                           std::to_string(i) + ":" + std::string(1000, static_cast<char>('a' + t)));
    });
  }
  // All threads have ended before the file is read, so the count of 480 lines is final.
  for (auto& th : pool) th.join();

  auto lines = lines_of(read(log_file()));
  ASSERT_EQ(lines.size(), static_cast<std::size_t>(threads * lines_each));
  // The next number expected from each thread. Lines of different threads may come in any order,
  // but those of one thread must count up from 0.
  std::vector<int> next(threads, 0);
  const std::regex shape(R"(2026 14:03:07\.123 \[t([0-7])\] ([0-9]+):([a-h]{1000}))");
  for (const auto& line : lines) {
    std::smatch m;
    ASSERT_TRUE(std::regex_match(line, m, shape)) << line.substr(0, 80);
    int t = std::stoi(m[1]);
    EXPECT_EQ(m[3].str(), std::string(1000, static_cast<char>('a' + t)));
    // Each thread's own lines keep their order.
    EXPECT_EQ(std::stoi(m[2]), next[t]++);
  }
}

// ---------------------------------------------------------------------------------------
// The panic hook.

// The previous hook, recording what was handed on to it.
struct Handed {
  // Guards the messages, because the hook can run on a worker thread while the test waits.
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<std::string> messages;

  // The hook keeps a pointer to this object, which must outlive whatever holds the hook. The
  // message arrives as a view and is copied, so it can be read after the call.
  PanicHook hook() {
    return [this](std::string_view message, const base::SourceLocation&) {
      std::lock_guard lock(mutex);
      messages.emplace_back(message);
      changed.notify_all();
    };
  }
  // The limit of ten seconds turns a hook that is never called into a failed test instead of one
  // that hangs.
  bool wait_for(std::size_t n) {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, seconds(10), [&] { return messages.size() >= n; });
  }
};

TEST_F(LauncherLogTest, AThrowOnAWorkerWritesOnePanicLineThenRunsThePreviousHook) {
  init_with_fixed_clock();
  // Declared before the app, so it is destroyed after it and the app's hook never points at a dead
  // object.
  Handed handed;
  platform::App app("com.ubo.launcher.test");
  app.set_panic_hook(install_launcher_log_panic_hook(handed.hook()));

  app.spawn([] { throw std::runtime_error("index out of range"); });
  // Waiting here before the second throw fixes the order of the two lines. The log line is written
  // before the previous hook runs, so once the message has arrived its line is in the file.
  ASSERT_TRUE(handed.wait_for(1));
  // A thrown int has no message to take, so the hook receives "unknown panic".
  app.spawn([] { throw 42; });
  ASSERT_TRUE(handed.wait_for(2));
  EXPECT_EQ(handed.messages, (std::vector<std::string>{"index out of range", "unknown panic"}));

  auto lines = lines_of(read(log_file()));
  ASSERT_EQ(lines.size(), 2u);
  // No throw site is recorded: the place is the catch in the worker's wrapper.
  const std::regex at_catch(
      R"(2026 14:03:07\.123 \[PANIC\] (.*) at src/platform/framework/app\.cpp:[0-9]+)");
  std::smatch m;
  ASSERT_TRUE(std::regex_match(lines[0], m, at_catch)) << lines[0];
  EXPECT_EQ(m[1], "index out of range");
  ASSERT_TRUE(std::regex_match(lines[1], m, at_catch)) << lines[1];
  EXPECT_EQ(m[1], "unknown panic");
}

TEST_F(LauncherLogTest, AThrowInACommandBodyIsLoggedWithItsOwnMessage) {
  init_with_fixed_clock();
  Handed handed;
  platform::App app("com.ubo.launcher.test");
  app.set_panic_hook(install_launcher_log_panic_hook(handed.hook()));
  commands::CommandTable table;
  // The row's body throws instead of returning a failed Status, which takes it through the
  // dispatcher's own catch.
  table.sync("sync_boom", []() -> Status { throw std::logic_error("boom"); });

  std::mutex mutex;
  std::vector<platform::Reply> replies;
  platform::CommandCall call;
  call.name = "sync_boom";
  call.payload = platform::Payload::of_json(json::Value(json::Object{}));
  call.reply = platform::ReplyChannel([&](platform::Reply r) {
    std::lock_guard lock(mutex);
    replies.push_back(std::move(r));
  });
  // Dispatch returns true although the body threw: the failure is told through the reply. The
  // command is synchronous, so the reply has already arrived when its count is checked on the next
  // line.
  ASSERT_TRUE(table.dispatch(app, call));
  ASSERT_EQ(replies.size(), 1u);
  EXPECT_EQ(replies[0].kind, platform::Reply::Kind::error);
  // The caller's text names the command, while the log line below holds only the exception's own
  // message.
  EXPECT_EQ(replies[0].text, "command sync_boom panicked: boom");

  auto lines = lines_of(read(log_file()));
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(std::regex_match(
      lines[0],
      std::regex(R"(2026 14:03:07\.123 \[PANIC\] boom at src/commands/dispatcher\.h:[0-9]+)")))
      << lines[0];
}

TEST_F(LauncherLogTest, APanicBeforeInitialisationIsOnlyHandedOn) {
  Handed handed;
  // The hook is called directly, without an app, while the log is still off. The message must
  // still reach the previous hook, and no file or folder may appear.
  PanicHook hook = install_launcher_log_panic_hook(handed.hook());
  hook("early", base::SourceLocation::current());
  EXPECT_EQ(handed.messages, std::vector<std::string>{"early"});
  EXPECT_TRUE(fs::is_empty(root_));
}

TEST_F(LauncherLogTest, TheDefaultPreviousHookPrintsToStandardError) {
  init_with_fixed_clock();
  PanicHook hook = install_launcher_log_panic_hook();
  ::testing::internal::CaptureStderr();
  // The hook call must stay on the line directly below this one, because the expected place is
  // worked out as this line plus one.
  const unsigned line = base::SourceLocation::current().line() + 1;
  hook("oops", base::SourceLocation::current());
  std::string err = ::testing::internal::GetCapturedStderr();
  const std::string where = "tests/base/log_test.cpp:" + std::to_string(line);
  EXPECT_EQ(err, "[panic] oops at " + where + "\n");
  EXPECT_EQ(read(log_file()), "2026 14:03:07.123 [PANIC] oops at " + where + "\n");
}

// A thread outside the framework's pools ends the process through std::terminate: the
// terminate handler logs the line first, then the previous handler reports and aborts.
TEST_F(LauncherLogTest, AnExceptionEndingAThreadIsLoggedByTheTerminateHandler) {
  // The fast style forks the child from this point, so it shares the log already initialised and
  // the same folder. A child that ran the test again from its start would have another process id
  // and so another folder.
  GTEST_FLAG_SET(death_test_style, "fast");
  init_with_fixed_clock();
  EXPECT_DEATH(
      {
        install_launcher_log_panic_hook();
        std::thread([] { throw std::runtime_error("thread gave up"); }).join();
      },
      "terminate called after throwing an instance of 'std::runtime_error'");
  // The child wrote this file before it died, and it ended without running TearDown, so the parent
  // can still read it.
  auto lines = lines_of(read(log_file()));
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(std::regex_match(
      lines[0],
      std::regex(R"(2026 14:03:07\.123 \[PANIC\] thread gave up at src/base/log\.cpp:[0-9]+)")))
      << lines[0];
}

// ---------------------------------------------------------------------------------------
// The command.

TEST_F(LauncherLogTest, TheTailCommandAnswersAStringOrNull) {
  platform::App app("com.ubo.launcher.test");
  commands::CommandTable table;
  commands::add_log_rows(table);
  const commands::CommandRow* row = table.find("launcher_log_tail");
  ASSERT_NE(row, nullptr);
  EXPECT_EQ(row->exec, commands::Exec::sync);
  EXPECT_TRUE(row->params.empty());

  // Makes one call and returns its reply. The replies are a local captured by reference, which
  // works because a synchronous command answers before dispatch returns.
  auto call = [&] {
    std::vector<platform::Reply> replies;
    platform::CommandCall c;
    c.name = "launcher_log_tail";
    c.payload = platform::Payload::of_json(json::Value(json::Object{}));
    c.reply = platform::ReplyChannel([&](platform::Reply r) { replies.push_back(std::move(r)); });
    EXPECT_TRUE(table.dispatch(app, c));
    EXPECT_EQ(replies.size(), 1u);
    // The check above does not stop the lambda, so a missing reply gets a substitute instead of an
    // index into an empty vector.
    return replies.empty() ? platform::Reply{platform::Reply::Kind::error, "<none>"} : replies[0];
  };

  // An uninitialised log is answered as JSON null, not as an error, and so is an initialised log
  // that has no file yet.
  platform::Reply before = call();
  EXPECT_EQ(before.kind, platform::Reply::Kind::json);
  EXPECT_EQ(before.text, "null");

  init_with_fixed_clock();
  platform::Reply missing = call();
  EXPECT_EQ(missing.text, "null");

  // The quotes and the line feed must come back escaped, as the reply's text is a JSON string and
  // not the raw tail.
  write_launcher_log("app", "say \"hi\"");
  platform::Reply text = call();
  EXPECT_EQ(text.kind, platform::Reply::Kind::json);
  EXPECT_EQ(text.text, R"("2026 14:03:07.123 [app] say \"hi\"\n")");
}

}  // namespace
}  // namespace ubo::base
