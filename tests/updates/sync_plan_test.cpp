/*
 * Lays out small resource folders, plans a sync of each against a manifest built in memory, and
 * compares the downloads, removals, byte counts and receipt flag of the plan. File times are set
 * by hand because a receipt vouches for a file by its size and time. Later tests take up what
 * surrounds a plan: counting bytes already staged, checking digests, the summary given to the
 * caller and unpacking brotli blobs. Those use a separate staging folder beside the resource
 * folder, where blobs are named by digest and not by path.
 */
#include "updates/sync_plan.h"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <utime.h>

#include "base/digest.h"
#include "base/temp_folder.h"
#include "updates/channel_fixture.h"
#include "updates/content_manifest.h"

namespace ubo::updates {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::UnorderedElementsAre;

class SyncPlanTest : public testing::TempFolderTest {
 protected:
  void SetUp() override {
    TempFolderTest::SetUp();
    res_ = dir_ / "res";
    fs::create_directories(res_);
  }
  // Paths are relative to res_, and missing parent folders are made on the way.
  void file(const std::string& rel, const std::string& bytes, std::int64_t mtime = 1700000000) {
    const fs::path p = res_ / rel;
    fs::create_directories(p.parent_path());
    put(p, bytes);
    // The time is set after the write, which would otherwise replace it with the current time.
    // Both the access and the modification time get the same whole second.
    struct utimbuf times {
      static_cast<time_t>(mtime), static_cast<time_t>(mtime)
    };
    ::utime(p.c_str(), &times);
  }
  // Makes the folder `staging` with x.br in it, the packed form of the text returned.
  std::string staged_brotli(const fs::path& staging) {
    // The numbers 0 to 49999 joined together make 238,890 bytes, enough for half of the packed
    // stream to be a real cut in the middle of data.
    std::string content;
    for (int i = 0; i < 50000; ++i) content += std::to_string(i);
    fs::create_directories(staging);
    put(staging / "x.br", testing::brotli_packed(content));
    return content;
  }
  // Digest and size are taken from the same text, so an entry cannot contradict itself. The br
  // argument is just a declared packed size; no packed data stands behind it.
  static ManifestFile entry(std::string path, const std::string& content,
                            std::optional<std::uint64_t> br = {}) {
    return ManifestFile{std::move(path), base::sha256_hex(content), content.size(), br};
  }
  // br_blob_base is left unset, so plans have no brotli address until a test sets one.
  ContentManifest manifest(std::vector<ManifestFile> files, std::vector<std::string> roots = {}) {
    ContentManifest m;
    m.version = "2026.12.1";
    m.blob_base = "https://h/blobs/";
    m.files = std::move(files);
    m.managed_roots = std::move(roots);
    return m;
  }
  // Keeps the plan's own order, so an ElementsAre on the result checks the order of downloads too.
  static std::vector<std::string> paths(const SyncPlan& plan) {
    std::vector<std::string> out;
    for (const auto& d : plan.downloads) out.push_back(d.path);
    return out;
  }
  fs::path res_;
};

TEST_F(SyncPlanTest, WithoutAReceiptEqualLengthsAreCurrent) {
  // "same-length" and "other-bytes" both have 11 bytes, so a.exe passes for current although its
  // content differs. "short" has 5 bytes against the 14 of "longer content", and c is absent.
  file("a.exe", "same-length");
  file("b.dll", "short");
  const auto m = manifest(
      {entry("a.exe", "other-bytes"), entry("b.dll", "longer content"), entry("c", "new")});
  const auto plan = plan_sync(m, res_, std::nullopt, SyncChannel::content());
  EXPECT_THAT(paths(plan), ElementsAre("b.dll", "c"));
  EXPECT_TRUE(plan.receipt_stale);
  EXPECT_EQ(plan.total_download_bytes, 14u + 3u);
  EXPECT_EQ(plan.version, "2026.12.1");
  EXPECT_EQ(plan.downloads[0].url, "https://h/blobs/" + base::sha256_hex("longer content"));
  // Nothing to fetch once every length matches, but the receipt is still due.
  const auto full = plan_sync(manifest({entry("a.exe", "other-bytes")}), res_, std::nullopt,
                              SyncChannel::content());
  EXPECT_TRUE(full.downloads.empty());
  EXPECT_TRUE(full.receipt_stale);
}

TEST_F(SyncPlanTest, TheReceiptVouchesBySizeAndTimeElseTheDigestDecides) {
  file("vouched", "old content", 100);   // receipt matches: current without a digest
  file("touched", "new content", 200);   // mtime changed, content the same
  file("upgraded", "new content", 300);  // receipt holds the older digest
  file("changed", "bad content", 400);   // same length, other content
  file("resized", "much longer content", 500);
  const auto m = manifest({entry("vouched", "new content"), entry("touched", "new content"),
                           entry("upgraded", "new content"), entry("changed", "new content"),
                           entry("resized", "new content")});
  ContentReceipt r;
  r.version = "1";
  // The disk holds "old content" while the receipt claims the digest of "new content": that this
  // file is not downloaded proves no digest was taken. The other entries each break the match, by
  // a time one second off (199 against 200) or by an older digest, and send the file to be hashed.
  // "resized" has no entry, and its 19 bytes cannot be the 11 wanted.
  r.files["vouched"] = {base::sha256_hex("new content"), 11, 100};
  r.files["touched"] = {base::sha256_hex("new content"), 11, 199};
  r.files["upgraded"] = {base::sha256_hex("old content"), 11, 300};
  r.files["changed"] = {base::sha256_hex("new content"), 11, 1};
  const auto plan = plan_sync(m, res_, r, SyncChannel::content());
  EXPECT_THAT(paths(plan), ElementsAre("changed", "resized"));
  EXPECT_TRUE(plan.receipt_stale);
  // When the receipt vouches for everything, it is not stale.
  const auto vouched =
      plan_sync(manifest({entry("vouched", "new content")}), res_, r, SyncChannel::content());
  // The receipt is of version "1" and still lists files this manifest lacks, yet it counts as
  // current: neither makes it stale.
  EXPECT_TRUE(vouched.downloads.empty());
  EXPECT_FALSE(vouched.receipt_stale);
}

TEST_F(SyncPlanTest, BlobAddressesAndDownloadSizes) {
  auto m = manifest({entry("a", "aaaa", 2), entry("b", "bbbbbb")});
  auto plan = plan_sync(m, res_, std::nullopt, SyncChannel::content());
  // Without a base for packed blobs there is no packed address, but the packed size is kept and
  // counted: 2 bytes for a in place of 4, plus 6 for b.
  EXPECT_FALSE(plan.downloads[0].br_url);
  EXPECT_EQ(plan.downloads[0].br_size, 2u);
  EXPECT_EQ(plan.total_download_bytes, 2u + 6u);
  m.br_blob_base = "https://h/br/";
  plan = plan_sync(m, res_, std::nullopt, SyncChannel::content());
  EXPECT_EQ(plan.downloads[0].br_url, "https://h/br/" + base::sha256_hex("aaaa"));
  EXPECT_FALSE(plan.downloads[1].br_url);
  // Relative bases are resolved against the pack's link, and its query goes at the end of each
  // address. An empty query still leaves the bare "?", while the content addresses above get none.
  m.blob_base = "blobs/";
  m.br_blob_base = "br/";
  const auto pack = SyncChannel::pack(PackLink{"sims3", "https://h/packs/sims3/", ""});
  plan = plan_sync(m, res_, std::nullopt, pack);
  EXPECT_EQ(plan.downloads[0].url, "https://h/packs/sims3/blobs/" + base::sha256_hex("aaaa") + "?");
  EXPECT_EQ(plan.downloads[0].br_url, "https://h/packs/sims3/br/" + base::sha256_hex("aaaa") + "?");
  const auto with_query = SyncChannel::pack(PackLink{"sims3", "https://h/packs/sims3/", "t=1"});
  EXPECT_EQ(plan_sync(m, res_, std::nullopt, with_query).downloads[1].url,
            "https://h/packs/sims3/blobs/" + base::sha256_hex("bbbbbb") + "?t=1");
}

TEST_F(SyncPlanTest, RemovalsSpareListedAndProtectedFiles) {
  file("mods/core/keep.js", "k");
  file("mods/core/old.js", "o");
  file("mods/core/sub/older.js", "o");
  file("mods/sims3/pack-file.dll", "p");  // the pack table's root
  file("mods/extra/by-pack.dll", "p");    // a root that the sims4 pack's receipt records
  file("ubo-core.exe.old", "x");          // a file root, present
  // Another pack's receipt lies in the resource folder itself, and the roots it records are off
  // limits to the content channel even when the content manifest lists them.
  put(res_ / ".ubo-pack-sims4.json",
      R"({"version":"1","files":{},"managed_roots":["mods/extra/"]})");
  // A root ending in a slash stands for a folder and all below it, one without for a single file.
  // Roots that do not exist on disk add nothing to the removals.
  const auto m = manifest(
      {entry("mods/core/keep.js", "k")},
      {"mods/core/", "mods/sims3/", "mods/extra/", "ubo-core.exe.old", "absent.exe", "nothing/"});
  const auto plan = plan_sync(m, res_, std::nullopt, SyncChannel::content());
  EXPECT_THAT(plan.removals,
              ElementsAre("mods/core/old.js", "mods/core/sub/older.js", "ubo-core.exe.old"));

  // A pack removes what its own folder roots hold and its manifest does not list.
  file("mods/sims3/stale.dll", "s");
  // The folder that the content plan had to spare is this pack's own, so here an unlisted file in
  // it does go.
  const auto pack = SyncChannel::pack(PackLink{"sims3", "https://h/packs/sims3/", ""});
  const auto pack_plan =
      plan_sync(manifest({entry("mods/sims3/pack-file.dll", "p")}, {"mods/sims3/"}), res_,
                std::nullopt, pack);
  EXPECT_THAT(pack_plan.removals, ElementsAre("mods/sims3/stale.dll"));
}

TEST_F(SyncPlanTest, LinksAreNeverFollowedOutOfTheResourceFolder) {
  const fs::path outside = dir_ / "outside";
  fs::create_directories(outside);
  put(outside / "precious.txt", "mine");
  file("mods/core/plain.js", "p");
  // Links stand in three places: inside a managed folder, as a root themselves, and on the way to
  // a root. If any of them were followed, precious.txt would turn up among the files to delete.
  fs::create_symlink(outside, res_ / "mods" / "core" / "link");
  fs::create_symlink(outside, res_ / "linked-root");
  fs::create_directories(res_ / "via");
  fs::create_symlink(outside, res_ / "via" / "door");
  const auto m = manifest({}, {"mods/core/", "linked-root/", "via/door/", "via/door/precious.txt"});
  const auto plan = plan_sync(m, res_, std::nullopt, SyncChannel::content());
  // The link is an entry of its own; nothing of the outside folder is listed.
  EXPECT_THAT(plan.removals, UnorderedElementsAre("mods/core/link", "mods/core/plain.js"));
  // The walk gives full paths and reports the link as a leaf, without going into it.
  auto walked = walk_files(res_ / "mods");
  ASSERT_TRUE(walked.ok());
  EXPECT_THAT(*walked, UnorderedElementsAre(res_ / "mods/core/link", res_ / "mods/core/plain.js"));
  // A folder that does not exist is an empty list and not an error.
  EXPECT_TRUE(walk_files(res_ / "absent")->empty());
}

TEST_F(SyncPlanTest, StagedBytesCountCompleteAndPartialBlobs) {
  const fs::path s = dir_ / "staging";
  fs::create_directories(s);
  // The second field is the digest, which names the blob in staging; the third is the full size
  // and the last the packed size, which becomes the download size when present.
  std::vector<PlannedFile> d = {
      {"a", "aa", 10, "", std::nullopt, std::nullopt},  // complete
      {"b", "bb", 10, "", std::nullopt, 4},             // complete br blob
      {"c", "cc", 10, "", std::nullopt, std::nullopt},  // wrong length: partials only
      {"e", "ee", 10, "", std::nullopt, 6},             // partials over the download size
      {"f", "ff", 10, "", std::nullopt, std::nullopt},  // nothing
  };
  put(s / "aa", std::string(10, 'x'));
  put(s / "bb.br", std::string(4, 'x'));
  put(s / "cc", std::string(9, 'x'));
  put(s / "cc.partial", std::string(3, 'x'));
  put(s / "ee.partial", std::string(4, 'x'));
  // Plain and packed partials are added up, 4 + 4 = 8, then capped at the 6 bytes this file would
  // take to download, so progress cannot start above the total.
  put(s / "ee.br.partial", std::string(4, 'x'));
  // The 9 bytes of cc are not its declared 10 and count for nothing; only its partial's 3 do. The
  // sum is 23.
  EXPECT_EQ(staged_bytes(s, d), 10u + 4u + 3u + 6u + 0u);
}

TEST_F(SyncPlanTest, DigestChecksAndTheCheckAnswer) {
  file("blob", "content");
  EXPECT_TRUE(*file_matches_sha256(res_ / "blob", base::sha256_hex("content")));
  // Digests are compared as text and by case, so the same digest in capitals is a mismatch.
  std::string upper = base::sha256_hex("content");
  for (char& c : upper) c = static_cast<char>(std::toupper(c));
  EXPECT_FALSE(*file_matches_sha256(res_ / "blob", upper));
  // A file that cannot be read is an error and not a plain false, so a caller can tell it from
  // wrong content.
  EXPECT_EQ(file_matches_sha256(res_ / "absent", "x").error(),
            "No such file or directory (os error 2)");

  // Each entry is one byte long and neither is on disk, which gives the two downloads and two
  // bytes; bin/old.EXE is the one removal. The staged count is simply the number passed in.
  auto m = manifest({entry("bin/a.dll", "1"), entry("b.txt", "2")}, {"bin/"});
  m.notes = "notes";
  file("bin/old.EXE", "x");
  const auto plan = plan_sync(m, res_, std::nullopt, SyncChannel::content());
  EXPECT_EQ(
      json::encode_compact(content_check(m, plan, 1)),
      R"({"version":"2026.12.1","notes":"notes","downloadCount":2,"removeCount":1,"totalDownloadBytes":2,"stagedBytes":1,"hasBinaryChanges":true})");
  // The plan's single download is a.EXE and it has no roots to remove from, so the flag shows that
  // the ending is matched by case. It follows the plan, not the manifest passed beside it, which
  // lists a .dll.
  EXPECT_FALSE(
      content_check(
          m, plan_sync(manifest({entry("a.EXE", "1")}), res_, std::nullopt, SyncChannel::content()),
          0)
          .has_binary_changes);
  // The "pack-" lead keeps a pack's staging folder apart from the one of the content channel,
  // whatever the pack is called.
  EXPECT_EQ(staging_dir(SyncChannel::content(), "/t"), fs::path("/t/ubo-update/content"));
  EXPECT_EQ(staging_dir(SyncChannel::pack(PackLink{"sims4", "", ""}), "/t"),
            fs::path("/t/ubo-update/pack-sims4"));
}

TEST_F(SyncPlanTest, BrotliBlobsAreUnpackedAndChecked) {
  const fs::path s = dir_ / "staging";
  const std::string content = staged_brotli(s);
  const std::string packed = slurp(s / "x.br");
  const std::uint64_t size = content.size();
  ASSERT_TRUE(unpack_brotli_blob(s / "x.br", s / "x", base::sha256_hex(content), size).ok());
  EXPECT_EQ(slurp(s / "x"), content);
  // One byte under the true size is enough to be refused, so the limit is exact.
  EXPECT_EQ(unpack_brotli_blob(s / "x.br", s / "x", base::sha256_hex(content), size - 1).error(),
            fmt::format("more data than the manifest declares ({} bytes)", size - 1));
  EXPECT_EQ(unpack_brotli_blob(s / "x.br", s / "y", base::sha256_hex("other"), size).error(),
            "sha256 mismatch after decompress");
  // The digest "x" could not match anything, so these errors show that a broken stream is reported
  // before digests are compared.
  put(s / "bad.br", "not brotli at all");
  EXPECT_TRUE(unpack_brotli_blob(s / "bad.br", s / "z", "x", size)
                  .error()
                  .starts_with("brotli decompress: "));
  // A stream that ends early must fail as such and not pass for a shorter file.
  put(s / "cut.br", packed.substr(0, packed.size() / 2));
  EXPECT_TRUE(unpack_brotli_blob(s / "cut.br", s / "z", "x", size)
                  .error()
                  .starts_with("brotli decompress: "));
  EXPECT_EQ(unpack_brotli_blob(s / "absent.br", s / "z", "x", size).error(),
            "open br: No such file or directory (os error 2)");
  fs::create_directories(s / "folder");
  EXPECT_EQ(unpack_brotli_blob(s / "x.br", s / "folder", base::sha256_hex(content), size).error(),
            "create decompressed: Is a directory (os error 21)");
}

TEST_F(SyncPlanTest, AnUnpackThatFailsLeavesTheBlobsNameAsItWasAndALinkThereIsReplaced) {
  const fs::path s = dir_ / "staging";
  const std::string content = staged_brotli(s);
  const std::string packed = slurp(s / "x.br");
  put(s / "cut.br", packed.substr(0, packed.size() / 2));
  const std::uint64_t size = content.size();
  const std::string digest = base::sha256_hex(content);
  // Wrong digest, cut-off stream, too much data: nothing stands at the name afterwards, and
  // an earlier blob there stays whole.
  EXPECT_FALSE(unpack_brotli_blob(s / "x.br", s / "wrong", base::sha256_hex("other"), size).ok());
  EXPECT_FALSE(unpack_brotli_blob(s / "cut.br", s / "cut", digest, size).ok());
  // symlink_status looks at the name itself; a plain exists would follow a link and miss one that
  // leads nowhere.
  EXPECT_FALSE(fs::exists(fs::symlink_status(s / "wrong")));
  EXPECT_FALSE(fs::exists(fs::symlink_status(s / "cut")));
  ASSERT_TRUE(unpack_brotli_blob(s / "x.br", s / "x", digest, size).ok());
  // This failure comes while a good blob already stands at the name, and the old content must
  // outlive it.
  EXPECT_FALSE(unpack_brotli_blob(s / "x.br", s / "x", digest, size - 1).ok());
  EXPECT_EQ(slurp(s / "x"), content);
  // Output is gathered under a temporary name first; by now two unpacks have succeeded or failed
  // over each kind of name, and none may leave that file behind.
  for (const auto& entry : fs::directory_iterator(s))
    EXPECT_FALSE(entry.path().filename().string().ends_with(".tmp")) << entry.path();
  // A link at the blob's name is replaced by the blob; what it led to is not touched.
  put(dir_ / "elsewhere", "keep me");
  fs::create_symlink(dir_ / "elsewhere", s / "linked");
  ASSERT_TRUE(unpack_brotli_blob(s / "x.br", s / "linked", digest, size).ok());
  EXPECT_FALSE(fs::is_symlink(s / "linked"));
  EXPECT_EQ(slurp(s / "linked"), content);
  EXPECT_EQ(slurp(dir_ / "elsewhere"), "keep me");
}

TEST_F(SyncPlanTest, BrotliUnpackingStopsPastTheDeclaredSize) {
  // 64 MiB of zeros pack into a few hundred bytes: the unpack stops at the declared size.
  const std::string zeros(64u << 20, '\0');
  const std::string bomb = testing::brotli_packed(zeros);
  // Makes sure the input is tiny beside its 67,108,864 bytes of output, so that its own size gives
  // no warning.
  ASSERT_LT(bomb.size(), 1024u);
  const fs::path s = dir_ / "staging";
  fs::create_directories(s);
  put(s / "bomb.br", bomb);
  // The digest is the right one for the full output, so only the declared size can stop the
  // unpack. Both limits, 16 bytes and 1 MiB, must be named in the error as declared.
  for (std::uint64_t size : {std::uint64_t{16}, std::uint64_t{1} << 20}) {
    SCOPED_TRACE(size);
    const auto got = unpack_brotli_blob(s / "bomb.br", s / "blob", base::sha256_hex(zeros), size);
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error(), fmt::format("more data than the manifest declares ({} bytes)", size));
    EXPECT_FALSE(fs::exists(fs::symlink_status(s / "blob")));
  }
  // Checks for leftovers under any name, temporary ones included: the packed input is all that may
  // remain.
  for (const auto& entry : fs::directory_iterator(s)) EXPECT_EQ(entry.path().filename(), "bomb.br");
}

}  // namespace
}  // namespace ubo::updates
