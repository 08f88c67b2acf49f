/*
 * Checks loading and saving of a small record as JSON on a real file system. A fixture gives the
 * running test a folder of its own; the tests put bytes at one path in it, call the store, and
 * compare the result or the exact error text. Many then look at the folder again, since a failed
 * load must not alter the file and a save must leave nothing beside it. Save failures are set off
 * through a hook carried in the StoreFile.
 */
#include "base/json_store.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

namespace store_test {

struct Note {
  std::uint32_t version = 1;
  std::vector<std::string> lines;
};

// The unnamed pointer is not used; its type alone can pick this overload, so no Note has to exist.
// The record is a function static, built on the first call and shared afterwards.
const ubo::json::Record<Note>& json_record(const Note*) {
  static const auto record = ubo::json::Record<Note>("Note")
                                 .required("version", &Note::version)
                                 .defaulted("lines", &Note::lines);
  return record;
}

}  // namespace store_test

namespace ubo::base {
namespace {

namespace fs = std::filesystem;
using store_test::Note;

class JsonStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and the test's name keep test programs that run side by side out of each
    // other's folders. Process ids are reused, so a folder left by an earlier run is cleared
    // first.
    dir_ = fs::temp_directory_path() /
           ("ubo-json-store-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  StoreFile file(StoreTexts texts = failed_texts) {
    return StoreFile{dir_ / "notes.json", "notes.json", texts, nullptr};
  }
  static std::string slurp(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  static void put(const fs::path& p, std::string_view text) {
    // The stream is a temporary, so it is flushed and closed at the end of this statement, before
    // a test reads the path.
    std::ofstream(p, std::ios::binary) << text;
  }
  std::vector<std::string> entries() const {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir_)) names.push_back(e.path().filename());
    // Directory iteration has no specified order, so the names are sorted before they are
    // compared.
    std::sort(names.begin(), names.end());
    return names;
  }

  fs::path dir_;
};

TEST_F(JsonStoreTest, MissingFileReadsAsDefaultAndCreatesNothing) {
  Note fallback;
  // 7 differs from the 1 of a fresh Note, so the result can only have come from the fallback.
  fallback.version = 7;
  auto loaded = load_json_store(file(), fallback);
  ASSERT_TRUE(loaded) << loaded.error();
  EXPECT_EQ(loaded->version, 7u);
  EXPECT_TRUE(entries().empty());
}

TEST_F(JsonStoreTest, ReadFailuresAreErrorsNotDefaults) {
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> make;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"folder at the path", [](const fs::path& p) { fs::create_directory(p); },
       "read notes.json failed: Is a directory (os error 21)"},
      {"not UTF-8", [](const fs::path& p) { put(p, "{\"version\": 1, \"lines\": [\"\xff\"]}"); },
       "read notes.json failed: stream did not contain valid UTF-8"},
      {"corrupt", [](const fs::path& p) { put(p, "{\"version\": 1,\n  \"lines\": [\"a\",]}"); },
       "parse notes.json failed: trailing comma at line 2 column 17"},
      {"empty", [](const fs::path& p) { put(p, ""); },
       "parse notes.json failed: EOF while parsing a value at line 1 column 0"},
      {"missing field", [](const fs::path& p) { put(p, "{}"); },
       "parse notes.json failed: missing field `version` at line 1 column 2"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The first case leaves a folder at this path, and a stream cannot open a folder for writing,
    // so the path is cleared before the next case.
    fs::remove_all(dir_ / "notes.json");
    c.make(dir_ / "notes.json");
    auto loaded = load_json_store(file(), Note{});
    ASSERT_FALSE(loaded);
    EXPECT_EQ(loaded.error(), c.error);
  }
}

TEST_F(JsonStoreTest, TextThatIsNotUtf8AnywhereIsRefusedAsARead) {
  // Wherever the ill-formed bytes stand, even after a syntax fault or outside every string,
  // the store refuses the text as one that cannot be read; the reader by itself answers
  // where it meets them, or meets another fault first.
  struct Case {
    const char* name;
    std::string text;
    std::string read_alone;  // what the record reader answers for the same text
  };
  // In the first case `{"version": 1, ` takes columns 1 to 15, `"lines": [` 16 to 25, the opening
  // quote 26 and the `a` 27, so the ill-formed byte is met at 28.
  const std::vector<Case> cases = {
      {"inside a string", "{\"version\": 1, \"lines\": [\"a\xFF\"]}",
       "invalid unicode code point at line 1 column 28"},
      {"in a key", "{\"version\": 1, \"li\xFFnes\": []}",
       "invalid unicode code point at line 1 column 19"},
      {"in a skipped member", "{\"other\": \"\xC3\", \"version\": 1}",
       "invalid unicode code point at line 1 column 12"},
      {"in white space", "{\"version\": 1,\n\xFF\"lines\": []}",
       "key must be a string at line 2 column 1"},
      {"in a number", "{\"version\": 1\x80}", "expected `,` or `}` at line 1 column 14"},
      {"after the value", "{\"version\": 1}\n\xFF", "trailing characters at line 2 column 1"},
      {"after a syntax fault", "{\"version\": 1,, \"lines\": [\"\xFF\"]}",
       "key must be a string at line 1 column 15"},
      {"sequence cut short at the end, in a string", "{\"version\": 1, \"lines\": [\"\xE4\xB8",
       "invalid unicode code point at line 1 column 27"},
      {"sequence cut short at the end, outside strings", "{\"version\": 1}\xF0\x9F\x98",
       "trailing characters at line 1 column 15"},
      {"overlong form", "{\"version\": 1, \"lines\": [\"\xC0\xAF\"]}",
       "invalid unicode code point at line 1 column 27"},
      {"surrogate", "{\"version\": 1, \"lines\": [\"\xED\xA0\x80\"]}",
       "invalid unicode code point at line 1 column 27"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    put(dir_ / "notes.json", c.text);
    auto loaded = load_json_store(file(), Note{});
    ASSERT_FALSE(loaded);
    EXPECT_EQ(loaded.error(), "read notes.json failed: stream did not contain valid UTF-8");
    auto alone = json::decode_text<Note>(c.text);
    ASSERT_FALSE(alone);
    EXPECT_EQ(alone.error(), c.read_alone);
  }
}

TEST_F(JsonStoreTest, FailedLoadLeavesTheFileAsItWas) {
  const std::string corrupt = "{\"version\": \"one\"}";
  put(dir_ / "notes.json", corrupt);
  ASSERT_FALSE(load_json_store(file(), Note{}));
  EXPECT_EQ(slurp(dir_ / "notes.json"), corrupt);
}

TEST_F(JsonStoreTest, SaveWritesPrettyTextThatLoadsBack) {
  Note n;
  n.version = 2;
  n.lines = {"一", "two"};
  ASSERT_TRUE(save_json_store(file(), n));
  EXPECT_EQ(slurp(dir_ / "notes.json"),
            "{\n  \"version\": 2,\n  \"lines\": [\n    \"一\",\n    \"two\"\n  ]\n}");
  auto loaded = load_json_store(file(), Note{});
  ASSERT_TRUE(loaded) << loaded.error();
  EXPECT_EQ(loaded->lines, n.lines);
  EXPECT_EQ(entries(), std::vector<std::string>{"notes.json"});
}

TEST_F(JsonStoreTest, InterruptedSaveKeepsTheOldFileAndNoTemporary) {
  const std::string old_text = "{\n  \"version\": 1,\n  \"lines\": []\n}";
  put(dir_ / "notes.json", old_text);
  Note n;
  n.lines = {std::string(10000, 'x')};
  for (FileStep step : {FileStep::create, FileStep::write, FileStep::sync, FileStep::rename}) {
    SCOPED_TRACE(static_cast<int>(step));
    // The hook answers with an error number for the chosen step and 0, meaning no fault, for the
    // others. It is a local that the StoreFile only points to, so it must outlive the save below.
    FileFaults faults{[step](FileStep s) { return s == step ? ENOSPC : 0; }};
    auto f = file();
    f.faults = &faults;
    auto saved = save_json_store(f, n);
    ASSERT_FALSE(saved);
    EXPECT_EQ(saved.error(), "write notes.json failed: No space left on device (os error 28)");
    EXPECT_EQ(slurp(dir_ / "notes.json"), old_text);
    EXPECT_EQ(entries(), std::vector<std::string>{"notes.json"});
  }
  // The same note saves once no fault is set, so the failed attempts left nothing behind that
  // blocks a later save.
  ASSERT_TRUE(save_json_store(file(), n));
  EXPECT_EQ(load_json_store(file(), Note{})->lines, n.lines);
}

TEST_F(JsonStoreTest, SaveOverAFolderFailsWithTheStoresText) {
  fs::create_directory(dir_ / "notes.json");
  auto f = file(colon_texts);
  // The label is what the error text names, so the full path is put there.
  f.label = (dir_ / "notes.json").string();
  auto saved = save_json_store(f, Note{});
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error(), "write " + f.label + ": Is a directory (os error 21)");
  EXPECT_TRUE(fs::is_directory(dir_ / "notes.json"));
  EXPECT_EQ(entries(), std::vector<std::string>{"notes.json"});
}

TEST_F(JsonStoreTest, ColonTextsNameTheFullPath) {
  // An array is measured against the record's two fields: `[]` supplies none, hence length 0,
  // reported at the closing bracket in column 2.
  put(dir_ / "notes.json", "[]");
  auto f = file(colon_texts);
  f.label = (dir_ / "notes.json").string();
  auto loaded = load_json_store(f, Note{});
  ASSERT_FALSE(loaded);
  EXPECT_EQ(loaded.error(), "parse " + f.label +
                                ": invalid length 0, expected struct Note with 2 elements at "
                                "line 1 column 2");
}

}  // namespace
}  // namespace ubo::base
