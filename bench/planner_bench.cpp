// The planner hashing a whole channel whose receipt no longer vouches for its files (every
// modification time changed), against sha256sum over the same files in the same run, the
// page cache warm for both. The figure is the ratio of the two times on this machine's cores.
// Goal: at most 1/N of sha256sum's time plus 10% on N cores (e.g. <= 0.6x on 2 cores, <= 0.2x
// on 8), by hashing files in parallel.
//
//   bench_planner [files=5000] [total_bytes=2147483648]
#include <sys/stat.h>
#include <unistd.h>
#include <utime.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>

#include "base/digest.h"
#include "platform/process/affinity.h"
#include "updates/content_manifest.h"
#include "updates/receipts.h"
#include "updates/sync_plan.h"

namespace fs = std::filesystem;
using namespace ubo;

int main(int argc, char** argv) {
  const std::size_t files = argc > 1 ? std::stoull(argv[1]) : 5000;
  const std::uint64_t total = argc > 2 ? std::stoull(argv[2]) : (2ull << 30);
  const fs::path root =
      fs::temp_directory_path() / ("ubo-bench-planner-" + std::to_string(::getpid()));
  const fs::path res = root / "res";
  fs::create_directories(res / "mods");

  // The channel: files of equal size with random content, a manifest naming their digests and
  // a receipt whose times are all a second off, so that every file is hashed.
  updates::ContentManifest manifest;
  manifest.version = "bench";
  updates::ContentReceipt receipt;
  receipt.version = "old";
  std::mt19937_64 rng(42);
  const std::size_t size = static_cast<std::size_t>(total / files);
  std::string content(size, '\0');
  std::string list;
  for (std::size_t i = 0; i < files; ++i) {
    for (std::size_t k = 0; k + 8 <= size; k += 8) {
      const std::uint64_t v = rng();
      std::memcpy(content.data() + k, &v, 8);
    }
    const std::string path = "mods/f" + std::to_string(i) + ".bin";
    std::ofstream(res / path, std::ios::binary) << content;
    const std::string digest = base::sha256_hex(content);
    manifest.files.push_back({path, digest, size, std::nullopt});
    receipt.files[path] = {digest, size, updates::file_mtime_seconds(res / path) + 1};
    list += (res / path).string() + '\n';
  }
  std::ofstream(root / "list.txt") << list;

  auto seconds_of = [](auto&& run) {
    const auto start = std::chrono::steady_clock::now();
    run();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  };
  const std::string sha256sum =
      "xargs -a " + (root / "list.txt").string() + " sha256sum >/dev/null";
  // Warm the cache, then time each once.
  if (std::system(sha256sum.c_str()) != 0) std::fprintf(stderr, "sha256sum failed\n");
  const double tool = seconds_of([&] { (void)std::system(sha256sum.c_str()); });
  updates::SyncPlan plan;
  const double planner = seconds_of(
      [&] { plan = updates::plan_sync(manifest, res, receipt, updates::SyncChannel::content()); });
  const unsigned cores = ubo::platform::usable_processors();
  const double goal = 1.0 / cores + 0.1;
  std::printf("files %zu, bytes %llu, cores %u\n", files,
              static_cast<unsigned long long>(size * files), cores);
  std::printf("sha256sum %.3f s, planner %.3f s, ratio %.3f (goal <= %.3f) %s\n", tool, planner,
              planner / tool, goal, planner / tool <= goal ? "met" : "NOT met");
  std::printf("downloads %zu, receipt stale %s\n", plan.downloads.size(),
              plan.receipt_stale ? "yes" : "no");
  fs::remove_all(root);
  return plan.downloads.empty() && plan.receipt_stale ? 0 : 1;
}
