#include "platform/process/process_list.h"

#include <errno.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "base/temp_folder.h"
#include "platform/process/child_test_support.h"
#include "platform/process/spawn.h"

namespace ubo::platform {
namespace {

namespace fs = std::filesystem;

// Longer than the 15 characters that the kernel keeps of a command name, and this test
// process's own, so that copies of the test that run side by side do not see each other's.
const std::string long_name = "ubo-process-list-long-image-name-" + std::to_string(::getpid());
const std::string kernel_name = long_name.substr(0, 15);

std::vector<ProcessEntry> listed() {
  auto processes = list_processes();
  EXPECT_TRUE(processes.ok()) << processes.error();
  return processes.ok() ? *processes : std::vector<ProcessEntry>{};
}

std::vector<std::string> names_of(const std::vector<ProcessEntry>& processes, std::uint32_t pid) {
  std::vector<std::string> names;
  for (const auto& p : processes)
    if (p.pid == pid) names.push_back(p.image_name);
  return names;
}

// How a caller uses the seam: the real list unless a test gives another.
Result<bool> image_runs(const std::string& image, const ProcessLister& lister = list_processes) {
  UBO_ASSIGN_OR_RETURN(auto processes, lister());
  return std::any_of(processes.begin(), processes.end(),
                     [&](const ProcessEntry& p) { return p.image_name == image; });
}

class ProcessListTest : public testing::TempFolderTest {
 protected:
  // A sleeper started through a link whose name is long_name, so that its argv[0] is the
  // link's path.
  Child start_long_named_sleeper() {
    fs::path link = dir_ / long_name;
    fs::create_symlink("/bin/sleep", link);
    SpawnSpec spec;
    spec.program = link;
    spec.args = {"1000"};
    spec.pipe_output = false;
    return testing::start(spec);
  }
};

TEST_F(ProcessListTest, TheRealListHasThisProcessUnderItsImageName) {
  auto processes = listed();
  const auto self = static_cast<std::uint32_t>(::getpid());
  // The C library's own basename of argv[0].
  EXPECT_EQ(names_of(processes, self), std::vector<std::string>{program_invocation_short_name});
  EXPECT_EQ(process_image_name(self), std::string(program_invocation_short_name));
  EXPECT_TRUE(
      std::is_sorted(processes.begin(), processes.end(),
                     [](const ProcessEntry& a, const ProcessEntry& b) { return a.pid < b.pid; }));
  // Pids appear once each.
  EXPECT_EQ(std::adjacent_find(
                processes.begin(), processes.end(),
                [](const ProcessEntry& a, const ProcessEntry& b) { return a.pid == b.pid; }),
            processes.end());
}

TEST_F(ProcessListTest, AChildIsListedUnderTheFullBasenameOfItsArgvZero) {
  Child child = start_long_named_sleeper();
  testing::AtExit ended([&] { testing::end(child); });
  const auto pid = static_cast<std::uint32_t>(child.pid());
  // spawn_process returns once the child has run its program.
  auto processes = listed();
  EXPECT_EQ(names_of(processes, pid), std::vector<std::string>{long_name});
  EXPECT_EQ(process_image_name(pid), long_name);
  EXPECT_EQ(image_runs(long_name).value(), true);

  // Ended but not yet reaped, it has no command line any more: the kernel's cut name stands
  // for its image name, and the list leaves it out, since it runs no more (a check whether a
  // game runs must not see one that has ended and waits for its parent).
  ASSERT_TRUE(child.kill().ok());
  siginfo_t info{};
  ASSERT_EQ(::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT), 0)
      << std::strerror(errno);
  EXPECT_EQ(process_image_name(pid), kernel_name);
  EXPECT_EQ(names_of(listed(), pid), std::vector<std::string>{});
  EXPECT_EQ(image_runs(long_name).value(), false);

  // Reaped, it is gone (its pid may be another's by now, never under that name).
  ASSERT_TRUE(child.wait().ok());
  for (const auto& name : names_of(listed(), pid)) EXPECT_NE(name.substr(0, 15), kernel_name);
  EXPECT_EQ(image_runs(long_name).value(), false);
}

TEST(ProcessListerTest, TheFixedAndFailingFormsAnswerWhatTheyWereGiven) {
  const std::vector<ProcessEntry> fixed = {{4, "TS3W.exe"}, {17, "bg3.exe"}};
  const struct {
    const char* name;
    ProcessLister lister;
    std::optional<std::vector<ProcessEntry>> processes;  // none: the error below
  } cases[] = {
      {"fixed", fixed_process_lister_for_testing(fixed), fixed},
      {"empty", fixed_process_lister_for_testing({}), std::vector<ProcessEntry>{}},
      {"failing",
       failing_process_lister_for_testing("cannot read the process list: Input/output error"),
       std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Asked twice: a lister answers the same every time.
    for (int round = 0; round < 2; ++round) {
      auto answer = c.lister();
      ASSERT_EQ(answer.ok(), c.processes.has_value());
      if (answer.ok())
        EXPECT_EQ(*answer, *c.processes);
      else
        EXPECT_EQ(answer.error(), "cannot read the process list: Input/output error");
    }
  }
  EXPECT_EQ(image_runs("bg3.exe", fixed_process_lister_for_testing(fixed)).value(), true);
  EXPECT_EQ(image_runs("bg3", fixed_process_lister_for_testing(fixed)).value(), false);
  auto failed = image_runs("bg3.exe", failing_process_lister_for_testing("no list"));
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error(), "no list");
}

TEST(ProcessImageNameTest, NoNameForAPidThatIsNoProcess) {
  for (std::uint32_t pid : {0u, 4'000'000'000u})
    EXPECT_EQ(process_image_name(pid), std::nullopt) << pid;
}

}  // namespace
}  // namespace ubo::platform
