#include "shell/asset_protocol.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "platform/framework/scope_match.h"
#include "stores/store_fixture.h"

namespace ubo::shell {
namespace {

namespace fs = std::filesystem;

const std::string png("\x89PNG\r\n\x1a\n\0\0\0\rIHDR", 16);

std::string encoded(const fs::path& path) {
  std::string out;
  for (unsigned char c : path.string()) {
    if (std::isalnum(c) || c == '.' || c == '-' || c == '_')
      out += static_cast<char>(c);
    else
      out += fmt::format("%{:02X}", c);
  }
  return out;
}

class AssetProtocolTest : public stores::testing::StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    fs::create_directories(data_dir() / "appearance_bg");
    std::ofstream(data_dir() / "appearance_bg" / "bg_1.png", std::ios::binary) << png;
    std::ofstream(data_dir() / "api.json", std::ios::binary) << "{}";
    fs::create_symlink(data_dir() / "api.json", data_dir() / "appearance_bg" / "link.png");
  }
  platform::AssetScope scope() {
    return platform::AssetScope({"$APPDATA/appearance_bg/*"}, {},
                                platform::resolve_scope_roots(app().path()));
  }
};

TEST_F(AssetProtocolTest, ServesOnlyFilesTheScopeAllows) {
  struct Case {
    fs::path path;
    int status;
    std::string content_type;
  } cases[] = {
      {data_dir() / "appearance_bg" / "bg_1.png", 200, "image/png"},
      {data_dir() / "appearance_bg" / "missing.png", 404, "text/plain"},
      {data_dir() / "api.json", 403, "text/plain"},
      {data_dir() / "appearance_bg" / "link.png", 403, "text/plain"},
      {data_dir() / "appearance_bg" / ".." / "api.json", 403, "text/plain"},
  };
  auto s = scope();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path.string());
    auto answer = serve_asset_file(s, c.path.string());
    EXPECT_EQ(answer.status, c.status);
    EXPECT_EQ(answer.content_type, c.content_type);
    if (c.status == 200) EXPECT_EQ(answer.body, png);
  }
}

TEST_F(AssetProtocolTest, ThePageServiceAnswersFileRequestsOnceInstalled) {
  ASSERT_TRUE(app().manage(std::make_unique<platform::PageService>(
      [](std::string_view) { return std::optional<std::string>(); })));
  auto& pages = app().state<platform::PageService>();
  std::string url = fmt::format("{}/{}", platform::file_origin,
                                encoded(data_dir() / "appearance_bg" / "bg_1.png"));
  EXPECT_EQ(pages.request(url)->status, 403);  // nothing decides file requests yet

  auto manifest = manifest::build_app_manifest();
  ASSERT_TRUE(manifest) << manifest.error();
  install_asset_protocol(app(), *manifest);
  auto answer = pages.request(url);
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->status, 200);
  EXPECT_EQ(answer->body, png);
  EXPECT_EQ(pages.request(fmt::format("{}/{}", platform::file_origin, encoded(data_dir() / "api.json")))->status,
            403);

  // A file the user picks at run time becomes servable.
  fs::path picked = root_ / "picked.png";
  std::ofstream(picked, std::ios::binary) << png;
  std::string picked_url = fmt::format("{}/{}", platform::file_origin, encoded(picked));
  EXPECT_EQ(pages.request(picked_url)->status, 403);
  app().state<platform::AssetScope>().allow_file(picked);
  EXPECT_EQ(pages.request(picked_url)->status, 200);
}

}  // namespace
}  // namespace ubo::shell
