/*
 * Pins down how creative sessions are decoded, stored, listed, pruned, forked and given pictures,
 * by comparing exact JSON text, file bytes and error strings. The record tests need no files: they
 * push one input through both the text decoder and the value decoder. The fixture tests seed the
 * store file, set `clock_`, call a command by name with JSON arguments, and then read back the
 * store and the picture folder. The command table is filled in SetUp with a clock that reads
 * `clock_`, so a test moves time by assigning it before the call whose stamps it checks. The fork
 * tests build on that fixture with one prepared source session.
 */
#include "creative/creative_sessions.h"

#include <cerrno>
#include <fstream>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "base/fs.h"
#include "commands/creative_rows.h"
#include "stores/store_fixture.h"

namespace ubo::creative {
namespace {

namespace fs = std::filesystem;

// The fixture clock starts here, in milliseconds. `golden_store` and the saved-argument test spell
// the same number out as text (1700000000000, 1700000000005), so a change here must be made there
// too.
constexpr std::int64_t t0 = 1700000000000;

// Gives the JSON string literal, quotes and escapes included, so names with control bytes can be
// put into arguments and trace messages.
std::string quoted(const std::string& text) { return json::to_compact(json::Value(text)); }

// Binary mode keeps the bytes as they are. A file that cannot be opened reads as an empty string,
// so a test that expects empty content must also check that the file exists.
std::string slurp(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// "ok:<compact record>" or "error:<refusal>"; text refusals lose their position.
template <class T>
std::string outcome(const Result<T>& r) {
  if (!r)
    return "error:" + std::regex_replace(r.error(), std::regex(" at line \\d+ column \\d+$"), "");
  return "ok:" + json::encode_compact(*r);
}

// Reads `input` as JSON text and, parsed first, as a value.
template <class T>
std::pair<std::string, std::string> read_both(const std::string& input) {
  // If the input is not JSON at all, the check fails but the function goes on: the text outcome is
  // still computed and the value side becomes "<no value>", so the missing value is not
  // dereferenced.
  auto value = json::parse(input);
  EXPECT_TRUE(value) << input;
  return {outcome(json::decode_text<T>(input)),
          value ? outcome(json::decode_value<T>(*value)) : std::string("<no value>")};
}

// An empty `value` can mean "same as text" because a real outcome starts with "ok:" or "error:"
// and so is not empty.
struct RecordCase {
  std::string input;
  std::string text;   // the outcome from JSON text
  std::string value;  // from the parsed value; empty: the same as from text
};

template <class T>
void check_records(const std::vector<RecordCase>& cases) {
  // Runs the cases one after another with non-fatal checks, so one wrong outcome does not hide the
  // later ones; the trace names the input that failed.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    auto [text, value] = read_both<T>(c.input);
    EXPECT_EQ(text, c.text);
    EXPECT_EQ(value, c.value.empty() ? c.text : c.value);
  }
}

// A session with the four required texts empty, as read from `members` (the inner
// text of its object form) and as written with the members that differ from the bare one.
std::string session_with(const std::string& members = "") {
  // The extra members go after the four required ones, so the result is an object whose required
  // fields are satisfied and a refusal must come from `members`.
  return R"({"id":"","title":"","creationType":"","depthChoice":"")" +
         (members.empty() ? "" : "," + members) + "}";
}
// The defaults are the output for a bare session, and a case overrides just what differs. Absent
// optional members are left out of the output rather than written as null, which is why `gender`
// and `tail` start empty.
struct Written {
  std::string kind = "assistant";
  std::string gender;  // the genderChoice member with its comma, when present
  std::string messages = "[]";
  std::string stamps = R"("createdAt":0,"updatedAt":0)";
  std::string tail;  // the members after updatedAt, each with its leading comma
};
std::string written(const Written& w) {
  // Doubled braces come out as single ones. The arguments fill the gaps in key order: genderChoice
  // falls between creationType and depthChoice, while the other optional members this struct can
  // add follow updatedAt.
  return fmt::format(
      R"(ok:{{"id":"","title":"","kind":"{}","creationType":"",{}"depthChoice":"",)"
      R"("characterName":"","isFandom":false,"fandomName":"","messages":{},"imported":false,)"
      R"({}{}}})",
      w.kind, w.gender, w.messages, w.stamps, w.tail);
}

// In the array form a position with a default may be missing but a required one may not, and the
// reported length is the index of the first required gap. `["a","b"]` runs out at kind, which has
// a default, and fails at creationType, index 3, so it reports length 3 just as `["a","b","k"]`
// does. Four elements pass genderChoice and fail at depthChoice, index 5; six are enough.
TEST(CreativeRecords, SessionFieldsDefaultsAndRefusals) {
  // A filled third column marks inputs on which the two decoders differ: duplicate keys, the order
  // in which faults are met, and surplus array elements. The integer cases sit on the signed
  // 64-bit edge: -9223372036854775808 is taken, while 9223372036854775808, one past the maximum,
  // is an invalid value. A number written with a fraction or exponent is an invalid type even when
  // it is whole, as 1e3 and 5.0 are.
  check_records<CreativeSession>({
      {session_with(), written({}), ""},
      {R"({"depthChoice":"","creationType":"","title":"","id":""})", written({}), ""},
      {"{}", "error:missing field `id`", ""},
      {R"({"id":"","title":"","creationType":""})", "error:missing field `depthChoice`", ""},
      {R"({"title":""})", "error:missing field `id`", ""},
      {R"({"Id":"","title":"","creationType":"","depthChoice":""})", "error:missing field `id`",
       ""},
      {session_with(R"("kind":"")"), written({.kind = ""}), ""},
      {session_with(R"("kind":null)"), "error:invalid type: null, expected a string", ""},
      {session_with(R"("isFandom":"true")"),
       R"(error:invalid type: string "true", expected a boolean)", ""},
      {session_with(R"("characterName":5)"), "error:invalid type: integer `5`, expected a string",
       ""},
      {session_with(R"("genderChoice":null,"resultYaml":null,"summaryText":null,)"
                    R"("summaryUpTo":null,"forkOf":null)"),
       written({}), ""},
      {session_with(R"("genderChoice":"")"), written({.gender = R"("genderChoice":"",)"}), ""},
      {session_with(R"("createdAt":-1,"updatedAt":-9223372036854775808)"),
       written({.stamps = R"("createdAt":-1,"updatedAt":-9223372036854775808)"}), ""},
      {session_with(R"("createdAt":1e3)"),
       "error:invalid type: floating point `1000.0`, expected i64", ""},
      {session_with(R"("updatedAt":5.0)"), "error:invalid type: floating point `5.0`, expected i64",
       ""},
      {session_with(R"("createdAt":9223372036854775808)"),
       "error:invalid value: integer `9223372036854775808`, expected i64", ""},
      {session_with(R"("summaryUpTo":2.5)"),
       "error:invalid type: floating point `2.5`, expected i64", ""},
      // Nothing ties the recap to the messages.
      {session_with(R"("summaryUpTo":-4)"), written({.tail = R"(,"summaryUpTo":-4)"}), ""},
      {session_with(R"("summaryUpTo":9,"summaryText":"")"),
       written({.tail = R"(,"summaryText":"","summaryUpTo":9)"}), ""},
      {session_with(R"("messages":null)"), "error:invalid type: null, expected a sequence", ""},
      {session_with(R"("messages":{})"), "error:invalid type: map, expected a sequence", ""},
      {session_with(R"("forkOf":3)"), "error:invalid type: integer `3`, expected struct ForkOf",
       ""},
      // Unknown keys, in any record, are dropped whatever they hold.
      {session_with(R"("x":{"y":[1,{"z":null}]},"messages":[{"role":"r","text":"t","q":1}],)"
                    R"("forkOf":{"id":"s","at":0,"w":[]})"),
       written(
           {.messages = R"([{"role":"r","text":"t"}])", .tail = R"(,"forkOf":{"id":"s","at":0})"}),
       ""},
      // Text meets members in document order, a parsed object in key order; a parsed
      // object holds each key once.
      {R"({"title":5,"createdAt":"x"})", "error:invalid type: integer `5`, expected a string",
       R"(error:invalid type: string "x", expected i64)"},
      {session_with(R"("kind":"a","kind":"b")"), "error:duplicate field `kind`",
       written({.kind = "b"})},
      {"null", "error:invalid type: null, expected struct CreativeSession", ""},
      {R"("s")", R"(error:invalid type: string "s", expected struct CreativeSession)", ""},
      // Array form.
      {R"(["a","b"])", "error:invalid length 3, expected struct CreativeSession with 17 elements",
       ""},
      {R"(["a","b","k"])",
       "error:invalid length 3, expected struct CreativeSession with 17 elements", ""},
      {R"(["a","b","k","c"])",
       "error:invalid length 5, expected struct CreativeSession with 17 elements", ""},
      {R"(["a","b","k","c",null])",
       "error:invalid length 5, expected struct CreativeSession with 17 elements", ""},
      {R"(["a","b","k","c",null,"d"])",
       R"(ok:{"id":"a","title":"b","kind":"k","creationType":"c","depthChoice":"d",)"
       R"("characterName":"","isFandom":false,"fandomName":"","messages":[],"imported":false,)"
       R"("createdAt":0,"updatedAt":0})",
       ""},
      {R"(["a","b","k","c","g","d","n",true,"f",[["r","t"]],"y",true,1,2,"s",3,["o",4]])",
       R"(ok:{"id":"a","title":"b","kind":"k","creationType":"c","genderChoice":"g",)"
       R"("depthChoice":"d","characterName":"n","isFandom":true,"fandomName":"f",)"
       R"("messages":[{"role":"r","text":"t"}],"resultYaml":"y","imported":true,"createdAt":1,)"
       R"("updatedAt":2,"summaryText":"s","summaryUpTo":3,"forkOf":{"id":"o","at":4}})",
       ""},
      {R"(["a","b","k","c",null,"d","",false,"",[],null,false,0,0,null,null,null,0])",
       "error:trailing characters", "error:invalid length 18, expected fewer elements in array"},
      {R"(["a","b",null,"c",null,"d"])", "error:invalid type: null, expected a string", ""},
  });
}

// Checks the nested records through a whole session, so that refusals inside `messages` and
// `forkOf` are seen to reach the caller with the same wording as top-level ones.
TEST(CreativeRecords, MessagesAndForkOrigins) {
  const auto in_messages = [](const std::string& message) {
    return session_with(R"("messages":[)" + message + "]");
  };
  const auto with_message = [](const std::string& message) {
    return written({.messages = "[" + message + "]"});
  };
  // A null imageRef followed by "x" is still a duplicate in text, while the parsed value has kept
  // the later "x". With five elements the text reader has its four fields and meets something
  // other than the closing bracket, hence "trailing characters"; the value decoder can see the
  // full length and reports 5.
  check_records<CreativeSession>({
      {in_messages(R"({"role":"u","text":""})"), with_message(R"({"role":"u","text":""})"), ""},
      {in_messages(R"({"role":"u","text":"","imageRef":null,"display":null})"),
       with_message(R"({"role":"u","text":""})"), ""},
      {in_messages(R"({"display":"d","imageRef":"i","text":"t","role":"u"})"),
       with_message(R"({"role":"u","text":"t","imageRef":"i","display":"d"})"), ""},
      {in_messages(R"({"role":"u","text":"","imageRef":null,"imageRef":"x"})"),
       "error:duplicate field `imageRef`",
       with_message(R"({"role":"u","text":"","imageRef":"x"})")},
      {in_messages(R"({"role":"u"})"), "error:missing field `text`", ""},
      {in_messages(R"({})"), "error:missing field `role`", ""},
      {in_messages(R"({"Role":"u","text":""})"), "error:missing field `role`", ""},
      {in_messages(R"({"role":"u","text":null})"), "error:invalid type: null, expected a string",
       ""},
      {in_messages("5"), "error:invalid type: integer `5`, expected struct SavedMessage", ""},
      {in_messages("null"), "error:invalid type: null, expected struct SavedMessage", ""},
      {in_messages(R"(["u","t"])"), with_message(R"({"role":"u","text":"t"})"), ""},
      {in_messages(R"(["u","t",null,"d"])"),
       with_message(R"({"role":"u","text":"t","display":"d"})"), ""},
      {in_messages(R"(["u"])"),
       "error:invalid length 1, expected struct SavedMessage with 4 elements", ""},
      {in_messages("[]"), "error:invalid length 0, expected struct SavedMessage with 4 elements",
       ""},
      {in_messages(R"(["u","t",null,null,5])"), "error:trailing characters",
       "error:invalid length 5, expected fewer elements in array"},
  });
  const auto in_fork = [](const std::string& fork) { return session_with(R"("forkOf":)" + fork); };
  const auto with_fork = [](const std::string& fork) {
    return written({.tail = R"(,"forkOf":)" + fork});
  };
  // `at` is unsigned 64-bit, so 18446744073709551615 must survive unchanged although a signed
  // field could not hold it. A negative number is refused as a value and 2.0 as a type. Both
  // fields are required, so `["s"]` stops at index 1.
  check_records<CreativeSession>({
      {in_fork(R"({"at":0,"id":"s"})"), with_fork(R"({"id":"s","at":0})"), ""},
      {in_fork(R"(["s",3])"), with_fork(R"({"id":"s","at":3})"), ""},
      {in_fork(R"({"id":"s","at":18446744073709551615})"),
       with_fork(R"({"id":"s","at":18446744073709551615})"), ""},
      {in_fork(R"({"id":"s"})"), "error:missing field `at`", ""},
      {in_fork("{}"), "error:missing field `id`", ""},
      {in_fork(R"({"id":"s","at":-1})"), "error:invalid value: integer `-1`, expected u64", ""},
      {in_fork(R"({"id":"s","at":2.0})"), "error:invalid type: floating point `2.0`, expected u64",
       ""},
      {in_fork(R"({"id":"s","at":null})"), "error:invalid type: null, expected u64", ""},
      {in_fork(R"(["s"])"), "error:invalid length 1, expected struct ForkOf with 2 elements", ""},
      {in_fork(R"(["s",1,2])"), "error:trailing characters",
       "error:invalid length 3, expected fewer elements in array"},
  });
}

// The initializer is positional and follows the field order of the summary. The empty character
// name is still written, unlike an absent optional member of a session, and negative stamps pass
// through.
TEST(CreativeRecords, SummaryHasItsEightKeysInOrder) {
  EXPECT_EQ(json::encode_compact(std::vector<SessionSummary>{}), "[]");
  EXPECT_EQ(
      json::encode_compact(std::vector<SessionSummary>{{"i", "t", "k", "c", "", true, -1, 2}}),
      R"([{"id":"i","title":"t","kind":"k","creationType":"c","characterName":"",)"
      R"("imported":true,"createdAt":-1,"updatedAt":2}])");
}

// ---------------------------------------------------------------------------------------
// The store file and the commands.

// Each reading of the test clock gives `clock_` as it stands.
class CreativeSessions : public stores::testing::StoreTest {
 protected:
  // The base SetUp runs first. The clock is handed over as a lambda that reads the member at call
  // time, so assigning `clock_` between two commands takes effect without registering the rows
  // again.
  void SetUp() override {
    StoreTest::SetUp();
    commands::add_creative_rows(table_, [this] { return clock_; });
  }

  // Gives the answer as text with an "ok:" or "error:" prefix. Commands without parameters use the
  // default empty object.
  std::string run(const std::string& name, const std::string& args = "{}") {
    return call(table_, name, args);
  }

  // Both stamps get the same value and the optional members stay unset. Tests then change single
  // fields, so a new required field needs a value here.
  static CreativeSession session(const std::string& id, const std::string& kind,
                                 std::int64_t updated) {
    CreativeSession s;
    s.id = id;
    s.title = "T " + id;
    s.kind = kind;
    s.creation_type = "oc";
    s.depth_choice = "quick";
    s.created_at = updated;
    s.updated_at = updated;
    return s;
  }
  // `count` sessions of `kind` named prefix1, prefix2, ... with updatedAt first + 1, + 2...
  static std::vector<CreativeSession> sessions(const std::string& prefix, const std::string& kind,
                                               int count, std::int64_t first) {
    // A higher number means a newer session: sessions("a", "assistant", 30, 0) gives a1 the stamp
    // 1 and a30 the stamp 30, so a1 is the first to go when the kind is pruned.
    std::vector<CreativeSession> out;
    for (int i = 1; i <= count; ++i)
      out.push_back(session(prefix + std::to_string(i), kind, first + i));
    return out;
  }

  // Writes the store directly instead of through the save command, so ids and stamps stay as the
  // test chose them and duplicate ids can be set up. A failed assertion here leaves this function
  // but does not end the calling test.
  void seed(const std::vector<CreativeSession>& list) {
    ASSERT_TRUE(save_session_store(app(), list));
  }
  // On a load failure the test is marked failed and an empty list comes back, so callers can go on
  // without touching a missing result.
  std::vector<CreativeSession> stored() {
    auto list = load_session_store(app());
    EXPECT_TRUE(list) << list.error();
    return list ? *list : std::vector<CreativeSession>{};
  }
  // The ids come in file order, which need not be the newest-first order of the list command.
  std::vector<std::string> stored_ids() {
    std::vector<std::string> ids;
    for (const auto& s : stored()) ids.push_back(s.id);
    return ids;
  }

  fs::path images() const { return data_dir() / "creative_images"; }
  // Creates the picture folder as a side effect, so a test that checks the folder's absence must
  // not call this first.
  void picture(const std::string& name, const std::string& bytes = "jpeg") const {
    fs::create_directories(images());
    std::ofstream(images() / name, std::ios::binary) << bytes;
  }
  // The tests compare against name-sorted lists, so an expected list has to be sorted by bytes as
  // well.
  std::vector<std::string> pictures() const { return names_in(images()); }

  // Fails just the rename step with EIO; returning 0 lets a step go ahead. The fault stays set for
  // the later commands of the test.
  void fail_renames() {
    app().set_file_faults(
        {[](base::FileStep step) { return step == base::FileStep::rename ? EIO : 0; }});
  }

  // The session goes in whole, stamps included, so tests can show that the stamps a caller sends
  // are ignored.
  static std::string save_args(const CreativeSession& s) {
    return R"({"session":)" + json::encode_compact(s) + "}";
  }
  // The session that an "ok:" answer carries.
  static CreativeSession answered(const std::string& answer) {
    // An "error:" answer fails this check and then the decoding too, so both messages show the
    // answer and the caller gets an empty session to go on with.
    EXPECT_TRUE(answer.starts_with("ok:")) << answer;
    auto s = json::decode_text<CreativeSession>(answer.substr(3));
    EXPECT_TRUE(s) << answer;
    return s ? *s : CreativeSession{};
  }

  commands::CommandTable table_;
  // Stays still until a test moves it, so two commands in a row see the same millisecond unless
  // the test advances it.
  std::int64_t clock_ = t0;
};

// Two-space indentation, an empty array kept on one line, and no newline after the last brace.
const std::string empty_store = "{\n  \"sessions\": []\n}";

// A session with nothing optional and one with everything, with every escape the writer
// makes, as the file holds them.
const std::string golden_store =
    "{\n"
    "  \"sessions\": [\n"
    "    {\n"
    "      \"id\": \"s1\",\n"
    "      \"title\": \"\",\n"
    "      \"kind\": \"assistant\",\n"
    "      \"creationType\": \"oc\",\n"
    "      \"depthChoice\": \"quick\",\n"
    "      \"characterName\": \"\",\n"
    "      \"isFandom\": false,\n"
    "      \"fandomName\": \"\",\n"
    "      \"messages\": [],\n"
    "      \"imported\": false,\n"
    "      \"createdAt\": 0,\n"
    "      \"updatedAt\": -1\n"
    "    },\n"
    "    {\n"
    "      \"id\": \"s2\",\n"
    "      \"title\": \"T \\\"q\\\" \\\\ / \x7f 林\",\n"
    "      \"kind\": \"story\",\n"
    "      \"creationType\": \"fan\",\n"
    "      \"genderChoice\": \"\",\n"
    "      \"depthChoice\": \"deep\",\n"
    "      \"characterName\": \"\\b\\f\\r\\u0001\\u001f\",\n"
    "      \"isFandom\": true,\n"
    "      \"fandomName\": \"W\",\n"
    "      \"messages\": [\n"
    "        {\n"
    "          \"role\": \"user\",\n"
    "          \"text\": \"a\\tb\\nc\"\n"
    "        },\n"
    "        {\n"
    "          \"role\": \"assistant\",\n"
    "          \"text\": \"\",\n"
    "          \"imageRef\": \"s2_1.jpg\",\n"
    "          \"display\": \"shown\"\n"
    "        }\n"
    "      ],\n"
    "      \"resultYaml\": \"name: x\\n\",\n"
    "      \"imported\": true,\n"
    "      \"createdAt\": 1700000000000,\n"
    "      \"updatedAt\": 1700000000001,\n"
    "      \"summaryText\": \"recap\",\n"
    "      \"summaryUpTo\": 1,\n"
    "      \"forkOf\": {\n"
    "        \"id\": \"s1\",\n"
    "        \"at\": 18446744073709551615\n"
    "      }\n"
    "    }\n"
    "  ]\n"
    "}";

// Guards the file format in both directions: records to bytes, bytes back to equal records, and a
// load followed by a save that changes nothing.
TEST_F(CreativeSessions, StoreFileIsWrittenByteForByteAndReadsBackTheSame) {
  seed({});
  EXPECT_EQ(read("creative_sessions.json"), empty_store);
  // Counts out as 2 bytes for the brace line, 16 for the indented member, 1 for its newline and 1
  // for the closing brace, so an added final newline would show up as 21.
  EXPECT_EQ(empty_store.size(), 20u);
  EXPECT_EQ(run("creative_session_list"), "ok:[]");

  // The helper sets both stamps to -1 and createdAt is then put back to 0, so the file shows a
  // zero and a negative stamp written as they are.
  CreativeSession s1 = session("s1", "assistant", -1);
  s1.title = "";
  s1.created_at = 0;
  CreativeSession s2 = session("s2", "story", t0 + 1);
  // Quote and backslash are escaped; the slash, byte 0x7f and the non-ASCII character stay raw in
  // the file.
  s2.title = "T \"q\" \\ / \x7f 林";
  s2.creation_type = "fan";
  // Set but empty is different from unset: this member is written as "", whereas the first session
  // has no genderChoice line at all.
  s2.gender_choice = "";
  s2.depth_choice = "deep";
  s2.character_name = "\b\f\r\x01\x1f";
  s2.is_fandom = true;
  s2.fandom_name = "W";
  // The fields are role, text, imageRef and display. The empty braces leave an optional unset, so
  // the first message is written with two keys and the second with four.
  s2.messages = {{"user", "a\tb\nc", {}, {}}, {"assistant", "", "s2_1.jpg", "shown"}};
  s2.result_yaml = "name: x\n";
  s2.imported = true;
  s2.created_at = t0;
  s2.summary_text = "recap";
  s2.summary_up_to = 1;
  // The largest unsigned 64-bit number, which would be damaged by a pass through a signed integer
  // or a double.
  s2.fork_of = ForkOf{"s1", 18446744073709551615u};
  seed({s1, s2});
  EXPECT_EQ(read("creative_sessions.json"), golden_store);
  EXPECT_EQ(stored(), (std::vector<CreativeSession>{s1, s2}));

  // Read from a hand-written file, then saved again: the same bytes.
  write("creative_sessions.json", golden_store);
  seed(stored());
  EXPECT_EQ(read("creative_sessions.json"), golden_store);
}

TEST_F(CreativeSessions, HandEditedFilesLoseWhatTheyHoldBeyondTheRecords) {
  // The first file uses the array form of the store: the outer array is the record and its one
  // element is the empty session list. The third shows a null option and an unknown key vanishing
  // while the defaults for absent members are written out.
  const struct {
    std::string file;
    std::string saved;  // the file after loading and saving it again
  } cases[] = {
      {" \r\n\t[[]] ", empty_store},
      {R"({"x":[{"sessions":1}],"sessions":[],"y":null})", empty_store},
      {R"({"sessions":[{"id":"a","title":"","creationType":"","depthChoice":"","genderChoice":null,"z":{}}]})",
       "{\n  \"sessions\": [\n    {\n      \"id\": \"a\",\n      \"title\": \"\",\n"
       "      \"kind\": \"assistant\",\n      \"creationType\": \"\",\n      \"depthChoice\": "
       "\"\",\n"
       "      \"characterName\": \"\",\n      \"isFandom\": false,\n      \"fandomName\": \"\",\n"
       "      \"messages\": [],\n      \"imported\": false,\n      \"createdAt\": 0,\n"
       "      \"updatedAt\": 0\n    }\n  ]\n}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    write("creative_sessions.json", c.file);
    // One load and one save, with no command in between, so the stamps are not touched and the
    // difference is due to reading and writing alone.
    seed(stored());
    EXPECT_EQ(read("creative_sessions.json"), c.saved);
  }
}

// One bad record refuses the whole file; the good ones are not salvaged, since a later save would
// then drop the rest. Bytes that are not UTF-8 fail as a read error before parsing starts, and a
// byte order mark is not skipped.
TEST_F(CreativeSessions, RefusedFileFailsEveryStoreCommandAndStaysAsItIs) {
  // This record is 56 characters long, and the column in the missing depthChoice case depends on
  // it. The opening takes 13, two records with their commas bring it to 127, and the closing brace
  // of the 39-character third record is column 166.
  const std::string good = R"({"id":"g","title":"","creationType":"","depthChoice":""})";
  const struct {
    std::string file;
    std::string error;
  } cases[] = {
      {"{\"sessions\":[{\"id\":\"\xff\",\"title\":\"\",\"creationType\":\"\",\"depthChoice\":\"\"}]"
       "}",
       "read creative_sessions.json failed: stream did not contain valid UTF-8"},
      {"\xEF\xBB\xBF{\"sessions\":[]}",
       "parse creative_sessions.json failed: expected value at line 1 column 1"},
      {R"({"sessions":[]} x)",
       "parse creative_sessions.json failed: trailing characters at line 1 column 17"},
      {R"({"sessions":[],})",
       "parse creative_sessions.json failed: trailing comma at line 1 column 16"},
      {"{}", "parse creative_sessions.json failed: missing field `sessions` at line 1 column 2"},
      {R"({"sessions":[],"sessions":[]})",
       "parse creative_sessions.json failed: duplicate field `sessions` at line 1 column 26"},
      {R"({"sessions":null})",
       "parse creative_sessions.json failed: invalid type: null, expected a sequence at line 1 "
       "column 16"},
      {"[]",
       "parse creative_sessions.json failed: invalid length 0, expected struct SessionStore with "
       "1 element at line 1 column 2"},
      {"[[],[]]", "parse creative_sessions.json failed: trailing characters at line 1 column 4"},
      {R"({"sessions":[)" + good + "," + good + R"(,{"id":"b","title":"","creationType":""}]})",
       "parse creative_sessions.json failed: missing field `depthChoice` at line 1 column 166"},
      {R"({"sessions":[{"id":"a","title":"","creationType":"","depthChoice":"","createdAt":1e3}]})",
       "parse creative_sessions.json failed: invalid type: floating point `1000.0`, expected i64 "
       "at line 1 column 84"},
  };
  // The arguments are valid for their commands, so the error has to come from the store. That
  // includes getting "g", which one of the files does contain.
  const struct {
    const char* command;
    const char* args;
  } commands[] = {
      {"creative_session_list", "{}"},
      {"creative_session_get", R"({"id":"g"})"},
      {"creative_session_save",
       R"({"session":{"id":"","title":"","creationType":"","depthChoice":""}})"},
      {"creative_session_rename", R"({"id":"g","title":"x"})"},
      {"creative_session_delete", R"({"id":"g"})"},
      {"creative_session_fork", R"({"id":"g","upTo":0})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    write("creative_sessions.json", c.file);
    for (const auto& command : commands) {
      SCOPED_TRACE(command.command);
      EXPECT_EQ(run(command.command, command.args), "error:" + c.error);
      // Checked after each command, because a command that took a refused file for an empty store
      // would overwrite it with its own result.
      EXPECT_EQ(read("creative_sessions.json"), c.file);
    }
  }
  // No command got as far as the pictures, so not even their folder was created.
  EXPECT_FALSE(fs::exists(images()));
}

TEST_F(CreativeSessions, FolderFailuresAreReportedWhereTheyStopACommand) {
  {
    // Confined to its own block so that the steps below have a data folder again.
    stores::testing::NoAppDataDir hidden;
    // Both commands get the picture argument; the list command does not need it and still reaches
    // the folder failure.
    for (const char* command : {"creative_session_list", "creative_session_get_image"}) {
      EXPECT_TRUE(
          run(command, R"({"filename":"a"})").starts_with("error:cannot resolve app data dir: "))
          << command;
    }
  }
  // The parent must exist before a plain file can be put in the data folder's place, which makes
  // creating the folder fail with error 20.
  fs::create_directories(root_);
  std::ofstream(data_dir()) << "a file where the folder must go";
  EXPECT_EQ(run("creative_session_list"),
            "error:cannot create app data dir: Not a directory (os error 20)");
  // Clears the way, so the next steps can create the real data folder.
  fs::remove(data_dir());

  // A file where the image folder must go stops the picture commands only.
  write("creative_images", "x");
  // The arguments are acceptable in themselves, so the folder is the one thing left to fail.
  for (const auto& [command, args] : std::vector<std::pair<std::string, std::string>>{
           {"creative_session_save_image", R"({"sessionId":"s","base64Data":"QQ=="})"},
           {"creative_session_get_image", R"({"filename":"s_1.jpg"})"}}) {
    EXPECT_EQ(run(command, args), "error:cannot create image dir: Not a directory (os error 20)");
  }
  seed({session("s", "assistant", 1)});
  // Deleting succeeds although the picture folder cannot be read: the session is gone from the
  // store, and cleaning up its pictures does not decide the answer.
  EXPECT_EQ(run("creative_session_delete", R"({"id":"s"})"), "ok:null");
  EXPECT_EQ(read("creative_sessions.json"), empty_store);

  // A store that cannot be looked at is no missing store.
  fs::remove(file("creative_sessions.json"));
  // A directory under the store's name exists but cannot be read. Taking that for a missing store
  // would answer an empty list and hide the trouble.
  fs::create_directories(file("creative_sessions.json"));
  EXPECT_EQ(run("creative_session_list"),
            "error:read creative_sessions.json failed: Is a directory (os error 21)");
}

// ---------------------------------------------------------------------------------------
// The session argument.

TEST_F(CreativeSessions, SessionArgumentReportsItsFirstFaultInKeyOrder) {
  // Refusals from the command carry this prefix, unlike errors from the store file, and have no
  // line or column because the argument is already parsed.
  const std::string prefix = "error:invalid args `session` for command `creative_session_save`: ";
  // Members are met in sorted key order, so createdAt is refused before title, characterName
  // before kind, and id before messages. Missing fields are reported after the members that are
  // present, in record order: a lone depthChoice gives a missing id, while a message without a
  // role is refused before the absent id is noticed.
  const struct {
    std::string args;
    std::string refusal;
  } cases[] = {
      {R"({"session":{"id":"","creationType":"","depthChoice":""}})", "missing field `title`"},
      {R"({"session":{"creationType":"","depthChoice":""}})", "missing field `id`"},
      {R"({"session":{"depthChoice":""}})", "missing field `id`"},
      {R"({"session":{"title":5}})", "invalid type: integer `5`, expected a string"},
      {R"({"session":{"title":5,"createdAt":"x"}})", R"(invalid type: string "x", expected i64)"},
      {R"({"session":{"kind":7,"characterName":false}})",
       "invalid type: boolean `false`, expected a string"},
      {R"({"session":{"messages":[{"text":""}],"id":3}})",
       "invalid type: integer `3`, expected a string"},
      {R"({"session":{"messages":[{"text":""}],"title":""}})", "missing field `role`"},
      {R"({"session":null})", "invalid type: null, expected struct CreativeSession"},
      {R"({"session":[]})", "invalid length 0, expected struct CreativeSession with 17 elements"},
      {R"({"session":["a","b"]})",
       "invalid length 3, expected struct CreativeSession with 17 elements"},
      {R"({"session":["a","b","k","c",null,"d",1]})",
       "invalid type: integer `1`, expected a string"},
      {R"({"session":["a","b","k","c",null,"d","",false,"",[],null,false,0,0,null,null,null,0]})",
       "invalid length 18, expected fewer elements in array"},
      {R"({"sessions":{}})", "command creative_session_save missing required key session"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args);
    EXPECT_EQ(run("creative_session_save", c.args), prefix + c.refusal);
  }
  // The argument is decoded before the store is opened, so a refused call does not even create the
  // data folder.
  EXPECT_FALSE(fs::exists(data_dir()));
  // The decoder alone, on the parsed argument.
  auto value = json::parse(R"({"createdAt":"x","title":5})");
  EXPECT_EQ(decode_session_arg_for_testing(*value).error(),
            R"(invalid type: string "x", expected i64)");
}

TEST_F(CreativeSessions, SessionArgumentInEitherFormIsSavedAlike) {
  // Gives the stamp 1700000000005 that the expected text spells out for both saves.
  clock_ = t0 + 5;
  const std::string expected =
      R"({"id":"a","title":"b","kind":"assistant","creationType":"c","depthChoice":"d",)"
      R"("characterName":"","isFandom":false,"fandomName":"","messages":[],"imported":false,)"
      R"("createdAt":1700000000005,"updatedAt":1700000000005})";
  EXPECT_EQ(run("creative_session_save",
                R"({"session":{"id":"a","title":"b","creationType":"c","depthChoice":"d"}})"),
            "ok:" + expected);
  // Without this the second save would find "a" in the store and update it, instead of going
  // through the path for a new session again.
  fs::remove(file("creative_sessions.json"));
  // A missing kind arrives as "assistant", a sent empty one becomes it in the store.
  EXPECT_EQ(run("creative_session_save", R"({"session":["a","b","","c",null,"d"]})"),
            "ok:" + expected);
  EXPECT_EQ(stored(), (std::vector<CreativeSession>{answered("ok:" + expected)}));
}

// ---------------------------------------------------------------------------------------
// Listing, saving, renaming, deleting.

TEST_F(CreativeSessions, WithoutAFileNothingIsFoundAndNothingIsWritten) {
  EXPECT_EQ(run("creative_session_list"), "ok:[]");
  EXPECT_EQ(run("creative_session_get", R"({"id":"a"})"), "error:session not found: a");
  EXPECT_EQ(run("creative_session_rename", R"({"id":"a","title":""})"),
            "error:session not found: a");
  EXPECT_EQ(run("creative_session_delete", R"({"id":"a"})"), "error:session not found: a");
  EXPECT_EQ(run("creative_session_fork", R"({"id":"a","upTo":0})"), "error:session not found: a");
  // Looking for a store creates the data folder, but a failed lookup must not leave an empty store
  // file in it.
  EXPECT_TRUE(fs::is_directory(data_dir()));
  EXPECT_EQ(names_in(data_dir()), std::vector<std::string>{});
}

TEST_F(CreativeSessions, ListIsNewestFirstAndLeavesTheFileAlone) {
  // "a" and "c" share the stamp 5, so their order in the answer shows that ties keep store order;
  // "b" with 9 comes first although it is stored between them.
  auto a = session("a", "assistant", 5);
  a.character_name = "林";
  a.imported = true;
  auto b = session("b", "story", 9);
  auto c = session("c", "assistant", 5);
  seed({a, b, c});
  const auto before = read("creative_sessions.json");
  EXPECT_EQ(
      run("creative_session_list"),
      R"(ok:[{"id":"b","title":"T b","kind":"story","creationType":"oc","characterName":"",)"
      R"("imported":false,"createdAt":9,"updatedAt":9},)"
      R"({"id":"a","title":"T a","kind":"assistant","creationType":"oc","characterName":"林",)"
      R"("imported":true,"createdAt":5,"updatedAt":5},)"
      R"({"id":"c","title":"T c","kind":"assistant","creationType":"oc","characterName":"",)"
      R"("imported":false,"createdAt":5,"updatedAt":5}])");
  // The sorting is done for the answer alone and must not be written back.
  EXPECT_EQ(read("creative_sessions.json"), before);
  EXPECT_EQ(run("creative_session_get", R"({"id":"a"})"), "ok:" + json::encode_compact(a));
}

TEST_F(CreativeSessions, SaveUpsertsByIdWithTheStoresOwnStamps) {
  // Empty id, empty kind and the stamp 77: the save has to make an id, put in "assistant" and
  // replace the stamp.
  auto fresh = session("", "", 77);
  fresh.fork_of = ForkOf{"x", 1};

  clock_ = t0 + 1;
  auto first = answered(run("creative_session_save", save_args(fresh)));
  clock_ = t0 + 2;
  auto second = answered(run("creative_session_save", save_args(fresh)));
  // The same argument sent twice makes two sessions, because an empty id matches nothing and gets
  // a new 36-character id each time.
  EXPECT_EQ(first.id.size(), 36u);
  EXPECT_EQ(second.id.size(), 36u);
  EXPECT_NE(first.id, second.id);
  EXPECT_EQ(first.kind, "assistant");
  EXPECT_EQ(std::make_pair(first.created_at, first.updated_at), std::make_pair(t0 + 1, t0 + 1));

  // An id that no session has is appended as sent; the page's stamps are never used.
  clock_ = t0 + 3;
  auto unknown = session("mine", "story", 99);
  auto appended = answered(run("creative_session_save", save_args(unknown)));
  unknown.created_at = unknown.updated_at = t0 + 3;
  EXPECT_EQ(appended, unknown);
  // With three sessions the store stays in the order of saving, oldest first, although the list
  // command would show them the other way round.
  EXPECT_EQ(stored_ids(), (std::vector<std::string>{first.id, second.id, "mine"}));

  // A stored id keeps its place, createdAt and, when none is sent, forkOf.
  clock_ = t0 + 4;
  // Drops the fork origin and sends a createdAt of 1, as a page with partial knowledge might; the
  // stored t0 + 1 and origin must win, while the new title is taken.
  auto resent = first;
  resent.title = "new";
  resent.fork_of.reset();
  resent.created_at = 1;
  auto kept = answered(run("creative_session_save", save_args(resent)));
  EXPECT_EQ(kept.fork_of, (ForkOf{"x", 1}));
  EXPECT_EQ(std::make_pair(kept.created_at, kept.updated_at), std::make_pair(t0 + 1, t0 + 4));
  EXPECT_EQ(kept.title, "new");
  resent.fork_of = ForkOf{"y", 0};
  auto replaced = answered(run("creative_session_save", save_args(resent)));
  EXPECT_EQ(replaced.fork_of, (ForkOf{"y", 0}));
  const auto list = stored();
  ASSERT_EQ(list.size(), 3u);
  // The updated session is still at index 0 although it now has the newest stamp, and the last one
  // is untouched.
  EXPECT_EQ(list[0], replaced);
  EXPECT_EQ(list[2], appended);
}

TEST_F(CreativeSessions, DuplicateIdsAreSavedAndRenamedAtTheFirstAndAllDeleted) {
  // Saving works by id, so two sessions with one id can only be set up by seeding the file. The
  // session between them shows that positions hold.
  auto d1 = session("d", "assistant", 1);
  auto other = session("o", "assistant", 2);
  auto d2 = session("d", "assistant", 3);
  seed({d1, other, d2});
  clock_ = t0;
  ASSERT_EQ(run("creative_session_rename", R"({"id":"d","title":""})"), "ok:null");
  auto list = stored();
  // An empty title is accepted, and the rename also refreshes updatedAt.
  EXPECT_EQ(list[0].title, "");
  EXPECT_EQ(list[0].updated_at, t0);
  EXPECT_EQ(list[2], d2);
  // The renamed session moves to the top of the list order.
  EXPECT_TRUE(run("creative_session_list").starts_with(R"(ok:[{"id":"d","title":"")"));

  picture("d_1.jpg");
  picture("o_1.jpg");
  // Removes both holders of the id at once along with the id's pictures; the picture of "o" stays.
  ASSERT_EQ(run("creative_session_delete", R"({"id":"d"})"), "ok:null");
  EXPECT_EQ(stored(), (std::vector<CreativeSession>{other}));
  EXPECT_EQ(pictures(), std::vector<std::string>{"o_1.jpg"});

  const auto before = read("creative_sessions.json");
  EXPECT_EQ(run("creative_session_delete", R"({"id":"d"})"), "error:session not found: d");
  // Ids are compared with case: "D" does not find "d". In this test "d" is already gone, so this
  // must fail without touching the file.
  EXPECT_EQ(run("creative_session_rename", R"({"id":"D","title":"x"})"),
            "error:session not found: D");
  EXPECT_EQ(read("creative_sessions.json"), before);
  EXPECT_EQ(pictures(), std::vector<std::string>{"o_1.jpg"});
}

TEST_F(CreativeSessions, PicturesOfALongerIdAreNotTheShorterOnes) {
  // One id followed by an underscore is the start of the other, so a plain prefix match on "a_"
  // would also take the pictures of "a_b".
  seed({session("a", "assistant", 1), session("a_b", "assistant", 2)});
  for (const char* name : {"a_1.jpg", "a_x", "a_b_1.jpg", "a_bc_1.jpg", "ab_1.jpg", "b_1.jpg"})
    picture(name);
  // A folder whose name matches is left alone, as is the entry below whose name is not valid
  // UTF-8.
  fs::create_directories(images() / "a_dir");
  picture("a_\xff.jpg");
  ASSERT_EQ(run("creative_session_delete", R"({"id":"a"})"), "ok:null");
  // "a_bc_1.jpg" begins with no stored id but "a" and "_", so it was "a"'s.
  EXPECT_EQ(pictures(),
            (std::vector<std::string>{"a_b_1.jpg", "a_dir", "a_\xff.jpg", "ab_1.jpg", "b_1.jpg"}));
  // With "a" already gone, this takes just a_b_1.jpg; the folder and the undecodable name remain.
  ASSERT_EQ(run("creative_session_delete", R"({"id":"a_b"})"), "ok:null");
  EXPECT_EQ(pictures(), (std::vector<std::string>{"a_dir", "a_\xff.jpg", "ab_1.jpg", "b_1.jpg"}));
}

// ---------------------------------------------------------------------------------------
// Pruning.

TEST_F(CreativeSessions, PruningKeepsThirtyOfEachKindNewestFirst) {
  // Each case passes thirty sessions in total after the save, even the first, where no single kind
  // does, and in each the store ends up newest first. In the second, a1 with stamp 1 is the
  // thirty-first assistant and goes. In the third, a5 is an update, so its kind stays at thirty.
  // In the last, both ties have stamp 5 and the one later in the store goes.
  const struct {
    std::string name;
    std::vector<CreativeSession> seeded;
    CreativeSession saved;
    std::vector<std::string> dropped;
  } cases[] = {
      {"thirty and a new kind", sessions("a", "assistant", 30, 0), session("n", "story", 0), {}},
      {"thirty-one of one kind",
       sessions("a", "assistant", 30, 0),
       session("n", "assistant", 0),
       {"a1"}},
      {"thirty of each of two kinds",
       [] {
         auto list = sessions("a", "assistant", 30, 0);
         for (auto& s : sessions("b", "story", 30, 100)) list.push_back(s);
         return list;
       }(),
       session("a5", "assistant", 0),
       {}},
      {"a tie at the cut keeps the earlier in store order",
       [] {
         auto list = sessions("a", "assistant", 28, 10);
         list.insert(list.begin(), session("tie1", "assistant", 5));
         list.push_back(session("tie2", "assistant", 5));
         return list;
       }(),
       session("n", "assistant", 0),
       {"tie2"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases share one data folder, so pictures left by an earlier case would spoil the
    // comparison at the end.
    fs::remove_all(images());
    seed(c.seeded);
    for (const auto& s : c.seeded) picture(s.id + "_1.jpg");
    // Later than the seeded stamps, the highest of which is 130, so the saved session comes first.
    clock_ = 1000;
    ASSERT_TRUE(run("creative_session_save", save_args(c.saved)).starts_with("ok:"));

    // The expected store: the seeded list with the saved one upserted, newest first,
    // without the dropped ones.
    auto expected = c.seeded;
    auto saved = c.saved;
    saved.updated_at = clock_;
    auto same =
        std::find_if(expected.begin(), expected.end(), [&](auto& s) { return s.id == saved.id; });
    // An update keeps its first stamp, so a5 ends with createdAt 5 and updatedAt 1000; a new
    // session gets the clock for both.
    saved.created_at = same != expected.end() ? same->created_at : clock_;
    if (same != expected.end())
      *same = saved;
    else
      expected.push_back(saved);
    // Must be a stable sort: tie1 and tie2 have equal stamps, and their store order decides which
    // one is dropped.
    std::stable_sort(expected.begin(), expected.end(),
                     [](auto& x, auto& y) { return x.updated_at > y.updated_at; });
    std::erase_if(expected, [&](auto& s) {
      return std::find(c.dropped.begin(), c.dropped.end(), s.id) != c.dropped.end();
    });
    EXPECT_EQ(stored(), expected);

    // The pictures of dropped sessions must go with them. The newly added "n" has no picture, and
    // a5 keeps the one it was seeded with.
    std::vector<std::string> left;
    for (const auto& s : c.seeded)
      if (std::find(c.dropped.begin(), c.dropped.end(), s.id) == c.dropped.end())
        left.push_back(s.id + "_1.jpg");
    // Sorting by name is not sorting by number: a10_1.jpg comes before a1_1.jpg, because '0' is a
    // smaller byte than '_'.
    std::sort(left.begin(), left.end());
    EXPECT_EQ(pictures(), left);
  }
}

TEST_F(CreativeSessions, TheSessionJustSavedIsNeverPrunedAway) {
  // The stamps run from t0 + 1001 to t0 + 1030, so a save at t0 is older than all thirty.
  seed(sessions("a", "assistant", 30, t0 + 1000));
  picture("late_1.jpg");
  // The clock went back: thirty others are newer than the save.
  clock_ = t0;
  auto saved = answered(run("creative_session_save", save_args(session("late", "assistant", 0))));
  EXPECT_EQ(saved.updated_at, t0);
  auto ids = stored_ids();
  // The saved session is kept on top of the thirty newest, so the store may hold 31 of a kind
  // after such a save; losing it would make the "ok:" answer untrue.
  ASSERT_EQ(ids.size(), 31u);
  EXPECT_EQ(ids.back(), "late");
  // Its picture was there before the save, as when a page stores pictures first, and must not be
  // cleaned up either.
  EXPECT_EQ(pictures(), std::vector<std::string>{"late_1.jpg"});
}

TEST_F(CreativeSessions, AFailedSaveRemovesNoPicture) {
  // Thirty assistants, so a successful save of one more would prune a1 and delete its picture.
  seed(sessions("a", "assistant", 30, 0));
  picture("a1_1.jpg");
  const auto before = read("creative_sessions.json");
  fail_renames();
  const std::string failed =
      "error:write creative_sessions.json failed: Input/output error (os error 5)";
  // The pictures may be deleted after the new store is in place and not before. In the other order
  // a failed write would leave a1 in the store with its picture gone.
  EXPECT_EQ(run("creative_session_save", save_args(session("n", "assistant", 0))), failed);
  EXPECT_EQ(run("creative_session_delete", R"({"id":"a1"})"), failed);
  EXPECT_EQ(run("creative_session_rename", R"({"id":"a1","title":""})"), failed);
  EXPECT_EQ(read("creative_sessions.json"), before);
  EXPECT_EQ(pictures(), std::vector<std::string>{"a1_1.jpg"});
}

// ---------------------------------------------------------------------------------------
// Forks.

class CreativeForks : public CreativeSessions {
 protected:
  void SetUp() override {
    CreativeSessions::SetUp();
    // The source is older than the clock and already a fork with a recap, so a test can tell what
    // a new fork copies from what it replaces.
    source_ = session("src", "story", 10);
    source_.title = "A";
    source_.gender_choice = "f";
    source_.result_yaml = "y";
    source_.fork_of = ForkOf{"older", 9};
    source_.summary_text = "recap";
    source_.summary_up_to = 2;
    // The first picture name starts with the source's own id and the second with a foreign one;
    // forking copies and renames just the former.
    source_.messages = {{"user", "hi", {}, {}},
                        {"assistant", "pic", "src_100.jpg", "shown"},
                        {"assistant", "theirs", "other_5.jpg", {}}};
    seed({source_});
    picture("src_100.jpg", "P1");
    picture("other_5.jpg", "O");
    clock_ = t0;
  }
  // The cut is passed as raw JSON text, so tests can send -1, 2.5 or numbers beyond the signed
  // range.
  std::string fork(const std::string& id, const std::string& up_to) {
    return run("creative_session_fork", R"({"id":)" + quoted(id) + R"(,"upTo":)" + up_to + "}");
  }

  CreativeSession source_;
};

TEST_F(CreativeForks, ForkTakesTheFirstMessagesAndCopiesTheirPictures) {
  // The recap covers up to 2. A cut at 3 lies beyond that and keeps it; a cut at 2 or 0 does not.
  const struct {
    std::uint64_t up_to;
    bool keeps_summary;
  } cases[] = {{3, true}, {2, false}, {0, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.up_to);
    // Gives each fork a stamp of its own, so the check would notice stamps copied from the source
    // or from the fork before.
    clock_ += 1;
    auto made = answered(fork("src", std::to_string(c.up_to)));
    ASSERT_EQ(made.id.size(), 36u);
    // Starts from the whole source and changes the fields a fork may change, so an unintended
    // difference in the others fails the comparison.
    CreativeSession expected = source_;
    expected.id = made.id;
    expected.title = "A · 另起";
    expected.created_at = expected.updated_at = clock_;
    expected.fork_of = ForkOf{"src", c.up_to};
    expected.messages.resize(c.up_to);
    // The id part of the name is swapped and the rest kept: src_100.jpg becomes the new id
    // followed by _100.jpg. At a cut of 3 the third message still refers to other_5.jpg.
    if (c.up_to >= 2) expected.messages[1].image_ref = made.id + "_100.jpg";
    if (!c.keeps_summary) expected.summary_text.reset(), expected.summary_up_to.reset();
    EXPECT_EQ(made, expected);
    EXPECT_EQ(stored().back(), made);
    EXPECT_EQ(stored().front(), source_);
    if (c.up_to >= 2) {
      // The copy holds the same bytes under the new name, and the source's own file is still
      // counted at the end.
      EXPECT_EQ(slurp(images() / (made.id + "_100.jpg")), "P1");
    }
  }
  // Two copies; the foreign picture was not copied.
  EXPECT_EQ(pictures().size(), 4u);
}

TEST_F(CreativeForks, RefusedForksChangeNothing) {
  const auto before = read("creative_sessions.json");
  const std::string prefix = "error:invalid args `upTo` for command `creative_session_fork`: ";
  // The cut may equal the number of messages, 3, but not pass it. The refusal carries no argument
  // prefix, because it needs the stored session to be decided.
  EXPECT_EQ(fork("src", "4"), "error:session has 3 saved messages, cannot fork at 4");
  // The largest unsigned number must be compared without wrapping round to a small or negative
  // one.
  EXPECT_EQ(fork("src", "18446744073709551615"),
            "error:session has 3 saved messages, cannot fork at 18446744073709551615");
  EXPECT_EQ(fork("SRC", "0"), "error:session not found: SRC");
  EXPECT_EQ(fork("src", "-1"), prefix + "invalid value: integer `-1`, expected u64");
  EXPECT_EQ(fork("src", "2.5"), prefix + "invalid type: floating point `2.5`, expected u64");
  // Even a whole number is refused when it is written with a fraction.
  EXPECT_EQ(fork("src", "3.0"), prefix + "invalid type: floating point `3.0`, expected u64");
  EXPECT_EQ(read("creative_sessions.json"), before);
  EXPECT_EQ(pictures(), (std::vector<std::string>{"other_5.jpg", "src_100.jpg"}));
}

TEST_F(CreativeForks, TitlesGainTheSuffixOncePerFork) {
  auto first = answered(fork("src", "0"));
  auto second = answered(fork(first.id, "0"));
  EXPECT_EQ(second.title, "A · 另起 · 另起");
  EXPECT_EQ(second.fork_of, (ForkOf{first.id, 0}));
  // An empty title stays empty in the fork instead of becoming a bare suffix.
  ASSERT_EQ(run("creative_session_rename", R"({"id":"src","title":""})"), "ok:null");
  EXPECT_EQ(answered(fork("src", "0")).title, "");
}

TEST_F(CreativeForks, SummaryGoesWhenItReachesTheCut) {
  // The recap stays when its number is below the cut, so 1 at 2 and -1 at 0 keep it while equal
  // numbers drop it. A recap text with no number is kept as well.
  const struct {
    std::optional<std::int64_t> summary_up_to;
    std::uint64_t up_to;
    bool kept;
  } cases[] = {{1, 2, true},  {2, 2, false}, {3, 2, false},
               {-1, 0, true}, {0, 0, false}, {std::nullopt, 1, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("{} at {}", c.summary_up_to.value_or(-99), c.up_to));
    source_.summary_up_to = c.summary_up_to;
    // Seeding replaces the whole store, so the forks of earlier cases do not add up.
    seed({source_});
    auto made = answered(fork("src", std::to_string(c.up_to)));
    EXPECT_EQ(made.summary_up_to, c.kept ? c.summary_up_to : std::nullopt);
    EXPECT_EQ(made.summary_text, c.kept ? source_.summary_text : std::nullopt);
  }
}

TEST_F(CreativeForks, PicturesThatCannotBeCopiedKeepTheirNames) {
  // The first name has nothing after the id and underscore, the second holds two dots in a row and
  // the third a control byte. The next two pass the name check and fail at the copy, one being
  // absent and the other a folder. The last shows that earlier failures do not stop later copies.
  source_.messages = {{"a", "unsafe rest", "src_", {}},     {"a", "unsafe name", "src_x..jpg", {}},
                      {"a", "control", "src_\x01.jpg", {}}, {"a", "missing", "src_gone.jpg", {}},
                      {"a", "folder", "src_dir", {}},       {"a", "copied", "src_100.jpg", {}}};
  seed({source_});
  fs::create_directories(images() / "src_dir");
  ::testing::internal::CaptureStderr();
  // The fork still succeeds with six messages; a picture problem is reported on stderr and not in
  // the answer.
  auto made = answered(fork("src", "6"));
  const std::string err = ::testing::internal::GetCapturedStderr();
  std::vector<std::optional<std::string>> refs;
  for (const auto& m : made.messages) refs.push_back(m.image_ref);
  // A picture that was not copied keeps its old reference, since a renamed one would point to a
  // file that does not exist.
  EXPECT_EQ(refs, (std::vector<std::optional<std::string>>{"src_", "src_x..jpg", "src_\x01.jpg",
                                                           "src_gone.jpg", "src_dir",
                                                           made.id + "_100.jpg"}));
  // The lines come in message order and are compared exactly up to the folder's line, whose system
  // text is left open and matched by pattern below.
  EXPECT_EQ(err.substr(0, err.find("[creative_session] fork image copy failed (src_dir)")),
            "[creative_session] fork skipped image with unsafe name: src_\n"
            "[creative_session] fork skipped image with unsafe name: src_x..jpg\n"
            "[creative_session] fork skipped image with unsafe name: src_\x01.jpg\n"
            "[creative_session] fork image copy failed (src_gone.jpg): No such file or directory "
            "(os error 2)\n");
  // The pattern must match all the remaining output, so it also proves that nothing was logged for
  // the picture that was copied.
  EXPECT_TRUE(std::regex_match(err.substr(err.find("(src_dir)")),
                               std::regex(R"(\(src_dir\): .+ \(os error \d+\)\n)")))
      << err;
  EXPECT_EQ(stored().back(), made);
}

TEST_F(CreativeForks, TheSourceAndTheForkSurviveTheirPruning) {
  // The stamps 101 to 129 and the source's 10 make thirty stories. The fork is the thirty-first,
  // so by age alone the source would be dropped.
  auto list = sessions("k", "story", 29, 100);
  list.push_back(source_);  // the oldest of thirty
  seed(list);
  clock_ = 1000;
  auto made = answered(fork("src", "3"));
  auto ids = stored_ids();
  EXPECT_EQ(ids.size(), 31u);
  EXPECT_EQ(ids.front(), made.id);
  EXPECT_EQ(ids.back(), "src");
  // The source's picture, the foreign one and the new copy: pruning removed none of them.
  EXPECT_EQ(names_in(images()).size(), 3u);

  // With the clock set back the fork itself would be the oldest; it stays all the same.
  seed(list);
  clock_ = 0;
  // Stamped 0, the fork is older than the source_ session's 10 and falls outside the thirty
  // newest, yet it must be kept as the session just made.
  made = answered(fork("k5", "0"));
  ids = stored_ids();
  EXPECT_EQ(ids.size(), 31u);
  EXPECT_EQ(ids.back(), made.id);
}

// ---------------------------------------------------------------------------------------
// Pictures.

TEST(CreativeImageNames, SafeNamesNameAnEntryDirectlyInTheFolder) {
  // A slash, a backslash, a colon, a byte below 0x20 or two dots in a row refuse a name wherever
  // they stand, as does an empty name; x..y fails while a.b.c passes. The names with a zero byte
  // need an explicit length, or the literal would end at that byte.
  const struct {
    std::string name;
    bool safe;
  } cases[] = {
      {"s_1.jpg", true},
      {"日本 語!", true},
      {".", true},
      {"a.b.c", true},
      {"a\x7f", true},
      {"", false},
      {"a/b", false},
      {"a\\b", false},
      {"C:x", false},
      {"..", false},
      {"x..y", false},
      {"...", false},
      {std::string("a\0b", 3), false},
      {std::string(1, '\0'), false},
      {"a\tb", false},
      {"a\nb", false},
      {"\x1f", false},
      {" ", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(quoted(c.name));
    EXPECT_EQ(is_safe_image_name(c.name), c.safe);
  }
}

TEST_F(CreativeSessions, RefusedNamesTouchNothing) {
  // These are the insides of JSON strings, not the names themselves: the backslash and the control
  // bytes are still escaped here.
  for (const std::string name : {"", "a/b", "a\\\\b", "a:b", "a..b", "a\\u0000b", "a\\u001fb"}) {
    SCOPED_TRACE(name);
    // Decodes the name, because the error repeats the real characters and not their escapes.
    auto value = json::parse("\"" + name + "\"");
    ASSERT_TRUE(value);
    EXPECT_EQ(run("creative_session_save_image",
                  R"({"sessionId":")" + name + R"(","base64Data":"QQ=="})"),
              "error:invalid session id: " + value->as_string());
    EXPECT_EQ(run("creative_session_get_image", R"({"filename":")" + name + R"("})"),
              "error:invalid image name: " + value->as_string());
  }
  // Names are checked before the data folder is looked up, so a refused one creates nothing.
  EXPECT_FALSE(fs::exists(data_dir()));
}

TEST_F(CreativeSessions, SavedPicturesAreTheDecodedPayload) {
  // What comes before the first comma is dropped, and without a comma the whole text is the
  // payload. "x,QUJD,REVG" thus leaves "QUJD,REVG", whose comma, byte 44, is at offset 4. In
  // "QR==" the R stands for 17, binary 010001; its low four bits lie beyond the one decoded byte
  // and must be zero, so it is refused at offset 1.
  const struct {
    std::string data;
    std::string answer;  // the bytes written, or the refusal
  } cases[] = {
      {"data:image/jpeg;base64,AAEC/w==", std::string("\0\1\2\xff", 4)},
      {"AAEC", std::string("\0\1\2", 3)},
      {"x,QUJD,REVG", "error:base64 decode failed: Invalid symbol 44, offset 4."},
      {"data:,QQ", "error:base64 decode failed: Invalid padding"},
      {"data:,QQ==", "A"},
      {"data:,", ""},
      {"", ""},
      {"data:,QR==", "error:base64 decode failed: Invalid last symbol 82, offset 1."},
      {"data:,QUJD\nREVG", "error:base64 decode failed: Invalid symbol 10, offset 4."},
      {"data:,QQ==QQ==", "error:base64 decode failed: Invalid symbol 61, offset 2."},
      {"data:,QUJDR", "error:base64 decode failed: Invalid input length: 5"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.data);
    fs::remove_all(images());
    clock_ += 1;
    const std::string answer = run("creative_session_save_image",
                                   R"({"sessionId":"s","base64Data":)" + quoted(c.data) + "}");
    // The folder is created even when the payload turns out to be refused; what must not appear is
    // a file in it.
    ASSERT_TRUE(fs::is_directory(images()));
    if (c.answer.starts_with("error:")) {
      EXPECT_EQ(answer, c.answer);
      EXPECT_EQ(pictures(), std::vector<std::string>{});
      continue;
    }
    // The name is built from the session id and the clock, with .jpg whatever the bytes are.
    const std::string name = fmt::format("s_{}.jpg", clock_);
    EXPECT_EQ(answer, "ok:" + quoted(name));
    EXPECT_EQ(pictures(), std::vector<std::string>{name});
    EXPECT_EQ(slurp(images() / name), c.answer);
  }
}

TEST_F(CreativeSessions, PicturesOfOneMillisecondGetTheirOwnNames) {
  // Takes the name for t0 + 1 in advance. The clock stands still, so the first save gets t0, the
  // second has to step over t0 and t0 + 1 to t0 + 2, and the third gets t0 + 3.
  picture(fmt::format("s_{}.jpg", t0 + 1), "taken");
  // The three payloads decode to A, B and C, which lets the checks below tell the files apart.
  for (const char* data : {"QQ==", "Qg==", "Qw=="})
    EXPECT_TRUE(run("creative_session_save_image",
                    R"({"sessionId":"s","base64Data":")" + std::string(data) + "\"}")
                    .starts_with("ok:"));
  EXPECT_EQ(pictures(), (std::vector<std::string>{
                            fmt::format("s_{}.jpg", t0), fmt::format("s_{}.jpg", t0 + 1),
                            fmt::format("s_{}.jpg", t0 + 2), fmt::format("s_{}.jpg", t0 + 3)}));
  EXPECT_EQ(slurp(images() / fmt::format("s_{}.jpg", t0)), "A");
  EXPECT_EQ(slurp(images() / fmt::format("s_{}.jpg", t0 + 1)), "taken");
  EXPECT_EQ(slurp(images() / fmt::format("s_{}.jpg", t0 + 2)), "B");
  EXPECT_EQ(slurp(images() / fmt::format("s_{}.jpg", t0 + 3)), "C");
}

TEST_F(CreativeSessions, PictureWriteFailuresCarryTheSystemText) {
  // Once before the file exists and once after it was created; in the second case the partial file
  // must be removed again, as the empty folder shows.
  for (auto step : {base::FileStep::create, base::FileStep::write}) {
    app().set_file_faults({[step](base::FileStep s) { return s == step ? ENOSPC : 0; }});
    EXPECT_EQ(run("creative_session_save_image", R"({"sessionId":"s","base64Data":"QQ=="})"),
              "error:write image failed: No space left on device (os error 28)");
    EXPECT_EQ(pictures(), std::vector<std::string>{});
  }
}

TEST_F(CreativeSessions, PicturesComeBackAsJpegDataUrls) {
  // The explicit length keeps the zero byte at the end. Nine bytes encode to twelve characters
  // without padding, so the answer ends in "oA".
  const std::string png("\x89PNG\r\n\x1a\n\0", 9);
  picture("s_1.jpg", png);
  picture("empty", "");
  fs::create_directories(images() / "s_dir");
  // The type in the answer is image/jpeg even for these PNG bytes: the content is not inspected.
  EXPECT_EQ(run("creative_session_get_image", R"({"filename":"s_1.jpg"})"),
            R"(ok:"data:image/jpeg;base64,iVBORw0KGgoA")");
  EXPECT_EQ(run("creative_session_get_image", R"({"filename":"empty"})"),
            R"(ok:"data:image/jpeg;base64,")");
  EXPECT_EQ(run("creative_session_get_image", R"({"filename":"s_2.jpg"})"),
            "error:image not found: s_2.jpg");
  // The folder exists, so this is a read failure with the system's text and not a missing image.
  EXPECT_EQ(run("creative_session_get_image", R"({"filename":"s_dir"})"),
            "error:read image failed: Is a directory (os error 21)");
  // A name the file system cannot even look up names no image either.
  const std::string long_name(300, 'a');
  // A name of 300 bytes is over the usual limit of 255 for one entry, so the lookup itself fails;
  // the answer is the same as for an absent file.
  EXPECT_EQ(run("creative_session_get_image", "{\"filename\":\"" + long_name + "\"}"),
            "error:image not found: " + long_name);
}

}  // namespace
}  // namespace ubo::creative
