#include "platform/process/affinity.h"

#include <gtest/gtest.h>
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
  EXPECT_EQ(thread_affinity(::gettid()).value(), *own);
  ASSERT_TRUE(set_this_thread_affinity({own->front()}));
  EXPECT_EQ(this_thread_affinity().value(), CpuSet{own->front()});
  ASSERT_TRUE(set_this_thread_affinity(*own));
  EXPECT_EQ(this_thread_affinity().value(), *own);
}

TEST(AffinityTest, RefusedSetsAndMissingThreadsAreTheSystemsTexts) {
  EXPECT_EQ(set_this_thread_affinity({}).error(), "Invalid argument (os error 22)");
  EXPECT_EQ(set_this_thread_affinity({-1}).error(), "Invalid argument (os error 22)");
  EXPECT_EQ(thread_affinity(0).error(), "No such process (os error 3)");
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
  for (int i = 0; i < 3; ++i) threads.emplace_back([finished] { finished.wait(); });
  auto tasks = [] {
    std::vector<int> tids;
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task"))
      tids.push_back(std::stoi(task.path().filename().string()));
    return tids;
  };
  ASSERT_GE(tasks().size(), 4u);
  ASSERT_TRUE(set_process_affinity(::getpid(), {own->back()}));
  for (int tid : tasks()) EXPECT_EQ(thread_affinity(tid).value(), CpuSet{own->back()}) << tid;
  ASSERT_TRUE(set_process_affinity(::getpid(), *own));
  for (int tid : tasks()) EXPECT_EQ(thread_affinity(tid).value(), *own) << tid;
  done.set_value();
  for (auto& t : threads) t.join();
}

}  // namespace
}  // namespace ubo::platform
