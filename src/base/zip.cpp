#include "base/zip.h"

#include <archive.h>
#include <archive_entry.h>
#include <locale.h>
#include <zlib.h>

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <deque>
#include <mutex>
#include <thread>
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

// The library converts entry names into the thread's character set, and decides from the
// converted name whether an entry is a folder; its header reads run with a UTF-8 character
// set on their own thread, whatever the process's locale, so that a name in UTF-8 converts:
// only LC_CTYPE differs from the process's, and only while a call of the reader runs. Made
// once for a reader; switching to it is cheap. (The names handed out are the directory's own
// bytes, read apart from the library.)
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

// The entry as the library read it, with the name that the central directory stores for it.
ZipEntry entry_of(archive_entry* entry, std::string name) {
  ZipEntry out;
  out.name = std::move(name);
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
//
// An entry is cut into pieces of zip_piece_bytes by its offset, and each piece is deflated
// on its own by one of the compressing threads, primed with the 32 KiB of the entry before
// it; a piece that is not the entry's last ends with a sync flush, on a byte boundary and
// without the final-block bit, so the pieces one after the other are one Deflate stream.
// The calling thread hands pieces over as the entry's bytes come and writes what comes back
// strictly in the order it was handed over. Where the pieces begin depends on nothing but the
// entry's bytes, so the archive is the same byte for byte whatever the number of threads.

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
// Deflate looks back this far: the window a piece is primed with.
constexpr std::size_t deflate_window = 32 * 1024;
// The first buffer of an entry whose size is not known.
constexpr std::size_t unknown_size_buffer = 64 * 1024;
// An entry no larger than this is compressed by the calling thread: handing it to another
// thread and waking that thread would take longer.
constexpr std::size_t small_entry_bytes = 4 * 1024;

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

// A buffer that grows as bytes are appended, whose new room is not cleared first (base's
// Bytes has a fixed size once made; a piece grows with a file that grows while it is read).
class Buffer {
 public:
  const char* data() const { return bytes_.get(); }
  char* data() { return bytes_.get(); }
  std::size_t size() const { return size_; }
  std::size_t room() const { return capacity_ - size_; }
  void reserve(std::size_t capacity) {
    if (capacity <= capacity_) return;
    std::unique_ptr<char[]> more(new char[capacity]);
    if (size_) std::memcpy(more.get(), bytes_.get(), size_);
    bytes_ = std::move(more);
    capacity_ = capacity;
  }
  void append(const char* data, std::size_t size) {
    if (size > room()) reserve(std::max(size_ + size, capacity_ * 2));
    std::memcpy(bytes_.get() + size_, data, size);
    size_ += size;
  }
  void resize(std::size_t size) {
    reserve(size);
    size_ = size;
  }
  void release() {
    bytes_.reset();
    size_ = capacity_ = 0;
  }

 private:
  std::unique_ptr<char[]> bytes_;
  std::size_t size_ = 0;
  std::size_t capacity_ = 0;
};

// One piece of an entry, and what becomes of it.
struct Piece {
  Buffer data;             // the entry's bytes at this piece's offset
  std::string dictionary;  // the entry's bytes just before them (none for the first piece)
  bool last = false;       // ends the entry's Deflate stream
  std::uint64_t size = 0;  // of data, kept once data is let go
  // The compressor's part.
  Buffer packed;
  std::uint32_t crc = 0;
  std::optional<Error> error;
  bool done = false;  // guarded by the pool's lock while threads compress
};

// One raw Deflate stream (no zlib header, as zip entries hold it), made once and reset for
// every piece.
class Deflater {
 public:
  Deflater() : ok_(deflateInit2(&z_, 6, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) == Z_OK) {}
  Deflater(const Deflater&) = delete;
  Deflater& operator=(const Deflater&) = delete;
  ~Deflater() {
    if (ok_) deflateEnd(&z_);
  }

  void run(Piece& p) {
    p.size = p.data.size();
    p.crc = static_cast<std::uint32_t>(
        crc32(0, reinterpret_cast<const Bytef*>(p.data.data()), static_cast<uInt>(p.size)));
    if (auto failed = compress(p)) p.error = std::move(failed);
    p.data.release();
    p.dictionary = std::string();
  }

 private:
  Error failure(const char* fallback) const { return Error{z_.msg ? z_.msg : fallback}; }

  std::optional<Error> compress(Piece& p) {
    if (!ok_) return failure("cannot start the compressor");
    if (deflateReset(&z_) != Z_OK) return failure("cannot reset the compressor");
    if (!p.dictionary.empty() &&
        deflateSetDictionary(&z_, reinterpret_cast<const Bytef*>(p.dictionary.data()),
                             static_cast<uInt>(p.dictionary.size())) != Z_OK)
      return failure("cannot prime the compressor");
    z_.next_in = reinterpret_cast<Bytef*>(p.data.data());
    z_.avail_in = static_cast<uInt>(p.size);
    const int mode = p.last ? Z_FINISH : Z_SYNC_FLUSH;
    // The bound holds for one call with Z_FINISH; a sync flush adds its empty stored block.
    p.packed.resize(deflateBound(&z_, static_cast<uLong>(p.size)) + 16);
    std::size_t produced = 0;
    for (;;) {
      z_.next_out = reinterpret_cast<Bytef*>(p.packed.data() + produced);
      z_.avail_out = static_cast<uInt>(p.packed.size() - produced);
      const int r = ::deflate(&z_, mode);
      if (r == Z_STREAM_ERROR) return failure("deflate failed");
      produced = p.packed.size() - z_.avail_out;
      if (p.last ? r == Z_STREAM_END : z_.avail_in == 0 && z_.avail_out != 0) break;
      p.packed.resize(p.packed.size() * 2);
    }
    p.packed.resize(produced);
    return std::nullopt;
  }

  z_stream z_{};
  bool ok_;
};

// The compressing threads: started as pieces wait for them, up to their number, each with
// its own compressor for as long as it runs. Destroying the pool lets every thread finish the
// piece it holds and waits for them; pieces not begun stay as they are.
class Pool {
 public:
  explicit Pool(unsigned threads) : max_(threads) {}
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;
  ~Pool() {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    work_.notify_all();
    for (std::thread& t : threads_) t.join();
  }

  // Hands a piece to the threads; false when there is none and none can be started.
  bool submit(Piece* p) {
    {
      std::lock_guard lock(mutex_);
      queue_.push_back(p);
      if (queue_.size() > idle_ && threads_.size() < max_) {
        try {
          threads_.emplace_back([this] { work(); });
        } catch (const std::exception&) {
          if (threads_.empty()) {
            queue_.pop_back();
            return false;
          }
        }
      }
    }
    work_.notify_one();
    return true;
  }

  // Whether the piece is compressed; with `wait`, once it is.
  bool ready(Piece& p, bool wait) {
    std::unique_lock lock(mutex_);
    if (wait) done_.wait(lock, [&] { return p.done; });
    return p.done;
  }

 private:
  void work() {
    Deflater deflater;
    std::unique_lock lock(mutex_);
    for (;;) {
      ++idle_;
      work_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
      --idle_;
      if (stopping_) return;
      Piece* p = queue_.front();
      queue_.pop_front();
      lock.unlock();
      try {
        deflater.run(*p);
      } catch (const std::bad_alloc&) {
        p->error = Error{"out of memory"};
      }
      lock.lock();
      p->done = true;
      done_.notify_all();
    }
  }

  const unsigned max_;
  std::mutex mutex_;
  std::condition_variable work_;  // a piece waits, or the pool ends
  std::condition_variable done_;  // a piece is compressed
  std::deque<Piece*> queue_;
  unsigned idle_ = 0;
  bool stopping_ = false;
  std::vector<std::thread> threads_;
};

}  // namespace

unsigned zip_threads(unsigned workers) {
  if (workers > 0) return workers;
  const unsigned cores = std::thread::hardware_concurrency();
  return cores > 0 ? cores : 1;
}

struct ZipWriter::State {
  // What the calling thread writes, in the order it was handed over.
  struct Step {
    enum class Kind { begin, piece, end, then } kind;
    std::string name;  // begin
    std::unique_ptr<Piece> piece;
    std::function<void()> then;
  };

  // An entry as the file shows it.
  struct Entry {
    std::string name;
    std::uint16_t flags = 0;
    std::uint64_t offset = 0;
    std::uint64_t written = 0;  // uncompressed
    std::uint64_t packed = 0;   // compressed
    std::uint32_t crc = 0;
  };

  State(const File& file, std::chrono::system_clock::time_point when, unsigned workers)
      : file(file), seconds(unix_seconds(when)), threads(zip_threads(workers)), pool(threads) {
    std::tie(dos_date, dos_time) = dos_fields(when);
  }

  const File& file;
  std::uint16_t dos_date = 0, dos_time = 0;
  std::optional<std::uint32_t> seconds;
  std::string pending;       // written to the file in blocks
  std::uint64_t offset = 0;  // of the next byte, counting what is pending
  std::string central;       // the central directory so far
  std::uint64_t entries = 0;
  // The first failure found while writing: every call after it answers it.
  std::optional<Error> broken;
  Entry writing;  // the entry whose steps are being written

  // The open entry, as the caller hands it over.
  bool in_entry = false;
  std::string name;
  std::uint64_t given = 0;         // its bytes so far
  std::unique_ptr<Piece> filling;  // the piece its bytes go into
  std::string dictionary;          // the bytes before that piece

  // Declared before the pool, so that the threads are gone before the pieces they hold.
  std::deque<Step> steps;
  std::size_t pieces_out = 0;  // handed over, not yet written
  const unsigned threads;
  // Compresses small entries in the calling thread, and every piece when no thread can be
  // started.
  std::optional<Deflater> own;
  Pool pool;

  // --- the file

  Status flush() {
    if (broken) return *broken;
    if (auto error = pending.empty() ? FileError() : file.write_all(pending)) {
      broken = Error{error.text()};
      return *broken;
    }
    pending.clear();
    return {};
  }

  Status emit(const char* bytes, std::size_t size) {
    if (broken) return *broken;
    offset += size;
    if (pending.size() + size < output_block) {
      pending.append(bytes, size);
      return {};
    }
    // A large piece goes to the file as it is, after what was pending.
    if (auto s = flush(); !s) return s;
    if (size >= output_block) {
      if (auto error = file.write_all(std::string_view(bytes, size))) broken = Error{error.text()};
      return broken ? Status(*broken) : Status{};
    }
    pending.append(bytes, size);
    return {};
  }
  Status emit(std::string_view bytes) { return emit(bytes.data(), bytes.size()); }

  Status fail_writing(Error error) {
    broken = std::move(error);
    return *broken;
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

  // The fields that an entry's local and its central header share, from the version needed
  // to the length of the extra field, which it answers; the checksum and the sizes as zeros
  // unless `known`.
  std::string shared_fields(std::string& out, const Entry& e, bool known) const {
    const std::string fields = extra();
    put16(out, version_needed);
    put16(out, e.flags);
    put16(out, method_deflate);
    put16(out, dos_time);
    put16(out, dos_date);
    put32(out, known ? e.crc : 0);
    put32(out, known ? e.packed : 0);
    put32(out, known ? e.written : 0);
    put16(out, static_cast<std::uint32_t>(e.name.size()));
    put16(out, static_cast<std::uint32_t>(fields.size()));
    return fields;
  }

  // --- the steps, written in their order

  Status write_step(Step& step) {
    switch (step.kind) {
      case Step::Kind::begin: {
        if (offset > zip_max_entry_bytes)
          return fail_writing(
              fail("the archive is larger than {} bytes, which needs ZIP64", zip_max_entry_bytes));
        writing = Entry{std::move(step.name), 0, offset, 0, 0, 0};
        writing.flags = static_cast<std::uint16_t>(flag_data_descriptor |
                                                   (is_ascii(writing.name) ? 0 : flag_utf8_name));
        std::string header;
        put32(header, local_header_signature);
        // Checksum and sizes are not known yet: they follow the data.
        const std::string fields = shared_fields(header, writing, false);
        header += writing.name;
        header += fields;
        return emit(header);
      }
      case Step::Kind::piece: {
        Piece& p = *step.piece;
        if (p.error) return fail_writing(std::move(*p.error));
        writing.crc = writing.written == 0 ? p.crc
                                           : static_cast<std::uint32_t>(crc32_combine(
                                                 writing.crc, p.crc, static_cast<z_off_t>(p.size)));
        writing.written += p.size;
        writing.packed += p.packed.size();
        const Status s = emit(p.packed.data(), p.packed.size());
        step.piece.reset();
        return s;
      }
      case Step::Kind::end: {
        if (writing.packed > zip_max_entry_bytes) return fail_writing(too_large(writing.name));
        std::string descriptor;
        put32(descriptor, data_descriptor_signature);
        put32(descriptor, writing.crc);
        put32(descriptor, writing.packed);
        put32(descriptor, writing.written);
        if (auto s = emit(descriptor); !s) return s;
        std::string& c = central;
        put32(c, central_header_signature);
        put16(c, version_made_by);
        const std::string fields = shared_fields(c, writing, true);
        put16(c, 0);  // comment
        put16(c, 0);  // disk
        put16(c, 0);  // internal attributes
        put32(c, external_attributes);
        put32(c, writing.offset);
        c += writing.name;
        c += fields;
        ++entries;
        return {};
      }
      case Step::Kind::then:
        step.then();
        return {};
    }
    return {};
  }

  enum class Wait { none, room, all };

  // Writes the steps whose turn it is, as far as their pieces are compressed; waits for
  // pieces while more than a few are out (`room`) or until every step is written (`all`).
  Status write_steps(Wait wait) {
    while (!broken && !steps.empty()) {
      Step& step = steps.front();
      if (step.kind == Step::Kind::piece) {
        const bool must = wait == Wait::all || (wait == Wait::room && pieces_out >= 2 * threads);
        if (!pool.ready(*step.piece, must)) break;
        --pieces_out;
      }
      const Status s = write_step(step);
      steps.pop_front();
      if (!s) return s;
    }
    if (broken) return *broken;
    return {};
  }

  void add_step(Step step) { steps.push_back(std::move(step)); }

  // Hands the filling piece over, and starts the next one.
  Status hand_over(bool last) {
    Piece* p = filling.get();
    p->last = last;
    p->dictionary = std::move(dictionary);
    dictionary.clear();
    if (!last) {
      const std::size_t keep = std::min(p->data.size(), deflate_window);
      dictionary.assign(p->data.data() + p->data.size() - keep, keep);
    }
    if (auto s = write_steps(Wait::room); !s) return s;
    add_step({Step::Kind::piece, {}, std::move(filling), {}});
    ++pieces_out;
    const bool small = last && p->dictionary.empty() && p->data.size() <= small_entry_bytes;
    if (small || !pool.submit(p)) {
      if (!own) own.emplace();
      own->run(*p);
      p->done = true;
    }
    if (!last) {
      filling = std::make_unique<Piece>();
      filling->data.reserve(zip_piece_bytes);
    }
    return write_steps(Wait::none);
  }
};

ZipWriter::ZipWriter(const File& file, std::chrono::system_clock::time_point entries_time,
                     unsigned workers)
    : state_(new State(file, entries_time, workers)) {}

// An unfinished archive keeps what was handed over, as far as it goes to the file in whole
// blocks; no central directory is added. The compressing threads end before the pieces they
// hold are let go.
ZipWriter::~ZipWriter() {
  if (!state_->broken) (void)state_->write_steps(State::Wait::all);
}

Status ZipWriter::open() { return {}; }

Status ZipWriter::begin_entry(std::string_view name, std::uint64_t size) {
  State& s = *state_;
  if (s.in_entry) return Error{"an entry is still open"};
  if (s.broken) return *s.broken;
  if (size > zip_max_entry_bytes) {
    // Failures of the entries before it come first.
    UBO_TRY(s.write_steps(State::Wait::all));
    return too_large(name);
  }
  s.in_entry = true;
  s.name = name;
  s.given = 0;
  s.filling = std::make_unique<Piece>();
  s.filling->data.reserve(
      size == 0 ? unknown_size_buffer
                : static_cast<std::size_t>(std::min<std::uint64_t>(size, zip_piece_bytes)));
  s.dictionary.clear();
  s.add_step({State::Step::Kind::begin, std::string(name), {}, {}});
  return s.write_steps(State::Wait::none);
}

Status ZipWriter::write(const char* data, std::size_t size) {
  State& s = *state_;
  if (!s.in_entry) return Error{"no entry is open"};
  if (s.broken) return *s.broken;
  s.given += size;
  if (s.given > zip_max_entry_bytes) {
    UBO_TRY(s.write_steps(State::Wait::all));
    return too_large(s.name);
  }
  while (size > 0) {
    if (s.filling->data.size() == zip_piece_bytes) UBO_TRY(s.hand_over(false));
    const std::size_t part = std::min(size, zip_piece_bytes - s.filling->data.size());
    s.filling->data.append(data, part);
    data += part;
    size -= part;
  }
  return {};
}

Status ZipWriter::end_entry() {
  State& s = *state_;
  if (!s.in_entry) return Error{"no entry is open"};
  s.in_entry = false;
  if (s.broken) return *s.broken;
  UBO_TRY(s.hand_over(true));
  s.add_step({State::Step::Kind::end, {}, {}, {}});
  return s.write_steps(State::Wait::none);
}

Status ZipWriter::add(std::string_view name, std::string_view bytes) {
  if (auto s = begin_entry(name, bytes.size()); !s) return s;
  if (auto s = write(bytes.data(), bytes.size()); !s) return s;
  return end_entry();
}

Status ZipWriter::then(std::function<void()> fn) {
  State& s = *state_;
  if (s.broken) return *s.broken;
  s.add_step({State::Step::Kind::then, {}, {}, std::move(fn)});
  return s.write_steps(State::Wait::none);
}

Status ZipWriter::drain() { return state_->write_steps(State::Wait::all); }

Status ZipWriter::finish() {
  State& s = *state_;
  if (s.in_entry) return Error{"an entry is still open"};
  UBO_TRY(s.write_steps(State::Wait::all));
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

namespace {

// The archive's bytes as libarchive reads an open descriptor, through the file layer: blocks
// of 64 KiB, skips in whole blocks, seeks for the central directory.
struct ArchiveSource {
  File file;
  std::vector<char> block = std::vector<char>(64 * 1024);
  bool can_skip = true;
};

la_ssize_t source_read(archive* a, void* data, const void** buffer) {
  auto& source = *static_cast<ArchiveSource*>(data);
  *buffer = source.block.data();
  auto n = source.file.read(source.block.data(), source.block.size());
  if (!n) {
    archive_set_error(a, n.error().code(), "Error reading the archive");
    return -1;
  }
  return static_cast<la_ssize_t>(*n);
}

la_int64_t source_skip(archive* a, void* data, la_int64_t request) {
  auto& source = *static_cast<ArchiveSource*>(data);
  if (!source.can_skip) return 0;
  const auto block = static_cast<la_int64_t>(source.block.size());
  const la_int64_t skip = request / block * block;
  if (skip == 0) return 0;
  auto before = source.file.seek(0, File::From::here);
  auto after = before ? source.file.seek(skip, File::From::here) : before;
  if (after) return static_cast<la_int64_t>(*after - *before);
  // A seek that failed once fails again; the library reads past what it skips instead.
  source.can_skip = false;
  if (after.error().code() == ESPIPE) return 0;
  archive_set_error(a, after.error().code(), "Error seeking in the archive");
  return -1;
}

la_int64_t source_seek(archive* a, void* data, la_int64_t offset, int whence) {
  auto& source = *static_cast<ArchiveSource*>(data);
  const File::From from = whence == SEEK_SET   ? File::From::start
                          : whence == SEEK_CUR ? File::From::here
                                               : File::From::end;
  auto at = source.file.seek(offset, from);
  if (at) return static_cast<la_int64_t>(*at);
  archive_set_error(a, at.error().code(), "Error seeking in the archive");
  return ARCHIVE_FATAL;
}

int open_source(archive* a, ArchiveSource& source) {
  archive_read_set_read_callback(a, source_read);
  archive_read_set_skip_callback(a, source_skip);
  archive_read_set_seek_callback(a, source_seek);
  archive_read_set_callback_data(a, &source);
  return archive_read_open1(a);
}

// The central directory read apart from the library, for the names as the archive stores
// them: the library rewrites some ("\\" into "/" in a name without "/", a "/" added to a
// folder's, a name cut at a NUL, one it cannot convert dropped).

std::uint32_t le16(std::string_view p, std::size_t at) {
  return static_cast<std::uint32_t>(static_cast<unsigned char>(p[at])) |
         static_cast<std::uint32_t>(static_cast<unsigned char>(p[at + 1])) << 8;
}
std::uint32_t le32(std::string_view p, std::size_t at) {
  return le16(p, at) | le16(p, at + 2) << 16;
}
std::uint64_t le64(std::string_view p, std::size_t at) {
  return le32(p, at) | static_cast<std::uint64_t>(le32(p, at + 4)) << 32;
}

// The archive's bytes by their offset: a file read through the file layer, or bytes in
// memory.
class ArchiveBytes {
 public:
  ArchiveBytes(const File& file, const std::optional<std::string>& bytes)
      : file_(file), bytes_(bytes) {}

  Result<std::uint64_t> size() const {
    if (bytes_) return static_cast<std::uint64_t>(bytes_->size());
    auto end = file_.seek(0, File::From::end);
    if (!end) return Error{end.error().text()};
    return *end;
  }

  // The bytes at `offset`, fewer than `size` only at the end.
  Result<std::string> at(std::uint64_t offset, std::size_t size) const {
    if (bytes_) {
      if (offset >= bytes_->size()) return std::string();
      return bytes_->substr(static_cast<std::size_t>(offset), size);
    }
    if (auto at = file_.seek(static_cast<std::int64_t>(offset), File::From::start); !at)
      return Error{at.error().text()};
    std::string out(size, '\0');
    std::size_t got = 0;
    while (got < size) {
      auto n = file_.read(out.data() + got, size - got);
      if (!n) return Error{n.error().text()};
      if (*n == 0) break;
      got += *n;
    }
    out.resize(got);
    return out;
  }

 private:
  const File& file_;
  const std::optional<std::string>& bytes_;
};

// One record of the central directory: where its local header lies, and its name.
struct StoredName {
  std::uint64_t offset;
  std::string name;
};

constexpr std::string_view central_signature = "PK\x01\x02";
constexpr std::string_view end_record_signature = "PK\x05\x06";
constexpr std::string_view zip64_locator_record = "PK\x06\x07";
// The end record lies within this many bytes of the archive's end (the library looks no
// further).
constexpr std::size_t end_record_search = 16 * 1024;

// The records of the central directory in the order in which the library hands out the
// entries: by the offset of their local headers, and of records naming the same local header
// only the first. The directory is found as the library finds it: the last end record in the
// archive's tail, the ZIP64 end record's offset when a locator precedes it, and otherwise just
// before the end record, which allows for bytes put before the archive.
Result<std::vector<StoredName>> stored_names(const ArchiveBytes& bytes) {
  const Error damaged{"the central directory cannot be read"};
  UBO_ASSIGN_OR_RETURN(const std::uint64_t size, bytes.size());
  const std::uint64_t tail_at = size > end_record_search ? size - end_record_search : 0;
  UBO_ASSIGN_OR_RETURN(const std::string tail,
                       bytes.at(tail_at, static_cast<std::size_t>(size - tail_at)));
  if (tail.size() < 22) return damaged;
  std::size_t end = tail.size() - 22;
  while (tail.compare(end, 4, end_record_signature) != 0) {
    if (end == 0) return damaged;
    --end;
  }
  const std::uint64_t end_at = tail_at + end;
  const std::uint64_t central_size = le32(tail, end + 12);
  if (central_size > end_at) return damaged;
  std::uint64_t at = end_at - central_size;
  if (end >= 20 && tail.compare(end - 20, 4, zip64_locator_record) == 0) {
    UBO_ASSIGN_OR_RETURN(const std::string zip64_end, bytes.at(le64(tail, end - 20 + 8), 56));
    if (zip64_end.size() < 56) return damaged;
    at = le64(zip64_end, 48);
  }

  // The records, read a block at a time.
  std::vector<StoredName> out;
  std::string block;
  std::uint64_t block_at = at;
  const auto need = [&](std::size_t n) -> Result<std::string_view> {
    if (at < block_at || at + n > block_at + block.size()) {
      UBO_ASSIGN_OR_RETURN(block, bytes.at(at, std::max<std::size_t>(n, 64 * 1024)));
      block_at = at;
      if (block.size() < n) return damaged;
    }
    return std::string_view(block).substr(static_cast<std::size_t>(at - block_at), n);
  };
  for (;;) {
    UBO_ASSIGN_OR_RETURN(const std::string_view signature, need(4));
    if (signature != central_signature) break;
    UBO_ASSIGN_OR_RETURN(const std::string_view fixed, need(46));
    const std::uint32_t packed = le32(fixed, 20), unpacked = le32(fixed, 24);
    const std::size_t name_size = le16(fixed, 28), extra_size = le16(fixed, 30),
                      comment_size = le16(fixed, 32);
    std::uint64_t offset = le32(fixed, 42);
    UBO_ASSIGN_OR_RETURN(const std::string_view record, need(46 + name_size + extra_size));
    StoredName& stored = out.emplace_back();
    stored.name = std::string(record.substr(46, name_size));
    // A local header above 4 GiB: its offset comes from the ZIP64 field, after the sizes that
    // the field also holds.
    std::string_view extra = record.substr(46 + name_size);
    while (offset == 0xFFFFFFFFu && extra.size() >= 4) {
      const std::size_t field = le16(extra, 2);
      if (extra.size() < 4 + field) break;
      if (le16(extra, 0) == 0x0001) {
        std::size_t skip = (unpacked == 0xFFFFFFFFu ? 8 : 0) + (packed == 0xFFFFFFFFu ? 8 : 0);
        if (field >= skip + 8) offset = le64(extra, 4 + skip);
        break;
      }
      extra.remove_prefix(4 + field);
    }
    stored.offset = offset;
    at += 46 + name_size + extra_size + comment_size;
  }
  std::stable_sort(out.begin(), out.end(),
                   [](const StoredName& a, const StoredName& b) { return a.offset < b.offset; });
  out.erase(
      std::unique(out.begin(), out.end(),
                  [](const StoredName& a, const StoredName& b) { return a.offset == b.offset; }),
      out.end());
  return out;
}

// Whether the library's name for an entry can be that of the record paired with it: the same
// but for the library's rewrites. Only names wholly in ASCII are compared, as the library
// converts others into its own character set.
bool same_entry(std::string_view stored, const char* read) {
  if (read == nullptr) return true;
  const std::string_view library(read);
  if (!is_ascii(stored) || !is_ascii(library)) return true;
  const auto plain = [](std::string_view name) {
    std::string out(name.substr(0, name.find('\0')));
    std::replace(out.begin(), out.end(), '\\', '/');
    if (out.ends_with('/')) out.pop_back();
    return out;
  };
  return plain(stored) == plain(library);
}

}  // namespace

struct ZipReader::State {
  ArchiveSource source;
  std::optional<std::string> bytes;  // open_bytes: the archive itself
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
  std::vector<StoredName> names;  // in the order of the entries
  std::size_t named = 0;          // how many of them were handed out

  // The current header's entry, named as the directory stores it.
  Result<ZipEntry> header_entry() {
    if (named >= names.size() || !same_entry(names[named].name, archive_entry_pathname(header)))
      return failed(ZipFailure::damaged,
                    "the central directory does not name the entries the archive holds");
    return entry_of(header, std::move(names[named++].name));
  }

  Error failed(ZipFailure why, std::string text) {
    failure = why;
    return Error{std::move(text)};
  }
};

ZipReader::ZipReader() : state_(new State) {}

ZipReader::~ZipReader() {
  if (state_->a) archive_read_free(state_->a);
}

Status ZipReader::open(const std::filesystem::path& path) {
  // Only a regular file: a FIFO at the path would block the open until a writer came.
  auto file = open_regular_file(path);
  if (!file) return state_->failed(ZipFailure::unreadable, file.error().text());
  state_->source.file = std::move(*file);
  return {};
}

Status ZipReader::open_bytes(std::string bytes) {
  state_->bytes = std::move(bytes);
  return {};
}

Status ZipReader::read_directory() {
  State& s = *state_;
  if (s.a) return s.failed(ZipFailure::damaged, "the central directory was read already");
  // What is no archive at all fails with the library's text.
  auto stored = stored_names(ArchiveBytes(s.source.file, s.bytes));
  if (!s.bytes)
    if (auto start = s.source.file.seek(0, File::From::start); !start)
      return s.failed(ZipFailure::damaged, start.error().text());
  s.utf8.emplace();
  UseLocale names(s.utf8->get());
  s.a = archive_read_new();
  if (!s.a) return s.failed(ZipFailure::damaged, "out of memory");
  if (archive_read_support_format_zip_seekable(s.a) != ARCHIVE_OK ||
      (s.bytes ? archive_read_open_memory(s.a, s.bytes->data(), s.bytes->size())
               : open_source(s.a, s.source)) != ARCHIVE_OK)
    return s.failed(ZipFailure::damaged, archive_text(s.a));
  s.first = archive_read_next_header(s.a, &s.header);
  if (s.first < ARCHIVE_WARN) return s.failed(ZipFailure::damaged, archive_text(s.a));
  if (!stored) return s.failed(ZipFailure::damaged, stored.error());
  s.names = std::move(*stored);
  if (s.first != ARCHIVE_EOF) {
    UBO_ASSIGN_OR_RETURN(auto entry, s.header_entry());
    s.pending_entry = std::move(entry);
  }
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
  UBO_ASSIGN_OR_RETURN(s.current, s.header_entry());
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
