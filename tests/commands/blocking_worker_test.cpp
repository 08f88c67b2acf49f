/*
 * Runs small lambdas through the blocking worker helpers and checks what the caller gets back when
 * the work returns and when it throws. The fixture's panic hook stores each reported message, so a
 * test can compare the caller's answer with the panic report.
 */
#include "commands/blocking_worker.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

namespace ubo::commands {
namespace {

class BlockingWorkerTest : public ::testing::Test {
 protected:
  BlockingWorkerTest() : app_("com.ubo.launcher") {
    app_.set_panic_hook([this](std::string_view message) { panics_.emplace_back(message); });
  }
  platform::App app_;
  std::vector<std::string> panics_;
};

TEST_F(BlockingWorkerTest, AFailingWorkAnswersTheFallback) {
  EXPECT_EQ(on_blocking_worker_or<std::vector<int>>(app_, {7},
                                                    [] {
                                                      return std::vector<int>{1, 2};
                                                    }),
            (std::vector<int>{1, 2}));
  EXPECT_EQ(panics_.size(), 0u);
  EXPECT_EQ(on_blocking_worker_or<std::vector<int>>(
                app_, {7}, []() -> std::vector<int> { throw std::runtime_error("walk broke"); }),
            std::vector<int>{7});
  EXPECT_EQ(panics_, std::vector<std::string>{"walk broke"});
}

TEST_F(BlockingWorkerTest, AFailingWorkAnswersThePanickedText) {
  // The thrown int carries no message, so each side gets its own filler: the hook hears "unknown
  // panic", while the {} in the caller's text becomes "unknown error".
  auto answer =
      on_blocking_worker(app_, "task panicked: {}", []() -> Result<std::string> { throw 5; });
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error(), "task panicked: unknown error");
  EXPECT_EQ(panics_, std::vector<std::string>{"unknown panic"});
  EXPECT_EQ(*on_blocking_worker(app_, "{}", [] { return Result<std::string>("done"); }), "done");
}

}  // namespace
}  // namespace ubo::commands
