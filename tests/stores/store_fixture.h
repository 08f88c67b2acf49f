// A launcher application in an app data folder of the test's own, with the events it
// sends and a way to read and write its files, for the store tests.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "base/json.h"
#include "base/temp_folder.h"
#include "commands/dispatcher.h"
#include "commands/page_call.h"
#include "platform/framework/app.h"

namespace ubo::stores::testing {

namespace fs = std::filesystem;

struct SentEvent {
  std::string target, name, payload;  // payload as compact JSON
  bool operator==(const SentEvent&) const = default;
};

// Hides every variable the app data directory could be resolved from, for one scope.
class NoAppDataDir {
 public:
  NoAppDataDir() {
    for (const char* name : names_) {
      const char* v = std::getenv(name);
      saved_.push_back(v ? std::optional<std::string>(v) : std::nullopt);
      ::unsetenv(name);
    }
  }
  ~NoAppDataDir() {
    for (std::size_t i = 0; i < saved_.size(); ++i)
      if (saved_[i]) ::setenv(names_[i], saved_[i]->c_str(), 1);
  }

 private:
  static constexpr const char* names_[] = {"APPDATA", "XDG_DATA_HOME", "HOME"};
  std::vector<std::optional<std::string>> saved_;
};

class StoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = fs::temp_directory_path() / ubo::testing::test_folder_name("ubo-store-", true);
    fs::remove_all(root_);
    fs::create_directories(root_);
    const char* old = std::getenv("APPDATA");
    old_appdata_ = old ? std::optional<std::string>(old) : std::nullopt;
    ::setenv("APPDATA", root_.c_str(), 1);
    app_ = std::make_unique<platform::App>("com.ubo.launcher");
    app_->set_event_sink(
        [this](std::string_view target, std::string_view event, std::string_view payload) {
          events_.push_back({std::string(target), std::string(event), std::string(payload)});
        });
  }
  void TearDown() override {
    app_.reset();
    if (old_appdata_)
      ::setenv("APPDATA", old_appdata_->c_str(), 1);
    else
      ::unsetenv("APPDATA");
    fs::remove_all(root_);
  }

  platform::App& app() { return *app_; }
  fs::path data_dir() const { return root_ / "com.ubo.launcher"; }
  fs::path file(const std::string& name) const { return data_dir() / name; }

  std::optional<std::string> read(const std::string& name) const {
    std::ifstream in(file(name), std::ios::binary);
    if (!in) return std::nullopt;
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  void write(const std::string& name, std::string_view text) const {
    fs::create_directories(data_dir());
    std::ofstream(file(name), std::ios::binary) << text;
  }

  // Calls a command of `table` as a page would, with JSON arguments given as text, and
  // answers "ok:<value>", "bytes:<bytes>" or "error:<text>". A task's answer is waited for.
  std::string call(const commands::CommandTable& table, const std::string& name,
                   const std::string& args_json = "{}") {
    return commands::testing::call_as_page(table, *app_, name, args_json);
  }

  // The names in a folder, sorted; none when it does not exist.
  static std::vector<std::string> names_in(const fs::path& dir) {
    std::vector<std::string> out;
    if (!fs::exists(dir)) return out;
    for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename());
    std::sort(out.begin(), out.end());
    return out;
  }

  std::vector<SentEvent> take_events() {
    auto out = std::move(events_);
    events_.clear();
    return out;
  }

  fs::path root_;
  std::optional<std::string> old_appdata_;
  std::unique_ptr<platform::App> app_;
  std::vector<SentEvent> events_;
};

}  // namespace ubo::stores::testing
