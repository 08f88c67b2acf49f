/*
 * Follows front-end files from a folder through the table generator into the store and back out,
 * and checks that they return byte for byte. The fixture writes a temporary folder, generate()
 * turns it into tables, and view_of lays a store over them. That store refers to the tables' own
 * data, so they must outlive it, and tests that spoil an entry do so before they create the view.
 * Other tests build small stores by hand to check the hash lookup, call the decoder directly, or
 * compare the store linked into the build with the project's folder. The page service is put on
 * top where the answer to a request matters.
 */
#include "manifest/asset_store.h"

#include <brotli/encode.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <stdlib.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "asset_gen.h"
#include "base/base64.h"
#include "base/siphash.h"
#include "platform/framework/page_service.h"

namespace ubo::manifest {
namespace {

namespace fs = std::filesystem;
using namespace std::string_literals;

// Reads in binary mode through stream buffer iterators, which skip no white space and translate no
// line ends, so the result can be compared byte for byte. A file that cannot be opened gives an
// empty string.
std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Creates the folders above the file first, so tests can name any nested path. The stream is a
// temporary that closes at the end of the statement, which means the bytes are on disk when the
// function returns.
void write_file(const fs::path& p, std::string_view bytes) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary)
      .write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// Computes the expected policy source without the store's own code: the SHA-256 digest in Base64,
// in the quoted form that a content security policy uses.
std::string source_of(std::string_view bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest, &size, EVP_sha256(), nullptr);
  return "'sha256-" + base::base64_encode({reinterpret_cast<const char*>(digest), size}) + "'";
}

// Makes a valid stream for the decoder tests. size goes in as the room available and comes back as
// the length used, so the buffer is cut to it afterwards.
std::string brotli(std::string_view bytes) {
  std::size_t size = BrotliEncoderMaxCompressedSize(bytes.size()) + 16;
  std::string out(size, '\0');
  EXPECT_TRUE(BrotliEncoderCompress(5, 22, BROTLI_MODE_GENERIC, bytes.size(),
                                    reinterpret_cast<const std::uint8_t*>(bytes.data()), &size,
                                    reinterpret_cast<std::uint8_t*>(out.data())));
  out.resize(size);
  return out;
}

// Every file of a folder by key ("/" + its path inside), as the store should hold them.
std::map<std::string, std::string> files_under(const fs::path& root) {
  // Folders themselves are skipped, and the generic form of the path has forward slashes, so
  // dist/assets/app.js gets the key "/assets/app.js".
  std::map<std::string, std::string> files;
  for (const auto& e : fs::recursive_directory_iterator(root))
    if (e.is_regular_file())
      files["/" + e.path().lexically_relative(root).generic_string()] = read_file(e.path());
  return files;
}

// A front-end folder of the test's own: pages, scripts in mixed letter case, a file that
// spans many decoder buffers, an empty file and enough small files to need many buckets.
class AssetStoreTest : public ::testing::Test {
 protected:
  // Each test gets a folder of its own, so tests can delete or add files without affecting others,
  // even when they run at the same time.
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "ubo-assets-XXXXXX").string();
    // mkdtemp replaces the six X characters in place, so it needs the string's own writable
    // buffer. The finished name is then taken from the same string.
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    root_ = tmpl;
    dist_ = root_ / "dist";
    write_file(dist_ / "index.html", "<!doctype html><title>UBO</title>");
    write_file(dist_ / "phone.html", "<!doctype html><title>UBO Phone</title>");
    write_file(dist_ / "assets/beta.js", "export const beta = 2;");
    write_file(dist_ / "assets/app.js", "export const app = 1;");
    // The capital Z matters for the order of the script hashes: by byte value it would come before
    // the lower-case names, but without regard to case it comes last.
    write_file(dist_ / "assets/Zed.mjs", "export const zed = 3;");
    write_file(dist_ / "assets/style.css", "body { margin: 0 }");
    write_file(dist_ / "assets/data.json", "{\"js\": true}");
    write_file(dist_ / "empty.txt", "");
    // The seed is fixed and the standard defines the generator's output, so the large file is the
    // same on each run. Its first part is repetitive text that compresses well, followed by 50,000
    // random bytes that hardly compress.
    std::mt19937 rng(7);
    std::string big;
    for (int i = 0; i < 20000; ++i) big += "line " + std::to_string(rng() % 1000) + "\n";
    for (int i = 0; i < 50000; ++i) big.push_back(static_cast<char>(rng()));
    write_file(dist_ / "media/big.bin", big);
    // Together with the nine files above this makes 129.
    for (int i = 0; i < 120; ++i)
      write_file(dist_ / "gen" / ("file-" + std::to_string(i) + ".txt"), std::to_string(i));
  }
  // The form with an error code reports a failed removal through ec instead of throwing, so
  // cleaning up cannot end the test run.
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(root_, ec);
  }

  // Runs the generator on the folder as it is at the moment of the call, so a test has to add or
  // remove its files first. On failure it records the error and returns empty tables.
  tools::GeneratedStore generate() {
    auto tables = tools::build_asset_tables(dist_, {tools::asset_brotli_quality, 2});
    EXPECT_TRUE(tables.ok()) << (tables.ok() ? "" : tables.error());
    return tables.ok() ? std::move(*tables) : tools::GeneratedStore{};
  }

  // Tests that write generated sources put them beside dist_, under root_, so that the output does
  // not become an asset itself.
  fs::path root_, dist_;
};

TEST_F(AssetStoreTest, EveryFileComesBackFromTheGeneratedTables) {
  const auto expected = files_under(dist_);
  tools::GeneratedStore tables = generate();
  ASSERT_EQ(tables.entries.size(), expected.size());
  // One displacement pair serves up to five files, rounded up: 129 files give (129 + 4) / 5 = 26
  // pairs.
  EXPECT_EQ(tables.displacements.size(), (expected.size() + 4) / 5);

  tools::AssetStoreView view = tools::view_of(tables);
  for (const auto& [path, bytes] : expected) {
    auto got = view.store.get(path);
    ASSERT_TRUE(got) << path;
    EXPECT_EQ(*got, bytes) << path;
  }
  // A key has to match exactly. The list tries other letter case, a slash too many, a missing
  // leading slash, a folder, and the number just after the last generated file, which is 119.
  for (const char* absent :
       {"/", "", "/INDEX.HTML", "/index.html/", "index.html", "/assets", "/gen/file-120.txt"})
    EXPECT_FALSE(view.store.get(absent)) << absent;
}

// Stable tables matter because the written sources are left alone when nothing changed; a random
// key would make them differ on each build.
TEST_F(AssetStoreTest, TheSameFolderAlwaysGetsTheSameTables) {
  tools::GeneratedStore a = generate();
  tools::GeneratedStore b = generate();
  EXPECT_EQ(a.key, b.key);
  // The loop below indexes both lists with one counter, so different lengths have to end the test
  // here.
  ASSERT_EQ(a.entries.size(), b.entries.size());
  for (std::size_t i = 0; i < a.entries.size(); ++i)
    EXPECT_EQ(a.entries[i].path, b.entries[i].path);
  for (std::size_t i = 0; i < a.displacements.size(); ++i) {
    EXPECT_EQ(a.displacements[i].d1, b.displacements[i].d1);
    EXPECT_EQ(a.displacements[i].d2, b.displacements[i].d2);
  }
}

TEST_F(AssetStoreTest, ScriptHashesCoverTheScriptsInPathOrderIgnoringCase) {
  tools::GeneratedStore tables = generate();
  tools::AssetStoreView view = tools::view_of(tables);
  // By byte value /assets/Zed.mjs would come first, because a capital Z sorts before a lower-case
  // a. The style sheet and data.json have no record, although the latter contains the word js.
  const std::vector<std::string> order = {"/assets/app.js", "/assets/beta.js", "/assets/Zed.mjs"};
  const auto records = view.store.hashes_for_page("/index.html");
  ASSERT_EQ(records.size(), order.size());
  for (std::size_t i = 0; i < order.size(); ++i) {
    EXPECT_EQ(records[i].directive, CspDirective::script);
    // A SHA-256 digest has 32 bytes, which are 44 characters in Base64. With the 8 characters of
    // 'sha256- in front and the closing quote that makes 53.
    EXPECT_EQ(records[i].source.size(), 53u);
    // The leading slash is dropped because joining a folder with an absolute path would discard
    // the folder.
    EXPECT_EQ(records[i].source, source_of(read_file(dist_ / order[i].substr(1)))) << order[i];
  }
}

// The index written out step by step: g, f1 and f2 from the two halves of the 128-bit
// SipHash-1-3, the pair picked by g, the slot by the 32-bit sum.
TEST(AssetStore, LookupFindsAPathOnlyAtTheSlotItsHashGives) {
  const std::uint64_t key = 0x0123456789abcdefULL;
  // The large values are there to push the sum below past 32 bits, so the test notices if the
  // store does not wrap in the same way.
  const Displacement pairs[] = {{3, 11}, {0x9e3779b9u, 5}, {7, 0xffffffffu}};
  const std::size_t slots = 7;
  for (std::string path : {"/index.html", "/assets/main.js", "/", "/tarot/back.jpg", "/a"}) {
    base::SipHash128 h = base::siphash128(1, 3, {0, key}, path);
    std::uint32_t g = static_cast<std::uint32_t>(h.h1 >> 32);
    std::uint32_t f1 = static_cast<std::uint32_t>(h.h1 & 0xffffffffu);
    std::uint32_t f2 = static_cast<std::uint32_t>(h.h2 & 0xffffffffu);
    // There are three pairs, so g modulo 3 picks one. All paths that pick the same pair share its
    // displacements and are told apart by f1 and f2.
    const Displacement& d = pairs[g % 3];
    // The sum is formed in 64 bits, where even the largest 32-bit values fit exactly, then reduced
    // to 32 bits and only then to the number of slots. Taking the remainder by 7 without the step
    // to 32 bits would give other slots, because 2^32 is not a multiple of 7.
    std::size_t slot =
        ((std::uint64_t{d.d2} + std::uint64_t{f1} * d.d1 + f2) % (1ULL << 32)) % slots;
    // The path is placed in each of the seven slots in turn, and it may be found in just one of
    // them. This shows that the store looks at a single slot and does not search on from there.
    for (std::size_t at = 0; at < slots; ++at) {
      std::vector<AssetEntry> entries(slots, AssetEntry{"/other", ""});
      entries[at] = {path, "stream"};
      // The text "stream" is filler: find hands out the entry and nothing here decodes it.
      AssetStore store({key, pairs, entries}, {}, {});
      EXPECT_EQ(store.find(path) != nullptr, at == slot) << path << " at " << at;
    }
  }
}

TEST(AssetStore, PageHashesAddToTheStoresScriptSources) {
  const ScriptHash shared[] = {{CspDirective::script, "'sha256-shared'"}};
  const ScriptHash own[] = {{CspDirective::style, "'sha256-own'"}};
  // With both displacements 0 the sum is f2 alone, and with one page any value modulo 1 is slot 0.
  // The lookup therefore reaches that page's record for any path, and the comparison of the path
  // has to decide.
  const Displacement one_pair[] = {{0, 0}};
  const PageScriptHashes pages[] = {{"/index.html", own}};
  AssetStore store({}, shared, {42, one_pair, pages});
  // The store's script sources come first and the page's own records after them.
  auto index = store.hashes_for_page("/index.html");
  ASSERT_EQ(index.size(), 2u);
  EXPECT_EQ(index[0].source, "'sha256-shared'");
  EXPECT_EQ(index[1].source, "'sha256-own'");
  // Every path lands on the one slot; only the page stored there gets its own records.
  EXPECT_EQ(store.hashes_for_page("/phone.html").size(), 1u);
  // A table without displacement pairs holds nothing, whatever its key.
  EXPECT_FALSE(AssetStore().get("/index.html"));
  EXPECT_TRUE(AssetStore().hashes_for_page("/index.html").empty());
}

TEST(AssetStore, OnlyAWholeValidStreamDecodes) {
  // The text is 53,890 bytes long, so decoding it fills more than one small output buffer.
  std::string text;
  for (int i = 0; i < 5000; ++i) text += "chunk " + std::to_string(i) + " ";
  const std::string stream = brotli(text);
  struct Row {
    std::string name;
    std::string stream;
    bool decodes;
  };
  std::string flipped = stream;
  // Inverts all bits of the byte in the middle, so the start of the stream is still intact when
  // the decoder reaches the damage.
  flipped[flipped.size() / 2] = static_cast<char>(~flipped[flipped.size() / 2]);
  const Row rows[] = {
      {"whole", stream, true},
      {"empty input", "", false},
      {"cut short", stream.substr(0, stream.size() - 3), false},
      {"garbage", "\xFF\xFF\xFF\xFF not brotli at all"s, false},
      {"flipped byte", flipped, false},
  };
  for (const auto& r : rows) {
    auto out = brotli_decode(r.stream);
    // The decoder reports a damaged stream as an empty result and does not hand out the part it
    // could read.
    EXPECT_EQ(out.has_value(), r.decodes) << r.name;
    if (out && r.decodes) {
      EXPECT_EQ(*out, text) << r.name;
    }
  }
}

TEST_F(AssetStoreTest, ACorruptStreamIsAbsentAndThePageFallsThroughToTheMainPage) {
  tools::GeneratedStore tables = generate();
  auto phone = std::find_if(tables.entries.begin(), tables.entries.end(),
                            [](const tools::GeneratedEntry& e) { return e.path == "/phone.html"; });
  ASSERT_NE(phone, tables.entries.end());
  // The cut is made before the view is created, so that the entry and its data agree in length and
  // the stream itself is what is broken.
  phone->data = phone->data.substr(0, phone->data.size() / 2);
  tools::AssetStoreView view = tools::view_of(tables);
  EXPECT_FALSE(view.store.get("/phone.html"));

  // The service gets its files through this function and sees a broken file just as it sees a
  // missing one. The function refers to view, which has to live as long as the service.
  platform::PageService service([&](std::string_view key) { return view.store.get(key); });
  EXPECT_EQ(service.serve("/phone.html").body, read_file(dist_ / "index.html"));
  // The short address without the ending must not reach the broken file either, and it ends at the
  // main page too.
  EXPECT_EQ(service.serve("/phone").body, read_file(dist_ / "index.html"));
}

// The main page is what other requests fall back to, so tables without it are refused when they
// are built and not when a page is asked for. The messages are matched in part because they may
// contain the temporary path.
TEST_F(AssetStoreTest, GeneratorRefusesAFolderWithoutMainPage) {
  fs::remove(dist_ / "index.html");
  auto no_index = tools::build_asset_tables(dist_);
  ASSERT_FALSE(no_index.ok());
  EXPECT_NE(no_index.error().find("has no index.html"), std::string::npos) << no_index.error();
  auto not_a_folder = tools::build_asset_tables(dist_ / "phone.html");
  ASSERT_FALSE(not_a_folder.ok());
  EXPECT_NE(not_a_folder.error().find("is not a folder"), std::string::npos);
}

TEST_F(AssetStoreTest, WrittenSourcesEmbedOneBlobAndAreLeftAloneWhenUnchanged) {
  tools::GeneratedStore tables = generate();
  const fs::path cpp = root_ / "out/assets.cpp", blob = root_ / "out/assets.bin";
  fs::create_directories(root_ / "out");
  ASSERT_TRUE(tools::write_asset_sources(tables, cpp, blob).ok());
  // The blob is the data of all entries in table order with nothing in between, so an entry's
  // place follows from the lengths before it.
  std::string streams;
  for (const auto& e : tables.entries) streams += e.data;
  EXPECT_EQ(read_file(blob), streams);
  const std::string source = read_file(cpp);
  // The generated file writes the quotes around the path as the octal escape \042, because the
  // directive itself stands inside a string literal. The doubled backslash here stands for the
  // single one in that file.
  EXPECT_NE(source.find(".incbin \\042" + blob.string() + "\\042"), std::string::npos);
  EXPECT_NE(source.find("embedded_asset_store()"), std::string::npos);
  // The tables refer into the blob; the file stays small whatever the data.
  EXPECT_LT(source.size(), 200 + 150 * tables.entries.size());

  // The times are taken before the second write. Build tools compare them, so rewriting equal
  // content would cause needless compiling.
  const auto cpp_time = fs::last_write_time(cpp), blob_time = fs::last_write_time(blob);
  ASSERT_TRUE(tools::write_asset_sources(tables, cpp, blob).ok());
  EXPECT_EQ(fs::last_write_time(cpp), cpp_time);
  EXPECT_EQ(fs::last_write_time(blob), blob_time);

  // A folder where the blob must go fails the write.
  fs::remove(blob);
  // A folder cannot be opened as a file for writing, whatever rights the test runs with, which
  // makes this a dependable way to provoke the failure.
  fs::create_directories(blob);
  EXPECT_FALSE(tools::write_asset_sources(tables, cpp, blob).ok());
}

// The store linked into this build holds the project's front-end folder, file for file.
TEST(EmbeddedAssetStore, HoldsEveryFileOfTheFrontEndFolder) {
  const auto expected = files_under(UBO_DIST_DIR);
  AssetStore store = embedded_asset_store();
  // Equal counts together with a successful lookup of each file below mean that the store holds
  // nothing beyond the folder's content.
  EXPECT_EQ(store.entries().entries.size(), expected.size());
  std::size_t scripts = 0;
  for (const auto& [path, bytes] : expected) {
    auto got = store.get(path);
    ASSERT_TRUE(got) << path;
    EXPECT_EQ(*got, bytes) << path;
    if (path.ends_with(".js") || path.ends_with(".mjs")) ++scripts;
  }
  // One hash belongs to each script. A missing one would keep that script from running under a
  // policy that lists hashes.
  EXPECT_EQ(store.script_hashes().size(), scripts);
  EXPECT_TRUE(store.page_hashes().displacements.empty());
  EXPECT_EQ(store.page_hashes().key, store.entries().key);
}

// What the generator's Brotli settings make of the bytes, to check its choice against.
std::string generator_stream(std::string_view bytes) {
  std::size_t size = BrotliEncoderMaxCompressedSize(bytes.size()) + 64;
  std::string out(size, '\0');
  // The quality, the window and the mode must all be the generator's, because the streams are
  // compared byte for byte and another setting can give a different, equally valid stream.
  EXPECT_TRUE(BrotliEncoderCompress(tools::asset_brotli_quality, tools::asset_brotli_window_bits,
                                    BROTLI_MODE_GENERIC, bytes.size(),
                                    reinterpret_cast<const std::uint8_t*>(bytes.data()), &size,
                                    reinterpret_cast<std::uint8_t*>(out.data())));
  out.resize(size);
  return out;
}

// The entry of a path, as changeable as the tables are.
template <class Tables>
auto* entry_of(Tables& tables, std::string_view path) {
  // The type follows from the tables: constant tables give a pointer to a constant entry, others
  // one that a test can write through. The expression is not evaluated, so an empty list does no
  // harm. The result is null for an unknown path and points into the tables, so it is valid as
  // long as their entries stay in place.
  decltype(&tables.entries.front()) found = nullptr;
  for (auto& e : tables.entries)
    if (e.path == path) found = &e;
  return found;
}

// A file is kept as it is exactly when Brotli does not make it smaller; every entry records
// the file's length, and a compressed one holds the stream that the generator's settings make.
TEST_F(AssetStoreTest, GeneratorKeepsAFileAsItIsExactlyWhereBrotliDoesNotShrinkIt) {
  std::mt19937 rng(11);
  std::string noise(70'000, '\0');
  for (auto& c : noise) c = static_cast<char>(rng());
  write_file(dist_ / "media/noise.jpg", noise);
  const auto expected = files_under(dist_);
  tools::GeneratedStore tables = generate();
  std::size_t stored = 0, compressed = 0;
  for (const auto& [path, bytes] : expected) {
    SCOPED_TRACE(path);
    const tools::GeneratedEntry* e = entry_of(tables, path);
    ASSERT_NE(e, nullptr);
    // size is the length of the original file, while the length of data is what is kept; the two
    // differ for a compressed entry.
    EXPECT_EQ(e->size, bytes.size());
    const std::string stream = generator_stream(bytes);
    // A tie counts as not smaller, so the file is then kept as it is and needs no decoding.
    if (stream.size() >= bytes.size()) {
      EXPECT_EQ(e->encoding, AssetEncoding::stored);
      EXPECT_EQ(e->data, bytes);
      ++stored;
    } else {
      EXPECT_EQ(e->encoding, AssetEncoding::brotli);
      EXPECT_EQ(e->data, stream);
      ++compressed;
    }
  }
  // The folder has both kinds: the noise, the empty file and one-byte files are kept as
  // they are; the large file of text and noise is compressed.
  EXPECT_EQ(entry_of(tables, "/media/noise.jpg")->encoding, AssetEncoding::stored);
  // A Brotli stream has at least one byte even for no input, so an empty file cannot shrink.
  EXPECT_EQ(entry_of(tables, "/empty.txt")->encoding, AssetEncoding::stored);
  EXPECT_EQ(entry_of(tables, "/gen/file-7.txt")->encoding, AssetEncoding::stored);
  EXPECT_EQ(entry_of(tables, "/media/big.bin")->encoding, AssetEncoding::brotli);
  EXPECT_GT(stored, 0u);
  EXPECT_GT(compressed, 0u);
}

// A file kept as it is comes back as a view of the store's own data, so it was never
// decoded or copied; a compressed one comes in a buffer of its own. Both byte for byte.
TEST_F(AssetStoreTest, AStoredFileComesBackAsAViewIntoTheStoreAndACompressedOneDecoded) {
  std::mt19937 rng(5);
  // The first three bytes are fixed and the loop starts behind them; the rest is noise, so the
  // file is kept as it is.
  std::string noise = "ID3" + std::string(300'000, '\0');
  for (std::size_t i = 3; i < noise.size(); ++i) noise[i] = static_cast<char>(rng());
  write_file(dist_ / "media/noise.mp3", noise);
  const auto expected = files_under(dist_);
  tools::GeneratedStore tables = generate();
  tools::AssetStoreView view = tools::view_of(tables);
  for (const auto& e : tables.entries) {
    SCOPED_TRACE(e.path);
    auto got = view.store.get(e.path);
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, expected.at(e.path));
    if (e.encoding == AssetEncoding::stored) {
      EXPECT_TRUE(got->borrowed());
      // Equal addresses, not just equal bytes, prove that nothing was copied between the generated
      // tables, the store's entry and the result.
      EXPECT_EQ(got->data(), view.store.find(e.path)->data.data());
      EXPECT_EQ(got->data(), e.data.data());
    } else {
      EXPECT_FALSE(got->borrowed());
      EXPECT_NE(got->data(), e.data.data());
    }
  }
  // Through the page service, the view reaches the answer's body as it is.
  platform::PageService service([&](std::string_view key) { return view.store.get(key); });
  platform::PageResponse answer = service.serve("/media/noise.mp3");
  EXPECT_EQ(answer.status, 200);
  EXPECT_EQ(answer.content_type, "audio/mpeg");
  EXPECT_TRUE(answer.body.borrowed());
  // The body of the answer still points into the tables, so they have to outlive it.
  EXPECT_EQ(answer.body.data(), entry_of(tables, "/media/noise.mp3")->data.data());
  EXPECT_EQ(answer.body, noise);
}

// Every compressed entry's recorded length is what its stream decodes to when decoded
// without knowing the length.
TEST_F(AssetStoreTest, ACompressedEntrysRecordedLengthIsWhatItsStreamDecodesTo) {
  std::vector<std::string> texts;
  for (std::size_t size : {200, 5'000, 70'000, 1'000'000}) {
    std::string text;
    // Adds whole lines until the size is reached, so the text can be a little longer than its name
    // says: for 200 it is 10 lines of 11 bytes and 8 of 12, which is 206 bytes.
    for (int i = 0; text.size() < size; ++i) text += "import m" + std::to_string(i % 97) + ";\n";
    texts.push_back("/assets/text-" + std::to_string(size) + ".js");
    write_file(dist_ / texts.back().substr(1), text);
  }
  tools::GeneratedStore tables = generate();
  std::size_t compressed = 0;
  for (const auto& e : tables.entries) {
    if (e.encoding != AssetEncoding::brotli) continue;
    ++compressed;
    // This form of the decoder is not told a length, so the result is an independent check of the
    // recorded one.
    auto whole = brotli_decode(e.data);
    ASSERT_TRUE(whole) << e.path;
    EXPECT_EQ(whole->size(), e.size) << e.path;
    EXPECT_EQ(*whole, read_file(dist_ / e.path.substr(1))) << e.path;
  }
  for (const auto& path : texts)
    EXPECT_EQ(entry_of(tables, path)->encoding, AssetEncoding::brotli) << path;
  // The four texts and the fixture's large file are compressed, so fewer than five would mean that
  // the loop had skipped entries it was meant to check.
  EXPECT_GE(compressed, texts.size() + 1);
}

// An entry whose data does not give exactly its recorded length is refused like a corrupt
// stream: absent, and the page falls through to the main page.
TEST_F(AssetStoreTest, AnEntryWhoseDataDoesNotGiveItsRecordedLengthIsRefused) {
  std::mt19937 rng(3);
  std::string noise(9'000, '\0');
  for (auto& c : noise) c = static_cast<char>(rng());
  write_file(dist_ / "noise.bin", noise);
  const std::string main_page = read_file(dist_ / "index.html");
  // One way to spoil one entry. The tables are valid apart from that, so a refusal can have no
  // other cause.
  struct Row {
    std::string name;
    std::string path;
    AssetEncoding encoding;  // what the entry must be for the row to mean what it says
    std::function<void(tools::GeneratedEntry&)> spoil;
  };
  // The rows change the recorded length, the data or the encoding, one at a time. A compressed
  // entry is refused if its stream gives too much or too little, and a stored one if its data is
  // longer or shorter than recorded. The replaced stream is valid in itself and fails because its
  // length is another file's.
  const Row rows[] = {
      {"compressed, length one more", "/media/big.bin", AssetEncoding::brotli,
       [](tools::GeneratedEntry& e) { e.size += 1; }},
      {"compressed, length one less", "/media/big.bin", AssetEncoding::brotli,
       [](tools::GeneratedEntry& e) { e.size -= 1; }},
      {"compressed, length zero", "/media/big.bin", AssetEncoding::brotli,
       [](tools::GeneratedEntry& e) { e.size = 0; }},
      {"compressed, length doubled", "/media/big.bin", AssetEncoding::brotli,
       [](tools::GeneratedEntry& e) { e.size *= 2; }},
      {"compressed, stream cut short", "/media/big.bin", AssetEncoding::brotli,
       [](tools::GeneratedEntry& e) { e.data.resize(e.data.size() - 1); }},
      {"compressed, stream cut in half", "/media/big.bin", AssetEncoding::brotli,
       [](tools::GeneratedEntry& e) { e.data.resize(e.data.size() / 2); }},
      {"compressed, no stream", "/media/big.bin", AssetEncoding::brotli,
       [](tools::GeneratedEntry& e) { e.data.clear(); }},
      {"compressed, stream of another file", "/media/big.bin", AssetEncoding::brotli,
       [](tools::GeneratedEntry& e) { e.data = generator_stream("another file"); }},
      {"stored, length one more", "/noise.bin", AssetEncoding::stored,
       [](tools::GeneratedEntry& e) { e.size += 1; }},
      {"stored, length one less", "/noise.bin", AssetEncoding::stored,
       [](tools::GeneratedEntry& e) { e.size -= 1; }},
      {"stored, data cut short", "/noise.bin", AssetEncoding::stored,
       [](tools::GeneratedEntry& e) { e.data.resize(e.data.size() - 1); }},
      {"stored, data read as a stream", "/noise.bin", AssetEncoding::stored,
       [](tools::GeneratedEntry& e) { e.encoding = AssetEncoding::brotli; }},
  };
  const tools::GeneratedStore intact = generate();
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    // A fresh copy for each row keeps the damage of one row out of the next.
    tools::GeneratedStore tables = intact;
    tools::GeneratedEntry* e = entry_of(tables, r.path);
    ASSERT_NE(e, nullptr);
    // If the generator chose the other encoding, the row would test something else than its name
    // says, so it stops here.
    ASSERT_EQ(e->encoding, r.encoding);
    r.spoil(*e);
    tools::AssetStoreView view = tools::view_of(tables);
    EXPECT_FALSE(view.store.get(r.path));
    platform::PageService service([&](std::string_view key) { return view.store.get(key); });
    platform::PageResponse answer = service.serve(r.path);
    // The request still succeeds with the main page as its body; the broken file is not reported
    // as an error status.
    EXPECT_EQ(answer.status, 200);
    EXPECT_EQ(answer.body, main_page);
    // The other entries are untouched.
    EXPECT_TRUE(view.store.get("/phone.html"));
  }
  // The same two files come back from the undamaged tables, which shows that the refusals above
  // came from the changes.
  tools::AssetStoreView whole = tools::view_of(intact);
  EXPECT_EQ(*whole.store.get("/noise.bin"), noise);
  EXPECT_EQ(*whole.store.get("/media/big.bin"), read_file(dist_ / "media/big.bin"));
}

// Here the caller states the length. A stream that is valid but decodes to another length has to
// fail just like a damaged one.
TEST(AssetStore, AStreamOfAKnownLengthDecodesOnlyToThatLength) {
  std::string text;
  for (int i = 0; i < 5000; ++i) text += "chunk " + std::to_string(i) + " ";
  const std::string stream = brotli(text);
  std::string flipped = stream;
  flipped[flipped.size() / 2] = static_cast<char>(~flipped[flipped.size() / 2]);
  struct Row {
    std::string name;
    std::string stream;
    std::size_t size;
    bool decodes;
  };
  // Two rows have length 0 and differ in their stream. No bytes at all are refused, because even
  // an empty file has a stream of at least one byte, while the stream made from an empty text
  // decodes to nothing and is accepted.
  const Row rows[] = {
      {"whole", stream, text.size(), true},
      {"one byte less", stream, text.size() - 1, false},
      {"one byte more", stream, text.size() + 1, false},
      {"nothing", stream, 0, false},
      {"empty input", "", 0, false},
      {"cut short", stream.substr(0, stream.size() - 3), text.size(), false},
      {"garbage", "\xFF\xFF\xFF\xFF not brotli at all"s, text.size(), false},
      {"flipped byte", flipped, text.size(), false},
      {"empty file", brotli(""), 0, true},
  };
  for (const auto& r : rows) {
    auto out = brotli_decode(r.stream, r.size);
    EXPECT_EQ(out.has_value(), r.decodes) << r.name;
    if (out && r.decodes) {
      EXPECT_FALSE(out->borrowed()) << r.name;
      EXPECT_EQ(*out, r.size == 0 ? "" : text) << r.name;
    }
  }
}

// Every size class, text and noise alike, comes back byte for byte, including sizes at the
// decoder's old 4 KB piece boundary and a file past one 4 MiB Brotli window.
TEST_F(AssetStoreTest, EverySizeClassRoundTrips) {
  // The last size is 4,194,321 bytes, 17 more than the 4 MiB window. 4095, 4096 and 4097 lie on
  // both sides of the piece boundary and on it.
  const std::size_t sizes[] = {1, 2, 100, 4095, 4096, 4097, 65'536, 150'000, (4u << 20) + 17};
  std::mt19937 rng(21);
  std::map<std::string, std::string> written;
  for (std::size_t size : sizes) {
    std::string noise(size, '\0');
    for (auto& c : noise) c = static_cast<char>(rng());
    std::string text;
    while (text.size() < size) text += "let v" + std::to_string(rng() % 300) + " = state;\n";
    // The loop adds whole lines and may overshoot, so the text is cut to the exact size under
    // test.
    text.resize(size);
    for (auto [kind, bytes] : {std::pair{"noise", noise}, std::pair{"text", text}}) {
      std::string key = "/sizes/" + std::string(kind) + "-" + std::to_string(size) + ".bin";
      write_file(dist_ / key.substr(1), bytes);
      written[key] = bytes;
    }
  }
  tools::GeneratedStore tables = generate();
  tools::AssetStoreView view = tools::view_of(tables);
  for (const auto& [key, bytes] : written) {
    SCOPED_TRACE(key);
    auto got = view.store.get(key);
    ASSERT_TRUE(got);
    EXPECT_EQ(got->size(), bytes.size());
    // Compared inside EXPECT_TRUE so that a failure does not print megabytes of content.
    EXPECT_TRUE(*got == bytes);
    const tools::GeneratedEntry* e = entry_of(tables, key);
    // Noise of any size is kept as it is; text from a hundred bytes on is compressed.
    if (key.starts_with("/sizes/noise-")) {
      EXPECT_EQ(e->encoding, AssetEncoding::stored);
    } else if (bytes.size() >= 100) {
      // Text of 1 or 2 bytes is left open here, since its encoding is not what this test is about.
      EXPECT_EQ(e->encoding, AssetEncoding::brotli);
    }
  }
}

// The written tables carry each entry's length and how it is kept.
TEST_F(AssetStoreTest, WrittenTablesRecordEachFilesLengthAndHowItIsKept) {
  tools::GeneratedStore tables = generate();
  const fs::path cpp = root_ / "out/assets.cpp", blob = root_ / "out/assets.bin";
  fs::create_directories(root_ / "out");
  ASSERT_TRUE(tools::write_asset_sources(tables, cpp, blob).ok());
  const std::string source = read_file(cpp);
  std::size_t offset = 0, stored = 0;
  for (const auto& e : tables.entries) {
    // Builds the row as the generated file must contain it, with doubled braces for single ones.
    // For /empty.txt the path length is 10 and both the data length and the file length are 0,
    // followed by stored.
    const std::string row = fmt::format(
        "{{std::string_view(\"{}\", {}), std::string_view(ubo_asset_blob + {}, {}), {}u, {}}},",
        e.path, e.path.size(), offset, e.data.size(), e.size,
        e.encoding == AssetEncoding::stored ? "stored" : "brotli");
    EXPECT_NE(source.find(row), std::string::npos) << row;
    // Moves on by the length of the kept data and not by the file's length, because the blob holds
    // the compressed streams.
    offset += e.data.size();
    if (e.encoding == AssetEncoding::stored) ++stored;
  }
  EXPECT_NE(
      source.find(fmt::format("// {} files ({} kept as they are)", tables.entries.size(), stored)),
      std::string::npos);
}

// The store of this build: every length as recorded, and each file kept as it is served
// straight from the executable's image.
TEST(EmbeddedAssetStore, RecordsEveryLengthAndServesKeptFilesFromTheImage) {
  const auto expected = files_under(UBO_DIST_DIR);
  AssetStore store = embedded_asset_store();
  for (const auto& [path, bytes] : expected) {
    SCOPED_TRACE(path);
    const AssetEntry* e = store.find(path);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->size, bytes.size());
    auto got = store.get(path);
    ASSERT_TRUE(got);
    if (e->encoding == AssetEncoding::stored) {
      EXPECT_TRUE(got->borrowed());
      // The same address as the entry's data shows that the file is handed out from where it was
      // linked in, without a copy.
      EXPECT_EQ(got->data(), e->data.data());
    } else {
      // A compressed entry must be strictly smaller than its file; at equal length the generator
      // would have kept the file as it is.
      EXPECT_LT(e->data.size(), bytes.size());
      EXPECT_FALSE(got->borrowed());
    }
  }
}

}  // namespace
}  // namespace ubo::manifest
