// The channel staging of a 1 GiB blob of random bytes over loopback HTTPS (the signed
// manifest and its signature fetched, the plan made, the blob downloaded, its digest checked
// and the blob moved to its staged name), side by side with `curl -o` of the same blob from
// the same TLS server, in one run. Each download is a fresh process (this program started
// again with --stage for ours), writing into the same folder, whose download is removed
// after each run; the pairs are interleaved and one pair before them is not counted. Figures
// are medians; the ratio is the median of the ratios of the pairs.
//
// Goal, ours / curl's: <= 1.10.
//
// The server is the tests' loopback server (tests/support) speaking TLS with a certificate of
// a CA made here, which both clients are told to trust; the blob is held in memory. Needs curl
// on PATH (scripts/setup installs it).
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
#include <thread>
#include <vector>

#include "base/digest.h"
#include "base/json_record.h"
#include "cores.h"
#include "support/http_server.h"
#include "support/minisign_signer.h"
#include "support/tls_identity.h"
#include "updates/content_manifest.h"
#include "updates/content_updater.h"
#include "updates/proxy.h"

namespace fs = std::filesystem;

namespace {

// Ours, in this process: the content channel of `origin` staged under `temp`; 0 when the
// blob was staged.
int stage_main(const std::string& origin, const fs::path& ca, const std::string& pubkey,
               const fs::path& temp, const fs::path& resources) {
  ubo::updates::set_proxy_settings("off", "");
  ubo::updates::ContentSeams seams;
  seams.origin = origin;
  seams.pubkey = pubkey;
  seams.download.net.extra_ca_file = ca;
  seams.temp_dir = temp;
  seams.build_time = std::optional<std::string>();
  seams.launcher_version = "1.0.0";
  seams.console = [](std::string_view) {};
  std::atomic<bool> cancel{false};
  const auto staged = ubo::updates::stage_channel(
      {}, resources, ubo::updates::SyncChannel::content(), cancel, seams);
  if (staged.ok() && *staged) return 0;
  std::fprintf(stderr, "staging: %s\n", staged.ok() ? "paused" : staged.error().c_str());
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
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? seconds : -1.0;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

std::uint64_t size_or_zero(const fs::path& path) {
  std::error_code ec;
  const auto size = fs::file_size(path, ec);
  return ec ? 0 : size;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 7 && std::strcmp(argv[1], "--stage") == 0)
    return stage_main(argv[2], argv[3], argv[4], argv[5], argv[6]);
  const std::uint64_t bytes = argc > 1 ? std::stoull(argv[1]) : (1ull << 30);
  const int runs = argc > 2 ? std::stoi(argv[2]) : 5;

  const fs::path root =
      fs::temp_directory_path() / ("ubo-bench-download-" + std::to_string(::getpid()));
  const fs::path temp = root / "tmp";
  const fs::path resources = root / "res";
  fs::create_directories(temp);
  fs::create_directories(resources);
  std::string blob(static_cast<std::size_t>(bytes), '\0');
  std::mt19937_64 rng(7);
  for (std::size_t i = 0; i + 8 <= blob.size(); i += 8) {
    const std::uint64_t v = rng();
    std::memcpy(blob.data() + i, &v, 8);
  }
  const std::string digest = ubo::base::sha256_hex(blob);

  const auto identity = ubo::testing::make_tls_identity();
  const fs::path ca = ubo::testing::write_pem(root / "ca.pem", identity.ca_pem);
  ubo::testing::TestHttpServer server(ubo::testing::TestHttpServer::Options{&identity});
  ubo::testing::MinisignSigner signer;
  ubo::updates::ContentManifest manifest;
  manifest.schema = 1;
  manifest.version = "2026.12.2";
  manifest.pub_date = "2026-12-02T00:00:00Z";
  manifest.min_launcher_version = "1.0.0";
  manifest.blob_base = server.url("/blobs/");
  manifest.files.push_back({"big.bin", digest, bytes, std::nullopt});
  const std::string text = ubo::json::encode_compact(manifest);
  server.serve_file("/content/manifest.json", text);
  server.serve_file("/content/manifest.json.sig", signer.signature_base64(text, false));
  const std::string url = server.url("/blobs/" + digest);
  server.serve_file("/blobs/" + digest, std::move(blob));

  const fs::path staged = temp / "ubo-update" / "content" / digest;
  const fs::path curl_out = temp / "curl.out";
  const std::string self = fs::canonical("/proc/self/exe").string();

  std::vector<double> ours, theirs, ratios;
  bool failed = false;
  for (int i = 0; i <= runs; ++i) {
    const double a = run_seconds({self, "--stage", server.url("/"), ca.string(),
                                  signer.public_key_base64(), temp.string(), resources.string()});
    const bool a_whole = a >= 0 && size_or_zero(staged) == bytes;
    fs::remove_all(temp / "ubo-update");
    const double b = run_seconds({"curl", "--silent", "--show-error", "--fail", "--noproxy", "*",
                                  "--cacert", ca.string(), "-o", curl_out.string(), url});
    const bool b_whole = b >= 0 && size_or_zero(curl_out) == bytes;
    fs::remove(curl_out);
    if (!a_whole || !b_whole) {
      std::fprintf(stderr, "run %d: %s did not download the whole blob\n", i,
                   a_whole ? "curl" : "the staging");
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
  std::printf(
      "channel staging of a %llu-byte blob over loopback HTTPS, digest included; %d runs, %d "
      "cores\n",
      static_cast<unsigned long long>(bytes), runs, ubo::bench::cores_available());
  std::printf(
      "staging %.3f s (%.0f MB/s), curl -o %.3f s (%.0f MB/s), ratio %.3f (goal <= 1.10) %s\n",
      median(ours), bytes / median(ours) / 1e6, median(theirs), bytes / median(theirs) / 1e6, ratio,
      ratio <= 1.10 ? "met" : "NOT met");
  return 0;
}
