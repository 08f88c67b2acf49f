/*
 * Checks how receipts, the JSON records of what a channel installed, are read, built, written and
 * compared with the folder. Each test works in the temporary folder dir_, where file() creates
 * files with a chosen modification time. A receipt is built from a manifest and the files on disk,
 * stored under a name that depends on the channel, and must read back as the same value. Pack
 * status is then worked out from the stored receipt and the files present.
 */
#include "updates/receipts.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <utime.h>

#include "base/temp_folder.h"
#include "updates/content_manifest.h"

namespace ubo::updates {
namespace {

namespace fs = std::filesystem;

class ReceiptsTest : public testing::TempFolderTest {
 protected:
  void file(const std::string& rel, const std::string& bytes, std::int64_t mtime = 1700000000) {
    const fs::path p = dir_ / rel;
    fs::create_directories(p.parent_path());
    put(p, bytes);
    // The time is set after the bytes are written, since writing would move it to the present and
    // the exact receipt text below depends on it.
    struct utimbuf times {
      static_cast<time_t>(mtime), static_cast<time_t>(mtime)
    };
    ::utime(p.c_str(), &times);
  }
  SyncChannel pack(const std::string& game) { return SyncChannel::pack(PackLink{game, "b/", ""}); }
};

TEST_F(ReceiptsTest, ReadingRules) {
  const std::string entry = R"({"sha256":"aa","size":1,"mtime":2})";
  struct Case {
    std::string name, text;
    std::optional<ContentReceipt> expected;
  };
  // A null build time reads like a missing one, and missing managed roots stay nullopt rather than
  // becoming an empty list. Unknown keys are skipped. A repeated path keeps its last entry, but a
  // repeated version voids the whole receipt, as does a single bad entry.
  const std::vector<Case> cases = {
      {"no managed roots", R"({"version":"1","files":{"a":)" + entry + "}}",
       ContentReceipt{"1", std::nullopt, {{"a", {"aa", 1, 2}}}, std::nullopt}},
      {"null build time, roots, unknown key, trailing line breaks",
       R"({"version":"1","source_built_at":null,"files":{},"managed_roots":["mods/sims3/"],"x":[1]})"
       "\r\n\n",
       ContentReceipt{"1", std::nullopt, {}, std::vector<std::string>{"mods/sims3/"}}},
      {"a path twice keeps the last",
       R"({"version":"1","files":{"a":)" + entry + R"(,"a":{"sha256":"bb","size":3,"mtime":4}}})",
       ContentReceipt{"1", std::nullopt, {{"a", {"bb", 3, 4}}}, std::nullopt}},
      {"no files", R"({"version":"1"})", std::nullopt},
      {"no version", R"({"files":{}})", std::nullopt},
      {"entry without mtime", R"({"version":"1","files":{"a":{"sha256":"aa","size":1}}})",
       std::nullopt},
      {"negative size", R"({"version":"1","files":{"a":{"sha256":"aa","size":-1,"mtime":0}}})",
       std::nullopt},
      {"fractional size", R"({"version":"1","files":{"a":{"sha256":"aa","size":1.5,"mtime":0}}})",
       std::nullopt},
      {"version twice", R"({"version":"1","version":"2","files":{}})", std::nullopt},
      {"a second value", R"({"version":"1","files":{}} {})", std::nullopt},
      {"not json", "garbage", std::nullopt},
  };
  for (const auto& c : cases) {
    put(dir_ / "r.json", c.text);
    EXPECT_EQ(read_receipt(dir_ / "r.json"), c.expected) << c.name;
  }
  // A missing file and a folder in its place give the same nullopt as malformed text, so a caller
  // sees one answer for "no usable receipt".
  EXPECT_EQ(read_receipt(dir_ / "absent.json"), std::nullopt);
  fs::create_directories(dir_ / "folder.json");
  EXPECT_EQ(read_receipt(dir_ / "folder.json"), std::nullopt);
}

TEST_F(ReceiptsTest, BuiltFromTheManifestAndWrittenInKeyOrder) {
  file("mods/sims3/a.dll", "aaaa", 1700000001);
  ContentManifest m;
  m.version = "2026.12.1";
  m.managed_roots = {"mods/sims3/"};
  // Only a.dll exists on disk. gone.dll is still recorded, with the manifest's size 9 and a
  // modification time of 0.
  m.files = {{"mods/sims3/a.dll", std::string(64, 'a'), 4, std::nullopt},
             {"mods/sims3/gone.dll", std::string(64, 'b'), 9, std::nullopt}};
  const auto pack_receipt = build_receipt(m, dir_, pack("sims3"));
  ASSERT_TRUE(write_receipt(dir_, pack("sims3"), pack_receipt).ok());
  // The full text is compared, so indentation, key order, the written null and the absence of a
  // final line break are all fixed here.
  EXPECT_EQ(slurp(dir_ / ".ubo-pack-sims3.json"),
            "{\n  \"version\": \"2026.12.1\",\n  \"source_built_at\": null,\n  \"files\": {\n"
            "    \"mods/sims3/a.dll\": {\n      \"sha256\": \"" +
                std::string(64, 'a') +
                "\",\n      \"size\": 4,\n      \"mtime\": 1700000001\n    },\n"
                "    \"mods/sims3/gone.dll\": {\n      \"sha256\": \"" +
                std::string(64, 'b') +
                "\",\n      \"size\": 9,\n      \"mtime\": 0\n    }\n  },\n"
                "  \"managed_roots\": [\n    \"mods/sims3/\"\n  ]\n}");
  EXPECT_EQ(load_receipt(dir_, pack("sims3")), pack_receipt);

  // The content channel never records managed roots; its build time is copied.
  m.source_built_at = "2026-12-01T00:00:00Z";
  // m still has its managed roots from above, so their absence from this receipt comes from the
  // channel.
  const auto content = build_receipt(m, dir_, SyncChannel::content());
  EXPECT_FALSE(content.managed_roots);
  ASSERT_TRUE(write_receipt(dir_, SyncChannel::content(), content).ok());
  const std::string text = slurp(dir_ / "content-state.json");
  EXPECT_EQ(text.find("managed_roots"), std::string::npos);
  EXPECT_NE(text.find("\"source_built_at\": \"2026-12-01T00:00:00Z\""), std::string::npos);
  EXPECT_EQ(load_receipt(dir_, SyncChannel::content()), content);

  // A folder where the receipt must go: the file system's text.
  fs::create_directories(dir_ / ".ubo-pack-sims4.json" / "x");
  // The receipt's name is taken by a folder that has an entry inside, so the write has to report
  // failure.
  EXPECT_FALSE(write_receipt(dir_, pack("sims4"), pack_receipt).ok());
}

TEST_F(ReceiptsTest, PackStatusAnswers) {
  // An unknown or differently spelled pack is an error, whereas a known pack without a receipt is
  // a normal answer with installed false.
  EXPECT_EQ(pack_status(dir_, "Sims3").error(), "unknown pack: Sims3");
  EXPECT_EQ(pack_status(dir_, "minecraft").error(), "unknown pack: minecraft");
  auto none = pack_status(dir_, "sims4");
  ASSERT_TRUE(none.ok());
  EXPECT_EQ(*none, (PackStatus{false, std::nullopt, {}}));
  EXPECT_EQ(json::encode_compact(*none), R"({"installed":false,"version":null,"missing":[]})");

  file("mods/sims3/same.dll", "xxxx");  // size as recorded, other content
  file("mods/sims3/short.dll", "xx");   // wrong size
  // The recorded time is 1 but file() used 1700000000, and the digest "s" matches nothing.
  // same.dll still counts as present, so only existence and size are compared.
  put(dir_ / ".ubo-pack-sims3.json",
      R"({"version":"3.0.1","files":{"mods/sims3/same.dll":{"sha256":"s","size":4,"mtime":1},)"
      R"("mods/sims3/short.dll":{"sha256":"s","size":4,"mtime":1},"mods/sims3/a":{"sha256":"s","size":1,"mtime":1},)"
      R"("mods/sims3/B":{"sha256":"s","size":1,"mtime":1}}})");
  auto status = pack_status(dir_, "sims3");
  ASSERT_TRUE(status.ok());
  // Missing paths come in byte order, capitals before small letters: B precedes a although the
  // receipt lists a first.
  EXPECT_EQ(*status,
            (PackStatus{true, "3.0.1", {"mods/sims3/B", "mods/sims3/a", "mods/sims3/short.dll"}}));
  EXPECT_EQ(
      json::encode_compact(*status),
      R"({"installed":true,"version":"3.0.1","missing":["mods/sims3/B","mods/sims3/a","mods/sims3/short.dll"]})");

  auto info = load_pack_receipt_info(dir_, "sims3");
  ASSERT_TRUE(info);
  EXPECT_EQ(info->version, "3.0.1");
  EXPECT_EQ(info->receipt, dir_ / ".ubo-pack-sims3.json");
  // Without a receipt there is no information to return, even though sims4 is a known pack.
  EXPECT_FALSE(load_pack_receipt_info(dir_, "sims4"));
}

}  // namespace
}  // namespace ubo::updates
