/*
 * Checks a byte holder that either points at data owned elsewhere or owns a string or a raw
 * buffer. The tests watch addresses as well as contents: a borrowed view and its copies keep
 * pointing at the original data, copies of owned bytes get storage of their own, and moves hand
 * over the existing block. Comparison and printing must go by the full length, past a NUL.
 */
#include "base/bytes.h"

#include <gtest/gtest.h>

#include <cstring>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

namespace ubo::base {
namespace {

// Data that outlives every Bytes of the test, as the executable's image does.
const std::string lasting = "bytes that live as long as the program " + std::string(100, 'x');

TEST(Bytes, AViewPointsAtTheLastingDataAndCopiesOfItToo) {
  Bytes view = Bytes::borrowed(lasting);
  EXPECT_TRUE(view.borrowed());
  EXPECT_EQ(view.data(), lasting.data());
  EXPECT_EQ(view.size(), lasting.size());
  EXPECT_EQ(view, lasting);
  // Borrowed data belongs to someone else, so no pointer for writing is given out.
  EXPECT_EQ(view.writable(), nullptr);

  Bytes copy = view;
  EXPECT_TRUE(copy.borrowed());
  EXPECT_EQ(copy.data(), lasting.data());
  Bytes assigned("other");
  assigned = view;
  EXPECT_TRUE(assigned.borrowed());
  EXPECT_EQ(assigned.data(), lasting.data());
}

TEST(Bytes, AStringIsTakenOverWithoutACopy) {
  // 5000 characters are far beyond a string's internal small buffer, so the text is on the heap
  // and a move can hand over the block at its old address.
  std::string text(5000, 'a');
  const char* at = text.data();
  Bytes owned(std::move(text));
  EXPECT_FALSE(owned.borrowed());
  EXPECT_EQ(owned.data(), at);
  EXPECT_EQ(owned, std::string(5000, 'a'));
  EXPECT_EQ(owned.writable(), nullptr);
}

TEST(Bytes, ABufferForOverwriteHasItsSizeAndKeepsWhatIsWritten) {
  // Size 0 is among them because writable() must be non-null even then: null is the answer for
  // bytes that were not made for overwriting.
  for (std::size_t size :
       {std::size_t{0}, std::size_t{1}, std::size_t{4096}, std::size_t{1} << 20}) {
    Bytes b = Bytes::for_overwrite(size);
    EXPECT_FALSE(b.borrowed()) << size;
    ASSERT_NE(b.writable(), nullptr) << size;
    EXPECT_EQ(b.writable(), b.data()) << size;
    EXPECT_EQ(b.size(), size);
    EXPECT_EQ(b.empty(), size == 0);
    for (std::size_t i = 0; i < size; ++i) b.writable()[i] = static_cast<char>('a' + i % 26);
    std::string expected;
    for (std::size_t i = 0; i < size; ++i) expected += static_cast<char>('a' + i % 26);
    EXPECT_EQ(b, expected) << size;
  }
}

// Each kind of own bytes, copied, gives a buffer of its own with the same bytes; moved, it
// keeps its bytes where they are and leaves the source empty.
TEST(Bytes, CopiesOfOwnBytesAreTheirOwnAndMovesKeepTheBytesInPlace) {
  // Makes a buffer of its own from a text. With an empty text the copy has length 0 and leaves an
  // empty buffer, which the last row needs.
  auto filled = [](std::string_view text) {
    Bytes b = Bytes::for_overwrite(text.size());
    std::memcpy(b.writable(), text.data(), text.size());
    return b;
  };
  const std::string long_text(3000, 'q');
  struct Row {
    const char* name;
    Bytes bytes;
    std::string text;
    bool stays_in_place;  // a move keeps the bytes at their address (no small-string buffer)
  };
  std::vector<Row> rows;
  rows.push_back({"short string", Bytes(std::string("tiny")), "tiny", false});
  rows.push_back({"long string", Bytes(long_text), long_text, true});
  rows.push_back({"literal", Bytes("literal"), "literal", false});
  rows.push_back({"buffer", filled("decoded bytes"), "decoded bytes", true});
  rows.push_back({"empty buffer", filled(""), "", false});
  for (auto& r : rows) {
    SCOPED_TRACE(r.name);
    Bytes copy = r.bytes;
    EXPECT_EQ(copy, r.text);
    EXPECT_FALSE(copy.borrowed());
    // Left out for empty bytes, which have no content whose address could matter.
    if (!r.text.empty()) {
      EXPECT_NE(copy.data(), r.bytes.data());
    }
    // Starts as a view, so the assignment must also change the kind from borrowed to owned.
    Bytes assigned = Bytes::borrowed(lasting);
    assigned = r.bytes;
    EXPECT_EQ(assigned, r.text);
    EXPECT_FALSE(assigned.borrowed());

    // Taken before the move, since the source is empty afterwards and its address says nothing.
    // Short strings are not held to it: their characters may lie inside the object itself and then
    // move with it.
    const char* at = r.bytes.data();
    Bytes moved = std::move(r.bytes);
    EXPECT_EQ(moved, r.text);
    if (r.stays_in_place) {
      EXPECT_EQ(moved.data(), at);
    }
    EXPECT_TRUE(r.bytes.empty());  // NOLINT(bugprone-use-after-move): the source is left empty
    EXPECT_EQ(r.bytes, "");
    Bytes target("to be replaced");
    target = std::move(moved);
    EXPECT_EQ(target, r.text);
    EXPECT_TRUE(moved.empty());  // NOLINT(bugprone-use-after-move)
  }
}

TEST(Bytes, ComparesAndPrintsAsItsBytes) {
  // The explicit length keeps the NUL and the "b" after it. A comparison that stopped at the NUL
  // would find these bytes equal to "a", which the checks below rule out.
  const std::string with_nul("a\0b", 3);
  Bytes b(with_nul);
  EXPECT_TRUE(b == with_nul);
  EXPECT_TRUE(with_nul == b);
  EXPECT_FALSE(b == std::string("a"));
  EXPECT_TRUE(b == Bytes::borrowed(with_nul));
  EXPECT_FALSE(b == Bytes("a"));
  EXPECT_EQ(std::string_view(b), with_nul);
  std::ostringstream out;
  out << b;
  EXPECT_EQ(out.str(), with_nul);
  EXPECT_TRUE(Bytes().empty());
  // A default value owns nothing, so it counts as an empty view.
  EXPECT_TRUE(Bytes().borrowed());
}

}  // namespace
}  // namespace ubo::base
