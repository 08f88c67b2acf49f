/*
 * Checks the two macros that leave a function early on a failed Result or Status. Small functions
 * use them in sequence and record how far they got, so the tests can see both the value or error
 * that comes out and where the function stopped.
 */
#include "base/result.h"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace ubo {
namespace {

// Counts its calls, so that a macro evaluating its expression twice would show up as "calls 2" in
// the trace.
Result<int> number(bool ok, int value, int& calls) {
  ++calls;
  if (!ok) return fail("no number {}", value);
  return value;
}

Status check(bool ok) {
  if (!ok) return Error{"check failed"};
  return {};
}

// Passes the failure of either step on as a Result of another type.
Result<std::string> two_steps(bool first_ok, bool second_ok, std::vector<std::string>& trace) {
  UBO_TRY(check(first_ok));
  trace.push_back("after check");
  int calls = 0;
  // On failure this returns before the next push, so the trace ends at "after check". The error
  // passes from a Result<int> to a Result<std::string>.
  UBO_ASSIGN_OR_RETURN(int n, number(second_ok, 7, calls));
  trace.push_back("calls " + std::to_string(calls));
  return std::to_string(n);
}

TEST(ResultMacros, PassFailuresOnAndValuesThrough) {
  struct Case {
    bool first_ok, second_ok;
    std::optional<std::string> value;
    std::string error;
    std::vector<std::string> trace;
  };
  const std::vector<Case> cases = {
      {true, true, "7", "", {"after check", "calls 1"}},
      {false, true, std::nullopt, "check failed", {}},
      {true, false, std::nullopt, "no number 7", {"after check"}},
  };
  for (const auto& c : cases) {
    std::vector<std::string> trace;
    auto got = two_steps(c.first_ok, c.second_ok, trace);
    // Stops here on a mismatch, so a failed Result is not dereferenced below.
    ASSERT_EQ(got.ok(), c.value.has_value());
    if (c.value)
      EXPECT_EQ(*got, *c.value);
    else
      EXPECT_EQ(got.error(), c.error);
    EXPECT_EQ(trace, c.trace);
  }
}

Result<std::unique_ptr<int>> boxed(int value) { return std::make_unique<int>(value); }

// A move-only value lands in an existing variable; two uses in one scope do not clash.
Status fill(std::unique_ptr<int>& out, int& sum) {
  // Assigns to the caller's variable, while the next line declares a new one.
  UBO_ASSIGN_OR_RETURN(out, boxed(40));
  UBO_ASSIGN_OR_RETURN(auto second, boxed(2));
  sum = *out + *second;
  return {};
}

TEST(ResultMacros, AssignMovesIntoAnExistingVariable) {
  std::unique_ptr<int> out;
  int sum = 0;
  ASSERT_TRUE(fill(out, sum).ok());
  ASSERT_NE(out, nullptr);
  EXPECT_EQ(*out, 40);
  EXPECT_EQ(sum, 42);
}

}  // namespace
}  // namespace ubo
