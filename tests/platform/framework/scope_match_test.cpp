/*
 * Checks the matching rules from the bottom up: wildcards over plain text, then patterns over path
 * components, then the scope that decides whether a file may be served. `PathPattern::parse` puts
 * a known folder in place of a leading variable and `matches` compares spelling only, so those
 * tests need no files. `AssetScope` also has to follow links and "..", so its fixture builds a
 * real folder tree with links that lead out of the allowed folder. Grants made during a test add
 * to the scope, which makes the order of the calls matter there.
 */
#include "platform/framework/scope_match.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "platform/framework/asset_scope.h"

namespace ubo::platform {
namespace {

namespace fs = std::filesystem;

TEST(ScopeMatchTest, WildcardsMatchWholeTexts) {
  struct Case {
    std::string pattern, text;
    bool fold, expected;
  };
  // A star may stand for nothing, and in plain text it also runs over "/". In "a*b*c" against
  // "aXbYbZc" the stars can take "X" and "YbZ"; without the final "c" no split works. A "]" right
  // after the opening bracket is a member of the set, and both "!" and "^" negate one.
  const std::vector<Case> cases = {
      {"https://*", "https://example.com/a/b?q#f", false, true},
      {"https://*", "https://", false, true},
      {"https://*", "HTTPS://example.com", false, false},
      {"https://*", "http://example.com", false, false},
      {"mailto:*", "xmailto:a", false, false},
      {"a*b*c", "aXbYbZc", false, true},
      {"a*b*c", "aXbYbZ", false, false},
      {"?", "\xc3\xa9", false, true},  // one character, two bytes
      {"??", "\xc3\xa9", false, false},
      {"[a-c]x", "bx", false, true},
      {"[a-c]x", "dx", false, false},
      {"[!a-c]x", "dx", false, true},
      {"[^a-c]x", "ax", false, false},
      {"[]]", "]", false, true},
      {"[ab", "[ab", false, true},  // no "]": the "[" is itself
      {"FILE.txt", "file.TXT", true, true},
      {"FILE.txt", "file.TXT", false, false},
      {"[a-z]", "Q", true, true},
      {"[A-Z]", "q", true, true},
      {"\xc3\x89", "\xc3\xa9", true, false},  // only A-Z fold
      {"*.png", "bg.PNG", true, true},
  };
  for (const auto& c : cases)
    EXPECT_EQ(wildcard_match(c.pattern, c.text, c.fold), c.expected)
        << c.pattern << " ~ " << c.text;
}

TEST(ScopeMatchTest, PathPatternsWorkOnComponentsOverBothSeparators) {
  // The brackets in the second root are deliberate: read as a pattern, "/opt/[res]" would match
  // "/opt/r" and miss the folder itself.
  const ScopeRoots roots{fs::path("/r/com.ubo.launcher"), fs::path("/opt/[res]")};
  struct Case {
    std::string pattern, path;
    bool expected;
  };
  const std::vector<Case> cases = {
      {"$APPDATA", "/r/com.ubo.launcher", true},
      {"$APPDATA", "/r/com.ubo.launcher/", true},
      {"$APPDATA", "/r/com.ubo.launcher/x", false},
      {"$APPDATA", "/R/COM.UBO.LAUNCHER", false},
      {"$APPDATA", "/r", false},
      {"$APPDATA", "/r/com.ubo.launcher-old", false},
      {"$APPDATA/**", "/r/com.ubo.launcher/a/b/c.txt", true},
      {"$APPDATA/**", "\\r\\com.ubo.launcher\\a\\b.txt", true},
      {"$APPDATA/**", "/r/com.ubo.launcher/a/../../etc", false},
      {"$APPDATA/**", "/r/com.ubo.launcher/./a", false},
      {"$APPDATA/**", "r/com.ubo.launcher/a", false},  // relative
      {"$APPDATA/**", "/r/other/a", false},
      {"$APPDATA/appearance_bg/*", "/r/com.ubo.launcher/appearance_bg/bg.png", true},
      {"$APPDATA/appearance_bg/*", "/r/com.ubo.launcher/appearance_bg/a/bg.png", false},
      {"$APPDATA/appearance_bg/*", "/r/com.ubo.launcher/appearance_bg/a\\bg.png", false},
      {"$APPDATA/appearance_bg/*", "/r/com.ubo.launcher/appearance_bg", false},
      {"$APPDATA\\appearance_bg\\*.png", "/r/com.ubo.launcher/APPEARANCE_BG/bg.png", false},
      {"$APPDATA\\appearance_bg\\*.png", "/r/com.ubo.launcher/appearance_bg/bg.PNG", false},
      {"/a/**/z", "/a/z", true},
      {"/a/**/z", "/a/b/c/z", true},
      {"/a/**/z", "/a/b/c", false},
      {"/a/?/z", "/a/bb/z", false},
      // The root is taken literally, whatever characters it holds.
      {"$RESOURCE", "/opt/[res]", true},
      {"$RESOURCE", "/opt/r", false},
  };
  for (const auto& c : cases) {
    auto pattern = PathPattern::parse(c.pattern, roots);
    ASSERT_TRUE(pattern) << c.pattern;
    EXPECT_EQ(pattern->matches(c.path), c.expected) << c.pattern << " ~ " << c.path;
  }
  // A root that is not known fails at parsing, so the caller learns of it at once instead of
  // holding a pattern that matches nothing.
  auto unknown = PathPattern::parse("$APPDATA/**", ScopeRoots{std::nullopt, fs::path("/opt")});
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error(), "the folder of $APPDATA is unknown");
}

// File names differ by letter case here, so paths are matched as they are spelt; a system
// whose file names do not (Windows) lets A to Z match either case, and nothing else.
TEST(ScopeMatchTest, PathCaseCountsWhereTheFileSystemTellsCasesApart) {
  EXPECT_FALSE(paths_fold_case);
  const ScopeRoots roots{fs::path("/r/com.ubo.launcher"), std::nullopt};
  struct Case {
    std::string pattern, path;
    // `here` is the answer by this system's own rule, `folding` the one when folding is asked for.
    bool here, folding;
  };
  // Folding changes only how letters compare. "CAF" meets "caf", but the two-byte letter after it
  // keeps its case and the row fails; the last row has no component for the "*" and fails either
  // way.
  const std::vector<Case> cases = {
      {"$APPDATA/appearance_bg/*", "/r/com.ubo.launcher/appearance_bg/bg.png", true, true},
      {"$APPDATA/appearance_bg/*", "/r/com.ubo.launcher/APPEARANCE_BG/bg.png", false, true},
      {"$APPDATA/appearance_bg/*", "/R/Com.Ubo.Launcher/appearance_bg/x", false, true},
      {"$APPDATA/appearance_bg/*.png", "/r/com.ubo.launcher/appearance_bg/bg.PNG", false, true},
      {"$APPDATA/appearance_bg/[a-c]g.png", "/r/com.ubo.launcher/appearance_bg/Bg.png", false,
       true},
      {"$APPDATA/**", "/r/com.ubo.launcher/Sub/x", true, true},
      {"$APPDATA/caf\xc3\xa9/*", "/r/com.ubo.launcher/CAF\xc3\x89/x", false, false},
      {"$APPDATA/appearance_bg/*", "/r/com.ubo.launcher/appearance_bg", false, false},
  };
  for (const auto& c : cases) {
    auto pattern = PathPattern::parse(c.pattern, roots);
    ASSERT_TRUE(pattern) << c.pattern;
    // Leaving the argument out must give the same as an explicit false here. Passing true lets the
    // folding rule be tested on a system that does not use it.
    EXPECT_EQ(pattern->matches(c.path), c.here) << c.pattern << " ~ " << c.path;
    EXPECT_EQ(pattern->matches(c.path, true), c.folding) << c.pattern << " ~ " << c.path;
    EXPECT_EQ(pattern->matches(c.path, false), c.here) << c.pattern << " ~ " << c.path;
  }
}

class AssetScopeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The temporary folder may itself be reached through a link. Resolving it first leaves only
    // the links made below, so a refusal comes from those. The process id and the test name keep
    // parallel runs apart.
    root_ = fs::canonical(fs::temp_directory_path()) /
            ("ubo-asset-scope-" + std::to_string(::getpid()) + "-" +
             ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(root_);
    app_ = root_ / "roaming" / "com.ubo.launcher";
    outside_ = root_ / "outside";
    fs::create_directories(app_ / "appearance_bg");
    fs::create_directories(outside_ / "folder" / "deep");
    // The folders must exist by now, since opening a stream creates a file but no folder.
    for (const auto& f : {app_ / "appearance_bg" / "bg.png", app_ / "other.png",
                          outside_ / "secret.png", outside_ / "picked.png",
                          outside_ / "folder" / "a.png", outside_ / "folder" / "deep" / "b.png"})
      std::ofstream(f) << "x";
    // Both links sit in the allowed folder and lead out of it: one straight to a file, the other
    // to a folder, so that "out/secret.png" reaches the same file.
    fs::create_symlink(outside_ / "secret.png", app_ / "appearance_bg" / "link.png");
    fs::create_directory_symlink(outside_, app_ / "appearance_bg" / "out");
  }
  // Links are removed as links and not followed.
  void TearDown() override { fs::remove_all(root_); }

  fs::path root_;
  fs::path app_;
  fs::path outside_;
};

TEST_F(AssetScopeTest, ServesTheBackgroundFolderAndWhatTheUserHandedOver) {
  AssetScope scope({"$APPDATA/appearance_bg/*"}, {}, ScopeRoots{app_, std::nullopt});
  struct Case {
    fs::path path;
    bool expected;
  };
  // Run again after each grant, with `stage` in the failure text to tell which set of grants was
  // in force.
  auto check = [&](const std::vector<Case>& cases, const char* stage) {
    for (const auto& c : cases)
      EXPECT_EQ(scope.is_allowed(c.path), c.expected) << stage << ": " << c.path;
  };
  // A path is judged by where it leads, not by whether a file is there, so "missing.png" passes.
  // Here ".." is worked out before matching, unlike in `PathPattern`: "sub/../bg.png" comes to
  // "bg.png" even though "sub" does not exist. "out/not-there.png" is refused because the link is
  // followed although the last part is missing.
  check({{app_ / "appearance_bg" / "bg.png", true},
         {app_ / "appearance_bg" / "missing.png", true},
         {app_ / "appearance_bg" / "sub" / ".." / "bg.png", true},
         {app_ / "other.png", false},
         {app_ / "appearance_bg" / ".." / "other.png", false},
         // Links inside the folder that lead outside, to a file or through a folder.
         {app_ / "appearance_bg" / "link.png", false},
         {app_ / "appearance_bg" / "out" / "secret.png", false},
         {app_ / "appearance_bg" / "out" / "not-there.png", false},
         {outside_ / "picked.png", false}},
        "configured");

  // A file grant covers that one file, so "secret.png" beside it stays refused. The folder grant
  // with false reaches direct children only, which leaves out "deep/b.png".
  scope.allow_file(outside_ / "picked.png");
  scope.allow_directory(outside_ / "folder", false);
  check({{outside_ / "picked.png", true},
         {outside_ / "secret.png", false},
         {outside_ / "folder" / "a.png", true},
         {outside_ / "folder" / "deep" / "b.png", false}},
        "dropped");

  // Granting the same folder again with true widens the earlier grant to everything below it.
  scope.allow_directory(outside_ / "folder", true);
  check({{outside_ / "folder" / "deep" / "b.png", true}}, "folder picked");
}

TEST_F(AssetScopeTest, DeniedPatternsWinAndOneThatCannotBeResolvedDeniesAll) {
  // Both lists match "bg.png" and the denial decides; "bg.jpg" is matched by the allowed pattern
  // alone.
  AssetScope scope({"$APPDATA/appearance_bg/*"}, {"$APPDATA/appearance_bg/*.png"},
                   ScopeRoots{app_, std::nullopt});
  std::ofstream(app_ / "appearance_bg" / "bg.jpg") << "x";
  EXPECT_TRUE(scope.is_allowed(app_ / "appearance_bg" / "bg.jpg"));
  EXPECT_FALSE(scope.is_allowed(app_ / "appearance_bg" / "bg.png"));
  // A later grant for the very file does not lift the denial.
  scope.allow_file(app_ / "appearance_bg" / "bg.png");
  EXPECT_FALSE(scope.is_allowed(app_ / "appearance_bg" / "bg.png"));

  // The resource folder is unknown, so what the denied pattern covers cannot be told, and skipping
  // it would drop a ban unnoticed. The first scope allowed this same "bg.jpg", so the refusal can
  // only come from that pattern.
  AssetScope unresolved({"$APPDATA/appearance_bg/*"}, {"$RESOURCE/*"},
                        ScopeRoots{app_, std::nullopt});
  EXPECT_FALSE(unresolved.is_allowed(app_ / "appearance_bg" / "bg.jpg"));
}

}  // namespace
}  // namespace ubo::platform
