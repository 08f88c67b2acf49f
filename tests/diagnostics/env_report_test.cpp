/*
 * Checks the Windows version text, the build number parser, the port check and the complete
 * environment report. The report gets machine facts through replaceable functions in EnvSources,
 * so most checks feed in fixed values and compare the encoded JSON as text. Installed files are
 * the exception: they come from a real temporary folder, whose path is handed over as the
 * executable directory. The fixture's SetUp has to run first, because the dates and the app data
 * folder in the report depend on TZ and APPDATA. Where the default sources are used, the checks on
 * memory, disk and processors are ranges instead of exact numbers.
 */
#include "diagnostics/env_report.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "base/json_record.h"
#include "base/scoped_env.h"
#include "base/temp_folder.h"
#include "manifest/app_manifest.h"
#include "platform/system/target.h"
#include "services/service_fixture.h"

namespace ubo::diagnostics {
namespace {

namespace fs = std::filesystem;
using platform::RegistryType;
using platform::RegistryValue;

// Both helpers fill RegistryValue by position: text goes third and a number fifth. A change in the
// order of its fields must be carried over here.
RegistryValue text_value(std::string name, std::string text) {
  return {std::move(name), RegistryType::sz, std::move(text), std::nullopt, std::nullopt};
}
// The type is a parameter so that a case can store a number under a type the version text does not
// accept, such as a dword CurrentBuild.
RegistryValue number_value(std::string name, RegistryType type, std::uint64_t n) {
  return {std::move(name), type, std::nullopt, std::nullopt, n};
}

TEST(OsVersionTextTest, Cases) {
  struct Case {
    std::vector<RegistryValue> values;
    std::string expected;
  };
  // The switch to "Windows 11" happens at build 22000: 21999 keeps its name and 22000 changes it.
  // Just the first "Windows 10" in the name is replaced, so a doubled name becomes "Windows 11
  // Windows 10". An empty DisplayVersion leaves no double blank, a missing UBR shows as 0, and a
  // big-endian dword is accepted as UBR.
  const Case cases[] = {
      {{text_value("ProductName", "Windows 10 Pro"), text_value("DisplayVersion", "23H2"),
        text_value("CurrentBuild", "22631"), number_value("UBR", RegistryType::dword, 4317)},
       "Windows 11 Pro 23H2 (build 22631.4317)"},
      {{text_value("ProductName", "Windows 10 Pro"), text_value("DisplayVersion", ""),
        text_value("CurrentBuild", "19045"), number_value("UBR", RegistryType::dword, 5011)},
       "Windows 10 Pro (build 19045.5011)"},
      {{text_value("ProductName", "Windows 10 Pro"), text_value("CurrentBuild", "21999")},
       "Windows 10 Pro (build 21999.0)"},
      {{text_value("ProductName", "Windows 10 Windows 10"), text_value("CurrentBuild", "+22000"),
        number_value("UBR", RegistryType::dword_big_endian, 7)},
       "Windows 11 Windows 10 (build 22000.7)"},
      // A build that does not parse is 0: no build part and no replacement.
      {{text_value("ProductName", "Windows 10 Home"), text_value("CurrentBuild", "abc")},
       "Windows 10 Home"},
      {{text_value("ProductName", "Windows 10 Home"), text_value("CurrentBuild", "")},
       "Windows 10 Home"},
      {{text_value("ProductName", "Windows 10 Home"), text_value("CurrentBuild", "0")},
       "Windows 10 Home"},
      {{text_value("ProductName", "Windows 10 Home"), text_value("CurrentBuild", "-22000")},
       "Windows 10 Home"},
      {{text_value("ProductName", "Windows 10 Home"), text_value("CurrentBuild", "4294967296")},
       "Windows 10 Home"},
      // Missing or mistyped values take their defaults.
      {{number_value("ProductName", RegistryType::dword, 1),
        number_value("CurrentBuild", RegistryType::dword, 22631),
        number_value("UBR", RegistryType::qword, 9)},
       "Windows"},
      {{text_value("CurrentBuild", "4294967295"), text_value("UBR", "12")},
       "Windows (build 4294967295.0)"},
      {{}, "Windows"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(os_version_text(platform::RegistryKey(c.values)), c.expected) << c.expected;
  // A key that could not be opened differs from a key without values: the empty list above gives
  // plain "Windows".
  EXPECT_EQ(os_version_text(std::nullopt), "Windows (version unreadable)");
}

TEST(OsVersionTextTest, BuildNumbers) {
  // One leading plus is accepted, but a second plus, a minus or a blank at either end is refused.
  EXPECT_EQ(parse_build_number("+1"), 1u);
  // The largest 32-bit value still parses. One more, 4294967296, is in the list of bad texts, so
  // an overflow has to fail and not wrap to 0.
  EXPECT_EQ(parse_build_number("4294967295"), 4294967295u);
  for (std::string_view bad :
       {"", "+", "-", "-1", "++1", "1 ", " 1", "4294967296", "99999999999999999999"})
    EXPECT_FALSE(parse_build_number(bad)) << bad;
  // Sizes round down: 16,777,215 is one byte short of 16 * 1,048,576 and therefore gives 15.
  EXPECT_EQ(whole_mib(16'777'215), 15u);
  EXPECT_EQ(whole_mib(16'777'216), 16u);
}

TEST(CheckPortTest, OwnersAndTheirNames) {
  struct Case {
    bool answers;
    std::optional<std::uint32_t> pid;
    std::optional<std::string> image;
    std::string expected;
  };
  // Only the exact name "ubo-core" counts as ours; another letter case, an ".exe" ending or a
  // shorter name does not. The first and last cases supply an image name that must not show up,
  // because the port is silent or has no known owner.
  const Case cases[] = {
      {false, 1, "ubo-core",
       R"({"port":3100,"occupied":false,"process":null,"pid":null,"ours":false})"},
      {true, 77, "ubo-core",
       R"({"port":3100,"occupied":true,"process":"ubo-core","pid":77,"ours":true})"},
      {true, 77, "Ubo-core.exe",
       R"({"port":3100,"occupied":true,"process":"Ubo-core.exe","pid":77,"ours":false})"},
      {true, 77, "node.exe",
       R"({"port":3100,"occupied":true,"process":"node.exe","pid":77,"ours":false})"},
      {true, 77, "ubo", R"({"port":3100,"occupied":true,"process":"ubo","pid":77,"ours":false})"},
      {true, 77, std::nullopt,
       R"({"port":3100,"occupied":true,"process":null,"pid":77,"ours":false})"},
      {true, std::nullopt, "ubo-core",
       R"({"port":3100,"occupied":true,"process":null,"pid":null,"ours":false})"},
  };
  for (const auto& c : cases) {
    int owner_lookups = 0;
    PortSources sources;
    // The port is compared too, so passing on a wrong number would make the occupied cases fail.
    sources.probe = [&](std::uint16_t port) { return port == 3100 && c.answers; };
    sources.find_listening_pid = [&](std::uint16_t) {
      ++owner_lookups;
      return c.pid;
    };
    sources.image_name_of_pid = [&](std::uint32_t pid) {
      // The comparison is with an optional, so a name lookup in the case without a pid fails here
      // as well.
      EXPECT_EQ(pid, c.pid);
      return c.image;
    };
    EXPECT_EQ(json::encode_compact(check_port(3100, sources)), c.expected);
    // A port that does not answer is not looked up.
    EXPECT_EQ(owner_lookups, c.answers ? 1 : 0);
  }
}

// A listener of this process, found through the stand-in netstat and tasklist.
TEST(CheckPortTest, FindsALiveListener) {
  // The listener has to stay alive until the check is done, since it is what keeps the port
  // occupied.
  services::testing::Listener listener;
  // Without a second argument the default sources are used, so this covers the real probe and both
  // owner lookups.
  const PortCheck check = check_port(listener.port());
  EXPECT_TRUE(check.occupied);
  EXPECT_EQ(check.pid, static_cast<std::uint32_t>(::getpid()));
  // This is the name of the running test program. Renaming that program means changing this text.
  EXPECT_EQ(check.process, "diagnostics_tests");
  EXPECT_FALSE(check.ours);
}

class EnvReportTest : public ubo::testing::TempFolderTest {
 protected:
  void SetUp() override {
    // The base class goes first, as the lines below build their paths on dir_.
    TempFolderTest::SetUp();
    env_.set("TZ", "UTC");
    // The app's own folder below "roaming" is not created here. Tests that expect a free space
    // figure must create it, and one test relies on its absence.
    env_.set("APPDATA", (dir_ / "roaming").string());
    exe_ = dir_ / "bin";
    fs::create_directories(exe_);
  }
  // Sets the file's (or link target's) modification time, in seconds since the epoch.
  static void set_mtime(const fs::path& p, std::time_t seconds) {
    // utimensat takes the access time first and the modification time second; both get the same
    // value.
    const timespec times[2] = {{seconds, 0}, {seconds, 0}};
    // A failed ASSERT leaves just this helper, not the calling test, and it needs a function that
    // returns void.
    ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, 0), 0) << p;
  }
  // Gives a full set of fixed answers, of which a test may replace some. Two of the functions
  // capture this, so the result must not outlive the fixture.
  EnvSources fixed_sources() {
    EnvSources s;
    s.ports.probe = [](std::uint16_t port) { return port == 3100; };
    s.ports.find_listening_pid = [](std::uint16_t port) -> std::optional<std::uint32_t> {
      return port == 3100 ? std::optional<std::uint32_t>(4242) : std::nullopt;
    };
    s.ports.image_name_of_pid = [](std::uint32_t) -> std::optional<std::string> {
      return "ubo-core";
    };
    s.version_key = [] {
      return platform::RegistryKey(
          {text_value("ProductName", "Windows 10 Pro"), text_value("DisplayVersion", "23H2"),
           text_value("CurrentBuild", "22631"), number_value("UBR", RegistryType::dword, 4317)});
    };
    // 17,179,869,184 bytes are exactly 16,384 MiB, and 16,777,215 bytes round down to 15.
    s.memory = [] { return platform::MemoryStatus{17'179'869'184ull, 16'777'215ull}; };
    s.cpu_cores = [] { return 8u; };
    s.disk_free = [this](const fs::path& folder) -> std::optional<std::uint64_t> {
      // Checks that free space is asked for the app data folder itself and not for a parent.
      EXPECT_EQ(folder, dir_ / "roaming" / "com.ubo.launcher");
      // 5 shifted left by 20 is 5 MiB in bytes, reported as 5.
      return 5ull << 20;
    };
    s.executable_dir = [this] { return std::optional<fs::path>(exe_); };
    return s;
  }
  ubo::testing::ScopedEnv env_;
  fs::path exe_;
};

TEST_F(EnvReportTest, TheWholeReportFromFixedSourcesAndAFixtureFolder) {
  // Free space is queried only if this folder exists; without it the report would say 0 instead of
  // 5.
  fs::create_directories(dir_ / "roaming" / "com.ubo.launcher");
  put(exe_ / "ubo-core", "core!");
  set_mtime(exe_ / "ubo-core", 1738294559);  // 2025-01-31 03:35:59 UTC
  const std::string long_core = "ubo-core-" + std::string(platform::target_triple);
  fs::create_directory(exe_ / long_core);  // any kind of entry counts
  // This is 03:35:00, 59 seconds before the file above. Both appear as 03:35, which shows that
  // seconds are cut off and not rounded.
  set_mtime(exe_ / long_core, 1738294500);
  put(dir_ / "bg3-real", "0123456789");
  set_mtime(dir_ / "bg3-real", 1700000000);                        // 2023-11-14 22:13
  fs::create_symlink(dir_ / "bg3-real", exe_ / "ubo-server-bg3");  // followed
  fs::create_symlink(dir_ / "nothing", exe_ / "ubo-server");       // dangling: does not count
  put(exe_ / "ubo-server.exe", "");                                // another system's name
  // The text is 30 bytes long, the size the report must give. The entry's name joins "sims3" from
  // the file name with the version from the content.
  put(exe_ / ".ubo-pack-sims3.json", R"({"version":"1.2.0","files":{}})");
  set_mtime(exe_ / ".ubo-pack-sims3.json", 1738300000);
  put(exe_ / ".ubo-pack-sims4.json", R"({"version":)");  // does not parse: no entry

  const EnvReport report = diagnostic_env(platform::App("com.ubo.launcher"), fixed_sources());
  // The x in the first raw string's delimiter is needed because the version text contains a
  // closing parenthesis followed by a quote, which would end a plain raw string. Note that
  // serverRunning stays false although ubo-core holds port 3100.
  EXPECT_EQ(
      json::encode_compact(report),
      std::string(
          R"x({"os":"linux","osVersion":"Windows 11 Pro 23H2 (build 22631.4317)","arch":")x") +
          std::string(platform::target_arch) + R"(",)" + R"("appVersion":")" +
          std::string(manifest::app_version()) +
          R"(","frameworkVersion":"1.0.0","webviewVersion":"unknown","serverRunning":false,)"
          R"("cpuCores":8,"memTotalMb":16384,"memAvailMb":15,"diskFreeMb":5,"ports":[)"
          R"({"port":3000,"occupied":false,"process":null,"pid":null,"ours":false},)"
          R"({"port":3100,"occupied":true,"process":"ubo-core","pid":4242,"ours":true}],)"
          R"("installFiles":[{"name":"ubo-core","bytes":5,"modified":"2025-01-31 03:35"},)"
          R"({"name":")" +
          long_core +
          R"(","bytes":0,"modified":"2025-01-31 03:35"},)"
          R"({"name":"ubo-server-bg3","bytes":10,"modified":"2023-11-14 22:13"},)"
          R"({"name":"pack sims3 v1.2.0","bytes":30,"modified":"2025-01-31 05:06"}]})");
}

TEST_F(EnvReportTest, NothingFoundGivesTheFallbacks) {
  EnvSources s = fixed_sources();
  s.ports.probe = [](std::uint16_t) { return false; };
  s.version_key = [] { return std::optional<platform::RegistryKey>(); };
  s.memory = [] { return std::optional<platform::MemoryStatus>(); };
  s.cpu_cores = [] { return 0u; };
  // The app data directory does not exist: no free space is asked for.
  s.disk_free = [](const fs::path&) -> std::optional<std::uint64_t> {
    ADD_FAILURE() << "asked for the free space of a missing folder";
    // Should the function be called after all, this value would also show up as 1024 in
    // disk_free_mb.
    return 1ull << 30;
  };
  auto report = diagnostic_env(platform::App("com.ubo.launcher"), s);
  EXPECT_EQ(report.os_version, "Windows (version unreadable)");
  EXPECT_FALSE(report.server_running);
  EXPECT_EQ(report.cpu_cores, 0u);
  EXPECT_EQ(report.mem_total_mb, 0u);
  EXPECT_EQ(report.mem_avail_mb, 0u);
  EXPECT_EQ(report.disk_free_mb, 0u);
  // Free ports keep their entries, so the list has the same two ports in the same order.
  EXPECT_EQ(json::encode_compact(report.ports),
            R"([{"port":3000,"occupied":false,"process":null,"pid":null,"ours":false},)"
            R"({"port":3100,"occupied":false,"process":null,"pid":null,"ours":false}])");
  EXPECT_TRUE(report.install_files.empty());  // an empty folder
  s.executable_dir = [] { return std::optional<fs::path>(); };
  // With a matching file now in exe_, an empty list can come only from the missing folder path.
  put(exe_ / "ubo-core", "x");
  EXPECT_TRUE(
      diagnostic_env(platform::App("com.ubo.launcher"), s).install_files.empty());  // no folder
}

// The real sources on this machine: whatever they say, they say it in the report's terms.
TEST_F(EnvReportTest, TheRealSourcesAnswer) {
  fs::create_directories(dir_ / "roaming" / "com.ubo.launcher");
  // A default EnvSources holds the real functions; the test replaces just the two that would
  // depend on the surroundings.
  EnvSources s;
  s.ports.probe = [](std::uint16_t) { return false; };  // the fixed ports belong to other tests
  s.executable_dir = [this] { return std::optional<fs::path>(exe_); };
  put(exe_ / "ubo-sims3-bridge", "b");
  auto report = diagnostic_env(platform::App("com.ubo.launcher"), s);
  EXPECT_GT(report.cpu_cores, 0u);
  EXPECT_GT(report.mem_total_mb, 0u);
  // Both figures are rounded down the same way, so the order of the byte counts carries over.
  EXPECT_LE(report.mem_avail_mb, report.mem_total_mb);
  EXPECT_GT(report.disk_free_mb, 0u);
  EXPECT_FALSE(report.os_version.empty());
  // Stops the test before the first entry is read from an empty list.
  ASSERT_EQ(report.install_files.size(), 1u);
  EXPECT_EQ(report.install_files[0].name, "ubo-sims3-bridge");
  // The position matters: the name with the target triple comes second.
  EXPECT_EQ(shipped_file_names("ubo-core")[1], "ubo-core-" + std::string(platform::target_triple));
}

}  // namespace
}  // namespace ubo::diagnostics
