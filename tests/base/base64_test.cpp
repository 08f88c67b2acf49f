/*
 * Checks the base64 encoder and a strict decoder against each other and against fixed texts. Known
 * pairs run in both directions, round trips cover many lengths and the full range of byte values,
 * and a table of malformed texts pins the exact error of each refusal, including which one wins
 * when several apply. The last test tries a whole family of four-symbol texts to show that one
 * byte has one accepted spelling.
 */
#include "base/base64.h"

#include <gtest/gtest.h>

#include <ostream>
#include <random>
#include <string>

namespace ubo::base {
namespace {

struct EncodeCase {
  std::string bytes;
  std::string text;
};

// Prints the encoded text in failure messages, since the bytes of some rows hold NULs or are not
// printable.
void PrintTo(const EncodeCase& c, std::ostream* out) { *out << "text=" << c.text; }

class Base64KnownTest : public ::testing::TestWithParam<EncodeCase> {};

TEST_P(Base64KnownTest, EncodesToKnownText) {
  EXPECT_EQ(base64_encode(GetParam().bytes), GetParam().text);
}

TEST_P(Base64KnownTest, DecodesKnownText) {
  const Result<std::string> decoded = base64_decode(GetParam().text);
  // Must stop the test here: the next line dereferences the result, which holds a value on success
  // alone.
  ASSERT_TRUE(decoded.ok()) << decoded.error();
  EXPECT_EQ(*decoded, GetParam().bytes);
}

// The rows cover the three possible tail lengths: "f" ends in two "=", "fo" in one, "foo" in none.
// The row of NULs gives its length because a plain literal would end at its first NUL. FB FF BF
// splits into 111110 111111 111110 111111, that is 62, 63, 62, 63, and so reaches the last two
// symbols of the alphabet, "+/+/".
INSTANTIATE_TEST_SUITE_P(Vectors, Base64KnownTest,
                         ::testing::Values(EncodeCase{"", ""}, EncodeCase{"f", "Zg=="},
                                           EncodeCase{"fo", "Zm8="}, EncodeCase{"foo", "Zm9v"},
                                           EncodeCase{"foob", "Zm9vYg=="},
                                           EncodeCase{"fooba", "Zm9vYmE="},
                                           EncodeCase{"foobar", "Zm9vYmFy"},
                                           EncodeCase{"A", "QQ=="}, EncodeCase{"AB", "QUI="},
                                           EncodeCase{std::string("\0\0\0", 3), "AAAA"},
                                           EncodeCase{"\xFB\xFF\xBF", "+/+/"},
                                           EncodeCase{"\xFF\xFF\xFF\xFF", "/////w=="}));

TEST(Base64RoundTripTest, EveryLengthAndByteSurvives) {
  // A fixed seed gives the same bytes on each run of one build, so a failing length can be
  // reproduced.
  std::mt19937 rng(7);
  std::uniform_int_distribution<int> byte(0, 255);
  for (std::size_t length = 0; length < 200; ++length) {
    std::string bytes;
    for (std::size_t i = 0; i < length; ++i) bytes.push_back(static_cast<char>(byte(rng)));
    const std::string text = base64_encode(bytes);
    // Integer division rounds up to whole groups of three bytes, and each group takes four
    // symbols: 0 bytes give 0, 1 gives 4, 3 give 4 and 4 give 8.
    EXPECT_EQ(text.size(), (length + 2) / 3 * 4);
    const Result<std::string> decoded = base64_decode(text);
    ASSERT_TRUE(decoded.ok()) << "length " << length << ": " << decoded.error();
    EXPECT_EQ(*decoded, bytes) << "length " << length;
  }
}

TEST(Base64RoundTripTest, AllByteValues) {
  std::string bytes;
  for (int i = 0; i < 256; ++i) bytes.push_back(static_cast<char>(i));
  const Result<std::string> decoded = base64_decode(base64_encode(bytes));
  ASSERT_TRUE(decoded.ok()) << decoded.error();
  EXPECT_EQ(*decoded, bytes);
}

struct RefuseCase {
  const char* name;
  std::string text;
  std::string error;
};

// Prints the row's name, because the refused texts hold line ends, NULs and bytes outside ASCII.
void PrintTo(const RefuseCase& c, std::ostream* out) { *out << c.name; }

class Base64RefuseTest : public ::testing::TestWithParam<RefuseCase> {};

TEST_P(Base64RefuseTest, RefusesWithText) {
  const Result<std::string> decoded = base64_decode(GetParam().text);
  ASSERT_FALSE(decoded.ok()) << "decoded to " << decoded.value().size() << " bytes";
  EXPECT_EQ(decoded.error(), GetParam().error);
}

// Errors name a symbol by its byte value and its offset from 0, so 61 is "=". In "QR==" the R
// stands for 17, bits 010001; one decoded byte takes just the top two of them, so the low four
// must be zero, and the 1 left there refuses the symbol at offset 1. In "QUJ=" the J is 9, bits
// 001001, and its low two must be zero. The names become test names, so they must differ and hold
// letters and digits alone.
INSTANTIATE_TEST_SUITE_P(
    Cases, Base64RefuseTest,
    ::testing::Values(
        // Missing padding.
        RefuseCase{"TwoSymbolsUnpadded", "QQ", "Invalid padding"},
        RefuseCase{"ThreeSymbolsUnpadded", "QUI", "Invalid padding"},
        RefuseCase{"OnePaddingShort", "QQ=", "Invalid padding"},
        RefuseCase{"UnpaddedAfterFullGroup", "QUJDQQ", "Invalid padding"},
        // Too few symbols in the last group.
        RefuseCase{"OneSymbol", "Q", "Invalid input length: 1"},
        RefuseCase{"OneSymbolAfterGroup", "QUJDQ", "Invalid input length: 5"},
        // Padding in the wrong place.
        RefuseCase{"PaddingSecond", "Q===", "Invalid symbol 61, offset 1."},
        RefuseCase{"PaddingFirst", "====", "Invalid symbol 61, offset 0."},
        RefuseCase{"PaddingAsSecondOfTwo", "Q=", "Invalid symbol 61, offset 1."},
        RefuseCase{"LonePaddingAfterGroup", "QUJD=", "Invalid symbol 61, offset 4."},
        RefuseCase{"SymbolAfterPadding", "QU=J", "Invalid symbol 61, offset 2."},
        RefuseCase{"PaddingSecondInLastGroup", "QUJDQ==Q", "Invalid symbol 61, offset 5."},
        RefuseCase{"PaddingInEarlierGroup", "QQ==QUJD", "Invalid symbol 61, offset 2."},
        RefuseCase{"TooMuchPadding", "QQ===", "Invalid symbol 61, offset 2."},
        // Bytes outside the alphabet.
        RefuseCase{"TrailingNewLine", "QUJD\n", "Invalid symbol 10, offset 4."},
        RefuseCase{"SpaceInside", "QU JD", "Invalid symbol 32, offset 2."},
        RefuseCase{"UrlAlphabet", "QUJ-", "Invalid symbol 45, offset 3."},
        RefuseCase{"HighByte", "QUJD\xC3\xA9==", "Invalid symbol 195, offset 4."},
        RefuseCase{"NulByte", std::string("QU\0D", 4), "Invalid symbol 0, offset 2."},
        RefuseCase{"BadInLastGroupBeforeData", "QUJD!Q==", "Invalid symbol 33, offset 4."},
        RefuseCase{"BadInPaddedGroup", "QQ=!", "Invalid symbol 61, offset 2."},
        // Leftover bits that a canonical encoder never sets.
        RefuseCase{"LastOfTwoHasLowBits", "QR==", "Invalid last symbol 82, offset 1."},
        RefuseCase{"LastOfThreeHasLowBits", "QUJ=", "Invalid last symbol 74, offset 2."},
        RefuseCase{"LastBitsAfterGroup", "QUJDQR==", "Invalid last symbol 82, offset 5."},
        // Which refusal wins when several apply.
        RefuseCase{"TrailingBadByteWinsOverEarlier", "A!AA!", "Invalid symbol 33, offset 4."},
        RefuseCase{"EarlierBadByteWinsWhenLastIsSymbol", "A!AAA", "Invalid symbol 33, offset 1."},
        RefuseCase{"EarlierBadByteWinsOverPadding", "!AAAQQ", "Invalid symbol 33, offset 0."},
        RefuseCase{"EarlierBadByteWinsOverLength", "!AAAQ", "Invalid symbol 33, offset 0."},
        RefuseCase{"TrailingPaddingIsNotTheFirstCheck", "A!AA=", "Invalid symbol 33, offset 1."},
        RefuseCase{"MisplacedPaddingWinsOverBadSymbol", "Q=!!", "Invalid symbol 61, offset 1."},
        RefuseCase{"BadSymbolWinsOverLength", "!", "Invalid symbol 33, offset 0."},
        RefuseCase{"PaddingTooEarlyInShortGroup", "QUJDQ==", "Invalid symbol 61, offset 5."},
        RefuseCase{"PaddingWinsOverLastBits", "QR", "Invalid padding"},
        RefuseCase{"PaddingWinsOverLastBitsOfThree", "QUJ", "Invalid padding"}),
    [](const ::testing::TestParamInfo<RefuseCase>& info) { return std::string(info.param.name); });

// Every text the encoder can produce is accepted, and nothing else of the same length is:
// a second accepted spelling of the same bytes would break comparisons of stored values.
TEST(Base64CanonicalTest, OnlyEncoderOutputIsAccepted) {
  const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  int accepted = 0;
  for (char a : alphabet) {
    for (char b : alphabet) {
      // The braces pick the list constructor, which makes a string of the two characters; the
      // padding then makes it one full group that decodes to one byte.
      const std::string text = std::string{a, b} + "==";
      const Result<std::string> decoded = base64_decode(text);
      if (decoded.ok()) {
        ++accepted;
        ASSERT_EQ(decoded->size(), 1u);
        EXPECT_EQ(base64_encode(*decoded), text);
      }
    }
  }
  // Of 64 * 64 = 4096 texts, those whose second symbol has four zero low bits pass: 64 first
  // symbols times 4 second ones (A, Q, g, w) make 256, one for each byte value.
  EXPECT_EQ(accepted, 256);
}

}  // namespace
}  // namespace ubo::base
