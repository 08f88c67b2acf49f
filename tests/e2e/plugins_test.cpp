// The framework's plugins in the built launcher, through its page bridge: the updater's
// commands, the window commands on the window model, the window state kept across runs,
// and pictures that pages decode through the image plugin.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "base/base64.h"
#include "e2e/launcher_process.h"
#include "platform/framework/image_files.h"

namespace e2e {
namespace {

namespace fs = std::filesystem;
using ubo::json::Value;

// Drives one launcher home through one or more runs and talks to it as any named window. Starting
// is left to the tests, because some must write the state file first and others restart to see
// what was kept. A run started again uses the same data folder, so whatever stop() left on disk is
// what the next start() finds.
class PluginsE2E : public LauncherTest {
 protected:
  PluginsE2E() : LauncherTest("ubo-e2e-plugins-") {}

  void start() { start_launcher(UBO_BINARY); }

  // Ends the run the way the desktop does, and waits for the process.
  void stop() {
    const std::int64_t id = next_id_++;
    ubo_->send("{\"id\":" + std::to_string(id) + ",\"do\":\"exit\"}");
    // Waits for the answer before waiting for the process, but does not judge it; the exit code
    // below does that. Dropping the object afterwards clears the way for another start().
    ubo_->reply(id);
    EXPECT_EQ(ubo_->wait_exit(), std::optional<int>(0));
    ubo_.reset();
  }

  // The reply to a call from `window`, as "ok <value>", "bytes <base64>" or the error.
  std::string call(const std::string& window, const std::string& cmd, const std::string& args) {
    const std::int64_t id = next_id_++;
    // Window and command are pasted in without escaping, so they must be plain text, and args must
    // already be valid JSON.
    ubo_->send("{\"id\":" + std::to_string(id) + ",\"window\":\"" + window + "\",\"cmd\":\"" + cmd +
               "\",\"args\":" + args + "}");
    auto reply = ubo_->reply(id);
    // Adds the process's stderr to the result, so a failed comparison shows what the launcher
    // said.
    if (!reply) return "<no reply> " + ubo_->read_stderr();
    if (*reply->find("ok") != Value(true)) return reply->find("error")->as_string();
    // Bytes are looked for before value is dereferenced, because a reply may carry the one without
    // the other.
    if (const Value* bytes = reply->find("bytes")) return "bytes " + bytes->as_string();
    return "ok " + ubo::json::to_compact(*reply->find("value"));
  }

  // The bridge's description of one window; null when there is none.
  Value window(const std::string& label) {
    // Fetches the full list of windows and picks one by label. The result is a copy taken at that
    // moment, so a later change needs a new call.
    const std::int64_t id = next_id_++;
    ubo_->send("{\"id\":" + std::to_string(id) + ",\"do\":\"windows\"}");
    auto reply = ubo_->reply(id);
    if (!reply || !reply->find("value")) return Value();
    for (const auto& w : reply->find("value")->as_array())
      if (w.find("label")->as_string() == label) return w;
    return Value();
  }

  // Lies inside the launcher's data folder, where tests both plant a saved state and read back
  // what a run has written.
  fs::path state_file() const { return data_ / "com.ubo.launcher" / ".window-state.json"; }

  // Counts on across restarts, so no two requests in a test share an id.
  std::int64_t next_id_ = 1;
};

// A JSON array of the bytes of `s`.
std::string byte_array(const std::string& s) {
  std::string out = "[";
  for (char c : s) {
    if (out.size() > 1) out += ",";
    // The cast comes first because char may be signed; without it the byte 0xFF could be written
    // as -1.
    out += std::to_string(static_cast<unsigned char>(c));
  }
  return out + "]";
}

// Gives the text as a JSON string with quotes and escapes, ready to be pasted into arguments.
std::string quoted(const std::string& s) { return ubo::json::to_compact(Value(s)); }

TEST_F(PluginsE2E, TheUpdaterCommandsSayThisDesktopHasNoUpdater) {
  start();
  for (const std::string window : {"main", "update"})
    for (const std::string command : {"check", "download", "install", "download_and_install"}) {
      SCOPED_TRACE(window + " " + command);
      // The refusal is built from the command's own name, so "check" must give "check is not
      // available on this desktop".
      EXPECT_EQ(call(window, "plugin:updater|" + command, "{}"),
                command + " is not available on this desktop");
    }
  // The pages of windows without the updater's grant are refused before the plugin.
  EXPECT_EQ(call("cinema", "plugin:updater|check", "{}"),
            "Command plugin:updater|check not allowed by ACL");
}

// Walks a list of commands that share one window model, so every row sees what the rows before it
// did.
TEST_F(PluginsE2E, WindowCommandsActOnAndReadTheWindowModel) {
  start();
  // The phone window must be open first, since later rows call from it and ask about it.
  ASSERT_EQ(call("main", "open_phone", "{}"), "ok null");
  struct Case {
    std::string window, cmd, args, expected;
  };
  // Without a label a command acts on the calling window, and with one it acts on the window
  // named. Maximizing twice leaves the window maximized, while toggling flips it, and the
  // is_maximized rows between them read each result. The last two rows separate an unknown target
  // from a caller that lacks the right.
  const std::vector<Case> cases = {
      {"main", "plugin:window|is_resizable", "{}", "ok true"},
      {"main", "plugin:window|is_minimizable", "{}", "ok true"},
      {"main", "plugin:window|is_closable", "{}", "ok true"},
      {"main", "plugin:window|is_enabled", "{}", "ok true"},
      {"sims3-typing", "plugin:window|is_resizable", R"({"label":"phone"})", "ok true"},
      {"phone", "plugin:window|is_maximizable", "{}", "ok false"},
      {"main", "plugin:window|is_maximized", "{}", "ok false"},
      {"main", "plugin:window|maximize", "{}", "ok null"},
      {"main", "plugin:window|is_maximized", "{}", "ok true"},
      {"main", "plugin:window|maximize", "{}", "ok null"},
      {"main", "plugin:window|is_maximized", "{}", "ok true"},
      {"main", "plugin:window|unmaximize", "{}", "ok null"},
      {"main", "plugin:window|is_maximized", "{}", "ok false"},
      {"main", "plugin:window|toggle_maximize", "{}", "ok null"},
      {"main", "plugin:window|is_maximized", "{}", "ok true"},
      {"phone", "plugin:window|toggle_maximize", R"({"label":"main"})", "ok null"},
      {"main", "plugin:window|is_maximized", "{}", "ok false"},
      {"main", "plugin:window|maximize", R"({"label":"nowhere"})", "window not found: nowhere"},
      {"cinema", "plugin:window|maximize", R"({"label":"main"})",
       "Command plugin:window|maximize not allowed by ACL"},
  };
  // Checking goes on after a mismatch, so one failed row can make the rows that depend on it fail
  // as well. Look at the first failure.
  for (const Case& c : cases)
    EXPECT_EQ(call(c.window, c.cmd, c.args), c.expected) << c.window << " " << c.cmd;

  // The phone page maximizes the main window; the desktop shows it so.
  ASSERT_EQ(call("phone", "plugin:window|maximize", R"({"label":"main"})"), "ok null");
  // The window is a temporary that lives until the end of the statement, so the pointer from find
  // must be used within it.
  EXPECT_EQ(ubo::json::to_compact(*window("main").find("maximized")), "true");
  EXPECT_EQ(ubo::json::to_compact(*window("phone").find("maximized")), "false");
}

// Plants a state file, starts the launcher and checks the main window against it, with a fresh run
// for each case.
TEST_F(PluginsE2E, ASavedWindowStateIsRestoredWholeAtStart) {
  struct Case {
    std::string saved;     // the main window's entry in the state file
    std::string expected;  // as shown()
  };
  // The main window is declared undecorated, not maximized, 1280 x 1000 in the middle of a
  // 1920 x 1080 screen (its work area 1040 high).
  const std::vector<Case> cases = {
      {R"({"x":40,"y":50,"width":1000,"height":700,"maximized":true,"decorations":true,"fullscreen":false})",
       "maximized decorations 40,50 1000x700"},
      {R"({"maximized":false,"decorations":false,"fullscreen":true})",
       "fullscreen 320,20 1280x1000"},
      {R"({"decorations":true})", "decorations 320,20 1280x1000"},
      // Visibility is not among the kept properties.
      {R"({"x":10,"y":20,"width":1100,"height":800,"visible":false,"maximized":true})",
       "maximized 10,20 1100x800"},
  };
  // The flags that are on, then the place and size; "hidden" when the window is not visible.
  auto shown = [](const Value& w) {
    // Builds one comparable line in a fixed order of flags, such as "maximized decorations 40,50
    // 1000x700". None of the expected texts contains "hidden", so the case saved with visible
    // false also proves that the window is shown.
    std::string out;
    for (const char* flag : {"maximized", "decorations", "fullscreen"})
      if (*w.find(flag) == Value(true)) out += std::string(flag) + " ";
    if (*w.find("visible") != Value(true)) out += "hidden ";
    auto number = [&](const char* key) { return ubo::json::to_compact(*w.find(key)); };
    return out + number("x") + "," + number("y") + " " + number("width") + "x" + number("height");
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.saved);
    fs::create_directories(state_file().parent_path());
    // The temporary stream closes at the end of this statement, so the file is complete on disk
    // before the launcher starts.
    std::ofstream(state_file()) << R"({"main":)" << c.saved << "}";
    start();
    Value main = window("main");
    ASSERT_TRUE(main.is_object());
    // Where no place was saved, the window is centred in the work area: (1920 - 1280) / 2 = 320
    // across and (1040 - 1000) / 2 = 20 down.
    EXPECT_EQ(shown(main), c.expected);
    // Both flags are read from the expected text, so the window commands are held to the same
    // answer as the bridge's list of windows.
    const bool maximized = c.expected.find("maximized") != std::string::npos;
    const bool fullscreen = c.expected.find("fullscreen") != std::string::npos;
    EXPECT_EQ(call("main", "plugin:window|is_maximized", "{}"), maximized ? "ok true" : "ok false");
    EXPECT_EQ(call("main", "plugin:window|is_fullscreen", "{}"),
              fullscreen ? "ok true" : "ok false");
    // The process must be gone before the next case overwrites the state file, or its exit could
    // replace the planted text.
    stop();
  }
}

TEST_F(PluginsE2E, AWindowMaximizedInOneRunOpensMaximizedInTheNext) {
  start();
  ASSERT_EQ(call("main", "open_phone", "{}"), "ok null");
  ASSERT_EQ(call("main", "plugin:window|maximize", "{}"), "ok null");
  // The state file is read only after the exit, so the check covers what the finished run left
  // behind.
  stop();
  std::stringstream text;
  text << std::ifstream(state_file()).rdbuf();
  auto doc = ubo::json::parse(text.str());
  ASSERT_TRUE(doc) << text.str();
  // The file keeps one entry for each window under its label, so maximizing the main window must
  // not mark the phone.
  EXPECT_EQ(ubo::json::to_compact(*doc->find("main")->find("maximized")), "true");
  EXPECT_EQ(ubo::json::to_compact(*doc->find("phone")->find("maximized")), "false");

  start();
  EXPECT_EQ(ubo::json::to_compact(*window("main").find("maximized")), "true");
  // The phone has to be opened again in this run before its restored state can be looked up.
  ASSERT_EQ(call("main", "open_phone", "{}"), "ok null");
  EXPECT_EQ(ubo::json::to_compact(*window("phone").find("maximized")), "false");
  // Undoes the maximizing, so that the third run shows a saved false replacing the earlier true.
  ASSERT_EQ(call("main", "plugin:window|unmaximize", "{}"), "ok null");
  stop();
  start();
  EXPECT_EQ(ubo::json::to_compact(*window("main").find("maximized")), "false");
}

// Decodes each picture by both routes, from bytes in the request and from a file on disk, and
// holds both to the same size and pixels.
TEST_F(PluginsE2E, PagesDecodePicturesFromBytesAndFromFiles) {
  using ubo::test::jpeg_file;
  using ubo::test::png_file;
  using ubo::test::webp_file;
  // Three by two pixels with four channels make 24 bytes, the length the decoded PNG and WebP must
  // have.
  const std::string pattern = ubo::test::test_pattern(3, 2);
  const std::string grey = ubo::test::solid(8, 8, 128, 128, 128);
  struct Case {
    std::string name, file, rgba;
    std::uint64_t width, height;
  };
  // JPEG keeps no alpha and is lossy: a picture of one colour comes back within a step.
  const std::vector<Case> cases = {
      {"picture.png", png_file(3, 2, pattern), pattern, 3, 2},
      {"picture.webp", webp_file(3, 2, pattern), pattern, 3, 2},
      {"picture.jpg", jpeg_file(8, 8, grey), grey, 8, 8},
  };
  start();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path path = data_ / c.name;
    // Written and closed within this statement, so the launcher can read the whole file by its
    // path.
    std::ofstream(path, std::ios::binary) << c.file;
    for (const auto& [cmd, args] : std::vector<std::pair<std::string, std::string>>{
             {"plugin:image|from_bytes", R"({"bytes":)" + byte_array(c.file) + "}"},
             {"plugin:image|from_path", R"({"path":)" + quoted(path.string()) + "}"}}) {
      SCOPED_TRACE(cmd);
      std::string rid = call("main", cmd, args);
      ASSERT_TRUE(rid.starts_with("ok ")) << rid;
      // Removes "ok " and leaves the bare JSON value, which the next two calls paste in as the
      // handle of the decoded picture.
      rid = rid.substr(3);
      EXPECT_EQ(call("main", "plugin:image|size", R"({"rid":)" + rid + "}"),
                "ok {\"height\":" + std::to_string(c.height) +
                    ",\"width\":" + std::to_string(c.width) + "}");
      std::string rgba = call("main", "plugin:image|rgba", R"({"rid":)" + rid + "}");
      ASSERT_TRUE(rgba.starts_with("bytes ")) << rgba;
      // Skips the six characters of "bytes " that call() puts before the base64 text.
      auto pixels = ubo::base::base64_decode(rgba.substr(6));
      ASSERT_TRUE(pixels);
      // Must stop on a mismatch, because the loop below indexes the decoded pixels by the expected
      // length.
      ASSERT_EQ(pixels->size(), c.rgba.size());
      // Both sides go through unsigned char, so 127 against 128 counts as a step of 1; as signed
      // values they would be 255 apart. Only the JPEG is allowed that step, so PNG and WebP must
      // match exactly.
      for (std::size_t i = 0; i < c.rgba.size(); ++i)
        ASSERT_LE(std::abs(int(static_cast<unsigned char>((*pixels)[i])) -
                           int(static_cast<unsigned char>(c.rgba[i]))),
                  c.name.ends_with(".jpg") ? 1 : 0)
            << "byte " << i;
    }
  }
}

TEST_F(PluginsE2E, PicturesThatCannotBeDecodedAreRefused) {
  const std::string png = ubo::test::png_file(3, 2, ubo::test::test_pattern(3, 2));
  start();
  struct Case {
    std::string cmd, args, expected;
  };
  // The rows fail at different stages. Input of no known format gets the general message, while a
  // broken file whose start is recognised gets that format's own error. An empty array is a valid
  // argument and fails on its format, whereas 256 or a missing member is refused as an argument. A
  // missing file and a folder both fail on reading.
  const std::vector<Case> cases = {
      {"plugin:image|from_bytes", R"({"bytes":[1,2,3,4]})",
       "unsupported image format: expected PNG, JPEG or WebP"},
      {"plugin:image|from_bytes", R"({"bytes":[]})",
       "unsupported image format: expected PNG, JPEG or WebP"},
      {"plugin:image|from_bytes", R"({"bytes":)" + byte_array(png.substr(0, 40)) + "}",
       "invalid PNG image: "},
      {"plugin:image|from_bytes", R"({"bytes":[255,216,255,224,0,16]})", "invalid JPEG image: "},
      {"plugin:image|from_bytes", R"({"bytes":[82,73,70,70,4,0,0,0,87,69,66,80]})",
       "invalid WebP image: "},
      {"plugin:image|from_bytes", R"({"bytes":[256]})",
       "invalid args `bytes` for command `from_bytes`: expected an array of bytes"},
      {"plugin:image|from_bytes", "{}",
       "invalid args `bytes` for command `from_bytes`: expected an array of bytes"},
      {"plugin:image|from_path", R"({"path":)" + quoted((data_ / "none.png").string()) + "}",
       "read " + (data_ / "none.png").string() + " failed: "},
      {"plugin:image|from_path", R"({"path":)" + quoted(data_.string()) + "}",
       "read " + data_.string() + " failed: "},
  };
  for (const Case& c : cases) {
    std::string got = call("main", c.cmd, c.args);
    // Compares only the start, because the messages ending in a colon and a space go on with
    // details that the test leaves open.
    EXPECT_TRUE(got.starts_with(c.expected)) << c.args << "\n got: " << got;
  }
}

}  // namespace
}  // namespace e2e
