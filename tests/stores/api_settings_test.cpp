/*
 * Tests the record kept in api.json: how its JSON is read or refused, how it is written, how
 * presets fill in the endpoint pairs, and how loads and saves set the proxy. The fixture's cases
 * mainly run the api_config_get and api_config_save commands, compare the whole answer, then read
 * back the file and the current proxy setting. A load may rewrite an old file before it answers,
 * so even a get can fail with a write error. The proxy setting is shared by the whole process, so
 * the fixture first puts a marker value there, and several failures are checked by finding that
 * marker untouched.
 */
#include "stores/api_settings.h"

#include <sys/stat.h>

#include <cerrno>

#include "commands/api_rows.h"
#include "shell/setup.h"
#include "stores/store_fixture.h"
#include "updates/proxy.h"

namespace ubo::stores {
namespace {

namespace fs = std::filesystem;
using updates::ProxySetting;

// The exact text a save of an empty config leaves on disk: the version, then 27 settings in a
// fixed order, indented by two spaces and with no newline at the end. The preset test swaps its
// `providers` line for a filled block, so that line must stay in this form.
const std::string default_file =
    "{\n"
    "  \"version\": 2,\n"
    "  \"apiBaseUrl\": \"\",\n"
    "  \"apiKey\": \"\",\n"
    "  \"model\": \"\",\n"
    "  \"chatApiBaseUrl\": \"\",\n"
    "  \"chatApiKey\": \"\",\n"
    "  \"chatModel\": \"\",\n"
    "  \"sttLanguage\": \"\",\n"
    "  \"assistantApiBaseUrl\": \"\",\n"
    "  \"assistantApiKey\": \"\",\n"
    "  \"assistantModel\": \"\",\n"
    "  \"sttProvider\": \"\",\n"
    "  \"sttTriggerMode\": \"\",\n"
    "  \"sttModel\": \"\",\n"
    "  \"sttCloudModel\": \"\",\n"
    "  \"sttApiKey\": \"\",\n"
    "  \"sttApiBaseUrl\": \"\",\n"
    "  \"sttGameMicEnabled\": false,\n"
    "  \"proxyMode\": \"\",\n"
    "  \"proxyUrl\": \"\",\n"
    "  \"providers\": [],\n"
    "  \"gameProviderId\": \"\",\n"
    "  \"chatProviderId\": \"\",\n"
    "  \"assistantProviderId\": \"\",\n"
    "  \"squashSystemMessages\": false,\n"
    "  \"assistantSquashSystemMessages\": false,\n"
    "  \"relayEnabled\": false,\n"
    "  \"relayTargetUrl\": \"\"\n"
    "}";

// The same 27 settings in the same order, but compact and without `version`, which belongs to the
// file and not to the config the commands exchange. Both commands answer with this text behind
// "ok:".
const std::string default_answer =
    R"({"apiBaseUrl":"","apiKey":"","model":"","chatApiBaseUrl":"","chatApiKey":"",)"
    R"("chatModel":"","sttLanguage":"","assistantApiBaseUrl":"","assistantApiKey":"",)"
    R"("assistantModel":"","sttProvider":"","sttTriggerMode":"","sttModel":"",)"
    R"("sttCloudModel":"","sttApiKey":"","sttApiBaseUrl":"","sttGameMicEnabled":false,)"
    R"("proxyMode":"","proxyUrl":"","providers":[],"gameProviderId":"","chatProviderId":"",)"
    R"("assistantProviderId":"","squashSystemMessages":false,)"
    R"("assistantSquashSystemMessages":false,"relayEnabled":false,"relayTargetUrl":""})";

// Stands before the reason in each refused argument, a missing `config` key included, so the case
// tables list only the bare reason.
const std::string arg_error = "error:invalid args `config` for command `api_config_save`: ";

// Configs are compared through their encoded text: a difference in any encoded field fails the
// check, and the failure prints both records in full.
std::string compact(const ApiConfig& c) { return json::encode_compact(c); }

// Each test gets its own command table and starts from the marker proxy, so it can tell "the
// setting was left alone" from "the setting was set to empty".
class ApiSettings : public testing::StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    commands::add_api_rows(table_);
    updates::set_proxy_settings("before", "http://before");
  }

  std::string get() { return call(table_, "api_config_get"); }
  // The config text is pasted in unquoted, so a case can pass an object, an array, null or a bare
  // number. It has to be valid JSON by itself, or the wrapper around it breaks too.
  std::string save(const std::string& config) {
    return call(table_, "api_config_save", "{\"config\":" + config + "}");
  }
  // Makes one kind of file step fail with the given errno while the others get 0, which means no
  // fault. The lambda copies both values because it runs long after this call has returned. A
  // later call installs a new rule in place of the old one, so one step fails at a time.
  void fail_step(base::FileStep step, int error) {
    app().set_file_faults(
        base::FileFaults{[step, error](base::FileStep s) { return s == step ? error : 0; }});
  }
  // Has to name the same pair that SetUp installs, since tests compare against it to prove that a
  // failed command did not touch the proxy.
  static ProxySetting before() { return {"before", "http://before"}; }

  commands::CommandTable table_;
};

// ---------------------------------------------------------------------------------------
// Reading the record

// A member list read both as the settings members of api.json (document order, positions
// at the object's end, duplicates visible) and as the `config` argument (ascending key
// order, no positions).
TEST_F(ApiSettings, SettingsRefusalsFromFileAndArgument) {
  // Must equal the default of `Case::arg` below: a row with no third entry then expects the same
  // reason from the argument as from the file.
  const std::string same = "<same>";
  const std::string accepted = "<accepted>";
  struct Case {
    std::string members;
    std::string file;  // the reason from api.json, before its position
    std::string arg = "<same>";
  };
  // Rows with a third entry are those where the two readers part. With `apiKey` 1 before
  // `apiBaseUrl` 2 the file reports the 1, first in the text, while the argument reports the 2,
  // because "apiBaseUrl" sorts before "apiKey". Repeated keys are refused in a file but have
  // already collapsed into one in a parsed argument. An array preset needs at least its id and
  // name and takes at most 6 elements.
  const std::vector<Case> cases = {
      {R"("apiKey":null)", "invalid type: null, expected a string"},
      {R"("model":5)", "invalid type: integer `5`, expected a string"},
      {R"("relayEnabled":"true")", "invalid type: string \"true\", expected a boolean"},
      {R"("relayEnabled":1)", "invalid type: integer `1`, expected a boolean"},
      {R"("providers":null)", "invalid type: null, expected a sequence"},
      {R"("providers":{})", "invalid type: map, expected a sequence"},
      // The first wrong member: in the text's order, or in ascending key order.
      {R"("sttModel":1,"apiKey":2)", "invalid type: integer `1`, expected a string",
       "invalid type: integer `2`, expected a string"},
      {R"("apiKey":1,"apiBaseUrl":2)", "invalid type: integer `1`, expected a string",
       "invalid type: integer `2`, expected a string"},
      {R"("apiKey":"a","apiKey":"b")", "duplicate field `apiKey`", accepted},
      // Presets.
      {R"("providers":[5])", "invalid type: integer `5`, expected struct Provider"},
      {R"("providers":[null])", "invalid type: null, expected struct Provider"},
      {R"("providers":["p"])", "invalid type: string \"p\", expected struct Provider"},
      {R"("providers":[{}])", "missing field `id`"},
      {R"("providers":[{"name":"n"}])", "missing field `id`"},
      {R"("providers":[{"ID":"a","Name":"n"}])", "missing field `id`"},
      {R"("providers":[{"id":"a"}])", "missing field `name`"},
      {R"("providers":[{"id":"a","name":"n","apiKey":null}])",
       "invalid type: null, expected a string"},
      {R"("providers":[{"id":"a","name":"n","models":"m"}])",
       "invalid type: string \"m\", expected a sequence"},
      {R"("providers":[["a","n","","","",[1]]])", "invalid type: integer `1`, expected a string"},
      {R"("providers":[{"id":"a","id":"b","name":"n"}])", "duplicate field `id`", accepted},
      {R"("providers":[[]])", "invalid length 0, expected struct Provider with 6 elements"},
      {R"("providers":[["a"]])", "invalid length 1, expected struct Provider with 6 elements"},
      {R"("providers":[[1]])", "invalid type: integer `1`, expected a string"},
      {R"("providers":[["a","n","","","",[],7]])",
       "invalid length 7, expected 6 elements in sequence",
       "invalid length 7, expected fewer elements in array"},
      {R"("providers":[["a","n","","","",[],null,null]])",
       "invalid length 8, expected 6 elements in sequence",
       "invalid length 8, expected fewer elements in array"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.members);
    // An accepted row saves a file, which would otherwise still be there when the next row checks
    // that a refused save wrote nothing.
    fs::remove(file("api.json"));
    const std::string text = "{\"version\":2," + c.members + "}";
    auto from_file = parse_api_store(text);
    // The message dereferences the result only when the assertion fails, which is when parsing
    // succeeded and there is a value to print.
    ASSERT_FALSE(from_file.ok()) << json::encode_compact(*from_file);
    // Settings are judged once the object is complete, so the column is that of the closing brace,
    // the last character of this one-line text. It is not the place of the wrong value.
    EXPECT_EQ(from_file.error(), c.file + " at line 1 column " + std::to_string(text.size()));

    std::string answer = save("{" + c.members + "}");
    if (c.arg == accepted) {
      EXPECT_TRUE(answer.starts_with("ok:")) << answer;
      continue;
    }
    EXPECT_EQ(answer, arg_error + (c.arg == same ? c.file : c.arg));
    EXPECT_FALSE(read("api.json"));
  }
}

// The config may also come as an array whose elements stand for the fields in order. A full array
// of 27 is accepted and a 28th element is refused, whatever the first 27 hold.
TEST_F(ApiSettings, ArgumentKindsAndArrayForm) {
  std::string full;  // 27 elements of the right kinds
  // The first 16 settings are strings; the 17th, `sttGameMicEnabled`, is a boolean. That is why
  // the last refusal below puts "x" in 17th place and expects the complaint about a boolean.
  for (int i = 0; i < 16; ++i) full += "\"\",";
  full += R"(false,"","",[],"","","",false,false,false,"")";
  const std::vector<std::pair<std::string, std::string>> refusals = {
      {R"("x")", "invalid type: string \"x\", expected struct ApiConfig"},
      {"null", "invalid type: null, expected struct ApiConfig"},
      {"5", "invalid type: integer `5`, expected struct ApiConfig"},
      {"true", "invalid type: boolean `true`, expected struct ApiConfig"},
      {"[" + full + "]", "<accepted>"},
      {"[" + full + ",\"\"]", "invalid length 28, expected fewer elements in array"},
      {"[null]", "invalid type: null, expected a string"},
      {R"(["","","","","","","","","","","","","","","","","x"])",
       "invalid type: string \"x\", expected a boolean"},
  };
  for (const auto& [config, reason] : refusals) {
    SCOPED_TRACE(config);
    fs::remove(file("api.json"));
    std::string answer = save(config);
    if (reason == "<accepted>") {
      EXPECT_EQ(answer, "ok:" + default_answer);
      continue;
    }
    EXPECT_EQ(answer, arg_error + reason);
    EXPECT_FALSE(read("api.json"));
  }
  // Leaves out the key altogether, which `save` cannot do, and expects a reason that names the
  // command and the key.
  EXPECT_EQ(call(table_, "api_config_save", "{}"),
            arg_error + "command api_config_save missing required key config");
}

TEST_F(ApiSettings, ArgumentsThatAreAccepted) {
  ApiConfig three;
  three.api_base_url = "u";
  three.api_key = "k";
  three.model = "m";
  // Marks the two ends of the run of strings and the boolean after it, so an element read one
  // place off would land in the wrong field and show up in the comparison.
  ApiConfig seventeen;
  seventeen.api_base_url = "s0";
  seventeen.stt_api_base_url = "s15";
  seventeen.stt_game_mic_enabled = true;
  ApiConfig off;
  off.proxy_mode = "off";
  ApiConfig last_key;
  last_key.api_key = "b";
  ApiConfig two_names;
  two_names.providers = {{"a", "n", "", "", "", {}}};
  // A short config array is filled up with defaults, even an empty one, unlike a preset array,
  // which must hold an id and a name. None of the rows chooses a preset id, so the expected
  // configs need no resolved endpoints.
  const std::vector<std::pair<std::string, ApiConfig>> cases = {
      {"{}", ApiConfig{}},
      {"[]", ApiConfig{}},
      {R"(["u","k","m"])", three},
      {R"(["s0","","","","","","","","","","","","","","","s15",true])", seventeen},
      // Keys in another case and members that are no field (version too) are passed over.
      {R"({"proxyMode":"off","ProxyUrl":"x","version":9,"squash":true})", off},
      // A parsed object holds the last of repeated keys.
      {R"({"apiKey":"a","apiKey":"b"})", last_key},
      {R"({"providers":[["a","n"]]})", two_names},
  };
  for (const auto& [config, expected] : cases) {
    SCOPED_TRACE(config);
    EXPECT_EQ(save(config), "ok:" + compact(expected));
    // The file is checked as well as the answer, because the answer alone would not show that the
    // same values reached the disk.
    EXPECT_EQ(compact(parse_api_store(*read("api.json"))->config), compact(expected));
  }
}

TEST_F(ApiSettings, StoreFileRefusals) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", "EOF while parsing a value at line 1 column 0"},
      {"  \n ", "EOF while parsing a value at line 2 column 1"},
      {"[]", "invalid type: sequence, expected struct ApiStore at line 1 column 1"},
      {"2", "invalid type: integer `2`, expected struct ApiStore at line 1 column 1"},
      {"\xEF\xBB\xBF{\"version\":2}", "expected value at line 1 column 1"},
      {R"({"version":2} x)", "trailing characters at line 1 column 15"},
      {R"({"version":2}{})", "trailing characters at line 1 column 14"},
      {R"({"apiKey":"k"})", "missing field `version` at line 1 column 14"},
      // `version` is judged before any setting, and a second one at once.
      {R"({"apiKey":null})", "missing field `version` at line 1 column 15"},
      {R"({"version":2,"version":"x","apiKey":null})",
       "duplicate field `version` at line 1 column 23"},
      {R"({"version":2.0})",
       "invalid type: floating point `2.0`, expected u32 at line 1 column 14"},
      {R"({"version":"2"})", "invalid type: string \"2\", expected u32 at line 1 column 14"},
      {R"({"version":null})", "invalid type: null, expected u32 at line 1 column 15"},
      {R"({"version":-1})", "invalid value: integer `-1`, expected u32 at line 1 column 13"},
      {R"({"version":4294967296})",
       "invalid value: integer `4294967296`, expected u32 at line 1 column 21"},
      {"{\n  \"version\": 2,\n  \"apiKey\": null\n}",
       "invalid type: null, expected a string at line 4 column 1"},
      {"{\"version\":2,\"apiKey\":\"\xFF\"}", "invalid unicode code point at line 1 column 24"},
  };
  for (const auto& [text, reason] : cases) {
    SCOPED_TRACE(text);
    auto store = parse_api_store(text);
    ASSERT_FALSE(store.ok());
    EXPECT_EQ(store.error(), reason);
  }
  // Through the store: the file's name, and the file is left as it is.
  write("api.json", R"({"version":2} x)");
  // The same reason as from parse_api_store, now behind the file's name. A file that cannot be
  // parsed is not replaced by defaults, so the user's text survives, and the proxy setting is not
  // touched.
  EXPECT_EQ(get(), "error:parse api.json failed: trailing characters at line 1 column 15");
  EXPECT_EQ(read("api.json"), R"({"version":2} x)");
  EXPECT_EQ(updates::current_proxy_settings(), before());
  // Text that is not UTF-8 is refused as a file that cannot be read.
  write("api.json", "{\"version\":2,\"apiKey\":\"\xFF\"}");
  // The same bytes gave a parse error with a column above. Through the store the encoding is
  // checked while reading, before the parser sees the text.
  EXPECT_EQ(get(), "error:read api.json failed: stream did not contain valid UTF-8");
}

// White space around the object is allowed, `version` may come last, and it may be any u32 from 0
// to 4294967295. `ApiKey` holds a number here without harm: names are matched by exact case, so it
// is an unknown member and its value is not checked.
TEST_F(ApiSettings, StoreFilesThatAreRead) {
  ApiStore key_last{2, {}};
  key_last.config.api_key = "k";
  const std::vector<std::pair<std::string, ApiStore>> cases = {
      {R"({"version":2})", ApiStore{}},
      {" \t\r\n{\"version\":2}\n", ApiStore{}},
      {R"({"version":0})", ApiStore{0, {}}},
      {R"({"version":4294967295})", ApiStore{4294967295u, {}}},
      {R"({"apiKey":"k","ApiKey":5,"unknown":[{"x":null}],"version":2})", key_last},
  };
  for (const auto& [text, expected] : cases) {
    SCOPED_TRACE(text);
    auto store = parse_api_store(text);
    ASSERT_TRUE(store.ok()) << store.error();
    EXPECT_EQ(store->version, expected.version);
    EXPECT_EQ(compact(store->config), compact(expected.config));
  }
}

// ---------------------------------------------------------------------------------------
// Writing

TEST_F(ApiSettings, DefaultFileAndAnswer) {
  // The get has to come before the save: it shows that reading creates the data folder but no
  // file, which could not be seen once the save had written one.
  EXPECT_EQ(get(), "ok:" + default_answer);
  EXPECT_TRUE(fs::is_directory(data_dir()));
  EXPECT_FALSE(fs::exists(file("api.json")));

  EXPECT_EQ(save("{}"), "ok:" + default_answer);
  EXPECT_EQ(read("api.json"), default_file);
}

// Gives one preset as an object and one as a short array; both are written as objects with all six
// fields. Quotes, backslashes and control characters are escaped, while slashes and non-ASCII
// letters stay as they are. An empty `models` stays on one line as [].
TEST_F(ApiSettings, PresetsAreWrittenOneLevelDeeper) {
  const std::string config =
      R"({"providers":[{"id":"a","name":"名字\n\u0001","apiBaseUrl":"https://x/y",)"
      R"("apiKey":"sk-\"q\"\\","model":"m","models":["m","n"]},["b","B"]]})";
  const std::string block =
      "  \"providers\": [\n"
      "    {\n"
      "      \"id\": \"a\",\n"
      "      \"name\": \"名字\\n\\u0001\",\n"
      "      \"apiBaseUrl\": \"https://x/y\",\n"
      "      \"apiKey\": \"sk-\\\"q\\\"\\\\\",\n"
      "      \"model\": \"m\",\n"
      "      \"models\": [\n"
      "        \"m\",\n"
      "        \"n\"\n"
      "      ]\n"
      "    },\n"
      "    {\n"
      "      \"id\": \"b\",\n"
      "      \"name\": \"B\",\n"
      "      \"apiBaseUrl\": \"\",\n"
      "      \"apiKey\": \"\",\n"
      "      \"model\": \"\",\n"
      "      \"models\": []\n"
      "    }\n"
      "  ],\n";
  std::string expected = default_file;
  const std::string empty_line = "  \"providers\": [],\n";
  // If the line were not in `default_file`, find would return npos and replace would throw, so a
  // change of layout cannot slip by unnoticed here.
  expected.replace(expected.find(empty_line), empty_line.size(), block);

  std::string answer = save(config);
  EXPECT_EQ(read("api.json"), expected);
  EXPECT_NE(
      answer.find(R"("providers":[{"id":"a","name":"名字\n\u0001","apiBaseUrl":"https://x/y",)"
                  R"("apiKey":"sk-\"q\"\\","model":"m","models":["m","n"]},{"id":"b",)"
                  R"("name":"B","apiBaseUrl":"","apiKey":"","model":"","models":[]}])"),
      std::string::npos)
      << answer;
}

TEST_F(ApiSettings, FileIsPrivateAndReplacedWhole) {
  // Made by the store, the file is private from its first byte on; replaced, it keeps the
  // bits it has.
  EXPECT_EQ(save(R"({"apiKey":"first"})").substr(0, 3), "ok:");
  // The word `struct` is needed because `stat` is also the name of the function called next.
  struct stat st {};
  ASSERT_EQ(::stat(file("api.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  write("api.json", R"({"version":2,"apiKey":"old","providers":[["p","P"]],"extra":1})");
  EXPECT_EQ(save(R"({"proxyMode":"off"})").substr(0, 3), "ok:");
  ASSERT_EQ(::stat(file("api.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ApiConfig off;
  off.proxy_mode = "off";
  // The old key and the old preset must be gone: a save replaces the settings as a whole and
  // merges nothing from the file before it.
  EXPECT_EQ(compact(parse_api_store(*read("api.json"))->config), compact(off));
  // One entry in the folder means that no temporary file was left beside api.json.
  EXPECT_EQ(std::distance(fs::directory_iterator(data_dir()), fs::directory_iterator()), 1);
}

// ---------------------------------------------------------------------------------------
// Presets

TEST(ApiPresets, ResolveEachRole) {
  ApiConfig typed;
  typed.api_base_url = "tg";
  typed.api_key = "tgk";
  typed.model = "gm";
  typed.chat_api_base_url = "tc";
  typed.chat_api_key = "tck";
  typed.chat_model = "cm";
  typed.assistant_api_base_url = "ta";
  typed.assistant_api_key = "tak";
  typed.assistant_model = "am";
  typed.providers = {{"a", "A", "ua", "ka", "pm", {"x"}},
                     {"a", "A2", "ua2", "ka2", "", {}},
                     {"custom", "C", "uc", "kc", "", {}},
                     {"Custom", "C2", "uC", "kC", "", {}},
                     {"empty", "E", "", "", "", {}}};
  using Pair = std::pair<std::string, std::string>;
  struct Case {
    std::string game, chat, assistant;
    Pair game_pair, chat_pair, assistant_pair;
  };
  const std::vector<Case> cases = {
      {"", "", "", {"tg", "tgk"}, {"tc", "tck"}, {"ta", "tak"}},
      // The first of two presets with one id; two roles may share a preset.
      {"a", "a", "", {"ua", "ka"}, {"ua", "ka"}, {"ta", "tak"}},
      // "custom" is never looked up, "Custom" is an ordinary id; empty pairs are copied.
      {"custom", "Custom", "empty", {"tg", "tgk"}, {"uC", "kC"}, {"", ""}},
      {"missing", "A", "a", {"tg", "tgk"}, {"tc", "tck"}, {"ua", "ka"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.game + "/" + c.chat + "/" + c.assistant);
    ApiConfig config = typed;
    config.game_provider_id = c.game;
    config.chat_provider_id = c.chat;
    config.assistant_provider_id = c.assistant;
    // Copied after the ids are set and before resolving, so any field changed beyond the three
    // pairs makes the comparison fail.
    ApiConfig expected = config;
    std::tie(expected.api_base_url, expected.api_key) = c.game_pair;
    std::tie(expected.chat_api_base_url, expected.chat_api_key) = c.chat_pair;
    std::tie(expected.assistant_api_base_url, expected.assistant_api_key) = c.assistant_pair;
    resolve_provider_endpoints(config);
    EXPECT_EQ(compact(config), compact(expected));
  }
}

// Known services are found by a case-sensitive search of the whole URL, path and query included,
// and the DeepSeek host wins over the OpenAI one when both occur. Otherwise the name is the host:
// the text after the first "//", up to the next "/", without its port. "a//b//c" gives "b", and a
// URL without a scheme is read from its start.
TEST(ApiPresets, DisplayNames) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"https://api.deepseek.com/v1", "DeepSeek"},
      {"https://relay.example/api.deepseek.com/v1", "DeepSeek"},
      {"https://api.openai.com/v1?via=api.deepseek.com", "DeepSeek"},
      {"https://API.DEEPSEEK.COM/v1", "API.DEEPSEEK.COM"},
      {"https://api.openai.com/v1", "OpenAI"},
      {"https://generativelanguage.googleapis.com/v1beta", "Google Gemini"},
      {"https://api.anthropic.com", "Claude"},
      {"http://localhost:11434/v1", "Local"},
      {"http://127.0.0.1:5000/x", "Local"},
      {"https://my.host:8443/v1", "my.host"},
      {"my.host:8080/v1", "my.host"},
      {"https://x.example", "x.example"},
      {"a//b//c", "b"},
      {"", ""},
  };
  for (const auto& [url, name] : cases) EXPECT_EQ(provider_display_name(url), name) << url;
}

// ---------------------------------------------------------------------------------------
// The store and the proxy setting

TEST(ProxySetting, ModeAsGivenUrlTrimmedOfUnicodeWhiteSpace) {
  struct Case {
    std::string mode, url;
    ProxySetting expected;
  };
  // The mode is kept to the letter, spaces and capitals included. From the URL only the outer
  // white space goes: U+3000 and U+00A0 count as such, U+FEFF does not, and the blank inside "a b"
  // stays.
  const std::vector<Case> cases = {
      {"manual", "  http://p:1 \t\r\n", {"manual", "http://p:1"}},
      {" Manual ", "", {" Manual ", ""}},
      {"auto", "\v\fa b\v", {"auto", "a b"}},
      {"off", "\u3000http://p\u00a0", {"off", "http://p"}},
      {"manual", "\ufeffhttp://p", {"manual", "\ufeffhttp://p"}},
  };
  for (const auto& c : cases) {
    updates::set_proxy_settings(c.mode, c.url);
    EXPECT_EQ(updates::current_proxy_settings(), c.expected) << c.url;
  }
}

// A get resolves presets in its answer only. Role "game" points at preset "p" and gets its pair,
// while the file goes on holding "typed" and "tk". The proxy URL is answered with its blanks, and
// only the setting handed to the process is trimmed.
TEST_F(ApiSettings, GetResolvesWithoutWritingAndSetsTheProxy) {
  const std::string stored =
      R"({"version":2,"apiBaseUrl":"typed","apiKey":"tk","gameProviderId":"p",)"
      R"("chatProviderId":"custom","chatApiBaseUrl":"c","chatApiKey":"ck","proxyMode":"manual",)"
      R"("proxyUrl":" http://proxy:8080 ","providers":[["p","P","https://api.openai.com","pk"]]})";
  write("api.json", stored);
  std::string answer = get();
  ASSERT_TRUE(answer.starts_with("ok:")) << answer;
  // Drops the three characters of "ok:" to get at the JSON of the config.
  auto got = json::decode_text<ApiConfig>(answer.substr(3));
  ASSERT_TRUE(got) << got.error();
  EXPECT_EQ(got->api_base_url, "https://api.openai.com");
  EXPECT_EQ(got->api_key, "pk");
  EXPECT_EQ(got->chat_api_base_url, "c");
  EXPECT_EQ(got->chat_api_key, "ck");
  EXPECT_EQ(got->proxy_url, " http://proxy:8080 ");
  EXPECT_EQ(read("api.json"), stored);
  EXPECT_EQ(updates::current_proxy_settings(), (ProxySetting{"manual", "http://proxy:8080"}));

  // Saving what the page got stores the resolved pair; "custom" keeps the typed one.
  updates::set_proxy_settings("before", "http://before");
  // The answer of a save equals what it was given, so resolving a config that is already resolved
  // changes nothing.
  EXPECT_EQ(save(answer.substr(3)), answer);
  auto file_now = parse_api_store(*read("api.json"));
  EXPECT_EQ(compact(file_now->config), compact(*got));
  EXPECT_EQ(updates::current_proxy_settings(), (ProxySetting{"manual", "http://proxy:8080"}));

  // Without a file the setting becomes the empty mode (the system proxy).
  fs::remove(file("api.json"));
  EXPECT_EQ(get(), "ok:" + default_answer);
  EXPECT_EQ(updates::current_proxy_settings(), (ProxySetting{"", ""}));
}

// A save can break off at three steps, and after each the old file and the old proxy must both
// still be in force. The new config asks for mode "off", so a proxy set before the write had
// succeeded would show.
TEST_F(ApiSettings, FailedSaveKeepsFileAndProxy) {
  write("api.json", default_file);
  struct Case {
    std::string name;
    std::function<void()> arrange;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"create", [&] { fail_step(base::FileStep::create, EACCES); },
       "write api.json failed: Permission denied (os error 13)"},
      {"write", [&] { fail_step(base::FileStep::write, ENOSPC); },
       "write api.json failed: No space left on device (os error 28)"},
      {"rename", [&] { fail_step(base::FileStep::rename, EROFS); },
       "write api.json failed: Read-only file system (os error 30)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.arrange();
    EXPECT_EQ(save(R"({"proxyMode":"off","apiKey":"new"})"), "error:" + c.error);
    EXPECT_EQ(read("api.json"), default_file);
    EXPECT_EQ(updates::current_proxy_settings(), before());
  }
  // After all three failures only api.json is left, so a save that fails midway removes its
  // temporary file.
  EXPECT_EQ(std::distance(fs::directory_iterator(data_dir()), fs::directory_iterator()), 1);

  // A folder where the file must go fails the read and the write.
  app().set_file_faults({});
  // The faults are lifted first so that the errors below come from the file system itself: a
  // folder now has the file's name.
  fs::remove(file("api.json"));
  fs::create_directories(file("api.json"));
  EXPECT_EQ(get(), "error:read api.json failed: Is a directory (os error 21)");
  EXPECT_EQ(save("{}"), "error:write api.json failed: Is a directory (os error 21)");
  EXPECT_EQ(updates::current_proxy_settings(), before());
  // Start-up has no answer to put an error in; when the load fails, it leaves the current proxy
  // setting as it is.
  shell::apply_saved_proxy_settings(app());
  EXPECT_EQ(updates::current_proxy_settings(), before());
}

TEST_F(ApiSettings, AppDataFolderFailures) {
  fs::create_directories(data_dir().parent_path());
  // The temporary stream creates the empty file and closes it at the end of the statement. Its
  // parent folder has to exist first, or nothing would be created.
  std::ofstream(data_dir()) << "";  // a file where the folder must go
  EXPECT_EQ(get(), "error:cannot create app data dir: Not a directory (os error 20)");
  EXPECT_EQ(save("{}"), "error:cannot create app data dir: Not a directory (os error 20)");
  EXPECT_EQ(updates::current_proxy_settings(), before());
}

// ---------------------------------------------------------------------------------------
// Old files

TEST_F(ApiSettings, OldFilesBecomePresets) {
  struct Case {
    std::string members;  // of the old file, after its version
    std::vector<Provider> providers;
    std::string game, chat;
  };
  const std::vector<Case> cases = {
      {R"("version":1,"apiBaseUrl":"https://api.deepseek.com/v1","apiKey":"k","model":"m",)"
       R"("chatModel":"cm","legacy":1)",
       {{"p_1000", "DeepSeek", "https://api.deepseek.com/v1", "k", "m", {}}},
       "p_1000",
       ""},
      {R"("version":1,"apiBaseUrl":"http://localhost:8080/v1","apiKey":"k",)"
       R"("chatApiBaseUrl":"http://localhost:8080/v1","chatApiKey":"k","chatModel":"cm")",
       {{"p_1000", "Local", "http://localhost:8080/v1", "k", "", {}}},
       "p_1000",
       "p_1000"},
      {R"("version":1,"apiKey":"k","chatApiKey":"k")",
       {{"p_1000", "", "", "k", "", {}}},
       "p_1000",
       ""},
      {R"("version":0,"apiBaseUrl":"https://api.openai.com/v1","apiKey":"k","model":"m",)"
       R"("chatApiBaseUrl":"https://relay.example:8443/v1","chatApiKey":"c","chatModel":"cm")",
       {{"p_1000", "OpenAI", "https://api.openai.com/v1", "k", "m", {}},
        {"p_1001_chat", "relay.example", "https://relay.example:8443/v1", "c", "cm", {}}},
       "p_1000",
       "p_1001_chat"},
      {R"("version":1,"chatApiBaseUrl":"https://generativelanguage.googleapis.com","chatApiKey":"g")",
       {{"p_1000_chat", "Google Gemini", "https://generativelanguage.googleapis.com", "g", "", {}}},
       "",
       "p_1000_chat"},
      // Old presets and ids are dropped; the assistant's choice and other fields stay.
      {R"("version":1,"providers":[["old","Old","u","k"]],"gameProviderId":"old",)"
       R"("chatProviderId":"old","assistantProviderId":"old","proxyMode":"off")",
       {},
       "",
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.members);
    const std::string text = "{" + c.members + "}";
    write("api.json", text);
    // Starts from the old text as parsed, so the typed endpoints, the models and the assistant's
    // id are expected to come through the conversion unchanged. Only the version, the presets and
    // two ids are replaced.
    ApiStore expected = *parse_api_store(text);
    expected.version = 2;
    expected.config.providers = c.providers;
    expected.config.game_provider_id = c.game;
    expected.config.chat_provider_id = c.chat;

    std::int64_t clock = 1000;
    // The clock moves on by one with each reading, which makes the generated ids predictable and
    // shows how often it was read. It starts at 1000 again for each case.
    auto loaded = load_api_store(app(), [&clock] { return clock++; });
    ASSERT_TRUE(loaded) << loaded.error();
    EXPECT_EQ(loaded->version, 2u);
    EXPECT_EQ(compact(loaded->config), compact(expected.config));
    // The load itself has rewritten the file, in the layout a save uses; a member such as `legacy`
    // is gone from it.
    EXPECT_EQ(read("api.json"), json::encode_pretty(expected));
  }
}

// A file of version 3 is neither converted nor refused, and reading leaves it byte for byte as it
// was. A save, however, writes version 2 and drops the members it does not know.
TEST_F(ApiSettings, NewerFilesAreUsedAsTheyAre) {
  const std::string stored =
      R"({"version":3,"gameProviderId":"x","providers":[["x","X","u","pk"]],"extra":true})";
  write("api.json", stored);
  auto loaded = load_api_store(app());
  ASSERT_TRUE(loaded) << loaded.error();
  EXPECT_EQ(loaded->version, 3u);
  // Loading does not resolve: the key stays empty here although preset "x" is chosen, and only the
  // get below fills in "pk".
  EXPECT_EQ(loaded->config.api_key, "");
  EXPECT_EQ(read("api.json"), stored);
  std::string answer = get();
  EXPECT_NE(answer.find(R"("apiBaseUrl":"u","apiKey":"pk")"), std::string::npos) << answer;
  EXPECT_EQ(read("api.json"), stored);
  EXPECT_EQ(save(answer.substr(3)), answer);
  EXPECT_TRUE(read("api.json")->starts_with("{\n  \"version\": 2,\n")) << *read("api.json");
  EXPECT_EQ(read("api.json")->find("extra"), std::string::npos);
}

TEST_F(ApiSettings, OldFileThatCannotBeRewrittenFailsEveryLoad) {
  const std::string old = R"({"version":1,"apiKey":"k","proxyMode":"off"})";
  write("api.json", old);
  fail_step(base::FileStep::rename, EROFS);
  // The second round shows that a failed conversion leaves nothing behind that would let the next
  // load pass: the file is still old, so the conversion is tried and fails again.
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(get(), "error:write api.json failed: Read-only file system (os error 30)");
    EXPECT_EQ(read("api.json"), old);
  }
  shell::apply_saved_proxy_settings(app());
  // The old file asks for mode "off", but a load that cannot store its conversion yields no
  // settings at all, so that mode is not applied.
  EXPECT_EQ(updates::current_proxy_settings(), before());
}

// The file's bits decide, as a write in place would for anyone but the superuser.
TEST_F(ApiSettings, ReadOnlyOldFileFailsEveryLoadAndStays) {
  const std::string old = R"({"version":1,"apiKey":"k","proxyMode":"off"})";
  write("api.json", old);
  // Sets the bits to 0444. A rename needs write permission on the folder, not on the file it
  // replaces, so the refusals below depend on the file's own bits being looked at.
  fs::permissions(file("api.json"),
                  fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read,
                  fs::perm_options::replace);
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(get(), "error:write api.json failed: Permission denied (os error 13)");
    EXPECT_EQ(read("api.json"), old);
  }
  EXPECT_EQ(save(R"({"apiKey":"new"})"),
            "error:write api.json failed: Permission denied (os error 13)");
  EXPECT_EQ(read("api.json"), old);
  // The refused writes must not have loosened the bits either.
  EXPECT_EQ(fs::status(file("api.json")).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
  EXPECT_EQ(std::distance(fs::directory_iterator(data_dir()), fs::directory_iterator()), 1);
  shell::apply_saved_proxy_settings(app());
  EXPECT_EQ(updates::current_proxy_settings(), before());
}

TEST_F(ApiSettings, StartUpAppliesTheSavedProxyAndConvertsOldFiles) {
  write("api.json", R"({"version":1,"apiBaseUrl":"https://api.anthropic.com","proxyMode":"manual",)"
                    R"("proxyUrl":"\thttp://p:3128\n","gameProviderId":"g"})");
  // No clock is passed here, so the preset's id cannot be foretold; the checks below only ask that
  // it starts with "p_" and that the game role points at it. The old id "g" must be gone.
  shell::apply_saved_proxy_settings(app());
  EXPECT_EQ(updates::current_proxy_settings(), (ProxySetting{"manual", "http://p:3128"}));
  auto rewritten = parse_api_store(*read("api.json"));
  ASSERT_TRUE(rewritten) << rewritten.error();
  EXPECT_EQ(rewritten->version, 2u);
  ASSERT_EQ(rewritten->config.providers.size(), 1u);
  EXPECT_EQ(rewritten->config.providers[0].name, "Claude");
  EXPECT_EQ(rewritten->config.game_provider_id, rewritten->config.providers[0].id);
  EXPECT_TRUE(rewritten->config.game_provider_id.starts_with("p_"));

  // Without a file the setting is the empty pair, and nothing is written.
  fs::remove(file("api.json"));
  // Replaces the manual proxy applied above with the empty pair, which shows that a missing file
  // counts as empty settings and not as a failed load, which would have kept the old value.
  shell::apply_saved_proxy_settings(app());
  EXPECT_EQ(updates::current_proxy_settings(), (ProxySetting{"", ""}));
  EXPECT_FALSE(read("api.json"));
}

}  // namespace
}  // namespace ubo::stores
