// The Minecraft folder walk over a generated tree shaped to the walk's budget: a root with
// 17 folders, each with 17, each with 17 (5220 folders listed with 4 levels, within the 6000
// listings), some leaves holding a file or two and every 50th leaf a ".minecraft". Side by
// side, on the same tree and interleaved run by run, `find ROOT -maxdepth 4 -xdev -name
// .minecraft`, which lists the same folders. Both find the same folders (checked once). The
// figure is the median of the ratios of the pairs, ours / find's.
//
// Goal: <= 1.2.
//
// Options: --runs N (counted pairs, 15 unless given; two pairs before them are not counted).
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "games/minecraft/folder_walk.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

[[noreturn]] void die(const char* what) {
  std::fprintf(stderr, "%s\n", what);
  std::exit(1);
}

std::size_t make_tree(const fs::path& root) {
  std::size_t leaves = 0, marks = 0;
  for (int a = 0; a < 17; ++a)
    for (int b = 0; b < 17; ++b)
      for (int c = 0; c < 17; ++c) {
        const fs::path leaf = root / ("a" + std::to_string(a)) / ("b" + std::to_string(b)) /
                              ("c" + std::to_string(c));
        fs::create_directories(leaf);
        if (++leaves % 3 == 0) std::ofstream(leaf / "notes.txt") << "x";
        if (leaves % 50 == 0) {
          fs::create_directories(leaf / ".minecraft");
          ++marks;
        }
      }
  return marks;
}

double ours(const fs::path& root, std::size_t& found) {
  const auto start = Clock::now();
  std::size_t budget = ubo::games::minecraft::walk_budget;
  std::vector<fs::path> dirs;
  ubo::games::minecraft::walk_for_minecraft_dirs(root, ubo::games::minecraft::user_folder_levels,
                                                 budget, dirs);
  const auto end = Clock::now();
  found = dirs.size();
  return std::chrono::duration<double, std::milli>(end - start).count();
}

double theirs(const fs::path& root, std::size_t& found) {
  int out[2];
  if (::pipe(out) != 0) die("pipe failed");
  const auto start = Clock::now();
  const pid_t pid = ::fork();
  if (pid < 0) die("fork failed");
  if (pid == 0) {
    ::dup2(out[1], 1);
    ::close(out[0]);
    ::close(out[1]);
    ::execlp("find", "find", root.c_str(), "-maxdepth", "4", "-xdev", "-name", ".minecraft",
             nullptr);
    ::_exit(127);
  }
  ::close(out[1]);
  std::string text;
  char buffer[4096];
  for (ssize_t n; (n = ::read(out[0], buffer, sizeof buffer)) > 0;)
    text.append(buffer, static_cast<std::size_t>(n));
  ::close(out[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  const auto end = Clock::now();
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) die("find failed");
  found = static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
  return std::chrono::duration<double, std::milli>(end - start).count();
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  int runs = 15;
  for (int i = 1; i < argc; ++i)
    if (std::strcmp(argv[i], "--runs") == 0 && i + 1 < argc) runs = std::atoi(argv[++i]);
  const fs::path root =
      fs::temp_directory_path() / ("ubo-bench-mc-walk-" + std::to_string(::getpid()));
  fs::remove_all(root);
  const std::size_t marks = make_tree(root);

  std::vector<double> our_ms, their_ms, ratios;
  for (int i = -2; i < runs; ++i) {
    std::size_t a = 0, b = 0;
    const double x = ours(root, a);
    const double y = theirs(root, b);
    if (a != marks || b != marks) die("the walks disagree on what they found");
    if (i < 0) continue;
    our_ms.push_back(x);
    their_ms.push_back(y);
    ratios.push_back(x / y);
  }
  fs::remove_all(root);
  std::printf(
      "minecraft walk, 5220 folders, %zu found: ours %.2f ms, find %.2f ms, ratio %.2f (goal <= "
      "1.2)\n",
      marks, median(our_ms), median(their_ms), median(ratios));
  return 0;
}
