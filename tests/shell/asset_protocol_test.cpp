/*
 * Tests which files on disk a page may fetch by URL. A path is judged by a scope of allowed paths,
 * and the answer carries a status, a content type and a body. The fixture fills a data folder with
 * near misses, and the tests reach the scope directly, through the page service, and through
 * dialogs and drops that widen it. Where the app manages the scope, it is shared state, so what
 * one call allows counts for later requests. The folder cases need a file system that tells upper
 * from lower case.
 */
#include "shell/asset_protocol.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "platform/framework/plugins/dialog.h"
#include "platform/framework/scope_match.h"
#include "stores/store_fixture.h"

namespace ubo::shell {
namespace {

namespace fs = std::filesystem;

// The length is given because the literal holds NUL bytes; built from the pointer alone, the
// string would stop after 8 bytes.
const std::string png("\x89PNG\r\n\x1a\n\0\0\0\rIHDR", 16);

// Escapes each byte except letters, digits, dot, hyphen and underscore. Slashes are escaped too,
// so the path travels as one URL segment: /tmp/a b.png becomes %2Ftmp%2Fa%20b.png. The loop
// variable is unsigned because std::isalnum is undefined for negative values, which non-ASCII
// bytes could give.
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
    // The link's name fits the scope's pattern but its target lies outside the folder, so the 403
    // expected for it shows that the target is judged too.
    fs::create_symlink(data_dir() / "api.json", data_dir() / "appearance_bg" / "link.png");
    // Another folder whose name differs from the background folder's in case only.
    fs::create_directories(data_dir() / "APPEARANCE_BG");
    std::ofstream(data_dir() / "APPEARANCE_BG" / "bg_1.png", std::ios::binary) << png;
    // One body under four names leaves the extension as the only thing that can set the content
    // type.
    for (const char* name : {"run.py", "notes", "page.html", "tool.JS"})
      std::ofstream(data_dir() / "appearance_bg" / name, std::ios::binary) << script;
  }
  static constexpr const char* script = "<script>fetch('/api')</script>";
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
      {data_dir() / "APPEARANCE_BG" / "bg_1.png", 403, "text/plain"},
      {data_dir() / "Appearance_Bg" / "bg_1.png", 403, "text/plain"},
      {data_dir() / "appearance_bg" / "BG_1.PNG", 404, "text/plain"},
      // Files of the folder whose extension says no known type are bytes, not pages.
      {data_dir() / "appearance_bg" / "run.py", 200, "application/octet-stream"},
      {data_dir() / "appearance_bg" / "notes", 200, "application/octet-stream"},
      {data_dir() / "appearance_bg" / "tool.JS", 200, "application/octet-stream"},
      {data_dir() / "appearance_bg" / "page.html", 200, "text/html"},
  };
  auto s = scope();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path.string());
    auto answer = serve_asset_file(s, c.path.string());
    EXPECT_EQ(answer.status, c.status);
    EXPECT_EQ(answer.content_type, c.content_type);
    if (c.status == 200) {
      EXPECT_EQ(answer.body, c.content_type == "image/png" ? png : std::string(script));
    }
  }
}

// The configuration's switch decides whether the pages have the protocol at all: switched
// off, no scope is registered (so nothing a user picks joins one) and every file request
// is refused as before any server was set.
TEST_F(AssetProtocolTest, IsInstalledOnlyWhenTheConfigurationEnablesIt) {
  auto manifest = manifest::build_app_manifest();
  ASSERT_TRUE(manifest) << manifest.error();
  EXPECT_TRUE(manifest->config.security.asset_protocol.enable);
  // Built once, before the loop restarts the fixture, so the 200 of the second pass relies on
  // SetUp giving the same data folder again.
  const std::string url = fmt::format("{}/{}", platform::file_origin,
                                      encoded(data_dir() / "appearance_bg" / "bg_1.png"));
  for (bool enable : {false, true}) {
    SCOPED_TRACE(enable);
    // Restarts the fixture by hand so that the second pass does not meet the page service managed
    // in the first.
    TearDown();
    SetUp();
    ASSERT_TRUE(app().manage(std::make_unique<platform::PageService>(
        [](std::string_view) { return std::optional<std::string>(); })));
    manifest->config.security.asset_protocol.enable = enable;
    install_asset_protocol(app(), *manifest);
    EXPECT_EQ(app().try_state<platform::AssetScope>() != nullptr, enable);
    auto answer = app().state<platform::PageService>().request(url);
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, enable ? 200 : 403);
  }
}

TEST_F(AssetProtocolTest, ThePageServiceAnswersFileRequestsOnceInstalled) {
  ASSERT_TRUE(app().manage(std::make_unique<platform::PageService>(
      [](std::string_view) { return std::optional<std::string>(); })));
  // This reference is used before and after installation, so install_asset_protocol has to change
  // the service that is already managed.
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
  EXPECT_EQ(
      pages.request(fmt::format("{}/{}", platform::file_origin, encoded(data_dir() / "api.json")))
          ->status,
      403);

  // A file the user picks at run time becomes servable.
  fs::path picked = root_ / "picked.png";
  std::ofstream(picked, std::ios::binary) << png;
  std::string picked_url = fmt::format("{}/{}", platform::file_origin, encoded(picked));
  // The same URL is asked on both sides of allow_file without a second install, so an earlier
  // refusal must not be remembered.
  EXPECT_EQ(pages.request(picked_url)->status, 403);
  app().state<platform::AssetScope>().allow_file(picked);
  EXPECT_EQ(pages.request(picked_url)->status, 200);
}

// Picked in a dialog or dropped onto a window, a path joins the scope; the dialog answers
// the page with what was picked.
TEST_F(AssetProtocolTest, PickedAndDroppedPathsBecomeServable) {
  app().add_plugin(platform::make_dialog_plugin());
  // Both pattern lists start empty, so a path found allowed at the end got there through a dialog
  // or a drop.
  ASSERT_TRUE(app().manage(
      std::make_unique<platform::AssetScope>(std::vector<std::string>{}, std::vector<std::string>{},
                                             platform::resolve_scope_roots(app().path()))));
  auto& scope = app().state<platform::AssetScope>();
  // Returns the reply as ok: or error: plus its text. The callback writes to a local by reference,
  // so the answer has to arrive before invoke returns; otherwise the text stays <no reply>.
  auto plugin_call = [&](const std::string& name, const std::string& args) {
    auto parsed = json::parse(args);
    std::string got = "<no reply>";
    platform::CommandCall c;
    c.name = name;
    c.payload = platform::Payload::of_json(*parsed);
    c.caller = {"main", "main", "http://ubo.localhost/index.html"};
    c.reply = platform::ReplyChannel([&](platform::Reply r) {
      got = (r.kind == platform::Reply::Kind::error ? "error:" : "ok:") + r.text;
    });
    app().invoke(std::move(c));
    return got;
  };
  auto file = [&](const std::string& name) {
    fs::path p = root_ / name;
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << png;
    return p;
  };
  // saved is only named, not created, yet the final table expects it to be allowed: a path can
  // join the scope before its file exists.
  fs::path a = file("a.png"), b = file("b.png"), deep = file("tree/sub/c.png"),
           flat = file("flat/d.png"), flat_deep = file("flat/sub/e.png"),
           saved = root_ / "saved.png", dropped = file("dropped.png");

  EXPECT_EQ(plugin_call("plugin:dialog|open", "{}"), "ok:null");  // nobody picked anything
  // Two paths are queued, but without multiple the reply is a plain string holding the first. With
  // multiple, below, even a single path comes back in an array.
  ASSERT_TRUE(platform::queue_dialog_answer(app(), {a.string(), b.string()}));
  EXPECT_EQ(plugin_call("plugin:dialog|open", R"({"options":{}})"),
            "ok:" + json::to_compact(json::Value(a.string())));
  ASSERT_TRUE(platform::queue_dialog_answer(app(), {b.string()}));
  EXPECT_EQ(plugin_call("plugin:dialog|open", R"({"options":{"multiple":true}})"),
            "ok:[" + json::to_compact(json::Value(b.string())) + "]");
  ASSERT_TRUE(platform::queue_dialog_answer(app(), {(root_ / "tree").string()}));
  plugin_call("plugin:dialog|open", R"({"options":{"directory":true,"recursive":true}})");
  // recursive is left out here, yet the table expects flat/sub/e.png to be allowed: a picked
  // folder opens its deeper levels either way, unlike a dropped one.
  ASSERT_TRUE(platform::queue_dialog_answer(app(), {(root_ / "flat").string()}));
  plugin_call("plugin:dialog|open", R"({"options":{"directory":true}})");
  ASSERT_TRUE(platform::queue_dialog_answer(app(), {saved.string()}));
  EXPECT_EQ(plugin_call("plugin:dialog|save", "{}"),
            "ok:" + json::to_compact(json::Value(saved.string())));
  ASSERT_TRUE(platform::queue_dialog_answer(app(), {}));
  EXPECT_EQ(plugin_call("plugin:dialog|save", "{}"), "ok:null");

  // A dropped folder brings its direct content only.
  fs::path dropped_folder = root_ / "dropped-folder";
  fs::path dropped_inside = file("dropped-folder/f.png"),
           dropped_deep = file("dropped-folder/sub/g.png");
  platform::WindowSpec no_drops;
  no_drops.label = "cinema";
  no_drops.drag_drop = false;
  platform::WindowSpec main;
  main.label = "main";
  // The same path goes first to a window with drag_drop off. The refusal has to be checked before
  // the next drop, which allows that path.
  platform::drop_paths(app(), **app().build_window(no_drops), {dropped.string()});
  EXPECT_FALSE(scope.is_allowed(dropped));
  platform::drop_paths(app(), **app().build_window(main),
                       {dropped.string(), dropped_folder.string()});

  // Checked after all picks and drops, so later ones must not displace earlier ones. other.png was
  // neither picked nor dropped, which shows that its allowed siblings did not open root_ itself.
  for (const auto& [path, allowed] :
       std::vector<std::pair<fs::path, bool>>{{a, true},
                                              {b, true},
                                              {deep, true},
                                              {flat, true},
                                              {flat_deep, true},
                                              {saved, true},
                                              {dropped, true},
                                              {dropped_inside, true},
                                              {dropped_deep, false},
                                              {root_ / "other.png", false}}) {
    SCOPED_TRACE(path.string());
    EXPECT_EQ(scope.is_allowed(path), allowed);
  }
}

}  // namespace
}  // namespace ubo::shell
