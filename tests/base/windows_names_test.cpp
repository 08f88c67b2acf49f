#include "base/windows_names.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace ubo::base {
namespace {

using namespace std::string_view_literals;

TEST(WindowsNamesTest, SegmentsWindowsWouldRefuseOrFold) {
  struct Case {
    std::string_view segment;
    bool safe;
  };
  const Case cases[] = {
      {"a.txt", true},
      {"Case.txt", true},
      {"console", true},
      {"COM10", true},
      {"lpt", true},
      {"nulx.txt", true},
      {".hidden", true},
      {"a..b", true},
      {"é.txt", true},
      {"存档.json", true},
      // What Windows keeps in a name, though other systems' shells make much of it.
      {"a#b%c&d+e;f=g", true},
      {"[a]{b}(c)'d'~e!f@g$h^i`j", true},
      {"a\x7f"
       "b",
       true},
      {"CONIN", true},
      {"CONOUTS", true},
      {"$CONIN$", true},
      {"con$", true},
      {"COM0x", true},
      {"", false},
      {".", false},
      {"..", false},
      {"name.", false},
      {"name ", false},
      {"name. ", false},
      {"x:stream", false},
      {"x.txt::$DATA", false},
      // The characters Windows refuses in a name, and the control characters.
      {"a*b", false},
      {"a?b", false},
      {"a|b", false},
      {"a\"b", false},
      {"a<b>", false},
      {"a<b", false},
      {"a>b", false},
      {"a\\b", false},
      {"a/b", false},
      {"\x01", false},
      {"tab\there", false},
      {"line\nbreak", false},
      {"a\x1f"
       "b",
       false},
      {"nul\0tail"sv, false},
      // Devices, in any case, with an extension and with spaces before it.
      {"CON", false},
      {"con", false},
      {"NUL.txt", false},
      {"aux", false},
      {"Prn.tar.gz", false},
      {"CONIN$", false},
      {"conin$.txt", false},
      {"CONOUT$", false},
      {"ConOut$ .log", false},
      {"COM0", false},
      {"com0.log", false},
      {"COM1", false},
      {"com9.log", false},
      {"LPT0", false},
      {"lpt0 .txt", false},
      {"LPT1", false},
      {"lpt9", false},
      {"CON .txt", false},
      // Windows reads the superscripts one to three as port numbers; others are plain names.
      {"COM\u00B9", false},
      {"lpt\u00B2.txt", false},
      {"Com\u00B3", false},
      {"COM\u2074", true},
      {"COM\u2070", true},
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
  EXPECT_FALSE(is_windows_safe_path("content/what?.txt"));
  EXPECT_FALSE(is_windows_safe_path("content/CONOUT$/a.txt"));
  EXPECT_FALSE(is_windows_safe_path("lpt0/a.txt"));
}

// Two names are one file on NTFS when they are the same after composition and after each
// character is upper-cased on its own; full case folding, which turns one character into
// several ("ß" into "ss") or maps signs onto letters, would take files for twins that NTFS
// keeps apart.
TEST(WindowsNamesTest, TheKeyFoldsAsNtfsCompares) {
  struct Pair {
    std::string_view a, b;
    bool twins;
  };
  const Pair pairs[] = {
      {"content/Case.txt", "content/case.txt", true},
      {"launcher/PROFILES.JSON", "launcher/profiles.json", true},
      // U+00E9 and U+00C9 against e followed by U+0301.
      {"\u00E9.txt", "e\u0301.txt", true},
      {"\u00C9.txt", "e\u0301.txt", true},
      {"A\u030A", "\u00E5", true},
      {"\u00FF", "\u0178", true},            // ÿ and Ÿ
      {"\u03C3.txt", "\u03C2.TXT", true},    // σ and final ς, both Σ
      {"\u01C5", "\u01C6", true},            // Dž and dž, both DŽ
      {"Stra\u00DFe", "STRA\u00DFE", true},  // ß is its own capital
      {"\u5B58\u6863/A.json", "\u5B58\u6863/a.JSON", true},
      {"Stra\u00DFe", "Strasse", false},  // one character is not two
      {"Stra\u00DFe", "STRASSE", false},
      {"\uFB01le", "file", false},  // the ligature ﬁ stays one character
      {"\u212A", "k", false},       // the Kelvin sign is no letter k
      {"\u212A", "K", false},
      {"\u2126", "\u03C9", false},          // the Ohm sign is no omega
      {"\uF900", "\u8C48", false},          // a compatibility ideograph and its unified one
      {"\U00010400", "\U00010428", false},  // beyond the first plane, case counts
      {"\u0130", "i", false},               // İ is its own capital
      {"a.txt", "b.txt", false},
      {"content/a", "content/a ", false},
  };
  for (const Pair& p : pairs) {
    SCOPED_TRACE(std::string(p.a) + " / " + std::string(p.b));
    EXPECT_EQ(windows_name_key(p.a) == windows_name_key(p.b), p.twins);
  }
  // The Kelvin sign still folds with its own kind, and with what follows it.
  EXPECT_EQ(windows_name_key("\u212A\u00E9"), windows_name_key("\u212Ae\u0301"));
  EXPECT_EQ(windows_name_key("x\u212A"), windows_name_key("X\u212A"));
  // Bytes that are no UTF-8 are keyed as their lossy reading.
  EXPECT_EQ(windows_name_key("a\xff"), windows_name_key("A\xef\xbf\xbd"));
}

}  // namespace
}  // namespace ubo::base
