// The voice tool through the page bridge, with a fixture package and the fixture panel
// shipped in a resource folder of the test's own.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "base/json.h"
#include "e2e/launcher_process.h"
#include "services/voice_test_support.h"

namespace e2e {
namespace {

namespace fs = std::filesystem;
using namespace ubo::voice_testing;

// Supplies only the data folder. The test starts the launcher itself, after the panel and package
// are in place.
class VoiceE2eTest : public DataDirTest {
 protected:
  VoiceE2eTest() : DataDirTest("ubo-e2e-voice-") {}
};

// Reads bridge lines until the event `name` arrives whose payload text, when `text_prefix`
// is given, starts with it; answers that payload's text ("" for other payloads).
std::optional<std::string> wait_event(LauncherProcess& proc, std::string_view name,
                                      std::string_view text_prefix = {}) {
  // Looks only at lines still to be read, so events have to be awaited in the order they arrive.
  // Lines that are not JSON, or are other events, are skipped.
  while (auto line = proc.line()) {
    auto v = ubo::json::parse(*line);
    if (!v) continue;
    const auto* event = v->find("event");
    if (!event || !event->is_string() || event->as_string() != name) continue;
    const auto* payload = v->find("payload");
    const auto* text = payload ? payload->find("text") : nullptr;
    std::string got = text && text->is_string() ? text->as_string() : "";
    // With the default empty prefix this holds for any text, so the first event of that name ends
    // the wait even if its payload has none.
    if (got.starts_with(text_prefix)) return got;
  }
  return std::nullopt;
}

// std::stoi stops at the first character that is not a digit, so "ready pid=4321" with the marker
// "pid=" gives 4321. A missing marker gives -1.
int pid_after(const std::string& text, std::string_view marker) {
  auto at = text.find(marker);
  return at == std::string::npos ? -1 : std::stoi(text.substr(at + marker.size()));
}

// Starts the panel and the API, then checks that a confirmed quit leaves neither process behind.
TEST_F(VoiceE2eTest, BindStartQuitWithConfirmationStopsEverything) {
  ASSERT_FALSE(system_python().empty()) << "no Python 3 interpreter";
  fs::path panel = data_ / "resources" / "sonvel" / "panel";
  fs::create_directories(panel);
  fs::copy_file(fixtures / "gptsovits_panel.py", panel / "gptsovits_panel.py");
  fs::copy_file(fixtures / "api_v2.py", panel / "api_v2.py");
  fs::path package = make_package(data_ / "downloads" / "GPT-SoVITS-v2pro-20250604");
  ::setenv("UBO_RESOURCE_DIR", (data_ / "resources").c_str(), 1);

  LauncherProcess proc(UBO_BINARY, {"--pages", "stdio"}, data_);
  // The folder bound is the parent of the package, and the expected root is the package itself, so
  // binding has to find it one level down.
  auto bound = proc.call(
      1, "snv_bind",
      "{\"path\":" + ubo::json::to_compact(ubo::json::Value((data_ / "downloads").string())) + "}");
  ASSERT_TRUE(bound);
  EXPECT_EQ(proc.last_reply,
            "{\"id\":1,\"ok\":true,\"value\":{\"root\":" +
                ubo::json::to_compact(ubo::json::Value(package.string())) +
                ",\"valid\":true,\"panelRunning\":false,\"deployRunning\":false}}");

  ASSERT_TRUE(proc.call(2, "snv_start", "{}"));
  ASSERT_NE(proc.last_reply.find("\"ok\":true"), std::string::npos) << proc.last_reply;
  // The ok reply does not yet mean that the panel is up. The log line does, and it is also where
  // the test gets the process id.
  auto panel_ready = wait_event(proc, "server-log", "[Sonvel] panel ready pid=");
  ASSERT_TRUE(panel_ready);
  int panel_pid = pid_after(*panel_ready, "pid=");

  ASSERT_TRUE(proc.call(3, "snv_get_state", "{}"));
  EXPECT_NE(proc.last_reply.find("\"panelRunning\":true"), std::string::npos) << proc.last_reply;

  ASSERT_TRUE(proc.call(4, "snv_start_api", "{}"));
  ASSERT_NE(proc.last_reply.find("\"ok\":true"), std::string::npos) << proc.last_reply;
  auto api_ready = wait_event(proc, "server-log", "[Sonvel] api ready pid=");
  ASSERT_TRUE(api_ready);
  int api_pid = pid_after(*api_ready, "pid=");

  // Quitting with the tool running does not end the launcher at once: it asks the page first and
  // exits after snv_exit_confirmed.
  proc.send("{\"do\":\"menu\",\"item\":\"quit\"}");
  EXPECT_TRUE(wait_event(proc, "sonvel-exit-confirm"));

  ASSERT_TRUE(proc.call(5, "snv_exit_confirmed", "{}"));
  EXPECT_EQ(proc.last_reply, "{\"id\":5,\"ok\":true,\"value\":null}");
  EXPECT_EQ(proc.wait_exit(), 0);
  // Checked by the ids saved earlier, since the launcher has exited and can no longer be asked.
  EXPECT_TRUE(wait_process_gone(panel_pid));
  EXPECT_TRUE(wait_process_gone(api_pid));
  ::unsetenv("UBO_RESOURCE_DIR");
}

}  // namespace
}  // namespace e2e
