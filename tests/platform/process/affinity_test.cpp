/*
 * Checks reading and setting processor affinity against the running kernel. The tests that change
 * a set first read the calling thread's own and build the new ones from its members, so they fit
 * whatever processors the machine grants. The two process-wide tests compare the threads listed
 * under /proc with the set asked for, and need two processors to tell an old set from a new one.
 */
#include "platform/process/affinity.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <future>
#include <string>
#include <thread>
#include <vector>

namespace ubo::platform {
namespace {

TEST(AffinityTest, TheCallingThreadsSetIsReadAndWritten) {
  auto own = this_thread_affinity();
  ASSERT_TRUE(own) << own.error();
  ASSERT_FALSE(own->empty());
  EXPECT_EQ(thread_affinity_for_testing(::gettid()).value(), *own);
  ASSERT_TRUE(set_this_thread_affinity({own->front()}));
  EXPECT_EQ(this_thread_affinity().value(), CpuSet{own->front()});
  // Later tests on this thread start from its current set, so the full one must be put back.
  ASSERT_TRUE(set_this_thread_affinity(*own));
  EXPECT_EQ(this_thread_affinity().value(), *own);
}

// A pool sized from the calling thread counts the processors it may run on, not the
// machine's: one under a set of one.
TEST(AffinityTest, UsableProcessorsAreThoseOfTheCallingThreadsSet) {
  auto own = this_thread_affinity();
  ASSERT_TRUE(own) << own.error();
  EXPECT_EQ(usable_processors(), own->size());
  // Affinity belongs to a thread, so narrowing a separate one leaves the caller's count as it was.
  std::thread([&] {
    ASSERT_TRUE(set_this_thread_affinity({own->back()}));
    EXPECT_EQ(usable_processors(), 1u);
  }).join();
  EXPECT_EQ(usable_processors(), own->size());
}

TEST(AffinityTest, RefusedSetsAndMissingThreadsAreTheSystemsTexts) {
  EXPECT_EQ(set_this_thread_affinity({}).error(), "Invalid argument (os error 22)");
  EXPECT_EQ(set_this_thread_affinity({-1}).error(), "Invalid argument (os error 22)");
  // The kernel's own affinity call takes 0 as the calling thread; here it must be refused instead.
  EXPECT_EQ(thread_affinity_for_testing(0).error(), "No such process (os error 3)");
  EXPECT_EQ(set_process_affinity(-5, {0}).error(), "No such process (os error 3)");
}

TEST(AffinityTest, AProcessSetCoversEveryThread) {
  auto own = this_thread_affinity();
  ASSERT_TRUE(own) << own.error();
  if (own->size() < 2) GTEST_SKIP() << "one processor";
  // Threads of this process that wait until the checks are done.
  std::promise<void> done;
  std::shared_future<void> finished = done.get_future().share();
  std::vector<std::thread> threads;
  // Each thread holds its own copy of the shared future, so a single set_value releases all three.
  for (int i = 0; i < 3; ++i) threads.emplace_back([finished] { finished.wait(); });
  auto tasks = [] {
    std::vector<int> tids;
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task"))
      tids.push_back(std::stoi(task.path().filename().string()));
    return tids;
  };
  // Three waiting threads and the calling one make at least four.
  ASSERT_GE(tasks().size(), 4u);
  ASSERT_TRUE(set_process_affinity(::getpid(), {own->back()}));
  for (int tid : tasks())
    EXPECT_EQ(thread_affinity_for_testing(tid).value(), CpuSet{own->back()}) << tid;
  ASSERT_TRUE(set_process_affinity(::getpid(), *own));
  for (int tid : tasks()) EXPECT_EQ(thread_affinity_for_testing(tid).value(), *own) << tid;
  // This must come before the joins, which would otherwise wait forever.
  done.set_value();
  for (auto& t : threads) t.join();
}

TEST(AffinityTest, AnotherProcessMakingThreadsAllTheTimeHasNoneLeftOnTheOldSet) {
  auto own = this_thread_affinity();
  ASSERT_TRUE(own) << own.error();
  if (own->size() < 2) GTEST_SKIP() << "one processor";
  // A child that keeps making threads, each living a while: one made while the sets change
  // must not keep the old one.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    for (;;) {
      pthread_t t;
      if (::pthread_create(
              &t, nullptr,
              [](void*) -> void* {
                ::usleep(20000);
                return nullptr;
              },
              nullptr) == 0)
        ::pthread_detach(t);
      ::usleep(100);
    }
  }
  const CpuSet one{own->front()}, other{own->back()};
  // A new thread inherits its creator's set, so one started during a change can carry the old set
  // past a single walk over the threads; many rounds give that race its chance.
  for (int round = 0; round < 300; ++round) {
    // Round 0 asks for the last processor, round 1 for the first, so consecutive rounds always
    // differ and a leftover thread shows.
    const CpuSet& want = round % 2 ? one : other;
    ASSERT_TRUE(set_process_affinity(child, want));
    const std::string tasks = "/proc/" + std::to_string(child) + "/task";
    for (const auto& task : std::filesystem::directory_iterator(tasks)) {
      // A thread that has ended since the listing is passed over.
      if (auto got = thread_affinity_for_testing(std::stoi(task.path().filename().string()))) {
        EXPECT_EQ(*got, want) << "round " << round;
      }
    }
    // Leaving the loop, not the test, still reaches the kill and wait that end the child.
    if (::testing::Test::HasFailure()) break;
  }
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
}

}  // namespace
}  // namespace ubo::platform
