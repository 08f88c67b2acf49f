#include "base/zip.h"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <locale.h>
#include <unistd.h>
#include <zlib.h>

#include <cerrno>
#include <ctime>
#include <vector>

#include "base/fs.h"

namespace ubo::base {

namespace {

std::string archive_text(archive* a) {
  const char* text = archive_error_string(a);
  return text ? text : "unknown error";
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
  switch (archive_entry_filetype(entry)) {
    case AE_IFREG:
      out.kind = ZipEntryKind::file;
      break;
    case AE_IFDIR:
      out.kind = ZipEntryKind::folder;
      break;
    case AE_IFLNK:
      out.kind = ZipEntryKind::link;
      break;
    default:
      out.kind = ZipEntryKind::other;
      break;
  }
  return out;
}

}  // namespace

// ---------------------------------------------------------------------------------------
// Writing.

namespace {

// Record signatures and the fixed fields every entry shares.
constexpr std::uint32_t local_header_signature = 0x04034b50;
constexpr std::uint32_t data_descriptor_signature = 0x08074b50;
constexpr std::uint32_t central_header_signature = 0x02014b50;
constexpr std::uint32_t zip64_end_signature = 0x06064b50;
constexpr std::uint32_t zip64_locator_signature = 0x07064b50;
constexpr std::uint32_t end_signature = 0x06054b50;
constexpr std::uint16_t version_needed = 20;            // Deflate
constexpr std::uint16_t version_made_by = 0x0300 | 20;  // on Unix
constexpr std::uint16_t flag_data_descriptor = 0x0008;  // sizes and checksum follow the data
constexpr std::uint16_t flag_utf8_name = 0x0800;
constexpr std::uint16_t method_deflate = 8;
constexpr std::uint32_t external_attributes = 0100644u << 16;  // a regular file, rw-r--r--
constexpr std::uint16_t extended_timestamp_id = 0x5455;
constexpr std::size_t output_block = 64 * 1024;

void put16(std::string& out, std::uint32_t value) {
  out.push_back(static_cast<char>(value & 0xff));
  out.push_back(static_cast<char>((value >> 8) & 0xff));
}
void put32(std::string& out, std::uint64_t value) {
  put16(out, static_cast<std::uint32_t>(value & 0xffff));
  put16(out, static_cast<std::uint32_t>((value >> 16) & 0xffff));
}
void put64(std::string& out, std::uint64_t value) {
  put32(out, value & 0xffffffffull);
  put32(out, value >> 32);
}

// The DOS date and time fields of the UTC reading of an instant; outside their range
// (1980-2107) 1980-01-01 00:00:00.
std::pair<std::uint16_t, std::uint16_t> dos_fields(std::chrono::system_clock::time_point when) {
  const std::time_t seconds = std::chrono::system_clock::to_time_t(when);
  std::tm t{};
  if (gmtime_r(&seconds, &t) == nullptr || t.tm_year < 80 || t.tm_year > 207)
    return {static_cast<std::uint16_t>((1 << 5) | 1), 0};
  const auto date = ((t.tm_year - 80) << 9) | ((t.tm_mon + 1) << 5) | t.tm_mday;
  const auto time = (t.tm_hour << 11) | (t.tm_min << 5) | (t.tm_sec / 2);
  return {static_cast<std::uint16_t>(date), static_cast<std::uint16_t>(time)};
}

// The seconds of the extended timestamp field, which readers take as signed 32 bits; none
// for an instant before 1970 or after 2038.
std::optional<std::uint32_t> unix_seconds(std::chrono::system_clock::time_point when) {
  const auto seconds = std::chrono::floor<std::chrono::seconds>(when.time_since_epoch()).count();
  if (seconds < 0 || seconds > 0x7fffffff) return std::nullopt;
  return static_cast<std::uint32_t>(seconds);
}

bool is_ascii(std::string_view text) {
  for (char c : text)
    if (static_cast<unsigned char>(c) >= 0x80) return false;
  return true;
}

}  // namespace

struct ZipWriter::State {
  int fd;
  std::uint16_t dos_date, dos_time;
  std::optional<std::uint32_t> seconds;
  std::string pending;       // written to the file in blocks
  std::uint64_t offset = 0;  // of the next byte, counting what is pending
  std::string central;       // the central directory so far
  std::uint64_t entries = 0;
  std::optional<Error> broken;  // a failed write: the archive cannot go on
  // The open entry.
  bool in_entry = false;
  std::string name;
  std::uint16_t flags = 0;
  std::uint64_t entry_offset = 0;
  std::uint64_t written = 0;  // uncompressed
  std::uint64_t packed = 0;   // compressed
  std::uint32_t crc = 0;
  z_stream z{};
  bool z_open = false;
  std::vector<unsigned char> zbuf = std::vector<unsigned char>(64 * 1024);

  ~State() {
    if (z_open) deflateEnd(&z);
  }

  Status flush() {
    if (broken) return *broken;
    if (!pending.empty() && !write_all(fd, pending.data(), pending.size())) {
      broken = Error{os_error_text(errno)};
      return *broken;
    }
    pending.clear();
    return {};
  }

  Status emit(std::string_view bytes) {
    if (broken) return *broken;
    pending.append(bytes);
    offset += bytes.size();
    return pending.size() >= output_block ? flush() : Status{};
  }

  // The extended timestamp field: its flags say the modification time follows.
  std::string extra() const {
    std::string out;
    if (!seconds) return out;
    put16(out, extended_timestamp_id);
    put16(out, 5);
    out.push_back(1);
    put32(out, *seconds);
    return out;
  }

  // The fields of the open entry that its local and its central header share, from the
  // version needed to the length of the extra field, which it answers; the checksum and the
  // sizes as zeros unless `known`.
  std::string shared_fields(std::string& out, bool known) const {
    const std::string fields = extra();
    put16(out, version_needed);
    put16(out, flags);
    put16(out, method_deflate);
    put16(out, dos_time);
    put16(out, dos_date);
    put32(out, known ? crc : 0);
    put32(out, known ? packed : 0);
    put32(out, known ? written : 0);
    put16(out, static_cast<std::uint32_t>(name.size()));
    put16(out, static_cast<std::uint32_t>(fields.size()));
    return fields;
  }

  // Runs the compressor over `size` bytes (none with Z_FINISH) and emits what comes out.
  Status deflate_into(const char* data, std::size_t size, int mode) {
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data));
    z.avail_in = static_cast<uInt>(size);
    for (;;) {
      z.next_out = zbuf.data();
      z.avail_out = static_cast<uInt>(zbuf.size());
      const int r = ::deflate(&z, mode);
      if (r == Z_STREAM_ERROR) return Error{z.msg ? z.msg : "deflate failed"};
      const std::size_t out = zbuf.size() - z.avail_out;
      packed += out;
      if (auto s = emit(std::string_view(reinterpret_cast<const char*>(zbuf.data()), out)); !s)
        return s;
      if (mode == Z_FINISH ? r == Z_STREAM_END : z.avail_in == 0 && z.avail_out != 0) return {};
    }
  }
};

ZipWriter::ZipWriter(int fd, std::chrono::system_clock::time_point entries_time)
    : state_(new State{fd, 0, 0, unix_seconds(entries_time)}) {
  std::tie(state_->dos_date, state_->dos_time) = dos_fields(entries_time);
}

// An unfinished archive keeps what was handed to the file; nothing more is written.
ZipWriter::~ZipWriter() = default;

Status ZipWriter::open() { return {}; }

Status ZipWriter::begin_entry(std::string_view name, std::uint64_t size) {
  State& s = *state_;
  if (s.in_entry) return Error{"an entry is still open"};
  if (size > zip_max_entry_bytes) return too_large(name);
  if (s.offset > zip_max_entry_bytes)
    return fail("the archive is larger than {} bytes, which needs ZIP64", zip_max_entry_bytes);
  // Raw Deflate (no zlib header), as zip entries hold it.
  if (deflateInit2(&s.z, 6, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK)
    return Error{s.z.msg ? s.z.msg : "cannot start the compressor"};
  s.z_open = true;
  s.in_entry = true;
  s.name = name;
  s.flags =
      static_cast<std::uint16_t>(flag_data_descriptor | (is_ascii(name) ? 0 : flag_utf8_name));
  s.entry_offset = s.offset;
  s.written = s.packed = 0;
  s.crc = static_cast<std::uint32_t>(crc32(0, nullptr, 0));
  std::string header;
  put32(header, local_header_signature);
  // Checksum and sizes are not known yet: they follow the data.
  const std::string extra = s.shared_fields(header, false);
  header += s.name;
  header += extra;
  return s.emit(header);
}

Status ZipWriter::write(const char* data, std::size_t size) {
  State& s = *state_;
  if (!s.in_entry) return Error{"no entry is open"};
  s.written += size;
  if (s.written > zip_max_entry_bytes) return too_large(s.name);
  // zlib takes at most 4 GiB at a time.
  while (size > 0) {
    const std::size_t part = std::min<std::size_t>(size, 1u << 30);
    s.crc = static_cast<std::uint32_t>(
        crc32(s.crc, reinterpret_cast<const Bytef*>(data), static_cast<uInt>(part)));
    if (auto r = s.deflate_into(data, part, Z_NO_FLUSH); !r) return r;
    data += part;
    size -= part;
  }
  return {};
}

Status ZipWriter::end_entry() {
  State& s = *state_;
  if (!s.in_entry) return Error{"no entry is open"};
  if (auto r = s.deflate_into(nullptr, 0, Z_FINISH); !r) return r;
  deflateEnd(&s.z);
  s.z_open = false;
  s.in_entry = false;
  if (s.packed > zip_max_entry_bytes) return too_large(s.name);
  std::string descriptor;
  put32(descriptor, data_descriptor_signature);
  put32(descriptor, s.crc);
  put32(descriptor, s.packed);
  put32(descriptor, s.written);
  if (auto r = s.emit(descriptor); !r) return r;
  std::string& c = s.central;
  put32(c, central_header_signature);
  put16(c, version_made_by);
  const std::string extra = s.shared_fields(c, true);
  put16(c, 0);  // comment
  put16(c, 0);  // disk
  put16(c, 0);  // internal attributes
  put32(c, external_attributes);
  put32(c, s.entry_offset);
  c += s.name;
  c += extra;
  ++s.entries;
  return {};
}

Status ZipWriter::add(std::string_view name, std::string_view bytes) {
  if (auto s = begin_entry(name, bytes.size()); !s) return s;
  if (auto s = write(bytes.data(), bytes.size()); !s) return s;
  return end_entry();
}

Status ZipWriter::finish() {
  State& s = *state_;
  if (s.in_entry) return Error{"an entry is still open"};
  const std::uint64_t central_at = s.offset;
  const std::uint64_t central_size = s.central.size();
  if (central_at > zip_max_entry_bytes || central_size > zip_max_entry_bytes)
    return fail("the archive is larger than {} bytes, which needs ZIP64", zip_max_entry_bytes);
  if (auto r = s.emit(s.central); !r) return r;
  std::string end;
  // More entries than the end record can count: the ZIP64 end records count them.
  const bool many = s.entries > 0xffff;
  if (many) {
    const std::uint64_t zip64_end_at = s.offset;
    put32(end, zip64_end_signature);
    put64(end, 44);  // the size of the rest of this record
    put16(end, version_made_by);
    put16(end, 45);
    put32(end, 0);
    put32(end, 0);
    put64(end, s.entries);
    put64(end, s.entries);
    put64(end, central_size);
    put64(end, central_at);
    put32(end, zip64_locator_signature);
    put32(end, 0);
    put64(end, zip64_end_at);
    put32(end, 1);
  }
  const std::uint32_t counted = many ? 0xffff : static_cast<std::uint32_t>(s.entries);
  put32(end, end_signature);
  put16(end, 0);
  put16(end, 0);
  put16(end, counted);
  put16(end, counted);
  put32(end, central_size);
  put32(end, central_at);
  put16(end, 0);  // comment
  if (auto r = s.emit(end); !r) return r;
  return s.flush();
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
  std::uint64_t current_read = 0;  // bytes of the current entry handed out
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
    s.current_read = 0;
    return std::optional<ZipEntry>(s.current);
  }
  UseLocale names(s.utf8->get());
  const int r = archive_read_next_header(s.a, &s.header);
  if (r == ARCHIVE_EOF) return std::optional<ZipEntry>();
  if (r < ARCHIVE_WARN) return s.failed(ZipFailure::damaged, archive_text(s.a));
  s.current = entry_of(s.header);
  s.current_read = 0;
  return std::optional<ZipEntry>(s.current);
}

Result<std::size_t> ZipReader::read(char* buffer, std::size_t size) {
  State& s = *state_;
  if (!s.a) return s.failed(ZipFailure::damaged, "the central directory was not read");
  const la_ssize_t n = archive_read_data(s.a, buffer, size);
  if (n < 0)
    return s.failed(s.current.encrypted ? ZipFailure::encrypted : ZipFailure::damaged,
                    archive_text(s.a));
  // The library checks the size only at the entry's end, and only its lower 32 bits.
  s.current_read += static_cast<std::uint64_t>(n);
  if (s.current.size && s.current_read > *s.current.size)
    return s.failed(ZipFailure::too_large,
                    fmt::format("{} holds more than the {} bytes it declares", s.current.name,
                                *s.current.size));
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
