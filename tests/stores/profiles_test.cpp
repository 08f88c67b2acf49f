/*
 * Checks profile records and the commands built on them by comparing exact strings. Two tables
 * decode JSON both from text and from an already parsed value, and compare the re-encoded result
 * or the full error. The remaining tests call commands by name through the fixture's table, then
 * compare the reply, the content of profiles.json and the events sent. Replies contain freshly
 * made ids, so expected texts carry placeholders that Ids binds on first sight and checks
 * afterwards. State lives in the data directory, the settable clock and the event queue, so a
 * scenario clears the directory, sets the clock before the call and drains the events after it.
 */
#include "stores/profiles.h"

#include <fmt/ranges.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <map>
#include <regex>

#include "base/fs.h"
#include "commands/profile_rows.h"
#include "stores/store_fixture.h"

namespace ubo::stores {
namespace {

namespace fs = std::filesystem;

// ---------------------------------------------------------------------------------------
// The records

enum class Rec { profile, store, legacy };

// Folds success and failure into one string, so a single comparison covers both. Success is shown
// by encoding the decoded record again, which makes filled-in defaults and dropped unknown keys
// visible: for a Profile, the text {} comes back with five fields.
template <class T>
std::string outcome(const Result<T>& r) {
  return r ? "ok:" + json::encode_compact(*r) : "error:" + r.error();
}

// Decodes from raw text, the route on which errors carry a line and column. read_value mirrors it
// case by case, so a new Rec value needs a branch in both.
std::string read_text(Rec rec, std::string_view text) {
  switch (rec) {
    case Rec::profile:
      return outcome(json::decode_text<Profile>(text));
    case Rec::store:
      return outcome(json::decode_text<ProfileStore>(text));
    case Rec::legacy:
      return outcome(json::decode_text<LegacyStore>(text));
  }
  // Reached only for a value outside the enum. The empty string has neither the ok: nor the error:
  // prefix, so it fails whichever expectation it meets.
  return {};
}

// Decodes from a tree that json::parse has already built. Positions are gone by then, and an
// array's full length is known up front, so some reasons differ from those of read_text.
std::string read_value(Rec rec, const json::Value& value) {
  switch (rec) {
    case Rec::profile:
      return outcome(json::decode_value<Profile>(value));
    case Rec::store:
      return outcome(json::decode_value<ProfileStore>(value));
    case Rec::legacy:
      return outcome(json::decode_value<LegacyStore>(value));
  }
  return {};
}

// The parsed form gives the text's reason without its position.
const std::string same = "<same>";
// Only text can hold this fault (syntax, a key given twice).
const std::string text_only = "<text only>";

// One rejected input and its reason on both routes. The value_error field is either a literal
// reason or one of the two markers above, which the loop recognises by comparing strings, so a row
// with three fields claims that both routes give the same reason.
struct Refusal {
  Rec rec;
  std::string text;
  std::string error;  // from text, with its position
  std::string value_error = same;
};

// Runs each row through the text route and, unless the fault exists only in text, through the
// parsed route too.
TEST(ProfileRecords, RefusalsFromTextAndFromArguments) {
  // Columns count from 1. A bad scalar is reported at its last character: in {"createdAt":1.5} the
  // number fills columns 14 to 16, hence 16. A wrong array or object is reported at its opening
  // bracket, a missing field at the closing brace, and a repeated key at the colon after it.
  // Surplus elements differ by route: text stops at the comma after the last field, column 17 for
  // six profile elements, while the parsed form reports the whole length, 6.
  const std::vector<Refusal> cases = {
      {Rec::profile, "null", "invalid type: null, expected struct Profile at line 1 column 4"},
      {Rec::profile, R"("x")",
       "invalid type: string \"x\", expected struct Profile at line 1 column 3"},
      {Rec::profile, "true",
       "invalid type: boolean `true`, expected struct Profile at line 1 column 4"},
      {Rec::profile, R"({"createdAt":1.5})",
       "invalid type: floating point `1.5`, expected i64 at line 1 column 16"},
      {Rec::profile, R"({"updatedAt":2e3})",
       "invalid type: floating point `2000.0`, expected i64 at line 1 column 16"},
      {Rec::profile, R"({"createdAt":9223372036854775808})",
       "invalid value: integer `9223372036854775808`, expected i64 at line 1 column 32"},
      {Rec::profile, R"({"createdAt":null})",
       "invalid type: null, expected i64 at line 1 column 17"},
      {Rec::profile, R"({"playerName":null})",
       "invalid type: null, expected a string at line 1 column 18"},
      {Rec::profile, R"({"playerPersona":5})",
       "invalid type: integer `5`, expected a string at line 1 column 18"},
      {Rec::profile, R"({"id":["a"]})",
       "invalid type: sequence, expected a string at line 1 column 7"},
      // Text in document order, a parsed argument in ascending key order.
      {Rec::profile, R"({"playerName":1,"id":2})",
       "invalid type: integer `1`, expected a string at line 1 column 15",
       "invalid type: integer `2`, expected a string"},
      {Rec::profile, "{\n  \"createdAt\": 1.5\n}",
       "invalid type: floating point `1.5`, expected i64 at line 2 column 18"},
      {Rec::profile, "[1]", "invalid type: integer `1`, expected a string at line 1 column 2"},
      {Rec::profile, R"(["a","b","c",1,2.5])",
       "invalid type: floating point `2.5`, expected i64 at line 1 column 18"},
      {Rec::profile, R"(["a","b","c",1,2,3])", "trailing characters at line 1 column 17",
       "invalid length 6, expected fewer elements in array"},
      {Rec::profile, R"({"id":"a","id":"b"})", "duplicate field `id` at line 1 column 15",
       text_only},
      {Rec::profile, R"({"id":"a"} x)", "trailing characters at line 1 column 12", text_only},
      {Rec::profile, "", "EOF while parsing a value at line 1 column 0", text_only},

      {Rec::store, "{}", "missing field `version` at line 1 column 2"},
      {Rec::store, R"({"profiles":[]})", "missing field `version` at line 1 column 15"},
      {Rec::store, R"({"activeId":null})", "missing field `version` at line 1 column 17"},
      {Rec::store, R"({"version":2})", "missing field `profiles` at line 1 column 13"},
      {Rec::store, R"({"version":2,"profiles":{}})",
       "invalid type: map, expected a sequence at line 1 column 25"},
      {Rec::store, R"({"version":2,"profiles":[5]})",
       "invalid type: integer `5`, expected struct Profile at line 1 column 26"},
      {Rec::store, R"({"version":2,"profiles":[{"playerName":null}]})",
       "invalid type: null, expected a string at line 1 column 43"},
      {Rec::store, R"({"version":2,"profiles":[],"activeId":5})",
       "invalid type: integer `5`, expected a string at line 1 column 39"},
      {Rec::store, R"({"version":-1,"profiles":[]})",
       "invalid value: integer `-1`, expected u32 at line 1 column 13"},
      {Rec::store, R"({"version":4294967296,"profiles":[]})",
       "invalid value: integer `4294967296`, expected u32 at line 1 column 21"},
      {Rec::store, R"({"version":2.0,"profiles":[]})",
       "invalid type: floating point `2.0`, expected u32 at line 1 column 14"},
      {Rec::store, "true",
       "invalid type: boolean `true`, expected struct ProfileStore at line 1 column 4"},
      {Rec::store, "[]",
       "invalid length 0, expected struct ProfileStore with 3 elements at line 1 column 2"},
      {Rec::store, "[2]",
       "invalid length 1, expected struct ProfileStore with 3 elements at line 1 column 3"},
      {Rec::store, "[2,[],null,1]", "trailing characters at line 1 column 11",
       "invalid length 4, expected fewer elements in array"},
      {Rec::store, R"({"version":2,"profiles":[],"version":2})",
       "duplicate field `version` at line 1 column 37", text_only},
      {Rec::store, "\xEF\xBB\xBF{\"version\":2,\"profiles\":[]}",
       "expected value at line 1 column 1", text_only},
      {Rec::store, R"({"version":2,"profiles":[]} {})", "trailing characters at line 1 column 29",
       text_only},

      {Rec::legacy, "{}", "missing field `version` at line 1 column 2"},
      {Rec::legacy, R"({"playerName":"a"})", "missing field `version` at line 1 column 18"},
      {Rec::legacy, R"({"version":1,"playerName":5})",
       "invalid type: integer `5`, expected a string at line 1 column 27"},
      {Rec::legacy, R"("x")",
       "invalid type: string \"x\", expected struct LegacyStore at line 1 column 3"},
      {Rec::legacy, "[]",
       "invalid length 0, expected struct LegacyStore with 3 elements at line 1 column 2"},
      {Rec::legacy, R"([1,"a","b","c"])", "trailing characters at line 1 column 11",
       "invalid length 4, expected fewer elements in array"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(read_text(c.rec, c.text), "error:" + c.error);
    // Must come before the parse below: a syntax fault would make json::parse fail, and the ASSERT
    // would then end the whole test instead of this row.
    if (c.value_error == text_only) continue;
    auto value = json::parse(c.text);
    ASSERT_TRUE(value) << value.error();
    const std::string reason =
        c.value_error == same ? c.error.substr(0, c.error.rfind(" at line ")) : c.value_error;
    EXPECT_EQ(read_value(c.rec, *value), "error:" + reason);
  }
}

// The counterpart of the refusals: each input must decode and encode to the given compact form,
// whose key order is fixed whatever order the input used.
TEST(ProfileRecords, AcceptedFormsFromTextAndFromArguments) {
  // What a profile with no keys decodes to. Profile fields may be missing, unlike the version and
  // profiles of a store, but the refusals above show that they may not be null.
  const std::string empty_profile =
      R"({"id":"","playerName":"","playerPersona":"","createdAt":0,"updatedAt":0})";
  // Values of keys that no field takes may nest to any depth.
  const std::string deep = std::string(300, '[') + std::string(300, ']');
  // Includes the edges of the number ranges: both ends of i64, and 4294967295, the largest u32,
  // one below the version refused above. A missing activeId and a null one both come out as null,
  // and the array form may leave out trailing fields that have a default, so [4294967295,[["a"]]]
  // is a whole store holding one profile with only its id set.
  const struct {
    Rec rec;
    std::string text, compact;
    bool from_text_only = false;  // deeper than a parsed argument may be
  } cases[] = {
      {Rec::profile, "{}", empty_profile},
      {Rec::profile, R"(["a","b"])",
       R"({"id":"a","playerName":"b","playerPersona":"","createdAt":0,"updatedAt":0})"},
      {Rec::profile,
       R"({"updatedAt":-9223372036854775808,"x":[[{"y":null}]],)"
       R"("createdAt":9223372036854775807,"playerPersona":"p"})",
       R"({"id":"","playerName":"","playerPersona":"p",)"
       R"("createdAt":9223372036854775807,"updatedAt":-9223372036854775808})"},
      {Rec::store, R"({"version":2,"profiles":[{}]})",
       R"({"version":2,"profiles":[)" + empty_profile + R"(],"activeId":null})"},
      {Rec::store, R"({"activeId":"x","profiles":[],"version":1,"extra":{"deep":[[[]]]}})",
       R"({"version":1,"profiles":[],"activeId":"x"})"},
      {Rec::store, R"({"version":2,"skipped":)" + deep + R"(,"profiles":[]})",
       R"({"version":2,"profiles":[],"activeId":null})", true},
      {Rec::store, R"({"version":0,"profiles":[],"activeId":null})",
       R"({"version":0,"profiles":[],"activeId":null})"},
      {Rec::store, R"([4294967295,[["a"]]])",
       R"({"version":4294967295,"profiles":[{"id":"a","playerName":"","playerPersona":"",)"
       R"("createdAt":0,"updatedAt":0}],"activeId":null})"},
      {Rec::legacy, "[1]", R"({"version":1,"playerName":"","playerPersona":""})"},
      {Rec::legacy, R"({"playerPersona":"p","other":[1],"version":7})",
       R"({"version":7,"playerName":"","playerPersona":"p"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(read_text(c.rec, c.text), "ok:" + c.compact);
    if (c.from_text_only) continue;
    auto value = json::parse(c.text);
    ASSERT_TRUE(value) << value.error();
    EXPECT_EQ(read_value(c.rec, *value), "ok:" + c.compact);
  }
}

// ---------------------------------------------------------------------------------------
// The store through its commands

// Expected texts name fresh ids <A>, <B>, ...: where a name first appears it takes the id
// found there, which must be a version-4 UUID that no other name holds; later places must
// repeat that id.
class Ids {
 public:
  // Walks both texts in step, i through expected and j through actual. Plain characters must be
  // equal, while a name spans 3 characters of expected and 36 of actual. For ok:"<A>" the name
  // starts at i = 4 and j = 4, after it i is 7 and j is 40, and the closing quote brings j to 41,
  // the full length. Bindings outlast the call, so one object must serve all comparisons of a
  // scenario and a new one must start the next.
  bool match(std::string_view expected, std::string_view actual) {
    // The third group must start with 4, the UUID version, and the fourth with 8, 9, a or b, the
    // variant. Only lower-case hex passes. Being static, the pattern is compiled once.
    static const std::regex uuid_v4(
        "[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
    std::size_t j = 0;
    for (std::size_t i = 0; i < expected.size();) {
      if (!is_name(expected, i)) {
        if (j >= actual.size() || actual[j] != expected[i]) return false;
        ++i, ++j;
        continue;
      }
      std::string name(expected.substr(i, 3));
      auto it = ids_.find(name);
      if (it == ids_.end()) {
        // substr throws if the start lies past the end, hence the clamp. When actual ends too
        // early the piece is shorter than 36 characters and the pattern refuses it, so the result
        // is a mismatch and not an exception.
        std::string fresh(actual.substr(std::min(j, actual.size()), 36));
        if (!std::regex_match(fresh, uuid_v4)) return false;
        // Two names may not share an id. Without this check, a store that gave a second profile
        // the first one's id would still match texts that name them <A> and <B>.
        for (const auto& bound : ids_)
          if (bound.second == fresh) return false;
        it = ids_.emplace(name, fresh).first;
      }
      // Does the real work for a name bound earlier, where the same id must appear again. For one
      // bound just above it holds trivially.
      if (actual.substr(std::min(j, actual.size()), it->second.size()) != it->second) return false;
      j += it->second.size();
      i += 3;
    }
    // Expected is used up here, so anything left in actual is surplus text and counts as a
    // mismatch.
    return j == actual.size();
  }

  // The reverse of match: puts known ids into a command's arguments, so {"id":"<B>"} can address a
  // profile created in an earlier step. A name with no id yet is copied as it stands, which means
  // the binding match has to come first.
  std::string expand(std::string_view text) const {
    std::string out;
    for (std::size_t i = 0; i < text.size();) {
      auto it = is_name(text, i) ? ids_.find(std::string(text.substr(i, 3))) : ids_.end();
      if (it == ids_.end()) {
        out += text[i++];
      } else {
        out += it->second;
        i += 3;
      }
    }
    return out;
  }

 private:
  // A name is exactly three characters: an angle bracket, one capital letter, a closing bracket.
  // Markers such as <absent> therefore do not qualify and are compared as plain text.
  static bool is_name(std::string_view s, std::size_t i) {
    return i + 2 < s.size() && s[i] == '<' && s[i + 1] >= 'A' && s[i + 1] <= 'Z' && s[i + 2] == '>';
  }
  // Keyed by the name with its brackets, for example <A>, and holding the 36-character id.
  std::map<std::string, std::string> ids_;
};

// Builds a profile in the encoder's compact form, so the field order here must equal the
// encoder's. Doubled braces are fmt's escape for single ones. The strings go in without JSON
// escaping, so a text containing a quote or backslash must be passed already escaped.
std::string prof(std::string_view id, std::string_view name, std::string_view persona,
                 std::int64_t created, std::int64_t updated) {
  return fmt::format(
      R"({{"id":"{}","playerName":"{}","playerPersona":"{}","createdAt":{},"updatedAt":{}}})", id,
      name, persona, created, updated);
}

// Stands for a store without an active profile, which store() prints as null.
const std::optional<std::string> none;

// Builds a whole store in compact form from prof() texts, with an empty list giving []. The
// version defaults to 2, the one a newly created store gets; the sequence that starts from a
// version 1 file passes 1, since saving keeps the number it loaded.
std::string store(const std::vector<std::string>& profiles,
                  const std::optional<std::string>& active, std::uint32_t version = 2) {
  return fmt::format(R"({{"version":{},"profiles":[{}],"activeId":{}}})", version,
                     fmt::join(profiles, ","), active ? "\"" + *active + "\"" : "null");
}

// What a step leaves in profiles.json: no file, the file not written, or a file written
// with this content.
const std::string absent = "<absent>";
// The default for a step, so a command that is expected to write has to say so. It is stricter
// than equal content, because the inode must stay the same as well.
const std::string unchanged = "<unchanged>";

// Tells a rewritten file from an untouched one even when the bytes are equal, because a write that
// goes through a new file and a rename leaves a different inode behind. A missing file gives
// nullopt, and two of those compare equal.
std::optional<ino_t> inode_of(const fs::path& path) {
  // The word struct is needed: the function ::stat hides the type of the same name.
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return st.st_ino;
}

// Runs the profile commands against the fixture's data directory, with a clock that the tests set
// by hand.
class Profiles : public testing::StoreTest {
 protected:
  Profiles() {
    // The lambda captures this and reads clock_ at the time of each call, so assigning clock_
    // before run() is enough and the table is registered only once.
    commands::add_profile_rows_with_clock(table_, [this] { return clock_; });
  }

  // The arguments are the text of a JSON object keyed by parameter name. The result has the same
  // ok: or error: form that outcome() gives.
  std::string run(const std::string& name, const std::string& args = "{}") {
    return call(table_, name, args);
  }

  // profiles.json as the store reads it, after checking that it is exactly what the store
  // writes for that content.
  std::string stored() {
    auto text = read("profiles.json");
    if (!text) return absent;
    auto decoded = json::decode_text<ProfileStore>(*text);
    // Returned as text and not raised as a failure here, so the caller's comparison fails and
    // shows the reason for the decoding error.
    if (!decoded) return "<undecodable: " + decoded.error() + ">";
    // EXPECT and not ASSERT, because ASSERT returns without a value and does not compile in a
    // function that returns a string.
    EXPECT_EQ(*text, json::encode_pretty(*decoded));
    return json::encode_compact(*decoded);
  }

  // Takes the pending events, so a second call reports only what was sent in between. Each becomes
  // target, name and payload separated by spaces, the payload still being JSON: * profile-changed
  // "p1".
  std::vector<std::string> sent() {
    std::vector<std::string> out;
    for (const auto& e : take_events()) out.push_back(e.target + " " + e.name + " " + e.payload);
    return out;
  }

  // Directory iteration has no defined order, so the names are sorted to make two listings
  // comparable. The failed-write test uses this to notice a temporary file left behind.
  std::vector<std::string> file_names() {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(data_dir()))
      names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  }

  commands::CommandTable table_;
  std::int64_t clock_ = 0;
};

// Rows fill these members by position, so their order matters. A row that stops after the reply
// claims that the file is not written, that no event is sent and that the clock stands at 0.
struct Step {
  std::string command, args;
  std::string reply;                // may name ids as <A>, <B>, ...
  std::string file = unchanged;     // absent, unchanged, or the written store in compact form
  std::vector<std::string> events;  // the active ids announced as "profile-changed"
  std::int64_t now = 0;             // the clock during the step
};

// Steps run in order on one directory and one set of ids, so each depends on what the earlier ones
// left.
struct Sequence {
  std::string name;
  std::optional<std::string> initial;  // profiles.json before the first step
  std::vector<Step> steps;
};

// Plays each sequence and checks reply, file and events after every step, so an unwanted write or
// event shows up at the command that caused it.
TEST_F(Profiles, CommandSequences) {
  // The number in a name is the time of the last update: b80 is b70 after a save at 80, with
  // creation still at 70. Capital letters in brackets are generated ids, lower-case ids were
  // chosen by the caller. In d_new the creation time stays 0, although the save passes 9.
  const auto a60 = prof("<A>", "Ada", "", 60, 60);
  const auto b70 = prof("<B>", "Bob", "", 70, 70);
  const auto b80 = prof("<B>", "Bobby", "calm", 70, 80);
  const auto a90 = prof("<A>", "Ada", "bold", 60, 90);
  const auto mine = prof("mine", "C", "", 0, 0);
  const auto c130 = prof("<C>", "", "", 130, 130);
  const auto d_first = prof("d", "first", "", 0, 0);
  const auto d_new = prof("d", "new", "", 0, 50);
  const auto d_second = prof("d", "second", "", 3, 0);
  const auto e = prof("e", "", "", -7, 0);
  const auto f = prof("f", "", "", 0, 0);
  const auto g = prof("g", "", "", 0, 0);

  // Deletion is where the active id moves. Deleting <A> while <B> is active writes the file but
  // sends nothing; deleting <B>, the last one, stores null and announces an empty id. In the
  // second sequence the list is d, e, f, d, g with e active: deleting e activates the first d, and
  // deleting d removes both and activates f.
  const std::vector<Sequence> sequences = {
      {"from nothing",
       std::nullopt,
       {
           {"profile_list", "{}", "ok:[]", absent},
           {"profile_get", "{}", "ok:" + prof("", "", "", 0, 0), absent},
           {"profile_get_active", "{}", "ok:null", absent},
           {"profile_set_active", R"({"id":"x"})", "error:profile not found: x", absent},
           {"profile_delete", R"({"id":"x"})", "error:profile not found: x", absent},
           // The first profile made with an empty id becomes active; given times are dropped.
           {"profile_save",
            R"({"profile":{"id":"","playerName":"Ada","createdAt":5,"updatedAt":6}})",
            "ok:" + a60,
            store({a60}, "<A>"),
            {"<A>"},
            60},
           {"profile_save",
            R"({"profile":{"id":"","playerName":"Bob"}})",
            "ok:" + b70,
            store({a60, b70}, "<A>"),
            {},
            70},
           // An update keeps its place and creation time; not the active one: no event.
           {"profile_save",
            R"({"profile":["<B>","Bobby","calm",1,2]})",
            "ok:" + b80,
            store({a60, b80}, "<A>"),
            {},
            80},
           {"profile_save",
            R"({"profile":{"id":"<A>","playerName":"Ada","playerPersona":"bold"}})",
            "ok:" + a90,
            store({a90, b80}, "<A>"),
            {"<A>"},
            90},
           {"profile_get_by_id", R"({"id":"<B>"})", "ok:" + b80},
           {"profile_set_active", R"({"id":"<B>"})", "ok:null", store({a90, b80}, "<B>"), {"<B>"}},
           // Again: the file is rewritten and the id announced again.
           {"profile_set_active", R"({"id":"<B>"})", "ok:null", store({a90, b80}, "<B>"), {"<B>"}},
           {"profile_get", "{}", "ok:" + b80},
           {"profile_get_active", "{}", R"(ok:"<B>")"},
           {"profile_list", "{}", "ok:[" + a90 + "," + b80 + "]"},
           {"profile_delete", R"({"id":"<A>"})", "ok:null", store({b80}, "<B>")},
           {"profile_delete", R"({"id":"<B>"})", "ok:null", store({}, none), {""}},
           {"profile_set_active", R"({"id":""})", "error:active profile id cannot be empty"},
           {"profile_get", "{}", "ok:" + prof("", "", "", 0, 0)},
           // A chosen id is never made active, also in an empty list; a clock before the
           // epoch gives 0.
           {"profile_save",
            R"({"profile":["mine","C"]})",
            "ok:" + mine,
            store({mine}, none),
            {},
            -5},
           {"profile_save",
            R"({"profile":{"id":""}})",
            "ok:" + c130,
            store({mine, c130}, none),
            {},
            130},
           {"profile_get_active", "{}", "ok:null"},
           {"profile_set_active",
            R"({"id":"<C>"})",
            "ok:null",
            store({mine, c130}, "<C>"),
            {"<C>"}},
           {"profile_get", "{}", "ok:" + c130},
           {"profile_delete", R"({"id":"<C>"})", "ok:null", store({mine}, "mine"), {"mine"}},
       }},
      {"hand-edited file",
       R"({"extra":{"k":[1]},"version":1,"profiles":[{"id":"d","playerName":"first","note":1},)"
       R"({"id":"e","createdAt":-7},{"id":"f"},{"id":"d","playerName":"second","createdAt":3},)"
       R"({"id":"g"}],)"
       R"("activeId":"gone"})",
       {
           // The active id names no profile: the first one stands in, none is active.
           {"profile_get", "{}", "ok:" + d_first},
           {"profile_get_active", "{}", "ok:null"},
           {"profile_get_by_id", R"({"id":"d"})", "ok:" + d_first},
           {"profile_list", "{}",
            "ok:[" + d_first + "," + e + "," + f + "," + d_second + "," + g + "]"},
           // The first of equal ids is updated; the version and the stale active id are kept.
           {"profile_save",
            R"({"profile":{"id":"d","playerName":"new","createdAt":9}})",
            "ok:" + d_new,
            store({d_new, e, f, d_second, g}, "gone", 1),
            {},
            50},
           {"profile_set_active",
            R"({"id":"e"})",
            "ok:null",
            store({d_new, e, f, d_second, g}, "e", 1),
            {"e"}},
           // The first remaining profile becomes active, not the next or the last one.
           {"profile_delete",
            R"({"id":"e"})",
            "ok:null",
            store({d_new, f, d_second, g}, "d", 1),
            {"d"}},
           // Every profile with the id goes.
           {"profile_delete", R"({"id":"d"})", "ok:null", store({f, g}, "f", 1), {"f"}},
           {"profile_get_by_id", R"({"id":"d"})", "error:profile not found: d"},
       }},
  };

  for (const auto& seq : sequences) {
    SCOPED_TRACE(seq.name);
    fs::remove_all(data_dir());
    if (seq.initial) write("profiles.json", *seq.initial);
    take_events();
    // Fresh for each sequence, so <A> can mean a new id in a scenario that starts over.
    Ids ids;
    for (std::size_t i = 0; i < seq.steps.size(); ++i) {
      const Step& step = seq.steps[i];
      SCOPED_TRACE(fmt::format("step {}: {} {}", i + 1, step.command, step.args));
      // Content and inode are taken before the call, since afterwards there is nothing left to
      // compare a rewrite with.
      const auto before_text = read("profiles.json");
      const auto before_inode = inode_of(file("profiles.json"));
      clock_ = step.now;

      // Expansion uses only ids bound by earlier steps; the one created by this step is unknown
      // until its reply is matched.
      const std::string reply = run(step.command, ids.expand(step.args));
      // Matched before the file, so a save's reply binds the new id and the file then has to
      // repeat it, as the profile's id and, for the first one, as the active id too.
      EXPECT_TRUE(ids.match(step.reply, reply)) << "reply " << reply << "\n want " << step.reply;

      // Equal bytes alone would also be true of a rewrite with the same content, so the inode is
      // compared as well. Where no file existed, both sides are nullopt.
      if (step.file == unchanged) {
        EXPECT_EQ(read("profiles.json"), before_text);
        EXPECT_EQ(inode_of(file("profiles.json")), before_inode);
      } else {
        const std::string now_stored = stored();
        EXPECT_TRUE(ids.match(step.file, now_stored))
            << "file " << now_stored << "\nwant " << step.file;
        // Without a file both inodes would be nullopt, and the inequality would fail for a correct
        // step.
        if (step.file != absent) {
          EXPECT_NE(inode_of(file("profiles.json")), before_inode);
        }
      }

      const auto events = sent();
      // Ends the test on a mismatch, because the loop below indexes both lists with the same k.
      ASSERT_EQ(events.size(), step.events.size()) << ::testing::PrintToString(events);
      for (std::size_t k = 0; k < events.size(); ++k) {
        // The payload is the active id as a JSON string, so the empty id given by the step after
        // the last delete appears as a pair of quotes.
        const std::string want = "* profile-changed \"" + step.events[k] + "\"";
        EXPECT_TRUE(ids.match(want, events[k])) << events[k] << "\nwant " << want;
      }
    }
  }
}

// Compares the file byte for byte. stored() compares it with the encoder's own output and would
// follow a change in that encoder, whereas this fixes the two-space indent, the unescaped
// non-ASCII text, the escaped quotes and the lack of a final newline. The given id p1 also leaves
// activeId null.
TEST_F(Profiles, GoldenFiles) {
  clock_ = 1700000000123;
  ASSERT_EQ(run("profile_save",
                R"({"profile":{"id":"p1","playerName":"小明","playerPersona":"a \"quiet\" one"}})"),
            R"(ok:{"id":"p1","playerName":"小明","playerPersona":"a \"quiet\" one",)"
            R"("createdAt":1700000000123,"updatedAt":1700000000123})");
  EXPECT_EQ(read("profiles.json"),
            "{\n"
            "  \"version\": 2,\n"
            "  \"profiles\": [\n"
            "    {\n"
            "      \"id\": \"p1\",\n"
            "      \"playerName\": \"小明\",\n"
            "      \"playerPersona\": \"a \\\"quiet\\\" one\",\n"
            "      \"createdAt\": 1700000000123,\n"
            "      \"updatedAt\": 1700000000123\n"
            "    }\n"
            "  ],\n"
            "  \"activeId\": null\n"
            "}");
  // Deleting the only profile keeps the file, with an empty list written as [] on one line.
  ASSERT_EQ(run("profile_delete", R"({"id":"p1"})"), "ok:null");
  EXPECT_EQ(read("profiles.json"),
            "{\n"
            "  \"version\": 2,\n"
            "  \"profiles\": [],\n"
            "  \"activeId\": null\n"
            "}");
}

// Each row has arguments that fail to decode, so the reply names the parameter and the command,
// followed by the reason.
TEST_F(Profiles, ArgumentsThatCannotBeReadStopTheCallBeforeTheBody) {
  // The reasons are those of the parsed route, without a position. With playerName 1 and id 2 the
  // complaint is about the 2, because a parsed object is read in ascending key order.
  const struct {
    std::string command, args, error;
  } cases[] = {
      {"profile_save", "{}",
       "invalid args `profile` for command `profile_save`: command profile_save missing required "
       "key profile"},
      {"profile_save", R"({"profile":null})",
       "invalid args `profile` for command `profile_save`: invalid type: null, expected struct "
       "Profile"},
      {"profile_save", R"({"profile":"Ada"})",
       "invalid args `profile` for command `profile_save`: invalid type: string \"Ada\", expected "
       "struct Profile"},
      {"profile_save", R"({"profile":["a","b","c",1,2,3]})",
       "invalid args `profile` for command `profile_save`: invalid length 6, expected fewer "
       "elements in array"},
      {"profile_save", R"({"profile":{"createdAt":1.5}})",
       "invalid args `profile` for command `profile_save`: invalid type: floating point `1.5`, "
       "expected i64"},
      {"profile_save", R"({"profile":{"playerName":1,"id":2}})",
       "invalid args `profile` for command `profile_save`: invalid type: integer `2`, expected a "
       "string"},
      {"profile_get_by_id", "{}",
       "invalid args `id` for command `profile_get_by_id`: command profile_get_by_id missing "
       "required key id"},
      {"profile_delete", R"({"id":null})",
       "invalid args `id` for command `profile_delete`: invalid type: null, expected a string"},
      {"profile_set_active", R"({"id":5})",
       "invalid args `id` for command `profile_set_active`: invalid type: integer `5`, expected a "
       "string"},
  };
  // A body that ran would have seeded profiles.json from this file.
  write("profile.json", R"({"version":1,"playerName":"Ada"})");
  // The legacy file is written once for all rows, as none of these calls may touch the directory.
  // A body that did run would fail its own row, and the profiles.json it left would fail the later
  // ones too.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command + " " + c.args);
    EXPECT_EQ(run(c.command, c.args), "error:" + c.error);
    EXPECT_FALSE(fs::exists(file("profiles.json")));
    EXPECT_TRUE(take_events().empty());
  }
}

// ---------------------------------------------------------------------------------------
// Failures

struct AllCommands {
  std::string command, args;
};
// The arguments must decode, or the argument error would hide the load error under test. The ids
// need not exist, as loading fails before they are looked up. A new command that loads the store
// belongs in this list.
const AllCommands all_commands[] = {
    {"profile_list", "{}"},
    {"profile_get", "{}"},
    {"profile_get_by_id", R"({"id":"a"})"},
    {"profile_get_active", "{}"},
    {"profile_save", R"({"profile":{"id":"a"}})"},
    {"profile_delete", R"({"id":"a"})"},
    // The load is judged before the empty id.
    {"profile_set_active", R"({"id":""})"},
};

// Each kind of damage is set up once and all commands run on it in turn, so one that repaired or
// replaced the store would make the following ones fail.
TEST_F(Profiles, AStoreThatCannotBeLoadedFailsEveryCommandAndStaysAsItIs) {
  enum class Put { text, folder, data_dir_as_file };
  // The prefix tells the stage: bytes that are not UTF-8 or a folder fail as read, bad JSON or a
  // bad record as parse, and a data directory that cannot exist fails before either.
  const struct {
    Put put;
    std::string text, error;
  } cases[] = {
      {Put::text, "", "parse profiles.json failed: EOF while parsing a value at line 1 column 0"},
      {Put::text, R"({"version":2,"profiles":[{"createdAt":1.5}]})",
       "parse profiles.json failed: invalid type: floating point `1.5`, expected i64 at line 1 "
       "column 41"},
      {Put::text, R"({"profiles":[]})",
       "parse profiles.json failed: missing field `version` at line 1 column 15"},
      {Put::text, "\xEF\xBB\xBF{\"version\":2,\"profiles\":[]}",
       "parse profiles.json failed: expected value at line 1 column 1"},
      {Put::text, "{\"version\":2,\"profiles\":[{\"playerName\":\"\xFF\"}]}",
       "read profiles.json failed: stream did not contain valid UTF-8"},
      {Put::folder, "", "read profiles.json failed: Is a directory (os error 21)"},
      {Put::data_dir_as_file, "", "cannot create app data dir: Not a directory (os error 20)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    // Also removes the plain file that the last row puts in the directory's place.
    fs::remove_all(data_dir());
    if (c.put == Put::data_dir_as_file) {
      // Creates an empty regular file under the directory's own name. This works only because the
      // directory was removed just above.
      std::ofstream(data_dir()) << "";
    } else {
      // A legacy file that would seed a missing store; a broken store never falls back to it.
      write("profile.json", R"({"version":1,"playerName":"Ada"})");
      if (c.put == Put::folder)
        fs::create_directory(file("profiles.json"));
      else
        write("profiles.json", c.text);
    }
    for (const auto& cmd : all_commands) {
      SCOPED_TRACE(cmd.command);
      EXPECT_EQ(run(cmd.command, cmd.args), "error:" + c.error);
      EXPECT_TRUE(take_events().empty());
    }
    // Confirms after all commands that the damage is still there as set up: the same bytes, an
    // empty folder, or a plain file.
    switch (c.put) {
      case Put::text:
        EXPECT_EQ(read("profiles.json"), c.text);
        break;
      case Put::folder:
        EXPECT_TRUE(fs::is_empty(file("profiles.json")));
        break;
      case Put::data_dir_as_file:
        EXPECT_TRUE(fs::is_regular_file(data_dir()));
        break;
    }
  }
}

// Fails each stage of the write in turn for each kind of change, 5 cases by 4 stages, and expects
// the same error, the same files and no event.
TEST_F(Profiles, AFailedWriteLeavesTheFileAndSendsNoEvent) {
  // Profile a is active, so saving it, deleting it or activating b would each announce something
  // on success. That gives the check for no events its meaning.
  const std::string active = store({prof("a", "Ada", "", 1, 1), prof("b", "Bob", "", 2, 2)}, "a");
  // The last case is a command that only reads, yet has to write because it is the first to see a
  // legacy file.
  const struct {
    std::string name;
    std::optional<std::string> store, legacy;
    std::string command, args;
  } cases[] = {
      {"first save", std::nullopt, std::nullopt, "profile_save", R"({"profile":{"id":""}})"},
      {"save of the active profile", active, std::nullopt, "profile_save",
       R"({"profile":{"id":"a"}})"},
      {"delete of the active profile", active, std::nullopt, "profile_delete", R"({"id":"a"})"},
      {"activation", active, std::nullopt, "profile_set_active", R"({"id":"b"})"},
      {"seeding from profile.json", std::nullopt, R"({"version":1,"playerName":"Ada"})",
       "profile_get_active", "{}"},
  };
  const base::FileStep steps[] = {base::FileStep::create, base::FileStep::write,
                                  base::FileStep::sync, base::FileStep::rename};
  for (const auto& c : cases) {
    for (const auto step : steps) {
      SCOPED_TRACE(fmt::format("{}, step {}", c.name, static_cast<int>(step)));
      fs::remove_all(data_dir());
      fs::create_directories(data_dir());
      if (c.store) write("profiles.json", *c.store);
      if (c.legacy) write("profile.json", *c.legacy);
      // Listed before the fault is set, so a temporary file that a failed write leaves behind
      // shows up as an extra name.
      const auto names = file_names();

      // The hook is asked at each stage and answers with an errno value, 0 meaning go on. EIO
      // gives the "os error 5" expected below.
      app().set_file_faults(
          base::FileFaults{[step](base::FileStep s) { return s == step ? EIO : 0; }});
      EXPECT_EQ(run(c.command, c.args),
                "error:write profiles.json failed: Input/output error (os error 5)");
      EXPECT_TRUE(take_events().empty());
      EXPECT_EQ(file_names(), names);
      // Both sides are optional, so this also checks that a store missing before the call is still
      // missing.
      EXPECT_EQ(read("profiles.json"), c.store);
      EXPECT_EQ(read("profile.json"), c.legacy);

      // Nothing was left half done: the same call goes through once writes work again.
      app().set_file_faults(base::FileFaults{});
      // Only the prefix is compared, since the first save returns a newly generated id.
      EXPECT_EQ(run(c.command, c.args).substr(0, 3), "ok:");
      EXPECT_NE(read("profiles.json"), c.store);
      // The successful call may have announced a profile. Left in the queue, that event would fail
      // the empty check of the next round.
      take_events();
    }
  }
}

// ---------------------------------------------------------------------------------------
// The legacy profile.json

TEST_F(Profiles, LegacyFileSeedsTheStoreOnlyWhenItNamesSomeone) {
  // A legacy file that does seed the store, used for the second attempt after a row that carried
  // nothing over.
  const std::string named = R"({"version":1,"playerName":"Ada"})";
  // The outcome splits three ways: unusable content counts as nothing and gives an empty list, a
  // name or a persona is enough to seed, and a file that cannot be read as text is an error. Bad
  // JSON is therefore tolerated here, though it is fatal in profiles.json.
  const struct {
    std::string legacy;
    std::string result;  // the answer of profile_list
    bool folder = false;
  } cases[] = {
      // Blank after trimming Unicode white space, or not decodable: nothing to carry over.
      {R"({"version":1,"playerName":"  ","playerPersona":""})", "ok:[]"},
      {R"({"version":1,"playerName":"\u3000\u00a0\t","playerPersona":"\n\u2003"})", "ok:[]"},
      {"{\"version\":1,\"playerName\":\"\u3000\",\"playerPersona\":\"\u00a0\"}", "ok:[]"},
      {R"({"version":1})", "ok:[]"},
      {R"({"playerName":"Ada"})", "ok:[]"},
      {R"({"version":-1,"playerName":"Ada"})", "ok:[]"},
      {R"({"version":1,"playerName":null})", "ok:[]"},
      {R"({"version":1,"playerName":"Ada"} x)", "ok:[]"},
      {"not json", "ok:[]"},
      {"", "ok:[]"},
      // The texts are kept as they stand; U+FEFF is not white space.
      {R"({"version":1,"playerName":" Ada\u3000"})",
       "ok:[" + prof("<A>", " Ada\u3000", "", 1234, 1234) + "]"},
      {R"({"version":1,"playerName":"\ufeff"})",
       "ok:[" + prof("<A>", "\ufeff", "", 1234, 1234) + "]"},
      {R"([0,"","Brave"])", "ok:[" + prof("<A>", "", "Brave", 1234, 1234) + "]"},
      {R"({"playerPersona":"勇者","version":9,"extra":[1],"playerName":"小明"})",
       "ok:[" + prof("<A>", "小明", "勇者", 1234, 1234) + "]"},
      // A legacy file that exists but cannot be read is an error.
      {"", "error:read profile.json failed: Is a directory (os error 21)", true},
      {"{\"version\":1,\"playerName\":\"\xFF\"}",
       "error:read profile.json failed: stream did not contain valid UTF-8"},
  };
  clock_ = 1234;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.legacy);
    fs::remove_all(data_dir());
    if (c.folder) {
      // Makes the data directory on the way, with a folder where the legacy file is looked for.
      fs::create_directories(file("profile.json"));
    } else {
      write("profile.json", c.legacy);
    }
    Ids ids;
    const std::string reply = run("profile_list");
    EXPECT_TRUE(ids.match(c.result, reply)) << reply;
    if (!c.folder) {
      EXPECT_EQ(read("profile.json"), c.legacy);
    }
    // Seeding sets an active id but announces nothing, unlike a save that creates the first
    // profile.
    EXPECT_TRUE(take_events().empty());

    // The brace separates a list holding a profile from the empty one. Cutting 4 characters in
    // front, ok:[, and 1 behind leaves length minus 5: ok:[{}] has 7 characters and yields the 2
    // of {}.
    if (c.result.starts_with("ok:[{")) {
      const std::string seeded = c.result.substr(4, c.result.size() - 5);
      // The reply has already bound <A>, so the file must hold the same id, both in the profile
      // and as the active one.
      EXPECT_TRUE(ids.match(store({seeded}, "<A>"), stored())) << stored();
      continue;
    }
    // Nothing was written, so the next command looks at the legacy file again.
    EXPECT_EQ(stored(), absent);
    // remove_all and not a plain overwrite, because in one row profile.json is a folder.
    fs::remove_all(file("profile.json"));
    write("profile.json", named);
    // Proves that neither an empty outcome nor an error was remembered: the usable file seeds the
    // store on the next command. No name has been bound in this branch, so <A> takes its id here.
    EXPECT_TRUE(ids.match(R"(ok:"<A>")", run("profile_get_active")));
    EXPECT_TRUE(ids.match(store({prof("<A>", "Ada", "", 1234, 1234)}, "<A>"), stored()))
        << stored();
  }
}

// Whichever command runs first, the store is seeded before the command's own work, even if that
// work then fails.
TEST_F(Profiles, LegacyFileIsCarriedOverOnceByWhicheverCommandComesFirst) {
  const std::string legacy = R"({"version":1,"playerName":"Ada","playerPersona":"bold"})";
  const std::string ada = prof("<A>", "Ada", "bold", 500, 500);
  // The save shows the order: Ada is carried over first and stays active, and Bob is added behind
  // her without becoming active, although his id was empty.
  const struct {
    std::string command, args, reply, file;
  } cases[] = {
      {"profile_list", "{}", "ok:[" + ada + "]", store({ada}, "<A>")},
      {"profile_get", "{}", "ok:" + ada, store({ada}, "<A>")},
      {"profile_get_by_id", R"({"id":"x"})", "error:profile not found: x", store({ada}, "<A>")},
      {"profile_get_active", "{}", R"(ok:"<A>")", store({ada}, "<A>")},
      {"profile_save", R"({"profile":{"id":"","playerName":"Bob"}})",
       "ok:" + prof("<B>", "Bob", "", 500, 500),
       store({ada, prof("<B>", "Bob", "", 500, 500)}, "<A>")},
      {"profile_delete", R"({"id":"x"})", "error:profile not found: x", store({ada}, "<A>")},
      {"profile_set_active", R"({"id":"x"})", "error:profile not found: x", store({ada}, "<A>")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command);
    fs::remove_all(data_dir());
    write("profile.json", legacy);
    clock_ = 500;
    Ids ids;
    const std::string reply = run(c.command, c.args);
    EXPECT_TRUE(ids.match(c.reply, reply)) << reply;
    const std::string seeded = stored();
    // Where the reply does not mention <A>, as with the errors and the save of Bob, the file is
    // the first place that binds it. Names bind by letter and not by order, so <B> may come first.
    EXPECT_TRUE(ids.match(c.file, seeded)) << seeded;
    EXPECT_TRUE(take_events().empty());

    // From now on only profiles.json counts, whatever profile.json says.
    write("profile.json", R"({"version":1,"playerName":"Someone else"})");
    // A second seeding would make a new id and stamp it 900. The checks below would see either:
    // the active id must be the one bound before, and the store must equal the earlier text.
    clock_ = 900;
    EXPECT_TRUE(ids.match(R"(ok:"<A>")", run("profile_get_active")));
    EXPECT_EQ(stored(), seeded);
    EXPECT_EQ(read("profile.json"), R"({"version":1,"playerName":"Someone else"})");
  }
}

}  // namespace
}  // namespace ubo::stores
