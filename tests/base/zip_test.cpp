#include "base/zip.h"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <zlib.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/fs.h"
#include "base/raw_zip.h"
#include "base/temp_folder.h"

namespace ubo::base {
namespace {

namespace fs = std::filesystem;

// 2025-03-01 14:05:09 UTC.
const auto t0 = std::chrono::system_clock::from_time_t(1740837909);

struct Item {
  std::string name;
  std::string data;
};

class Zips : public testing::TempFolderTest {
 protected:
  // Writes the items with the writer under test, the larger ones in several chunks.
  void write(const fs::path& path, const std::vector<Item>& items) {
    File fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
    ASSERT_GE(fd.native(), 0);
    ZipWriter zip(fd, t0);
    ASSERT_TRUE(zip.open());
    for (const Item& item : items) {
      ASSERT_TRUE(zip.begin_entry(item.name, item.data.size()));
      for (std::size_t at = 0; at < item.data.size(); at += 40000) {
        const std::string_view part = std::string_view(item.data).substr(at, 40000);
        ASSERT_TRUE(zip.write(part.data(), part.size()));
      }
      ASSERT_TRUE(zip.end_entry());
    }
    ASSERT_TRUE(zip.finish());
  }

  // Every entry with its declared size and bytes, read with the reader under test.
  std::vector<std::pair<ZipEntry, std::string>> read(const fs::path& path) {
    std::vector<std::pair<ZipEntry, std::string>> out;
    ZipReader zip;
    EXPECT_TRUE(zip.open(path));
    if (auto s = zip.read_directory(); !s) {
      ADD_FAILURE() << s.error();
      return out;
    }
    for (;;) {
      auto entry = zip.next();
      if (!entry) {
        ADD_FAILURE() << entry.error();
        return out;
      }
      if (!*entry) return out;
      auto bytes = zip.read_all(1 << 24);
      EXPECT_TRUE(bytes) << bytes.error();
      out.emplace_back(**entry, bytes ? *bytes : "");
    }
  }
};

// Bytes that do not compress.
std::string noise(std::size_t n) {
  std::string out(n, '\0');
  std::uint64_t x = 88172645463325252ull;
  for (char& c : out) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    c = static_cast<char>(x);
  }
  return out;
}

// Text that compresses about as well as the stores do, different for every seed.
std::string words(std::size_t n, unsigned seed) {
  static const char* vocabulary[] = {"persona", "memory", "chat",  "scene", "player", "house",
                                     "garden",  "friend", "quest", "rain",  "coffee", "letter"};
  std::string out;
  std::uint64_t x = 0x9e3779b97f4a7c15ull * (seed + 1);
  while (out.size() < n) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    out += fmt::format("{{\"id\":{},\"text\":\"{} {}\"}}\n", x % 100000, vocabulary[x % 12],
                       vocabulary[(x >> 8) % 12]);
  }
  out.resize(n);
  return out;
}

std::uint32_t crc_of(std::string_view bytes) {
  return static_cast<std::uint32_t>(
      crc32(0, reinterpret_cast<const Bytef*>(bytes.data()), static_cast<uInt>(bytes.size())));
}

// The entries as Python's zipfile reads them, after its own check of every checksum: one line
// "{name} {size} {compressed size} {crc of the bytes read}" each.
std::string python_listing(const fs::path& zip, const fs::path& scratch) {
  const fs::path script = scratch / "list.py";
  std::ofstream(script)
      << "import sys, zipfile, zlib\n"
         "z = zipfile.ZipFile(sys.argv[1])\n"
         "assert z.testzip() is None\n"
         "for i in z.infolist():\n"
         "    data = z.read(i)\n"
         "    print(i.filename, len(data), i.compress_size, '%08x' % zlib.crc32(data))\n";
  FILE* pipe = ::popen(("python3 '" + script.string() + "' '" + zip.string() + "'").c_str(), "r");
  std::string out;
  char buffer[4096];
  while (std::size_t n = std::fread(buffer, 1, sizeof buffer, pipe)) out.append(buffer, n);
  EXPECT_EQ(::pclose(pipe), 0) << out;
  return out;
}

// The size of one raw Deflate stream of `bytes` at level 6.
std::size_t one_stream_size(const std::string& bytes) {
  z_stream z{};
  EXPECT_EQ(deflateInit2(&z, 6, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY), Z_OK);
  std::string out(deflateBound(&z, bytes.size()), '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes.data()));
  z.avail_in = static_cast<uInt>(bytes.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  EXPECT_EQ(::deflate(&z, Z_FINISH), Z_STREAM_END);
  const std::size_t size = z.total_out;
  deflateEnd(&z);
  return size;
}

TEST_F(Zips, NamesAndBytesComeBackAsWritten) {
  const std::vector<Item> items = {
      {"manifest.json", "{\"version\":1}"},
      {"empty.txt", ""},
      {"core/\xe4\xbc\x9a\xe8\xaf\x9d/\xe8\xae\xb0\xe5\xbf\x86.json", "{\"m\":1}"},
      {"\xc3\x9cn\xc3\xaf"
       "c\xc3\xb6"
       "d\xc3\xa9/\xc3\x9f.bin",
       noise(300000)},
      {"games/sims4/a b/c.json", std::string(100000, 'z')},
  };
  const fs::path path = dir_ / "round.zip";
  write(path, items);
  const auto entries = read(path);
  ASSERT_EQ(entries.size(), items.size());
  for (std::size_t i = 0; i < items.size(); ++i) {
    SCOPED_TRACE(items[i].name);
    EXPECT_EQ(entries[i].first.name, items[i].name);
    EXPECT_EQ(entries[i].first.size, items[i].data.size());
    EXPECT_FALSE(entries[i].first.encrypted);
    EXPECT_EQ(entries[i].second, items[i].data);
  }
}

TEST_F(Zips, TheWriterRefusesWhatNeedsZip64BeforeWritingIt) {
  const fs::path path = dir_ / "limit.zip";
  {
    File fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
    ZipWriter zip(fd, t0);
    ASSERT_TRUE(zip.open());
    auto refused = zip.begin_entry("huge.bin", zip_max_entry_bytes + 1);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "huge.bin is larger than 4294967295 bytes, which needs ZIP64");
    // Nothing of the refused entry was written: the archive goes on without it.
    ASSERT_TRUE(zip.add("kept.txt", "kept"));
    ASSERT_TRUE(zip.finish());
  }
  const auto entries = read(path);
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].first.name, "kept.txt");
  EXPECT_EQ(entries[0].second, "kept");
}

TEST_F(Zips, EntriesAboveTheLimitAreRefused) {
  const fs::path path = dir_ / "sizes.zip";
  write(path, {{"small.txt", std::string(1000, 's')}, {"large.txt", std::string(1001, 'l')}});
  ZipReader zip;
  ASSERT_TRUE(zip.open(path));
  ASSERT_TRUE(zip.read_directory());
  auto small = zip.next();
  ASSERT_TRUE(small && *small);
  EXPECT_EQ((*small)->size, 1000u);
  auto at_limit = zip.read_all(1000);
  ASSERT_TRUE(at_limit) << at_limit.error();
  EXPECT_EQ(*at_limit, std::string(1000, 's'));
  EXPECT_EQ(zip.failure(), ZipFailure::none);
  auto large = zip.next();
  ASSERT_TRUE(large && *large);
  auto refused = zip.read_all(1000);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "large.txt is larger than 1000 bytes");
  EXPECT_EQ(zip.failure(), ZipFailure::too_large);
  auto end = zip.next();
  ASSERT_TRUE(end);
  EXPECT_FALSE(end->has_value());
}

// An archive whose one entry is encrypted with the traditional zip cipher, written by
// libarchive itself.
void write_encrypted(const fs::path& path) {
  archive* a = archive_write_new();
  ASSERT_EQ(archive_write_set_format_zip(a), ARCHIVE_OK);
  ASSERT_EQ(archive_write_set_options(a, "zip:encryption=zipcrypt"), ARCHIVE_OK)
      << archive_error_string(a);
  ASSERT_EQ(archive_write_set_passphrase(a, "secret"), ARCHIVE_OK);
  ASSERT_EQ(archive_write_open_filename(a, path.c_str()), ARCHIVE_OK);
  archive_entry* entry = archive_entry_new();
  const std::string data = "hidden words";
  archive_entry_set_pathname(entry, "secret.txt");
  archive_entry_set_filetype(entry, AE_IFREG);
  archive_entry_set_perm(entry, 0644);
  archive_entry_set_size(entry, static_cast<la_int64_t>(data.size()));
  ASSERT_EQ(archive_write_header(a, entry), ARCHIVE_OK) << archive_error_string(a);
  ASSERT_EQ(archive_write_data(a, data.data(), data.size()), static_cast<la_ssize_t>(data.size()));
  archive_entry_free(entry);
  ASSERT_EQ(archive_write_close(a), ARCHIVE_OK);
  archive_write_free(a);
}

TEST_F(Zips, EncryptedEntriesAreToldApartFromDamage) {
  const fs::path encrypted = dir_ / "encrypted.zip";
  write_encrypted(encrypted);
  ZipReader zip;
  ASSERT_TRUE(zip.open(encrypted));
  ASSERT_TRUE(zip.read_directory());
  auto secret = zip.next();
  ASSERT_TRUE(secret && *secret) << (secret ? "" : secret.error());
  EXPECT_EQ((*secret)->name, "secret.txt");
  EXPECT_TRUE((*secret)->encrypted);
  auto refused = zip.read_all(100);
  ASSERT_FALSE(refused);
  EXPECT_EQ(zip.failure(), ZipFailure::encrypted);

  // A plain entry whose compressed bytes were damaged is damage, not encryption; the entry
  // before it reads as it was written.
  const fs::path damaged = dir_ / "damaged.zip";
  write(damaged, {{"data.bin", noise(200000)}, {"plain.txt", "in the clear"}});
  std::string bytes = slurp(damaged);
  const std::size_t data_at =
      30 + 8 + (static_cast<unsigned char>(bytes[28]) | static_cast<unsigned char>(bytes[29]) << 8);
  for (std::size_t i = data_at + 100; i < data_at + 140; ++i)
    bytes[i] = static_cast<char>(~bytes[i]);
  put(damaged, bytes);
  ZipReader broken;
  ASSERT_TRUE(broken.open(damaged));
  ASSERT_TRUE(broken.read_directory());
  auto entry = broken.next();
  ASSERT_TRUE(entry && *entry);
  EXPECT_FALSE((*entry)->encrypted);
  auto failed = broken.read_all(1 << 20);
  ASSERT_FALSE(failed);
  EXPECT_EQ(broken.failure(), ZipFailure::damaged);
  auto plain = broken.next();
  ASSERT_TRUE(plain && *plain);
  EXPECT_FALSE((*plain)->encrypted);
  EXPECT_EQ(*broken.read_all(100), "in the clear");
}

TEST_F(Zips, WhatIsNoArchiveFailsWithItsOwnKind) {
  put(dir_ / "not.zip", "this is not a zip archive at all");
  put(dir_ / "empty.zip", "");
  fs::create_directory(dir_ / "folder.zip");
  // A FIFO is refused without waiting for a writer, which never comes.
  ASSERT_EQ(::mkfifo((dir_ / "pipe.zip").c_str(), 0600), 0);
  const struct {
    const char* name;
    std::string open_error;       // empty: opens
    std::string directory_error;  // a trailing "*" matches a prefix
    ZipFailure failure;
  } cases[] = {
      {"missing.zip", "No such file or directory (os error 2)", "", ZipFailure::unreadable},
      {"not.zip", "", "Unrecognized archive format", ZipFailure::damaged},
      {"empty.zip", "", "Unrecognized archive format", ZipFailure::damaged},
      {"folder.zip", "Is a directory (os error 21)", "", ZipFailure::unreadable},
      {"pipe.zip", "Invalid argument (os error 22)", "", ZipFailure::unreadable},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ZipReader zip;
    auto opened = zip.open(dir_ / c.name);
    if (!c.open_error.empty()) {
      ASSERT_FALSE(opened);
      EXPECT_EQ(opened.error(), c.open_error);
      EXPECT_EQ(zip.failure(), c.failure);
      continue;
    }
    ASSERT_TRUE(opened) << opened.error();
    auto read = zip.read_directory();
    ASSERT_FALSE(read);
    if (c.directory_error.ends_with('*')) {
      const std::string_view prefix(c.directory_error.data(), c.directory_error.size() - 1);
      EXPECT_TRUE(read.error().starts_with(prefix)) << read.error();
    } else {
      EXPECT_EQ(read.error(), c.directory_error);
    }
    EXPECT_EQ(zip.failure(), c.failure);
    // Nothing can be read from it afterwards.
    EXPECT_FALSE(zip.next());
  }
}

TEST_F(Zips, AnUnfinishedArchiveHasNoDirectoryAndAWriteFailureHasTheSystemText) {
  const fs::path unfinished = dir_ / "unfinished.zip";
  {
    File fd(::open(unfinished.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
    ZipWriter zip(fd, t0);
    ASSERT_TRUE(zip.open());
    ASSERT_TRUE(zip.add("a.bin", noise(200000)));
  }
  EXPECT_GT(fs::file_size(unfinished), 0u);
  ZipReader reader;
  ASSERT_TRUE(reader.open(unfinished));
  EXPECT_FALSE(reader.read_directory());

  // A descriptor open for reading only: the first block the writer hands on fails.
  put(dir_ / "read-only.zip", "");
  File fd(::open((dir_ / "read-only.zip").c_str(), O_RDONLY | O_CLOEXEC));
  ZipWriter zip(fd, t0);
  ASSERT_TRUE(zip.open());
  Status written = zip.add("a.bin", noise(200000));
  if (written) written = zip.finish();
  ASSERT_FALSE(written);
  EXPECT_NE(written.error().find("Bad file descriptor (os error 9)"), std::string::npos)
      << written.error();
}

std::uint32_t le_at(const std::string& bytes, std::size_t at, int size) {
  std::uint32_t out = 0;
  for (int i = size - 1; i >= 0; --i) out = out << 8 | static_cast<unsigned char>(bytes[at + i]);
  return out;
}

// The extended timestamp's seconds among extra fields, or none.
std::optional<std::uint32_t> extended_time(const std::string& extra) {
  for (std::size_t at = 0; at + 4 <= extra.size();) {
    const std::uint32_t id = le_at(extra, at, 2), size = le_at(extra, at + 2, 2);
    if (id == 0x5455 && size >= 5 && (extra[at + 4] & 1)) return le_at(extra, at + 5, 4);
    at += 4 + size;
  }
  return std::nullopt;
}

TEST_F(Zips, TheExtendedTimestampIsTheInstantAndTheDosFieldsItsUtcReading) {
  // Half an hour and five hours off UTC, so that any reading through local time shows.
  const char* old = std::getenv("TZ");
  const std::optional<std::string> saved = old ? std::optional<std::string>(old) : std::nullopt;
  ::setenv("TZ", "XYZ-05:30", 1);
  ::tzset();
  const fs::path path = dir_ / "times.zip";
  write(path, {{"a.txt", "a"}, {"b.txt", "b"}});
  if (saved)
    ::setenv("TZ", saved->c_str(), 1);
  else
    ::unsetenv("TZ");
  ::tzset();
  const std::string bytes = slurp(path);
  // 2025-03-01 14:05:09 UTC: DOS time 14:05:08 (two-second steps), date 2025-03-01.
  const std::uint32_t dos_time = 14 << 11 | 5 << 5 | 4, dos_date = (2025 - 1980) << 9 | 3 << 5 | 1;
  const std::size_t end = bytes.size() - 22;
  ASSERT_EQ(le_at(bytes, end, 4), 0x06054b50u);
  std::size_t central = le_at(bytes, end + 16, 4);
  for (int i = 0; i < 2; ++i) {
    SCOPED_TRACE(i);
    ASSERT_EQ(le_at(bytes, central, 4), 0x02014b50u);
    EXPECT_EQ(le_at(bytes, central + 12, 2), dos_time);
    EXPECT_EQ(le_at(bytes, central + 14, 2), dos_date);
    const std::size_t name = le_at(bytes, central + 28, 2), extra = le_at(bytes, central + 30, 2);
    EXPECT_EQ(extended_time(bytes.substr(central + 46 + name, extra)), 1740837909u);
    const std::size_t local = le_at(bytes, central + 42, 4);
    ASSERT_EQ(le_at(bytes, local, 4), 0x04034b50u);
    EXPECT_EQ(le_at(bytes, local + 10, 2), dos_time);
    EXPECT_EQ(le_at(bytes, local + 12, 2), dos_date);
    const std::size_t local_name = le_at(bytes, local + 26, 2);
    const std::size_t local_extra = le_at(bytes, local + 28, 2);
    EXPECT_EQ(extended_time(bytes.substr(local + 30 + local_name, local_extra)), 1740837909u);
    central += 46 + name + extra + le_at(bytes, central + 32, 2);
  }
}

TEST_F(Zips, MoreEntriesThanTheEndRecordCountsAreAllRead) {
  const fs::path path = dir_ / "many.zip";
  constexpr int count = 70000;
  {
    File fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
    ZipWriter zip(fd, t0);
    ASSERT_TRUE(zip.open());
    for (int i = 0; i < count; ++i) ASSERT_TRUE(zip.add(std::to_string(i), std::to_string(i)));
    ASSERT_TRUE(zip.finish());
  }
  ZipReader zip;
  ASSERT_TRUE(zip.open(path));
  ASSERT_TRUE(zip.read_directory());
  int read = 0;
  for (;; ++read) {
    auto entry = zip.next();
    ASSERT_TRUE(entry) << entry.error();
    if (!*entry) break;
    if (read % 9999 == 0) {
      EXPECT_EQ((*entry)->name, std::to_string(read));
      EXPECT_EQ(*zip.read_all(100), std::to_string(read));
    }
  }
  EXPECT_EQ(read, count);
}

// The central directory is read in blocks: records whose fixed part, name or extra field is
// cut by a block's end come back whole, every field of them. Thousands of names of lengths
// from 1 to 700 bytes, stored and deflated entries and a few empty ones, so that the blocks
// end at every part of a record; read from a file and from memory, in order and by index.
TEST_F(Zips, RecordsCutByTheEndOfADirectoryBlockAreReadWhole) {
  constexpr int count = 4000;
  std::vector<ubo::testing::RawZipItem> items;
  std::uint64_t x = 0x2545f4914f6cdd1dull;
  for (int i = 0; i < count; ++i) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    const std::size_t length = 1 + x % 700;
    std::string name = fmt::format("{}-", i);
    if (name.size() < length) name.append(length - name.size(), "abcdefgh"[i % 8]);
    std::string data = i % 97 == 0 ? "" : words(20 + (x >> 20) % 3000, i);
    items.push_back({std::move(name), std::move(data), i % 3 ? 8 : 0});
  }
  const std::string archive = ubo::testing::raw_zip(items);
  ASSERT_GT(archive.size() - archive.find(std::string("PK\x01\x02", 4)), 10u * 64 * 1024);
  const fs::path path = dir_ / "blocks.zip";
  std::ofstream(path, std::ios::binary) << archive;
  for (const bool in_memory : {false, true}) {
    SCOPED_TRACE(in_memory ? "bytes" : "file");
    ZipReader zip;
    ASSERT_TRUE(in_memory ? zip.open_bytes(archive) : zip.open(path));
    ASSERT_TRUE(zip.read_directory());
    const auto expect_entry = [&](const Result<std::optional<ZipEntry>>& entry, int i) {
      ASSERT_TRUE(entry) << entry.error();
      ASSERT_TRUE(*entry) << "entry " << i << " is missing";
      EXPECT_EQ((*entry)->name, items[i].name);
      EXPECT_EQ((*entry)->size, items[i].data.size());
      EXPECT_EQ((*entry)->kind, ZipEntryKind::file);
      EXPECT_FALSE((*entry)->encrypted);
      auto bytes = zip.read_all(1 << 20);
      ASSERT_TRUE(bytes) << bytes.error();
      EXPECT_EQ(*bytes, items[i].data) << items[i].name;
    };
    for (int i = 0; i < count; ++i) {
      SCOPED_TRACE(i);
      expect_entry(zip.next(), i);
      if (HasFatalFailure()) return;
    }
    auto end = zip.next();
    ASSERT_TRUE(end);
    EXPECT_FALSE(*end);
    for (int i = count - 1; i >= 0; i -= 37) {
      SCOPED_TRACE(i);
      expect_entry(zip.entry_at(static_cast<std::size_t>(i)), i);
      if (HasFatalFailure()) return;
    }
  }
}

// An entry of a raw archive: its name, its mode, and the kind it must be read as.
struct KindCase {
  std::string name;
  unsigned mode;
  ZipEntryKind kind;
};

// Reads an archive of the cases, from a file and from memory: every entry comes back, in
// order, with its name and kind, and a file with its bytes.
void expect_names_and_kinds(const fs::path& path, const std::vector<KindCase>& cases) {
  std::vector<ubo::testing::RawZipItem> items;
  for (const auto& c : cases) {
    ubo::testing::RawZipItem item{c.name, c.kind == ZipEntryKind::file   ? "bytes of " + c.name
                                          : c.kind == ZipEntryKind::link ? "target"
                                                                         : ""};
    item.mode = c.mode;
    items.push_back(item);
  }
  const std::string archive = ubo::testing::raw_zip(items);
  std::ofstream(path, std::ios::binary) << archive;
  for (const bool in_memory : {false, true}) {
    SCOPED_TRACE(in_memory ? "bytes" : "file");
    ZipReader zip;
    ASSERT_TRUE(in_memory ? zip.open_bytes(archive) : zip.open(path));
    ASSERT_TRUE(zip.read_directory());
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name);
      auto entry = zip.next();
      ASSERT_TRUE(entry && *entry);
      EXPECT_EQ((*entry)->name, c.name);
      EXPECT_EQ((*entry)->kind, c.kind);
      if (c.kind != ZipEntryKind::file) continue;
      auto bytes = zip.read_all(1000);
      ASSERT_TRUE(bytes) << bytes.error();
      EXPECT_EQ(*bytes, "bytes of " + c.name);
    }
    auto end = zip.next();
    ASSERT_TRUE(end);
    EXPECT_FALSE(*end);
  }
}

TEST_F(Zips, EntryKindsComeFromTheirMode) {
  expect_names_and_kinds(dir_ / "kinds.zip",
                         {
                             {"file.txt", 0100644, ZipEntryKind::file},
                             {"untyped.txt", 0644, ZipEntryKind::file},
                             {"folder/", 040755, ZipEntryKind::folder},
                             {"folder-by-slash/", 0100644, ZipEntryKind::folder},
                             {"link", 0120777, ZipEntryKind::link},
                             {"character-device", 0020644, ZipEntryKind::other},
                             {"block-device", 0060644, ZipEntryKind::other},
                             {"socket", 0140644, ZipEntryKind::other},
                         });
}

// Names come back as the central directory stores them, byte for byte: a backslash stays a
// backslash (also where no slash is in the name), a folder's name gets no slash added, bytes
// that are not UTF-8 and a NUL stay in the name.
TEST_F(Zips, NamesAreTheBytesTheDirectoryStores) {
  expect_names_and_kinds(dir_ / "names.zip",
                         {
                             {"minecraft\\companion.png", 0100644, ZipEntryKind::file},
                             {"Minecraft/companion.png", 0100644, ZipEntryKind::file},
                             {"launcher\\sub\\notes.txt", 0100644, ZipEntryKind::file},
                             {"a/b\\c.png", 0100644, ZipEntryKind::file},
                             {"folder\\", 0100644, ZipEntryKind::folder},
                             {"plain-folder", 040755, ZipEntryKind::folder},
                             {"\xff\\x", 0100644, ZipEntryKind::file},
                             {std::string("nul\0tail", 8), 0100644, ZipEntryKind::file},
                         });
}

// Each entry keeps its own name however the directory is laid out: listed in another order
// than the entries lie, with a record listed twice, behind bytes put before the archive.
TEST_F(Zips, EveryEntryKeepsItsOwnNameWhateverTheDirectorysLayout) {
  const std::vector<ubo::testing::RawZipItem> items = {
      {"one\\a.txt", "first"}, {"two\\b.txt", "second", 8}, {"three\\c.txt", "third"}};
  const struct {
    std::string what;
    std::string before;
    std::vector<std::size_t> order;
  } layouts[] = {
      {"in order", "", {}},
      {"listed backwards", "", {2, 1, 0}},
      {"listed twice", "", {1, 0, 1, 2}},
      {"behind a script", "#!/bin/sh\nexec java -jar \"$0\"\n", {2, 0, 1}},
  };
  for (const auto& layout : layouts) {
    SCOPED_TRACE(layout.what);
    const fs::path path = dir_ / "layout.zip";
    std::ofstream(path, std::ios::binary)
        << layout.before +
               ubo::testing::raw_zip(items, ubo::testing::raw_zip_store_or_deflate, layout.order);
    std::vector<std::pair<std::string, std::string>> seen;
    for (const auto& [entry, bytes] : read(path)) seen.emplace_back(entry.name, bytes);
    const std::vector<std::pair<std::string, std::string>> expected = {
        {"one\\a.txt", "first"}, {"two\\b.txt", "second"}, {"three\\c.txt", "third"}};
    EXPECT_EQ(seen, expected);
  }
}

TEST_F(Zips, NoMoreComesOutOfAnEntryThanItDeclares) {
  ubo::testing::RawZipItem bomb{"bomb.bin", std::string(4 << 20, '\0'), 8};
  bomb.declared_size = 1000;
  ubo::testing::RawZipItem honest{"honest.bin", std::string(300000, 'h'), 8};
  const fs::path path = dir_ / "bomb.zip";
  ubo::testing::write_raw_zip(path, {bomb, honest});
  ZipReader zip;
  ASSERT_TRUE(zip.open(path));
  ASSERT_TRUE(zip.read_directory());
  auto entry = zip.next();
  ASSERT_TRUE(entry && *entry);
  EXPECT_EQ((*entry)->size, 1000u);
  std::uint64_t handed_out = 0;
  char buffer[64 * 1024];
  Result<std::size_t> n = std::size_t{0};
  while ((n = zip.read(buffer, sizeof buffer)) && *n > 0) handed_out += *n;
  ASSERT_FALSE(n);
  EXPECT_EQ(n.error(), "bomb.bin holds more than the 1000 bytes it declares");
  EXPECT_EQ(zip.failure(), ZipFailure::too_large);
  EXPECT_LE(handed_out, 1000u);
  // An entry that keeps to its size reads in full.
  auto next = zip.next();
  ASSERT_TRUE(next && *next);
  EXPECT_EQ(*zip.read_all(1 << 20), std::string(300000, 'h'));
}

// Entries of every kind the writer cuts differently: many small ones, empty ones, entries
// larger than a piece (one ending on a piece's boundary) and bytes that do not compress.
std::vector<Item> mixed_items() {
  std::vector<Item> items;
  for (unsigned i = 0; i < 300; ++i)
    items.push_back({fmt::format("small/{}.json", i), words(100 + i * 37 % 5000, i)});
  items.push_back({"empty.txt", ""});
  items.push_back({"large.log", words(2 * zip_piece_bytes + 12345, 1000)});
  items.push_back({"exact.log", words(2 * zip_piece_bytes, 1001)});
  items.push_back({"noise.bin", noise(zip_piece_bytes * 3 / 2 + 1)});
  items.push_back({"empty-too.txt", ""});
  items.push_back({"last.json", words(777, 1002)});
  return items;
}

// ---------------------------------------------------------------------------------------
// Plain archives, unpacked by the reader itself, and the ones it leaves to the library.

// What libarchive alone reads of an archive: for each entry "{name} {kind} {size} {crc of its
// bytes}", or the text it fails with.
std::vector<std::string> library_listing(const std::string& archive) {
  std::vector<std::string> out;
  struct archive* a = archive_read_new();
  archive_read_support_format_zip_seekable(a);
  if (archive_read_open_memory(a, archive.data(), archive.size()) != ARCHIVE_OK) {
    out.push_back(archive_error_string(a));
    archive_read_free(a);
    return out;
  }
  archive_entry* header = nullptr;
  for (int r; (r = archive_read_next_header(a, &header)) != ARCHIVE_EOF;) {
    if (r < ARCHIVE_WARN) {
      out.push_back(archive_error_string(a));
      break;
    }
    std::string bytes;
    char chunk[4096];
    la_ssize_t n;
    while ((n = archive_read_data(a, chunk, sizeof chunk)) > 0) bytes.append(chunk, n);
    const bool folder = archive_entry_filetype(header) == AE_IFDIR;
    std::string name = archive_entry_pathname(header);
    out.push_back(n < 0 ? archive_error_string(a)
                        : fmt::format("{} {} {} {:08x}", name, folder ? "folder" : "file",
                                      archive_entry_size(header), crc_of(bytes)));
  }
  archive_read_free(a);
  return out;
}

// The same as read by the reader under test.
std::vector<std::string> our_listing(const std::string& archive) {
  std::vector<std::string> out;
  ZipReader zip;
  EXPECT_TRUE(zip.open_bytes(archive));
  if (auto s = zip.read_directory(); !s) return {s.error()};
  for (;;) {
    auto entry = zip.next();
    if (!entry) {
      out.push_back(entry.error());
      break;
    }
    if (!*entry) break;
    auto bytes = zip.read_all(64 << 20);
    const ZipEntry& e = **entry;
    out.push_back(!bytes ? bytes.error()
                         : fmt::format("{} {} {} {:08x}", e.name,
                                       e.kind == ZipEntryKind::folder ? "folder" : "file",
                                       e.size.value_or(0), crc_of(*bytes)));
  }
  return out;
}

// Entries as the writer and other tools make them read as the library reads them: the same
// names, kinds, sizes and bytes, also where an entry is larger than one read of the archive,
// and the same texts for the entries whose checksums or sizes do not match their bytes.
TEST_F(Zips, PlainArchivesReadAsTheLibraryReadsThem) {
  using ubo::testing::RawZipItem;
  RawZipItem bad_crc{"bad.txt", words(70000, 4), 8, true};
  RawZipItem stored_bad_crc{"stored-bad.txt", "stored bytes", 0, true};
  RawZipItem short_declared{"short.bin", std::string(5000, 's'), 8};
  short_declared.declared_size = 4000;
  RawZipItem long_declared{"long.bin", std::string(5000, 'l'), 0};
  long_declared.declared_size = 6000;
  RawZipItem folder{"folder/", "", 0}, slash_folder{"by-slash/", "", 0};
  folder.mode = 040755;
  // Folders with bytes after their local headers, by their mode or by their name alone.
  RawZipItem stored_folder{"stored/", "abc", 0}, deflated_folder{"deflated/", words(3000, 6), 8},
      slash_file{"file-mode/", "bytes of a file", 0};
  stored_folder.mode = deflated_folder.mode = 040755;
  // A folder whose record declares more bytes than the archive holds after its local header
  // (which leaves its sizes out), more than one read takes.
  std::string long_folder = ubo::testing::raw_zip({folder, {"after.bin", noise(200000), 0}});
  const std::size_t folder_record = long_folder.find(std::string("PK\x01\x02", 4));
  for (const std::size_t field : {folder_record + 20, folder_record + 24})
    for (int i = 0; i < 4; ++i) long_folder[field + i] = static_cast<char>((1 << 20) >> (8 * i));
  write(dir_ / "w.zip", {{"manifest.json", "{}"},
                         {"empty.txt", ""},
                         {"core/big.txt", words(3 << 20, 1)},
                         {"core/noise.bin", noise(700000)},
                         {"core/small.json", words(3000, 2)}});
  const struct {
    std::string what;
    std::string archive;
  } cases[] = {
      {"written", slurp(dir_ / "w.zip")},
      {"stored and deflated", ubo::testing::raw_zip({{"a.txt", words(10000, 3), 0},
                                                     {"b.txt", words(400000, 5), 8},
                                                     folder,
                                                     slash_folder,
                                                     {"empty", "", 0},
                                                     {"c.bin", noise(300000), 0}})},
      {"bad checksums", ubo::testing::raw_zip({{"ok.txt", "ok", 8}, bad_crc, stored_bad_crc})},
      {"sizes that lie", ubo::testing::raw_zip({short_declared, long_declared})},
      {"folders that hold bytes",
       ubo::testing::raw_zip(
           {{"a.txt", "a", 0}, stored_folder, deflated_folder, slash_file, {"z.txt", "z", 0}})},
      {"a folder that declares more than the archive holds", long_folder},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::vector<std::string> library = library_listing(c.archive);
    ASSERT_GT(library.size(), 1u);
    EXPECT_EQ(our_listing(c.archive), library);
  }
}

// A reader goes to an entry by its index, in any order, and readers on several threads share
// one directory, also once the reader that read it is gone; in a plain archive and in one
// that the library reads (it holds a link).
TEST_F(Zips, SharedReadersGoToEachEntryByItsIndex) {
  std::vector<ubo::testing::RawZipItem> items;
  for (int i = 0; i < 60; ++i)
    items.push_back({fmt::format("e{}.txt", i), words(1000 + 977 * i, i), i % 3 ? 8 : 0});
  for (const bool with_link : {false, true}) {
    SCOPED_TRACE(with_link ? "with a link" : "plain");
    std::vector<ubo::testing::RawZipItem> all = items;
    if (with_link) {
      ubo::testing::RawZipItem link{"link", "e1.txt"};
      link.mode = 0120777;
      all.push_back(link);
    }
    const fs::path path = dir_ / "shared.zip";
    std::ofstream(path, std::ios::binary) << ubo::testing::raw_zip(all);
    std::vector<std::unique_ptr<ZipReader>> readers(4);
    {
      ZipReader first;
      ASSERT_TRUE(first.open(path));
      ASSERT_TRUE(first.read_directory());
      for (auto& reader : readers) {
        reader = std::make_unique<ZipReader>();
        ASSERT_TRUE(reader->share(first));
      }
      EXPECT_FALSE(readers[0]->share(first));
    }
    std::vector<std::string> failures(readers.size());
    std::vector<std::thread> threads;
    for (std::size_t t = 0; t < readers.size(); ++t)
      threads.emplace_back([&, t] {
        ZipReader& zip = *readers[t];
        // Each its own order: forwards, backwards, by strides.
        for (std::size_t k = 0; k < items.size(); ++k) {
          const std::size_t i = t == 1 ? items.size() - 1 - k : (k * (2 * t + 1)) % items.size();
          auto entry = zip.entry_at(i);
          if (!entry || !*entry || (*entry)->name != items[i].name) {
            failures[t] = fmt::format("entry {}", i);
            return;
          }
          auto bytes = zip.read_all(1 << 20);
          if (!bytes || *bytes != items[i].data) {
            failures[t] = fmt::format("bytes of {}", i);
            return;
          }
        }
        // next() goes on after the entry gone to.
        auto at = zip.entry_at(10);
        auto after = zip.next();
        if (!at || !after || !*after || (*after)->name != items[11].name)
          failures[t] = "the entry after";
      });
    for (auto& thread : threads) thread.join();
    for (const std::string& failure : failures) EXPECT_EQ(failure, "");
    auto past = readers[0]->entry_at(all.size());
    ASSERT_TRUE(past);
    EXPECT_FALSE(*past);
  }
}

// An entry whose local header is not what its record says, or whose record points where no
// local header is, never comes out as the record describes it.
TEST_F(Zips, ALocalHeaderThatDoesNotMatchItsRecordIsRefused) {
  const std::string good = ubo::testing::raw_zip(
      {{"first.txt", "first", 8}, {"second.txt", words(5000, 7), 8}, {"third.txt", "x", 0}});
  // Where the second entry's local header and its record lie.
  const std::size_t local = good.find(std::string("PK\x03\x04", 4), 1);
  const std::size_t central = good.find(std::string("PK\x01\x02", 4));
  const std::size_t record = good.find(std::string("PK\x01\x02", 4), central + 1);
  ASSERT_NE(record, std::string::npos);
  const auto changed = [&](std::size_t at, std::string_view bytes) {
    std::string out = good;
    out.replace(at, bytes.size(), bytes);
    return out;
  };
  const struct {
    std::string what;
    std::string archive;
    std::string error;  // of the second entry, its header or its bytes; "*": any text
  } cases[] = {
      {"another name", changed(local + 30, "SECOND"),
       "the central directory does not name the entries the archive holds"},
      {"no local header", changed(local, "PK\x07\x07"), "*"},
      {"another checksum", changed(local + 14, "\x01\x02\x03\x04"), "*"},
      {"the offset into the first entry's bytes", changed(record + 42, std::string("\x10\0", 2)),
       "*"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    for (const bool jump : {false, true}) {
      SCOPED_TRACE(jump ? "entry_at" : "next");
      ZipReader zip;
      ASSERT_TRUE(zip.open_bytes(c.archive));
      auto directory = zip.read_directory();
      std::optional<std::string> error;
      if (!directory) {
        error = directory.error();
      } else {
        auto first = jump ? zip.entry_at(0) : zip.next();
        ASSERT_TRUE(first && *first) << (first ? "" : first.error());
        EXPECT_EQ(*zip.read_all(100), "first");
        auto second = jump ? zip.entry_at(1) : zip.next();
        if (!second) {
          error = second.error();
        } else {
          ASSERT_TRUE(*second);
          auto bytes = zip.read_all(1 << 20);
          ASSERT_FALSE(bytes) << "the second entry came out whole";
          error = bytes.error();
        }
      }
      EXPECT_EQ(zip.failure(), ZipFailure::damaged);
      if (c.error != "*") {
        EXPECT_EQ(error, c.error);
      }
      EXPECT_FALSE(error->empty());
    }
  }
}

// An end record whose directory lies elsewhere than it says is refused, whatever lies there.
TEST_F(Zips, ADirectoryThatIsNotWhereTheEndRecordSaysIsRefused) {
  const std::string good =
      ubo::testing::raw_zip({{"first.txt", words(3000, 1), 8}, {"second.txt", "second", 0}});
  const std::size_t end = good.size() - 22;
  const auto with_field = [&](std::size_t at, std::uint32_t value, std::string out = {}) {
    if (out.empty()) out = good;
    for (int i = 0; i < 4; ++i) out[end + at + i] = static_cast<char>(value >> (8 * i));
    return out;
  };
  const std::uint32_t size = le_at(good, end + 12, 4), offset = le_at(good, end + 16, 4);
  const struct {
    std::string what;
    std::string archive;
  } cases[] = {
      {"the offset into an entry's bytes", with_field(16, 40)},
      {"the offset past the end", with_field(16, static_cast<std::uint32_t>(good.size()) + 100)},
      {"a size that starts in an entry's bytes", with_field(12, size + 7)},
      {"a size that starts inside the directory", with_field(12, size - 9)},
      {"an offset and a size that start inside the directory",
       with_field(12, size - 9, with_field(16, offset + 9))},
      {"a size larger than the archive", with_field(12, offset + size + 1000)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ZipReader zip;
    ASSERT_TRUE(zip.open_bytes(c.archive));
    bool refused = !zip.read_directory();
    for (int i = 0; i < 3 && !refused; ++i) {
      auto entry = zip.next();
      if (!entry) {
        refused = true;
        break;
      }
      if (!*entry) break;
      auto bytes = zip.read_all(1 << 20);
      refused = !bytes;
    }
    EXPECT_TRUE(refused);
    EXPECT_EQ(zip.failure(), ZipFailure::damaged);
  }
}

TEST_F(Zips, TheArchiveIsTheSameByteForByteWhateverTheNumberOfThreads) {
  const std::vector<Item> items = mixed_items();
  // Each entry handed over in writes of `step` bytes, by `workers` threads.
  const auto written = [&](unsigned workers, std::size_t step) {
    const fs::path path = dir_ / fmt::format("w{}-s{}.zip", workers, step);
    File fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
    EXPECT_GE(fd.native(), 0);
    ZipWriter zip(fd, t0, workers);
    EXPECT_TRUE(zip.open());
    for (const Item& item : items) {
      EXPECT_TRUE(zip.begin_entry(item.name, item.data.size()));
      for (std::size_t at = 0; at < item.data.size(); at += step) {
        const std::string_view part = std::string_view(item.data).substr(at, step);
        EXPECT_TRUE(zip.write(part.data(), part.size()));
      }
      EXPECT_TRUE(zip.end_entry());
    }
    EXPECT_TRUE(zip.finish());
    return path;
  };
  const fs::path reference = written(1, 40000);
  const std::string bytes = slurp(reference);
  const struct {
    unsigned workers;
    std::size_t step;
  } cases[] = {{2, 40000}, {8, 40000}, {8, zip_piece_bytes + 7}, {2, 4093}, {8, 1 << 22}};
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("{} threads, writes of {} bytes", c.workers, c.step));
    const std::string other = slurp(written(c.workers, c.step));
    ASSERT_EQ(other.size(), bytes.size());
    EXPECT_TRUE(other == bytes) << "the archives differ";
  }

  // Every reader takes it as one archive of the bytes that were written.
  const auto entries = read(reference);
  ASSERT_EQ(entries.size(), items.size());
  std::string expected;
  for (std::size_t i = 0; i < items.size(); ++i) {
    EXPECT_EQ(entries[i].first.name, items[i].name);
    EXPECT_TRUE(entries[i].second == items[i].data) << items[i].name;
    expected += fmt::format("{} {} ", items[i].name, items[i].data.size());
  }
  EXPECT_EQ(std::system(("unzip -t -qq '" + reference.string() + "'").c_str()), 0);
  std::istringstream listing(python_listing(reference, dir_));
  std::string name;
  std::size_t size = 0, packed = 0;
  std::string crc;
  std::size_t i = 0;
  for (; listing >> name >> size >> packed >> crc; ++i) {
    ASSERT_LT(i, items.size());
    SCOPED_TRACE(name);
    EXPECT_EQ(name, items[i].name);
    EXPECT_EQ(size, items[i].data.size());
    EXPECT_EQ(crc, fmt::format("{:08x}", crc_of(items[i].data)));
    // Pieces compress about as well as one stream of the whole entry.
    if (items[i].data.size() > zip_piece_bytes) {
      const std::size_t whole = one_stream_size(items[i].data);
      EXPECT_LE(packed, whole + whole / 100 + 64) << "one stream: " << whole;
    }
  }
  EXPECT_EQ(i, items.size());
}

TEST_F(Zips, AnArchiveLeftWhileThreadsCompressKeepsWhatWasHandedOver) {
  for (unsigned workers : {1u, 8u}) {
    SCOPED_TRACE(workers);
    const fs::path path = dir_ / fmt::format("left-{}.zip", workers);
    const std::string data = noise(12 * zip_piece_bytes);
    {
      File fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
      ZipWriter zip(fd, t0, workers);
      ASSERT_TRUE(zip.open());
      ASSERT_TRUE(zip.add("whole.txt", "a whole entry"));
      ASSERT_TRUE(zip.begin_entry("open.bin", data.size()));
      for (std::size_t at = 0; at < data.size(); at += zip_piece_bytes)
        ASSERT_TRUE(zip.write(data.data() + at, zip_piece_bytes));
      // Left with the entry open and pieces of it still being compressed.
    }
    const std::string bytes = slurp(path);
    // The first entry and the eleven pieces handed over; the twelfth waited for its end.
    EXPECT_GE(bytes.size(), 11 * zip_piece_bytes);
    EXPECT_LT(bytes.size(), 12 * zip_piece_bytes);
    EXPECT_EQ(le_at(bytes, 0, 4), 0x04034b50u);
    EXPECT_EQ(bytes.find("PK\x05\x06"), std::string::npos) << "an end record was written";
  }
}

TEST_F(Zips, AtMostTwoPiecesPerThreadWaitToBeWritten) {
  for (unsigned workers : {1u, 2u, 4u}) {
    SCOPED_TRACE(workers);
    const fs::path path = dir_ / fmt::format("bounded-{}.zip", workers);
    File fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
    ZipWriter zip(fd, t0, workers);
    ASSERT_TRUE(zip.open());
    const std::string data = noise(zip_piece_bytes);
    constexpr std::size_t pieces = 30;
    ASSERT_TRUE(zip.begin_entry("big.bin", pieces * data.size()));
    for (std::size_t i = 0; i < pieces; ++i) {
      ASSERT_TRUE(zip.write(data.data(), data.size()));
      // Of the pieces handed over (all but the one being filled), no more than two per thread
      // wait; the others are in the file, but for the last block the writer keeps back.
      const std::size_t handed_over = i;
      const std::size_t waiting = std::min<std::size_t>(handed_over, 2 * workers);
      EXPECT_GE(fs::file_size(path) + 64 * 1024, (handed_over - waiting) * zip_piece_bytes)
          << "after " << i + 1 << " pieces";
    }
    ASSERT_TRUE(zip.end_entry());
    ASSERT_TRUE(zip.finish());
    EXPECT_GT(fs::file_size(path), pieces * zip_piece_bytes);
  }
}

TEST_F(Zips, AFailedWriteIsAnsweredByEveryCallAfterIt) {
  for (unsigned workers : {1u, 8u}) {
    SCOPED_TRACE(workers);
    put(dir_ / "read-only.zip", "");
    File fd(::open((dir_ / "read-only.zip").c_str(), O_RDONLY | O_CLOEXEC));
    ZipWriter zip(fd, t0, workers);
    ASSERT_TRUE(zip.open());
    // More than the writer keeps back: its pieces go to the file, which refuses them.
    const std::string data = noise(3 * zip_piece_bytes);
    Status written = zip.add("a.bin", data);
    if (written) written = zip.drain();
    ASSERT_FALSE(written);
    EXPECT_EQ(written.error(), "Bad file descriptor (os error 9)");
    for (const Status& after : {zip.add("b.txt", "b"), zip.drain(), zip.finish()}) {
      ASSERT_FALSE(after);
      EXPECT_EQ(after.error(), written.error());
    }
  }
}

TEST_F(Zips, WorkAfterEarlierEntriesRunsOnceTheyAreWrittenAndNeverAfterAFailure) {
  const fs::path path = dir_ / "then.zip";
  File fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
  ZipWriter zip(fd, t0, 4);
  ASSERT_TRUE(zip.open());
  std::vector<std::string> seen;
  const std::string data = noise(5 * zip_piece_bytes);
  ASSERT_TRUE(zip.add("a.bin", data));
  // What the file holds when the work runs: a.bin has gone to it whole.
  std::uintmax_t size_then = 0;
  ASSERT_TRUE(zip.then([&] {
    seen.push_back("after a.bin");
    size_then = fs::file_size(path);
  }));
  ASSERT_TRUE(zip.add("b.txt", "b"));
  ASSERT_TRUE(zip.then([&] { seen.push_back("after b.txt"); }));
  ASSERT_TRUE(zip.finish());
  EXPECT_EQ(seen, (std::vector<std::string>{"after a.bin", "after b.txt"}));
  EXPECT_GE(size_then, data.size());

  put(dir_ / "read-only.zip", "");
  File read_only(::open((dir_ / "read-only.zip").c_str(), O_RDONLY | O_CLOEXEC));
  ZipWriter failing(read_only, t0, 4);
  ASSERT_TRUE(failing.open());
  bool ran = false;
  (void)failing.add("a.bin", data);
  (void)failing.then([&] { ran = true; });
  EXPECT_FALSE(failing.drain());
  EXPECT_FALSE(ran);
}

}  // namespace
}  // namespace ubo::base
