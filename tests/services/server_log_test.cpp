#include "services/server_log.h"

#include <gtest/gtest.h>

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

struct Line {
  std::string stream, text;
  bool operator==(const Line&) const = default;
};

std::ostream& operator<<(std::ostream& out, const Line& line) {
  return out << line.stream << ":" << json::to_compact(json::Value(line.text));
}

class ServerLogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    app_.set_event_sink(
        [this](std::string_view target, std::string_view event, std::string_view payload) {
          std::lock_guard lock(events_mutex_);
          EXPECT_EQ(target, "*");
          EXPECT_EQ(event, "server-log");
          // Announced in the record's own key order.
          auto parsed = json::parse(payload);
          EXPECT_TRUE(parsed && std::string(payload).starts_with("{\"seq\":") &&
                      payload.find("\"time\":") < payload.find("\"stream\":") &&
                      payload.find("\"stream\":") < payload.find("\"text\":"))
              << payload;
          events_.push_back(parsed ? *parsed : json::Value());
        });
  }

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

  static std::vector<std::uint64_t> range(std::uint64_t first, std::uint64_t last) {
    std::vector<std::uint64_t> out;
    for (auto s = first; s <= last; ++s) out.push_back(s);
    return out;
  }

  platform::App app_{"com.ubo.launcher"};
  LogBuffer buffer_;
  std::mutex events_mutex_;
  std::vector<json::Value> events_;
};

// Each step adds a chunk and lists exactly the entries it must add (and announce).
TEST_F(ServerLogTest, OutputChunksAreCutIntoLinesPerStreamName) {
  struct Step {
    std::string stream, bytes;
    std::vector<Line> added;
  };
  struct Case {
    const char* name;
    std::vector<Step> steps;
    std::string stdout_pending, stderr_pending;
  };
  const std::string euro = "\xE2\x82\xAC", bad = "\xEF\xBF\xBD";
  const std::string x64k(65536, 'x');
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
      {"a tail of 64 KiB goes out as an entry",
       {{"stdout", x64k + "tail", {{"stdout", x64k}}}, {"stdout", "!\n", {{"stdout", "tail!"}}}}},
      {"the forced cut keeps characters whole",
       {{"stderr", x64k.substr(1) + euro, {{"stderr", x64k.substr(1)}}}},
       "",
       euro},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LogBuffer buffer;
    for (const auto& step : c.steps) {
      take_events();
      const std::uint64_t before = buffer.last_seq;
      push_output_chunk(buffer, app_, step.stream, step.bytes);
      std::vector<const LogEntry*> added;
      for (const auto& e : buffer.entries)
        if (e.seq > before) added.push_back(&e);
      std::vector<Line> lines;
      for (const auto* e : added) lines.push_back({e->stream, e->text});
      EXPECT_EQ(lines, step.added);
      // One announcement per added entry, in seq order, carrying the entry.
      auto events = take_events();
      ASSERT_EQ(events.size(), added.size());
      for (std::size_t i = 0; i < events.size(); ++i) {
        EXPECT_EQ(added[i]->seq, before + 1 + i);
        EXPECT_EQ(json::to_compact(events[i]),
                  json::to_compact(*json::parse(json::encode_compact(*added[i]))));
      }
    }
    EXPECT_EQ(buffer.stdout_pending, c.stdout_pending);
    EXPECT_EQ(buffer.stderr_pending, c.stderr_pending);
  }
}

TEST_F(ServerLogTest, KeepsTheNewest2000Entries) {
  system_lines(2001);
  EXPECT_EQ(seqs(), range(2, 2001));
  system_lines(499);
  EXPECT_EQ(seqs(), range(501, 2500));
  EXPECT_EQ(server_logs_get(buffer_).front().text, "line 500");
  EXPECT_EQ(take_events().size(), 2500u);
}

TEST_F(ServerLogTest, ClearEmptiesEntriesAndTailsButKeepsCounting) {
  system_lines(40);
  push_output_chunk(buffer_, app_, "stdout", "begun ");
  push_output_chunk(buffer_, app_, "stderr", "err ");
  take_events();
  server_logs_clear(buffer_);
  EXPECT_TRUE(server_logs_get(buffer_).empty());
  EXPECT_TRUE(take_events().empty());

  push_output_chunk(buffer_, app_, "stdout", "ended\n");
  auto entries = server_logs_get(buffer_);
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].seq, 41u);
  EXPECT_EQ(entries[0].text, "ended");
  EXPECT_EQ(buffer_.stderr_pending, "");
}

TEST_F(ServerLogTest, LinesAreStoredUnchangedAndWrittenInFieldOrder) {
  server_log_system(buffer_, app_, "");
  push_log_line(buffer_, app_, "stdout", "no\nsplit\r\n");
  auto entries = server_logs_get(buffer_);
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].stream, "system");
  EXPECT_EQ(entries[0].text, "");
  EXPECT_EQ(entries[1].text, "no\nsplit\r\n");
  EXPECT_GT(entries[1].time, 1'600'000'000'000);  // a Unix time in milliseconds
  EXPECT_EQ(
      json::encode_compact(entries[0]),
      R"({"seq":1,"time":)" + std::to_string(entries[0].time) + R"(,"stream":"system","text":""})");
  EXPECT_EQ(take_events().size(), 2u);
}

TEST_F(ServerLogTest, ConcurrentProducersNumberEveryLineOnce) {
  constexpr int producers = 4, rounds = 1500;
  std::atomic<bool> done{false};
  std::vector<std::string> faults;
  std::thread reader([&] {
    while (!done.load()) {
      auto entries = server_logs_get(buffer_);
      if (entries.size() > log_capacity) faults.push_back("size " + std::to_string(entries.size()));
      for (std::size_t i = 1; i < entries.size(); ++i)
        if (entries[i].seq != entries[i - 1].seq + 1) faults.push_back("seq gap");
    }
  });
  std::vector<std::thread> threads;
  for (int p = 0; p < producers; ++p) {
    threads.emplace_back([&, p] {
      for (int i = 0; i < rounds; ++i) {
        if (i % 2 == 0)
          push_output_chunk(buffer_, app_, p % 2 ? "stderr" : "stdout", "a\nb\n");
        else
          server_log_system(buffer_, app_, "note");
      }
    });
  }
  for (auto& t : threads) t.join();
  done = true;
  reader.join();
  EXPECT_TRUE(faults.empty()) << faults.front();

  const std::uint64_t total = producers * (rounds / 2) * 3;
  EXPECT_EQ(buffer_.last_seq, total);
  EXPECT_EQ(seqs(), range(total - log_capacity + 1, total));
  std::set<std::uint64_t> announced;
  for (const auto& e : take_events()) announced.insert(e.as_object().find("seq")->as_unsigned());
  EXPECT_EQ(announced.size(), total);
  EXPECT_EQ(*announced.rbegin(), total);
}

}  // namespace
}  // namespace ubo::services
