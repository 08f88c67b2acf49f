#include "base/zip.h"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <locale.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>

#include "base/fs.h"

namespace ubo::base {

namespace {

std::string archive_text(archive* a) {
  const char* text = archive_error_string(a);
  return text ? text : "unknown error";
}

bool same_time_fields(const std::tm& a, const std::tm& b) {
  return a.tm_year == b.tm_year && a.tm_mon == b.tm_mon && a.tm_mday == b.tm_mday &&
         a.tm_hour == b.tm_hour && a.tm_min == b.tm_min && a.tm_sec == b.tm_sec;
}

// The library turns an entry's time into DOS fields through local time. The entries carry
// the UTC reading of `when`, so it is handed the instant whose local reading shows that UTC
// time; outside the DOS range (1980-2107) the fields read 1980-01-01 00:00:00.
std::time_t dos_stamp(std::chrono::system_clock::time_point when) {
  const std::time_t now = std::chrono::system_clock::to_time_t(when);
  std::tm wanted{};
  if (gmtime_r(&now, &wanted) == nullptr || wanted.tm_year < 80 || wanted.tm_year > 207) {
    wanted = std::tm{};
    wanted.tm_year = 80;
    wanted.tm_mday = 1;
  }
  tzset();
  std::tm local = wanted;
  local.tm_isdst = -1;
  const std::time_t guess = std::mktime(&local);
  // Around a daylight-saving change mktime may settle an hour away from the reading asked
  // for; take a neighbour whose local reading matches when there is one.
  for (std::time_t step : {0, -3600, 3600, -1800, 1800}) {
    const std::time_t at = guess + step;
    std::tm shown{};
    if (localtime_r(&at, &shown) && same_time_fields(shown, wanted)) return at;
  }
  return guess;
}

Error too_large(std::string_view name) {
  return fail("{} is larger than {} bytes, which needs ZIP64", name, zip_max_entry_bytes);
}

// The reader hands out entry names in the thread's character set and drops those it cannot
// convert, so its header reads run with a UTF-8 character set on their own thread, whatever
// the process's locale: only LC_CTYPE differs from the process's, and only while a call of
// the reader runs. Made once for a reader; switching to it is cheap.
class Utf8Locale {
 public:
  Utf8Locale() {
    locale_t base = ::duplocale(LC_GLOBAL_LOCALE);
    if (base == locale_t(0)) return;
    utf8_ = ::newlocale(LC_CTYPE_MASK, "C.UTF-8", base);
    if (utf8_ == locale_t(0)) ::freelocale(base);
  }
  Utf8Locale(const Utf8Locale&) = delete;
  Utf8Locale& operator=(const Utf8Locale&) = delete;
  ~Utf8Locale() {
    if (utf8_ != locale_t(0)) ::freelocale(utf8_);
  }
  locale_t get() const { return utf8_; }

 private:
  locale_t utf8_ = locale_t(0);
};

// The thread runs with `locale` for one scope (when there is one).
class UseLocale {
 public:
  explicit UseLocale(locale_t locale) {
    if (locale != locale_t(0)) previous_ = ::uselocale(locale);
  }
  UseLocale(const UseLocale&) = delete;
  UseLocale& operator=(const UseLocale&) = delete;
  ~UseLocale() {
    if (previous_ != locale_t(0)) ::uselocale(previous_);
  }

 private:
  locale_t previous_ = locale_t(0);
};

ZipEntry entry_of(archive_entry* entry) {
  ZipEntry out;
  if (const char* name = archive_entry_pathname_utf8(entry))
    out.name = name;
  else if (const char* name = archive_entry_pathname(entry))
    out.name = name;
  if (archive_entry_size_is_set(entry) && archive_entry_size(entry) >= 0)
    out.size = static_cast<std::uint64_t>(archive_entry_size(entry));
  out.encrypted = archive_entry_is_encrypted(entry) != 0;
  return out;
}

}  // namespace

// ---------------------------------------------------------------------------------------
// Writing.

struct ZipWriter::State {
  int fd;
  std::time_t stamp;
  archive* a = nullptr;
  archive_entry* entry = nullptr;
  std::string name;           // of the open entry
  std::uint64_t written = 0;  // into the open entry
  bool abandoned = false;

  static la_ssize_t put(archive* a, void* self, const void* data, size_t size) {
    auto* state = static_cast<State*>(self);
    if (state->abandoned) return static_cast<la_ssize_t>(size);
    if (!write_all(state->fd, static_cast<const char*>(data), size)) {
      const int error = errno;
      archive_set_error(a, error, "%s", os_error_text(error).c_str());
      return -1;
    }
    return static_cast<la_ssize_t>(size);
  }
};

ZipWriter::ZipWriter(int fd, std::chrono::system_clock::time_point entries_time)
    : state_(new State{fd, dos_stamp(entries_time)}) {}

ZipWriter::~ZipWriter() {
  state_->abandoned = true;
  if (state_->entry) archive_entry_free(state_->entry);
  if (state_->a) archive_write_free(state_->a);
}

Status ZipWriter::open() {
  State& s = *state_;
  s.a = archive_write_new();
  s.entry = archive_entry_new();
  if (!s.a || !s.entry) return Error{"out of memory"};
  if (archive_write_set_format_zip(s.a) != ARCHIVE_OK ||
      archive_write_set_options(
          s.a, "zip:compression=deflate,zip:compression-level=6,zip:hdrcharset=UTF-8,zip:!zip64") !=
          ARCHIVE_OK ||
      archive_write_set_bytes_per_block(s.a, 64 * 1024) != ARCHIVE_OK ||
      archive_write_set_bytes_in_last_block(s.a, 1) != ARCHIVE_OK ||
      archive_write_open2(s.a, &s, nullptr, &State::put, nullptr, nullptr) != ARCHIVE_OK)
    return Error{archive_text(s.a)};
  return {};
}

Status ZipWriter::begin_entry(std::string_view name, std::uint64_t size) {
  State& s = *state_;
  if (size > zip_max_entry_bytes) return too_large(name);
  s.name = name;
  s.written = 0;
  archive_entry_clear(s.entry);
  archive_entry_set_pathname_utf8(s.entry, s.name.c_str());
  archive_entry_set_filetype(s.entry, AE_IFREG);
  archive_entry_set_perm(s.entry, 0644);
  archive_entry_set_mtime(s.entry, s.stamp, 0);
  if (archive_write_header(s.a, s.entry) != ARCHIVE_OK) return Error{archive_text(s.a)};
  return {};
}

Status ZipWriter::write(const char* data, std::size_t size) {
  State& s = *state_;
  s.written += size;
  if (s.written > zip_max_entry_bytes) return too_large(s.name);
  while (size > 0) {
    la_ssize_t n = archive_write_data(s.a, data, size);
    if (n <= 0) return Error{n < 0 ? archive_text(s.a) : "no data taken"};
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return {};
}

Status ZipWriter::end_entry() {
  if (archive_write_finish_entry(state_->a) != ARCHIVE_OK) return Error{archive_text(state_->a)};
  return {};
}

Status ZipWriter::add(std::string_view name, std::string_view bytes) {
  if (auto s = begin_entry(name, bytes.size()); !s) return s;
  if (auto s = write(bytes.data(), bytes.size()); !s) return s;
  return end_entry();
}

Status ZipWriter::finish() {
  if (archive_write_close(state_->a) != ARCHIVE_OK) return Error{archive_text(state_->a)};
  return {};
}

// ---------------------------------------------------------------------------------------
// Reading.

struct ZipReader::State {
  int fd = -1;
  archive* a = nullptr;
  archive_entry* header = nullptr;
  // The first header, read with the central directory.
  int first = ARCHIVE_EOF;
  bool pending = false;
  std::optional<ZipEntry> pending_entry;
  ZipEntry current;
  ZipFailure failure = ZipFailure::none;
  std::optional<Utf8Locale> utf8;

  Error failed(ZipFailure why, std::string text) {
    failure = why;
    return Error{std::move(text)};
  }
};

ZipReader::ZipReader() : state_(new State) {}

ZipReader::~ZipReader() {
  if (state_->a) archive_read_free(state_->a);
  if (state_->fd >= 0) ::close(state_->fd);
}

Status ZipReader::open(const std::filesystem::path& path) {
  state_->fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (state_->fd < 0) return state_->failed(ZipFailure::unreadable, os_error_text(errno));
  return {};
}

Status ZipReader::read_directory() {
  State& s = *state_;
  if (s.a) return s.failed(ZipFailure::damaged, "the central directory was read already");
  s.utf8.emplace();
  UseLocale names(s.utf8->get());
  s.a = archive_read_new();
  if (!s.a) return s.failed(ZipFailure::damaged, "out of memory");
  if (archive_read_support_format_zip_seekable(s.a) != ARCHIVE_OK ||
      archive_read_open_fd(s.a, s.fd, 64 * 1024) != ARCHIVE_OK)
    return s.failed(ZipFailure::damaged, archive_text(s.a));
  s.first = archive_read_next_header(s.a, &s.header);
  if (s.first < ARCHIVE_WARN) return s.failed(ZipFailure::damaged, archive_text(s.a));
  if (s.first != ARCHIVE_EOF) s.pending_entry = entry_of(s.header);
  s.pending = true;
  return {};
}

Result<std::optional<ZipEntry>> ZipReader::next() {
  State& s = *state_;
  if (!s.a) return s.failed(ZipFailure::damaged, "the central directory was not read");
  if (s.pending) {
    s.pending = false;
    if (s.first == ARCHIVE_EOF) return std::optional<ZipEntry>();
    s.current = std::move(*s.pending_entry);
    return std::optional<ZipEntry>(s.current);
  }
  UseLocale names(s.utf8->get());
  const int r = archive_read_next_header(s.a, &s.header);
  if (r == ARCHIVE_EOF) return std::optional<ZipEntry>();
  if (r < ARCHIVE_WARN) return s.failed(ZipFailure::damaged, archive_text(s.a));
  s.current = entry_of(s.header);
  return std::optional<ZipEntry>(s.current);
}

Result<std::size_t> ZipReader::read(char* buffer, std::size_t size) {
  State& s = *state_;
  if (!s.a) return s.failed(ZipFailure::damaged, "the central directory was not read");
  const la_ssize_t n = archive_read_data(s.a, buffer, size);
  if (n < 0)
    return s.failed(s.current.encrypted ? ZipFailure::encrypted : ZipFailure::damaged,
                    archive_text(s.a));
  return static_cast<std::size_t>(n);
}

Result<std::string> ZipReader::read_all(std::uint64_t limit) {
  State& s = *state_;
  const auto refused = [&] {
    return s.failed(ZipFailure::too_large,
                    fmt::format("{} is larger than {} bytes", s.current.name, limit));
  };
  if (s.current.size && *s.current.size > limit) return refused();
  std::string out;
  if (s.current.size) out.reserve(static_cast<std::size_t>(*s.current.size));
  char chunk[64 * 1024];
  for (;;) {
    UBO_ASSIGN_OR_RETURN(auto n, read(chunk, sizeof chunk));
    if (n == 0) return out;
    if (out.size() + n > limit) return refused();
    out.append(chunk, n);
  }
}

ZipFailure ZipReader::failure() const { return state_->failure; }

}  // namespace ubo::base
