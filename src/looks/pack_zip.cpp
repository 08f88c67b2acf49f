#include "looks/pack_zip.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>

#include "base/zip.h"
#include "games/results.h"

namespace ubo::looks {

namespace {

Error cannot_write(const std::filesystem::path& dest, int error) {
  return fail("cannot write {}: {}", games::path_text(dest), base::os_error_text(error));
}

// EISDIR for a folder, EINVAL for anything else that is not a regular file, 0 for a file.
int kind_error(const struct stat& st) {
  if (S_ISREG(st.st_mode)) return 0;
  return S_ISDIR(st.st_mode) ? EISDIR : EINVAL;
}

}  // namespace

Result<base::File> open_pack_destination(const std::filesystem::path& dest,
                                         std::span<const PackEntry> sources) {
  const std::filesystem::path parent = dest.parent_path();
  if (!parent.empty())
    if (int error = base::create_folders(parent).code())
      return fail("cannot create {}: {}", games::path_text(parent), base::os_error_text(error));
  // Not truncated at opening: a FIFO or device stays untouched (and O_NONBLOCK keeps a FIFO
  // without a reader from holding the call), and a file is emptied only once it is known to
  // be a file of no one else's.
  struct stat st {};
  if (::stat(dest.c_str(), &st) == 0)
    if (int error = kind_error(st)) return cannot_write(dest, error);
  base::File fd(::open(dest.c_str(), O_WRONLY | O_CREAT | O_NONBLOCK | O_CLOEXEC, 0666));
  if (fd.native() < 0) return cannot_write(dest, errno);
  if (::fstat(fd.native(), &st) != 0) return cannot_write(dest, errno);
  if (int error = kind_error(st)) return cannot_write(dest, error);
  for (const PackEntry& entry : sources) {
    struct stat source {};
    if (::stat(entry.source.c_str(), &source) == 0 && source.st_dev == st.st_dev &&
        source.st_ino == st.st_ino)
      return cannot_write(dest, EINVAL);
  }
  if (::flock(fd.native(), LOCK_EX | LOCK_NB) != 0) return cannot_write(dest, errno);
  if (::ftruncate(fd.native(), 0) != 0) return cannot_write(dest, errno);
  const int flags = ::fcntl(fd.native(), F_GETFL);
  if (flags >= 0) (void)::fcntl(fd.native(), F_SETFL, flags & ~O_NONBLOCK);
  return fd;
}

Status write_pack_zip(const base::File& fd, std::string_view first_name,
                      std::string_view first_bytes, std::span<const PackEntry> entries) {
  const auto zip = [](Status s) -> Status {
    if (!s) return fail("zip: {}", s.error());
    return {};
  };
  base::ZipWriter writer(fd, std::chrono::system_clock::now());
  UBO_TRY(zip(writer.open()));
  UBO_TRY(zip(writer.begin_entry(first_name, first_bytes.size())));
  UBO_TRY(zip(writer.write(first_bytes.data(), first_bytes.size())));
  UBO_TRY(zip(writer.end_entry()));
  for (const PackEntry& entry : entries) {
    auto bytes = base::read_regular_file_if_exists(entry.source);
    if (!bytes)
      return fail("cannot read {}: {}", games::path_text(entry.source), bytes.error());
    if (!*bytes)
      return fail("cannot read {}: {}", games::path_text(entry.source),
                  base::os_error_text(ENOENT));
    const std::string& data = **bytes;
    UBO_TRY(zip(writer.begin_entry(entry.zip_path, data.size())));
    UBO_TRY(zip(writer.write(data.data(), data.size())));
    UBO_TRY(zip(writer.end_entry()));
  }
  return zip(writer.finish());
}

}  // namespace ubo::looks
