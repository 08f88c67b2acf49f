#include "base/zip.h"

#include <archive.h>
#include <archive_entry.h>
#include <zlib.h>

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <deque>
#include <limits>
#include <memory>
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
//
// The central directory is read once, apart from the library, and shared by every reader of
// the archive. In an archive whose every record is plain (stored or deflated, not encrypted,
// made on Unix as a file or a folder, no ZIP64, the directory just before its end record), a
// reader goes straight to an entry's local header by the directory's offset and unpacks it
// itself, one read for a small entry and none for the time or the locale. Whatever else the
// archive holds, or whatever goes wrong with an entry (a local header that does not match its
// record, damaged data, a checksum or a size that does not match), is left to the library,
// which reads that entry afresh and so answers as it would have from the start, with its own
// texts.

namespace {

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

// The archive's bytes by their offset: a file read without moving its position, so that
// readers on several threads share it, or bytes in memory.
class ArchiveBytes {
 public:
  static Result<ArchiveBytes> of_file(File file) {
    auto end = file.seek(0, File::From::end);
    if (!end) return Error{end.error().text()};
    ArchiveBytes out;
    out.file_ = std::move(file);
    out.size_ = *end;
    return out;
  }
  static ArchiveBytes of_bytes(std::string bytes) {
    ArchiveBytes out;
    out.size_ = bytes.size();
    out.bytes_ = std::move(bytes);
    return out;
  }

  std::uint64_t size() const { return size_; }
  const std::optional<std::string>& memory() const { return bytes_; }

  // Up to `size` bytes at `offset`: how many, fewer only at the end.
  FileResult<std::size_t> read(std::uint64_t offset, char* out, std::size_t size) const {
    if (bytes_) {
      if (offset >= bytes_->size()) return std::size_t{0};
      const std::size_t n = std::min<std::size_t>(size, bytes_->size() - offset);
      std::memcpy(out, bytes_->data() + offset, n);
      return n;
    }
    std::size_t got = 0;
    while (got < size) {
      auto n = file_.read_at(offset + got, out + got, size - got);
      if (!n) return n.error();
      if (*n == 0) break;
      got += *n;
    }
    return got;
  }

  Result<std::string> at(std::uint64_t offset, std::size_t size) const {
    std::string out(size, '\0');
    auto n = read(offset, out.data(), size);
    if (!n) return Error{n.error().text()};
    out.resize(*n);
    return out;
  }

 private:
  ArchiveBytes() = default;
  File file_;
  std::optional<std::string> bytes_;
  std::uint64_t size_ = 0;
};

// One record of the central directory.
struct Record {
  std::uint64_t offset = 0;  // of the local header
  std::string name;
  std::uint32_t crc = 0;
  std::uint64_t packed = 0;
  std::uint64_t unpacked = 0;
  std::uint16_t method = 0;
  ZipEntryKind kind = ZipEntryKind::file;  // of a plain record
};

struct Directory {
  std::vector<Record> records;  // in the order of the entries
  bool plain = false;           // every record is unpacked by the reader itself
};

// The archive and its directory, shared by the readers of one archive.
struct Archive {
  ArchiveBytes bytes;
  Directory directory;
};

constexpr std::string_view central_signature = "PK\x01\x02";
constexpr std::string_view end_record_signature = "PK\x05\x06";
constexpr std::string_view zip64_locator_record = "PK\x06\x07";
constexpr std::string_view local_signature = "PK\x03\x04";
// The end record lies within this many bytes of the archive's end (the library looks no
// further).
constexpr std::size_t end_record_search = 16 * 1024;
constexpr std::uint16_t method_store = 0;
constexpr std::uint16_t flags_encrypted = 0x0001 | 0x0040;  // traditional, strong
constexpr unsigned host_unix = 3;
constexpr std::uint32_t mode_type = 0170000, mode_file = 0100000, mode_folder = 0040000;

// Whether the extra fields are laid out whole, each one of those that say nothing the
// reader needs (times, owners): no sizes, modes or names that would override the record's.
bool plain_extra(std::string_view extra) {
  while (!extra.empty()) {
    if (extra.size() < 4) return false;
    const std::size_t id = le16(extra, 0), size = le16(extra, 2);
    if (extra.size() < 4 + size) return false;
    if (id != 0x5455 && id != 0x7855 && id != 0x7875 && id != 0x000a) return false;
    extra.remove_prefix(4 + size);
  }
  return true;
}

// The records of the central directory in the order in which the library hands out the
// entries: by the offset of their local headers, and of records naming the same local header
// only the first. The directory is found as the library finds it: the last end record in the
// archive's tail, the ZIP64 end record's offset when a locator precedes it, and otherwise just
// before the end record, which allows for bytes put before the archive.
Result<Directory> read_records(const ArchiveBytes& bytes) {
  const Error damaged{"the central directory cannot be read"};
  const std::uint64_t size = bytes.size();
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
  Directory out;
  // Only an archive laid out as the writer lays it out: one disk, the directory where the end
  // record says, right before it.
  out.plain = end > 0 && le16(tail, end + 4) == 0 && le16(tail, end + 6) == 0 &&
              le16(tail, end + 8) == le16(tail, end + 10) && le32(tail, end + 16) == at;
  if (end >= 20 && tail.compare(end - 20, 4, zip64_locator_record) == 0) {
    UBO_ASSIGN_OR_RETURN(const std::string zip64_end, bytes.at(le64(tail, end - 20 + 8), 56));
    if (zip64_end.size() < 56) return damaged;
    at = le64(zip64_end, 48);
    out.plain = false;
  }

  // The records, read a block at a time. A view that need() gives lasts only until its next
  // call, which may read another block in the place of the one it points into.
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
    {
      UBO_ASSIGN_OR_RETURN(const std::string_view signature, need(4));
      if (signature != central_signature) break;
    }
    std::size_t name_size = 0, extra_size = 0, comment_size = 0;
    {
      UBO_ASSIGN_OR_RETURN(const std::string_view fixed, need(46));
      name_size = le16(fixed, 28);
      extra_size = le16(fixed, 30);
      comment_size = le16(fixed, 32);
    }
    // The whole record, its fixed part among it: every other field is read from this view.
    UBO_ASSIGN_OR_RETURN(const std::string_view record, need(46 + name_size + extra_size));
    const unsigned host = le16(record, 4) >> 8;
    const std::uint16_t flags = static_cast<std::uint16_t>(le16(record, 8));
    const std::uint32_t packed = le32(record, 20), unpacked = le32(record, 24);
    const std::uint32_t mode = le32(record, 38) >> 16;
    std::uint64_t offset = le32(record, 42);
    Record& stored = out.records.emplace_back();
    stored.name = std::string(record.substr(46, name_size));
    stored.crc = le32(record, 16);
    stored.packed = packed;
    stored.unpacked = unpacked;
    stored.method = static_cast<std::uint16_t>(le16(record, 10));
    // A local header above 4 GiB: its offset comes from the ZIP64 field, after the sizes that
    // the field also holds.
    std::string_view extra = record.substr(46 + name_size);
    const bool plain_record =
        (stored.method == method_store || stored.method == method_deflate) &&
        (flags & flags_encrypted) == 0 && host == host_unix &&
        ((mode & mode_type) == mode_file || (mode & mode_type) == mode_folder) &&
        !stored.name.empty() &&
        stored.name.find_first_of(std::string_view("\0\\", 2)) == std::string::npos &&
        packed != 0xFFFFFFFFu && unpacked != 0xFFFFFFFFu && offset != 0xFFFFFFFFu &&
        le16(record, 34) == 0 && plain_extra(extra);
    out.plain = out.plain && plain_record;
    stored.kind = (mode & mode_type) == mode_folder || stored.name.ends_with('/')
                      ? ZipEntryKind::folder
                      : ZipEntryKind::file;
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
  // The records fill the directory up to the end record.
  out.plain = out.plain && at == end_at;
  std::stable_sort(out.records.begin(), out.records.end(),
                   [](const Record& a, const Record& b) { return a.offset < b.offset; });
  out.records.erase(
      std::unique(out.records.begin(), out.records.end(),
                  [](const Record& a, const Record& b) { return a.offset == b.offset; }),
      out.records.end());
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

// The archive's bytes as libarchive reads them: blocks of 64 KiB at a position of the
// source's own, skips in whole blocks, seeks for the central directory.
struct ArchiveSource {
  std::shared_ptr<const Archive> shared;
  std::uint64_t position = 0;
  std::vector<char> block = std::vector<char>(64 * 1024);
};

la_ssize_t source_read(archive* a, void* data, const void** buffer) {
  auto& source = *static_cast<ArchiveSource*>(data);
  *buffer = source.block.data();
  auto n = source.shared->bytes.read(source.position, source.block.data(), source.block.size());
  if (!n) {
    archive_set_error(a, n.error().code(), "Error reading the archive");
    return -1;
  }
  source.position += *n;
  return static_cast<la_ssize_t>(*n);
}

la_int64_t source_skip(archive*, void* data, la_int64_t request) {
  auto& source = *static_cast<ArchiveSource*>(data);
  const auto block = static_cast<la_int64_t>(source.block.size());
  const la_int64_t skip = request / block * block;
  source.position += static_cast<std::uint64_t>(skip);
  return skip;
}

la_int64_t source_seek(archive* a, void* data, la_int64_t offset, int whence) {
  auto& source = *static_cast<ArchiveSource*>(data);
  const auto base = whence == SEEK_SET   ? 0
                    : whence == SEEK_CUR ? static_cast<la_int64_t>(source.position)
                                         : static_cast<la_int64_t>(source.shared->bytes.size());
  if (offset < -base) {
    archive_set_error(a, EINVAL, "Error seeking in the archive");
    return ARCHIVE_FATAL;
  }
  source.position = static_cast<std::uint64_t>(base + offset);
  return static_cast<la_int64_t>(source.position);
}

// What the reader reads at once: an entry's bytes, or a small entry with its local header.
constexpr std::size_t window_bytes = 1024 * 1024;
// What a reading of every header one after the other reads at once: with a header, those of
// the small entries after it.
constexpr std::size_t headers_ahead = 256 * 1024;
// Room for a local header's extra fields beyond those of its record, read with the entry.
constexpr std::size_t local_extra_room = 64;

}  // namespace

struct ZipReader::State {
  // Until the directory is read: what open() or open_bytes() was given.
  std::optional<File> file;
  std::optional<std::string> bytes;
  std::shared_ptr<const Archive> shared;

  // The library's reading of the archive: made when the archive is not plain, or when an
  // entry is left to it.
  ArchiveSource source;
  archive* a = nullptr;
  archive_entry* header = nullptr;
  int first = ARCHIVE_EOF;  // the first header, read as the library opens the archive
  bool pending = false;     // ... and not handed out yet
  std::optional<ZipEntry> pending_entry;
  std::size_t named = 0;   // of the directory's records, how many the library handed out
  std::size_t handed = 0;  // of the library's entries, how many were handed out
  std::optional<Utf8Locale> utf8;

  // The current entry.
  enum class Reading { none, ours, library };
  Reading reading = Reading::none;
  std::size_t next_index = 0;  // the index next() hands out
  std::size_t index = 0;       // of the current entry
  ZipEntry current;
  std::uint64_t current_read = 0;  // bytes of the current entry handed out
  ZipFailure failure = ZipFailure::none;

  // The reader's own unpacking of the current entry.
  std::unique_ptr<char[]> window;
  std::uint64_t window_at = 0;
  std::size_t window_size = 0;
  std::uint64_t data_at = 0;  // the next of the entry's bytes in the archive
  std::uint64_t packed_left = 0;
  std::uint32_t crc = 0;
  bool stream_end = false;
  z_stream z{};
  bool z_ready = false;

  ~State() {
    if (a) archive_read_free(a);
    if (z_ready) inflateEnd(&z);
  }

  Error failed(ZipFailure why, std::string text) {
    failure = why;
    return Error{std::move(text)};
  }

  const std::vector<Record>& records() const { return shared->directory.records; }

  // The library's current header's entry, named as the directory stores it.
  Result<ZipEntry> header_entry() {
    if (named >= records().size() ||
        !same_entry(records()[named].name, archive_entry_pathname(header)))
      return failed(ZipFailure::damaged,
                    "the central directory does not name the entries the archive holds");
    return entry_of(header, records()[named++].name);
  }

  // Opens the archive with the library and reads its first header.
  Status open_library() {
    if (a) archive_read_free(a);
    a = nullptr;
    named = handed = 0;
    pending = false;
    pending_entry.reset();
    if (!utf8) utf8.emplace();
    UseLocale names(*utf8);
    a = archive_read_new();
    if (!a) return failed(ZipFailure::damaged, "out of memory");
    source.shared = shared;
    source.position = 0;
    const auto& memory = shared->bytes.memory();
    if (archive_read_support_format_zip_seekable(a) != ARCHIVE_OK) {
      return failed(ZipFailure::damaged, archive_text(a));
    }
    int opened;
    if (memory) {
      opened = archive_read_open_memory(a, memory->data(), memory->size());
    } else {
      archive_read_set_read_callback(a, source_read);
      archive_read_set_skip_callback(a, source_skip);
      archive_read_set_seek_callback(a, source_seek);
      archive_read_set_callback_data(a, &source);
      opened = archive_read_open1(a);
    }
    if (opened != ARCHIVE_OK) return failed(ZipFailure::damaged, archive_text(a));
    first = archive_read_next_header(a, &header);
    if (first < ARCHIVE_WARN) return failed(ZipFailure::damaged, archive_text(a));
    if (first != ARCHIVE_EOF) {
      UBO_ASSIGN_OR_RETURN(auto entry, header_entry());
      pending_entry = std::move(entry);
    }
    pending = true;
    return {};
  }

  // The library's next entry.
  Result<std::optional<ZipEntry>> library_next() {
    if (pending) {
      pending = false;
      if (first == ARCHIVE_EOF) return std::optional<ZipEntry>();
      ++handed;
      return std::optional<ZipEntry>(std::move(*pending_entry));
    }
    UseLocale names(*utf8);
    const int r = archive_read_next_header(a, &header);
    if (r == ARCHIVE_EOF) return std::optional<ZipEntry>();
    if (r < ARCHIVE_WARN) return failed(ZipFailure::damaged, archive_text(a));
    UBO_ASSIGN_OR_RETURN(auto entry, header_entry());
    ++handed;
    return std::optional<ZipEntry>(std::move(entry));
  }

  // The library's entry at `at`, opened afresh when it went past it.
  Result<std::optional<ZipEntry>> library_at(std::size_t at) {
    if (!a || handed > at) UBO_TRY(open_library());
    std::optional<ZipEntry> entry;
    while (handed <= at) {
      UBO_ASSIGN_OR_RETURN(entry, library_next());
      if (!entry) return entry;
    }
    return entry;
  }

  // Has the window hold `size` bytes at `offset` (fewer only at the archive's end), reading
  // `read` bytes there when it does not hold them yet.
  bool fill(std::uint64_t offset, std::size_t size, std::size_t read) {
    if (offset >= window_at && offset + size <= window_at + window_size) return true;
    if (!window) window.reset(new char[window_bytes]);
    auto n = shared->bytes.read(offset, window.get(), std::min(std::max(size, read), window_bytes));
    if (!n) {
      window_size = 0;
      return false;
    }
    window_at = offset;
    window_size = *n;
    return true;
  }
  std::string_view in_window(std::uint64_t offset, std::size_t size) const {
    if (offset < window_at || offset + size > window_at + window_size) return {};
    return std::string_view(window.get() + (offset - window_at), size);
  }

  // Reads the local header of the record at `at` itself and makes ready to unpack its entry:
  // false when it is not one for the reader to unpack (the library is asked instead).
  // `ahead`: read as far as the window goes, for the headers after it.
  bool our_header(std::size_t at, bool ahead) {
    const Record& r = records()[at];
    const std::size_t guess =
        ahead ? headers_ahead
              : static_cast<std::size_t>(std::min<std::uint64_t>(
                    30 + r.name.size() + local_extra_room + r.packed, window_bytes));
    if (!fill(r.offset, 30, guess)) return false;
    const std::string_view fixed = in_window(r.offset, 30);
    if (fixed.size() != 30 || !fixed.starts_with(local_signature)) return false;
    const std::size_t name_size = le16(fixed, 26), extra_size = le16(fixed, 28);
    const std::uint32_t local_crc = le32(fixed, 14), local_packed = le32(fixed, 18),
                        local_unpacked = le32(fixed, 22);
    // The library takes the method and the encryption from the local header, and its sizes
    // and checksum where they are given.
    if ((le16(fixed, 6) & flags_encrypted) != 0 || le16(fixed, 8) != r.method ||
        (local_crc != 0 && local_crc != r.crc) || (local_packed != 0 && local_packed != r.packed) ||
        (local_unpacked != 0 && local_unpacked != r.unpacked))
      return false;
    if (!fill(r.offset, 30 + name_size + extra_size, guess)) return false;
    const std::string_view rest = in_window(r.offset + 30, name_size + extra_size);
    if (rest.size() != name_size + extra_size || rest.substr(0, name_size) != r.name ||
        !plain_extra(rest.substr(name_size)))
      return false;
    if (r.method == method_deflate) {
      if (!z_ready) {
        if (inflateInit2(&z, -MAX_WBITS) != Z_OK) return false;
        z_ready = true;
      } else if (inflateReset(&z) != Z_OK) {
        return false;
      }
    }
    data_at = r.offset + 30 + name_size + extra_size;
    packed_left = r.packed;
    crc = static_cast<std::uint32_t>(::crc32(0, nullptr, 0));
    stream_end = false;
    return true;
  }

  Result<std::optional<ZipEntry>> entry_at(std::size_t at, bool ahead) {
    if (!shared) return failed(ZipFailure::damaged, "the central directory was not read");
    reading = Reading::none;
    std::optional<ZipEntry> entry;
    if (shared->directory.plain && at >= records().size()) return entry;
    if (shared->directory.plain && our_header(at, ahead)) {
      const Record& r = records()[at];
      entry.emplace();
      entry->name = r.name;
      entry->size = r.unpacked;
      entry->kind = r.kind;
      reading = Reading::ours;
    } else {
      UBO_ASSIGN_OR_RETURN(entry, library_at(at));
      if (!entry) return entry;
      reading = Reading::library;
    }
    index = at;
    next_index = at + 1;
    current = *entry;
    current_read = 0;
    return entry;
  }

  // Some bytes of the current entry unpacked by the reader itself, as many as `size` but at
  // its end; nullopt when the library is to take over from here.
  std::optional<std::size_t> our_read(char* buffer, std::size_t size) {
    const Record& r = records()[index];
    // A folder holds no bytes, as the library reads it, whatever its record declares and
    // whatever lies after its local header.
    if (size == 0 || r.kind == ZipEntryKind::folder) return 0;
    size = std::min<std::size_t>(size, std::numeric_limits<uInt>::max());
    std::size_t made = 0;
    while (made < size && packed_left > 0 && !stream_end) {
      if (in_window(data_at, 1).empty()) {
        const auto want =
            static_cast<std::size_t>(std::min<std::uint64_t>(packed_left, window_bytes));
        if (!fill(data_at, want, want) || in_window(data_at, 1).empty())
          return std::nullopt;  // the archive ends before the entry
      }
      const auto available = static_cast<std::size_t>(
          std::min<std::uint64_t>(window_at + window_size - data_at, packed_left));
      const char* from = window.get() + (data_at - window_at);
      std::size_t used;
      if (r.method == method_store) {
        used = std::min(available, size - made);
        std::memcpy(buffer + made, from, used);
        made += used;
      } else {
        z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(from));
        z.avail_in = static_cast<uInt>(available);
        z.next_out = reinterpret_cast<Bytef*>(buffer + made);
        z.avail_out = static_cast<uInt>(size - made);
        const int result = inflate(&z, Z_NO_FLUSH);
        if (result != Z_OK && result != Z_STREAM_END) return std::nullopt;
        stream_end = result == Z_STREAM_END;
        used = available - z.avail_in;
        const std::size_t out = size - made - z.avail_out;
        if (used == 0 && out == 0 && !stream_end) return std::nullopt;
        made += out;
      }
      data_at += used;
      packed_left -= used;
    }
    if (made > 0) {
      if (current_read + made > r.unpacked) return std::nullopt;
      crc = static_cast<std::uint32_t>(
          ::crc32(crc, reinterpret_cast<const Bytef*>(buffer), static_cast<uInt>(made)));
      return made;
    }
    // The end: the entry's bytes and its Deflate stream end together, with the size and the
    // checksum of the record.
    if (packed_left != 0 || (r.method == method_deflate && !stream_end) ||
        current_read != r.unpacked || crc != r.crc)
      return std::nullopt;
    return 0;
  }

  // Hands the current entry over to the library, past the bytes handed out already.
  Status to_library() {
    const std::uint64_t skip = current_read;
    const std::size_t at = index;
    reading = Reading::none;
    UBO_ASSIGN_OR_RETURN(auto entry, library_at(at));
    if (!entry || entry->name != current.name)
      return failed(ZipFailure::damaged,
                    "the central directory does not name the entries the archive holds");
    current = std::move(*entry);
    reading = Reading::library;
    char chunk[16 * 1024];
    for (std::uint64_t done = 0; done < skip;) {
      const la_ssize_t n = archive_read_data(
          a, chunk, static_cast<std::size_t>(std::min<std::uint64_t>(sizeof chunk, skip - done)));
      if (n < 0)
        return failed(current.encrypted ? ZipFailure::encrypted : ZipFailure::damaged,
                      archive_text(a));
      if (n == 0) break;
      done += static_cast<std::uint64_t>(n);
    }
    return {};
  }
};

ZipReader::ZipReader() : state_(new State) {}

ZipReader::~ZipReader() = default;

Status ZipReader::open(const std::filesystem::path& path) {
  // Only a regular file: a FIFO at the path would block the open until a writer came.
  auto file = open_regular_file(path);
  if (!file) return state_->failed(ZipFailure::unreadable, file.error().text());
  state_->file = std::move(*file);
  return {};
}

Status ZipReader::open_bytes(std::string bytes) {
  state_->bytes = std::move(bytes);
  return {};
}

Status ZipReader::read_directory() {
  State& s = *state_;
  if (s.shared) return s.failed(ZipFailure::damaged, "the central directory was read already");
  auto bytes = s.bytes ? Result<ArchiveBytes>(ArchiveBytes::of_bytes(std::move(*s.bytes)))
                       : ArchiveBytes::of_file(s.file ? std::move(*s.file) : File());
  s.file.reset();
  s.bytes.reset();
  if (!bytes) return s.failed(ZipFailure::damaged, bytes.error());
  auto opened = std::make_shared<Archive>(Archive{std::move(*bytes), {}});
  auto records = read_records(opened->bytes);
  if (records) opened->directory = std::move(*records);
  s.shared = std::move(opened);
  // A plain archive whose first entry the reader reads itself needs nothing of the library.
  if (records && s.shared->directory.plain && (s.records().empty() || s.our_header(0, true)))
    return {};
  // What is no archive at all fails with the library's text.
  UBO_TRY(s.open_library());
  if (!records) return s.failed(ZipFailure::damaged, records.error());
  return {};
}

Status ZipReader::share(const ZipReader& other) {
  State& s = *state_;
  if (s.shared) return s.failed(ZipFailure::damaged, "the central directory was read already");
  if (!other.state_->shared)
    return s.failed(ZipFailure::damaged, "the central directory was not read");
  s.shared = other.state_->shared;
  if (!s.shared->directory.plain) return s.open_library();
  return {};
}

Result<std::optional<ZipEntry>> ZipReader::next() {
  return state_->entry_at(state_->next_index, true);
}

Result<std::optional<ZipEntry>> ZipReader::entry_at(std::size_t index) {
  return state_->entry_at(index, false);
}

Result<std::size_t> ZipReader::read(char* buffer, std::size_t size) {
  State& s = *state_;
  if (!s.shared) return s.failed(ZipFailure::damaged, "the central directory was not read");
  if (s.reading == State::Reading::none) return s.failed(ZipFailure::damaged, "no entry is open");
  if (s.reading == State::Reading::ours) {
    if (auto n = s.our_read(buffer, size)) {
      s.current_read += *n;
      return *n;
    }
    UBO_TRY(s.to_library());
  }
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
