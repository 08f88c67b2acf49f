// What the voice tool's tests share: a package folder built from parts, a Python
// interpreter under the package's own name, and waiting for a process that is not ours
// to end (through a pidfd, so nothing sleeps).
#pragma once

#include <poll.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

namespace ubo::voice_testing {

namespace fs = std::filesystem;

inline const fs::path fixtures = fs::path(UBO_VOICE_FIXTURES);

inline void write_file(const fs::path& path, std::string_view bytes) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << bytes;
}

inline std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// The system's Python 3 interpreter.
inline fs::path system_python() {
  for (const char* candidate : {"/usr/bin/python3", "/usr/local/bin/python3"})
    if (fs::exists(candidate)) return fs::canonical(candidate);
  return {};
}

// `runtime/python.exe` in `folder`: a link to the system's interpreter.
inline fs::path add_interpreter(const fs::path& folder) {
  fs::path python = folder / "runtime" / "python.exe";
  fs::create_directories(python.parent_path());
  fs::create_symlink(system_python(), python);
  return python;
}

// A package: the interpreter and the GPT_SoVITS folder.
inline fs::path make_package(const fs::path& root) {
  add_interpreter(root);
  fs::create_directories(root / "GPT_SoVITS");
  return root;
}

// True once the process has ended (or never existed); false after `limit_ms`.
inline bool wait_process_gone(int pid, int limit_ms = 20000) {
  int fd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  if (fd < 0) return true;
  pollfd p{fd, POLLIN, 0};
  int ready = ::poll(&p, 1, limit_ms);
  ::close(fd);
  return ready > 0;
}

}  // namespace ubo::voice_testing
