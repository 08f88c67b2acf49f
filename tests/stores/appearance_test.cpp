/*
 * Drives the appearance and theme export commands through a command table and checks the reply
 * text together with the files left on disk. A typical test sends JSON arguments with run(), then
 * reads the stored file or asks for the record again, so that saving and reading are checked
 * against each other. Malformed records are written straight to the data folder, because a save
 * would refuse them. Where cases share a file, the next case clears or overwrites it. The two
 * default texts are the baseline from which expected records are derived.
 */
#include "stores/appearance.h"

#include <algorithm>
#include <cerrno>
#include <functional>

#include "base/fs.h"
#include "commands/appearance_rows.h"
#include "stores/store_fixture.h"

namespace ubo::stores {
namespace {

namespace fs = std::filesystem;

// The adjacent literals join without any whitespace, because replies are compared as whole
// strings. Member order and the ".0" on whole floats are therefore part of what is checked.
const std::string default_compact =
    R"({"version":1,"preset":"default","colors":[],"gradientAngle":180.0,)"
    R"("colorIntensity":40.0,"backgroundImage":null,"overlayOpacity":0.55,"glowColor":null,)"
    R"("surfaceOpacity":null,"cardTone":"auto","cardStyle":"plain","backgroundLuminance":null,)"
    R"("backgroundBusyness":null,"homeHover":"none"})";

// The same record as it is stored: two-space indent, an empty array kept on one line, and no
// newline after the closing brace. It is compared byte for byte, so a change of layout fails even
// if the JSON means the same.
const std::string default_file = R"({
  "version": 1,
  "preset": "default",
  "colors": [],
  "gradientAngle": 180.0,
  "colorIntensity": 40.0,
  "backgroundImage": null,
  "overlayOpacity": 0.55,
  "glowColor": null,
  "surfaceOpacity": null,
  "cardTone": "auto",
  "cardStyle": "plain",
  "backgroundLuminance": null,
  "backgroundBusyness": null,
  "homeHover": "none"
})";

// Gives a JSON string literal with its quotes, so paths and texts that contain quotes or line
// breaks can be pasted into an argument object.
std::string quoted(const std::string& text) { return json::to_compact(json::Value(text)); }

// The failure's text, or a marker that no expected text equals.
template <class T>
std::string error_of(const Result<T>& r) {
  // Returning a marker on success lets a comparison fail with a readable message instead of asking
  // a successful result for its error.
  return r.ok() ? std::string("<no error>") : r.error();
}

// Adds a command table to the store fixture, so that tests go through argument decoding and reply
// encoding as well as the store functions.
class Appearance : public testing::StoreTest {
 protected:
  // The base set-up runs first, then the rows are added to this test's own table.
  void SetUp() override {
    StoreTest::SetUp();
    commands::add_appearance_rows(table_);
  }
  // The reply is one string: "ok:" followed by compact JSON, or "error:" followed by the message.
  // Tests compare it whole or cut off the first three characters.
  std::string run(const std::string& name, const std::string& args) {
    return call(table_, name, args);
  }
  std::string path_of(const std::string& name) const { return file(name).string(); }
  // Lists whatever is in the data folder, so a comparison with it also catches stray temporaries.
  std::vector<std::string> files() const { return names_in(data_dir()); }

  commands::CommandTable table_;
};

TEST_F(Appearance, DefaultRecordIsAnsweredWithoutAFileAndWrittenWhole) {
  // Reading with no file present answers the defaults and creates the folder, but leaves the file
  // to the first save.
  EXPECT_EQ(run("appearance_get", "{}"), "ok:" + default_compact);
  EXPECT_TRUE(fs::is_directory(data_dir()));
  EXPECT_FALSE(fs::exists(file("appearance.json")));

  // Members missing from the config take their defaults, so an empty object stores the full
  // record.
  EXPECT_EQ(run("appearance_save", R"({"config":{}})"), "ok:null");
  EXPECT_EQ(read("appearance.json"), default_file);

  // A filled array is spread over lines, one element each, whereas the default empty one stays
  // "[]".
  EXPECT_EQ(run("appearance_save", R"({"config":{"colors":["#aabbcc","#ddeeff"]}})"), "ok:null");
  EXPECT_NE(
      read("appearance.json")->find("\n  \"colors\": [\n    \"#aabbcc\",\n    \"#ddeeff\"\n  ],\n"),
      std::string::npos)
      << *read("appearance.json");
}

TEST_F(Appearance, ScopesChooseTheirFiles) {
  struct Case {
    // The text starts with a comma because it is appended after another member. With the dnd case
    // the save arguments become {"config":{"preset":"ocean"},"scope":"dnd"}.
    std::string scope_member;  // JSON text of the `scope` member, "" for none
    std::string outcome;       // the file written, or the refusal
  };
  const std::vector<Case> cases = {
      {"", "appearance.json"},
      {R"(,"scope":null)", "appearance.json"},
      {R"(,"scope":"")", "appearance.json"},
      {R"(,"scope":"theater")", "appearance_theater.json"},
      {R"(,"scope":"dnd")", "appearance_dnd.json"},
      {R"(,"scope":"coc")", "appearance_coc.json"},
      {R"(,"scope":"Theater")", "error:unknown appearance scope: Theater"},
      {R"(,"scope":"theater ")", "error:unknown appearance scope: theater "},
      {R"(,"scope":"appearance")", "error:unknown appearance scope: appearance"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.scope_member);
    // Starting without a folder makes files() show just what this case wrote.
    fs::remove_all(data_dir());
    std::string saved =
        run("appearance_save", R"({"config":{"preset":"ocean"})" + c.scope_member + "}");
    // The unused member "x" gives the leading comma of scope_member something to follow. It also
    // shows that an unknown argument is ignored.
    std::string got = run("appearance_get", R"({"x":0)" + c.scope_member + "}");
    // This holds for refused scopes too: the folder is created even when the scope is unknown.
    EXPECT_TRUE(fs::is_directory(data_dir()));
    if (c.outcome.starts_with("error:")) {
      EXPECT_EQ(saved, c.outcome);
      EXPECT_EQ(got, c.outcome);
      EXPECT_EQ(files(), std::vector<std::string>{});
    } else {
      EXPECT_EQ(saved, "ok:null");
      EXPECT_NE(got.find(R"("preset":"ocean")"), std::string::npos) << got;
      // Exactly one name means that the save went to the file of its scope and that the read added
      // nothing.
      EXPECT_EQ(files(), std::vector<std::string>{c.outcome});
    }
  }
  // A scope of the wrong type fails while the arguments are decoded, so its message differs from
  // that for an unknown scope name.
  EXPECT_EQ(run("appearance_get", R"({"scope":5})"),
            "error:invalid args `scope` for command `appearance_get`: invalid type: integer `5`, "
            "expected a string");
}

TEST_F(Appearance, FilesAreReadByTheRecordRules) {
  using Edit = std::function<void(AppearanceConfig&)>;
  // Leaves the default record as it is, for texts that set nothing and for refusals, where no
  // record is compared.
  const Edit none = [](AppearanceConfig&) {};
  struct Case {
    std::string text;
    Edit expected;        // the record read, from the default one
    std::string refusal;  // or the message after "parse {path}: "
  };
  // Unknown members are skipped, even when repeated like "extra", while a repeated known member is
  // refused. Refusals end with the position reached. In {"gradientAngle":null} the value fills
  // columns 18 to 21, so column 21 is reported. In the array with fifteen elements, column 53 is
  // the comma after the fourteenth, where the record is already full.
  const std::vector<Case> cases = {
      {"{}", none, ""},
      {"[]", none, ""},
      {" \r\n\t{ }\n", none, ""},
      {R"({"preset":"ocean"})", [](auto& r) { r.preset = "ocean"; }, ""},
      {R"({"Preset":"x","extra":{"deep":[[{}]]},"extra":3})", none, ""},
      {R"({"gradientAngle":90,"colorIntensity":4.5e1})",
       [](auto& r) {
         // Float members accept integers and exponents: 90 is read as 90.0 and 4.5e1 as 45.0.
         r.gradientAngle = 90.0;
         r.colorIntensity = 45.0;
       },
       ""},
      {R"({"surfaceOpacity":null,"glowColor":null,"backgroundImage":null})", none, ""},
      {R"({"surfaceOpacity":12,"backgroundImage":"bg_1.png","backgroundBusyness":-3.5})",
       [](auto& r) {
         // Nullable members take a value or null, and numbers in them follow the same
         // integer-to-float rule.
         r.surfaceOpacity = 12.0;
         r.backgroundImage = "bg_1.png";
         r.backgroundBusyness = -3.5;
       },
       ""},
      {R"([2,"ocean"])",
       [](auto& r) {
         // An array fills the members by position, in declared order, and those past its end keep
         // their defaults.
         r.version = 2;
         r.preset = "ocean";
       },
       ""},
      {R"({"version":0})", [](auto& r) { r.version = 0; }, ""},
      {R"({"version":4294967295})", [](auto& r) { r.version = 4294967295u; }, ""},
      {R"({"colors":["red",""],"cardTone":"weird","homeHover":"spin"})",
       [](auto& r) {
         // Reading checks types, not meanings: an empty colour and unknown style words are kept as
         // they are.
         r.colors = {"red", ""};
         r.cardTone = "weird";
         r.homeHover = "spin";
       },
       ""},
      // Refusals, each with its position.
      {"", none, "EOF while parsing a value at line 1 column 0"},
      {"  \n ", none, "EOF while parsing a value at line 2 column 1"},
      {"\xEF\xBB\xBF{}", none, "expected value at line 1 column 1"},
      {"{} x", none, "trailing characters at line 1 column 4"},
      {R"({"gradientAngle":null})", none, "invalid type: null, expected f64 at line 1 column 21"},
      {R"({"overlayOpacity":null})", none, "invalid type: null, expected f64 at line 1 column 22"},
      {R"({"preset":null})", none, "invalid type: null, expected a string at line 1 column 14"},
      {R"({"colors":null})", none, "invalid type: null, expected a sequence at line 1 column 14"},
      {R"({"colors":["#fff",null]})", none,
       "invalid type: null, expected a string at line 1 column 22"},
      {R"({"colors":"#fff"})", none,
       "invalid type: string \"#fff\", expected a sequence at line 1 column 16"},
      {R"({"preset":1})", none, "invalid type: integer `1`, expected a string at line 1 column 11"},
      {R"({"version":-1})", none, "invalid value: integer `-1`, expected u32 at line 1 column 13"},
      {R"({"version":4294967296})", none,
       "invalid value: integer `4294967296`, expected u32 at line 1 column 21"},
      {R"({"version":1.0})", none,
       "invalid type: floating point `1.0`, expected u32 at line 1 column 14"},
      {R"({"version":"1"})", none, "invalid type: string \"1\", expected u32 at line 1 column 14"},
      {R"({"preset":"a","preset":"a"})", none, "duplicate field `preset` at line 1 column 23"},
      {R"([1,"d",[],1,1,null,1,null,null,"a","p",null,null,"n",0])", none,
       "trailing characters at line 1 column 53"},
      {"null", none, "invalid type: null, expected struct AppearanceConfig at line 1 column 4"},
      {R"("x")", none,
       "invalid type: string \"x\", expected struct AppearanceConfig at line 1 column 3"},
      {"5", none, "invalid type: integer `5`, expected struct AppearanceConfig at line 1 column 1"},
      {"true", none,
       "invalid type: boolean `true`, expected struct AppearanceConfig at line 1 column 4"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    write("appearance.json", c.text);
    auto got = appearance_get(app(), std::nullopt);
    if (c.refusal.empty()) {
      ASSERT_TRUE(got.ok()) << got.error();
      // The edit is applied to a fresh default record, so members a case doesn't mention must
      // still equal their defaults.
      AppearanceConfig expected;
      c.expected(expected);
      EXPECT_EQ(json::encode_compact(*got), json::encode_compact(expected));
    } else {
      EXPECT_EQ(error_of(got), "parse " + path_of("appearance.json") + ": " + c.refusal);
    }
    // Reading leaves the file untouched, whether it was accepted or refused.
    EXPECT_EQ(read("appearance.json"), c.text);
  }

  // The byte E9 followed by a quote is not valid UTF-8. That is found before parsing, so the
  // message says "read" and carries no position.
  write("appearance.json", "{\"preset\":\"caf\xE9\"}");
  EXPECT_EQ(run("appearance_get", "{}"),
            "error:read " + path_of("appearance.json") + ": stream did not contain valid UTF-8");
  // The file has to go first, because a directory cannot be created over it.
  fs::remove(file("appearance.json"));
  fs::create_directory(file("appearance.json"));
  EXPECT_EQ(run("appearance_get", "{}"),
            "error:read " + path_of("appearance.json") + ": Is a directory (os error 21)");
}

TEST_F(Appearance, FileIsWrittenBackInDeclaredOrderWithWholeNumbersAsFloats) {
  // The members are out of declared order, one is unknown and the angle is an integer. After one
  // read and one save the order is the declared one, "zzz" is gone and 90 has become 90.0.
  write("appearance_dnd.json",
        R"({"homeHover":"wave","gradientAngle":90,"zzz":[1],"preset":"ocean","version":7})");
  std::string got = run("appearance_get", R"({"scope":"dnd"})");
  ASSERT_EQ(got.substr(0, 3), "ok:");
  // The reply without its "ok:" is itself a valid config argument, which makes this a full round
  // trip.
  EXPECT_EQ(run("appearance_save", R"({"scope":"dnd","config":)" + got.substr(3) + "}"), "ok:null");
  std::string expected = default_file;
  // Replaces the first match, so the text given must pick out the intended place. Text that is not
  // found makes replace throw, which stops the test instead of passing over a stale expectation.
  auto set = [&expected](const std::string& from, const std::string& to) {
    expected.replace(expected.find(from), from.size(), to);
  };
  set("\"version\": 1", "\"version\": 7");
  set("\"default\"", "\"ocean\"");
  set("180.0", "90.0");
  set("\"homeHover\": \"none\"", "\"homeHover\": \"wave\"");
  EXPECT_EQ(read("appearance_dnd.json"), expected);
}

TEST_F(Appearance, ConfigArgumentIsReadByTheRecordRulesWithoutPosition) {
  const std::string prefix = "error:invalid args `config` for command `appearance_save`: ";
  struct Case {
    std::string args;
    std::string reply;  // the reason after the prefix, or "ok:..." with the record read back
  };
  // The reasons match those for files but have no position. A list that is too long is reported by
  // its length, 15, instead of as trailing characters.
  const std::vector<Case> cases = {
      {R"({"config":null})", "invalid type: null, expected struct AppearanceConfig"},
      {R"({"config":"x"})", "invalid type: string \"x\", expected struct AppearanceConfig"},
      {R"({"config":5})", "invalid type: integer `5`, expected struct AppearanceConfig"},
      {R"({"config":false})", "invalid type: boolean `false`, expected struct AppearanceConfig"},
      {R"({"config":[1,"d",[],1,1,null,1,null,null,"a","p",null,null,"n",0]})",
       "invalid length 15, expected fewer elements in array"},
      {R"({"config":{"overlayOpacity":null}})", "invalid type: null, expected f64"},
      {R"({"config":{"version":-1}})", "invalid value: integer `-1`, expected u32"},
      {R"({"config":{"version":1.0}})", "invalid type: floating point `1.0`, expected u32"},
      {R"({"config":{"colors":[null]}})", "invalid type: null, expected a string"},
      // Members are read in ascending key order: `colors` before `preset`.
      {R"({"config":{"preset":5,"colors":5}})", "invalid type: integer `5`, expected a sequence"},
      {R"({"config":[1,null]})", "invalid type: null, expected a string"},
      // `config` is read before `scope`, so the scope is never looked at.
      {R"({"scope":"Theater","config":"x"})",
       "invalid type: string \"x\", expected struct AppearanceConfig"},
      {R"({"scope":5,"config":{"version":"1"}})", "invalid type: string \"1\", expected u32"},
      {R"({"scope":"dnd"})", "command appearance_save missing required key config"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args);
    EXPECT_EQ(run("appearance_save", c.args), prefix + c.reply);
    // Arguments are refused before the store is reached, so not even the folder appears.
    EXPECT_FALSE(fs::exists(data_dir()));
  }

  struct Accepted {
    std::string config;
    std::function<void(AppearanceConfig&)> expected;
  };
  const std::vector<Accepted> accepted = {
      {R"([1,"default"])", [](auto&) {}},
      {"[]", [](auto&) {}},
      {R"({"version":7})", [](auto& r) { r.version = 7; }},
      {R"({"gradientAngle":90,"Preset":"x","other":{"a":[null]}})",
       [](auto& r) { r.gradientAngle = 90.0; }},
      {R"([3,"ocean",["#000000"],0,1e2,"bg_9.jpg",0.3,"#ffffff",85,"dark","liquid",0.5,1,"magnet"])",
       [](auto& r) {
         // The values follow the declared order, so this list must change along with the struct.
         // The integers 0 and 1 and the number 1e2 arrive as the floats 0.0, 1.0 and 100.0.
         r = {3,         "ocean", {"#000000"}, 0,        100, "bg_9.jpg", 0.3,
              "#ffffff", 85.0,    "dark",      "liquid", 0.5, 1.0,        "magnet"};
       }},
  };
  for (const auto& c : accepted) {
    SCOPED_TRACE(c.config);
    // Each save replaces the whole record of the scope. The case after version 7 expects the
    // default version again, which merging into the old file would break.
    EXPECT_EQ(run("appearance_save", R"({"scope":"coc","config":)" + c.config + "}"), "ok:null");
    AppearanceConfig expected;
    c.expected(expected);
    EXPECT_EQ(run("appearance_get", R"({"scope":"coc"})"), "ok:" + json::encode_compact(expected));
  }
}

TEST_F(Appearance, WriteFailuresNameThePathAndKeepThePreviousFile) {
  write("appearance.json", R"({"preset":"ocean"})");
  for (auto step : {base::FileStep::create, base::FileStep::write, base::FileStep::sync,
                    base::FileStep::rename}) {
    SCOPED_TRACE(static_cast<int>(step));
    // The hook returns an errno value for the chosen step and 0 for the others, so a single step
    // fails on each pass.
    app().set_file_faults(
        base::FileFaults{[step](base::FileStep s) { return s == step ? EIO : 0; }});
    EXPECT_EQ(run("appearance_save", R"({"config":{}})"),
              "error:write " + path_of("appearance.json") + ": Input/output error (os error 5)");
    EXPECT_EQ(read("appearance.json"), R"({"preset":"ocean"})");
    // No temporary may stay behind, whichever step failed.
    EXPECT_EQ(files(), std::vector<std::string>{"appearance.json"});
  }
  // Without this reset the last fault would still be active and could hide the system errors
  // expected below.
  app().set_file_faults({});

  fs::create_directory(file("appearance_coc.json"));
  EXPECT_EQ(run("appearance_save", R"({"scope":"coc","config":{}})"),
            "error:write " + path_of("appearance_coc.json") + ": Is a directory (os error 21)");

  fs::remove_all(data_dir());
  std::ofstream(data_dir()) << "";  // a file where the folder must go
  for (const auto* name : {"appearance_get", "appearance_save"}) {
    // Both commands get the same arguments, since the read ignores "config".
    EXPECT_EQ(run(name, R"({"config":{}})"),
              "error:cannot create app data dir: Not a directory (os error 20)");
  }
}

TEST_F(Appearance, ThemeExportWritesTheTextUnchangedToAJsonDestination) {
  const fs::path dir = root_ / "themes";
  fs::create_directories(dir);
  fs::create_directory(dir / "folder.json");
  // The text is deliberately not valid JSON, with a line break and non-ASCII letters, to show that
  // the export neither parses nor re-encodes it.
  const std::string text = "{ \"name\": \"晨光\",\n  not checked at all";
  struct Case {
    fs::path dest;
    std::string reply;
  };
  // The ending is compared without regard to case and must come last, so "theme.json.bak" is
  // refused. A bare ".json" is accepted.
  const std::vector<Case> cases = {
      {dir / "theme.json", "ok:null"},
      {dir / "Theme.JSON", "ok:null"},
      {dir / "Ünï.Json", "ok:null"},
      {dir / ".json", "ok:null"},
      {dir / "theme.json.bak", "error:destination must be a .json file"},
      {dir / "theme.txt", "error:destination must be a .json file"},
      {dir / "theme json", "error:destination must be a .json file"},
      {dir / "missing" / "theme.json",
       "error:write theme file: No such file or directory (os error 2)"},
      {dir / "folder.json", "error:write theme file: Is a directory (os error 21)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.dest.string());
    EXPECT_EQ(run("theme_export_json",
                  R"({"dest":)" + quoted(c.dest.string()) + R"(,"json":)" + quoted(text) + "}"),
              c.reply);
    if (c.reply == "ok:null") {
      std::ifstream in(c.dest, std::ios::binary);
      std::string written((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      EXPECT_EQ(written, text);
    } else {
      // A plain existence check would fail for folder.json, which stays in place as a directory.
      EXPECT_FALSE(fs::is_regular_file(c.dest));
    }
  }
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename());
  std::sort(names.begin(), names.end());
  // The order is by bytes: the dot, then capitals, then small letters, then the non-ASCII name. A
  // leftover temporary would show up as an extra entry.
  EXPECT_EQ(names, (std::vector<std::string>{".json", "Theme.JSON", "folder.json", "theme.json",
                                             "Ünï.Json"}));

  // Exporting again over a longer file must leave just the new two characters, with no tail of the
  // old text.
  EXPECT_EQ(run("theme_export_json",
                R"({"dest":)" + quoted((dir / "theme.json").string()) + R"(,"json":"[]"})"),
            "ok:null");
  std::ifstream in(dir / "theme.json", std::ios::binary);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "[]");
}

}  // namespace
}  // namespace ubo::stores
