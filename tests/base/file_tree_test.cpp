/*
 * Runs copies, moves, removals, size and time measures, whole-file writes and staged folder swaps
 * on real folders below dir_, and compares snapshots of the trees left behind. In a snapshot "/"
 * marks a folder, "-> x" a link to x, and other values are file contents. Failures come from hooks
 * that see a step and its path and answer 0 to go on or an errno value to fail. Sudden ends come
 * from children that exit at their nth step, after which the parent looks at the disk and, for
 * temporaries, runs the sweep as a later start would.
 */
#include "base/file_tree.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "base/fs.h"
#include "base/kill_at_step.h"
#include "base/temp_folder.h"
#include "base/tree_snapshot.h"

namespace ubo::base {
namespace {

namespace fs = std::filesystem;
using Tree = std::map<std::string, std::string>;
using ubo::testing::file_tree;

class FileTreeTest : public testing::TempFolderTest {
 protected:
  fs::path source() const { return dir_ / "src"; }

  // src/a.txt, src/sub/b.txt, src/sub/deep/c.txt and the empty src/empty.
  void make_source() {
    // Each of the three contents is five bytes long, which the measures below count on: 15 in all,
    // 10 without sub/b.txt. The names also fix the order of a walk by name: a.txt, empty, then sub
    // with b.txt and deep.
    fs::create_directories(source() / "sub" / "deep");
    fs::create_directories(source() / "empty");
    put(source() / "a.txt", "new a");
    put(source() / "sub" / "b.txt", "new b");
    put(source() / "sub" / "deep" / "c.txt", "new c");
  }
  // A target that already holds an older a.txt and sub/b.txt and a file of its own.
  void make_old_target(const fs::path& target) {
    // It lacks empty and sub/deep, so a copy has to make folders as well as meet existing ones.
    // mine.txt has no counterpart in the source and shows that a copy does not clear its target.
    fs::create_directories(target / "sub");
    put(target / "a.txt", "old a");
    put(target / "sub" / "b.txt", "old b");
    put(target / "mine.txt", "mine");
  }
};

// Fails `step` on its `nth` call (counting from 1) with `error`, and records every path the
// step was called with.
struct CountingFaults {
  TreeStep step;
  // 0 means no failure: the count is at least 1 by the time it is compared, so such a hook just
  // records.
  int nth;
  int error;
  std::vector<fs::path> seen;
  // The hook holds a pointer to this object and writes to its list, so the object must stay in
  // place and outlive the hook.
  TreeFaults hook() {
    return TreeFaults{[this](TreeStep s, const fs::path& path) {
      if (s != step) return 0;
      // Recorded before the comparison, so the list includes the path of the call that fails.
      // After a failure at the second call it holds two paths.
      seen.push_back(path);
      return static_cast<int>(seen.size()) == nth ? error : 0;
    }};
  }
};

// ---------------------------------------------------------------------------------------
// Copies.

TEST_F(FileTreeTest, BothFormsCopyEveryFolderAndFileAndKeepOrOverwriteWhatIsThere) {
  const Tree overwritten = {
      {"a.txt", "new a"},     {"empty", "/"},    {"mine.txt", "mine"},       {"sub", "/"},
      {"sub/b.txt", "new b"}, {"sub/deep", "/"}, {"sub/deep/c.txt", "new c"}};
  // Differs from the overwritten tree in a.txt and sub/b.txt alone. Keeping applies file by file:
  // new files and folders still arrive inside folders that were already there.
  const Tree kept = {
      {"a.txt", "old a"},     {"empty", "/"},    {"mine.txt", "mine"},       {"sub", "/"},
      {"sub/b.txt", "old b"}, {"sub/deep", "/"}, {"sub/deep/c.txt", "new c"}};
  const struct {
    const char* name;
    bool into;  // copy_folder_into_for_testing, else copy_folder_contents
    ExistingFile existing;
    const Tree& expected;
  } cases[] = {
      {"contents, overwrite", false, ExistingFile::overwrite, overwritten},
      {"contents, keep", false, ExistingFile::keep, kept},
      {"into, overwrite", true, ExistingFile::overwrite, overwritten},
      {"into, keep", true, ExistingFile::keep, kept},
  };
  make_source();
  const Tree source_before = file_tree(source());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path parent = dir_ / "out";
    fs::remove_all(parent);
    fs::create_directories(parent);
    // The "into" form puts the source below the parent under the source's own name, while the
    // "contents" form fills exactly the folder it is given. Both paths start with an old target,
    // so the same expected trees serve both.
    const fs::path copied = c.into ? parent / "src" : parent / "target";
    make_old_target(copied);
    Status done = c.into ? copy_folder_into_for_testing(source(), parent, c.existing)
                         : copy_folder_contents(source(), copied, c.existing);
    ASSERT_TRUE(done.ok()) << done.error();
    // Only the copied folder is in the parent.
    Tree whole{{copied.filename().string(), "/"}};
    // The expected trees are relative to the copied folder; the prefix places them below the
    // parent, so a stray entry beside the copy would show as well.
    for (const auto& [rel, content] : c.expected)
      whole[copied.filename().string() + "/" + rel] = content;
    EXPECT_EQ(file_tree(parent), whole);
    EXPECT_EQ(file_tree(source()), source_before);
  }
}

TEST_F(FileTreeTest, CopiesIntoAMissingTargetAndFailsWithoutItsParent) {
  make_source();
  fs::path target = dir_ / "new";
  ASSERT_TRUE(copy_folder_contents(source(), target, ExistingFile::keep).ok());
  EXPECT_EQ(file_tree(target), file_tree(source()));

  // A trailing separator names the same folder.
  fs::create_directories(dir_ / "parent");
  // A path ending in a separator has an empty filename(), so a name taken from it without care
  // would spill the contents straight into the parent.
  ASSERT_TRUE(
      copy_folder_into_for_testing(source().string() + "/", dir_ / "parent", ExistingFile::keep)
          .ok());
  EXPECT_EQ(file_tree(dir_ / "parent" / "src"), file_tree(source()));

  // In the last two rows the copy would walk into its own output, and so it must be refused before
  // anything is made. The first row shows that one missing folder is created but not a chain of
  // them.
  const struct {
    const char* name;
    fs::path target;
    std::string error;
  } cases[] = {
      {"no parent", dir_ / "none" / "target",
       (dir_ / "none" / "target").string() + ": No such file or directory (os error 2)"},
      {"a file at the target", dir_ / "file",
       (dir_ / "file").string() + ": Not a directory (os error 20)"},
      {"the source itself", source(), source().string() + ": Invalid argument (os error 22)"},
      {"inside the source", source() / "sub" / "copy",
       (source() / "sub" / "copy").string() + ": Invalid argument (os error 22)"},
  };
  put(dir_ / "file", "a file");
  // Compared again after the rows: a refused copy into the source must not have left a folder or
  // file there.
  const Tree source_before = file_tree(source());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Status done = copy_folder_contents(source(), c.target, ExistingFile::overwrite);
    ASSERT_FALSE(done.ok());
    EXPECT_EQ(done.error(), c.error);
  }
  EXPECT_EQ(file_tree(source()), source_before);
  EXPECT_FALSE(fs::exists(dir_ / "none"));
  EXPECT_EQ(slurp(dir_ / "file"), "a file");

  // copy_folder_into_for_testing wants its target folder to exist.
  Status into = copy_folder_into_for_testing(source(), dir_ / "none", ExistingFile::keep);
  ASSERT_FALSE(into.ok());
  EXPECT_EQ(into.error(),
            (dir_ / "none" / "src").string() + ": No such file or directory (os error 2)");
  // The refusal must not create the missing folder on the way.
  EXPECT_FALSE(fs::exists(dir_ / "none"));
}

TEST_F(FileTreeTest, AFileWhereAFolderMustGoStopsTheCopyThere) {
  make_source();
  fs::path target = dir_ / "target";
  fs::create_directories(target);
  put(target / "sub", "in the way");
  // Overwriting lets a file replace a file, but a file does not give way to a folder: the copy
  // ends there and the content of "sub" stays.
  Status done = copy_folder_contents(source(), target, ExistingFile::overwrite);
  ASSERT_FALSE(done.ok());
  EXPECT_EQ(done.error(), (target / "sub").string() + ": Not a directory (os error 20)");
  // a.txt and empty come before sub in name order.
  EXPECT_EQ(file_tree(target), (Tree{{"a.txt", "new a"}, {"empty", "/"}, {"sub", "in the way"}}));
}

TEST_F(FileTreeTest, LinksAreCopiedAsLinksAndNeverEntered) {
  make_source();
  // Links to ancestors: without care a walk would go round them without end.
  fs::create_directory_symlink("..", source() / "sub" / "up");
  // An absolute link back to the top, beside the relative one above. The copy must keep the link's
  // text as it is, so the copied link still points into the source and not into the target.
  fs::create_directory_symlink(source(), source() / "sub" / "deep" / "top");
  fs::create_symlink("a.txt", source() / "to-a");
  fs::create_symlink("nowhere", source() / "dangling");
  // 1000 bytes behind a link: if the measures followed links, the total of 15 checked below would
  // be far higher.
  put(dir_ / "outside.txt", std::string(1000, 'x'));
  fs::create_symlink(dir_ / "outside.txt", source() / "to-outside");

  const struct {
    const char* name;
    ExistingFile existing;
    // A plain file stands where the source has a link, so the existing-file choice is tested for
    // links as well: overwriting replaces the file with the link, keeping leaves the file.
    std::string old_up;  // what the target's sub/up is before the copy
    std::string up;      // and after it
  } cases[] = {
      {"overwrite", ExistingFile::overwrite, "old", "-> .."},
      {"keep", ExistingFile::keep, "old", "old"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::path target = dir_ / "target";
    fs::remove_all(target);
    fs::create_directories(target / "sub");
    put(target / "sub" / "up", c.old_up);
    Status done = copy_folder_contents(source(), target, c.existing);
    ASSERT_TRUE(done.ok()) << done.error();
    Tree expected = {{"a.txt", "new a"},
                     {"dangling", "-> nowhere"},
                     {"empty", "/"},
                     {"sub", "/"},
                     {"sub/b.txt", "new b"},
                     {"sub/deep", "/"},
                     {"sub/deep/c.txt", "new c"},
                     {"sub/deep/top", "-> " + source().string()},
                     {"sub/up", c.up},
                     {"to-a", "-> a.txt"},
                     {"to-outside", "-> " + (dir_ / "outside.txt").string()}};
    EXPECT_EQ(file_tree(target), expected);
  }

  // The measures do not follow them either: only the three files count.
  EXPECT_EQ(dir_total_size(source()), 15u);
  EXPECT_TRUE(dir_newest_mtime(source()).has_value());

  // The folder given may itself be reached through a link.
  fs::create_directory_symlink(source(), dir_ / "via-link");
  // A link given as the source is resolved, unlike links met inside it. The copy therefore holds
  // the folder's contents, and its inner link is still copied as a link.
  fs::path second = dir_ / "second";
  ASSERT_TRUE(copy_folder_contents(dir_ / "via-link", second, ExistingFile::keep).ok());
  EXPECT_EQ(file_tree(second).at("sub/up"), "-> ..");
  EXPECT_EQ(dir_total_size(dir_ / "via-link"), 15u);
}

TEST_F(FileTreeTest, AFifoOrSocketInTheSourceIsRefusedWithoutBeingOpened) {
  const struct {
    const char* name;
    void (*make)(const fs::path&);
  } cases[] = {
      {"fifo",
       [](const fs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0644), 0) << std::strerror(errno); }},
      {"socket",
       [](const fs::path& p) {
         // A socket's path holds at most 107 bytes, fewer than a temporary folder's may: it
         // is bound through the open folder, whatever the folder's path.
         const int folder = ::open(p.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
         ASSERT_GE(folder, 0) << std::strerror(errno);
         // The kernel resolves this name through the open descriptor, so the descriptor must stay
         // open until bind has returned. The bind then makes the socket file in the real folder.
         const std::string short_path =
             "/proc/self/fd/" + std::to_string(folder) + "/" + p.filename().string();
         const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
         ASSERT_GE(fd, 0);
         sockaddr_un address{};
         address.sun_family = AF_UNIX;
         // Strictly less, to leave room for the terminating NUL that strcpy writes.
         ASSERT_LT(short_path.size(), sizeof address.sun_path);
         std::strcpy(address.sun_path, short_path.c_str());
         const int bound = ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
         // Saved before the two close calls, which may change errno and so spoil the message of a
         // failed bind.
         const int error = errno;
         ::close(fd);  // the socket file stays
         ::close(folder);
         ASSERT_EQ(bound, 0) << std::strerror(error);
         // Looks at the full path, to show that the socket made through the short name is where
         // the copy will meet it.
         struct stat st {};
         ASSERT_EQ(::lstat(p.c_str(), &st), 0);
         ASSERT_TRUE(S_ISSOCK(st.st_mode));
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(source());
    // The names place the special file in the middle of the walk: a.txt comes before m-special and
    // z after it, so the tree left behind shows exactly where the copy stopped.
    fs::create_directories(source() / "z");
    put(source() / "a.txt", "a");
    put(source() / "z" / "after.txt", "after");
    // A failed ASSERT inside the maker returns from the maker alone, not from this test.
    c.make(source() / "m-special");
    fs::path target = dir_ / "target";
    fs::remove_all(target);
    // Nobody writes to the FIFO: a copy that opened it for reading would wait forever.
    Status done = copy_folder_contents(source(), target, ExistingFile::overwrite);
    ASSERT_FALSE(done.ok());
    EXPECT_EQ(done.error(),
              (source() / "m-special").string() + ": not a regular file, folder or link");
    // What came before it in name order is there, nothing after it.
    EXPECT_EQ(file_tree(target), (Tree{{"a.txt", "a"}}));
    fs::remove(source() / "m-special");
  }
}

// ---------------------------------------------------------------------------------------
// The fault hook.

TEST_F(FileTreeTest, ACopyFailingAtTheNthStepKeepsWhatCameBeforeAndNothingAfter) {
  make_source();
  const fs::path target = dir_ / "target";
  // The order in which a copy reaches its files and makes its folders.
  const std::map<TreeStep, std::vector<fs::path>> order = {
      {TreeStep::copy_file,
       {source() / "a.txt", source() / "sub" / "b.txt", source() / "sub" / "deep" / "c.txt"}},
      {TreeStep::create_folder,
       {target, target / "empty", target / "sub", target / "sub" / "deep"}},
  };
  // "left" is the target after the failure. Failing the second file leaves a.txt, empty and sub,
  // since both folders come before sub/b.txt in the walk. Failing the fourth folder leaves
  // sub/b.txt too, because files and folders of one level are taken together in name order, and
  // only sub/deep is still to come. Failing the first folder leaves no target, whose snapshot is
  // as empty as that of a bare folder.
  const struct {
    TreeStep step;
    int nth;
    int error;
    std::string text;
    Tree left;
  } cases[] = {
      {TreeStep::copy_file, 1, EIO, "Input/output error (os error 5)", {}},
      {TreeStep::copy_file,
       2,
       EIO,
       "Input/output error (os error 5)",
       {{"a.txt", "new a"}, {"empty", "/"}, {"sub", "/"}}},
      {TreeStep::copy_file,
       3,
       ENOSPC,
       "No space left on device (os error 28)",
       {{"a.txt", "new a"},
        {"empty", "/"},
        {"sub", "/"},
        {"sub/b.txt", "new b"},
        {"sub/deep", "/"}}},
      {TreeStep::create_folder, 1, ENOSPC, "No space left on device (os error 28)", {}},
      {TreeStep::create_folder, 2, EIO, "Input/output error (os error 5)", {{"a.txt", "new a"}}},
      {TreeStep::create_folder,
       4,
       ENOSPC,
       "No space left on device (os error 28)",
       {{"a.txt", "new a"}, {"empty", "/"}, {"sub", "/"}, {"sub/b.txt", "new b"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(static_cast<int>(c.step)) + " #" + std::to_string(c.nth));
    fs::remove_all(target);
    CountingFaults faults{c.step, c.nth, c.error, {}};
    TreeFaults hook = faults.hook();
    Status done = copy_folder_contents(source(), target, ExistingFile::overwrite, &hook);
    ASSERT_FALSE(done.ok());
    const auto& steps = order.at(c.step);
    // nth counts from 1 and the list from 0. The error names the very path the hook saw for the
    // failing step.
    EXPECT_EQ(done.error(), steps[c.nth - 1].string() + ": " + c.text);
    // The first nth entries: the failing step is recorded, and no further step of that kind may
    // follow it.
    EXPECT_EQ(faults.seen, std::vector<fs::path>(steps.begin(), steps.begin() + c.nth));
    EXPECT_EQ(file_tree(target), c.left);
  }

  // Without a failure every step is reached once, in that order.
  for (const auto& [step, steps] : order) {
    fs::remove_all(target);
    // nth is 0, so nothing fails and EIO is never returned; the run serves to record the full
    // order.
    CountingFaults none{step, 0, EIO, {}};
    TreeFaults hook = none.hook();
    ASSERT_TRUE(copy_folder_contents(source(), target, ExistingFile::keep, &hook).ok());
    EXPECT_EQ(none.seen, steps);
  }
}

TEST_F(FileTreeTest, TreesOfAnyDepthAreCopiedAndMeasured) {
  fs::path deep = source();
  // 300 one-letter levels add 600 bytes to the path. That is deep for a walk but below Linux's
  // limit of 4096 bytes, so ordinary calls can still make and read the bottom file by its full
  // path.
  for (int level = 0; level < 300; ++level) deep /= "d";
  fs::create_directories(deep);
  put(deep / "bottom.txt", "the bottom");
  fs::create_directories(dir_ / "out");
  ASSERT_TRUE(copy_folder_into_for_testing(source(), dir_ / "out", ExistingFile::keep).ok());
  // lexically_relative gives the chain of "d" folders without the source's own prefix, which is
  // then set below the copied "src".
  fs::path copied = dir_ / "out" / "src" / deep.lexically_relative(source()) / "bottom.txt";
  EXPECT_EQ(slurp(copied), "the bottom");
  EXPECT_EQ(dir_total_size(dir_ / "out"), 10u);
  EXPECT_EQ(file_tree(dir_ / "out").size(), 302u);  // src, 300 folders and the file
}

TEST_F(FileTreeTest, FilesLongerThanTheBufferAreCopiedWholeWithTheirPermissions) {
  // The sizes sit at the edges of a loop that copies 64000 bytes at a time: no data, exactly one
  // full piece, and three full pieces with 17 bytes over (192017). A loop that ended on a full
  // piece or dropped the short last one would fail here. The permissions differ from row to row,
  // and each lets the owner read, which the copy needs.
  const struct {
    const char* name;
    std::size_t size;
    fs::perms perms;
  } cases[] = {
      {"empty", 0, fs::perms::owner_read | fs::perms::owner_write},
      {"one buffer", 64000, fs::perms::owner_all | fs::perms::group_read},
      {"several buffers and a part", 3 * 64000 + 17, fs::perms::owner_all | fs::perms::others_exec},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(source());
    fs::remove_all(dir_ / "target");
    fs::create_directories(source());
    std::string bytes(c.size, '\0');
    // The i / 251 term matters: 64000 is 250 * 256, so i * 7 alone would repeat exactly from one
    // buffer to the next, and swapped or doubled buffers would look right. With it, the same place
    // in the next buffer is 254 or 255 higher, modulo 256.
    for (std::size_t i = 0; i < bytes.size(); ++i)
      bytes[i] = static_cast<char>((i * 7 + i / 251) & 0xff);
    put(source() / "file.bin", bytes);
    fs::permissions(source() / "file.bin", c.perms);
    ASSERT_TRUE(copy_folder_contents(source(), dir_ / "target", ExistingFile::overwrite).ok());
    EXPECT_EQ(slurp(dir_ / "target" / "file.bin"), bytes);
    EXPECT_EQ(fs::status(dir_ / "target" / "file.bin").permissions(), c.perms);
  }
}

TEST_F(FileTreeTest, AnEntryThatCannotBeLookedAtStopsACopyButCountsAsAbsentInTheMeasures) {
  make_source();
  // Fails every look at sub/b.txt.
  TreeFaults hook{[&](TreeStep step, const fs::path& path) {
    // Matches by full path, so the other entries are looked at as usual and the effect can be
    // traced to this one file.
    return step == TreeStep::inspect && path == source() / "sub" / "b.txt" ? EACCES : 0;
  }};
  Status done = copy_folder_contents(source(), dir_ / "target", ExistingFile::overwrite, &hook);
  ASSERT_FALSE(done.ok());
  EXPECT_EQ(done.error(),
            (source() / "sub" / "b.txt").string() + ": Permission denied (os error 13)");
  EXPECT_EQ(dir_total_size(source()), 15u);
  // 15 bytes less the five of sub/b.txt. The same failure that ends a copy just leaves the entry
  // out of a sum, and the measure has no error to report.
  EXPECT_EQ(dir_total_size(source(), &hook), 10u);
}

TEST_F(FileTreeTest, MovesAndRemovalsFailAsTheSystemWould) {
  make_source();
  // Returns errors a real system gives: EXDEV for a rename between file systems, EBUSY for
  // something in use. Other steps go on.
  TreeFaults refuse{[](TreeStep step, const fs::path&) {
    return step == TreeStep::rename ? EXDEV : step == TreeStep::remove ? EBUSY : 0;
  }};
  const Tree before = file_tree(source());

  // A rename between file systems must fail as it is. If the move fell back to copying and
  // deleting, "aside" would exist and the source would be gone.
  Status moved = move_path_for_testing(source(), dir_ / "aside", &refuse);
  ASSERT_FALSE(moved.ok());
  EXPECT_EQ(moved.error(), source().string() + ": Invalid cross-device link (os error 18)");
  EXPECT_EQ(file_tree(source()), before);
  EXPECT_FALSE(fs::exists(dir_ / "aside"));

  Status removed = remove_tree(source(), &refuse);
  ASSERT_FALSE(removed.ok());
  EXPECT_EQ(removed.error(), source().string() + ": Device or resource busy (os error 16)");
  EXPECT_EQ(file_tree(source()), before);

  // A missing path, and a folder where a file is the parent.
  Status missing = move_path_for_testing(dir_ / "none", dir_ / "aside");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error(), (dir_ / "none").string() + ": No such file or directory (os error 2)");
  // Not the same as a missing path, which a removal counts as done: here a file stands where a
  // folder is needed, and the system's ENOTDIR is passed on.
  Status under_file = remove_tree(source() / "a.txt" / "x");
  ASSERT_FALSE(under_file.ok());
  EXPECT_EQ(under_file.error(),
            (source() / "a.txt" / "x").string() + ": Not a directory (os error 20)");
  // The failure alone, for callers whose text is their own.
  EXPECT_EQ(remove_tree_error(source(), &refuse), FileError(EBUSY));
  EXPECT_EQ(remove_tree_error(source() / "a.txt" / "x"), FileError(ENOTDIR));
  EXPECT_EQ(file_tree(source()), before);
  // Without the hook the removal goes through, and an empty error means success. It has to come
  // last, since the earlier checks compare the source with its first snapshot.
  EXPECT_FALSE(remove_tree_error(source()));
  EXPECT_FALSE(fs::exists(source()));
}

// ---------------------------------------------------------------------------------------
// Moves and removals.

TEST_F(FileTreeTest, MovesFoldersFilesAndLinksAndRemovesTreesWithoutFollowingLinks) {
  make_source();
  const Tree before = file_tree(source());
  ASSERT_TRUE(move_path_for_testing(source(), dir_ / "aside").ok());
  EXPECT_FALSE(fs::exists(source()));
  EXPECT_EQ(file_tree(dir_ / "aside"), before);
  ASSERT_TRUE(move_path_for_testing(dir_ / "aside" / "a.txt", dir_ / "a-moved.txt").ok());
  EXPECT_EQ(slurp(dir_ / "a-moved.txt"), "new a");
  fs::create_symlink(dir_ / "a-moved.txt", dir_ / "link");
  ASSERT_TRUE(move_path_for_testing(dir_ / "link", dir_ / "link-moved").ok());
  // The link itself was renamed, so its text still names the same file; a move that followed it
  // would have moved a-moved.txt.
  EXPECT_EQ(fs::read_symlink(dir_ / "link-moved"), dir_ / "a-moved.txt");

  // Links below a removed folder go; what they lead to stays.
  fs::create_directories(dir_ / "kept");
  put(dir_ / "kept" / "file", "kept");
  // A removal that followed this link would empty "kept", whose content is compared afterwards.
  fs::create_directory_symlink(dir_ / "kept", dir_ / "aside" / "to-kept");
  ASSERT_TRUE(remove_tree(dir_ / "aside").ok());
  EXPECT_FALSE(fs::exists(dir_ / "aside"));
  EXPECT_EQ(file_tree(dir_ / "kept"), (Tree{{"file", "kept"}}));
  // A link given itself goes, not its folder.
  fs::create_directory_symlink(dir_ / "kept", dir_ / "kept-link");
  ASSERT_TRUE(remove_tree(dir_ / "kept-link").ok());
  EXPECT_FALSE(fs::is_symlink(dir_ / "kept-link"));
  EXPECT_EQ(file_tree(dir_ / "kept"), (Tree{{"file", "kept"}}));
  // A file, and nothing at all.
  ASSERT_TRUE(remove_tree(dir_ / "a-moved.txt").ok());
  EXPECT_FALSE(fs::exists(dir_ / "a-moved.txt"));
  // A path that does not exist counts as already removed, so callers may remove without looking
  // first.
  EXPECT_TRUE(remove_tree(dir_ / "never-was").ok());
}

// ---------------------------------------------------------------------------------------
// Sizes and times.

void set_mtime(const fs::path& path, std::int64_t seconds) {
  // Sets access and modification time alike. With the no-follow flag a link's own time is set, not
  // that of the file it leads to, which the row with the newer link needs.
  timespec times[2] = {{seconds, 0}, {seconds, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0)
      << path << ": " << std::strerror(errno);
}

TEST_F(FileTreeTest, SizesAndNewestTimesOfTrees) {
  const struct {
    const char* name;
    // A name ending in "/" makes a folder and bytes starting with "-> " make a link; the rest are
    // files. The order of the map puts "d/" before "d/x", so a folder exists before its entries
    // are made.
    std::map<std::string, std::pair<std::string, std::int64_t>> entries;  // rel -> bytes, mtime
    std::uint64_t size;
    // Unsigned, so a time before the epoch has no value to give. A tree whose one file has time
    // -100 has no newest time, and next to a file of time 7 the old one is passed over.
    std::optional<std::uint64_t> newest;
  } cases[] = {
      {"empty", {}, 0, std::nullopt},
      {"files", {{"a", {"12345", 1'600'000'000}}, {"b", {"123", 1'500'000'000}}}, 8, 1'600'000'000},
      {"a folder's own time does not count",
       {{"d/", {"", 1'700'000'123}}, {"d/x", {std::string(70000, 'x'), 1'000}}, {"y", {"", 5}}},
       70000,
       1'000},
      {"folders that hold no file",
       {{"d/", {"", 1'700'000'123}}, {"d/e/", {"", 9}}},
       0,
       std::nullopt},
      {"a link newer than all",
       {{"f", {"abc", 100}}, {"l", {"-> f", 2'000'000'000}}},
       3,
       2'000'000'000},
      {"before the epoch", {{"old", {"1", -100}}}, 1, std::nullopt},
      {"before the epoch beside a later file", {{"old", {"1", -100}}, {"new", {"", 7}}}, 1, 7},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::path top = dir_ / "top";
    fs::remove_all(top);
    fs::create_directories(top);
    for (const auto& [rel, entry] : c.entries) {
      if (rel.ends_with("/"))
        fs::create_directories(top / rel);
      else if (entry.first.starts_with("-> "))
        fs::create_symlink(entry.first.substr(3), top / rel);
      else
        put(top / rel, entry.first);
    }
    // Deepest first, so that making an entry does not change its folder's time afterwards.
    for (auto it = c.entries.rbegin(); it != c.entries.rend(); ++it)
      set_mtime(top / it->first, it->second.second);
    // In the folder row the sum is 70000 and the newest time 1000, although folder d has a far
    // later time: folders add neither. In the link row the link adds no bytes, but its own time
    // counts.
    EXPECT_EQ(dir_total_size(top), c.size);
    EXPECT_EQ(dir_newest_mtime(top), c.newest);
  }
}

TEST_F(FileTreeTest, MeasuresOfWhatIsNoFolderAreEmpty) {
  put(dir_ / "file", "12345");
  // A file, nothing, and a path below a file: three ways of being no folder, which must give the
  // same empty answers and no error.
  for (const fs::path& path : {dir_ / "file", dir_ / "missing", dir_ / "file" / "below"}) {
    SCOPED_TRACE(path.string());
    EXPECT_EQ(dir_total_size(path), 0u);
    EXPECT_EQ(dir_newest_mtime(path), std::nullopt);
  }
  // Every entry unreadable: nothing to tell.
  fs::create_directories(dir_ / "tree" / "sub");
  put(dir_ / "tree" / "sub" / "f", "12345");
  // Fails each look at an entry, while the tree does hold a file of five bytes. The calls without
  // the hook at the end show that the empty answers came from the hook and not from an empty tree.
  TreeFaults unreadable{
      [](TreeStep step, const fs::path&) { return step == TreeStep::inspect ? EIO : 0; }};
  EXPECT_EQ(dir_total_size(dir_ / "tree", &unreadable), 0u);
  EXPECT_EQ(dir_newest_mtime(dir_ / "tree", &unreadable), std::nullopt);
  EXPECT_EQ(dir_total_size(dir_ / "tree"), 5u);
  EXPECT_TRUE(dir_newest_mtime(dir_ / "tree").has_value());
}

// ---------------------------------------------------------------------------------------
// Whole files.

// Runs `work` in a child whose hooks end it with _exit at their `n`th step (file and folder
// steps counted together): true when it ended there, false when the work ran to its end.
bool killed_at(int n, const std::function<void(const FileFaults&, const TreeFaults&)>& work) {
  // Must differ from the 0 of work that ran to its end and from the 1 that the callers' work exits
  // with when the operation fails.
  constexpr int killed = 86;
  const pid_t pid = ::fork();
  if (pid == 0) {
    int steps = 0;
    auto at_step = [&steps, n] {
      // _exit runs no destructors, so no cleanup code of the work gets a chance, just as when a
      // process is killed. What was written stays visible to the parent, since the kernel holds
      // it: this stands for the end of a process, not for a loss of power.
      if (++steps == n) ::_exit(killed);
      return 0;
    };
    // Both hooks add to one counter, so n runs over file and folder steps in the order in which
    // the work reaches them. The captured references stay good because the work runs while this
    // frame is alive.
    work(FileFaults{[&](FileStep) { return at_step(); }},
         TreeFaults{[&](TreeStep, const fs::path&) { return at_step(); }});
    ::_exit(0);
  }
  int status = 0;
  EXPECT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status)) << status;
  // Checked for a normal exit first, since the exit status has no meaning for a child that was
  // ended by a signal.
  return WIFEXITED(status) && WEXITSTATUS(status) == killed;
}

TEST_F(FileTreeTest, AWholeFileThatFailsAtAnyStepLeavesTheTargetAndNoTemporary) {
  put(dir_ / "source", "new content");
  // Creating, writing and syncing happen on the temporary and are reported as the write step; the
  // rename onto the target is the place step. Callers can tell from it which half failed.
  const struct {
    FileStep step;
    WholeFileStep failed_at;
  } cases[] = {{FileStep::create, WholeFileStep::write},
               {FileStep::write, WholeFileStep::write},
               {FileStep::sync, WholeFileStep::write},
               {FileStep::rename, WholeFileStep::place}};
  for (bool copy : {false, true}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::to_string(copy) + " " + std::to_string(static_cast<int>(c.step)));
      fs::remove(dir_ / "target");
      put(dir_ / "target", "old content");
      const FileFaults faults{[&](FileStep step) { return step == c.step ? ENOSPC : 0; }};
      // Set to the opposite of what is expected, so the check below passes only if the function
      // really stored its answer.
      WholeFileStep failed_at =
          c.failed_at == WholeFileStep::write ? WholeFileStep::place : WholeFileStep::write;
      auto done =
          copy ? copy_whole_file(dir_ / "source", dir_ / "target", {.faults = &faults}, &failed_at)
               : write_whole_file(dir_ / "target", "new content", {.faults = &faults}, &failed_at);
      ASSERT_FALSE(done.ok());
      EXPECT_EQ(done.error(), os_error_text(ENOSPC));
      EXPECT_EQ(failed_at, c.failed_at);
      // The snapshot covers the whole folder, so it shows both that the target kept its old
      // content and that no temporary is left beside it.
      EXPECT_EQ(file_tree(dir_), (Tree{{"source", "new content"}, {"target", "old content"}}));
    }
  }
}

TEST_F(FileTreeTest, AWholeFileCutOffAtAnyStepLeavesTheOldContentOrTheNewOne) {
  int old_seen = 0, new_seen = 0;
  // Moves the kill one step further each round until the write runs to its end, so the number of
  // steps need not be known here. The folder is made anew each time, as the last round may have
  // left a temporary or the new content.
  for (int n = 1;; ++n) {
    SCOPED_TRACE(n);
    fs::remove_all(dir_ / "f");
    fs::create_directories(dir_ / "f");
    put(dir_ / "f" / "target", "old content");
    const bool killed = killed_at(n, [&](const FileFaults& files, const TreeFaults&) {
      if (!write_whole_file(dir_ / "f" / "target", std::string(100000, 'n'), {.faults = &files}))
        ::_exit(1);
    });
    const std::string content = slurp(dir_ / "f" / "target");
    // A shortened or mixed content is neither of the two and ends the test.
    ASSERT_TRUE(content == "old content" || content == std::string(100000, 'n'));
    // The conditional yields the counter itself, not a copy, so the increment reaches the chosen
    // one.
    ++(content == "old content" ? old_seen : new_seen);
    // What a cut-off write left is its own temporary, which the sweep knows.
    const std::string_view own[] = {"target"};
    remove_leftover_temporaries(dir_ / "f", own);
    EXPECT_EQ(names(dir_ / "f"), std::vector<std::string>{"target"});
    if (!killed) break;
  }
  // The hook runs before its step, so a kill at the rename still finds the old file. The new
  // content is seen once, in the fifth round, where nothing is killed.
  EXPECT_EQ(old_seen, 4);  // killed at its create, write, sync and rename
  EXPECT_EQ(new_seen, 1);
}

TEST_F(FileTreeTest, WholeFilesAtLinksFoldersAndFilesThatAreKept) {
  put(dir_ / "source", "new");
  fs::create_directories(dir_ / "elsewhere");
  struct Case {
    const char* name;
    // Sets up the target below dir_ / "t", which is made empty before each row; an empty function
    // leaves no target.
    std::function<void()> make;
    WholeFileOptions options;
    // "true" means the file was written and "false" that an existing one was kept, which is no
    // failure.
    std::string answer;  // "true", "false", or the error and its step
    Tree after;          // below dir_ / "t"
    Tree elsewhere;
  };
  const Case cases[] = {
      {"a new file", [] {}, {}, "true", {{"f", "new"}}, {}},
      {"a link is written through, in the folder of what it leads to",
       [&] {
         // The rename must happen beside "real", not beside the link: renaming onto the link's own
         // path would replace the link with a file and leave "real" old. The two expected trees
         // tell these apart.
         put(dir_ / "elsewhere" / "real", "old");
         fs::create_symlink(dir_ / "elsewhere" / "real", dir_ / "t" / "f");
       },
       {},
       "true",
       {{"f", "-> " + (dir_ / "elsewhere" / "real").string()}},
       {{"real", "new"}}},
      {"a link that leads nowhere yet makes the file it names",
       [&] { fs::create_symlink(dir_ / "elsewhere" / "made", dir_ / "t" / "f"); },
       {},
       "true",
       {{"f", "-> " + (dir_ / "elsewhere" / "made").string()}},
       {{"made", "new"}}},
      {"a link into a folder that does not exist",
       [&] { fs::create_symlink(dir_ / "none" / "f", dir_ / "t" / "f"); },
       {},
       "write " + os_error_text(ENOENT),
       {{"f", "-> " + (dir_ / "none" / "f").string()}},
       {}},
      {"a folder at the target",
       [&] { fs::create_directories(dir_ / "t" / "f" / "x"); },
       {},
       "place " + os_error_text(EISDIR),
       {{"f", "/"}, {"f/x", "/"}},
       {}},
      {"a file its owner may not write",
       [&] {
         // A rename needs write permission on the folder, not on the file it replaces, so the
         // system alone would let this through. The EACCES expected here means that the target's
         // own permission is looked at.
         put(dir_ / "t" / "f", "old");
         fs::permissions(dir_ / "t" / "f", fs::perms::owner_read);
       },
       {},
       "place " + os_error_text(EACCES),
       {{"f", "old"}},
       {}},
      {"kept",
       [&] { put(dir_ / "t" / "f", "old"); },
       {.existing = AtTarget::keep},
       "false",
       {{"f", "old"}},
       {}},
      {"kept: a folder",
       [&] { fs::create_directories(dir_ / "t" / "f"); },
       {.existing = AtTarget::keep},
       "false",
       {{"f", "/"}},
       {}},
      {"kept: a link whose file exists",
       [&] {
         // With a link at the target, keeping goes by what the link leads to: the file exists, so
         // neither the link nor the file is touched.
         put(dir_ / "elsewhere" / "real", "old");
         fs::create_symlink(dir_ / "elsewhere" / "real", dir_ / "t" / "f");
       },
       {.existing = AtTarget::keep},
       "false",
       {{"f", "-> " + (dir_ / "elsewhere" / "real").string()}},
       {{"real", "old"}}},
      {"nothing to keep", [] {}, {.existing = AtTarget::keep}, "true", {{"f", "new"}}, {}},
  };
  // The source holds the same "new" that is given as bytes, so both functions must give the same
  // answers and trees for each row.
  for (bool copy : {false, true}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (copy ? " (copy)" : " (bytes)"));
      fs::remove_all(dir_ / "t");
      fs::remove_all(dir_ / "elsewhere");
      fs::create_directories(dir_ / "t");
      fs::create_directories(dir_ / "elsewhere");
      c.make();
      WholeFileStep step = WholeFileStep::write;
      auto done = copy ? copy_whole_file(dir_ / "source", dir_ / "t" / "f", c.options, &step)
                       : write_whole_file(dir_ / "t" / "f", "new", c.options, &step);
      // The step is read for a failed call alone; for a success it may still hold its starting
      // value.
      const std::string answer =
          done ? (*done ? "true" : "false")
               : std::string(step == WholeFileStep::place ? "place " : "write ") + done.error();
      EXPECT_EQ(answer, c.answer);
      EXPECT_EQ(file_tree(dir_ / "t"), c.after);
      EXPECT_EQ(file_tree(dir_ / "elsewhere"), c.elsewhere);
    }
  }
}

TEST_F(FileTreeTest, AReplacedFileKeepsItsBitsAndACopyMayKeepItsSourcesTime) {
  put(dir_ / "source", "new");
  // A time in the past, so that a file stamped at the moment of copying cannot have it by chance.
  timespec times[2] = {{1'600'000'000, 0}, {1'600'000'000, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, (dir_ / "source").c_str(), times, 0), 0);
  put(dir_ / "f", "old");
  // Set on the target, not on the source: a replaced file keeps its own mode, although its content
  // arrives in a newly made file.
  fs::permissions(dir_ / "f", fs::perms(0640));
  ASSERT_TRUE(copy_whole_file(dir_ / "source", dir_ / "f", {.keep_time = true}).ok());
  EXPECT_EQ(slurp(dir_ / "f"), "new");
  EXPECT_EQ(fs::status(dir_ / "f").permissions(), fs::perms(0640));
  struct stat st {};
  ASSERT_EQ(::stat((dir_ / "f").c_str(), &st), 0);
  EXPECT_EQ(st.st_mtim.tv_sec, 1'600'000'000);
  ASSERT_TRUE(copy_whole_file(dir_ / "source", dir_ / "f").ok());
  ASSERT_EQ(::stat((dir_ / "f").c_str(), &st), 0);
  // Without keep_time the replaced file has the time of its writing, even though the last copy had
  // given it the source's.
  EXPECT_NE(st.st_mtim.tv_sec, 1'600'000'000);
  // A source that is no regular file is refused before anything is put in place.
  fs::create_directories(dir_ / "folder");
  ASSERT_EQ(::mkfifo((dir_ / "fifo").c_str(), 0600), 0);
  EXPECT_EQ(copy_whole_file(dir_ / "folder", dir_ / "f").error(), os_error_text(EISDIR));
  EXPECT_EQ(copy_whole_file(dir_ / "fifo", dir_ / "f").error(), os_error_text(EINVAL));
  EXPECT_EQ(slurp(dir_ / "f"), "new");
  // Lists the whole folder: the two refused copies left no temporary behind.
  EXPECT_EQ(names(), (std::vector<std::string>{"f", "fifo", "folder", "source"}));
}

// ---------------------------------------------------------------------------------------
// Copies write whole files.

TEST_F(FileTreeTest, ACopyCutOffAtAnyStepLeavesEachFileOldOrNew) {
  make_source();
  put(source() / "a.txt", std::string(3 * 64000 + 5, 'a'));  // written in four pieces
  const fs::path target = dir_ / "target";
  // The files that both sides have. For these, each cut must leave one of two whole contents;
  // files new to the target are looked at separately.
  const Tree old_files{{"a.txt", "old a"}, {"sub/b.txt", "old b"}};
  for (const auto existing : {ExistingFile::overwrite, ExistingFile::keep}) {
    for (int n = 1;; ++n) {
      SCOPED_TRACE(n);
      fs::remove_all(target);
      make_old_target(target);
      // Just the folder hook is handed on, so n counts the steps of the copy that TreeFaults
      // reports.
      const bool killed = killed_at(n, [&](const FileFaults&, const TreeFaults& folders) {
        if (!copy_folder_contents(source(), target, existing, &folders)) ::_exit(1);
      });
      for (const auto& [rel, old] : old_files) {
        const std::string now = slurp(target / rel);
        const std::string shipped = slurp(source() / rel);
        // When keeping, the old content must be there after each cut. When overwriting, the whole
        // new content is allowed too, but no shorter piece of the long a.txt.
        EXPECT_TRUE(now == old || (existing == ExistingFile::overwrite && now == shipped))
            << rel << " has " << now.size() << " bytes";
      }
      // No half-written c.txt either: there or not.
      if (fs::exists(target / "sub" / "deep" / "c.txt")) {
        EXPECT_EQ(slurp(target / "sub" / "deep" / "c.txt"), "new c");
      }
      // The first round that is not killed has passed beyond the last step, so there are no
      // further places to cut.
      if (!killed) break;
    }
  }
}

TEST_F(FileTreeTest, AFileThatFailsHalfWayLeavesTheOldOneInItsPlace) {
  make_source();
  // Exactly two pieces of 64000 bytes, so a failure at the second write comes when half of the
  // file has been written.
  put(source() / "a.txt", std::string(2 * 64000, 'a'));
  const fs::path target = dir_ / "target";
  make_old_target(target);
  // The count lives inside the lambda, which must be mutable for that, and goes on from call to
  // call, so this hook serves for one copy. a.txt comes first in name order, so the second write
  // is its second piece.
  const TreeFaults second_piece{[n = 0](TreeStep step, const fs::path&) mutable {
    return step == TreeStep::write && ++n == 2 ? ENOSPC : 0;
  }};
  Status done = copy_folder_contents(source(), target, ExistingFile::overwrite, &second_piece);
  ASSERT_FALSE(done.ok());
  // The error names the place the file was meant for, not the temporary that was being written.
  EXPECT_EQ(done.error(), (target / "a.txt").string() + ": " + os_error_text(ENOSPC));
  // empty and sub/deep are missing because the copy ended at a.txt, and the listing shows no
  // temporary left from the half-written file.
  EXPECT_EQ(file_tree(target),
            (Tree{{"a.txt", "old a"}, {"mine.txt", "mine"}, {"sub", "/"}, {"sub/b.txt", "old b"}}));
}

TEST_F(FileTreeTest, ACopyPassesOverTemporariesOfCopiesAndFilesItIsToldToLeave) {
  make_source();
  // The name of a copy's temporary has eight lower-case hexadecimal digits. The two that fit are
  // passed over at any level, while the one with capitals is an ordinary file and must be copied.
  put(source() / ".ubo-copy.0123abcd.tmp", "cut off");
  put(source() / "sub" / ".ubo-copy.89abcdef.tmp", "cut off");
  put(source() / ".ubo-copy.0123ABCD.tmp", "not one");
  EXPECT_TRUE(is_copy_temporary_name(".ubo-copy.0123abcd.tmp"));
  EXPECT_FALSE(is_copy_temporary_name(".ubo-copy.0123ABCD.tmp"));
  EXPECT_FALSE(is_copy_temporary_name(".a.txt.0123abcd.tmp"));
  // Gets the path relative to the source and answers whether to take it. Refusing sub/b.txt does
  // not hold back its folder or the entries beside it.
  const CopyFilter take = [](const fs::path& relative) { return relative != "sub/b.txt"; };
  ASSERT_TRUE(
      copy_folder_contents(source(), dir_ / "target", ExistingFile::overwrite, nullptr, take).ok());
  EXPECT_EQ(file_tree(dir_ / "target"), (Tree{{".ubo-copy.0123ABCD.tmp", "not one"},
                                              {"a.txt", "new a"},
                                              {"empty", "/"},
                                              {"sub", "/"},
                                              {"sub/deep", "/"},
                                              {"sub/deep/c.txt", "new c"}}));
  // Into a staged folder the same files, straight at their places.
  ASSERT_TRUE(copy_folder_contents(source(), dir_ / "staged", ExistingFile::overwrite, nullptr,
                                   take, FileWrites::in_place)
                  .ok());
  // Writing in place changes how files get there, not which ones: the filter and the passing over
  // of temporaries give the same tree.
  EXPECT_EQ(file_tree(dir_ / "staged"), file_tree(dir_ / "target"));
}

// ---------------------------------------------------------------------------------------
// Whole folders.

// A file system without an exchange, or a rename that refuses to replace: both answer EINVAL,
// as exFAT does.
const TreeFaults no_exchange{[](TreeStep step, const fs::path&) {
  return step == TreeStep::no_replace_or_exchange ? EINVAL : 0;
}};

TEST_F(FileTreeTest, SwapIntoPlaceExchangesOrRenamesAndOtherwiseChangesNothing) {
  // The cast gives both list entries one pointer type, without which the list's element type could
  // not be deduced. The null entry uses the real file system, the other the hook, and both must
  // end in the same trees.
  for (const TreeFaults* system : {static_cast<const TreeFaults*>(nullptr), &no_exchange}) {
    SCOPED_TRACE(system ? "without an exchange" : "with an exchange");
    fs::remove_all(dir_);
    fs::create_directories(dir_ / "new");
    put(dir_ / "new" / "n", "new");
    fs::create_directories(dir_ / "old");
    put(dir_ / "old" / "o", "old");
    auto swapped = swap_into_place_for_testing(dir_ / "new", dir_ / "old", system);
    ASSERT_TRUE(swapped.ok()) << swapped.error();
    // True says that something stood in the place and is now at the source's name; the rename into
    // an empty place below gives false.
    EXPECT_TRUE(*swapped);
    // The two names have changed contents: "new" now holds the old file "o". The next step moves
    // that folder on to "third".
    EXPECT_EQ(file_tree(dir_),
              (Tree{{"new", "/"}, {"new/o", "old"}, {"old", "/"}, {"old/n", "new"}}));

    // An empty place: a rename.
    swapped = swap_into_place_for_testing(dir_ / "new", dir_ / "third", system);
    ASSERT_TRUE(swapped.ok()) << swapped.error();
    EXPECT_FALSE(*swapped);
    EXPECT_EQ(file_tree(dir_),
              (Tree{{"old", "/"}, {"old/n", "new"}, {"third", "/"}, {"third/o", "old"}}));

    // Nothing to put in place, or a hook that refuses: both stay as they were.
    const Tree before = file_tree(dir_);
    EXPECT_EQ(swap_into_place_for_testing(dir_ / "none", dir_ / "old", system).error(),
              (dir_ / "old").string() + ": " + os_error_text(ENOENT));
    const TreeFaults busy{[&](TreeStep step, const fs::path& path) {
      // Refuses the rename at "old" and hands other steps to the system under test, so the variant
      // without an exchange stays without one here as well.
      if (step == TreeStep::rename && path == dir_ / "old") return EBUSY;
      return system ? system->inject(step, path) : 0;
    }};
    EXPECT_EQ(swap_into_place_for_testing(dir_ / "third", dir_ / "old", &busy).error(),
              (dir_ / "old").string() + ": " + os_error_text(EBUSY));
    // Both refusals must leave the tree untouched, also where the swap consists of several renames
    // and could have stopped between them.
    EXPECT_EQ(file_tree(dir_), before);
  }
}

TEST_F(FileTreeTest, AStagedFolderTakesItsTargetsPlaceAndTakesWhatItLeavesAway) {
  for (const TreeFaults* system : {static_cast<const TreeFaults*>(nullptr), &no_exchange}) {
    SCOPED_TRACE(system ? "without an exchange" : "with an exchange");
    fs::remove_all(dir_ / "mods");
    fs::create_directories(dir_ / "mods" / "Mod");
    put(dir_ / "mods" / "Mod" / "file", "old");
    {
      auto staged = StagedFolder::create(dir_ / "mods" / "Mod", system);
      ASSERT_TRUE(staged.ok()) << staged.error();
      // The staged folder stands beside its target, so both are on one file system and a plain
      // rename can put it in place.
      EXPECT_EQ(staged->path().parent_path(), dir_ / "mods");
      const std::string_view prefixes[] = {".Mod."};
      // Its name must follow the pattern that the sweep looks for, or a staged folder left by a
      // killed process would stay for good.
      EXPECT_TRUE(is_atomic_temporary_name(staged->path().filename().native(), prefixes,
                                           TemporaryNames::listed_only));
      put(staged->path() / "half", "built");
    }
    // Not swapped in: the half-built folder goes, the target stays.
    EXPECT_EQ(file_tree(dir_ / "mods"), (Tree{{"Mod", "/"}, {"Mod/file", "old"}}));
    {
      auto staged = StagedFolder::create(dir_ / "mods" / "Mod", system);
      ASSERT_TRUE(staged.ok());
      put(staged->path() / "file", "new");
      // Until the end of this block the old content is at the staged path, whether it got there by
      // an exchange or by renames. That is what swap_back relies on to restore it.
      ASSERT_TRUE(staged->swap_in().ok());
      EXPECT_EQ(slurp(dir_ / "mods" / "Mod" / "file"), "new");
      EXPECT_EQ(slurp(staged->path() / "file"), "old");
      ASSERT_TRUE(staged->swap_back().ok());
      EXPECT_EQ(slurp(dir_ / "mods" / "Mod" / "file"), "old");
      EXPECT_EQ(slurp(staged->path() / "file"), "new");
      // Swapped in once more after the swap back, so the object can change sides repeatedly and
      // what counts at its end is the last state.
      ASSERT_TRUE(staged->swap_in().ok());
      // The old folder, at the one name beside the target.
      EXPECT_EQ(names(dir_ / "mods"),
                (std::vector<std::string>{staged->path().filename().string(), "Mod"}));
    }
    // Swapped in: the old folder goes.
    EXPECT_EQ(file_tree(dir_ / "mods"), (Tree{{"Mod", "/"}, {"Mod/file", "new"}}));
    {
      // Into an empty place, and back out of it.
      auto staged = StagedFolder::create(dir_ / "mods" / "Fresh", system);
      ASSERT_TRUE(staged.ok());
      ASSERT_TRUE(staged->swap_in().ok());
      EXPECT_TRUE(fs::is_directory(dir_ / "mods" / "Fresh"));
      // Nothing stood in the place before, so going back means that the target is absent again,
      // not that an empty folder stays.
      ASSERT_TRUE(staged->swap_back().ok());
      EXPECT_FALSE(fs::exists(dir_ / "mods" / "Fresh"));
    }
    EXPECT_EQ(file_tree(dir_ / "mods"), (Tree{{"Mod", "/"}, {"Mod/file", "new"}}));
    // Its folder cannot be made: the target's parent is missing.
    EXPECT_FALSE(StagedFolder::create(dir_ / "none" / "Mod", system).ok());
  }
}

// Without an exchange, a swap whose second rename fails puts the old folder back; where that
// fails as well, the old folder waits aside for the next sweep, which puts it back.
TEST_F(FileTreeTest, AStagedFolderThatCannotTakeThePlaceLeavesTheOldFolderThere) {
  const fs::path mods = dir_ / "mods";
  const std::string_view own[] = {"Mod"};
  for (const bool put_back_fails : {false, true}) {
    SCOPED_TRACE(put_back_fails ? "the old folder cannot be put back" : "it is put back");
    fs::remove_all(mods);
    fs::create_directories(mods / "Mod");
    put(mods / "Mod" / "file", "old");
    // Past the exchange, the rename into the place fails, and so may the one back.
    int into_place = 0;
    const TreeFaults faults{[&](TreeStep step, const fs::path& path) {
      // Counts just the calls for this step at the target, as && leaves off before the increment
      // for others. The first is the tried exchange, which gets EINVAL and leads to the renames.
      // The second, the rename into the place, fails with EIO; the third, which puts the old
      // folder back, fails only when the row asks for it.
      if (step == TreeStep::no_replace_or_exchange && path == mods / "Mod" && ++into_place >= 2 &&
          (into_place == 2 || put_back_fails))
        return EIO;
      return no_exchange.inject(step, path);
    }};
    {
      auto staged = StagedFolder::create(mods / "Mod", &faults);
      ASSERT_TRUE(staged.ok());
      put(staged->path() / "file", "new");
      auto swapped = staged->swap_in();
      ASSERT_FALSE(swapped.ok());
      EXPECT_EQ(swapped.error(), os_error_text(EIO));
      // The failed swap leaves the new content at the staged path, so a caller could still try
      // again before the object goes.
      EXPECT_EQ(slurp(staged->path() / "file"), "new");
    }
    if (put_back_fails) {
      EXPECT_FALSE(fs::exists(mods / "Mod"));
      // The place is empty, so the sweep has to find the old folder under its put-aside name and
      // rename it back. Afterwards both rows must show the same tree, with the staged folder gone.
      remove_leftover_temporaries(mods, own);
    }
    EXPECT_EQ(file_tree(mods), (Tree{{"Mod", "/"}, {"Mod/file", "old"}}));
  }
}

// A staged folder put in place without an exchange, cut off at any step (the end of its
// process), leaves its target whole once the next install has swept the folder: the old
// folder, or the new one, and nothing beside it. Also where the old folder is put back after
// the swap, and where nothing stood in the place.
TEST_F(FileTreeTest, AStagedFolderCutOffAtAnyStepWithoutAnExchangeLeavesItsTargetWhole) {
  make_source();
  const fs::path mods = dir_ / "mods";
  const std::string_view own[] = {"Mod"};
  // Has mine.txt and no sub, while the new tree is exactly the source. A mixture of the two would
  // match neither and be reported below.
  Tree old_tree{{"Mod", "/"}, {"Mod/a.txt", "old a"}, {"Mod/mine.txt", "mine"}};
  Tree new_tree{{"Mod", "/"}};
  for (const auto& [path, content] : file_tree(source())) new_tree["Mod/" + path] = content;
  const struct {
    const char* what;
    bool old_there;
    bool back;  // swapped in, then back
  } cases[] = {
      {"over an old folder", true, false},
      {"over an old folder and back", true, true},
      {"into an empty place", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Collects the outcomes over all rounds, to show at the end that the kills fell on both sides
    // of the swap and not just before it.
    std::set<std::string> seen;
    int left_aside = 0;
    for (int n = 1;; ++n) {
      SCOPED_TRACE(n);
      fs::remove_all(mods);
      fs::create_directories(mods);
      if (c.old_there) {
        fs::create_directories(mods / "Mod");
        put(mods / "Mod" / "a.txt", "old a");
        put(mods / "Mod" / "mine.txt", "mine");
      }
      const bool killed = testing::killed_at_step(n, [&](const testing::StepHook& hook) {
        int steps = 0;
        const TreeFaults faults{[&](TreeStep step, const fs::path& path) {
          // Called before the step is judged, so a kill comes before the step takes effect. The
          // count runs on across create, copy_in, swap_in and swap_back.
          hook(++steps);
          return no_exchange.inject(step, path);
        }};
        auto staged = StagedFolder::create(mods / "Mod", &faults);
        if (!staged || !staged->copy_in(source(), ExistingFile::overwrite) || !staged->swap_in() ||
            (c.back && !staged->swap_back()))
          ::_exit(1);
      });
      const auto listed = names(mods);
      // Looked at before the sweep, which repairs exactly this state: no "Mod", but an old folder
      // under a name ending in ".old".
      if (c.old_there && !fs::exists(mods / "Mod") &&
          std::any_of(listed.begin(), listed.end(),
                      [](const std::string& name) { return name.ends_with(".old"); }))
        ++left_aside;
      // Stands for the start of the next install, so the comparison that follows is about what the
      // user is left with after it.
      remove_leftover_temporaries(mods, own);
      const Tree after = file_tree(mods);
      if (after == old_tree) {
        seen.insert("old");
      } else if (after == new_tree) {
        seen.insert("new");
      } else if (after.empty() && !c.old_there) {
        seen.insert("none");
      } else {
        ADD_FAILURE() << "neither old nor new: " << ::testing::PrintToString(after);
        break;
      }
      if (!killed) {
        // A run that was not killed must end in one definite state, not just in an allowed one:
        // the old tree if it was swapped back, else the new one.
        EXPECT_EQ(after, c.back && c.old_there ? old_tree : new_tree);
        break;
      }
    }
    EXPECT_EQ(seen, (c.old_there ? std::set<std::string>{"old", "new"}
                                 : std::set<std::string>{"none", "new"}));
    // Some kills fell between the renames, when only the sweep could put the old folder back.
    if (c.old_there) {
      // Without this, a swap that never left the place empty would pass too, and the repair by the
      // sweep would go untested.
      EXPECT_GT(left_aside, 0);
    }
  }
}

// The temporary is the launcher's own: a staged folder's failures carry the system's text
// alone, and those of a copy into it name each path where it will stand below the target.
TEST_F(FileTreeTest, AStagedFolderNeverNamesItsTemporary) {
  make_source();
  const fs::path target = dir_ / "mods" / "Mod";
  fs::create_directories(target);
  put(target / "old", "old");
  {
    const TreeFaults read_only{
        [](TreeStep step, const fs::path&) { return step == TreeStep::create_folder ? EROFS : 0; }};
    auto staged = StagedFolder::create(target, &read_only);
    ASSERT_FALSE(staged.ok());
    EXPECT_EQ(staged.error(), os_error_text(EROFS));
  }
  {
    auto staged = StagedFolder::create(target);
    ASSERT_TRUE(staged.ok());
    // shown turns the staged path, or a path below it, into the one below the target. Paths
    // outside, in the source or in the target itself, come back as they were.
    EXPECT_EQ(staged->shown(staged->path()), target);
    EXPECT_EQ(staged->shown(staged->path() / "sub" / "b.txt"), target / "sub" / "b.txt");
    EXPECT_EQ(staged->shown(source() / "a.txt"), source() / "a.txt");
    EXPECT_EQ(staged->shown(target / "old"), target / "old");

    // A failure on either side: a file of the source as it is, a place in the new folder
    // where it will stand.
    const fs::path other = dir_ / "mods" / "Other";
    // One row reads from the source and two write to the new folder. "named" is the path a user
    // should see: the real source file, or the later place below "Other", which does not exist
    // yet.
    const struct {
      TreeStep step;
      const char* file;
      int error;
      fs::path named;
    } cases[] = {
        {TreeStep::copy_file, "b.txt", EIO, source() / "sub" / "b.txt"},
        {TreeStep::write, "c.txt", ENOSPC, other / "sub" / "deep" / "c.txt"},
        {TreeStep::create_folder, "deep", EROFS, other / "sub" / "deep"},
    };
    for (const auto& c : cases) {
      SCOPED_TRACE(c.file);
      const TreeFaults faults{[&](TreeStep step, const fs::path& path) {
        // Matches by file name, since the staged folder's full path is not known when the rows are
        // written.
        return step == c.step && path.filename() == c.file ? c.error : 0;
      }};
      auto failing = StagedFolder::create(other, &faults);
      ASSERT_TRUE(failing.ok());
      TreeFailure failure;
      Status copied = failing->copy_in(source(), ExistingFile::overwrite, {}, &failure);
      ASSERT_FALSE(copied.ok());
      // The path and the text are also given apart, and the joined message must be built from the
      // same two.
      EXPECT_EQ(failure.path, c.named);
      EXPECT_EQ(failure.text, os_error_text(c.error));
      EXPECT_EQ(copied.error(), c.named.string() + ": " + os_error_text(c.error));
    }

    ASSERT_TRUE(staged->copy_in(source(), ExistingFile::overwrite).ok());
    EXPECT_EQ(file_tree(staged->path()), file_tree(source()));
    const TreeFaults busy{
        [](TreeStep step, const fs::path&) { return step == TreeStep::rename ? EBUSY : 0; }};
    // A second staged folder for the same target while "staged" still exists: the two must have
    // names of their own. The failed swap of this one must not disturb the other, which is swapped
    // in afterwards.
    auto held = StagedFolder::create(target, &busy);
    ASSERT_TRUE(held.ok());
    EXPECT_EQ(held->swap_in().error(), os_error_text(EBUSY));
    EXPECT_EQ(slurp(target / "old"), "old");
    ASSERT_TRUE(staged->swap_in().ok());
    EXPECT_EQ(file_tree(target), file_tree(source()));
  }
  // The whole parent is compared: no trace of "Other", whose copies failed, and neither a staged
  // folder nor the old content of "Mod".
  EXPECT_EQ(file_tree(dir_ / "mods"), (Tree{{"Mod", "/"},
                                            {"Mod/a.txt", "new a"},
                                            {"Mod/empty", "/"},
                                            {"Mod/sub", "/"},
                                            {"Mod/sub/b.txt", "new b"},
                                            {"Mod/sub/deep", "/"},
                                            {"Mod/sub/deep/c.txt", "new c"}}));
}

// A copy's failure also comes apart: the path and the system's text.
TEST_F(FileTreeTest, ACopysFailureGivesItsPathAndTextApart) {
  make_source();
  // A folder at the place of a file: overwriting replaces files but not folders, so the copy fails
  // there with EISDIR.
  fs::create_directories(dir_ / "target" / "sub" / "b.txt");
  TreeFailure failure;
  Status copied = copy_folder_contents(source(), dir_ / "target", ExistingFile::overwrite, nullptr,
                                       {}, FileWrites::whole, &failure);
  ASSERT_FALSE(copied.ok());
  EXPECT_EQ(failure.path, dir_ / "target" / "sub" / "b.txt");
  EXPECT_EQ(failure.text, os_error_text(EISDIR));
  EXPECT_EQ(copied.error(), failure.message());
  EXPECT_EQ(failure.message(),
            (dir_ / "target" / "sub" / "b.txt").string() + ": " + os_error_text(EISDIR));
}

// The sweep takes what half-done work beside the named entries left: their temporaries go,
// and an old entry that a swap without an exchange put aside goes back to its place when that
// is empty (and goes when it is not).
TEST_F(FileTreeTest, TheSweepTakesTheTemporariesOfTheNamedEntriesAndNothingElse) {
  const fs::path folder = dir_ / "mods";
  fs::create_directories(folder / ".Mod.0123abcd.tmp" / "deep");
  put(folder / ".Mod.0123abcd.tmp" / "deep" / "x", "half");
  put(folder / ".Mod.89abcdef.tmp", "cut off");
  put(folder / ".Mod.version.0123abcd.tmp", "cut off");
  fs::create_directories(folder / ".Mod.0123abcd.old");
  put(folder / ".Mod.0123abcd.old" / "x", "replaced by Mod");
  fs::create_directories(folder / ".Gone.0123abcd.old" / "deep");
  put(folder / ".Gone.0123abcd.old" / "deep" / "x", "the old Gone");
  // Near misses that must stay: capital digits, seven digits, a further suffix, a name that is not
  // in the list, and entries inside "Mod", as the sweep looks at one level. The two links have
  // fitting names and stay because they are links.
  const Tree stays{{".Mod.0123ABCD.tmp", "not one"},
                   {".Mod.0123abcd.tmp.bak", "not one"},
                   {".Mod.0123ABCD.old", "not one"},
                   {".Mod.0123abc.old", "not one"},
                   {".Other.0123abcd.tmp", "another program's"},
                   {".Other.0123abcd.old", "another program's"},
                   {".Mod.deadbeef.tmp", "-> " + (dir_ / "kept").string()},
                   {".Mod.deadbeef.old", "-> " + (dir_ / "kept").string()},
                   {"Mod", "/"},
                   {"Mod/.Mod.0123abcd.tmp", "below: not looked at"},
                   {"Mod/.Mod.0123abcd.old", "below: not looked at"},
                   {"Mod.tmp", "the user's"}};
  // The map puts "Mod" before "Mod/...", so the folder is there when its entries are made. The
  // links may point at "kept" before it exists.
  for (const auto& [rel, content] : stays) {
    if (content == "/")
      fs::create_directories(folder / rel);
    else if (content.starts_with("-> "))
      fs::create_symlink(content.substr(3), folder / rel);
    else
      put(folder / rel, content);
  }
  fs::create_directories(dir_ / "kept");
  // "Mod.version" is listed by itself, and its temporary goes under that name. "Gone" is listed
  // although no such entry exists, which lets its old folder return.
  const std::string_view names[] = {"Mod", "Mod.version", "Gone"};
  remove_leftover_temporaries(folder, names);
  // The expected tree is what must stay plus "Gone" with its contents. The old folder of "Mod" is
  // in neither, because "Mod" stands in its place and so the put-aside one is removed.
  Tree expected = stays;
  expected["Gone"] = "/";
  expected["Gone/deep"] = "/";
  expected["Gone/deep/x"] = "the old Gone";
  EXPECT_EQ(file_tree(folder), expected);
  EXPECT_TRUE(fs::exists(dir_ / "kept"));
  remove_leftover_temporaries(dir_ / "missing", names);  // nothing to list: nothing done
}

}  // namespace
}  // namespace ubo::base
