// The desktop tools through the page bridge of the built launcher: a window of another
// program put in place, listed, captured as JPEG frames and watched in the cinema window.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

#include "base/base64.h"
#include "e2e/launcher_process.h"
#include "platform/framework/image.h"

namespace e2e {
namespace {

using ubo::json::Value;

// Plays both sides of the desktop features: page commands go through `call`, while `act` sends
// "do" steps that stand for the desktop and its user, such as adding a window, bringing one to the
// front, clicking a toast or closing a window. `ok` unwraps a successful reply of either kind.
// Each test sets up its desktop first, keeps the returned window handles for later requests, and
// then compares replies, window lists and events with what the steps should have caused. All of
// them finish by closing the launcher's input and expecting exit code 0.
class DesktopE2E : public LauncherTest {
 protected:
  DesktopE2E() : LauncherTest("ubo-e2e-desktop-", UBO_BINARY) {}
  // A bad reply is recorded as a failure but does not stop the test; the marker string returned
  // then differs from the null or the object a caller expects.
  Value ok(std::optional<Value> reply) {
    EXPECT_TRUE(reply && reply->find("ok") && *reply->find("ok") == Value(true))
        << ubo_->last_reply;
    return reply && reply->find("value") ? *reply->find("value") : Value("<no value>");
  }
  // `body` is the inside of a JSON object without its braces: `act(8, "\"do\":\"windows\"")` sends
  // `{"id":8,"do":"windows"}`.
  Value act(std::int64_t id, const std::string& body) {
    ubo_->send("{\"id\":" + std::to_string(id) + "," + body + "}");
    return ok(ubo_->reply(id));
  }
};

TEST_F(DesktopE2E, AGameWindowIsListedCapturedAndWatchedInTheCinema) {
  Value added = act(
      1,
      R"("do":"desktop-window","add":{"title":"Video","pid":4242,"image":"/opt/player/player.exe",)"
      R"("x":10,"y":20,"width":640,"height":360,"fill":"#3366CC"})");
  ASSERT_TRUE(added.find("handle"));
  // The handle is kept as JSON text so that it can be spliced into later requests and into the
  // source id alike.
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
  // Looks at the raw line, which shows the order of the keys and the start of the thumbnail; it
  // must come before the next request replaces `last_reply`.
  EXPECT_NE(
      ubo_->last_reply.find(
          "{\"id\":\"" + source +
          "\",\"title\":\"Video\",\"kind\":\"window\",\"thumbnail\":\"data:image/jpeg;base64,"),
      std::string::npos);

  EXPECT_EQ(ok(ubo_->call(3, "screen_capture_start", "{\"sourceId\":\"" + source + "\"}")),
            Value());
  // Only a width is asked for. The height follows the window's proportions: 360 * 320 / 640 = 180.
  Value frame = ok(ubo_->call(4, "screen_capture_frame", R"({"width":320,"quality":75})"));
  ASSERT_TRUE(frame.is_string());
  ASSERT_TRUE(frame.as_string().starts_with("data:image/jpeg;base64,"));
  // 23 is the length of the prefix `data:image/jpeg;base64,` checked just above.
  auto file = ubo::base::base64_decode(frame.as_string().substr(23));
  ASSERT_TRUE(file);
  auto image = ubo::platform::decode_image(*file);
  ASSERT_TRUE(image) << image.error();
  EXPECT_EQ(image->width, 320u);
  EXPECT_EQ(image->height, 180u);
  // The third byte is the blue of the first pixel, 0xCC in the fill #3366CC. JPEG is lossy, so 198
  // to 210 passes; the cast keeps a signed `char` from reading 0xCC as -52.
  EXPECT_NEAR(static_cast<unsigned char>(image->rgba[2]), 0xCC, 6);

  // The game-frame check reads the foreground window's process image.
  act(5, "\"do\":\"foreground\",\"handle\":" + handle);
  // The window in front belongs to player.exe, not to the game asked for, so the command succeeds
  // with a null frame and a reason.
  Value glance =
      ok(ubo_->call(6, "game_window_frame", R"({"game":"sims3","width":640,"quality":70})"));
  EXPECT_EQ(
      ubo_->last_reply,
      R"({"id":6,"ok":true,"value":{"frame":null,"width":0,"height":0,"reason":"not-foreground","sig":""}})");

  EXPECT_EQ(
      ok(ubo_->call(7, "cinema_open",
                    "{\"screenSource\":false,\"home\":true,\"sourceId\":\"" + source + "\"}")),
      Value());
  Value windows = act(8, R"("do":"windows")");
  // Starts false, so a cinema window missing from the list fails the test as a hidden one does.
  bool cinema_shown = false;
  for (const auto& w : windows.as_array())
    if (*w.find("label") == Value("cinema"))
      cinema_shown = *w.find("visible") == Value(true) && *w.find("alwaysOnTop") == Value(true);
  EXPECT_TRUE(cinema_shown) << ubo_->last_reply;
  Value desktop = act(9, R"("do":"desktop-windows")");
  ASSERT_FALSE(desktop.as_array().empty());
  // Topmost first: the cinema window.
  EXPECT_EQ(*desktop.as_array()[0].find("window"), Value("cinema"));

  EXPECT_EQ(ok(ubo_->call(10, "cinema_close", "{}")), Value());
  windows = act(11, R"("do":"windows")");
  for (const auto& w : windows.as_array()) {
    if (*w.find("label") == Value("cinema")) {
      EXPECT_EQ(*w.find("visible"), Value(false));
    }
  }
  EXPECT_EQ(ok(ubo_->call(12, "screen_capture_stop", "{}")), Value());
  // Without a running capture the frame is null, not an error.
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
  EXPECT_EQ(
      ok(ubo_->call(6, "phone_notify",
                    R"({"title":"Lin","body":"new message","appId":"chat","personaId":"p1"})")),
      Value());
  Value toasts = act(7, R"("do":"toasts")");
  ASSERT_EQ(toasts.as_array().size(), 2u);
  // The `&` of the title must arrive as `&amp;`, since the text is placed inside XML.
  EXPECT_EQ(*toasts.as_array()[0].find("xml"),
            Value("<toast><visual><binding template=\"ToastGeneric\"><text>A &amp; "
                  "B</text><text>hi</text></binding>"
                  "</visual><audio silent=\"true\"/></toast>"));
  EXPECT_EQ(*toasts.as_array()[1].find("sound"), Value(true));
  // Cleared before the click, so that a matching event line found below can only have arrived
  // after this point.
  ubo_->events.clear();
  ubo_->event_lines.clear();
  act(8, R"("do":"toast","index":1)");
  windows = act(9, R"("do":"windows")");
  bool phone_up = false;
  for (const auto& w : windows.as_array())
    if (*w.find("label") == Value("phone"))
      phone_up = *w.find("visible") == Value(true) && *w.find("focused") == Value(true);
  EXPECT_TRUE(phone_up) << ubo_->last_reply;
  // The whole line is compared: `appId` and `personaId` come from the second notification, and
  // `target` is null because that notification gave none.
  bool event_seen = false;
  for (const auto& line : ubo_->event_lines)
    if (line ==
        R"({"event":"phone-open-app","target":"phone","payload":{"appId":"chat","personaId":"p1","target":null}})")
      event_seen = true;
  EXPECT_TRUE(event_seen);
  ubo_->close_input();
  EXPECT_EQ(ubo_->wait_exit(), 0);
}

TEST_F(DesktopE2E, TheTypingBarFollowsTheSims3BoxAndTellsItsPage) {
  Value game = act(
      1,
      R"("do":"desktop-window","add":{"title":"The Sims 3","pid":3300,)"
      R"("image":"C:\\Program Files\\EA\\The Sims 3\\Game\\Bin\\TS3W.exe",)"
      R"("x":92,"y":20,"width":1616,"height":938,"client":{"x":100,"y":50,"width":1600,"height":900}})");
  const std::string game_handle = ubo::json::to_compact(*game.find("handle"));
  Value notes = act(
      2, R"("do":"desktop-window","add":{"title":"Notes","pid":4400,"image":"/usr/bin/notes"})");
  const std::string notes_handle = ubo::json::to_compact(*notes.find("handle"));
  // Notes was added after the game, so the game is put in front explicitly before the bar is
  // tested.
  act(3, "\"do\":\"foreground\",\"handle\":" + game_handle);
  EXPECT_EQ(ok(ubo_->call(4, "sims3_typing_shown", "{}")), Value(false));
  // Goes through `call` without `ok`, because a refusal is expected: the rectangle has a width of
  // 0.
  ASSERT_TRUE(ubo_->call(5, "sims3_typing_rect",
                         R"({"rect":{"x":765,"y":0,"w":0,"h":44,"uiW":1920,"uiH":1080}})"));
  EXPECT_EQ(
      ubo_->last_reply,
      R"({"id":5,"ok":false,"error":"unusable rect BoxRect { x: 765.0, y: 0.0, w: 0.0, h: 44.0, ui_w: 1920.0, ui_h: 1080.0 }"})");

  const std::string shown =
      R"({"event":"typing-bar-shown","target":"sims3-typing","payload":true})";
  const std::string hidden =
      R"({"event":"typing-bar-shown","target":"sims3-typing","payload":false})";
  const std::string box = R"({"rect":{"x":765,"y":1000,"w":390,"h":44,"uiW":1920,"uiH":1080}})";
  EXPECT_EQ(ok(ubo_->call(6, "sims3_typing_rect", box)), Value());
  // The reply to the rectangle does not say that the bar is up, so the event is awaited before the
  // state is asked for.
  ASSERT_TRUE(ubo_->await_event(shown));
  EXPECT_EQ(ok(ubo_->call(7, "sims3_typing_shown", "{}")), Value(true));
  Value windows = act(8, R"("do":"windows")");
  bool placed = false;
  // The box is scaled from the 1920x1080 interface to the 1600x900 client area, a factor of 5/6,
  // and offset by the client's corner, not the outer frame's: x = 100 + 637.5, rounded to 738; y =
  // 50 + 833.3, to 883; width 325; height 36.7, to 37. The bar must also be unfocused, leaving the
  // keyboard with the game.
  for (const auto& w : windows.as_array())
    if (*w.find("label") == Value("sims3-typing"))
      placed = *w.find("visible") == Value(true) && *w.find("alwaysOnTop") == Value(true) &&
               *w.find("focused") == Value(false) && *w.find("x") == Value(738) &&
               *w.find("y") == Value(883) && *w.find("width") == Value(325) &&
               *w.find("height") == Value(37);
  EXPECT_TRUE(placed) << ubo_->last_reply;

  // Another program in front hides the bar; typing done gives the keyboard back to the game,
  // and the bar comes back over it.
  act(9, "\"do\":\"foreground\",\"handle\":" + notes_handle);
  ASSERT_TRUE(ubo_->await_event(hidden));
  EXPECT_EQ(ok(ubo_->call(10, "sims3_typing_done", "{}")), Value());
  ASSERT_TRUE(ubo_->await_event(shown));
  Value desktop = act(11, R"("do":"desktop-windows")");
  ASSERT_GE(desktop.as_array().size(), 2u);
  EXPECT_EQ(*desktop.as_array()[0].find("window"), Value("sims3-typing"));  // the topmost band
  // The game directly under the bar shows that it was raised above Notes again.
  EXPECT_EQ(ubo::json::to_compact(*desktop.as_array()[1].find("handle")), game_handle);

  // No rectangle hides it; the next one shows it again, and the launcher exits with the
  // watcher running.
  EXPECT_EQ(ok(ubo_->call(12, "sims3_typing_rect", R"({"rect":null})")), Value());
  ASSERT_TRUE(ubo_->await_event(hidden));
  // The same box as an array, in the order x, y, w, h, uiW, uiH, is accepted as well.
  EXPECT_EQ(ok(ubo_->call(13, "sims3_typing_rect", R"({"rect":[765,1000,390,44,1920,1080]})")),
            Value());
  ASSERT_TRUE(ubo_->await_event(shown));
  ubo_->close_input();
  EXPECT_EQ(ubo_->wait_exit(), 0);
  // Read only after the launcher has exited, so no more lines can be added by it.
  std::ifstream in(data_ / "com.ubo.launcher" / "logs" / "launcher.log", std::ios::binary);
  std::string log((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_NE(log.find("[typing] bar window created\n"), std::string::npos) << log;
  EXPECT_NE(log.find("[typing] bar shown at 738,883 325x37\n"), std::string::npos) << log;
  // Searches again from just past the first match: the bar was shown three times at the same
  // place, but the log may hold only one such line.
  EXPECT_EQ(log.find("bar shown at", log.find("bar shown at") + 1), std::string::npos) << log;
}

}  // namespace
}  // namespace e2e
