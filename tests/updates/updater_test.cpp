// The launcher's own update against the loopback server: the check of the update
// description, the package download with its pause, status and purge, and the hand-off to a
// stand-in installer (a shell script that records its arguments).
#include "updates/updater.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "base/base64.h"
#include "base/fs.h"
#include "base/json.h"
#include "base/zip.h"
#include "updates/channel_fixture.h"

namespace ubo::updates {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using testing::ScriptedReply;
using ::testing::StartsWith;

// state_ lives as long as the test, so one test can pause a download and resume it through the
// same cancel slot.
class UpdaterTest : public testing::ChannelTest {
 protected:
  // Has to be the folder the updater itself works in: tests plant files here for it to find and
  // look here for what it leaves.
  fs::path folder() { return dir_ / "tmp" / "ubo-update"; }
  std::string package_text(std::string_view version) {
    return (folder() / ("UBO_" + std::string(version) + ".nsis.zip")).string();
  }
  // Every file name in the package folder (folders with a trailing "/").
  std::vector<std::string> listing() {
    std::vector<std::string> out;
    std::error_code ec;
    // With the error code, a folder that does not exist gives an empty list instead of an
    // exception, which lets tests expect IsEmpty() whether or not the folder was made.
    for (const auto& e : fs::directory_iterator(folder(), ec))
      out.push_back(e.path().filename().string() + (e.is_directory() ? "/" : ""));
    // Directory iteration has no fixed order. The sort is by byte, so capitals come first:
    // "UBO_..." stands before "content/" and "other.txt" in the expected lists.
    std::sort(out.begin(), out.end());
    return out;
  }
  // The returned function holds this, so it must not outlive the fixture. The lock covers the
  // append; tests read progress_ without it once the download has returned.
  UpdateProgressFn recorder() {
    return [this](const DownloadProgress& p) {
      std::lock_guard lock(progress_mutex_);
      progress_.push_back(p);
    };
  }
  // The version picks the server path too, so a test serves or scripts "/pkg/<version>" first; a
  // path without a file answers 404. An empty progress function is replaced by recorder().
  Result<std::optional<std::string>> download(const std::string& version,
                                              const std::string& signature,
                                              const UpdateProgressFn& progress = {},
                                              std::optional<std::uint64_t> size = std::nullopt) {
    return download_app_update(state_, server_.url("/pkg/" + version), version, signature, size,
                               progress ? progress : recorder(), seams_c_);
  }

  UpdateDownload state_;
  std::mutex progress_mutex_;
  std::vector<DownloadProgress> progress_;
};

// --- the check

TEST_F(UpdaterTest, CheckReadsTheDescriptionAgainstTheRunningVersion) {
  const std::string platforms =
      R"("platforms":{"windows-x86_64":{"url":"https://h/p.zip","signature":"c2ln"}})";
  struct Case {
    std::string running, doc;
    std::string expected;  // the answer's JSON, or the error text
    bool ok = true;
  };
  // Versions compare by number: 1.10.0 is newer than 1.9.9, though as text it would sort below.
  // The 1.3.33 case has no platforms and still answers null, so the package fields are required
  // only of a newer version. A version that is not a string, such as 1.4, is reported as empty
  // text.
  const std::vector<Case> cases = {
      {"1.3.34", R"({"version":"v1.4.0",)" + platforms + "}",
       R"({"version":"1.4.0","notes":"","body":null,"pubDate":"","url":"https://h/p.zip","signature":"c2ln"})"},
      {"1.3.34",
       R"({"version":"1.4.0","notes":"n","body":"b","pub_date":"2026-12-01",)" + platforms + "}",
       R"({"version":"1.4.0","notes":"n","body":"b","pubDate":"2026-12-01","url":"https://h/p.zip","signature":"c2ln"})"},
      {"1.3.34", R"({"version":"1.3.34",)" + platforms + "}", "null"},
      {"1.3.34", R"({"version":"1.3.33"})", "null"},
      {"1.9.9", R"({"version":"1.10.0",)" + platforms + "}",
       R"({"version":"1.10.0","notes":"","body":null,"pubDate":"","url":"https://h/p.zip","signature":"c2ln"})"},
      {"1.3.34", R"({"version":1.4,)" + platforms + "}", "bad remote version: ", false},
      {"1.3.34", R"({"version":"1.4.0./../../x",)" + platforms + "}",
       "bad remote version: 1.4.0./../../x", false},
      {"1.3.34", R"({"version":"1.4.0+1",)" + platforms + "}", "bad remote version: 1.4.0+1",
       false},
      {"1.3.34", R"([1,2])", "bad remote version: ", false},
      {"1.3.34", R"({"version":"1.4.0","platforms":{"windows-x86_64":{"url":"https://h/p.zip"}}})",
       "update.json missing windows-x86_64 url/signature", false},
      {"1.3.34", R"({"version":"1.4.0"})", "update.json missing windows-x86_64 url/signature",
       false},
      // The package's size, when it is an unsigned integer, comes after the signature.
      {"1.3.34",
       R"({"version":"1.4.0","platforms":{"windows-x86_64":{"url":"u","signature":"s","size":600000}}})",
       R"({"version":"1.4.0","notes":"","body":null,"pubDate":"","url":"u","signature":"s","size":600000})"},
      {"1.3.34",
       R"({"version":"1.4.0","platforms":{"windows-x86_64":{"url":"u","signature":"s","size":-1}}})",
       R"({"version":"1.4.0","notes":"","body":null,"pubDate":"","url":"u","signature":"s"})"},
      {"1.3.34",
       R"({"version":"1.4.0","platforms":{"windows-x86_64":{"url":"u","signature":"s","size":"600000"}}})",
       R"({"version":"1.4.0","notes":"","body":null,"pubDate":"","url":"u","signature":"s"})"},
      {"1.3.34",
       R"({"version":"1.4.0","size":600000,"platforms":{"windows-x86_64":{"url":"u","signature":"s"}}})",
       R"({"version":"1.4.0","notes":"","body":null,"pubDate":"","url":"u","signature":"s"})"},
  };
  for (const auto& c : cases) {
    seams_c_.launcher_version = c.running;
    server_.script("/update.json", ScriptedReply{.body = c.doc});
    auto got = check_app_update(seams_c_);
    // Fatal on a mismatch, because the lines below read the value or the error according to c.ok
    // and would otherwise reach for the one that is not there.
    ASSERT_EQ(got.ok(), c.ok) << c.doc << ": " << (got.ok() ? "" : got.error());
    // Success has two forms: an empty optional means no update and is written here as "null",
    // while a filled one is compared as compact JSON, which also fixes the order of the fields.
    if (c.ok)
      EXPECT_EQ(*got ? json::encode_compact(**got) : "null", c.expected) << c.doc;
    else
      EXPECT_EQ(got.error(), c.expected) << c.doc;
  }
}

TEST_F(UpdaterTest, CheckFailuresOfTheServer) {
  server_.script("/update.json", ScriptedReply{.status = 503, .body = "busy"});
  auto got = check_app_update(seams_c_);
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error(), "update check failed: HTTP 503");

  const std::string html = "<html><body>maintenance</body></html>";
  server_.script("/update.json", ScriptedReply{.body = html});
  got = check_app_update(seams_c_);
  ASSERT_FALSE(got.ok());
  // A body that is not JSON passes the parser's own error on without the "update check failed"
  // prefix. Comparing with json::parse keeps the parser's wording out of this test.
  EXPECT_EQ(got.error(), json::parse(html).error());

  ScriptedReply endless;
  // This body has no end, so the check returns only if it stops reading by itself at its limit of
  // 1 MiB, 1048576 bytes.
  endless.endless = true;
  server_.script("/update.json", endless);
  got = check_app_update(seams_c_);
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error(), "update check failed: response larger than 1048576 bytes");
}

TEST_F(UpdaterTest, PackageVersionsAreThreeNumbers) {
  // Leading "v" letters are dropped, even several, but a capital "V" is not.
  for (const char* good : {"1.4.0", "v1.4.0", "vv10.0.12"})
    EXPECT_TRUE(is_package_version(good)) << good;
  // The version becomes part of a file name, so nothing is trimmed or cut short: a space, a sign,
  // a fourth number or a path behind a good version all refuse it. The last one exceeds even an
  // unsigned 64-bit number and must fail rather than wrap round.
  for (const char* bad : {"", "1.4", "1.4.0.1", "1.4.0./../../x", " 1.4.0", "+1.4.0", "1..4",
                          "V1.4.0", "1.4.x", "99999999999999999999.0.0"})
    EXPECT_FALSE(is_package_version(bad)) << bad;
}

// --- the download

TEST_F(UpdaterTest, DownloadVerifiesKeepsTheSignatureAndReportsProgress) {
  const std::string pkg(600'000, 'z');
  server_.serve_file("/pkg/1.4.0", pkg);
  auto got = download("1.4.0", signer_.signature_base64(pkg, false));
  ASSERT_TRUE(got.ok()) << got.error();
  EXPECT_EQ(*got, package_text("1.4.0"));
  EXPECT_EQ(slurp(folder() / "UBO_1.4.0.nsis.zip"), pkg);
  EXPECT_EQ(slurp(folder() / "UBO_1.4.0.nsis.zip.sig"), signer_.signature_base64(pkg, false));
  EXPECT_THAT(listing(), ElementsAre("UBO_1.4.0.nsis.zip", "UBO_1.4.0.nsis.zip.sig"));
  // Just the two ends are fixed, a first report at 0 and a last one at 600000; how many lie
  // between depends on how the body arrives.
  ASSERT_GE(progress_.size(), 2u);
  EXPECT_EQ(progress_.front(), (DownloadProgress{"1.4.0", 0, 600'000, false}));
  EXPECT_EQ(progress_.back(), (DownloadProgress{"1.4.0", 600'000, 600'000, false}));
  EXPECT_THAT(console_, ElementsAre("[updater] verified v1.4.0"));
  // The listing above has no .meta file, so the total of a finished package does not depend on
  // one. readyPath is what tells a finished package from a paused one.
  EXPECT_EQ(
      json::encode_compact(*get_download_status("1.4.0", seams_c_)),
      R"({"downloaded":600000,"total":600000,"readyPath":")" + package_text("1.4.0") + R"("})");

  // Already there and valid: answered at once, nothing asked, nothing said.
  const auto requests = server_.requests().size();
  progress_.clear();
  console_.clear();
  // A bystander for the shortcut: if answering from the existing package cleaned or rewrote the
  // folder, the listing at the end would differ.
  put(folder() / "other.txt", "x");
  got = download("1.4.0", signer_.signature_base64(pkg, false));
  ASSERT_TRUE(got.ok()) << got.error();
  EXPECT_EQ(*got, package_text("1.4.0"));
  EXPECT_EQ(server_.requests().size(), requests);
  EXPECT_THAT(progress_, IsEmpty());
  EXPECT_THAT(console_, IsEmpty());
  EXPECT_THAT(listing(), ElementsAre("UBO_1.4.0.nsis.zip", "UBO_1.4.0.nsis.zip.sig", "other.txt"));
}

TEST_F(UpdaterTest, AnInvalidPackageIsDeletedAndDownloadedAgainFromThePartialFile) {
  const std::string pkg(5000, 'q');
  server_.serve_file("/pkg/1.4.0", pkg);
  put(folder() / "UBO_1.4.0.nsis.zip", "not the package");
  // The partial holds the true first 1000 bytes. Deleting the invalid package must leave it alone,
  // so that a single request for the remaining 4000 bytes completes the file.
  put(folder() / "UBO_1.4.0.nsis.zip.partial", pkg.substr(0, 1000));
  auto got = download("1.4.0", signer_.signature_base64(pkg, false));
  ASSERT_TRUE(got.ok()) << got.error();
  EXPECT_EQ(slurp(folder() / "UBO_1.4.0.nsis.zip"), pkg);
  ASSERT_EQ(server_.requests().size(), 1u);
  EXPECT_EQ(server_.requests()[0].header("Range"), "bytes=1000-");
}

TEST_F(UpdaterTest, ASecondDownloadIsRefusedWhileOneRuns) {
  auto running = std::make_shared<std::atomic<bool>>(false);
  // Takes the slot by hand, as a running download would, with a flag that is still false. This
  // avoids timing a real transfer against the second call.
  ASSERT_TRUE(begin_cancel_slot(state_, running, "download already in progress").ok());
  auto got = download("1.4.0", "sig");
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error(), "download already in progress");
  // The refused call must leave the very same flag in the slot; if it cleared or replaced it, a
  // cancel could no longer reach the download that runs.
  EXPECT_EQ(state_.cancel, running);
  EXPECT_TRUE(server_.requests().empty());

  // A set flag (a download still pausing) is replaced.
  cancel_app_download(state_);
  // After the cancel the old flag is still in the slot but now true, which no longer blocks. The
  // new download puts in its own and empties the slot when it ends.
  server_.serve_file("/pkg/1.4.0", "p");
  got = download("1.4.0", signer_.signature_base64("p", false));
  ASSERT_TRUE(got.ok()) << got.error();
  EXPECT_EQ(state_.cancel, nullptr);
}

TEST_F(UpdaterTest, CancelPausesAndTheStatusComesFromThePartialAndMetaFiles) {
  const std::string pkg(4000, 'c');
  server_.serve_file("/pkg/1.4.0", pkg);
  // The slow reply spreads the body out in time, so the cancel can take effect before all 4000
  // bytes are in.
  server_.script("/pkg/1.4.0",
                 ScriptedReply{.from_file = true, .drip = std::chrono::milliseconds(1)});
  // Reports must come often enough to fall inside this small body: a step of 1000 lets the
  // callback see 1000 bytes or more while some are still to come.
  seams_c_.download.timing.progress_step = 1000;
  auto got =
      download("1.4.0", signer_.signature_base64(pkg, false), [this](const DownloadProgress& p) {
        // The cancel comes from inside the progress callback, so cancel_app_download has to work
        // while the download is in the middle of a report.
        if (p.downloaded >= 1000) cancel_app_download(state_);
      });
  ASSERT_TRUE(got.ok()) << got.error();
  // A pause is a success without a path, not an error; callers must test the optional before they
  // use it.
  EXPECT_EQ(*got, std::nullopt);
  EXPECT_EQ(state_.cancel, nullptr);
  EXPECT_THAT(console_, ElementsAre("[updater] paused v1.4.0"));
  // The stop can fall anywhere from 1000 to 3999 bytes, so the real size is read here and used for
  // the status and the Range header below.
  const auto kept = fs::file_size(folder() / "UBO_1.4.0.nsis.zip.partial");
  EXPECT_GE(kept, 1000u);
  EXPECT_LT(kept, 4000u);
  // The partial file's size tells how much is there but not how much is due, so the total is kept
  // beside it for a status asked for between two downloads.
  EXPECT_EQ(slurp(folder() / "UBO_1.4.0.nsis.zip.meta"), "4000");
  EXPECT_EQ(get_download_status("1.4.0", seams_c_), (DownloadStatus{kept, 4000, std::nullopt}));

  // Resumed where it stopped.
  got = download("1.4.0", signer_.signature_base64(pkg, false));
  ASSERT_TRUE(got.ok()) << got.error();
  EXPECT_EQ(*got, package_text("1.4.0"));
  EXPECT_EQ(server_.requests().back().header("Range"), "bytes=" + std::to_string(kept) + "-");
  EXPECT_EQ(slurp(folder() / "UBO_1.4.0.nsis.zip"), pkg);
  EXPECT_FALSE(fs::exists(folder() / "UBO_1.4.0.nsis.zip.meta"));

  // Nothing runs: cancelling changes nothing.
  cancel_app_download(state_);
  EXPECT_EQ(state_.cancel, nullptr);
}

TEST_F(UpdaterTest, StatusReadsTheTotalFileLeniently) {
  struct Case {
    std::optional<std::string> meta;
    bool partial;
    std::optional<DownloadStatus> expected;
  };
  // The partial file decides whether there is a status at all, and its three bytes are the
  // downloaded count. The .meta file adds the total: blanks and a plus sign are accepted, while
  // "50x0" gives no total rather than 50.
  const std::vector<Case> cases = {
      {" 5000\n", true, DownloadStatus{3, 5000, std::nullopt}},
      {"+5000", true, DownloadStatus{3, 5000, std::nullopt}},
      {"50x0", true, DownloadStatus{3, std::nullopt, std::nullopt}},
      {std::nullopt, true, DownloadStatus{3, std::nullopt, std::nullopt}},
      {"5000", false, std::nullopt},
  };
  for (const auto& c : cases) {
    // Without this a .meta file from the case before would remain, and the case that has none
    // would read "50x0" instead.
    fs::remove_all(folder());
    if (c.meta) put(folder() / "UBO_1.4.0.nsis.zip.meta", *c.meta);
    if (c.partial) put(folder() / "UBO_1.4.0.nsis.zip.partial", "abc");
    EXPECT_EQ(get_download_status("1.4.0", seams_c_), c.expected) << c.meta.value_or("<none>");
  }
  // Puts a partial for 1.4.0 back, so the two empty answers below come from the version asked for
  // and not from an empty folder.
  put(folder() / "UBO_1.4.0.nsis.zip.partial", "abc");
  EXPECT_EQ(get_download_status("1.4.0./../x", seams_c_), std::nullopt);
  EXPECT_EQ(get_download_status("1.3.0", seams_c_), std::nullopt);
}

TEST_F(UpdaterTest, StartingADownloadPurgesOtherVersionsButKeepsFolders) {
  // The last name is the partial of the version about to be downloaded and must survive the purge.
  // "Setup.EXE" is an unpacked installer, removed despite its capitals.
  for (const char* name :
       {"UBO_1.3.34.nsis.zip", "UBO_1.3.34.nsis.zip.partial", "UBO_1.3.34.nsis.zip.meta",
        "UBO_1.3.34.nsis.zip.sig", "Setup.EXE", "UBO_1.3.35.nsis.zip.partial"})
    put(folder() / name, "old");
  put(folder() / "content" / "blob", "staged");
  fs::create_directories(folder() / "pack-sims4");
  // The served package begins with "old", the content of the kept partial. Resuming at byte 3
  // therefore adds ten bytes and gives 13 that match the signature; a purged partial would show as
  // a request without that Range.
  server_.serve_file("/pkg/1.3.35", "old" + std::string(10, 'n'));
  auto got = download("1.3.35", signer_.signature_base64("old" + std::string(10, 'n'), false));
  ASSERT_TRUE(got.ok()) << got.error();
  EXPECT_THAT(listing(), ElementsAre("UBO_1.3.35.nsis.zip", "UBO_1.3.35.nsis.zip.sig", "content/",
                                     "pack-sims4/"));
  EXPECT_EQ(slurp(folder() / "content" / "blob"), "staged");
  EXPECT_EQ(server_.requests().back().header("Range"), "bytes=3-");
}

TEST_F(UpdaterTest, DownloadFailures) {
  // A 404 leaves the partial file of an earlier pause as it was.
  put(folder() / "UBO_1.4.0.nsis.zip.partial", "abc");
  auto got = download("1.4.0", "sig");
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error(), "download failed: HTTP 404 Not Found");
  // The body of an error answer must not be appended to the partial: the three bytes stay as they
  // were, so a later attempt can still resume from them.
  EXPECT_EQ(slurp(folder() / "UBO_1.4.0.nsis.zip.partial"), "abc");

  // A version that would make a file name elsewhere is refused before anything.
  const auto requests = server_.requests().size();
  // Put into the file name, this version would climb out of the package folder, so it is refused
  // before the server is asked.
  got = download("1.4.0./../../x", "sig");
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error(), "bad version: 1.4.0./../../x");
  EXPECT_EQ(server_.requests().size(), requests);

  // A package that does not match its signature leaves nothing of its version.
  server_.serve_file("/pkg/1.5.0", "tampered");
  // The transfer itself succeeds here and the signature check fails afterwards. The empty listing
  // covers the 1.4.0 partial from above as well, which is gone by now.
  got = download("1.5.0", signer_.signature_base64("original", false));
  ASSERT_FALSE(got.ok());
  EXPECT_THAT(got.error(), StartsWith("signature verification failed: "));
  EXPECT_THAT(listing(), IsEmpty());
}

TEST_F(UpdaterTest, APackageIsNeverTakenPastItsSize) {
  const std::string pkg(5000, 'p');
  server_.serve_file("/pkg/1.4.0", pkg);
  // The size the description gave: one byte more is refused, and nothing of it is kept.
  put(folder() / "UBO_1.4.0.nsis.zip.partial", pkg.substr(0, 1000));
  // The limit counts the whole package and not just this request: 1000 bytes kept plus 4000 still
  // to come make 5000, one more than 4999.
  auto got = download("1.4.0", signer_.signature_base64(pkg, false), {}, 4999);
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error(), "download failed: more data than the manifest declares (4999 bytes)");
  EXPECT_THAT(listing(), IsEmpty());
  // The limit is inclusive, so a package of exactly 5000 bytes passes. The refusal above removed
  // the partial, so this one starts from nothing.
  got = download("1.4.0", signer_.signature_base64(pkg, false), {}, 5000);
  ASSERT_TRUE(got.ok()) << got.error();

  // Without a size, 4 GiB: a longer Content-Length is refused from the head.
  EXPECT_EQ(package_max_bytes, std::uint64_t{4} << 30);
  // One byte over the limit: 4294967296 + 1. The cast comes before the shift because 4 << 30 does
  // not fit in a 32-bit int.
  const std::string over = std::to_string((std::uint64_t{4} << 30) + 1);
  // The server sends the head and then stalls, so the refusal can only rest on Content-Length, not
  // on counted bytes.
  server_.script("/pkg/1.5.0",
                 ScriptedReply{.headers = {{"Content-Length", over}}, .stall_after_head = true});
  got = download("1.5.0", "sig");
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error(),
            "download failed: more data than the manifest declares (4294967296 bytes)");
}

TEST_F(UpdaterTest, AnOlderPackageOfferedAsANewerOneIsRefused) {
  // The genuine 1.3.0 package with its genuine signature, which names the file it was made for.
  const std::string old(3000, 'o');
  // The signature matches the bytes, so checking those alone would accept the package. What gives
  // it away is the file name in the signed comment, UBO_1.3.0.nsis.zip, where the download is
  // saved as UBO_9.9.9.nsis.zip.
  const std::string old_signature = base::base64_encode(
      signer_.signature_file(old, true, "timestamp:1700000000\tfile:UBO_1.3.0.nsis.zip\thashed"));
  server_.serve_file("/pkg/9.9.9", old);
  auto got = download("9.9.9", old_signature);
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error(), "signature verification failed: the signature is for UBO_1.3.0.nsis.zip");
  EXPECT_THAT(listing(), IsEmpty());

  // One already in the folder under the newer name is not taken either: it is fetched again.
  put(folder() / "UBO_9.9.9.nsis.zip", old);
  got = download("9.9.9", old_signature);
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error(), "signature verification failed: the signature is for UBO_1.3.0.nsis.zip");
  EXPECT_THAT(listing(), IsEmpty());

  // Its own version's name passes.
  server_.serve_file("/pkg/1.3.0", old);
  got = download("1.3.0", old_signature);
  ASSERT_TRUE(got.ok()) << got.error();
  EXPECT_EQ(*got, package_text("1.3.0"));
}

TEST_F(UpdaterTest, APackageWithoutContentLengthStillBecomesThePackage) {
  server_.serve_file("/pkg/1.4.0", "unmeasured");
  // Without a length the end of the body is the only sign that the package is complete, and its
  // signature then decides whether it is right.
  server_.script("/pkg/1.4.0", ScriptedReply{.from_file = true, .omit_length = true});
  auto got = download("1.4.0", signer_.signature_base64("unmeasured", false));
  ASSERT_TRUE(got.ok()) << got.error();
  EXPECT_EQ(slurp(folder() / "UBO_1.4.0.nsis.zip"), "unmeasured");
  // The loop below would pass on an empty list, so at least one report is required first.
  ASSERT_FALSE(progress_.empty());
  for (const auto& p : progress_) EXPECT_EQ(p.total, std::nullopt);
  EXPECT_FALSE(fs::exists(folder() / "UBO_1.4.0.nsis.zip.meta"));
}

TEST_F(UpdaterTest, APackageAtItsNameStaysUntilTheFinishedDownloadReplacesIt) {
  const std::string pkg(5000, 'n');
  server_.serve_file("/pkg/1.4.0", pkg);
  const fs::path package = folder() / "UBO_1.4.0.nsis.zip";
  const fs::path partial = folder() / "UBO_1.4.0.nsis.zip.partial";
  // Once the body is in, a package stands at its name (as another launcher on the same
  // temporary folder leaves one) and a folder in place of the partial file makes the rename
  // fail.
  bool placed = false;
  auto got =
      download("1.4.0", signer_.signature_base64(pkg, false), [&](const DownloadProgress& p) {
        // Acts once, on the first report where both counts are 5000. A report without a total
        // never equals a number and is passed over.
        if (placed || p.total != p.downloaded) return;
        placed = true;
        put(package, "the package there before");
        put(fs::path(package.string() + ".sig"), "its signature");
        fs::remove(partial);
        fs::create_directory(partial);
      });
  // If the callback never found its moment, the assertions below would describe an ordinary
  // download, so this is checked first.
  ASSERT_TRUE(placed);
  ASSERT_FALSE(got.ok());
  // By then the partial's name belongs to a folder, and rename refuses to put a folder over a
  // regular file with ENOTDIR.
  EXPECT_EQ(got.error(), base::FileError(ENOTDIR).text());
  EXPECT_EQ(slurp(package), "the package there before");
  // The signature kept beside it is gone all the same: none outlasts its package's download.
  EXPECT_THAT(listing(), ElementsAre("UBO_1.4.0.nsis.zip", "UBO_1.4.0.nsis.zip.meta",
                                     "UBO_1.4.0.nsis.zip.partial/"));
}

// --- the hand-off

class InstallerTest : public UpdaterTest {
 protected:
  // A zip of these entries, as the package of the version, with its kept signature.
  fs::path package(const std::vector<std::pair<std::string, std::string>>& entries,
                   const std::string& version = "1.4.0", bool keep_signature = true) {
    const fs::path zip = dir_ / "made.zip";
    {
      // The inner scope ends before the zip is read back, so the writer and the file are done with
      // by then.
      base::File fd(::open(zip.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
      base::ZipWriter writer(fd, std::chrono::system_clock::now(), 1);
      EXPECT_TRUE(writer.open().ok());
      for (const auto& [name, bytes] : entries) EXPECT_TRUE(writer.add(name, bytes).ok());
      EXPECT_TRUE(writer.finish().ok());
    }
    const std::string bytes = slurp(zip);
    const fs::path path = folder() / ("UBO_" + version + ".nsis.zip");
    put(path, bytes);
    // The signature is made over the finished zip's bytes. Leaving it out gives a package that
    // looks right but has no proof of a verified download.
    if (keep_signature)
      put(fs::path(path.string() + ".sig"), signer_.signature_base64(bytes, false));
    return path;
  }
  // A stand-in installer that writes its arguments to `record`.
  std::string installer(const fs::path& record) {
    // Written under another name and then moved, because recorded() waits for the file to exist
    // and could otherwise read it before the arguments are in.
    return "#!/bin/sh\necho \"$@\" > " + record.string() + ".tmp && mv " + record.string() +
           ".tmp " + record.string() + "\n";
  }
  // What the installer wrote, once it has (at most 20 s).
  std::string recorded(const fs::path& record) {
    // The installer is a process of its own and may still be running when install_app_update
    // returns, so its file is waited for.
    for (int i = 0; i < 2000 && !fs::exists(record); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return slurp(record);
  }
};

TEST_F(InstallerTest, TheFirstExeIsExtractedAndStartedWithItsOptions) {
  const fs::path record = dir_ / "args.txt";
  // The entries test the choice: a text file comes first and is passed over, ".EXE" counts despite
  // its capitals, and a second exe stays packed. A shell script can stand in because the system
  // starts it by its "#!" line, whatever its name.
  const fs::path pkg =
      package({{"README.txt", "read me"}, {"Setup.EXE", installer(record)}, {"second.exe", "x"}});
  ASSERT_TRUE(install_app_update(pkg, seams_c_).ok());
  EXPECT_EQ(recorded(record), "/P /R\n");
  EXPECT_EQ(slurp(folder() / "Setup.EXE"), installer(record));
  EXPECT_FALSE(fs::exists(folder() / "second.exe"));
  EXPECT_FALSE(fs::exists(folder() / "README.txt"));
  EXPECT_THAT(console_,
              ElementsAre("[updater] launching installer: " + (folder() / "Setup.EXE").string()));

  // A file of the same name from an earlier attempt is replaced; an entry in a folder lands
  // directly in the package folder.
  fs::remove(record);
  // Zip entries may use a backslash as separator. Only the last part of the name is kept, so this
  // one becomes app-setup.exe in the package folder itself.
  const fs::path again = package({{"bin\\app-setup.exe", installer(record)}}, "1.4.1");
  put(folder() / "app-setup.exe", "old");
  ASSERT_TRUE(install_app_update(again, seams_c_).ok());
  EXPECT_EQ(recorded(record), "/P /R\n");
  EXPECT_EQ(slurp(folder() / "app-setup.exe"), installer(record));
}

TEST_F(InstallerTest, RefusalsBeforeAnythingIsUnpacked) {
  const std::string script = installer(dir_ / "never.txt");
  struct Case {
    std::string name;
    // A function rather than a ready path, because the files must be made after the loop has
    // emptied the folder.
    std::function<fs::path()> make;
    std::string error_start;
  };
  const std::vector<Case> cases = {
      {"no kept signature",
       [&] {
         return package({{"Setup.exe", script}}, "1.4.0", false);
       },
       "refusing to install " + package_text("1.4.0") + ": its download was not verified"},
      {"tampered after its download",
       [&] {
         auto p = package({{"Setup.exe", script}});
         // One byte added after signing: the name, the place and the kept signature still fit, so
         // the check has to read the package again at install time.
         put(p, slurp(p) + "x");
         return p;
       },
       "refusing to install " + package_text("1.4.0") + ": signature verification failed: "},
      {"outside the package folder",
       [&] {
         auto p = package({{"Setup.exe", script}});
         fs::copy_file(p, dir_ / p.filename(), fs::copy_options::overwrite_existing);
         // The signature goes along with the copy, which leaves the place as the one thing wrong
         // with it.
         fs::copy_file(p.string() + ".sig", (dir_ / p.filename()).string() + ".sig",
                       fs::copy_options::overwrite_existing);
         return dir_ / p.filename();
       },
       "refusing to install " + (dir_ / "UBO_1.4.0.nsis.zip").string() +
           ": not a verified update package"},
      {"not a package name", [&] { return folder() / "Setup.exe"; },
       "refusing to install " + (folder() / "Setup.exe").string() +
           ": not a verified update package"},
      {"a version that leaves the folder", [&] { return folder() / "UBO_1.4.0.x.nsis.zip"; },
       "refusing to install " + (folder() / "UBO_1.4.0.x.nsis.zip").string() +
           ": not a verified update package"},
      {"kept with a signature made for another package",
       [&] {
         auto p = package({{"Setup.exe", script}}, "9.9.9");
         // This replaces the kept signature by one that matches the bytes but names 1.3.0, so the
         // install has to check the name as the download does.
         put(fs::path(p.string() + ".sig"),
             base::base64_encode(
                 signer_.signature_file(slurp(p), false, "timestamp:1\tfile:UBO_1.3.0.nsis.zip")));
         return p;
       },
       "refusing to install " + package_text("9.9.9") +
           ": signature verification failed: the signature is for UBO_1.3.0.nsis.zip"},
      {"no exe",
       [&] {
         return package({{"README.txt", "r"}, {"setup.ex", "e"}});
       },
       "no installer exe inside update package"},
      {"missing", [&] { return folder() / "UBO_1.9.0.nsis.zip"; },
       "No such file or directory (os error 2)"},
      {"a package folder other users can write in",
       [&] {
         auto p = package({{"Setup.exe", script}});
         fs::permissions(folder(), fs::perms::others_write, fs::perm_options::add);
         return p;
       },
       "refusing to install " + package_text("1.4.0") + ": " + folder().string() +
           " can be written by other users"},
      {"a link in place of the package folder",
       [&] {
         auto p = package({{"Setup.exe", script}});
         fs::remove_all(dir_ / "elsewhere");
         // The real folder moves away and a link takes its name. The package stays reachable under
         // the same path, so the refusal must come from looking at the link itself.
         fs::rename(folder(), dir_ / "elsewhere");
         fs::create_directory_symlink(dir_ / "elsewhere", folder());
         return p;
       },
       "refusing to install " + package_text("1.4.0") + ": " + folder().string() +
           " is not a folder"},
  };
  for (const auto& c : cases) {
    // Starts each case from nothing, which also drops the write permission that one of them adds
    // to the folder.
    fs::remove_all(folder());
    const fs::path p = c.make();
    const auto before = listing();
    auto got = install_app_update(p, seams_c_);
    ASSERT_FALSE(got.ok()) << c.name;
    EXPECT_THAT(got.error(), StartsWith(c.error_start)) << c.name;
    // An unpacked installer would show up here, since the listing was taken after the case had
    // made its files.
    EXPECT_EQ(listing(), before) << c.name;
  }
  EXPECT_THAT(console_, IsEmpty());
  EXPECT_FALSE(fs::exists(dir_ / "never.txt"));
}

TEST_F(InstallerTest, AnInstallerTheSystemRefusesToStartIsReported) {
  // Eight bytes that are neither a program nor a script with a "#!" line, so unpacking works and
  // starting fails.
  const fs::path pkg = package({{"Setup.exe", std::string("\x7f"
                                                          "garbage",
                                                          8)}});
  auto got = install_app_update(pkg, seams_c_);
  ASSERT_FALSE(got.ok());
  EXPECT_THAT(got.error(), StartsWith("failed to launch installer: "));
  // The failure comes after unpacking, and the extracted file stays in the folder.
  EXPECT_TRUE(fs::exists(folder() / "Setup.exe"));
}

}  // namespace
}  // namespace ubo::updates
