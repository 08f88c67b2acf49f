// An apply of many small files over an installed version, against `cp -a` of the same tree
// followed by one `sync`, each side in fresh processes started one after the other, and each
// after a sync of what its set-up wrote. Also timed: the settle, in a fresh process, of an apply
// killed after its last install (a rollback) and of one killed after its commit (a finish).
// Goals, on 2 cores (the bench keeps itself and its children to the first two it may use):
//   - the apply of 20,000 files of 4 KiB at most 2x the copy of the same 20,000 files;
//   - the apply's time per file at 1,000, 10,000 and 100,000 files within 1.5x of each other
//     (timed inside the child around the apply, so that the start of a process is not spread
//     over the files);
//   - the rollback and the finish each at most 2x the copy.
// For reference, beside the goals: the removal of the copy's files, and the apply's renames and
// removals alone, which tell what this file system asks of any apply with a backup per file.
// The files lie in folders of 100, below a temporary folder on the file system of TMPDIR.
//
//   bench_apply [runs=3] [files=20000] [largest=100000]
// (files: those of the comparison; largest: the last of the three sizes, each a tenth of the
// next.)
#include <fcntl.h>
#include <sched.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "base/digest.h"
#include "base/parallel.h"
#include "cores.h"
#include "updates/apply.h"
#include "updates/apply_journal.h"
#include "updates/content_manifest.h"

namespace fs = std::filesystem;
using namespace ubo;

namespace {

constexpr std::size_t file_size = 4096;
constexpr std::size_t files_per_folder = 100;
constexpr int killed = 86;

using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

std::string path_of(std::size_t i) {
  char name[64];
  std::snprintf(name, sizeof name, "d%04zu/f%06zu.dat", i / files_per_folder, i);
  return name;
}

std::string bytes_of(std::mt19937_64& rng) {
  std::string bytes(file_size, '\0');
  for (std::size_t k = 0; k + 8 <= file_size; k += 8) {
    const std::uint64_t v = rng();
    std::memcpy(bytes.data() + k, &v, 8);
  }
  return bytes;
}

void put(const fs::path& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary) << bytes;
}

// The installed version in root/res, the new one's blobs in root/staging and the same new
// files as a tree in root/tree for cp, with the plan the child reads; then all on the disk.
void set_up(const fs::path& root, std::size_t files) {
  fs::remove_all(root);
  std::mt19937_64 rng(files);
  std::string plan;
  fs::create_directories(root / "staging");
  for (std::size_t i = 0; i < files; ++i) {
    const std::string path = path_of(i);
    if (i % files_per_folder == 0) {
      fs::create_directories((root / "res" / path).parent_path());
      fs::create_directories((root / "tree" / path).parent_path());
    }
    put(root / "res" / path, bytes_of(rng));
    const std::string fresh = bytes_of(rng);
    const std::string digest = base::sha256_hex(fresh);
    put(root / "staging" / digest, fresh);
    put(root / "tree" / path, fresh);
    plan += digest + " " + path + "\n";
  }
  put(root / "plan.txt", plan);
  ::sync();
}

// The child's side: the manifest and plan of root/plan.txt.
struct Inputs {
  updates::ContentManifest manifest;
  updates::SyncPlan plan;
};

Inputs read_inputs(const fs::path& root) {
  Inputs in;
  in.manifest.version = "2";
  in.plan.version = "2";
  std::ifstream lines(root / "plan.txt");
  std::string digest, path;
  while (lines >> digest >> path) {
    in.manifest.files.push_back({path, digest, file_size, std::nullopt});
    in.plan.downloads.push_back(
        updates::PlannedFile{path, digest, file_size, "", std::nullopt, std::nullopt});
  }
  return in;
}

ino_t inode_of(const fs::path& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

// Removes the files a few at once, as the apply removes what it replaces.
void unlink_all(const std::vector<fs::path>& files) {
  base::in_parallel(files.size(), base::file_steps_at_once,
                    [&](std::size_t i) { (void)::unlink(files[i].c_str()); });
}

// Removes the copy the way an apply removes the files it replaced, file_steps_at_once files at
// a time, then its folders, then syncs: what freeing that many files costs at the least on
// this file system, which the apply must do before it answers and the copy never does.
int free_copy(const fs::path& copy) {
  std::vector<fs::path> files, folders;
  for (const auto& entry : fs::recursive_directory_iterator(copy))
    (entry.is_directory() ? folders : files).push_back(entry.path());
  unlink_all(files);
  for (auto it = folders.rbegin(); it != folders.rend(); ++it) (void)::rmdir(it->c_str());
  ::sync();
  return ::rmdir(copy.c_str()) == 0 ? 0 : 1;
}

// The moves of an apply that keeps a backup of each file, with nothing else: for each file in
// plan order, the old file renamed to its backup and the blob renamed into its place; then the
// backups removed as free_copy removes the copy, then a sync. What the file system asks of any
// such apply at the least, whatever the code around it.
int moves_alone(const fs::path& root) {
  const Inputs in = read_inputs(root);
  const fs::path res = root / "res", staging = root / "staging";
  std::vector<fs::path> backups;
  backups.reserve(in.plan.downloads.size());
  for (const updates::PlannedFile& file : in.plan.downloads) {
    const fs::path target = res / file.path;
    fs::path backup = target;
    backup += ".bak";
    if (::renameat2(AT_FDCWD, target.c_str(), AT_FDCWD, backup.c_str(), RENAME_NOREPLACE) != 0 ||
        ::rename((staging / file.sha256).c_str(), target.c_str()) != 0)
      return 1;
    backups.push_back(std::move(backup));
  }
  unlink_all(backups);
  ::sync();
  return 0;
}

// Runs one timed part in this fresh process: "apply", "apply-killed-after-install",
// "apply-killed-after-commit", "settle", "free-copy" or "moves". An apply writes the seconds it
// took to stdout.
int child(const std::string& mode, const fs::path& root) {
  if (mode == "free-copy") return free_copy(root / "copy");
  if (mode == "moves") return moves_alone(root);
  const fs::path res = root / "res";
  const auto channel = updates::SyncChannel::content();
  auto claim = updates::ApplyClaim::wait(res);
  if (!claim) {
    std::fprintf(stderr, "cannot claim %s: %s\n", res.c_str(), claim.error().c_str());
    return 1;
  }
  if (mode == "settle") {
    auto settled = updates::settle_interrupted_apply(*claim, res, channel, {});
    return settled.ok() && *settled ? 0 : 1;
  }
  const Inputs in = read_inputs(root);
  updates::ApplyTiming timing;
  const fs::path last = res / in.plan.downloads.back().path;
  const fs::path journal = updates::journal_path(res, channel);
  const ino_t last_old = inode_of(last);
  ino_t journal_first = 0;
  // Ends the process as a kill would, at the first step after the point named.
  if (mode == "apply-killed-after-install") {
    timing.at_step = [&](int) {
      if (inode_of(last) != last_old) ::_exit(killed);
    };
  } else if (mode == "apply-killed-after-commit") {
    timing.at_step = [&](int) {
      const ino_t now = inode_of(journal);
      if (journal_first == 0) journal_first = now;
      if (now != 0 && now != journal_first) ::_exit(killed);
    };
  }
  const auto start = Clock::now();
  const Status applied =
      updates::apply_staged({}, channel, in.manifest, res, in.plan, root / "staging", timing);
  const double took = seconds_since(start);
  if (!applied) {
    std::fprintf(stderr, "apply failed: %s\n", applied.error().c_str());
    return 1;
  }
  std::printf("%.6f\n", took);
  return 0;
}

// Runs the program with its arguments and waits: its exit code, and what it wrote to stdout.
int run(const std::vector<std::string>& args, std::string* out = nullptr) {
  int pipe_fds[2] = {-1, -1};
  if (out && ::pipe(pipe_fds) != 0) return -1;
  std::fflush(nullptr);
  const pid_t pid = ::fork();
  if (pid == 0) {
    if (out) {
      ::dup2(pipe_fds[1], 1);
      ::close(pipe_fds[0]);
      ::close(pipe_fds[1]);
    }
    std::vector<char*> argv;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    ::execvp(argv[0], argv.data());
    ::_exit(127);
  }
  if (out) {
    ::close(pipe_fds[1]);
    char buf[256];
    ssize_t n;
    while ((n = ::read(pipe_fds[0], buf, sizeof buf)) > 0) out->append(buf, n);
    ::close(pipe_fds[0]);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::string self;

// A fresh process of this bench in `mode`: its wall time from the fork to its end.
double timed_child(const std::string& mode, const fs::path& root, int expected = 0,
                   double* inside = nullptr) {
  std::string out;
  const auto start = Clock::now();
  const int code = run({self, "--child", mode, root.string()}, &out);
  const double took = seconds_since(start);
  if (code != expected) {
    std::fprintf(stderr, "%s ended with %d\n", mode.c_str(), code);
    std::exit(1);
  }
  if (inside) *inside = std::atof(out.c_str());
  return took;
}

// The copy and one sync, then (timed on its own, in a fresh process) the removal of the copy
// as free_copy does it.
struct Copy {
  double copy = 0, removal = 0;
};

Copy timed_copy(const fs::path& root) {
  const std::string copy = (root / "copy").string();
  Copy timed;
  auto start = Clock::now();
  if (run({"cp", "-a", (root / "tree").string(), copy}) != 0 || run({"sync"}) != 0) {
    std::fprintf(stderr, "cp -a or sync failed\n");
    std::exit(1);
  }
  timed.copy = seconds_since(start);
  timed.removal = timed_child("free-copy", root);
  return timed;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const std::size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// Keeps this process and its children to the first `n` cores it may use.
void keep_to_cores(int n) {
  cpu_set_t set, kept;
  CPU_ZERO(&set);
  CPU_ZERO(&kept);
  if (::sched_getaffinity(0, sizeof set, &set) != 0) return;
  for (int cpu = 0, taken = 0; cpu < CPU_SETSIZE && taken < n; ++cpu)
    if (CPU_ISSET(cpu, &set)) {
      CPU_SET(cpu, &kept);
      ++taken;
    }
  (void)::sched_setaffinity(0, sizeof kept, &kept);
}

const char* verdict(bool met) { return met ? "met" : "NOT met"; }

}  // namespace

int main(int argc, char** argv) {
  if (argc == 4 && std::string(argv[1]) == "--child") return child(argv[2], argv[3]);
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 3;
  const std::size_t files = argc > 2 ? std::stoull(argv[2]) : 20000;
  const std::size_t largest = argc > 3 ? std::stoull(argv[3]) : 100000;
  self = fs::read_symlink("/proc/self/exe").string();
  keep_to_cores(2);
  const fs::path root =
      fs::temp_directory_path() / ("ubo-bench-apply-" + std::to_string(::getpid()));
  std::printf("cores %d, runs %d, files of %zu bytes in folders of %zu, below %s\n",
              bench::cores_available(), runs, file_size, files_per_folder, root.c_str());

  // The apply, the settles and the copy of the same files, interleaved in each run, so that
  // every figure has copies timed beside it: one after the apply, one after the rollback.
  std::vector<double> applies, copies, removals, moves, rollbacks, finishes;
  for (int r = 0; r < runs; ++r) {
    set_up(root, files);
    double inside = 0;
    applies.push_back(timed_child("apply", root, 0, &inside));
    const Copy copied = timed_copy(root);
    copies.push_back(copied.copy);
    removals.push_back(copied.removal);
    set_up(root, files);
    moves.push_back(timed_child("moves", root));
    set_up(root, files);
    (void)timed_child("apply-killed-after-install", root, killed);
    ::sync();
    rollbacks.push_back(timed_child("settle", root));
    const Copy again = timed_copy(root);
    copies.push_back(again.copy);
    removals.push_back(again.removal);
    set_up(root, files);
    (void)timed_child("apply-killed-after-commit", root, killed);
    ::sync();
    finishes.push_back(timed_child("settle", root));
    std::printf(
        "  run %d: apply %.3f s (%.3f s inside), cp -a + sync %.3f s, freeing the copy %.3f s, "
        "the moves alone %.3f s, rollback %.3f s, cp -a + sync %.3f s, freeing the copy %.3f s, "
        "finish %.3f s\n",
        r + 1, applies.back(), inside, copied.copy, copied.removal, moves.back(), rollbacks.back(),
        again.copy, again.removal, finishes.back());
  }
  const double copy = median(copies);
  const double apply = median(applies), rollback = median(rollbacks), finish = median(finishes);
  std::printf("%zu files: cp -a + sync %.3f s (the median of %zu)\n", files, copy, copies.size());
  std::printf("  apply    %.3f s, ratio %.2f (goal <= 2.00) %s\n", apply, apply / copy,
              verdict(apply / copy <= 2.0));
  std::printf("  rollback %.3f s, ratio %.2f (goal <= 2.00) %s\n", rollback, rollback / copy,
              verdict(rollback / copy <= 2.0));
  std::printf("  finish   %.3f s, ratio %.2f (goal <= 2.00) %s\n", finish, finish / copy,
              verdict(finish / copy <= 2.0));
  const double removal = median(removals);
  std::printf(
      "  freeing the copy's files %zu at once + sync %.3f s, ratio %.2f: the least that the "
      "apply's removal of the files it replaces costs here; the apply less that %.3f s, ratio "
      "%.2f, for reference only\n",
      base::file_steps_at_once, removal, removal / copy, apply - removal, (apply - removal) / copy);
  const double moved = median(moves);
  std::printf(
      "  the apply's moves alone (two renames per file, then freeing the old files %zu at once + "
      "sync) %.3f s, ratio %.2f: the least that any apply keeping a backup of each file costs "
      "here, for reference only\n",
      base::file_steps_at_once, moved, moved / copy);

  // The time per file as the number of files grows.
  const std::size_t sizes[] = {largest / 100, largest / 10, largest};
  std::vector<double> per_file;
  for (const std::size_t n : sizes) {
    std::vector<double> inside;
    const int count = n >= 100000 ? std::max(1, runs / 3) : runs;
    for (int r = 0; r < count; ++r) {
      set_up(root, n);
      double took = 0;
      (void)timed_child("apply", root, 0, &took);
      inside.push_back(took);
    }
    per_file.push_back(median(inside) / static_cast<double>(n));
    std::printf("%zu files: apply %.3f s, %.1f us per file\n", n, median(inside),
                per_file.back() * 1e6);
  }
  const double spread = *std::max_element(per_file.begin(), per_file.end()) /
                        *std::min_element(per_file.begin(), per_file.end());
  std::printf("time per file, largest over smallest %.2f (goal <= 1.50) %s\n", spread,
              verdict(spread <= 1.5));
  fs::remove_all(root);
  return 0;
}
