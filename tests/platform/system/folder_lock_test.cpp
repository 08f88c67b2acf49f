/*
 * Exercises exclusive and shared claims on a folder, which last as long as the FolderLock object
 * that holds them. One kind locks a named file inside the folder and leaves that file's bytes
 * alone; the other locks the folder itself and creates nothing in it. Tests move a claim into an
 * optional so that reset() releases it at a chosen moment, then probe what a second claimant gets.
 * A claim that is merely busy comes back as a success with no value, while an error means that the
 * lock could not be opened.
 */
#include "platform/system/folder_lock.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <thread>

namespace ubo::platform {
namespace {

namespace fs = std::filesystem;

// Gives each test an empty folder of its own, named after the process and the test so that
// parallel runs do not meet.
class FolderLockTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string name = ::testing::UnitTest::GetInstance()->current_test_info()->name();
    // A parameterized test's name holds a slash, as in WhatCannotBeOpenedIsAnError/MissingFolder.
    // Left in, it would split the folder's name into two path levels.
    for (char& c : name)
      if (c == '/') c = '_';
    dir_ =
        fs::temp_directory_path() / ("ubo-folder-lock-" + std::to_string(::getpid()) + "-" + name);
    // Process ids are reused, so a run that died before TearDown may have left a folder of this
    // name.
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }
  fs::path dir_;
};

TEST_F(FolderLockTest, OneClaimAtATimeUntilItsHolderLetsGo) {
  auto first = FolderLock::try_claim(dir_, ".lock");
  ASSERT_TRUE(first.ok()) << first.error();
  ASSERT_TRUE(first->has_value());
  EXPECT_TRUE(fs::is_regular_file(dir_ / ".lock"));

  // Both claims come from this one process, so the lock has to tell holders apart by claim and not
  // by process.
  auto second = FolderLock::try_claim(dir_, ".lock");
  ASSERT_TRUE(second.ok()) << second.error();
  EXPECT_FALSE(second->has_value());
  // Another name in the folder is another claim.
  auto other = FolderLock::try_claim(dir_, ".other.lock");
  ASSERT_TRUE(other.ok()) << other.error();
  EXPECT_TRUE(other->has_value());

  // Moved, it is still held.
  std::optional<FolderLock> moved = std::move(*first);
  // The optional still contains the moved-from lock, so this runs its destructor, which must not
  // release the claim that now belongs to moved.
  first->reset();
  auto while_moved = FolderLock::try_claim(dir_, ".lock");
  ASSERT_TRUE(while_moved.ok());
  EXPECT_FALSE(while_moved->has_value());

  // The last owner goes here, and the lock file left behind does not stop the next claim.
  moved.reset();
  auto again = FolderLock::try_claim(dir_, ".lock");
  ASSERT_TRUE(again.ok()) << again.error();
  EXPECT_TRUE(again->has_value());
}

TEST_F(FolderLockTest, AnExistingFileKeepsItsBytes) {
  // The temporary stream is destroyed at the end of the statement, so the bytes are written out
  // and the file closed before the claim opens it.
  std::ofstream(dir_ / ".lock") << "kept";
  auto claim = FolderLock::try_claim(dir_, ".lock");
  ASSERT_TRUE(claim.ok() && claim->has_value());
  std::ifstream in(dir_ / ".lock");
  std::string text;
  in >> text;
  EXPECT_EQ(text, "kept");
}

// One obstacle to opening the lock file, with the error it has to produce. make receives the
// fixture's folder and may leave it untouched, as MissingFolder does.
struct Blocker {
  const char* name;
  std::function<void(const fs::path& dir)> make;  // what stands in the way
  std::string error;                              // after "cannot take the lock {file}: "
};

// GoogleTest prints a parameter through this operator, so a failure shows the case's name.
std::ostream& operator<<(std::ostream& out, const Blocker& c) { return out << c.name; }

class FolderLockBlockedTest : public FolderLockTest,
                              public ::testing::WithParamInterface<Blocker> {};

TEST_P(FolderLockBlockedTest, WhatCannotBeOpenedIsAnError) {
  GetParam().make(dir_);
  // The fixture does not create "folder"; whether it exists, and as what, is up to the case's
  // make.
  auto claim = FolderLock::try_claim(dir_ / "folder", ".lock");
  ASSERT_FALSE(claim.ok());
  EXPECT_EQ(claim.error(), "cannot take the lock " + (dir_ / "folder" / ".lock").string() + ": " +
                               GetParam().error);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, FolderLockBlockedTest,
    ::testing::Values(
        Blocker{"MissingFolder", [](const fs::path&) {}, "No such file or directory (os error 2)"},
        Blocker{"FolderAtItsName",
                [](const fs::path& d) { fs::create_directories(d / "folder" / ".lock"); },
                "Is a directory (os error 21)"},
        Blocker{"DanglingLinkAtItsName",
                [](const fs::path& d) {
                  fs::create_directories(d / "folder");
                  // The target does not exist, yet the expected error is ELOOP and not "No such
                  // file": the link itself is refused instead of being followed.
                  fs::create_symlink(d / "elsewhere", d / "folder" / ".lock");
                },
                "Too many levels of symbolic links (os error 40)"},
        Blocker{"FileWhereTheFolderGoes",
                [](const fs::path& d) { std::ofstream(d / "folder") << "x"; },
                "Not a directory (os error 20)"}),
    [](const auto& info) { return std::string(info.param.name); });

// A lock file that this user may not open (left by a run as another user) fails the open
// as the fault hook makes it fail here, since the tests run as root.
TEST_F(FolderLockTest, AnOpenThatFailsIsAnErrorAndChangesNothing) {
  // The hook is asked before a step and returns the errno to fail with, or 0 to let the step go
  // on. Here only create fails, with EACCES, which is 13.
  base::FileFaults refused{
      [](base::FileStep step) { return step == base::FileStep::create ? EACCES : 0; }};
  const std::string expected =
      "cannot take the lock " + (dir_ / ".lock").string() + ": Permission denied (os error 13)";
  auto missing = FolderLock::try_claim(dir_, ".lock", &refused);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error(), expected);
  EXPECT_FALSE(fs::exists(dir_ / ".lock"));

  // The same refusal with the file already there: the error is unchanged, and the content must
  // survive the failed attempt.
  std::ofstream(dir_ / ".lock") << "left";
  auto present = FolderLock::try_claim(dir_, ".lock", &refused);
  ASSERT_FALSE(present.ok());
  EXPECT_EQ(present.error(), expected);
  std::ifstream in(dir_ / ".lock");
  std::string text;
  in >> text;
  EXPECT_EQ(text, "left");

  // Only the open is refused: the other steps leave the claim alone.
  base::FileFaults others{
      [](base::FileStep step) { return step == base::FileStep::create ? 0 : EIO; }};
  auto claim = FolderLock::try_claim(dir_, ".lock", &others);
  ASSERT_TRUE(claim.ok()) << claim.error();
  EXPECT_TRUE(claim->has_value());
}

TEST_F(FolderLockTest, ADanglingLinkMakesNoFileWhereItPoints) {
  // An ordinary creating open follows a dangling link and makes the file it points to, so a link
  // planted at the lock's name could place a file elsewhere.
  fs::create_symlink(dir_ / "elsewhere", dir_ / ".lock");
  EXPECT_FALSE(FolderLock::try_claim(dir_, ".lock").ok());
  EXPECT_FALSE(fs::exists(dir_ / "elsewhere"));
}

// Whether a claim of the folder itself could be had right now, without waiting.
bool folder_free(const fs::path& dir) {
  // A flock lock belongs to the open file description, so this fresh open competes with claims
  // held by the same process.
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return false;
  // An exclusive request conflicts with shared and exclusive holders alike, and LOCK_NB makes it
  // fail at once instead of waiting. If it succeeds, the close that follows drops the lock again,
  // so the probe leaves nothing held.
  const bool free = ::flock(fd, LOCK_EX | LOCK_NB) == 0;
  ::close(fd);
  return free;
}

TEST_F(FolderLockTest, AClaimOfTheFolderItselfWaitsForItsHolder) {
  auto first = FolderLock::claim_waiting(dir_);
  ASSERT_TRUE(first.ok()) << first.error();
  EXPECT_FALSE(folder_free(dir_));
  EXPECT_TRUE(fs::is_empty(dir_));  // nothing is made in the folder

  // Held in an optional so that the claim can be ended below while the waiter thread is still
  // running.
  std::optional<FolderLock> held = std::move(*first);
  std::atomic<bool> done{false};
  std::optional<Result<FolderLock>> second;
  std::thread waiter([&] {
    second.emplace(FolderLock::claim_waiting(dir_));
    done = true;
  });
  EXPECT_FALSE(done.load());  // it cannot have the folder while the first claim lasts
  // This has to come before the join: the waiter cannot return until the claim is gone, so joining
  // first would hang.
  held.reset();
  waiter.join();
  // The waiter thread fills second, and reading it is sound only because the join has finished
  // that thread.
  ASSERT_TRUE(second->ok()) << second->error();
  EXPECT_FALSE(folder_free(dir_));
  second.reset();
  EXPECT_TRUE(folder_free(dir_));

  const fs::path missing = dir_ / "missing";
  auto none = FolderLock::claim_waiting(missing);
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error(),
            "cannot open " + missing.string() + ": No such file or directory (os error 2)");
  // A plain file can be opened but is not a folder, so it is an error here too.
  std::ofstream(dir_ / "file") << "x";
  auto file = FolderLock::claim_waiting(dir_ / "file");
  ASSERT_FALSE(file.ok());
  EXPECT_EQ(file.error(),
            "cannot open " + (dir_ / "file").string() + ": Not a directory (os error 20)");
}

// Shared claims of the folder are held together, and keep out the claim that is alone, as
// that one keeps them out: each waits for the other kind to be let go.
TEST_F(FolderLockTest, SharedClaimsGoTogetherAndWaitForTheClaimAlone) {
  // The block below lets the moved-from results go, leaving these two as the only owners, each
  // released separately.
  std::optional<FolderLock> first, second;
  {
    // The second shared claim is taken on this same thread while the first is held, so it would
    // block forever if shared claims excluded each other.
    auto a = FolderLock::claim_shared_waiting(dir_);
    ASSERT_TRUE(a.ok()) << a.error();
    first.emplace(std::move(*a));
    auto b = FolderLock::claim_shared_waiting(dir_);
    ASSERT_TRUE(b.ok()) << b.error();
    second.emplace(std::move(*b));
  }
  EXPECT_TRUE(fs::is_empty(dir_));
  // Two shared holders make this a success without a value; it neither waits nor reports an error.
  auto alone = FolderLock::claim_if_free(dir_);
  ASSERT_TRUE(alone.ok()) << alone.error();
  EXPECT_FALSE(alone->has_value());
  first.reset();
  EXPECT_FALSE(folder_free(dir_));  // the other shared claim still holds it
  second.reset();
  EXPECT_TRUE(folder_free(dir_));

  std::optional<FolderLock> held;
  {
    auto claim = FolderLock::claim_waiting(dir_);
    ASSERT_TRUE(claim.ok()) << claim.error();
    held.emplace(std::move(*claim));
  }
  std::atomic<bool> done{false};
  std::optional<Result<FolderLock>> reader;
  std::thread waiter([&] {
    reader.emplace(FolderLock::claim_shared_waiting(dir_));
    done = true;
  });
  EXPECT_FALSE(done.load());  // it cannot share the folder while the claim alone lasts
  // Released before the join, since the shared claim waits for the exclusive one to end.
  held.reset();
  waiter.join();
  ASSERT_TRUE(reader->ok()) << reader->error();
  EXPECT_FALSE(folder_free(dir_));
  reader.reset();
  EXPECT_TRUE(folder_free(dir_));

  const fs::path missing = dir_ / "missing";
  auto none = FolderLock::claim_shared_waiting(missing);
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error(),
            "cannot open " + missing.string() + ": No such file or directory (os error 2)");
}

TEST_F(FolderLockTest, AClaimIfFreeGivesWayToAHolder) {
  std::optional<FolderLock> held;
  {
    auto first = FolderLock::claim_waiting(dir_);
    ASSERT_TRUE(first.ok()) << first.error();
    held.emplace(std::move(*first));
  }
  auto busy = FolderLock::claim_if_free(dir_);
  ASSERT_TRUE(busy.ok()) << busy.error();
  EXPECT_FALSE(busy->has_value());
  held.reset();
  auto free = FolderLock::claim_if_free(dir_);
  ASSERT_TRUE(free.ok()) << free.error();
  // Asserted, not merely expected, because the reset below goes through this optional.
  ASSERT_TRUE(free->has_value());
  EXPECT_FALSE(folder_free(dir_));
  EXPECT_TRUE(fs::is_empty(dir_));
  free->reset();
  EXPECT_TRUE(folder_free(dir_));

  const fs::path missing = dir_ / "missing";
  auto none = FolderLock::claim_if_free(missing);
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error(),
            "cannot open " + missing.string() + ": No such file or directory (os error 2)");
}

}  // namespace
}  // namespace ubo::platform
