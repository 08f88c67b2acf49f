/*
 * Runs the voice tool against real files, fixed local ports and real Python processes, inside a
 * folder made for each test that APPDATA and UBO_RESOURCE_DIR point at. Output of started
 * processes comes back as server-log events: the application's sink stores their texts in one
 * shared record, where a test blocks until a line such as "ready pid=N" appears and then hands
 * that pid to the teardown. Where only the choice of victims matters, hooks in the configuration
 * record pids instead of killing them. The two STARTED flags are globals shared with the tested
 * code, so they are cleared before and after each test.
 */
#include "services/voice_tool.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <vector>

#include "base/json.h"
#include "platform/process/detached.h"
#include "platform/process/spawn.h"
#include "services/ports.h"
#include "services/service_state.h"
#include "services/voice_api.h"
#include "services/voice_panel.h"
#include "services/voice_test_support.h"

namespace ubo::services {
namespace {

using namespace voice_testing;

// The server log's texts as they are announced. The application lives as long as the test
// program: pumps of a stopped process may still be finishing when the next test begins.
struct Announced {
  // Guards `texts`: the event sink appends while the test's own thread searches or empties the
  // list.
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<std::string> texts;

  // Looks through all texts gathered so far as well as new ones, so a line announced before the
  // call still counts. The needle may stand anywhere in a text. False after 20 seconds without a
  // match.
  bool wait_for(std::string_view needle) {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, std::chrono::seconds(20), [&] {
      for (const auto& t : texts)
        if (t.find(needle) != std::string::npos) return true;
      return false;
    });
  }
  // Empties the list while returning it, so later waits see only lines announced after this call.
  std::vector<std::string> take() {
    std::lock_guard lock(mutex);
    return std::exchange(texts, {});
  }
};

Announced& announced() {
  // Never deleted: a pump thread may still announce a line while the program is exiting, when an
  // ordinary static object could already be destroyed.
  static auto* a = new Announced;
  return *a;
}

platform::App& test_app() {
  // Built once, on first use, and shared by all the tests. The log buffer is therefore shared too
  // and still holds entries of earlier tests.
  static platform::App* app = [] {
    auto* a = new platform::App("com.ubo.launcher");
    (void)a->manage(std::make_unique<LogBuffer>());
    // Passes on only the `text` of server-log events. A payload that does not parse, or whose text
    // is not a string, is dropped, so a test waiting for it would time out.
    a->set_event_sink([](std::string_view, std::string_view event, std::string_view payload_json) {
      if (event != "server-log") return;
      auto payload = json::parse(payload_json);
      const json::Value* text = payload ? payload->find("text") : nullptr;
      if (!text || !text->is_string()) return;
      std::lock_guard lock(announced().mutex);
      announced().texts.push_back(text->as_string());
      announced().changed.notify_all();
    });
    return a;
  }();
  return *app;
}

// A socket of this test program listening on 127.0.0.1:port.
class Listener {
 public:
  // A failure here throws nothing and is seen only through ok(), which a test has to check before
  // relying on the port being taken.
  explicit Listener(std::uint16_t port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // Lets the bind succeed while connections of an earlier test on the same fixed port are still
    // in TIME_WAIT.
    int one = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Nothing ever calls accept: the kernel completes connections up to the backlog by itself,
    // which is enough for a probe to find the port in use.
    ok_ = ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && ::listen(fd_, 16) == 0;
  }
  ~Listener() { ::close(fd_); }
  bool ok() const { return ok_; }

 private:
  int fd_ = -1;
  bool ok_ = false;
};

std::string state_json(const SnvState& s) { return json::encode_compact(s); }

class VoiceToolTest : public ::testing::Test {
 protected:
  // A failed assertion here keeps the test body from running; TearDown still runs.
  void SetUp() override {
    ASSERT_FALSE(system_python().empty()) << "no Python 3 interpreter";
    // The process id and the test name keep two runs of this program, and two tests of one run,
    // out of each other's folders.
    base_ = fs::temp_directory_path() /
            ("ubo-voice-" + std::to_string(::getpid()) + "-" +
             ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // A crashed run with the same process id may have left this folder behind.
    fs::remove_all(base_);
    fs::create_directories(base_ / "appdata");
    ::setenv("APPDATA", (base_ / "appdata").c_str(), 1);
    ::setenv("UBO_RESOURCE_DIR", (base_ / "resources").c_str(), 1);
    VOICE_PANEL_STARTED = false;
    VOICE_API_STARTED = false;
    // Drops lines that pumps of an earlier test's processes announced late, so that they cannot
    // satisfy this test's waits.
    announced().take();
  }
  void TearDown() override {
    // These are direct children, so they are both killed and reaped here. The results are ignored
    // because a test may have ended a child already.
    for (auto& child : children_) {
      (void)child.kill();
      (void)child.wait();
    }
    // Detached processes are known only by pid, so their end is awaited from outside. This comes
    // before the folder is removed, since they may still have files open in it.
    for (int pid : started_) {
      (void)platform::kill_pid(pid);
      EXPECT_TRUE(wait_process_gone(pid));
    }
    VOICE_PANEL_STARTED = false;
    VOICE_API_STARTED = false;
    fs::remove_all(base_);
  }

  platform::App& app() { return test_app(); }
  // The last part equals the identifier given to the App in test_app(); the store and the process
  // logs are looked for here.
  fs::path data_dir() const { return base_ / "appdata" / "com.ubo.launcher"; }

  // The shipped resources: the fixture panel, and with `gsvi` an inference project.
  void ship_resources(bool gsvi = true) {
    // Call this once per test: copy_file throws when its target already exists.
    fs::path panel = base_ / "resources" / "sonvel" / "panel";
    fs::create_directories(panel / "panel_ui" / "css");
    fs::copy_file(fixtures / "gptsovits_panel.py", panel / "gptsovits_panel.py");
    fs::copy_file(fixtures / "api_v2.py", panel / "api_v2.py");
    write_file(panel / "panel_ui" / "index.html", "<html>");
    write_file(panel / "panel_ui" / "css" / "a.css", "a{}");
    if (!gsvi) return;
    fs::path g = base_ / "resources" / "sonvel" / "gsvi";
    write_file(g / "gsvi.py", "# gsvi");
    // This text lacks the name ST_TTS_Request and differs from the fixture's, so a test can tell
    // from the content which copy ended up in the package.
    write_file(g / "api_v2.py", "shipped api without the class");
    write_file(g / "GPT_SoVITS" / "configs" / "tts_infer.yaml", "shipped: yes");
  }

  fs::path bound_package() {
    fs::path root = make_package(base_ / "pkg");
    // Binding writes sonvel.json, so tests that need another store content must save it after this
    // call.
    auto bound = snv_bind(app(), root.string());
    EXPECT_TRUE(bound) << (bound ? "" : bound.error());
    return root;
  }

  // The pid in "... ready pid=N" once that line has been announced.
  int wait_ready(std::string_view what) {
    // The same text serves for the wait and for cutting out the pid: stoi reads the digits behind
    // it. Gives -1 when the line does not come, which callers must check before using the pid.
    std::string needle = fmt::format("[Sonvel] {} ready pid=", what);
    if (!announced().wait_for(needle)) return -1;
    std::lock_guard lock(announced().mutex);
    for (const auto& t : announced().texts)
      if (t.starts_with(needle)) return std::stoi(t.substr(needle.size()));
    return -1;
  }

  // Tests usually make a new tool for each step, so nothing kept inside one object carries over; a
  // later stop has to find the process through the store, the flags or the ports.
  VoiceTool tool(VoiceToolConfig config = {}) {
    if (config.version.empty()) config.version = "1.2.3";
    return VoiceTool(std::move(config));
  }

  // A Python process of this test started by `folder`'s runtime\python.exe running a
  // fixture script; it has said its first line when this returns.
  platform::Child& run_python(const fs::path& folder, std::vector<std::string> args,
                              std::string_view first_line) {
    fs::path python = folder / "runtime" / "python.exe";
    // The link is made only when absent, because creating a symlink over an existing one throws. A
    // bound package already has its interpreter.
    if (!fs::exists(python)) add_interpreter(folder);
    auto child = platform::spawn_process({python, std::move(args)});
    EXPECT_TRUE(child) << (child ? "" : child.error());
    children_.push_back(std::move(*child));
    std::string said;
    // A chunk may hold only part of a line, so chunks are joined until a line end arrives. The
    // loop also ends when no further chunk can be read, and the comparison below then fails.
    while (said.find('\n') == std::string::npos) {
      auto chunk = children_.back().read_stdout_chunk();
      if (!chunk) break;
      said += *chunk;
    }
    EXPECT_EQ(said, std::string(first_line) + "\n");
    return children_.back();
  }

  fs::path base_;
  std::vector<int> started_;  // pids of detached processes, ended at the end of the test
  // A deque, because run_python returns references into it: push_back on a deque leaves references
  // to existing elements valid, while a growing vector would move them.
  std::deque<platform::Child> children_;
};

// ---- binding --------------------------------------------------------------------------

TEST_F(VoiceToolTest, FindsPackagesDownToThreeLevels) {
  // At depth 0 the chosen folder is the package itself. Depth 3 is chosen/lvl0/lvl1/lvl2 and is
  // still found with the limit of 3; depth 4 is one level too far.
  for (int depth = 0; depth <= 4; ++depth) {
    fs::path chosen = base_ / ("d" + std::to_string(depth));
    fs::path root = chosen;
    for (int i = 0; i < depth; ++i) root /= "lvl" + std::to_string(i);
    make_package(root);
    auto found = find_package_root(chosen, 3);
    if (depth <= 3) {
      ASSERT_TRUE(found) << depth;
      EXPECT_EQ(*found, root);
    } else {
      EXPECT_FALSE(found) << depth;
    }
  }
}

TEST_F(VoiceToolTest, NotAPackageWhenPartsHaveTheWrongKind) {
  fs::path a = base_ / "a";  // GPT_SoVITS is a file
  add_interpreter(a);
  write_file(a / "GPT_SoVITS", "");
  // Both parts exist here too, so a check for mere existence would accept either folder.
  fs::path b = base_ / "b";  // python.exe is a folder
  fs::create_directories(b / "runtime" / "python.exe");
  fs::create_directories(b / "GPT_SoVITS");
  EXPECT_FALSE(is_package_root(a));
  EXPECT_FALSE(is_package_root(b));
  // The search starts in the folder that holds both candidates, and neither may be picked up. A
  // refused bind must leave no store file behind.
  auto bound = snv_bind(app(), base_.string());
  ASSERT_FALSE(bound);
  EXPECT_EQ(bound.error(),
            "所选目录不是有效的 GPT-SoVITS 整合包（未找到 runtime\\python.exe 与 "
            "GPT_SoVITS\\）。请确认已下载并解压官方 v2pro-20250604 整合包");
  EXPECT_FALSE(fs::exists(data_dir() / "sonvel.json"));
}

TEST_F(VoiceToolTest, TooNewPackageMetFirstIsReported) {
  make_package(base_ / "pick" / "a-new");
  // This file is the only difference between the two packages, so it is what marks the newer kind.
  // The usable b-old next to it does not save the bind.
  write_file(base_ / "pick" / "a-new" / "tools" / "portable_runtime.py", "");
  make_package(base_ / "pick" / "b-old");
  auto bound = snv_bind(app(), (base_ / "pick").string());
  ASSERT_FALSE(bound);
  EXPECT_EQ(bound.error(),
            "训练面板只支持 v2pro-20250604，这个整合包是更新的版本（比如 2026 年 10 月的 "
            "V5）。请下载 v2pro-20250604，解压后重新选择目录");
  EXPECT_FALSE(fs::exists(data_dir() / "sonvel.json"));
}

TEST_F(VoiceToolTest, RebindKeepsPidAndBrokenStoreReadsEmpty) {
  // The closing brace is missing. A store that cannot be parsed counts as empty, so the user can
  // bind again instead of being stuck on an error.
  write_file(data_dir() / "sonvel.json", "{\"root\": \"/x\", \"pid\": 77");
  EXPECT_EQ(load_snv_store(app()), SnvStore{});
  // The expected prefix is exactly 26 characters long, so only `root` and `valid` are compared and
  // the rest of the state is left open.
  EXPECT_EQ(state_json(snv_get_state(app())).substr(0, 26), "{\"root\":null,\"valid\":false");

  fs::path one = make_package(base_ / "one");
  fs::path two = make_package(base_ / "two");
  ASSERT_TRUE(snv_bind(app(), one.string()));
  EXPECT_EQ(read_file(data_dir() / "sonvel.json"),
            "{\n  \"root\": \"" + one.string() + "\",\n  \"pid\": null\n}");
  // Puts a pid beside the first root. Binding the second folder must change only the root: losing
  // 4242 would lose track of a panel that may still be running.
  ASSERT_TRUE(save_snv_store(app(), {one.string(), 4242}));
  auto state = snv_bind(app(), two.string());
  ASSERT_TRUE(state);
  EXPECT_EQ(state->root, two.string());
  EXPECT_TRUE(state->valid);
  EXPECT_EQ(load_snv_store(app()), (SnvStore{two.string(), 4242}));
  // The array form is read too.
  write_file(data_dir() / "sonvel.json", "[\"/p\", 5]");
  EXPECT_EQ(load_snv_store(app()), (SnvStore{"/p", 5}));
}

TEST_F(VoiceToolTest, StoreWriteFailureIsReported) {
  fs::path root = make_package(base_ / "pkg");
  // A folder that is not empty stands under the store's own name, so the file can be neither
  // written nor replaced there.
  fs::create_directories(data_dir() / "sonvel.json" / "in-the-way");
  auto bound = snv_bind(app(), root.string());
  ASSERT_FALSE(bound);
  // Only the start is compared, because what follows depends on the cause of the failure.
  EXPECT_TRUE(bound.error().starts_with("写入 sonvel.json 失败: ")) << bound.error();
}

// ---- deployment ----------------------------------------------------------------------

TEST_F(VoiceToolTest, DeploymentMarkerTable) {
  // Space around the version is ignored, including the wide space U+3000, but the version itself
  // must match. An unreadable marker counts like a missing one, and a right marker does not help
  // when the panel script is gone.
  struct Case {
    const char* name;
    std::optional<std::string> marker;
    bool has_panel;
    bool needed;
  } cases[] = {
      {"equal", "1.2.3", true, false},
      {"equal plus line end", "1.2.3\n", true, false},
      {"equal plus spaces", "  1.2.3 \u3000", true, false},
      {"other version", "1.2.2", true, true},
      {"empty", "", true, true},
      {"not UTF-8", "1.2.3\xff", true, true},
      {"no marker", std::nullopt, true, true},
      {"panel script missing", "1.2.3", false, true},
  };
  // The case name doubles as the folder name, so no case sees the files of another.
  for (const auto& c : cases) {
    fs::path root = base_ / c.name;
    fs::create_directories(root);
    if (c.marker) write_file(root / ".ubo-sonvel-version", *c.marker);
    if (c.has_panel) write_file(root / "gptsovits_panel.py", "");
    EXPECT_EQ(deployment_needed(root, "1.2.3"), c.needed) << c.name;
  }
}

TEST_F(VoiceToolTest, RedeployKeepsTheUsersInferenceFiles) {
  ship_resources();
  fs::path root = make_package(base_ / "pkg");
  fs::path gsvi = root / "GPT-SoVITS-Inference";
  // Both old api_v2.py files contain the class name, yet only the one in the inference folder is
  // kept; the one in the package root is always replaced.
  write_file(root / "api_v2.py", "old root api with ST_TTS_Request");
  write_file(gsvi / "api_v2.py", "user's api with ST_TTS_Request");
  write_file(gsvi / "GPT_SoVITS" / "configs" / "tts_infer.yaml", "user: yes");
  write_file(root / "mine.txt", "kept");
  ASSERT_TRUE(tool().deploy_panel_files(app(), root, "9.9.9"));
  EXPECT_EQ(read_file(root / "api_v2.py"), read_file(fixtures / "api_v2.py"));
  EXPECT_EQ(read_file(gsvi / "api_v2.py"), "user's api with ST_TTS_Request");
  EXPECT_EQ(read_file(gsvi / "GPT_SoVITS" / "configs" / "tts_infer.yaml"), "user: yes");
  // The user's folder had no gsvi.py, so the shipped one is added: keeping the user's files does
  // not mean skipping the folder.
  EXPECT_EQ(read_file(gsvi / "gsvi.py"), "# gsvi");
  EXPECT_EQ(read_file(root / "panel_ui" / "css" / "a.css"), "a{}");
  EXPECT_EQ(read_file(root / "mine.txt"), "kept");
  EXPECT_EQ(read_file(root / ".ubo-sonvel-version"), "9.9.9");

  // An api_v2.py without the class is replaced by the shipped one.
  write_file(gsvi / "api_v2.py", "user's api without it");
  // The marker already says 9.9.9, but this call copies regardless. Whether a deployment is needed
  // is decided separately, by deployment_needed.
  ASSERT_TRUE(tool().deploy_panel_files(app(), root, "9.9.9"));
  EXPECT_EQ(read_file(gsvi / "api_v2.py"), "shipped api without the class");
}

TEST_F(VoiceToolTest, DeploymentWithoutInferenceProjectAndItsFailures) {
  ship_resources(/*gsvi=*/false);
  fs::path root = make_package(base_ / "pkg");
  ASSERT_TRUE(tool().deploy_panel_files(app(), root, "1.0.0"));
  EXPECT_FALSE(fs::exists(root / "GPT-SoVITS-Inference"));
  EXPECT_EQ(read_file(root / ".ubo-sonvel-version"), "1.0.0");

  // A folder where a copied file must go: the copy fails and the marker stays.
  fs::remove(root / "panel_ui" / "index.html");
  // A folder cannot be overwritten by a file copy, which makes the failure certain whatever rights
  // the test runs with.
  fs::create_directories(root / "panel_ui" / "index.html");
  auto failed = tool().deploy_panel_files(app(), root, "2.0.0");
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().starts_with(
      "复制 " + (base_ / "resources" / "sonvel" / "panel" / "panel_ui" / "index.html").string() +
      " 失败: "))
      << failed.error();
  // The marker may change only after the copies have succeeded. With 1.0.0 still in place, a later
  // check for 2.0.0 asks for the deployment again.
  EXPECT_EQ(read_file(root / ".ubo-sonvel-version"), "1.0.0");
  fs::remove_all(root / "panel_ui" / "index.html");
  fs::create_directories(root / "start_panel.bat");
  // ship_resources leaves this file out and the first deployment succeeded without it, so it is
  // optional; once shipped, a failed copy of it is an error.
  write_file(base_ / "resources" / "sonvel" / "panel" / "start_panel.bat", "@echo");
  failed = tool().deploy_panel_files(app(), root, "2.0.0");
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().starts_with("复制 start_panel.bat 失败: ")) << failed.error();
}

TEST_F(VoiceToolTest, ResourcesComeFromTheResourceFolderElseTheDevelopmentBase) {
  fs::path dev = base_ / "vendor-sonvel";
  write_file(dev / "panel" / "gptsovits_panel.py", "");
  // Nothing has been shipped yet and this tool has no development base, so the existing
  // development folder must not be found.
  auto release = tool().locate_sonvel_resource(app(), "panel", "gptsovits_panel.py");
  ASSERT_FALSE(release);
  EXPECT_EQ(release.error(), "安装包内缺少声线工具资源（sonvel/panel），请重新安装 UBO");

  VoiceToolConfig config;
  config.dev_resource_base = dev;
  auto development = tool(config).locate_sonvel_resource(app(), "panel", "gptsovits_panel.py");
  ASSERT_TRUE(development);
  EXPECT_EQ(*development, dev / "panel");

  ship_resources();
  // Now both places have the script, and the resource folder wins over the development base.
  auto shipped = tool(config).locate_sonvel_resource(app(), "panel", "gptsovits_panel.py");
  ASSERT_TRUE(shipped);
  EXPECT_EQ(*shipped, base_ / "resources" / "sonvel" / "panel");
}

// ---- the panel -------------------------------------------------------------------------

TEST_F(VoiceToolTest, ForeignListenerOnThePanelPortStartsNothing) {
  // Takes the port before the start, so the tool finds a listener that it did not launch.
  Listener foreign(voice_panel_port);
  ASSERT_TRUE(foreign.ok());
  ship_resources();
  fs::path root = bound_package();
  auto state = tool().snv_start(app());
  ASSERT_TRUE(state) << state.error();
  // Running means only that something listens on the port. The flag stays false, so the exit will
  // not treat this listener as the launcher's own.
  EXPECT_TRUE(state->panel_running);
  EXPECT_FALSE(VOICE_PANEL_STARTED);
  EXPECT_FALSE(fs::exists(root / ".ubo-sonvel-version"));
  EXPECT_EQ(load_snv_store(app()).pid, std::nullopt);
}

TEST_F(VoiceToolTest, StartRefusals) {
  // The refusals are provoked in the order in which the start checks them: no binding, a broken
  // folder, a package that is too new, and a program that cannot be run.
  EXPECT_EQ(tool().snv_start(app()).error(), "尚未绑定整合包目录");
  fs::path root = bound_package();
  ship_resources();
  // The binding was valid when it was made; the start checks the folder again instead of relying
  // on that.
  fs::remove_all(root / "GPT_SoVITS");
  EXPECT_EQ(tool().snv_start(app()).error(), "绑定的目录已失效，请重新选择整合包目录");
  fs::create_directories(root / "GPT_SoVITS");
  write_file(root / "tools" / "portable_runtime.py", "");
  EXPECT_TRUE(tool().snv_start(app()).error().starts_with("训练面板只支持 v2pro-20250604"));
  fs::remove_all(root / "tools");
  // A python.exe that cannot be run.
  fs::remove(root / "runtime" / "python.exe");
  // The link had to be removed first: writing through it would follow it to the system's own
  // interpreter. The new file has no execute permission and is no program, so the launch fails.
  write_file(root / "runtime" / "python.exe", "not a program");
  auto failed = tool().snv_start(app());
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().starts_with("启动面板失败: ")) << failed.error();
  EXPECT_FALSE(VOICE_PANEL_STARTED);
}

TEST_F(VoiceToolTest, StartedPanelLogsItsOutputAndStops) {
  ship_resources();
  fs::path root = bound_package();
  fs::path log = data_dir() / "sonvel-panel.log";
  // Old content, to show further down that a start begins the log anew instead of appending.
  write_file(log, "from an earlier start\n");

  auto started = tool().snv_start(app());
  ASSERT_TRUE(started) << started.error();
  EXPECT_TRUE(VOICE_PANEL_STARTED);
  int pid = wait_ready("panel");
  ASSERT_GT(pid, 0);
  // Registered as soon as the pid is known, so that a failing assertion further down cannot leave
  // the panel running.
  started_.push_back(pid);
  EXPECT_EQ(load_snv_store(app()).pid, static_cast<std::uint32_t>(pid));
  EXPECT_TRUE(snv_get_state(app()).panel_running);
  ASSERT_TRUE(announced().wait_for("[Sonvel] panel warning"));

  auto texts = announced().take();
  // Sorting makes the comparison independent of the order in which the lines arrived. Comparing
  // the whole list also shows that nothing else was announced.
  std::sort(texts.begin(), texts.end());
  EXPECT_EQ(texts, (std::vector<std::string>{"[Sonvel] panel ready pid=" + std::to_string(pid),
                                             "[Sonvel] panel starting", "[Sonvel] panel warning"}));
  {
    auto& buffer = app().state<LogBuffer>();
    // Pumps may still be adding entries, so the buffer's own mutex is held while walking them.
    std::lock_guard lock(buffer.mutex);
    for (const auto& e : buffer.entries) {
      if (e.text.starts_with("[Sonvel]")) {
        EXPECT_EQ(e.stream, "stdout") << e.text;
      }
    }
  }
  std::string logged = read_file(log);
  // The file holds this run's lines only, with plain line feeds and no carriage returns.
  EXPECT_EQ(logged.find("earlier"), std::string::npos);
  EXPECT_NE(logged.find("panel starting\n"), std::string::npos);
  EXPECT_EQ(logged.find('\r'), std::string::npos);
  EXPECT_EQ(logged.find("bad"), std::string::npos);

  // Stopping goes through a new tool object and must still end the process, clear the flag and
  // forget the pid, while the binding stays.
  auto stopped = tool().snv_stop(app());
  ASSERT_TRUE(stopped) << stopped.error();
  EXPECT_TRUE(wait_process_gone(pid));
  EXPECT_FALSE(VOICE_PANEL_STARTED);
  EXPECT_EQ(load_snv_store(app()).pid, std::nullopt);
  EXPECT_EQ(load_snv_store(app()).root, root.string());
}

TEST_F(VoiceToolTest, StopWithNothingOnThePanelPortFreesTheHelperPort) {
  fs::path root = bound_package();
  // The helper's interpreter lies outside the package, and it is ended all the same: for a
  // listener on the helper port the folder does not matter.
  auto& helper =
      run_python(base_ / "elsewhere", {(fixtures / "helper.py").string(), "9882"}, "listening");
  // A saved pid that does not belong to the helper, so the helper can be found only through its
  // port.
  ASSERT_TRUE(save_snv_store(app(), {root.string(), 999999}));
  VOICE_PANEL_STARTED = true;

  auto stopped = tool().snv_stop(app());
  ASSERT_TRUE(stopped) << stopped.error();
  auto ended = helper.wait();
  ASSERT_TRUE(ended);
  // The signal shows that the helper was killed and did not just exit by itself.
  EXPECT_EQ(ended->signal, SIGKILL);
  EXPECT_FALSE(VOICE_PANEL_STARTED);
  EXPECT_EQ(read_file(data_dir() / "sonvel.json"),
            "{\n  \"root\": \"" + root.string() + "\",\n  \"pid\": null\n}");
}

TEST_F(VoiceToolTest, SavedPidIsEndedOnlyWhenItRunsFromThePackage) {
  fs::path root = bound_package();
  // Both interpreters are links to the same system program, so the resolved binary cannot tell the
  // two apart; what counts is the path that the process was started by.
  for (const fs::path& folder : {root, base_ / "elsewhere"}) {
    auto& sleeper = run_python(folder, {(fixtures / "sleeper.py").string()}, "sleeping");
    auto pid = static_cast<std::uint32_t>(sleeper.pid());
    std::vector<std::uint32_t> killed;
    VoiceToolConfig config;
    // Only records the pid. The sleeper lives on until the teardown, which lets the tool examine a
    // real, running process.
    config.kill = [&](std::uint32_t pid) { killed.push_back(pid); };
    ASSERT_TRUE(save_snv_store(app(), {root.string(), pid}));
    ASSERT_TRUE(tool(config).snv_stop(app()));
    std::vector<std::uint32_t> expected;
    // A pid saved earlier may since have passed to an unrelated process; that is why the one
    // running from elsewhere must be spared.
    if (folder == root) expected.push_back(pid);
    EXPECT_EQ(killed, expected) << folder;
  }
}

// ---- the API -------------------------------------------------------------------------

TEST_F(VoiceToolTest, PanelStateTable) {
  fs::path root = base_ / "pkg";
  fs::create_directories(root / "with space");
  // A file that is missing or not UTF-8 gives this message. The next one is for a file that can be
  // read but names no folder, including broken JSON and a repeated key.
  const std::string not_done = "尚未完成部署：请先启动训练面板，在「部署」页完成部署";
  const std::string not_set = "尚未配置部署目录：请先启动训练面板，在「部署」页完成部署";
  struct Case {
    const char* name;
    std::optional<std::string> text;
    std::string expected;  // the error, or "=" followed by the folder
  } cases[] = {
      {"missing", std::nullopt, not_done},
      {"not UTF-8", "{\"gsvi_path\": \"\xff\"}", not_done},
      {"broken", "{\"gsvi_path\": ", not_set},
      {"twice", "{\"gsvi_path\": \"/a\", \"gsvi_path\": \"/b\"}", not_set},
      {"null", "{\"gsvi_path\": null}", not_set},
      {"absent", "{\"other\": 1}", not_set},
      {"blank", "{\"gsvi_path\": \" \\t \"}", not_set},
      {"spaces kept", "{\"gsvi_path\": \" /x y \"}", "= /x y "},
      {"array form", "[\"/g\"]", "=/g"},
  };
  for (const auto& c : cases) {
    // Without this the file of the previous case would remain, and a case without text would read
    // it.
    fs::remove(root / "panel_state.json");
    if (c.text) write_file(root / "panel_state.json", *c.text);
    auto got = deployment_folder(root);
    // The equals sign keeps a folder apart from an error and makes kept spaces visible: " /x y "
    // becomes "= /x y ".
    std::string text = got ? "=" + got->string() : got.error();
    EXPECT_EQ(text, c.expected) << c.name;
  }
}

TEST_F(VoiceToolTest, ApiEnvironment) {
  using Env = std::vector<std::pair<std::string, std::string>>;
  EXPECT_EQ(api_environment("/pk/gsvi", std::string("/usr/bin:/bin")),
            (Env{{"PATH", "/pk/gsvi/runtime:/usr/bin:/bin"},
                 {"PYTHONPATH", "/pk/gsvi:/pk/gsvi/GPT_SoVITS:/pk"},
                 {"PYTHONUNBUFFERED", "1"},
                 {"PYTHONUTF8", "1"}}));
  // An unset, an empty and a non-UTF-8 PATH all count as none. No colon may then follow the
  // runtime folder, since an empty PATH entry means the current directory. The root folder has no
  // containing folder, so PYTHONPATH has two entries here instead of three.
  for (const auto& path : {std::optional<std::string>(), std::optional<std::string>(""),
                           std::optional<std::string>("/bin\xff")}) {
    auto env = api_environment("/", path);
    EXPECT_EQ(env[0], (std::pair<std::string, std::string>{"PATH", "/runtime"}));
    EXPECT_EQ(env[1], (std::pair<std::string, std::string>{"PYTHONPATH", "/:/GPT_SoVITS"}));
  }
  // A folder written with a trailing separator still has its own containing folder.
  EXPECT_EQ(
      api_environment("/pk/gsvi/", std::nullopt)[1].second.substr(std::string("/pk/gsvi/").size()),
      ":/pk/gsvi/GPT_SoVITS:/pk");
  // The plain parent of "/pk/gsvi/." would be "/pk/gsvi"; the containing folder has to be "/pk".
  EXPECT_TRUE(api_environment("/pk/gsvi/.", std::nullopt)[1].second.ends_with(":/pk"));
  // A relative folder without a parent has no containing folder either.
  EXPECT_EQ(api_environment("gsvi", std::nullopt)[1].second, "gsvi:gsvi/GPT_SoVITS");
}

TEST_F(VoiceToolTest, StartApiRefusesUntilDeployedThenRuns) {
  EXPECT_EQ(tool().snv_start_api(app()).error(), "尚未绑定整合包目录");
  fs::path root = bound_package();
  fs::path gsvi = base_ / "deploy";
  std::vector<std::string> errors;
  // Each attempt follows the removal of one obstacle, so the list of errors also records the order
  // in which the checks are made.
  auto attempt = [&] {
    auto r = tool().snv_start_api(app());
    errors.push_back(r ? "ok" : r.error());
  };
  attempt();
  write_file(root / "panel_state.json", "{\"gsvi_path\": null}");
  attempt();
  write_file(root / "panel_state.json",
             "{\"gsvi_path\": " + json::to_compact(json::Value(gsvi.string())) + "}");
  // The state now names a folder, but nothing has been created there yet.
  attempt();
  add_interpreter(gsvi);
  // The file exists but lacks the class, which moves the refusal from an incomplete folder to a
  // model that is not deployed.
  write_file(gsvi / "api_v2.py", "print('no class')");
  attempt();
  EXPECT_EQ(errors, (std::vector<std::string>{
                        "尚未完成部署：请先启动训练面板，在「部署」页完成部署",
                        "尚未配置部署目录：请先启动训练面板，在「部署」页完成部署",
                        "部署目录不完整（缺少 api_v2.py 或 "
                        "runtime\\python.exe），请回到训练面板的「部署」页完成环境准备",
                        "尚未部署声线模型：请启动训练面板，在「部署」页点「一键部署模型」"}));
  EXPECT_FALSE(VOICE_API_STARTED);

  // The classless script is still there, and without the overwrite option copy_file would throw.
  fs::copy_file(fixtures / "api_v2.py", gsvi / "api_v2.py", fs::copy_options::overwrite_existing);
  auto started = tool().snv_start_api(app());
  ASSERT_TRUE(started) << started.error();
  EXPECT_TRUE(VOICE_API_STARTED);
  int pid = wait_ready("api");
  ASSERT_GT(pid, 0);
  started_.push_back(pid);
  EXPECT_TRUE(snv_get_state(app()).deploy_running);
  // Read once and without waiting: the line has to be in the log file by the time it is announced.
  EXPECT_NE(read_file(data_dir() / "sonvel-api.log").find("api ready"), std::string::npos);
  // With the API up, a second start starts nothing, bound package or not.
  ASSERT_TRUE(save_snv_store(app(), {}));
  // The store was just emptied, so success shows that the running API is noticed before the
  // binding is checked.
  auto again = tool().snv_start_api(app());
  ASSERT_TRUE(again);
  EXPECT_TRUE(again->deploy_running);

  (void)tool().snv_stop_api(app());
  EXPECT_TRUE(wait_process_gone(pid));
  EXPECT_FALSE(VOICE_API_STARTED);
}

TEST_F(VoiceToolTest, StopApiWithoutListenerClearsTheFlag) {
  // Claims a start with no process behind it, as when the API has ended by itself.
  VOICE_API_STARTED = true;
  auto state = tool().snv_stop_api(app());
  EXPECT_FALSE(VOICE_API_STARTED);
  EXPECT_FALSE(state.deploy_running);
}

// ---- exit ------------------------------------------------------------------------------

// netstat and tasklist as seen by the tool: Python listeners on all three ports, pid = port.
Result<platform::ConsoleOutput> python_everywhere(std::string_view program,
                                                  const std::vector<std::string>& args) {
  platform::ConsoleOutput out;
  if (program == "netstat") {
    // Using the port as the pid makes the recorded kills readable as ports.
    for (int port : {9877, 9881, 9882})
      out.out += fmt::format("  TCP    127.0.0.1:{}   0.0.0.0:0   LISTENING   {}\r\n", port, port);
  } else {
    // The filter argument reads "PID eq 9877"; dropping its first 7 characters leaves the pid,
    // which is put into a CSV row as tasklist prints it.
    out.out = "\"python.exe\",\"" + args[1].substr(7) + "\",\"Console\",\"1\",\"1 K\"\r\n";
  }
  return out;
}

TEST_F(VoiceToolTest, ExitStopsWhatThisRunStarted) {
  struct Case {
    bool panel, api;
    // The order counts: a panel started by this run takes the helper port along with it, and the
    // API comes last.
    std::vector<std::uint32_t> killed;
  } cases[] = {
      {false, false, {}},
      {true, false, {9877, 9882}},
      {false, true, {9881}},
      {true, true, {9877, 9882, 9881}},
  };
  for (const auto& c : cases) {
    std::vector<std::uint32_t> killed;
    VoiceToolConfig config;
    config.run = python_everywhere;
    config.kill = [&](std::uint32_t pid) { killed.push_back(pid); };
    // Python listens on all three ports in each case, so only these flags decide which listeners
    // are ended.
    VOICE_PANEL_STARTED = c.panel;
    VOICE_API_STARTED = c.api;
    tool(config).stop_voice_tool_processes();
    EXPECT_EQ(killed, c.killed) << c.panel << c.api;
    // The exit reads the flags but does not clear them, unlike snv_stop and snv_stop_api.
    EXPECT_EQ(VOICE_PANEL_STARTED, c.panel);
    EXPECT_EQ(VOICE_API_STARTED, c.api);
  }
}

TEST_F(VoiceToolTest, ExitEndsOnlyPythonListeners) {
  // This test program listens on the panel port, a Python process on the helper port.
  Listener own(voice_panel_port);
  ASSERT_TRUE(own.ok());
  auto& helper =
      run_python(base_ / "elsewhere", {(fixtures / "helper.py").string(), "9882"}, "listening");
  std::vector<std::uint32_t> killed;
  VoiceToolConfig config;
  config.kill = [&](std::uint32_t pid) { killed.push_back(pid); };
  // Makes the exit look at the panel and helper ports. The listener on the panel port is this test
  // program, which is not Python and so must not appear among the kills.
  VOICE_PANEL_STARTED = true;
  tool(config).stop_voice_tool_processes();
  EXPECT_EQ(killed, std::vector<std::uint32_t>{static_cast<std::uint32_t>(helper.pid())});
}

TEST_F(VoiceToolTest, PanelOfAnEarlierRunSurvivesExit) {
  // A Python listener on the panel port, which would be ended if the flag were set. SetUp left it
  // false, as in a launcher that did not start this panel itself.
  run_python(base_ / "elsewhere", {(fixtures / "helper.py").string(), "9877"}, "listening");
  std::vector<std::uint32_t> killed;
  VoiceToolConfig config;
  config.kill = [&](std::uint32_t pid) { killed.push_back(pid); };
  tool(config).snv_exit_confirmed(app());
  EXPECT_EQ(killed, std::vector<std::uint32_t>{});
}

}  // namespace
}  // namespace ubo::services
