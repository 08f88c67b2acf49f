/*
 * Checks the mapping between C++ structs and JSON that Record descriptions define, using small
 * sample structs. A json_record overload per struct lists its fields, and the decode and encode
 * functions are exercised through those lists. Refusal tests compare exact error text; reading
 * tests compare the compact form of the decoded record. Both send each input down two paths,
 * straight from text and through a parsed Value, because the paths differ in key order, duplicates
 * and positions. The writing tests then fix the output layout and check that writing what was read
 * gives the same text again.
 */
#include "base/json_record.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/json.h"

namespace ubo::json {
namespace {

// ---------------------------------------------------------------------------------------
// Records shaped like the launcher's own.

// Two required strings, two defaulted times and a free-form value.
struct Persona {
  std::string id;
  std::string name;
  std::int64_t createdAt = 0;
  std::int64_t updatedAt = 0;
  // Stays null when the input has no such member, and null is then written out, so a Persona read
  // from two names still prints `"settings":null`.
  Value settings;
};

// A u32, an f64 and a sequence of strings; unset nullable fields are written as null.
struct Look {
  // The initial values here are what a missing member falls back to: reading `[]` gives version 1,
  // preset "default" and angle 180.0.
  std::uint32_t version = 1;
  std::string preset = "default";
  std::vector<std::string> colors;
  double angle = 180.0;
  std::optional<std::string> image;
  std::optional<double> opacity;
};

// Both fields are required. The u64 reaches 18446744073709551615, above what the i64 times of
// other records can hold.
struct Origin {
  std::string id;
  std::uint64_t at = 0;
};

// A u16, as local ports are.
struct Endpoint {
  std::uint16_t port = 0;
};

// Unset optional fields are left out.
struct Message {
  std::string role;
  std::string text;
  std::optional<std::string> image;
};

// A defaulted field between required ones, records nested directly and in a sequence.
struct Session {
  std::string id;
  std::string title;
  // Being defaulted at array position 2, it lets a two-element array pass this position and fail
  // only at `type`, position 3.
  std::string kind = "assistant";
  std::string type;
  // Unset and empty differ: an unset gender is left out on writing, while an empty string is
  // written as `""`.
  std::optional<std::string> gender;
  std::string depth;
  std::vector<Message> notes;
  std::optional<Origin> forkOf;
  std::int64_t createdAt = 0;
};

// One field: "struct Store with 1 element".
struct Store {
  std::vector<Session> sessions;
};

// Nested in the Settings sequence, where it is read from set-aside members. Only `url` may be
// missing, so `["a","b"]` is a full preset with an empty url.
struct Preset {
  std::string id;
  std::string name;
  std::string url;
};

// Every field has a default, so a settings file that holds nothing but its version still reads.
struct Settings {
  std::string key;
  bool relay = false;
  std::vector<Preset> presets;
};

// Its own `version` is read first; every other member is set aside for Settings.
struct SettingsFile {
  // The 0 only serves records built in code: the key is required, so a decoded file has to bring
  // its own value.
  std::uint32_t version = 0;
  Settings settings;
};

// Fields that answer to older spellings too; unknown members are dropped.
struct Pane {
  std::string label;
  std::optional<double> minWidth;
  bool onTop = false;
};

// The same fields in a record that refuses unknown members.
struct StrictPane {
  std::string label;
  std::optional<double> minWidth;
  bool onTop = false;
};

// No fields at all, and unknown members refused.
struct Nothing {};

// Flattened into StrictSettingsFile. Since it refuses unknown members itself, its own key list is
// the one that shows up in the error.
struct StrictSettings {
  std::string key;
  bool relay = false;
};

// Unknown members go aside to the flattened record, which refuses them.
struct StrictSettingsFile {
  std::uint32_t version = 0;
  StrictSettings settings;
};

// The pointer parameter only selects the overload by its type; the definitions leave it unnamed
// and never look at it. Declaring all overloads first lets a record that nests another, such as
// Store with Session, be defined in whatever order.
const Record<Pane>& json_record(const Pane*);
const Record<StrictPane>& json_record(const StrictPane*);
const Record<Nothing>& json_record(const Nothing*);
const Record<StrictSettings>& json_record(const StrictSettings*);
const Record<StrictSettingsFile>& json_record(const StrictSettingsFile*);
const Record<Persona>& json_record(const Persona*);
const Record<Look>& json_record(const Look*);
const Record<Origin>& json_record(const Origin*);
const Record<Endpoint>& json_record(const Endpoint*);
const Record<Message>& json_record(const Message*);
const Record<Session>& json_record(const Session*);
const Record<Store>& json_record(const Store*);
const Record<Preset>& json_record(const Preset*);
const Record<Settings>& json_record(const Settings*);
const Record<SettingsFile>& json_record(const SettingsFile*);

// The description is built on the first call and kept as a function-local static, so the returned
// reference stays valid for later calls and the initialisation is thread-safe.
const Record<Persona>& json_record(const Persona*) {
  // The lambda's own `r` is mutable and shadows the static one. The chained calls change it in
  // place, their result is dropped, and the finished record becomes the const static.
  static const auto r = [] {
    Record<Persona> r("Persona");
    // The order of these calls is part of the format: it sets the array positions, the order in
    // which members are written and which missing key is reported first. For `{}` that is `id`,
    // not `name`.
    r.required("id", &Persona::id)
        .required("name", &Persona::name)
        .defaulted("createdAt", &Persona::createdAt)
        .defaulted("updatedAt", &Persona::updatedAt)
        .defaulted("settings", &Persona::settings);
    return r;
  }();
  return r;
}

const Record<Endpoint>& json_record(const Endpoint*) {
  // With a single field the chain can be the initialiser itself. `auto` deduces a value, not a
  // reference, so the static does not refer to the temporary that ends with this statement.
  static const auto r = Record<Endpoint>("Endpoint").required("port", &Endpoint::port);
  return r;
}

const Record<Look>& json_record(const Look*) {
  static const auto r = [] {
    Record<Look> r("Look");
    // Nothing is required, so both `{}` and `[]` read. With Absent::write_null the two optional
    // fields still appear in the output when unset, as `null`.
    r.defaulted("version", &Look::version)
        .defaulted("preset", &Look::preset)
        .defaulted("colors", &Look::colors)
        .defaulted("angle", &Look::angle)
        .optional("image", &Look::image, Absent::write_null)
        .optional("opacity", &Look::opacity, Absent::write_null);
    return r;
  }();
  return r;
}

const Record<Origin>& json_record(const Origin*) {
  static const auto r = [] {
    Record<Origin> r("Origin");
    // With two required fields, `["s"]` fails with length 1, the position of `at`.
    r.required("id", &Origin::id).required("at", &Origin::at);
    return r;
  }();
  return r;
}

const Record<Message>& json_record(const Message*) {
  static const auto r = [] {
    Record<Message> r("Message");
    // An unset `image` is omitted on writing, yet it still counts as the third array position,
    // hence "struct Message with 3 elements".
    r.required("role", &Message::role)
        .required("text", &Message::text)
        .optional("image", &Message::image, Absent::omit);
    return r;
  }();
  return r;
}

const Record<Session>& json_record(const Session*) {
  static const auto r = [] {
    Record<Session> r("Session");
    // Positions run from 0 for `id` to 8 for `createdAt`. Moving a line here changes the array
    // form, the written order and the lengths quoted in the refusals below.
    r.required("id", &Session::id)
        .required("title", &Session::title)
        .defaulted("kind", &Session::kind)
        .required("type", &Session::type)
        .optional("gender", &Session::gender, Absent::omit)
        .required("depth", &Session::depth)
        .defaulted("notes", &Session::notes)
        .optional("forkOf", &Session::forkOf, Absent::omit)
        .defaulted("createdAt", &Session::createdAt);
    return r;
  }();
  return r;
}

const Record<Store>& json_record(const Store*) {
  static const auto r = [] {
    Record<Store> r("Store");
    // Required, so `{}` is refused, although an empty sequence is accepted and written as `[]`.
    r.required("sessions", &Store::sessions);
    return r;
  }();
  return r;
}

const Record<Preset>& json_record(const Preset*) {
  static const auto r = [] {
    Record<Preset> r("Preset");
    // `url` must stay last for the two-element array form to work: the default can only fill
    // positions after the elements given.
    r.required("id", &Preset::id).required("name", &Preset::name).defaulted("url", &Preset::url);
    return r;
  }();
  return r;
}

const Record<Settings>& json_record(const Settings*) {
  static const auto r = [] {
    Record<Settings> r("Settings");
    // Written in this order after the outer record's `version`, because the members of a flattened
    // record join the outer object.
    r.defaulted("key", &Settings::key)
        .defaulted("relay", &Settings::relay)
        .defaulted("presets", &Settings::presets);
    return r;
  }();
  return r;
}

const Record<SettingsFile>& json_record(const SettingsFile*) {
  static const auto r = [] {
    Record<SettingsFile> r("SettingsFile");
    // `flatten` takes no key: the Settings members sit beside `version` in the same object and no
    // `settings` member exists. It also takes away the array form, so `[1]` is refused as a
    // sequence.
    r.required("version", &SettingsFile::version).flatten(&SettingsFile::settings);
    return r;
  }();
  return r;
}

const Record<Pane>& json_record(const Pane*) {
  static const auto r = [] {
    Record<Pane> r("Pane");
    // An alias belongs to the field declared just before it: `name` sets `label`, and the two
    // `min` spellings set `minWidth`. Aliases are read only; writing uses the field's own key.
    r.required("label", &Pane::label)
        .alias("name")
        .optional("minWidth", &Pane::minWidth, Absent::omit)
        .alias("min-width")
        .alias("min_width")
        .defaulted("onTop", &Pane::onTop);
    return r;
  }();
  return r;
}

const Record<StrictPane>& json_record(const StrictPane*) {
  static const auto r = [] {
    Record<StrictPane> r("StrictPane");
    // Same keys and aliases as Pane, so the two differ only in `deny_unknown`. The order here is
    // also the order in which the refusal lists the accepted keys.
    r.required("label", &StrictPane::label)
        .alias("name")
        .optional("minWidth", &StrictPane::minWidth, Absent::omit)
        .alias("min-width")
        .alias("min_width")
        .defaulted("onTop", &StrictPane::onTop)
        .deny_unknown();
    return r;
  }();
  return r;
}

const Record<Nothing>& json_record(const Nothing*) {
  static const auto r = [] {
    Record<Nothing> r("Nothing");
    // With no fields to list, the refusal ends in "there are no fields" instead of a list of keys.
    r.deny_unknown();
    return r;
  }();
  return r;
}

const Record<StrictSettings>& json_record(const StrictSettings*) {
  static const auto r = [] {
    Record<StrictSettings> r("StrictSettings");
    // Both fields are defaulted, so the strictness concerns extra members only; an object without
    // `key` and `relay` still reads.
    r.defaulted("key", &StrictSettings::key)
        .defaulted("relay", &StrictSettings::relay)
        .deny_unknown();
    return r;
  }();
  return r;
}

const Record<StrictSettingsFile>& json_record(const StrictSettingsFile*) {
  static const auto r = [] {
    Record<StrictSettingsFile> r("StrictSettingsFile");
    // Denying unknown members here does not refuse `relay` or `key`: what is not `version` goes to
    // the flattened record, which then decides.
    r.required("version", &StrictSettingsFile::version)
        .flatten(&StrictSettingsFile::settings)
        .deny_unknown();
    return r;
  }();
  return r;
}

// ---------------------------------------------------------------------------------------
// Helpers

// The parsed form gives the text form's reason without its position.
const std::string same = "<same>";
// Only text can hold this fault (syntax, duplicate keys); the parsed form is not checked.
const std::string text_only = "<text only>";

// One input with the message each path should give. The third member has a default, so most cases
// list only the text and its error.
struct Refusal {
  std::string text;
  std::string error;  // from text, with position
  std::string value_error = same;
};

std::string without_position(const std::string& error) {
  return error.substr(0, error.rfind(" at line "));
}

// Each case is decoded from text and compared with its full message, then parsed to a Value and
// decoded again. The second message must equal the first without its position, unless the case
// names its own.
template <class T>
void expect_refusals(const std::vector<Refusal>& cases) {
  // A failed ASSERT below returns from the helper, so the cases after it in the same list do not
  // run; a failed EXPECT lets the loop go on.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto from_text = decode_text<T>(c.text);
    // The streamed part is evaluated only when the check fails, which is when a record exists to
    // print, so the dereference does not happen for a refused input.
    EXPECT_FALSE(from_text.ok()) << encode_compact(*from_text);
    // error() is read only for a refused result; a wrongly accepted input has already been
    // reported above.
    if (!from_text.ok()) {
      EXPECT_EQ(from_text.error(), c.error);
    }
    // Must come before the parse: a syntax fault would fail the ASSERT there, and a repeated key
    // would be merged into one and the fault would vanish.
    if (c.value_error == text_only) continue;
    auto value = parse(c.text);
    ASSERT_TRUE(value.ok()) << value.error();
    auto from_value = decode_value<T>(*value);
    EXPECT_FALSE(from_value.ok()) << encode_compact(*from_value);
    if (!from_value.ok()) {
      EXPECT_EQ(from_value.error(),
                c.value_error == same ? without_position(c.error) : c.value_error);
    }
  }
}

// Reads text both ways and checks the record by its compact form.
template <class T>
void expect_reads(std::string_view text, std::string_view compact) {
  // Names the input in each failure message, since many calls share one test body. A failed ASSERT
  // leaves only this helper, and the test goes on with its next call.
  SCOPED_TRACE(text);
  auto from_text = decode_text<T>(text);
  ASSERT_TRUE(from_text.ok()) << from_text.error();
  EXPECT_EQ(encode_compact(*from_text), compact);
  // The second path goes through an object with ascending keys, so an equal compact form also
  // shows that the input's key order has no effect on the record.
  auto value = parse(text);
  ASSERT_TRUE(value.ok()) << value.error();
  auto from_value = decode_value<T>(*value);
  ASSERT_TRUE(from_value.ok()) << from_value.error();
  EXPECT_EQ(encode_compact(*from_value), compact);
}

// ---------------------------------------------------------------------------------------
// Reading

TEST(JsonRecordRead, PersonaRefusals) {
  // Columns count bytes from 1. A wrong scalar is reported at its last byte: in `{"id":null,...`
  // the null ends at column 10. A missing key is reported at the closing brace.
  // 9223372036854775808 still fits u64, so it is an integer with an invalid value for i64, whereas
  // -9223372036854775809 fits no integer type and is described as floating point.
  expect_refusals<Persona>({
      {"5", "invalid type: integer `5`, expected struct Persona at line 1 column 1"},
      {"null", "invalid type: null, expected struct Persona at line 1 column 4"},
      {R"("x")", "invalid type: string \"x\", expected struct Persona at line 1 column 3"},
      // Missing keys in declared order, once the object has closed.
      {"{}", "missing field `id` at line 1 column 2"},
      {R"({"name":"n"})", "missing field `id` at line 1 column 12"},
      {R"({"id":"a"})", "missing field `name` at line 1 column 10"},
      {R"({"ID":"a","Name":"n"})", "missing field `id` at line 1 column 21"},
      // A wrong value is reported where it is met, before any missing key.
      {R"({"name":5})", "invalid type: integer `5`, expected a string at line 1 column 9"},
      {R"({"id":null,"name":"n"})", "invalid type: null, expected a string at line 1 column 10"},
      // Text in document order, parsed objects in ascending key order.
      {R"({"name":1,"createdAt":"x","id":"a"})",
       "invalid type: integer `1`, expected a string at line 1 column 9",
       "invalid type: string \"x\", expected i64"},
      {R"({"id":"a","name":"n","createdAt":1.0})",
       "invalid type: floating point `1.0`, expected i64 at line 1 column 36"},
      {R"({"id":"a","name":"n","createdAt":1e3})",
       "invalid type: floating point `1000.0`, expected i64 at line 1 column 36"},
      {R"({"id":"a","name":"n","createdAt":9223372036854775808})",
       "invalid value: integer `9223372036854775808`, expected i64 at line 1 column 52"},
      {R"({"id":"a","name":"n","createdAt":-9223372036854775809})",
       "invalid type: floating point `-9.223372036854776e18`, expected i64 at line 1 column 53"},
      {R"({"id":"a","name":"n","updatedAt":"5"})",
       "invalid type: string \"5\", expected i64 at line 1 column 36"},
      // Array form: the index of the first required position not reached.
      {"[]", "invalid length 0, expected struct Persona with 5 elements at line 1 column 2"},
      {R"(["a"])", "invalid length 1, expected struct Persona with 5 elements at line 1 column 5"},
      {"[1]", "invalid type: integer `1`, expected a string at line 1 column 2"},
      {R"(["a",null])", "invalid type: null, expected a string at line 1 column 9"},
      {R"(["a","b",1,2,null,6])", "trailing characters at line 1 column 18",
       "invalid length 6, expected fewer elements in array"},
      {R"(["a","b","c",2,null,6])", "invalid type: string \"c\", expected i64 at line 1 column 12"},
      // Syntax faults met on the way, skipped values included.
      {R"({"id":"a",})", "trailing comma at line 1 column 11", text_only},
      {R"({"x":[1,],"id":"a","name":"b"})", "trailing comma at line 1 column 9", text_only},
      {"{\"x\":\"\xFF\",\"id\":\"a\",\"name\":\"b\"}",
       "invalid unicode code point at line 1 column 7", text_only},
      {R"({"id":"a","name":"n"} x)", "trailing characters at line 1 column 23", text_only},
      {R"({"id":"a")", "EOF while parsing an object at line 1 column 9", text_only},
      {"", "EOF while parsing a value at line 1 column 0", text_only},
  });
}

// The array form fills fields by position, and positions not reached keep their defaults. Both
// ends of the i64 range must come through exactly. The free-form value is written with its keys
// sorted, so `z` before `a` comes out as `a`, then `z`.
TEST(JsonRecordRead, PersonaAccepts) {
  expect_reads<Persona>(R"({"id":"","name":""})",
                        R"({"id":"","name":"","createdAt":0,"updatedAt":0,"settings":null})");
  expect_reads<Persona>(R"(["a","b"])",
                        R"({"id":"a","name":"b","createdAt":0,"updatedAt":0,"settings":null})");
  expect_reads<Persona>(
      R"(["a","b",-9223372036854775808,9223372036854775807,{"z":[1.5],"a":"x"}])",
      R"({"id":"a","name":"b","createdAt":-9223372036854775808,"updatedAt":9223372036854775807,)"
      R"("settings":{"a":"x","z":[1.5]}})");
  // Keys match after unescaping and exactly; unknown keys, repeated or not, are dropped.
  expect_reads<Persona>(
      R"({"\u0069d":"x","name":"n","ID":5,"extra":{"deep":[null]},"extra":1,"settings":null})",
      R"({"id":"x","name":"n","createdAt":0,"updatedAt":0,"settings":null})");
}

// Each kind of JSON value is put where Persona expects the string `id`, so the description in the
// message is the only part that changes.
TEST(JsonRecordRead, ValueDescriptions) {
  struct Case {
    std::string json;
    std::string description;
    int column;  // of the text form, where reading stopped
  };
  // Columns include the opening bracket added below: `[true` ends at column 5. A sequence or map
  // is refused at its own opening character, column 2, before its contents are read.
  const std::vector<Case> cases = {
      {"null", "null", 5},
      {"true", "boolean `true`", 5},
      {"false", "boolean `false`", 6},
      {"5", "integer `5`", 2},
      {"-5", "integer `-5`", 3},
      {"1.5", "floating point `1.5`", 4},
      {"1e2", "floating point `100.0`", 4},
      {"[1]", "sequence", 2},
      {R"({"a":1})", "map", 2},
  };
  for (const auto& c : cases) {
    // Built as an array because `id` is position 0. The value is the first thing read, so the
    // refusal comes from it and not from a missing field.
    expect_refusals<Persona>(
        {{"[" + c.json + ",\"n\"]",
          fmt::format("invalid type: {}, expected a string at line 1 column {}", c.description,
                      c.column)}});
  }
  expect_refusals<Look>({
      {R"(["x"])", "invalid type: string \"x\", expected u32 at line 1 column 4"},
      {R"(["a\"\u00e9\n"])",
       "invalid type: string \"a\\\"\xC3\xA9\\n\", expected u32 at line 1 column 14"},
  });
}

// 65535 is the largest u16 and must read and write unchanged. 65536 and -1 are whole numbers
// outside the range, so the message says "invalid value", not "invalid type".
TEST(JsonRecordRead, SixteenBitIntegersKeepTheirRange) {
  auto top = decode_text<Endpoint>(R"({"port":65535})");
  ASSERT_TRUE(top.ok()) << top.error();
  EXPECT_EQ(top->port, 65535);
  EXPECT_EQ(encode_compact(*top), R"({"port":65535})");
  expect_refusals<Endpoint>({
      {R"({"port":65536})", "invalid value: integer `65536`, expected u16 at line 1 column 13"},
      {R"({"port":-1})", "invalid value: integer `-1`, expected u16 at line 1 column 10"},
  });
}

TEST(JsonRecordRead, NumbersAndNullsByFieldKind) {
  // Null is accepted only by the optional fields, not by defaulted ones: a default replaces a
  // missing member, not a null one. For integers, -1 is an invalid value but 1.0 is an invalid
  // type. An array with a seventh element is refused in text at the comma after the sixth, column
  // 22, while the parsed form knows the whole length and reports 7.
  expect_refusals<Look>({
      {R"({"preset":null})", "invalid type: null, expected a string at line 1 column 14"},
      {R"({"angle":null})", "invalid type: null, expected f64 at line 1 column 13"},
      {R"({"colors":null})", "invalid type: null, expected a sequence at line 1 column 14"},
      {R"({"colors":[null]})", "invalid type: null, expected a string at line 1 column 15"},
      {R"({"colors":"#fff"})",
       "invalid type: string \"#fff\", expected a sequence at line 1 column 16"},
      {R"({"version":-1})", "invalid value: integer `-1`, expected u32 at line 1 column 13"},
      {R"({"version":4294967296})",
       "invalid value: integer `4294967296`, expected u32 at line 1 column 21"},
      {R"({"version":1.0})",
       "invalid type: floating point `1.0`, expected u32 at line 1 column 14"},
      {R"({"version":"1"})", "invalid type: string \"1\", expected u32 at line 1 column 14"},
      {R"({"angle":"x"})", "invalid type: string \"x\", expected f64 at line 1 column 12"},
      {R"({"angle":true})", "invalid type: boolean `true`, expected f64 at line 1 column 13"},
      {R"({"opacity":[]})", "invalid type: sequence, expected f64 at line 1 column 12"},
      {"true", "invalid type: boolean `true`, expected struct Look at line 1 column 4"},
      {R"([1,"p",[],1,null,null,0])", "trailing characters at line 1 column 22",
       "invalid length 7, expected fewer elements in array"},
  });
  // 18446744073709551616 is one above the largest u64, so it is described as floating point and
  // refused by type. -1 remains an integer and is refused by value.
  expect_refusals<Origin>({
      {R"({"id":"s","at":-1})", "invalid value: integer `-1`, expected u64 at line 1 column 17"},
      {R"({"id":"s","at":2.0})",
       "invalid type: floating point `2.0`, expected u64 at line 1 column 18"},
      {R"({"id":"s","at":18446744073709551616})",
       "invalid type: floating point `1.8446744073709552e19`, expected u64 at line 1 column 35"},
      {R"({"id":"s"})", "missing field `at` at line 1 column 10"},
      {R"(["s"])", "invalid length 1, expected struct Origin with 2 elements at line 1 column 5"},
  });

  // The tail that follows `version` in the output when no other member is given. It has no opening
  // brace; each use below puts one in front, together with its version.
  const std::string defaults =
      R"("preset":"default","colors":[],"angle":180.0,"image":null,"opacity":null})";
  expect_reads<Look>(R"({"version":0})", R"({"version":0,)" + defaults);
  expect_reads<Look>(R"({"version":4294967295})", R"({"version":4294967295,)" + defaults);
  expect_reads<Look>("[]", R"({"version":1,)" + defaults);
  // Two elements fill version and preset, and the remaining four positions keep their defaults.
  expect_reads<Look>(R"([2,"ocean"])",
                     R"({"version":2,"preset":"ocean","colors":[],"angle":180.0,"image":null,)"
                     R"("opacity":null})");
  // f64 takes every number; nullable fields take null as unset.
  expect_reads<Look>(R"({"angle":90,"opacity":4.5e1,"image":null})",
                     R"({"version":1,"preset":"default","colors":[],"angle":90.0,"image":null,)"
                     R"("opacity":45.0})");
  // For an f64 even a number beyond u64 is fine; it is rounded to a double and written as
  // 1.8446744073709552e19. The integer -1 is written back as -1.0.
  expect_reads<Look>(R"({"angle":-1,"opacity":18446744073709551616})",
                     R"({"version":1,"preset":"default","colors":[],"angle":-1.0,"image":null,)"
                     R"("opacity":1.8446744073709552e19})");
  // The largest u64 has to survive unchanged; a detour through a double would round it to 2^64.
  expect_reads<Origin>(R"({"id":"s","at":18446744073709551615})",
                       R"({"id":"s","at":18446744073709551615})");
  expect_reads<Origin>(R"(["s",0])", R"({"id":"s","at":0})");
}

TEST(JsonRecordRead, NestedRecordsAndTheIndexRule) {
  // The quoted length is the first required position without an element, not the number of
  // elements. `["a","b"]` has 2, but position 2 is the defaulted `kind`, so it fails at `type`
  // with length 3. With four elements, `gender` at 4 may be missing and `depth` gives 5; adding a
  // null for `gender` leaves it at 5. The same rule holds inside `notes` and `forkOf`.
  expect_refusals<Session>({
      {R"(["a","b"])",
       "invalid length 3, expected struct Session with 9 elements at line 1 column 9"},
      {R"(["a","b","k","c"])",
       "invalid length 5, expected struct Session with 9 elements at line 1 column 17"},
      {R"(["a","b","k","c",null])",
       "invalid length 5, expected struct Session with 9 elements at line 1 column 22"},
      {R"(["a","b",null,"c",null,"d"])",
       "invalid type: null, expected a string at line 1 column 13"},
      {R"({"title":5})", "invalid type: integer `5`, expected a string at line 1 column 10"},
      {R"({"id":"","title":"","depth":""})", "missing field `type` at line 1 column 31"},
      {R"({"title":"","depth":""})", "missing field `id` at line 1 column 23"},
      {R"({"title":5,"createdAt":"x"})",
       "invalid type: integer `5`, expected a string at line 1 column 10",
       "invalid type: string \"x\", expected i64"},
      {R"({"notes":1,"kind":2})",
       "invalid type: integer `1`, expected a sequence at line 1 column 10",
       "invalid type: integer `2`, expected a string"},
      {R"({"kind":null})", "invalid type: null, expected a string at line 1 column 12"},
      {R"({"notes":null})", "invalid type: null, expected a sequence at line 1 column 13"},
      {R"({"notes":[5]})",
       "invalid type: integer `5`, expected struct Message at line 1 column 11"},
      {R"({"notes":[["r"]]})",
       "invalid length 1, expected struct Message with 3 elements at line 1 column 15"},
      {R"({"notes":[{"role":"r"}]})", "missing field `text` at line 1 column 22"},
      {R"({"notes":[{"text":""}]})", "missing field `role` at line 1 column 21"},
      {R"({"notes":[["r","t",null,"x"]]})", "trailing characters at line 1 column 24",
       "invalid length 4, expected fewer elements in array"},
      {R"({"forkOf":3})", "invalid type: integer `3`, expected struct Origin at line 1 column 11"},
      {R"({"forkOf":["s"]})",
       "invalid length 1, expected struct Origin with 2 elements at line 1 column 15"},
      {R"({"forkOf":{"id":"s","at":-1}})",
       "invalid value: integer `-1`, expected u64 at line 1 column 27"},
  });
  // A record with one field says "1 element", in the singular. In `[[],1]` the first element is
  // already the whole record, so text stops at the comma in column 4.
  expect_refusals<Store>({
      {"[]", "invalid length 0, expected struct Store with 1 element at line 1 column 2"},
      {"[[],1]", "trailing characters at line 1 column 4",
       "invalid length 2, expected fewer elements in array"},
      {"{}", "missing field `sessions` at line 1 column 2"},
      {R"({"sessions":null})", "invalid type: null, expected a sequence at line 1 column 16"},
      {R"({"sessions":[null]})", "invalid type: null, expected struct Session at line 1 column 17"},
  });

  // A null for an optional field reads as unset, and with Absent::omit it is then gone from the
  // output.
  expect_reads<Session>(R"({"id":"","title":"","type":"","depth":"","gender":null,"forkOf":null})",
                        R"({"id":"","title":"","kind":"assistant","type":"","depth":"",)"
                        R"("notes":[],"createdAt":0})");
  // Array and object forms may be mixed: one message is an array without its image, the next an
  // object with a null one, and both are written as objects without `image`. The ninth element is
  // missing, so `createdAt` is 0.
  expect_reads<Session>(
      R"(["a","b","k","c",null,"d",[["r","t"],{"role":"u","text":"","image":null}],["s",2]])",
      R"({"id":"a","title":"b","kind":"k","type":"c","depth":"d","notes":[{"role":"r","text":"t"},)"
      R"({"role":"u","text":""}],"forkOf":{"id":"s","at":2},"createdAt":0})");
  // The outer brackets are the record in array form, the inner ones its empty `sessions`.
  expect_reads<Store>("[[]]", R"({"sessions":[]})");
}

TEST(JsonRecordRead, DuplicateKeysInText) {
  // The column is that of the colon after the repeated key, 15 here, so the second value is not
  // read first.
  expect_refusals<Persona>({
      {R"({"id":"a","id":"b","name":"n"})", "duplicate field `id` at line 1 column 15", text_only},
  });
  // A repeat is judged by the key having been seen, not by its value: a first `null` counts
  // although it leaves the field unset, and repeating the same value is refused too.
  expect_refusals<Look>({
      {R"({"image":null,"image":"x"})", "duplicate field `image` at line 1 column 22", text_only},
      {R"({"preset":"a","preset":"a"})", "duplicate field `preset` at line 1 column 23", text_only},
  });
  // Each nested record keeps its own account of the keys seen, so the repeat is found inside the
  // message.
  expect_refusals<Session>({
      {R"({"notes":[{"role":"r","text":"t","image":null,"image":"x"}]})",
       "duplicate field `image` at line 1 column 54", text_only},
  });
  expect_refusals<Store>({
      {R"({"sessions":[],"sessions":[]})", "duplicate field `sessions` at line 1 column 26",
       text_only},
  });
  // A parsed object holds one value per key, the last one given.
  auto persona = decode_value<Persona>(*parse(R"({"id":"a","id":"b","name":"n"})"));
  ASSERT_TRUE(persona.ok()) << persona.error();
  EXPECT_EQ(persona->id, "b");
}

TEST(JsonRecordRead, FlattenedRecordReadsItsVersionFirst) {
  // `{"presets":5}` fails for the missing version, not for the 5. In the case with two wrong
  // members, text keeps document order and reports `relay`, while the parsed form meets `key`
  // first; column 31 is the closing brace. Repeats among set-aside members are still noticed in
  // text. A preset array that is too long has its own wording here, the same on both paths.
  expect_refusals<SettingsFile>({
      // The set-aside members are judged only after `version`.
      {R"({"presets":5})", "missing field `version` at line 1 column 13"},
      {R"({"version":-1,"relay":"x"})",
       "invalid value: integer `-1`, expected u32 at line 1 column 13"},
      {R"({"version":1,"version":2,"relay":"x"})", "duplicate field `version` at line 1 column 23",
       text_only},
      // Faults among the set-aside members carry the position where the object closed.
      {R"({"version":1,"relay":1,"key":2})",
       "invalid type: integer `1`, expected a boolean at line 1 column 31",
       "invalid type: integer `2`, expected a string"},
      {R"({"version":1,"key":"a","key":"b"})", "duplicate field `key` at line 1 column 33",
       text_only},
      {R"({"version":1,"presets":[["a","b","c","d"]]})",
       "invalid length 4, expected 3 elements in sequence at line 1 column 43"},
      {R"({"version":1,"presets":[["a"]]})",
       "invalid length 1, expected struct Preset with 3 elements at line 1 column 31"},
      {R"({"version":1,"presets":[{"name":"n"}]})", "missing field `id` at line 1 column 38"},
      {"[1]", "invalid type: sequence, expected struct SettingsFile at line 1 column 1"},
  });
  // `version` may come last: `key` is set aside until the object has closed.
  expect_reads<SettingsFile>(R"({"key":"k","version":3})",
                             R"({"version":3,"key":"k","relay":false,"presets":[]})");
  // `Key` differs in case and `other` is unknown; Settings does not deny unknown members, so both
  // are dropped and `key` keeps its empty default.
  expect_reads<SettingsFile>(
      R"({"version":1,"Key":"x","presets":[["a","b"]],"other":[[[]]],"relay":true})",
      R"({"version":1,"key":"","relay":true,"presets":[{"id":"a","name":"b","url":""}]})");
}

TEST(JsonRecordRead, DepthLimitCoversReadValuesOnly) {
  const std::string prefix = R"({"id":"a","name":"n","settings":)";
  // nested(2) is `[[]]`: n levels of arrays, the innermost one empty.
  auto nested = [](std::size_t n) { return std::string(n, '[') + std::string(n, ']'); };
  // The outer object is level 1: settings may hold 127 more levels.
  auto ok = decode_text<Persona>(prefix + nested(127) + "}");
  ASSERT_TRUE(ok.ok()) << ok.error();
  EXPECT_EQ(to_compact(ok->settings), nested(127));
  // With the object as level 1, the 127th bracket is level 128 and still allowed. The 128th is one
  // too many, so the column is the prefix length plus 128.
  const std::string limit =
      fmt::format("recursion limit exceeded at line 1 column {}", prefix.size() + 128);
  // Reading stops at the same bracket for 128 levels and for 100,000, so the message is identical
  // and the depth of the rest does not matter.
  expect_refusals<Persona>({{prefix + nested(128) + "}", limit, text_only},
                            {prefix + nested(100'000) + "}", limit, text_only}});

  // The same 100,000 levels under an unknown key are passed over without counting against the
  // limit, and the `name` after them must still be found.
  auto skipped = decode_text<Persona>(R"({"id":"a","x":)" + nested(100'000) + R"(,"name":"n"})");
  ASSERT_TRUE(skipped.ok()) << skipped.error();
  EXPECT_EQ(encode_compact(*skipped),
            R"({"id":"a","name":"n","createdAt":0,"updatedAt":0,"settings":null})");
}

TEST(JsonRecordRead, AliasesSetTheFieldOfTheirKey) {
  // The field's own key is tried along with its two aliases, so all three spellings have to give
  // the same record.
  for (const std::string key : {"minWidth", "min-width", "min_width"}) {
    expect_reads<Pane>(R"({"name":"a",")" + key + R"(":5,"other":1})",
                       R"({"label":"a","minWidth":5.0,"onTop":false})");
  }
  // Aliases add no array positions: three fields, three elements.
  expect_reads<Pane>(R"(["a",7,true])", R"({"label":"a","minWidth":7.0,"onTop":true})");
  // Messages name the field's own key even if only an alias was used: `name` given twice is a
  // duplicate of `label`. That case is for text only, because a parsed object merges two equal
  // keys, whereas two different spellings remain separate there.
  expect_refusals<Pane>({
      // Two keys of one field are a repeated field, named by its own key, from a parsed
      // object as well.
      {R"({"label":"a","min-width":1,"minWidth":2})",
       "duplicate field `minWidth` at line 1 column 38"},
      {R"({"label":"a","minWidth":1,"min_width":1})",
       "duplicate field `minWidth` at line 1 column 38"},
      {R"({"name":"a","label":"b"})", "duplicate field `label` at line 1 column 20"},
      {R"({"name":"a","name":"b"})", "duplicate field `label` at line 1 column 19", text_only},
      {R"({"min-width":1})", "missing field `label` at line 1 column 15"},
      {R"({"name":"a","min-width":"x"})",
       "invalid type: string \"x\", expected f64 at line 1 column 27"},
      {R"({"Name":"a"})", "missing field `label` at line 1 column 12"},
  });
}

TEST(JsonRecordRead, DeniedUnknownKeysNameEveryAcceptedKey) {
  // Each field's own key is followed by its aliases, in the order they were declared.
  const std::string pane_keys =
      "expected one of `label`, `name`, `minWidth`, `min-width`, `min_width`, `onTop`";
  // An unknown key is refused at the colon after it: for `{"x":1}` that is column 5, before the
  // missing `label` would be noticed at the closing brace.
  expect_refusals<StrictPane>({
      {R"({"label":"a","width":1})",
       "unknown field `width`, " + pane_keys + " at line 1 column 21"},
      // Refused where it is met: before a missing key, and before a later wrong value in
      // text (a parsed object is read in ascending key order).
      {R"({"x":1})", "unknown field `x`, " + pane_keys + " at line 1 column 5"},
      {R"({"onTop":1,"a":2})", "invalid type: integer `1`, expected a boolean at line 1 column 10",
       "unknown field `a`, " + pane_keys},
      {R"({"label":"a","MinWidth":1})",
       "unknown field `MinWidth`, " + pane_keys + " at line 1 column 24"},
      {R"({"name":"a","min-width":1,"min_width":2})",
       "duplicate field `minWidth` at line 1 column 38"},
  });
  // Denying unknown members leaves the aliases usable, since they count as accepted keys.
  expect_reads<StrictPane>(R"({"min_width":1.5,"name":"p"})",
                           R"({"label":"p","minWidth":1.5,"onTop":false})");

  expect_refusals<Nothing>({
      {R"({"a":1})", "unknown field `a`, there are no fields at line 1 column 5"},
  });
  expect_reads<Nothing>("{}", "{}");

  // The flattened record judges the members set aside, once the object has closed.
  expect_refusals<StrictSettingsFile>({
      {R"({"version":1,"x":2})",
       "unknown field `x`, expected one of `key`, `relay` at line 1 column 19"},
      {R"({"x":2})", "missing field `version` at line 1 column 7"},
  });
  // `relay` is met before `version` and is unknown to the outer record, yet it must be set aside,
  // not refused on the spot.
  expect_reads<StrictSettingsFile>(R"({"relay":true,"version":2})",
                                   R"({"version":2,"key":"","relay":true})");
}

// ---------------------------------------------------------------------------------------
// Writing

TEST(JsonRecordWrite, NullableFieldsAreWrittenAsNull) {
  // Pretty output indents by two spaces per level, keeps an empty sequence on one line and ends
  // without a newline.
  const std::string pretty =
      "{\n"
      "  \"version\": 1,\n"
      "  \"preset\": \"default\",\n"
      "  \"colors\": [],\n"
      "  \"angle\": 180.0,\n"
      "  \"image\": null,\n"
      "  \"opacity\": null\n"
      "}";
  EXPECT_EQ(encode_pretty(Look{}), pretty);
  EXPECT_EQ(encode_compact(Look{}),
            R"({"version":1,"preset":"default","colors":[],"angle":180.0,"image":null,)"
            R"("opacity":null})");

  Look look;
  look.version = 2;
  look.preset = "custom";
  look.colors = {"#aabbcc", "#000000"};
  // Assigned as an integer but stored as a double, so it is written as 90.0 and stays a floating
  // point number in the file.
  look.angle = 90;
  look.image = "bg.png";
  look.opacity = 0.55;
  EXPECT_EQ(encode_pretty(look),
            "{\n"
            "  \"version\": 2,\n"
            "  \"preset\": \"custom\",\n"
            "  \"colors\": [\n"
            "    \"#aabbcc\",\n"
            "    \"#000000\"\n"
            "  ],\n"
            "  \"angle\": 90.0,\n"
            "  \"image\": \"bg.png\",\n"
            "  \"opacity\": 0.55\n"
            "}");
}

TEST(JsonRecordWrite, OptionalFieldsAreLeftOut) {
  // Only unset optional fields are left out; an empty sequence is still written.
  EXPECT_EQ(encode_pretty(Store{}), "{\n  \"sessions\": []\n}");

  Session s;
  s.id = "s1";
  s.title = "T\"1\"";
  s.type = "char";
  s.depth = "deep";
  // The newline must come out as an escape, while the three UTF-8 bytes after it are written as
  // they are. Only the second message has an image, so only it gets that member.
  s.notes = {Message{"user", "hi\n\xE4\xB8\xAD", std::nullopt},
             Message{"bot", "", std::string("s1_1.jpg")}};
  // The largest u64 again, this time on the writing side, where a signed or floating point step
  // would change it.
  s.forkOf = Origin{"s0", 18446744073709551615ull};
  s.createdAt = -1;
  // `gender` is unset and therefore absent between `type` and `depth`, while the set `forkOf` is
  // written in its declared place before `createdAt`.
  const std::string pretty =
      "{\n"
      "  \"sessions\": [\n"
      "    {\n"
      "      \"id\": \"s1\",\n"
      "      \"title\": \"T\\\"1\\\"\",\n"
      "      \"kind\": \"assistant\",\n"
      "      \"type\": \"char\",\n"
      "      \"depth\": \"deep\",\n"
      "      \"notes\": [\n"
      "        {\n"
      "          \"role\": \"user\",\n"
      "          \"text\": \"hi\\n\xE4\xB8\xAD\"\n"
      "        },\n"
      "        {\n"
      "          \"role\": \"bot\",\n"
      "          \"text\": \"\",\n"
      "          \"image\": \"s1_1.jpg\"\n"
      "        }\n"
      "      ],\n"
      "      \"forkOf\": {\n"
      "        \"id\": \"s0\",\n"
      "        \"at\": 18446744073709551615\n"
      "      },\n"
      "      \"createdAt\": -1\n"
      "    }\n"
      "  ]\n"
      "}";
  // The store holds a copy of `s`, so the changes made to `s` below do not reach it.
  EXPECT_EQ(encode_pretty(Store{{s}}), pretty);

  // The two optional fields swap roles: `forkOf` becomes unset and disappears, and `gender` is set
  // to an empty string, which counts as a value and is written.
  s.forkOf.reset();
  s.gender = "";
  // The expected text is joined from several literals because a raw string does not interpret `\x`
  // escapes; the UTF-8 bytes need an ordinary literal between the raw ones. The `\n` inside the
  // raw part is the two-character JSON escape.
  EXPECT_EQ(encode_compact(s),
            R"({"id":"s1","title":"T\"1\"","kind":"assistant","type":"char","gender":"",)"
            R"("depth":"deep","notes":[{"role":"user","text":"hi\n)"
            "\xE4\xB8\xAD"
            R"("},{"role":"bot","text":"","image":"s1_1.jpg"}],"createdAt":-1})");
}

TEST(JsonRecordWrite, FreeFormAndFlattenedMembers) {
  // The free-form value is given with `b` first and written with `a` first, since a parsed object
  // keeps its keys in ascending order. The record's own fields keep their declared order.
  Persona p{"p", "n", 0, -5, *parse(R"({"b":1,"a":[true,{}]})")};
  EXPECT_EQ(encode_pretty(p),
            "{\n"
            "  \"id\": \"p\",\n"
            "  \"name\": \"n\",\n"
            "  \"createdAt\": 0,\n"
            "  \"updatedAt\": -5,\n"
            "  \"settings\": {\n"
            "    \"a\": [\n"
            "      true,\n"
            "      {}\n"
            "    ],\n"
            "    \"b\": 1\n"
            "  }\n"
            "}");
  // The preset's empty `url` and the false `relay` are written although they equal their defaults;
  // being defaulted matters only for reading.
  SettingsFile f{2, Settings{"", false, {Preset{"a", "b", ""}}}};
  EXPECT_EQ(encode_compact(f),
            R"({"version":2,"key":"","relay":false,"presets":[{"id":"a","name":"b","url":""}]})");
}

// Reads untidy input once, writes it, and requires that reading the result and writing it again
// changes nothing. The first output is not compared with a fixed text, so what is tested is the
// round trip, not the layout.
template <class T>
void expect_stable(std::string_view messy) {
  SCOPED_TRACE(messy);
  auto first = decode_text<T>(messy);
  ASSERT_TRUE(first.ok()) << first.error();
  const std::string pretty = encode_pretty(*first);
  auto again = decode_text<T>(pretty);
  ASSERT_TRUE(again.ok()) << again.error();
  EXPECT_EQ(encode_pretty(*again), pretty);
  // Also goes through the compact form and a parsed object. Its keys are sorted, but the record
  // writes its fields in declared order, so the pretty text has to match all the same.
  auto from_value = decode_value<T>(*parse(encode_compact(*first)));
  ASSERT_TRUE(from_value.ok()) << from_value.error();
  EXPECT_EQ(encode_pretty(*from_value), pretty);
}

TEST(JsonRecordWrite, WriteOfReadIsStable) {
  // Combines out-of-order keys, an unknown `x`, a null `gender` and array forms for the note and
  // `forkOf`. `Kind` is not `kind`, so it is dropped and the default is written, which must then
  // read back the same.
  expect_stable<Store>(
      " {\"x\":1,\"sessions\":[{\"depth\":\"d\",\"createdAt\":-7,\"type\":\"t\",\"title\":"
      "\"\\u4e2d\\t\",\"id\":\"i\",\"gender\":null,\"notes\":[[\"r\",\"\\\"q\\\"\",\"img\"]],"
      "\"forkOf\":[\"o\",3],\"Kind\":\"k\"}]}\n");
  // Very small and very large doubles, a control character given as an escape, a slash and a raw
  // 0x7F byte: each must settle into one written form after the first pass.
  expect_stable<Look>(
      "{\"opacity\":1e-7,\"angle\":1.5e16,\"colors\":[\"\\u001f\",\"/\"],"
      "\"image\":\"\x7F\"}");
  // The numbers sit in the free-form value, which has no field type to guide them; negative zero
  // and 0.00001 must keep the same text after being read again.
  expect_stable<Persona>(R"(["a","b",1,2,{"z":{"y":[0.00001,-0.0]},"a":null}])");
  // `version` comes last in the input and first in the output, so the second reading meets the
  // members in a different order from the first.
  expect_stable<SettingsFile>(R"({"presets":[["a","b","c"]],"relay":true,"version":9})");
}

}  // namespace
}  // namespace ubo::json
