// Backup and restore of a generated 300 MB tree of mixed files (small JSON stores, large
// text logs, incompressible images and saves), as a user meets them: every run is a fresh
// launcher process with its page bridge on pipes that takes one `backup_create` or
// `backup_restore` call and exits. Side by side, on the same files and interleaved run by
// run, Info-ZIP's command-line tools: `zip -6 -r -q` and `unzip -o -q` over files that are
// there already. Figures are medians; the ratio is the median of the ratios of the pairs.
//
// Ours does more than they do: the archive is flushed to the disk before it replaces its
// destination, and a restore first writes a safety archive of everything it replaces, then
// unpacks every entry to a temporary file and puts them all into place only once every
// entry has been read and checked.
//
// Goals, ours / theirs:
//   backup_create    <= 0.35 with one compressing thread per core (the shipped launcher)
//                    <= 1.00 with one compressing thread (--one-worker: the test build of the
//                            launcher, started with --archive-workers=1)
//   backup_restore   <= 1.50 (the safety archive included)
//   restore to empty <= 0.50 on 8 cores: the same archive into folders that hold nothing yet,
//                            beside `unzip -o` into an empty folder
// and at most 8 system calls per restored file, counted by `strace -f -c` over a restore into
// empty folders less those of a restore of an archive that holds only the manifest (the
// launcher's start, the safety archive and the check of the archive), beside unzip's count.
//
// Options: --one-worker, --runs N (counted pairs, 5 unless given; one pair before them is
// not counted). Needs Debian's zip and unzip on PATH (scripts/setup installs them), and
// strace for the count (left out, with a line saying so, when it is not there).
#include <fcntl.h>
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/json.h"
#include "cores.h"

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
  fs::path unzipped;   // where unzip restores over what it restored before
  fs::path bare;       // an archive of empty folders: only the manifest
  // Restores into folders that hold nothing yet: ours into these two, unzip into the third.
  fs::path empty_app_root;
  fs::path empty_resources;
  fs::path empty_unzipped;
};

// The folders a launcher runs on.
struct Folders {
  fs::path app_root;
  fs::path resources;
};

Paths paths;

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

struct Generated {
  std::uint64_t bytes = 0;
  int files = 0;
};

Generated generate() {
  Random r(20250301);
  Generated total;
  auto add = [&](const fs::path& path, std::string content) {
    total.bytes += content.size();
    ++total.files;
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

// The folders under the names the archive gives them, so that zip archives the same files
// under the same names (it follows links).
void stage_links() {
  fs::create_directories(paths.stage / "launcher");
  for (const char* name : {"personas.json", "profiles.json", "api.json", "creative_sessions.json"})
    fs::create_symlink(paths.data / name, paths.stage / "launcher" / name);
  fs::create_directory_symlink(paths.data / "creative_images",
                               paths.stage / "launcher/creative_images");
  fs::create_directory_symlink(paths.resources / "data-core", paths.stage / "core");
  fs::create_directories(paths.stage / "games");
  fs::create_directory_symlink(paths.resources / "data-sims4", paths.stage / "games/sims4");
  fs::create_directory_symlink(paths.resources / "data-minecraft", paths.stage / "games/minecraft");
}

double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "backup_bench: %s\n", what.c_str());
  std::exit(1);
}

// Runs a tool to its end in `cwd` with its output thrown away; answers the seconds from
// start to exit.
double run_tool(const std::vector<std::string>& args, const fs::path& cwd) {
  const auto start = std::chrono::steady_clock::now();
  const pid_t pid = ::fork();
  if (pid < 0) die("fork failed");
  if (pid == 0) {
    const int null = ::open("/dev/null", O_RDWR);
    ::dup2(null, 0);
    ::dup2(null, 1);
    if (::chdir(cwd.c_str()) != 0) ::_exit(126);
    std::vector<char*> argv;
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    ::execvp(argv[0], argv.data());
    ::_exit(127);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  const double seconds = seconds_since(start);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) die("failed: " + args[0]);
  return seconds;
}

// A fresh launcher on `folders` with its page bridge on pipes: one call, its reply, then the
// end of its input, which it answers by exiting; started through `wrapper` (a tool and its
// arguments before the launcher's path) when one is given. Answers the seconds from start to
// exit.
double run_launcher(const std::string& binary, const std::vector<std::string>& extra_args,
                    const std::string& command, const std::string& args_json,
                    const Folders& folders, const std::vector<std::string>& wrapper = {}) {
  int in[2], out[2];
  if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) die("pipe failed");
  const auto start = std::chrono::steady_clock::now();
  const pid_t pid = ::fork();
  if (pid < 0) die("fork failed");
  if (pid == 0) {
    ::dup2(in[0], 0);
    ::dup2(out[1], 1);
    const int null = ::open("/dev/null", O_WRONLY);
    ::dup2(null, 2);
    ::setenv("APPDATA", folders.app_root.c_str(), 1);
    ::setenv("UBO_RESOURCE_DIR", folders.resources.c_str(), 1);
    std::vector<std::string> args = wrapper;
    args.push_back(binary);
    args.insert(args.end(), extra_args.begin(), extra_args.end());
    args.push_back("--pages");
    args.push_back("stdio");
    std::vector<char*> argv;
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    ::execvp(argv[0], argv.data());
    ::_exit(127);
  }
  ::close(in[0]);
  ::close(out[1]);
  const std::string call = "{\"id\":1,\"cmd\":\"" + command + "\",\"args\":" + args_json + "}\n";
  if (::write(in[1], call.data(), call.size()) != static_cast<ssize_t>(call.size()))
    die("cannot write to the launcher");
  // Lines until the reply; events on the way are passed over.
  std::string buffer;
  std::optional<ubo::json::Value> reply;
  while (!reply) {
    std::size_t nl;
    while (!reply && (nl = buffer.find('\n')) != std::string::npos) {
      auto line = ubo::json::parse(buffer.substr(0, nl));
      buffer.erase(0, nl + 1);
      if (!line) continue;
      const ubo::json::Value* id = line->find("id");
      if (id && id->is_integer() && *id == ubo::json::Value(std::int64_t{1})) reply = *line;
    }
    if (reply) break;
    char chunk[4096];
    const ssize_t n = ::read(out[0], chunk, sizeof chunk);
    if (n <= 0) die(command + ": the launcher ended without a reply");
    buffer.append(chunk, static_cast<std::size_t>(n));
  }
  ::close(in[1]);
  char chunk[4096];
  while (::read(out[0], chunk, sizeof chunk) > 0) {
  }
  ::close(out[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  const double seconds = seconds_since(start);
  const ubo::json::Value* ok = reply->find("ok");
  if (!ok || *ok != ubo::json::Value(true))
    die(command + " failed: " + ubo::json::to_compact(*reply));
  return seconds;
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  const std::size_t n = values.size();
  return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

struct Pairs {
  std::vector<double> ours, theirs, ratios;
  void add(double a, double b) {
    ours.push_back(a);
    theirs.push_back(b);
    ratios.push_back(a / b);
  }
};

// Ours and theirs in turn, each after the disk has been given what was written before: one
// pair that is not counted, then `runs` pairs.
Pairs interleaved(const char* what, const char* anchor, int runs,
                  const std::function<void()>& prepare, const std::function<double()>& ours,
                  const std::function<double()>& theirs) {
  Pairs pairs;
  for (int run = 0; run <= runs; ++run) {
    prepare();
    ::sync();
    const double a = ours();
    ::sync();
    const double b = theirs();
    if (run > 0) pairs.add(a, b);
    std::printf("  %s run %d: ours %.3f s, %s %.3f s%s\n", what, run, a, anchor, b,
                run ? "" : " (not counted)");
    std::fflush(stdout);
  }
  return pairs;
}

void print(const char* what, const char* binary, const char* anchor, const Pairs& p,
           const char* goal) {
  std::printf("%-15s %-12s %7.3f s   %-10s %7.3f s   ratio %.2f (min %.2f, max %.2f)   goal %s\n",
              what, binary, median(p.ours), anchor, median(p.theirs), median(p.ratios),
              *std::min_element(p.ratios.begin(), p.ratios.end()),
              *std::max_element(p.ratios.begin(), p.ratios.end()), goal);
}

using ubo::bench::cores_available;

void clear_backups() {
  std::error_code ec;
  fs::remove_all(paths.data / "backups", ec);
}

// Empties the folders that the restores into empty folders write.
void clear_empty_targets() {
  for (const fs::path& folder :
       {paths.empty_app_root, paths.empty_resources, paths.empty_unzipped}) {
    fs::remove_all(folder);
    fs::create_directories(folder);
  }
}

// The calls that `strace -c` counted, from the "total" line of its summary.
long strace_total(const fs::path& summary) {
  std::ifstream in(summary);
  std::string line;
  while (std::getline(in, line)) {
    if (line.find("total") == std::string::npos) continue;
    // "100.00    0.123456           1     12345       678 total": % time, seconds,
    // usecs/call, calls, errors (left out when there are none).
    std::istringstream fields(line);
    std::vector<std::string> words;
    for (std::string w; fields >> w;) words.push_back(w);
    if (words.size() >= 5 && words.back() == "total") return std::stol(words[3]);
  }
  die("no total in the strace summary " + summary.string());
}

bool have_strace() { return std::system("strace -V >/dev/null 2>&1") == 0; }

}  // namespace

int main(int argc, char** argv) {
  bool one_worker = false;
  int runs = 5;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--one-worker") == 0)
      one_worker = true;
    else if (std::strcmp(argv[i], "--runs") == 0 && i + 1 < argc)
      runs = std::max(1, std::atoi(argv[++i]));
    else
      die(std::string("unknown option ") + argv[i] + " (--one-worker, --runs N)");
  }
#ifdef UBO_TESTBED_BINARY
  const std::string testbed = UBO_TESTBED_BINARY;
#else
  const std::string testbed;
  if (one_worker) die("--one-worker needs the test build of the launcher (UBO_BUILD_TESTS)");
#endif
  const std::string binary = one_worker ? testbed : std::string(UBO_BINARY);
  const char* binary_name = one_worker ? "ubo_testbed" : "ubo";
  const std::vector<std::string> extra_args =
      one_worker ? std::vector<std::string>{"--archive-workers=1"} : std::vector<std::string>{};

  paths.root = fs::temp_directory_path() / ("ubo-bench-backup-" + std::to_string(::getpid()));
  paths.app_root = paths.root / "appdata";
  paths.data = paths.app_root / "com.ubo.launcher";
  paths.resources = paths.root / "res";
  paths.stage = paths.root / "stage";
  paths.ours = paths.root / "ours.zip";
  paths.theirs = paths.root / "theirs.zip";
  paths.unzipped = paths.root / "unzipped";
  paths.bare = paths.root / "bare.zip";
  paths.empty_app_root = paths.root / "empty-appdata";
  paths.empty_resources = paths.root / "empty-res";
  paths.empty_unzipped = paths.root / "empty-unzipped";
  fs::remove_all(paths.root);
  const Generated generated = generate();
  stage_links();
  std::printf("generated %.1f MB, %d files, in %s; %d cores; ours: %s%s\n",
              static_cast<double>(generated.bytes) / 1e6, generated.files, paths.root.c_str(),
              cores_available(), binary_name,
              one_worker ? " --archive-workers=1" : " (one compressing thread per core)");
  std::fflush(stdout);

  const auto path_args = [](const char* key, const fs::path& path) {
    return std::string("{\"") + key +
           "\":" + ubo::json::to_compact(ubo::json::Value(path.string())) + "}";
  };
  const std::string dest_args = path_args("dest", paths.ours);
  const std::string src_args = path_args("src", paths.ours);
  const Folders full{paths.app_root, paths.resources};
  const Folders empty{paths.empty_app_root, paths.empty_resources};
  const std::vector<std::string> zip = {"zip",      "-6",   "-r",   "-q", paths.theirs.string(),
                                        "launcher", "core", "games"};
  const std::vector<std::string> unzip = {
      "unzip", "-o", "-q", paths.theirs.string(), "-d", paths.unzipped.string()};
  const std::vector<std::string> unzip_empty = {
      "unzip", "-o", "-q", paths.theirs.string(), "-d", paths.empty_unzipped.string()};

  const Pairs create = interleaved(
      "create ", "zip", runs,
      [] {
        fs::remove(paths.ours);
        fs::remove(paths.theirs);
      },
      [&] { return run_launcher(binary, extra_args, "backup_create", dest_args, full); },
      [&] { return run_tool(zip, paths.stage); });
  fs::create_directories(paths.unzipped);
  run_tool(unzip, paths.root);  // so that every counted run overwrites files that are there
  const Pairs restore = interleaved(
      "restore", "unzip", runs, [] { clear_backups(); },
      [&] { return run_launcher(binary, extra_args, "backup_restore", src_args, full); },
      [&] { return run_tool(unzip, paths.root); });
  const Pairs restore_empty = interleaved(
      "restore to empty", "unzip", runs, [] { clear_empty_targets(); },
      [&] { return run_launcher(binary, extra_args, "backup_restore", src_args, empty); },
      [&] { return run_tool(unzip_empty, paths.root); });

  // System calls per restored file: those of a whole restore into empty folders less those of
  // a restore of the bare archive, made by a backup of empty folders.
  std::optional<double> ours_calls, theirs_calls;
  if (have_strace()) {
    clear_empty_targets();
    run_launcher(binary, extra_args, "backup_create", path_args("dest", paths.bare), empty);
    const fs::path summary = paths.root / "strace.txt";
    const std::vector<std::string> strace = {"strace", "-f", "-c", "-o", summary.string()};
    const auto counted = [&](const fs::path& archive) {
      clear_empty_targets();
      run_launcher(binary, extra_args, "backup_restore", path_args("src", archive), empty, strace);
      return strace_total(summary);
    };
    const long bare = counted(paths.bare);
    const long whole = counted(paths.ours);
    ours_calls = static_cast<double>(whole - bare) / generated.files;
    clear_empty_targets();
    std::vector<std::string> traced_unzip = strace;
    traced_unzip.insert(traced_unzip.end(), unzip_empty.begin(), unzip_empty.end());
    run_tool(traced_unzip, paths.root);
    theirs_calls = static_cast<double>(strace_total(summary)) / generated.files;
  } else {
    std::printf("strace is not on PATH: the system calls are not counted\n");
  }

  std::printf("medians of %d pairs on %d cores:\n", runs, cores_available());
  print("backup_create", binary_name, "zip -6 -r", create, one_worker ? "<= 1.00" : "<= 0.35");
  print("backup_restore", binary_name, "unzip -o", restore,
        one_worker ? "none with one worker" : "<= 1.50");
  print("restore to empty", binary_name, "unzip -o", restore_empty,
        one_worker ? "none with one worker" : "<= 0.50 on 8 cores");
  if (ours_calls)
    std::printf(
        "system calls per restored file into empty folders: %s %.2f, unzip -o %.2f   "
        "ratio %.2f on %d cores   goal <= 8 %s\n",
        binary_name, *ours_calls, *theirs_calls, *ours_calls / *theirs_calls, cores_available(),
        *ours_calls <= 8 ? "met" : "NOT met");
  fs::remove_all(paths.root);
  return 0;
}
