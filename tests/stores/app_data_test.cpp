#include "stores/app_data.h"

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
  EXPECT_EQ(app_store_file(app(), "notes.json", base::colon_texts, true)->label, file("notes.json").string());

  fs::remove_all(data_dir());
  std::ofstream(data_dir()) << "";  // a file where the folder must go
  EXPECT_EQ(ensure_app_data_dir(app()).error(), "cannot create app data dir: Not a directory (os error 20)");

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

}  // namespace
}  // namespace ubo::stores
