/*
 * Checks how the Minecraft and NeoForge version ranges are taken from a mod's metadata. The first
 * test runs the line scanner dependency_range on plain text; the others go through
 * read_neoforge_dependency_ranges, which has to find that text inside a jar first. A range that is
 * not found is a nullopt, and a jar without usable metadata also leaves one line on stderr.
 */
#include "games/minecraft/mod_toml.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>

#include "base/temp_folder.h"
#include "games/minecraft/jar_fixture.h"

namespace ubo::games::minecraft {
namespace {

namespace fs = std::filesystem;
using S = std::optional<std::string>;

TEST(DependencyRangeTest, TheLineScanner) {
  struct Case {
    const char* name;
    const char* toml;
    S minecraft;
    S neoforge;
  };
  // The scanner goes line by line and is no full TOML parser. An id opens the search for a range,
  // and the next double-bracket header ends it; the header's name does not matter, as [[d]] works
  // too. In the unclosed quote case "[1,)" is skipped, versionRanges is another key, and "[3,)" is
  // taken despite the comment after it.
  const Case cases[] = {
      {"modId then versionRange",
       "[[dependencies.ubomc]]\nmodId = \"minecraft\"\nversionRange = \"[1.21.1,1.22)\"\n"
       "[[dependencies.ubomc]]\nmodId=\"neoforge\"\ntype=\"required\"\nversionRange=\"[21.1,)\"",
       "[1.21.1,1.22)", "[21.1,)"},
      {"the reverse order is not seen",
       "[[dependencies.ubomc]]\nversionRange = \"[1.21.1,1.22)\"\nmodId = \"minecraft\"\n",
       {},
       {}},
      {"a double-bracket header ends the block",
       "[[dependencies.ubomc]]\nmodId = \"minecraft\"\n[[dependencies.ubomc]]\nversionRange = "
       "\"[9,)\"\n",
       {},
       {}},
      {"a single-bracket header does not",
       "[[dependencies.ubomc]]\nmodId = \"minecraft\"\n[dependencies.ubomc.extra]\n  versionRange "
       "= \"[1.21,)\"\n",
       "[1.21,)",
       {}},
      {"single quotes are no value",
       "[[dependencies.ubomc]]\nmodId = 'minecraft'\nversionRange = \"[1,)\"\n"
       "[[dependencies.ubomc]]\nmodId = \"neoforge\"\nversionRange = '[2,)'\n",
       {},
       {}},
      {"CRLF line ends and white space around",
       "[[dependencies.ubomc]]\r\n\t modId  =  \"minecraft\" \r\n versionRange\t=\"[1.21.1,)\"  "
       "\r\n",
       "[1.21.1,)",
       {}},
      {"only the first range of the block counts, taken as it stands",
       "[[d]]\nmodId = \"neoforge\"\nversionRange = \" [21,) \"\nversionRange = \"[22,)\"\n",
       {},
       " [21,) "},
      {"no closing quote is no assignment, a longer key is another key",
       "[[d]]\nmodId = \"minecraft\"\nversionRange = \"[1,)\nversionRanges = "
       "\"[2,)\"\nversionRange = \"[3,)\" # x\n",
       "[3,)",
       {}},
      {"the id must match exactly",
       "[[d]]\nmodId = \"Minecraft\"\nversionRange = \"[1,)\"\n",
       {},
       {}},
      {"empty text", "", {}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each text is searched for both ids, so a range that leaked from one block into the other
    // would show up.
    EXPECT_EQ(dependency_range(c.toml, "minecraft"), c.minecraft);
    EXPECT_EQ(dependency_range(c.toml, "neoforge"), c.neoforge);
  }
}

class NeoforgeRangesTest : public ubo::testing::TempFolderTest {};

TEST_F(NeoforgeRangesTest, BothRangesFromTheJar) {
  const fs::path jar = dir_ / "ubomc-1.4.2.jar";
  // The ranges differ from the fixture's defaults in the NeoForge part, so a match there shows
  // that the value was read from this jar.
  minecraft::testing::write_companion_jar(jar, "[1.21.1,1.22)", "[21.1.77,)");
  ::testing::internal::CaptureStderr();
  const auto ranges = read_neoforge_dependency_ranges(jar);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(ranges.minecraft, "[1.21.1,1.22)");
  EXPECT_EQ(ranges.neoforge, "[21.1.77,)");
}

TEST_F(NeoforgeRangesTest, JarsWithoutReadableMetadataGiveNothingAndOneLine) {
  // The metadata has to have the NeoForge file name; the same kind of text in mods.toml is not
  // used.
  minecraft::testing::write_jar(dir_ / "other.jar",
                                {{"META-INF/mods.toml", "modId = \"minecraft\""}});
  // The byte e9 alone is not valid UTF-8, and such metadata is treated as if it were absent.
  minecraft::testing::write_jar(dir_ / "latin1.jar",
                                {{"META-INF/neoforge.mods.toml", "modId = \"\xe9\""}});
  put(dir_ / "plain.jar", "not a zip");
  fs::create_directory(dir_ / "folder.jar");
  // Opening a pipe for reading normally blocks until a writer comes, so a reader that opened this
  // one would hang the test.
  ASSERT_EQ(::mkfifo((dir_ / "fifo.jar").c_str(), 0600), 0);  // never opened, so never waited on
  for (const char* name :
       {"other.jar", "latin1.jar", "plain.jar", "folder.jar", "fifo.jar", "missing.jar"}) {
    SCOPED_TRACE(name);
    const fs::path jar = dir_ / name;
    ::testing::internal::CaptureStderr();
    const auto ranges = read_neoforge_dependency_ranges(jar);
    // The six failures all give the same line, so the caller cannot tell a missing jar from one
    // with unreadable metadata.
    EXPECT_EQ(::testing::internal::GetCapturedStderr(),
              "[join] no neoforge.mods.toml in " + jar.string() + "\n");
    EXPECT_EQ(ranges.minecraft, std::nullopt);
    EXPECT_EQ(ranges.neoforge, std::nullopt);
  }
}

}  // namespace
}  // namespace ubo::games::minecraft
