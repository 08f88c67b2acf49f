// The desktop tools through the page bridge of the built launcher: a window of another
// program put in place, listed, captured as JPEG frames and watched in the cinema window.
#include <gtest/gtest.h>

#include "base/base64.h"
#include "e2e/launcher_process.h"
#include "platform/framework/image.h"

namespace e2e {
namespace {

using ubo::json::Value;

class DesktopE2E : public DataDirTest {
 protected:
  DesktopE2E() : DataDirTest("ubo-e2e-desktop-") {}
  void SetUp() override {
    DataDirTest::SetUp();
    ubo_ = std::make_unique<LauncherProcess>(UBO_BINARY, std::vector<std::string>{"--pages", "stdio"}, data_);
  }
  void TearDown() override {
    ubo_.reset();
    DataDirTest::TearDown();
  }
  Value ok(std::optional<Value> reply) {
    EXPECT_TRUE(reply && reply->find("ok") && *reply->find("ok") == Value(true)) << ubo_->last_reply;
    return reply && reply->find("value") ? *reply->find("value") : Value("<no value>");
  }
  Value act(std::int64_t id, const std::string& body) {
    ubo_->send("{\"id\":" + std::to_string(id) + "," + body + "}");
    return ok(ubo_->reply(id));
  }
  std::unique_ptr<LauncherProcess> ubo_;
};

TEST_F(DesktopE2E, AGameWindowIsListedCapturedAndWatchedInTheCinema) {
  Value added = act(1,
                    R"("do":"desktop-window","add":{"title":"Video","pid":4242,"image":"/opt/player/player.exe",)"
                    R"("x":10,"y":20,"width":640,"height":360,"fill":"#3366CC"})");
  ASSERT_TRUE(added.find("handle"));
  const std::string handle = ubo::json::to_compact(*added.find("handle"));
  const std::string source = "window:" + handle;

  Value sources = ok(ubo_->call(2, "screen_capture_list_sources", "{}"));
  ASSERT_TRUE(sources.is_array());
  ASSERT_EQ(sources.as_array().size(), 2u) << ubo_->last_reply;
  EXPECT_EQ(*sources.as_array()[0].find("title"), Value("桌面"));
  EXPECT_EQ(*sources.as_array()[0].find("id"), Value("screen:0,0,1920,1080"));
  const Value& window = sources.as_array()[1];
  EXPECT_EQ(*window.find("id"), Value(source));
  EXPECT_EQ(*window.find("title"), Value("Video"));
  EXPECT_EQ(*window.find("width"), Value(640));
  EXPECT_NE(ubo_->last_reply.find("{\"id\":\"" + source + "\",\"title\":\"Video\",\"kind\":\"window\",\"thumbnail\":\"data:image/jpeg;base64,"),
            std::string::npos);

  EXPECT_EQ(ok(ubo_->call(3, "screen_capture_start", "{\"sourceId\":\"" + source + "\"}")), Value());
  Value frame = ok(ubo_->call(4, "screen_capture_frame", R"({"width":320,"quality":75})"));
  ASSERT_TRUE(frame.is_string());
  ASSERT_TRUE(frame.as_string().starts_with("data:image/jpeg;base64,"));
  auto file = ubo::base::base64_decode(frame.as_string().substr(23));
  ASSERT_TRUE(file);
  auto image = ubo::platform::decode_image(*file);
  ASSERT_TRUE(image) << image.error();
  EXPECT_EQ(image->width, 320u);
  EXPECT_EQ(image->height, 180u);
  EXPECT_NEAR(static_cast<unsigned char>(image->rgba[2]), 0xCC, 6);

  // The game-frame check reads the foreground window's process image.
  act(5, "\"do\":\"foreground\",\"handle\":" + handle);
  Value glance = ok(ubo_->call(6, "game_window_frame", R"({"game":"sims3","width":640,"quality":70})"));
  EXPECT_EQ(ubo_->last_reply,
            R"({"id":6,"ok":true,"value":{"frame":null,"width":0,"height":0,"reason":"not-foreground","sig":""}})");

  EXPECT_EQ(ok(ubo_->call(7, "cinema_open", "{\"screenSource\":false,\"home\":true,\"sourceId\":\"" + source + "\"}")), Value());
  Value windows = act(8, R"("do":"windows")");
  bool cinema_shown = false;
  for (const auto& w : windows.as_array())
    if (*w.find("label") == Value("cinema")) cinema_shown = *w.find("visible") == Value(true) && *w.find("alwaysOnTop") == Value(true);
  EXPECT_TRUE(cinema_shown) << ubo_->last_reply;
  Value desktop = act(9, R"("do":"desktop-windows")");
  ASSERT_FALSE(desktop.as_array().empty());
  // Topmost first: the cinema window.
  EXPECT_EQ(*desktop.as_array()[0].find("window"), Value("cinema"));

  EXPECT_EQ(ok(ubo_->call(10, "cinema_close", "{}")), Value());
  windows = act(11, R"("do":"windows")");
  for (const auto& w : windows.as_array())
    if (*w.find("label") == Value("cinema")) EXPECT_EQ(*w.find("visible"), Value(false));
  EXPECT_EQ(ok(ubo_->call(12, "screen_capture_stop", "{}")), Value());
  EXPECT_EQ(ok(ubo_->call(13, "screen_capture_frame", R"({"width":8,"quality":10})")), Value());

  // The user closes the cinema window: it goes, and the next open builds it again.
  act(14, R"("do":"close","window":"cinema")");
  EXPECT_EQ(ok(ubo_->call(15, "cinema_open", R"({"screenSource":true})")), Value());
  EXPECT_EQ(ok(ubo_->call(16, "cinema_close", "{}")), Value());
  act(17, R"("do":"desktop-window","handle":)" + handle + R"(,"remove":true)");
  ubo_->close_input();
  EXPECT_EQ(ubo_->wait_exit(), 0);
}

TEST_F(DesktopE2E, AToastClickBringsUpThePhoneAtTheNamedApp) {
  // Before the phone window exists a click creates nothing.
  EXPECT_EQ(ok(ubo_->call(1, "phone_notify", R"({"title":"A & B","body":"hi"})")), Value());
  act(2, R"("do":"toast","index":0)");
  Value windows = act(3, R"("do":"windows")");
  for (const auto& w : windows.as_array()) EXPECT_NE(*w.find("label"), Value("phone"));

  EXPECT_EQ(ok(ubo_->call(4, "open_phone", "{}")), Value());
  act(5, R"("do":"close","window":"phone")");  // the phone hides
  EXPECT_EQ(ok(ubo_->call(6, "phone_notify", R"({"title":"Lin","body":"new message","appId":"chat","personaId":"p1"})")),
            Value());
  Value toasts = act(7, R"("do":"toasts")");
  ASSERT_EQ(toasts.as_array().size(), 2u);
  EXPECT_EQ(*toasts.as_array()[0].find("xml"),
            Value("<toast><visual><binding template=\"ToastGeneric\"><text>A &amp; B</text><text>hi</text></binding>"
                  "</visual><audio silent=\"true\"/></toast>"));
  EXPECT_EQ(*toasts.as_array()[1].find("sound"), Value(true));
  ubo_->events.clear();
  ubo_->event_lines.clear();
  act(8, R"("do":"toast","index":1)");
  windows = act(9, R"("do":"windows")");
  bool phone_up = false;
  for (const auto& w : windows.as_array())
    if (*w.find("label") == Value("phone")) phone_up = *w.find("visible") == Value(true) && *w.find("focused") == Value(true);
  EXPECT_TRUE(phone_up) << ubo_->last_reply;
  bool event_seen = false;
  for (const auto& line : ubo_->event_lines)
    if (line == R"({"event":"phone-open-app","target":"phone","payload":{"appId":"chat","personaId":"p1","target":null}})")
      event_seen = true;
  EXPECT_TRUE(event_seen);
  ubo_->close_input();
  EXPECT_EQ(ubo_->wait_exit(), 0);
}

}  // namespace
}  // namespace e2e
