#include "platform/process/detached.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "platform/process/child_events.h"

namespace ubo::platform {
namespace {

namespace fs = std::filesystem;

// Everything a stream delivers, read to its end.
struct Delivered {
  std::string out;
  std::string err;
  std::vector<std::optional<int>> terminations;
  // The kinds in the order they came.
  std::vector<ChildEvent::Kind> kinds;
};

Delivered read_to_end(ChildEventStream& events) {
  Delivered d;
  while (auto event = events.next()) {
    d.kinds.push_back(event->kind);
    if (event->kind == ChildEvent::Kind::stdout_data) d.out += event->data;
    if (event->kind == ChildEvent::Kind::stderr_data) d.err += event->data;
    if (event->kind == ChildEvent::Kind::terminated) d.terminations.push_back(event->exit_code);
  }
  return d;
}

TEST(DetachedTest, OutputAndTheEndArriveAsEventsOfEachStream) {
  DetachedSpec spec;
  spec.program = "/bin/sh";
  spec.args = {"-c", "printf 'one\\ntwo'; printf 'warn\\n' >&2; exit 3"};
  auto child = spawn_detached(spec);
  ASSERT_TRUE(child) << child.error();
  EXPECT_GT(child->pid, 0);
  ASSERT_NE(child->events, nullptr);
  Delivered d = read_to_end(*child->events);
  EXPECT_EQ(d.out, "one\ntwo");
  EXPECT_EQ(d.err, "warn\n");
  EXPECT_EQ(d.terminations, (std::vector<std::optional<int>>{3}));
  for (auto kind : d.kinds) EXPECT_NE(kind, ChildEvent::Kind::error);
}

TEST(DetachedTest, TheEnvironmentAndFolderAreTheOnesGiven) {
  fs::path folder = fs::temp_directory_path() / ("ubo-detached-test-" + std::to_string(::getpid()));
  fs::create_directories(folder);
  DetachedSpec spec;
  spec.program = "/bin/sh";
  spec.args = {"-c", "printf '%s|%s' \"$UBO_DETACHED_VALUE\" \"$(pwd)\""};
  spec.env_set = {{"UBO_DETACHED_VALUE", "first"}, {"UBO_DETACHED_VALUE", "second"}};
  spec.cwd = folder;
  auto child = spawn_detached(spec);
  ASSERT_TRUE(child) << child.error();
  Delivered d = read_to_end(*child->events);
  EXPECT_EQ(d.out, "second|" + fs::canonical(folder).string());
  EXPECT_EQ(d.terminations, (std::vector<std::optional<int>>{0}));
  fs::remove_all(folder);
}

TEST(DetachedTest, AProgramThatCannotStartIsTheSystemsErrorText) {
  DetachedSpec spec;
  spec.program = "/nonexistent/ubo-no-such-program";
  auto child = spawn_detached(spec);
  ASSERT_FALSE(child);
  EXPECT_EQ(child.error(), "No such file or directory (os error 2)");
}

}  // namespace
}  // namespace ubo::platform
