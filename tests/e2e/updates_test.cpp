// The update commands through the page bridge of the built launcher, over a resource folder
// of the test's own with and without receipts.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "base/scoped_env.h"
#include "e2e/launcher_process.h"

namespace e2e {
namespace {

namespace fs = std::filesystem;

// Runs the launcher over a resource folder that each test fills with receipts, or leaves empty,
// before start(). Replies are compared as raw text through reply().
class UpdatesE2E : public DataDirTest {
 protected:
  UpdatesE2E() : DataDirTest("ubo-e2e-updates-") {}
  void SetUp() override {
    DataDirTest::SetUp();
    res_ = data_ / "resources";
    fs::create_directories(res_);
    // Must be set before start(), which creates the launcher process.
    env_.set("UBO_RESOURCE_DIR", res_.string());
  }
  void start() {
    ubo_ = std::make_unique<LauncherProcess>(UBO_BINARY,
                                             std::vector<std::string>{"--pages", "stdio"}, data_);
  }
  void TearDown() override {
    ubo_.reset();
    DataDirTest::TearDown();
  }
  void write(const fs::path& p, const std::string& bytes) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << bytes;
  }
  // The raw reply line after its id.
  std::string reply(std::int64_t id, const std::string& cmd, const std::string& args) {
    // Cuts off the id so that expected texts need not repeat it: {"id":1,"ok":true,"value":null}
    // becomes "ok":true,"value":null}. A line with another id comes back whole, so the mismatch
    // shows in the failure.
    if (!ubo_->call(id, cmd, args)) return "<no reply>";
    const std::string head = "{\"id\":" + std::to_string(id) + ",";
    const std::string& line = ubo_->last_reply;
    return line.starts_with(head) ? line.substr(head.size()) : line;
  }

  ubo::testing::ScopedEnv env_;
  fs::path res_;
  std::unique_ptr<LauncherProcess> ubo_;
};

TEST_F(UpdatesE2E, WithoutReceipts) {
  start();
  EXPECT_EQ(reply(1, "get_content_version", "{}"), R"("ok":true,"value":null})");
  EXPECT_EQ(reply(2, "pack_status", R"({"game":"sims4"})"),
            R"("ok":true,"value":{"installed":false,"version":null,"missing":[]}})");
  // Pack names are case-sensitive here: Sims3 is refused, though sims3 is a pack.
  EXPECT_EQ(reply(3, "pack_status", R"({"game":"Sims3"})"),
            R"("ok":false,"error":"unknown pack: Sims3"})");
  EXPECT_EQ(reply(4, "cancel_content_sync", "{}"), R"("ok":true,"value":null})");
  EXPECT_EQ(reply(5, "cancel_pack_sync", R"({"game":"sims3"})"), R"("ok":true,"value":null})");
  // Cancelling is more lenient than asking for the status: with nothing to cancel, even an unknown
  // name answers ok.
  EXPECT_EQ(reply(6, "cancel_pack_sync", R"({"game":"anything"})"), R"("ok":true,"value":null})");
  ubo_->close_input();
  EXPECT_EQ(ubo_->wait_exit(), 0);
}

TEST_F(UpdatesE2E, WithReceipts) {
  write(
      res_ / "content-state.json",
      R"({"version":"2026.12.1","source_built_at":null,"files":{"ubo-core.exe":{"sha256":"a","size":3,"mtime":0}}})");
  write(
      res_ / ".ubo-pack-sims3.json",
      R"({"version":"3.0.1","files":{"mods/sims3/a.dll":{"sha256":"a","size":3,"mtime":0},)"
      R"("mods/sims3/B.dll":{"sha256":"a","size":3,"mtime":0},"ubo-server-sims3.exe":{"sha256":"a","size":3,"mtime":0}},)"
      R"("managed_roots":["mods/sims3/"]})");
  write(res_ / "mods" / "sims3" / "a.dll", "abc");
  // Four bytes where the receipt says 3, so this file is reported missing just like the absent
  // B.dll. a.dll has the right size and counts as present although the receipt's hash "a" is no
  // real digest, so the status goes by size, not content.
  write(res_ / "ubo-server-sims3.exe", "abcd");
  // A receipt cut off halfway must read as not installed, not as an error.
  write(res_ / ".ubo-pack-sims4.json", "{ half a receipt");
  start();
  EXPECT_EQ(reply(1, "get_content_version", "{}"), R"("ok":true,"value":"2026.12.1"})");
  EXPECT_EQ(
      reply(2, "pack_status", R"({"game":"sims3"})"),
      R"("ok":true,"value":{"installed":true,"version":"3.0.1","missing":["mods/sims3/B.dll","ubo-server-sims3.exe"]}})");
  EXPECT_EQ(reply(3, "pack_status", R"({"game":"sims4"})"),
            R"("ok":true,"value":{"installed":false,"version":null,"missing":[]}})");
  // Overwritten while the launcher runs: the next answer changes to null, so the receipt is read
  // again for each request.
  write(res_ / "content-state.json", "not json");
  EXPECT_EQ(reply(4, "get_content_version", "{}"), R"("ok":true,"value":null})");
  ubo_->close_input();
  EXPECT_EQ(ubo_->wait_exit(), 0);
}

}  // namespace
}  // namespace e2e
