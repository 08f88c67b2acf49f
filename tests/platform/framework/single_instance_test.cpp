#include "platform/framework/single_instance.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstring>
#include <filesystem>
#include <memory>
#include <mutex>
#include <ostream>
#include <stdexcept>

namespace ubo::platform {
namespace {

namespace fs = std::filesystem;

struct Launch {
  std::vector<std::string> args;
  std::string cwd;
  bool operator==(const Launch&) const = default;
};

// What the running instance was handed, filled from the listener thread.
class Recorder {
 public:
  SingleInstance::Callback callback() {
    return [this](std::vector<std::string> args, std::string cwd) {
      std::lock_guard lock(mutex_);
      launches_.push_back({std::move(args), std::move(cwd)});
      changed_.notify_all();
    };
  }
  // The launches once there are at least `count`, waiting at most 10 s.
  std::vector<Launch> wait_for(std::size_t count) {
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, std::chrono::seconds(10), [&] { return launches_.size() >= count; });
    return launches_;
  }
  std::vector<Launch> now() {
    std::lock_guard lock(mutex_);
    return launches_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Launch> launches_;
};

using Acquired = std::variant<std::unique_ptr<SingleInstance>, Forwarded>;

// A socket of our own on the instance's abstract name.
int raw_socket(const std::string& name, bool bind_it) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path + 1, name.data(), name.size());
  auto len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
  int r = bind_it ? ::bind(fd, reinterpret_cast<sockaddr*>(&addr), len)
                  : ::connect(fd, reinterpret_cast<sockaddr*>(&addr), len);
  if (r != 0) throw std::runtime_error("socket setup failed: " + std::string(strerror(errno)));
  return fd;
}

std::string read_to_end(int fd) {
  std::string all;
  char buf[256];
  for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) all.append(buf, n);
  return all;
}

class SingleInstanceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Parameterised names carry a "/", which must not become a sub-folder.
    std::string name = ::testing::UnitTest::GetInstance()->current_test_info()->name();
    std::replace(name.begin(), name.end(), '/', '_');
    base_ = fs::temp_directory_path() /
            ("ubo-single-instance-" + std::to_string(::getpid()) + "-" + name);
    fs::create_directories(base_ / "a");
    fs::create_directories(base_ / "b");
  }
  void TearDown() override { fs::remove_all(base_); }

  fs::path folder(const char* name) const { return base_ / name; }

  static std::unique_ptr<SingleInstance> bind(const fs::path& dir, Recorder& recorder,
                                              const std::string& id = "com.ubo.test") {
    auto got = SingleInstance::acquire(id, dir, {"ubo"}, "/", recorder.callback());
    if (!got) throw std::runtime_error(got.error());
    auto* held = std::get_if<std::unique_ptr<SingleInstance>>(&*got);
    if (!held) throw std::runtime_error("expected to bind, but forwarded");
    return std::move(*held);
  }

  static Result<Acquired> launch(const fs::path& dir, std::vector<std::string> args,
                                 const std::string& cwd, const std::string& id = "com.ubo.test") {
    return SingleInstance::acquire(id, dir, std::move(args), cwd,
                                   [](std::vector<std::string>, std::string) {
                                     ADD_FAILURE() << "a forwarding launch got a callback";
                                   });
  }

  fs::path base_;
};

TEST(SingleInstanceNameTest, IsIdentifierAndFolderHash) {
  EXPECT_EQ(single_instance_socket_name("x", "a"), "ubo-x-af63dc4c8601ec8c");
  EXPECT_EQ(single_instance_socket_name("com.ubo.launcher", ""),
            "ubo-com.ubo.launcher-cbf29ce484222325");
  EXPECT_EQ(
      single_instance_socket_name("com.ubo.launcher", "/home/u/.local/share/com.ubo.launcher"),
      "ubo-com.ubo.launcher-102dc22cff9aa9d3");
}

TEST_F(SingleInstanceTest, SecondLaunchForwardsArgumentsAndFolderToTheFirst) {
  Recorder first;
  auto held = bind(folder("a"), first);

  std::vector<Launch> expected = {
      {{"ubo", "--minimized", "two words", "\xE4\xBD\xA0\xE5\xA5\xBD", ""}, "/some/where \"x\""},
      {{}, "/"},
  };
  for (const auto& l : expected) {
    auto second = launch(folder("a"), l.args, l.cwd);
    ASSERT_TRUE(second.ok()) << second.error();
    EXPECT_TRUE(std::holds_alternative<Forwarded>(*second));
  }
  EXPECT_EQ(first.wait_for(expected.size()), expected);
}

struct Neighbour {
  const char* name;
  const char* id;
  const char* dir;
  bool forwards;
};

std::ostream& operator<<(std::ostream& out, const Neighbour& c) { return out << c.name; }

class SingleInstanceNeighbourTest : public SingleInstanceTest,
                                    public ::testing::WithParamInterface<Neighbour> {};

TEST_P(SingleInstanceNeighbourTest, OnlyTheSameIdentifierAndFolderForward) {
  const Neighbour& c = GetParam();
  Recorder first;
  auto held = bind(folder("a"), first, "com.ubo.test");
  Recorder other;
  auto got = SingleInstance::acquire(c.id, folder(c.dir), {"ubo", "x"}, "/w", other.callback());
  ASSERT_TRUE(got.ok()) << got.error();
  if (c.forwards) {
    EXPECT_TRUE(std::holds_alternative<Forwarded>(*got));
    EXPECT_EQ(first.wait_for(1), (std::vector<Launch>{{{"ubo", "x"}, "/w"}}));
    return;
  }
  auto* second = std::get_if<std::unique_ptr<SingleInstance>>(&*got);
  ASSERT_NE(second, nullptr);
  // Both listen, each on its own name.
  ASSERT_TRUE(launch(folder(c.dir), {"to-second"}, "/2", c.id).ok());
  ASSERT_TRUE(launch(folder("a"), {"to-first"}, "/1").ok());
  EXPECT_EQ(other.wait_for(1), (std::vector<Launch>{{{"to-second"}, "/2"}}));
  EXPECT_EQ(first.wait_for(1), (std::vector<Launch>{{{"to-first"}, "/1"}}));
}

INSTANTIATE_TEST_SUITE_P(Cases, SingleInstanceNeighbourTest,
                         ::testing::Values(Neighbour{"SameBoth", "com.ubo.test", "a", true},
                                           Neighbour{"OtherFolder", "com.ubo.test", "b", false},
                                           Neighbour{"OtherIdentifier", "com.ubo.other", "a",
                                                     false}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(SingleInstanceTest, NameIsFreeAgainOnceTheHolderIsGone) {
  Recorder first;
  auto held = bind(folder("a"), first);
  held.reset();
  Recorder next;
  auto again = bind(folder("a"), next);
  ASSERT_TRUE(launch(folder("a"), {"after"}, "/x").ok());
  EXPECT_EQ(next.wait_for(1), (std::vector<Launch>{{{"after"}, "/x"}}));
  EXPECT_TRUE(first.now().empty());
}

TEST_F(SingleInstanceTest, BadMessagesAreIgnoredAndUnanswered) {
  Recorder first;
  auto held = bind(folder("a"), first);
  std::string name = single_instance_socket_name("com.ubo.test", folder("a"));
  for (std::string bad :
       {"not json\n", "{\"args\":[1],\"cwd\":\"/\"}\n", "{\"args\":[\"a\"]}\n", "[\"a\"]\n",
        "{\"args\":\"a\",\"cwd\":\"/\"}\n", "{\"args\":[],\"cwd\":\"/\"}"}) {
    int fd = raw_socket(name, false);
    ASSERT_EQ(::write(fd, bad.data(), bad.size()), static_cast<ssize_t>(bad.size()));
    ::shutdown(fd, SHUT_WR);
    EXPECT_EQ(read_to_end(fd), "") << bad;
    ::close(fd);
  }
  int fd = raw_socket(name, false);
  std::string good = "{\"args\":[\"raw\"],\"cwd\":\"/r\"}\n";
  ASSERT_EQ(::write(fd, good.data(), good.size()), static_cast<ssize_t>(good.size()));
  EXPECT_EQ(read_to_end(fd), "ok\n");
  ::close(fd);
  // The listener works through connections in order, so the bad ones are behind it.
  EXPECT_EQ(first.wait_for(1), (std::vector<Launch>{{{"raw"}, "/r"}}));
}

TEST_F(SingleInstanceTest, ListenerSurvivesAThrowingCallback) {
  int calls = 0;
  std::mutex m;
  std::condition_variable cv;
  auto got = SingleInstance::acquire("com.ubo.test", folder("a"), {}, "/",
                                     [&](std::vector<std::string>, std::string) {
                                       std::lock_guard lock(m);
                                       ++calls;
                                       cv.notify_all();
                                       throw std::runtime_error("callback failed");
                                     });
  ASSERT_TRUE(got.ok());
  for (int i = 0; i < 2; ++i) {
    auto second = launch(folder("a"), {}, "/");
    ASSERT_TRUE(second.ok()) << second.error();
    EXPECT_TRUE(std::holds_alternative<Forwarded>(*second));
  }
  std::unique_lock lock(m);
  EXPECT_TRUE(cv.wait_for(lock, std::chrono::seconds(10), [&] { return calls == 2; }));
}

class SingleInstanceSilentHolderTest : public SingleInstanceTest,
                                       public ::testing::WithParamInterface<bool> {};

TEST_P(SingleInstanceSilentHolderTest, HolderThatDoesNotAnswerIsAnError) {
  // A hung launcher: the name is bound, and either accepts nothing or does not even listen.
  bool listening = GetParam();
  int holder = raw_socket(single_instance_socket_name("com.ubo.test", folder("a")), true);
  if (listening) {
    ASSERT_EQ(::listen(holder, 4), 0);
  }
  auto got = launch(folder("a"), {"ubo"}, "/");
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error(), "another instance is running but does not answer");
  ::close(holder);
}

INSTANTIATE_TEST_SUITE_P(Cases, SingleInstanceSilentHolderTest, ::testing::Values(true, false),
                         [](const auto& info) {
                           return info.param ? "Listening" : "NotListening";
                         });

}  // namespace
}  // namespace ubo::platform
