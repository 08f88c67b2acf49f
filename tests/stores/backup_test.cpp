#include "stores/backup.h"

#include <bzlib.h>
#include <fcntl.h>
#include <lzma.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>
#include <zstd.h>

#include <chrono>
#include <cstdio>
#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/console_lines.h"
#include "base/json.h"
#include "base/kill_at_step.h"
#include "base/raw_zip.h"
#include "base/tree_snapshot.h"
#include "base/zip.h"
#include "commands/backup_rows.h"
#include "looks_base/friend_look_files.h"
#include "looks_base/skin_files.h"
#include "manifest/app_manifest.h"
#include "platform/framework/single_instance.h"
#include "platform/system/folder_lock.h"
#include "services/service_state.h"
#include "stores/appearance.h"
#include "stores/backgrounds.h"
#include "stores/store_fixture.h"

namespace ubo::stores {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::system_clock;

// 2025-03-01 14:05:09 UTC.
const Clock::time_point t0 = Clock::from_time_t(1740837909);

// Sets an environment variable for one scope (TZ is re-read by the time functions).
class EnvVar {
 public:
  EnvVar(const char* name, const std::string& value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    ::setenv(name, value.c_str(), 1);
    ::tzset();
  }
  ~EnvVar() {
    if (old_)
      ::setenv(name_, old_->c_str(), 1);
    else
      ::unsetenv(name_);
    ::tzset();
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

void put(const fs::path& path, std::string_view content) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << content;
}

// Small contents as they are, larger ones by size and checksum, so failures stay readable.
std::string digest(const std::string& content) {
  if (content.size() <= 64) return content;
  return fmt::format(
      "<{} bytes, crc {:08x}>", content.size(),
      crc32(0, reinterpret_cast<const Bytef*>(content.data()), static_cast<uInt>(content.size())));
}

// Every regular file below `root` (links not followed) with its content, by relative path.
std::map<std::string, std::string> tree(const fs::path& root, const std::string& skip = "") {
  std::map<std::string, std::string> out;
  if (!fs::exists(root)) return out;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator();
       ++it) {
    const std::string rel = fs::relative(it->path(), root).string();
    if (!skip.empty() && rel == skip) {
      it.disable_recursion_pending();
      continue;
    }
    if (it->symlink_status().type() == fs::file_type::regular)
      out[rel] = digest(read_file(it->path()));
  }
  return out;
}

std::string random_bytes(std::size_t n, unsigned seed) {
  std::mt19937 gen(seed);
  std::string out(n, '\0');
  for (char& c : out) c = static_cast<char>(gen());
  return out;
}

// ---------------------------------------------------------------------------------------
// Archives the launcher never writes: every method the reader knows.

std::string compress(int method, const std::string& data) {
  const auto* in = reinterpret_cast<const std::uint8_t*>(data.data());
  switch (method) {
    case 0:
      return data;
    case 8:
      return ubo::testing::raw_zip_deflate(data);
    case 12: {
      unsigned size = static_cast<unsigned>(data.size() + data.size() / 100 + 600);
      std::string out(size, '\0');
      BZ2_bzBuffToBuffCompress(out.data(), &size, const_cast<char*>(data.data()),
                               static_cast<unsigned>(data.size()), 9, 0, 30);
      out.resize(size);
      return out;
    }
    case 14: {
      lzma_options_lzma options{};
      lzma_lzma_preset(&options, 6);
      lzma_filter filters[] = {{LZMA_FILTER_LZMA1, &options}, {LZMA_VLI_UNKNOWN, nullptr}};
      std::uint32_t props_size = 0;
      lzma_properties_size(&props_size, filters);
      std::string out = {'\x09', '\x14', static_cast<char>(props_size), '\0'};
      std::string props(props_size, '\0');
      lzma_properties_encode(filters, reinterpret_cast<std::uint8_t*>(props.data()));
      std::string body(data.size() * 2 + 1024, '\0');
      std::size_t pos = 0;
      lzma_raw_buffer_encode(filters, nullptr, in, data.size(),
                             reinterpret_cast<std::uint8_t*>(body.data()), &pos, body.size());
      body.resize(pos);
      return out + props + body;
    }
    case 93: {
      std::string out(ZSTD_compressBound(data.size()), '\0');
      out.resize(ZSTD_compress(out.data(), out.size(), data.data(), data.size(), 3));
      return out;
    }
    case 95: {
      std::string out(lzma_stream_buffer_bound(data.size()), '\0');
      std::size_t pos = 0;
      lzma_easy_buffer_encode(6, LZMA_CHECK_CRC64, nullptr, in, data.size(),
                              reinterpret_cast<std::uint8_t*>(out.data()), &pos, out.size());
      out.resize(pos);
      return out;
    }
  }
  ADD_FAILURE() << "no such method " << method;
  return data;
}

using ZipItem = ubo::testing::RawZipItem;

void write_zip(const fs::path& path, const std::vector<ZipItem>& items) {
  ubo::testing::write_raw_zip(path, items, compress);
}

// ---------------------------------------------------------------------------------------
// An independent reader: Python's zipfile.

struct ReadEntry {
  std::string name;
  int method = 0;
  int flags = 0;
  std::vector<int> time;           // DOS fields: y, m, d, H, M, S
  std::optional<std::int64_t> ut;  // the extended timestamp's seconds, when present
  std::vector<int> extras;         // ids of the central extra fields
  int needed = 0;                  // version needed to extract
  std::string data;
};

constexpr const char* reader_script = R"(
import json, struct, sys, time, zipfile
z = zipfile.ZipFile(sys.argv[1])
out = []
for i in z.infolist():
    ut, ids, p = None, [], 0
    while p + 4 <= len(i.extra):
        hid, ln = struct.unpack('<HH', i.extra[p:p + 4])
        body = i.extra[p + 4:p + 4 + ln]
        ids.append(hid)
        if hid == 0x5455 and ln >= 5 and body[0] & 1:
            ut = struct.unpack('<I', body[1:5])[0]
        p += 4 + ln
    out.append({"name": i.filename, "method": i.compress_type, "flags": i.flag_bits,
                "time": list(i.date_time), "needed": i.extract_version,
                "ut": ut,
                "extras": ids, "data": z.read(i).hex()})
print(json.dumps({"entries": out, "bad": z.testzip()}))
)";

std::string unhex(const std::string& hex) {
  std::string out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
    out.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  return out;
}

std::vector<int> ints(const json::Value& array) {
  std::vector<int> out;
  for (const auto& v : array.as_array()) out.push_back(static_cast<int>(v.as_unsigned()));
  return out;
}

std::vector<ReadEntry> python_read(const fs::path& zip, const fs::path& scratch) {
  const fs::path script = scratch / "read_zip.py";
  put(script, reader_script);
  const std::string command = "python3 '" + script.string() + "' '" + zip.string() + "'";
  FILE* pipe = ::popen(command.c_str(), "r");
  std::string text;
  char buf[65536];
  while (std::size_t n = std::fread(buf, 1, sizeof buf, pipe)) text.append(buf, n);
  EXPECT_EQ(::pclose(pipe), 0) << command;
  auto parsed = json::parse(text);
  EXPECT_TRUE(parsed) << text;
  std::vector<ReadEntry> out;
  if (!parsed) return out;
  EXPECT_TRUE(parsed->find("bad")->is_null()) << "a checksum failed";
  for (const auto& e : parsed->find("entries")->as_array()) {
    ReadEntry r;
    r.name = e.find("name")->as_string();
    r.method = static_cast<int>(e.find("method")->as_unsigned());
    r.flags = static_cast<int>(e.find("flags")->as_unsigned());
    r.time = ints(*e.find("time"));
    if (const json::Value* ut = e.find("ut"); ut && !ut->is_null())
      r.ut = static_cast<std::int64_t>(ut->as_unsigned());
    r.extras = ints(*e.find("extras"));
    r.needed = static_cast<int>(e.find("needed")->as_unsigned());
    r.data = unhex(e.find("data")->as_string());
    out.push_back(std::move(r));
  }
  return out;
}

std::vector<std::string> names_of(const std::vector<ReadEntry>& entries) {
  std::vector<std::string> out;
  for (const auto& e : entries) out.push_back(e.name);
  return out;
}

// The "[backup] skipped" lines of what was printed, in their order.
std::vector<std::string> skipped_lines(const std::string& printed) {
  return ubo::testing::lines_starting_with(printed, "[backup] skipped ");
}

// ---------------------------------------------------------------------------------------

class Backups : public testing::StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    resources_ = std::make_unique<EnvVar>("UBO_RESOURCE_DIR", res().string());
    // Archive names and manifest times are local; tests that need another zone set it.
    utc_ = std::make_unique<EnvVar>("TZ", "UTC");
    fs::create_directories(res());
    seams_.now = [this] { return now_; };
  }
  void TearDown() override {
    utc_.reset();
    resources_.reset();
    StoreTest::TearDown();
  }

  fs::path res() const { return root_ / "res"; }
  fs::path backups() const { return data_dir() / "backups"; }

  Result<std::string> backup(const fs::path& dest) {
    return write_backup_archive(app(), dest.string(), seams_);
  }
  Result<std::string> restore(const fs::path& src) {
    return restore_backup_archive(app(), src.string(), seams_);
  }
  // The restore of an archive of `items`, with the "[backup] skipped" lines it printed.
  Result<std::string> restore_printing(const std::vector<ZipItem>& items,
                                       std::vector<std::string>& skipped) {
    const fs::path src = root_ / "printing.zip";
    write_zip(src, items);
    ::testing::internal::CaptureStderr();
    auto result = restore(src);
    skipped = skipped_lines(::testing::internal::GetCapturedStderr());
    return result;
  }
  std::vector<ReadEntry> read_zip(const fs::path& zip) { return python_read(zip, root_); }
  // After a failed restore: the data folder holds what it held before and the safety
  // archive, the resource folder exactly what it held.
  void expect_only_the_safety_archive_added(const std::map<std::string, std::string>& app_before,
                                            const std::map<std::string, std::string>& res_before) {
    auto app_after = ubo::testing::file_tree(data_dir());
    EXPECT_EQ(app_after.erase("backups"), 1u);
    EXPECT_EQ(app_after.erase("backups/ubo-pre-restore-2025-03-01-140509.zip"), 1u);
    EXPECT_EQ(app_after, app_before);
    EXPECT_EQ(ubo::testing::file_tree(res()), res_before);
  }
  // The restore of an archive of `forged` entries and "launcher/api.json": each forged entry
  // is skipped for `reason`, and the rest is restored.
  Result<std::string> restore_forged(const std::vector<std::string>& forged,
                                     std::string_view reason) {
    std::vector<ZipItem> items = {{"manifest.json", "{\"version\":1}"}};
    for (const std::string& name : forged) items.push_back({name, "forged"});
    items.push_back({"launcher/api.json", "api"});
    std::vector<std::string> skipped;
    auto safety = restore_printing(items, skipped);
    std::vector<std::string> expected;
    for (const std::string& name : forged)
      expected.push_back("[backup] skipped " + name + ": " + std::string(reason));
    EXPECT_EQ(skipped, expected);
    if (safety) {
      EXPECT_EQ(read_file(file("api.json")), "api");
    }
    return safety;
  }

  BackupSeams seams_;
  Clock::time_point now_ = t0;
  std::unique_ptr<EnvVar> resources_, utc_;
};

// ---------------------------------------------------------------------------------------
// Archive content.

// An archive holds the API settings, keys included, so a new one is its owner's alone; one
// that replaces a file keeps that file's bits, as every save does.
TEST_F(Backups, ANewArchiveIsReadableByItsOwnerOnly) {
  put(file("api.json"), "{\"apiKey\":\"secret\"}");
  const auto mode_of = [](const fs::path& path) {
    struct stat st {};
    EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
    return st.st_mode & 07777;
  };
  const fs::path fresh = root_ / "fresh.zip";
  ASSERT_TRUE(backup(fresh));
  EXPECT_EQ(mode_of(fresh), 0600u);
  const fs::path shared = root_ / "shared.zip";
  put(shared, "PK\3\4 an older archive the user shares");
  fs::permissions(shared, static_cast<fs::perms>(0644));
  ASSERT_TRUE(backup(shared));
  EXPECT_EQ(mode_of(shared), 0644u);
  auto safety = restore(fresh);
  ASSERT_TRUE(safety) << safety.error();
  EXPECT_EQ(mode_of(*safety), 0600u);
}

TEST_F(Backups, EntriesInOrderWithOneUtcTimeDeflatedAndNamedInUtf8) {
  // Local time an odd half hour away from UTC: the DOS fields must still read UTC.
  EnvVar tz("TZ", "XYZ-05:30");
  put(file("api.json"), "{\"k\":1}");
  put(file("profiles.json"), "{\"profiles\":[]}");
  put(file("profile.json"), "{\"version\":1}");
  put(file("personas.json"), "[]");
  put(file("creative_sessions.json"), "{}");
  put(file("other.json"), "not carried");
  put(file("creative_images/s1_1.jpg"), "jpg1");
  put(file("creative_images/audio/kept.jpg"), "no exclusions here");
  put(res() / "data-core/trash", "a file named trash is kept");
  put(res() / "data-core/trash-can/x", "kept");
  put(res() / "data-core/deep/trash/gone.txt", "excluded at every depth");
  put(res() / "data-core/audio/gone.mp3", "excluded");
  put(res() / "data-core/models/m.bin", "kept: models is excluded for games only");
  put(res() / "data-core/notes/today.json", "{\"today\":true}");
  put(res() /
          "data-core/donn\xc3\xa9"
          "es/\xc3\xa9t\xc3\xa9.txt",
      "utf-8 names");
  put(res() / "data-core/bad\xff.txt", "ill-formed name");
  fs::create_directories(res() / "data-core/empty/deeper");
  put(res() / "data/config.json", "stardew");
  put(res() / "data-sims4/saves/autosave.json", "save");
  put(res() / "data-sims4/a/b/c/audio/deep.wav", "excluded deep down");
  put(res() / "data-sims4/Audio/kept.wav", "capital A is kept");
  put(res() / "data-sims4/audio", "a file named audio is kept");
  put(res() / "data-bg3/models/gone.bin", "excluded");
  put(res() / "data-bg3/trash/kept.txt", "trash is excluded for the core only");
  put(res() / "data-other/x.json", "not a game's data folder");

  const fs::path dest = root_ / "out/nested/backup.zip";
  ASSERT_EQ(*backup(dest), dest.string());
  auto entries = read_zip(dest);
  const std::vector<std::string> expected = {
      "manifest.json",
      "launcher/personas.json",
      "launcher/profile.json",
      "launcher/profiles.json",
      "launcher/api.json",
      "launcher/creative_sessions.json",
      "launcher/creative_images/audio/kept.jpg",
      "launcher/creative_images/s1_1.jpg",
      "core/bad\xef\xbf\xbd.txt",
      "core/donn\xc3\xa9"
      "es/\xc3\xa9t\xc3\xa9.txt",
      "core/models/m.bin",
      "core/notes/today.json",
      "core/trash",
      "core/trash-can/x",
      "games/stardew/config.json",
      "games/sims4/Audio/kept.wav",
      "games/sims4/audio",
      "games/sims4/saves/autosave.json",
      "games/bg3/trash/kept.txt",
  };
  EXPECT_EQ(names_of(entries), expected);
  ASSERT_EQ(entries.size(), expected.size());

  EXPECT_EQ(entries[0].data, fmt::format("{{\n  \"version\": 1,\n  \"appVersion\": \"{}\",\n"
                                         "  \"timestamp\": \"2025-03-01T19:35:09\"\n}}",
                                         manifest::build_app_manifest()->config.identity.version));
  EXPECT_EQ(entries[4].data, "{\"k\":1}");
  EXPECT_EQ(entries[11].data, "{\"today\":true}");
  const std::vector<int> utc = {2025, 3, 1, 14, 5, 8};  // DOS times count in two seconds
  for (const auto& e : entries) {
    SCOPED_TRACE(e.name);
    EXPECT_EQ(e.method, 8);
    EXPECT_EQ(e.flags & 0x1, 0) << "encrypted";
    // Non-ASCII names are marked as UTF-8 (ASCII reads the same in every charset).
    const bool ascii = std::all_of(e.name.begin(), e.name.end(),
                                   [](char c) { return static_cast<unsigned char>(c) < 0x80; });
    EXPECT_EQ(e.flags & 0x800, ascii ? 0 : 0x800) << "UTF-8 name flag";
    EXPECT_LT(e.needed, 45) << "ZIP64";
    EXPECT_EQ(std::count(e.extras.begin(), e.extras.end(), 0x0001), 0) << "ZIP64 field";
    EXPECT_EQ(e.time, utc);
    // The extended timestamp holds the instant itself, whatever the local zone.
    EXPECT_EQ(e.ut, std::optional<std::int64_t>(1740837909));
  }
}

TEST_F(Backups, EntryTimeOutsideTheDosRangeIs1980) {
  EnvVar tz("TZ", "XYZ+03");
  const struct {
    std::int64_t unix_seconds;
    std::vector<int> fields;
    std::optional<std::int64_t> ut;  // none: no extended timestamp
  } cases[] = {
      {315532800, {1980, 1, 1, 0, 0, 0}, 315532800},      // the first DOS second
      {315532799, {1980, 1, 1, 0, 0, 0}, 315532799},      // one second before it
      {0, {1980, 1, 1, 0, 0, 0}, 0},                      // the Unix epoch
      {2147483647, {2038, 1, 19, 3, 14, 6}, 2147483647},  // the last signed 32-bit second
      {2147483648, {2038, 1, 19, 3, 14, 8}, std::nullopt},
      {4354819199, {2107, 12, 31, 23, 59, 58}, std::nullopt},  // the last DOS second
      {4354819200, {1980, 1, 1, 0, 0, 0}, std::nullopt},       // 2108
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.unix_seconds);
    now_ = Clock::from_time_t(static_cast<std::time_t>(c.unix_seconds));
    const fs::path dest = root_ / "time.zip";
    ASSERT_TRUE(backup(dest));
    auto entries = read_zip(dest);
    ASSERT_EQ(names_of(entries), std::vector<std::string>{"manifest.json"});
    EXPECT_EQ(entries[0].time, c.fields);
    EXPECT_EQ(entries[0].ut, c.ut);
  }
}

TEST_F(Backups, LinksInsideWalkedFoldersAreSkippedNamedFoldersAreFollowed) {
  put(root_ / "elsewhere/core/real.txt", "through the linked data-core");
  put(root_ / "elsewhere/api.json", "linked api");
  put(root_ / "elsewhere/outside.txt", "outside");
  put(root_ / "elsewhere/images/i.jpg", "linked images");
  fs::create_directories(root_ / "elsewhere/dir/sub");
  put(root_ / "elsewhere/dir/sub/x.txt", "below a linked folder");
  fs::create_directories(data_dir());
  fs::create_directory_symlink(root_ / "elsewhere/core", res() / "data-core");
  fs::create_symlink(root_ / "elsewhere/api.json", file("api.json"));
  fs::create_directory_symlink(root_ / "elsewhere/images", file("creative_images"));
  fs::create_symlink(root_ / "elsewhere/outside.txt", root_ / "elsewhere/core/file-link.txt");
  fs::create_directory_symlink(root_ / "elsewhere/dir", root_ / "elsewhere/core/dir-link");
  fs::create_symlink(root_ / "missing", root_ / "elsewhere/core/dangling");
  ASSERT_EQ(::mkfifo((root_ / "elsewhere/core/fifo").c_str(), 0600), 0);
  put(res() / "data-sims4/saves/s.json", "save");
  fs::create_symlink(res() / "data-sims4/saves/s.json", res() / "data-sims4/link.json");

  const fs::path dest = root_ / "links.zip";
  ASSERT_TRUE(backup(dest));
  auto entries = read_zip(dest);
  EXPECT_EQ(names_of(entries),
            (std::vector<std::string>{"manifest.json", "launcher/api.json",
                                      "launcher/creative_images/i.jpg", "core/real.txt",
                                      "games/sims4/saves/s.json"}));
  ASSERT_EQ(entries.size(), 5u);
  EXPECT_EQ(entries[1].data, "linked api");
}

TEST_F(Backups, WithNothingToCarryOnlyTheManifest) {
  fs::create_directories(res() / "data-core/empty");
  fs::create_directories(res() / "data-sims3/a/b");
  fs::create_directories(file("creative_images/x"));
  const fs::path dest = root_ / "empty.zip";
  ASSERT_TRUE(backup(dest));
  EXPECT_EQ(names_of(read_zip(dest)), std::vector<std::string>{"manifest.json"});
}

// A file of a walked folder that becomes a link after it was listed, just before it is
// opened, is not read through the link: what the link leads to never enters the archive. A
// named launcher file is looked at through links, so the same swap is followed there.
TEST_F(Backups, AFileSwappedForALinkBeforeItIsOpenedIsNotReadThroughIt) {
  put(res() / "data-core/a.txt", "a");
  put(res() / "data-core/notes.txt", "notes");
  put(file("api.json"), "{}");
  put(root_ / "elsewhere.txt", "not the user's data");
  seams_.file_fault = [&](BackupFileStep step, const fs::path& path) {
    if (step == BackupFileStep::open &&
        (path.filename() == "notes.txt" || path.filename() == "api.json")) {
      fs::remove(path);
      fs::create_symlink(root_ / "elsewhere.txt", path);
    }
    return 0;
  };
  const fs::path dest = root_ / "swapped.zip";
  ASSERT_TRUE(backup(dest));
  auto entries = read_zip(dest);
  EXPECT_EQ(names_of(entries),
            (std::vector<std::string>{"manifest.json", "launcher/api.json", "core/a.txt"}));
}

TEST_F(Backups, UnopenableServiceFilesAreLeftOutAndAPartReadFailsTheBackup) {
  put(res() / "data-core/a.txt", "a");
  put(res() / "data-core/locked.txt", "cannot be opened");
  put(res() / "data-sims4/locked.json", "cannot be opened");
  put(res() / "data-core/z.bin", random_bytes(600 * 1024, 1));
  int reads_of_z = 0;
  bool fail_reads = false;
  seams_.file_fault = [&](BackupFileStep step, const fs::path& path) {
    if (step == BackupFileStep::open &&
        (path.filename() == "locked.txt" || path.filename() == "locked.json"))
      return EBUSY;
    if (step == BackupFileStep::read && path.filename() == "z.bin" && fail_reads &&
        ++reads_of_z == 2)
      return EIO;
    return 0;
  };
  const fs::path dest = root_ / "faults.zip";
  ::testing::internal::CaptureStderr();
  ASSERT_TRUE(backup(dest));
  const std::string printed = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(printed.find("[backup] skipped " + (res() / "data-core/locked.txt").string() +
                         ": Device or resource busy (os error 16)\n"),
            std::string::npos)
      << printed;
  EXPECT_NE(printed.find("[backup] skipped " + (res() / "data-sims4/locked.json").string() +
                         ": Device or resource busy (os error 16)\n"),
            std::string::npos)
      << printed;
  auto entries = read_zip(dest);
  EXPECT_EQ(names_of(entries),
            (std::vector<std::string>{"manifest.json", "core/a.txt", "core/z.bin"}));

  // Reading z.bin fails after its first chunk: the archive written before stays as it was,
  // and nothing of the unfinished one is left.
  const std::string before = read_file(dest);
  fail_reads = true;
  auto failed = backup(dest);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "zip error: read " + (res() / "data-core/z.bin").string() +
                                " failed: Input/output error (os error 5)");
  EXPECT_EQ(read_file(dest), before);
  EXPECT_EQ(names_in(root_), (std::vector<std::string>{"faults.zip", "read_zip.py", "res"}));
}

// A backup that answers has every store of the launcher's own that is there: one that cannot
// be opened or read fails it, and the archive written before stays as it was.
TEST_F(Backups, ALauncherStoreThatCannotBeReadFailsTheBackup) {
  const std::vector<fs::path> stores = {
      file("api.json"),
      file("profiles.json"),
      file("profile.json"),
      file("personas.json"),
      file("creative_sessions.json"),
      file("creative_images/session-1/a.png"),
      file("appearance.json"),
      file("appearance_coc.json"),
      file("appearance_bg/bg_1740837909.png"),
      file("persona_skins/p/terraria/companion.png"),
      file("friend_looks/a9993e3647/terraria/companion.png"),
  };
  for (const fs::path& store : stores) put(store, "the user's " + store.filename().string());
  put(res() / "data-core/notes.txt", "notes");
  const fs::path dest = root_ / "out/backup.zip";
  ASSERT_TRUE(backup(dest));
  const std::string earlier = read_file(dest);
  now_ = t0 - std::chrono::hours(1);
  const auto earlier_auto = run_auto_backup(app(), seams_);
  ASSERT_TRUE(earlier_auto) << earlier_auto.error();
  now_ = t0;

  const struct {
    BackupFileStep step;
    int error;
    std::string text;
  } faults[] = {{BackupFileStep::open, EACCES, "Permission denied (os error 13)"},
                {BackupFileStep::open, EBUSY, "Device or resource busy (os error 16)"},
                {BackupFileStep::read, EIO, "Input/output error (os error 5)"}};
  for (const fs::path& store : stores) {
    for (const auto& fault : faults) {
      SCOPED_TRACE(store.string() + (fault.step == BackupFileStep::open ? " open" : " read"));
      seams_.file_fault = [&](BackupFileStep step, const fs::path& path) {
        return step == fault.step && path == store ? fault.error : 0;
      };
      const std::string expected =
          "backup failed: cannot read " + store.string() + ": " + fault.text;
      ::testing::internal::CaptureStderr();
      auto failed = backup(dest);
      auto failed_auto = run_auto_backup(app(), seams_);
      const std::string printed = ::testing::internal::GetCapturedStderr();
      ASSERT_FALSE(failed);
      EXPECT_EQ(failed.error(), expected);
      ASSERT_FALSE(failed_auto);
      EXPECT_EQ(failed_auto.error(), expected);
      EXPECT_EQ(skipped_lines(printed), std::vector<std::string>{});
      EXPECT_EQ(read_file(dest), earlier);
      EXPECT_EQ(names_in(dest.parent_path()), std::vector<std::string>{"backup.zip"});
      EXPECT_EQ(names_in(backups()),
                std::vector<std::string>{fs::path(*earlier_auto).filename().string()});
    }
  }
}

TEST_F(Backups, WritingFailures) {
  put(root_ / "a-file", "x");
  fs::create_directories(root_ / "a-folder.zip");
  const struct {
    fs::path dest;
    std::string error;
  } cases[] = {
      {root_ / "a-file/b.zip", "cannot create destination dir: Not a directory (os error 20)"},
      {root_ / "a-folder.zip", "cannot create backup file: Is a directory (os error 21)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.dest);
    auto result = backup(c.dest);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), c.error);
  }
}

// Runs the scope in another current folder, so that a relative path names a place inside
// the test's own folder.
class CurrentFolder {
 public:
  explicit CurrentFolder(const fs::path& folder) : old_(fs::current_path()) {
    fs::create_directories(folder);
    fs::current_path(folder);
  }
  ~CurrentFolder() { fs::current_path(old_); }

 private:
  fs::path old_;
};

// A destination that is not absolute would land in whatever folder the launcher runs in.
TEST_F(Backups, ADestinationThatIsNotAbsoluteIsRefused) {
  const fs::path here = root_ / "working-folder";
  CurrentFolder in(here);
  for (const std::string dest : {"NaN", "1", "..\\..\\x", "", "sub/b.zip", "./c.zip"}) {
    SCOPED_TRACE(dest);
    auto result = write_backup_archive(app(), dest, seams_);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), "backup destination must be an absolute path: " + dest);
    EXPECT_EQ(names_in(here), std::vector<std::string>{});
  }
}

// As the zip tool takes only a zip archive for its own, a destination that holds anything else
// is never replaced: a mistyped path cannot turn a document or a system file into a backup.
TEST_F(Backups, OnlyAnEmptyFileOrAZipArchiveIsReplaced) {
  const fs::path earlier = root_ / "earlier.zip";
  ASSERT_TRUE(backup(earlier));
  put(file("api.json"), "{}");
  const std::string zero(18, '\0');
  const struct {
    const char* what;
    std::string content;
    bool replaced;
  } cases[] = {
      {"text", "a letter to keep", false},
      {"a program",
       "\x7f"
       "ELF\2\1\1",
       false},
      {"one byte of a signature", "P", false},
      {"the letters without the rest", "PK", false},
      {"another record of a zip", "PK\1\2 central directory", false},
      {"an empty file", "", true},
      {"a backup", read_file(earlier), true},
      {"an archive without entries", "PK\5\6" + zero, true},
      {"a split archive", "PK\7\x08PK\3\4", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const fs::path folder = root_ / "cases" / c.what;
    const fs::path dest = folder / "backup.zip";
    put(dest, c.content);
    auto result = backup(dest);
    if (c.replaced) {
      ASSERT_TRUE(result) << result.error();
      EXPECT_EQ(names_of(read_zip(dest)),
                (std::vector<std::string>{"manifest.json", "launcher/api.json"}));
    } else {
      ASSERT_FALSE(result);
      EXPECT_EQ(result.error(),
                "refusing to replace " + dest.string() + ": it is not a zip archive");
      EXPECT_EQ(read_file(dest), c.content);
    }
    EXPECT_EQ(names_in(folder), std::vector<std::string>{"backup.zip"});
  }

  // Through a link, what it leads to is judged and kept.
  const fs::path victim = root_ / "system/passwd";
  put(victim, "root:x:0:0::/root:/bin/sh\n");
  const fs::path link = root_ / "links/backup.zip";
  fs::create_directories(link.parent_path());
  fs::create_symlink(victim, link);
  auto through = backup(link);
  ASSERT_FALSE(through);
  EXPECT_EQ(through.error(), "refusing to replace " + link.string() + ": it is not a zip archive");
  EXPECT_EQ(read_file(victim), "root:x:0:0::/root:/bin/sh\n");
  EXPECT_TRUE(fs::is_symlink(link));

  // A FIFO is refused without being opened, so without waiting for a writer.
  const fs::path fifo = root_ / "fifo/backup.zip";
  fs::create_directories(fifo.parent_path());
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  auto piped = backup(fifo);
  ASSERT_FALSE(piped);
  EXPECT_EQ(piped.error(), "refusing to replace " + fifo.string() + ": it is not a zip archive");
  EXPECT_TRUE(fs::is_fifo(fifo));
  EXPECT_EQ(names_in(fifo.parent_path()), std::vector<std::string>{"backup.zip"});
}

TEST_F(Backups, AFileOverFourGibibytesFailsWithTheZipError) {
  const fs::path big = res() / "data-terraria/world.bin";
  put(big, "");
  ASSERT_EQ(::truncate(big.c_str(), 0x100000000LL), 0);  // sparse: no disk used
  const fs::path dest = root_ / "big.zip";
  auto result = backup(dest);
  ASSERT_FALSE(result);
  EXPECT_EQ(
      result.error(),
      "zip error: games/terraria/world.bin is larger than 4294967295 bytes, which needs ZIP64");
}

// ---------------------------------------------------------------------------------------
// Automatic archives.

TEST_F(Backups, AutomaticArchiveKeepsOnlyTheOneJustWritten) {
  put(backups() / "ubo-auto-backup-2024-01-01-000000.zip", "older");
  put(backups() / "ubo-auto-backup-9999-older-but-sorts-last.txt", "any extension");
  put(backups() / "ubo-pre-restore-2024-01-01-000000.zip", "safety");
  put(backups() / "ubo-auto-backup.zip", "no dash after backup: not automatic");
  put(backups() / "notes.zip", "other");
  fs::create_directories(backups() / "ubo-auto-backup-folder");

  const std::string first = (backups() / "ubo-auto-backup-2025-03-01-140509.zip").string();
  EXPECT_EQ(*run_auto_backup(app(), seams_), first);
  const std::vector<std::string> others = {"notes.zip", "ubo-auto-backup-folder",
                                           "ubo-auto-backup.zip",
                                           "ubo-pre-restore-2024-01-01-000000.zip"};
  auto with = [&](std::vector<std::string> names) {
    names.insert(names.end(), others.begin(), others.end());
    std::sort(names.begin(), names.end());
    return names;
  };
  EXPECT_EQ(names_in(backups()), with({"ubo-auto-backup-2025-03-01-140509.zip"}));
  EXPECT_EQ(names_of(read_zip(first)).front(), "manifest.json");

  // Within the same second the name is the same and the archive is replaced.
  put(file("api.json"), "{}");
  EXPECT_EQ(*run_auto_backup(app(), seams_), first);
  EXPECT_EQ(names_of(read_zip(first)),
            (std::vector<std::string>{"manifest.json", "launcher/api.json"}));

  // The clock went back a day: the new archive sorts first and is still the one kept.
  now_ = t0 - std::chrono::hours(24);
  const std::string back = (backups() / "ubo-auto-backup-2025-02-28-140509.zip").string();
  EXPECT_EQ(*run_auto_backup(app(), seams_), back);
  EXPECT_EQ(names_in(backups()), with({"ubo-auto-backup-2025-02-28-140509.zip"}));
}

TEST_F(Backups, AutomaticArchiveFailures) {
  put(backups(), "a file where the folder goes");
  auto blocked = run_auto_backup(app(), seams_);
  ASSERT_FALSE(blocked);
  EXPECT_EQ(blocked.error(), "cannot create backup dir: Not a directory (os error 20)");

  testing::NoAppDataDir hidden;
  auto unresolved = run_auto_backup(app(), seams_);
  ASSERT_FALSE(unresolved);
  EXPECT_EQ(unresolved.error(), "cannot resolve app data dir: unknown path");
}

// ---------------------------------------------------------------------------------------
// Restore.

TEST_F(Backups, RestoreMapsEntriesAndSkipsHostileNames) {
  put(root_ / "outside/victim.txt", "untouched");
  fs::create_directories(res() / "data-core");
  fs::create_directory_symlink(root_ / "outside", res() / "data-core/escape");
  fs::create_symlink(root_ / "outside/victim.txt", res() / "data-core/victim-link.txt");
  put(res() / "data-core/inside/real.txt", "old");
  fs::create_symlink(res() / "data-core/inside/real.txt", res() / "data-core/inner-link.txt");
  put(res() / "data-sims4/kept.json", "not in the archive");
  const std::vector<ZipItem> items = {
      {"manifest.json", "{\"version\":1}"},
      {"launcher/api.json", "api"},
      {"launcher/sub/deeper/x.txt", "any launcher path"},
      {"core/notes/today.json", "today"},
      {"games/stardew/settings.json", "stardew"},
      {"games/sims4/a/b.json", "sims4"},
      {"games/sims4/a\\c.json", "backslash separates"},
      {"games/minecraft/m.json", "minecraft"},
      {"games/bg3/./dot.json", "dot"},
      {"core/inner-link.txt", "through a link that stays inside"},
      {"games/sims4/", ""},
      {"core/folder\\", ""},
      {"launcher/../x", "escape"},
      {"core/../../x", "escape"},
      {"launcher/C:/x", "drive"},
      {"launcher/..\\x", "escape"},
      {"launcher/a/../../x", "escape"},
      {"/abs", "absolute"},
      {"launcher//abs", "root"},
      {"launcher/\\abs", "root"},
      {"games/sims4", "no path within the game"},
      {"games/other/x", "unknown game"},
      {"games//x", "empty game"},
      {"other/f", "unknown section"},
      {"Launcher/f", "case-sensitive"},
      // A section's prefix ends in "/" only, however other tools read the name.
      {"launcher\\notes.txt", "backslash after the section"},
      {"games\\stardew\\g.json", "backslashes after the section"},
      {"core\\folder\\", ""},
      {"core/.", "the folder itself"},
      {"core/escape/victim.txt", "through a link out of the folder"},
      {"core/victim-link.txt", "the destination is a link out of the folder"},
      {"manifest.json", "{\"version\":1}"},
  };
  const fs::path src = root_ / "in.zip";
  write_zip(src, items);
  const auto outside_before = tree(root_ / "outside");
  const auto root_before = std::set<std::string>{"in.zip", "outside", "res", "com.ubo.launcher"};

  auto safety = restore(src);
  ASSERT_TRUE(safety) << safety.error();
  EXPECT_EQ(*safety, (backups() / "ubo-pre-restore-2025-03-01-140509.zip").string());
  EXPECT_TRUE(fs::is_regular_file(*safety));

  EXPECT_EQ(tree(data_dir(), "backups"),
            (std::map<std::string, std::string>{{"api.json", "api"},
                                                {"sub/deeper/x.txt", "any launcher path"}}));
  EXPECT_EQ(tree(res()), (std::map<std::string, std::string>{
                             {"data-core/notes/today.json", "today"},
                             {"data-core/inside/real.txt", "through a link that stays inside"},
                             {"data/settings.json", "stardew"},
                             {"data-sims4/a/b.json", "sims4"},
                             {"data-sims4/a/c.json", "backslash separates"},
                             {"data-sims4/kept.json", "not in the archive"},
                             {"data-minecraft/m.json", "minecraft"},
                             {"data-bg3/dot.json", "dot"},
                         }));
  EXPECT_TRUE(fs::is_symlink(res() / "data-core/inner-link.txt"));
  EXPECT_EQ(tree(root_ / "outside"), outside_before);
  std::set<std::string> at_root;
  for (const auto& e : fs::directory_iterator(root_))
    if (e.path().filename() != "read_zip.py") at_root.insert(e.path().filename());
  EXPECT_EQ(at_root, root_before);
}

TEST_F(Backups, ManifestIsCheckedBeforeAnythingIsWritten) {
  const struct {
    std::optional<std::string> manifest;  // none: no manifest entry
    std::string error;                    // empty: accepted; a trailing "*" matches a prefix
  } cases[] = {
      {"{\"version\":1}", ""},
      {"{\"version\":0}", ""},
      {"{\"version\": 2, \"appVersion\": 5}", ""},
      {" {\"version\":18446744073709551615}\n\t", ""},
      {"{\"version\":\"1\"}", "invalid manifest: missing version"},
      {"{\"version\":1.0}", "invalid manifest: missing version"},
      {"{\"version\":-1}", "invalid manifest: missing version"},
      {"{\"version\":null}", "invalid manifest: missing version"},
      {"{\"Version\":1}", "invalid manifest: missing version"},
      {"[1]", "invalid manifest: missing version"},
      {"{}", "invalid manifest: missing version"},
      {"{\"version\":1}x", "invalid manifest: trailing characters at line 1 column 14"},
      {"", "invalid manifest: EOF while parsing a value at line 1 column 0"},
      {std::nullopt, "not a valid UBO backup (missing manifest.json)"},
  };
  put(res() / "data-core/present.txt", "present");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.manifest.value_or("<none>"));
    fs::remove_all(backups());
    std::vector<ZipItem> items = {{"core/restored.txt", "restored"}};
    if (c.manifest) items.push_back({"manifest.json", *c.manifest});
    const fs::path src = root_ / "m.zip";
    write_zip(src, items);
    fs::remove(res() / "data-core/restored.txt");
    auto result = restore(src);
    if (c.error.empty()) {
      ASSERT_TRUE(result) << result.error();
      EXPECT_EQ(read_file(res() / "data-core/restored.txt"), "restored");
    } else {
      ASSERT_FALSE(result);
      EXPECT_EQ(result.error(), c.error);
      EXPECT_FALSE(fs::exists(res() / "data-core/restored.txt"));
      EXPECT_FALSE(fs::exists(backups())) << "a safety archive was written";
    }
  }
}

TEST_F(Backups, RestoreRefusesWhatIsNoArchive) {
  put(root_ / "not.zip", "this is not a zip archive at all");
  fs::create_directories(root_ / "folder.zip");
  const struct {
    fs::path src;
    std::string error;
  } cases[] = {
      {root_ / "missing.zip", "backup file not found"},
      {root_ / "folder.zip", "backup file not found"},
      {root_ / "not.zip", "invalid zip: Unrecognized archive format"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.src);
    auto result = restore(c.src);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), c.error);
  }
  EXPECT_FALSE(fs::exists(backups()));
}

TEST_F(Backups, EveryCompressionMethodIsRestored) {
  const std::string text = random_bytes(3000, 7) + std::string(200000, 'a') + "end";
  const struct {
    int method;
    const char* name;
  } methods[] = {{0, "stored"}, {8, "deflate"}, {12, "bzip2"},
                 {14, "lzma"},  {93, "zstd"},   {95, "xz"}};
  std::vector<ZipItem> items = {{"manifest.json", "{\"version\":1}"}};
  for (const auto& m : methods)
    items.push_back({fmt::format("core/{}.bin", m.name), text, m.method});
  const fs::path src = root_ / "methods.zip";
  write_zip(src, items);
  auto result = restore(src);
  ASSERT_TRUE(result) << result.error();
  for (const auto& m : methods) {
    SCOPED_TRACE(m.name);
    EXPECT_EQ(read_file(res() / fmt::format("data-core/{}.bin", m.name)), text);
  }
}

TEST_F(Backups, ADamagedEntryNeverReplacesAGoodFile) {
  put(res() / "data-core/b.txt", "good");
  const fs::path src = root_ / "crc.zip";
  write_zip(src, {{"manifest.json", "{\"version\":1}"},
                  {"core/a.txt", "first"},
                  {"core/b.txt", std::string(100000, 'd'), 8, true},
                  {"core/c.txt", "after"}});
  auto result = restore(src);
  ASSERT_FALSE(result);
  EXPECT_TRUE(result.error().starts_with("zip read error: ")) << result.error();
  EXPECT_NE(result.error().find("CRC"), std::string::npos) << result.error();
  // Nothing was replaced, not even the entry before the damaged one.
  EXPECT_EQ(tree(res() / "data-core"), (std::map<std::string, std::string>{{"b.txt", "good"}}));
}

TEST_F(Backups, AFolderWhereAFileGoesIsAWriteError) {
  fs::create_directories(res() / "data-core/taken/inner");
  const fs::path src = root_ / "w.zip";
  write_zip(src, {{"manifest.json", "{\"version\":1}"}, {"core/taken", "file"}});
  auto result = restore(src);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "write error (\"" + (res() / "data-core/taken").string() +
                                "\"): Is a directory (os error 21)");
  EXPECT_EQ(tree(res() / "data-core"), (std::map<std::string, std::string>{}));
}

TEST_F(Backups, RoundTripBringsBackEveryFile) {
  put(file("personas.json"), "[{\"id\":\"p\"}]");
  put(file("profile.json"), "{\"version\":1,\"name\":\"old\"}");
  put(file("profiles.json"), "{\"version\":1,\"profiles\":[{\"id\":\"a\"}]}");
  put(file("api.json"), "{\"key\":\"secret\"}");
  ::chmod(file("api.json").c_str(), 0600);
  put(file("creative_sessions.json"), "{\"sessions\":[]}");
  put(file("creative_images/s_1.jpg"), random_bytes(70000, 2));
  // The user's look as its stores keep it: each scope's settings, a background, a persona's
  // skin and a friend's look.
  for (const char* scope : {"", "theater", "dnd", "coc"}) {
    AppearanceConfig look;
    look.preset = std::string("look of ") + scope;
    ASSERT_TRUE(
        appearance_save(app(), *scope ? std::optional<std::string>(scope) : std::nullopt, look));
  }
  put(root_ / "picked/sky.png", random_bytes(5000, 4));
  ASSERT_TRUE(appearance_set_background(app(), (root_ / "picked/sky.png").string(), 1740837909));
  put(file(std::string(looks::persona_skins_folder) + "/小爱/terraria/companion.png"),
      random_bytes(3000, 5));
  put(file(std::string(looks::friend_looks_folder) + "/a9993e3647/terraria/companion.png"),
      random_bytes(2000, 6));
  put(file(std::string(looks::friend_looks_folder) + "/a9993e3647/look.json"), "{}");
  put(res() / "data-core/big.bin", random_bytes(3 * 1024 * 1024 + 17, 3));
  put(res() / "data-core/empty.txt", "");
  put(res() / "data-core/\xe4\xbc\x9a\xe8\xaf\x9d/\xe8\xae\xb0\xe5\xbf\x86.json", "{\"m\":1}");
  put(res() / "data/config.json", std::string(500000, 'z'));
  for (const GameDataDir& row : game_data_dirs)
    put(res() / row.folder / "saves" / (std::string(row.game) + ".json"), row.game);

  const auto app_before = tree(data_dir());
  const auto res_before = tree(res());
  const fs::path src = root_ / "round.zip";
  ASSERT_TRUE(backup(src));

  fs::remove_all(data_dir());
  fs::remove_all(res());
  fs::create_directories(res());
  now_ += std::chrono::seconds(1);
  auto safety = restore(src);
  ASSERT_TRUE(safety) << safety.error();
  EXPECT_EQ(tree(data_dir(), "backups"), app_before);
  EXPECT_EQ(tree(res()), res_before);
  EXPECT_EQ(fs::status(file("api.json")).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(names_in(backups()), std::vector<std::string>{"ubo-pre-restore-2025-03-01-140510.zip"});

  // A safety archive restores like any other and writes one of its own first.
  put(res() / "data-core/big.bin", "changed");
  now_ += std::chrono::seconds(1);
  auto second = restore(src);
  ASSERT_TRUE(second);
  EXPECT_EQ(tree(res()), res_before);
  now_ += std::chrono::seconds(1);
  ASSERT_TRUE(restore(*second));
  EXPECT_EQ(read_file(res() / "data-core/big.bin"), "changed");
  EXPECT_EQ(names_in(backups()).size(), 3u);

  // Restoring a safety archive within the same second as the restore that wrote it: the new
  // safety archive takes a name of its own instead of overwriting the one being restored.
  put(res() / "data-core/big.bin", "changed again");
  now_ += std::chrono::seconds(1);
  auto third = restore(src);
  ASSERT_TRUE(third);
  auto fourth = restore(*third);
  ASSERT_TRUE(fourth) << fourth.error();
  EXPECT_NE(*fourth, *third);
  EXPECT_EQ(*fourth, third->substr(0, third->size() - 4) + "~1.zip");
  EXPECT_EQ(read_file(res() / "data-core/big.bin"), "changed again");
  auto fifth = restore(src);
  ASSERT_TRUE(fifth);
  EXPECT_EQ(*fifth, third->substr(0, third->size() - 4) + "~2.zip");
  EXPECT_EQ(names_in(backups()).size(), 6u);
}

using ubo::testing::file_tree;

TEST_F(Backups, SkippedEntriesAreNamedOnStandardError) {
  put(root_ / "outside/victim.txt", "untouched");
  fs::create_directories(res() / "data-core");
  fs::create_directory_symlink(root_ / "outside", res() / "data-core/escape");
  const struct {
    std::string name;
    std::string reason;  // empty: skipped without a word
  } cases[] = {
      {"games/sims4/", ""},
      {"core/folder\\", ""},
      {"launcher/../x", "not a path inside its folder"},
      {"core/../../x", "not a path inside its folder"},
      {"launcher/C:/x", "not a path inside its folder"},
      {"launcher//abs", "not a path inside its folder"},
      {"core/.", "not a path inside its folder"},
      {"/abs", "not part of a backup"},
      {"games/sims4", "not part of a backup"},
      {"games/other/x", "not part of a backup"},
      {"other/f", "not part of a backup"},
      {"core/escape/victim.txt", "a link leads out of its folder"},
      {"core/new\nline", "not part of a backup"},
      {"launcher\\notes.txt", "not part of a backup"},
  };
  std::vector<ZipItem> items = {{"manifest.json", "{\"version\":1}"}};
  std::vector<std::string> expected;
  for (const auto& c : cases) {
    // The last case's name holds a line break, which is shown escaped; it is below "core/"
    // and would be restored, so it is put under an unknown section instead.
    const std::string name = c.name == "core/new\nline" ? "x/new\nline" : c.name;
    items.push_back({name, "data"});
    if (!c.reason.empty())
      expected.push_back("[backup] skipped " +
                         (name == "x/new\nline" ? std::string("x/new\\x0aline") : name) + ": " +
                         c.reason);
  }
  items.push_back({"core/kept.txt", "restored"});
  std::vector<std::string> skipped;
  auto result = restore_printing(items, skipped);
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(skipped, expected);
  EXPECT_EQ(read_file(res() / "data-core/kept.txt"), "restored");
  EXPECT_EQ(read_file(root_ / "outside/victim.txt"), "untouched");
}

// An archive restores the same files wherever it is restored: a name that Windows refuses, or
// takes for a name already restored, is skipped.
TEST_F(Backups, NamesWindowsRefusesOrTakesForAnotherFileAreSkipped) {
  auto safety =
      restore_forged({"launcher/CON", "launcher/sub/nul.txt", "core/Aux.json", "core/a/LPT1/b.txt",
                      "core/stream:data", "core/dir/b:c", "games/sims4/trailing.",
                      "games/sims4/trailing ", "games/stardew/dot./x.json", "launcher/com9.log"},
                     "a name Windows refuses");
  ASSERT_TRUE(safety) << safety.error();
  EXPECT_EQ(ubo::testing::file_tree(res()), (std::map<std::string, std::string>{}));

  const std::string composed = "core/caf\xc3\xa9.txt";
  const std::string decomposed = "core/cafe\xcc\x81.txt";
  std::vector<std::string> skipped;
  auto twins = restore_printing({{"manifest.json", "{\"version\":1}"},
                                 {"games/sims4/Saves/slot.json", "first"},
                                 {"games/sims4/saves/SLOT.json", "second"},
                                 {"core/a\\b.txt", "first b"},
                                 {"core/A/b.txt", "second b"},
                                 {composed, "composed"},
                                 {decomposed, "decomposed"},
                                 {"core/other.txt", "not a twin"},
                                 {"launcher/backups/forged.zip", "forged"},
                                 {"launcher/Backups/forged.zip", "forged"}},
                                skipped);
  ASSERT_TRUE(twins) << twins.error();
  const std::string reason = ": the same file on Windows as an earlier entry";
  EXPECT_EQ(skipped, (std::vector<std::string>{
                         "[backup] skipped games/sims4/saves/SLOT.json" + reason,
                         "[backup] skipped core/A/b.txt" + reason,
                         "[backup] skipped " + decomposed + reason,
                         "[backup] skipped launcher/backups/forged.zip: inside the backups folder",
                         // Where Windows restores, this is the backups folder too.
                         "[backup] skipped launcher/Backups/forged.zip" + reason,
                     }));
  EXPECT_FALSE(fs::exists(file("Backups")));
  EXPECT_EQ(tree(res()), (std::map<std::string, std::string>{
                             {"data-core/a/b.txt", "first b"},
                             {"data-core/caf\xc3\xa9.txt", "composed"},
                             {"data-core/other.txt", "not a twin"},
                             {"data-sims4/Saves/slot.json", "first"},
                         }));
}

TEST_F(Backups, RestoreNeverWritesIntoItsBackupsFolder) {
  const std::string coming = "ubo-pre-restore-2025-03-01-140509.zip";
  const std::string older = "ubo-auto-backup-2025-01-01-000000.zip";
  put(backups() / older, "the older automatic archive");
  fs::create_directory_symlink(backups(), file("backups-link"));
  const std::vector<std::string> forged = {
      "launcher/backups/" + coming, "launcher/backups/" + older, "launcher/./backups/x.txt",
      "launcher/backups\\y.txt",    "launcher/backups",          "launcher/backups-link/z.txt",
  };
  auto safety = restore_forged(forged, "inside the backups folder");
  ASSERT_TRUE(safety) << safety.error();
  EXPECT_EQ(*safety, (backups() / coming).string());
  EXPECT_EQ(names_in(backups()), (std::vector<std::string>{older, coming}));
  EXPECT_EQ(read_file(backups() / older), "the older automatic archive");
  EXPECT_EQ(names_of(read_zip(*safety)), (std::vector<std::string>{"manifest.json"}));
}

// The running launcher holds its folder through a lock on one file; a restore that replaced
// that file would let a second launcher claim the folder beside it.
TEST_F(Backups, RestoreLeavesTheRunningLaunchersLockAlone) {
  const std::string lock_name(ubo::platform::single_instance_lock_name);
  fs::create_directories(data_dir());
  auto claim = ubo::platform::FolderLock::try_claim(data_dir(), lock_name);
  ASSERT_TRUE(claim) << claim.error();
  ASSERT_TRUE(*claim);
  fs::create_symlink(lock_name, file("lock-link"));
  struct stat before {};
  ASSERT_EQ(::stat(file(lock_name).c_str(), &before), 0);
  const std::vector<std::string> forged = {"launcher/" + lock_name, "launcher/./" + lock_name,
                                           "launcher/lock-link"};
  auto safety = restore_forged(forged, "the running launcher's lock");
  ASSERT_TRUE(safety) << safety.error();
  struct stat after {};
  ASSERT_EQ(::stat(file(lock_name).c_str(), &after), 0);
  EXPECT_EQ(after.st_ino, before.st_ino);
  EXPECT_EQ(after.st_size, 0);
  auto second = ubo::platform::FolderLock::try_claim(data_dir(), lock_name);
  ASSERT_TRUE(second) << second.error();
  EXPECT_FALSE(*second);
}

TEST_F(Backups, TheSafetyArchiveHoldsEveryFileTheRestoreReplaces) {
  put(file("api.json"), "old api");
  put(file("appearance.json"), "old look");
  put(file("appearance_phone.json"), "old phone look");
  put(file(".window-state.json"), "old windows");
  put(file("not-in-the-archive.json"), "stays out of the safety archive");
  put(res() / "data-core/notes.txt", "old notes");
  put(res() / "data-core/audio/voice.mp3", "old voice");
  put(res() / "data-bg3/models/m.bin", "old model");
  const std::vector<ZipItem> items = {
      {"manifest.json", "{\"version\":1}"},
      {"launcher/appearance.json", "new look"},
      {"launcher/appearance_phone.json", "new phone look"},
      {"launcher/.window-state.json", "new windows"},
      {"launcher/api.json", "new api"},
      {"launcher/brand-new.json", "nothing to keep"},
      {"core/audio/voice.mp3", "new voice"},
      {"core/notes.txt", "new notes"},
      {"games/bg3/models/m.bin", "new model"},
      {"core/./notes.txt", "newer notes"},
  };
  const fs::path src = root_ / "replace.zip";
  write_zip(src, items);
  auto safety = restore(src);
  ASSERT_TRUE(safety) << safety.error();
  EXPECT_EQ(read_file(file("appearance.json")), "new look");
  // The later of two entries for one file is skipped.
  EXPECT_EQ(read_file(res() / "data-core/notes.txt"), "new notes");

  std::vector<std::pair<std::string, std::string>> held;
  for (const auto& e : read_zip(*safety)) held.emplace_back(e.name, e.data);
  held.erase(held.begin());  // the manifest
  EXPECT_EQ(held, (std::vector<std::pair<std::string, std::string>>{
                      {"launcher/api.json", "old api"},
                      {"launcher/appearance.json", "old look"},
                      {"core/notes.txt", "old notes"},
                      {"launcher/appearance_phone.json", "old phone look"},
                      {"launcher/.window-state.json", "old windows"},
                      {"core/audio/voice.mp3", "old voice"},
                      {"games/bg3/models/m.bin", "old model"},
                  }));

  // Restoring the safety archive brings back every file the restore replaced.
  now_ += std::chrono::seconds(1);
  ASSERT_TRUE(restore(*safety));
  EXPECT_EQ(read_file(file("appearance.json")), "old look");
  EXPECT_EQ(read_file(file("appearance_phone.json")), "old phone look");
  EXPECT_EQ(read_file(file(".window-state.json")), "old windows");
  EXPECT_EQ(read_file(file("api.json")), "old api");
  EXPECT_EQ(read_file(res() / "data-core/notes.txt"), "old notes");
  EXPECT_EQ(read_file(res() / "data-core/audio/voice.mp3"), "old voice");
  EXPECT_EQ(read_file(res() / "data-bg3/models/m.bin"), "old model");
}

// The safety archive is a backup too: a file of the launcher's own that the restore would
// replace and that cannot be read fails the restore before anything is replaced.
TEST_F(Backups, ARestoreWhoseSafetyArchiveCannotHoldALauncherFileReplacesNothing) {
  put(file("appearance.json"), "old look");
  put(res() / "data-core/notes.txt", "old notes");
  const fs::path src = root_ / "looks.zip";
  write_zip(src, {{"manifest.json", "{\"version\":1}"},
                  {"launcher/appearance.json", "new look"},
                  {"core/notes.txt", "new notes"}});
  seams_.file_fault = [&](BackupFileStep step, const fs::path& path) {
    return step == BackupFileStep::open && path == file("appearance.json") ? EBUSY : 0;
  };
  auto result = restore(src);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "backup failed: cannot read " + file("appearance.json").string() +
                                ": Device or resource busy (os error 16)");
  EXPECT_EQ(read_file(file("appearance.json")), "old look");
  EXPECT_EQ(read_file(res() / "data-core/notes.txt"), "old notes");
  EXPECT_EQ(names_in(backups()), std::vector<std::string>{});
}

TEST_F(Backups, OnlyRegularFileEntriesAreRestored) {
  put(file("profiles.json"), "{\"version\":1,\"profiles\":[]}");
  const struct {
    std::string name;
    unsigned mode;
    std::string data;
  } cases[] = {
      {"launcher/profiles.json", 0120777, "/etc/hostname"},
      {"core/link", 0120777, "../../outside"},
      {"core/absolute-link", 0120777, "/etc/passwd"},
      {"core/device", 0020644, ""},
      {"core/block", 0060644, ""},
      {"core/socket", 0140644, ""},
  };
  std::vector<ZipItem> items = {{"manifest.json", "{\"version\":1}"}};
  std::vector<std::string> expected;
  for (const auto& c : cases) {
    ZipItem item{c.name, c.data};
    item.mode = c.mode;
    items.push_back(item);
    expected.push_back("[backup] skipped " + c.name + ": not a regular file");
  }
  // A file below the name of a link entry: the link is not there, so the folder is made.
  items.push_back({"core/link/under.txt", "below the link's name"});
  items.push_back({"core/plain.txt", "plain"});
  std::vector<std::string> skipped;
  auto result = restore_printing(items, skipped);
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(skipped, expected);
  EXPECT_EQ(read_file(file("profiles.json")), "{\"version\":1,\"profiles\":[]}");
  EXPECT_EQ(file_tree(res()), (std::map<std::string, std::string>{
                                  {"data-core", "/"},
                                  {"data-core/link", "/"},
                                  {"data-core/link/under.txt", "below the link's name"},
                                  {"data-core/plain.txt", "plain"},
                              }));
}

TEST_F(Backups, AFailedRestoreLeavesEveryTargetAsItWas) {
  put(file("api.json"), "old api");
  put(res() / "data-core/a.txt", "old a");
  fs::create_directories(res() / "data-sims4/taken/inner");
  const std::vector<ZipItem> good = {
      {"manifest.json", "{\"version\":1}"},
      {"launcher/api.json", "new api"},
      {"core/a.txt", "new a"},
      {"core/new/deeper/b.txt", "in folders that did not exist"},
      {"games/stardew/new.json", "in a data folder that did not exist"},
  };
  const struct {
    const char* what;
    ZipItem last;
    std::string error;   // a trailing "*" matches a prefix
    bool alone = false;  // the only entry after the manifest
  } cases[] = {
      {"bad checksum", {"core/c.txt", std::string(100000, 'c'), 8, true}, "zip read error: *"},
      {"bad checksum in folders of its own",
       {"core/fresh/deep/c.txt", std::string(100000, 'c'), 8, true},
       "zip read error: *",
       true},
      {"a folder where the file goes",
       {"games/sims4/taken", "file"},
       "write error (\"" + (res() / "data-sims4/taken").string() +
           "\"): Is a directory (os error 21)"},
      {"a file where a folder goes",
       {"core/a.txt/x", "below a file"},
       "write error (\"" + (res() / "data-core/a.txt/x").string() +
           "\"): Not a directory (os error 20)"},
      {"a folder where an earlier entry's file goes",
       {"core/new/deeper/b.txt/x", "below a restored file"},
       "write error (\"" + (res() / "data-core/new/deeper/b.txt/x").string() +
           "\"): Not a directory (os error 20)"},
      {"more data than declared",
       [] {
         ZipItem bomb{"core/bomb.bin", std::string(8 << 20, '\0'), 8};
         bomb.declared_size = 1000;
         return bomb;
       }(),
       "zip read error: core/bomb.bin holds more than the 1000 bytes it declares"},
  };
  const auto app_before = file_tree(data_dir());
  const auto res_before = file_tree(res());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<ZipItem> items = good;
    if (c.alone) items.resize(1);
    items.push_back(c.last);
    const fs::path src = root_ / "failing.zip";
    write_zip(src, items);
    fs::remove_all(backups());
    auto result = restore(src);
    ASSERT_FALSE(result);
    if (c.error.ends_with('*'))
      EXPECT_TRUE(result.error().starts_with(c.error.substr(0, c.error.size() - 1)))
          << result.error();
    else
      EXPECT_EQ(result.error(), c.error);
    // The safety archive was written before the entries were read.
    expect_only_the_safety_archive_added(app_before, res_before);
  }
}

TEST_F(Backups, SizesThatCannotBeRestoredAreRefusedBeforeAnythingIsWritten) {
  put(res() / "data-core/a.txt", "old a");
  constexpr std::uint64_t four_gib = 4ull << 30;
  const std::uint64_t free_bytes = fs::space(res()).available;
  const std::uint64_t count = free_bytes / four_gib + 3;
  std::vector<ZipItem> over_free = {{"manifest.json", "{\"version\":1}"}};
  for (std::uint64_t i = 0; i < count; ++i) {
    ZipItem item{fmt::format("core/big{}.bin", i), "small"};
    item.declared_size = four_gib;  // not more than an entry may declare
    over_free.push_back(item);
  }
  ZipItem huge{"core/huge.bin", "small"};
  huge.declared_size = four_gib + 1;
  const struct {
    const char* what;
    std::vector<ZipItem> items;
    std::string error;  // a trailing "*" matches a prefix
  } cases[] = {
      {"an entry above 4 GiB",
       {{"manifest.json", "{\"version\":1}"}, {"core/a.txt", "new a"}, huge},
       "zip entry error: core/huge.bin is larger than 4294967296 bytes"},
      {"more than the free space", over_free,
       fmt::format("not enough disk space in {}: restoring needs {} bytes, *",
                   (res() / "data-core").string(), count * four_gib)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const fs::path src = root_ / "sizes.zip";
    write_zip(src, c.items);
    auto result = restore(src);
    ASSERT_FALSE(result);
    if (c.error.ends_with('*'))
      EXPECT_TRUE(result.error().starts_with(c.error.substr(0, c.error.size() - 1)))
          << result.error();
    else
      EXPECT_EQ(result.error(), c.error);
    EXPECT_FALSE(fs::exists(backups())) << "a safety archive was written";
    EXPECT_EQ(file_tree(res()), (std::map<std::string, std::string>{{"data-core", "/"},
                                                                    {"data-core/a.txt", "old a"}}));
  }
}

TEST_F(Backups, AnUnwritableSafetyArchiveLeavesNothingBehind) {
  put(res() / "data-core/a.txt", "old a");
  put(res() / "data-core/z.bin", random_bytes(600 * 1024, 4));
  const fs::path big = res() / "data-terraria/world.bin";
  put(big, "");
  const struct {
    const char* what;
    std::uint64_t big_size;  // of world.bin (sparse: no disk used)
    bool read_fault;         // reading z.bin fails after its first chunk
    std::string error;
  } cases[] = {
      {"a file that cannot be read to its end", 0, true,
       "zip error: read " + (res() / "data-core/z.bin").string() +
           " failed: Input/output error (os error 5)"},
      {"a file over 4 GiB", 0x100000000ull, false,
       "zip error: games/terraria/world.bin is larger than 4294967295 bytes, which needs ZIP64"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_EQ(::truncate(big.c_str(), static_cast<off_t>(c.big_size)), 0);
    int reads = 0;
    seams_.file_fault = [&](BackupFileStep step, const fs::path& path) {
      return c.read_fault && step == BackupFileStep::read && path.filename() == "z.bin" &&
                     ++reads == 2
                 ? EIO
                 : 0;
    };
    const fs::path src = root_ / "in.zip";
    write_zip(src, {{"manifest.json", "{\"version\":1}"}, {"core/a.txt", "new a"}});
    auto result = restore(src);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), c.error);
    EXPECT_EQ(names_in(backups()), std::vector<std::string>{});
    EXPECT_EQ(read_file(res() / "data-core/a.txt"), "old a");
  }
}

TEST_F(Backups, ASafetyArchivePathTooLongFailsWithItsOwnText) {
  // An app data folder so deep that "backups" can be made in it but the safety archive's
  // name does not fit in a path.
  // "/com.ubo.launcher/backups" takes 25 characters.
  constexpr std::size_t deep_size = 4060 - 25;
  fs::path deep = root_;
  while (deep.string().size() + 201 < deep_size) deep /= std::string(200, 'd');
  deep /= std::string(deep_size - deep.string().size() - 1, 'e');
  EnvVar appdata("APPDATA", deep.string());
  const fs::path data = deep / "com.ubo.launcher";
  ASSERT_EQ((data / "backups").string().size(), 4060u);
  fs::create_directories(data / "backups");
  const fs::path src = root_ / "in.zip";
  write_zip(src, {{"manifest.json", "{\"version\":1}"}, {"launcher/api.json", "api"}});
  auto result = restore(src);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "cannot create backup file: File name too long (os error 36)");
  EXPECT_FALSE(fs::exists(data / "api.json"));
}

// ---------------------------------------------------------------------------------------
// The commands.

TEST_F(Backups, CommandsAnswerThePathOrTheirOwnPanicText) {
  commands::CommandTable table;
  commands::add_backup_rows(table, seams_);
  const fs::path dest = root_ / "cmd.zip";
  EXPECT_EQ(call(table, "backup_create", "{\"dest\":" + json::to_compact(dest.string()) + "}"),
            "ok:" + json::to_compact(dest.string()));
  EXPECT_EQ(
      call(table, "backup_auto", "{}"),
      "ok:" + json::to_compact((backups() / "ubo-auto-backup-2025-03-01-140509.zip").string()));
  EXPECT_EQ(
      call(table, "backup_restore", "{\"src\":" + json::to_compact(dest.string()) + "}"),
      "ok:" + json::to_compact((backups() / "ubo-pre-restore-2025-03-01-140509.zip").string()));
  EXPECT_EQ(call(table, "backup_restore", "{\"src\":\"/nonexistent/x.zip\"}"),
            "error:backup file not found");
  EXPECT_EQ(call(table, "backup_create", "{}"),
            "error:invalid args `dest` for command `backup_create`: command backup_create missing "
            "required key dest");
  EXPECT_EQ(call(table, "backup_restore", "{}"),
            "error:invalid args `src` for command `backup_restore`: command backup_restore missing "
            "required key src");

  std::mutex mutex;
  std::vector<std::string> panics;
  app().set_panic_hook([&](std::string_view message) {
    std::lock_guard lock(mutex);
    panics.emplace_back(message);
  });
  BackupSeams broken = seams_;
  broken.now = []() -> Clock::time_point { throw std::runtime_error("clock broke"); };
  commands::CommandTable failing;
  commands::add_backup_rows(failing, broken);
  EXPECT_EQ(call(failing, "backup_create",
                 "{\"dest\":" + json::to_compact((root_ / "never.zip").string()) + "}"),
            "error:backup task panicked: clock broke");
  EXPECT_EQ(call(failing, "backup_auto", "{}"), "error:auto-backup task panicked: clock broke");
  EXPECT_EQ(call(failing, "backup_restore", "{\"src\":" + json::to_compact(dest.string()) + "}"),
            "error:restore task panicked: clock broke");
  {
    std::lock_guard lock(mutex);
    EXPECT_EQ(panics, std::vector<std::string>(3, "clock broke"));
  }
  // The runtime goes on.
  EXPECT_EQ(call(table, "backup_create", "{\"dest\":" + json::to_compact(dest.string()) + "}"),
            "ok:" + json::to_compact(dest.string()));
}

// ---------------------------------------------------------------------------------------
// Archives written and restored by several threads.

// Text that compresses like the stores do, different for every seed.
std::string store_text(std::size_t n, unsigned seed) {
  std::mt19937 gen(seed);
  static const char* words[] = {"persona", "memory", "chat", "scene", "player", "garden"};
  std::string out;
  while (out.size() < n)
    out += fmt::format("{{\"id\":{},\"text\":\"{} {}\"}}\n", gen() % 100000, words[gen() % 6],
                       words[gen() % 6]);
  out.resize(n);
  return out;
}

TEST_F(Backups, AnArchiveIsTheSameByteForByteWhateverTheNumberOfThreads) {
  std::map<std::string, std::string> expected;  // entry name -> content
  const auto add = [&](const fs::path& path, const std::string& entry, std::string content) {
    put(path, content);
    expected[entry] = std::move(content);
  };
  add(file("api.json"), "launcher/api.json", "{\"k\":1}");
  add(file("personas.json"), "launcher/personas.json", "");
  for (unsigned i = 0; i < 400; ++i)
    add(res() / fmt::format("data-core/d{}/m{:03}.json", i % 10, i),
        fmt::format("core/d{}/m{:03}.json", i % 10, i), store_text(50 + i * 97 % 9000, i));
  for (unsigned i = 0; i < 5; ++i)
    add(res() / fmt::format("data-core/empty{}.txt", i), fmt::format("core/empty{}.txt", i), "");
  add(res() / "data-core/logs/large.log", "core/logs/large.log",
      store_text(2 * base::zip_piece_bytes + 4321, 7));
  add(res() / "data-sims4/saves/noise.bin", "games/sims4/saves/noise.bin",
      random_bytes(base::zip_piece_bytes * 3 / 2, 8));
  add(file("creative_images/s_1.jpg"), "launcher/creative_images/s_1.jpg", random_bytes(70000, 9));

  std::string reference;
  for (unsigned workers : {1u, 2u, 8u}) {
    SCOPED_TRACE(workers);
    seams_.archive_workers = workers;
    const fs::path dest = root_ / fmt::format("threads-{}.zip", workers);
    ASSERT_TRUE(backup(dest));
    const std::string bytes = read_file(dest);
    if (reference.empty())
      reference = bytes;
    else
      EXPECT_TRUE(bytes == reference) << "differs from the archive of one thread";
  }
  const fs::path one = root_ / "threads-1.zip";
  EXPECT_EQ(std::system(("unzip -t -qq '" + one.string() + "'").c_str()), 0);
  std::map<std::string, std::string> read_back;
  for (auto& e : read_zip(one))
    if (e.name != "manifest.json") read_back[e.name] = std::move(e.data);
  ASSERT_EQ(read_back.size(), expected.size());
  for (const auto& [name, content] : expected) {
    SCOPED_TRACE(name);
    EXPECT_EQ(digest(read_back[name]), digest(content));
  }
}

TEST_F(Backups, AReadFailureWhileThreadsCompressLeavesNoArchiveAndNoTemporary) {
  // Many entries before the one that fails, so that their pieces are still being compressed
  // when it does; a file before it that cannot be opened, and one after it.
  for (unsigned i = 0; i < 200; ++i)
    put(res() / fmt::format("data-core/a{:03}.txt", i), store_text(3000 + i * 131, i));
  put(res() / "data-core/b-locked.txt", "cannot be opened");
  put(res() / "data-core/c.bin", random_bytes(3 * base::zip_piece_bytes, 3));
  put(res() / "data-core/d-locked.txt", "cannot be opened either");
  for (unsigned i = 0; i < 20; ++i)
    put(res() / fmt::format("data-core/e{:03}.txt", i), store_text(5000, 500 + i));
  for (unsigned workers : {1u, 2u, 8u}) {
    SCOPED_TRACE(workers);
    seams_.archive_workers = workers;
    int reads_of_c = 0;
    seams_.file_fault = [&](BackupFileStep step, const fs::path& path) {
      if (step == BackupFileStep::open && path.filename().string().ends_with("-locked.txt"))
        return EBUSY;
      if (step == BackupFileStep::read && path.filename() == "c.bin" && ++reads_of_c == 3)
        return EIO;
      return 0;
    };
    const fs::path dest = root_ / "out/failing.zip";
    ::testing::internal::CaptureStderr();
    auto result = backup(dest);
    const std::vector<std::string> printed =
        skipped_lines(::testing::internal::GetCapturedStderr());
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), "zip error: read " + (res() / "data-core/c.bin").string() +
                                  " failed: Input/output error (os error 5)");
    EXPECT_EQ(reads_of_c, 3);
    // The file before the failure was reached and named; the one after it never was.
    EXPECT_EQ(printed, std::vector<std::string>{"[backup] skipped " +
                                                (res() / "data-core/b-locked.txt").string() +
                                                ": Device or resource busy (os error 16)"});
    EXPECT_EQ(names_in(root_ / "out"), std::vector<std::string>{});
  }
}

// Files this process writes may not grow beyond `bytes` for one scope: a write beyond fails
// with EFBIG, as the system makes it fail for a process with that limit.
class FileSizeLimit {
 public:
  explicit FileSizeLimit(rlim_t bytes) {
    ::getrlimit(RLIMIT_FSIZE, &old_);
    old_handler_ = ::signal(SIGXFSZ, SIG_IGN);
    rlimit limit = old_;
    limit.rlim_cur = bytes;
    ::setrlimit(RLIMIT_FSIZE, &limit);
  }
  ~FileSizeLimit() {
    ::setrlimit(RLIMIT_FSIZE, &old_);
    ::signal(SIGXFSZ, old_handler_);
  }

 private:
  rlimit old_{};
  sighandler_t old_handler_;
};

TEST_F(Backups, AWriteFailureOfAnEarlierEntryComesBeforeALaterReadFailure) {
  // a.bin does not fit in the archive; reading c.bin fails while a.bin is still being
  // compressed. A backup that went file by file never reaches b-locked.txt or c.bin.
  put(res() / "data-core/a.bin", random_bytes(4 * base::zip_piece_bytes, 1));
  put(res() / "data-core/b-locked.txt", "cannot be opened");
  put(res() / "data-core/c.bin", random_bytes(base::zip_piece_bytes, 2));
  for (unsigned workers : {1u, 8u}) {
    SCOPED_TRACE(workers);
    seams_.archive_workers = workers;
    seams_.file_fault = [&](BackupFileStep step, const fs::path& path) {
      if (step == BackupFileStep::open && path.filename() == "b-locked.txt") return EBUSY;
      if (step == BackupFileStep::read && path.filename() == "c.bin") return EIO;
      return 0;
    };
    const fs::path dest = root_ / "out/too-large.zip";
    fs::create_directories(dest.parent_path());
    ::testing::internal::CaptureStderr();
    Result<std::string> result = std::string();
    {
      FileSizeLimit limit(2 * base::zip_piece_bytes);
      result = backup(dest);
    }
    const std::vector<std::string> printed =
        skipped_lines(::testing::internal::GetCapturedStderr());
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), "zip error: File too large (os error 27)");
    EXPECT_EQ(printed, std::vector<std::string>{});
    EXPECT_EQ(names_in(root_ / "out"), std::vector<std::string>{});
  }
}

TEST_F(Backups, ARestoreByManyThreadsReportsTheFailureThatComesFirstInTheArchive) {
  put(res() / "data-core/kept.txt", "old");
  std::vector<ZipItem> items = {{"manifest.json", "{\"version\":1}"}};
  for (unsigned i = 0; i < 60; ++i)
    items.push_back({fmt::format("core/before/{:02}.json", i), store_text(2000, i), 8});
  // A large entry whose checksum fails only at its end, and right after it a small one that
  // fails at once: threads that take them side by side meet the second failure first.
  items.push_back({"core/slow/damaged.log", store_text(6 << 20, 99), 8, true});
  ZipItem bomb{"core/fast/bomb.bin", std::string(1 << 20, '\0'), 8};
  bomb.declared_size = 1000;
  items.push_back(bomb);
  for (unsigned i = 0; i < 60; ++i)
    items.push_back({fmt::format("core/after/{:02}.json", i), store_text(2000, 100 + i), 8});
  const fs::path src = root_ / "two-failures.zip";
  write_zip(src, items);
  const auto app_before = file_tree(data_dir());
  const auto res_before = file_tree(res());
  for (unsigned workers : {1u, 2u, 8u}) {
    SCOPED_TRACE(workers);
    seams_.archive_workers = workers;
    fs::remove_all(backups());
    auto result = restore(src);
    ASSERT_FALSE(result);
    EXPECT_TRUE(result.error().starts_with("zip read error: ")) << result.error();
    EXPECT_EQ(result.error().find("bomb.bin"), std::string::npos) << result.error();
    // No temporary and no folder made for the restore is left.
    expect_only_the_safety_archive_added(app_before, res_before);
  }
}

TEST_F(Backups, ARestoreByManyThreadsPutsEveryEntryInPlaceInTheArchivesOrder) {
  put(res() / "data-core/kept.txt", "not in the archive");
  std::vector<ZipItem> items = {{"manifest.json", "{\"version\":1}"}};
  std::map<std::string, std::string> expected = {{"data-core", "/"},
                                                 {"data-core/kept.txt", "not in the archive"}};
  for (unsigned i = 0; i < 300; ++i) {
    const std::string content = store_text(100 + i * 53 % 7000, i);
    items.push_back({fmt::format("core/d{}/f{:03}.json", i % 7, i), content, 8});
    expected[fmt::format("data-core/d{}", i % 7)] = "/";
    expected[fmt::format("data-core/d{}/f{:03}.json", i % 7, i)] = content;
  }
  // The same target twice: the earlier entry is the one restored, the later one is skipped.
  items.push_back({"core/twice.txt", "first", 8});
  items.push_back({"core/d3/f003.json", "a later entry for the same file", 8});
  items.push_back({"core/twice.txt", "second", 8});
  expected["data-core/twice.txt"] = "first";
  const std::string large = random_bytes(3 * base::zip_piece_bytes, 5);
  items.push_back({"games/sims4/large.bin", large, 8});
  expected["data-sims4"] = "/";
  expected["data-sims4/large.bin"] = large;
  const fs::path src = root_ / "many.zip";
  write_zip(src, items);
  for (unsigned workers : {1u, 8u}) {
    SCOPED_TRACE(workers);
    seams_.archive_workers = workers;
    fs::remove_all(res());
    put(res() / "data-core/kept.txt", "not in the archive");
    fs::remove_all(backups());
    auto result = restore(src);
    ASSERT_TRUE(result) << result.error();
    const auto after = file_tree(res());
    ASSERT_EQ(after.size(), expected.size());
    for (const auto& [path, content] : expected) {
      SCOPED_TRACE(path);
      ASSERT_TRUE(after.contains(path));
      EXPECT_TRUE(after.at(path) == content);
    }
  }
}

// A folder of the plan that another program swaps for a link out of its section while the
// restore runs (once the plan is made, or once every file is unpacked) never lets a file land
// where the link leads: the restore fails with the system's text for a link where a folder
// must be, and the outside is as it was.
TEST_F(Backups, AFolderSwappedForALinkDuringTheRestoreLetsNoFileOut) {
  const std::vector<ZipItem> items = {
      {"manifest.json", "{\"version\":1}"}, {"core/sub/a.txt", "a"}, {"core/sub/b.txt", "b"}};
  const fs::path src = root_ / "in.zip";
  write_zip(src, items);
  // One thread, so that the steps come one at a time. The steps of a restore that nothing
  // disturbs: the last is the journal's removal, after the second file's rename.
  seams_.archive_workers = 1;
  int steps = 0;
  seams_.at_step = [&](int) { ++steps; };
  put(res() / "data-core/sub/a.txt", "old");
  ASSERT_TRUE(restore(src));
  const struct {
    const char* when;
    int step;
  } cases[] = {
      {"once the plan is made", 1},
      {"before the first file is put in place", steps - 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.when);
    fs::remove_all(res());
    fs::remove_all(backups());
    fs::remove_all(root_ / "outside");
    put(res() / "data-core/sub/a.txt", "old");
    fs::create_directories(root_ / "outside");
    // Anything but the old file seen outside at any later step, a temporary included.
    bool wrote_outside = false;
    seams_.at_step = [&, swap_at = c.step](int step) {
      if (step > swap_at && tree(root_ / "outside").size() != 1) wrote_outside = true;
      if (step != swap_at) return;
      // The folder moves out with what it holds, and a link to it takes its place.
      fs::rename(res() / "data-core/sub", root_ / "outside/sub");
      fs::create_directory_symlink(root_ / "outside/sub", res() / "data-core/sub");
    };
    auto result = restore(src);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(),
              fmt::format("write error (\"{}\"): {}", (res() / "data-core/sub/a.txt").string(),
                          base::os_error_text(ELOOP)));
    EXPECT_FALSE(wrote_outside);
    EXPECT_EQ(tree(root_ / "outside"), (std::map<std::string, std::string>{{"sub/a.txt", "old"}}));
  }
}

}  // namespace
}  // namespace ubo::stores

namespace ubo::stores {
namespace {

// What a restore cut off by an earlier end left in the services' data folders goes at the
// next start; the services' own files, fresh temporaries and other folders stay.
TEST_F(Backups, ARestoresLeftoversInTheDataFoldersGoAtTheNextStart) {
  const auto started = std::chrono::system_clock::now();
  const auto old = started - std::chrono::minutes(5);
  struct Case {
    const char* path;
    std::chrono::system_clock::time_point modified;
    bool removed;
  };
  const Case cases[] = {
      {"data-core/.ubo-restore-0a1b2c3d.tmp", old, true},
      {"data/saves/.ubo-restore-11112222.tmp", old, true},
      {"data-sims4/.ubo-restore-deadbeef.tmp", old, true},
      {"data-bg3/.ubo-restore-0a1b2c3d.tmp", started, false},  // a restore of this run
      {"data-core/.world.sav.0a1b2c3d.tmp", old, false},       // the service's own
      {"mods/sims4/.ubo-restore-0a1b2c3d.tmp", old, false},    // not a data folder
      {"data-core/world.sav", old, false},
  };
  for (const auto& c : cases) {
    const fs::path path = res() / c.path;
    fs::create_directories(path.parent_path());
    std::ofstream(path) << "x";
    fs::last_write_time(path, fs::file_time_type::clock::now() -
                                  std::chrono::duration_cast<fs::file_time_type::duration>(
                                      std::chrono::system_clock::now() - c.modified));
  }
  EXPECT_EQ(remove_restore_leftovers(res(), started), 3u);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(fs::exists(res() / c.path), !c.removed);
  }
  EXPECT_EQ(remove_restore_leftovers(root_ / "no-such-folder", started), 0u);
}

}  // namespace
}  // namespace ubo::stores

namespace ubo::stores {
namespace {

// ---------------------------------------------------------------------------------------
// Ends of the process half way.

bool is_backup_temporary(const std::string& name) {
  const std::string_view prefixes[] = {backup_temp_prefix};
  return base::is_atomic_temporary_name(name, prefixes, base::TemporaryNames::listed_only);
}

// Made to look as if an earlier process had written it an hour ago.
void age(const fs::path& path) {
  fs::last_write_time(path, fs::file_time_type::clock::now() - std::chrono::hours(1));
}

class BackupKills : public Backups {
 protected:
  void SetUp() override {
    Backups::SetUp();
    put(file("api.json"), "{\"k\":1}");
    put(res() / "data-core/notes.txt", "notes");
    put(res() / "data-sims4/saves/s.json", "save");
  }
  // The entries of a backup of what SetUp put there; read whole, checksums included.
  std::vector<std::string> entries_of(const fs::path& archive) {
    return names_of(read_zip(archive));
  }
  const std::vector<std::string> backup_entries = {"manifest.json", "launcher/api.json",
                                                   "core/notes.txt", "games/sims4/saves/s.json"};
  // The names in `folder` that are archive temporaries, each made an hour old.
  static std::vector<std::string> aged_temporaries(const fs::path& folder) {
    std::vector<std::string> out;
    for (const std::string& name : names_in(folder))
      if (is_backup_temporary(name)) {
        age(folder / name);
        out.push_back(name);
      }
    return out;
  }

  // A restore of what SetUp put there and of one file that is not there yet: its archive, and
  // each target with its content before and after.
  const std::vector<ZipItem> restored_items = {{"manifest.json", "{\"version\":1}"},
                                               {"launcher/api.json", "new api"},
                                               {"core/notes.txt", "new notes"},
                                               {"core/new/deep.txt", "brand new"},
                                               {"games/sims4/saves/s.json", "new save"}};
  struct Target {
    fs::path path;
    std::optional<std::string> old;
    std::string restored;
  };
  std::vector<Target> targets() const {
    return {
        {file("api.json"), "{\"k\":1}", "new api"},
        {res() / "data-core/notes.txt", "notes", "new notes"},
        {res() / "data-core/new/deep.txt", std::nullopt, "brand new"},
        {res() / "data-sims4/saves/s.json", "save", "new save"},
    };
  }
  // The targets as they were before the restore, with no archive in `backups`.
  void plant_old() {
    fs::remove_all(backups());
    fs::remove_all(res() / "data-core/new");
    for (const auto& t : targets())
      if (t.old) put(t.path, *t.old);
  }
  // What the start of the next launcher sweeps away.
  void sweep_as_the_next_start() {
    const auto later = Clock::now() + std::chrono::minutes(1);
    remove_leftover_temporaries(data_dir(), later);
    remove_restore_leftovers(res(), later);
  }
  // The restore's temporaries in the data folder and the resource folder.
  std::vector<std::string> restore_temporaries() {
    std::vector<std::string> out;
    for (const fs::path& root : {data_dir(), res()})
      for (const auto& e : fs::recursive_directory_iterator(root))
        if (base::is_atomic_temporary_name(e.path().filename().string(),
                                           std::array<std::string_view, 1>{restore_temp_prefix}))
          out.push_back(e.path().string());
    return out;
  }
};

// A backup (to a path of the user's, or an automatic one) killed before each of its steps
// leaves the earlier archive byte for byte, or the whole new one, and at most its temporary
// and the note of it; the next start removes both, however young the temporary, and the next
// backup writes the whole archive. An automatic run prunes nothing until its new archive
// stands.
TEST_F(BackupKills, AKillAtEveryStepOfABackupLeavesTheEarlierArchiveOrTheWholeNewOne) {
  const fs::path earlier_auto = backups() / "ubo-auto-backup-2025-02-01-000000.zip";
  const fs::path new_auto = backups() / "ubo-auto-backup-2025-03-01-140509.zip";
  const struct {
    const char* what;
    fs::path earlier;  // an archive there before
    fs::path written;  // the new archive's path
    std::function<Result<std::string>()> run;
  } cases[] = {
      {"backup_create", root_ / "out/backup.zip", root_ / "out/backup.zip",
       [this] { return backup(root_ / "out/backup.zip"); }},
      {"backup_auto", earlier_auto, new_auto, [this] { return run_auto_backup(app(), seams_); }},
  };
  // A zip's first bytes: only an archive is replaced.
  const std::string earlier_archive = "PK\3\4 an earlier archive";
  // The note, the temporary, the four entries, the directory, the flush and rename, the
  // note's removal.
  constexpr int steps = 9;
  const auto notes = [this] {
    std::vector<std::string> out;
    for (const std::string& name : names_in(backups()))
      if (name.starts_with(".ubo-backup-note.")) out.push_back(name);
    return out;
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const fs::path folder = c.written.parent_path();
    int n = 1;
    for (;; ++n) {
      SCOPED_TRACE(n);
      fs::remove_all(folder);
      fs::remove_all(backups());
      put(c.earlier, earlier_archive);
      const bool killed = ubo::testing::killed_at_step(n, [&](const ubo::testing::StepHook& hook) {
        seams_.at_step = hook;
        if (!c.run()) ::_exit(1);
      });
      if (!killed) break;
      // The temporary is there from its step to the rename, and its note from before it
      // until after it.
      std::vector<std::string> temporaries;
      for (const std::string& name : names_in(folder))
        if (is_backup_temporary(name)) temporaries.push_back(name);
      EXPECT_EQ(temporaries.size(), n > 2 && n < steps ? 1u : 0u);
      EXPECT_EQ(notes().size(), n > 1 ? 1u : 0u);
      std::set<std::string> archives = {c.earlier.filename()};
      if (n < steps) {
        EXPECT_EQ(read_file(c.earlier), earlier_archive);
      } else {
        EXPECT_EQ(entries_of(c.written), backup_entries);
        archives.insert(c.written.filename());
      }
      const CutOffBackups left = find_cut_off_backups(app());
      EXPECT_EQ(left.notes.size(), notes().size());
      EXPECT_FALSE(left.restore);
      EXPECT_EQ(settle_cut_off_backups(app(), left), std::vector<std::string>{});
      EXPECT_EQ(names_in(folder), std::vector<std::string>(archives.begin(), archives.end()));
      EXPECT_EQ(notes(), std::vector<std::string>{});
      ASSERT_TRUE(c.run());
      EXPECT_EQ(entries_of(c.written), backup_entries);
      EXPECT_EQ(names_in(folder), std::vector<std::string>{c.written.filename()});
    }
    EXPECT_EQ(n, steps + 1);
    EXPECT_EQ(entries_of(c.written), backup_entries);
    EXPECT_EQ(names_in(folder), std::vector<std::string>{c.written.filename()});
    EXPECT_EQ(notes(), std::vector<std::string>{});
  }
}

// A note that cannot be written leaves the backup as it would be without one: a file stands
// where the folder of the notes goes.
TEST_F(BackupKills, ABackupWhoseNoteCannotBeWrittenIsWrittenAllTheSame) {
  put(backups(), "a file where a folder goes");
  const fs::path dest = root_ / "out/backup.zip";
  std::vector<std::string> beside;
  seams_.at_step = [&](int step) {
    if (step == 3) beside = names_in(dest.parent_path());  // the temporary made
  };
  ASSERT_TRUE(backup(dest));
  EXPECT_EQ(beside.size(), 1u);
  EXPECT_EQ(entries_of(dest), backup_entries);
  EXPECT_EQ(names_in(dest.parent_path()), std::vector<std::string>{"backup.zip"});
  EXPECT_EQ(read_file(backups()), "a file where a folder goes");
}

// The start removes the temporary that a note names only while it is an archive's temporary at
// that very name, in a folder reached through no link; every note goes, one that names nothing
// or is no note at all included.
TEST_F(BackupKills, TheStartRemovesOnlyTheNotedTemporaryAndNeverThroughALink) {
  // As a note names them, links resolved.
  const fs::path root = fs::canonical(root_);
  const fs::path out = root / "目的地";
  const fs::path elsewhere = root / "elsewhere";
  const fs::path temporary = out / ".ubo-backup.0a1b2c3d.tmp";
  const auto note = [&](const std::string& name, const std::string& text) {
    put(backups() / (".ubo-backup-note." + name + ".json"), text);
  };
  const auto noting = [](const fs::path& path) {
    return "{\"temporary\":" + json::to_compact(json::Value(path.string())) + "}";
  };
  put(temporary, "half an archive");
  note("00000001", noting(temporary));
  // Names that are no archive's temporary, or a temporary that is reached through a link now.
  const struct {
    fs::path path;
    bool removed;
  } others[] = {
      {out / "backup.zip", false},
      {out / ".ubo-backup.0A1B2C3D.tmp", false},
      {out / ".backup.zip.0a1b2c3d.tmp", false},
      {elsewhere / ".ubo-backup.11112222.tmp", false},
  };
  for (const auto& o : others) put(o.path, "the user's");
  note("00000002", noting(out / "backup.zip"));
  note("00000003", noting(out / ".ubo-backup.0A1B2C3D.tmp"));
  note("00000004", noting(out / ".backup.zip.0a1b2c3d.tmp"));
  fs::create_directory_symlink(elsewhere, root / "link");
  note("00000005", noting(root / "link/.ubo-backup.11112222.tmp"));
  // A link at the noted name stays, and what it leads to.
  fs::create_symlink(out / "backup.zip", out / ".ubo-backup.99999999.tmp");
  note("00000006", noting(out / ".ubo-backup.99999999.tmp"));
  note("00000007", noting(out / ".ubo-backup.77777777.tmp"));  // gone already
  note("00000008", "not a note");
  note("00000009", noting(fs::path(".ubo-backup.0a1b2c3d.tmp")));  // not absolute
  put(backups() / "keep.json", "not a note of a backup");

  const CutOffBackups left = find_cut_off_backups(app());
  EXPECT_EQ(left.notes.size(), 9u);
  EXPECT_EQ(settle_cut_off_backups(app(), left), std::vector<std::string>{});
  EXPECT_FALSE(fs::exists(temporary));
  for (const auto& o : others) EXPECT_EQ(read_file(o.path), "the user's") << o.path;
  EXPECT_TRUE(fs::is_symlink(out / ".ubo-backup.99999999.tmp"));
  EXPECT_EQ(names_in(backups()), std::vector<std::string>{"keep.json"});
}

// A backup removes the temporaries beside its destination that backups ended before this
// process started left: not one that another launcher is writing now, not one of another
// name, not one in a folder below. The pruning of automatic archives never takes a
// temporary for an archive.
TEST_F(BackupKills, ABackupRemovesOnlyItsOwnLeftoversBesideIt) {
  const struct {
    const char* name;
    bool old;
    bool removed;
  } planted[] = {
      {".ubo-backup.0a1b2c3d.tmp", true, true},
      {".ubo-backup.99aabbcc.tmp", true, true},
      {".ubo-backup.11112222.tmp", false, false},  // being written now
      // Another automatic archive's, in the form before the prefix: not swept, never pruned.
      {".ubo-auto-backup-2025-01-01-000000.zip.0a1b2c3d.tmp", true, false},
      {".other.zip.0a1b2c3d.tmp", true, false},  // another file's
      {".ubo-pack.0a1b2c3d.tmp", true, false},   // a pack export's
      {".ubo-backup.0A1B2C3D.tmp", true, false},
      {"ubo-backup.0a1b2c3d.tmp", true, false},
      {"deeper/.ubo-backup.0a1b2c3d.tmp", true, false},
  };
  const struct {
    const char* what;
    fs::path dest;
    std::function<Result<std::string>()> run;
  } cases[] = {
      {"backup_create", root_ / "out/backup.zip",
       [this] { return backup(root_ / "out/backup.zip"); }},
      {"backup_auto", backups() / "ubo-auto-backup-2025-03-01-140509.zip",
       [this] { return run_auto_backup(app(), seams_); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const fs::path folder = c.dest.parent_path();
    fs::remove_all(folder);
    for (const auto& p : planted) {
      put(folder / p.name, "left");
      if (p.old) age(folder / p.name);
    }
    // The form in which archives were written before their temporaries had a prefix.
    const fs::path named_after = folder / ("." + c.dest.filename().string() + ".0a1b2c3d.tmp");
    put(named_after, "left");
    age(named_after);
    auto done = c.run();
    ASSERT_TRUE(done) << done.error();
    for (const auto& p : planted) {
      SCOPED_TRACE(p.name);
      EXPECT_EQ(fs::exists(folder / p.name), !p.removed);
    }
    EXPECT_FALSE(fs::exists(named_after));
    EXPECT_EQ(entries_of(c.dest), backup_entries);
  }
  // In `backups` the next start's sweep of the app data directory takes them as well.
  fs::remove_all(backups());
  put(backups() / ".ubo-backup.0a1b2c3d.tmp", "left");
  age(backups() / ".ubo-backup.0a1b2c3d.tmp");
  EXPECT_EQ(remove_leftover_temporaries(data_dir(), Clock::now()), 1u);
  EXPECT_EQ(names_in(backups()), std::vector<std::string>{});
}

// A restore killed before each of its steps: until its safety archive stands whole under its
// name nothing is restored and nothing stands at that name; after, each restored file is the
// old one or the new one, never part of one. What the kill left (temporaries beside the safety
// archive and beside the restored files) goes with the next restore and the next start.
TEST_F(BackupKills, AKillAtEveryStepOfARestoreLeavesWholeFilesAndNoPartialSafetyArchive) {
  const fs::path src = root_ / "in.zip";
  write_zip(src, restored_items);
  const fs::path safety = backups() / "ubo-pre-restore-2025-03-01-140509.zip";
  // The safety archive: its temporary, the manifest, the three files, the directory, the
  // flush and rename. Then the journal, a temporary for each of the four entries, their
  // renames, and the journal's removal.
  constexpr int safety_steps = 7;
  constexpr int steps = safety_steps + 1 + 4 + 4 + 1;
  int n = 1;
  for (;; ++n) {
    SCOPED_TRACE(n);
    plant_old();
    const bool killed = ubo::testing::killed_at_step(n, [&](const ubo::testing::StepHook& hook) {
      seams_.at_step = hook;
      seams_.archive_workers = 1;
      if (!restore(src)) ::_exit(1);
    });
    if (!killed) break;
    EXPECT_EQ(fs::exists(backups() / ".ubo-restore-journal.json"), n > safety_steps + 1);
    for (const std::string& name : names_in(backups())) {
      SCOPED_TRACE(name);
      if (name == ".ubo-restore-journal.json") continue;
      if (name == safety.filename()) {
        EXPECT_GT(n, safety_steps);
        EXPECT_EQ(entries_of(safety),
                  (std::vector<std::string>{"manifest.json", "launcher/api.json", "core/notes.txt",
                                            "games/sims4/saves/s.json"}));
      } else {
        EXPECT_TRUE(is_backup_temporary(name));
        EXPECT_LE(n, safety_steps);
      }
    }
    EXPECT_EQ(fs::exists(safety), n > safety_steps);
    for (const auto& t : targets()) {
      SCOPED_TRACE(t.path);
      const auto now = fs::exists(t.path) ? std::optional(read_file(t.path)) : std::nullopt;
      if (n <= safety_steps)
        EXPECT_EQ(now, t.old);
      else
        EXPECT_TRUE(now == t.old || now == t.restored) << now.value_or("<none>");
    }
    // The next restore removes the temporary beside its own safety archive; the next start
    // the restore's temporaries beside the files.
    aged_temporaries(backups());
    now_ += std::chrono::seconds(1);
    auto again = restore(src);
    ASSERT_TRUE(again) << again.error();
    now_ -= std::chrono::seconds(1);
    for (const std::string& name : names_in(backups())) EXPECT_FALSE(is_backup_temporary(name));
    sweep_as_the_next_start();
    EXPECT_EQ(restore_temporaries(), std::vector<std::string>{});
    for (const auto& t : targets()) EXPECT_EQ(read_file(t.path), t.restored) << t.path;
  }
  EXPECT_EQ(n, steps + 1);
  EXPECT_EQ(names_in(backups()), std::vector<std::string>{safety.filename()});
  EXPECT_EQ(restore_temporaries(), std::vector<std::string>{});
  for (const auto& t : targets()) EXPECT_EQ(read_file(t.path), t.restored) << t.path;
}

// A restore killed at each of its steps, then the next start: once the journal stands, the start
// restores the archive again, or, when the archive is gone or cannot be read, the safety
// archive; a start killed at each of its own steps is followed by one that does the same.
// Every file is then the archive's or, after the safety archive, as it was before the restore;
// nothing is left over, and the start says what it did. Killed before the journal, the
// restore has changed nothing and the start has nothing to do.
TEST_F(BackupKills, ARestoreKilledAtAnyStepIsMadeWholeByTheNextStart) {
  const fs::path src = root_ / "恢复/in.zip";
  const fs::path safety = backups() / "ubo-pre-restore-2025-03-01-140509.zip";
  const fs::path journal = backups() / ".ubo-restore-journal.json";
  const auto plant = [&] {
    plant_old();
    write_zip(src, restored_items);
  };
  const auto content = [](const fs::path& path) {
    return fs::exists(path) ? std::optional(read_file(path)) : std::nullopt;
  };
  // The safety archive's seven steps, then the journal.
  constexpr int journal_step = 8;
  constexpr int restore_steps = journal_step + 4 + 4 + 1;
  const std::string finished = "an interrupted restore of " + src.string() + " was finished";
  const std::string undone_from =
      "; the files it was replacing were put back from " + safety.string();
  const struct {
    const char* what;
    std::function<void()> before_the_start;
    bool from_the_archive;
    std::string line;
    int start_steps;  // temporaries, renames, the journal's removal
  } cases[] = {
      {"the archive is there", [] {}, true, finished, 4 + 4 + 1},
      {"the archive is gone", [&] { fs::remove(src); }, false,
       "an interrupted restore of " + src.string() + " could not be finished (backup file " +
           "not found)" + undone_from,
       3 + 3 + 1},
      {"the archive cannot be read", [&] { put(src, "PK\3\4 cut short"); }, false,
       "an interrupted restore of " + src.string() + " could not be finished (", 3 + 3 + 1},
  };
  const auto settle = [&] {
    return settle_cut_off_backups(app(), find_cut_off_backups(app()), seams_);
  };
  seams_.archive_workers = 1;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    int n = 1;
    for (;; ++n) {
      SCOPED_TRACE(n);
      plant();
      const bool killed = ubo::testing::killed_at_step(n, [&](const ubo::testing::StepHook& hook) {
        seams_.at_step = hook;
        if (!restore(src)) ::_exit(1);
      });
      if (!killed) break;
      seams_.at_step = nullptr;
      EXPECT_EQ(fs::exists(journal), n > journal_step);
      c.before_the_start();
      if (n <= journal_step) {
        EXPECT_EQ(settle(), std::vector<std::string>{});
        for (const auto& t : targets()) EXPECT_EQ(content(t.path), t.old) << t.path;
        continue;
      }
      // Starts killed at each of their steps, one after the other.
      for (int m = 1; m <= c.start_steps; ++m) {
        SCOPED_TRACE(m);
        EXPECT_TRUE(ubo::testing::killed_at_step(m, [&](const ubo::testing::StepHook& hook) {
          seams_.at_step = hook;
          (void)settle();
        }));
        EXPECT_TRUE(fs::exists(journal));
      }
      seams_.at_step = nullptr;
      ::testing::internal::CaptureStderr();
      const std::vector<std::string> lines = settle();
      ::testing::internal::GetCapturedStderr();
      ASSERT_EQ(lines.size(), 1u);
      EXPECT_TRUE(lines[0].starts_with(c.line)) << lines[0];
      EXPECT_TRUE(lines[0].ends_with(c.from_the_archive ? finished : undone_from)) << lines[0];
      EXPECT_FALSE(fs::exists(journal));
      for (const auto& t : targets()) {
        SCOPED_TRACE(t.path);
        const auto now = content(t.path);
        if (c.from_the_archive)
          EXPECT_EQ(now, t.restored);
        else if (t.old)
          EXPECT_EQ(now, t.old);
        else  // a file the restore added stays, if it got so far
          EXPECT_TRUE(!now || now == t.restored);
      }
      sweep_as_the_next_start();
      EXPECT_EQ(restore_temporaries(), std::vector<std::string>{});
      EXPECT_EQ(names_in(backups()), std::vector<std::string>{safety.filename()});
      // Nothing is left to do.
      EXPECT_TRUE(find_cut_off_backups(app()).empty());
    }
    EXPECT_EQ(n, restore_steps + 1);
    EXPECT_FALSE(fs::exists(journal));
  }
}

// A journal whose restore can be neither finished nor undone stays, for the next start to
// try again, and says why; so does one that cannot be read now. One that is no journal goes.
TEST_F(BackupKills, AJournalThatCannotBeSettledNowStaysForTheNextStart) {
  const fs::path src = root_ / "in.zip";
  write_zip(src, {{"manifest.json", "{\"version\":1}"}, {"core/notes.txt", "new notes"}});
  const fs::path journal = backups() / ".ubo-restore-journal.json";
  // Killed before the rename of its one file.
  seams_.archive_workers = 1;
  ASSERT_TRUE(ubo::testing::killed_at_step(10, [&](const ubo::testing::StepHook& hook) {
    seams_.at_step = hook;
    if (!restore(src)) ::_exit(1);
  }));
  seams_.at_step = nullptr;
  const fs::path safety = backups() / "ubo-pre-restore-2025-03-01-140509.zip";
  const fs::path away = root_ / "away";
  fs::create_directories(away);
  fs::rename(src, away / "in.zip");
  fs::rename(safety, away / "safety.zip");
  const auto settle = [&] { return settle_cut_off_backups(app(), find_cut_off_backups(app())); };
  EXPECT_EQ(settle(), std::vector<std::string>{
                          "an interrupted restore of " + src.string() +
                          " could not be finished (backup file not found) nor undone from " +
                          safety.string() +
                          " (backup file not found); it is tried again at the "
                          "next start"});
  EXPECT_TRUE(fs::exists(journal));
  EXPECT_EQ(read_file(res() / "data-core/notes.txt"), "notes");
  // The archive is back: the next start finishes the restore.
  fs::rename(away / "in.zip", src);
  EXPECT_EQ(settle(), std::vector<std::string>{"an interrupted restore of " + src.string() +
                                               " was finished"});
  EXPECT_EQ(read_file(res() / "data-core/notes.txt"), "new notes");
  EXPECT_FALSE(fs::exists(journal));

  // A folder at the journal's name cannot be read: it stays. Text that is no journal goes.
  fs::create_directories(journal);
  EXPECT_EQ(settle(), std::vector<std::string>{
                          "the journal " + journal.string() +
                          " of an interrupted restore cannot be read (Is a directory (os error "
                          "21)); it is tried again at the next start"});
  EXPECT_TRUE(fs::is_directory(journal));
  fs::remove(journal);
  put(journal, "{\"archive\":1}");
  const auto lines = settle();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(lines[0].starts_with("the journal " + journal.string() +
                                   " of an interrupted restore is not one ("))
      << lines[0];
  EXPECT_TRUE(lines[0].ends_with(") and was removed")) << lines[0];
  EXPECT_FALSE(fs::exists(journal));
  EXPECT_TRUE(find_cut_off_backups(app()).empty());
}

// The start's recovery through the commands: it is due from the start, and each backup command
// waits for it (here before any answer to a page, so that nothing else runs it), then works on
// the data folders as the recovery left them. What became of the restore goes to standard
// error and to the server log, which the pages follow.
TEST_F(BackupKills, TheBackupCommandsWaitForTheStartsRecoveryWhichSaysWhatItDid) {
  const fs::path src = root_ / "in.zip";
  write_zip(src, {{"manifest.json", "{\"version\":1}"},
                  {"core/notes.txt", "new notes"},
                  {"games/sims4/saves/s.json", "new save"}});
  const fs::path other = root_ / "other.zip";
  write_zip(other, {{"manifest.json", "{\"version\":1}"}, {"core/other.txt", "other"}});
  const fs::path dest = root_ / "after.zip";
  const std::string line = "an interrupted restore of " + src.string() + " was finished";
  ASSERT_TRUE(app().manage(std::make_unique<services::LogBuffer>()));
  commands::CommandTable table;
  commands::add_backup_rows(table, seams_);
  const struct {
    const char* command;
    std::string args;
    fs::path archive;  // what it writes
  } cases[] = {
      {"backup_create", "{\"dest\":" + json::to_compact(dest.string()) + "}", dest},
      {"backup_auto", "{}", backups() / "ubo-auto-backup-2025-03-01-140510.zip"},
      {"backup_restore", "{\"src\":" + json::to_compact(other.string()) + "}",
       backups() / "ubo-pre-restore-2025-03-01-140510.zip"},
  };
  std::size_t round = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command);
    fs::remove_all(backups());
    put(res() / "data-core/notes.txt", "notes");
    put(res() / "data-sims4/saves/s.json", "save");
    // Killed before the second rename: the notes are new, the save is old.
    seams_.archive_workers = 1;
    ASSERT_TRUE(ubo::testing::killed_at_step(12, [&](const ubo::testing::StepHook& hook) {
      seams_.at_step = hook;
      if (!restore(src)) ::_exit(1);
    }));
    seams_.at_step = nullptr;
    ASSERT_EQ(read_file(res() / "data-sims4/saves/s.json"), "save");

    commands::recover_cut_off_backups(app());
    now_ += std::chrono::seconds(1);
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(call(table, c.command, c.args), "ok:" + json::to_compact(c.archive.string()));
    EXPECT_EQ(
        ubo::testing::lines_starting_with(::testing::internal::GetCapturedStderr(), "[backup] "),
        std::vector<std::string>{"[backup] " + line});
    std::map<std::string, std::string> held;
    for (const auto& e : read_zip(c.archive)) held[e.name] = e.data;
    EXPECT_EQ(held.at("core/notes.txt"), "new notes");
    EXPECT_EQ(held.at("games/sims4/saves/s.json"), "new save");
    EXPECT_EQ(read_file(res() / "data-sims4/saves/s.json"), "new save");
    EXPECT_TRUE(find_cut_off_backups(app()).empty());
    ++round;
    {
      auto& log = app().state<services::LogBuffer>();
      std::lock_guard lock(log.mutex);
      ASSERT_EQ(log.entries.size(), round);
      EXPECT_EQ(log.entries.back().stream, "system");
      EXPECT_EQ(log.entries.back().text, line);
    }
    const auto sent = take_events();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].name, "server-log");
    EXPECT_NE(sent[0].payload.find(json::to_compact(json::Value(line))), std::string::npos)
        << sent[0].payload;
    now_ -= std::chrono::seconds(1);
  }

  // With nothing left, nothing is made due.
  commands::recover_cut_off_backups(app());
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(call(table, "backup_create", cases[0].args), "ok:" + json::to_compact(dest.string()));
  EXPECT_EQ(
      ubo::testing::lines_starting_with(::testing::internal::GetCapturedStderr(), "[backup] "),
      std::vector<std::string>{});
}

}  // namespace
}  // namespace ubo::stores
