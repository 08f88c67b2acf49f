// Zip archives. The writer streams entries into an open file as their bytes come (Deflate
// level 6 through zlib on threads of its own, UTF-8 names, one time for every entry, never
// ZIP64 entries, never encrypted); the reader goes through the central directory, states each
// entry's kind and declared size, never hands out more bytes than an entry declares, refuses
// entries above a size limit and tells encrypted entries apart from damage. It unpacks plain
// archives (stored and deflated entries, as the writer makes them) itself, going to each
// entry by the directory's offset, and leaves every other archive, and every entry that is
// not as its record says, to libarchive. Names written are UTF-8; names read are the bytes
// that the central directory stores, whatever the process's locale.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"

namespace ubo::base {

class File;  // base/fs.h

// The largest entry a zip holds without ZIP64.
inline constexpr std::uint64_t zip_max_entry_bytes = 0xFFFFFFFFull;

// An entry is compressed in pieces of this many bytes, each on its own (primed with the
// 32 KiB before it) and joined into the entry's one Deflate stream.
inline constexpr std::size_t zip_piece_bytes = 1 << 20;

// The threads that a count of workers stands for: the count, or one for each core for 0.
unsigned zip_threads(unsigned workers);

// Writes one archive to an open file, which stays the caller's and must outlive the writer:
// the writer neither closes nor seeks it. Every entry is a file (mode 0644) whose DOS time shows
// the UTC reading of `entries_time`; outside the DOS range (1980-2107) it reads 1980-01-01
// 00:00:00. The extended timestamp of each entry holds the instant itself, and is left out
// when that lies outside 1970-2038. Failures have the system's text for a failed write, or
// "{name} is larger than 4294967295 bytes, which needs ZIP64", "the archive is larger than
// 4294967295 bytes, which needs ZIP64", "no entry is open", "an entry is still open" and the
// compressor's text.
//
// Up to `workers` threads (0: one for each core) compress the pieces of entries while the
// caller hands over more (an entry of a few KiB the calling thread compresses itself); the
// calling thread writes them to the file in the order they were handed over, with at most two
// pieces per thread waiting. The archive is the same byte for
// byte whatever the number of threads. A failure found while pieces are written (a failed
// write, an archive or a compressed entry above the limit) is answered by the call during
// which it is found, or by drain() or finish(), and by every call after it; the failures of
// earlier entries always come before those of later ones.
class ZipWriter {
 public:
  ZipWriter(const File& file, std::chrono::system_clock::time_point entries_time,
            unsigned workers = 0);
  ZipWriter(const ZipWriter&) = delete;
  ZipWriter& operator=(const ZipWriter&) = delete;
  // An archive that was not finished stays as far as it was written: what was handed over
  // goes to the file as far as it fills whole blocks, and no central directory is added.
  ~ZipWriter();

  Status open();
  // Starts an entry; `size` is what the caller knows of its length, refused before anything
  // is written when it is above zip_max_entry_bytes.
  Status begin_entry(std::string_view name, std::uint64_t size = 0);
  // Appends to the entry; refused once the entry would grow above zip_max_entry_bytes.
  Status write(const char* data, std::size_t size);
  Status end_entry();
  // One entry with these bytes.
  Status add(std::string_view name, std::string_view bytes);
  // Runs `fn` on the calling thread, during a later call, once everything handed over before
  // it is in the file; never when writing failed first.
  Status then(std::function<void()> fn);
  // Waits until everything handed over is in the file (or its last block); answers the first
  // failure.
  Status drain();
  // Writes the central directory, after everything handed over.
  Status finish();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// What an entry of an archive is, by the mode it was archived with.
enum class ZipEntryKind { file, folder, link, other };

// One entry of an archive being read.
struct ZipEntry {
  // As the central directory stores it, byte for byte: a "\\" stays a "\\" (a name in UTF-8
  // when the archive was written so, but whatever bytes it holds, a NUL included).
  std::string name;
  std::optional<std::uint64_t> size;  // the size the archive declares, when it declares one
  bool encrypted = false;
  ZipEntryKind kind = ZipEntryKind::file;  // links, devices, FIFOs and sockets: not a file
};

// What made the last failed call of a ZipReader fail.
enum class ZipFailure {
  none,
  unreadable,  // the file could not be opened
  damaged,     // not a zip, or an entry that cannot be read (checksum, method, truncation)
  encrypted,   // reading an encrypted entry
  too_large,   // an entry above the limit that was asked for, or above its declared size
};

// Reads an archive through its central directory: open, read_directory, then next() for
// each entry (or entry_at() for the one at an index) and read() or read_all() for its bytes.
// Readers of one archive on several threads share its directory and its open file: one
// reads the directory, the others share() it. Failures have the system's text
// (open) or the library's, or "the central directory cannot be read" and "the central
// directory does not name the entries the archive holds" for a directory that the library
// reads but that does not hold the entries' names.
class ZipReader {
 public:
  ZipReader();
  ZipReader(const ZipReader&) = delete;
  ZipReader& operator=(const ZipReader&) = delete;
  ~ZipReader();

  Status open(const std::filesystem::path& path);
  // The archive held in memory instead of a file: bytes that were read (and checked) once
  // are the very bytes unpacked.
  Status open_bytes(std::string bytes);
  // Reads the central directory (with the first entry's header).
  Status read_directory();
  // Reads the archive whose directory `other` has read, without reading anything again; for
  // one reader for each thread. `other` may be destroyed before this reader.
  Status share(const ZipReader& other);
  // The next entry, in the order the entries lie in the archive (the directory's order in
  // every archive the writer makes); nullopt after the last.
  Result<std::optional<ZipEntry>> next();
  // The entry at `index` in that order (0 the first), the current one from here on; nullopt
  // past the last. next() goes on with the entry after it.
  Result<std::optional<ZipEntry>> entry_at(std::size_t index);
  // Some bytes of the current entry: their count, or 0 at its end, once its checksum has
  // been checked. Refused ("{name} holds more than the {size} bytes it declares") once more
  // comes out of the entry than it declares, so that a small archive cannot unpack without
  // end.
  Result<std::size_t> read(char* buffer, std::size_t size);
  // The whole current entry; refused ("{name} is larger than {limit} bytes") when it
  // declares more than `limit` bytes or more than that come out of it.
  Result<std::string> read_all(std::uint64_t limit);

  ZipFailure failure() const;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// ---------------------------------------------------------------------------------------
// The system's part (zip_${UBO_SYSTEM}.cpp), for the reader's calls of libarchive.

// The library converts entry names into the thread's character set, and decides from the
// converted name whether an entry is a folder; its header reads run with a UTF-8 character
// set on their own thread, whatever the process's locale, so that a name in UTF-8 converts:
// only the character set differs from the process's, and only while a call of the reader
// runs. Made once for a reader; switching to it is cheap. (The names handed out are the
// directory's own bytes, read apart from the library.) None when the system cannot make it.
class Utf8Locale {
 public:
  Utf8Locale();
  Utf8Locale(const Utf8Locale&) = delete;
  Utf8Locale& operator=(const Utf8Locale&) = delete;
  ~Utf8Locale();

 private:
  friend class UseLocale;
  void* locale_ = nullptr;  // the system's, null for none
};

// The thread runs with `locale` for one scope (when there is one).
class UseLocale {
 public:
  explicit UseLocale(const Utf8Locale& locale);
  UseLocale(const UseLocale&) = delete;
  UseLocale& operator=(const UseLocale&) = delete;
  ~UseLocale();

 private:
  void* previous_ = nullptr;  // the thread's locale before the scope, null when not changed
};

}  // namespace ubo::base
