// Serving a file of the embedded asset store, side by side with a one-shot Brotli decode of
// the same file (BrotliDecoderDecompress into a buffer of the file's size, the least any
// store of Brotli streams has to do), for small, medium and large files that compress
// (script text) and that do not (random bytes, as images, fonts and sounds are).
//
// Each figure is one fresh process: the driver builds the store once from a generated
// front-end folder, then starts this program again for every run, ours and the anchor's
// in turn (ours first in one pair, the anchor first in the next), on the same files; a run
// times its requests from the first, cold one on. The ratio is ours / anchor per pair, and
// the median of the pairs is printed beside the goal.
//
// Goal: ours / one-shot decode <= 1.05 for every case.
//
// Measured (RelWithDebInfo, 8 cores, a shared and busy machine; median ratio of 31 pairs):
// small text 1.00, small random 0.29, medium text 1.01, medium random 0.02, large text
// 0.94, large random 0.001. A compressed file costs what the one-shot decode costs, plus
// the lookup; a file kept as it is costs the lookup alone. Before files were kept as they
// are and lengths recorded (a decoder in 4 KB pieces into a growing string): 1.04, 1.42,
// 1.05, 1.86, 4.44 and 1.10.
#include <benchmark/benchmark.h>
#include <brotli/decode.h>
#include <brotli/encode.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "asset_gen.h"
#include "platform/process/affinity.h"
#include "platform/process/spawn.h"

namespace {

namespace fs = std::filesystem;

constexpr double goal = 1.05;
constexpr int pairs = 31;

struct Case {
  const char* name;
  const char* path;
  std::size_t size;
  bool text;  // compresses; otherwise random bytes
  int reps;   // requests per run
};

constexpr Case cases[] = {
    {"small text", "/assets/small.js", 1'500, true, 6000},
    {"small random", "/images/small.png", 1'500, false, 30000},
    {"medium text", "/assets/medium.js", 150'000, true, 200},
    {"medium random", "/images/medium.jpg", 150'000, false, 2000},
    {"large text", "/vad/large.onnx", 12'000'000, true, 5},
    {"large random", "/sfx/large.mp3", 12'000'000, false, 10},
};

std::string read_whole(const fs::path& p) {
  std::ifstream in(p, std::ios::binary | std::ios::ate);
  if (!in) std::abort();
  std::string s(static_cast<std::size_t>(in.tellg()), '\0');
  in.seekg(0);
  in.read(s.data(), static_cast<std::streamsize>(s.size()));
  if (!in) std::abort();
  return s;
}

void write_whole(const fs::path& p, std::string_view bytes) {
  fs::create_directories(p.parent_path());
  std::ofstream out(p, std::ios::binary);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  if (!out) std::abort();
}

// The generated tables written out and read back, so every run reads the same store.
class Writer {
 public:
  void u64(std::uint64_t v) { out_.append(reinterpret_cast<const char*>(&v), sizeof v); }
  void bytes(std::string_view s) {
    u64(s.size());
    out_ += s;
  }
  const std::string& text() const { return out_; }

 private:
  std::string out_;
};

class Reader {
 public:
  explicit Reader(std::string in) : in_(std::move(in)) {}
  std::uint64_t u64() {
    std::uint64_t v;
    if (at_ + sizeof v > in_.size()) std::abort();
    std::memcpy(&v, in_.data() + at_, sizeof v);
    at_ += sizeof v;
    return v;
  }
  std::string bytes() {
    std::size_t n = u64();
    if (at_ + n > in_.size()) std::abort();
    std::string s = in_.substr(at_, n);
    at_ += n;
    return s;
  }

 private:
  std::string in_;
  std::size_t at_ = 0;
};

std::string save(const ubo::tools::GeneratedStore& t) {
  Writer w;
  w.u64(t.key);
  w.u64(t.displacements.size());
  for (const auto& d : t.displacements) {
    w.u64(d.d1);
    w.u64(d.d2);
  }
  w.u64(t.entries.size());
  for (const auto& e : t.entries) {
    w.bytes(e.path);
    w.bytes(e.data);
    w.u64(e.size);
    w.u64(static_cast<std::uint64_t>(e.encoding));
  }
  w.u64(t.script_sources.size());
  for (const auto& s : t.script_sources) w.bytes(s);
  return w.text();
}

ubo::tools::GeneratedStore load(std::string bytes) {
  Reader r(std::move(bytes));
  ubo::tools::GeneratedStore t;
  t.key = r.u64();
  t.displacements.resize(r.u64());
  for (auto& d : t.displacements) {
    d.d1 = static_cast<std::uint32_t>(r.u64());
    d.d2 = static_cast<std::uint32_t>(r.u64());
  }
  t.entries.resize(r.u64());
  for (auto& e : t.entries) {
    e.path = r.bytes();
    e.data = r.bytes();
    e.size = r.u64();
    e.encoding = static_cast<ubo::manifest::AssetEncoding>(r.u64());
  }
  t.script_sources.resize(r.u64());
  for (auto& s : t.script_sources) s = r.bytes();
  return t;
}

std::string brotli_stream(std::string_view bytes) {
  std::size_t size = BrotliEncoderMaxCompressedSize(bytes.size()) + 64;
  std::string out(size, '\0');
  if (!BrotliEncoderCompress(ubo::tools::asset_brotli_quality, ubo::tools::asset_brotli_window_bits,
                             BROTLI_MODE_GENERIC, bytes.size(),
                             reinterpret_cast<const std::uint8_t*>(bytes.data()), &size,
                             reinterpret_cast<std::uint8_t*>(out.data())))
    std::abort();
  out.resize(size);
  return out;
}

using Clock = std::chrono::steady_clock;

// One run: the case's requests, timed from the first; prints the nanoseconds they took.
// Both sides read the same files first, so each starts its requests with the same heap.
int run_child(std::string_view side, const fs::path& root, std::size_t index) {
  const Case& c = cases[index];
  const std::string expected = read_whole(root / "dist" / (c.path + 1));
  const std::string stream = read_whole(root / ("case-" + std::to_string(index) + ".br"));
  ubo::tools::GeneratedStore tables = load(read_whole(root / "store.bin"));
  ubo::tools::AssetStoreView view = ubo::tools::view_of(tables);
  const std::size_t size = expected.size();
  std::int64_t ns = 0;
  if (side == "ours") {
    auto start = Clock::now();
    for (int i = 0; i < c.reps; ++i) {
      auto answer = view.store.get(c.path);
      if (!answer) std::abort();
      benchmark::DoNotOptimize(answer->data());
      benchmark::ClobberMemory();
    }
    ns = std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - start).count();
    auto answer = view.store.get(c.path);
    if (!answer || std::string_view(answer->data(), answer->size()) != expected) std::abort();
  } else {
    auto start = Clock::now();
    for (int i = 0; i < c.reps; ++i) {
      std::unique_ptr<std::uint8_t[]> out(new std::uint8_t[size]);
      std::size_t decoded = size;
      if (BrotliDecoderDecompress(stream.size(),
                                  reinterpret_cast<const std::uint8_t*>(stream.data()), &decoded,
                                  out.get()) != BROTLI_DECODER_RESULT_SUCCESS ||
          decoded != size)
        std::abort();
      benchmark::DoNotOptimize(out.get());
      benchmark::ClobberMemory();
    }
    ns = std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - start).count();
  }
  std::printf("%lld\n", static_cast<long long>(ns));
  return 0;
}

std::int64_t timed_run(const fs::path& self, const fs::path& root, std::size_t index,
                       const char* side) {
  ubo::platform::SpawnSpec spec;
  spec.program = self;
  spec.args = {"--run", side, root.string(), std::to_string(index)};
  auto child = ubo::platform::spawn_process(spec);
  if (!child) {
    std::fprintf(stderr, "start failed: %s\n", child.error().c_str());
    std::exit(1);
  }
  auto [out, err] = child->read_all_output();
  auto status = child->wait();
  if (!status || !status->success()) {
    std::fprintf(stderr, "a %s run of %s failed: %s\n", side, cases[index].name, err.c_str());
    std::exit(1);
  }
  return std::stoll(out);
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

// A front end of many files around the measured ones, as the real store is.
fs::path make_corpus() {
  std::string tmpl = (fs::temp_directory_path() / "ubo-asset-bench-XXXXXX").string();
  if (!::mkdtemp(tmpl.data())) std::abort();
  const fs::path root = tmpl;
  std::mt19937_64 rng(20240501);
  auto random_bytes = [&](std::size_t n) {
    std::string s(n, '\0');
    for (auto& ch : s) ch = static_cast<char>(rng());
    return s;
  };
  const char* words[] = {"const", "let",      "function", "return", "import", "export",
                         "from",  "await",    "async",    "if",     "else",   "for",
                         "of",    "new",      "this",     "=>",     "null",   "true",
                         "false", "document", "window",   "invoke", "state"};
  auto script = [&](std::size_t n) {
    std::string s;
    while (s.size() < n) {
      s += words[rng() % std::size(words)];
      s += (rng() % 7 == 0) ? ";\n" : " ";
      if (rng() % 11 == 0) s += "v" + std::to_string(rng() % 5000);
    }
    s.resize(n);
    return s;
  };
  const fs::path dist = root / "dist";
  write_whole(dist / "index.html", "<!doctype html><title>UBO</title>" + script(150'000));
  for (int i = 0; i < 40; ++i)
    write_whole(dist / "assets" / ("module-" + std::to_string(i) + ".js"), script(44'000));
  for (int i = 0; i < 20; ++i)
    write_whole(dist / "tarot" / ("card-" + std::to_string(i) + ".jpg"), random_bytes(150'000));
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    std::string bytes = c.text ? script(c.size) : random_bytes(c.size);
    write_whole(dist / (c.path + 1), bytes);
    write_whole(root / ("case-" + std::to_string(i) + ".br"), brotli_stream(bytes));
  }
  auto tables = ubo::tools::build_asset_tables(dist);
  if (!tables) {
    std::fprintf(stderr, "%s\n", tables.error().c_str());
    std::exit(1);
  }
  write_whole(root / "store.bin", save(*tables));
  return root;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 5 && std::string_view(argv[1]) == "--run")
    return run_child(argv[2], argv[3], std::stoul(argv[4]));

  const fs::path self = fs::canonical("/proc/self/exe");
  const fs::path root = make_corpus();
  std::printf("asset store: serving a file vs a one-shot Brotli decode of it\n");
  std::printf("cores: %u; %d pairs of fresh processes per case, one process at a time\n",
              ubo::platform::usable_processors(), pairs);
  std::printf("%-14s %10s %12s %12s %8s %8s %8s  %s\n", "case", "bytes", "ours us/req", "anchor us",
              "ratio", "min", "max", "goal");
  bool met = true;
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    std::vector<double> ratios, ours_us, anchor_us;
    for (int p = 0; p < pairs; ++p) {
      std::int64_t a = 0, b = 0;
      if (p % 2 == 0) {
        a = timed_run(self, root, i, "ours");
        b = timed_run(self, root, i, "anchor");
      } else {
        b = timed_run(self, root, i, "anchor");
        a = timed_run(self, root, i, "ours");
      }
      ratios.push_back(static_cast<double>(a) / static_cast<double>(std::max<std::int64_t>(b, 1)));
      ours_us.push_back(static_cast<double>(a) / 1e3 / c.reps);
      anchor_us.push_back(static_cast<double>(b) / 1e3 / c.reps);
    }
    double r = median(ratios);
    met = met && r <= goal;
    std::printf("%-14s %10zu %12.3f %12.3f %8.3f %8.3f %8.3f  <= %.2f\n", c.name, c.size,
                median(ours_us), median(anchor_us), r,
                *std::min_element(ratios.begin(), ratios.end()),
                *std::max_element(ratios.begin(), ratios.end()), goal);
  }
  std::printf("goal %s\n", met ? "met in every case" : "NOT met in every case");
  std::error_code ec;
  fs::remove_all(root, ec);
  return 0;
}
