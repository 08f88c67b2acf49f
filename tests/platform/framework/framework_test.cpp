#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <tuple>
#include <vector>

#include "base/json.h"
#include "platform/framework/app_builder.h"
#include "platform/framework/event_loop.h"
#include "platform/framework/page_bridge.h"
#include "platform/framework/plugins/dialog.h"
#include "platform/framework/plugins/window_state.h"

namespace ubo::platform {
namespace {

namespace fs = std::filesystem;

// Tasks that wait a long time (a child's output monitor waits for the child) must not keep
// the next task of the blocking pool waiting: the pool grows while all its threads are busy.
TEST(ThreadPoolTest, GrowsWhileEveryThreadIsBusy) {
  constexpr int tasks = 12;
  std::mutex m;
  std::condition_variable changed;
  int started = 0, finished = 0;
  bool release = false;
  {
    ThreadPool pool(4, 64);
    for (int i = 0; i < tasks; ++i)
      pool.spawn([&] {
        std::unique_lock lock(m);
        ++started;
        changed.notify_all();
        changed.wait(lock, [&] { return release; });
        ++finished;
      });
    std::unique_lock lock(m);
    // The deadline only keeps a failing run from hanging: the tasks are released either way.
    bool all_started =
        changed.wait_for(lock, std::chrono::seconds(60), [&] { return started == tasks; });
    EXPECT_TRUE(all_started) << started << " of " << tasks << " tasks started";
    release = true;
    changed.notify_all();
  }
  EXPECT_EQ(finished, tasks);
}

// A pool starts a thread when a task finds none idle, not all its threads at the first
// task: while one task and then two hold the pool's threads, the pool has one and then two.
TEST(ThreadPoolTest, StartsAThreadOnlyForATaskThatFindsNoneIdle) {
  std::mutex m;
  std::condition_variable changed;
  int started = 0;
  bool release = false;
  auto task = [&] {
    std::unique_lock lock(m);
    ++started;
    changed.notify_all();
    changed.wait(lock, [&] { return release; });
  };
  std::size_t with_one = 0, with_two = 0;
  {
    ThreadPool pool(4);
    EXPECT_EQ(pool.started_threads(), 0u);
    pool.spawn(task);
    {
      std::unique_lock lock(m);
      changed.wait(lock, [&] { return started == 1; });
    }
    with_one = pool.started_threads();
    pool.spawn(task);
    {
      std::unique_lock lock(m);
      changed.wait(lock, [&] { return started == 2; });
    }
    with_two = pool.started_threads();
    {
      std::lock_guard lock(m);
      release = true;
    }
    changed.notify_all();
  }
  EXPECT_EQ(with_one, 1u);
  EXPECT_EQ(with_two, 2u);
}

// A pool without room to grow runs its tasks one after another on its own threads.
TEST(ThreadPoolTest, AFixedPoolRunsEveryTaskInOrder) {
  std::vector<int> order;
  {
    ThreadPool pool(1);
    for (int i = 0; i < 5; ++i) pool.spawn([&order, i] { order.push_back(i); });
  }
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4}));
}

// The later items are posted first, with times 300 ms apart: they run in the order of their
// times, not of their posting.
TEST(MainLoopTest, ItemsPostedForLaterJoinTheQueueInTheOrderOfTheirTimes) {
  MainLoop loop;
  std::vector<std::string> order;
  loop.post_after(std::chrono::hours(1), [&] { order.push_back("after the end"); });
  loop.post_after(std::chrono::milliseconds(300), [&] {
    order.push_back("later");
    loop.stop(5);
  });
  loop.post_after(std::chrono::milliseconds(1), [&] { order.push_back("soon"); });
  loop.post([&] { order.push_back("now"); });
  EXPECT_EQ(loop.run(), 5);
  EXPECT_EQ(order, (std::vector<std::string>{"now", "soon", "later"}));
}

TEST(ReplyChannelTest, ThenRunsOnceAfterTheReplyOrWhenTheChannelGoesUnanswered) {
  std::vector<std::string> seen;
  {
    ReplyChannel channel = ReplyChannel([&](Reply r) {
                             seen.push_back("reply " + r.text);
                           }).then([&] { seen.push_back("done"); });
    ReplyChannel copy = channel;
    copy.resolve_json("1");
    channel.resolve_json("2");
  }
  seen.push_back("|");
  {
    ReplyChannel channel = ReplyChannel([&](Reply r) {
                             seen.push_back("reply " + r.text);
                           }).then([&] { seen.push_back("done"); });
    ReplyChannel copy = channel;
  }
  EXPECT_EQ(seen, (std::vector<std::string>{"reply 1", "done", "|", "done"}));
}

struct First {
  int value = 1;
};
struct Second {};

// Sets environment variables for one test and puts them back afterwards.
class Env {
 public:
  void set(const char* name, const char* value) {
    const char* old = std::getenv(name);
    saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
    if (value)
      ::setenv(name, value, 1);
    else
      ::unsetenv(name);
  }
  ~Env() {
    for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
      if (it->second)
        ::setenv(it->first.c_str(), it->second->c_str(), 1);
      else
        ::unsetenv(it->first.c_str());
    }
  }

 private:
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

// Work put off until the first answer runs once that has gone out, each piece once, on a
// worker; work put off after it runs at once.
TEST(FirstReplyTest, WorkWaitsForTheFirstAnswerAndRunsOnce) {
  App app("com.ubo.launcher");
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<std::string> ran;
  auto work = [&](std::string name) {
    return [&, name] {
      std::lock_guard lock(mutex);
      ran.push_back(name + (app.on_main_thread() ? " on main" : " on a worker"));
      changed.notify_all();
    };
  };
  auto wait_for = [&](std::size_t count) {
    std::unique_lock lock(mutex);
    // The bound only keeps work that never runs from hanging the test.
    return changed.wait_for(lock, std::chrono::seconds(20), [&] { return ran.size() >= count; });
  };
  app.after_first_reply(work("a"));
  app.after_first_reply(work("b"));
  {
    std::lock_guard lock(mutex);
    EXPECT_TRUE(ran.empty());
  }
  app.reply_sent();
  ASSERT_TRUE(wait_for(2));
  app.reply_sent();
  app.after_first_reply(work("c"));
  ASSERT_TRUE(wait_for(3));
  std::lock_guard lock(mutex);
  std::sort(ran.begin(), ran.begin() + 2);
  EXPECT_EQ(ran, (std::vector<std::string>{"a on a worker", "b on a worker", "c on a worker"}));
}

// The bridge reports an answer once it is written out: work put off until then sees it in
// the output.
TEST(FirstReplyTest, TheBridgeReportsAnAnswerOnceItIsWritten) {
  App app("com.ubo.launcher");
  std::FILE* in = std::tmpfile();
  std::FILE* out = std::tmpfile();
  ASSERT_TRUE(in && out);
  std::fputs("{\"id\":7,\"do\":\"windows\"}\n", in);
  std::rewind(in);
  std::mutex mutex;
  std::condition_variable changed;
  std::optional<std::string> seen;
  app.after_first_reply([&] {
    std::string text;
    std::FILE* again = std::fopen(("/proc/self/fd/" + std::to_string(::fileno(out))).c_str(), "rb");
    if (again) {
      char buf[256];
      std::size_t n;
      while ((n = std::fread(buf, 1, sizeof buf, again)) > 0) text.append(buf, n);
      std::fclose(again);
    }
    std::lock_guard lock(mutex);
    seen = text;
    changed.notify_all();
  });
  {
    PageBridge bridge(app, in, out);
    bridge.start();
    app.run();
  }
  {
    std::unique_lock lock(mutex);
    // The bound only keeps work that never runs from hanging the test.
    ASSERT_TRUE(changed.wait_for(lock, std::chrono::seconds(20), [&] { return seen.has_value(); }));
    EXPECT_TRUE(seen->starts_with("{\"id\":7,\"ok\":true,\"value\":[]}\n")) << *seen;
  }
  std::fclose(in);
  std::fclose(out);
}

// What a read descriptor of a pipe holds, unread.
int unread(int fd) {
  int n = 0;
  return ::ioctl(fd, FIONREAD, &n) == 0 ? n : -1;
}

// What a pipe gives until `total` bytes are read or it ends.
std::string read_bytes(int fd, std::size_t total) {
  std::string got;
  char buf[1 << 16];
  while (got.size() < total) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) break;
    got.append(buf, static_cast<std::size_t>(n));
  }
  return got;
}

// Everything a temporary file holds.
std::string contents(std::FILE* f) {
  std::fflush(f);
  std::rewind(f);
  std::string text;
  char buf[4096];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) text.append(buf, n);
  return text;
}

// Ends a run that did not end by itself, so that a fault fails the test instead of holding it.
struct RunGuard {
  explicit RunGuard(App& app) : app(app) {
    guard = std::thread([this] {
      std::unique_lock lock(mutex);
      if (!ended.wait_for(lock, std::chrono::seconds(20), [this] { return done; }))
        this->app.post([this] { this->app.request_exit(99); });
    });
  }
  ~RunGuard() {
    {
      std::lock_guard lock(mutex);
      done = true;
    }
    ended.notify_all();
    guard.join();
  }
  App& app;
  std::mutex mutex;
  std::condition_variable ended;
  bool done = false;
  std::thread guard;
};

// The input is read from when it is made, before any bridge: once a bridge starts, the lines
// read before are handled first and in order, and so is the end of the input.
TEST(PageBridgeInputTest, WhatIsReadBeforeTheBridgeStartsIsTakenInOrderOnceItStarts) {
  for (const int count : {0, 1, 300}) {
    SCOPED_TRACE(count);
    App app("com.ubo.launcher");
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    std::string lines, expected;
    for (int i = 1; i <= count; ++i) {
      lines += "{\"id\":" + std::to_string(i) + ",\"do\":\"windows\"}\n";
      expected += "{\"id\":" + std::to_string(i) + ",\"ok\":true,\"value\":[]}\n";
    }
    ASSERT_EQ(::write(fds[1], lines.data(), lines.size()), static_cast<ssize_t>(lines.size()));
    ::close(fds[1]);
    std::FILE* in = ::fdopen(fds[0], "r");
    std::FILE* out = std::tmpfile();
    ASSERT_TRUE(in && out);
    auto input = std::make_shared<PageInput>(in);
    for (int i = 0; i < 2000 && unread(fds[0]) > 0; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_EQ(unread(fds[0]), 0) << "the reader takes the input before any bridge starts";
    int code = -1;
    {
      PageBridge bridge(app, input, out);
      bridge.start();
      RunGuard guard(app);
      code = app.run();
    }
    EXPECT_EQ(code, 0) << "the end of the input asks for the exit";
    EXPECT_EQ(contents(out), expected);
    std::fclose(out);
  }
}

// A bridge's output into a pipe that the test reads, and its input from an empty file.
class PageBridgeOutputTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(::pipe(fds), 0);
    in = std::tmpfile();
    out = ::fdopen(fds[1], "w");
    ASSERT_TRUE(in && out);
    capacity = ::fcntl(fds[0], F_GETPIPE_SZ);
    ASSERT_GT(capacity, 0);
  }
  void TearDown() override {
    if (out) std::fclose(out);
    ::close(fds[0]);
    if (in) std::fclose(in);
  }

  App app{"com.ubo.launcher"};
  int fds[2] = {-1, -1};
  std::FILE* in = nullptr;
  std::FILE* out = nullptr;
  int capacity = 0;
};

// A line that the output has room for is written by the thread that puts it, in its place
// after what was put before; when the output has no room, the line is left to the writer
// and the thread goes on.
TEST_F(PageBridgeOutputTest, ALineIsWrittenAtOnceOnlyWhenTheOutputHasRoomForIt) {
  {
    PageBridge bridge(app, in, out);
    bridge.write_line("{\"a\":1}");
    EXPECT_EQ(unread(fds[0]), 8) << "written before write_line returned";
    // Fill the pipe from outside: nothing fits any more.
    const std::string filler(static_cast<std::size_t>(capacity - 8), 'f');
    ASSERT_EQ(::write(fds[1], filler.data(), filler.size()), static_cast<ssize_t>(filler.size()));
    ASSERT_EQ(unread(fds[0]), capacity);
    std::atomic<bool> put{false};
    std::thread putter([&] {
      bridge.write_line("{\"b\":2}");
      put = true;
    });
    for (int i = 0; i < 500 && !put; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_TRUE(put) << "a put waits for an output without room";
    const std::string got = read_bytes(fds[0], static_cast<std::size_t>(capacity) + 8);
    putter.join();
    EXPECT_EQ(got, "{\"a\":1}\n" + filler + "{\"b\":2}\n");
  }
}

// A writer held up by an output that nobody reads holds no lock of the output's stream: a
// flush of the stream, as the end of a process may do for every stream, still returns.
TEST_F(PageBridgeOutputTest, AWriteHeldUpByTheOutputHoldsNoLockOfItsStream) {
  const std::string line(std::size_t{1} << 20, 'x');
  auto waiting = [&] { return unread(fds[0]); };
  {
    PageBridge bridge(app, in, out);
    bridge.write_line(line);
    // Once the pipe is full, the writer is blocked in its write of the line.
    for (int i = 0; i < 2000 && waiting() < capacity; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(waiting(), capacity);
    std::atomic<bool> flushed{false};
    std::thread flusher([&] {
      std::fflush(out);
      flushed = true;
    });
    for (int i = 0; i < 500 && !flushed; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_TRUE(flushed) << "the flush waits for the blocked writer";
    // Reading the whole line lets the writer, and a flush that waited for it, end.
    const std::string got = read_bytes(fds[0], line.size() + 1);
    flusher.join();
    EXPECT_EQ(got, line + "\n");
  }
}

// A lossy event of a flood, padded to about 1 KB.
std::string lossy_payload(int n) {
  return "{\"n\":" + std::to_string(n) + ",\"pad\":\"" + std::string(1000, 'p') + "\"}";
}

// The notice of a test's lossy events: {"missed":COUNT}.
std::string missed_notice(std::uint64_t missed) {
  return "{\"missed\":" + std::to_string(missed) + "}";
}

// A line of JSON that fills an empty pipe of `capacity` bytes, so that nothing more goes in
// until the pages read.
std::string filling_line(int capacity) {
  const std::string head = "{\"filler\":\"", tail = "\"}\n";
  return head + std::string(static_cast<std::size_t>(capacity) - head.size() - tail.size(), 'f') +
         tail;
}

// Reads the pipe into `text` until it holds `wanted`; false when the pipe ends or stays silent
// for 20 s (a bridge that never writes it fails the test rather than holding it).
bool read_until(int fd, std::string& text, std::string_view wanted) {
  char buf[1 << 16];
  while (text.find(wanted) == std::string::npos) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 20000) <= 0) return false;
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) return false;
    text.append(buf, static_cast<std::size_t>(n));
  }
  return true;
}

// What the pages got of a flood of lossy "log" events, and the other lines.
struct Got {
  int lossy = 0, notices = 0, lossy_after_notice = 0;
  std::uint64_t missed = 0;
  bool in_order = true;
  std::vector<std::string> other, replies;
};

Got got_from(const std::string& text) {
  Got got;
  int last_n = -1;
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    auto v = json::parse(line);
    EXPECT_TRUE(v) << line;
    if (!v) continue;
    if (line.starts_with(R"({"event":"log","target":"*","payload":{"missed":)")) {
      ++got.notices;
      got.missed += v->find("payload")->find("missed")->as_unsigned();
    } else if (line.starts_with(R"({"event":"log",)")) {
      ++got.lossy;
      if (got.notices > 0) ++got.lossy_after_notice;
      const int n = static_cast<int>(v->find("payload")->find("n")->as_unsigned());
      got.in_order = got.in_order && n > last_n;
      last_n = n;
    } else if (line.starts_with(R"({"event":"other",)")) {
      got.other.push_back(line);
    } else if (line.starts_with(R"({"id":)")) {
      got.replies.push_back(line);
    }
  }
  return got;
}

// Pages that read nothing while a log floods: a lossy event past its bound is counted, not
// kept, and never holds up the thread that emits it; every reply and every other event is
// kept; once the pages read again, one event says how many they missed, after every lossy
// event they got, without waiting for anything more to happen.
TEST_F(PageBridgeOutputTest, LossyEventsPastTheirBoundAreCountedAndToldWhileTheRestIsKept) {
  constexpr int floods = 3000, others = 30, calls = 30;
  int input[2];
  ASSERT_EQ(::pipe(input), 0);
  std::FILE* input_stream = ::fdopen(input[0], "r");
  ASSERT_TRUE(input_stream);
  app.set_exit_grace(std::chrono::seconds(1));
  // Nothing goes into the pipe until the pages read.
  const std::string filler = filling_line(capacity);
  ASSERT_EQ(::write(fds[1], filler.data(), filler.size()), static_cast<ssize_t>(filler.size()));
  std::string text;
  int code = -1;
  {
    PageBridge bridge(app, input_stream, out);
    bridge.start();
    std::thread pages([&] {
      // Calls that are answered while the pages read nothing.
      std::string calls_text;
      for (int id = 1; id <= calls; ++id)
        calls_text += "{\"id\":" + std::to_string(id) + ",\"do\":\"windows\"}\n";
      EXPECT_EQ(::write(input[1], calls_text.data(), calls_text.size()),
                static_cast<ssize_t>(calls_text.size()));
      for (int i = 0; i < floods; ++i) {
        (void)app.emit_lossy_json("log", lossy_payload(i), missed_notice);
        if (i % (floods / others) == 0)
          (void)app.emit_json("other", "{\"n\":" + std::to_string(i / (floods / others)) + "}");
      }
      // Only now do the pages read: the notice comes while they do, before any end.
      EXPECT_TRUE(read_until(fds[0], text, "{\"missed\":"));
      // The end of the input asks for the exit once the calls are answered.
      ::close(input[1]);
      EXPECT_TRUE(read_until(fds[0], text, "{\"exit\":0}\n"));
    });
    RunGuard guard(app);
    code = app.run();
    bridge.finish(code);
    pages.join();
  }
  std::fclose(input_stream);
  EXPECT_EQ(code, 0);

  const Got got = got_from(text);
  std::vector<std::string> expected_other, expected_replies;
  for (int i = 0; i < others; ++i)
    expected_other.push_back(R"({"event":"other","target":"*","payload":{"n":)" +
                             std::to_string(i) + "}}");
  for (int id = 1; id <= calls; ++id)
    expected_replies.push_back("{\"id\":" + std::to_string(id) + ",\"ok\":true,\"value\":[]}");
  EXPECT_EQ(got.other, expected_other);
  EXPECT_EQ(got.replies, expected_replies);
  EXPECT_EQ(got.notices, 1);
  EXPECT_EQ(got.lossy_after_notice, 0);
  EXPECT_TRUE(got.in_order);
  EXPECT_EQ(static_cast<std::uint64_t>(got.lossy) + got.missed, static_cast<std::uint64_t>(floods));
  // What waited was the bound's worth, the other lines that waited with them counted in it.
  EXPECT_GE(got.lossy, static_cast<int>(PageBridge::max_waiting_lossy_lines) - others - calls);
  EXPECT_LE(static_cast<std::size_t>(got.lossy), PageBridge::max_waiting_lossy_lines);
  EXPECT_TRUE(text.starts_with(filler));
  EXPECT_TRUE(text.ends_with("{\"exit\":0}\n"));
}

// Pages that read again only after the exit has been asked for still hear what they missed,
// before the last line: the exit line never goes out ahead of the count.
TEST_F(PageBridgeOutputTest, WhatThePagesMissedIsToldBeforeTheLastLine) {
  constexpr int floods = 2000;
  // Once the output has not moved for this long at the exit, finish() gives up waiting for it.
  app.set_exit_grace(std::chrono::milliseconds(100));
  const std::string filler = filling_line(capacity);
  ASSERT_EQ(::write(fds[1], filler.data(), filler.size()), static_cast<ssize_t>(filler.size()));
  std::string text;
  {
    PageBridge bridge(app, in, out);
    for (int i = 0; i < floods; ++i)
      (void)app.emit_lossy_json("log", lossy_payload(i), missed_notice);
    // The exit line is in before the pages read a byte.
    bridge.finish(0);
    EXPECT_TRUE(read_until(fds[0], text, "{\"exit\":0}\n"));
  }
  const Got got = got_from(text);
  EXPECT_EQ(got.notices, 1);
  EXPECT_EQ(got.lossy_after_notice, 0);
  EXPECT_EQ(static_cast<std::size_t>(got.lossy), PageBridge::max_waiting_lossy_lines);
  EXPECT_EQ(static_cast<std::uint64_t>(got.lossy) + got.missed, static_cast<std::uint64_t>(floods));
  EXPECT_TRUE(text.ends_with("{\"missed\":" + std::to_string(got.missed) + "}}\n{\"exit\":0}\n"))
      << text.substr(text.size() - 100);
}

class FrameworkTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() /
           ("ubo-framework-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    env_.set("APPDATA", dir_.c_str());
  }
  void TearDown() override { fs::remove_all(dir_); }

  fs::path dir_;
  Env env_;
};

TEST_F(FrameworkTest, StateIsRegisteredOnceAndTheSecondRegistrationFailsTheBuild) {
  AppBuilder ok;
  ok.manage(std::make_unique<First>()).manage(std::make_unique<Second>());
  auto built = ok.build("com.test.app", {});
  ASSERT_TRUE(built) << built.error();
  App& app = *built->app;
  ASSERT_NE(app.try_state<First>(), nullptr);
  EXPECT_EQ(app.try_state<First>(), app.try_state<First>());
  // At run time a second object of a registered type is refused and the first is kept.
  auto again = std::make_unique<First>();
  again->value = 2;
  EXPECT_EQ(
      app.manage(std::move(again)).error(),
      "state for type 'ubo::platform::(anonymous namespace)::First' is already being managed");
  EXPECT_EQ(app.state<First>().value, 1);

  AppBuilder twice;
  twice.manage(std::make_unique<First>())
      .manage(std::make_unique<Second>())
      .manage(std::make_unique<First>());
  auto failed = twice.build("com.test.app", {});
  ASSERT_FALSE(failed);
  EXPECT_EQ(
      failed.error(),
      "state for type 'ubo::platform::(anonymous namespace)::First' is already being managed");
}

TEST_F(FrameworkTest, AppDataFolderFollowsTheEnvironmentAndIsUnknownWithoutOne) {
  PathResolver paths("com.ubo.launcher");
  struct Case {
    const char *appdata, *xdg, *home;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"/a", "/x", "/h", "/a/com.ubo.launcher"},
      {nullptr, "/x", "/h", "/x/com.ubo.launcher"},
      {nullptr, nullptr, "/h", "/h/.local/share/com.ubo.launcher"},
      {"", "", "/h", "/h/.local/share/com.ubo.launcher"},
      {nullptr, nullptr, nullptr, "unknown path"},
  };
  for (const auto& c : cases) {
    Env env;
    env.set("APPDATA", c.appdata);
    env.set("XDG_DATA_HOME", c.xdg);
    env.set("HOME", c.home);
    auto dir = paths.app_data_dir();
    EXPECT_EQ(dir ? dir->string() : dir.error(), c.expected);
  }
  Env env;
  env.set("UBO_RESOURCE_DIR", "/opt/ubo");
  EXPECT_EQ(paths.resource_dir()->string(), "/opt/ubo");
}

TEST_F(FrameworkTest, PluginCallsReachTheirPluginOrAreRefused) {
  AppBuilder builder;
  builder.plugin(make_dialog_plugin());
  bool handled_own = false;
  builder.invoke_handler([&](App&, CommandCall& call) {
    if (call.name != "own_command") return false;
    handled_own = true;
    call.reply.resolve_null();
    return true;
  });
  auto built = builder.build("com.test.app", {});
  ASSERT_TRUE(built);
  struct Case {
    std::string name, reply;
  };
  const std::vector<Case> cases = {
      {"plugin:dialog|message", "json:\"Ok\""},
      {"plugin:dialog|nothing", "error:Command nothing not found"},
      {"plugin:nowhere|message", "error:plugin nowhere not found"},
      {"own_command", "json:null"},
      {"other_command", "error:Command other_command not found"},
  };
  for (const auto& c : cases) {
    std::string got;
    CommandCall call;
    call.name = c.name;
    call.payload = Payload::of_json(json::Value(json::Object()));
    call.reply = ReplyChannel(
        [&](Reply r) { got = (r.kind == Reply::Kind::error ? "error:" : "json:") + r.text; });
    built->app->invoke(std::move(call));
    EXPECT_EQ(got, c.reply) << c.name;
  }
  EXPECT_TRUE(handled_own);
}

TEST_F(FrameworkTest, WindowsLoadTheirPagesAndQueueTheirEvents) {
  AppBuilder builder;
  std::vector<std::string> seen;
  builder.on_page_load([&](App&, const PageLoad& load) {
    seen.push_back(load.webview +
                   (load.kind == PageLoad::Kind::started ? " started " : " finished ") + load.url);
  });
  WindowSpec main;
  main.label = "main";
  main.width = 1280;
  main.height = 1000;
  main.center = true;
  auto built = builder.build("com.test.app", {main});
  ASSERT_TRUE(built);
  App& app = *built->app;
  WindowSpec phone;
  phone.label = "phone";
  phone.url = "phone.html";
  ASSERT_TRUE(app.build_window(phone));
  EXPECT_EQ(app.build_window(phone).error(), "a window with label `phone` already exists");
  EXPECT_TRUE(app.window("phone")->state().focused);
  EXPECT_FALSE(app.window("main")->state().focused);
  // Nothing is delivered inside the request that caused it: the loads wait for the loop.
  EXPECT_TRUE(seen.empty());
  app.post([&] { app.request_exit(7); });
  EXPECT_EQ(app.run(), 7);
  EXPECT_EQ(seen, (std::vector<std::string>{"main started http://ubo.localhost/index.html",
                                            "main finished http://ubo.localhost/index.html",
                                            "phone started http://ubo.localhost/phone.html",
                                            "phone finished http://ubo.localhost/phone.html"}));
}

TEST_F(FrameworkTest, WindowStateKeepsSizeAndPlaceButNeverTheDeniedWindowOrVisibility) {
  auto make = [&] {
    AppBuilder builder;
    builder.plugin(make_window_state_plugin({0x37, {"sims3-typing"}}));
    WindowSpec main;
    main.label = "main";
    auto built = builder.build("com.test.app", {main});
    EXPECT_TRUE(built);
    return std::move(built->app);
  };
  {
    auto app = make();
    WindowSpec typing;
    typing.label = "sims3-typing";
    ASSERT_TRUE(app->build_window(typing));
    ASSERT_TRUE(app->window("main")->set_size(1000, 700));
    ASSERT_TRUE(app->window("main")->set_position(40, 50));
    ASSERT_TRUE(app->window("main")->hide());
    ASSERT_TRUE(app->window("sims3-typing")->set_size(300, 40));
    ASSERT_TRUE(save_window_state(*app, 0x37));
  }
  auto text = [&] {
    std::ifstream in(dir_ / "com.test.app" / ".window-state.json");
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }();
  auto doc = json::parse(text);
  ASSERT_TRUE(doc) << text;
  EXPECT_EQ(doc->find("sims3-typing"), nullptr);
  const json::Value* main = doc->find("main");
  ASSERT_NE(main, nullptr);
  EXPECT_EQ(main->find("visible"), nullptr);
  EXPECT_EQ(*main->find("width"), json::Value(1000));
  EXPECT_EQ(*main->find("decorations"), json::Value(true));

  auto app = make();
  auto s = app->window("main")->state();
  EXPECT_EQ(std::make_tuple(s.x, s.y, s.width, s.height, s.visible),
            std::make_tuple(40, 50, 1000, 700, true));
}

// A save that would write the bytes the file holds already leaves the file itself in place
// when asked to keep it (its inode stays), and replaces it otherwise; a save of other bytes
// replaces it either way.
TEST_F(FrameworkTest, WindowStateKeepsAFileThatHoldsTheSameBytesOnlyWhenAsked) {
  AppBuilder builder;
  builder.plugin(make_window_state_plugin({0x3F, {}}));
  WindowSpec main;
  main.label = "main";
  auto built = builder.build("com.test.app", {main});
  ASSERT_TRUE(built);
  App& app = *built->app;
  const fs::path file = dir_ / "com.test.app" / ".window-state.json";
  auto inode = [&] {
    struct stat st {};
    EXPECT_EQ(::stat(file.c_str(), &st), 0);
    return st.st_ino;
  };
  auto bytes = [&] {
    std::ifstream in(file);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  };
  ASSERT_TRUE(save_window_state(app, 0x3F, UnchangedStateFile::kept));
  const std::string first = bytes();
  ASSERT_FALSE(first.empty());
  const auto written = inode();

  ASSERT_TRUE(save_window_state(app, 0x3F, UnchangedStateFile::kept));
  EXPECT_EQ(inode(), written);
  EXPECT_EQ(bytes(), first);

  ASSERT_TRUE(save_window_state(app, 0x3F, UnchangedStateFile::rewritten));
  const auto rewritten = inode();
  EXPECT_NE(rewritten, written);
  EXPECT_EQ(bytes(), first);

  ASSERT_TRUE(app.window("main")->set_size(900, 640));
  ASSERT_TRUE(save_window_state(app, 0x3F, UnchangedStateFile::kept));
  EXPECT_NE(inode(), rewritten);
  auto doc = json::parse(bytes());
  ASSERT_TRUE(doc);
  const json::Value* saved = doc->find("main");
  ASSERT_NE(saved, nullptr);
  EXPECT_EQ(*saved->find("width"), json::Value(900));
}

TEST_F(FrameworkTest, WindowStateRestoresTheKeptFlagsAsSavedButNeverForTheDeniedWindow) {
  struct Case {
    unsigned flags;
    std::string saved;  // one window's entry, for "main" and "sims3-typing" alike
    // maximized, decorations, fullscreen, visible of "main" after the restore
    std::tuple<bool, bool, bool, bool> main;
  };
  // Both windows are declared visible, decorated, neither maximized nor full screen.
  const std::vector<Case> cases = {
      {0x37,
       R"({"maximized":true,"decorations":false,"fullscreen":true,"visible":false})",
       {true, false, true, true}},
      {0x37,
       R"({"maximized":false,"decorations":true,"fullscreen":false})",
       {false, true, false, true}},
      {0x37, R"({"decorations":false})", {false, false, false, true}},
      {0x04,
       R"({"maximized":true,"decorations":false,"fullscreen":true})",
       {true, true, false, true}},
      {0x10,
       R"({"maximized":true,"decorations":false,"fullscreen":true})",
       {false, false, false, true}},
      {0x20,
       R"({"maximized":true,"decorations":false,"fullscreen":true})",
       {false, true, true, true}},
      {0x03,
       R"({"maximized":true,"decorations":false,"fullscreen":true})",
       {false, true, false, true}},
      {0x3F, R"({"maximized":true,"visible":false})", {true, true, false, false}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.flags << " " << c.saved);
    fs::create_directories(dir_ / "com.test.app");
    std::ofstream(dir_ / "com.test.app" / ".window-state.json")
        << R"({"main":)" << c.saved << R"(,"sims3-typing":)" << c.saved << "}";
    AppBuilder builder;
    builder.plugin(make_window_state_plugin({c.flags, {"sims3-typing"}}));
    WindowSpec main;
    main.label = "main";
    WindowSpec typing;
    typing.label = "sims3-typing";
    auto built = builder.build("com.test.app", {main, typing});
    ASSERT_TRUE(built) << built.error();
    auto s = built->app->window("main")->state();
    EXPECT_EQ(std::make_tuple(s.maximized, s.decorations, s.fullscreen, s.visible), c.main);
    auto t = built->app->window("sims3-typing")->state();
    EXPECT_EQ(std::make_tuple(t.maximized, t.decorations, t.fullscreen, t.visible),
              std::make_tuple(false, true, false, true));
  }
}

TEST_F(FrameworkTest, WindowsMaximizeAndKeepTheirDeclaredAbilities) {
  App app("com.test.app");
  WindowSpec spec;
  spec.label = "w";
  spec.resizable = false;
  spec.minimizable = false;
  spec.closable = false;
  spec.maximizable = false;
  auto built = app.build_window(spec);
  ASSERT_TRUE(built);
  Window& w = **built;
  auto s = w.state();
  EXPECT_EQ(std::make_tuple(s.resizable, s.minimizable, s.closable, s.maximizable, s.enabled),
            std::make_tuple(false, false, false, false, true));
  WindowSpec plain;
  plain.label = "plain";
  ASSERT_TRUE(app.build_window(plain));
  s = app.window("plain")->state();
  EXPECT_EQ(std::make_tuple(s.resizable, s.minimizable, s.closable, s.maximizable, s.enabled),
            std::make_tuple(true, true, true, true, true));

  // Maximizing keeps the normal place and size, which an unmaximized window returns to; a
  // minimized window that is maximized comes back.
  ASSERT_TRUE(w.set_size(500, 400));
  ASSERT_TRUE(w.minimize());
  ASSERT_TRUE(w.maximize());
  s = w.state();
  EXPECT_EQ(std::make_tuple(s.maximized, s.minimized, s.width, s.height),
            std::make_tuple(true, false, 500, 400));
  ASSERT_TRUE(w.maximize());
  EXPECT_TRUE(w.state().maximized);
  ASSERT_TRUE(w.unmaximize());
  EXPECT_FALSE(w.state().maximized);
  ASSERT_TRUE(w.toggle_maximize());
  EXPECT_TRUE(w.state().maximized);
  ASSERT_TRUE(w.toggle_maximize());
  EXPECT_FALSE(w.state().maximized);
  ASSERT_TRUE(w.set_decorations(false));
  ASSERT_TRUE(w.set_fullscreen(true));
  s = w.state();
  EXPECT_EQ(std::make_tuple(s.decorations, s.fullscreen), std::make_tuple(false, true));

  struct Fault {
    std::string op;
    std::function<Status()> call;
  };
  const std::vector<Fault> faults = {
      {"window.maximize", [&] { return w.maximize(); }},
      {"window.unmaximize", [&] { return w.unmaximize(); }},
      {"window.toggle_maximize", [&] { return w.toggle_maximize(); }},
      {"window.set_decorations", [&] { return w.set_decorations(true); }},
      {"window.set_fullscreen", [&] { return w.set_fullscreen(false); }},
  };
  for (const Fault& f : faults) {
    app.inject_fault(f.op, "refused");
    EXPECT_EQ(f.call().error(), "refused") << f.op;
  }
  s = w.state();
  EXPECT_EQ(std::make_tuple(s.maximized, s.decorations, s.fullscreen),
            std::make_tuple(false, false, true));
}

TEST_F(FrameworkTest, NewWindowsOpenCentredInThePrimaryWorkAreaAtItsScale) {
  App app("com.test.app");
  WindowSpec main;
  main.label = "main";
  main.width = 1280;
  main.height = 1000;
  main.center = true;
  ASSERT_TRUE(app.build_window(main));
  auto s = app.window("main")->state();
  EXPECT_EQ(std::make_tuple(s.x, s.y, s.width, s.height, s.scale_factor),
            std::make_tuple(320, 20, 1280, 1000, 1.0));

  // The primary monitor is the first one, wherever it lies.
  app.set_monitors({Monitor{"A", {{100, 50}, {1366, 768}}, {{100, 50}, {1366, 728}}, 1.5},
                    Monitor{"B", {{0, 0}, {100, 100}}, {{0, 0}, {100, 100}}, 1.0}});
  WindowSpec phone;
  phone.label = "phone";
  phone.width = 400;
  phone.height = 300;
  phone.min_width = 300;
  phone.min_height = 200;
  phone.center = true;
  ASSERT_TRUE(app.build_window(phone));
  Window& w = *app.window("phone");
  s = w.state();
  EXPECT_EQ(std::make_tuple(s.x, s.y, s.width, s.height, s.min_width, s.min_height),
            std::make_tuple(483, 189, 600, 450, 450, 300));
  ASSERT_TRUE(w.set_logical_size(410, 890));
  EXPECT_EQ(*w.inner_size(), (PhysicalSize{615, 1335}));
  EXPECT_EQ(*w.outer_size(), *w.inner_size());
  EXPECT_EQ(*w.outer_position(), (PhysicalPosition{483, 189}));
}

TEST_F(FrameworkTest, WindowsBelongToTheMonitorHoldingTheirCentre) {
  const std::vector<Monitor> two = {
      Monitor{"A", {{0, 0}, {1920, 1080}}, {{0, 0}, {1920, 1040}}, 1.0},
      Monitor{"B", {{1920, 0}, {1280, 1024}}, {{1920, 0}, {1280, 984}}, 1.5}};
  struct Case {
    std::vector<Monitor> monitors;
    int x, y, width, height;
    std::string monitor;  // "" for none
    double scale;
  };
  const std::vector<Case> cases = {
      {two, 100, 100, 800, 600, "A", 1.0},   {two, 1800, 100, 400, 300, "B", 1.5},
      {two, 1500, 100, 838, 300, "A", 1.0},   // centre at 1919
      {two, 1520, 100, 800, 300, "B", 1.5},   // centre on B's left edge
      {two, 1900, 1100, 100, 100, "A", 1.0},  // below both: the primary
      {two, -3000, 0, 100, 100, "A", 1.0},   {{}, 100, 100, 800, 600, "", 1.0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.x << "," << c.y << " " << c.width << "x" << c.height);
    App app("com.test.app");
    app.set_monitors(c.monitors);
    WindowSpec spec;
    spec.label = "w";
    auto built = app.build_window(spec);
    ASSERT_TRUE(built);
    Window& w = **built;
    ASSERT_TRUE(w.set_position(c.x, c.y));
    ASSERT_TRUE(w.set_size(c.width, c.height));
    auto monitor = w.current_monitor();
    ASSERT_TRUE(monitor);
    EXPECT_EQ(*monitor ? (*monitor)->name : "", c.monitor);
    EXPECT_EQ(w.scale_factor(), c.scale);
    auto described = w.describe();
    EXPECT_EQ(*described.find("monitor"),
              c.monitor.empty() ? json::Value() : json::Value(c.monitor));
    EXPECT_EQ(*described.find("scaleFactor"), json::Value(c.scale));
    app.inject_fault("window.current_monitor", "gone");
    EXPECT_EQ(w.current_monitor().error(), "gone");
  }
}

// An exit that goes through takes no more calls and waits for the ones it took: until each
// is answered or dropped unanswered, or until the exit grace has passed. The grace is an
// hour where the exit must come from the answer, so only the answer can end the run.
TEST_F(FrameworkTest, AnExitWaitsForTheCallsItTookUntilTheGracePasses) {
  struct Case {
    std::string name;
    std::chrono::milliseconds grace;
    bool keep_the_call, answer_it;
    std::string seen_at_exit;
  };
  const std::vector<Case> cases = {
      {"answered later", std::chrono::hours(1), true, true, "answered"},
      {"dropped unanswered", std::chrono::hours(1), false, false, "not answered"},
      {"never answered", std::chrono::milliseconds(1), true, false, "not answered"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    AppBuilder builder;
    ReplyChannel kept;
    builder.invoke_handler([&](App&, CommandCall& call) {
      if (c.keep_the_call) kept = call.reply;
      return true;
    });
    auto built = builder.build("com.test.app", {});
    ASSERT_TRUE(built);
    App& app = *built->app;
    app.set_exit_grace(c.grace);
    std::atomic<bool> answered{false};
    std::string seen_at_exit;
    bool taking_before = false, taking_at_exit = true;
    app.set_run_event_handler([&](App& a, RunEvent& e) {
      if (e.kind != RunEvent::Kind::exit) return;
      seen_at_exit = answered ? "answered" : "not answered";
      taking_at_exit = a.taking_calls();
    });
    std::thread answering;
    app.post([&] {
      CommandCall call;
      call.name = "slow";
      call.reply = ReplyChannel([&](Reply) { answered = true; });
      app.invoke(std::move(call));
      taking_before = app.taking_calls();
      app.request_exit(4);
      // In the turn after the request went through.
      app.post([&] {
        if (c.answer_it) answering = std::thread([&] { kept.resolve_null(); });
      });
    });
    EXPECT_EQ(app.run(), 4);
    if (answering.joinable()) answering.join();
    EXPECT_TRUE(taking_before);
    EXPECT_FALSE(taking_at_exit);
    EXPECT_EQ(seen_at_exit, c.seen_at_exit);
  }
}

}  // namespace
}  // namespace ubo::platform
