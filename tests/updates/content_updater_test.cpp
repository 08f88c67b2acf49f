/*
 * Exercises the update path from a signed manifest on a local HTTP server to verified blobs in a
 * staging folder. Each test publishes a manifest through the channel fixture, calls
 * fetch_manifest, fetch_checked_manifest, check_channel or stage_channel, and then compares the
 * result with what the fixture recorded: requests, console lines, progress events and files on
 * disk. Those records grow during a test, so tests that loop over cases clear them, count from a
 * saved position or look only at the last entry. Server replies that differ from the published
 * files are set up after publishing.
 */
#include "updates/content_updater.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>

#include "updates/channel_fixture.h"
#include "updates/pack_links.h"
#include "updates/receipts.h"

namespace ubo::updates {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using testing::ScriptedReply;
using ::testing::StartsWith;
using testing::TestHttpServer;

// Unqualified testing means the project's own namespace here, which is why GoogleTest's names
// carry a leading double colon.
class ManifestFetchTest : public testing::ChannelTest {
 protected:
  // Builds a pack channel whose folder on the server is named after the game, so pack("sims3", "")
  // reads below /packs/sims3/. The link has to pass validate_pack_link first, because the channel
  // is made from the validated link and not from raw text.
  SyncChannel pack(const std::string& game, const std::string& query) {
    auto link = validate_pack_link(game, server_.url("/packs/" + game + "/"), query,
                                   server_.url("/packs/"));
    EXPECT_TRUE(link.ok()) << link.error();
    return SyncChannel::pack(*link);
  }
};

// The list of requests is the point here: after the 404 the fetch stops, and the .sig address is
// not requested.
TEST_F(ManifestFetchTest, NotFoundManifestAsksForNoSignature) {
  const auto got = fetch_manifest(SyncChannel::content(), seams_c_);
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error(), "manifest fetch failed: HTTP 404");
  EXPECT_THAT(targets(), ElementsAre("/content/manifest.json"));
}

TEST_F(ManifestFetchTest, SignatureWithSpacesVerifiesAndTheManifestIsRead) {
  auto m = manifest();
  add_file(m, "mods/a.txt", "aaa");
  publish(m);
  // The signature must cover the exact bytes the server sends. The copy therefore gets the
  // server's blob address before it is encoded, and the compact encoding has to match the
  // published text byte for byte. The spaces and line breaks around the Base64 text are there to
  // be ignored by the verification.
  server_.script("/content/manifest.json.sig",
                 ScriptedReply{.body = "  \r\n" +
                                       signer_.signature_base64(json::encode_compact([&] {
                                                                  auto copy = m;
                                                                  copy.blob_base =
                                                                      server_.url("/blobs/");
                                                                  return copy;
                                                                }()),
                                                                false) +
                                       " \n"});
  const auto got = fetch_manifest(SyncChannel::content(), seams_c_);
  ASSERT_TRUE(got.ok()) << got.error();
  EXPECT_EQ(got->version, "2026.12.2");
  ASSERT_EQ(got->files.size(), 1u);
  EXPECT_EQ(got->files[0].path, "mods/a.txt");
  EXPECT_THAT(targets(), ElementsAre("/content/manifest.json", "/content/manifest.json.sig"));
}

// Fixes the order of the two steps. The served text is both unsigned and malformed, so the prefix
// of the error tells which check ran first; parsing before verifying would give a parse error
// instead.
TEST_F(ManifestFetchTest, FlippedByteIsRefusedBeforeParsing) {
  const std::string text = "{\"not\":\"a manifest\"}";
  std::string flipped = text;
  flipped[0] = '[';  // no longer the signed bytes, and no longer an object either
  server_.serve_file("/content/manifest.json", flipped);
  server_.serve_file("/content/manifest.json.sig", signer_.signature_base64(text, false));
  const auto got = fetch_manifest(SyncChannel::content(), seams_c_);
  ASSERT_FALSE(got.ok());
  EXPECT_THAT(got.error(), StartsWith("signature verification failed: "));

  // The same bytes signed: verified, then refused by the reader.
  server_.serve_file("/content/manifest.json", text);
  const auto parsed = fetch_manifest(SyncChannel::content(), seams_c_);
  ASSERT_FALSE(parsed.ok());
  EXPECT_THAT(parsed.error(), StartsWith("manifest parse error: missing field `"));
}

TEST_F(ManifestFetchTest, PackManifestOfAnotherGame) {
  struct Case {
    std::optional<std::string> game;
    std::string error;
  };
  // A pack manifest has to name exactly the game of its channel. An absent game is refused just
  // like a different one, and the message shows the two apart as None and Some("sims4").
  for (const auto& c : {Case{std::nullopt, "pack manifest is for None, not sims3"},
                        Case{"sims4", "pack manifest is for Some(\"sims4\"), not sims3"}}) {
    auto m = manifest();
    m.game = c.game;
    publish(m, "/packs/sims3/");
    const auto got = fetch_manifest(pack("sims3", ""), seams_c_);
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error(), c.error);
  }
  // An empty query still writes the "?".
  EXPECT_THAT(targets()[0], StartsWith("/packs/sims3/manifest.json?"));
}

// Signed manifests that name a place the apply must never reach: "resources/\0x" is the
// resource folder itself to the system, and a pack's manifest served as the content's would
// be applied with the content's rules.
TEST_F(ManifestFetchTest, SignedManifestsNamingTheFolderItselfOrAnotherChannelAreRefused) {
  struct Case {
    std::string prefix;
    std::optional<std::string> game;
    std::string path, error;
  };
  const std::vector<Case> cases = {
      {"/content/", std::nullopt, std::string("\0x", 2),
       "content manifest lists an unsafe path: \"\\u0000x\""},
      {"/packs/sims3/", "sims3", std::string("mods/sims3/\0", 12),
       "pack sims3 lists a file outside its roots: \"mods/sims3/\\u0000\""},
      {"/content/", "sims3", "mods/sims3/a.dll",
       "content manifest is not a manifest of this channel (it names the game sims3)"},
  };
  for (const auto& c : cases) {
    auto m = manifest();
    m.game = c.game;
    add_file(m, c.path, "x");
    publish(m, c.prefix);
    const auto got = fetch_manifest(
        c.prefix == "/content/" ? SyncChannel::content() : pack("sims3", ""), seams_c_);
    ASSERT_FALSE(got.ok()) << c.error;
    EXPECT_EQ(got.error(), c.error);
  }
}

// The server refuses connections, so the error text comes from the network layer and contains the
// requested address. A pack link's query can carry a key, so the message must show the address
// only up to the question mark.
TEST_F(ManifestFetchTest, NetworkTextsLoseTheLinksQuery) {
  TestHttpServer::Options options;
  options.start_refusing = true;
  TestHttpServer refusing(options);
  auto link = validate_pack_link("sims3", refusing.url("/packs/sims3/"), "k=secret",
                                 refusing.url("/packs/"));
  ASSERT_TRUE(link.ok());
  const auto got = fetch_manifest(SyncChannel::pack(*link), seams_c_);
  ASSERT_FALSE(got.ok());
  EXPECT_THAT(got.error(), StartsWith("manifest fetch failed: [refused] request for " +
                                      refusing.url("/packs/sims3/manifest.json") + " failed"));
  EXPECT_THAT(got.error(), Not(HasSubstr("secret")));
}

TEST_F(ManifestFetchTest, EndlessDocumentsAreCutOffAtTheirCaps) {
  auto m = manifest();
  publish(m);
  ScriptedReply endless;
  endless.endless = true;
  struct Case {
    std::string path;
    std::string error;
  };
  // The two documents have separate caps: 16777216 bytes is 16 MiB for the manifest and 65536
  // bytes is 64 KiB for its signature. The second case reaches its cap only if the manifest
  // request before it succeeds.
  const std::vector<Case> cases = {
      {"/content/manifest.json", "manifest fetch failed: response larger than 16777216 bytes"},
      {"/content/manifest.json.sig", "manifest sig fetch failed: response larger than 65536 bytes"},
  };
  for (const auto& c : cases) {
    server_.script(c.path, endless);
    const auto got = fetch_manifest(SyncChannel::content(), seams_c_);
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error(), c.error);
  }
}

// One row of the gate table. The rows below fill the fields by position, so reordering or
// inserting a field shifts every value after it. The defaults describe a content manifest that
// passes both gates without a console line.
struct GateCase {
  std::string name;
  bool pack = false;
  std::string min_version = "1.3.0";
  std::optional<std::string> source_built_at;
  std::string pub_date = "2026-12-02T00:00:00Z";
  std::string error;         // empty: no error
  bool passed_over = false;  // none
  std::string console;       // the one console line, if any
};

class ManifestGateTable : public ManifestFetchTest,
                          public ::testing::WithParamInterface<GateCase> {};

// Publishes a manifest made from the row and tells three outcomes apart: an error, a success
// holding no manifest (passed over), and a success holding one. The console is compared in full,
// so an unexpected extra line fails the row as well.
TEST_P(ManifestGateTable, Case) {
  const GateCase& c = GetParam();
  auto m = manifest("2026.12.2");
  m.min_launcher_version = c.min_version;
  m.source_built_at = c.source_built_at;
  m.pub_date = c.pub_date;
  if (c.pack) m.game = "sims4";
  publish(m, c.pack ? "/packs/sims4/" : "/content/");
  const auto got =
      fetch_checked_manifest(c.pack ? pack("sims4", "t=1") : SyncChannel::content(), seams_c_);
  if (!c.error.empty()) {
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error(), c.error);
  } else {
    ASSERT_TRUE(got.ok()) << got.error();
    EXPECT_EQ(got->has_value(), !c.passed_over);
  }
  EXPECT_EQ(console_,
            c.console.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.console});
}

// The rows assume launcher 1.3.34 and a build time of 2026-12-01T00:00:00Z, as the expected texts
// show. An equal minimum passes, a leading v is allowed, and "1.4" is refused for lack of a third
// part. The source time outranks the publication date: one second after the build passes although
// pubDate says 2020. A date that cannot be read does not block the manifest, and packs are not
// compared with the build time. GoogleTest accepts only letters, digits and underscores in the
// generated names, and they must be unique.
INSTANTIATE_TEST_SUITE_P(
    Gates, ManifestGateTable,
    ::testing::Values(GateCase{"SameMinimumVersionWithLeadingV", false, "v1.3.34"},
                      GateCase{"NewerMinimumVersion",
                               false,
                               "1.4.0",
                               {},
                               "2026-12-02T00:00:00Z",
                               "launcher 1.3.34 too old for content 2026.12.2; need >= 1.4.0"},
                      GateCase{"MinimumThatIsNoVersion",
                               false,
                               "1.4",
                               {},
                               "2026-12-02T00:00:00Z",
                               "bad minLauncherVersion: 1.4"},
                      GateCase{"SourceBuiltASecondBeforeTheBuild", false, "1.3.0",
                               "2026-11-30T23:59:59Z", "2026-12-02T00:00:00Z", "", true,
                               "[content] refusing downgrade: live content v2026.12.2 (built "
                               "2026-11-30T23:59:59Z) predates this "
                               "build (2026-12-01T00:00:00Z)"},
                      GateCase{"SourceBuiltASecondAfterTheBuild", false, "1.3.0",
                               "2026-12-01T00:00:01Z", "2020-01-01T00:00:00Z"},
                      GateCase{"OlderPubDateWithoutSourceTime",
                               false,
                               "1.3.0",
                               {},
                               "2026-11-01T00:00:00Z",
                               "",
                               true,
                               "[content] refusing downgrade: live content v2026.12.2 (built "
                               "2026-11-01T00:00:00Z) predates this "
                               "build (2026-12-01T00:00:00Z)"},
                      GateCase{"TimeThatIsNoDate", false, "1.3.0", {}, "yesterday"},
                      GateCase{"OlderPackIsReturned", true, "1.3.0", {}, "2020-01-01T00:00:00Z"}),
    [](const auto& info) { return info.param.name; });

class ChannelCheckTest : public testing::ChannelTest {};

TEST_F(ChannelCheckTest, CurrentChannelWritesAMissingOrStaleReceiptOnly) {
  auto m = manifest();
  add_file(m, "mods/a.txt", "aaa");
  publish(m);
  put(res_ / "mods" / "a.txt", "aaa");
  const auto receipt = res_ / "content-state.json";

  // The file on disk already matches the manifest, so the check reports no update. Writing the
  // receipt is a side effect of that same call.
  auto got = check_channel(res_, SyncChannel::content(), seams_c_);
  ASSERT_TRUE(got.ok()) << got.error();
  EXPECT_FALSE(got->has_value());
  auto written = load_receipt(res_, SyncChannel::content());
  ASSERT_TRUE(written);
  EXPECT_EQ(written->version, "2026.12.2");
  EXPECT_EQ(written->files.count("mods/a.txt"), 1u);

  // Current and described: nothing is written.
  put(receipt, slurp(receipt) + " ");
  // The added space leaves the receipt valid JSON but makes its bytes differ from what the writer
  // produces. If the check rewrote the file, the space would be lost and the comparison below
  // would fail.
  const std::string before = slurp(receipt);
  ASSERT_TRUE(check_channel(res_, SyncChannel::content(), seams_c_).ok());
  EXPECT_EQ(slurp(receipt), before);

  // A receipt of an earlier version, or one that does not parse: rewritten.
  for (const std::string& text : {std::string("not json"), std::string("{}")}) {
    put(receipt, text);
    ASSERT_TRUE(check_channel(res_, SyncChannel::content(), seams_c_).ok());
    ASSERT_TRUE(load_receipt(res_, SyncChannel::content()));
    EXPECT_EQ(load_receipt(res_, SyncChannel::content())->version, "2026.12.2");
  }
  EXPECT_TRUE(events_.empty());
}

TEST_F(ChannelCheckTest, AReceiptThatNoLongerVouchesForAFileIsRewritten) {
  // The receipt names the manifest's version, but its entry no longer matches the file's
  // time: the file counts as current only once hashed, so the plan finds the receipt stale.
  auto m = manifest();
  add_file(m, "mods/a.txt", "aaa");
  publish(m);
  put(res_ / "mods" / "a.txt", "aaa");
  ContentReceipt receipt = build_receipt(m, res_, SyncChannel::content());
  // If the file's time is T, the receipt now says T - 100 while its digest still fits. The
  // rewritten receipt must hold T again, which the last line of the test checks by adding the 100
  // back.
  receipt.files["mods/a.txt"].mtime -= 100;
  ASSERT_TRUE(write_receipt(res_, SyncChannel::content(), receipt).ok());

  auto got = check_channel(res_, SyncChannel::content(), seams_c_);
  ASSERT_TRUE(got.ok()) << got.error();
  EXPECT_FALSE(got->has_value());
  const auto rewritten = load_receipt(res_, SyncChannel::content());
  ASSERT_TRUE(rewritten);
  EXPECT_EQ(rewritten->files.at("mods/a.txt").mtime, receipt.files["mods/a.txt"].mtime + 100);
}

// A genuine older signed manifest, replayed by the channel after a newer one was applied.
TEST_F(ChannelCheckTest, AManifestOlderThanTheInstalledOneIsNoUpdate) {
  auto link =
      validate_pack_link("sims3", server_.url("/packs/sims3/"), "t=1", server_.url("/packs/"));
  ASSERT_TRUE(link.ok()) << link.error();
  // Both kinds of channel go through the same steps, because the comparison with the installed
  // receipt applies to packs as well as to content.
  for (const SyncChannel& channel : {SyncChannel::content(), SyncChannel::pack(*link)}) {
    SCOPED_TRACE(channel.name);
    console_.clear();
    auto m = manifest("2026.12.2");
    if (channel.is_pack()) m.game = "sims3";
    add_file(m, "mods/sims3/a.txt", "old a");
    publish(m, channel.is_pack() ? "/packs/sims3/" : "/content/");
    auto installed = m;
    // 2026.12.10 is newer than 2026.12.2 only when the parts are compared as numbers. Compared as
    // text, "10" sorts before "2" and the older manifest would pass as an update.
    installed.version = "2026.12.10";
    // The file differs from what the old manifest lists, so if the version comparison were skipped
    // there would be a file to download, and the check would report an update.
    put(res_ / "mods" / "sims3" / "a.txt", "the newer a");
    ASSERT_TRUE(write_receipt(res_, channel, build_receipt(installed, res_, channel)).ok());
    const std::string receipt = slurp(res_ / receipt_file_name(channel));
    const auto requests = server_.requests().size();

    auto checked = check_channel(res_, channel, seams_c_);
    ASSERT_TRUE(checked.ok()) << checked.error();
    EXPECT_FALSE(checked->has_value());
    std::atomic<bool> cancel{false};
    // Staging has to make the comparison itself and not rely on an earlier check: it returns a
    // success without a version, and the second console line comes from this call.
    auto staged = stage_channel(sink(), res_, channel, cancel, seams_c_);
    ASSERT_TRUE(staged.ok()) << staged.error();
    EXPECT_FALSE(staged->has_value());

    const std::string line =
        pack_log_prefix(channel) +
        " refusing downgrade: live v2026.12.2 is older than the installed v2026.12.10";
    EXPECT_THAT(console_, ElementsAre(line, line));
    EXPECT_EQ(server_.requests().size(),
              requests + 4);  // the manifest and its signature, twice; no blob
    EXPECT_EQ(slurp(res_ / receipt_file_name(channel)), receipt);
    EXPECT_EQ(slurp(res_ / "mods" / "sims3" / "a.txt"), "the newer a");
    EXPECT_TRUE(events_.empty());
  }
}

// Sizes are summed per file with the Brotli size where one is offered, and the plain size
// otherwise. Files that are already staged still count as downloads and in the total; staged_bytes
// tells how much of that total is on disk.
TEST_F(ChannelCheckTest, WorkToDoIsSummedWithWhatIsStaged) {
  auto m = manifest();
  const std::string exe = std::string(3000, 'e');
  add_file(m, "ubo-server-sims3.exe", exe, true);
  add_file(m, "mods/b.txt", "bbbbbbbbbb");
  add_file(m, "mods/c.EXE", "cc");
  publish(m);
  // The plain blob of b staged whole, a partial of c longer than c.
  put(staging() / base::sha256_hex("bbbbbbbbbb"), "bbbbbbbbbb");
  // Five bytes are kept for a file of two. The partial counts for at most the file's planned size,
  // so the staged sum is 10 + 2 = 12 and not 15, and progress cannot start beyond the total.
  put(staging() / (base::sha256_hex("cc") + ".partial"), "ccccc");
  const auto got = check_channel(res_, SyncChannel::content(), seams_c_);
  ASSERT_TRUE(got.ok()) << got.error();
  ASSERT_TRUE(got->has_value());
  // The first star unwraps the Result and the second the optional inside it; both were asserted
  // just before, since neither may be dereferenced when empty.
  const ContentCheck& c = **got;
  EXPECT_EQ(c.version, "2026.12.2");
  EXPECT_EQ(c.notes, "notes");
  EXPECT_EQ(c.download_count, 3u);
  EXPECT_EQ(c.remove_count, 0u);
  EXPECT_EQ(c.total_download_bytes, *m.files[0].br_size + 10 + 2);
  EXPECT_EQ(c.staged_bytes, 10u + 2u);
  EXPECT_TRUE(c.has_binary_changes);
  EXPECT_FALSE(std::filesystem::exists(res_ / "content-state.json"));
  // The check fetches no blob.
  EXPECT_THAT(targets(), ElementsAre("/content/manifest.json", "/content/manifest.json.sig"));
}

// Adds a cancel flag and shorthands for staging the content channel. GoogleTest builds a new
// fixture object for each test, so the flag starts out false every time.
class StagingTest : public testing::ChannelTest {
 protected:
  // Five files; the Brotli blobs are offered for those asked.
  ContentManifest five(bool br) {
    auto m = manifest();
    // The sizes run from 2000 to 2004 bytes, 10010 in total, and the first two make 4001. The
    // cancel test depends on these sums. Each file has its own letter and length, so no two share
    // a digest or a blob address.
    for (int i = 0; i < 5; ++i)
      add_file(m, "mods/f" + std::to_string(i) + ".txt",
               std::string(2000 + i, static_cast<char>('a' + i)), br);
    publish(m);
    return m;
  }
  // The result has three states: an error, a success with the staged version, and a success
  // without one when the staging was paused or the manifest passed over.
  Result<std::optional<std::string>> stage() {
    return stage_channel(sink(), res_, SyncChannel::content(), cancel_, seams_c_);
  }
  std::vector<std::string> statuses() {
    std::vector<std::string> out;
    for (const auto& e : events_) out.push_back(e.status);
    return out;
  }
  // Leaves out the manifest and signature requests and keeps the rest in the order they arrived,
  // so a test can tell /br/ addresses from /blobs/ ones.
  std::vector<std::string> blob_requests() {
    std::vector<std::string> out;
    for (const auto& t : targets())
      if (!t.starts_with("/content/")) out.push_back(t);
    return out;
  }
  std::atomic<bool> cancel_{false};
};

TEST_F(StagingTest, NothingToDownloadStagesNothing) {
  auto m = manifest();
  add_file(m, "mods/a.txt", "aaa");
  publish(m);
  put(res_ / "mods" / "a.txt", "aaa");
  const auto got = stage();
  ASSERT_TRUE(got.ok()) << got.error();
  EXPECT_EQ(*got, "2026.12.2");
  // The four numbers are total files, finished files, total bytes and finished bytes, followed by
  // the current file. With nothing to fetch, one closing event with zeros is still sent, so a
  // listener learns that the staging has ended.
  EXPECT_THAT(events_, ElementsAre(SyncProgress{"content", "staged", 0, 0, 0, 0, ""}));
  EXPECT_FALSE(std::filesystem::exists(tmp_ / "ubo-update"));
  EXPECT_TRUE(console_.empty());
}

TEST_F(StagingTest, EverythingAlreadyStagedDownloadsNothing) {
  const auto m = five(true);
  for (int i = 0; i < 5; ++i)
    put(staging() / m.files[i].sha256, std::string(2000 + i, static_cast<char>('a' + i)));
  cancel_ = true;  // read only by downloads: none happens
  const auto got = stage();
  ASSERT_TRUE(got.ok()) << got.error();
  EXPECT_EQ(*got, "2026.12.2");
  EXPECT_THAT(blob_requests(), IsEmpty());
  // The plan counts the Brotli sizes, and a file that is already staged is credited with its
  // planned size, not its size on disk. That makes done equal total here, although the staged
  // files hold 10010 bytes.
  std::uint64_t planned = 0;
  for (const auto& f : m.files) planned += *f.br_size;
  EXPECT_THAT(events_, ElementsAre(SyncProgress{"content", "staged", 5, 5, planned, planned, ""}));
  EXPECT_THAT(console_,
              ElementsAre(fmt::format("[content] staging complete: v2026.12.2 (5 files, {} bytes)",
                                      planned)));
}

// A file with the .br suffix is a finished Brotli download that was not unpacked yet. Staging
// tries it before asking the server, and whichever way that goes, neither the packed file nor a
// damaged one may remain beside the result.
TEST_F(StagingTest, LeftoverBrotliBlobsAreUnpackedOrReplaced) {
  auto m = manifest();
  add_file(m, "mods/good.txt", std::string(4000, 'g'), true);
  add_file(m, "mods/bad.txt", std::string(4000, 'b'), true);
  publish(m);
  put(staging() / (m.files[0].sha256 + ".br"), testing::brotli_packed(std::string(4000, 'g')));
  put(staging() / (m.files[1].sha256 + ".br"), "damaged");
  const auto got = stage();
  ASSERT_TRUE(got.ok()) << got.error();
  // The good one unpacked without a request; the damaged one fetched again, silently.
  EXPECT_THAT(blob_requests(), ElementsAre("/br/" + m.files[1].sha256));
  EXPECT_EQ(slurp(staging() / m.files[0].sha256), std::string(4000, 'g'));
  EXPECT_EQ(slurp(staging() / m.files[1].sha256), std::string(4000, 'b'));
  EXPECT_FALSE(std::filesystem::exists(staging() / (m.files[0].sha256 + ".br")));
  EXPECT_FALSE(std::filesystem::exists(staging() / (m.files[1].sha256 + ".br")));
  EXPECT_EQ(console_.size(), 1u);  // the completion line only
}

TEST_F(StagingTest, BrotliNotFoundFallsBackToThePlainBlob) {
  auto m = manifest();
  add_file(m, "mods/a.txt", std::string(3000, 'a'), true);
  publish(m);
  // Only the Brotli address answers 404; the plain blob is still served from the published files,
  // so the fallback has something to fetch.
  server_.script("/br/" + m.files[0].sha256, ScriptedReply{.status = 404, .body = "no"});
  const auto got = stage();
  ASSERT_TRUE(got.ok()) << got.error();
  EXPECT_THAT(blob_requests(),
              ElementsAre("/br/" + m.files[0].sha256, "/blobs/" + m.files[0].sha256));
  ASSERT_EQ(console_.size(), 2u);
  EXPECT_EQ(console_[0],
            "[content] brotli download failed (mods/a.txt): download failed (mods/a.txt): HTTP 404 "
            "Not Found");
  EXPECT_EQ(slurp(staging() / m.files[0].sha256), std::string(3000, 'a'));
  // The plain size was counted where the plan counted the Brotli size.
  EXPECT_EQ(events_.back().status, "staged");
  EXPECT_EQ(events_.back().bytes_done, 3000u);
  EXPECT_NE(events_.back().bytes_total, 3000u);
}

// Unlike a 404, these two answers end the staging at once, even though the plain blob may be
// available. The error is passed to the caller and not written to the console as a failed Brotli
// attempt.
TEST_F(StagingTest, BrotliForbiddenOrGoneFailsWithoutFallback) {
  for (int status : {403, 410}) {
    server_.script("/content/manifest.json", ScriptedReply{.from_file = true});
    auto m = manifest();
    add_file(m, "mods/a.txt", std::string(3000, 'a'), true);
    publish(m);
    server_.script("/br/" + m.files[0].sha256, ScriptedReply{.status = status, .body = "no"});
    const auto got = stage();
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error(),
              fmt::format("download failed (mods/a.txt): HTTP {}", http_status_text(status)));
    // Requests of both passes pile up in one list, so the last entry is the one to look at: if it
    // is a /br/ address, no plain request followed it.
    EXPECT_THAT(blob_requests().back(), StartsWith("/br/"));
    EXPECT_FALSE(std::filesystem::exists(staging() / m.files[0].sha256));
  }
}

TEST_F(StagingTest, PlainBlobWithTheWrongDigestIsDeleted) {
  auto m = manifest();
  add_file(m, "mods/a.txt", "right");
  publish(m);
  // "wrong" and "right" are both five bytes long, so the size limit cannot catch the difference
  // and only the digest check can.
  server_.serve_file("/blobs/" + m.files[0].sha256, "wrong");
  const auto got = stage();
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error(), "SHA256 mismatch for mods/a.txt (expected " + m.files[0].sha256 + ")");
  EXPECT_FALSE(std::filesystem::exists(staging() / m.files[0].sha256));
}

// The manifest's sizes limit what is received and what is unpacked. Passing the limit on a plain
// blob ends the staging, while a Brotli blob that goes too far is dropped, logged and replaced by
// the plain one.
TEST_F(StagingTest, NoBlobPassesItsDeclaredSize) {
  ScriptedReply endless;
  endless.endless = true;
  // Bytes that do not pack, so that a small stream that unpacks to far more fits in brSize.
  std::string content(3000, '\0');
  std::uint32_t x = 1;
  // The fixed seed gives the same bytes in every run. The unsigned arithmetic wraps at 32 bits by
  // definition, and the top byte is used because the low bits of such a generator repeat after
  // short cycles. The first step gives 1664525 + 1013904223 = 1015568748, whose top byte is 60.
  for (char& c : content) c = static_cast<char>((x = x * 1664525u + 1013904223u) >> 24);
  struct Case {
    std::string name;
    bool br;
    // A callback is needed because the blob's address contains the digest, which is known only
    // once the file was added to the manifest.
    std::function<void(const ManifestFile&)> serve;  // what the server does wrong
    std::vector<std::string> console;
    std::string error;  // empty: staged from the plain blob
  };
  const std::vector<Case> cases = {
      {"an endless plain blob",
       false,
       [&](const ManifestFile& f) { server_.script("/blobs/" + f.sha256, endless); },
       {},
       "download failed (mods/a.txt): more data than the manifest declares (3000 bytes)"},
      {"an endless Brotli blob",
       true,
       [&](const ManifestFile& f) { server_.script("/br/" + f.sha256, endless); },
       {"[content] brotli download failed (mods/a.txt): download failed (mods/a.txt): more data "
        "than the manifest "
        "declares ({br} bytes)"},
       ""},
      {"a Brotli blob that unpacks to more",
       true,
       [&](const ManifestFile& f) {
         // 1048576 equal bytes pack into a very short stream, so the limit on received bytes is
         // not reached. The limit on unpacked bytes, 3000, has to stop it.
         server_.script("/br/" + f.sha256,
                        ScriptedReply{.body = testing::brotli_packed(std::string(1 << 20, 'a'))});
       },
       {"[content] brotli verify failed (mods/a.txt): more data than the manifest declares (3000 "
        "bytes)"},
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases share one content and so one digest. A blob left by an earlier case would count as
    // staged, and the next case would not contact the server for it.
    std::filesystem::remove_all(tmp_ / "ubo-update");
    console_.clear();
    auto m = manifest();
    add_file(m, "mods/a.txt", content, c.br);
    publish(m);
    c.serve(m.files[0]);
    const auto got = stage();
    std::vector<std::string> expected;
    for (auto line : c.console) {
      // The packed size is known only after the manifest is built, so the table holds a
      // four-character mark that is swapped for the real number here.
      if (auto at = line.find("{br}"); at != std::string::npos)
        line.replace(at, 4, std::to_string(*m.files[0].br_size));
      expected.push_back(line);
    }
    if (c.error.empty()) {
      ASSERT_TRUE(got.ok()) << got.error();
      EXPECT_EQ(slurp(staging() / m.files[0].sha256), content);
      expected.push_back("[content] staging complete: v2026.12.2 (1 files, 3000 bytes)");
    } else {
      ASSERT_FALSE(got.ok());
      EXPECT_EQ(got.error(), c.error);
    }
    EXPECT_EQ(console_, expected);
    // The empty suffix names the finished plain blob, which must exist exactly when the case
    // succeeds. The other three are working files and must be gone in every case; !*left is true
    // for the empty suffix alone.
    for (const char* left : {"", ".partial", ".br", ".br.partial"})
      EXPECT_EQ(std::filesystem::exists(staging() / (m.files[0].sha256 + left)),
                c.error.empty() && !*left)
          << left;
  }
}

TEST_F(StagingTest, AContinuedBlobThatFailsItsDigestIsFetchedOnceMoreFromItsStart) {
  struct Case {
    std::string name;
    std::string kept;    // the plain blob's partial file before the staging
    std::string served;  // what the server holds for the blob
    std::vector<std::optional<std::string>> ranges;
    bool staged;
  };
  const std::string right(3000, 'r');
  // In the first case 1000 kept bytes plus the last 2000 from the server make 3000, the right
  // length with the wrong digest. The kept part may be to blame, so one full request without a
  // Range header follows. If that fails too, or if the first request already began at byte 0,
  // asking again would bring the same bytes, and the mismatch is reported.
  const std::vector<Case> cases = {
      {"kept bytes of another blob",
       std::string(1000, 'x'),
       right,
       {"bytes=1000-", std::nullopt},
       true},
      {"a wrong blob, continued",
       std::string(1000, 'x'),
       std::string(3000, 'w'),
       {"bytes=1000-", std::nullopt},
       false},
      {"a wrong blob from its start", "", std::string(3000, 'w'), {std::nullopt}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(tmp_ / "ubo-update");
    auto m = manifest();
    add_file(m, "mods/a.txt", right);
    publish(m);
    const std::string blob = "/blobs/" + m.files[0].sha256;
    server_.serve_file(blob, c.served);
    if (!c.kept.empty()) put(staging() / (m.files[0].sha256 + ".partial"), c.kept);
    // Each case uses the same blob address, so only requests from this position on belong to the
    // current one.
    const auto before = server_.requests().size();
    const auto got = stage();
    std::vector<std::optional<std::string>> ranges;
    const auto requests = server_.requests();
    for (std::size_t i = before; i < requests.size(); ++i)
      if (requests[i].target == blob) ranges.push_back(requests[i].header("Range"));
    EXPECT_EQ(ranges, c.ranges);
    if (c.staged) {
      ASSERT_TRUE(got.ok()) << got.error();
      EXPECT_EQ(slurp(staging() / m.files[0].sha256), right);
    } else {
      ASSERT_FALSE(got.ok());
      EXPECT_EQ(got.error(), "SHA256 mismatch for mods/a.txt (expected " + m.files[0].sha256 + ")");
      EXPECT_FALSE(std::filesystem::exists(staging() / m.files[0].sha256));
    }
  }
}

TEST_F(StagingTest, AStagingFolderThatIsNotPrivateIsRefusedBeforeAnyDownload) {
  auto m = manifest();
  add_file(m, "mods/a.txt", "aaa");
  publish(m);
  const std::filesystem::path update = tmp_ / "ubo-update";
  const std::filesystem::path elsewhere = tmp_ / "elsewhere";
  struct Case {
    const char* name;
    // The folders must be made after the loop has cleared the previous case's, so the setup is
    // kept as a function and not run while the table is built.
    std::function<void()> make;
    std::string error;
  };
  const std::vector<Case> cases{
      {"open to every user",
       [&] {
         std::filesystem::create_directories(update);
         std::filesystem::permissions(update, std::filesystem::perms::all);
       },
       update.string() + " can be written by other users"},
      {"open to the group",
       [&] {
         std::filesystem::create_directories(staging());
         std::filesystem::permissions(
             staging(), std::filesystem::perms::owner_all | std::filesystem::perms::group_all);
       },
       staging().string() + " can be written by other users"},
      {"a link",
       [&] {
         std::filesystem::create_directories(elsewhere);
         std::filesystem::create_directories(update);
         // The first argument is the target and the second the link. The target is an ordinary
         // empty folder, so a check that followed the link would find a folder and accept it.
         std::filesystem::create_directory_symlink(elsewhere, staging());
       },
       staging().string() + " is not a folder"},
  };
  for (const auto& c : cases) {
    // Removing the tree deletes the link itself and not what it points to, so the later check that
    // elsewhere is empty still shows whether staging wrote through the link.
    std::filesystem::remove_all(update);
    c.make();
    const auto got = stage();
    ASSERT_FALSE(got.ok()) << c.name;
    EXPECT_EQ(got.error(), c.error) << c.name;
    EXPECT_THAT(blob_requests(), IsEmpty()) << c.name;
  }
  EXPECT_TRUE(std::filesystem::is_empty(elsewhere));
  // Made by the staging itself, both folders are this user's alone.
  std::filesystem::remove_all(update);
  ASSERT_TRUE(stage().ok());
  // The mask limits the comparison to the nine read, write and execute bits; the owner must have
  // all three and everyone else none.
  for (const auto& folder : {update, staging()})
    EXPECT_EQ(std::filesystem::status(folder).permissions() & std::filesystem::perms::all,
              std::filesystem::perms::owner_all)
        << folder;
}

TEST_F(StagingTest, CancelInTheThirdOfFiveThenResume) {
  const auto m = five(false);
  // The third blob's body drips; the cancel comes with its first progress report.
  server_.script("/blobs/" + m.files[2].sha256,
                 ScriptedReply{.from_file = true, .drip = std::chrono::milliseconds(1)});
  auto recording = sink();
  // Wraps the recording sink, so the events are still collected. The first two files make 4001
  // bytes, and the condition therefore holds only once part of the third has been reported.
  auto cancelling = [&](const SyncChannel& ch, const SyncProgress& p) {
    recording(ch, p);
    if (p.status == "downloading" && p.files_done == 2 && p.bytes_done > 4001) cancel_ = true;
  };
  // The small step has to bring a report before the 2002 bytes of the third blob are complete;
  // otherwise the cancel would come too late to leave a partial file.
  seams_c_.download.timing.progress_step = 100;
  auto got = stage_channel(cancelling, res_, SyncChannel::content(), cancel_, seams_c_);
  ASSERT_TRUE(got.ok()) << got.error();
  EXPECT_FALSE(got->has_value());
  // The paused event counts finished files only, 2000 + 2001 = 4001 bytes. What was received of
  // the third file is kept on disk but not included here.
  EXPECT_EQ(events_.back(), (SyncProgress{"content", "paused", 5, 2, 10010, 4001, "mods/f2.txt"}));
  EXPECT_THAT(console_, ElementsAre("[content] paused at 2/5 files (4001/10010 bytes)"));
  const auto partial = staging() / (m.files[2].sha256 + ".partial");
  ASSERT_TRUE(std::filesystem::exists(partial));
  const auto kept = std::filesystem::file_size(partial);
  EXPECT_GT(kept, 0u);

  // The next call counts the first two as staged and resumes the third from its partial file.
  cancel_ = false;
  events_.clear();
  console_.clear();
  const auto before = server_.requests().size();
  got = stage();
  ASSERT_TRUE(got.ok()) << got.error();
  EXPECT_EQ(*got, "2026.12.2");
  const auto requests = server_.requests();
  // Two requests for the manifest and its signature, which are fetched anew on each call, then
  // three for the third to fifth blobs. The third must ask for the bytes after the kept ones.
  ASSERT_EQ(requests.size(), before + 2 + 3);
  EXPECT_EQ(requests[before + 2].target, "/blobs/" + m.files[2].sha256);
  EXPECT_EQ(requests[before + 2].header("Range"), "bytes=" + std::to_string(kept) + "-");
  // On resuming, the bytes of the partial file are counted from the first event on, so progress
  // starts at 4001 + kept and still ends at exactly 10010.
  EXPECT_EQ(events_.front().bytes_done, 4001 + kept);
  EXPECT_EQ(events_.back(), (SyncProgress{"content", "staged", 5, 5, 10010, 10010, ""}));
  for (const auto& f : m.files) EXPECT_EQ(std::filesystem::file_size(staging() / f.sha256), f.size);
}

}  // namespace
}  // namespace ubo::updates
