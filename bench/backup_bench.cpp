// Backup and restore of a generated 300 MB tree of mixed files (small JSON stores, large
// text logs, incompressible images and saves), side by side with Info-ZIP's command-line
// tools on the same files: `zip -6 -r -q` and `unzip -q` into an empty folder.
//
// Ours does more than they do: the archive is flushed to the disk before it replaces its
// destination, and a restore unpacks every entry to a temporary file and puts them all into
// place only once every entry has been read and checked.
//
// Target: backup_create not slower than zip, backup_restore not slower than unzip; the
// figures are the ratios printed at the end (ours / theirs, best of the runs; at most 1.0).
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <limits>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "platform/framework/app.h"
#include "stores/backup.h"

namespace {

namespace fs = std::filesystem;

struct Paths {
  fs::path root;
  fs::path app_root;   // APPDATA
  fs::path data;       // the app data directory
  fs::path resources;  // UBO_RESOURCE_DIR
  fs::path stage;      // the same folders under their archive names, for zip (links)
  fs::path ours;       // our archive
  fs::path theirs;     // zip's archive
};

Paths paths;
std::map<std::string, double> best_seconds;

class Random {
 public:
  explicit Random(std::uint64_t seed) : s_(seed) {}
  std::uint64_t next() {
    std::uint64_t z = (s_ += 0x9e3779b97f4a7c15ull);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
    return z ^ (z >> 31);
  }

 private:
  std::uint64_t s_;
};

std::string random_bytes(Random& r, std::size_t n) {
  std::string out(n, '\0');
  for (std::size_t i = 0; i < n; i += 8) {
    std::uint64_t v = r.next();
    for (std::size_t j = 0; j < 8 && i + j < n; ++j) out[i + j] = static_cast<char>(v >> (8 * j));
  }
  return out;
}

// JSON-like text lines from a small vocabulary: compresses about as well as real stores.
std::string text_bytes(Random& r, std::size_t n) {
  static const char* words[] = {"persona", "memory", "chat",  "scene",  "player", "house",
                                "garden",  "friend", "quest", "season", "coffee", "rain",
                                "morning", "story",  "smile", "window", "music",  "letter"};
  std::string out;
  out.reserve(n + 128);
  while (out.size() < n) {
    const std::uint64_t v = r.next();
    out += "{\"id\":" + std::to_string(v % 100000) + ",\"text\":\"" + words[v % 18] + " " +
           words[(v >> 8) % 18] + " " + words[(v >> 16) % 18] + "\",\"score\":0." +
           std::to_string((v >> 24) % 1000) + "}\n";
  }
  out.resize(n);
  return out;
}

void put(const fs::path& path, const std::string& content) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << content;
}

std::uint64_t generate() {
  Random r(20250301);
  std::uint64_t total = 0;
  auto add = [&](const fs::path& path, std::string content) {
    total += content.size();
    put(path, content);
  };
  for (const char* name : {"personas.json", "profiles.json", "api.json", "creative_sessions.json"})
    add(paths.data / name, text_bytes(r, 20000));
  for (int i = 0; i < 200; ++i)
    add(paths.data / "creative_images" / ("s_" + std::to_string(i) + ".jpg"),
        random_bytes(r, 150 * 1024));
  for (int i = 0; i < 2000; ++i)
    add(paths.resources / "data-core" / ("d" + std::to_string(i % 40)) /
            ("m" + std::to_string(i) + ".json"),
        text_bytes(r, 2048 + r.next() % (30 * 1024)));
  for (int i = 0; i < 20; ++i)
    add(paths.resources / "data-core/logs" / ("log" + std::to_string(i) + ".txt"),
        text_bytes(r, 4 << 20));
  for (int i = 0; i < 40; ++i)
    add(paths.resources / "data-sims4/saves" / ("save" + std::to_string(i) + ".bin"),
        random_bytes(r, 2 << 20));
  for (int i = 0; i < 12; ++i)
    add(paths.resources / "data-minecraft/world" / ("region" + std::to_string(i) + ".mca"),
        random_bytes(r, 3 << 20) + text_bytes(r, 3 << 20));
  return total;
}

void stage_links() {
  fs::create_directories(paths.stage / "games");
  fs::create_directory_symlink(paths.data, paths.stage / "launcher");
  fs::create_directory_symlink(paths.resources / "data-core", paths.stage / "core");
  fs::create_directory_symlink(paths.resources / "data-sims4", paths.stage / "games/sims4");
  fs::create_directory_symlink(paths.resources / "data-minecraft", paths.stage / "games/minecraft");
}

void shell(const std::string& command, benchmark::State& state) {
  if (std::system(command.c_str()) != 0) state.SkipWithError(("failed: " + command).c_str());
}

void note(benchmark::State& state, const std::string& name, double seconds) {
  auto& best = best_seconds.emplace(name, std::numeric_limits<double>::max()).first->second;
  best = std::min(best, seconds);
  state.SetIterationTime(seconds);
}

template <class F>
double timed(F&& f) {
  const auto start = std::chrono::steady_clock::now();
  f();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

void BM_BackupCreate(benchmark::State& state) {
  ubo::platform::App app("com.ubo.launcher");
  ::setenv("UBO_RESOURCE_DIR", paths.resources.c_str(), 1);
  for (auto _ : state) {
    fs::remove(paths.ours);
    const double s = timed([&] {
      auto written = ubo::stores::write_backup_archive(app, paths.ours.string());
      if (!written) state.SkipWithError(written.error().c_str());
    });
    note(state, "create", s);
  }
  state.counters["MB"] = static_cast<double>(fs::file_size(paths.ours)) / 1e6;
}
BENCHMARK(BM_BackupCreate)->Iterations(3)->UseManualTime()->Unit(benchmark::kMillisecond);

void BM_ZipCli(benchmark::State& state) {
  for (auto _ : state) {
    fs::remove(paths.theirs);
    const double s = timed([&] {
      shell("cd '" + paths.stage.string() + "' && zip -6 -r -q '" + paths.theirs.string() +
                "' launcher core games",
            state);
    });
    note(state, "zip", s);
  }
  state.counters["MB"] = static_cast<double>(fs::file_size(paths.theirs)) / 1e6;
}
BENCHMARK(BM_ZipCli)->Iterations(3)->UseManualTime()->Unit(benchmark::kMillisecond);

void BM_BackupRestore(benchmark::State& state) {
  const fs::path target_app = paths.root / "restore-app";
  const fs::path target_res = paths.root / "restore-res";
  ::setenv("APPDATA", target_app.c_str(), 1);
  ::setenv("UBO_RESOURCE_DIR", target_res.c_str(), 1);
  ubo::platform::App app("com.ubo.launcher");
  for (auto _ : state) {
    fs::remove_all(target_app);
    fs::remove_all(target_res);
    fs::create_directories(target_res);
    ::sync();
    const double s = timed([&] {
      auto restored = ubo::stores::restore_backup_archive(app, paths.ours.string());
      if (!restored) state.SkipWithError(restored.error().c_str());
    });
    note(state, "restore", s);
  }
  ::setenv("APPDATA", paths.app_root.c_str(), 1);
  ::setenv("UBO_RESOURCE_DIR", paths.resources.c_str(), 1);
}
BENCHMARK(BM_BackupRestore)->Iterations(3)->UseManualTime()->Unit(benchmark::kMillisecond);

void BM_UnzipCli(benchmark::State& state) {
  const fs::path target = paths.root / "unzip-out";
  for (auto _ : state) {
    fs::remove_all(target);
    fs::create_directories(target);
    ::sync();
    const double s = timed([&] {
      shell("unzip -q '" + paths.theirs.string() + "' -d '" + target.string() + "'", state);
    });
    note(state, "unzip", s);
  }
}
BENCHMARK(BM_UnzipCli)->Iterations(3)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  paths.root = fs::temp_directory_path() / ("ubo-bench-backup-" + std::to_string(::getpid()));
  paths.app_root = paths.root / "appdata";
  paths.data = paths.app_root / "com.ubo.launcher";
  paths.resources = paths.root / "res";
  paths.stage = paths.root / "stage";
  paths.ours = paths.root / "ours.zip";
  paths.theirs = paths.root / "theirs.zip";
  ::setenv("APPDATA", paths.app_root.c_str(), 1);
  fs::remove_all(paths.root);
  const std::uint64_t bytes = generate();
  stage_links();
  std::printf("generated %.1f MB in %s\n", static_cast<double>(bytes) / 1e6, paths.root.c_str());

  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();

  auto ratio = [](const char* ours, const char* theirs) {
    auto a = best_seconds.find(ours), b = best_seconds.find(theirs);
    if (a == best_seconds.end() || b == best_seconds.end()) return;
    std::printf("%-8s %8.3f s   %-6s %8.3f s   ratio %.2f (target <= 1.00)\n", ours, a->second,
                theirs, b->second, a->second / b->second);
  };
  ratio("create", "zip");
  ratio("restore", "unzip");
  fs::remove_all(paths.root);
  return 0;
}
