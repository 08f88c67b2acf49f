/*
 * Runs the page service against a small in-memory front end and checks which bytes, status and
 * content type come back for a given path or URL. `Files` holds the pages and builds a service
 * whose lookups go to its map and are logged in `asked`, so a test can check both the answer and
 * the order of keys tried. `serve` takes a bare path and `request` a whole URL, while the two
 * content type functions are called directly with a name and some bytes. The tables hold one case
 * per row, and the failure text of each check names the row.
 */
#include "platform/framework/page_service.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

namespace ubo::platform {
namespace {

using namespace std::string_literals;

// A front end as the service sees it: key -> bytes. Every lookup is recorded.
struct Files {
  // The transparent comparator lets the lookup take a `string_view` key without first building a
  // string. The last key holds U+FFFD, the replacement character, spelt out as its three UTF-8
  // bytes.
  std::map<std::string, std::string, std::less<>> bytes{
      {"/index.html", "<!doctype html><title>main</title>"},
      {"/phone.html", "<!doctype html><title>phone</title>"},
      {"/assets/app.js", "export const app = 1;"},
      {"/sub/index.html", "<!doctype html><title>sub</title>"},
      {"/100%.txt", "one hundred per cent"},
      {"/x\xEF\xBF\xBD.txt", "replacement"},
  };
  std::vector<std::string> asked;

  // The returned service keeps a pointer to this object, so the `Files` must outlive it and stay
  // where it is. A key is logged before the search, which is why misses show up in `asked` too.
  PageService service() {
    return PageService([this](std::string_view key) -> std::optional<std::string> {
      asked.emplace_back(key);
      auto it = bytes.find(key);
      if (it == bytes.end()) return std::nullopt;
      return it->second;
    });
  }
};

TEST(PageService, ServesEachPathInTheCandidateOrder) {
  struct Row {
    std::string path;
    std::string served;  // the key whose bytes come back
    std::string type;
  };
  // For "/sub/" the keys tried are "/sub", "/sub.html" and then "/sub/index.html", which hits.
  // "/%zz" hits none of its own candidates and so ends at the main page, yet its type still comes
  // from the requested path.
  const Row rows[] = {
      {"", "/index.html", "text/html"},
      {"/", "/index.html", "text/html"},
      {"/phone.html", "/phone.html", "text/html"},
      {"/phone.html/", "/phone.html", "text/html"},
      // The ".html" candidate; the type follows the requested path, which has no extension.
      {"/phone", "/phone.html", "application/octet-stream"},
      // Case matters; an extension outside the list counts as a page.
      {"/PHONE.HTML", "/index.html", "text/html"},
      {"/assets", "/index.html", "application/octet-stream"},
      {"/phone%2Ehtml", "/phone.html", "text/html"},
      {"/phone%2ehtml", "/phone.html", "text/html"},
      // Bad %-sequences stay as they are written.
      {"/phone%2.html", "/index.html", "text/html"},
      {"/%zz", "/index.html", "application/octet-stream"},
      {"/100%.txt", "/100%.txt", "text/plain"},
      {"/100%25.txt", "/100%.txt", "text/plain"},
      // Bytes that are not UTF-8 become replacement characters.
      {"/x%FF.txt", "/x\xEF\xBF\xBD.txt", "text/plain"},
      {"/phone%FF.html", "/index.html", "text/html"},
      // The "/index.html" candidate of a folder.
      {"/sub", "/sub/index.html", "application/octet-stream"},
      {"/sub/", "/sub/index.html", "application/octet-stream"},
      // Components: one leading "/" goes, empty and "." parts fall away, "\" separates.
      {"//phone.html", "/phone.html", "text/html"},
      {"/assets/./app.js", "/assets/app.js", "text/javascript"},
      {"/assets%5Capp.js", "/assets/app.js", "text/javascript"},
  };
  Files files;
  PageService service = files.service();
  for (const auto& r : rows) {
    PageResponse response = service.serve(r.path);
    EXPECT_EQ(response.status, 200) << r.path;
    // `operator[]` would add an empty page for a key that is not there and change the front end
    // for later rows, so `served` must name an existing key.
    EXPECT_EQ(response.body, files.bytes[r.served]) << r.path;
    EXPECT_EQ(response.content_type, r.type) << r.path;
  }
}

TEST(PageService, TriesTheCandidatesInOrderAndStopsAtTheFirstHit) {
  Files files;
  PageService service = files.service();
  service.serve("/assets");
  // "/assets" is only the beginning of another key, not a key itself, so it misses like any
  // unknown path and all four candidates are asked for.
  EXPECT_EQ(files.asked, (std::vector<std::string>{"/assets", "/assets.html", "/assets/index.html",
                                                   "/index.html"}));
  // The log grows over the life of `files`; without clearing it the second list would begin with
  // the four keys of the first call.
  files.asked.clear();
  service.serve("/phone");
  EXPECT_EQ(files.asked, (std::vector<std::string>{"/phone", "/phone.html"}));
}

TEST(PageService, WithoutAMainPageTheAnswerIsNotFound) {
  Files files;
  // The main page is the last candidate for every path, so an unknown path can only come to a 404
  // once it is gone.
  files.bytes.erase("/index.html");
  PageResponse response = files.service().serve("/missing");
  EXPECT_EQ(response.status, 404);
  EXPECT_EQ(response.body, "");
}

TEST(PageService, ContentTypeFromSvgNameThenLeadingBytesThenExtension) {
  struct Row {
    std::string requested;
    std::string bytes;
    std::string type;
  };
  const std::string text = "plain words";
  // The `s` suffix keeps the zero bytes: as a plain C string the wasm row would end before its
  // first byte. In the two RIFF rows the first eight bytes are equal, so the type hangs on the
  // four after them. The first row has PNG bytes under an .svg name and shows that this one name
  // beats the bytes. In "dir.v2/noext" the dot belongs to the folder and gives the file no
  // extension.
  const Row rows[] = {
      {"icon.svg", "\x89PNG\r\n\x1A\n"s, "image/svg+xml"},
      {"a.jpg", "\xFF\xD8\xFF\xE0"s, "image/jpeg"},
      {"a.png", "\x89PNG\r\n\x1A\n...."s, "image/png"},
      {"a.webp", "RIFF\x10\0\0\0WEBPVP8 "s, "image/webp"},
      {"a.wav", "RIFF\x10\0\0\0WAVEfmt "s, "audio/x-wav"},
      {"a.mp3", "ID3\x04\0\0"s, "audio/mpeg"},
      {"a.wasm", "\0asm\1\0\0\0"s, "application/wasm"},
      {"a.woff", "wOFF\0\1\0\0"s, "application/font-woff"},
      {"a.woff2", "wOF2\0\1\0\0"s, "application/font-woff"},
      {"a.ttf", "\0\1\0\0\0\x10\0\x80"s, "application/font-sfnt"},
      {"a.zip", "PK\3\4"s, "application/zip"},
      {"a.pdf", "%PDF-1.7"s, "application/pdf"},
      // Leading bytes win over the name.
      {"a.js", "\x89PNG\r\n\x1A\n...."s, "image/png"},
      {"a.css", text, "text/css"},
      {"a.less", text, "text/css"},
      {"a.sass", text, "text/css"},
      {"a.styl", text, "text/css"},
      {"a.csv", text, "text/csv"},
      {"a.html", text, "text/html"},
      {"a.ico", text, "image/vnd.microsoft.icon"},
      {"a.js", text, "text/javascript"},
      {"a.mjs", text, "text/javascript"},
      {"a.json", "{}", "application/json"},
      {"a.jsonld", "{}", "application/ld+json"},
      {"a.mp4", text, "video/mp4"},
      {"a.rtf", text, "application/rtf"},
      {"a.txt", text, "text/plain"},
      {"a.bin", text, "application/octet-stream"},
      {"noext", text, "application/octet-stream"},
      {"dir.v2/noext", text, "application/octet-stream"},
      {"model.onnx", "\x08\x07\x12\x04"s, "text/html"},
      {"a.JS", text, "text/html"},
  };
  for (const auto& r : rows)
    EXPECT_EQ(page_content_type(r.requested, r.bytes), r.type) << r.requested;
}

// A file of the user's that the file-serving origin answers is typed as a page would be,
// except that an extension the table does not know makes it bytes, never a page.
TEST(PageService, FilesOfUnknownExtensionAreServedAsBytes) {
  struct Row {
    std::string requested;
    std::string bytes;
    std::string page_type, file_type;
  };
  const std::string text = "<script>fetch('/x')</script>";
  // "a." ends in a dot, so it has an extension, an empty one that the table does not know; "noext"
  // has none at all. As a page the first is HTML and the second bytes, while as a file both are
  // bytes.
  const Row rows[] = {
      {"/data/run.py", text, "text/html", "application/octet-stream"},
      {"/data/model.onnx", "\x08\x07\x12\x04"s, "text/html", "application/octet-stream"},
      {"/data/a.JS", text, "text/html", "application/octet-stream"},
      {"/data/a.", text, "text/html", "application/octet-stream"},
      {"/data/noext", text, "application/octet-stream", "application/octet-stream"},
      {"/data/a.html", text, "text/html", "text/html"},
      {"/data/a.js", text, "text/javascript", "text/javascript"},
      {"/data/a.txt", text, "text/plain", "text/plain"},
      {"/data/bg.png", "\x89PNG\r\n\x1A\n...."s, "image/png", "image/png"},
      {"/data/bg.bmp", "BM...."s, "image/bmp", "image/bmp"},
      {"/data/icon.svg", "<svg/>", "image/svg+xml", "image/svg+xml"},
  };
  for (const auto& r : rows) {
    EXPECT_EQ(page_content_type(r.requested, r.bytes), r.page_type) << r.requested;
    EXPECT_EQ(file_content_type(r.requested, r.bytes), r.file_type) << r.requested;
  }
}

TEST(PageService, AnswersTheAppOriginAndHandsFileRequestsToItsHook) {
  Files files;
  PageService service = files.service();
  // The query and the fragment are no part of the key: what is looked up is "/phone.html".
  auto page = service.request("http://ubo.localhost/phone.html?tab=1#top");
  ASSERT_TRUE(page);
  EXPECT_EQ(page->body, files.bytes["/phone.html"]);
  // Scheme and host match in either case, but the path keeps its own: "/PHONE.HTML" would miss the
  // page.
  auto shouted = service.request("HTTP://UBO.LOCALHOST/phone.html");
  ASSERT_TRUE(shouted);
  EXPECT_EQ(shouted->body, files.bytes["/phone.html"]);
  auto bare = service.request("http://ubo.localhost");
  ASSERT_TRUE(bare);
  EXPECT_EQ(bare->body, files.bytes["/index.html"]);

  // An empty result means the URL is not the service's to answer, which differs from a 404. A
  // different scheme is enough, as the https row shows.
  for (const char* other : {"http://127.0.0.1:3000/", "https://ubo.localhost/phone.html",
                            "http://localhost:1420/", "not a url"})
    EXPECT_FALSE(service.request(other)) << other;

  // The leading "/" goes and the rest is decoded, so "/%2Fdata%2Fappearance_bg%2Fa%20b.png"
  // becomes the absolute path "/data/appearance_bg/a b.png".
  const std::string file_url = "http://asset.localhost/%2Fdata%2Fappearance_bg%2Fa%20b.png";
  auto refused = service.request(file_url);
  ASSERT_TRUE(refused);
  // Without a hook the file origin still gets an answer, a refusal, rather than the empty result
  // of a foreign URL.
  EXPECT_EQ(refused->status, 403);

  std::vector<std::string> seen;
  // The hook writes to `seen` by reference, so `seen` has to be alive for every request made after
  // this.
  service.set_file_server([&](std::string_view path) {
    seen.emplace_back(path);
    return PageResponse{200, "image/png", "pixels"};
  });
  auto served = service.request(file_url);
  ASSERT_TRUE(served);
  EXPECT_EQ(served->body, "pixels");
  EXPECT_EQ(seen, std::vector<std::string>{"/data/appearance_bg/a b.png"});
}

}  // namespace
}  // namespace ubo::platform
