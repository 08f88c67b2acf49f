/*
 * Checks the parsing of memory and system name text on fixed samples, then the functions that read
 * real sources. The parsers take the text itself, so malformed input can be tried without files,
 * and whatever they cannot use comes back as nullopt.
 */
#include "platform/system/machine.h"

#include <gtest/gtest.h>

#include "base/temp_folder.h"

namespace ubo::platform {
namespace {

TEST(MachineTest, MemoryFromMeminfo) {
  struct Case {
    std::string_view text;
    std::optional<MemoryStatus> expected;
  };
  // Values in kB are multiplied by 1024 and lines may come in either order: 2 kB available and 3
  // kB total give {3072, 2048}, even with carriage returns.
  const Case cases[] = {
      {"MemTotal:       16318540 kB\nMemFree:  1 kB\nMemAvailable:   8000000 kB\n",
       MemoryStatus{16318540ull * 1024, 8000000ull * 1024}},
      {"MemAvailable: 2 kB\r\nMemTotal: 3 kB\r\n", MemoryStatus{3072, 2048}},
      {"MemTotal: 3 kB\n", std::nullopt},                      // no MemAvailable
      {"MemTotal: x kB\nMemAvailable: 2 kB\n", std::nullopt},  // not a number
      {"MemTotalX: 3 kB\nMemAvailable: 2 kB\n", std::nullopt},
      {"MemTotal: 3 MB\nMemAvailable: 2 kB\n", std::nullopt},  // a unit the file never has
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(memory_status_in(c.text), c.expected) << c.text;
  // This machine's: some memory, no more available than there is.
  auto live = memory_status();
  // Live figures vary by machine, so only relations between them are checked.
  ASSERT_TRUE(live);
  EXPECT_GT(live->total_bytes, 0u);
  EXPECT_LE(live->available_bytes, live->total_bytes);
  EXPECT_GT(logical_processor_count(), 0u);
}

class OsReleaseTest : public ubo::testing::TempFolderTest {};

TEST_F(OsReleaseTest, PrettyNameWithItsQuotingTakenOff) {
  struct Case {
    std::string_view text;
    std::optional<std::string> expected;
  };
  // Inside double quotes a backslash escapes a quote, a backslash or a dollar sign. The last
  // PRETTY_NAME wins, so "a" then "b" gives "b", and an empty one counts as absent.
  const Case cases[] = {
      {"NAME=\"Debian GNU/Linux\"\nPRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\n",
       "Debian GNU/Linux 12 (bookworm)"},
      {"PRETTY_NAME='Arch Linux'\n", "Arch Linux"},
      {"PRETTY_NAME=Plain\n", "Plain"},
      {"PRETTY_NAME=\"say \\\"hi\\\" \\\\ \\$x\"\n", "say \"hi\" \\ $x"},
      {"PRETTY_NAME=\"a\"\nPRETTY_NAME=\"b\"\n", "b"},
      {"PRETTY_NAME=\"\"\n", std::nullopt},
      {"NAME=x\n", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(pretty_name_in(c.text), c.expected) << c.text;

  put(dir_ / "os-release", "PRETTY_NAME=\"Fixture OS 1\"\n");
  EXPECT_EQ(os_pretty_name(dir_ / "os-release"), "Fixture OS 1");
  EXPECT_FALSE(os_pretty_name(dir_ / "missing"));
  EXPECT_FALSE(os_pretty_name(dir_));  // a folder
}

}  // namespace
}  // namespace ubo::platform
