// The pages every window loads, as the built launcher's page service answers them.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cctype>
#include <filesystem>
#include <fstream>

#include "base/base64.h"
#include "e2e/launcher_process.h"

namespace e2e {
namespace {

namespace fs = std::filesystem;
using ubo::json::Value;

// Asks the launcher's page service for pages and files and compares status, type and decoded body
// with bytes read from disk. Each test starts its own process in its body, which lets the second
// one write its files beforehand. Expected page bytes come from the folder named by UBO_DIST_DIR.
class PagesTest : public DataDirTest {
 protected:
  PagesTest() : DataDirTest("ubo-pages-") {}

  // Drops the leading slash, so "/index.html" is looked up as index.html under the folder; joined
  // as it stands, an absolute path would replace the folder. The key must not be empty, or substr
  // throws. A missing file reads as an empty string.
  static std::string dist_file(const std::string& key) {
    std::ifstream in(fs::path(UBO_DIST_DIR) / key.substr(1), std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  }
};

TEST_F(PagesTest, PageActionServesThePlaceholderFrontEnd) {
  LauncherProcess ubo(UBO_BINARY, {"--pages", "stdio"}, data_);
  struct Row {
    std::string request;  // the action's extra members
    std::string served;   // the key whose bytes come back
    std::string type;
  };
  // The lookup forgives some requests: a missing leading slash, a missing .html and a query after
  // the name. An unknown page gets index.html with status 200. The type follows the name asked
  // for, so "/phone" delivers phone.html as plain bytes.
  const Row rows[] = {
      {R"("path":"/index.html")", "/index.html", "text/html"},
      {R"("path":"phone.html")", "/phone.html", "text/html"},
      {R"("path":"/update.html")", "/update.html", "text/html"},
      {R"("path":"/migration.html")", "/migration.html", "text/html"},
      {R"("path":"/cinema.html")", "/cinema.html", "text/html"},
      {R"("path":"/typing-bar.html")", "/typing-bar.html", "text/html"},
      {R"("path":"/watch-engine.html")", "/watch-engine.html", "text/html"},
      {R"("path":"/assets/phone.js")", "/assets/phone.js", "text/javascript"},
      {R"("path":"/app-icon.png")", "/app-icon.png", "image/png"},
      {R"("path":"/phone")", "/phone.html", "application/octet-stream"},
      {R"("path":"/no/such/page.html")", "/index.html", "text/html"},
      {R"("url":"http://ubo.localhost/cinema.html?x=1")", "/cinema.html", "text/html"},
      // Without a path: the window's own page.
      {"", "/index.html", "text/html"},
  };
  std::int64_t id = 0;
  for (const auto& r : rows) {
    ++id;
    // The comma belongs to the extra members, so the last row, which has none, still sends valid
    // JSON ending after the window.
    std::string extra = r.request.empty() ? "" : "," + r.request;
    ubo.send(R"({"id":)" + std::to_string(id) + R"(,"do":"page","window":"main")" + extra + "}");
    auto reply = ubo.reply(id);
    ASSERT_TRUE(reply) << r.request;
    const Value* value = reply->find("value");
    ASSERT_TRUE(value && value->is_object()) << ubo.last_reply;
    EXPECT_EQ(*value->find("status"), Value(std::int64_t{200})) << r.request;
    EXPECT_EQ(value->find("contentType")->as_string(), r.type) << r.request;
    // Bodies travel as base64 inside the JSON reply, so they are decoded before being compared
    // with the raw file.
    auto body = ubo::base::base64_decode(value->find("body")->as_string());
    ASSERT_TRUE(body.ok()) << r.request;
    EXPECT_EQ(*body, dist_file(r.served)) << r.request;
  }
  // Each placeholder page says what it is and loads a module that the store holds.
  for (const char* page : {"/index.html", "/phone.html", "/update.html", "/migration.html",
                           "/cinema.html", "/typing-bar.html", "/watch-engine.html"}) {
    const std::string html = dist_file(page);
    EXPECT_NE(html.find("Placeholder page"), std::string::npos) << page;
    const std::string tag = "<script type=\"module\" src=\"";
    auto at = html.find(tag);
    ASSERT_NE(at, std::string::npos) << page;
    // Takes the text between the end of the tag and the next quote. A source of "/assets/phone.js"
    // comes out as exactly that, ready to be used as a path.
    std::string module =
        html.substr(at + tag.size(), html.find('"', at + tag.size()) - at - tag.size());
    // Numbering carries on from the 13 rows above, so these seven requests use 14 to 20 and stay
    // clear of 100 and 101 below.
    ++id;
    ubo.send(R"({"id":)" + std::to_string(id) + R"(,"do":"page","window":"main","path":")" +
             module + "\"}");
    auto reply = ubo.reply(id);
    ASSERT_TRUE(reply) << module;
    auto body = ubo::base::base64_decode(reply->find("value")->find("body")->as_string());
    ASSERT_TRUE(body.ok()) << module;
    // An absent module would read as empty from disk, so this check reports it separately from a
    // difference in bytes.
    EXPECT_FALSE(dist_file(module).empty()) << module;
    EXPECT_EQ(*body, dist_file(module)) << module;
  }

  // A foreign address is answered with an error member, not with a page and a status, and so is an
  // unknown window.
  ubo.send(R"({"id":100,"do":"page","window":"main","url":"http://127.0.0.1:3000/"})");
  auto other = ubo.reply(100);
  ASSERT_TRUE(other);
  EXPECT_EQ(other->find("error")->as_string(),
            "`http://127.0.0.1:3000/` is not served by the application");
  ubo.send(R"({"id":101,"do":"page","window":"nowhere","path":"/"})");
  auto no_window = ubo.reply(101);
  ASSERT_TRUE(no_window);
  EXPECT_EQ(no_window->find("error")->as_string(), "no window `nowhere`");
  ubo.close_input();
  EXPECT_EQ(ubo.wait_exit(), 0);
}

// The file-serving origin as a window's page reaches it: the background folder only, by
// its name as spelt (file names here differ by case), and a file whose extension says no
// known type comes as bytes, so it never becomes a page of the local origin.
TEST_F(PagesTest, FileOriginServesTheBackgroundFolderAsSpeltAndUnknownFilesAsBytes) {
  const fs::path app = data_ / "com.ubo.launcher";
  // The length is given because the text contains zero bytes: 8 for the signature, 4 for the chunk
  // length and 4 for its name make 16. Without it the string would end after the first 8.
  const std::string png("\x89PNG\r\n\x1a\n\0\0\0\rIHDR", 16);
  const std::string script = "<script>fetch('http://127.0.0.1:3100/api')</script>";
  auto put = [](const fs::path& path, const std::string& bytes) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << bytes;
  };
  put(app / "appearance_bg" / "bg_1.png", png);
  put(app / "appearance_bg" / "run.py", script);
  put(app / "appearance_bg" / "tool.JS", script);
  // This folder and the next differ from the served one only in case and hold the same bytes, so
  // the 403 answers below come from the spelling and not from a file being absent.
  put(app / "APPEARANCE_BG" / "bg_1.png", png);
  put(app / "Appearance_bg" / "run.py", script);
  // Percent-encodes everything except letters, digits, dot, underscore and hyphen. Slashes are
  // encoded too, so "/a b" becomes "%2Fa%20b" and the whole path is one URL segment. The unsigned
  // type keeps the argument of isalnum in its valid range.
  auto url_of = [](const fs::path& path) {
    std::string out = "http://asset.localhost/";
    for (unsigned char c : path.string())
      out += std::isalnum(c) || c == '.' || c == '_' || c == '-'
                 ? std::string(1, static_cast<char>(c))
                 : fmt::format("%{:02X}", c);
    return out;
  };
  // The extension is matched as spelt too: tool.JS is delivered as plain bytes.
  const struct {
    fs::path file;
    int status;
    std::string type, body;
  } rows[] = {
      {app / "appearance_bg" / "bg_1.png", 200, "image/png", png},
      {app / "appearance_bg" / "run.py", 200, "application/octet-stream", script},
      {app / "appearance_bg" / "tool.JS", 200, "application/octet-stream", script},
      {app / "APPEARANCE_BG" / "bg_1.png", 403, "text/plain", "forbidden"},
      {app / "Appearance_bg" / "run.py", 403, "text/plain", "forbidden"},
  };
  LauncherProcess ubo(UBO_BINARY, {"--pages", "stdio"}, data_);
  std::int64_t id = 0;
  for (const auto& r : rows) {
    SCOPED_TRACE(r.file.string());
    ++id;
    ubo.send(R"({"id":)" + std::to_string(id) + R"(,"do":"page","window":"main","url":)" +
             ubo::json::to_compact(Value(url_of(r.file))) + "}");
    auto reply = ubo.reply(id);
    ASSERT_TRUE(reply) << "no answer";
    const Value* value = reply->find("value");
    // A forbidden file still arrives as a value with its own status and body, unlike the foreign
    // address in the test above, which gives an error.
    ASSERT_TRUE(value && value->is_object()) << ubo.last_reply;
    EXPECT_EQ(ubo::json::to_compact(*value->find("status")), std::to_string(r.status));
    EXPECT_EQ(value->find("contentType")->as_string(), r.type);
    auto body = ubo::base::base64_decode(value->find("body")->as_string());
    ASSERT_TRUE(body.ok());
    EXPECT_EQ(*body, r.body);
  }
  ubo.close_input();
  EXPECT_EQ(ubo.wait_exit(), 0);
}

}  // namespace
}  // namespace e2e
