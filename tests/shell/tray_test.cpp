/*
 * Checks what the tray shows and what its clicks and menu entries do to the main window and the
 * run loop. The fixture starts with main hidden and minimised, so a handler that brings it forward
 * has to change all three flags of a Look. Most tests call the handlers directly; one goes through
 * the tray itself to show that create_tray connects them. Exits are observed through run_queue,
 * which puts its own exit request with code 7 behind the queued work, so any other code comes from
 * the handler under test.
 */
#include "shell/tray.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

#include "platform/net/local_socket.h"
#include "shell/close_behavior.h"
#include "shell/main_window.h"
#include "stores/store_fixture.h"

namespace ubo::shell {
namespace {

using platform::TrayClick;
using platform::TrayMenuItem;
using ubo::testing::LocalSocket;

// The three window flags that tell "brought forward" from "left alone". Comparing them together
// catches a window that is shown but still minimised, or restored without focus.
struct Look {
  bool visible, minimized, focused;
  bool operator==(const Look&) const = default;
};

void PrintTo(const Look& l, std::ostream* os) {
  *os << (l.visible ? "visible" : "hidden") << (l.minimized ? ", minimized" : "")
      << (l.focused ? ", focused" : "");
}

constexpr Look away{false, true, false};    // hidden and minimised
constexpr Look forward{true, false, true};  // shown, restored and focused

class TrayTest : public stores::testing::StoreTest {
 protected:
  // A main window that is hidden and minimised.
  void SetUp() override {
    StoreTest::SetUp();
    platform::WindowSpec spec;
    spec.label = "main";
    auto w = app().build_window(spec);
    ASSERT_TRUE(w) << w.error();
    main_ = *w;
    // Hidden and minimised are separate states, so both are set; showing the window alone would
    // then leave it minimised and fail the comparison with forward.
    ASSERT_TRUE(main_->hide());
    ASSERT_TRUE(main_->minimize());
  }
  Look main_look() const {
    auto s = main_->state();
    return {s.visible, s.minimized, s.focused};
  }
  // Runs the queued work; the code of the first exit request, 7 when nothing asked.
  int run_queue() {
    // Posted last, so a request the handler made earlier comes first and decides the code.
    // Quitting gives 0 that way, while 7 means that the loop would have gone on.
    app().post([this] { app().request_exit(7); });
    return app().run();
  }
  std::shared_ptr<platform::Window> main_;
};

TEST_F(TrayTest, CreateTrayBuildsTheIconTooltipAndMenu) {
  // Two pixels with different alpha values, 8 bytes in all, so a lost or reordered channel would
  // show in the comparison.
  static constexpr std::uint8_t pixels[] = {1, 2, 3, 255, 4, 5, 6, 128};
  TrayOptions options;
  options.icon = {2, 1, pixels};
  ASSERT_TRUE(create_tray(app(), options));
  auto& tray = app().tray();
  EXPECT_EQ(tray.tooltip(), "UBO");
  EXPECT_EQ(tray.menu(), (std::vector<TrayMenuItem>{
                             {"show", "显示窗口", true, false},
                             {"", "", true, true},
                             {"reset_close", "关闭时询问", true, false},
                             {"quit", "退出 UBO", true, false},
                         }));
  auto icon = tray.icon();
  EXPECT_EQ(icon.width, 2u);
  EXPECT_EQ(icon.height, 1u);
  EXPECT_EQ(icon.rgba, std::vector<std::uint8_t>(std::begin(pixels), std::end(pixels)));
  EXPECT_TRUE(tray.menu_on_left_click());
  // The separator is no entry that can be chosen.
  EXPECT_FALSE(tray.choose(app(), ""));
}

TEST_F(TrayTest, ASecondTrayFailsWithTheFrameworksErrorAndKeepsTheFirst) {
  ASSERT_TRUE(create_tray(app()));
  // Both the returned error and the tray's state matter: the menu still having its four entries
  // shows that the failed call did not clear the first tray.
  auto again = create_tray(app());
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error(), "a tray icon with id `main` already exists");
  EXPECT_EQ(app().tray().menu().size(), 4u);
}

// One mouse event and the expected look. Main starts in the away state, so away means that the
// event was ignored.
struct IconCase {
  const char* name;
  TrayClick click;
  Look after;
};

// Names the case in test names and messages.
void PrintTo(const IconCase& c, std::ostream* os) { *os << c.name; }

class TrayIconTest : public TrayTest, public ::testing::WithParamInterface<IconCase> {};

// Reacting to the release alone makes one click act once, as a click sends both "down" and "up".
// The double-click row also has "left" and "up", so the handler has to look at the third field
// too.
TEST_P(TrayIconTest, OnlyReleasingTheLeftButtonBringsMainForward) {
  on_tray_icon_event(app(), GetParam().click);
  EXPECT_EQ(main_look(), GetParam().after);
}

INSTANTIATE_TEST_SUITE_P(Tray, TrayIconTest,
                         ::testing::Values(IconCase{"LeftUp", {"left", "up", false}, forward},
                                           IconCase{"LeftDown", {"left", "down", false}, away},
                                           IconCase{"RightUp", {"right", "up", false}, away},
                                           IconCase{"RightDown", {"right", "down", false}, away},
                                           IconCase{"MiddleUp", {"middle", "up", false}, away},
                                           IconCase{"LeftDoubleClick", {"left", "up", true}, away}),
                         [](const auto& info) { return std::string(info.param.name); });

// One menu choice, together with whether something answers on the voice panel's port, as that
// decides what "quit" does.
struct MenuCase {
  const char* name;
  const char* id;
  LocalSocket::Mode panel;
  int exit_code;  // 7: the launcher keeps running
  Look after;
  std::vector<stores::testing::SentEvent> events;
};

// Names the case in test names and messages.
void PrintTo(const MenuCase& c, std::ostream* os) { *os << c.name; }

class TrayMenuTest : public TrayTest, public ::testing::WithParamInterface<MenuCase> {};

// Events are taken before the loop runs, so they must have been sent by the handler itself. The
// window is checked last, once queued work has had its turn.
TEST_P(TrayMenuTest, Entries) {
  const auto& c = GetParam();
  LocalSocket panel(c.panel);
  on_tray_menu_event(app(), c.id, panel.port());
  EXPECT_EQ(take_events(), c.events);
  EXPECT_EQ(run_queue(), c.exit_code);
  EXPECT_EQ(main_look(), c.after);
}

// With a panel answering, "quit" does not exit: it brings main forward and sends the confirm
// event, so the code stays 7. With nothing answering it exits with 0 and leaves the window alone.
// "Show" with a capital is no known id and does nothing, even with the panel listening.
INSTANTIATE_TEST_SUITE_P(
    Tray, TrayMenuTest,
    ::testing::Values(
        MenuCase{"Show", "show", LocalSocket::Mode::bound_only, 7, forward, {}},
        MenuCase{"QuitWhileTheVoicePanelAnswers",
                 "quit",
                 LocalSocket::Mode::listening,
                 7,
                 forward,
                 {{"*", "sonvel-exit-confirm", "null"}}},
        MenuCase{"QuitWithNothingOnThePort", "quit", LocalSocket::Mode::bound_only, 0, away, {}},
        MenuCase{"UnknownEntry", "Show", LocalSocket::Mode::listening, 7, away, {}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(TrayTest, ResetCloseAfterMinimizeAsksAgain) {
  // Starts from a stored choice other than "ask", so the reset has something to change. The file
  // and the getter are both checked, so neither can keep the old value unnoticed.
  set_close_behavior(app(), "minimize");
  ASSERT_EQ(get_close_behavior(app()), "minimize");
  on_tray_menu_event(app(), "reset_close");
  EXPECT_EQ(read("close_behavior.txt"), "ask");
  EXPECT_EQ(get_close_behavior(app()), "ask");
}

TEST_F(TrayTest, TheDesktopsClicksAndChoicesReachTheHandlers) {
  // Holds a port on which nothing answers, so "quit" exits without asking. The port reaches the
  // menu handler through the tray options, which this test covers along with the click.
  LocalSocket panel(LocalSocket::Mode::bound_only);
  TrayOptions options;
  options.voice_panel_port = panel.port();
  ASSERT_TRUE(create_tray(app(), options));
  ASSERT_TRUE(app().tray().click(app(), {"left", "up", false}));
  ASSERT_TRUE(app().tray().choose(app(), "quit"));
  // 0 proves that the menu choice arrived, and the forward look that the click did, since quitting
  // alone leaves the window away.
  EXPECT_EQ(run_queue(), 0);
  EXPECT_EQ(main_look(), forward);
}

TEST_F(TrayTest, ASecondLaunchBringsMainForward) {
  app().set_second_instance_handler(on_second_instance);
  // The arguments and folder of the second launch have no influence: even with "--minimized" the
  // window comes forward, and the first launcher keeps running.
  app().second_instance({{"--minimized", "extra"}, "/elsewhere"});
  EXPECT_EQ(run_queue(), 7);
  EXPECT_EQ(main_look(), forward);
}

}  // namespace
}  // namespace ubo::shell
