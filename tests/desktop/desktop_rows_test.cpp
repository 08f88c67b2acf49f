/*
 * Calls the desktop commands the way a page does, by name with JSON arguments, and compares the
 * answer text, which starts with "ok:" or "error:". One test fixes how each row runs and which
 * parameters it takes; the other plays a list of calls in order on one application. Capture,
 * cinema and typing state therefore carry over from one call to the next, and set-up and teardown
 * reset what lives outside the application.
 */
#include "commands/desktop_rows.h"

#include <gtest/gtest.h>

#include "commands/page_call.h"
#include "commands/program_table.h"
#include "commands/row_shapes.h"
#include "desktop/desktop_fixture.h"
#include "desktop/ime_guard.h"
#include "desktop/notify.h"
#include "desktop/screen_capture_state.h"
#include "desktop/typing_bar.h"

namespace ubo::desktop {
namespace {

class DesktopRowsTest : public testing::DesktopTest {
 protected:
  void SetUp() override {
    // These four keep their state outside the application, so a new application per test does not
    // clear it.
    reset_cinema_for_testing();
    reset_ime_guard_for_testing();
    reset_notify_for_testing();
    reset_typing_bar_for_testing();
    // The capture rows take a state parameter that the page does not send. It has to be registered
    // with the application before any of them is called.
    ASSERT_TRUE(app_.manage(std::make_unique<ScreenCaptureState>()));
  }
  void TearDown() override {
    // A session opened here ends, and its tracker with it, before the application goes.
    cinema_close(app_, CinemaSteps{});
    // Default steps start real tracker threads when a row opens the cinema, so the wait is needed
    // even though no test here looks at the tracker. If it times out, the resets below are
    // skipped.
    ASSERT_TRUE(wait_for_cinema_trackers_for_testing(0, std::chrono::seconds(5)));
    reset_cinema_for_testing();
    reset_typing_bar_for_testing();  // the watcher ends before the application goes
  }
  // Gives back the whole answer as one string, a success as "ok:" and JSON, a failure as "error:"
  // and its message.
  std::string call(const std::string& name, const std::string& args_json) {
    return commands::testing::call_as_page(table_, app_, name, args_json);
  }
  // Built from the program's own rows rather than a list made for the test, so a row that is
  // missing or registered differently shows up here.
  commands::CommandTable table_ = commands::build_command_table(commands::program_rows());
};

TEST_F(DesktopRowsTest, RowsRunWhereTheyShouldWithTheirArguments) {
  using commands::Exec;
  using Kind = commands::ParamInfo::Kind;
  // An app or state parameter is supplied by the program; arg and opt come from the page's JSON
  // under the name given, and an opt may be absent or null. The names are part of what pages rely
  // on: renaming "sourceId" would break its callers even if the code still compiled.
  commands::testing::expect_row_shapes(
      table_,
      {
          {"screen_capture_list_sources", Exec::sync, {{Kind::app, "app"}}},
          {"screen_capture_start", Exec::sync, {{Kind::arg, "sourceId"}, {Kind::state, "state"}}},
          {"screen_capture_frame",
           Exec::sync,
           {{Kind::app, "app"},
            {Kind::arg, "width"},
            {Kind::arg, "quality"},
            {Kind::state, "state"}}},
          {"screen_capture_stop", Exec::sync, {{Kind::state, "state"}}},
          {"game_window_frame",
           Exec::task,
           {{Kind::app, "app"}, {Kind::arg, "game"}, {Kind::arg, "width"}, {Kind::arg, "quality"}}},
          {"cinema_open",
           Exec::task,
           {{Kind::app, "app"},
            {Kind::arg, "screenSource"},
            {Kind::opt, "home"},
            {Kind::opt, "sourceId"}}},
          {"cinema_close", Exec::sync, {{Kind::app, "app"}}},
          {"game_ime_state", Exec::sync, {{Kind::app, "app"}, {Kind::arg, "state"}}},
          {"game_ime_snapshot", Exec::task, {}},
          {"phone_notify",
           Exec::sync,
           {{Kind::app, "app"},
            {Kind::arg, "title"},
            {Kind::arg, "body"},
            {Kind::opt, "personaId"},
            {Kind::opt, "appId"},
            {Kind::opt, "target"}}},
          {"cinema_show_base", Exec::sync, {{Kind::app, "app"}}},
          {"cinema_focus_back", Exec::sync, {{Kind::app, "app"}}},
          {"sims3_typing_rect", Exec::task, {{Kind::app, "app"}, {Kind::opt, "rect"}}},
          {"sims3_typing_done", Exec::sync, {}},
          {"sims3_typing_shown", Exec::sync, {}},
      });
}

TEST_F(DesktopRowsTest, AnswersThroughTheTable) {
  struct Case {
    const char* name;
    const char* args;
    std::string answer;  // whole, or its start when it ends in "*"
  };
  // The order matters. A frame is null before a start and again after the stop, and the failed
  // starts in between begin no capture. Quality 255 is accepted and 256 rejected, the limits of an
  // unsigned byte; width -1 is rejected too, while 0 gives an empty string. A rect may be an
  // object or an array of six numbers: a width of 0 or a uiH of -1 is unusable, but a negative x
  // and y pass.
  const Case cases[] = {
      {"screen_capture_frame", R"({"width":8,"quality":10})", "ok:null"},
      {"screen_capture_start", R"({"sourceId":"tab:1"})", "error:Unknown source id: tab:1"},
      {"screen_capture_start", R"({"sourceId":"window:abc"})", "error:Invalid window handle"},
      {"screen_capture_start", R"({"sourceId":"screen:0,0,1"})", "error:Invalid screen id"},
      {"screen_capture_start", R"({"sourceId":"screen:0,0,1920,1080"})", "ok:null"},
      {"screen_capture_frame", R"({"width":8,"quality":256})", "error:*"},
      {"screen_capture_frame", R"({"width":-1,"quality":10})", "error:*"},
      {"screen_capture_frame", R"({"width":8,"quality":255})", "ok:\"data:image/jpeg;base64,*"},
      {"screen_capture_frame", R"({"width":0,"quality":75})", "ok:\"\""},
      {"screen_capture_stop", "{}", "ok:null"},
      {"screen_capture_frame", R"({"width":8,"quality":10})", "ok:null"},
      {"game_window_frame", R"({"game":"bg3","width":640,"quality":70})",
       R"(ok:{"frame":null,"width":0,"height":0,"reason":"error","sig":""})"},
      {"game_window_frame", R"({"game":"sims3","width":3.0,"quality":70})", "error:*"},
      {"cinema_open", R"({"screenSource":"yes"})", "error:*"},
      {"cinema_open", R"({})", "error:*"},
      {"cinema_open", R"({"screenSource":false})", "ok:null"},
      {"cinema_close", "{}", "ok:null"},
      {"cinema_open", R"({"screenSource":true,"home":null,"sourceId":null})", "ok:null"},
      {"cinema_show_base", "{}", "ok:null"},
      {"cinema_focus_back", "{}", "ok:null"},
      {"cinema_close", "{}", "ok:null"},
      {"game_ime_snapshot", "{}",
       R"(ok:{"want":"none","holding":false,"gameSeen":false,"switches":0,"lastSwitchMs":null,"lastOpen":0,"lastConv":0,"noImeWindow":0,"unanswered":0})"},
      {"game_ime_state", R"({"state":"Play"})", "ok:null"},
      {"game_ime_state", R"({})", "error:*"},
      {"phone_notify", R"({"title":"t"})", "error:*"},
      {"phone_notify", R"({"title":"t","body":"b","appId":null})", "ok:null"},
      {"sims3_typing_shown", "{}", "ok:false"},
      {"sims3_typing_done", "{}", "ok:null"},
      {"sims3_typing_rect", "{}", "ok:null"},
      {"sims3_typing_rect", R"({"rect":null})", "ok:null"},
      {"sims3_typing_rect", R"({"rect":{"x":765,"y":1000,"w":0,"h":44,"uiW":1920,"uiH":1080}})",
       "error:unusable rect BoxRect { x: 765.0, y: 1000.0, w: 0.0, h: 44.0, ui_w: 1920.0, ui_h: "
       "1080.0 }"},
      {"sims3_typing_rect", R"({"rect":[765,1000,390,44,1920,-1]})",
       "error:unusable rect BoxRect { x: 765.0, y: 1000.0, w: 390.0, h: 44.0, ui_w: 1920.0, ui_h: "
       "-1.0 }"},
      {"sims3_typing_rect", R"({"rect":[765,1000,390,44,1920]})", "error:*"},
      {"sims3_typing_rect", R"({"rect":"box"})", "error:*"},
      {"sims3_typing_rect", R"({"rect":[-765,-1000,390,44,1920,1080]})", "ok:null"},
  };
  // Every case uses the same table and application, so adding or moving one can change the answers
  // after it.
  for (const auto& c : cases) {
    std::string got = call(c.name, c.args);
    std::string want = c.answer;
    // The star is cut off and the rest must match the start: "error:*" accepts any failure,
    // whatever its message. It is used where the message or the image data is not fixed here.
    if (want.ends_with("*"))
      EXPECT_TRUE(got.starts_with(want.substr(0, want.size() - 1)))
          << c.name << " " << c.args << ": " << got;
    else
      EXPECT_EQ(got, want) << c.name << " " << c.args;
  }
  // The reader's own message ends the argument's rejection; the array form built the bar.
  EXPECT_TRUE(call("sims3_typing_rect", R"({"rect":[765,1000,390,44,1920,1080,7]})")
                  .ends_with("invalid length 7, expected fewer elements in array"));
  // The last row of the list is the only one with a usable rect, so it is the call that created
  // this window. The rejected seven-number rect that followed did not remove it.
  EXPECT_TRUE(app_.window("sims3-typing"));
  // Without "home" the session is not from home.
  EXPECT_FALSE(cinema_snapshot().session_active);
}

}  // namespace
}  // namespace ubo::desktop
