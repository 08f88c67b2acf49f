/*
 * Checks the UTF-8 helpers: lossy decoding, validity, the first bad byte, trimming, lowercasing
 * and the search for white space. Hand-written tables feed parameterised tests whose rows become
 * test names, while loops cover what tables cannot: random bytes against ICU, offsets in long
 * ASCII runs, and output that outgrows its input. Inputs are mostly spelled as byte escapes, since
 * ill-formed sequences matter as much as good ones. The decoding, trimming and search tests also
 * settle that ill-formed bytes are content, neither dropped nor taken for white space.
 */
#include "base/text.h"

#include <gtest/gtest.h>
#include <unicode/ustring.h>

#include <cstdint>
#include <ostream>
#include <random>
#include <string>
#include <vector>

namespace ubo::base {
namespace {

// A std::string and not a literal, so that the tables can join it with + to itself and to the
// literals around it.
const std::string R = "\xEF\xBF\xBD";  // U+FFFD as UTF-8

// The name also becomes the end of the test's name, so it must be unique in its table and hold
// only letters, digits and underscores, as GoogleTest demands.
struct LossyCase {
  const char* name;
  std::string input;
  std::string expected;
};

// GoogleTest finds this through the argument's namespace and prints the row's name, where it would
// otherwise dump the raw bytes of the struct.
void PrintTo(const LossyCase& c, std::ostream* out) { *out << c.name; }

class Utf8LossyTest : public ::testing::TestWithParam<LossyCase> {};

// A maximal subpart is the longest start of a well-formed sequence, and it gets one U+FFFD as a
// whole. E2 82 before a new lead byte is such a start and gives one; in E0 80 AF the 80 may not
// follow E0, so each of the three bytes gives its own.
TEST_P(Utf8LossyTest, ReplacesEachMaximalSubpart) {
  const LossyCase& c = GetParam();
  EXPECT_EQ(utf8_lossy(c.input), c.expected);
}

// Ill-formed input changes when decoded and well-formed input does not, so comparing input with
// expected output gives the right validity without another column in the table.
TEST_P(Utf8LossyTest, ValidityAgreesWithLossyDecoding) {
  const LossyCase& c = GetParam();
  EXPECT_EQ(is_valid_utf8(c.input), c.input == c.expected);
}

// Rows around each limit come in pairs: F4 8F BF BF is the last code point, F4 90 80 80 is just
// past it. In MixedSequence, F1 80 80, E1 80 and C2 are three cut-off starts in a row and give
// three replacements, while the later 80, and then 80 BF, are stray continuations counted one by
// one. The NUL row passes a length because a plain literal would end at the NUL.
INSTANTIATE_TEST_SUITE_P(
    Cases, Utf8LossyTest,
    ::testing::Values(
        LossyCase{"Empty", "", ""}, LossyCase{"Ascii", "abc", "abc"},
        LossyCase{"NulIsValid", std::string("a\0b", 3), std::string("a\0b", 3)},
        LossyCase{"TwoByte", "\xC3\xA9", "\xC3\xA9"},
        LossyCase{"ThreeByte", "\xE2\x82\xAC", "\xE2\x82\xAC"},
        LossyCase{"FourByte", "\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
        LossyCase{"LowestFourByte", "\xF0\x90\x80\x80", "\xF0\x90\x80\x80"},
        LossyCase{"HighestCodePoint", "\xF4\x8F\xBF\xBF", "\xF4\x8F\xBF\xBF"},
        LossyCase{"LastBeforeSurrogates", "\xED\x9F\xBF", "\xED\x9F\xBF"},
        LossyCase{"FirstAfterSurrogates", "\xEE\x80\x80", "\xEE\x80\x80"},
        LossyCase{"LowestThreeByte", "\xE0\xA0\x80", "\xE0\xA0\x80"},
        LossyCase{"LoneContinuation", "a\x80z", "a" + R + "z"},
        LossyCase{"EachStrayContinuationCounts", "\x80\xBF\x80", R + R + R},
        LossyCase{"OverlongC0", "\xC0\xAF", R + R}, LossyCase{"OverlongC1", "\xC1\xBF", R + R},
        LossyCase{"OverlongE0", "\xE0\x80\xAF", R + R + R},
        LossyCase{"OverlongE0Top", "\xE0\x9F\xBF", R + R + R},
        LossyCase{"OverlongF0", "\xF0\x8F\xBF\xBF", R + R + R + R},
        LossyCase{"Surrogate", "\xED\xA0\x80", R + R + R},
        LossyCase{"SurrogateTop", "\xED\xBF\xBF", R + R + R},
        LossyCase{"AboveMaxF4", "\xF4\x90\x80\x80", R + R + R + R},
        LossyCase{"LeadF5", "\xF5\x80\x80\x80", R + R + R + R}, LossyCase{"LeadFF", "\xFF", R},
        LossyCase{"TruncatedTwoAtEnd", "a\xC3", "a" + R},
        LossyCase{"TruncatedThreeAtEnd", "a\xE2\x82", "a" + R},
        LossyCase{"TruncatedFourAtEnd", "a\xF0\x9F\x98", "a" + R},
        LossyCase{"TruncatedThenAscii", "\xF1\x80\x80z", R + "z"},
        LossyCase{"TruncatedThenNewLead", "\xE2\x82\xC3\xA9", R + "\xC3\xA9"},
        LossyCase{"TwoTruncatedInARow", "\xE1\x80\xE1\x80", R + R},
        LossyCase{"MixedSequence", "\x61\xF1\x80\x80\xE1\x80\xC2\x62\x80\x63\x80\xBF\x64",
                  "a" + R + R + R + "b" + R + "c" + R + R + "d"},
        LossyCase{"ValidAroundInvalid", "\xC3\xA9\xFF\xE2\x82\xAC",
                  "\xC3\xA9" + R + "\xE2\x82\xAC"}),
    [](const ::testing::TestParamInfo<LossyCase>& info) { return std::string(info.param.name); });

// ICU's converter substitutes maximal subparts as well; on random bytes (biased towards lead
// and continuation bytes so that near-miss sequences are common) the two must agree.
std::string icu_lossy(const std::string& bytes) {
  // One UTF-16 unit per input byte is enough: a four-byte sequence makes two units and a bad byte
  // makes one. The extra unit leaves room for the terminator and keeps the buffer from being
  // empty.
  std::vector<UChar> utf16(bytes.size() + 1);
  int32_t length = 0;
  int32_t substitutions = 0;
  UErrorCode status = U_ZERO_ERROR;
  u_strFromUTF8WithSub(utf16.data(), static_cast<int32_t>(utf16.size()), &length, bytes.data(),
                       static_cast<int32_t>(bytes.size()), 0xFFFD, &substitutions, &status);
  // EXPECT and not ASSERT, since ASSERT returns without a value and so compiles only in functions
  // returning void.
  EXPECT_FALSE(U_FAILURE(status));
  // A UTF-16 unit needs at most three UTF-8 bytes, and a surrogate pair needs four for its two
  // units. Two units thus reserve 7 bytes, terminator included; the resize below cuts the string
  // to what was written.
  std::string out(static_cast<std::size_t>(length) * 3 + 1, '\0');
  int32_t out_length = 0;
  // ICU functions return at once when handed a failed status, so the second call starts with a
  // fresh one.
  status = U_ZERO_ERROR;
  u_strToUTF8(out.data(), static_cast<int32_t>(out.size()), &out_length, utf16.data(), length,
              &status);
  EXPECT_FALSE(U_FAILURE(status));
  out.resize(static_cast<std::size_t>(out_length));
  return out;
}

// The fixed seed makes a failing round come up again on the next run. Sizes start at 0, so empty
// input is covered too.
TEST(Utf8LossyRandomTest, AgreesWithIcuOnRandomBytes) {
  std::mt19937 rng(20240601);
  const std::vector<std::uint8_t> interesting = {0x41, 0x80, 0x8F, 0x90, 0x9F, 0xA0, 0xBF, 0xC0,
                                                 0xC1, 0xC2, 0xDF, 0xE0, 0xE1, 0xED, 0xEE, 0xEF,
                                                 0xF0, 0xF1, 0xF3, 0xF4, 0xF5, 0xFF};
  std::uniform_int_distribution<int> pick(0, static_cast<int>(interesting.size()) - 1);
  std::uniform_int_distribution<int> any(0, 255);
  std::uniform_int_distribution<int> size(0, 12);
  for (int round = 0; round < 20000; ++round) {
    std::string bytes;
    const int n = size(rng);
    for (int i = 0; i < n; ++i) {
      // Even rounds draw from the bytes at the edges of the UTF-8 ranges, odd rounds from all 256
      // values.
      bytes.push_back(static_cast<char>(round % 2 == 0 ? interesting[pick(rng)] : any(rng)));
    }
    const std::string expected = icu_lossy(bytes);
    ASSERT_EQ(utf8_lossy(bytes), expected) << "round " << round;
    ASSERT_EQ(is_valid_utf8(bytes), bytes == expected) << "round " << round;
  }
}

// Long runs of ASCII are passed over a word at a time: a bad byte, or a well-formed sequence
// cut short, is found wherever it falls against the words, before and after whole words.
TEST(FirstInvalidUtf8Test, FindsTheFirstBadByteAtEveryPlaceInLongAsciiRuns) {
  // Lengths up to 40 bytes span several machine words, and the shortest ones do not fill even one.
  for (std::size_t length = 0; length <= 40; ++length) {
    const std::string ascii(length, 'a');
    EXPECT_EQ(first_invalid_utf8(ascii), std::nullopt) << length;
    EXPECT_EQ(first_invalid_utf8(ascii + "\xc3\xa9" + ascii), std::nullopt) << length;
    for (std::size_t at = 0; at <= length; ++at) {
      // FF can start nothing, C3 lacks its one continuation byte, and E2 82 lacks its third byte.
      // What follows is an 'a', the end or FF, so none of them is ever completed. The expected
      // offset is where the sequence starts, not the byte at which it breaks off.
      for (std::string_view bad : {"\xff", "\xc3", "\xe2\x82"}) {
        std::string text = ascii;
        text.insert(at, bad);
        EXPECT_EQ(first_invalid_utf8(text), at) << length << " " << at;
        // A second bad byte at the end must not be reported in place of the earlier one.
        EXPECT_EQ(first_invalid_utf8(text + "\xff"), at) << length << " " << at;
      }
    }
  }
}

struct TrimCase {
  const char* name;
  std::string input;
  std::string expected;
};

void PrintTo(const TrimCase& c, std::ostream* out) { *out << c.name; }

class TrimUnicodeTest : public ::testing::TestWithParam<TrimCase> {};

// Checks the bytes first, then that a non-empty result lies within the input's own storage. An
// empty result is left out of the second check, so its pointer is not pinned down.
TEST_P(TrimUnicodeTest, StripsWhiteSpaceAtBothEnds) {
  const TrimCase& c = GetParam();
  const std::string_view trimmed = trim_unicode(c.input);
  EXPECT_EQ(trimmed, c.expected);
  if (!trimmed.empty()) {
    // The result is a view into the input, not a copy.
    EXPECT_GE(trimmed.data(), c.input.data());
    EXPECT_LE(trimmed.data() + trimmed.size(), c.input.data() + c.input.size());
  }
}

// U+200B and U+FEFF stay because Unicode does not class them as White_Space, though both are
// invisible. E3 80 is U+3000 without its last byte, so TruncatedSpaceIsContent keeps it and the
// space after it, which is then an inner one.
INSTANTIATE_TEST_SUITE_P(
    Cases, TrimUnicodeTest,
    ::testing::Values(
        TrimCase{"Empty", "", ""}, TrimCase{"OnlySpaces", " \t\n", ""},
        TrimCase{"AsciiSpaces", " \t\r\n\v\fname \n", "name"},
        TrimCase{"IdeographicSpace", "\xE3\x80\x80name\xE3\x80\x80", "name"},
        TrimCase{"NoBreakSpace", "\xC2\xA0name\xC2\xA0", "name"},
        TrimCase{"NextLine", "\xC2\x85name\xC2\x85", "name"},
        TrimCase{"LineAndParagraphSeparators", "\xE2\x80\xA8name\xE2\x80\xA9", "name"},
        TrimCase{"EmSpaceAndNarrowNoBreak", "\xE2\x80\x83name\xE2\x80\xAF", "name"},
        TrimCase{"ByteOrderMarkStays", "\xEF\xBB\xBFname\xEF\xBB\xBF",
                 "\xEF\xBB\xBFname\xEF\xBB\xBF"},
        TrimCase{"ZeroWidthSpaceStays", "\xE2\x80\x8Bname", "\xE2\x80\x8Bname"},
        TrimCase{"InnerSpacesStay", "  a \xE3\x80\x80 b  ", "a \xE3\x80\x80 b"},
        TrimCase{"MultiByteContentAtEdges", " \xC3\xA9t\xC3\xA9 ", "\xC3\xA9t\xC3\xA9"},
        TrimCase{"IllFormedBytesAreContent", " \xFF x \xC2 ", "\xFF x \xC2"},
        TrimCase{"TruncatedSpaceIsContent", "\xE3\x80 x", "\xE3\x80 x"},
        TrimCase{"OnlyIdeographicSpaces", "\xE3\x80\x80\xE3\x80\x80", ""}),
    [](const ::testing::TestParamInfo<TrimCase>& info) { return std::string(info.param.name); });

struct LowerCase {
  const char* name;
  std::string input;
  std::string expected;
};

void PrintTo(const LowerCase& c, std::ostream* out) { *out << c.name; }

class ToLowerFullTest : public ::testing::TestWithParam<LowerCase> {};

TEST_P(ToLowerFullTest, LowersInRootLocale) {
  const LowerCase& c = GetParam();
  EXPECT_EQ(to_lower_full(c.input), c.expected);
}

// IllFormedIsReplaced splits its literal after FF because a hex escape takes in every hex digit
// that follows, and the B would become part of it.
INSTANTIATE_TEST_SUITE_P(
    Cases, ToLowerFullTest,
    ::testing::Values(
        LowerCase{"Empty", "", ""}, LowerCase{"Ascii", "Hello World 42", "hello world 42"},
        LowerCase{"Latin1", "\xC3\x80\xC3\x89\xC3\x8E", "\xC3\xA0\xC3\xA9\xC3\xAE"},
        // U+0130 lowers to "i" plus U+0307 in the root locale: one code point becomes two.
        LowerCase{"DottedCapitalI", "\xC4\xB0", "i\xCC\x87"},
        // The root locale keeps the dotted i; no Turkish dotless i.
        LowerCase{"PlainCapitalI", "I", "i"},
        // A capital sigma at the end of a word becomes the final form U+03C2.
        LowerCase{"FinalSigma", "\xCE\x91\xCE\xA3", "\xCE\xB1\xCF\x82"},
        LowerCase{"SigmaInsideWord", "\xCE\xA3\xCE\x91", "\xCF\x83\xCE\xB1"},
        LowerCase{"CapitalSharpS", "\xE1\xBA\x9E", "\xC3\x9F"},
        LowerCase{"Cyrillic", "\xD0\x9C\xD0\x98\xD0\xA0", "\xD0\xBC\xD0\xB8\xD1\x80"},
        LowerCase{"Astral", "\xF0\x90\x90\x80", "\xF0\x90\x90\xA8"},  // U+10400 -> U+10428
        LowerCase{"CjkUnchanged", "\xE4\xBD\xA0\xE5\xA5\xBD", "\xE4\xBD\xA0\xE5\xA5\xBD"},
        LowerCase{"IllFormedIsReplaced",
                  "A\xFF"
                  "B\xE2\x82",
                  "a" + R + "b" + R},
        LowerCase{"NulKept", std::string("A\0B", 3), std::string("a\0b", 3)}),
    [](const ::testing::TestParamInfo<LowerCase>& info) { return std::string(info.param.name); });

// Each U+0130 is two bytes and lowers to three, so 1000 bytes in must give 1500 out; a result
// buffer sized by the input alone would be too small.
TEST(ToLowerFullTest, GrowingOutputIsNotCut) {
  std::string input;
  std::string expected;
  for (int i = 0; i < 500; ++i) {
    input += "\xC4\xB0";
    expected += "i\xCC\x87";
  }
  EXPECT_EQ(to_lower_full(input), expected);
}

// Offset and length are counted in bytes, not characters: U+3000 after "ab" is found at 2 with
// length 3. Only the first white space is reported, so "a\tb c" gives the tab at 1 and not the
// space at 3.
TEST(TextTest, TheFirstUnicodeWhiteSpace) {
  struct Case {
    std::string_view text;
    std::optional<std::pair<std::size_t, std::size_t>> found;
  };
  const Case cases[] = {
      {"PackedFile x", std::pair<std::size_t, std::size_t>{10, 1}},
      {"a\tb c", std::pair<std::size_t, std::size_t>{1, 1}},
      {"ab\u3000c", std::pair<std::size_t, std::size_t>{2, 3}},
      {"\xff \xff", std::pair<std::size_t, std::size_t>{1, 1}},  // ill-formed bytes are content
      {"a\ufeffb", std::nullopt},                                // not white space
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    auto span = find_unicode_white_space(c.text);
    ASSERT_EQ(span.has_value(), c.found.has_value()) << c.text;
    // The ASSERT above has made both sides agree on having a value, so c.found may be read here.
    if (span) {
      EXPECT_EQ(std::make_pair(span->offset, span->length), *c.found) << c.text;
    }
  }
}

}  // namespace
}  // namespace ubo::base
