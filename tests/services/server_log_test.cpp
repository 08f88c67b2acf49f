/*
 * Checks the server log through its free functions: chunks of child output are cut into lines,
 * stored as numbered entries in a bounded buffer and announced as JSON events. The fixture pairs
 * one application with one buffer and records what the event sink receives, so a test can push
 * input and then compare the stored entries with the announcements. Tests that count events drain
 * them first with take_events() when earlier pushes would blur the count. Text lengths are
 * measured in bytes of UTF-8, which is why many inputs place a multi-byte character right at the
 * limit.
 */
#include "services/server_log.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/json.h"
#include "base/json_record.h"

namespace ubo::services {
namespace {

// Holds just the part of an entry that a table row can predict; the number is checked apart and
// the time varies from run to run.
struct Line {
  std::string stream, text;
  bool operator==(const Line&) const = default;
};

// Lines of several KiB are shown by their length and ends.
std::ostream& operator<<(std::ostream& out, const Line& line) {
  // JSON quoting makes CR, LF and empty text visible in a failure message.
  auto shown = [](std::string_view text) { return json::to_compact(json::Value(text)); };
  out << line.stream << ":";
  // The switch is at 80 bytes: a text of 8192 bytes prints its size, its first 20 bytes and its
  // last 20.
  if (line.text.size() <= 80) return out << shown(line.text);
  return out << line.text.size() << " bytes " << shown(line.text.substr(0, 20)) << "..."
             << shown(line.text.substr(line.text.size() - 20));
}

// Repeats a whole byte sequence, which the fill constructor of std::string cannot do for a
// multi-byte character. Zero times gives an empty string.
std::string repeat(std::string_view text, std::size_t times) {
  std::string out;
  for (std::size_t i = 0; i < times; ++i) out += text;
  return out;
}

class ServerLogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Runs on whichever thread pushed the line, so the recorded events need the lock once several
    // producers are at work.
    app_.set_event_sink(
        [this](std::string_view target, std::string_view event, std::string_view payload) {
          std::lock_guard lock(events_mutex_);
          EXPECT_EQ(target, "*");
          EXPECT_EQ(event, "server-log");
          // Announced in the record's own key order.
          auto parsed = json::parse(payload);
          // The order is looked up in the raw payload, because a comparison of parsed values need
          // not notice a changed key order.
          EXPECT_TRUE(parsed && std::string(payload).starts_with("{\"seq\":") &&
                      payload.find("\"time\":") < payload.find("\"stream\":") &&
                      payload.find("\"stream\":") < payload.find("\"text\":"))
              << payload;
          // An unreadable payload still adds an element, so the event counts in the tests stay
          // comparable with the entry counts.
          events_.push_back(parsed ? *parsed : json::Value());
        });
  }

  // Hands over the events recorded so far and leaves the list empty, so a second call returns only
  // what came in between.
  std::vector<json::Value> take_events() {
    std::lock_guard lock(events_mutex_);
    return std::exchange(events_, {});
  }

  void system_lines(int count) {
    for (int i = 0; i < count; ++i) server_log_system(buffer_, app_, "line " + std::to_string(i));
  }

  std::vector<std::uint64_t> seqs() {
    std::vector<std::uint64_t> out;
    for (const auto& e : server_logs_get(buffer_)) out.push_back(e.seq);
    return out;
  }

  // Both ends are included: range(2, 4) gives 2, 3, 4. A first value above the last gives an empty
  // list.
  static std::vector<std::uint64_t> range(std::uint64_t first, std::uint64_t last) {
    std::vector<std::uint64_t> out;
    for (auto s = first; s <= last; ++s) out.push_back(s);
    return out;
  }

  platform::App app_{"com.ubo.launcher"};
  LogBuffer buffer_;
  // Guards events_, which the sink fills and take_events() empties.
  std::mutex events_mutex_;
  std::vector<json::Value> events_;
};

// Each step adds a chunk and lists exactly the entries it must add (and announce).
TEST_F(ServerLogTest, OutputChunksAreCutIntoLinesPerStreamName) {
  struct Step {
    std::string stream, bytes;
    // Compared as a whole and in order; an empty list demands that the chunk adds no entry.
    std::vector<Line> added;
  };
  struct Case {
    const char* name;
    std::vector<Step> steps;
    // Expected unfinished text after the last step. A row that leaves these out gets empty strings
    // and so demands that nothing is pending.
    std::string stdout_pending, stderr_pending;
  };
  // The first is three bytes long and the second four; the third is the three-byte UTF-8
  // replacement character that stands in for undecodable input.
  const std::string euro = "\xE2\x82\xAC", emoji = "\xF0\x9F\x98\x80", bad = "\xEF\xBF\xBD";
  // Two of the half-size pieces fill the limit exactly without an entry; one further byte makes
  // the line too long and triggers the cut.
  const std::string x8k(log_text_limit, 'x'), x4k(log_text_limit / 2, 'x');
  // Each chunk is decoded by itself, so a split character is not joined again. Length counts after
  // decoding: 3000 bad bytes become 9000 bytes, of which 8192 / 3 = 2730 whole replacements fit.
  // In the row with 8191 x and a three-byte character, the limit falls after that character's
  // first byte, so 8191 bytes remain. With 8191 x and two CRs the cut keeps one CR, which is then
  // trimmed, giving 8191 again.
  const std::vector<Case> cases = {
      {"a line finished by the next chunk",
       {{"stdout", "alpha\nbe", {{"stdout", "alpha"}}},
        {"stdout", "ta\r\n", {{"stdout", "beta"}}}}},
      {"every trailing CR and LF goes", {{"stdout", "a\r\r\n", {{"stdout", "a"}}}}},
      {"a lone LF is an empty line", {{"stdout", "\n", {{"stdout", ""}}}}},
      {"inner CRs stay", {{"stdout", "10%\r20%\r30%\n", {{"stdout", "10%\r20%\r30%"}}}}},
      {"several lines in one chunk",
       {{"stderr", "one\ntwo\n\nthree", {{"stderr", "one"}, {"stderr", "two"}, {"stderr", ""}}}},
       "",
       "three"},
      {"a tail is continued by another child's chunk of the same stream",
       {{"stdout", "half", {}}, {"stdout", "way\n", {{"stdout", "halfway"}}}}},
      {"stdout does not flush a pending stderr tail",
       {{"stderr", "x", {}}, {"stdout", "y\n", {{"stdout", "y"}}}},
       "",
       "x"},
      {"other stream names share the stdout tail and keep their name",
       {{"voice", "p", {}},
        {"stdout", "q\n", {{"stdout", "pq"}}},
        {"voice", "r\n", {{"voice", "r"}}}}},
      {"a character split 2+1 gives two replacements",
       {{"stdout", "\xE2\x82", {}}, {"stdout", "\xAC\n", {{"stdout", bad + bad}}}}},
      {"a character split 1+2 gives three replacements",
       {{"stdout", "\xE2", {}}, {"stdout", "\x82\xAC\n", {{"stdout", bad + bad + bad}}}}},
      {"a whole character stays", {{"stdout", "5" + euro + "\n", {{"stdout", "5" + euro}}}}},
      {"a line of exactly 8 KiB stays whole", {{"stdout", x8k + "\r\n", {{"stdout", x8k}}}}},
      {"a longer line gives its first 8 KiB at once and drops the rest up to its LF",
       {{"stdout", x8k + "tail", {{"stdout", x8k}}},
        {"stdout", "more\nnext", {}},
        {"stdout", "!\n", {{"stdout", "next!"}}}}},
      {"a line gathered from pieces is cut when it passes 8 KiB",
       {{"stderr", x4k, {}}, {"stderr", x4k, {}}, {"stderr", "z", {{"stderr", x8k}}}}},
      {"the cut keeps characters whole",
       {{"stderr", x8k.substr(1) + euro + "\n", {{"stderr", x8k.substr(1)}}}}},
      {"a character that ends at the limit is kept",
       {{"stdout", x8k.substr(3) + euro + "y", {{"stdout", x8k.substr(3) + euro}}}}},
      // A four-byte character with the limit after each of its bytes.
      {"a four-byte character cut after its first byte goes whole",
       {{"stdout", x8k.substr(1) + emoji + "\n", {{"stdout", x8k.substr(1)}}}}},
      {"a four-byte character cut after its second byte goes whole",
       {{"stdout", x8k.substr(2) + emoji + "\n", {{"stdout", x8k.substr(2)}}}}},
      {"a four-byte character cut after its third byte goes whole",
       {{"stderr", x8k.substr(3) + emoji + "\n", {{"stderr", x8k.substr(3)}}}}},
      {"a four-byte character that ends at the limit is kept",
       {{"stdout", x8k.substr(4) + emoji + "z\n", {{"stdout", x8k.substr(4) + emoji}}}}},
      {"bytes that are no characters count by their replacements",
       {{"stdout",
         "a\n" + std::string(3000, '\xFF') + "\n",
         {{"stdout", "a"}, {"stdout", repeat(bad, log_text_limit / 3)}}}}},
      {"carriage returns before the cut go as they do before a line feed",
       {{"stdout", x8k.substr(1) + "\r\r", {{"stdout", x8k.substr(1)}}}, {"stdout", "\n", {}}}},
      {"a line that ends within the cut chunk leaves the next one pending",
       {{"stderr", x8k + "lost\nkept", {{"stderr", x8k}}}},
       "",
       "kept"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A buffer of its own for each row keeps tails and numbers of one row out of the next.
    LogBuffer buffer;
    for (const auto& step : c.steps) {
      take_events();
      // Entries numbered above this value are the ones this step added; the test relies on numbers
      // that only grow.
      const std::uint64_t before = buffer.last_seq;
      push_output_chunk(buffer, app_, step.stream, step.bytes);
      // These pointers refer into the buffer's own entries, so they are used up before the next
      // push can change it.
      std::vector<const LogEntry*> added;
      for (const auto& e : buffer.entries)
        if (e.seq > before) added.push_back(&e);
      std::vector<Line> lines;
      for (const auto* e : added) lines.push_back({e->stream, e->text});
      EXPECT_EQ(lines, step.added);
      // One announcement per added entry, in seq order, carrying the entry.
      auto events = take_events();
      // Must stop the test on a mismatch, since the loop below indexes both lists with one
      // counter.
      ASSERT_EQ(events.size(), added.size());
      for (std::size_t i = 0; i < events.size(); ++i) {
        EXPECT_EQ(added[i]->seq, before + 1 + i);
        // The entry is encoded and parsed again so that both sides go through the same writer and
        // only their content is compared.
        EXPECT_EQ(json::to_compact(events[i]),
                  json::to_compact(*json::parse(json::encode_compact(*added[i]))));
      }
    }
    // Tails are checked after the last step only; what an earlier step left pending shows in the
    // lines of the following one.
    EXPECT_EQ(buffer.stdout_pending.text, c.stdout_pending);
    EXPECT_EQ(buffer.stderr_pending.text, c.stderr_pending);
  }
}

// A runaway child: 100 MiB on standard output and a run of
// three-byte characters on standard error, neither with a line feed, in pipe-sized pieces.
TEST_F(ServerLogTest, AFloodWithoutLineFeedsMakesOneEntryAndHoldsNothingPastTheLimit) {
  const std::string noise(64 * 1024, 'f');
  // 65536 / 3 gives 21845 whole characters, or 65535 bytes. Every piece thus ends on a character
  // boundary, and decoding it alone yields no replacements.
  const std::string euros = repeat("\xE2\x82\xAC", 64 * 1024 / 3);
  std::size_t most_text = 0, most_capacity = 0;
  bool always_cut = true;
  for (int i = 0; i < 1600; ++i) {
    push_output_chunk(buffer_, app_, "stdout", noise);
    // Standard error falls silent after 16 pieces, yet its line is still inspected in every later
    // round and has to stay cut.
    if (i < 16) push_output_chunk(buffer_, app_, "stderr", euros);
    for (const PendingLine* line : {&buffer_.stdout_pending, &buffer_.stderr_pending}) {
      // One uncut sighting makes this false for good. The first piece is already longer than the
      // limit, so both lines must be cut from round 0 on.
      always_cut = always_cut && line->cut;
      most_text = std::max(most_text, line->text.size());
      most_capacity = std::max(most_capacity, line->text.capacity());
    }
  }
  // Once cut, a line holds nothing of what follows; the pending text never held more than
  // the limit and the byte that showed the line to be longer.
  EXPECT_TRUE(always_cut);
  EXPECT_EQ(most_text, 0u);
  // An emptied string can still own a large allocation, so capacity is checked apart from size.
  // The bound is 32 KiB, half of one piece: holding on to a whole piece would fail.
  EXPECT_LE(most_capacity, 4 * log_text_limit);

  auto entries = server_logs_get(buffer_);
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].stream, "stdout");
  EXPECT_EQ(entries[0].text, noise.substr(0, log_text_limit));
  EXPECT_EQ(entries[1].stream, "stderr");
  // Integer division rounds down to whole characters: 8192 / 3 * 3 = 8190 bytes.
  EXPECT_EQ(entries[1].text, euros.substr(0, log_text_limit / 3 * 3));
  EXPECT_EQ(take_events().size(), 2u);

  // The line feed ends the cut line without an entry of its own; the next line is whole.
  push_output_chunk(buffer_, app_, "stdout", noise + "\nafter\n");
  push_output_chunk(buffer_, app_, "stderr", "\n");
  entries = server_logs_get(buffer_);
  ASSERT_EQ(entries.size(), 3u);
  EXPECT_EQ(entries[2].text, "after");
  // Only "after" is announced; the rest of the flood line and the lone line feed on standard error
  // add nothing.
  EXPECT_EQ(take_events().size(), 1u);
  EXPECT_FALSE(buffer_.stdout_pending.cut);
  EXPECT_FALSE(buffer_.stderr_pending.cut);
}

// Lines the launcher and the voice tool hand over whole are held to the same limit.
TEST_F(ServerLogTest, WholeLinesAreCutAtTheLimitOnACharacterBoundary) {
  // With 8191 letters in front, the limit would split the three-byte character, so the character
  // and everything behind it go.
  const std::string long_text = std::string(log_text_limit - 1, 'a') + "\xE2\x82\xAC" + "tail";
  server_log_system(buffer_, app_, long_text);
  push_log_line(buffer_, app_, "stdout", std::string(log_text_limit, 'b') + "\r\n");
  push_log_line(buffer_, app_, "stdout", std::string(log_text_limit - 1, 'c') + "\r\n");
  auto entries = server_logs_get(buffer_);
  ASSERT_EQ(entries.size(), 3u);
  EXPECT_EQ(entries[0].text, std::string(log_text_limit - 1, 'a'));
  EXPECT_EQ(entries[1].text, std::string(log_text_limit, 'b'));
  // Unlike output chunks, whole lines are not trimmed before the cut: the CR is byte 8192 and
  // stays, the LF is byte 8193 and goes.
  EXPECT_EQ(entries[2].text, std::string(log_text_limit - 1, 'c') + "\r");
  auto events = take_events();
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[0].as_object().find("text")->as_string(), entries[0].text);
}

// A clear also forgets that the pending line was cut: its rest comes in as a line of its own.
TEST_F(ServerLogTest, ClearEndsTheDroppingOfACutLine) {
  // One byte too many is enough to store entry 1 and start dropping. Without the clear, "rest"
  // would be swallowed as the remainder of this line.
  push_output_chunk(buffer_, app_, "stdout", std::string(log_text_limit + 1, 'x'));
  server_logs_clear(buffer_);
  push_output_chunk(buffer_, app_, "stdout", "rest\n");
  auto entries = server_logs_get(buffer_);
  ASSERT_EQ(entries.size(), 1u);
  // The cleared entry keeps its number, so the next one is 2.
  EXPECT_EQ(entries[0].seq, 2u);
  EXPECT_EQ(entries[0].text, "rest");
}

// The events go the lossy way: pages that fall behind may miss some, never entries. What
// tells them how many is one more "system" entry, numbered after every entry before it (the
// missed ones too) and kept in the buffer like the rest.
TEST_F(ServerLogTest, TheLinesThePagesMissedAreToldByAnEntryOfItsOwn) {
  std::vector<std::string> lossy;
  platform::App::MissedNotice notice;
  // With this sink set, log events arrive here and the fixture's ordinary sink gets none of them.
  app_.set_lossy_event_sink(
      [&](std::string_view event, std::string_view payload, const platform::App::MissedNotice& m) {
        EXPECT_EQ(event, "server-log");
        lossy.emplace_back(payload);
        // Kept beyond the call so the test can later play the part of a page that fell behind.
        notice = m;
      });
  system_lines(3);
  push_output_chunk(buffer_, app_, "stdout", "a\nb\n");
  push_log_line(buffer_, app_, "stdout", "voice");
  EXPECT_TRUE(take_events().empty()) << "no server-log event waits for the pages";
  // Three system lines, two from the chunk and one whole line.
  ASSERT_EQ(lossy.size(), 6u);
  ASSERT_TRUE(notice);

  // The count is the caller's to give; 4 is the number that must show up in the text. The call
  // both stores the entry and returns its encoded form.
  const std::string told = notice(4);
  auto entries = server_logs_get(buffer_);
  ASSERT_EQ(entries.size(), 7u);
  const LogEntry& last = entries.back();
  EXPECT_EQ(last.seq, 7u);
  EXPECT_EQ(last.stream, "system");
  EXPECT_EQ(last.text,
            "the page missed 4 log lines while it was not reading; the server log keeps the "
            "newest 2000");
  EXPECT_EQ(told, json::encode_compact(last));
  // The lines after it follow it.
  server_log_system(buffer_, app_, "after");
  // Six lines, the notice as 7 and "after" as 8, without a gap.
  EXPECT_EQ(seqs(), range(1, 8));
}

TEST_F(ServerLogTest, KeepsTheNewest2000Entries) {
  // One entry more than fits, so just number 1 is pushed out.
  system_lines(2001);
  EXPECT_EQ(seqs(), range(2, 2001));
  system_lines(499);
  EXPECT_EQ(seqs(), range(501, 2500));
  // Number 501 still belongs to the first batch, whose texts run one behind the numbers.
  EXPECT_EQ(server_logs_get(buffer_).front().text, "line 500");
  // Pushed-out entries were announced too: 2001 + 499 events.
  EXPECT_EQ(take_events().size(), 2500u);
}

TEST_F(ServerLogTest, ClearEmptiesEntriesAndTailsButKeepsCounting) {
  system_lines(40);
  // An unfinished tail takes no number yet, which is why the line after the clear gets 41 and not
  // 43.
  push_output_chunk(buffer_, app_, "stdout", "begun ");
  push_output_chunk(buffer_, app_, "stderr", "err ");
  // Discards the 40 earlier announcements, so the check after the clear shows that clearing itself
  // announces nothing.
  take_events();
  server_logs_clear(buffer_);
  EXPECT_TRUE(server_logs_get(buffer_).empty());
  EXPECT_TRUE(take_events().empty());

  push_output_chunk(buffer_, app_, "stdout", "ended\n");
  auto entries = server_logs_get(buffer_);
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].seq, 41u);
  EXPECT_EQ(entries[0].text, "ended");
  EXPECT_EQ(buffer_.stderr_pending.text, "");
}

TEST_F(ServerLogTest, LinesAreStoredUnchangedAndWrittenInFieldOrder) {
  server_log_system(buffer_, app_, "");
  // A whole line is stored as one entry even with a line feed inside, and its trailing CR and LF
  // stay.
  push_log_line(buffer_, app_, "stdout", "no\nsplit\r\n");
  auto entries = server_logs_get(buffer_);
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].stream, "system");
  EXPECT_EQ(entries[0].text, "");
  EXPECT_EQ(entries[1].text, "no\nsplit\r\n");
  EXPECT_GT(entries[1].time, 1'600'000'000'000);  // a Unix time in milliseconds
  // The time is taken from the entry itself, as it is the one field the test cannot predict.
  EXPECT_EQ(
      json::encode_compact(entries[0]),
      R"({"seq":1,"time":)" + std::to_string(entries[0].time) + R"(,"stream":"system","text":""})");
  EXPECT_EQ(take_events().size(), 2u);
}

TEST_F(ServerLogTest, ConcurrentProducersNumberEveryLineOnce) {
  constexpr int producers = 4, rounds = 1500;
  std::atomic<bool> done{false};
  // Written by the reader thread alone and read here only after it has been joined, so it needs no
  // lock.
  std::vector<std::string> faults;
  std::thread reader([&] {
    while (!done.load()) {
      auto entries = server_logs_get(buffer_);
      if (entries.size() > log_capacity) faults.push_back("size " + std::to_string(entries.size()));
      // Each snapshot must be gapless even while producers push. Starting at 1 lets empty and
      // single-entry snapshots pass.
      for (std::size_t i = 1; i < entries.size(); ++i)
        if (entries[i].seq != entries[i - 1].seq + 1) faults.push_back("seq gap");
    }
  });
  std::vector<std::thread> threads;
  for (int p = 0; p < producers; ++p) {
    threads.emplace_back([&, p] {
      for (int i = 0; i < rounds; ++i) {
        // Every chunk ends with a line feed, so producers sharing a stream's tail cannot mix their
        // lines.
        if (i % 2 == 0)
          push_output_chunk(buffer_, app_, p % 2 ? "stderr" : "stdout", "a\nb\n");
        else
          server_log_system(buffer_, app_, "note");
      }
    });
  }
  for (auto& t : threads) t.join();
  // Set only after all producers have ended, so the reader keeps taking snapshots for as long as
  // they push.
  done = true;
  reader.join();
  EXPECT_TRUE(faults.empty()) << faults.front();

  // Two rounds give three lines, so each producer adds 750 * 3 = 2250 and all four 9000. The
  // buffer then holds 7001 to 9000.
  const std::uint64_t total = producers * (rounds / 2) * 3;
  EXPECT_EQ(buffer_.last_seq, total);
  EXPECT_EQ(seqs(), range(total - log_capacity + 1, total));
  // A set makes the check independent of the order of arrival. 9000 distinct numbers, counted from
  // 1 with 9000 as the highest, leave no line unannounced.
  std::set<std::uint64_t> announced;
  for (const auto& e : take_events()) announced.insert(e.as_object().find("seq")->as_unsigned());
  EXPECT_EQ(announced.size(), total);
  EXPECT_EQ(*announced.rbegin(), total);
}

}  // namespace
}  // namespace ubo::services
