#include "platform/system/threads.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>
#include <cstddef>
#include <future>
#include <string>
#include <thread>

namespace ubo::platform {
namespace {

TEST(ThreadsTest, TheBodyRunsOnAThreadWithTheStackAskedFor) {
  constexpr std::size_t stack = 8 * 1024 * 1024;
  std::thread::id ran_on;
  std::size_t stack_size = 0;
  auto ran = run_on_thread_with_stack_for_testing(stack, [&] {
    ran_on = std::this_thread::get_id();
    pthread_attr_t attr;
    ASSERT_EQ(::pthread_getattr_np(::pthread_self(), &attr), 0);
    ASSERT_EQ(::pthread_attr_getstacksize(&attr, &stack_size), 0);
    ::pthread_attr_destroy(&attr);
  });
  ASSERT_TRUE(ran) << ran.error();
  // The call has waited for the body.
  EXPECT_NE(ran_on, std::thread::id());
  EXPECT_NE(ran_on, std::this_thread::get_id());
  EXPECT_GE(stack_size, stack);
}

TEST(ThreadsTest, AStackTheSystemRefusesIsAnErrorAndTheBodyDoesNotRun) {
  bool ran = false;
  // Far more than any address space holds.
  auto started =
      run_on_thread_with_stack_for_testing(static_cast<std::size_t>(-1) / 2, [&] { ran = true; });
  EXPECT_FALSE(started);
  EXPECT_FALSE(ran);
}

// The starter goes on while the body runs: here the body waits for the starter, which
// could not happen if starting waited for the body. join() waits for the body.
TEST(ThreadsTest, AStartedThreadRunsBesideItsStarterUntilJoined) {
  constexpr std::size_t stack = 8 * 1024 * 1024;
  std::promise<void> go;
  std::shared_future<void> going = go.get_future().share();
  std::atomic<bool> done{false};
  std::size_t stack_size = 0;
  auto started = start_thread_with_stack(stack, [&, going] {
    going.wait();
    pthread_attr_t attr;
    if (::pthread_getattr_np(::pthread_self(), &attr) == 0) {
      ::pthread_attr_getstacksize(&attr, &stack_size);
      ::pthread_attr_destroy(&attr);
    }
    done = true;
  });
  ASSERT_TRUE(started) << started.error();
  EXPECT_FALSE(done);
  go.set_value();
  started->join();
  EXPECT_TRUE(done);
  EXPECT_GE(stack_size, stack);
  // A second join, and the destructor's, find the thread joined.
  started->join();
}

TEST(ThreadsTest, AStartedThreadWithAStackTheSystemRefusesIsAnError) {
  bool ran = false;
  auto started = start_thread_with_stack(static_cast<std::size_t>(-1) / 2, [&] { ran = true; });
  EXPECT_FALSE(started);
  EXPECT_FALSE(ran);
}

struct NameCase {
  const char* given;
  const char* kept;
};

TEST(ThreadsTest, AThreadsNameIsKeptToFifteenBytes) {
  for (NameCase c :
       {NameCase{"ubo-watchdog", "ubo-watchdog"}, NameCase{"exactly-15-byte", "exactly-15-byte"},
        NameCase{"ubo-sentinel-heartbeat", "ubo-sentinel-he"}}) {
    std::string seen;
    std::thread([&] {
      name_this_thread(c.given);
      char name[64] = {};
      ASSERT_EQ(::pthread_getname_np(::pthread_self(), name, sizeof name), 0);
      seen = name;
    }).join();
    EXPECT_EQ(seen, c.kept) << c.given;
  }
}

}  // namespace
}  // namespace ubo::platform
