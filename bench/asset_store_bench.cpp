// The embedded asset store over a generated front end of 400 files and 50 MB (scripts and
// style text, incompressible images, one 12 MB sound and one 6 MB model): the generator's
// run time on it, and per request the lookup, the decode and the page service's answer.
//
// Targets (RelWithDebInfo, one development machine): the generator builds the whole front
// end in under 10 s; a lookup stays under 1 us; a typical script (44 KB) is decoded and
// served in under 1 ms; the largest file decodes at 500 MB/s or more.
//
// Measured (RelWithDebInfo, 8 cores, a shared and busy machine): generator 1.06 s at
// quality 8 on all cores (39.2 MB of streams); lookup 37 ns (33 ns for a path the store does
// not hold); a 44 KB script decoded in 57 us (740 MB/s) and served in 59 us; a 150 KB image
// in 6 us; the 12 MB sound in 1.05 ms; an unknown path falling back to the 150 KB main
// page in 193 us.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "asset_gen.h"
#include "platform/framework/page_service.h"

namespace {

namespace fs = std::filesystem;

struct Corpus {
  fs::path root;
  fs::path dist;
  std::vector<std::string> paths;
  std::size_t bytes = 0;
  ubo::tools::GeneratedStore tables;
  ubo::tools::AssetStoreView view;

  Corpus() {
    std::string tmpl = (fs::temp_directory_path() / "ubo-asset-bench-XXXXXX").string();
    if (!::mkdtemp(tmpl.data())) std::abort();
    root = tmpl;
    dist = root / "dist";
    std::mt19937_64 rng(20240501);
    auto random_bytes = [&](std::size_t n) {
      std::string s(n, '\0');
      for (auto& c : s) c = static_cast<char>(rng());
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
      return s;
    };
    auto add = [&](const std::string& path, const std::string& bytes_) {
      fs::create_directories((dist / path.substr(1)).parent_path());
      std::ofstream(dist / path.substr(1), std::ios::binary) << bytes_;
      paths.push_back(path);
      bytes += bytes_.size();
    };
    add("/index.html", "<!doctype html><title>UBO</title>" + script(150'000));
    add("/sfx/sound.mp3", random_bytes(12'000'000));
    add("/vad/model.onnx", random_bytes(3'000'000) + script(3'000'000));
    for (int i = 0; i < 138; ++i)
      add("/images/card-" + std::to_string(i) + ".jpg", random_bytes(150'000));
    for (int i = 0; paths.size() < 400; ++i)
      add("/assets/module-" + std::to_string(i) + (i % 5 ? ".js" : ".css"), script(44'000));
    auto t = ubo::tools::build_asset_tables(dist);
    if (!t) std::abort();
    tables = std::move(*t);
    view = ubo::tools::view_of(tables);
  }
  ~Corpus() {
    std::error_code ec;
    fs::remove_all(root, ec);
  }
};

Corpus& corpus() {
  static Corpus c;
  return c;
}

void BM_GeneratorRun(benchmark::State& state) {
  Corpus& c = corpus();
  for (auto _ : state) {
    auto tables = ubo::tools::build_asset_tables(c.dist);
    if (!tables) state.SkipWithError(tables.error().c_str());
    auto st =
        ubo::tools::write_asset_sources(*tables, c.root / "assets.cpp", c.root / "assets.bin");
    if (!st) state.SkipWithError(st.error().c_str());
    fs::remove(c.root / "assets.cpp");
    fs::remove(c.root / "assets.bin");
  }
  state.counters["files"] = static_cast<double>(c.paths.size());
  state.counters["MB"] = static_cast<double>(c.bytes) / 1e6;
  std::size_t streams = 0;
  for (const auto& e : c.tables.entries) streams += e.data.size();
  state.counters["stream_MB"] = static_cast<double>(streams) / 1e6;
}
BENCHMARK(BM_GeneratorRun)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

void BM_Lookup(benchmark::State& state) {
  Corpus& c = corpus();
  std::size_t i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(c.view.store.find(c.paths[i]));
    if (++i == c.paths.size()) i = 0;
  }
}
BENCHMARK(BM_Lookup);

void BM_LookupMiss(benchmark::State& state) {
  Corpus& c = corpus();
  for (auto _ : state) benchmark::DoNotOptimize(c.view.store.find("/assets/not-there-DqV9riPT.js"));
}
BENCHMARK(BM_LookupMiss);

void decode(benchmark::State& state, const std::string& path) {
  Corpus& c = corpus();
  std::size_t size = 0;
  for (auto _ : state) {
    auto bytes = c.view.store.get(path);
    if (!bytes) state.SkipWithError("missing");
    size = bytes ? bytes->size() : 0;
    benchmark::DoNotOptimize(bytes);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * size));
}
void BM_DecodeScript(benchmark::State& state) { decode(state, "/assets/module-1.js"); }
void BM_DecodeImage(benchmark::State& state) { decode(state, "/images/card-7.jpg"); }
void BM_DecodeLargest(benchmark::State& state) { decode(state, "/sfx/sound.mp3"); }
BENCHMARK(BM_DecodeScript)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_DecodeImage)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_DecodeLargest)->Unit(benchmark::kMillisecond);

// A whole request of a window: candidates, lookup, decode and content type.
void BM_ServeScript(benchmark::State& state) {
  Corpus& c = corpus();
  ubo::platform::PageService service([&](std::string_view key) { return c.view.store.get(key); });
  for (auto _ : state) benchmark::DoNotOptimize(service.serve("/assets/module-1.js"));
}
void BM_ServeFallback(benchmark::State& state) {
  Corpus& c = corpus();
  ubo::platform::PageService service([&](std::string_view key) { return c.view.store.get(key); });
  for (auto _ : state) benchmark::DoNotOptimize(service.serve("/settings/profile"));
}
BENCHMARK(BM_ServeScript)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ServeFallback)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
