// File operations that the stores and logs share: whole-file reads that tell "not found"
// apart from every other failure, atomic replacement through a temporary file in the same
// folder, and the system's error texts.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace ubo::base {

// The system's text for an errno value, e.g. "No such file or directory (os error 2)".
std::string os_error_text(int error);

// Owns a file descriptor and closes it at the end of its scope.
class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd();
  int get() const { return fd_; }
  int release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }

 private:
  int fd_;
};

// Writes all `size` bytes, continuing short writes and retrying interrupted ones; false on
// any other failure (errno tells which).
bool write_all(int fd, const char* data, std::size_t size);

// The whole file, or nullopt when it does not exist. Any other failure (a folder at the
// path, a read error) is an error with the system's text.
Result<std::optional<std::string>> read_file_if_exists(const std::filesystem::path& path);

// The paths of a folder's entries, sorted by name (the system's listing order is not fixed);
// the listing ends at an entry that cannot be read. An error with the system's text when the
// folder cannot be listed.
Result<std::vector<std::filesystem::path>> sorted_folder_entries(const std::filesystem::path& dir);

// Steps of an atomic replacement, for fault injection in tests.
enum class FileStep { create, write, sync, rename };

// Test seam: returns an errno value to make that step fail as the system would (a failed
// write has written half of the bytes first), or 0 to let it run.
struct FileFaults {
  std::function<int(FileStep)> inject;
};

// Replaces the file with `bytes`: written to a temporary file in the same folder, flushed,
// then renamed over the old one, so a crash leaves either the old or the new content. The
// temporary name starts with "." and ends with ".tmp", so it never matches a store's name.
// `mode` is the new file's permission bits (narrowed by the umask); 0600 keeps secrets
// to their owner from the first byte on.
Status replace_file_atomically(const std::filesystem::path& path, std::string_view bytes,
                               const FileFaults* faults = nullptr, unsigned mode = 0666);

}  // namespace ubo::base
