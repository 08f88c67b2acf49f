/*
 * Checks how persona records are decoded, stored in personas.json and announced, by comparing
 * exact answers, exact file text and exact events. Most tests seed or omit the file, send commands
 * through a table built in the fixture, and then read the file back and collect the events. A few
 * call the decoder or persona_save directly, to reach values and defaults that the table does not
 * expose. The expected file text comes from two small builders, so a change in the written layout
 * has to be made there as well as in the literals.
 */
#include "stores/personas.h"

#include <cerrno>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "base/fs.h"
#include "commands/persona_rows.h"
#include "stores/store_fixture.h"

namespace ubo::stores {
namespace {

namespace fs = std::filesystem;
using testing::SentEvent;

// In milliseconds, the unit base::now_millis uses. Expected answers below spell out sums of it as
// literals, such as 1700000001000 for t0 + 1000, so changing this value means changing those
// strings too.
constexpr std::int64_t t0 = 1700000000000;

// Each reading of the test clock is one second after the previous one: t0 + 1000, + 2000...
class Personas : public testing::StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    // The base set-up runs first, then the commands are registered. The callback keeps a pointer
    // to this fixture and advances clock_ before returning it, so the first reading is t0 + 1000
    // and not t0. Each test gets its own fixture object, so the count starts again at t0.
    commands::add_persona_rows(table_, [this] { return clock_ += 1000; });
  }

  // The answer is one string: "ok:" followed by compact JSON on success, or "error:" followed by
  // the message. The args are JSON text holding an object with one key per command argument, which
  // is why a persona is wrapped as {"persona":...}.
  std::string run(const std::string& name, const std::string& args = "{}") {
    return call(table_, name, args);
  }

  commands::CommandTable table_;
  std::int64_t clock_ = t0;
};

// The layout of personas.json as written, for entries whose settings fit on one line unless
// given in their written form.
std::string entry(const std::string& id, const std::string& name, std::int64_t created,
                  std::int64_t updated, const std::string& settings = "null") {
  // Doubled braces are fmt's escape for a literal brace. The id and name go in without JSON
  // escaping, so callers must pass text that needs none. A settings value spanning lines must
  // already carry its own indentation, with its inner keys at eight spaces and its closing bracket
  // at six.
  return fmt::format(
      "    {{\n      \"id\": \"{}\",\n      \"name\": \"{}\",\n      \"createdAt\": {},\n"
      "      \"updatedAt\": {},\n      \"settings\": {}\n    }}",
      id, name, created, updated, settings);
}

// The active argument is raw JSON, not an id: pass "\"a\"" for an active persona a, or leave the
// default for null. An id without its quotes would give text that is not valid JSON.
std::string store_text(const std::vector<std::string>& entries, const std::string& active = "null",
                       int version = 1) {
  // An empty list is written as [] on one line. Otherwise each entry is followed by a comma and a
  // line break, except the last, which gets only the line break; two entries therefore have one
  // comma between them.
  std::string personas = "[]";
  if (!entries.empty()) {
    personas = "[\n";
    for (std::size_t i = 0; i < entries.size(); ++i)
      personas += entries[i] + (i + 1 < entries.size() ? ",\n" : "\n");
    personas += "  ]";
  }
  // There is no line break after the closing brace, and the comparison is exact, so a writer that
  // added one would fail nearly all the file checks.
  return fmt::format("{{\n  \"version\": {},\n  \"personas\": {},\n  \"activeId\": {}\n}}", version,
                     personas, active);
}

// ---------------------------------------------------------------------------------------
// The persona argument, as a page sends it (parsed, so messages carry no position).

struct ArgCase {
  const char* arg;
  const char* reason;
};

// Type errors come up while the keys are walked, and missing fields are looked for only
// afterwards. So {"name":7} complains about the integer although id is absent too, while
// {"name":"Ann"} gets as far as the missing id. Keys match by exact case, which makes "ID" an
// unknown key. The array form is checked by position: in ["a","b",0,0.5,null,6] the 0.5 is
// reported before the surplus sixth element. 9223372036854775808 is one above the largest i64.
TEST(PersonaArgument, RefusalsNameTheFirstFaultInKeyOrder) {
  const ArgCase cases[] = {
      {"null", "invalid type: null, expected struct Persona"},
      {"true", "invalid type: boolean `true`, expected struct Persona"},
      {"5", "invalid type: integer `5`, expected struct Persona"},
      {R"("p")", R"(invalid type: string "p", expected struct Persona)"},
      {"{}", "missing field `id`"},
      {R"({"name":"Ann"})", "missing field `id`"},
      {R"({"id":""})", "missing field `name`"},
      {R"({"ID":"a","Name":"b"})", "missing field `id`"},
      {R"({"id":null,"name":"a"})", "invalid type: null, expected a string"},
      {R"({"id":"a","name":null})", "invalid type: null, expected a string"},
      {R"({"id":5,"name":"a"})", "invalid type: integer `5`, expected a string"},
      {R"({"name":7})", "invalid type: integer `7`, expected a string"},
      {R"({"id":"a","name":"b","createdAt":1.0})",
       "invalid type: floating point `1.0`, expected i64"},
      {R"({"id":"a","name":"b","updatedAt":1e3})",
       "invalid type: floating point `1000.0`, expected i64"},
      {R"({"id":"a","name":"b","createdAt":null})", "invalid type: null, expected i64"},
      {R"({"id":"a","name":"b","createdAt":"1"})", R"(invalid type: string "1", expected i64)"},
      {R"({"id":"a","name":"b","createdAt":9223372036854775808})",
       "invalid value: integer `9223372036854775808`, expected i64"},
      {R"({"id":"a","name":"b","updatedAt":18446744073709551615})",
       "invalid value: integer `18446744073709551615`, expected i64"},
      // createdAt sorts before name, and id before updatedAt.
      {R"({"name":5,"createdAt":true})", "invalid type: boolean `true`, expected i64"},
      {R"({"updatedAt":[],"id":3})", "invalid type: integer `3`, expected a string"},
      {"[]", "invalid length 0, expected struct Persona with 5 elements"},
      {R"(["a"])", "invalid length 1, expected struct Persona with 5 elements"},
      {"[1]", "invalid type: integer `1`, expected a string"},
      {"[{}]", "invalid type: map, expected a string"},
      {R"(["a",["b"]])", "invalid type: sequence, expected a string"},
      {R"(["a","b","c"])", R"(invalid type: string "c", expected i64)"},
      {R"(["a","b",0,0,null,6])", "invalid length 6, expected fewer elements in array"},
      {R"(["a","b",0,0.5,null,6])", "invalid type: floating point `0.5`, expected i64"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.arg);
    auto value = json::parse(c.arg);
    ASSERT_TRUE(value);
    auto decoded = json::decode_value<Persona>(*value);
    // An ASSERT leaves the whole test at the first failing case. It is needed here because the
    // next line reads the error, which exists only when decoding was refused.
    ASSERT_FALSE(decoded);
    EXPECT_EQ(decoded.error(), c.reason);
  }
}

// Only id and name are required, and both may be empty or hold spaces, which are kept. Left-out
// times become 0 and left-out settings null, in the object form and in the array form alike:
// ["a","b",7] sets createdAt to 7 and leaves the rest at the defaults. Settings take any JSON
// value, unknown keys are dropped whatever they hold, and object keys inside settings come out
// sorted.
TEST(PersonaArgument, AcceptedFormsDecodeWithDefaults) {
  const struct {
    const char* arg;
    const char* record;
  } cases[] = {
      {R"({"id":"","name":"Ann"})",
       R"({"id":"","name":"Ann","createdAt":0,"updatedAt":0,"settings":null})"},
      {R"({"id":" a ","name":"","createdAt":-5,"updatedAt":9223372036854775807,"settings":null})",
       R"({"id":" a ","name":"","createdAt":-5,"updatedAt":9223372036854775807,"settings":null})"},
      {R"({"id":"a","name":"b","createdAt":-9223372036854775808})",
       R"({"id":"a","name":"b","createdAt":-9223372036854775808,"updatedAt":0,"settings":null})"},
      {R"({"id":"a","name":"b","extra":{"deep":[[1]]},"ID":null,"zz":null})",
       R"({"id":"a","name":"b","createdAt":0,"updatedAt":0,"settings":null})"},
      {R"({"id":"a","name":"b","settings":{"b":1,"a":[2.5,"x",true,null,{}]}})",
       R"({"id":"a","name":"b","createdAt":0,"updatedAt":0,"settings":{"a":[2.5,"x",true,null,{}],"b":1}})"},
      {R"({"id":"a","name":"b","settings":"text"})",
       R"({"id":"a","name":"b","createdAt":0,"updatedAt":0,"settings":"text"})"},
      {R"(["a","b"])", R"({"id":"a","name":"b","createdAt":0,"updatedAt":0,"settings":null})"},
      {R"(["a","b",7])", R"({"id":"a","name":"b","createdAt":7,"updatedAt":0,"settings":null})"},
      {R"(["a","b",-1,2,[3]])",
       R"({"id":"a","name":"b","createdAt":-1,"updatedAt":2,"settings":[3]})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.arg);
    auto value = json::parse(c.arg);
    ASSERT_TRUE(value);
    auto decoded = json::decode_value<Persona>(*value);
    ASSERT_TRUE(decoded) << decoded.error();
    EXPECT_EQ(json::encode_compact(*decoded), c.record);
  }
}

TEST_F(Personas, RefusedArgumentNeverReachesTheStore) {
  EXPECT_EQ(run("persona_save", R"({"persona":{"name":"Ann"}})"),
            "error:invalid args `persona` for command `persona_save`: missing field `id`");
  EXPECT_EQ(run("persona_save", R"({"persona":[7]})"),
            "error:invalid args `persona` for command `persona_save`: invalid type: integer "
            "`7`, expected a string");
  // The commands create the data folder even when they only read, as the step sequences below
  // check. Its absence here therefore shows that the refusal came before the command body touched
  // the store.
  EXPECT_FALSE(fs::exists(data_dir()));
  EXPECT_TRUE(take_events().empty());
}

// ---------------------------------------------------------------------------------------
// personas.json as found on disk.

TEST_F(Personas, RefusedFileFailsEveryCommandAndStaysAsItIs) {
  const std::string deep_prefix = R"({"version":1,"personas":[{"id":"a","name":"b","settings":)";
  // The outer object, the list and the persona take three of the 128 levels.
  const std::string too_deep = deep_prefix + std::string(126, '[') + std::string(126, ']') + "}]}";
  // The columns are part of the contract. A value of the wrong type is reported at its last
  // character, as with -1 ending at column 13. A repeated key is reported at the colon after it:
  // in {"version":1,"version":1 that colon is the 23rd character. Empty input gives column 0.
  // Bytes that are not UTF-8 fail with "read" instead of "parse", because they are rejected before
  // parsing starts.
  const struct {
    std::string file;
    std::string error;
  } cases[] = {
      {"", "parse personas.json failed: EOF while parsing a value at line 1 column 0"},
      {"  \n ", "parse personas.json failed: EOF while parsing a value at line 2 column 1"},
      {"\xEF\xBB\xBF{\"version\":1,\"personas\":[]}",
       "parse personas.json failed: expected value at line 1 column 1"},
      {R"({"version":1,"personas":[]} x)",
       "parse personas.json failed: trailing characters at line 1 column 29"},
      {R"({"personas":[]})",
       "parse personas.json failed: missing field `version` at line 1 column 15"},
      {R"({"version":1})",
       "parse personas.json failed: missing field `personas` at line 1 column 13"},
      {R"({"version":1,"version":1,"personas":[]})",
       "parse personas.json failed: duplicate field `version` at line 1 column 23"},
      {"{\n  \"version\": 1,\n  \"personas\": [],\n  \"version\": 2\n}",
       "parse personas.json failed: duplicate field `version` at line 4 column 12"},
      {R"({"version":-1,"personas":[]})",
       "parse personas.json failed: invalid value: integer `-1`, expected u32 at line 1 column 13"},
      {R"({"version":4294967296,"personas":[]})",
       "parse personas.json failed: invalid value: integer `4294967296`, expected u32 at line 1 "
       "column 21"},
      {R"({"version":1.0,"personas":[]})",
       "parse personas.json failed: invalid type: floating point `1.0`, expected u32 at line 1 "
       "column 14"},
      {R"({"version":1,"personas":{}})",
       "parse personas.json failed: invalid type: map, expected a sequence at line 1 column 25"},
      {R"({"version":1,"personas":[],"activeId":5})",
       "parse personas.json failed: invalid type: integer `5`, expected a string at line 1 "
       "column 39"},
      {R"({"version":1,"personas":[{"id":"a","name":"b","createdAt":1.5e12}]})",
       "parse personas.json failed: invalid type: floating point `1500000000000.0`, expected i64 "
       "at line 1 column 64"},
      {R"({"version":1,"personas":[{"id":"a","name":"b","createdAt":5.0}]})",
       "parse personas.json failed: invalid type: floating point `5.0`, expected i64 at line 1 "
       "column 61"},
      {R"({"version":1,"personas":[{"name":"b"}]})",
       "parse personas.json failed: missing field `id` at line 1 column 37"},
      {R"({"version":1,"personas":[{"id":"a","id":"b","name":"c"}]})",
       "parse personas.json failed: duplicate field `id` at line 1 column 40"},
      {R"({"version":1,"personas":[{"id":1,"name":"c"}]})",
       "parse personas.json failed: invalid type: integer `1`, expected a string at line 1 "
       "column 32"},
      {R"({"version":1,"personas":[["a"]]})",
       "parse personas.json failed: invalid length 1, expected struct Persona with 5 elements at "
       "line 1 column 30"},
      {"[1]",
       "parse personas.json failed: invalid length 1, expected struct PersonaStore with 3 "
       "elements at line 1 column 3"},
      {"[1,[],null,4]", "parse personas.json failed: trailing characters at line 1 column 11"},
      {"null",
       "parse personas.json failed: invalid type: null, expected struct PersonaStore at line 1 "
       "column 4"},
      {too_deep, fmt::format("parse personas.json failed: recursion limit exceeded at line 1 "
                             "column {}",
                             deep_prefix.size() + 126)},
      {"{\"version\":1,\"personas\":[{\"id\":\"\xff\",\"name\":\"\"}]}",
       "read personas.json failed: stream did not contain valid UTF-8"},
  };
  // The arguments are all well formed, so the load is the only thing that can fail. Saving a new
  // persona and clearing the active id need nothing from the old content, yet they must fail too:
  // writing a fresh store over an unreadable file would destroy what the user had in it.
  const struct {
    const char* command;
    const char* args;
  } commands[] = {
      {"persona_list", "{}"},
      {"persona_get_active", "{}"},
      {"persona_save", R"({"persona":{"id":"","name":"n"}})"},
      {"persona_delete", R"({"id":"a"})"},
      {"persona_set_active", R"({"id":""})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    write("personas.json", c.file);
    for (const auto& command : commands) {
      SCOPED_TRACE(command.command);
      EXPECT_EQ(run(command.command, command.args), "error:" + c.error);
      // Checked after each command and not once per case, so that a rewrite is pinned to the
      // command that did it and the next command still meets the same bad file.
      EXPECT_EQ(read("personas.json"), c.file);
    }
  }
  EXPECT_TRUE(take_events().empty());
}

// The counterpart of the refusals. Any of these versions is taken, the top-level keys may come in
// any order, and the store and its personas may be arrays. Loading alone must not tidy the file
// up, hence the comparison of its bytes after the listing.
TEST_F(Personas, AcceptedFilesLoadAsWritten) {
  const std::string deep_prefix = R"({"version":1,"personas":[{"id":"a","name":"b","settings":)";
  // 125 arrays plus the three levels around them make exactly 128, the deepest that still loads.
  const std::string at_limit = std::string(125, '[') + std::string(125, ']');
  // Values under unknown keys are skipped without counting against the depth limit. At 100000
  // levels, a skipper that recursed once per level would risk exhausting the stack.
  const std::string unknown_deep = std::string(100000, '[') + std::string(100000, ']');
  const struct {
    std::string file;
    std::string list;
  } cases[] = {
      {" \t\r\n{\"version\":7,\"personas\":[]}\n ", "[]"},
      {R"({"version":1,"personas":[{"id":"a","name":"b","createdAt":-5}]})",
       R"([{"id":"a","name":"b","createdAt":-5,"updatedAt":0,"settings":null}])"},
      {R"({"personas":[["a","b",1,2,{"k":1}],["c","d"]],"version":1,"activeId":null})",
       R"([{"id":"a","name":"b","createdAt":1,"updatedAt":2,"settings":{"k":1}},)"
       R"({"id":"c","name":"d","createdAt":0,"updatedAt":0,"settings":null}])"},
      {R"([4,[{"id":"a","name":"b"}]])",
       R"([{"id":"a","name":"b","createdAt":0,"updatedAt":0,"settings":null}])"},
      {deep_prefix + at_limit + "}]}",
       R"([{"id":"a","name":"b","createdAt":0,"updatedAt":0,"settings":)" + at_limit + "}]"},
      {R"({"version":1,"x":)" + unknown_deep + R"(,"personas":[{"id":"a","name":"b","y":)" +
           unknown_deep + "}]}",
       R"([{"id":"a","name":"b","createdAt":0,"updatedAt":0,"settings":null}])"},
  };
  for (const auto& c : cases) {
    // The trace is cut short because the deeply nested file is several hundred thousand characters
    // long.
    SCOPED_TRACE(c.file.substr(0, 80));
    write("personas.json", c.file);
    EXPECT_EQ(run("persona_list"), "ok:" + c.list);
    EXPECT_EQ(read("personas.json"), c.file);
  }
}

// A repeated key inside settings is not an error, unlike a repeated field of the persona itself:
// the last value wins, so z becomes 3. Integers that fit 64 bits, signed or unsigned, are kept
// exactly. 123456789012345678901 does not fit and turns into the double 1.2345678901234568e20. 1e2
// is a double as well and is written as 100.0, and escapes are decoded, so \/ becomes a plain
// slash.
TEST_F(Personas, SettingsKeepTheirValuesWithKeysInOrder) {
  write("personas.json",
        R"({"version":3,"personas":[{"settings":{"z":1,"b":{"y":[],"x":{}},"a":[1,-2,3.0,1e2,)"
        R"(18446744073709551615,-9223372036854775808,123456789012345678901,"\u00e9\/"],"z":3},)"
        R"("name":"b","id":"a","unknown":[1]}],"activeId":"a"})");
  EXPECT_EQ(run("persona_list"),
            R"(ok:[{"id":"a","name":"b","createdAt":0,"updatedAt":0,"settings":{"a":[1,-2,3.0,)"
            R"(100.0,18446744073709551615,-9223372036854775808,1.2345678901234568e20,"é/"],)"
            R"("b":{"x":{},"y":[]},"z":3}}])");
  // The persona is already active, so this changes no data, but the command still writes the file.
  // That gives the written form to compare below; the listing before it writes nothing.
  ASSERT_EQ(run("persona_set_active", R"({"id":"a"})"), "ok:null");
  const std::string settings =
      "{\n"
      "        \"a\": [\n"
      "          1,\n"
      "          -2,\n"
      "          3.0,\n"
      "          100.0,\n"
      "          18446744073709551615,\n"
      "          -9223372036854775808,\n"
      "          1.2345678901234568e20,\n"
      "          \"é/\"\n"
      "        ],\n"
      "        \"b\": {\n"
      "          \"x\": {},\n"
      "          \"y\": []\n"
      "        },\n"
      "        \"z\": 3\n"
      "      }";
  EXPECT_EQ(read("personas.json"), store_text({entry("a", "b", 0, 0, settings)}, "\"a\"", 3));
}

// `levels` arrays or objects inside one another, alternating from `object` on, around an
// empty innermost one.
json::Value nested(int levels, bool object) {
  json::Value v;
  // Builds from the inside out, with i as the level counted from the outside, so odd levels have
  // the kind asked for and even levels the other. nested(3, false) starts with [] at level 3,
  // wraps it as {"k":[]} at level 2 and ends with [{"k":[]}] at level 1. Zero levels would give a
  // default Value.
  for (int i = levels; i >= 1; --i) {
    bool as_object = ((i - 1) % 2 == 0) == object;
    if (i == levels) {
      v = as_object ? json::Value(json::Object()) : json::Value(json::Array());
      continue;
    }
    if (as_object) {
      json::Object o;
      // The tree built so far is moved into its new parent and v is assigned again right after, so
      // its moved-from state is never read.
      o.set("k", std::move(v));
      v = json::Value(std::move(o));
    } else {
      json::Array a;
      a.push_back(std::move(v));
      v = json::Value(std::move(a));
    }
  }
  return v;
}

// In personas.json a persona's settings sit three levels deep (the store, its list, the
// persona), so they may nest 125 levels before the file could no longer be read; a deeper
// value is refused before anything is written.
TEST_F(Personas, SettingsTooDeepForTheFileAreRefusedBeforeSaving) {
  const std::string seeded = store_text({entry("a", "A", 1, 2)}, "\"a\"");
  const struct {
    int levels;
    bool object;
    bool saved;
  } cases[] = {
      {125, false, true}, {125, true, true},   {126, false, false},
      {126, true, false}, {400, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("{} levels from {}", c.levels, c.object ? "an object" : "an array"));
    write("personas.json", seeded);
    // The three ids take the three ways through a save: replacing a known persona, generating an
    // id, and adding a persona under an id the store does not know. The depth check has to guard
    // them all.
    for (const char* id : {"a", "", "new"}) {
      SCOPED_TRACE(id);
      // Calls the body directly with a value built in memory, so the argument parser and its own
      // errors play no part. The refusal must then come from the save itself, and its text has no
      // line or column.
      auto got = persona_save(app(), Persona{id, "N", 0, 0, nested(c.levels, c.object)},
                              [] { return t0; });
      if (c.saved) {
        ASSERT_TRUE(got) << got.error();
        // A save that reported success but left a file too deep to parse would show up here,
        // because both commands load it again from disk.
        EXPECT_EQ(run("persona_list").substr(0, 3), "ok:");
        EXPECT_EQ(run("persona_get_active"), "ok:\"a\"");
      } else {
        EXPECT_EQ(got ? std::string("<saved>") : got.error(), "recursion limit exceeded");
        EXPECT_TRUE(read("personas.json") == seeded) << "personas.json was rewritten";
      }
    }
  }
}

// ---------------------------------------------------------------------------------------
// Command sequences: the answer, personas.json (nullopt: no file) and the events after
// every step.

struct Step {
  std::string command;
  std::string args;
  std::string answer;
  std::optional<std::string> file;
  std::vector<std::string> changed;  // payloads of "persona-changed", in order
};

class PersonaSequence : public Personas {
 protected:
  // All steps share one store and one clock, so each expectation depends on the steps before it,
  // and inserting a successful save shifts every later timestamp by 1000. Events are collected
  // after each step, so a step lists only its own.
  void play(const std::vector<Step>& steps) {
    for (std::size_t i = 0; i < steps.size(); ++i) {
      const auto& s = steps[i];
      SCOPED_TRACE(fmt::format("step {}: {} {}", i + 1, s.command, s.args));
      EXPECT_EQ(run(s.command, s.args), s.answer);
      // Holds after reads and refused commands as well, even while there is still no
      // personas.json.
      EXPECT_TRUE(fs::is_directory(data_dir()));
      EXPECT_EQ(read("personas.json"), s.file);
      std::vector<SentEvent> expected;
      // The target "*" and the event name are fixed; the payload is the new active id as JSON
      // text, so clearing the active persona is announced as "\"\"", a quoted empty string.
      for (const auto& p : s.changed) expected.push_back({"*", "persona-changed", p});
      EXPECT_EQ(take_events(), expected);
    }
  }
};

// Follows a store from nothing to empty again. The refused delete and activation use no clock
// reading, which is why the first save gets t0 + 1000, and the times the caller sends are ignored.
// Clearing the active id writes a file even when there was none. Activating b twice sends two
// events, while deleting the active b sends none, although activeId returns to null.
TEST_F(PersonaSequence, FromNoFile) {
  const std::string pretty_settings =
      "{\n        \"pitch\": 2,\n        \"voice\": \"soft\"\n      }";
  // Pairs with the first save in the steps: the settings arrive as voice then pitch and are stored
  // with their keys sorted. ann2 keeps this creation time and takes t0 + 3000 for its update,
  // since saving bo used the reading in between.
  const auto ann = entry("a", "Ann", t0 + 1000, t0 + 1000, pretty_settings);
  const auto bo = entry("b", "Bo", t0 + 2000, t0 + 2000);
  const auto ann2 = entry("a", "Ann 2", t0 + 1000, t0 + 3000, "[]");
  play({
      {"persona_list", "{}", "ok:[]", std::nullopt, {}},
      {"persona_get_active", "{}", "ok:null", std::nullopt, {}},
      {"persona_delete", R"({"id":"a"})", "error:persona not found: a", std::nullopt, {}},
      {"persona_set_active", R"({"id":"a"})", "error:persona not found: a", std::nullopt, {}},
      {"persona_set_active", R"({"id":""})", "ok:null", store_text({}), {"\"\""}},
      {"persona_save",
       R"({"persona":{"id":"a","name":"Ann","createdAt":5,"updatedAt":6,)"
       R"("settings":{"voice":"soft","pitch":2}}})",
       R"(ok:{"id":"a","name":"Ann","createdAt":1700000001000,"updatedAt":1700000001000,)"
       R"("settings":{"pitch":2,"voice":"soft"}})",
       store_text({ann}),
       {}},
      {"persona_save",
       R"({"persona":["b","Bo"]})",
       R"(ok:{"id":"b","name":"Bo","createdAt":1700000002000,"updatedAt":1700000002000,)"
       R"("settings":null})",
       store_text({ann, bo}),
       {}},
      // A known id keeps its place and createdAt; name and settings are replaced whole.
      {"persona_save",
       R"({"persona":{"id":"a","name":"Ann 2","createdAt":1,"settings":[]}})",
       R"(ok:{"id":"a","name":"Ann 2","createdAt":1700000001000,"updatedAt":1700000003000,)"
       R"("settings":[]})",
       store_text({ann2, bo}),
       {}},
      {"persona_get_active", "{}", "ok:null", store_text({ann2, bo}), {}},
      {"persona_set_active",
       R"({"id":"b"})",
       "ok:null",
       store_text({ann2, bo}, "\"b\""),
       {"\"b\""}},
      {"persona_set_active",
       R"({"id":"b"})",
       "ok:null",
       store_text({ann2, bo}, "\"b\""),
       {"\"b\""}},
      {"persona_get_active", "{}", R"(ok:"b")", store_text({ann2, bo}, "\"b\""), {}},
      {"persona_delete", R"({"id":"a"})", "ok:null", store_text({bo}, "\"b\""), {}},
      {"persona_delete", R"({"id":"b"})", "ok:null", store_text({}), {}},
      {"persona_get_active", "{}", "ok:null", store_text({}), {}},
  });
}

// A save replaces just the first persona with a given id, but a delete removes all of them: after
// deleting a, both A1 new and A2 are gone. Ids are compared by exact case, so A is added as a new
// persona and B is not found although b exists. The dangling activeId survives saves and deletes
// until a valid activation replaces it.
TEST_F(PersonaSequence, FromAHandEditedFile) {
  const std::string seeded =
      R"({"version":7,"extra":{"k":[1,2]},"personas":[)"
      R"({"id":"a","name":"A1","createdAt":10,"updatedAt":11},)"
      R"({"id":"b","name":"B","createdAt":-5,"updatedAt":0,"settings":1},)"
      R"({"id":"a","name":"A2","createdAt":30,"updatedAt":31}],"activeId":"gone"})";
  write("personas.json", seeded);
  const auto a1 = entry("a", "A1 new", 10, t0 + 1000);
  const auto b = entry("b", "B", -5, 0, "1");
  const auto a2 = entry("a", "A2", 30, 31);
  play({
      // A dangling active id reads as none and stays in the file.
      {"persona_get_active", "{}", "ok:null", seeded, {}},
      {"persona_list",
       "{}",
       R"(ok:[{"id":"a","name":"A1","createdAt":10,"updatedAt":11,"settings":null},)"
       R"({"id":"b","name":"B","createdAt":-5,"updatedAt":0,"settings":1},)"
       R"({"id":"a","name":"A2","createdAt":30,"updatedAt":31,"settings":null}])",
       seeded,
       {}},
      // Only the first of two equal ids is replaced; version and activeId stay, the
      // unknown key is gone.
      {"persona_save",
       R"({"persona":{"id":"a","name":"A1 new"}})",
       R"(ok:{"id":"a","name":"A1 new","createdAt":10,"updatedAt":1700000001000,)"
       R"("settings":null})",
       store_text({a1, b, a2}, "\"gone\"", 7),
       {}},
      {"persona_save",
       R"({"persona":{"id":"A","name":"upper"}})",
       R"(ok:{"id":"A","name":"upper","createdAt":1700000002000,"updatedAt":1700000002000,)"
       R"("settings":null})",
       store_text({a1, b, a2, entry("A", "upper", t0 + 2000, t0 + 2000)}, "\"gone\"", 7),
       {}},
      {"persona_delete",
       R"({"id":"a"})",
       "ok:null",
       store_text({b, entry("A", "upper", t0 + 2000, t0 + 2000)}, "\"gone\"", 7),
       {}},
      {"persona_set_active",
       R"({"id":"B"})",
       "error:persona not found: B",
       store_text({b, entry("A", "upper", t0 + 2000, t0 + 2000)}, "\"gone\"", 7),
       {}},
      {"persona_set_active",
       R"({"id":"b"})",
       "ok:null",
       store_text({b, entry("A", "upper", t0 + 2000, t0 + 2000)}, "\"b\"", 7),
       {"\"b\""}},
      // Deleting another persona leaves the active one; deleting it clears it silently.
      {"persona_delete", R"({"id":"A"})", "ok:null", store_text({b}, "\"b\"", 7), {}},
      {"persona_delete", R"({"id":"b"})", "ok:null", store_text({}, "null", 7), {}},
  });
}

TEST_F(Personas, NewPersonasGetFreshIdsAndNeverBecomeActive) {
  // The fixed 4 is the UUID version and [89ab] the variant digit of a random UUID; only lower-case
  // digits are accepted.
  const std::regex uuid_v4("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
  std::vector<std::string> ids;
  for (int i = 1; i <= 2; ++i) {
    auto answer = run("persona_save", R"({"persona":{"id":"","name":"N","createdAt":3}})");
    ASSERT_EQ(answer.substr(0, 3), "ok:");
    auto saved = json::decode_text<Persona>(answer.substr(3));
    ASSERT_TRUE(saved) << answer;
    EXPECT_TRUE(std::regex_match(saved->id, uuid_v4)) << saved->id;
    // The second save must land on exactly t0 + 2000. If a save read the clock separately for each
    // field, the two times would differ and the next save would come out later than expected.
    EXPECT_EQ(saved->created_at, t0 + 1000 * i);
    EXPECT_EQ(saved->updated_at, t0 + 1000 * i);
    ids.push_back(saved->id);
  }
  EXPECT_NE(ids[0], ids[1]);
  auto list = run("persona_list");
  // The generated ids are unpredictable, so their positions in the listing text stand in for the
  // order: new personas go to the end.
  EXPECT_LT(list.find(ids[0]), list.find(ids[1]));
  EXPECT_EQ(run("persona_get_active"), "ok:null");
  EXPECT_TRUE(take_events().empty());
}

TEST_F(Personas, BodiesTakeTheSystemClockByDefault) {
  // The readings on either side bracket the save, so the test does not depend on how long it
  // takes. The 1 and 2 passed as times lie far outside that range and would fail if they were
  // kept.
  const std::int64_t before = base::now_millis();
  auto saved = persona_save(app(), Persona{"", "N", 1, 2, {}});
  const std::int64_t after = base::now_millis();
  ASSERT_TRUE(saved) << saved.error();
  EXPECT_GE(saved->created_at, before);
  EXPECT_LE(saved->created_at, after);
  EXPECT_EQ(saved->updated_at, saved->created_at);
}

// ---------------------------------------------------------------------------------------
// Failures of the file system.

TEST_F(Personas, FailedWritesLeaveTheFileAndSendNothing) {
  const std::string seeded = store_text({entry("a", "A", 1, 2)}, "\"a\"");
  write("personas.json", seeded);
  // Each entry would succeed on the seeded file without a fault, so the injected error is the only
  // cause of failure. Activating a, which is active already, is listed because it writes as well.
  const struct {
    const char* command;
    const char* args;
  } writers[] = {
      {"persona_save", R"({"persona":{"id":"a","name":"x"}})"},
      {"persona_save", R"({"persona":{"id":"","name":"x"}})"},
      {"persona_delete", R"({"id":"a"})"},
      {"persona_set_active", R"({"id":"a"})"},
      {"persona_set_active", R"({"id":""})"},
  };
  const struct {
    base::FileStep step;
    int error;
  } faults[] = {
      {base::FileStep::create, ENOSPC},
      {base::FileStep::write, EIO},
      {base::FileStep::sync, EIO},
      {base::FileStep::rename, EXDEV},
  };
  for (const auto& f : faults) {
    // The callback is asked at each file step and returns an errno value to make that step fail,
    // or 0 to let it go ahead. Picking one step at a time shows that the old file survives a
    // failure at any of these points, from creating the new file to renaming it into place.
    app().set_file_faults(
        base::FileFaults{[f](base::FileStep s) { return s == f.step ? f.error : 0; }});
    for (const auto& w : writers) {
      SCOPED_TRACE(fmt::format("{} {} at step {}", w.command, w.args, static_cast<int>(f.step)));
      EXPECT_EQ(run(w.command, w.args),
                "error:write personas.json failed: " + base::os_error_text(f.error));
      EXPECT_EQ(read("personas.json"), seeded);
    }
  }
  EXPECT_TRUE(take_events().empty());
  // No temporary file is left behind.
  EXPECT_EQ(std::distance(fs::directory_iterator(data_dir()), fs::directory_iterator()), 1);
}

// A missing file counts as an empty store, but any other read error must not. If the folder were
// treated as missing, the list would come back empty and a save would try to write over it.
TEST_F(Personas, AFolderInPlaceOfTheFileFailsTheLoad) {
  fs::create_directories(file("personas.json"));
  const std::string error = "error:read personas.json failed: " + base::os_error_text(EISDIR);
  EXPECT_EQ(run("persona_list"), error);
  EXPECT_EQ(run("persona_get_active"), error);
  EXPECT_EQ(run("persona_save", R"({"persona":{"id":"","name":"x"}})"), error);
  EXPECT_EQ(run("persona_delete", R"({"id":"a"})"), error);
  EXPECT_EQ(run("persona_set_active", R"({"id":""})"), error);
  EXPECT_TRUE(fs::is_directory(file("personas.json")));
  EXPECT_TRUE(take_events().empty());
}

}  // namespace
}  // namespace ubo::stores
