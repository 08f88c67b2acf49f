#include "base/ids.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <ostream>
#include <regex>
#include <set>
#include <string>
#include <vector>

namespace ubo::base {
namespace {

const std::regex kUuidV4("^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$");

struct LayoutCase {
  std::array<std::uint8_t, 16> bytes;
  std::string text;
};

void PrintTo(const LayoutCase& c, std::ostream* out) { *out << c.text; }

class FormatUuidTest : public ::testing::TestWithParam<LayoutCase> {};

TEST_P(FormatUuidTest, StampsVersionAndVariantAndKeepsByteOrder) {
  EXPECT_EQ(format_uuid_v4(GetParam().bytes), GetParam().text);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, FormatUuidTest,
    ::testing::Values(LayoutCase{{}, "00000000-0000-4000-8000-000000000000"},
                      LayoutCase{{0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff,
                                  0xff, 0xff, 0xff, 0xff, 0xff},
                                 "ffffffff-ffff-4fff-bfff-ffffffffffff"},
                      LayoutCase{{0x00, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09, 0x0a,
                                  0x0b, 0x0c, 0x0d, 0x0e, 0x0f},
                                 "00010203-0405-4607-8809-0a0b0c0d0e0f"},
                      LayoutCase{{0xde, 0xad, 0xbe, 0xef, 0x12, 0x34, 0x56, 0x78, 0x9a, 0xbc, 0xde,
                                  0xf0, 0x01, 0x23, 0x45, 0x67},
                                 "deadbeef-1234-4678-9abc-def001234567"}));

TEST(NewUuidTest, HasVersionFourForm) {
  for (int i = 0; i < 100; ++i) {
    const std::string id = new_uuid_v4();
    EXPECT_TRUE(std::regex_match(id, kUuidV4)) << id;
  }
}

TEST(NewUuidTest, IdsAreUnique) {
  std::set<std::string> seen;
  for (int i = 0; i < 10000; ++i) seen.insert(new_uuid_v4());
  EXPECT_EQ(seen.size(), 10000u);
}

// A source that leaves some bytes fixed (a short read, a wrong offset) still gives unique
// ids; every position outside the stamped ones must vary across a few hundred ids.
TEST(NewUuidTest, EveryRandomPositionVaries) {
  std::vector<std::set<char>> values(36);
  for (int i = 0; i < 300; ++i) {
    const std::string id = new_uuid_v4();
    ASSERT_EQ(id.size(), 36u);
    for (std::size_t p = 0; p < id.size(); ++p) values[p].insert(id[p]);
  }
  for (std::size_t p = 0; p < values.size(); ++p) {
    if (p == 8 || p == 13 || p == 18 || p == 23) {
      EXPECT_EQ(values[p], std::set<char>{'-'}) << "position " << p;
    } else if (p == 14) {
      EXPECT_EQ(values[p], std::set<char>{'4'}) << "position " << p;
    } else if (p == 19) {
      // Two random bits under the variant: all four values show up in 300 draws.
      EXPECT_EQ(values[p], (std::set<char>{'8', '9', 'a', 'b'})) << "position " << p;
    } else {
      EXPECT_GT(values[p].size(), 8u) << "position " << p;
    }
  }
}

}  // namespace
// A child made by a fork does not go on with the random bytes that its parent's buffer still
// holds: what the two draw next differs, and so do the temporaries' names they make.
TEST(RandomTest, AForkedChildDrawsOtherBytesThanItsParent) {
  (void)random_u32();  // the buffer is filled and holds more
  int pipe_ends[2];
  ASSERT_EQ(::pipe(pipe_ends), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    const std::array<std::uint32_t, 2> drawn = {random_u32(), random_u32()};
    const bool whole = ::write(pipe_ends[1], drawn.data(), sizeof drawn) == sizeof drawn;
    ::_exit(whole ? 0 : 1);
  }
  ::close(pipe_ends[1]);
  const std::array<std::uint32_t, 2> mine = {random_u32(), random_u32()};
  std::array<std::uint32_t, 2> theirs{};
  ASSERT_EQ(::read(pipe_ends[0], theirs.data(), sizeof theirs),
            static_cast<ssize_t>(sizeof theirs));
  ::close(pipe_ends[0]);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_NE(mine, theirs);
}

// Values from one thread's buffer vary across refills and do not repeat in a run of many.
TEST(RandomTest, ManyDrawsDoNotRepeat) {
  std::set<std::uint32_t> seen;
  for (int i = 0; i < 10000; ++i) seen.insert(random_u32());
  EXPECT_GT(seen.size(), 9990u);
}

// The system's part: every byte asked for is filled, whatever the size, and the count of
// forks grows in a child only.
TEST(RandomTest, EveryByteAskedForIsFilled) {
  for (const std::size_t size : {std::size_t{1}, std::size_t{7}, std::size_t{300}}) {
    SCOPED_TRACE(size);
    // Filled over four patterns: a byte left untouched keeps the pattern's value in all four,
    // which a random byte does once in 2^32.
    std::vector<int> kept(size, 0);
    for (const std::uint8_t pattern : {0x00, 0xff, 0x5a, 0xa5}) {
      std::vector<std::uint8_t> bytes(size, pattern);
      fill_random(bytes);
      for (std::size_t i = 0; i < size; ++i) kept[i] += bytes[i] == pattern;
    }
    EXPECT_EQ(std::count(kept.begin(), kept.end(), 4), 0);
  }
}

TEST(RandomTest, AForkedChildCountsOneForkMore) {
  const unsigned before = fork_generation();
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) ::_exit(fork_generation() == before + 1 ? 0 : 1);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(fork_generation(), before);
}

}  // namespace ubo::base
