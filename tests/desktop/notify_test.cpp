/*
 * Covers phone notifications from the text to the click. A title and body are escaped into toast
 * XML, an app id is chosen once from the program's folder, the toast is shown, and a separate
 * sound plays unless a setting or quiet hours forbid it. A click on a kept toast shows the phone
 * window and sends it an event naming the app to open. The chosen id, the kept toasts and the
 * lines logged once live in process-wide state, so the fixtures reset it around each test.
 */
#include "desktop/notify.h"

#include <gtest/gtest.h>

#include <fstream>

#include "base/scoped_env.h"
#include "base/temp_folder.h"
#include "desktop/desktop_fixture.h"
#include "platform/registry/registry.h"

namespace ubo::desktop {
namespace {

using Lines = std::vector<std::string>;

// Ampersands, angle brackets and double quotes become entities, while the apostrophe stays as it
// is. Control characters are dropped except tab and line feed, so "l1\r\nl2" loses only its
// carriage return. The sample with a zero byte is built with an explicit length of 5, as a plain
// literal would end at that byte.
TEST(XmlEscape, TheFiveRulesAndTheDocument) {
  const std::pair<std::string, std::string> cases[] = {
      {"a&b", "a&amp;b"},
      {"\"q\"", "&quot;q&quot;"},
      {"<x>", "&lt;x&gt;"},
      {"it's", "it's"},
      {"l1\r\nl2", "l1\nl2"},
      {"tab\there", "tab\there"},
      {std::string("n\0ul\x1f", 5), "nul"},
      {"中文 ok", "中文 ok"},
      {"", ""},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(xml_escape(in), out) << in;
  // The toast is marked silent because the sound is played separately, under its own rules;
  // otherwise both could be heard.
  EXPECT_EQ(
      toast_xml("A & <B>", "say \"hi\""),
      "<toast><visual><binding template=\"ToastGeneric\"><text>A &amp; &lt;B&gt;</text><text>say "
      "&quot;hi&quot;</text></binding></visual><audio silent=\"true\"/></toast>");
  // Empty texts still produce their two elements, so title and body keep their places.
  EXPECT_EQ(toast_xml("", ""),
            "<toast><visual><binding "
            "template=\"ToastGeneric\"><text></text><text></text></binding></visual>"
            "<audio silent=\"true\"/></toast>");
}

// The header has to agree with the size: the RIFF field 0xA6E8 is 42728, the total less 8, and the
// data field 0xA6C4 is 42692, the total less the 44 header bytes. The format is stereo, 16 bits at
// 44100 Hz, so a frame takes 4 bytes and a second 176400.
TEST(NotificationWave, HeaderBytesAndSize) {
  const std::string& w = notification_wave();
  ASSERT_EQ(w.size(), 42736u);
  const unsigned char header[44] = {'R', 'I', 'F',  'F',  0xE8, 0xA6, 0x00, 0x00, 'W',  'A', 'V',
                                    'E', 'f', 'm',  't',  ' ',  16,   0,    0,    0,    1,   0,
                                    2,   0,   0x44, 0xAC, 0,    0,    0x10, 0xB1, 0x02, 0,   4,
                                    0,   16,  0,    'd',  'a',  't',  'a',  0xC4, 0xA6, 0,   0};
  // The length is passed explicitly because the header contains zero bytes.
  EXPECT_EQ(w.substr(0, 44), std::string(reinterpret_cast<const char*>(header), 44));
}

// The last two folder names decide, whole and in order, with either kind of slash and an optional
// trailing one. "mytarget" and "releases" show that a partial name is not enough, and
// "release/bin" that the pair must come last.
TEST(DevelopmentFolder, EndsInTargetDebugOrRelease) {
  const std::pair<const char*, bool> cases[] = {
      {"/src/ubo/target/release", true},
      {"/src/ubo/target/debug", true},
      {"C:\\ubo\\target\\release", true},
      {"/src/ubo/target/release/", true},
      {"/opt/ubo/release", false},
      {"/src/target/releases", false},
      {"/src/mytarget/release", false},
      {"/src/target/release/bin", false},
      {"", false},
  };
  for (const auto& [dir, dev] : cases) EXPECT_EQ(is_development_folder(dir), dev) << dir;
}

// Replaces the outward steps with recorders: log lines, phone windows shown and events sent can
// each be compared as lists.
class NotifyTest : public testing::DesktopTest {
 protected:
  void SetUp() override {
    reset_notify_for_testing();
    steps_.log = log_.writer();
    // The folder is read from exe_dir_ at the time of the call, so a test can change it after
    // SetUp. The default is no development folder and leads to the id com.ubo.launcher.
    steps_.executable_dir = [this]() -> std::optional<std::filesystem::path> { return exe_dir_; };
    // Besides noting the label it really shows the window, so a test can check the visible state
    // afterwards.
    steps_.show_phone = [this](platform::Window& w) {
      shown_.push_back(w.label());
      (void)w.show();
    };
    app_.set_event_sink(
        [this](std::string_view target, std::string_view event, std::string_view payload) {
          events_.push_back(fmt::format("{} {} {}", target, event, payload));
        });
  }
  void TearDown() override { reset_notify_for_testing(); }

  NotifySteps steps_;
  testing::LogLines log_;
  std::optional<std::filesystem::path> exe_dir_ = std::filesystem::path("/opt/ubo");
  Lines shown_, events_;
};

// The values given with a toast are kept until its click. A missing app id becomes "chat", while a
// missing persona or target is sent as null. The target travels as a string and not as nested
// JSON, which is why its quotes arrive escaped.
TEST_F(NotifyTest, ClickBringsUpThePhoneAndNamesTheApp) {
  platform::WindowSpec phone;
  phone.label = "phone";
  phone.visible = false;
  ASSERT_TRUE(app_.build_window(phone));
  ASSERT_TRUE(phone_notify(app_, "Lin", "hello", std::nullopt, std::nullopt, std::nullopt, steps_));
  ASSERT_TRUE(phone_notify(app_, "Lin", "map", std::string("p1"), std::string("maps"),
                           std::string("{\"x\":1}"), steps_));
  auto shown = desktop().toasts();
  ASSERT_EQ(shown.size(), 2u);
  EXPECT_EQ(shown[0].app_id, "com.ubo.launcher");
  EXPECT_EQ(shown[0].xml, toast_xml("Lin", "hello"));
  // Two toasts were shown, but the app id is logged with the first one only.
  EXPECT_EQ(log_.take(), (Lines{"notify: first toast, app id com.ubo.launcher"}));
  ASSERT_TRUE(desktop().click_toast(0));
  ASSERT_TRUE(desktop().click_toast(1));
  EXPECT_EQ(log_.take(), (Lines{"notify: clicked, bringing up the phone (chat)",
                                "notify: clicked, bringing up the phone (maps)"}));
  EXPECT_EQ(shown_, (Lines{"phone", "phone"}));
  EXPECT_TRUE(app_.window("phone")->state().visible);
  EXPECT_EQ(
      events_,
      (Lines{R"(phone phone-open-app {"appId":"chat","personaId":null,"target":null})",
             R"(phone phone-open-app {"appId":"maps","personaId":"p1","target":"{\"x\":1}"})"}));
  // Without a phone window the click is logged and nothing is created.
  app_.window("phone")->destroy();
  // A toast can be clicked a second time, since its handler stays after use. With the window gone
  // the handler ends after its log line, so shown_ keeps its two entries.
  ASSERT_TRUE(desktop().click_toast(0));
  EXPECT_FALSE(app_.window("phone"));
  EXPECT_EQ(shown_.size(), 2u);
}

// Keeping the newest 32 bounds the memory held for clicks. With 33 toasts the one at index 0 loses
// its handler: the desktop still accepts the click, but nothing follows. Index 33 was never shown,
// so there the click itself fails.
TEST_F(NotifyTest, TheNewest32ToastsKeepTheirClicks) {
  for (int i = 0; i < 33; ++i)
    ASSERT_TRUE(phone_notify(app_, fmt::format("t{}", i), "b", std::nullopt,
                             fmt::format("app{}", i), std::nullopt, steps_));
  EXPECT_EQ(kept_toast_count_for_testing(), 32u);
  // Discards the line about the first toast, so that the checks below see click lines only.
  log_.take();
  ASSERT_TRUE(desktop().click_toast(0));  // released with the 33rd
  EXPECT_EQ(log_.take(), Lines{});
  ASSERT_TRUE(desktop().click_toast(1));
  ASSERT_TRUE(desktop().click_toast(32));
  EXPECT_EQ(log_.take(), (Lines{"notify: clicked, bringing up the phone (app1)",
                                "notify: clicked, bringing up the phone (app32)"}));
  EXPECT_FALSE(desktop().click_toast(33));
}

// The injected text is the error code in hexadecimal. A code the system has words for gives the
// words and the code, any other just the code, and the same text is both returned and logged. The
// app id line comes first because the id is settled before the toast is shown.
TEST_F(NotifyTest, FailuresAreTextsWithTheirCodes) {
  app_.inject_fault("desktop.toast_show", "80070005");
  auto denied = phone_notify(app_, "t", "b", std::nullopt, std::nullopt, std::nullopt, steps_);
  ASSERT_FALSE(denied);
  EXPECT_EQ(denied.error(), "toast failed: Access is denied. (0x80070005)");
  app_.inject_fault("desktop.toast_show", "1234ABCD");
  auto unknown = phone_notify(app_, "t", "b", std::nullopt, std::nullopt, std::nullopt, steps_);
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error(), "toast failed: 0x1234ABCD");
  EXPECT_EQ(log_.take(), (Lines{"notify: first toast, app id com.ubo.launcher",
                                "notify: toast failed: Access is denied. (0x80070005)",
                                "notify: toast failed: 0x1234ABCD"}));
  EXPECT_TRUE(desktop().toasts().empty());
  EXPECT_EQ(platform::system_error_text(0x80070490), "Element not found. (0x80070490)");
}

TEST_F(NotifyTest, TheSoundFollowsTheSettingAndQuietHours) {
  struct Case {
    std::string name;
    std::function<void()> arrange;
    bool sound;
  };
  const std::vector<Case> cases = {
      {"enabled, quiet hours off", [] {}, true},
      {"notifications off", [&] { desktop().set_notifications_enabled(false); }, false},
      {"setting unreadable", [&] { app_.inject_fault("desktop.toast_setting", "x"); }, true},
      {"quiet hours on", [&] { desktop().set_quiet_hours(true); }, false},
      {"quiet hours unreadable", [&] { app_.inject_fault("desktop.quiet_hours", "C0000034"); },
       true},
      {"quiet hours unreadable again: no second line",
       [&] { app_.inject_fault("desktop.quiet_hours", "C0000034"); }, true},
  };
  for (const auto& c : cases) {
    // Both switches go back to their normal position before each case, so only the case's own
    // change counts. What was already logged is not reset, which is what the last case depends on.
    desktop().set_notifications_enabled(true);
    desktop().set_quiet_hours(false);
    c.arrange();
    ASSERT_TRUE(phone_notify(app_, "t", "b", std::nullopt, std::nullopt, std::nullopt, steps_))
        << c.name;
    EXPECT_EQ(desktop().toasts().back().sound, c.sound) << c.name;
  }
  // Four of the six cases expect a sound. An unreadable setting counts as permission, so a failed
  // query does not silence the toast.
  EXPECT_EQ(desktop().sounds_played(), 4);
  EXPECT_EQ(log_.take(),
            (Lines{"notify: first toast, app id com.ubo.launcher",
                   "notify: do not disturb unreadable (0xC0000034), the sound plays through it"}));
  // The fault is set for two uses, so both toasts lose their sound. They still succeed, and the
  // failure is logged once.
  app_.inject_fault("desktop.play_sound", "x", 2);
  ASSERT_TRUE(phone_notify(app_, "t", "b", std::nullopt, std::nullopt, std::nullopt, steps_));
  ASSERT_TRUE(phone_notify(app_, "t", "b", std::nullopt, std::nullopt, std::nullopt, steps_));
  EXPECT_EQ(log_.take(), (Lines{"notify: sound did not play"}));
}

// Places the program in a target/release folder and points the registry at a JSON file beside it,
// so registration can be checked without touching the user's real registry.
class NotifyRegistryTest : public NotifyTest {
 protected:
  void SetUp() override {
    NotifyTest::SetUp();
    // The process id in the name keeps test processes running at the same time apart.
    root_ = std::filesystem::temp_directory_path() / fmt::format("ubo-notify-{}", ::getpid());
    std::filesystem::remove_all(root_);
    std::filesystem::create_directories(root_ / "target" / "release");
    // Set after the base SetUp; the hook installed there reads the member on each call and so sees
    // the new folder.
    exe_dir_ = root_ / "target" / "release";
    env_.set("UBO_REGISTRY_FILE", (root_ / "registry.json").string());
  }
  void TearDown() override {
    std::filesystem::remove_all(root_);
    NotifyTest::TearDown();
  }
  // Opens the key under which the development id is registered; the result is empty if it does not
  // exist.
  std::optional<platform::RegistryKey> dev_key() {
    return platform::open_registry_key(
        platform::RegistryRoot::current_user,
        std::string(toast_registry_prefix) + std::string(dev_toast_app_id));
  }
  std::filesystem::path root_;
  ubo::testing::ScopedEnv env_;
};

// The icon is found two folders above the program: from target/release that is the root, then
// icons/icon.png. The second call returns the remembered id and logs nothing more.
TEST_F(NotifyRegistryTest, ADevelopmentBuildRegistersItsOwnIdOnce) {
  std::filesystem::create_directories(root_ / "icons");
  std::ofstream(root_ / "icons" / "icon.png") << "png";
  EXPECT_EQ(register_toast_app_id(steps_), "com.ubo.launcher.dev");
  EXPECT_EQ(register_toast_app_id(steps_), "com.ubo.launcher.dev");
  EXPECT_EQ(log_.take(), (Lines{"notify: first toast, app id com.ubo.launcher.dev"}));
  auto key = dev_key();
  ASSERT_TRUE(key);
  EXPECT_EQ(key->read_string("DisplayName"), std::optional<std::string>("UBO"));
  EXPECT_EQ(key->read_string("IconUri"),
            std::optional<std::string>((root_ / "icons" / "icon.png").string()));
}

TEST_F(NotifyRegistryTest, WithoutAnIconOnlyTheNameIsWrittenAndAFailedWriteFallsBack) {
  // An empty product name must not leave the toast nameless, so "UBO" is written in its place.
  steps_.product_name = "";
  EXPECT_EQ(register_toast_app_id(steps_), "com.ubo.launcher.dev");
  auto key = dev_key();
  ASSERT_TRUE(key);
  EXPECT_EQ(key->read_string("DisplayName"), std::optional<std::string>("UBO"));
  EXPECT_FALSE(key->read_string("IconUri"));
  // The id is remembered once chosen, so without a reset the call below would return it and never
  // reach the failing write.
  reset_notify_for_testing();
  log_.take();
  // When the development id cannot be written, toasts go out under the PowerShell id instead, and
  // the log says so along with the cause.
  platform::inject_registry_write_fault_for_testing("Access is denied. (0x80070005)");
  EXPECT_EQ(register_toast_app_id(steps_), std::string(powershell_app_id));
  EXPECT_EQ(log_.take(),
            (Lines{"notify: dev app id not registered (Access is denied. (0x80070005)), toasts are "
                   "signed Windows PowerShell",
                   std::string("notify: first toast, app id ") + std::string(powershell_app_id)}));
  // Any other folder uses the identifier and leaves the registry alone.
  reset_notify_for_testing();
  // Removing the file first gives its absence further down a meaning: no write has created it
  // again.
  std::filesystem::remove(root_ / "registry.json");
  exe_dir_ = root_ / "release";
  EXPECT_EQ(register_toast_app_id(steps_), "com.ubo.launcher");
  EXPECT_FALSE(std::filesystem::exists(root_ / "registry.json"));
  // When the program's folder cannot be determined, it is treated like an ordinary installation.
  exe_dir_.reset();
  reset_notify_for_testing();
  EXPECT_EQ(register_toast_app_id(steps_), "com.ubo.launcher");
}

}  // namespace
}  // namespace ubo::desktop
