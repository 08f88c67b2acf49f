// The diagnostics commands through the page bridge of the test build, started from a folder
// of the test's own that holds shipped executables and a pack receipt beside it, on a machine
// described by a registry file; the self-test's update row goes to a loopback TLS server.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "base/json.h"
#include "base/scoped_env.h"
#include "e2e/game_machine.h"
#include "e2e/launcher_process.h"
#include "support/http_server.h"
#include "support/tls_identity.h"

namespace e2e {
namespace {

namespace fs = std::filesystem;
using ubo::json::Value;

class DiagnosticsE2E : public GameMachineTest {
 protected:
  DiagnosticsE2E() : GameMachineTest("ubo-e2e-diagnostics-") {}
  void SetUp() override {
    GameMachineTest::SetUp();
    env_.set("TZ", "UTC");
    write(
        data_ / "registry.json",
        R"({"keys":[{"root":"HKLM","path":"SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion","values":[)"
        R"({"name":"ProductName","type":"REG_SZ","data":"Windows 10 Pro"},)"
        R"({"name":"DisplayVersion","type":"REG_SZ","data":"23H2"},)"
        R"({"name":"CurrentBuild","type":"REG_SZ","data":"22631"},)"
        R"({"name":"UBR","type":"REG_DWORD","data":4317}]}]})");
    // The launcher runs from a folder of its own (a hard link, so that its own path is there).
    bin_ = data_ / "bin";
    fs::create_directories(bin_);
    std::error_code ec;
    fs::create_hard_link(UBO_TESTBED, bin_ / "ubo_testbed", ec);
    if (ec) fs::copy_file(UBO_TESTBED, bin_ / "ubo_testbed");
    write(bin_ / "ubo-core", "core");
    set_mtime(bin_ / "ubo-core", 1738294559);  // 2025-01-31 03:35:59 UTC
    write(bin_ / ".ubo-pack-sims4.json", R"({"version":"4.0.1","files":{}})");
    set_mtime(bin_ / ".ubo-pack-sims4.json", 1738300000);
  }
  void start(std::vector<std::string> args = {}) {
    args.insert(args.begin(), {"--pages", "stdio"});
    start_launcher((bin_ / "ubo_testbed").string(), std::move(args));
  }
  static void set_mtime(const fs::path& p, std::time_t seconds) {
    const timespec times[2] = {{seconds, 0}, {seconds, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, 0), 0);
  }

  fs::path bin_;
};

TEST_F(DiagnosticsE2E, TheEnvironmentReportAndTheSavedReport) {
  start();
  const std::string env = ubo_->call_value(1, "diagnostic_env", "{}");
  const std::string head =
      R"x({"os":"linux","osVersion":"Windows 11 Pro 23H2 (build 22631.4317)","arch":")x";
  EXPECT_TRUE(env.starts_with(head)) << env;
  EXPECT_NE(
      env.find(
          R"(,"frameworkVersion":"1.0.0","webviewVersion":"unknown","serverRunning":false,"cpuCores":)"),
      std::string::npos)
      << env;
  // Nothing of the launcher's listens on the fixed ports while the test holds them.
  EXPECT_NE(
      env.find(R"("ports":[{"port":3000,"occupied":false,"process":null,"pid":null,"ours":false},)"
               R"({"port":3100,"occupied":false,"process":null,"pid":null,"ours":false}],)"),
      std::string::npos)
      << env;
  EXPECT_TRUE(env.ends_with(
      R"("installFiles":[{"name":"ubo-core","bytes":4,"modified":"2025-01-31 03:35"},)"
      R"({"name":"pack sims4 v4.0.1","bytes":30,"modified":"2025-01-31 05:06"}]})"))
      << env;

  const fs::path file =
      data_ / "com.ubo.launcher" / "diagnostics" / "diagnostic-2025-01-31_09-05-07.txt";
  EXPECT_EQ(ubo_->call_value(
                2, "diagnostic_save",
                R"({"text":"环境\n)" + std::string("line") + R"(","stamp":"2025-01-31_09-05-07"})"),
            ubo::json::to_compact(Value(file.string())));
  std::ifstream in(file, std::ios::binary);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "环境\nline");
  // A hostile stamp still lands in the folder; a missing key is refused by name.
  const fs::path evil = data_ / "com.ubo.launcher" / "diagnostics" / "diagnostic-------evil.txt";
  EXPECT_EQ(ubo_->call_value(3, "diagnostic_save", R"({"text":"x","stamp":"..\\..\\evil"})"),
            ubo::json::to_compact(Value(evil.string())));
  ASSERT_TRUE(ubo_->call(4, "diagnostic_save", R"({"stamp":"s"})"));
  EXPECT_EQ(
      ubo_->last_reply,
      R"({"id":4,"ok":false,"error":"invalid args `text` for command `diagnostic_save`: command diagnostic_save missing required key text"})");
}

TEST_F(DiagnosticsE2E, TheSelfTestReachesTheUpdateOriginFirst) {
  const auto identity = ubo::testing::make_tls_identity();
  ubo::testing::TestHttpServer server({.tls = &identity});
  const fs::path ca = ubo::testing::write_pem(data_ / "ca.pem", identity.ca_pem);
  const std::string origin = "https://127.0.0.1:" + std::to_string(server.port()) + "/";
  start({"--update-origin=" + origin, "--update-ca-file=" + ca.string()});
  ASSERT_TRUE(ubo_->call(9, "profile_list", "{}"));
  EXPECT_FALSE(ubo_->maps_file("libcurl.so"));  // loaded for the first request
  auto reply = ubo_->call(1, "net_selftest", "{}");
  ASSERT_TRUE(reply);
  EXPECT_TRUE(ubo_->maps_file("libcurl.so"));
  const std::string head = R"({"id":1,"ok":true,"value":[{"name":"update","host":"127.0.0.1:)" +
                           std::to_string(server.port()) + R"(","ok":true,"status":404,"ms":)";
  EXPECT_TRUE(ubo_->last_reply.starts_with(head)) << ubo_->last_reply;
  auto at = [](const Value& v, std::string_view key) -> const Value& {
    static const Value missing = Value(std::string("<missing>"));
    const Value* found = v.find(key);
    return found ? *found : missing;
  };
  const Value& checks = at(*reply, "value");
  ASSERT_TRUE(checks.is_array()) << ubo_->last_reply;
  ASSERT_EQ(checks.as_array().size(), 2u);
  EXPECT_TRUE(at(checks.as_array()[0], "error").is_null());
  // The API server of this build is a placeholder that no server answers to.
  const Value& api = checks.as_array()[1];
  EXPECT_EQ(at(api, "name"), Value("api"));
  EXPECT_EQ(at(api, "host"), Value("api.ubo.invalid"));
  EXPECT_EQ(at(api, "ok"), Value(false));
  EXPECT_TRUE(at(api, "status").is_null());
  ASSERT_TRUE(at(api, "error").is_string()) << ubo_->last_reply;
  EXPECT_TRUE(at(api, "error").as_string().starts_with("[")) << ubo_->last_reply;
  ASSERT_EQ(server.requests().size(), 1u);
  EXPECT_EQ(server.requests()[0].target, "/update.json");
}

}  // namespace
}  // namespace e2e
