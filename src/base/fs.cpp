#include "base/fs.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "base/ids.h"

namespace ubo::base {

std::string os_error_text(int error) {
  char buf[256];
  // The GNU strerror_r returns the text, which may or may not live in buf.
  const char* text = strerror_r(error, buf, sizeof buf);
  return fmt::format("{} (os error {})", text, error);
}

Fd::~Fd() {
  if (fd_ >= 0) ::close(fd_);
}

bool write_all(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    ssize_t n = ::write(fd, data, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

namespace {

int injected(const FileFaults* faults, FileStep step) {
  return faults && faults->inject ? faults->inject(step) : 0;
}

}  // namespace

Result<std::vector<std::filesystem::path>> sorted_folder_entries(const std::filesystem::path& dir) {
  std::error_code ec;
  std::filesystem::directory_iterator it(dir, ec), end;
  if (ec) return Error{os_error_text(ec.value())};
  std::vector<std::filesystem::path> out;
  for (; !ec && it != end; it.increment(ec)) out.push_back(it->path());
  std::sort(out.begin(), out.end(), [](const std::filesystem::path& a, const std::filesystem::path& b) {
    return a.filename() < b.filename();
  });
  return out;
}

Result<std::optional<std::string>> read_file_if_exists(const std::filesystem::path& path) {
  int raw = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (raw < 0) {
    if (errno == ENOENT) return std::optional<std::string>();
    return Error{os_error_text(errno)};
  }
  Fd fd(raw);
  std::string out;
  struct stat st {};
  if (::fstat(fd.get(), &st) == 0 && st.st_size > 0) out.reserve(static_cast<std::size_t>(st.st_size));
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Error{os_error_text(errno)};
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  return std::optional<std::string>(std::move(out));
}

Status replace_file_atomically(const std::filesystem::path& path, std::string_view bytes,
                               const FileFaults* faults, unsigned mode) {
  auto dir = path.parent_path();
  auto tmp = dir / ("." + path.filename().string() + "." + new_uuid_v4().substr(0, 8) + ".tmp");
  int err = injected(faults, FileStep::create);
  int raw = err ? -1 : ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC,
                                static_cast<mode_t>(mode));
  if (raw < 0) return Error{os_error_text(err ? err : errno)};
  Fd fd(raw);
  auto abandon = [&](int error) {
    ::close(fd.release());
    ::unlink(tmp.c_str());
    return Error{os_error_text(error)};
  };
  if ((err = injected(faults, FileStep::write)) != 0) {
    write_all(fd.get(), bytes.data(), bytes.size() / 2);
    return abandon(err);
  }
  if (!write_all(fd.get(), bytes.data(), bytes.size())) return abandon(errno);
  if ((err = injected(faults, FileStep::sync)) != 0) return abandon(err);
  if (::fsync(fd.get()) != 0) return abandon(errno);
  if (::close(fd.release()) != 0) {
    int e = errno;
    ::unlink(tmp.c_str());
    return Error{os_error_text(e)};
  }
  err = injected(faults, FileStep::rename);
  if (err || ::rename(tmp.c_str(), path.c_str()) != 0) {
    int e = err ? err : errno;
    ::unlink(tmp.c_str());
    return Error{os_error_text(e)};
  }
  return {};
}

}  // namespace ubo::base
