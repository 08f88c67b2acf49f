#include "base/windows_names.h"

#include <gtest/gtest.h>

#include <string>

namespace ubo::base {
namespace {

TEST(WindowsNamesTest, SegmentsWindowsWouldRefuseOrFold) {
  struct Case {
    const char* segment;
    bool safe;
  };
  const Case cases[] = {
      {"a.txt", true},
      {"Case.txt", true},
      {"console", true},
      {"com0", true},
      {"COM10", true},
      {"lpt", true},
      {"nulx.txt", true},
      {".hidden", true},
      {"a..b", true},
      {"é.txt", true},
      {"", false},
      {".", false},
      {"..", false},
      {"name.", false},
      {"name ", false},
      {"name. ", false},
      {"x:stream", false},
      {"x.txt::$DATA", false},
      {"CON", false},
      {"con", false},
      {"NUL.txt", false},
      {"aux", false},
      {"Prn.tar.gz", false},
      {"COM1", false},
      {"com9.log", false},
      {"LPT1", false},
      {"lpt9", false},
      {"CON .txt", false},
      // Windows reads the superscripts one to three as port numbers; others are plain names.
      {"COM\u00B9", false},
      {"lpt\u00B2.txt", false},
      {"Com\u00B3", false},
      {"COM\u2074", true},
      {"COM\u00B9\u00B9", true},
      {"COM11", true},
  };
  for (const Case& c : cases)
    EXPECT_EQ(is_windows_safe_segment(c.segment), c.safe) << '"' << c.segment << '"';
}

TEST(WindowsNamesTest, APathIsSafeOnlyWhenEverySegmentIs) {
  EXPECT_TRUE(is_windows_safe_path("content/a/b.txt"));
  EXPECT_FALSE(is_windows_safe_path("content/./a.txt"));
  EXPECT_FALSE(is_windows_safe_path("content/../a.txt"));
  EXPECT_FALSE(is_windows_safe_path("content//a.txt"));
  EXPECT_FALSE(is_windows_safe_path("content/a.txt/"));
  EXPECT_FALSE(is_windows_safe_path("aux/a.txt"));
  EXPECT_FALSE(is_windows_safe_path("launcher/profiles.json:evil"));
}

TEST(WindowsNamesTest, TheKeyFoldsCaseAndComposition) {
  EXPECT_EQ(windows_name_key("content/Case.txt"), windows_name_key("content/case.txt"));
  EXPECT_EQ(windows_name_key("launcher/PROFILES.JSON"), windows_name_key("launcher/profiles.json"));
  // U+00E9 against e followed by U+0301.
  EXPECT_EQ(windows_name_key("\xC3\xA9.txt"), windows_name_key("e\xCC\x81.txt"));
  EXPECT_EQ(windows_name_key("\xC3\x89.txt"), windows_name_key("e\xCC\x81.txt"));
  EXPECT_NE(windows_name_key("a.txt"), windows_name_key("b.txt"));
  EXPECT_NE(windows_name_key("content/a"), windows_name_key("content/a "));
}

}  // namespace
}  // namespace ubo::base
