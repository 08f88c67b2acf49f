#include "diagnostics/minecraft_logs.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "base/json.h"
#include "base/time.h"
#include "games/games_fixture.h"

namespace ubo::diagnostics {
namespace {

namespace fs = std::filesystem;

// 2026-03-23 14:30:00 UTC.
constexpr std::int64_t fixed_time = 1'774'276'200;

std::int64_t now_seconds() { return base::now_seconds(); }

// A reader over a text, at most `step` bytes a call.
ReadPiece text_reader(std::string text, std::size_t* handed = nullptr) {
  auto rest = std::make_shared<std::string>(std::move(text));
  auto at = std::make_shared<std::size_t>(0);
  return [rest, at, handed](char* buffer, std::size_t size) -> std::int64_t {
    const std::size_t n = std::min(size, rest->size() - *at);
    std::memcpy(buffer, rest->data() + *at, n);
    *at += n;
    if (handed) *handed += n;
    return static_cast<std::int64_t>(n);
  };
}

class MinecraftLogsTest : public games::testing::GamesTest {
 protected:
  void SetUp() override {
    GamesTest::SetUp();
    env_.set("TZ", "UTC").set("APPDATA", (dir_ / "roaming").string());
  }
  fs::path default_dir() const { return dir_ / "roaming" / ".minecraft"; }
  void make_default() const { fs::create_directories(default_dir() / "versions"); }

  static fs::path log(const fs::path& p, std::string_view text, std::int64_t seconds = fixed_time) {
    file(p, text);
    set_mtime(p, seconds);
    return p;
  }
  static void gz(const fs::path& p, const std::string& text, std::int64_t seconds) {
    fs::create_directories(p.parent_path());
    gzFile out = ::gzopen(p.c_str(), "wb1");
    ASSERT_NE(out, nullptr);
    for (std::size_t at = 0; at < text.size(); at += 1 << 20) {
      const auto n = std::min<std::size_t>(1 << 20, text.size() - at);
      ASSERT_EQ(::gzwrite(out, text.data() + at, static_cast<unsigned>(n)), static_cast<int>(n));
    }
    ASSERT_EQ(::gzclose(out), Z_OK);
    set_mtime(p, seconds);
  }
  static std::vector<std::string> paths(const GameLogReport& r) {
    std::vector<std::string> out;
    for (const auto& f : r.files) out.push_back(f.path);
    return out;
  }
  static std::vector<std::string> notes(const GameLogReport& r) {
    std::vector<std::string> out;
    for (const auto& n : r.notes) out.push_back(n.kind + "|" + n.detail);
    return out;
  }
};

TEST(ParseLogLineTimeTest, Cases) {
  const std::pair<std::string, std::optional<TimeOfDay>> cases[] = {
      {"[14:02:11] [Server thread/INFO]: Done", TimeOfDay{14, 2, 11}},
      {"[23Mar2024 14:02:11.512] [main/INFO]", TimeOfDay{14, 2, 11}},
      {"[00:00:00]", TimeOfDay{0, 0, 0}},
      {"[14:02:11", TimeOfDay{14, 2, 11}},  // no "]": the rest of the line
      {"14:02:11 x", std::nullopt},
      {"", std::nullopt},
      {" [14:02:11]", std::nullopt},
      {"[4:02:11]", std::nullopt},
      {"[24:00:00]", std::nullopt},
      {"[14:60:00]", std::nullopt},
      {"[14-02-11]", std::nullopt},
      {"[14:02:11x]", std::nullopt},
      {"[main/INFO]", std::nullopt},
  };
  for (const auto& [line, expected] : cases) EXPECT_EQ(parse_log_line_time(line), expected) << line;
}

TEST(ScanOomFindingTest, Cases) {
  const std::pair<std::string, std::optional<std::string>> cases[] = {
      {"[14:02:11] [main/ERROR]: crash\n\tCaused by: java.lang.OutOfMemoryError: Metaspace\n",
       "[14:02:11] Metaspace"},
      {"[14:02:11] [main/ERROR]: x\njava.lang.OutOfMemoryError\n", "[14:02:11]"},
      {"java.lang.OutOfMemoryError: Java heap space",
       "Java heap space"},  // no stamp yet, no line feed
      {"[14:02:11] x\n[14:02:12] y\r\njava.lang.OutOfMemoryError: GC overhead limit exceeded, Java "
       "heap space\n",
       "[14:02:12] Java heap space"},  // the table's order decides
      {"[14:02:11] java.lang.OutOfMemoryError: Java heap space\n", std::nullopt},  // mid-line
      {"[14:02:11\njava.lang.OutOfMemoryError: unable to create native thread\n",
       "[ unable to create native thread"},
      {"Caused by:java.lang.OutOfMemoryError: Metaspace\n", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& [text, expected] : cases)
    EXPECT_EQ(scan_oom_finding(text_reader(text)), expected) << text;
}

TEST(ScanOomFindingTest, StopsAtTheLimitAndAtTheFirstFinding) {
  const std::string finding = "java.lang.OutOfMemoryError: Metaspace\n";
  std::size_t handed = 0;
  EXPECT_EQ(scan_oom_finding(text_reader(std::string(5000, 'a') + "\n" + finding, &handed), 4096),
            std::nullopt);
  EXPECT_EQ(handed, 4096u);
  handed = 0;
  EXPECT_EQ(scan_oom_finding(text_reader(finding + std::string(100'000, 'a'), &handed)),
            "Metaspace");
  EXPECT_EQ(handed, 8192u);  // one buffer
}

TEST_F(MinecraftLogsTest, NothingAnywhereIsUndetected) {
  EXPECT_EQ(
      json::encode_compact(collect_minecraft_logs(std::nullopt, {})),
      R"j({"game":"minecraft","label":"我的世界 (NeoForge)","detected":false,"files":[],"notes":[]})j");
  // A saved folder without logs or crash reports is not chosen either.
  fs::create_directories(dir_ / "saved");
  EXPECT_FALSE(collect_minecraft_logs((dir_ / "saved").string(), {dir_ / "none"}).detected);
}

TEST_F(MinecraftLogsTest, NewestOfTwoInstancesAndTheOtherFolderNote) {
  const auto a = dir_ / "inst" / "A";
  const auto b = dir_ / "inst" / "B";
  log(a / "logs" / "latest.log", "[14:00:00] a\n", fixed_time);
  const auto newest = log(b / "logs" / "latest.log", "[14:00:00] b\n", fixed_time + 60);
  // The default folder is instance A once more: one candidate only.
  make_default();
  fs::create_directory_symlink(a / "logs", default_dir() / "logs");
  const auto report = collect_minecraft_logs(std::nullopt, {a, b, a});
  EXPECT_TRUE(report.detected);
  EXPECT_EQ(paths(report), std::vector<std::string>{newest.string()});
  EXPECT_EQ(notes(report), std::vector<std::string>{
                               "other-dir|" + (default_dir() / "logs" / "latest.log").string() +
                               " (2026-03-23 14:30)"});
}

TEST_F(MinecraftLogsTest, VersionFoldersAndTheDefaultWithoutALog) {
  // The default folder has no latest.log but a version folder of the saved folder does.
  make_default();
  log(default_dir() / "crash-reports" / "crash-2026-03-23_14.02.11-client.txt", "crash");
  const auto saved = dir_ / "saved";
  fs::create_directories(saved / "logs");
  const auto version_log =
      log(saved / "versions" / "1.21.1-NeoForge" / "logs" / "latest.log", "[14:00:00] v\n");
  const auto with_version = collect_minecraft_logs(saved.string(), {});
  EXPECT_EQ(paths(with_version), std::vector<std::string>{version_log.string()});

  // Without any latest.log the default folder is chosen: its crash report is collected and
  // detected follows its crash-reports folder.
  fs::remove_all(saved / "versions");
  log(default_dir() / "crash-reports" / "crash.txt", "not a crash report", fixed_time + 10);
  log(default_dir() / "crash-reports" / "hs_err_pid123.log", "", fixed_time + 10);
  log(default_dir() / "crash-reports" / "crash-later.log", "", fixed_time + 10);
  const auto report = collect_minecraft_logs(saved.string(), {});
  EXPECT_TRUE(report.detected);
  EXPECT_EQ(
      paths(report),
      std::vector<std::string>{
          (default_dir() / "crash-reports" / "crash-2026-03-23_14.02.11-client.txt").string()});
  EXPECT_FALSE(report.files[0].stale);  // no game start
}

TEST_F(MinecraftLogsTest, CrashReportStaleByTheFiveSecondRule) {
  // latest.log last written at 00:10 on the 24th; its first line reads 23:58:01, so the run
  // began on the 23rd.
  const std::int64_t written = 1'774'311'000;  // 2026-03-24 00:10:00 UTC
  const std::int64_t start = 1'774'310'281;    // 2026-03-23 23:58:01 UTC
  const struct {
    std::int64_t crash_at;
    bool stale;
  } cases[] = {{start - 7200, true},
               {start - 6, true},
               {start - 5, false},
               {start - 3, false},
               {start + 60, false}};
  for (const auto& c : cases) {
    fs::remove_all(default_dir());
    make_default();
    log(default_dir() / "logs" / "latest.log", "[23:58:01] [main/INFO]: start\r\n", written);
    log(default_dir() / "crash-reports" / "crash-a.txt", "crash", c.crash_at);
    const auto report = collect_minecraft_logs(std::nullopt, {});
    ASSERT_EQ(report.files.size(), 2u);
    EXPECT_EQ(report.files[1].stale, c.stale) << c.crash_at - start;
    EXPECT_FALSE(report.files[0].stale);
  }
}

TEST_F(MinecraftLogsTest, MemoryErrorsInTheLogAndTheArchivesOfTheLastDay) {
  make_default();
  const auto logs = default_dir() / "logs";
  log(logs / "latest.log",
      "[14:02:11] [main/ERROR]: x\nCaused by: java.lang.OutOfMemoryError: Metaspace\n",
      now_seconds());
  const auto oom = [](const std::string& stamp) {
    return "[" + stamp +
           "] [Render thread/ERROR]: y\njava.lang.OutOfMemoryError: Java heap space\n";
  };
  const auto now = now_seconds();
  gz(logs / "2026-03-23-1.log.gz", oom("10:00:01"), now - 3600);
  gz(logs / "2026-03-23-2.log.gz", oom("10:00:02"), now - 1800);
  gz(logs / "2026-03-23-3.log.gz", oom("10:00:03"), now - 7200);
  gz(logs / "2026-03-23-4.log.gz", oom("10:00:04"), now - 9000);
  gz(logs / "2026-03-23-5.log.gz", oom("10:00:05"), now - 600);
  gz(logs / "debug-1.log.gz", oom("10:00:06"), now);
  gz(logs / "2026-03-22-1.log.gz", oom("10:00:07"), now - 25 * 3600);
  const auto report = collect_minecraft_logs(std::nullopt, {});
  EXPECT_EQ(notes(report),
            (std::vector<std::string>{"oom|latest.log [14:02:11] Metaspace",
                                      "oom|2026-03-23-5.log.gz [10:00:05] Java heap space",
                                      "oom|2026-03-23-2.log.gz [10:00:02] Java heap space"}));

  // Without the finding in latest.log, the three newest archives of the day speak; the
  // one-day-old and debug archives never do.
  log(logs / "latest.log", "[14:02:11] fine\n", now);
  EXPECT_EQ(notes(collect_minecraft_logs(std::nullopt, {})),
            (std::vector<std::string>{"oom|2026-03-23-5.log.gz [10:00:05] Java heap space",
                                      "oom|2026-03-23-2.log.gz [10:00:02] Java heap space",
                                      "oom|2026-03-23-1.log.gz [10:00:01] Java heap space"}));
  for (int i = 1; i <= 5; ++i) fs::remove(logs / ("2026-03-23-" + std::to_string(i) + ".log.gz"));
  EXPECT_TRUE(notes(collect_minecraft_logs(std::nullopt, {})).empty());
}

TEST_F(MinecraftLogsTest, GzipIsInflatedOnlyUpToTheScanLimit) {
  // 20 MiB of one line that compresses to a few kilobytes, then a finding: beyond the limit.
  const std::string finding = "\njava.lang.OutOfMemoryError: Direct buffer memory\n";
  gz(dir_ / "bomb.log.gz", std::string(20u << 20, 'a') + finding, fixed_time);
  EXPECT_LT(fs::file_size(dir_ / "bomb.log.gz"), 1u << 20);
  EXPECT_EQ(scan_gzip_oom_finding(dir_ / "bomb.log.gz"), std::nullopt);
  gz(dir_ / "early.log.gz", std::string(1000, 'a') + finding + std::string(20u << 20, 'a'),
     fixed_time);
  EXPECT_EQ(scan_gzip_oom_finding(dir_ / "early.log.gz"), "Direct buffer memory");
  EXPECT_EQ(scan_gzip_oom_finding(dir_ / "early.log.gz", 500), std::nullopt);
  // Not gzip data, or not a regular file: nothing, and a FIFO is not waited on.
  log(dir_ / "plain.log.gz", finding);
  EXPECT_EQ(scan_gzip_oom_finding(dir_ / "plain.log.gz"), std::nullopt);
  ASSERT_EQ(::mkfifo((dir_ / "fifo.log.gz").c_str(), 0600), 0);
  EXPECT_EQ(scan_gzip_oom_finding(dir_ / "fifo.log.gz"), std::nullopt);
  EXPECT_EQ(scan_gzip_oom_finding(dir_ / "missing.log.gz"), std::nullopt);
}

TEST_F(MinecraftLogsTest, LatestLogIsScannedOverItsNewestPart) {
  make_default();
  std::string text = "[14:02:11] x\njava.lang.OutOfMemoryError: Metaspace\n";
  text += std::string(oom_scan_limit, 'a');
  text += "\n[14:03:00] y\njava.lang.OutOfMemoryError: Compressed class space\n";
  log(default_dir() / "logs" / "latest.log", text);
  EXPECT_EQ(notes(collect_minecraft_logs(std::nullopt, {})),
            std::vector<std::string>{"oom|latest.log [14:03:00] Compressed class space"});
}

TEST_F(MinecraftLogsTest, HeapNoteFromTheProfileOfThatRun) {
  // The run began at 2026-03-23 14:02:11 UTC.
  const auto saved = dir_ / "saved";
  log(saved / "logs" / "latest.log", "[14:02:11] [main/INFO]: start\n");
  const struct {
    std::string profiles;
    std::optional<std::string> heap;
  } cases[] = {
      {R"({"b":{"lastUsed":"2026-03-23T14:04:11.000Z","javaArgs":"-Xms1G -Xmx2G -Xmx6G"}})",
       "-Xmx6G"},
      {R"({"b":{"lastUsed":"2026-03-23T16:00:11+02:00","javaArgs":"-Xmx4GB"}})", "default"},
      {R"({"b":{"lastUsed":"2026-03-23T14:00:11Z","javaArgs":"-Xmx"}})", "default"},
      {R"({"b":{"lastUsed":"2026-03-23T14:02:11Z"}})", "default"},
      {R"({"b":{"lastUsed":"2026-03-23T14:04:12Z","javaArgs":"-Xmx6G"}})", std::nullopt},  // 121 s
      {R"({"b":{"lastUsed":"2026-03-23T14:00:10.5Z","javaArgs":"-Xmx6G"}})",
       "-Xmx6G"},  // 120.5 s, cut
      {R"({"a":{"javaArgs":"-Xmx1G"},"c":{"lastUsed":"2026-03-23T14:02:00Z","javaArgs":"-Xmx3G"},)"
       R"("b":{"lastUsed":"2026-03-23T14:02:30Z","javaArgs":"-Xmx2G"}})",
       "-Xmx2G"},  // keys in ascending order
      {R"({"b":{"lastUsed":"yesterday","javaArgs":"-Xmx6G"}})", std::nullopt},
      {R"([])", std::nullopt},
  };
  for (const auto& c : cases) {
    put(saved / "launcher_profiles.json", R"({"profiles":)" + c.profiles + "}");
    std::vector<std::string> expected;
    if (c.heap) expected.push_back("heap|" + *c.heap);
    EXPECT_EQ(notes(collect_minecraft_logs(saved.string(), {})), expected) << c.profiles;
  }
  put(saved / "launcher_profiles.json", "{not json");
  EXPECT_TRUE(notes(collect_minecraft_logs(saved.string(), {})).empty());
}

TEST_F(MinecraftLogsTest, NotesInOrder) {
  const auto saved = dir_ / "saved";
  log(saved / "logs" / "latest.log", "[14:02:11] x\njava.lang.OutOfMemoryError: Java heap space\n",
      fixed_time + 100);
  put(saved / "launcher_profiles.json",
      R"({"profiles":{"p":{"lastUsed":"2026-03-23T14:02:11Z","javaArgs":"-Xmx4G"}}})");
  std::vector<fs::path> instances;
  for (int i = 0; i < 5; ++i) {
    instances.push_back(dir_ / ("i" + std::to_string(i)));
    log(instances.back() / "logs" / "latest.log", "", fixed_time - i * 60);
  }
  const auto report = collect_minecraft_logs(saved.string(), instances);
  std::vector<std::string> expected = {"oom|latest.log [14:02:11] Java heap space", "heap|-Xmx4G"};
  const char* times[] = {"14:30", "14:29", "14:28"};
  for (int i = 0; i < 3; ++i)
    expected.push_back("other-dir|" + (instances[i] / "logs" / "latest.log").string() +
                       " (2026-03-23 " + times[i] + ")");
  EXPECT_EQ(notes(report), expected);
}

}  // namespace
}  // namespace ubo::diagnostics
