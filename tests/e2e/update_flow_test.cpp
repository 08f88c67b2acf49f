// The update flows through the page bridge of the test build, pointed with its update seams
// at the loopback TLS server and the test's own key: the content channel (check, download
// paused mid-way and resumed, apply with the stand-in services running on their fixed ports,
// check again; a pack that defers while its game's server runs) and the launcher's own update
// (check, download, status, hand-off to the installer, exit).
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "base/fs.h"
#include "base/scoped_env.h"
#include "base/zip.h"
#include "e2e/launcher_process.h"
#include "updates/channel_fixture.h"

namespace e2e {
namespace {

namespace fs = std::filesystem;
using ubo::json::Value;
using ubo::testing::ScriptedReply;

// The function-local static makes the TLS identity once per test process, and both tests share it.
// The server is built with it and SetUp writes its CA certificate for the launcher, so the two
// sides must come from this one object or the handshake would fail.
const ubo::testing::TlsIdentity& identity() {
  static const ubo::testing::TlsIdentity id = ubo::testing::make_tls_identity();
  return id;
}

// Joins a data folder of the test's own with a signed update channel served over loopback TLS.
// SetUp prepares folders and environment but starts nothing: a test publishes its files first,
// then calls start(), then talks to the launcher through ubo_. Lines that the helpers read pile up
// in ubo_->events, which answer(), wait_event() and payloads() all search.
class UpdateFlowE2E : public DataDirTest, public ubo::testing::SignedChannel {
 protected:
  UpdateFlowE2E() : DataDirTest("ubo-e2e-flow-"), SignedChannel({}, identity()) {}
  void SetUp() override {
    // The base class goes first because every path below is built from data_.
    DataDirTest::SetUp();
    resources_ = data_ / "resources";
    fs::create_directories(resources_);
    place_stand_in_services(resources_, UBO_STAND_IN_SERVICE);
    fs::create_directories(data_ / "tmp");
    use_temp_dir(data_ / "tmp");
    // The environment has to be complete before start() creates the launcher process.
    env_.set("UBO_RESOURCE_DIR", resources_.string())
        .set("TMPDIR", (data_ / "tmp").string())
        .unset("UBO_STANDIN_PORT");
    // Proxy settings from the developer's shell could send the loopback requests elsewhere. Both
    // spellings are cleared, since programs differ in which one they read.
    for (const char* name :
         {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"})
      env_.unset(name);
    ca_file_ = ubo::testing::write_pem(data_ / "ca.pem", identity().ca_pem);
  }
  void TearDown() override {
    // The launcher works inside the data folder, so its process object goes before the base class
    // tears down.
    ubo_.reset();
    DataDirTest::TearDown();
  }
  void start() {
    // The three update flags are understood by the test build's own main, which takes them out of
    // the arguments before the launcher runs. The origin is the server's root, so update.json and
    // the release package are served below it.
    ubo_ = std::make_unique<LauncherProcess>(
        UBO_TESTBED,
        std::vector<std::string>{"--pages", "stdio", "--update-origin=" + server_.url("/"),
                                 "--update-ca-file=" + ca_file_.string(),
                                 "--update-pubkey=" + signer_.public_key_base64()},
        data_);
  }

  // The reply with this id: among the lines read already, else the next ones.
  std::optional<Value> answer(std::int64_t id) {
    // wait_event() stores every line it can parse, replies included, so the wanted reply may have
    // been consumed while an event was awaited. Ids must therefore stay unique within a test.
    for (const auto& e : ubo_->events)
      if (const Value* i = e.find("id"); i && *i == Value(id)) return e;
    return ubo_->reply(id);
  }
  Value ok_value(const std::optional<Value>& reply) {
    // A failed check does not stop the test. The placeholder returned below keeps the caller's
    // comparison going, and failing, when there is no reply or the reply has no value.
    EXPECT_TRUE(reply && reply->find("ok") && *reply->find("ok") == Value(true))
        << (reply ? ubo::json::to_compact(*reply) : "<no reply> " + ubo_->read_stderr());
    return reply && reply->find("value") ? *reply->find("value") : Value("<no value>");
  }
  // Reads lines until an event satisfying `want` arrives (events already read count).
  template <class F>
  bool wait_event(F want) {
    // An event that came in during an earlier call must not be missed. The other side of this is
    // that an old event also satisfies `want`, so the condition has to be one that only the
    // awaited event meets.
    for (const auto& e : ubo_->events)
      if (want(e)) return true;
    while (auto line = ubo_->line()) {
      auto v = ubo::json::parse(*line);
      if (!v) continue;
      // Stored before it is tested, so the matching event is also seen by later searches and by
      // payloads().
      ubo_->events.push_back(*v);
      if (want(*v)) return true;
    }
    return false;
  }
  static bool is_event(const Value& e, const char* name) {
    const Value* n = e.find("event");
    return n && *n == Value(name);
  }
  static bool is_log(const Value& e, const std::string& text) {
    if (!is_event(e, "server-log")) return false;
    const Value* t = e.find("payload")->find("text");
    return t && *t == Value(text);
  }
  // A JSON text as payloads() gives it (keys sorted).
  static std::string sorted(const std::string& text) {
    // Expected texts pass through the same parser and writer as the received payloads, so the
    // order of keys in a literal does not matter. The text must be valid JSON, because the parse
    // result is used unchecked.
    return ubo::json::to_compact(*ubo::json::parse(text));
  }
  static std::vector<std::string> sorted(const std::vector<std::string>& texts) {
    std::vector<std::string> out;
    for (const auto& t : texts) out.push_back(sorted(t));
    return out;
  }
  // The payloads of one event, compact with sorted keys, in arrival order.
  std::vector<std::string> payloads(const char* name, std::size_t from = 0) {
    std::vector<std::string> out;
    // `from` is an index into all stored events, not into those of this name. Taking events.size()
    // before an action and passing it here leaves only what was read after it.
    for (std::size_t i = from; i < ubo_->events.size(); ++i)
      if (is_event(ubo_->events[i], name))
        out.push_back(ubo::json::to_compact(*ubo_->events[i].find("payload")));
    return out;
  }

  ubo::testing::ScopedEnv env_;
  fs::path resources_, ca_file_;
  // Null until start(). Declared after env_, so even without TearDown it would be destroyed before
  // the environment is restored.
  std::unique_ptr<LauncherProcess> ubo_;
};

// One launcher goes through the whole sequence, and each step relies on the state left by the one
// before: the partial file, the staged files, the running services, the receipt. Steps cannot be
// reordered or dropped on their own.
TEST_F(UpdateFlowE2E, CheckDownloadPausedAndResumedApplyWithServicesThenCurrentAndAPackDefers) {
  auto m = manifest("2026.12.2");
  m.pub_date = "2099-01-01T00:00:00Z";  // newer than any build of this tree
  // The last argument gives a.txt a compressed blob, which is why its br_size can be read below.
  // b.txt is left without it and is counted at its full 3000 bytes.
  add_file(m, "content/a.txt", std::string(3000, 'a'), true);
  add_file(m, "content/b.txt", std::string(3000, 'b'));
  publish(m);
  // The hash names both the blob's path on the server and its partial file in the staging folder.
  const std::string b_sha = m.files[1].sha256;
  // The first request of the second blob trickles, so that the pause lands inside it.
  server_.script(blob_path(b_sha),
                 ScriptedReply{.from_file = true, .drip = std::chrono::milliseconds(20)});
  const std::uint64_t first = *m.files[0].br_size;
  start();

  Value checked = ok_value(ubo_->call(1, "check_content_update", "{}"));
  ASSERT_TRUE(checked.is_object()) << ubo::json::to_compact(checked);
  EXPECT_EQ(*checked.find("version"), Value("2026.12.2"));
  EXPECT_EQ(*checked.find("downloadCount"), Value(std::uint64_t{2}));
  // The total is what travels over the network: the compressed size of a.txt plus 3000 for b.txt,
  // not 6000.
  EXPECT_EQ(*checked.find("totalDownloadBytes"), Value(first + 3000));
  EXPECT_EQ(*checked.find("stagedBytes"), Value(std::uint64_t{0}));

  // The download reaches the second file; the page pauses it there.
  ubo_->send(R"({"id":2,"cmd":"download_content_update","args":{}})");
  ASSERT_TRUE(wait_event([](const Value& e) {
    if (!is_event(e, "content-sync-progress")) return false;
    const Value& p = *e.find("payload");
    return *p.find("status") == Value("downloading") &&
           *p.find("currentFile") == Value("content/b.txt");
  })) << ubo_->read_stderr();
  // Paused once some of its bytes are in the partial file.
  const fs::path partial = staging() / (b_sha + ".partial");
  // The progress event only says that b.txt is the current file, so no byte need be on disk yet.
  // The poll gives up after 2000 rounds of 10 ms, about 20 seconds.
  for (int i = 0; i < 2000 && !(fs::exists(partial) && fs::file_size(partial) > 0); ++i)
    ::usleep(10000);
  EXPECT_EQ(ok_value(ubo_->call(3, "cancel_content_sync", "{}")), Value());
  // A paused download is no error: it answers ok with null, where a finished one answers the
  // version.
  EXPECT_EQ(ok_value(answer(2)), Value());
  const auto progress = payloads("content-sync-progress");
  ASSERT_FALSE(progress.empty());
  // Only whole files count while paused: bytesDone is the size of a.txt's blob, and the bytes
  // already in b.txt's partial file are left out.
  EXPECT_EQ(
      progress.back(),
      sorted(
          R"({"channel":"content","status":"paused","filesTotal":2,"filesDone":1,"bytesTotal":)" +
          std::to_string(first + 3000) + R"(,"bytesDone":)" + std::to_string(first) +
          R"(,"currentFile":"content/b.txt"})"));
  ASSERT_TRUE(fs::exists(partial));
  // Measured before the resume, because the expected range header is built from it. The bounds
  // prove that the pause fell inside the blob; with 0 or 3000 bytes the range check would show
  // nothing.
  const auto kept = fs::file_size(partial);
  EXPECT_GT(kept, 0u);
  EXPECT_LT(kept, 3000u);

  // Resumed from the partial file with a range request.
  EXPECT_EQ(ok_value(ubo_->call(4, "download_content_update", "{}")), Value("2026.12.2"));
  std::vector<std::string> ranges;
  for (const auto& r : server_.requests())
    if (r.target == blob_path(b_sha)) ranges.push_back(r.header("range").value_or("none"));
  // Exactly two requests for the blob: the first without a range, the second from the first byte
  // not yet held. With 1200 bytes kept it would read bytes=1200-.
  EXPECT_EQ(ranges, (std::vector<std::string>{"none", "bytes=" + std::to_string(kept) + "-"}));
  EXPECT_EQ(
      payloads("content-sync-progress").back(),
      sorted(
          R"({"channel":"content","status":"staged","filesTotal":2,"filesDone":2,"bytesTotal":)" +
          std::to_string(first + 3000) + R"(,"bytesDone":)" + std::to_string(first + 3000) +
          R"(,"currentFile":""})"));

  // The services run while the apply comes: stopped for it, started again after it.
  EXPECT_EQ(ok_value(ubo_->call(5, "start_core", "{}")), Value());
  EXPECT_EQ(ok_value(ubo_->call(6, "start_server", R"({"game":"sims4"})")), Value());
  // Both services must have reported themselves up before the apply, so that it has running
  // processes to stop and restart.
  ASSERT_TRUE(wait_event(
      [](const Value& e) { return is_log(e, "stand-in ubo-core listening on 127.0.0.1:3100"); }));
  ASSERT_TRUE(
      wait_event([](const Value& e) { return is_log(e, "stand-in ubo-server-sims4 ready"); }));
  // Marks where the apply begins, so the download's progress events stay out of the next
  // comparison.
  const std::size_t before_apply = ubo_->events.size();
  EXPECT_EQ(ok_value(ubo_->call(7, "apply_content_update", "{}")), Value("2026.12.2"));
  // filesDone counts the files finished before the one named: 0 at a.txt, 1 at b.txt, and 2 once
  // the services are being started. The byte counts stay 0 because nothing is downloaded in this
  // phase.
  EXPECT_EQ(
      payloads("content-sync-progress", before_apply),
      sorted(std::vector<std::string>{
          R"({"channel":"content","status":"applying","filesTotal":2,"filesDone":0,"bytesTotal":0,"bytesDone":0,"currentFile":"stopping services..."})",
          R"({"channel":"content","status":"applying","filesTotal":2,"filesDone":0,"bytesTotal":0,"bytesDone":0,"currentFile":"content/a.txt"})",
          R"({"channel":"content","status":"applying","filesTotal":2,"filesDone":1,"bytesTotal":0,"bytesDone":0,"currentFile":"content/b.txt"})",
          R"({"channel":"content","status":"applying","filesTotal":2,"filesDone":2,"bytesTotal":0,"bytesDone":0,"currentFile":"starting services..."})",
          R"({"channel":"content","status":"complete","filesTotal":2,"filesDone":2,"bytesTotal":0,"bytesDone":0,"currentFile":""})"}));
  EXPECT_EQ(slurp(resources_ / "content" / "a.txt"), std::string(3000, 'a'));
  EXPECT_EQ(slurp(resources_ / "content" / "b.txt"), std::string(3000, 'b'));
  EXPECT_FALSE(fs::exists(staging()));
  EXPECT_EQ(ok_value(ubo_->call(8, "server_status", "{}")),
            *ubo::json::parse(R"({"game":"sims4","running":true})"));
  // The lambda runs only if the check fails, as GoogleTest evaluates the streamed message only
  // then. It gathers what was read since the apply began.
  EXPECT_EQ(ok_value(ubo_->call(9, "core_status", "{}")), Value(true)) << [&] {
    std::string all;
    for (std::size_t i = before_apply; i < ubo_->events.size(); ++i)
      all += ubo::json::to_compact(ubo_->events[i]) + "\n";
    return all + ubo_->read_stderr();
  }();
  // All status events since launch, in order: core and sims4 start, then the apply stops them in
  // reverse, sims4 first, and starts them again with core first.
  EXPECT_EQ(
      payloads("server-status-changed"),
      sorted(std::vector<std::string>{
          R"({"service":"core","status":"running"})", R"({"service":"sims4","status":"running"})",
          R"({"service":"sims4","status":"stopped"})", R"({"service":"core","status":"stopped"})",
          R"({"service":"core","status":"running"})",
          R"({"service":"sims4","status":"running"})"}));

  // Current now: the check answers null, and the receipt names the applied version.
  EXPECT_EQ(ok_value(ubo_->call(10, "check_content_update", "{}")), Value());
  EXPECT_EQ(ok_value(ubo_->call(11, "get_content_version", "{}")), Value("2026.12.2"));

  // A pack whose game server runs is staged but not installed until the server stops.
  auto pack = manifest("1.2.0");
  pack.game = "sims4";
  add_file(pack, "mods/sims4/a.package", std::string(2500, 'p'), true);
  // Published under its own path, which leaves the content channel's manifest at the root as it
  // was.
  publish(pack, "/packs/sims4/");
  const std::string link =
      R"({"game":"sims4","base":")" + server_.url("/packs/sims4/") + R"(","query":""})";
  EXPECT_EQ(ok_value(ubo_->call(12, "pack_download", link)), Value("1.2.0"));
  // A deferred install is a success with null, and the missing file confirms it. After stop_server
  // the same call installs the staged pack and answers its version, with no second download
  // command.
  EXPECT_EQ(ok_value(ubo_->call(13, "pack_apply", link)), Value());
  EXPECT_FALSE(fs::exists(resources_ / "mods" / "sims4" / "a.package"));
  EXPECT_EQ(ok_value(ubo_->call(14, "stop_server", "{}")), Value());
  EXPECT_EQ(ok_value(ubo_->call(15, "pack_apply", link)), Value("1.2.0"));
  EXPECT_EQ(slurp(resources_ / "mods" / "sims4" / "a.package"), std::string(2500, 'p'));
  EXPECT_THAT(
      ubo_->read_stderr(),
      ::testing::HasSubstr(
          "[pack sims4] v1.2.0 staged, the server is running: installing on the next card click"));
  ubo_->send(R"({"do":"exit"})");
  EXPECT_EQ(ubo_->wait_exit(), 0);
}

// The update is served as a signed zip, and its installer is a shell script, so the hand-off can
// be watched without a real installer. The test follows the package from the check to the script's
// recorded arguments.
TEST_F(UpdateFlowE2E, TheLauncherUpdatesItselfAndExitsForTheInstaller) {
  // The package: a README and the installer, a script that records its arguments.
  const fs::path record = data_ / "installer-args.txt";
  // The script writes to a temporary name and renames it, so the record exists only once it is
  // complete and the poll at the end cannot read half of it.
  const std::string script = "#!/bin/sh\necho \"$@\" > " + record.string() + ".tmp && mv " +
                             record.string() + ".tmp " + record.string() + "\n";
  const fs::path zip = data_ / "package.zip";
  {
    // The inner scope closes the file before its bytes are read back for serving and signing.
    ubo::base::File fd(::open(zip.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
    ubo::base::ZipWriter writer(fd, std::chrono::system_clock::now(), 1);
    ASSERT_TRUE(writer.open().ok());
    // The README comes first, so an updater that simply took the first entry would not find the
    // installer.
    ASSERT_TRUE(writer.add("README.txt", "read me").ok());
    ASSERT_TRUE(writer.add("Setup.EXE", script).ok());
    ASSERT_TRUE(writer.finish().ok());
  }
  const std::string bytes = slurp(zip);
  server_.serve_file("/releases/ubo-1.4.0.zip", bytes);
  const std::string signature = signer_.signature_base64(bytes, false);
  // The served version is v1.4.0, while the expected reply has 1.4.0: the check drops the leading
  // v.
  server_.serve_file("/update.json",
                     R"({"version":"v1.4.0","notes":"n","pub_date":"2026-12-20T00:00:00Z",)"
                     R"("platforms":{"windows-x86_64":{"url":")" +
                         server_.url("/releases/ubo-1.4.0.zip") + R"(","signature":")" + signature +
                         R"("}}})");
  start();

  const std::string info =
      R"({"version":"1.4.0","notes":"n","body":null,"pubDate":"2026-12-20T00:00:00Z","url":")" +
      server_.url("/releases/ubo-1.4.0.zip") + R"(","signature":")" + signature + R"("})";
  ASSERT_TRUE(ubo_->call(1, "check_app_update", "{}"));
  // Compared as raw text, so this also fixes the order of the members and the explicit null body.
  EXPECT_EQ(ubo_->last_reply, R"({"id":1,"ok":true,"value":)" + info + "}");
  // Nothing has been downloaded yet, so the status is null. The same question after the download
  // gives equal byte counts and the package's path.
  EXPECT_EQ(ok_value(ubo_->call(2, "get_download_status", R"({"version":"1.4.0"})")), Value());

  const fs::path package = data_ / "tmp" / "ubo-update" / "UBO_1.4.0.nsis.zip";
  const std::string args = R"({"url":")" + server_.url("/releases/ubo-1.4.0.zip") +
                           R"(","version":"1.4.0","signature":")" + signature + R"("})";
  EXPECT_EQ(ok_value(ubo_->call(3, "download_app_update", args)), Value(package.string()));
  const auto progress = payloads("update-download-progress");
  ASSERT_FALSE(progress.empty());
  EXPECT_EQ(progress.back(),
            sorted(R"({"label":"1.4.0","downloaded":)" + std::to_string(bytes.size()) +
                   R"(,"total":)" + std::to_string(bytes.size()) + R"(,"reconnecting":false})"));
  ASSERT_TRUE(ubo_->call(4, "get_download_status", R"({"version":"1.4.0"})"));
  EXPECT_EQ(ubo_->last_reply, R"({"id":4,"ok":true,"value":{"downloaded":)" +
                                  std::to_string(bytes.size()) + R"(,"total":)" +
                                  std::to_string(bytes.size()) + R"(,"readyPath":")" +
                                  package.string() + R"("}})");

  EXPECT_EQ(
      ok_value(ubo_->call(5, "install_app_update", R"({"path":")" + package.string() + R"("})")),
      Value());
  // Reads until the launcher sends no more, because the exit line has to be the very last one.
  std::optional<std::string> last;
  while (auto line = ubo_->line()) last = line;
  EXPECT_EQ(last, R"({"exit":0})");
  EXPECT_EQ(ubo_->wait_exit(), 0);
  // The installer is a separate process that may still be running after the launcher has gone, so
  // its record is polled for up to about 20 seconds.
  for (int i = 0; i < 2000 && !fs::exists(record); ++i) ::usleep(10000);
  EXPECT_EQ(slurp(record), "/P /R\n");
  EXPECT_EQ(slurp(data_ / "tmp" / "ubo-update" / "Setup.EXE"), script);
  EXPECT_THAT(ubo_->read_stderr(),
              ::testing::HasSubstr("[updater] launching installer: " +
                                   (data_ / "tmp" / "ubo-update" / "Setup.EXE").string()));
}

}  // namespace
}  // namespace e2e
