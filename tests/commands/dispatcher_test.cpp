/*
 * Checks how a command table turns a named call with a payload into one reply. Static assertions
 * first pin which body signatures fit which row parameters. The runtime tests then register rows
 * on the fixture's table, dispatch calls against a real application and read the replies from a
 * shared inbox. Sync rows must have answered when dispatch returns, while task rows answer later
 * from a pool thread, so the two kinds go through separate helpers. Replies and panic messages can
 * arrive from other threads, and both stores are therefore guarded by mutexes.
 */
#include "commands/dispatcher.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "base/json.h"
#include "base/json_record.h"
#include "platform/framework/app.h"
#include "platform/framework/invoke.h"

namespace ubo::commands {
namespace {

using namespace std::chrono_literals;
using platform::Reply;

// ---------------------------------------------------------------------------------------
// Test-only records and states.

struct Rect {
  std::uint32_t x = 0;
  std::uint32_t y = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

// The unused pointer parameter serves only to select this overload by type. The order of the
// required() calls matters: it maps array elements to fields, so [5,6,7,8] reads as x=5, y=6,
// width=7, height=8, and it is also the key order of the written object. The name "Rect" shows up
// in rejection texts.
const json::Record<Rect>& json_record(const Rect*) {
  static const json::Record<Rect> record = json::Record<Rect>("Rect")
                                               .required("x", &Rect::x)
                                               .required("y", &Rect::y)
                                               .required("width", &Rect::width)
                                               .required("height", &Rect::height);
  return record;
}

struct Counter {
  // The atomic makes Counter impossible to copy, so a body can only work on the registered object
  // itself.
  std::atomic<std::uint32_t> calls{0};
};

// A type that no test ever registers.
struct NeverManaged {
  int unused = 0;
};

// ---------------------------------------------------------------------------------------
// Compile-time checks of rows against bodies.

static_assert(body_fits_v<void (*)(platform::App&), AppParam>);
static_assert(body_fits_v<void (*)(Counter&), StateParam<Counter>>);
// State is handed over as a plain mutable reference. A const reference or a pointer to the same
// type is refused, even though either could be formed from it.
static_assert(!body_fits_v<void (*)(const Counter&), StateParam<Counter>>);
static_assert(!body_fits_v<void (*)(Counter*), StateParam<Counter>>);
static_assert(body_fits_v<void (*)(std::string), ArgParam<std::string>>);
static_assert(body_fits_v<void (*)(const std::string&), ArgParam<std::string>>);
static_assert(body_fits_v<void (*)(std::string&&), ArgParam<std::string>>);
// A value, a const reference and an rvalue reference are all accepted for an argument; a mutable
// lvalue reference is not.
static_assert(!body_fits_v<void (*)(std::string&), ArgParam<std::string>>);
// Convertible is not enough: the body takes exactly the declared type.
static_assert(!body_fits_v<void (*)(std::uint64_t), ArgParam<std::uint32_t>>);
// Optional and required do not mix in either direction. Otherwise a body could expect an absent
// value that its row rejects, or a row could pass on an absence that the body cannot hold.
static_assert(!body_fits_v<void (*)(std::optional<std::string>), ArgParam<std::string>>);
static_assert(body_fits_v<void (*)(std::optional<std::string>), OptParam<std::string>>);
static_assert(!body_fits_v<void (*)(std::string), OptParam<std::string>>);
// One parameter per entry, in the body's order.
static_assert(body_fits_v<void (*)(Counter&, platform::App&, std::string), StateParam<Counter>,
                          AppParam, ArgParam<std::string>>);
static_assert(!body_fits_v<void (*)(platform::App&, Counter&, std::string), StateParam<Counter>,
                           AppParam, ArgParam<std::string>>);
// Both types are integers and would convert silently, so only an exact, position by position
// comparison catches the swapped pair.
static_assert(!body_fits_v<void (*)(std::uint32_t, std::uint8_t), ArgParam<std::uint8_t>,
                           ArgParam<std::uint32_t>>);
// The counts must match as well: a body with a parameter too many, a body with one too few and an
// empty parameter list are each refused.
static_assert(!body_fits_v<void (*)(std::string, bool), ArgParam<std::string>>);
static_assert(!body_fits_v<void (*)(), ArgParam<std::string>>);
static_assert(!body_fits_v<void (*)(std::string), ArgParam<std::string>, ArgParam<bool>>);
// Lambdas are checked through their call operator.
static_assert(body_fits_v<decltype([](const Rect&) {}), ArgParam<Rect>>);
static_assert(!body_fits_v<decltype([](std::int64_t) {}), ArgParam<std::uint32_t>>);
// What a body may return.
static_assert(detail::replyable<void>());
static_assert(detail::replyable<Status>());
static_assert(detail::replyable<Rect>());
static_assert(detail::replyable<Result<std::vector<std::string>>>());
static_assert(detail::replyable<RawBytes>());
static_assert(detail::replyable<Result<RawBytes>>());
// A C string is not accepted as a reply, although std::string is. Counter has no JSON form, and
// wrapping it in Result does not change that.
static_assert(!detail::replyable<const char*>());
static_assert(!detail::replyable<Counter>());
static_assert(!detail::replyable<Result<Counter>>());

// ---------------------------------------------------------------------------------------
// Helpers.

// Collects the answers of calls, with the thread each came from.
class Inbox {
 public:
  struct Answer {
    Reply reply;
    std::thread::id thread;
  };

  // The channel keeps a pointer to this inbox, so the inbox must outlive each channel it gives
  // out, including those held by tasks that are still running.
  platform::ReplyChannel channel() {
    return platform::ReplyChannel([this](Reply reply) {
      std::lock_guard lock(mutex_);
      // The lambda runs on the thread that replies, so the id taken here shows where the answer
      // was given, not where the call was made.
      answers_.push_back({std::move(reply), std::this_thread::get_id()});
      changed_.notify_all();
    });
  }

  // Waits, bounded, until n answers arrived.
  bool wait_for(std::size_t n) {
    std::unique_lock lock(mutex_);
    // The predicate is tested before the first wait, so answers that came in earlier are not
    // missed. On a timeout the result is false, and a lost answer fails the test instead of
    // hanging it.
    return changed_.wait_for(lock, 30s, [&] { return answers_.size() >= n; });
  }
  std::size_t count() {
    std::lock_guard lock(mutex_);
    return answers_.size();
  }
  // Returns a copy made under the lock. A reference could dangle as soon as another thread's
  // push_back makes the vector grow.
  Answer at(std::size_t i) {
    std::lock_guard lock(mutex_);
    return answers_.at(i);
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Answer> answers_;
};

platform::Payload json_payload(std::string_view text) {
  auto value = json::parse(text);
  // EXPECT does not leave the function, so the next line still has to handle a failed parse. It
  // falls back to a default value instead of taking one from an error.
  EXPECT_TRUE(value.ok()) << text;
  return platform::Payload::of_json(value.ok() ? std::move(value).value() : json::Value());
}

const char* kind_name(Reply::Kind kind) {
  switch (kind) {
    case Reply::Kind::json:
      return "json";
    case Reply::Kind::bytes:
      return "bytes";
    case Reply::Kind::error:
      return "error";
  }
  // Reached only by a value outside the enumerators, which the switch does not rule out.
  return "?";
}

class DispatcherTest : public ::testing::Test {
 protected:
  DispatcherTest() {
    // A panic in a task is reported from a pool thread, so the list has its own mutex, and tests
    // read it through panic_messages().
    app.set_panic_hook([this](std::string_view message) {
      std::lock_guard lock(panic_mutex);
      panics.emplace_back(message);
    });
  }

  platform::CommandCall call(std::string name, platform::Payload payload) {
    platform::CommandCall c;
    c.name = std::move(name);
    c.payload = std::move(payload);
    c.caller = {"main", "main", "http://ubo.localhost/index.html"};
    // Each call gets a new channel, but all of them feed the same inbox. Answers are therefore
    // told apart by their position in it.
    c.reply = inbox.channel();
    return c;
  }

  // Dispatches a call of a sync row and returns its answer, which must be there at once.
  Reply run_sync(std::string name, platform::Payload payload) {
    // The count before the call is also the index of the answer that the call will add, so the
    // helper works however many calls came earlier in the test.
    std::size_t before = inbox.count();
    auto c = call(std::move(name), std::move(payload));
    EXPECT_TRUE(table.dispatch(app, c));
    EXPECT_EQ(inbox.count(), before + 1) << "a sync row answers before dispatch returns";
    // Without an answer, at() would throw and hide the failed expectation, so a marker reply is
    // returned in its place.
    if (inbox.count() != before + 1) return {Reply::Kind::error, "<no answer>"};
    return inbox.at(before).reply;
  }

  // Dispatches a call of a task row and waits for its answer.
  Inbox::Answer run_task(std::string name, platform::Payload payload) {
    std::size_t before = inbox.count();
    auto c = call(std::move(name), std::move(payload));
    EXPECT_TRUE(table.dispatch(app, c));
    // dispatch only queues the task, so the answer has to be awaited. The true result from
    // dispatch means that the row was found, not that the body succeeded.
    EXPECT_TRUE(inbox.wait_for(before + 1)) << "no answer from the task";
    if (inbox.count() <= before) return {{Reply::Kind::error, "<no answer>"}, {}};
    return inbox.at(before);
  }

  std::vector<std::string> panic_messages() {
    // Returns a snapshot, so the caller can inspect it without holding the lock while tasks may
    // still add messages.
    std::lock_guard lock(panic_mutex);
    return panics;
  }

  // Declared before the application, so that the pools end while the inbox still lives.
  Inbox inbox;
  // The panic hook writes to these two, possibly from pool threads, so they too are declared
  // before the application and outlive it.
  std::mutex panic_mutex;
  std::vector<std::string> panics;
  // Held by pointer so that a test can end the application, and with it the pools, before the
  // fixture goes. After such a reset the app reference below must not be used.
  std::unique_ptr<platform::App> owned_app =
      std::make_unique<platform::App>("com.ubo.launcher.test");
  platform::App& app = *owned_app;
  CommandTable table;
  std::atomic<int> runs{0};
};

// ---------------------------------------------------------------------------------------
// Arguments.

struct ArgCase {
  const char* command;
  const char* payload;  // JSON text; nullptr for a raw-bytes payload
  Reply::Kind kind;
  const char* text;  // the answer: JSON text or the rejection
};

constexpr auto E = Reply::Kind::error;
constexpr auto J = Reply::Kind::json;

// Each rejection names the key and the command, then gives the reason. "invalid type" means the
// wrong kind of JSON value, and "invalid value" means the right kind out of range. For a u8, 256
// is an invalid value while 1.0 is an invalid type, even though it is a whole number; 1e3 is
// likewise read as the floating point number 1000.0. Keys match by exact case, which is why
// overridedir counts as absent and gives null.
const ArgCase arg_cases[] = {
    // A required string.
    {"get_by_id", R"({"id":"p1"})", J, R"("p1")"},
    {"get_by_id", R"({"id":"p1","extra":[1,{"deep":null}]})", J, R"("p1")"},
    {"get_by_id", "{}", E,
     "invalid args `id` for command `get_by_id`: command get_by_id missing required key id"},
    {"get_by_id", R"({"ID":"p1"})", E,
     "invalid args `id` for command `get_by_id`: command get_by_id missing required key id"},
    {"get_by_id", R"({"id":null})", E,
     "invalid args `id` for command `get_by_id`: invalid type: null, expected a string"},
    {"get_by_id", R"({"id":5})", E,
     "invalid args `id` for command `get_by_id`: invalid type: integer `5`, expected a string"},
    // Only an object has keys.
    {"get_by_id", R"(["p1"])", E,
     "invalid args `id` for command `get_by_id`: command get_by_id missing required key id"},
    {"get_by_id", R"("id")", E,
     "invalid args `id` for command `get_by_id`: command get_by_id missing required key id"},
    {"get_by_id", "7", E,
     "invalid args `id` for command `get_by_id`: command get_by_id missing required key id"},
    {"get_by_id", "null", E,
     "invalid args `id` for command `get_by_id`: command get_by_id missing required key id"},
    {"get_by_id", nullptr, E,
     "invalid args `id` for command `get_by_id`: command get_by_id expected a value for key id "
     "but the IPC call used a bytes payload"},
    // An optional string: absent and null are none.
    {"detect_dir", "{}", J, "null"},
    {"detect_dir", R"({"overrideDir":null})", J, "null"},
    {"detect_dir", R"({"overrideDir":"D:\\Games"})", J, R"("D:\\Games")"},
    {"detect_dir", R"({"overridedir":"D:\\Games"})", J, "null"},
    {"detect_dir", R"(["D:\\Games"])", J, "null"},
    {"detect_dir", R"({"overrideDir":3})", E,
     "invalid args `overrideDir` for command `detect_dir`: invalid type: integer `3`, expected "
     "a string"},
    {"detect_dir", nullptr, E,
     "invalid args `overrideDir` for command `detect_dir`: command detect_dir expected a value "
     "for key overrideDir but the IPC call used a bytes payload"},
    // 32-bit unsigned.
    {"frame_width", R"({"width":1920})", J, "1920"},
    {"frame_width", R"({"width":0})", J, "0"},
    {"frame_width", R"({"width":4294967295})", J, "4294967295"},
    {"frame_width", R"({"width":1920.0})", E,
     "invalid args `width` for command `frame_width`: invalid type: floating point `1920.0`, "
     "expected u32"},
    {"frame_width", R"({"width":1e3})", E,
     "invalid args `width` for command `frame_width`: invalid type: floating point `1000.0`, "
     "expected u32"},
    {"frame_width", R"({"width":-1})", E,
     "invalid args `width` for command `frame_width`: invalid value: integer `-1`, expected u32"},
    {"frame_width", R"({"width":4294967296})", E,
     "invalid args `width` for command `frame_width`: invalid value: integer `4294967296`, "
     "expected u32"},
    {"frame_width", R"({"width":"1920"})", E,
     "invalid args `width` for command `frame_width`: invalid type: string \"1920\", expected "
     "u32"},
    // 8-bit unsigned.
    {"frame_quality", R"({"quality":255})", J, "255"},
    {"frame_quality", R"({"quality":0})", J, "0"},
    {"frame_quality", R"({"quality":256})", E,
     "invalid args `quality` for command `frame_quality`: invalid value: integer `256`, expected "
     "u8"},
    {"frame_quality", R"({"quality":-1})", E,
     "invalid args `quality` for command `frame_quality`: invalid value: integer `-1`, expected "
     "u8"},
    {"frame_quality", R"({"quality":1.0})", E,
     "invalid args `quality` for command `frame_quality`: invalid type: floating point `1.0`, "
     "expected u8"},
    // Booleans are true or false only.
    {"set_pinned", R"({"pinned":true})", J, "true"},
    {"set_pinned", R"({"pinned":false})", J, "false"},
    {"set_pinned", R"({"pinned":"true"})", E,
     "invalid args `pinned` for command `set_pinned`: invalid type: string \"true\", expected a "
     "boolean"},
    {"set_pinned", R"({"pinned":1})", E,
     "invalid args `pinned` for command `set_pinned`: invalid type: integer `1`, expected a "
     "boolean"},
    // A list of strings.
    {"verify_games", R"({"games":[]})", J, "[]"},
    {"verify_games", R"({"games":["sims3","bg3"]})", J, R"(["sims3","bg3"])"},
    {"verify_games", R"({"games":["sims3",1]})", E,
     "invalid args `games` for command `verify_games`: invalid type: integer `1`, expected a "
     "string"},
    {"verify_games", R"({"games":"sims3"})", E,
     "invalid args `games` for command `verify_games`: invalid type: string \"sims3\", expected "
     "a sequence"},
    // A byte array: one number per byte.
    {"save_sprite_sheet", R"({"data":[0,137,255]})", J, "[0,137,255]"},
    {"save_sprite_sheet", R"({"data":[0,300]})", E,
     "invalid args `data` for command `save_sprite_sheet`: invalid value: integer `300`, "
     "expected u8"},
    {"save_sprite_sheet", R"({"data":"AIn/"})", E,
     "invalid args `data` for command `save_sprite_sheet`: invalid type: string \"AIn/\", "
     "expected a sequence"},
    // A record, as object or as array, required or optional.
    {"place_rect", R"({"rect":{"x":1,"y":2,"width":3,"height":4}})", J,
     R"({"x":1,"y":2,"width":3,"height":4})"},
    {"place_rect", R"({"rect":[5,6,7,8]})", J, R"({"x":5,"y":6,"width":7,"height":8})"},
    {"place_rect", R"({"rect":{"height":4,"width":3,"y":2,"x":1,"depth":9}})", J,
     R"({"x":1,"y":2,"width":3,"height":4})"},
    {"place_rect", "{}", E,
     "invalid args `rect` for command `place_rect`: command place_rect missing required key rect"},
    {"place_rect", R"({"rect":{"x":1,"y":2,"width":3}})", E,
     "invalid args `rect` for command `place_rect`: missing field `height`"},
    {"place_rect", R"({"rect":[1,2]})", E,
     "invalid args `rect` for command `place_rect`: invalid length 2, expected struct Rect with "
     "4 elements"},
    {"place_rect", R"({"rect":{"x":-1,"y":2,"width":3,"height":4}})", E,
     "invalid args `rect` for command `place_rect`: invalid value: integer `-1`, expected u32"},
    {"typing_rect", "{}", J, "null"},
    {"typing_rect", R"({"rect":null})", J, "null"},
    {"typing_rect", R"({"rect":[1,2,3,4]})", J, R"({"x":1,"y":2,"width":3,"height":4})"},
    {"typing_rect", R"({"rect":"1,2,3,4"})", E,
     "invalid args `rect` for command `typing_rect`: invalid type: string \"1,2,3,4\", expected "
     "struct Rect"},
    // A command without JSON arguments never looks at the payload.
    {"server_logs_get", "{}", J, R"("ran")"},
    {"server_logs_get", R"([1,2])", J, R"("ran")"},
    {"server_logs_get", nullptr, J, R"("ran")"},
};

TEST_F(DispatcherTest, ArgumentsAreReadByTheirRules) {
  // Bodies hand back what they received, so the reply text shows the value as it was read. The
  // counter shows whether the body ran at all.
  auto echo = [this](auto value) {
    ++runs;
    return value;
  };
  // Each lambda must take exactly the type that its arg or opt entry declares. Commands with
  // several cases share one row, so the table is filled once before the loop.
  table
      .sync(
          "get_by_id", [&](std::string id) { return echo(id); }, arg<std::string>("id"))
      .sync(
          "detect_dir", [&](std::optional<std::string> dir) { return echo(dir); },
          opt<std::string>("overrideDir"))
      .sync(
          "frame_width", [&](std::uint32_t w) { return echo(w); }, arg<std::uint32_t>("width"))
      .sync(
          "frame_quality", [&](std::uint8_t q) { return echo(q); }, arg<std::uint8_t>("quality"))
      .sync(
          "set_pinned", [&](bool pinned) { return echo(pinned); }, arg<bool>("pinned"))
      .sync(
          "verify_games", [&](std::vector<std::string> games) { return echo(games); },
          arg<std::vector<std::string>>("games"))
      .sync(
          "save_sprite_sheet", [&](std::vector<std::uint8_t> data) { return echo(data); },
          arg<std::vector<std::uint8_t>>("data"))
      .sync(
          "place_rect", [&](Rect rect) { return echo(rect); }, arg<Rect>("rect"))
      .sync(
          "typing_rect", [&](std::optional<Rect> rect) { return echo(rect); }, opt<Rect>("rect"))
      .sync("server_logs_get", [&] { return echo(std::string("ran")); });

  for (const auto& c : arg_cases) {
    SCOPED_TRACE(fmt::format("{} {}", c.command, c.payload ? c.payload : "<bytes>"));
    int runs_before = runs;
    // A null payload in the table stands for a bytes payload. Its content contains braces, yet it
    // must not be taken for JSON: rows with arguments reject it, and server_logs_get runs
    // regardless.
    auto payload = c.payload ? json_payload(c.payload) : platform::Payload::of_bytes("\x01{}");
    Reply reply = run_sync(c.command, std::move(payload));
    // One side is wrapped in std::string so that the texts are compared, not the two pointers. The
    // names also make a failure readable.
    EXPECT_EQ(kind_name(reply.kind), std::string(kind_name(c.kind)));
    EXPECT_EQ(reply.text, c.text);
    // The body runs exactly when the arguments were read.
    EXPECT_EQ(runs - runs_before, c.kind == E ? 0 : 1);
  }
}

// ---------------------------------------------------------------------------------------
// Registered state and the order of parameters.

TEST_F(DispatcherTest, RegisteredStateIsTheSameObjectOnEveryCall) {
  // State is looked up by type in the application, so it has to be registered before a call needs
  // it.
  ASSERT_TRUE(app.manage(std::make_unique<Counter>()).ok());
  std::vector<Counter*> seen;
  table.sync(
      "count_calls",
      [&](Counter& counter) {
        // The address is recorded because a matching count alone would not prove that both calls
        // saw the object the application owns.
        seen.push_back(&counter);
        return ++counter.calls;
      },
      state<Counter>("state"));

  EXPECT_EQ(run_sync("count_calls", json_payload("{}")).text, "1");
  // A row with only a state parameter ignores the payload, so a bytes call works as well and
  // brings the counter to 2.
  EXPECT_EQ(run_sync("count_calls", platform::Payload::of_bytes("x")).text, "2");
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0], app.try_state<Counter>());
  EXPECT_EQ(seen[1], app.try_state<Counter>());
  EXPECT_EQ(app.state<Counter>().calls.load(), 2u);
}

// Mixes the three kinds of parameter in an order that matches no natural grouping, so a dispatcher
// that filled them by kind would fail.
TEST_F(DispatcherTest, ParametersAreFilledInTheBodysOrder) {
  ASSERT_TRUE(app.manage(std::make_unique<Counter>()).ok());
  table.sync(
      "server_log_system",
      [&](Counter& buffer, platform::App& handle, std::string text) {
        ++buffer.calls;
        // The comparison is formatted as the word true, so the reply "true|hello" proves both that
        // the handle is the fixture's application and that the text arrived.
        return fmt::format("{}|{}", &handle == &app, text);
      },
      state<Counter>("buffer"), commands::app(), arg<std::string>("text"));

  // The payload also has a key named app. It must have no effect, because the application handle
  // does not come from the payload.
  Reply reply = run_sync("server_log_system", json_payload(R"({"text":"hello","app":1})"));
  EXPECT_EQ(reply.text, R"("true|hello")");
  EXPECT_EQ(app.state<Counter>().calls.load(), 1u);

  // The row also describes its own parameters. Their order is the body's order, and state entries
  // keep their key, which is the name used when the state is missing.
  const CommandRow* row = table.find("server_log_system");
  ASSERT_NE(row, nullptr);
  ASSERT_EQ(row->params.size(), 3u);
  EXPECT_EQ(row->params[0].kind, ParamInfo::Kind::state);
  EXPECT_EQ(row->params[0].key, "buffer");
  EXPECT_EQ(row->params[1].kind, ParamInfo::Kind::app);
  EXPECT_EQ(row->params[2].kind, ParamInfo::Kind::arg);
  EXPECT_EQ(row->params[2].key, "text");
}

// Parameters are read from left to right and reading stops at the first failure. With width "wide"
// and quality 300 both are bad, but only width is reported; once width is 1, the same 300 is
// reported.
TEST_F(DispatcherTest, OnlyTheFirstFailingParameterIsReported) {
  // Arguments before a state that was never registered, and a state before an argument.
  table
      .sync(
          "frame_capture", [&](std::uint32_t, std::uint8_t, NeverManaged&) { ++runs; },
          arg<std::uint32_t>("width"), arg<std::uint8_t>("quality"), state<NeverManaged>("state"))
      .sync(
          "logs_append", [&](NeverManaged&, std::string) { ++runs; }, state<NeverManaged>("buffer"),
          arg<std::string>("text"));

  // The state comes last in frame_capture, so this text appears only when both arguments are good.
  // A key named state in the payload does not stand in for the registered object.
  const std::string state_text =
      "state not managed for field `state` on command `frame_capture`. You must call "
      "`.manage()` before using this command";
  struct Case {
    const char* command;
    const char* payload;
    std::string text;
  } cases[] = {
      {"frame_capture", "{}",
       "invalid args `width` for command `frame_capture`: command frame_capture missing required "
       "key width"},
      {"frame_capture", R"({"width":1})",
       "invalid args `quality` for command `frame_capture`: command frame_capture missing "
       "required key quality"},
      {"frame_capture", R"({"width":"wide","quality":300})",
       "invalid args `width` for command `frame_capture`: invalid type: string \"wide\", "
       "expected u32"},
      {"frame_capture", R"({"width":1,"quality":300})",
       "invalid args `quality` for command `frame_capture`: invalid value: integer `300`, "
       "expected u8"},
      {"frame_capture", R"({"width":1,"quality":2})", state_text},
      {"frame_capture", R"({"width":1,"quality":2,"state":{}})", state_text},
      {"logs_append", "{}",
       "state not managed for field `buffer` on command `logs_append`. You must call "
       "`.manage()` before using this command"},
      {"logs_append", nullptr,
       "state not managed for field `buffer` on command `logs_append`. You must call "
       "`.manage()` before using this command"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("{} {}", c.command, c.payload ? c.payload : "<bytes>"));
    // For logs_append the missing state comes first, so even a bytes payload is never complained
    // about.
    auto payload = c.payload ? json_payload(c.payload) : platform::Payload::of_bytes("");
    Reply reply = run_sync(c.command, std::move(payload));
    EXPECT_EQ(reply.kind, Reply::Kind::error);
    EXPECT_EQ(reply.text, c.text);
  }
  // A body must not start with only some of its parameters filled, so not one of these calls may
  // have run it.
  EXPECT_EQ(runs, 0);
}

// ---------------------------------------------------------------------------------------
// Replies.

TEST_F(DispatcherTest, BodyResultsBecomeReplies) {
  // A void body, a successful Status and an empty optional all answer JSON null, so the page
  // cannot tell them apart. A failed Status or Result becomes an error reply.
  table.sync("reply_nothing", [] {})
      .sync("reply_status_ok", [] { return Status{}; })
      .sync(
          "reply_status_error", [](std::string text) { return Status{Error{std::move(text)}}; },
          arg<std::string>("text"))
      .sync("reply_record",
            [] {
              return Rect{1, 2, 3, 4};
            })
      .sync("reply_absent", [] { return std::optional<std::string>{}; })
      .sync("reply_free_form",
            [] {
              // The members are given as b, a but come out as a, b, so a free-form object does not
              // keep the order it was given. The record above keeps its declared order instead: x,
              // y, width, height.
              return json::Value(json::Object::from_members({{"b", 1}, {"a", "x"}}));
            })
      .sync(
          "reply_result",
          [](bool good) -> Result<std::vector<std::string>> {
            // The error text goes out exactly as written, without the command name that argument
            // rejections and panics add.
            if (!good) return Error{"no_server_running"};
            return std::vector<std::string>{"a", "b"};
          },
          arg<bool>("good"))
      .sync("reply_raw_bytes", [] { return RawBytes{std::string("\x89PNG\0\xff\n", 7)}; })
      .sync(
          "reply_bytes_result",
          [](bool good) -> Result<RawBytes> {
            if (!good) return Error{"background not found"};
            // The explicit length is needed: built from the literal alone, the string would end at
            // the first zero byte and be empty.
            return RawBytes{std::string("\0\0", 2)};
          },
          arg<bool>("good"));

  struct Case {
    const char* command;
    const char* payload;
    Reply::Kind kind;
    std::string text;
  } cases[] = {
      {"reply_nothing", "{}", J, "null"},
      {"reply_status_ok", "{}", J, "null"},
      {"reply_record", "{}", J, R"({"x":1,"y":2,"width":3,"height":4})"},
      {"reply_absent", "{}", J, "null"},
      {"reply_free_form", "{}", J, R"({"a":"x","b":1})"},
      {"reply_result", R"({"good":true})", J, R"(["a","b"])"},
      {"reply_result", R"({"good":false})", E, "no_server_running"},
      {"reply_raw_bytes", "{}", Reply::Kind::bytes, std::string("\x89PNG\0\xff\n", 7)},
      {"reply_bytes_result", R"({"good":true})", Reply::Kind::bytes, std::string("\0\0", 2)},
      {"reply_bytes_result", R"({"good":false})", E, "background not found"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("{} {}", c.command, c.payload));
    Reply reply = run_sync(c.command, json_payload(c.payload));
    EXPECT_EQ(kind_name(reply.kind), std::string(kind_name(c.kind)));
    // For a bytes reply, text holds the raw bytes. Comparing std::string values covers the
    // embedded zeros, which a C string comparison would miss.
    EXPECT_EQ(reply.text, c.text);
  }
}

TEST_F(DispatcherTest, ErrorTextsReachThePageByteForByte) {
  table.sync(
      "reply_status_error", [](std::string text) { return Status{Error{std::move(text)}}; },
      arg<std::string>("text"));
  // Each text would be changed by some careless step: the braces by a second pass through a
  // formatter, the quotes and backslashes by JSON escaping, the Chinese characters by a change of
  // encoding. The empty text checks that an error without words is still an error.
  const std::string texts[] = {
      "port_occupied|3000",
      "no_server_running",
      "路径不存在：C:\\游戏\\存档",
      "quote \" backslash \\ braces {} {0} newline\n tab\t",
      "",
  };
  for (const auto& text : texts) {
    SCOPED_TRACE(text);
    // The argument is set on an object rather than pasted into JSON text, so the test needs no
    // escaping of its own.
    json::Object args;
    args.set("text", text);
    Reply reply = run_sync("reply_status_error", platform::Payload::of_json(std::move(args)));
    EXPECT_EQ(reply.kind, Reply::Kind::error);
    EXPECT_EQ(reply.text, text);
  }
}

// ---------------------------------------------------------------------------------------
// Names.

TEST_F(DispatcherTest, OnlyTheExactWholeNameIsFound) {
  // The two odd names sit exactly on the length limits, 7 and 27 characters, so a lookup that is
  // off by one at either end would miss them.
  table.sync("seven_c", [&] { ++runs; })
      .sync("twenty_seven_character_name", [&] { ++runs; })
      .sync("start_server", [&] { ++runs; });
  // Guards the test data: if the name were edited to another length, the upper limit would no
  // longer be tested.
  ASSERT_EQ(std::string_view("twenty_seven_character_name").size(), 27u);

  // The near misses differ by case, a space, a hyphen, a missing letter or a prefix. The one with
  // a trailing zero byte has 13 characters and would match start_server if names were compared as
  // C strings.
  struct Case {
    std::string name;
    bool found;
  } cases[] = {
      {"seven_c", true},
      {"twenty_seven_character_name", true},
      {"start_server", true},
      {"seven_", false},                        // 6 characters
      {"twenty_seven_character_names", false},  // 28 characters
      {"Seven_c", false},
      {"SEVEN_C", false},
      {"seven_c ", false},
      {" seven_c", false},
      {"seven-c", false},
      {"Start_Server", false},
      {"start_server ", false},
      {"start-server", false},
      {"start_serve", false},
      {std::string("start_server\0", 13), false},
      {"", false},
      {"plugin:start_server", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    int runs_before = runs;
    std::size_t answers_before = inbox.count();
    // The payload is recognisable, so the check further down can tell whether a failed lookup
    // moved it out of the call.
    auto sent = call(c.name, json_payload(R"({"id":"kept"})"));
    bool handled = table.dispatch(app, sent);
    EXPECT_EQ(handled, c.found);
    EXPECT_EQ(table.find(c.name) != nullptr, c.found);
    EXPECT_EQ(runs - runs_before, c.found ? 1 : 0);
    EXPECT_EQ(inbox.count() - answers_before, c.found ? 1u : 0u);
    if (!c.found) {
      // Untouched: the framework answers it.
      EXPECT_EQ(sent.name, c.name);
      EXPECT_EQ(json::to_compact(sent.payload.json), R"({"id":"kept"})");
      EXPECT_FALSE(sent.reply.used());
      // An unknown name leaves the channel unused, so the caller can still answer through it. This
      // reject has to be the first and only answer to arrive.
      sent.reply.reject(fmt::format("Command {} not found", sent.name));
      ASSERT_EQ(inbox.count() - answers_before, 1u);
      EXPECT_EQ(inbox.at(answers_before).reply.text, fmt::format("Command {} not found", c.name));
    }
  }
}

// A row builder only adds its area's rows to a table it is given, so areas can be combined in a
// list without knowing of each other.
void shell_rows(CommandTable& t) {
  t.sync("get_close_behavior", [] { return std::string("tray"); });
}
void update_rows(CommandTable& t) {
  t.task("check_app_update", [] { return true; });
}
void clashing_rows(CommandTable& t) {
  // Same name as the row in shell_rows but of the task kind, which shows that the kind does not
  // make a name distinct.
  t.task("get_close_behavior", [] {});
}

TEST(CommandTableDeathTest, BadRowsStopTheBuild) {
  // In this style the test program is started again for each death check, so the child does not
  // inherit a process in which other threads may hold locks.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        CommandTable t;
        t.sync("six_ch", [] {});
      },
      "command name outside 7-27 characters `six_ch`");
  // This name has 28 characters, one over the limit, just as six_ch with its 6 is one under it.
  EXPECT_DEATH(
      {
        CommandTable t;
        t.task("twenty_eight_character_names", [] {});
      },
      "command name outside 7-27 characters `twenty_eight_character_names`");
  EXPECT_DEATH(
      {
        CommandTable t;
        t.sync("profile_list", [] {}).task("profile_list", [] { return true; });
      },
      "duplicate command `profile_list`");
}

TEST(CommandTableDeathTest, TwoAreasCannotShareAName) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const RowBuilder clashing[] = {shell_rows, clashing_rows};
  // Each builder is valid alone. The clash appears only once both have added to the same table, so
  // it is caught while the table is built and not at the first call.
  EXPECT_DEATH(build_command_table(clashing), "duplicate command `get_close_behavior`");
}

TEST_F(DispatcherTest, TheProgramTableIsBuiltFromAreaRowBuilders) {
  // Rows come in the areas' order and are found in the names' order.
  const RowBuilder builders[] = {shell_rows, update_rows};
  table = build_command_table(builders);
  ASSERT_EQ(table.size(), 2u);
  // shell_rows ran first, yet check_app_update is at index 0: the finished table is ordered by
  // name, not by the order in which rows were added.
  EXPECT_EQ(table.rows()[0].name, "check_app_update");
  EXPECT_EQ(table.rows()[0].exec, Exec::task);
  EXPECT_EQ(table.rows()[1].name, "get_close_behavior");
  EXPECT_EQ(table.rows()[1].exec, Exec::sync);
  EXPECT_EQ(run_sync("get_close_behavior", json_payload("{}")).text, R"("tray")");
  EXPECT_EQ(run_task("check_app_update", json_payload("{}")).reply.text, "true");
  // An empty list of builders is allowed and gives an empty table.
  EXPECT_EQ(build_command_table({}).size(), 0u);
  // A row added to a built table takes its place among the others.
  table.sync("backup_create", [] {});
  ASSERT_EQ(table.size(), 3u);
  // backup_create sorts before both existing names, so adding it moves the others up by one.
  // Positions in rows() therefore do not stay valid after an addition.
  EXPECT_EQ(table.rows()[0].name, "backup_create");
  EXPECT_NE(table.find("get_close_behavior"), nullptr);
}

// ---------------------------------------------------------------------------------------
// Where rows run.

TEST_F(DispatcherTest, SyncRowsRunOnTheCallingThreadAndAnswerBeforeReturning) {
  std::thread::id body_thread;
  table.sync("core_status", [&] { body_thread = std::this_thread::get_id(); });
  auto c = call("core_status", json_payload("{}"));
  ASSERT_TRUE(table.dispatch(app, c));
  // There is no wait here on purpose: the answer must already be in the inbox when dispatch
  // returns.
  ASSERT_EQ(inbox.count(), 1u);
  EXPECT_EQ(body_thread, std::this_thread::get_id());
  EXPECT_EQ(inbox.at(0).thread, std::this_thread::get_id());
  EXPECT_EQ(inbox.at(0).reply.text, "null");
}

TEST_F(DispatcherTest, TaskRowsReturnAtOnceAndAnswerFromTheWorkerPool) {
  // The gate holds the body back until the test has looked at the inbox, so the check for no
  // answer does not depend on timing.
  std::promise<void> open;
  std::shared_future<void> gate = open.get_future().share();
  // Starts as true, the failing value, so a body that never ran cannot pass the check at the end.
  std::atomic<bool> body_on_caller{true};
  const auto caller = std::this_thread::get_id();
  table.task(
      "pack_download",
      [&, gate](std::string id) {
        body_on_caller = std::this_thread::get_id() == caller;
        // Bounded: a dispatcher that ran the body inline would answer "false" here.
        bool opened = gate.wait_for(20s) == std::future_status::ready;
        return fmt::format("{}:{}", id, opened);
      },
      arg<std::string>("id"));

  auto c = call("pack_download", json_payload(R"({"id":"pack-1"})"));
  ASSERT_TRUE(table.dispatch(app, c));
  // This count is certain to be zero for a task, since the body is still waiting at the gate. A
  // row run inline would have used up its wait and answered already.
  EXPECT_EQ(inbox.count(), 0u);
  open.set_value();
  ASSERT_TRUE(inbox.wait_for(1));
  EXPECT_EQ(inbox.at(0).reply.text, R"("pack-1:true")");
  EXPECT_NE(inbox.at(0).thread, caller);
  // Reading this now is sound because the body stores the value before its reply, and that reply
  // has been awaited.
  EXPECT_FALSE(body_on_caller);
}

TEST_F(DispatcherTest, TaskRowsReadTheirArgumentsInTheTask) {
  table.task(
      "backup_restore", [&](std::string) { ++runs; }, arg<std::string>("path"));
  // The payload has the key file instead of path. dispatch still accepts the call, because the row
  // exists; the rejection follows as the task's answer.
  auto answer = run_task("backup_restore", json_payload(R"({"file":"a.zip"})"));
  EXPECT_EQ(answer.reply.kind, Reply::Kind::error);
  EXPECT_EQ(answer.reply.text,
            "invalid args `path` for command `backup_restore`: command backup_restore missing "
            "required key path");
  // The rejection comes from another thread, so the arguments were read inside the task and not by
  // the thread that called dispatch.
  EXPECT_NE(answer.thread, std::this_thread::get_id());
  EXPECT_EQ(runs, 0);
}

// ---------------------------------------------------------------------------------------
// Panics.

TEST_F(DispatcherTest, APanickingBodyIsLoggedAndAnsweredOnce) {
  // The rows cover both kinds of execution, each with an exception that has a message and with a
  // thrown value that has none. The int and the string literal are both reported as unknown,
  // because neither is a std::exception.
  table.sync("sync_std_panic", []() -> std::string { throw std::runtime_error("index out"); })
      .sync("sync_other_panic", [] { throw 42; })
      .task(
          "task_std_panic",
          [](std::uint32_t n) -> Status { throw std::out_of_range(fmt::format("n={}", n)); },
          arg<std::uint32_t>("n"))
      .task("task_other_panic", [] { throw "text"; });

  // The panic path gets the exception's own message; the page gets the command's text.
  struct Case {
    const char* command;
    bool task;
    const char* text;
    const char* panic;
  } cases[] = {
      {"sync_std_panic", false, "command sync_std_panic panicked: index out", "index out"},
      {"sync_other_panic", false, "command sync_other_panic panicked: unknown error",
       "unknown panic"},
      {"task_std_panic", true, "command task_std_panic panicked: n=7", "n=7"},
      {"task_other_panic", true, "command task_other_panic panicked: unknown error",
       "unknown panic"},
  };
  // Counts the calls made so far. Since each call must add exactly one answer and one panic
  // message, it is also the expected size of both lists.
  std::size_t n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command);
    // The same payload goes to all rows; only task_std_panic reads n, which is how 7 ends up in
    // its message.
    Reply reply = c.task ? run_task(c.command, json_payload(R"({"n":7})")).reply
                         : run_sync(c.command, json_payload(R"({"n":7})"));
    ++n;
    EXPECT_EQ(reply.kind, Reply::Kind::error);
    EXPECT_EQ(reply.text, c.text);
    // The panic is reported before the answer goes out, and only once.
    auto messages = panic_messages();
    // An assertion rather than an expectation, because back() on an empty list would be undefined.
    ASSERT_EQ(messages.size(), n);
    EXPECT_EQ(messages.back(), c.panic);
  }
  // Nothing more arrives once the pools have finished every task.
  owned_app.reset();
  // With the application gone no task can still be running, so a late second answer or panic
  // report would already be counted here.
  EXPECT_EQ(inbox.count(), n);
  EXPECT_EQ(panic_messages().size(), n);
}

}  // namespace
}  // namespace ubo::commands
