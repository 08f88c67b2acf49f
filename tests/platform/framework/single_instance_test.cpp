#include "platform/framework/single_instance.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <ostream>
#include <stdexcept>
#include <thread>

#include "base/fs.h"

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

using Acquired = SingleInstance::Outcome;

// A socket on the instance's abstract name, bound or connected; -1 when that fails. Plain
// system calls only, so that a forked child may use it too.
int open_socket(const std::string& name, bool bind_it) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path + 1, name.data(), name.size());
  auto len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
  int r = bind_it ? ::bind(fd, reinterpret_cast<sockaddr*>(&addr), len)
                  : ::connect(fd, reinterpret_cast<sockaddr*>(&addr), len);
  if (r == 0) return fd;
  ::close(fd);
  return -1;
}

// A socket of our own on the instance's abstract name.
int raw_socket(const std::string& name, bool bind_it) {
  int fd = open_socket(name, bind_it);
  if (fd < 0) throw std::runtime_error("socket setup failed: " + std::string(strerror(errno)));
  return fd;
}

// In a forked child: carries on as the user "nobody", the way another user's process would.
bool become_another_user() {
  return ::setresgid(65534, 65534, 65534) == 0 && ::setresuid(65534, 65534, 65534) == 0;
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
  // The socket name of the instance on the folder `a`.
  std::string name_of_a() const {
    auto name = single_instance_socket_name("com.ubo.test", folder("a"));
    if (!name) throw std::runtime_error(name.error());
    return *name;
  }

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

// The name is the folder's, not its path's: the identifier, then the device and inode numbers
// of the folder that the path leads to. Two folders never share one; a folder that is not
// there has none.
TEST_F(SingleInstanceTest, TheNameIsTheIdentifierAndTheFoldersIdentity) {
  struct stat a {};
  ASSERT_EQ(::stat(folder("a").c_str(), &a), 0);
  char expected[96];
  std::snprintf(expected, sizeof expected, "ubo-com.ubo.test-%llx-%llx",
                static_cast<unsigned long long>(a.st_dev),
                static_cast<unsigned long long>(a.st_ino));
  EXPECT_EQ(name_of_a(), expected);
  fs::create_directory_symlink(folder("a"), folder("link-to-a"));
  EXPECT_EQ(*single_instance_socket_name("com.ubo.test", folder("link-to-a")), expected);
  EXPECT_NE(*single_instance_socket_name("com.ubo.test", folder("b")), expected);
  EXPECT_NE(*single_instance_socket_name("com.ubo.other", folder("a")), expected);
  auto missing = single_instance_socket_name("com.ubo.test", folder("missing"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "No such file or directory (os error 2)");
}

// A second mount of the data folder is another path to the same folder: a launch through it
// reaches the launcher that runs on the folder, as one through a link does. The mount is made
// in a mount namespace of a child's own, which needs root.
TEST_F(SingleInstanceTest, ALaunchThroughASecondMountOfTheFolderReachesItsLauncher) {
  if (::geteuid() != 0) GTEST_SKIP() << "only root can mount";
  const fs::path mounted = folder("b");
  Recorder first;
  auto held = bind(folder("a"), first);
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    if (::unshare(CLONE_NEWNS) != 0 ||
        ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        ::mount(folder("a").c_str(), mounted.c_str(), nullptr, MS_BIND, nullptr) != 0)
      ::_exit(77);
    auto later = SingleInstance::acquire("com.ubo.test", mounted, {"ubo", "mounted"}, "/m",
                                         [](std::vector<std::string>, std::string) {});
    if (!later) ::_exit(2);
    ::_exit(std::holds_alternative<Forwarded>(*later) ? 0
            : std::holds_alternative<Refused>(*later) ? 1
                                                      : 3);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  if (WEXITSTATUS(status) == 77) GTEST_SKIP() << "no mount namespace of its own here";
  EXPECT_EQ(WEXITSTATUS(status), 0) << "0: handed over, 1: refused, 2: an error, 3: ran beside";
  EXPECT_EQ(first.wait_for(1), (std::vector<Launch>{{{"ubo", "mounted"}, "/m"}}));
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

// What a launch beside a running one comes to.
enum class Then { forwards, runs, is_refused };

struct Neighbour {
  const char* name;
  const char* id;
  const char* dir;
  Then then;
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
  if (c.then == Then::forwards) {
    EXPECT_TRUE(std::holds_alternative<Forwarded>(*got));
    EXPECT_EQ(first.wait_for(1), (std::vector<Launch>{{{"ubo", "x"}, "/w"}}));
    return;
  }
  if (c.then == Then::is_refused) {
    // The folder is taken, and its launcher cannot be reached under another identifier.
    auto* refused = std::get_if<Refused>(&*got);
    ASSERT_NE(refused, nullptr);
    EXPECT_EQ(refused->reason, "another launcher is running on " +
                                   fs::canonical(folder(c.dir)).string() + " but does not answer");
    EXPECT_TRUE(first.now().empty());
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

INSTANTIATE_TEST_SUITE_P(
    Cases, SingleInstanceNeighbourTest,
    ::testing::Values(Neighbour{"SameBoth", "com.ubo.test", "a", Then::forwards},
                      Neighbour{"OtherFolder", "com.ubo.test", "b", Then::runs},
                      Neighbour{"OtherIdentifier", "com.ubo.other", "a", Then::is_refused}),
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
  std::string name = name_of_a();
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
  // Every bad one was closed before the good one went out, and none reached the callback.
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

// Spellings of one folder: the launch reaches the launcher that runs on the folder itself.
struct Spelling {
  const char* name;
  const char* path;  // below the test's base folder
};

std::ostream& operator<<(std::ostream& out, const Spelling& c) { return out << c.name; }

class SingleInstanceSpellingTest : public SingleInstanceTest,
                                   public ::testing::WithParamInterface<Spelling> {};

TEST_P(SingleInstanceSpellingTest, EverySpellingOfTheFolderReachesItsLauncher) {
  fs::create_directory_symlink(folder("a"), folder("link-to-a"));
  Recorder first;
  auto held = bind(folder("a"), first);
  auto second = launch(base_ / GetParam().path, {"ubo", "again"}, "/w");
  ASSERT_TRUE(second.ok()) << second.error();
  EXPECT_TRUE(std::holds_alternative<Forwarded>(*second));
  EXPECT_EQ(first.wait_for(1), (std::vector<Launch>{{{"ubo", "again"}, "/w"}}));
}

INSTANTIATE_TEST_SUITE_P(Cases, SingleInstanceSpellingTest,
                         ::testing::Values(Spelling{"Dot", "./a"},
                                           Spelling{"DotInside", "b/./../a/."},
                                           Spelling{"TrailingSeparator", "a/"},
                                           Spelling{"Link", "link-to-a"},
                                           Spelling{"ThroughLink", "link-to-a/../a"}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(SingleInstanceTest, AMissingFolderIsCreatedAndItsSpellingsMeetThere) {
  Recorder first;
  auto held = bind(base_ / "new" / "deep", first);
  EXPECT_TRUE(fs::is_directory(base_ / "new" / "deep"));
  auto second = launch(base_ / "new" / "." / "deep", {"x"}, "/");
  ASSERT_TRUE(second.ok()) << second.error();
  EXPECT_TRUE(std::holds_alternative<Forwarded>(*second));
  EXPECT_EQ(first.wait_for(1), (std::vector<Launch>{{{"x"}, "/"}}));
}

// What keeps a launch from the folder's lock, and whether the lock file stands there.
struct Unclaimable {
  const char* name;
  std::function<void(const fs::path& dir)> make;
  int open_error;     // what the fault hook makes the lock's open fail with; 0: none
  std::string error;  // the system's text in the error
};

std::ostream& operator<<(std::ostream& out, const Unclaimable& c) { return out << c.name; }

class SingleInstanceUnclaimableTest : public SingleInstanceTest,
                                      public ::testing::WithParamInterface<Unclaimable> {};

// Neither the first launch nor a later one runs, and what stands at the lock's name stays:
// it may be the lock of a launcher of another user.
TEST_P(SingleInstanceUnclaimableTest, ALockThatCannotBeTakenIsAnErrorAndIsLeftAlone) {
  const fs::path lock = folder("a") / single_instance_lock_name;
  GetParam().make(lock);
  const auto before = fs::status(lock).type();
  base::FileFaults faults{[error = GetParam().open_error](base::FileStep step) {
    return step == base::FileStep::create ? error : 0;
  }};
  for (int launch = 0; launch < 2; ++launch) {
    Recorder nobody;
    auto got = SingleInstance::acquire("com.ubo.test", folder("a"), {"ubo"}, "/", nobody.callback(),
                                       &faults);
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error(), "cannot take the lock " + fs::canonical(folder("a")).string() + "/" +
                               std::string(single_instance_lock_name) + ": " + GetParam().error +
                               "; if no launcher is running, remove it and start again");
  }
  EXPECT_EQ(fs::status(lock).type(), before);
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(folder("a"))) names.push_back(e.path().filename());
  EXPECT_EQ(names, std::vector<std::string>{std::string(single_instance_lock_name)});
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SingleInstanceUnclaimableTest,
    ::testing::Values(Unclaimable{"FolderAtItsName",
                                  [](const fs::path& lock) { fs::create_directory(lock); }, 0,
                                  "Is a directory (os error 21)"},
                      Unclaimable{"LockFileItMayNotOpen",
                                  [](const fs::path& lock) { std::ofstream(lock) << ""; }, EACCES,
                                  "Permission denied (os error 13)"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(SingleInstanceTest, ADataFolderThatCannotBeMadeIsAnError) {
  std::ofstream(folder("a") / "file") << "x";
  Recorder nobody;
  auto got = SingleInstance::acquire("com.ubo.test", folder("a") / "file" / "data", {"ubo"}, "/",
                                     nobody.callback());
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error(), "cannot make the data folder " + (folder("a") / "file" / "data").string() +
                             ": Not a directory (os error 20)");
}

// Launches that race for one folder under different spellings: one runs, every other hands
// over to it.
TEST_F(SingleInstanceTest, RacingLaunchesOnOneFolderEndWithOneRunning) {
  fs::create_directory_symlink(folder("a"), folder("link-to-a"));
  const std::vector<fs::path> spellings = {folder("a"), base_ / "./a", folder("link-to-a"),
                                           base_ / "b/../a"};
  constexpr int launches = 12;
  Recorder first;
  std::mutex m;
  std::vector<std::unique_ptr<SingleInstance>> running;
  std::vector<std::string> errors;
  int forwarded = 0;
  {
    std::vector<std::jthread> threads;
    for (int i = 0; i < launches; ++i)
      threads.emplace_back([&, i] {
        auto got = SingleInstance::acquire("com.ubo.test", spellings[i % spellings.size()],
                                           {std::to_string(i)}, "/", first.callback());
        std::lock_guard lock(m);
        if (!got) {
          errors.push_back(got.error());
        } else if (auto* held = std::get_if<std::unique_ptr<SingleInstance>>(&*got)) {
          running.push_back(std::move(*held));
        } else {
          ++forwarded;
        }
      });
  }
  EXPECT_TRUE(errors.empty()) << errors.front();
  EXPECT_EQ(running.size(), 1u);
  EXPECT_EQ(forwarded, launches - 1);
  EXPECT_EQ(first.wait_for(launches - 1).size(), static_cast<std::size_t>(launches - 1));
}

// Connections that say nothing, or half a line, while a launch comes in.
TEST_F(SingleInstanceTest, SilentConnectionsDoNotHoldUpALaunch) {
  Recorder first;
  auto held = bind(folder("a"), first);
  std::string name = name_of_a();
  std::vector<int> silent;
  for (int i = 0; i < 4; ++i) silent.push_back(raw_socket(name, false));
  std::string half = "{\"args\":[\"half\"],";
  ASSERT_EQ(::write(silent.back(), half.data(), half.size()), static_cast<ssize_t>(half.size()));
  auto second = launch(folder("a"), {"through"}, "/t");
  for (int fd : silent) ::close(fd);
  ASSERT_TRUE(second.ok()) << second.error();
  EXPECT_TRUE(std::holds_alternative<Forwarded>(*second));
  EXPECT_EQ(first.wait_for(1), (std::vector<Launch>{{{"through"}, "/t"}}));
}

// A launch message from a process of another user: closed without an answer, never handed
// to the callback. Needs root to become that user (the tests run as root).
TEST_F(SingleInstanceTest, LaunchesFromAnotherUserAreIgnored) {
  if (::geteuid() != 0) GTEST_SKIP() << "only root can connect as another user";
  Recorder first;
  auto held = bind(folder("a"), first);
  std::string name = name_of_a();
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // 0: closed unanswered, 1: answered, 2: could not try.
    if (!become_another_user()) ::_exit(2);
    int fd = open_socket(name, false);
    if (fd < 0) ::_exit(2);
    // The listener may have closed it already: then the message does not even go out.
    std::string fake = "{\"args\":[\"fake\"],\"cwd\":\"/f\"}\n";
    ssize_t sent = ::send(fd, fake.data(), fake.size(), MSG_NOSIGNAL);
    if (sent < 0 && errno != EPIPE && errno != ECONNRESET) ::_exit(2);
    ::_exit(read_to_end(fd).empty() ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "1: the other user's launch was answered";
  // The listener goes on.
  ASSERT_TRUE(launch(folder("a"), {"own"}, "/o").ok());
  EXPECT_EQ(first.wait_for(1), (std::vector<Launch>{{{"own"}, "/o"}}));
}

// A hung launcher on the folder: it holds the folder's lock, and its name is free, bound but
// not listening, or listening without ever accepting.
enum class Silence { no_name, bound, listening };

class SingleInstanceSilentHolderTest : public SingleInstanceTest,
                                       public ::testing::WithParamInterface<Silence> {};

// The folder's lock taken the way another process takes it: an open file of its own.
int hold_lock(const fs::path& dir) {
  int fd = ::open((dir / single_instance_lock_name).c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0 || ::flock(fd, LOCK_EX | LOCK_NB) != 0)
    throw std::runtime_error("cannot take the lock: " + std::string(strerror(errno)));
  return fd;
}

TEST_P(SingleInstanceSilentHolderTest, HolderThatDoesNotAnswerRefusesTheLaunch) {
  int lock = hold_lock(folder("a"));
  int holder = -1;
  if (GetParam() != Silence::no_name) {
    holder = raw_socket(name_of_a(), true);
    if (GetParam() == Silence::listening) {
      ASSERT_EQ(::listen(holder, 4), 0);
    }
  }
  // Through a link, to see the folder named as it is.
  fs::create_directory_symlink(folder("a"), folder("link-to-a"));
  auto got = launch(folder("link-to-a"), {"ubo"}, "/");
  ASSERT_TRUE(got.ok()) << got.error();
  auto* refused = std::get_if<Refused>(&*got);
  ASSERT_NE(refused, nullptr);
  EXPECT_EQ(refused->reason, "another launcher is running on " +
                                 fs::canonical(folder("a")).string() + " but does not answer");
  if (holder >= 0) ::close(holder);
  ::close(lock);
}

INSTANTIATE_TEST_SUITE_P(Cases, SingleInstanceSilentHolderTest,
                         ::testing::Values(Silence::no_name, Silence::bound, Silence::listening),
                         [](const auto& info) {
                           switch (info.param) {
                             case Silence::no_name:
                               return "NoName";
                             case Silence::bound:
                               return "NotListening";
                             case Silence::listening:
                               return "Listening";
                           }
                           return "";
                         });

// A launcher that goes away while a launch talks to it: it lets go of the folder and closes
// the connection unanswered, and the launch then runs in its place. It may go before the
// launch has written its arguments (more of them than the socket buffers), or after.
TEST_F(SingleInstanceTest, ALaunchRunsOnceTheHolderHasLetGo) {
  const std::vector<std::string> big = {"ubo", std::string(512 * 1024, 'x')};
  for (const auto& args : {std::vector<std::string>{"ubo"}, big}) {
    SCOPED_TRACE(args.back().size());
    int lock = hold_lock(folder("a"));
    int holder = raw_socket(name_of_a(), true);
    ASSERT_EQ(::listen(holder, 4), 0);
    std::jthread going_away([lock, holder] {
      int conn = ::accept(holder, nullptr, nullptr);
      ::close(lock);
      ::close(holder);
      if (conn >= 0) ::close(conn);
    });
    Recorder first;
    auto got = SingleInstance::acquire("com.ubo.test", folder("a"), args, "/", first.callback());
    ASSERT_TRUE(got.ok()) << got.error();
    ASSERT_TRUE(std::holds_alternative<std::unique_ptr<SingleInstance>>(*got));
    EXPECT_EQ(std::get<std::unique_ptr<SingleInstance>>(*got)->listen_error(), "");
    ASSERT_TRUE(launch(folder("a"), {"next"}, "/n").ok());
    EXPECT_EQ(first.wait_for(1), (std::vector<Launch>{{{"next"}, "/n"}}));
  }
}

// Something that is not a launcher on the folder's name: the launch holds the folder all the
// same, without a name, and a later launch is refused rather than run beside it.
TEST_F(SingleInstanceTest, ANameTakenByAnotherProgramDoesNotGiveTheFolderAway) {
  int squatter = raw_socket(name_of_a(), true);
  ASSERT_EQ(::listen(squatter, 4), 0);
  Recorder first;
  auto held = bind(folder("a"), first);
  EXPECT_EQ(held->listen_error(),
            "cannot set up the single instance: Address already in use (os error 98)");
  auto later = launch(folder("a"), {"later"}, "/");
  ASSERT_TRUE(later.ok()) << later.error();
  EXPECT_TRUE(std::holds_alternative<Refused>(*later));
  ::close(squatter);
}

// A socket of another user's on the name, answering like a launcher: a launch whose folder is
// held hands nothing to it. Needs root to become that user (the tests run as root).
TEST_F(SingleInstanceTest, ALaunchIsNotHandedToAnotherUsersSocket) {
  if (::geteuid() != 0) GTEST_SKIP() << "only root can listen as another user";
  int lock = hold_lock(folder("a"));
  std::string name = name_of_a();
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(ready[0]);
    if (!become_another_user()) ::_exit(2);
    int fd = open_socket(name, true);
    if (fd < 0 || ::listen(fd, 4) != 0) ::_exit(2);
    if (::write(ready[1], "r", 1) != 1) ::_exit(2);
    // Answers every launch as a launcher would; 1 once one was handed over.
    int conn = ::accept(fd, nullptr, nullptr);
    char buf[256];
    ssize_t n = conn >= 0 ? ::read(conn, buf, sizeof buf) : -1;
    if (n > 0 && ::write(conn, "ok\n", 3) == 3) ::_exit(1);
    ::_exit(0);
  }
  ::close(ready[1]);
  char r = 0;
  ASSERT_EQ(::read(ready[0], &r, 1), 1);
  ::close(ready[0]);
  auto got = launch(folder("a"), {"secret"}, "/");
  ::kill(child, SIGKILL);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(got.ok()) << got.error();
  EXPECT_TRUE(std::holds_alternative<Refused>(*got));
  EXPECT_FALSE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << "the launch was handed over";
  ::close(lock);
}

}  // namespace
}  // namespace ubo::platform
