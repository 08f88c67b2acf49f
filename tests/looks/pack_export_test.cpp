// The two pack exports (look packs and join packs) as the user's file at the destination
// sees them: replaced only by a whole pack, whatever step a failure or a kill comes at, and
// the temporaries that killed exports left beside it removed by the next export.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "base/fs.h"
#include "base/kill_at_step.h"
#include "base/tree_snapshot.h"
#include "looks/join_pack.h"
#include "looks/look_pack_io.h"
#include "looks/looks_fixture.h"
#include "platform/framework/image_files.h"

namespace ubo::looks {
namespace {

namespace fs = std::filesystem;
using Lines = std::vector<std::string>;
using Tree = std::map<std::string, std::string>;

const std::string png = ubo::test::png_file(2, 2, ubo::test::test_pattern(2, 2));

enum class Kind { look, join };

struct Export {
  const char* what;
  Kind kind;
  Lines entries;  // of the pack it writes
  int steps;      // the temporary, each entry, the directory, the rename
};

const Export exports[] = {
    {"look pack", Kind::look, {"manifest.json", "terraria/companion.png"}, 5},
    {"join pack", Kind::join, {"README.txt", "Mods/UboTR.tmod", "UBO/friends/a9993e3647.png"}, 6},
};

bool is_pack_temporary(const std::string& name) {
  const std::string_view prefixes[] = {pack_temp_prefix};
  return base::is_atomic_temporary_name(name, prefixes, base::TemporaryNames::listed_only);
}

// Made to look as if an earlier process had written it an hour ago.
void age(const fs::path& path) {
  fs::last_write_time(path, fs::file_time_type::clock::now() - std::chrono::hours(1));
}

class PackExportTest : public testing::LooksTest {
 protected:
  void SetUp() override {
    LooksTest::SetUp();
    file(dir_ / "res" / "mods" / "terraria" / "UboTR.tmod", "tmod bytes");
    file(skin(), png);
  }
  fs::path skin() const { return skins() / "abc" / "terraria" / "companion.png"; }
  fs::path out() const { return dir_ / "out"; }
  fs::path dest() const { return out() / "pack.zip"; }

  // The export's error, or "" when it wrote the pack.
  std::string run(const Export& e, const PackSteps& steps = {}) {
    if (e.kind == Kind::look) {
      auto done = export_look_pack(app_, "abc", "Name", dest().string(), steps);
      return done ? "" : done.error();
    }
    auto done = export_join_pack(
        app_, mods(), [](std::string_view, std::string_view) {}, "terraria", "abc", "readme",
        dest().string(), steps);
    return done ? "" : done.error();
  }
  // The names of the pack's entries, each of which must read whole.
  static Lines entries_of(const fs::path& pack) {
    Lines names;
    for (const auto& [name, bytes] : testing::zip_entries(pack)) {
      EXPECT_NE(bytes, "<unreadable>") << name;
      names.push_back(name);
    }
    return names;
  }
  // The temporaries beside the destination.
  Lines temporaries() const {
    Lines out;
    for (const auto& entry : fs::directory_iterator(this->out()))
      if (is_pack_temporary(entry.path().filename().string()))
        out.push_back(entry.path().filename().string());
    return out;
  }
};

// Killed before each of its steps, an export leaves the earlier pack byte for byte (the
// rename over it is its last step) and at most its temporary, which the next export removes
// as it writes the whole new pack.
TEST_F(PackExportTest, AKillAtEveryStepLeavesTheEarlierPackOrTheWholeNewOne) {
  for (const Export& e : exports) {
    SCOPED_TRACE(e.what);
    int n = 1;
    for (;; ++n) {
      SCOPED_TRACE(n);
      fs::remove_all(out());
      file(dest(), "an earlier pack");
      const bool killed =
          ubo::testing::killed_at_step(n, [&](const ubo::testing::StepHook& at_step) {
            if (!run(e, {at_step}).empty()) ::_exit(1);
          });
      if (!killed) break;
      EXPECT_EQ(slurp(dest()), "an earlier pack");
      const Lines left = temporaries();
      // The first step makes the temporary.
      EXPECT_EQ(left.size(), n == 1 ? 0u : 1u);
      EXPECT_EQ(ubo::testing::file_tree(out()).size(), 1 + left.size());
      for (const std::string& name : left) age(out() / name);
      EXPECT_EQ(run(e), "");
      EXPECT_EQ(entries_of(dest()), e.entries);
      EXPECT_EQ(temporaries(), Lines{});
    }
    EXPECT_EQ(n, e.steps + 1);
    // Run to its end, the export replaced the earlier pack with the whole new one.
    EXPECT_EQ(entries_of(dest()), e.entries);
    EXPECT_EQ(ubo::testing::file_tree(out()).size(), 1u);
  }
}

// A failure while the pack is written (here a picture that became a folder once the checks
// were done) leaves the file at the destination as it was, or nothing where there was none,
// and no temporary.
TEST_F(PackExportTest, AFailureHalfWayLeavesTheDestinationAsItWas) {
  for (const Export& e : exports) {
    for (const bool earlier : {true, false}) {
      SCOPED_TRACE(fmt::format("{}, {}", e.what, earlier ? "over an earlier pack" : "a new one"));
      fs::remove_all(out());
      fs::remove_all(skin());
      file(skin(), png);
      if (earlier) file(dest(), "an earlier pack");
      const Tree before = ubo::testing::file_tree(out());
      const auto at_step = [&](int step) {
        if (step != 2) return;
        fs::remove(skin());
        fs::create_directories(skin());
      };
      EXPECT_EQ(run(e, {at_step}),
                "cannot read " + skin().string() + ": " + base::os_error_text(EISDIR));
      EXPECT_EQ(ubo::testing::file_tree(out()), before);
    }
  }
}

// The next export removes the temporaries of exports that ended before this process started,
// beside its destination: not one that another launcher is writing now, not one of another
// name, and not one in a folder below.
TEST_F(PackExportTest, TheNextExportRemovesOnlyItsOwnLeftoversBesideIt) {
  const struct {
    const char* name;
    bool old;
    bool removed;
  } planted[] = {
      {".ubo-pack.0a1b2c3d.tmp", true, true},         {".ubo-pack.99aabbcc.tmp", true, true},
      {".ubo-pack.11112222.tmp", false, false},   // being written now
      {".pack.zip.0a1b2c3d.tmp", true, false},    // the atomic writer's own form
      {".ubo-backup.0a1b2c3d.tmp", true, false},  // a backup's
      {".ubo-pack.0A1B2C3D.tmp", true, false},        {"ubo-pack.0a1b2c3d.tmp", true, false},
      {"deeper/.ubo-pack.0a1b2c3d.tmp", true, false},
  };
  for (const Export& e : exports) {
    SCOPED_TRACE(e.what);
    fs::remove_all(out());
    for (const auto& p : planted) {
      file(out() / p.name, "left");
      if (p.old) age(out() / p.name);
    }
    EXPECT_EQ(run(e), "");
    for (const auto& p : planted) {
      SCOPED_TRACE(p.name);
      EXPECT_EQ(fs::exists(out() / p.name), !p.removed);
    }
    EXPECT_EQ(entries_of(dest()), e.entries);
  }
}

}  // namespace
}  // namespace ubo::looks
