/*
 * Checks how version texts are ordered and how a loader, a game version and a needed range combine
 * into yes, no or unknown. Both tests walk a table of inputs and expected answers, with a trace
 * that names the inputs of a failing row. The range rows expect the same ordering as the
 * comparison rows, for instance that 1.21.10 lies above 1.21.1.
 */
#include "games/minecraft/fit.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace ubo::games::minecraft {
namespace {

// In "1.0+5" the 5 counts as a further piece and beats the missing 0 of "1.0", while "build5" has
// no leading digit and counts 0, so that pair is equal.
TEST(CompareVersionsTest, PiecesAreLeadingDigitsAndMissingPiecesCountZero) {
  struct Case {
    const char* a;
    const char* b;
    int order;  // -1 less, 0 equal, 1 greater
  };
  const Case cases[] = {
      {"1.9", "1.10", -1},
      {"2", "1.99", 1},
      {"1.0+5", "1.0", 1},
      {"1.0+build5", "1.0", 0},
      {"1.21", "1.21.0", 0},
      {"1.21", "1.21-0", 0},
      {"1.21.1-pre1", "1.21.1", 0},
      {"12abc", "12", 0},
      {"1. 5", "1.0", 0},  // a piece that starts with a blank stands for 0
      {"1..2", "1.0.2", 0},
      {"1.18446744073709551615", "1.18446744073709551614", 1},
      {"1.18446744073709551616", "1.0", 0},  // beyond 64 bits
      {"", "0", 0},
      {"1.2.3", "1.2.4", -1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.a) + " vs " + c.b);
    const auto order = compare_versions(c.a, c.b);
    EXPECT_EQ(order < 0 ? -1 : order > 0 ? 1 : 0, c.order);
    // Swapping the operands must flip the sign, so each pair is listed in one direction only.
    const auto reverse = compare_versions(c.b, c.a);
    EXPECT_EQ(reverse < 0 ? -1 : reverse > 0 ? 1 : 0, -c.order);
  }
}

// A known loader other than exactly "neoforge" gives no before version or range matter, while an
// absent one gives unknown. "1.21.1-pre1" counts as 1.21.1 and so meets an inclusive lower bound.
TEST(JudgeFitTest, LoaderVersionAndRange) {
  using S = std::optional<std::string>;
  const S neo = "neoforge";
  struct Case {
    S loader;
    S version;
    S needs;
    McFit fit;
  };
  const Case cases[] = {
      // In and out of a half-open range.
      {neo, "1.21.1", "[1.21.1,1.22)", McFit::yes},
      {neo, "1.21.10", "[1.21.1,1.22)", McFit::yes},
      {neo, "1.21", "[1.21.1,1.22)", McFit::no},
      {neo, "1.22", "[1.21.1,1.22)", McFit::no},
      {neo, "1.22.0", "[1.21.1,1.22)", McFit::no},
      {neo, "1.21.1-pre1", "[1.21.1,1.22)", McFit::yes},
      // Open bounds.
      {neo, "1.21.1", "(1.21.1,)", McFit::no},
      {neo, "1.21.2", "(1.21.1,)", McFit::yes},
      {neo, "1.21.1", "(,1.21.1]", McFit::yes},
      {neo, "1.21.2", "(,1.21.1]", McFit::no},
      {neo, "0.1", "[,]", McFit::yes},
      // One version, whatever the brackets.
      {neo, "1.21.1.0", "[1.21.1]", McFit::yes},
      {neo, "1.21.1.0", "(1.21.1)", McFit::yes},
      {neo, "1.21.1.0", "1.21.1", McFit::yes},
      {neo, "1.21.2", "[1.21.1]", McFit::no},
      {neo, "1.21.2", "(1.21.1)", McFit::no},
      {neo, "1.21.2", "1.21.1", McFit::no},
      {neo, "1.21.1", " \t1.21.1\u3000 ", McFit::yes},
      {neo, "1.21.1", "[ 1.21.1 , 1.22 )", McFit::yes},
      // A further "," stays in the upper bound, whose pieces then count from its start.
      {neo, "1.21.5", "[1.21,1.22,9)", McFit::yes},
      // Not judged.
      {neo, "1.21.1", "[1.20,1.21),[1.21.1,)", McFit::unknown},
      {neo, "1.21.1", "*", McFit::unknown},
      {neo, "1.21.1", "[1.21", McFit::unknown},
      {neo, "1.21.1", "  ", McFit::unknown},
      {neo, std::nullopt, "[1.21.1,)", McFit::unknown},
      {neo, "1.21.1", std::nullopt, McFit::unknown},
      // The loader decides first.
      {"forge", "1.21.1", "[1.21.1,1.22)", McFit::no},
      {"forge", std::nullopt, std::nullopt, McFit::no},
      {"NeoForge", "1.21.1", "[1.21.1,1.22)", McFit::no},
      {"fabric", "1.21.1", std::nullopt, McFit::no},
      {std::nullopt, std::nullopt, std::nullopt, McFit::unknown},
      {std::nullopt, "1.21.1", "[1.21.1,1.22)", McFit::unknown},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.loader.value_or("-") + " " + c.version.value_or("-") + " " +
                 c.needs.value_or("-"));
    // Comparing the texts makes a failure print words, but it tells two fits apart only if their
    // texts differ.
    EXPECT_EQ(fit_text(judge_fit(c.loader, c.version, c.needs)), fit_text(c.fit));
  }
}

}  // namespace
}  // namespace ubo::games::minecraft
