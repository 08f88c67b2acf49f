/*
 * Takes one variable through unset, empty, filled and unset again, checking that env_var reads the
 * live environment each time.
 */
#include "platform/system/environment.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>

namespace ubo::platform {
namespace {

constexpr const char* variable = "UBO_ENVIRONMENT_TEST_VARIABLE";

TEST(EnvironmentTest, AVariableIsItsValueEmptyWhenSetToNothingAndAbsentWhenUnset) {
  // The environment is inherited, so the name is cleared first to make the absent case certain.
  ASSERT_EQ(::unsetenv(variable), 0);
  EXPECT_EQ(env_var(variable), std::nullopt);
  ASSERT_EQ(::setenv(variable, "", 1), 0);
  EXPECT_EQ(env_var(variable), std::optional<std::string>(""));
  ASSERT_EQ(::setenv(variable, "C:\\Users\\测试=1", 1), 0);
  EXPECT_EQ(env_var(variable), std::optional<std::string>("C:\\Users\\测试=1"));
  ASSERT_EQ(::unsetenv(variable), 0);
  EXPECT_EQ(env_var(variable), std::nullopt);
}

}  // namespace
}  // namespace ubo::platform
