// The JSON text reader on a 5 MB store-like document.
//
// Target: at least 100 MB/s for both parsing into a Value and decoding records, in a
// RelWithDebInfo build on a development machine (see the bytes_per_second column).
#include <benchmark/benchmark.h>

#include "base/json.h"
#include "base/json_record.h"

namespace bench {

struct Message {
  std::string role;
  std::string text;
  std::optional<std::string> image_ref;
};

struct Session {
  std::string id;
  std::string title;
  std::string kind = "assistant";
  std::int64_t created_at = 0;
  std::int64_t updated_at = 0;
  bool imported = false;
  std::vector<Message> messages;
  ubo::json::Value settings;
};

struct Store {
  std::vector<Session> sessions;
};

const ubo::json::Record<Message>& json_record(const Message*) {
  static const auto r = ubo::json::Record<Message>("Message")
                            .required("role", &Message::role)
                            .required("text", &Message::text)
                            .optional("imageRef", &Message::image_ref, ubo::json::Absent::omit);
  return r;
}

const ubo::json::Record<Session>& json_record(const Session*) {
  static const auto r = ubo::json::Record<Session>("Session")
                            .required("id", &Session::id)
                            .required("title", &Session::title)
                            .defaulted("kind", &Session::kind)
                            .defaulted("createdAt", &Session::created_at)
                            .defaulted("updatedAt", &Session::updated_at)
                            .defaulted("imported", &Session::imported)
                            .defaulted("messages", &Session::messages)
                            .defaulted("settings", &Session::settings);
  return r;
}

const ubo::json::Record<Store>& json_record(const Store*) {
  static const auto r = ubo::json::Record<Store>("Store").required("sessions", &Store::sessions);
  return r;
}

std::string make_document() {
  Store store;
  for (int i = 0; store.sessions.size() < 2000; ++i) {
    Session s;
    s.id = "6f1c2a9e-3b4d-4e5f-8a7b-" + std::to_string(100000000000 + i);
    s.title = "第" + std::to_string(i) + "次创作 · a \"quoted\" title";
    s.created_at = 1760000000000 + i;
    s.updated_at = s.created_at + 5000;
    for (int m = 0; m < 12; ++m) {
      Message msg;
      msg.role = m % 2 ? "assistant" : "user";
      msg.text = "Line one of message " + std::to_string(m) +
                 "\nwith a tab\tand some 中文 text that runs on for a while to look like chat.";
      if (m % 5 == 0) msg.image_ref = s.id + "_1760000000000.jpg";
      s.messages.push_back(msg);
    }
    ubo::json::Object settings;
    settings.set("voice", ubo::json::Value("alto"));
    settings.set("speed", ubo::json::Value(1.25));
    settings.set("tags", ubo::json::Value(ubo::json::Array{ubo::json::Value("a"), ubo::json::Value(3)}));
    s.settings = ubo::json::Value(std::move(settings));
    store.sessions.push_back(std::move(s));
  }
  return ubo::json::encode_pretty(store);
}

const std::string& document() {
  static const std::string doc = make_document();
  return doc;
}

void BM_ParseValue(benchmark::State& state) {
  const auto& doc = document();
  for (auto _ : state) {
    auto v = ubo::json::parse(doc);
    if (!v) state.SkipWithError(v.error().c_str());
    benchmark::DoNotOptimize(v);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * doc.size()));
}
BENCHMARK(BM_ParseValue)->Unit(benchmark::kMillisecond);

void BM_DecodeRecords(benchmark::State& state) {
  const auto& doc = document();
  for (auto _ : state) {
    auto v = ubo::json::decode_text<Store>(doc);
    if (!v) state.SkipWithError(v.error().c_str());
    benchmark::DoNotOptimize(v);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * doc.size()));
}
BENCHMARK(BM_DecodeRecords)->Unit(benchmark::kMillisecond);

void BM_EncodePretty(benchmark::State& state) {
  auto store = ubo::json::decode_text<Store>(document());
  for (auto _ : state) benchmark::DoNotOptimize(ubo::json::encode_pretty(*store));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * document().size()));
}
BENCHMARK(BM_EncodePretty)->Unit(benchmark::kMillisecond);

}  // namespace bench

BENCHMARK_MAIN();
