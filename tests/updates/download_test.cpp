#include "updates/download.h"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <string_view>

#include "base/digest.h"
#include "base/fs.h"
#include "support/http_server.h"
#include "support/sanitizer.h"
#include "updates/net_fixture.h"

namespace ubo::updates {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::Not;
using testing::ScriptedReply;
using ::testing::StartsWith;
using testing::TestHttpServer;

std::string pattern(std::size_t size) {
  std::string out(size, '\0');
  for (std::size_t i = 0; i < size; ++i) out[i] = static_cast<char>('a' + (i * 7 + i / 251) % 26);
  return out;
}

struct Report {
  std::uint64_t bytes;
  std::optional<std::uint64_t> total;
  bool reconnecting;
  bool operator==(const Report&) const = default;
};

// The stall watch of these tests. Under ThreadSanitizer a loopback TLS handshake alone can
// take longer than 300 ms on a busy machine.
constexpr std::chrono::milliseconds test_stall_limit = testing::thread_sanitized ? 3000ms : 300ms;

class DownloadTest : public testing::NetTest {
 protected:
  void SetUp() override {
    NetTest::SetUp();
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    // A table's cases are named "Case/{name}": one folder each, not one inside another.
    std::string name = info->name();
    std::replace(name.begin(), name.end(), '/', '-');
    dir_ = std::filesystem::temp_directory_path() /
           ("ubo-download-" + std::to_string(::getpid()) + "-" + name);
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
    partial_ = dir_ / "blob.partial";
    // Production times, but the stall watch shortened and the waits recorded, not slept.
    seams_dl_.timing = production_download_timing();
    seams_.stall.window = test_stall_limit;
    seams_dl_.sleep = [this](std::chrono::milliseconds d) {
      std::lock_guard lock(sleep_mutex_);
      slices_.push_back(d);
      if (on_slice_) on_slice_();
    };
  }
  void TearDown() override {
    std::filesystem::remove_all(dir_);
    NetTest::TearDown();
  }

  DownloadOutcome run(const std::string& url) {
    seams_dl_.net = seams_;
    return download_resumable(
        url, partial_, expect_, cancel_,
        [this](std::uint64_t b, std::optional<std::uint64_t> t, bool r) {
          std::lock_guard lock(reports_mutex_);
          reports_.push_back({b, t, r});
          if (on_report_) on_report_(reports_.back());
        },
        seams_dl_);
  }
  std::vector<Report> reports() {
    std::lock_guard lock(reports_mutex_);
    return reports_;
  }

  // The resume waits, rebuilt from the recorded slices (each wait is a run of slices of at
  // most 200 ms, the last one shorter or equal).
  std::vector<std::chrono::milliseconds> waits_from_log() {
    std::vector<std::chrono::milliseconds> out;
    for (const auto& line : lines()) {
      const auto in = line.rfind(" in ");
      if (line.find("resuming at") == std::string::npos || in == std::string::npos) continue;
      out.push_back(std::chrono::seconds(std::stoi(line.substr(in + 4))));
    }
    return out;
  }
  std::chrono::milliseconds slept() {
    std::chrono::milliseconds sum{0};
    for (auto s : slices_) sum += s;
    return sum;
  }

  std::vector<std::optional<std::string>> ranges(const TestHttpServer& server) {
    std::vector<std::optional<std::string>> out;
    for (const auto& r : server.requests()) out.push_back(r.header("Range"));
    return out;
  }

  static std::string slurp(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  static void put(const std::filesystem::path& p, std::string_view b) {
    std::ofstream(p, std::ios::binary) << b;
  }

  std::filesystem::path dir_;
  std::filesystem::path partial_;
  std::atomic<bool> cancel_{false};
  DownloadExpect expect_{1u << 30, false};
  DownloadSeams seams_dl_;
  std::mutex reports_mutex_;
  std::vector<Report> reports_;
  std::mutex sleep_mutex_;
  std::vector<std::chrono::milliseconds> slices_;
  std::function<void()> on_slice_;
  std::function<void(const Report&)> on_report_;
};

TEST_F(DownloadTest, ProductionTimingIsTheFixedConstants) {
  const auto t = production_download_timing();
  EXPECT_THAT(t.connect_timeouts, ElementsAre(4000ms, 4000ms, 15000ms));
  EXPECT_THAT(t.resume_waits, ElementsAre(2000ms, 5000ms, 10000ms, 20000ms, 30000ms));
  // The stall watch of every request of the update flow: 1,024 bytes in 30 s.
  EXPECT_EQ(NetSeams{}.stall.window, 30000ms);
  EXPECT_EQ(NetSeams{}.stall.least_bytes, 1024u);
  EXPECT_EQ(t.cancel_slice, 200ms);
  EXPECT_EQ(t.progress_step, 262144u);
}

TEST(HttpStatusText, StandardReasonOrUnknown) {
  EXPECT_EQ(http_status_text(503), "503 Service Unavailable");
  EXPECT_EQ(http_status_text(203), "203 Non-Authoritative Information");
  EXPECT_EQ(http_status_text(404), "404 Not Found");
  EXPECT_EQ(http_status_text(416), "416 Range Not Satisfiable");
  EXPECT_EQ(http_status_text(599), "599 <unknown status code>");
}

const std::string kFile = pattern(5000);

struct EngineCase {
  std::string name;
  std::size_t partial = 0;             // bytes of the file already in the partial file
  std::vector<ScriptedReply> replies;  // then the file is served
  DownloadOutcome outcome;
  std::vector<std::optional<std::string>> ranges;
  std::vector<std::chrono::milliseconds> waits;
  std::vector<std::string> log;
  std::optional<Report> first_report;
  std::vector<Report> reconnecting;  // the reports made before waits
};

ScriptedReply status(int s) {
  ScriptedReply r;
  r.status = s;
  r.body = "x";
  return r;
}
ScriptedReply file_with(std::function<void(ScriptedReply&)> change) {
  ScriptedReply r;
  r.from_file = true;
  change(r);
  return r;
}

std::vector<EngineCase> engine_cases() {
  const std::string stop = "net download from 127.0.0.1 stopped (";
  std::vector<EngineCase> cases;
  const DownloadOutcome done{DownloadOutcome::Done{5000}};
  const DownloadOutcome resumed{DownloadOutcome::Done{5000, std::nullopt, true}};
  cases.push_back({"ResumesFromThePartialFile",
                   1000,
                   {},
                   resumed,
                   {"bytes=1000-"},
                   {},
                   {},
                   Report{1000, 5000, false},
                   {}});
  cases.push_back({"NoPartialFileSendsNoRange",
                   0,
                   {},
                   done,
                   {std::nullopt},
                   {},
                   {},
                   Report{0, 5000, false},
                   {}});
  cases.push_back({"ServerIgnoringRangeRestartsTheFile",
                   1000,
                   {file_with([](ScriptedReply& r) { r.ignore_range = true; })},
                   done,
                   {"bytes=1000-"},
                   {},
                   {},
                   Report{0, 5000, false},
                   {}});
  cases.push_back({"RangeAnswerFromZeroDeletesThePartialFile",
                   1000,
                   {file_with([](ScriptedReply& r) { r.content_range = "bytes 0-4999/5000"; })},
                   done,
                   {"bytes=1000-", std::nullopt},
                   {2s},
                   {stop + "range answer starts at 0, asked for 1000), resuming at 0 bytes in 2s"},
                   std::nullopt,
                   {{0, std::nullopt, true}}});
  cases.push_back({"RangeNotSatisfiableIsDoneWithTheFileSize",
                   5000,
                   {},
                   resumed,
                   {"bytes=5000-"},
                   {},
                   {},
                   std::nullopt,
                   {}});
  cases.push_back({"ServiceUnavailableIsRetriedAfterTwoSeconds",
                   0,
                   {status(503)},
                   done,
                   {std::nullopt, std::nullopt},
                   {2s},
                   {stop + "HTTP 503 Service Unavailable), resuming at 0 bytes in 2s"},
                   std::nullopt,
                   {{0, std::nullopt, true}}});
  cases.push_back({"NotFoundEndsAtOnceWithoutALogLine",
                   0,
                   {status(404)},
                   {DownloadOutcome::Http{"HTTP 404 Not Found", 404}},
                   {std::nullopt},
                   {},
                   {},
                   std::nullopt,
                   {}});
  cases.push_back({"StallAfterTheHeadIsReportedAsReconnecting",
                   0,
                   {file_with([](ScriptedReply& r) { r.stall_after_head = true; })},
                   done,
                   {std::nullopt, std::nullopt},
                   {2s},
                   {stop + "stalled: no data for 30s), resuming at 0 bytes in 2s"},
                   Report{0, 5000, false},
                   {{0, 5000, true}}});
  // The stall limit runs from the request until the head, too.
  cases.push_back({"SilenceBeforeTheHeadIsAStallToo",
                   0,
                   {file_with([](ScriptedReply& r) { r.silent = true; })},
                   done,
                   {std::nullopt, std::nullopt},
                   {2s},
                   {stop + "stalled: no data for 30s), resuming at 0 bytes in 2s"},
                   Report{0, std::nullopt, true},
                   {{0, std::nullopt, true}}});
  for (std::size_t sent : {3000, 4999}) {
    ScriptedReply short_body;
    short_body.status = 200;
    short_body.headers = {{"Content-Length", "5000"}};
    short_body.body = kFile.substr(0, sent);
    cases.push_back(
        {fmt::format("BodyOf{}OfTheLength5000IsCutShortAndResumed", sent),
         0,
         {short_body},
         resumed,
         {std::nullopt, fmt::format("bytes={}-", sent)},
         {2s},
         {stop + fmt::format("cut short: {}/5000 bytes), resuming at {} bytes in 2s", sent, sent)},
         Report{0, 5000, false},
         {{sent, 5000, true}}});
  }
  {
    EngineCase never{"NeverDeliveringGivesUpAfterFiveWaits",
                     0,
                     {},
                     {DownloadOutcome::Retryable{"HTTP 502 Bad Gateway"}},
                     {},
                     {2s, 5s, 10s, 20s, 30s},
                     {},
                     std::nullopt,
                     {}};
    for (int i = 0; i < 6; ++i)
      never.replies.push_back(status(502)), never.ranges.push_back(std::nullopt);
    for (int s : {2, 5, 10, 20, 30})
      never.log.push_back(stop + "HTTP 502 Bad Gateway), resuming at 0 bytes in " +
                          std::to_string(s) + "s");
    never.log.push_back("net download from 127.0.0.1 gave up: HTTP 502 Bad Gateway");
    for (int i = 0; i < 5; ++i) never.reconnecting.push_back({0, std::nullopt, true});
    cases.push_back(never);
  }
  return cases;
}

void PrintTo(const EngineCase& c, std::ostream* os) { *os << c.name; }

class DownloadEngineTable : public DownloadTest,
                            public ::testing::WithParamInterface<EngineCase> {};

TEST_P(DownloadEngineTable, Case) {
  const EngineCase& c = GetParam();
  TestHttpServer server;
  server.serve_file("/blobs/abc", kFile);
  for (const auto& r : c.replies) server.script("/blobs/abc", r);
  if (c.partial > 0) put(partial_, kFile.substr(0, c.partial));

  const DownloadOutcome got = run(server.url("/blobs/abc"));
  EXPECT_EQ(got, c.outcome);
  EXPECT_EQ(ranges(server), c.ranges);
  EXPECT_EQ(waits_from_log(), c.waits);
  std::chrono::milliseconds sum{0};
  for (auto w : c.waits) sum += w;
  EXPECT_EQ(slept(), sum);
  for (auto s : slices_) EXPECT_LE(s, 200ms);
  EXPECT_EQ(lines(), c.log);
  if (c.first_report) {
    ASSERT_FALSE(reports_.empty());
    EXPECT_EQ(reports_.front(), *c.first_report);
  }
  std::vector<Report> reconnecting;
  for (const auto& r : reports_) {
    if (r.reconnecting) reconnecting.push_back(r);
  }
  EXPECT_EQ(reconnecting, c.reconnecting);
}

INSTANTIATE_TEST_SUITE_P(Engine, DownloadEngineTable, ::testing::ValuesIn(engine_cases()),
                         [](const auto& info) { return info.param.name; });

struct LimitCase {
  std::string name;
  std::size_t partial = 0;             // bytes of the file already in the partial file
  std::optional<ScriptedReply> reply;  // else the file is served
  std::uint64_t size = 0;              // what the caller expects at most
  DownloadOutcome outcome;
  std::size_t requests = 1;
};

// The size the caller gives bounds the file, whatever the server says or sends; what passes
// it is deleted, never kept for a resume.
TEST_F(DownloadTest, NothingPassesTheExpectedSize) {
  const auto too_much = [](std::uint64_t n) {
    return DownloadOutcome{DownloadOutcome::Fatal{more_data_than_declared(n)}};
  };
  // Heads that announce too much are refused at once: their body never comes, so a client
  // that waited for it would stall instead.
  ScriptedReply long_length;
  long_length.headers = {{"Content-Length", "5000"}};
  long_length.stall_after_head = true;
  ScriptedReply long_range;
  long_range.status = 206;
  long_range.headers = {{"Content-Range", "bytes 1000-9999/*"}, {"Content-Length", "9000"}};
  long_range.stall_after_head = true;
  ScriptedReply endless;
  endless.endless = true;
  const std::vector<LimitCase> cases = {
      {"ExactlyTheSize", 0, std::nullopt, 5000, {DownloadOutcome::Done{5000}}},
      {"ContentLengthPassesIt", 0, long_length, 4999, too_much(4999)},
      {"RangeTotalPassesIt", 1000,
       file_with([](ScriptedReply& r) { r.content_range = "bytes 1000-4999/5001"; }), 5000,
       too_much(5000)},
      {"RangeLengthPassesIt", 1000, long_range, 4999, too_much(4999)},
      {"BodyPassesIt", 0, file_with([](ScriptedReply& r) { r.omit_length = true; }), 4999,
       too_much(4999)},
      {"EndlessBodyWithoutLength", 0, endless, 100'000, too_much(100'000)},
      {"PartialFileAlreadyPassesIt", 5000, std::nullopt, 4999, too_much(4999), 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(partial_);
    TestHttpServer server;
    server.serve_file("/b", kFile);
    if (c.reply) server.script("/b", *c.reply);
    if (c.partial > 0) put(partial_, kFile.substr(0, c.partial));
    expect_.size = c.size;
    EXPECT_EQ(run(server.url("/b")), c.outcome);
    EXPECT_EQ(server.requests().size(), c.requests);
    const bool done = std::holds_alternative<DownloadOutcome::Done>(c.outcome.form);
    EXPECT_EQ(std::filesystem::exists(partial_), done);
    EXPECT_TRUE(lines().empty());
  }
}

struct DigestCase {
  std::string name;
  std::string kept;                    // the partial file before the run
  std::vector<ScriptedReply> replies;  // then the file is served
  bool resumed;
};

// The digest is made as the bytes are written, yet it is always that of the whole file on
// disk: kept bytes included, restarts and resumes within the run followed.
TEST_F(DownloadTest, TheDigestIsOfTheWholeFile) {
  ScriptedReply short_body;
  short_body.status = 200;
  short_body.headers = {{"Content-Length", "5000"}};
  short_body.body = kFile.substr(0, 3000);
  const std::vector<DigestCase> cases = {
      {"FromTheFirstByte", "", {}, false},
      {"ContinuingAKeptPartialFile", kFile.substr(0, 1000), {}, true},
      {"AKeptPartialFileOfOtherBytes", std::string(1000, '#'), {}, true},
      {"AKeptCompleteFile", kFile, {}, true},
      {"ARangeIgnored",
       std::string(1000, '#'),
       {file_with([](ScriptedReply& r) { r.ignore_range = true; })},
       false},
      {"CutShortThenContinued", "", {short_body}, true},
      {"ContinuedThenRestarted",
       kFile.substr(0, 1000),
       {file_with([](ScriptedReply& r) { r.content_range = "bytes 0-4999/5000"; })},
       false},
  };
  expect_.digest = true;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(partial_);
    TestHttpServer server;
    server.serve_file("/b", kFile);
    for (const auto& r : c.replies) server.script("/b", r);
    if (!c.kept.empty()) put(partial_, c.kept);
    const auto got = run(server.url("/b"));
    const auto* done = std::get_if<DownloadOutcome::Done>(&got.form);
    ASSERT_NE(done, nullptr) << failure_text(got);
    const std::string on_disk = slurp(partial_);
    EXPECT_EQ(done->size, on_disk.size());
    EXPECT_EQ(done->sha256, base::sha256_hex(on_disk));
    EXPECT_EQ(done->resumed, c.resumed);
  }
}

TEST_F(DownloadTest, CancelIsSeenWhileTheHeadIsAwaited) {
  // The server reads the request and never answers; the flag, set once it has the request,
  // is read while the head is awaited: the pass ends Cancelled long before the stall limit,
  // without a wait or a report.
  TestHttpServer server;
  server.script("/b", ScriptedReply{.silent = true});
  seams_.stall = update_stall_rule;
  std::atomic<bool> ended{false};
  std::thread cancelling([&] {
    while (!ended && server.requests().empty()) std::this_thread::yield();
    cancel_ = true;
  });
  const auto got = run(server.url("/b"));
  ended = true;
  cancelling.join();
  EXPECT_EQ(got, (DownloadOutcome{DownloadOutcome::Cancelled{}}));
  EXPECT_TRUE(lines().empty());
  EXPECT_TRUE(reports_.empty());
  EXPECT_EQ(server.requests().size(), 1u);
}

// A server that sends a byte now and then never lets the body fall silent, yet moves less
// than the stall rule asks: every pass ends as a stall, and passes that grew the file by a few
// bytes each are no progress, so the run gives up after the usual five waits.
TEST_F(DownloadTest, ATrickleIsAStallAndIsGivenUpAfterTheUsualWaits) {
  TestHttpServer server;
  server.serve_file("/b", kFile);
  // Ten milliseconds a byte: far less than 1,024 bytes in any window of the watch, and the
  // whole file would take 50 s.
  for (int i = 0; i < 6; ++i)
    server.script("/b", file_with([](ScriptedReply& r) { r.drip = 10ms; }));
  const auto got = run(server.url("/b"));
  EXPECT_EQ(got, (DownloadOutcome{DownloadOutcome::Retryable{"stalled: no data for 30s"}}));
  EXPECT_EQ(waits_from_log(), (std::vector<std::chrono::milliseconds>{2s, 5s, 10s, 20s, 30s}));
  EXPECT_EQ(server.requests().size(), 6u);
  ASSERT_FALSE(lines().empty());
  EXPECT_EQ(lines().back(), "net download from 127.0.0.1 gave up: stalled: no data for 30s");
  EXPECT_LT(std::filesystem::file_size(partial_), kFile.size());
}

struct ProgressCase {
  std::string name;
  std::size_t per_pass;  // bytes each broken-off answer carries
  DownloadOutcome outcome;
  std::vector<std::chrono::milliseconds> waits;
};

// A pass counts as progress, and starts the waits again from the first, only when it grew the
// file by the stall rule's least bytes; a pass of fewer counts as none.
TEST_F(DownloadTest, OnlyAPassThatMovedTheStallRulesLeastIsProgress) {
  const std::string file = pattern(8000);
  const std::vector<ProgressCase> cases = {
      {"OneByteShort",
       1023,
       {DownloadOutcome::Retryable{"cut short: 6138/8000 bytes"}},
       {2s, 5s, 10s, 20s, 30s}},
      {"Exactly",
       1024,
       {DownloadOutcome::Done{8000, std::nullopt, true}},
       std::vector<std::chrono::milliseconds>(6, 2s)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(partial_);
    TestHttpServer server;
    server.serve_file("/b", file);
    // Six answers that announce the whole rest and end cleanly after `per_pass` bytes; then
    // the file is served.
    for (std::size_t i = 0; i < 6; ++i) {
      const std::size_t from = i * c.per_pass;
      ScriptedReply r;
      r.status = i == 0 ? 200 : 206;
      r.headers = {{"Content-Length", std::to_string(file.size() - from)}};
      if (i > 0)
        r.headers.emplace_back("Content-Range",
                               fmt::format("bytes {}-{}/{}", from, file.size() - 1, file.size()));
      r.body = file.substr(from, c.per_pass);
      server.script("/b", r);
    }
    std::vector<std::chrono::milliseconds> waits;
    seams_.log = [&waits](std::string_view, std::string_view line) {
      const auto in = line.rfind(" in ");
      if (line.find("resuming at") != std::string_view::npos && in != std::string_view::npos)
        waits.push_back(std::chrono::seconds(std::stoi(std::string(line.substr(in + 4)))));
    };
    EXPECT_EQ(run(server.url("/b")), c.outcome);
    EXPECT_EQ(waits, c.waits);
  }
}

struct CancelCase {
  std::string name;
  ScriptedReply reply;  // of the file: silent after its head or part of its body
  std::size_t kept;     // the bytes in the partial file when the cancel comes
  std::uint64_t step;   // of the progress reports
};

// A pause is seen about a second after it is asked for, also while the server sends nothing:
// the pass ends Cancelled by itself, long before the server's silence ends the body.
TEST_F(DownloadTest, ACancelInsideASilentBodyEndsThePass) {
  const std::vector<CancelCase> cases = {
      {"AfterTheHead", file_with([](ScriptedReply& r) { r.stall_after_head = true; }), 0,
       production_download_timing().progress_step},
      {"AfterPartOfTheBody", file_with([](ScriptedReply& r) { r.stall_after = 1000; }), 1000, 1000},
  };
  seams_.stall.window = std::chrono::hours(1);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(partial_);
    cancel_ = false;
    {
      std::lock_guard lock(reports_mutex_);
      reports_.clear();
    }
    TestHttpServer server;
    server.serve_file("/b", kFile);
    server.script("/b", c.reply);
    seams_dl_.timing.progress_step = c.step;
    // The report of the head, or of the bytes before the silence.
    on_report_ = [this, &c](const Report& r) {
      if (!r.reconnecting && r.bytes == c.kept) cancel_ = true;
    };
    EXPECT_EQ(run(server.url("/b")), (DownloadOutcome{DownloadOutcome::Cancelled{}}));
    // Had the pass waited for the server, its body would have ended short: a stop line and a
    // "reconnecting" report before the wait that sees the flag.
    EXPECT_TRUE(lines().empty());
    for (const auto& r : reports()) EXPECT_FALSE(r.reconnecting);
    EXPECT_EQ(std::filesystem::file_size(partial_), c.kept);
    EXPECT_EQ(server.requests().size(), 1u);
  }
}

TEST_F(DownloadTest, ProgressIsReportedAtExactlyTheStep) {
  // The body is held after exactly one step until the file holds it, so that no chunk can
  // span the step: the report at 262,144 bytes must come before the rest is sent.
  const std::string body = pattern(1024 * 1024);
  TestHttpServer server;
  server.serve_file("/b", body);
  server.script("/b", file_with([](ScriptedReply& r) { r.hold_after = 262'144; }));
  seams_.stall.window = std::chrono::hours(1);
  std::optional<DownloadOutcome> got;
  std::atomic<bool> ended{false};
  std::thread downloading([&] {
    got = run(server.url("/b"));
    ended = true;
  });
  std::error_code ec;
  while (!ended && std::filesystem::file_size(partial_, ec) != 262'144) std::this_thread::yield();
  server.release_held();
  downloading.join();
  EXPECT_EQ(got, (DownloadOutcome{DownloadOutcome::Done{body.size()}}));
  EXPECT_THAT(reports(), ::testing::Contains(Report{262'144, body.size(), false}));
}

// The engine's requests and redirects take https alone: the plain server is never reached.
// A scheme the request may not use is refused the same way on every pass, so the run ends
// after its one request, with no wait, and says where it was sent.
TEST_F(DownloadTest, OnlyHttpsIsUsedAndARefusedSchemeIsNotTriedAgain) {
  testing::TlsBesidePlain servers;
  servers.tls.serve_file("/b", kFile);
  seams_.plain_http = false;
  seams_.extra_ca_file = servers.ca_file;
  // The program's stall limit: the fixture's 300 ms run from the request until its head, and a
  // TLS handshake on a loaded machine or in a sanitized build can take longer than that.
  seams_.stall = update_stall_rule;
  ASSERT_EQ(run(servers.tls.url("/b")), (DownloadOutcome{DownloadOutcome::Done{5000}}));
  struct Case {
    std::string url;
    std::size_t tls_requests;
    std::string refusal;  // empty: the URL itself is refused, no redirect is named
  };
  const std::string moved = servers.redirect_to_plain("/moved", "/b");
  const std::vector<Case> cases = {
      {servers.plain.url("/b"), 0, ""},
      {moved, 1, " <- redirect to " + servers.plain.url("/b") + " refused <- "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    std::filesystem::remove(partial_);
    slices_.clear();
    const std::size_t asked = servers.tls.requests().size();
    const auto got = run(c.url);
    EXPECT_TRUE(std::holds_alternative<DownloadOutcome::Fatal>(got.form));
    const std::string text = failure_text(got);
    EXPECT_THAT(text, StartsWith("request failed: [other] request for " + c.url + " failed <- "));
    EXPECT_THAT(text, HasSubstr("\"http\""));
    if (c.refusal.empty())
      EXPECT_THAT(text, Not(HasSubstr("redirect")));
    else
      EXPECT_THAT(text, HasSubstr(c.refusal));
    EXPECT_EQ(servers.tls.requests().size() - asked, c.tls_requests);
    EXPECT_TRUE(slices_.empty());
  }
  EXPECT_TRUE(servers.plain.requests().empty());
  EXPECT_FALSE(std::filesystem::exists(partial_));
  EXPECT_TRUE(lines().empty());  // no retry, no wait
}

// A redirect that the rules let through, to a port where nothing listens, is a failure of the
// network: its passes and their waits go on as for any other.
TEST_F(DownloadTest, ARedirectToAClosedPortKeepsItsWaits) {
  testing::TlsBesidePlain servers;
  TestHttpServer::Options options;
  options.start_refusing = true;
  TestHttpServer closed(options);
  seams_.plain_http = false;
  seams_.extra_ca_file = servers.ca_file;
  seams_.stall = update_stall_rule;
  ScriptedReply moved;
  moved.status = 302;
  moved.headers = {{"Location", fmt::format("https://127.0.0.1:{}/b", closed.port())}};
  servers.tls.script_all(moved);
  const auto got = run(servers.tls.url("/moved"));
  const auto* retry = std::get_if<DownloadOutcome::Retryable>(&got.form);
  ASSERT_NE(retry, nullptr);
  EXPECT_THAT(retry->text, StartsWith("request failed: [refused] "));
  EXPECT_EQ(waits_from_log(), (std::vector<std::chrono::milliseconds>{2s, 5s, 10s, 20s, 30s}));
  EXPECT_GE(servers.tls.requests().size(), 6u);
}

TEST_F(DownloadTest, ConnectionDroppingAfterEveryMebibyteStillCompletes) {
  constexpr std::size_t mib = 1024 * 1024;
  const std::string big = pattern(5 * mib + 123);
  TestHttpServer server;
  server.serve_file("/big", big);
  // Each answer announces the whole rest and the connection ends after one more MiB.
  for (std::size_t i = 0; i < 5; ++i) {
    ScriptedReply r;
    r.status = i == 0 ? 200 : 206;
    r.headers = {{"Content-Length", std::to_string(big.size() - i * mib)}};
    if (i > 0)
      r.headers.emplace_back("Content-Range",
                             fmt::format("bytes {}-{}/{}", i * mib, big.size() - 1, big.size()));
    r.body = big.substr(i * mib, mib);
    server.script("/big", r);
  }
  expect_.digest = true;
  const auto got = run(server.url("/big"));
  EXPECT_EQ(got, (DownloadOutcome{DownloadOutcome::Done{big.size(), base::sha256_hex(big), true}}));
  EXPECT_EQ(slurp(partial_), big);
  // Every pass grew the file, so every wait is the first one.
  EXPECT_EQ(waits_from_log(), std::vector<std::chrono::milliseconds>(5, 2s));
  const auto asked = ranges(server);
  ASSERT_EQ(asked.size(), 6u);
  EXPECT_EQ(asked[0], std::nullopt);
  for (std::size_t i = 1; i < 6; ++i) EXPECT_EQ(asked[i], "bytes=" + std::to_string(i * mib) + "-");
}

TEST_F(DownloadTest, CancelDuringAWaitEndsWithinOneSlice) {
  TestHttpServer server;
  server.script("/b", status(503));
  server.serve_file("/b", kFile);
  on_slice_ = [this] { cancel_ = true; };
  const auto got = run(server.url("/b"));
  EXPECT_EQ(got, (DownloadOutcome{DownloadOutcome::Cancelled{}}));
  // The flag was set inside the first slice; no second slice was slept.
  EXPECT_THAT(slices_, ElementsAre(200ms));
  EXPECT_EQ(server.requests().size(), 1u);
}

TEST_F(DownloadTest, CancelSeenWhenTheHeadArrivesWritesNothing) {
  TestHttpServer server;
  server.serve_file("/b", kFile);
  put(partial_, kFile.substr(0, 10));
  cancel_ = true;
  EXPECT_EQ(run(server.url("/b")), (DownloadOutcome{DownloadOutcome::Cancelled{}}));
  EXPECT_EQ(slurp(partial_), kFile.substr(0, 10));
  EXPECT_TRUE(reports_.empty());
}

TEST_F(DownloadTest, NoUrlQueryReachesAnyText) {
  TestHttpServer::Options options;
  options.start_refusing = true;
  TestHttpServer server(options);
  const auto got = run(server.url("/blobs/abc?token=secret"));
  const auto* retry = std::get_if<DownloadOutcome::Retryable>(&got.form);
  ASSERT_NE(retry, nullptr);
  EXPECT_THAT(retry->text, StartsWith("request failed: [refused] request for " +
                                      server.url("/blobs/abc") + " failed"));
  EXPECT_THAT(retry->text, Not(HasSubstr("secret")));
  // Six passes of three tries each; the retries of a send are logged, then the waits.
  EXPECT_EQ(waits_from_log(), (std::vector<std::chrono::milliseconds>{2s, 5s, 10s, 20s, 30s}));
  const auto log = lines();
  EXPECT_EQ(log.size(), 6u * 2 + 5 + 1);
  for (const auto& line : log) EXPECT_THAT(line, Not(HasSubstr("secret")));
}

TEST_F(DownloadTest, WriteFailureIsFatalAndKeepsThePartialFile) {
  // A folder where the partial file must go: it cannot be opened for writing.
  std::filesystem::create_directories(partial_);
  TestHttpServer server;
  server.serve_file("/b", kFile);
  const auto got = run(server.url("/b"));
  const auto* fatal = std::get_if<DownloadOutcome::Fatal>(&got.form);
  ASSERT_NE(fatal, nullptr);
  EXPECT_THAT(fatal->text, HasSubstr("(os error 21)"));
  EXPECT_TRUE(std::filesystem::is_directory(partial_));
}

struct SleepCase {
  std::chrono::milliseconds duration;
  int set_after_slices;  // -1: never
  bool expected;
  std::vector<std::chrono::milliseconds> slices;
};

TEST(CancellableSleep, SlicesAndTheFlagAtTheEnd) {
  const std::vector<SleepCase> cases = {
      {500ms, -1, false, {200ms, 200ms, 100ms}},
      {500ms, 1, true, {200ms}},
      {500ms, 3, true, {200ms, 200ms, 100ms}},  // set during the last slice: still a cancel
      {0ms, -1, false, {}},
      {0ms, 0, true, {}},
  };
  for (const auto& c : cases) {
    std::atomic<bool> flag{c.set_after_slices == 0};
    std::vector<std::chrono::milliseconds> slices;
    const bool got = cancellable_sleep(c.duration, flag, 200ms, [&](std::chrono::milliseconds d) {
      slices.push_back(d);
      if (static_cast<int>(slices.size()) == c.set_after_slices) flag = true;
    });
    EXPECT_EQ(got, c.expected) << c.duration.count() << " " << c.set_after_slices;
    EXPECT_EQ(slices, c.slices) << c.duration.count() << " " << c.set_after_slices;
  }
}

class FetchBlobTest : public DownloadTest {
 protected:
  std::vector<SyncProgress> events_;
  ProgressSink sink() {
    return [this](const SyncChannel&, const SyncProgress& p) { events_.push_back(p); };
  }
  BlobFetch blob(const TestHttpServer& server) {
    return BlobFetch{server.url("/b?q=1"),
                     "mods/sims4/a.package",
                     dir_ / "d.partial",
                     dir_ / "d",
                     100,
                     1,
                     3,
                     9000,
                     DownloadExpect{1u << 30, true}};
  }
};

TEST_F(FetchBlobTest, ReportsEveryQuarterMebibyteAndRenames) {
  const std::string mib = pattern(1024 * 1024);
  TestHttpServer server;
  server.serve_file("/b", mib);
  seams_dl_.net = seams_;
  const auto got = fetch_blob(sink(), SyncChannel::content(), cancel_, blob(server), seams_dl_);
  EXPECT_EQ(got, (DownloadOutcome{DownloadOutcome::Done{mib.size(), base::sha256_hex(mib)}}));
  EXPECT_EQ(slurp(dir_ / "d"), mib);
  EXPECT_FALSE(std::filesystem::exists(dir_ / "d.partial"));
  ASSERT_GE(events_.size(), 2u);
  EXPECT_EQ(events_.front(),
            (SyncProgress{"content", "downloading", 3, 1, 9000, 100, "mods/sims4/a.package"}));
  EXPECT_EQ(events_.back().bytes_done, 100 + mib.size());
  // At the start, after each further 256 KiB or more, and at the end.
  EXPECT_LE(events_.size(), 2u + 4u);
  for (std::size_t i = 1; i + 1 < events_.size(); ++i)
    EXPECT_GE(events_[i].bytes_done - events_[i - 1].bytes_done, 262144u);
}

TEST_F(FetchBlobTest, FailuresNameTheBlobButTheRenameDoesNot) {
  TestHttpServer server;
  server.script("/b", status(404));
  seams_dl_.net = seams_;
  EXPECT_EQ(fetch_blob(sink(), SyncChannel::content(), cancel_, blob(server), seams_dl_),
            (DownloadOutcome{DownloadOutcome::Http{
                "download failed (mods/sims4/a.package): HTTP 404 Not Found", 404}}));

  // A 416 for a complete partial file is done, and the file is renamed; a folder with
  // content at the final name makes the rename fail.
  server.serve_file("/b", kFile);
  put(dir_ / "d.partial", kFile);
  std::filesystem::create_directories(dir_ / "d" / "inside");
  const auto got = fetch_blob(sink(), SyncChannel::content(), cancel_, blob(server), seams_dl_);
  const auto* fatal = std::get_if<DownloadOutcome::Fatal>(&got.form);
  ASSERT_NE(fatal, nullptr);
  EXPECT_THAT(fatal->text, StartsWith("rename staged: "));
  std::filesystem::remove_all(dir_ / "d");
  EXPECT_EQ(fetch_blob(sink(), SyncChannel::content(), cancel_, blob(server), seams_dl_),
            (DownloadOutcome{DownloadOutcome::Done{5000, base::sha256_hex(kFile), true}}));
  EXPECT_EQ(slurp(dir_ / "d"), kFile);
  EXPECT_EQ(server.requests().back().header("Range"), "bytes=5000-");

  // More than the blob's declared size.
  auto small = blob(server);
  small.expect.size = 16;
  std::filesystem::remove(dir_ / "d");
  EXPECT_EQ(
      fetch_blob(sink(), SyncChannel::content(), cancel_, small, seams_dl_),
      (DownloadOutcome{DownloadOutcome::Fatal{"download failed (mods/sims4/a.package): more data "
                                              "than the manifest declares (16 bytes)"}}));
  EXPECT_FALSE(std::filesystem::exists(dir_ / "d.partial"));
}

// The finished file replaces the old one at its name in one step: when that step fails, the
// old file still stands there, and the partial file waits for the next run.
TEST_F(FetchBlobTest, TheOldFileStandsAtTheFinalNameUntilTheNewOneTakesItsPlace) {
  TestHttpServer server;
  server.serve_file("/b", kFile);
  seams_dl_.net = seams_;
  put(dir_ / "d", "the old blob");
  const base::FileFaults refuse{
      [](base::FileStep step) { return step == base::FileStep::rename ? EIO : 0; }};
  seams_dl_.files = &refuse;
  EXPECT_EQ(
      fetch_blob(sink(), SyncChannel::content(), cancel_, blob(server), seams_dl_),
      (DownloadOutcome{DownloadOutcome::Fatal{"rename staged: Input/output error (os error 5)"}}));
  EXPECT_EQ(slurp(dir_ / "d"), "the old blob");
  EXPECT_EQ(slurp(dir_ / "d.partial"), kFile);

  seams_dl_.files = nullptr;
  EXPECT_EQ(fetch_blob(sink(), SyncChannel::content(), cancel_, blob(server), seams_dl_),
            (DownloadOutcome{DownloadOutcome::Done{5000, base::sha256_hex(kFile), true}}));
  EXPECT_EQ(slurp(dir_ / "d"), kFile);
  EXPECT_FALSE(std::filesystem::exists(dir_ / "d.partial"));
}

}  // namespace
}  // namespace ubo::updates
