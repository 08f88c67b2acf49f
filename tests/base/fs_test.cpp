/*
 * Runs the file toolkit against a real temporary folder, mostly through tables of cases worked off
 * in a loop under SCOPED_TRACE, so that a failure names its row. Faults come in through
 * FileFaults, a hook that is asked at a FileStep and whose non-zero answer becomes the error of
 * that step, while 0 lets the real call go ahead. After an operation the tests compare the
 * returned error, the bytes on disk and the list of names in the folder, since that list is what
 * betrays a temporary left behind. Rows of a table share one folder, so loop bodies that create
 * entries clear them before or after their row.
 */
#include "base/fs.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/temp_folder.h"

namespace ubo::base {

// A failed expectation shows the system's text.
void PrintTo(const FileError& error, std::ostream* os) {
  *os << (error ? error.text() : "no error");
}

// GoogleTest finds PrintTo by argument-dependent lookup, so this overload has to stay in the
// namespace of the type it prints. Moved into the unnamed namespace below, it could be missed, and
// failed comparisons of step lists would show raw values.
void PrintTo(FileStep step, std::ostream* os) {
  static constexpr const char* names[] = {"create", "write", "sync", "rename", "sync_batch"};
  *os << names[static_cast<int>(step)];
}

namespace {

namespace fs = std::filesystem;

// The folder `dir_` and the helpers put(), slurp() and names() come from the base class. Expected
// name lists are written in alphabetical order, because names() is compared with them as a whole
// vector and not as a set.
class FileToolkit : public testing::TempFolderTest {
 protected:
  // Only builds the path. A test that needs an old file there has to put() one first, and several
  // tests rely on its absence to see whether a file gets created.
  fs::path target() const { return dir_ / "store.json"; }
};

// Fails the step on its `nth` call (counting from 1) with `error`.
FileFaults fail_at(FileStep step, int nth, int error) {
  // The count sits behind a shared pointer for two reasons: copies of the hook go on counting
  // together, and the lambda, whose by-value captures are const, can still raise the number it
  // points to.
  auto calls = std::make_shared<int>(0);
  // The && keeps other steps from being counted. With (write, 2, ENOSPC) a create answers 0 and
  // leaves the count at 0, the first write raises it to 1 and answers 0, the second raises it to 2
  // and answers ENOSPC, and a third would answer 0 again. So a hook fails one call in its whole
  // life and must be made anew for each row that needs a failure.
  return FileFaults{[=](FileStep s) { return s == step && ++*calls == nth ? error : 0; }};
}

// ---------------------------------------------------------------------------------------
// The atomic writer.

TEST_F(FileToolkit, AFaultAtAnyStepKeepsTheOldBytesAndLeavesNoTemporary) {
  const std::string old_bytes = "old content";
  // Two writes in different letters and lengths. Comparing the result with first + second at the
  // end then catches a lost, repeated or swapped part, and the row that fails the second write
  // step has something written before the failure.
  const std::string first(70000, 'a'), second(50000, 'b');
  // The expected texts carry Linux's error numbers, for example 28 for ENOSPC and 18 for EXDEV, so
  // the table holds for that platform only.
  const struct {
    const char* name;
    FileStep step;
    int nth;
    int error;
    std::string text;
  } cases[] = {
      {"create", FileStep::create, 1, ENOSPC, "No space left on device (os error 28)"},
      {"first write", FileStep::write, 1, EIO, "Input/output error (os error 5)"},
      {"second write", FileStep::write, 2, ENOSPC, "No space left on device (os error 28)"},
      {"sync", FileStep::sync, 1, EIO, "Input/output error (os error 5)"},
      {"rename", FileStep::rename, 1, EXDEV, "Invalid cross-device link (os error 18)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Writes the old content afresh for each row, so that a row which wrongly replaced the target
    // cannot spoil the ones after it.
    put(target(), old_bytes);
    // Made per row because its count must start at 0, and declared outside the inner block because
    // the writer is handed its address and must not outlive it.
    const FileFaults faults = fail_at(c.step, c.nth, c.error);
    std::optional<std::string> failure;
    {
      // The chain of calls stops at the first one that fails, whichever it is, and keeps its text.
      // The surrounding block matters as well: it destroys the writer before the folder is
      // examined, so cleanup left to the destructor is part of what is tested.
      auto file = AtomicFile::open(target(), {.faults = &faults});
      if (!file) failure = file.error();
      if (!failure)
        if (auto s = file->write(first); !s) failure = s.error();
      if (!failure)
        if (auto s = file->write(second); !s) failure = s.error();
      if (!failure)
        if (auto s = file->commit(); !s) failure = s.error();
    }
    // An assertion, not an expectation, because the next line dereferences the optional. A row
    // whose fault was never reached would arrive here without a failure.
    ASSERT_TRUE(failure.has_value());
    EXPECT_EQ(*failure, c.text);
    EXPECT_EQ(slurp(target()), old_bytes);
    // The single name shows two things at once: the old target is still there, and no temporary
    // stands beside it.
    EXPECT_EQ(names(), std::vector<std::string>{"store.json"});
  }
  // Without a fault the new bytes replace the old ones whole.
  auto file = AtomicFile::open(target());
  ASSERT_TRUE(file) << file.error();
  ASSERT_TRUE(file->write(first));
  ASSERT_TRUE(file->write(second));
  ASSERT_TRUE(file->commit());
  EXPECT_EQ(slurp(target()), first + second);
  EXPECT_EQ(names(), std::vector<std::string>{"store.json"});
}

TEST_F(FileToolkit, ReplaceFileAtomicallyFailsLikeTheWriterAndCreatesAMissingFile) {
  for (FileStep step : {FileStep::create, FileStep::write, FileStep::sync, FileStep::rename}) {
    SCOPED_TRACE(static_cast<int>(step));
    // Each step is failed on its first call, since one short write is enough to pass through
    // create, write, sync and rename in turn.
    const FileFaults faults = fail_at(step, 1, ENOSPC);
    auto written = replace_file_atomically(target(), "new", &faults);
    ASSERT_FALSE(written);
    EXPECT_EQ(written.error(), "No space left on device (os error 28)");
    // No file was put at the target beforehand, so an empty folder proves both that the failed
    // call made no target and that it removed its temporary.
    EXPECT_TRUE(names().empty());
  }
  // The null pointer means no hook, and 0600 is the mode for a file that does not exist yet. It
  // has no bits for group or others, so a usual umask such as 022 takes nothing from it and the
  // result can be compared exactly.
  ASSERT_TRUE(replace_file_atomically(target(), "new", nullptr, 0600));
  EXPECT_EQ(slurp(target()), "new");
  EXPECT_EQ(fs::status(target()).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
}

TEST_F(FileToolkit, AbandonAndTheDestructorLeaveTheTargetAsItWas) {
  put(target(), "old");
  {
    auto file = AtomicFile::open(target());
    ASSERT_TRUE(file);
    ASSERT_TRUE(file->write("half of the new"));
    // Two entries: the old target and the temporary that is being written beside it. This shows
    // that there is something for abandon() to remove.
    EXPECT_EQ(names().size(), 2u);
    file->abandon();
    // Checked while the writer is still alive, so it is abandon() itself and not the destructor
    // that has removed the temporary.
    EXPECT_EQ(names(), std::vector<std::string>{"store.json"});
    file->abandon();  // once is enough
    // A file abandoned cannot be committed afterwards.
    EXPECT_FALSE(file->commit());
  }
  EXPECT_EQ(slurp(target()), "old");
  {
    auto file = AtomicFile::open(target());
    ASSERT_TRUE(file);
    // The block ends here without commit() or abandon(). Dropping the writer has to count as
    // giving up: the old bytes stay and the temporary goes.
    ASSERT_TRUE(file->write("never committed"));
  }
  EXPECT_EQ(slurp(target()), "old");
  EXPECT_EQ(names(), std::vector<std::string>{"store.json"});
  // Moved, the temporary belongs to the new owner alone.
  {
    auto file = AtomicFile::open(target());
    ASSERT_TRUE(file);
    // Locals die in reverse order, so `moved` is destroyed first and the object it was moved from
    // second. That second destructor must not touch what the new owner has committed, which the
    // checks after the block confirm.
    AtomicFile moved = std::move(*file);
    ASSERT_TRUE(moved.write("moved"));
    ASSERT_TRUE(moved.commit());
  }
  EXPECT_EQ(slurp(target()), "moved");
  EXPECT_EQ(names(), std::vector<std::string>{"store.json"});
}

TEST_F(FileToolkit, TheTemporaryIsAHiddenNameBesideTheTarget) {
  // An empty prefix selects the default form, a dot and the target's own name and a dot; a given
  // prefix takes the place of all that. Both begin with a dot, which hides the temporary in
  // ordinary listings.
  const struct {
    std::string_view prefix;
    std::string starts;
  } cases[] = {{"", ".store.json."}, {".ubo-restore-", ".ubo-restore-"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.starts);
    auto file = AtomicFile::open(target(), {.temp_prefix = c.prefix});
    ASSERT_TRUE(file);
    const std::string name = file->temp_path().filename().string();
    // The temporary has to be in the target's own folder: a rename is atomic only within one file
    // system, and across two it fails with EXDEV.
    EXPECT_EQ(file->temp_path().parent_path(), dir_);
    EXPECT_TRUE(name.starts_with(c.starts)) << name;
    EXPECT_TRUE(name.ends_with(".tmp")) << name;
    // After the start come eight characters that vary and the four of ".tmp". For ".store.json."
    // that is 12 + 8 + 4 = 24, and for ".ubo-restore-" it is 13 + 8 + 4 = 25.
    EXPECT_EQ(name.size(), c.starts.size() + 8 + 4) << name;
    // The temporary is the only entry because the target was never created and the previous row's
    // writer, destroyed at the end of its round, took its own temporary with it.
    EXPECT_EQ(names(), std::vector<std::string>{name});
  }
  EXPECT_TRUE(names().empty());
}

TEST_F(FileToolkit, ACommitWithoutSyncSkipsTheSyncStep) {
  // The armed fault serves as a detector. If the commit asked the hook about a sync at all, it
  // would get EIO and fail, so the success below shows that the step was left out.
  const FileFaults faults = fail_at(FileStep::sync, 1, EIO);
  auto file = AtomicFile::open(target(), {.faults = &faults});
  ASSERT_TRUE(file);
  ASSERT_TRUE(file->write("cached"));
  ASSERT_TRUE(file->commit(Sync::skip));
  EXPECT_EQ(slurp(target()), "cached");
}

TEST_F(FileToolkit, ARenameOverAFolderFailsAndLeavesTheFolder) {
  // The folder at the target is given something inside, so that replacing or emptying it would be
  // noticed.
  fs::create_directories(target() / "inner");
  auto written = replace_file_atomically(target(), "bytes");
  ASSERT_FALSE(written);
  // The error is that of the rename step, the last one, so a temporary had already been written by
  // then. The name list below shows that it was cleaned up.
  EXPECT_EQ(written.error(), "Is a directory (os error 21)");
  EXPECT_TRUE(fs::is_directory(target() / "inner"));
  EXPECT_EQ(names(), std::vector<std::string>{"store.json"});
}

// Uses lstat, so a link reports its own bits and not those of the file it leads to. The mask 07777
// keeps set-user-ID, set-group-ID and the sticky bit along with the nine permission bits. A failed
// lstat gives 0, the same as a file without any bits, so a caller that expects 0000 needs another
// sign that the file exists.
unsigned mode_of(const fs::path& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

// Lets expected modes be worked out for whatever umask the tests run under: with 022, 0666 & ~022
// is 0644.
unsigned current_umask() {
  // The call can only set a mask and return the previous one, so reading it means setting 0 for a
  // moment and putting the old value back. The mask belongs to the whole process, so no other
  // thread should create files in between.
  const mode_t mask = ::umask(0);
  ::umask(mask);
  return mask;
}

// The mode bits of a fixture file are set as the user would have set them; what the writer
// decides on is the bits, so none of this depends on who runs the test.
void set_mode(const fs::path& path, unsigned mode) {
  // Replaces the bits outright and is not narrowed by the umask, unlike a mode given when a file
  // is created. It follows links, so it must be given the file itself when the link is not what
  // matters.
  fs::permissions(path, static_cast<fs::perms>(mode), fs::perm_options::replace);
}

TEST_F(FileToolkit, AReplacedFileKeepsItsModeAndANewOneGetsTheWritersMode) {
  // Where a file exists its bits win and the writer's mode is ignored; where none exists the
  // writer's mode applies, narrowed by the umask. The 0666 row shows that the old bits have to be
  // set explicitly: with a umask of 022, creating the temporary with that mode alone would give
  // 0644.
  const struct {
    const char* name;
    std::optional<unsigned> old_mode;  // none: no file yet
    unsigned writer_mode;
    unsigned expected;
  } cases[] = {
      {"private file, default writer", 0600, 0666, 0600},
      {"shared file, private writer", 0640, 0600, 0640},
      {"bits the umask would narrow", 0666, 0600, 0666},
      {"executable bits", 0750, 0600, 0750},
      {"new file, private writer", std::nullopt, 0600, 0600},
      {"new file, default writer", std::nullopt, 0666, 0666 & ~current_umask()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The file left by the previous row would otherwise lend its bits to this one, and the rows
    // without an old file would test nothing. Removing a file that is not there is no error, so
    // the first row passes too.
    fs::remove(target());
    if (c.old_mode) {
      put(target(), "old");
      set_mode(target(), *c.old_mode);
    }
    // The old file holds "old" and the written one "new", so the mode checked below is that of the
    // replacement and not of a file that was left alone.
    ASSERT_TRUE(replace_file_atomically(target(), "new", nullptr, c.writer_mode));
    EXPECT_EQ(slurp(target()), "new");
    EXPECT_EQ(mode_of(target()), c.expected);
    EXPECT_EQ(names(), std::vector<std::string>{"store.json"});
  }
}

// Replacing by rename needs write permission on the folder, not on the file, so the system alone
// would let a read-only file be replaced. The refusal tested here is therefore the writer's own
// decision, taken from the owner's write bit 0200. With 0466, others may write, yet 0466 & 0200 is
// 0 and the file is refused.
TEST_F(FileToolkit, AFileWithoutItsOwnersWriteBitIsNotReplaced) {
  fs::create_directory(dir_ / "real");
  const struct {
    const char* name;
    unsigned mode;
    bool through_link;
  } cases[] = {
      {"read-only", 0444, false},
      {"owner read-only, others may write", 0466, false},
      {"executable only", 0555, false},
      {"no bits at all", 0000, false},
      {"read-only behind a link", 0444, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(target());
    // The file whose bits decide. In the link row it is the one in "real", and the target is
    // merely a link to it, so the check has to look through the link.
    const fs::path file = c.through_link ? dir_ / "real" / "store.json" : target();
    put(file, "old");
    set_mode(file, c.mode);
    if (c.through_link) fs::create_symlink(file, target());
    auto written = replace_file_atomically(target(), "new", nullptr, 0666);
    ASSERT_FALSE(written);
    EXPECT_EQ(written.error(), "Permission denied (os error 13)");
    // The bits must be unchanged too: a writer that made the file writable for a moment and then
    // failed would show up here.
    EXPECT_EQ(mode_of(file), c.mode);
    set_mode(file, 0600);  // to read it back where permissions count
    EXPECT_EQ(slurp(file), "old");
    // A link must still be a link after the refusal, and a plain file must not have become one.
    EXPECT_EQ(fs::is_symlink(target()), c.through_link);
    EXPECT_EQ(names(), (std::vector<std::string>{"real", "store.json"}));
    // The folder the link leads into is checked as well, since a temporary for a file behind a
    // link would be placed there and not beside the link.
    EXPECT_EQ(names(dir_ / "real"),
              c.through_link ? std::vector<std::string>{"store.json"} : std::vector<std::string>{});
    // Removes the file behind the link but not the link, which then leads nowhere. The removal of
    // target() at the top of the loop acts on the link itself, so it would clear that as well.
    fs::remove(file);
  }
}

TEST_F(FileToolkit, ALinkIsWrittenThroughToWhatItLeadsTo) {
  const fs::path real = dir_ / "real";
  const fs::path other = dir_ / "other";
  fs::create_directories(real);
  fs::create_directories(other);
  // A relative link is read from the folder that holds the link. In the chain, the target says
  // "other/hop.json", and that link says "../real/store.json", which counts from "other" and so
  // gives real/store.json. Resolved from the target's folder it would point outside the temporary
  // folder.
  const struct {
    const char* name;
    std::vector<std::pair<fs::path, fs::path>> links;  // (link, what it says), made in order
    fs::path file;                                     // where the bytes must land
    bool file_exists;
  } cases[] = {
      {"absolute link", {{target(), real / "store.json"}}, real / "store.json", true},
      {"relative link", {{target(), "real/store.json"}}, real / "store.json", true},
      {"relative link upwards",
       {{target(), "../" + dir_.filename().string() + "/real/s.json"}},
       real / "s.json",
       true},
      {"chain of links",
       {{other / "hop.json", "../real/store.json"}, {target(), "other/hop.json"}},
       real / "store.json",
       true},
      {"link to a file not there yet", {{target(), "real/new.json"}}, real / "new.json", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.file_exists) {
      put(c.file, "old");
      // 0640 differs from the writer's 0600 below, so the final mode tells whether the bits of the
      // file behind the link were kept or the writer's mode was used.
      set_mode(c.file, 0640);
    }
    // The standard call takes what the link says first and where the link is made second, the
    // reverse of the order in which the pairs are stored.
    for (const auto& [link, to] : c.links) fs::create_symlink(to, link);
    ASSERT_TRUE(replace_file_atomically(target(), "new", nullptr, 0600));
    for (const auto& [link, to] : c.links) {
      ASSERT_TRUE(fs::is_symlink(link)) << link;
      // The text of the link is compared, not where it leads, so a link rewritten as an absolute
      // path would fail even though it still reached the same file.
      EXPECT_EQ(fs::read_symlink(link), to);
    }
    EXPECT_EQ(slurp(c.file), "new");
    // An existing file keeps its 0640. In the row whose link leads to a missing file there are no
    // bits to keep, so the file is created at the end of the link with the writer's 0600.
    EXPECT_EQ(mode_of(c.file), c.file_exists ? 0640u : 0600u);
    EXPECT_EQ(names(real), std::vector<std::string>{c.file.filename().string()});
    EXPECT_EQ(names(), (std::vector<std::string>{"other", "real", "store.json"}));
    for (const auto& [link, to] : c.links) fs::remove(link);
    fs::remove(c.file);
    // With its link removed "other" has to be empty. This catches a temporary placed next to a
    // link in the middle of the chain.
    EXPECT_TRUE(names(other).empty());
  }
}

TEST_F(FileToolkit, ALinkThatLeadsNowhereUsableFailsAndStays) {
  fs::create_directory(dir_ / "folder");
  // The first row leads to something that exists but cannot be replaced by a file. The other two
  // never end: store.json leads to itself, or store.json to b.json and back, and following has to
  // stop with ELOOP, number 40 on Linux.
  const struct {
    const char* name;
    std::vector<std::pair<fs::path, fs::path>> links;
    std::string text;
  } cases[] = {
      {"link to a folder", {{target(), "folder"}}, "Is a directory (os error 21)"},
      {"link to itself",
       {{target(), "store.json"}},
       "Too many levels of symbolic links (os error 40)"},
      {"loop of two",
       {{dir_ / "b.json", "store.json"}, {target(), "b.json"}},
       "Too many levels of symbolic links (os error 40)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (const auto& [link, to] : c.links) fs::create_symlink(to, link);
    auto written = replace_file_atomically(target(), "new");
    ASSERT_FALSE(written);
    EXPECT_EQ(written.error(), c.text);
    // A failed replacement must leave each link exactly as it was made. Replacing the looping link
    // by a real file would look like success but would destroy what the user set up.
    for (const auto& [link, to] : c.links) {
      ASSERT_TRUE(fs::is_symlink(link)) << link;
      EXPECT_EQ(fs::read_symlink(link), to);
    }
    // The folder stays empty: nothing was staged in it on the way to finding out that it is no
    // file.
    EXPECT_TRUE(names(dir_ / "folder").empty());
    for (const auto& [link, to] : c.links) fs::remove(link);
    // With the links gone only the folder is left, so no temporary was dropped beside the target
    // either.
    EXPECT_EQ(names(), std::vector<std::string>{"folder"});
  }
}

// ---------------------------------------------------------------------------------------
// Temporaries left behind.

void set_modified(const fs::path& path, std::chrono::system_clock::time_point when) {
  // The time is split into whole seconds and the rest in nanoseconds, as timespec wants it. A time
  // of 1700000000.25 s becomes 1700000000 and 250000000. The cast rounds towards zero, so the rest
  // is not negative for times after 1970.
  const auto since = when.time_since_epoch();
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(since);
  const timespec stamp{static_cast<time_t>(secs.count()),
                       static_cast<long>(std::chrono::nanoseconds(since - secs).count())};
  // The call expects the access time first and the modification time second. Both get the same
  // stamp, as the tests care about the modification time alone.
  const timespec both[2] = {stamp, stamp};
  // Without following links, the stamp lands on a link itself. The cleanup tests need that: a link
  // kept by them must look as old as the files that go, or its age could be the reason it was
  // kept. A failed assertion leaves this helper only, not the test that called it.
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), both, AT_SYMLINK_NOFOLLOW), 0) << path;
}

TEST_F(FileToolkit, TheWritersOwnTemporaryNamesAreKnownAsSuch) {
  const std::string_view restore[] = {".ubo-restore-"};
  // Takes names from the writer itself rather than from the table, so that a change to the form of
  // temporaries which the recogniser does not follow is caught here.
  for (std::string_view prefix : {std::string_view(), std::string_view(".ubo-restore-")}) {
    SCOPED_TRACE(prefix);
    auto file = AtomicFile::open(target(), {.temp_prefix = prefix});
    ASSERT_TRUE(file);
    EXPECT_TRUE(is_atomic_temporary_name(file->temp_path().filename().string(), restore));
  }
  // The default form is a dot, a name that is not empty, a dot, eight lower-case hexadecimal
  // digits and ".tmp"; a listed prefix stands in for everything before the digits. So seven or
  // nine digits, capitals, a "g", a missing dot before the digits or anything after ".tmp" make a
  // name foreign. The name part may hold dots itself, as ".a.b.c.01234567.tmp" shows, since the
  // digits are found from the end.
  const struct {
    std::string_view name;
    bool temporary;
  } cases[] = {
      {".profiles.json.0a1b2c3d.tmp", true},
      {".bg_1700000000.png.89abcdef.tmp", true},
      {".a.b.c.01234567.tmp", true},
      {".ubo-restore-0a1b2c3d.tmp", true},
      {".ubo-restore-0a1b2c3.tmp", false},
      {".other-0a1b2c3d.tmp", false},
      {".profiles.json.0A1B2C3D.tmp", false},
      {".profiles.json.0a1b2c3.tmp", false},
      {".profiles.json.0a1b2c3de.tmp", false},
      {".profiles.json0a1b2c3d.tmp", false},
      {".profiles.json.0a1b2c3g.tmp", false},
      {"profiles.json.0a1b2c3d.tmp", false},
      {".profiles.json.0a1b2c3d.tmp.bak", false},
      {".profiles.json.0a1b2c3d.TMP", false},
      {"..0a1b2c3d.tmp", false},
      {".0a1b2c3d.tmp", false},
      {"profiles.json", false},
      {"", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(is_atomic_temporary_name(c.name, restore), c.temporary);
  }
  // Without the list this name is foreign: the digits follow a hyphen and not a dot, so it does
  // not have the default form. A caller that uses its own prefix must therefore list it when it
  // cleans up.
  EXPECT_FALSE(is_atomic_temporary_name(".ubo-restore-0a1b2c3d.tmp"));
  // Listed prefixes only: another program's temporary of the default form is not ours.
  EXPECT_TRUE(
      is_atomic_temporary_name(".ubo-restore-0a1b2c3d.tmp", restore, TemporaryNames::listed_only));
  EXPECT_FALSE(
      is_atomic_temporary_name(".world.sav.0a1b2c3d.tmp", restore, TemporaryNames::listed_only));
}

TEST_F(FileToolkit, OnlyTheWritersOldTemporariesAreRemoved) {
  // One moment divides the old from the new. The rows lie an hour before it, exactly at it and an
  // hour after it, so neither the speed of the test nor a coarse clock can push a row over the
  // line.
  const auto reference = std::chrono::system_clock::now();
  const auto before = reference - std::chrono::hours(1);
  const auto after = reference + std::chrono::hours(1);
  // Folders and links get names and ages that fit, so that their kind is the one reason left for
  // keeping them.
  enum class Kind { file, folder, link_to_file };
  // A file goes when its name fits and its time is strictly before the reference: the row stamped
  // with the reference itself stays. Subfolders are searched at any depth shown here, as the rows
  // below "backups" and "appearance_bg/deep" demand.
  const struct {
    const char* path;
    Kind kind;
    std::chrono::system_clock::time_point modified;
    bool removed;
  } cases[] = {
      {".profiles.json.0a1b2c3d.tmp", Kind::file, before, true},
      {"backups/.ubo-auto-backup-2024.zip.11112222.tmp", Kind::file, before, true},
      {"appearance_bg/deep/.bg_1.png.89abcdef.tmp", Kind::file, before, true},
      {".ubo-restore-0a1b2c3d.tmp", Kind::file, before, true},
      {"creative_images/.ubo-restore-deadbeef.tmp", Kind::file, before, true},
      {"appearance_bg/.bg_2.png.0a1b2c3d.tmp", Kind::file, reference, false},
      {".personas.json.0a1b2c3d.tmp", Kind::file, after, false},
      {".other-0a1b2c3d.tmp", Kind::file, before, false},
      {".profiles.json.0A1B2C3D.tmp", Kind::file, before, false},
      {"profiles.json.0a1b2c3d.tmp", Kind::file, before, false},
      {"profiles.json", Kind::file, before, false},
      {".folder.json.0a1b2c3d.tmp", Kind::folder, before, false},
      {".link.json.0a1b2c3d.tmp", Kind::link_to_file, before, false},
  };
  fs::create_directories(dir_ / "outside");
  put(dir_ / "outside" / "target.json", "t");
  for (const auto& c : cases) {
    const fs::path path = dir_ / "data" / c.path;
    // Rows may name nested folders, so the parents are made as needed; for a parent that a
    // previous row made this does nothing.
    fs::create_directories(path.parent_path());
    switch (c.kind) {
      case Kind::file:
        put(path, "left over");
        break;
      case Kind::folder:
        fs::create_directory(path);
        break;
      case Kind::link_to_file:
        fs::create_symlink(dir_ / "outside" / "target.json", path);
        break;
    }
    // Has to come after the entry is made, since making it sets the time to now.
    set_modified(path, c.modified);
  }
  // A link to a folder outside is not walked into.
  put(dir_ / "outside" / ".store.json.0a1b2c3d.tmp", "not below the folder");
  set_modified(dir_ / "outside" / ".store.json.0a1b2c3d.tmp", before);
  // The link inside the searched folder leads to one that holds a file with a fitting name and
  // age. A walk that followed links would remove it and reach beyond the folder it was given.
  fs::create_directory_symlink(dir_ / "outside", dir_ / "data" / "linked");

  const std::string_view restore[] = {".ubo-restore-"};
  std::size_t expected = 0;
  // The expected count is summed from the table, which gives 5 here, so a new row cannot get out
  // of step with it.
  for (const auto& c : cases) expected += c.removed ? 1 : 0;
  EXPECT_EQ(remove_atomic_temporaries(dir_ / "data", reference, restore), expected);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    // Asks about the entry itself and not what a link leads to, so the link row is judged by
    // whether the link is still there.
    EXPECT_EQ(fs::exists(fs::symlink_status(dir_ / "data" / c.path)), !c.removed);
  }
  EXPECT_EQ(names(dir_ / "outside"),
            (std::vector<std::string>{".store.json.0a1b2c3d.tmp", "target.json"}));
  EXPECT_TRUE(fs::is_symlink(dir_ / "data" / "linked"));
  // A folder that is not there has nothing to remove.
  EXPECT_EQ(remove_atomic_temporaries(dir_ / "missing", reference, restore), 0u);
}

// What earlier runs left at the top of a folder that others write too: the temporaries of the
// listed prefixes alone. A stamp within the margin before the start may be this run's own
// rounded down, and stays. An empty folder is the current one.
TEST_F(FileToolkit, OnlyEarlierRunsTemporariesOfTheListedPrefixesGoFromTheTopOfAFolder) {
  using std::chrono::seconds;
  // Stands for the moment the present run began. A stamp three seconds earlier is removed and one
  // a single second earlier is kept, so the margin lies between the two. It guards against file
  // systems that store times coarsely: a file made just after the start could be stamped with a
  // time just before it.
  const auto started = std::chrono::system_clock::now();
  const struct {
    const char* path;
    seconds stamped;  // relative to the start
    bool removed;
  } cases[] = {
      {".ubo-pack-0a1b2c3d.tmp", seconds(-300), true},
      {".ubo-backup-fedcba98.tmp", seconds(-3), true},
      {".ubo-pack-11112222.tmp", seconds(-1), false},
      {".ubo-pack-33334444.tmp", seconds(300), false},
      {".store.json.0a1b2c3d.tmp", seconds(-300), false},  // the default form, not listed
      {".ubo-other-0a1b2c3d.tmp", seconds(-300), false},
      {"below/.ubo-pack-0a1b2c3d.tmp", seconds(-300), false},
      {"ubo-pack.zip", seconds(-300), false},
  };
  const std::string_view prefixes[] = {".ubo-pack-", ".ubo-backup-"};
  // The same cases run twice: once for a folder given by its path, once for an empty path.
  // `holder` says where the files really are, because an empty path says nothing about that.
  const struct {
    const char* name;
    fs::path given;
    fs::path holder;  // the folder that holds the cases
  } places[] = {
      {"a folder", dir_ / "given", dir_ / "given"},
      {"the current folder", fs::path(), dir_ / "current"},
  };
  // Made ahead of the loop because it becomes the current folder in both rounds, including the one
  // whose files lie in "given".
  fs::create_directories(dir_ / "current");
  for (const auto& place : places) {
    SCOPED_TRACE(place.name);
    for (const auto& c : cases) {
      fs::create_directories((place.holder / c.path).parent_path());
      put(place.holder / c.path, "left over");
      set_modified(place.holder / c.path, started + c.stamped);
    }
    // The current folder belongs to the whole process, so it is remembered and put back right
    // after the call. Nothing between the two changes can leave the test early through an
    // assertion, which would have left later tests in the wrong folder.
    const fs::path before = fs::current_path();
    fs::current_path(dir_ / "current");
    remove_earlier_runs_temporaries(place.given, prefixes, started);
    fs::current_path(before);
    for (const auto& c : cases) {
      SCOPED_TRACE(c.path);
      // The row below "below/" has a fitting name, prefix and age and still stays, so this cleanup
      // looks at the top of the folder alone, unlike remove_atomic_temporaries above.
      EXPECT_EQ(fs::exists(place.holder / c.path), !c.removed);
    }
  }
}

// ---------------------------------------------------------------------------------------
// New files that must not exist yet.

TEST_F(FileToolkit, CreateExclusiveRefusesAnythingThatIsThere) {
  put(dir_ / "file", "kept");
  fs::create_directory(dir_ / "folder");
  // A link to nothing is the delicate case. A check that follows links would find the name free,
  // and opening it for creation could make the file "nowhere" through the link.
  fs::create_symlink(dir_ / "nowhere", dir_ / "dangling");
  for (const char* name : {"file", "folder", "dangling"}) {
    SCOPED_TRACE(name);
    auto created = create_exclusive(dir_ / name);
    // The answer has two layers: a failure, or success with an optional that is empty when the
    // name is taken. A taken name is thus no failure, and callers must test both before they use
    // the file.
    ASSERT_TRUE(created) << created.error();
    EXPECT_FALSE(created->has_value());
  }
  EXPECT_EQ(slurp(dir_ / "file"), "kept");
  EXPECT_TRUE(fs::is_symlink(dir_ / "dangling"));
  EXPECT_FALSE(fs::exists(dir_ / "nowhere"));
}

// The same answers where the file system has the rename and where it has none (it answers
// EINVAL, as exFAT does, or the system lacks the call): a look and a plain rename then stand
// in. Any other answer of the system's call is the answer.
TEST_F(FileToolkit, RenameNoReplaceRefusesAnythingThatIsThere) {
  // Three file systems are played through one hook. An answer of 0 uses the real call, EINVAL and
  // ENOSYS make it look missing, and the expectations below are the same for all three.
  const struct {
    const char* system;
    int answer;  // of the system's own rename that refuses to replace; 0: its real one
  } systems[] = {{"with the rename", 0}, {"answering EINVAL", EINVAL}, {"without it", ENOSYS}};
  for (const auto& system : systems) {
    SCOPED_TRACE(system.system);
    // Rebuilds the folder for each round, as the round before has moved and renamed its entries.
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    // Answers for the one step and lets the others through, so the plain rename that stands in is
    // carried out for real.
    const FileFaults faults{[&](FileStep step) {
      return step == FileStep::no_replace_or_exchange ? system.answer : 0;
    }};
    put(dir_ / "file", "kept");
    fs::create_directory(dir_ / "folder");
    fs::create_symlink(dir_ / "nowhere", dir_ / "dangling");
    put(dir_ / "moved", "moved");
    for (const char* name : {"file", "folder", "dangling"}) {
      SCOPED_TRACE(name);
      EXPECT_EQ(rename_no_replace(dir_ / "moved", dir_ / name, &faults).code(), EEXIST);
    }
    EXPECT_EQ(slurp(dir_ / "file"), "kept");
    EXPECT_TRUE(fs::is_symlink(dir_ / "dangling"));
    EXPECT_EQ(slurp(dir_ / "moved"), "moved");
    EXPECT_EQ(rename_no_replace(dir_ / "moved", dir_ / "free", &faults).code(), 0);
    EXPECT_EQ(slurp(dir_ / "free"), "moved");
    // The line before has moved the file to "free", so the source is gone, and its absence has to
    // be told apart from a taken target.
    EXPECT_EQ(rename_no_replace(dir_ / "moved", dir_ / "again", &faults).code(), ENOENT);
    // The target's parent is a file, so the path cannot exist. That must come back as ENOTDIR
    // rather than be taken for a free name.
    EXPECT_EQ(rename_no_replace(dir_ / "free", dir_ / "file" / "below", &faults).code(), ENOTDIR);
    // A folder moves the same way.
    fs::create_directory(dir_ / "folder" / "inside");
    EXPECT_EQ(rename_no_replace(dir_ / "folder", dir_ / "renamed", &faults).code(), 0);
    EXPECT_TRUE(fs::is_directory(dir_ / "renamed" / "inside"));
    EXPECT_EQ(names(), (std::vector<std::string>{"dangling", "file", "free", "renamed"}));
  }
  // A failure of another kind is no missing rename: nothing is looked at or moved.
  put(dir_ / "moved", "moved");
  const FileFaults busy{
      [](FileStep step) { return step == FileStep::no_replace_or_exchange ? EBUSY : 0; }};
  EXPECT_EQ(rename_no_replace(dir_ / "moved", dir_ / "elsewhere", &busy), FileError(EBUSY));
  EXPECT_EQ(slurp(dir_ / "moved"), "moved");
  EXPECT_FALSE(fs::exists(dir_ / "elsewhere"));
}

// The hook stands for the system's exchange and its second names as it does for the rename:
// a file system without them leaves both entries as they were.
TEST_F(FileToolkit, ExchangesAndSecondNamesAnswerAsAFileSystemWithoutThemDoes) {
  put(dir_ / "a", "first");
  put(dir_ / "b", "second");
  // Answers for two different steps with the errors that file systems give when they lack the
  // feature: EINVAL for an exchange, EPERM for a second name.
  const FileFaults none{[](FileStep step) {
    return step == FileStep::no_replace_or_exchange ? EINVAL
           : step == FileStep::hard_link            ? EPERM
                                                    : 0;
  }};
  EXPECT_EQ(exchange_entries(dir_ / "a", dir_ / "b", &none), FileError(EINVAL));
  EXPECT_EQ(create_hard_link(dir_ / "c", dir_ / "a", &none), FileError(EPERM));
  // "c" is not in the list, so the refused link left nothing half-made.
  EXPECT_EQ(names(), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(slurp(dir_ / "a"), "first");
  const FileFaults real{[](FileStep) { return 0; }};
  // A FileError counts as true when there is an error, so EXPECT_FALSE reads as "went well". The
  // same reading holds for the other calls here that return one directly.
  EXPECT_FALSE(exchange_entries(dir_ / "a", dir_ / "b", &real));
  EXPECT_EQ(slurp(dir_ / "a"), "second");
  EXPECT_FALSE(create_hard_link(dir_ / "c", dir_ / "a", &real));
  // Compares device and inode, so it holds for a second name of the same file but not for a copy
  // with equal bytes.
  EXPECT_TRUE(fs::equivalent(dir_ / "c", dir_ / "a"));
  EXPECT_EQ(create_hard_link(dir_ / "c", dir_ / "b", &real), FileError(EEXIST));
}

// What stands at the target is replaced in one step, a link as a link and a FIFO without
// waiting for a writer; a folder there stays and the file stays where it was.
TEST_F(FileToolkit, RenameReplacingFreedAfterReplacesWhatStandsThere) {
  put(dir_ / "elsewhere", "must stay");
  // Each row prepares what stands at the target before the rename, given as a function because
  // files, links, a FIFO and a folder are all made differently. The code is the error expected,
  // with 0 for success.
  const struct {
    const char* name;
    std::function<void(const fs::path&)> make;
    int code;
  } targets[] = {
      {"nothing", [](const fs::path&) {}, 0},
      {"a file", [](const fs::path& p) { put(p, "old"); }, 0},
      {"a link to a file", [this](const fs::path& p) { fs::create_symlink(dir_ / "elsewhere", p); },
       0},
      {"a link to nothing", [this](const fs::path& p) { fs::create_symlink(dir_ / "none", p); }, 0},
      {"a FIFO", [](const fs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }, 0},
      {"a folder", [](const fs::path& p) { fs::create_directories(p / "inside"); }, EISDIR},
  };
  for (const auto& c : targets) {
    SCOPED_TRACE(c.name);
    const fs::path to = dir_ / "t" / "a.dll";
    // Starts from an empty folder, because the kinds of entry made by the rows cannot be put over
    // one another, and the folder of the last row has contents.
    fs::remove_all(dir_ / "t");
    fs::create_directory(dir_ / "t");
    put(dir_ / "t" / "a.dll.bak", "moved");
    c.make(to);
    EXPECT_EQ(rename_replacing_freed_after(dir_ / "t" / "a.dll.bak", to).code(), c.code);
    if (c.code == 0) {
      // Had the link been followed, the target would still be a link and "elsewhere" would hold
      // the moved bytes. It has to be replaced as an entry.
      EXPECT_FALSE(fs::is_symlink(to));
      EXPECT_EQ(slurp(to), "moved");
      EXPECT_EQ(names(dir_ / "t"), std::vector<std::string>{"a.dll"});
    } else {
      // Both names stay on failure: the folder at the target and the source that could not be
      // moved over it.
      EXPECT_EQ(names(dir_ / "t"), (std::vector<std::string>{"a.dll", "a.dll.bak"}));
      EXPECT_EQ(names(to), std::vector<std::string>{"inside"});
    }
  }
  EXPECT_EQ(slurp(dir_ / "elsewhere"), "must stay");
  EXPECT_EQ(rename_replacing_freed_after(dir_ / "gone", dir_ / "t" / "a.dll").code(), ENOENT);
}

// The held form keeps what it replaced, with no name left, until its handle goes; over
// nothing, or when the rename fails, it holds nothing. So does an atomic writer's commit.
TEST_F(FileToolkit, ARenameThatHoldsWhatItReplacedKeepsItUntilTheHandleGoes) {
  // Reads the size and the number of names through the open handle, because a replaced file can no
  // longer be reached by a path. An empty answer means that nothing is held.
  const auto held_size = [](const File& held) -> std::optional<std::pair<off_t, nlink_t>> {
    struct stat st {};
    if (!held.is_open() || ::fstat(held.native(), &st) != 0) return std::nullopt;
    return std::pair{st.st_size, st.st_nlink};
  };
  const fs::path to = dir_ / "a.json";
  put(dir_ / "new", "the new record");
  put(to, "the old one");
  File held;
  ASSERT_EQ(rename_replacing_held(dir_ / "new", to, held).code(), 0);
  EXPECT_EQ(slurp(to), "the new record");
  // 11 is the length of "the old one", so it is the replaced file that is held and not the new
  // one. It has 0 names: the rename took its last, and the open handle alone keeps its bytes alive
  // until it is closed.
  EXPECT_EQ(held_size(held), (std::pair<off_t, nlink_t>{11, 0}));
  EXPECT_EQ(held.close().code(), 0);

  put(dir_ / "new", "again");
  fs::remove(to);
  ASSERT_EQ(rename_replacing_held(dir_ / "new", to, held).code(), 0);
  // Nothing stood at the target, so there is nothing to hold. The same File is passed again and
  // again, so a call must also not leave it open by mistake.
  EXPECT_FALSE(held.is_open());
  put(to, "kept");
  fs::create_directories(dir_ / "folder" / "inside");
  EXPECT_EQ(rename_replacing_held(to, dir_ / "folder", held).code(), EISDIR);
  EXPECT_FALSE(held.is_open());

  auto file = AtomicFile::open(to);
  ASSERT_TRUE(file.ok()) << file.error();
  ASSERT_TRUE(file->write("written whole").ok());
  ASSERT_TRUE(file->commit_holding_replaced(Sync::skip, held).ok());
  EXPECT_EQ(slurp(to), "written whole");
  // Four bytes are those of "kept", the file this commit replaced. The commit gives back the old
  // file through the same kind of handle as the bare rename does.
  EXPECT_EQ(held_size(held), (std::pair<off_t, nlink_t>{4, 0}));
}

TEST_F(FileToolkit, ATemporaryNameIsTheWritersOwnForm) {
  const std::string name = temporary_name_for("a.dll");
  EXPECT_TRUE(name.starts_with(".a.dll.")) << name;
  // ".a.dll." has 7 characters, so the whole name has 7 + 8 + 4 = 19.
  EXPECT_EQ(name.size(), std::string(".a.dll.").size() + 8 + 4) << name;
  EXPECT_TRUE(is_atomic_temporary_name(name)) << name;
  // Two calls for the same name differ, because the eight digits are chosen anew. Writers working
  // on the same target at the same time thus do not take each other's temporary.
  EXPECT_NE(temporary_name_for("a.dll"), name);
}

TEST_F(FileToolkit, CreateExclusiveWritesKeepsOrRemovesTheNewFile) {
  {
    auto created = create_exclusive(dir_ / "kept.jpg");
    // The first test rules out a failure, the second an already taken name; after both, the file
    // can be reached through the two layers, as `**created` does below.
    ASSERT_TRUE(created && *created);
    NewFile& file = **created;
    EXPECT_EQ(file.path(), dir_ / "kept.jpg");
    ASSERT_TRUE(file.write("one "));
    ASSERT_TRUE(file.write("two"));
    ASSERT_TRUE(file.keep(Sync::skip));
  }
  EXPECT_EQ(slurp(dir_ / "kept.jpg"), "one two");
  {
    auto created = create_exclusive(dir_ / "dropped.jpg");
    ASSERT_TRUE(created && *created);
    // The block ends without keep(), so the destructor has to remove the file. A new file is
    // provisional until it is kept, so that a caller who returns early leaves no half-written one.
    ASSERT_TRUE((*created)->write("never kept"));
  }
  {
    auto created = create_exclusive(dir_ / "abandoned.jpg");
    ASSERT_TRUE(created && *created);
    (*created)->abandon();
    // Once abandoned the file is gone, and a later keep() must report that instead of pretending
    // that the file was saved.
    EXPECT_FALSE((*created)->keep(Sync::skip));
  }
  {
    auto created = create_exclusive(dir_ / "handed-over.zip");
    ASSERT_TRUE(created && *created);
    // After release() the plain File owns the open handle and the entry stays, though keep() was
    // never called: from here on, removing it is the caller's task.
    File file = (*created)->release();
    EXPECT_TRUE(file.is_open());
  }
  // Two of the four files are left: the one that was kept and the one that was handed over.
  EXPECT_EQ(names(), (std::vector<std::string>{"handed-over.zip", "kept.jpg"}));
}

TEST_F(FileToolkit, CreateExclusiveFailuresCarryTheSystemText) {
  put(dir_ / "a-file", "x");
  const struct {
    const char* name;
    fs::path path;
    // Optional, because only the first row needs a hook. The others fail by the real state of the
    // folder, without any injected error.
    std::optional<FileFaults> faults;
    std::string text;
  } cases[] = {
      {"create fault", dir_ / "new", fail_at(FileStep::create, 1, ENOSPC),
       "No space left on device (os error 28)"},
      {"missing folder", dir_ / "missing/new", std::nullopt,
       "No such file or directory (os error 2)"},
      {"file as folder", dir_ / "a-file/new", std::nullopt, "Not a directory (os error 20)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Takes the address of the hook inside the table's row, which lives as long as the loop, and
    // passes null where the row has none.
    auto created = create_exclusive(c.path, c.faults ? &*c.faults : nullptr);
    ASSERT_FALSE(created);
    EXPECT_EQ(created.error(), c.text);
  }
  EXPECT_EQ(names(), std::vector<std::string>{"a-file"});
}

TEST_F(FileToolkit, ANewFileThatFailsIsRemoved) {
  const struct {
    const char* name;
    FileStep step;
    std::string text;
  } cases[] = {
      {"write", FileStep::write, "Input/output error (os error 5)"},
      {"sync", FileStep::sync, "Input/output error (os error 5)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const FileFaults faults = fail_at(c.step, 1, EIO);
    std::optional<std::string> failure;
    {
      auto created = create_exclusive(dir_ / "image.jpg", &faults);
      ASSERT_TRUE(created && *created);
      // The failure may be reported by the write or by keep(), depending on the step that was
      // armed, so both are tried in order and the first error is kept.
      if (auto s = (*created)->write(std::string(1000, 'x')); !s) failure = s.error();
      if (!failure)
        if (auto s = (*created)->keep(Sync::flush); !s) failure = s.error();
    }
    ASSERT_TRUE(failure.has_value());
    EXPECT_EQ(*failure, c.text);
    // Looked at after the block, when the file object is gone. Neither the failed write nor the
    // failed flush may leave the partly finished image behind.
    EXPECT_TRUE(names().empty());
  }
}

// ---------------------------------------------------------------------------------------
// Folders.

TEST_F(FileToolkit, EnsureFolderCreatesMissingParentsAndNamesItsLabel) {
  put(dir_ / "a-file", "x");
  fs::create_directory(dir_ / "a-folder");
  fs::create_symlink(dir_ / "a-file", dir_ / "link-to-file");
  fs::create_directory_symlink(dir_ / "a-folder", dir_ / "link-to-folder");
  // A link to a folder is accepted as a folder, while a file is refused whether it is named
  // directly, through a link or as a parent.
  const struct {
    fs::path folder;
    std::string error;  // empty: made sure of
  } cases[] = {
      {dir_ / "new/with/parents", ""},
      {dir_ / "a-folder", ""},
      {dir_ / "link-to-folder", ""},
      {dir_ / "a-file", "cannot create app data dir: Not a directory (os error 20)"},
      {dir_ / "a-file/below", "cannot create app data dir: Not a directory (os error 20)"},
      {dir_ / "link-to-file", "cannot create app data dir: Not a directory (os error 20)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.folder);
    auto made = ensure_folder(c.folder, "app data dir");
    if (c.error.empty()) {
      ASSERT_TRUE(made) << made.error();
      EXPECT_TRUE(fs::is_directory(c.folder));
      // Runs on a folder that the call before has just made sure of, so it also shows that
      // creating what already exists is a success.
      EXPECT_EQ(create_folders(c.folder).code(), 0);
    } else {
      ASSERT_FALSE(made);
      EXPECT_EQ(made.error(), c.error);
      // The error is ENOTDIR even where the file stands at the very path asked for, not the EEXIST
      // that a bare mkdir would give there.
      EXPECT_EQ(create_folders(c.folder).code(), ENOTDIR);
    }
  }
  EXPECT_EQ(slurp(dir_ / "a-file"), "x");
  // Another label gives another beginning, "cannot create bg dir", while the system's text after
  // it stays the same.
  EXPECT_EQ(ensure_folder(dir_ / "a-file", "bg dir").error(),
            "cannot create bg dir: Not a directory (os error 20)");
}

// ---------------------------------------------------------------------------------------
// Paths as text.

TEST(PathTextTest, IllFormedBytesBecomeReplacementCharacters) {
  // The byte FF cannot occur in UTF-8 and turns into U+FFFD, whose three bytes are EF BF BD. The
  // literal is cut before the "4" because a hexadecimal escape takes in all the digits that follow
  // it.
  EXPECT_EQ(path_text(std::filesystem::path("/docs/EA/Sims\xff"
                                            "4")),
            "/docs/EA/Sims\xEF\xBF\xBD"
            "4");
}

// ---------------------------------------------------------------------------------------
// Paths from outside.

TEST_F(FileToolkit, WindowsPathsJoinOneComponentPerPart) {
  const fs::path base = "/pkg";
  // Backslashes separate the parts, and empty parts vanish: doubled, trailing and leading ones add
  // nothing. The leading one matters most, because a part that counted as absolute would replace
  // the base instead of being joined to it. An empty text gives the base itself.
  const struct {
    std::string_view windows;
    fs::path joined;
  } cases[] = {
      {"runtime\\python.exe", "/pkg/runtime/python.exe"},
      {"GPT_SoVITS\\configs\\tts_infer.yaml", "/pkg/GPT_SoVITS/configs/tts_infer.yaml"},
      {"GPT_SoVITS", "/pkg/GPT_SoVITS"},
      {"a\\\\b\\", "/pkg/a/b"},
      {"\\lead", "/pkg/lead"},
      {"", "/pkg"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.windows);
    EXPECT_EQ(join_windows_path(base, c.windows), c.joined);
  }
}

TEST_F(FileToolkit, RelativeInsideRefusesEveryWayOut) {
  // Both kinds of slash separate, and "." and empty parts drop out. Refused are absolute paths, a
  // letter with a colon, control characters, an empty result, and any ".." part, even in "a/..",
  // which never leaves the folder. Dots within a longer name are harmless, so "a..b" and "..."
  // pass, and "1:x" passes because a digit is no drive letter.
  const struct {
    std::string_view name;
    std::optional<fs::path> inside;
  } cases[] = {
      {"a.txt", "a.txt"},
      {"a/b.json", "a/b.json"},
      {"a\\c.json", "a/c.json"},
      {"./dot.json", "dot.json"},
      {"a//b", "a/b"},
      {"a/", "a"},
      {"a..b", "a..b"},
      {"...", "..."},
      {"1:x", "1:x"},
      {"会话/记忆.json", "会话/记忆.json"},
      {"", std::nullopt},
      {".", std::nullopt},
      {"./", std::nullopt},
      {"..", std::nullopt},
      {"../x", std::nullopt},
      {"..\\x", std::nullopt},
      {"a/../../x", std::nullopt},
      {"a/..", std::nullopt},
      {"/abs", std::nullopt},
      {"\\abs", std::nullopt},
      {"C:/x", std::nullopt},
      {"c:x", std::nullopt},
      {"Z:", std::nullopt},
      // "folder/\0x" would be the folder itself to the system.
      {std::string_view("\0x", 2), std::nullopt},
      {std::string_view("a/\0", 3), std::nullopt},
      {"a\x01b", std::nullopt},
      {"a/b\n", std::nullopt},
      {"a\x7f", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(relative_inside(c.name), c.inside);
    // Joined to a folder, the very text that the operator makes of the two.
    for (const fs::path& folder :
         {fs::path("/r/s"), fs::path("/r/s/"), fs::path("r"), fs::path()}) {
      SCOPED_TRACE(folder.native());
      // The folders include one with a closing slash and an empty one, since these are where
      // joining text by hand goes wrong: "/r/s/" must not get a second slash, and the empty one
      // must not get a leading slash.
      EXPECT_EQ(joined_path_text(folder, "x.bak"), (folder / "x.bak").native());
      const auto joined = path_inside(folder, c.name);
      // Asserted before the values are used: path_inside() has to refuse exactly the names that
      // relative_inside() refuses, and below this line both hold a value or neither does.
      ASSERT_EQ(joined.has_value(), c.inside.has_value());
      if (joined) {
        // Compares the native text and not the paths, because path equality works by components
        // and would overlook a doubled slash.
        EXPECT_EQ(joined->native(), (folder / *c.inside).native());
      }
    }
  }
}

TEST_F(FileToolkit, IsBelowComparesWholeComponents) {
  // A comparison of plain text would put "/a/bc" below "/a/b", as the one begins with the other;
  // by components "bc" is not "b". A folder is not below itself, and a closing slash on it changes
  // nothing.
  const struct {
    fs::path path, folder;
    bool below;
  } cases[] = {
      {"/a/b/c", "/a/b", true}, {"/a/b/c/d", "/a/b", true}, {"/a/b/c", "/a/b/", true},
      {"/a/b", "/a/b", false},  {"/a/b", "/a/b/", false},   {"/a/bc", "/a/b", false},
      {"/a", "/a/b", false},    {"/x/b/c", "/a/b", false},  {"a/b", "a", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path.string() + " in " + c.folder.string());
    EXPECT_EQ(is_below(c.path, c.folder), c.below);
  }
}

TEST_F(FileToolkit, PlainNamesNameOneEntryDirectlyInside) {
  // This rule is stricter than that of relative_inside(): two dots in a row are refused anywhere,
  // so "a..b" fails here and passes there, and so is any colon, as in "x:y". A slash of either
  // kind is refused because the name must not reach into a subfolder. A single "." is accepted.
  const struct {
    std::string_view name;
    bool plain;
  } cases[] = {
      {"bg_1.png", true}, {"s_17.jpg", true}, {"会话.json", true}, {".hidden", true},
      {".", true},        {"", false},        {"..", false},       {"a..b", false},
      {"a/b", false},     {"a\\b", false},    {"C:", false},       {"x:y", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(is_plain_name(c.name), c.plain);
  }
}

TEST_F(FileToolkit, CopyFileOverReplacesAndKeepsTheTimeWhenAsked) {
  put(dir_ / "from", "new bytes");
  // The access time comes first, the modification time second. They differ, so taking the wrong
  // one of the two would be noticed in the comparison of the copy.
  struct timespec times[2] = {{1'600'000'000, 0}, {1'650'000'000, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, (dir_ / "from").c_str(), times, 0), 0);
  // Longer than the nine bytes of "new bytes". A copy that wrote over it without shortening the
  // file would leave the tail of the old text behind.
  put(dir_ / "to", "an older and longer text");
  EXPECT_EQ(copy_file_over_for_testing(dir_ / "from", dir_ / "to", /*keep_time=*/true).code(), 0);
  EXPECT_EQ(slurp(dir_ / "to"), "new bytes");
  struct stat st {};
  ASSERT_EQ(::stat((dir_ / "to").c_str(), &st), 0);
  EXPECT_EQ(st.st_mtim.tv_sec, 1'650'000'000);

  EXPECT_EQ(copy_file_over_for_testing(dir_ / "from", dir_ / "fresh", /*keep_time=*/false).code(),
            0);
  ASSERT_EQ(::stat((dir_ / "fresh").c_str(), &st), 0);
  // Without keep_time the copy bears the time at which it was made, not the source's fixed stamp
  // from the past.
  EXPECT_NE(st.st_mtim.tv_sec, 1'650'000'000);
  EXPECT_EQ(slurp(dir_ / "fresh"), "new bytes");
}

TEST_F(FileToolkit, CopyFileOverRefusesWhatIsNoRegularFile) {
  std::filesystem::create_directories(dir_ / "folder");
  ASSERT_EQ(::mkfifo((dir_ / "fifo").c_str(), 0600), 0);
  put(dir_ / "file", "x");
  // The source and the destination are checked alike: a folder on either side gives EISDIR, and a
  // FIFO or device gives EINVAL. An ordinary open of a FIFO waits until the other end is opened,
  // so a call that did not guard against it would hang here instead of failing.
  struct Case {
    std::filesystem::path from, to;
    int error;
  };
  const Case cases[] = {
      {dir_ / "missing", dir_ / "to", ENOENT},
      {dir_ / "folder", dir_ / "to", EISDIR},
      {dir_ / "fifo", dir_ / "to", EINVAL},  // refused, never waited on
      {dir_ / "file", dir_ / "folder", EISDIR},
      // Nor is anything written into a FIFO or a device at the destination.
      {dir_ / "file", dir_ / "fifo", EINVAL},
      {dir_ / "file", "/dev/null", EINVAL},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.from.string());
    EXPECT_EQ(copy_file_over_for_testing(c.from, c.to, true).code(), c.error);
  }
  // The first three rows name this path as the destination. Their sources are bad, so the
  // destination must not have been created before the source was found wanting.
  EXPECT_FALSE(std::filesystem::exists(dir_ / "to"));
}

TEST_F(FileToolkit, CopyFileReplacingSwapsWhateverStandsAtTheTargetForACompleteCopy) {
  put(dir_ / "from", "skin bytes");
  put(dir_ / "elsewhere", "must stay");
  fs::create_directories(dir_ / "t");
  // What stands at the target before the copy: each is replaced itself, never opened.
  const struct {
    const char* name;
    std::function<void(const fs::path&)> make;
  } targets[] = {
      {"nothing", [](const fs::path&) {}},
      {"an older, longer file", [](const fs::path& p) { put(p, "an older and longer text"); }},
      {"a link to a file",
       [this](const fs::path& p) { fs::create_symlink(dir_ / "elsewhere", p); }},
      {"a link to nothing", [this](const fs::path& p) { fs::create_symlink(dir_ / "none", p); }},
      {"a link to a folder",
       [this](const fs::path& p) { fs::create_directory_symlink(dir_ / "t", p); }},
      {"a FIFO", [](const fs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }},
  };
  for (const auto& c : targets) {
    SCOPED_TRACE(c.name);
    const fs::path to = dir_ / "t" / "companion.png";
    c.make(to);
    ASSERT_TRUE(copy_file_replacing(dir_ / "from", to));
    EXPECT_FALSE(fs::is_symlink(to));
    EXPECT_EQ(slurp(to), "skin bytes");
    // Checked while the new file stands, so it also shows that the temporary used for the copy has
    // been renamed and not left beside it.
    EXPECT_EQ(names(dir_ / "t"), std::vector<std::string>{"companion.png"});
    fs::remove(to);
  }
  // Together with the next line this shows that no link was written through: the file one of them
  // led to has its old bytes, and the missing file another led to was not made.
  EXPECT_EQ(slurp(dir_ / "elsewhere"), "must stay");
  EXPECT_FALSE(fs::exists(dir_ / "none"));
}

TEST_F(FileToolkit, CopyFileReplacingFailuresLeaveTheTargetAndNoTemporary) {
  put(dir_ / "from", "new");
  fs::create_directories(dir_ / "folder" / "inside");
  ASSERT_EQ(::mkfifo((dir_ / "fifo").c_str(), 0600), 0);
  fs::create_directories(dir_ / "t");
  put(dir_ / "t" / "old.png", "old");
  // The hooks fail one call each and are used by one row each, so they can be made before the
  // table. They have to be, since the table stores their addresses.
  const auto write_fault = fail_at(FileStep::write, 1, ENOSPC);
  const auto rename_fault = fail_at(FileStep::rename, 1, EXDEV);
  const struct {
    const char* name;
    fs::path from, to;
    const FileFaults* faults;
    int error;
  } cases[] = {
      {"a missing source", dir_ / "missing", dir_ / "t" / "old.png", nullptr, ENOENT},
      {"a folder as the source", dir_ / "folder", dir_ / "t" / "old.png", nullptr, EISDIR},
      {"a FIFO as the source", dir_ / "fifo", dir_ / "t" / "old.png", nullptr, EINVAL},
      {"a folder at the target", dir_ / "from", dir_ / "folder", nullptr, EISDIR},
      {"a failed write", dir_ / "from", dir_ / "t" / "old.png", &write_fault, ENOSPC},
      {"a failed rename", dir_ / "from", dir_ / "t" / "old.png", &rename_fault, EXDEV},
      {"no folder for the target", dir_ / "from", dir_ / "none" / "x.png", nullptr, ENOENT},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto copied = copy_file_replacing(c.from, c.to, c.faults);
    ASSERT_FALSE(copied);
    EXPECT_EQ(copied.error(), os_error_text(c.error));
  }
  // Checked once after all the rows, as each of them has to leave this folder untouched: a
  // temporary left by any one of them would show here.
  EXPECT_EQ(names(dir_ / "t"), std::vector<std::string>{"old.png"});
  EXPECT_EQ(slurp(dir_ / "t" / "old.png"), "old");
  EXPECT_EQ(names(dir_ / "folder"), std::vector<std::string>{"inside"});
  EXPECT_EQ(names(), (std::vector<std::string>{"fifo", "folder", "from", "t"}));

  // The temporary beside the target, named as AtomicFile names it, holds the whole copy
  // before the rename.
  std::vector<std::string> seen;
  std::string staged;
  // The hook is used as a window and not to fail anything. It is asked about the rename before
  // that is done, so at this moment the folder holds both the old file and the finished temporary,
  // and the hook takes down the names and the temporary's content.
  const FileFaults look{[&](FileStep step) {
    if (step == FileStep::rename) {
      seen = names(dir_ / "t");
      for (const auto& name : seen)
        if (name != "old.png") staged = slurp(dir_ / "t" / name);
    }
    return 0;
  }};
  ASSERT_TRUE(copy_file_replacing(dir_ / "from", dir_ / "t" / "old.png", &look, ".ubo-skin."));
  // Asserted so that the index below is valid. The two names are the temporary and "old.png", and
  // the temporary is the first in order because a dot sorts before a letter.
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_TRUE(is_atomic_temporary_name(seen[0], std::vector<std::string_view>{".ubo-skin."},
                                       TemporaryNames::listed_only))
      << seen[0];
  // The temporary already held the complete copy before the rename, so a reader of the target sees
  // either the old bytes or all of the new ones.
  EXPECT_EQ(staged, "new");
  EXPECT_EQ(slurp(dir_ / "t" / "old.png"), "new");
  EXPECT_EQ(names(dir_ / "t"), std::vector<std::string>{"old.png"});
}

// ---------------------------------------------------------------------------------------
// What stands at a path, folders, reads and the lock.

TEST_F(FileToolkit, KindsAreToldWithAndWithoutFollowingLinks) {
  put(dir_ / "file", "x");
  fs::create_directory(dir_ / "folder");
  ASSERT_EQ(::mkfifo((dir_ / "fifo").c_str(), 0600), 0);
  fs::create_symlink(dir_ / "file", dir_ / "link-to-file");
  fs::create_directory_symlink(dir_ / "folder", dir_ / "link-to-folder");
  fs::create_symlink(dir_ / "nowhere", dir_ / "dangling");
  // A link that leads to itself, so following it can only end in an error.
  fs::create_symlink(dir_ / "loop", dir_ / "loop");
  // The two columns are the answers with links followed and with the entry taken as it is. A link
  // that leads nowhere or in circles is absent when followed, but is still a link itself.
  const struct {
    const char* name;
    FileKind followed, itself;
  } cases[] = {
      {"file", FileKind::regular, FileKind::regular},
      {"folder", FileKind::folder, FileKind::folder},
      {"fifo", FileKind::other, FileKind::other},
      {"link-to-file", FileKind::regular, FileKind::link},
      {"link-to-folder", FileKind::folder, FileKind::link},
      {"dangling", FileKind::absent, FileKind::link},
      {"loop", FileKind::absent, FileKind::link},
      {"missing", FileKind::absent, FileKind::absent},
      {"file/below-a-file", FileKind::absent, FileKind::absent},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path path = dir_ / c.name;
    EXPECT_EQ(file_kind(path, Follow::links), c.followed);
    EXPECT_EQ(file_kind(path, Follow::no_links), c.itself);
    // The three short questions follow links, so they are checked against the first column and
    // must agree with file_kind() on each row.
    EXPECT_EQ(path_exists(path), c.followed != FileKind::absent);
    EXPECT_EQ(is_file(path), c.followed == FileKind::regular);
    EXPECT_EQ(is_folder(path), c.followed == FileKind::folder);
  }
  // Only "nothing there" is not found; the facts carry what stands there.
  EXPECT_TRUE(entry_facts(dir_ / "missing", Follow::no_links).error().not_found());
  // file_kind() turns a loop and a path through a file into "absent", whereas entry_facts() keeps
  // the reason. A caller that must tell a missing file from a broken path needs the facts.
  EXPECT_EQ(entry_facts(dir_ / "loop", Follow::links).error(), FileError(ELOOP));
  EXPECT_EQ(entry_facts(dir_ / "file/below-a-file", Follow::links).error(), FileError(ENOTDIR));
  auto facts = entry_facts(dir_ / "link-to-file", Follow::links);
  ASSERT_TRUE(facts);
  // One byte is the size of the file. A link's own size would be the length of the text it holds,
  // so this shows that the link was followed.
  EXPECT_EQ(facts->size, 1u);
  EXPECT_EQ(facts->device, entry_facts(dir_, Follow::links)->device);
}

TEST_F(FileToolkit, AFolderIsListedByNameWithTheKindOfEachEntry) {
  fs::create_directories(dir_ / "l" / "b-folder");
  put(dir_ / "l" / "a-file", "x");
  fs::create_directory_symlink(dir_ / "l" / "b-folder", dir_ / "l" / "c-link");
  ASSERT_EQ(::mkfifo((dir_ / "l" / "d-fifo").c_str(), 0600), 0);
  // The kinds are those of the entries themselves: "c-link" is a link although it leads to a
  // folder, which lets a caller that walks a tree decide whether to follow it.
  const std::vector<std::pair<std::string, FileKind>> expected = {{"a-file", FileKind::regular},
                                                                  {"b-folder", FileKind::folder},
                                                                  {"c-link", FileKind::link},
                                                                  {"d-fifo", FileKind::other}};
  const auto listed = [](const std::vector<FolderEntry>& entries) {
    std::vector<std::pair<std::string, FileKind>> out;
    for (const auto& e : entries) out.emplace_back(e.name, e.kind);
    return out;
  };
  auto by_path = list_folder(dir_ / "l");
  ASSERT_TRUE(by_path) << by_path.error().text();
  EXPECT_EQ(listed(*by_path), expected);
  // An open folder can be listed again: each listing starts at the beginning.
  auto open = open_folder(dir_ / "l");
  ASSERT_TRUE(open);
  // An open folder keeps a reading position, and after one full listing it stands at the end.
  // Without going back to the start, the second round would find nothing.
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    auto entries = list_folder(*open);
    ASSERT_TRUE(entries);
    EXPECT_EQ(listed(*entries), expected);
  }
  auto paths = sorted_folder_entries(dir_ / "l");
  ASSERT_TRUE(paths);
  // Here the entries come back as whole paths that begin with the folder given, ready to open,
  // while list_folder() gives bare names.
  EXPECT_EQ(*paths, (std::vector<fs::path>{dir_ / "l" / "a-file", dir_ / "l" / "b-folder",
                                           dir_ / "l" / "c-link", dir_ / "l" / "d-fifo"}));
  EXPECT_EQ(list_folder(dir_ / "l" / "a-file").error(), FileError(ENOTDIR));
  EXPECT_EQ(list_folder(dir_ / "missing").error(), FileError(ENOENT));
  EXPECT_EQ(sorted_folder_entries(dir_ / "missing").error(), os_error_text(ENOENT));
}

TEST_F(FileToolkit, AnOpenFolderOpensItsSubfoldersButNeverThroughALink) {
  fs::create_directories(dir_ / "top" / "sub");
  put(dir_ / "top" / "file", "x");
  fs::create_directory_symlink(dir_ / "top" / "sub", dir_ / "top" / "link");
  auto top = open_folder(dir_ / "top");
  ASSERT_TRUE(top);
  auto sub = open_folder_in(*top, "sub");
  ASSERT_TRUE(sub) << sub.error().text();
  EXPECT_EQ(sub->facts()->kind, FileKind::folder);
  EXPECT_EQ(sub->facts()->device, top->facts()->device);
  // The link leads to a real folder and is still refused, with the same error as for a file. A
  // walk that goes down one open folder at a time can therefore not be led elsewhere by a link.
  EXPECT_EQ(open_folder_in(*top, "link").error(), FileError(ENOTDIR));
  EXPECT_EQ(open_folder_in(*top, "file").error(), FileError(ENOTDIR));
  EXPECT_EQ(open_folder_in(*top, "missing").error(), FileError(ENOENT));
  // Asking for the kind does follow the link when told to, so a folder reported here is not
  // necessarily one that open_folder_in() will open.
  EXPECT_EQ(file_kind_in(*top, "link", Follow::links), FileKind::folder);
  EXPECT_EQ(file_kind_in(*top, "link", Follow::no_links), FileKind::link);
  EXPECT_EQ(file_kind_in(*top, "file", Follow::links), FileKind::regular);
  EXPECT_EQ(file_kind_in(*top, "missing", Follow::links), FileKind::absent);
  EXPECT_EQ(open_folder(dir_ / "top" / "file").error(), FileError(ENOTDIR));
  // The facts of an entry are those of the entry itself, its names counted.
  fs::create_hard_link(dir_ / "top" / "file", dir_ / "top" / "second");
  const auto file = entry_facts_in(*top, "file", Follow::no_links);
  ASSERT_TRUE(file) << file.error().text();
  EXPECT_EQ(file->kind, FileKind::regular);
  EXPECT_EQ(file->size, 1u);
  EXPECT_EQ(file->links, 2u);
  // Two names with one inode number are one file, which is also why the count of links above is 2.
  EXPECT_EQ(file->inode, entry_facts(dir_ / "top" / "second", Follow::no_links)->inode);
  EXPECT_EQ(entry_facts_in(*top, "link", Follow::no_links)->kind, FileKind::link);
  EXPECT_EQ(entry_facts_in(*top, "link", Follow::links)->kind, FileKind::folder);
  EXPECT_EQ(entry_facts_in(*top, "missing", Follow::no_links).error(), FileError(ENOENT));
}

TEST_F(FileToolkit, AWholeFileIsReadUpToItsLimitAndOnlyWhenItIsRegular) {
  put(dir_ / "ten", "0123456789");
  put(dir_ / "empty", "");
  fs::create_directory(dir_ / "folder");
  ASSERT_EQ(::mkfifo((dir_ / "fifo").c_str(), 0600), 0);
  fs::create_symlink(dir_ / "ten", dir_ / "link");
  // The limit is inclusive: ten bytes are read with a limit of 10 or 11, and with 9 the answer is
  // EFBIG with no partial content. A limit of 0 still admits an empty file.
  const struct {
    const char* name;
    std::uint64_t limit;
    std::optional<std::string> bytes;
    int error;
  } cases[] = {
      {"ten", 10, "0123456789", 0},
      {"ten", 11, "0123456789", 0},
      {"ten", 9, std::nullopt, EFBIG},
      {"ten", no_size_limit, "0123456789", 0},
      {"empty", 0, "", 0},
      {"link", 10, "0123456789", 0},
      {"folder", 10, std::nullopt, EISDIR},
      {"fifo", 10, std::nullopt, EINVAL},  // refused, never waited on
      {"missing", 10, std::nullopt, ENOENT},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("{} at most {}", c.name, c.limit));
    auto read = read_whole_file(dir_ / c.name, c.limit);
    // Success is compared as well: error() on a successful read gives the same value as
    // FileError(0), so one line serves the rows of both kinds.
    EXPECT_EQ(read.error(), FileError(c.error));
    if (c.bytes) {
      ASSERT_TRUE(read);
      EXPECT_EQ(*read, *c.bytes);
    }
  }
}

TEST_F(FileToolkit, AReadToTheEndStopsAtItsLimitAndGoesOnFromThere) {
  put(dir_ / "file", std::string(70000, 'a') + std::string(30000, 'b'));
  auto file = open_regular_file(dir_ / "file");
  ASSERT_TRUE(file);
  std::string first, rest;
  // Reaching the limit is no error for this call, unlike in read_whole_file(). It takes 70000 of
  // the 100000 bytes and leaves the file's position there.
  EXPECT_FALSE(read_to_end(*file, first, 70000));
  EXPECT_EQ(first, std::string(70000, 'a'));
  // Reads on from where the first call stopped and gets the other 30000 bytes, so the file is
  // neither rewound nor read past the limit by the first call.
  EXPECT_FALSE(read_to_end(*file, rest));
  EXPECT_EQ(rest, std::string(30000, 'b'));
}

TEST_F(FileToolkit, ATailStartsAtTheLastBytesOfTheFile) {
  put(dir_ / "log", "0123456789");
  put(dir_ / "empty", "");
  ASSERT_EQ(::mkfifo((dir_ / "fifo").c_str(), 0600), 0);
  // The tail starts at the size minus the limit: with 10 bytes and a limit of 4 it starts at
  // offset 6 and gives "6789". `cut` says that something before it was left out, so it is false at
  // a limit of exactly 10, true at a limit of 0, and false for an empty file, which has nothing to
  // leave out.
  const struct {
    const char* name;
    std::uint64_t limit;
    std::string bytes;
    bool cut;
    int error;
  } cases[] = {
      {"log", 4, "6789", true, 0},
      {"log", 9, "123456789", true, 0},
      {"log", 10, "0123456789", false, 0},
      {"log", 64, "0123456789", false, 0},
      {"log", 0, "", true, 0},
      {"empty", 4, "", false, 0},
      {"fifo", 4, "", false, EINVAL},
      {"missing", 4, "", false, ENOENT},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("{} last {}", c.name, c.limit));
    auto tail = read_file_tail(dir_ / c.name, c.limit);
    ASSERT_EQ(tail.error(), FileError(c.error));
    // Rows that expect a failure end here, since there is no tail to look into.
    if (c.error) continue;
    EXPECT_EQ(tail->bytes, c.bytes);
    EXPECT_EQ(tail->cut, c.cut);
    // The facts give the size of the whole file and not of the part that was read, so a caller can
    // tell how much was skipped.
    EXPECT_EQ(tail->facts.size, fs::file_size(dir_ / c.name));
  }
  // The open tail reads on from the same place.
  auto open = open_file_tail(dir_ / "log", 3);
  ASSERT_TRUE(open);
  EXPECT_TRUE(open->cut);
  std::string rest;
  // The file returned stands at offset 10 - 3 = 7, so reading to the end from there gives the last
  // three bytes.
  EXPECT_FALSE(read_to_end(open->file, rest));
  EXPECT_EQ(rest, "789");
}

TEST_F(FileToolkit, TheAdvisoryLockIsHeldByOneOpenFileAtATime) {
  put(dir_ / "lock", "");
  // Two separate opens of one file. The lock belongs to the open file and not to the process, so
  // the two compete though one test holds both.
  auto first = open_for_reading(dir_ / "lock");
  auto second = open_for_reading(dir_ / "lock");
  ASSERT_TRUE(first && second);
  EXPECT_EQ(lock_exclusively(*first, LockWait::no_wait), FileError());
  // With no_wait a held lock is reported at once. With LockWait::wait this call would hang,
  // because the holder is in the same thread and could never let go.
  EXPECT_EQ(lock_exclusively(*second, LockWait::no_wait), FileError(EWOULDBLOCK));
  // Closing the file gives up the lock without a separate call, and the second open file can take
  // it right after.
  EXPECT_EQ(first->close(), FileError());
  EXPECT_EQ(lock_exclusively(*second, LockWait::no_wait), FileError());
  // The open folder has a lock of its own.
  auto folder = open_folder(dir_);
  ASSERT_TRUE(folder);
  EXPECT_EQ(lock_exclusively(*folder, LockWait::wait), FileError());
}

TEST_F(FileToolkit, WritingOpensCreateEmptyAppendOrRefuseAsAsked) {
  const fs::path file = dir_ / "log";
  {
    // Nothing exists yet, and the open succeeds, so creating is the default. The same options on
    // the existing file in the next block add to its end instead.
    auto made = open_for_writing(file, {.append = true});
    ASSERT_TRUE(made);
    EXPECT_FALSE(made->write_all("one "));
  }
  {
    auto appended = open_for_writing(file, {.append = true});
    ASSERT_TRUE(appended);
    EXPECT_FALSE(appended->write_all("two"));
  }
  EXPECT_EQ(slurp(file), "one two");
  {
    auto emptied = open_for_writing(file, {.empty = true});
    ASSERT_TRUE(emptied);
    EXPECT_FALSE(emptied->write_all("three"));
  }
  EXPECT_EQ(slurp(file), "three");
  // The name is taken, so an exclusive open has to refuse. The last check of the test finds
  // "three" still there, so the refusal did not empty the file.
  EXPECT_EQ(open_for_writing(file, {.exclusive = true}).error(), FileError(EEXIST));
  EXPECT_EQ(open_for_writing(dir_ / "missing", {.create = false}).error(), FileError(ENOENT));
  ASSERT_EQ(::mkfifo((dir_ / "fifo").c_str(), 0600), 0);
  // No reader: a FIFO refused as no regular file, or by the system, but never waited on.
  EXPECT_TRUE(open_for_writing(dir_ / "fifo", {.empty = true, .regular_only = true}).error());
  // ENXIO is what the system answers when a FIFO is opened for writing without waiting and has no
  // reader.
  EXPECT_EQ(open_for_writing(dir_ / "fifo", {.create = false, .regular_only = true}).error(),
            FileError(ENXIO));
  EXPECT_EQ(open_for_writing("/dev/null", {.regular_only = true}).error(), FileError(EINVAL));
  EXPECT_EQ(slurp(file), "three");
}

// ---------------------------------------------------------------------------------------
// The atomic writer's options.

TEST_F(FileToolkit, AFixedTemporaryNameIsClearedOfWhatAnEarlierRunLeft) {
  put(dir_ / "outside", "not ours");
  // What an earlier run may have left under the fixed temporary name. A random name hardly ever
  // meets a leftover, but a fixed one does whenever a run was cut short.
  const struct {
    const char* name;
    std::function<void(const fs::path&)> make;
  } leftovers[] = {
      {"nothing", [](const fs::path&) {}},
      {"a half-written copy", [](const fs::path& p) { put(p, "half"); }},
      {"a link to a file elsewhere",
       [this](const fs::path& p) { fs::create_symlink(dir_ / "outside", p); }},
      {"a link to nothing", [this](const fs::path& p) { fs::create_symlink(dir_ / "nowhere", p); }},
      {"a FIFO", [](const fs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }},
  };
  for (const auto& c : leftovers) {
    SCOPED_TRACE(c.name);
    const fs::path folder = dir_ / "mods";
    fs::remove_all(folder);
    fs::create_directory(folder);
    c.make(folder / "mod.jar.part");
    auto file = AtomicFile::open(folder / "mod.jar", {.temp_name = "mod.jar.part"});
    ASSERT_TRUE(file) << file.error();
    EXPECT_EQ(file->temp_path(), folder / "mod.jar.part");
    ASSERT_TRUE(file->write("whole"));
    ASSERT_TRUE(file->commit());
    EXPECT_EQ(names(folder), std::vector<std::string>{"mod.jar"});
    EXPECT_EQ(slurp(folder / "mod.jar"), "whole");
  }
  // The links under the temporary name were removed as entries. Had one been opened instead,
  // "whole" would have ended up in this file, or in a new one called "nowhere".
  EXPECT_EQ(slurp(dir_ / "outside"), "not ours");
  EXPECT_FALSE(fs::exists(dir_ / "nowhere"));
  // A folder at the name stays, and so does the target.
  fs::create_directories(dir_ / "mods" / "mod.jar.part" / "inside");
  // Clearing away leftovers stops at a folder, which may hold something of value. The target still
  // has the bytes from the last row above, so the refusal comes before anything is replaced.
  auto refused = AtomicFile::open(dir_ / "mods" / "mod.jar", {.temp_name = "mod.jar.part"});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), os_error_text(EISDIR));
  EXPECT_EQ(names(dir_ / "mods" / "mod.jar.part"), std::vector<std::string>{"inside"});
  EXPECT_EQ(slurp(dir_ / "mods" / "mod.jar"), "whole");
}

TEST_F(FileToolkit, WithTheOldBitsIgnoredAnyFileIsReplacedAndTheNewOneHasTheWritersMode) {
  // With the default handling, 0444 and 0000 would be refused for want of the owner's write bit,
  // and 0755 would be carried over to the new file. Ignoring the old bits does neither, and each
  // of them ends as 0600.
  for (unsigned old_mode : {0444u, 0000u, 0755u}) {
    SCOPED_TRACE(old_mode);
    fs::remove(target());
    put(target(), "old");
    set_mode(target(), old_mode);
    auto file = AtomicFile::open(target(), {.mode = 0600, .bits = ReplacedBits::ignored});
    ASSERT_TRUE(file) << file.error();
    ASSERT_TRUE(file->write("new"));
    ASSERT_TRUE(file->commit());
    EXPECT_EQ(mode_of(target()), 0600u);
    EXPECT_EQ(slurp(target()), "new");
    EXPECT_EQ(names(), std::vector<std::string>{"store.json"});
  }
}

TEST_F(FileToolkit, ASealedFileIsFlushedBeforeTheRenameAndGoesWhenItIsNotCommitted) {
  put(target(), "old");
  int syncs = 0;
  // Counts the syncs and lets them happen: the comma expression raises the counter and then yields
  // 0, which means no fault.
  const FileFaults counting{
      [&](FileStep step) { return step == FileStep::sync ? (++syncs, 0) : 0; }};
  {
    auto file = AtomicFile::open(target(), {.faults = &counting});
    ASSERT_TRUE(file);
    ASSERT_TRUE(file->write("new"));
    ASSERT_TRUE(file->seal());
    EXPECT_EQ(syncs, 1);
    // Sealed: whole on the disk beside the target, which is as it was.
    EXPECT_EQ(names().size(), 2u);
    EXPECT_EQ(slurp(file->temp_path()), "new");
    EXPECT_EQ(slurp(target()), "old");
  }
  // Dropped without a commit: no temporary stays.
  EXPECT_EQ(names(), std::vector<std::string>{"store.json"});
  {
    auto file = AtomicFile::open(target(), {.faults = &counting});
    ASSERT_TRUE(file);
    ASSERT_TRUE(file->write("new"));
    ASSERT_TRUE(file->seal());
    file->abandon();
    // Checked inside the block, so abandon() has removed the sealed temporary by itself. Sealing
    // does not take away the writer's right to give up.
    EXPECT_EQ(names(), std::vector<std::string>{"store.json"});
  }
  // The counter has been raised by the two writers above and is set back, so that the check below
  // counts the last one alone.
  syncs = 0;
  auto file = AtomicFile::open(target(), {.faults = &counting});
  ASSERT_TRUE(file);
  ASSERT_TRUE(file->write("new"));
  ASSERT_TRUE(file->seal());
  ASSERT_TRUE(file->commit());
  EXPECT_EQ(syncs, 1);  // the commit of a sealed file only renames
  EXPECT_EQ(slurp(target()), "new");
  EXPECT_EQ(names(), std::vector<std::string>{"store.json"});
  // A seal that fails removes the temporary.
  const FileFaults failing = fail_at(FileStep::sync, 1, EIO);
  auto broken = AtomicFile::open(target(), {.faults = &failing});
  ASSERT_TRUE(broken);
  ASSERT_TRUE(broken->write("newer"));
  auto sealed = broken->seal();
  ASSERT_FALSE(sealed);
  EXPECT_EQ(sealed.error(), os_error_text(EIO));
  // `broken` is still alive at this point, so the failed seal removed the temporary and did not
  // leave it to the destructor.
  EXPECT_EQ(names(), std::vector<std::string>{"store.json"});
  EXPECT_EQ(slurp(target()), "new");
}

// Every way of replacing a file flushes its temporary to the disk before the rename, so that
// a crash after the rename never leaves a name that points at bytes still in the cache; only
// a writer that says Sync::skip leaves the flush to the system.
TEST_F(FileToolkit, TheTemporaryIsFlushedBeforeItIsRenamedIntoPlace) {
  using Steps = std::vector<FileStep>;
  Steps steps;
  // Notes each step in the order in which it is asked for and answers 0, so the list is a true
  // record of a run without faults.
  const FileFaults recording{[&steps](FileStep step) {
    steps.push_back(step);
    return 0;
  }};
  put(dir_ / "from", "copied");
  // Goes through the writer's life by hand: open, write, seal if asked, commit. An empty first
  // argument means no seal at all, which differs from a seal with Sync::skip. The macros return
  // from the lambda at the first failure, which is why its return type is spelled out.
  const auto atomic = [&](std::optional<Sync> sealed, Sync committed) -> Status {
    UBO_ASSIGN_OR_RETURN(auto file, AtomicFile::open(target(), {.faults = &recording}));
    UBO_TRY(file.write("new"));
    if (sealed) UBO_TRY(file.seal(*sealed));
    return file.commit(committed);
  };
  const struct {
    const char* name;
    std::function<Status()> replace;
    Steps expected;
    // Has a default so that only the row that copies needs to name it. It tells which content to
    // expect at the end, that of "from" or "new".
    bool replace_copies = false;
  } cases[] = {
      {"a commit",
       [&] { return atomic(std::nullopt, Sync::flush); },
       {FileStep::create, FileStep::write, FileStep::sync, FileStep::rename}},
      {"a seal, then a commit",
       [&] { return atomic(Sync::flush, Sync::flush); },
       {FileStep::create, FileStep::write, FileStep::sync, FileStep::rename}},
      {"replace_file_atomically",
       [&] { return replace_file_atomically(target(), "new", &recording); },
       {FileStep::create, FileStep::write, FileStep::sync, FileStep::rename}},
      {"copy_file_replacing",
       [&] { return copy_file_replacing(dir_ / "from", target(), &recording); },
       {FileStep::create, FileStep::write, FileStep::sync, FileStep::rename},
       true},
      {"a commit told to skip the flush",
       [&] { return atomic(std::nullopt, Sync::skip); },
       {FileStep::create, FileStep::write, FileStep::rename}},
      {"a seal told to skip it",
       [&] { return atomic(Sync::skip, Sync::flush); },
       {FileStep::create, FileStep::write, FileStep::rename}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // One list serves all the rows, so it is emptied before each run; otherwise the steps of the
    // row before would stand at its front.
    steps.clear();
    put(target(), "old");
    const Status replaced = c.replace();
    ASSERT_TRUE(replaced) << replaced.error();
    // Compares the whole list, so the order counts and a second sync fails as well. A seal
    // followed by a commit gives one sync, and a seal told to skip gives none even when its commit
    // says flush: for a sealed file the choice was made at the seal.
    EXPECT_EQ(steps, c.expected);
    EXPECT_EQ(slurp(target()), c.replace_copies ? "copied" : "new");
    EXPECT_EQ(names(), (std::vector<std::string>{"from", "store.json"}));
  }
}

// Files kept in a batch are not flushed one by one: the batch flushes them all at once, and a
// failure of that flush is the system's text.
TEST_F(FileToolkit, FilesKeptInABatchAreFlushedTogetherOnce) {
  using Steps = std::vector<FileStep>;
  Steps steps;
  // Captured by reference in the hook, so the test can let the first flush succeed and make a
  // later one fail without building a new batch.
  int flush_error = 0;
  const FileFaults recording{[&](FileStep step) {
    steps.push_back(step);
    return step == FileStep::sync_batch ? flush_error : 0;
  }};
  DurableBatch batch(&recording);
  for (const std::string name : {"a", "b", "c"}) {
    auto created = create_exclusive(dir_ / name, &recording);
    ASSERT_TRUE(created.ok() && *created);
    ASSERT_TRUE((*created)->write("bytes of " + name));
    // Keeping a file in the batch saves it from removal at the end of the round, but leaves its
    // bytes unflushed until the batch is flushed. The caller must do that before relying on the
    // files after a crash.
    ASSERT_TRUE((*created)->keep(batch));
  }
  // Three rounds of create and write make six steps, with no sync among them.
  Steps expected = {FileStep::create, FileStep::write,  FileStep::create,
                    FileStep::write,  FileStep::create, FileStep::write};
  EXPECT_EQ(steps, expected);
  const Status flushed = batch.flush();
  ASSERT_TRUE(flushed) << flushed.error();
  // One further step for three files: the flush is a single step of its own kind, not one sync for
  // each file.
  expected.push_back(FileStep::sync_batch);
  EXPECT_EQ(steps, expected);
  EXPECT_EQ(names(), (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_EQ(slurp(dir_ / "b"), "bytes of b");

  flush_error = EIO;
  const Status failed = batch.flush();
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "Input/output error (os error 5)");
  // A batch that has kept nothing and has no hook flushes without error, so a caller need not ask
  // first whether there is anything to do.
  EXPECT_TRUE(DurableBatch().flush());
}

TEST_F(FileToolkit, AReplacingCopyTakesTheTargetsOrTheSourcesBits) {
  put(dir_ / "script", "#!/bin/sh");
  set_mode(dir_ / "script", 0750);
  // With the target's bits the copy behaves like the atomic writer: the old file's mode stays, and
  // a new file gets 0666 less the umask, so the script's executable bits are lost. With the
  // source's bits it ends as 0750 whatever stood there, and even a read-only file is replaced.
  const struct {
    const char* name;
    std::optional<unsigned> old_mode;  // none: no file at the target yet
    CopyBits bits;
    unsigned expected;
  } cases[] = {
      {"the target's", 0640, CopyBits::target, 0640},
      {"a new file's", std::nullopt, CopyBits::target, 0666 & ~current_umask()},
      {"the source's over a file", 0640, CopyBits::source, 0750},
      {"the source's over a read-only file", 0444, CopyBits::source, 0750},
      {"the source's for a new file", std::nullopt, CopyBits::source, 0750},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path to = dir_ / "t" / "script";
    // Removing the whole folder clears the file of the row before, whatever its bits are.
    fs::remove_all(dir_ / "t");
    fs::create_directory(dir_ / "t");
    if (c.old_mode) {
      put(to, "old");
      set_mode(to, *c.old_mode);
    }
    ASSERT_TRUE(copy_file_replacing(dir_ / "script", to, nullptr, {}, c.bits));
    EXPECT_EQ(mode_of(to), c.expected);
    EXPECT_EQ(slurp(to), "#!/bin/sh");
    EXPECT_EQ(names(dir_ / "t"), std::vector<std::string>{"script"});
  }
}

// ---------------------------------------------------------------------------------------
// Entries looked at, resolved, made, changed and removed by path.

TEST_F(FileToolkit, NothingThereIsAMissingEntryOrAPathThroughAFile) {
  put(dir_ / "file", "x");
  const struct {
    const char* name;
    fs::path path;
    int error;
  } cases[] = {
      {"missing", dir_ / "missing", ENOENT},
      {"below a file", dir_ / "file" / "below", ENOTDIR},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const FileError error = entry_facts(c.path, Follow::no_links).error();
    EXPECT_EQ(error, FileError(c.error));
    // Both errors mean that nothing stands at the path: either the last name is missing, or a
    // parent is a file and can hold no entries.
    EXPECT_TRUE(error.nothing_there());
  }
  // Being refused, caught in a loop or hit by a read error does not prove that nothing is there,
  // and success proves the contrary. A caller that took these for absence might create or
  // overwrite something that exists.
  for (const int error : {0, EACCES, ELOOP, EIO}) {
    SCOPED_TRACE(error);
    EXPECT_FALSE(FileError(error).nothing_there());
  }
}

TEST_F(FileToolkit, SameEntryIsOneRegularFileOrFolderByTwoPaths) {
  put(dir_ / "file", "x");
  put(dir_ / "twin", "x");
  fs::create_hard_link(dir_ / "file", dir_ / "second-name");
  fs::create_symlink(dir_ / "file", dir_ / "link-to-file");
  fs::create_directory(dir_ / "folder");
  fs::create_directory_symlink(dir_ / "folder", dir_ / "link-to-folder");
  ASSERT_EQ(::mkfifo((dir_ / "fifo").c_str(), 0600), 0);
  fs::create_symlink(dir_ / "fifo", dir_ / "link-to-fifo");
  // Sameness is identity and not equal content: a hard link and a followed link count, while
  // "twin" with the same byte does not. A FIFO is not even the same as itself here, and two
  // missing paths are not equal, since there is no entry to compare.
  const struct {
    const char* a;
    const char* b;
    bool same;
  } cases[] = {
      {"file", "file", true},
      {"file", "second-name", true},
      {"link-to-file", "file", true},
      {"folder", "link-to-folder", true},
      {"folder/../file", "file", true},
      {"file", "twin", false},  // the same bytes in another file
      {"file", "folder", false},
      {"fifo", "fifo", false},  // neither a regular file nor a folder
      {"fifo", "link-to-fifo", false},
      {"missing", "missing", false},
      {"file", "missing", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.a) + " " + c.b);
    EXPECT_EQ(same_entry(dir_ / c.a, dir_ / c.b), c.same);
    // The question has no direction, so each pair is asked both ways round.
    EXPECT_EQ(same_entry(dir_ / c.b, dir_ / c.a), c.same);
  }
}

TEST_F(FileToolkit, ARegularFilesSizeIsHadThroughLinksAndNothingElseHasOne) {
  put(dir_ / "file", "12345");
  put(dir_ / "empty", "");
  fs::create_symlink(dir_ / "file", dir_ / "link");
  fs::create_directory(dir_ / "folder");
  ASSERT_EQ(::mkfifo((dir_ / "fifo").c_str(), 0600), 0);
  fs::create_symlink(dir_ / "nowhere", dir_ / "dangling");
  // A FIFO gives ENOTSUP here, unlike the EINVAL of the calls that open one. The size in a failing
  // row is a filler and is not compared.
  const struct {
    const char* name;
    std::uint64_t size;
    int error;
  } cases[] = {
      {"file", 5, 0},         {"empty", 0, 0},
      {"link", 5, 0},         {"folder", 0, EISDIR},
      {"fifo", 0, ENOTSUP},   {"dangling", 0, ENOENT},
      {"missing", 0, ENOENT}, {"file/below", 0, ENOTDIR},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto size = regular_file_size(dir_ / c.name);
    EXPECT_EQ(size.error(), FileError(c.error));
    if (size) {
      EXPECT_EQ(*size, c.size);
    }
  }
}

// A path answered, against the one expected or, when none is, against the failure `error`.
void expect_path(const FileResult<fs::path>& got, const std::optional<fs::path>& expected,
                 int error) {
  if (expected) {
    ASSERT_TRUE(got) << got.error().text();
    EXPECT_EQ(*got, *expected);
  } else {
    // An unexpected success fails here too: its error() is "no error", which is not equal to the
    // error expected.
    EXPECT_EQ(got.error(), FileError(error));
  }
}

TEST_F(FileToolkit, PathsAreResolvedThroughTheirLinksAsFarAsTheyExist) {
  fs::create_directories(dir_ / "real" / "inner");
  put(dir_ / "real" / "inner" / "file", "x");
  fs::create_directory_symlink(dir_ / "real", dir_ / "link");
  // The text of the link counts from the folder that holds it, so "inner/file" means
  // real/inner/file and not something below `dir_`.
  fs::create_symlink("inner/file", dir_ / "real" / "relative-link");
  // The temporary folder itself may lie behind a link: the answers are compared with its own
  // resolved form.
  const fs::path real = fs::canonical(dir_) / "real";
  // The strict form needs the whole path to exist. The weak form resolves the part that exists and
  // then tidies the rest by its text: "link/inner/new/../new2" becomes real/inner followed by
  // "new2", although "new" was never there.
  const struct {
    const char* name;
    fs::path path;
    std::optional<fs::path> canonical;  // none: ENOENT
    fs::path weakly;
  } cases[] = {
      {"plain", dir_ / "real" / "inner" / "file", real / "inner" / "file", real / "inner" / "file"},
      {"through a folder link", dir_ / "link" / "inner" / "file", real / "inner" / "file",
       real / "inner" / "file"},
      {"a relative link", dir_ / "link" / "relative-link", real / "inner" / "file",
       real / "inner" / "file"},
      {"dots", dir_ / "link" / "inner" / ".." / "inner" / "." / "file", real / "inner" / "file",
       real / "inner" / "file"},
      {"a missing end", dir_ / "link" / "inner" / "new" / ".." / "new2", std::nullopt,
       real / "inner" / "new2"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    expect_path(canonical_path(c.path), c.canonical, ENOENT);
    expect_path(weakly_canonical_path(c.path), c.weakly, 0);
  }
  // A path that continues below a file is reported as such and not as a missing end.
  EXPECT_EQ(canonical_path(dir_ / "real" / "inner" / "file" / "below").error(), FileError(ENOTDIR));
}

TEST_F(FileToolkit, APathIsMadeAbsoluteFromTheCurrentFolderWithNothingResolved) {
  const auto here = current_folder();
  ASSERT_TRUE(here) << here.error().text();
  EXPECT_EQ(*here, fs::current_path());
  // The dots stay in the answer: "a/../b" becomes the current folder followed by "a/../b".
  // Removing them by text alone could change the meaning, because ".." after a link leads to the
  // parent of what it points at. An empty path names nothing and is refused with EINVAL.
  const struct {
    const char* name;
    fs::path path;
    std::optional<fs::path> absolute;  // none: EINVAL
  } cases[] = {
      {"absolute", dir_ / "link" / ".." / "x", dir_ / "link" / ".." / "x"},
      {"relative", fs::path("a") / ".." / "b", *here / "a" / ".." / "b"},
      {"empty", fs::path(), std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    expect_path(absolute_path(c.path), c.absolute, EINVAL);
  }
}

TEST_F(FileToolkit, OneFolderIsMadeOnlyWhereNothingStands) {
  put(dir_ / "file", "x");
  fs::create_directory(dir_ / "folder");
  fs::create_symlink(dir_ / "nowhere", dir_ / "dangling");
  // Unlike create_folders(), this makes one folder and reports an existing one as EEXIST, so a
  // caller can tell whether it was the one to create it. Missing parents are not made.
  const struct {
    const char* name;
    int error;
  } cases[] = {
      {"new", 0},
      {"file", EEXIST},
      {"folder", EEXIST},
      {"dangling", EEXIST},
      {"missing/new", ENOENT},  // the parent must exist
      {"file/new", ENOTDIR},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(create_folder(dir_ / c.name), FileError(c.error));
  }
  EXPECT_TRUE(is_folder(dir_ / "new"));
  EXPECT_EQ(file_kind(dir_ / "dangling", Follow::no_links), FileKind::link);
  // Creating through the dangling link would have made this folder. The link only counted as a
  // taken name.
  EXPECT_FALSE(path_exists(dir_ / "nowhere"));
}

TEST_F(FileToolkit, ALinkIsMadeAsItIsWrittenAndNeverOverAnything) {
  put(dir_ / "file", "x");
  ASSERT_FALSE(create_link(dir_ / "relative", "file"));
  ASSERT_FALSE(create_link(dir_ / "dangling", dir_ / "nowhere"));
  // The text is stored exactly as given, relative or absolute, and nothing checks that it leads
  // anywhere: the other link was made to a path that does not exist.
  EXPECT_EQ(fs::read_symlink(dir_ / "relative"), fs::path("file"));
  EXPECT_EQ(slurp(dir_ / "relative"), "x");
  EXPECT_EQ(fs::read_symlink(dir_ / "dangling"), dir_ / "nowhere");
  EXPECT_EQ(create_link(dir_ / "file", "elsewhere"), FileError(EEXIST));
  // The name is taken by a link that leads nowhere, and that is enough to refuse. The last check
  // of the test shows that its text has not changed.
  EXPECT_EQ(create_link(dir_ / "dangling", "file"), FileError(EEXIST));
  EXPECT_EQ(create_link(dir_ / "missing" / "link", "file"), FileError(ENOENT));
  EXPECT_EQ(slurp(dir_ / "file"), "x");
  EXPECT_EQ(fs::read_symlink(dir_ / "dangling"), dir_ / "nowhere");
}

TEST_F(FileToolkit, AModeIsChangedOnWhatALinkLeadsTo) {
  put(dir_ / "file", "x");
  set_mode(dir_ / "file", 0600);
  fs::create_symlink(dir_ / "file", dir_ / "link");
  ASSERT_FALSE(change_mode(dir_ / "file", 0755));
  EXPECT_EQ(mode_of(dir_ / "file"), 0755u);
  ASSERT_FALSE(change_mode(dir_ / "link", 0640));
  // The new mode is found on the file and not on the link, for which the call was made; the link
  // itself stays a link.
  EXPECT_EQ(mode_of(dir_ / "file"), 0640u);
  EXPECT_EQ(file_kind(dir_ / "link", Follow::no_links), FileKind::link);
  EXPECT_EQ(change_mode(dir_ / "missing", 0644), FileError(ENOENT));
}

TEST_F(FileToolkit, EntriesOrEmptyFoldersAreRemovedAndAnythingElseStays) {
  // `gone` says whether the name is free afterwards, which is not the same as success: in the last
  // row the call fails with ENOENT and the name is free all the same.
  const struct {
    const char* name;
    std::function<void(const fs::path&)> make;
    int error;
    bool gone;
  } cases[] = {
      {"a file", [](const fs::path& p) { put(p, "x"); }, 0, true},
      {"a link, not what it leads to",
       [this](const fs::path& p) { fs::create_symlink(dir_ / "kept", p); }, 0, true},
      {"a link to a folder", [this](const fs::path& p) { fs::create_directory_symlink(dir_, p); },
       0, true},
      {"an empty folder", [](const fs::path& p) { fs::create_directory(p); }, 0, true},
      {"a folder that holds a file",
       [](const fs::path& p) {
         fs::create_directory(p);
         put(p / "inside", "x");
       },
       ENOTEMPTY, false},
      {"nothing", [](const fs::path&) {}, ENOENT, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    put(dir_ / "kept", "kept");
    const fs::path path = dir_ / "entry";
    // Clears what a failed removal left, such as the folder with a file in it. It removes a link
    // itself and does not go through it, so the row whose link leads to `dir_` cannot empty the
    // test's own folder.
    fs::remove_all(path);
    c.make(path);
    EXPECT_EQ(remove_entry_or_empty_folder(path), FileError(c.error));
    EXPECT_EQ(file_kind(path, Follow::no_links) == FileKind::absent, c.gone);
    // Guards against a removal that follows links: "kept" is what one link leads to, and it lies
    // in the folder that another leads to.
    EXPECT_EQ(slurp(dir_ / "kept"), "kept");
  }
}

TEST_F(FileToolkit, TwoEntriesAreExchangedInOneStepOnlyWhenBothStand) {
  put(dir_ / "a", "first");
  fs::create_directory(dir_ / "b");
  put(dir_ / "b" / "inside", "second");
  // A file and a folder with contents are swapped, which a rename could not do, as it cannot put
  // either in the place of the other. Afterwards "a" is the folder and "b" the file.
  ASSERT_FALSE(exchange_entries(dir_ / "a", dir_ / "b"));
  EXPECT_EQ(slurp(dir_ / "a" / "inside"), "second");
  EXPECT_EQ(slurp(dir_ / "b"), "first");
  EXPECT_EQ(exchange_entries(dir_ / "b", dir_ / "missing"), FileError(ENOENT));
  // Asked both ways round, since an exchange with a missing side must not turn into a plain rename
  // in either direction.
  EXPECT_EQ(exchange_entries(dir_ / "missing", dir_ / "b"), FileError(ENOENT));
  EXPECT_EQ(slurp(dir_ / "b"), "first");
  EXPECT_EQ(names(), (std::vector<std::string>{"a", "b"}));
}

TEST_F(FileToolkit, ARenameThatFailsAtItsFaultLeavesBothNamesAsTheyWere) {
  put(dir_ / "new", "new");
  put(dir_ / "old", "old");
  const FileFaults faults = fail_at(FileStep::rename, 1, EIO);
  EXPECT_EQ(rename_replacing(dir_ / "new", dir_ / "old", &faults), FileError(EIO));
  EXPECT_EQ(slurp(dir_ / "new"), "new");
  EXPECT_EQ(slurp(dir_ / "old"), "old");
  // The hook fails its first call only: the next rename goes through.
  EXPECT_FALSE(rename_replacing(dir_ / "new", dir_ / "old", &faults));
  EXPECT_EQ(slurp(dir_ / "old"), "new");
  EXPECT_EQ(names(), std::vector<std::string>{"old"});
}

TEST_F(FileToolkit, AFolderIsListedAsStoredWithTheSameEntriesAsByName) {
  // Created out of alphabetical order, to make it less likely that the stored order and the order
  // by name agree by chance.
  for (const char* name : {"m", "c", "x", "a", "q", "b"}) put(dir_ / name, "x");
  fs::create_directory(dir_ / "f");
  auto stored = list_folder(dir_, ListOrder::as_stored);
  ASSERT_TRUE(stored) << stored.error().text();
  std::vector<std::string> listed, expected;
  for (const auto& entry : *stored) listed.push_back(entry.name);
  // In the order the file system hands them out, as its own listing gives them.
  for (const auto& entry : fs::directory_iterator(dir_))
    expected.push_back(entry.path().filename().string());
  // Holds because nothing in the folder changes between the two listings, so both receive the
  // entries from the file system in the same order.
  EXPECT_EQ(listed, expected);
  auto by_name = list_folder(dir_);
  ASSERT_TRUE(by_name);
  // Sorts the listing in place, which is possible only now that its original order has been copied
  // out and compared. After it both listings must agree in name and in kind.
  std::sort(stored->begin(), stored->end(),
            [](const FolderEntry& a, const FolderEntry& b) { return a.name < b.name; });
  // Asserted first, because the loop below indexes both lists by the length of one.
  ASSERT_EQ(stored->size(), by_name->size());
  for (std::size_t i = 0; i < stored->size(); ++i) {
    EXPECT_EQ((*stored)[i].name, (*by_name)[i].name);
    EXPECT_EQ((*stored)[i].kind, (*by_name)[i].kind);
  }
  EXPECT_EQ(list_folder(dir_ / "a", ListOrder::as_stored).error(), FileError(ENOTDIR));
}

TEST_F(FileToolkit, AnEntryOpenedWithoutWaitingIsJudgedByWhatWasOpened) {
  put(dir_ / "file", "bytes");
  fs::create_directory(dir_ / "folder");
  ASSERT_EQ(::mkfifo((dir_ / "fifo").c_str(), 0600), 0);  // no writer: an open that waits hangs
  fs::create_symlink(dir_ / "file", dir_ / "link");
  // The kind is taken from the opened file, so what is judged is what was opened, even if the name
  // should lead elsewhere a moment later. A link that is not followed cannot be opened and gives
  // ELOOP, while the FIFO opens at once and counts as `other`.
  const struct {
    const char* name;
    Follow follow;
    int error;
    FileKind kind;
  } cases[] = {
      {"file", Follow::no_links, 0, FileKind::regular},
      {"folder", Follow::no_links, 0, FileKind::folder},
      {"fifo", Follow::no_links, 0, FileKind::other},
      {"link", Follow::links, 0, FileKind::regular},
      {"link", Follow::no_links, ELOOP, FileKind::absent},
      {"missing", Follow::links, ENOENT, FileKind::absent},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.name) + (c.follow == Follow::links ? " followed" : ""));
    auto file = open_without_waiting(dir_ / c.name, c.follow);
    EXPECT_EQ(file.error(), FileError(c.error));
    // Ends the rows that expect a failure. For the others the facts and the reads below go through
    // the open file and not through the path again.
    if (!file) continue;
    EXPECT_EQ(file->facts()->kind, c.kind);
    if (c.kind == FileKind::other) {
      // Nothing to read, and the read does not wait for a writer either.
      char byte = 0;
      const auto n = file->read(&byte, 1);
      // Either answer will do, an error or an end of file with 0 bytes. What is tested is that the
      // read returns at all.
      EXPECT_TRUE(!n || *n == 0);
    }
    if (c.kind == FileKind::regular) {
      std::string bytes;
      EXPECT_FALSE(read_to_end(*file, bytes));
      EXPECT_EQ(bytes, "bytes");
    }
  }
}

TEST_F(FileToolkit, TheFileSystemOfAnOpenFileIsFlushed) {
  auto file = open_for_writing(dir_ / "file", {});
  ASSERT_TRUE(file);
  ASSERT_FALSE(file->write_all("bytes"));
  EXPECT_FALSE(file->sync_file_system());
  // A File that was never opened has no descriptor, so the flush reports EBADF instead of passing
  // for a success.
  EXPECT_EQ(File().sync_file_system(), FileError(EBADF));
}

}  // namespace
}  // namespace ubo::base
