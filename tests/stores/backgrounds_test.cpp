/*
 * Checks how a picked picture is copied into the background folder and then located, read and
 * deleted by its stored name. Sources lie outside the data folder, and the copy's reply supplies
 * the name that the other commands take. Some tests call the copy function directly with a fixed
 * second to make names predictable, while others go through the command table and the real clock.
 * Refusals are checked along with their side effects: which files remain, and whether the folder
 * was created at all.
 */
#include "stores/backgrounds.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <regex>

#include "base/fs.h"
#include "base/time.h"
#include "commands/appearance_rows.h"
#include "stores/store_fixture.h"

namespace ubo::stores {
namespace {

namespace fs = std::filesystem;

// Encodes the text as a JSON string with its quotes, which keeps backslashes and NUL characters in
// test names intact inside the arguments.
std::string quoted(const std::string& text) { return json::to_compact(json::Value(text)); }

// The failure's text, or a marker that no expected text equals.
template <class T>
std::string error_of(const Result<T>& r) {
  return r.ok() ? std::string("<no error>") : r.error();
}

// Reads in binary so that no byte is altered. A file that cannot be opened gives an empty string,
// which differs from the picture bytes expected.
std::string slurp(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Picture bytes are copied unchanged, NUL and non-UTF-8 bytes included.
const std::string picture_bytes("\x89PNG\r\n\x1a\n\0\xff\xfe", 11);

// Combines the store fixture with the command rows and keeps the picked pictures apart from the
// stored ones.
class Backgrounds : public testing::StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    commands::add_appearance_rows(table_);
  }
  std::string run(const std::string& name, const std::string& args) {
    return call(table_, name, args);
  }
  // Serves the three commands that take one stored name and no other argument.
  std::string with_name(const std::string& command, const std::string& name) {
    return run(command, R"({"filename":)" + quoted(name) + "}");
  }
  // Computes the path without creating anything, so tests can ask whether a command made the
  // folder.
  fs::path bg_dir() const { return data_dir() / "appearance_bg"; }
  // A picture the user picked, outside the app data directory.
  fs::path source(const std::string& relative, const std::string& bytes = picture_bytes) const {
    // The relative name may contain folders, as "pics.png/noext" does, so the parents are created
    // first.
    fs::path path = root_ / "picked" / relative;
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << bytes;
    return path;
  }
  // The names present in the folder. The comparisons with an empty list also cover the case where
  // the folder was never created.
  std::vector<std::string> stored() const { return names_in(bg_dir()); }

  commands::CommandTable table_;
};

TEST_F(Backgrounds, CopyIsNamedBySecondAndLowerCasedExtension) {
  struct Case {
    std::string source;
    std::string result;  // the new name, or the error text
  };
  // The extension is what follows the last dot of the final path part. "a.tar.gz" therefore gives
  // gz, and the folder "pics.png" lends nothing to "noext". "x." has an extension that is empty,
  // so it is unsupported rather than missing. The full-width letters are lower-cased too, but
  // still don't equal "png".
  const std::vector<Case> cases = {
      {"x.PNG", "bg_1700000000.png"},
      {"photo.jpeg", "bg_1700000000.jpeg"},
      {"shot.WebP", "bg_1700000000.webp"},
      {"old.Bmp", "bg_1700000000.bmp"},
      // A name without an extension is no picture's name.
      {"noext", "copy background image: not an image"},
      {".hidden", "copy background image: not an image"},
      {"pics.png/noext", "copy background image: not an image"},
      {"..twice.Jpg", "bg_1700000000.jpg"},
      {"a.tar.gz", "unsupported image format: gz"},
      {"x.gif", "unsupported image format: gif"},
      {"x.", "unsupported image format: "},
      {"x.ＰＮＧ", "unsupported image format: ｐｎｇ"},
      {"Image.SVG", "unsupported image format: svg"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.source);
    // Clears the previous case's copy, so that stored() lists this one alone.
    fs::remove_all(bg_dir());
    fs::path src = source(c.source);
    // Passing the second in, rather than reading the clock, fixes the number in the expected name.
    auto got = appearance_set_background(app(), src.string(), 1700000000);
    if (c.result.starts_with("bg_")) {
      ASSERT_TRUE(got.ok()) << got.error();
      EXPECT_EQ(*got, c.result);
      EXPECT_EQ(stored(), std::vector<std::string>{c.result});
      EXPECT_EQ(slurp(bg_dir() / c.result), picture_bytes);
    } else {
      EXPECT_EQ(error_of(got), c.result);
      // The name is judged before the folder is created, so a refused source leaves no trace.
      EXPECT_FALSE(fs::exists(bg_dir()));
    }
    // The pick is copied, not moved, and stays in place after success and refusal alike.
    EXPECT_EQ(slurp(src), picture_bytes);
  }
}

// What the copy refuses to read: anything that is not a regular file (a device, a pipe, a
// folder; a pipe never holds the read), a file past 50 MiB, and a file without a picture's
// extension.
TEST_F(Backgrounds, SourceMustBeARegularPictureFileOfAtMost50MiB) {
  // 50 * 1024 * 1024 bytes. The limit itself is still accepted, and one byte more is refused.
  constexpr std::uintmax_t limit = 52428800;
  // Growing an empty file by resizing gives it the wanted length without writing all those bytes
  // from the test.
  auto sparse = [&](const std::string& name, std::uintmax_t size) {
    fs::path path = source(name, "");
    fs::resize_file(path, size);
    return path;
  };
  // Gives a target a new name with a picture's extension, so that the file type, not the name, has
  // to decide the case.
  auto link = [&](const std::string& name, const fs::path& target) {
    fs::path path = root_ / "picked" / name;
    fs::create_directories(path.parent_path());
    fs::create_symlink(target, path);
    return path;
  };
  fs::path pipe = root_ / "picked" / "pipe.png";
  fs::create_directories(pipe.parent_path());
  ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
  fs::create_directories(root_ / "picked" / "a folder.png");
  struct Case {
    fs::path source;
    std::string error;  // empty: copied
  };
  // The extension is checked first: "/dev/zero" under its own name is "not an image", while the
  // link "zero.jpg" to it gets as far as the file type check. Links themselves are allowed, as
  // "linked.webp" leads to a regular file and is copied.
  const std::vector<Case> cases = {
      {link("null.png", "/dev/null"), "copy background image: not a regular file"},
      {link("zero.jpg", "/dev/zero"), "copy background image: not a regular file"},
      {pipe, "copy background image: not a regular file"},
      {root_ / "picked" / "a folder.png", "copy background image: Is a directory (os error 21)"},
      {sparse("huge.png", limit + 1), "copy background image: larger than 52428800 bytes"},
      {sparse("edge.png", limit), ""},
      {link("linked.webp", source("real.webp")), ""},
      {"/dev/zero", "copy background image: not an image"},
      {"/proc/self/environ", "copy background image: not an image"},
      {source("id_rsa", "-----BEGIN KEY-----"), "copy background image: not an image"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.source.string());
    fs::remove_all(bg_dir());
    std::string reply =
        run("appearance_set_background", R"({"sourcePath":)" + quoted(c.source.string()) + "}");
    if (c.error.empty()) {
      // The command takes its second from the clock, so just the start of the name can be
      // compared.
      ASSERT_TRUE(reply.starts_with("ok:\"bg_")) << reply;
      auto names = stored();
      ASSERT_EQ(names.size(), 1u);
      // file_size follows links, so for "linked.webp" this compares the copy with the real
      // picture.
      EXPECT_EQ(fs::file_size(bg_dir() / names[0]), fs::file_size(c.source));
    } else {
      EXPECT_EQ(reply, "error:" + c.error);
      EXPECT_EQ(stored(), std::vector<std::string>{});
    }
  }
}

// The copy's read runs on a blocking worker, never on the thread that takes the calls.
TEST_F(Backgrounds, CopyIsATaskOffTheCallingThread) {
  // Looks at the execution mode declared in the row; nothing is run here.
  const auto* row = table_.find("appearance_set_background");
  ASSERT_NE(row, nullptr);
  EXPECT_EQ(row->exec, commands::Exec::task);
  for (const char* name :
       {"appearance_bg_path", "appearance_bg_bytes", "appearance_clear_background"})
    EXPECT_EQ(table_.find(name)->exec, commands::Exec::sync) << name;
}

// The bytes are read from the folder only: a link in it that leads out is not an image of
// the folder, as the asset protocol refuses it too; a link to another image in it is.
TEST_F(Backgrounds, BytesNeverFollowALinkOutOfTheFolder) {
  fs::create_directories(bg_dir());
  std::ofstream(bg_dir() / "bg_1.png", std::ios::binary) << picture_bytes;
  // A file of the data folder but not of the picture folder, so being inside the data folder must
  // not be enough.
  write("api.json", R"({"apiKey":"sk-secret"})");
  fs::path outside = source("secret.png", "private");
  fs::create_symlink(outside, bg_dir() / "out.png");
  fs::create_symlink(file("api.json"), bg_dir() / "store.png");
  // The target's text begins with the picture folder and leaves it through "..". Comparing the
  // unresolved text with the folder would wrongly accept it.
  fs::create_symlink(bg_dir() / ".." / "api.json", bg_dir() / "up.png");
  fs::create_symlink("/dev/zero", bg_dir() / "zero.png");
  // A relative target is resolved from the folder that holds the link, so this one stays inside.
  fs::create_symlink("bg_1.png", bg_dir() / "same.png");
  struct Case {
    std::string name, bytes;
  };
  // A link that leads out gets the same answer as a name that doesn't exist.
  const std::vector<Case> cases = {
      {"bg_1.png", "bytes:" + picture_bytes},
      {"same.png", "bytes:" + picture_bytes},
      {"out.png", "error:background image not found"},
      {"store.png", "error:background image not found"},
      {"up.png", "error:background image not found"},
      {"zero.png", "error:background image not found"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(with_name("appearance_bg_bytes", c.name), c.bytes);
  }
  EXPECT_EQ(slurp(outside), "private");
}

TEST_F(Backgrounds, PicksWithinOneSecondKeepEveryCopy) {
  // The counter belongs to the full name, extension included. At second 100 the three png picks
  // become bg_100.png, bg_100_1.png and bg_100_2.png, while the jpg pick finds bg_100.jpg free.
  // Second 101 starts without a suffix.
  const std::vector<std::pair<std::string, std::int64_t>> picks = {
      {"a.png", 100}, {"b.png", 100}, {"c.PNG", 100}, {"d.jpg", 100}, {"e.png", 101}};
  const std::vector<std::string> names = {"bg_100.png", "bg_100_1.png", "bg_100_2.png",
                                          "bg_100.jpg", "bg_101.png"};
  for (std::size_t i = 0; i < picks.size(); ++i) {
    // Each source holds its own name as content, so a copy that replaced another would show the
    // wrong text below.
    auto got = appearance_set_background(app(), source(picks[i].first, picks[i].first).string(),
                                         picks[i].second);
    ASSERT_TRUE(got.ok()) << got.error();
    EXPECT_EQ(*got, names[i]);
  }
  // The expected names are in pick order, so a sorted copy is compared with the listing.
  auto sorted = names;
  std::sort(sorted.begin(), sorted.end());
  EXPECT_EQ(stored(), sorted);
  for (std::size_t i = 0; i < picks.size(); ++i)
    EXPECT_EQ(slurp(bg_dir() / names[i]), picks[i].first) << names[i];
}

TEST_F(Backgrounds, PickedImageIsFoundReadAndClearedByItsName) {
  // The clock is read on both sides of the call, because the second may change while the copy
  // runs.
  std::int64_t before = base::now_seconds();
  std::string reply = run("appearance_set_background",
                          R"({"sourcePath":)" + quoted(source("Cover.PNG").string()) + "}");
  std::int64_t after = base::now_seconds();
  std::smatch m;
  // The match refers to the characters of the reply, so the reply must outlive it. The outer group
  // is the whole name and the inner one its second.
  ASSERT_TRUE(std::regex_match(reply, m, std::regex(R"re(ok:"(bg_(\d+)\.png)")re"))) << reply;
  const std::string name = m[1];
  std::int64_t second = std::stoll(m[2]);
  EXPECT_LE(before, second);
  EXPECT_LE(second, after);

  EXPECT_EQ(with_name("appearance_bg_path", name), "ok:" + quoted((bg_dir() / name).string()));
  EXPECT_EQ(with_name("appearance_bg_bytes", name), "bytes:" + picture_bytes);
  EXPECT_EQ(with_name("appearance_clear_background", name), "ok:null");
  EXPECT_EQ(stored(), std::vector<std::string>{});
  EXPECT_EQ(with_name("appearance_bg_path", name), "error:background image not found");
  EXPECT_EQ(with_name("appearance_bg_bytes", name), "error:background image not found");
  // Clearing a name that is already gone succeeds, so the command can be repeated.
  EXPECT_EQ(with_name("appearance_clear_background", name), "ok:null");

  // An empty picture is a valid read with no bytes after the prefix, not a missing file.
  std::ofstream(bg_dir() / "empty.jpg") << "";
  EXPECT_EQ(with_name("appearance_bg_bytes", "empty.jpg"), "bytes:");

  // What is no regular file is refused without being read: a FIFO would wait for a writer.
  ASSERT_EQ(::mkfifo((bg_dir() / "pipe.png").c_str(), 0600), 0);
  EXPECT_EQ(with_name("appearance_bg_bytes", "pipe.png"),
            "error:read background image: Invalid argument (os error 22)");
  fs::create_directory(bg_dir() / "folder.png");
  EXPECT_EQ(with_name("appearance_bg_bytes", "folder.png"),
            "error:read background image: Is a directory (os error 21)");
}

TEST_F(Backgrounds, NamesAreCheckedBeforeTheFolderIsReached) {
  // Lies one level above the picture folder, exactly where "../victim.png" would lead.
  write("victim.png", "keep");
  struct Case {
    std::string name;
    std::string path, bytes, clear;
  };
  const std::string invalid = "error:invalid filename";
  // Separators, colons, NUL and two dots in a row are refused wherever they stand, even in
  // "a..b.png", which would name a plain file. An empty name counts as no picture chosen: the two
  // reading commands report it, and clearing has nothing to do. The NUL case passes its length, 10
  // + 1 + 4 = 15, because otherwise the string would end at the NUL.
  const std::vector<Case> cases = {
      {"", "error:no filename", "error:no filename", "ok:null"},
      {"a/b", invalid, invalid, invalid},
      {"a\\b", invalid, invalid, invalid},
      {"..x", invalid, invalid, invalid},
      {"a..b.png", invalid, invalid, invalid},
      {"a:b", invalid, invalid, invalid},
      {"../victim.png", invalid, invalid, invalid},
      {"..", invalid, invalid, invalid},
      {".", invalid, invalid, invalid},
      {std::string("victim.png\0.jpg", 15), invalid, invalid, invalid},
      {"/etc/hostname", invalid, invalid, invalid},
      {"C:\\x.png", invalid, invalid, invalid},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(with_name("appearance_bg_path", c.name), c.path);
    EXPECT_EQ(with_name("appearance_bg_bytes", c.name), c.bytes);
    EXPECT_EQ(with_name("appearance_clear_background", c.name), c.clear);
    // A refused or empty name must not even create the folder.
    EXPECT_FALSE(fs::exists(bg_dir()));
  }
  EXPECT_EQ(read("victim.png"), "keep");

  // A name that passes reaches the folder, which each command creates.
  for (const auto* command : {"appearance_bg_path", "appearance_bg_bytes"}) {
    // Removing the folder before each command proves that this command creates it, not the one
    // before.
    fs::remove_all(bg_dir());
    EXPECT_EQ(with_name(command, "victim.png"), "error:background image not found");
    EXPECT_TRUE(fs::is_directory(bg_dir()));
  }
  fs::remove_all(bg_dir());
  EXPECT_EQ(with_name("appearance_clear_background", "victim.png"), "ok:null");
  EXPECT_TRUE(fs::is_directory(bg_dir()));
  // The same name exists one level up, and clearing it in the picture folder must not touch that
  // file.
  EXPECT_EQ(read("victim.png"), "keep");
}

TEST_F(Backgrounds, FileFailuresCarryTheSystemText) {
  EXPECT_EQ(run("appearance_set_background",
                R"({"sourcePath":)" + quoted((root_ / "nothing.png").string()) + "}"),
            "error:source file does not exist");
  // A missing source is noticed before the folder is created.
  EXPECT_FALSE(fs::exists(bg_dir()));
  fs::create_directories(root_ / "a folder.png");
  EXPECT_EQ(run("appearance_set_background",
                R"({"sourcePath":)" + quoted((root_ / "a folder.png").string()) + "}"),
            "error:copy background image: Is a directory (os error 21)");

  const fs::path src = source("x.png");
  for (auto step : {base::FileStep::create, base::FileStep::write, base::FileStep::sync,
                    base::FileStep::rename}) {
    SCOPED_TRACE(static_cast<int>(step));
    // Makes one step of writing the copy fail with EIO, which is the error 5 in the expected text.
    app().set_file_faults(
        base::FileFaults{[step](base::FileStep s) { return s == step ? EIO : 0; }});
    auto got = appearance_set_background(app(), src.string(), 5);
    EXPECT_EQ(error_of(got), "copy background image: Input/output error (os error 5)");
    // Neither a partial copy nor a temporary may remain.
    EXPECT_EQ(stored(), std::vector<std::string>{});
  }
  // Lets later file operations run normally again.
  app().set_file_faults({});

  // The folder is given content so that a recursive removal would be noticed: clearing must fail
  // and leave "inside" where it is.
  fs::create_directories(bg_dir() / "held.png" / "inside");
  EXPECT_EQ(with_name("appearance_bg_bytes", "held.png"),
            "error:read background image: Is a directory (os error 21)");
  EXPECT_EQ(with_name("appearance_clear_background", "held.png"),
            "error:remove background image: Is a directory (os error 21)");
  EXPECT_TRUE(fs::is_directory(bg_dir() / "held.png" / "inside"));
}

TEST_F(Backgrounds, FolderFailuresStopEveryCommand) {
  // The source is created up front and is valid, so each failure below comes from the folder.
  const std::string src_args = R"({"sourcePath":)" + quoted(source("x.png").string()) + "}";
  // Expects the same error from all four commands, since each needs the folder before it does its
  // own work.
  auto expect_all = [&](const std::string& error) {
    EXPECT_EQ(run("appearance_set_background", src_args), error);
    EXPECT_EQ(with_name("appearance_bg_path", "x.png"), error);
    EXPECT_EQ(with_name("appearance_bg_bytes", "x.png"), error);
    EXPECT_EQ(with_name("appearance_clear_background", "x.png"), error);
  };
  // A regular file with the folder's name blocks its creation while the data folder itself is
  // fine.
  write("appearance_bg", "a file where the folder must go");
  expect_all("error:cannot create bg dir: Not a directory (os error 20)");

  // No roaming folder to be found at all.
  const char* names[] = {"APPDATA", "XDG_DATA_HOME", "HOME"};
  // Values are copied into strings, because the pointers from getenv may become invalid once the
  // environment changes. An empty optional marks a variable that was not set.
  std::vector<std::optional<std::string>> saved;
  for (const char* n : names) {
    const char* v = std::getenv(n);
    saved.push_back(v ? std::optional<std::string>(v) : std::nullopt);
    ::unsetenv(n);
  }
  expect_all("error:cannot resolve app data dir: unknown path");
  // Puts back just the variables that had a value, so that one that was unset doesn't come back as
  // an empty string.
  for (std::size_t i = 0; i < saved.size(); ++i) {
    if (saved[i]) ::setenv(names[i], saved[i]->c_str(), 1);
  }
}

TEST_F(Backgrounds, PathThatIsNotValidTextIsAnsweredWithReplacementCharacters) {
  // A lone E9 byte is legal in a Linux file name but is not valid UTF-8.
  const fs::path odd = root_ / "caf\xE9";
  ::setenv("APPDATA", odd.c_str(), 1);
  // The folder is built by hand under the new APPDATA value, and the command is expected to look
  // there.
  fs::create_directories(odd / "com.ubo.launcher" / "appearance_bg");
  std::ofstream(odd / "com.ubo.launcher" / "appearance_bg" / "bg_1.jpg") << "x";
  // JSON text must be valid Unicode, so the single byte E9 is answered as the replacement
  // character, the three bytes EF BF BD. The rest of the path is unchanged.
  EXPECT_EQ(
      with_name("appearance_bg_path", "bg_1.jpg"),
      "ok:" + quoted((root_ / "caf\xEF\xBF\xBD" / "com.ubo.launcher" / "appearance_bg" / "bg_1.jpg")
                         .string()));
}

}  // namespace
}  // namespace ubo::stores
