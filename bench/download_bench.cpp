// The resumable download engine fetching a 1 GiB blob of random bytes over loopback, side by
// side with `curl -o` on the same blob from the same server, in one run. Each download is a
// fresh process (this program started again with --engine for ours), writing to a file in
// the same folder, which is removed after each download; the pairs are interleaved and one
// pair before them is not counted. Figures are medians; the ratio is the median of the
// ratios of the pairs.
//
// Goal, ours / curl's: <= 1.10.
//
// The server is the tests' loopback server (tests/support), plain HTTP, with the blob in
// memory. Needs curl on PATH (scripts/setup installs it).
//
//   bench_download [bytes=1073741824] [runs=5]
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "support/http_server.h"
#include "updates/download.h"
#include "updates/proxy.h"

namespace fs = std::filesystem;

namespace {

// Ours, in this process: the blob into `out`; 0 when it arrived whole.
int engine_main(const std::string& url, const fs::path& out) {
  ubo::updates::set_proxy_settings("off", "");
  std::atomic<bool> cancel{false};
  const auto outcome = ubo::updates::download_resumable(url, out, {std::uint64_t{1} << 40}, cancel, {});
  if (std::holds_alternative<ubo::updates::DownloadOutcome::Done>(outcome.form)) return 0;
  std::fprintf(stderr, "engine: the download did not finish\n");
  return 1;
}

// The seconds a program ran (started, waited for), or a negative number when it failed.
double run_seconds(std::vector<std::string> argv) {
  std::vector<char*> args;
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  const auto start = std::chrono::steady_clock::now();
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::execvp(args[0], args.data());
    ::_exit(127);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? seconds : -1.0;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 4 && std::strcmp(argv[1], "--engine") == 0) return engine_main(argv[2], argv[3]);
  const std::uint64_t bytes = argc > 1 ? std::stoull(argv[1]) : (1ull << 30);
  const int runs = argc > 2 ? std::stoi(argv[2]) : 5;

  const fs::path root = fs::temp_directory_path() / ("ubo-bench-download-" + std::to_string(::getpid()));
  fs::create_directories(root);
  std::string blob(static_cast<std::size_t>(bytes), '\0');
  std::mt19937_64 rng(7);
  for (std::size_t i = 0; i + 8 <= blob.size(); i += 8) {
    const std::uint64_t v = rng();
    std::memcpy(blob.data() + i, &v, 8);
  }
  ubo::testing::TestHttpServer server;
  server.serve_file("/blob", std::move(blob));
  const std::string url = server.url("/blob");
  const fs::path out = root / "blob.partial";
  const std::string self = fs::canonical("/proc/self/exe").string();

  std::vector<double> ours, theirs, ratios;
  bool failed = false;
  for (int i = 0; i <= runs; ++i) {
    const double a = run_seconds({self, "--engine", url, out.string()});
    const bool a_whole = a >= 0 && fs::file_size(out) == bytes;
    fs::remove(out);
    const double b = run_seconds({"curl", "--silent", "--show-error", "--fail", "--noproxy", "*", "-o", out.string(), url});
    const bool b_whole = b >= 0 && fs::file_size(out) == bytes;
    fs::remove(out);
    if (!a_whole || !b_whole) {
      std::fprintf(stderr, "run %d: %s did not download the whole blob\n", i, a_whole ? "curl" : "the engine");
      failed = true;
      break;
    }
    if (i == 0) continue;  // the warm-up pair
    ours.push_back(a);
    theirs.push_back(b);
    ratios.push_back(a / b);
  }
  fs::remove_all(root);
  if (failed) return 1;
  const double ratio = median(ratios);
  std::printf("blob %llu bytes over loopback, %d runs\n", static_cast<unsigned long long>(bytes), runs);
  std::printf("engine %.3f s (%.0f MB/s), curl -o %.3f s (%.0f MB/s), ratio %.3f (goal <= 1.10) %s\n", median(ours),
              bytes / median(ours) / 1e6, median(theirs), bytes / median(theirs) / 1e6, ratio,
              ratio <= 1.10 ? "met" : "NOT met");
  return 0;
}
