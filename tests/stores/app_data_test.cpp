#include "stores/app_data.h"

#include <chrono>

#include "stores/store_fixture.h"

namespace ubo::stores {
namespace {

namespace fs = std::filesystem;
using AppData = testing::StoreTest;

TEST_F(AppData, FolderIsCreatedOnUseAndItsFailuresAreNamed) {
  EXPECT_FALSE(fs::exists(data_dir()));
  auto dir = ensure_app_data_dir(app());
  ASSERT_TRUE(dir) << dir.error();
  EXPECT_TRUE(fs::is_directory(data_dir()));

  auto f = app_store_file(app(), "notes.json");
  ASSERT_TRUE(f);
  EXPECT_EQ(f->label, "notes.json");
  EXPECT_EQ(app_store_file(app(), "notes.json", base::colon_texts, true)->label,
            file("notes.json").string());

  fs::remove_all(data_dir());
  std::ofstream(data_dir()) << "";  // a file where the folder must go
  EXPECT_EQ(ensure_app_data_dir(app()).error(),
            "cannot create app data dir: Not a directory (os error 20)");

  ::unsetenv("APPDATA");
  const char* home = std::getenv("HOME");
  std::string saved_home = home ? home : "";
  const char* xdg = std::getenv("XDG_DATA_HOME");
  std::string saved_xdg = xdg ? xdg : "";
  ::unsetenv("HOME");
  ::unsetenv("XDG_DATA_HOME");
  EXPECT_EQ(ensure_app_data_dir(app()).error(), "cannot resolve app data dir: unknown path");
  if (home) ::setenv("HOME", saved_home.c_str(), 1);
  if (xdg) ::setenv("XDG_DATA_HOME", saved_xdg.c_str(), 1);
}

// What saves and restores cut off at an earlier run left, in the folder and below it. A
// stamp within the coarsest stamps that file systems keep (two seconds) before the start may
// be a file of this run rounded down, and stays.
TEST_F(AppData, LeftoverTemporariesOfSavesAndRestoresGo) {
  using std::chrono::seconds;
  const auto started = std::chrono::system_clock::now();
  const struct {
    const char* name;
    seconds stamped;  // relative to the start
    bool removed;
  } cases[] = {
      {".profiles.json.0a1b2c3d.tmp", seconds(-300), true},
      {"backups/.ubo-auto-backup-2024-01-01-000000.zip.76543210.tmp", seconds(-300), true},
      {".ubo-restore-0a1b2c3d.tmp", seconds(-300), true},
      {"creative_images/.ubo-restore-fedcba98.tmp", seconds(-300), true},
      {".personas.json.0a1b2c3d.tmp", seconds(-3), true},
      {".appearance.json.0a1b2c3d.tmp", seconds(-1), false},
      {".api.json.0a1b2c3d.tmp", seconds(300), false},
      {".ubo-other-0a1b2c3d.tmp", seconds(-300), false},
      {"profiles.json", seconds(-300), false},
  };
  std::size_t removed = 0;
  for (const auto& c : cases) {
    fs::create_directories(file(c.name).parent_path());
    write(c.name, "left over");
    fs::last_write_time(file(c.name), std::chrono::file_clock::from_sys(started + c.stamped));
    removed += c.removed ? 1 : 0;
  }
  EXPECT_EQ(remove_leftover_temporaries(data_dir(), started), removed);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(fs::exists(file(c.name)), !c.removed);
  }
}

}  // namespace
}  // namespace ubo::stores
