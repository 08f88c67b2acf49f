// The JSON text reader on a 5 MB store-like document, against RapidJSON on the same bytes.
//
// Goal: reading the text into a Value (and freeing it) takes at most 1.0x the time RapidJSON
// takes for a Document when it validates UTF-8 and reads doubles at full precision
// (kParseValidateEncodingFlag | kParseFullPrecisionFlag), the mode that does the same work
// as ours. RapidJSON's default mode (no UTF-8 check, fast doubles) and our record decoder
// on the same document are shown for information.
//
// Each measurement is one read in a fresh process, the way a user meets a store file: this
// program writes the document once, then starts itself once per side and round (the
// sides' order rotating from round to round), and each child starts as the launcher does
// (platform::prepare_heap, the first step of its start-up), reads the file as the launcher
// reads a store file (base::read_file_if_exists: one buffer of the file's size), times its
// one read and frees. Every side gets that same start, the anchor included. The figures
// are medians over the rounds; the ratio is the median of the rounds' ratios, so that a
// drift of the machine's speed cancels.
//
// Measured (RelWithDebInfo, 8 cores, a shared machine under a load of 4 to 12, 31 rounds,
// seven runs): one read in a fresh process 13.6 to 23.8 ms for ours (225 to 393 MB/s)
// against 13.9 to 21.0 ms for RapidJSON validating; ratios 0.88x, 0.92x, 0.94x, 1.01x,
// 1.11x, 1.12x and about 1.2x (1.01x the median run): the goal is met in the quieter runs
// only. With the heap set up, the tree's pages come 2 MB at a time (about a dozen faults for a
// read where there were 2,600), but each page must still be cleared and mapped, and this
// document's Value tree takes 10.4 MB in 66,000 blocks (a Value is 40 bytes and a Member 72,
// and every string past 15 bytes has its own block: the sizes of the std::string and
// std::vector that the Value hands out) against RapidJSON's 5.8 MB in a few pools; our tree
// is also freed block by block (about 3 ms), where RapidJSON drops its pools whole. Repeated
// reads in one process with the heap kept, where the readers' own work shows: 9.1 to 16.1 ms
// against 13.4 to 20.4 ms, 0.68x to 0.78x. In a process with the allocator's own settings
// (for information): 46 to 99 ms against 84 to 170 ms, where RapidJSON spends most of its
// time giving its pools back to the system, one shrink of the heap at a time.
//
// Before the heap was set up at start-up, with the children reading the document through a
// growing stream buffer (whose freed blocks left glibc's own thresholds raised): 44.4 ms
// fresh against 32.5 ms, 1.36x, and 10.0 ms repeated against 13.5 ms, 0.72x. Before the
// reader built values in place and scanned strings by blocks: 60.8 ms fresh (1.89x) and
// 20.4 ms repeated (1.54x).
//
// A whole store read of the same document (base::load_json_store: the file read into one
// buffer, its text checked as UTF-8 once, the records decoded) is timed for information.
// Counted by callgrind, one store read takes 144.1 million instructions, 11.2 million of them
// (7.8%) the one UTF-8 check of the whole text and 10.7 million the file read. Before the
// reader took a store's checked text as it stands, it checked every string's non-ASCII bytes
// a second time: 146.4 million, 13.5 million (9.2%) of them UTF-8 checks. In time, on the
// machine under a load of 23 to 33 (five runs of 31 rounds each way, interleaved, the median run
// and the range): repeated reads 19.1 ms (12.4 to 20.8) against 21.2 ms (14.4 to 23.1) before, one
// in a fresh process 38.4 ms (33 to 49) against 45.3 ms (43 to 60); the spread is mostly the
// machine's load, and the instruction counts are the firmer figure.
//
// Usage: bench_json [rounds]          (default 31)
//        bench_json --child SIDE FILE (one side's reading; prints "nanoseconds values")
#include <malloc.h>
#include <rapidjson/document.h>
#include <rapidjson/error/en.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/fs.h"
#include "base/json.h"
#include "base/json_record.h"
#include "base/json_store.h"
#include "platform/process/affinity.h"
#include "platform/process/spawn.h"
#include "platform/system/heap.h"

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
    settings.set("tags",
                 ubo::json::Value(ubo::json::Array{ubo::json::Value("a"), ubo::json::Value(3)}));
    s.settings = ubo::json::Value(std::move(settings));
    store.sessions.push_back(std::move(s));
  }
  return ubo::json::encode_pretty(store);
}

// ---------------------------------------------------------------------------------------
// One side in a child process.

// Number of values in the tree (every element and member value, the root included), so
// that the parent can see both readers read the same document.
std::size_t count_values(const ubo::json::Value& root) {
  std::size_t n = 0;
  std::vector<const ubo::json::Value*> work{&root};
  while (!work.empty()) {
    const auto* v = work.back();
    work.pop_back();
    ++n;
    if (v->is_array())
      for (const auto& e : v->as_array()) work.push_back(&e);
    else if (v->is_object())
      for (const auto& m : v->as_object()) work.push_back(&m.value);
  }
  return n;
}

std::size_t count_values(const rapidjson::Value& v) {
  std::size_t n = 1;
  if (v.IsArray())
    for (const auto& e : v.GetArray()) n += count_values(e);
  else if (v.IsObject())
    for (const auto& m : v.GetObject()) n += count_values(m.value);
  return n;
}

std::size_t count_values(const Store& store) {
  // The same tree as the Value: the root and its array; each session object, its seven
  // members other than the settings (the messages array among them) and the settings
  // value whole; each message object with two or three members.
  std::size_t n = 2;
  for (const auto& s : store.sessions) {
    n += 1 + 7 + count_values(s.settings);
    for (const auto& m : s.messages) n += 1 + 2 + (m.image_ref ? 1 : 0);
  }
  return n;
}

struct Reading {
  long long ns = 0;  // the read and the freeing of what it built
  std::size_t values = 0;
};

// Times one read and the freeing of its tree; the count of the values in between is not
// timed. `read` gives the tree as a pointer, null when the read failed (and said why).
template <class Read, class Count>
std::optional<Reading> time_read(Read read, Count count) {
  using clock = std::chrono::steady_clock;
  const auto start = clock::now();
  auto tree = read();
  const auto read_end = clock::now();
  if (!tree) return std::nullopt;
  Reading r;
  r.values = count(*tree);
  const auto free_start = clock::now();
  tree.reset();
  const auto free_end = clock::now();
  r.ns = std::chrono::duration_cast<std::chrono::nanoseconds>((read_end - start) +
                                                              (free_end - free_start))
             .count();
  return r;
}

template <unsigned Flags>
std::optional<Reading> rapidjson_read(const std::string& doc) {
  return time_read(
      [&]() -> std::unique_ptr<rapidjson::Document> {
        auto d = std::make_unique<rapidjson::Document>();
        d->Parse<Flags>(doc.data(), doc.size());
        if (!d->HasParseError()) return d;
        std::fprintf(stderr, "RapidJSON: %s at %zu\n",
                     rapidjson::GetParseError_En(d->GetParseError()), d->GetErrorOffset());
        return nullptr;
      },
      [](const rapidjson::Document& d) { return count_values(d); });
}

template <class T, class Read>
std::optional<Reading> our_read(Read read) {
  return time_read(
      [&]() -> std::unique_ptr<ubo::Result<T>> {
        auto r = std::make_unique<ubo::Result<T>>(read());
        if (r->ok()) return r;
        std::fprintf(stderr, "ours: %s\n", r->error().c_str());
        return nullptr;
      },
      [](const ubo::Result<T>& r) { return count_values(*r); });
}

// Whether `side` ends in `suffix`; if so, takes it off.
bool take_suffix(std::string_view& side, std::string_view suffix) {
  if (side.size() <= suffix.size() || side.substr(side.size() - suffix.size()) != suffix)
    return false;
  side.remove_suffix(suffix.size());
  return true;
}

int run_child(std::string_view side, const char* file) {
  // The process starts as the launcher does, with its heap set up, unless the side says
  // otherwise (for information: a process with the allocator's own settings).
  if (!take_suffix(side, "-default-heap")) ubo::platform::prepare_heap();
  // The document is read as the launcher reads a store file: into one buffer of its size.
  auto read = ubo::base::read_file_if_exists(file);
  if (!read || !*read) return 2;
  const std::string doc = std::move(**read);
  // The "repeated" sides read ten times in this one process and give the median of the
  // last nine, with the heap kept (glibc would otherwise hand a large freed tree back to
  // the system and fault it in again): the readers' own work, for information.
  const bool repeat = take_suffix(side, "-repeated");
  if (repeat) {
    ::mallopt(M_TRIM_THRESHOLD, 1 << 30);
    ::mallopt(M_MMAP_THRESHOLD, 1 << 30);
  }
  std::vector<double> times;
  std::size_t values = 0;
  for (int i = 0; i < (repeat ? 10 : 1); ++i) {
    std::optional<Reading> r;
    if (side == "ours") {
      r = our_read<ubo::json::Value>([&] { return ubo::json::parse(doc); });
    } else if (side == "ours-records") {
      r = our_read<Store>([&] { return ubo::json::decode_text<Store>(doc); });
    } else if (side == "ours-store") {
      // A whole store read: the file read again, its text checked and its records decoded.
      r = our_read<Store>([&] {
        return ubo::base::load_json_store(ubo::base::StoreFile{file, "sessions.json"}, Store{});
      });
    } else if (side == "rapidjson-validating") {
      r = rapidjson_read<rapidjson::kParseValidateEncodingFlag |
                         rapidjson::kParseFullPrecisionFlag>(doc);
    } else if (side == "rapidjson-default") {
      r = rapidjson_read<rapidjson::kParseDefaultFlags>(doc);
    } else {
      std::fprintf(stderr, "unknown side %.*s\n", static_cast<int>(side.size()), side.data());
      return 2;
    }
    if (!r) return 1;
    values = r->values;
    if (!repeat || i > 0) times.push_back(static_cast<double>(r->ns));
  }
  std::sort(times.begin(), times.end());
  std::printf("%.0f %zu\n", times[times.size() / 2], values);
  return 0;
}

// ---------------------------------------------------------------------------------------
// The parent.

struct Side {
  const char* name;
  const char* label;
  std::vector<double> ns;
  std::size_t values = 0;
};

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const std::size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

bool run_side(const std::filesystem::path& self, const std::filesystem::path& file, Side& side) {
  ubo::platform::SpawnSpec spec;
  spec.program = self;
  spec.args = {"--child", side.name, file.string()};
  auto child = ubo::platform::spawn_process(spec);
  if (!child) {
    std::fprintf(stderr, "cannot start %s: %s\n", side.name, child.error().c_str());
    return false;
  }
  auto [out, err] = child->read_all_output();
  auto status = child->wait();
  long long ns = 0;
  std::size_t values = 0;
  if (!status || !status->success() || std::sscanf(out.c_str(), "%lld %zu", &ns, &values) != 2) {
    std::fprintf(stderr, "%s failed: %s\n", side.name, err.c_str());
    return false;
  }
  if (side.values != 0 && side.values != values) {
    std::fprintf(stderr, "%s read %zu values, before %zu\n", side.name, values, side.values);
    return false;
  }
  side.values = values;
  side.ns.push_back(static_cast<double>(ns));
  return true;
}

int run_parent(int rounds) {
  namespace fs = std::filesystem;
  const fs::path self = fs::canonical("/proc/self/exe");
  const std::string doc = make_document();
  std::string tmpl = (fs::temp_directory_path() / "ubo-json-bench-XXXXXX").string();
  int fd = ::mkstemp(tmpl.data());
  if (fd < 0) return 1;
  ::close(fd);
  const fs::path file = tmpl;
  {
    std::ofstream out(file, std::ios::binary);
    out.write(doc.data(), static_cast<std::streamsize>(doc.size()));
  }

  std::vector<Side> sides = {
      {"ours", "ours, text -> Value", {}},
      {"rapidjson-validating", "RapidJSON, UTF-8 validated, full precision", {}},
      {"rapidjson-default", "RapidJSON, default mode", {}},
      {"ours-records", "ours, text -> records", {}},
      {"ours-repeated", "ours, text -> Value, repeated reads", {}},
      {"rapidjson-validating-repeated", "RapidJSON validating, repeated reads", {}},
      {"ours-default-heap", "ours, text -> Value", {}},
      {"rapidjson-validating-default-heap", "RapidJSON validating", {}},
      {"ours-store", "ours, store read, one in a fresh process", {}},
      {"ours-store-repeated", "ours, store read, repeated reads", {}},
  };
  bool ok = true;
  for (int r = 0; r < rounds && ok; ++r) {
    for (std::size_t k = 0; k < sides.size() && ok; ++k)
      ok = run_side(self, file, sides[(k + static_cast<std::size_t>(r)) % sides.size()]);
  }
  fs::remove(file);
  if (!ok) return 1;
  for (const auto& side : sides) {
    if (side.values != sides[0].values) {
      std::fprintf(stderr, "the readers disagree on the number of values\n");
      return 1;
    }
  }

  const double mb = static_cast<double>(doc.size()) / 1e6;
  std::printf("JSON text reader: %.2f MB document (%zu values), %d rounds, %u cores\n", mb,
              sides[0].values, rounds, ubo::platform::usable_processors());
  std::printf("one read in a fresh process (the read and the freeing of its tree):\n");
  auto row = [&](const Side& s) {
    const double t = median(s.ns);
    std::printf("  %-42s median %7.2f ms  %7.1f MB/s\n", s.label, t / 1e6, mb / (t / 1e9));
  };
  for (std::size_t i = 0; i < 4; ++i) row(sides[i]);
  auto ratio = [&](std::size_t a, std::size_t b) {
    std::vector<double> per_round;
    for (int r = 0; r < rounds; ++r) per_round.push_back(sides[a].ns[r] / sides[b].ns[r]);
    return median(per_round);
  };
  const double goal = 1.0;
  const double main_ratio = ratio(0, 1);
  std::printf("ratio ours / RapidJSON validating (time): %.2fx   goal <= %.2fx   %s\n", main_ratio,
              goal, main_ratio <= goal ? "met" : "NOT met");
  std::printf("for information:\n");
  std::printf("  ratio ours / RapidJSON default:            %.2fx\n", ratio(0, 2));
  std::printf("  ratio records / RapidJSON validating:      %.2fx\n", ratio(3, 1));
  std::printf(
      "repeated reads in one process, heap kept (median of reads 2 to 10), for information:\n");
  row(sides[4]);
  row(sides[5]);
  std::printf("  ratio ours / RapidJSON validating:         %.2fx\n", ratio(4, 5));
  std::printf(
      "one read in a fresh process whose heap keeps the allocator's own settings, for "
      "information:\n");
  row(sides[6]);
  row(sides[7]);
  std::printf("  ratio ours / RapidJSON validating:         %.2fx\n", ratio(6, 7));
  std::printf(
      "a store read of the same document (the file read, its text checked, records decoded), "
      "for information:\n");
  row(sides[8]);
  row(sides[9]);
  return 0;
}

}  // namespace bench

int main(int argc, char** argv) {
  if (argc == 4 && std::string_view(argv[1]) == "--child")
    return bench::run_child(argv[2], argv[3]);
  int rounds = 31;
  if (argc == 2) rounds = std::atoi(argv[1]);
  if (rounds < 1 || argc > 2) {
    std::fprintf(stderr, "usage: bench_json [rounds]\n");
    return 2;
  }
  return bench::run_parent(rounds);
}
