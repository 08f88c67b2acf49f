/*
 * Takes looks out of one store and into another: export_look_pack zips a persona's pictures behind
 * a manifest, and import_look_pack reads such a zip into friend_looks() and copies the pictures
 * into the games it finds. Import does its checking before it changes anything, so a refused pack
 * must leave the tree as it was. After that it removes the old look, stores pictures and manifest,
 * and places the copies, and a failure on the way leaves a known state behind. Zips that an
 * ordinary writer would not produce come from raw_zip, and disk failures come from fault hooks.
 */
#include "looks/look_pack_io.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "base/raw_zip.h"
#include "base/tree_snapshot.h"
#include "base/zip.h"
#include "looks/friend_looks.h"
#include "looks/looks_fixture.h"
#include "looks_base/skin_files.h"
#include "platform/framework/image_files.h"

namespace ubo::looks {
namespace {

namespace fs = std::filesystem;
using Lines = std::vector<std::string>;
using Entries = std::vector<std::pair<std::string, std::string>>;
using ubo::testing::RawZipItem;

// Two valid pictures of different sizes, so their bytes differ and a mixed-up or stale copy shows
// in a comparison.
const std::string png_a = ubo::test::png_file(2, 2, ubo::test::test_pattern(2, 2));
const std::string png_b = ubo::test::png_file(3, 1, ubo::test::test_pattern(3, 1));

// Keeps the order of the zip, so comparing the result checks the order of the entries as well as
// their names.
Lines names_of(const Entries& entries) {
  Lines out;
  for (const auto& [name, bytes] : entries) out.push_back(name);
  return out;
}

// The rest goes in before the closing brace and has to be empty or begin with a comma. The fixed
// id is the one persona "abc" exports under.
std::string manifest_json(const std::string& rest) {
  return R"({"format":1,"appearanceId":"a9993e3647")" + rest + "}";
}

class LookPackTest : public testing::LooksTest {
 protected:
  fs::path persona(const std::string& id = "abc") const { return skins() / id; }
  void skin(const std::string& rel, const std::string& bytes, const std::string& id = "abc") {
    file(persona(id) / rel, bytes);
  }
  // Writes the items as a zip under dir_/in. A table of cases builds its packs before the first
  // one is imported, so each pack there needs a name of its own.
  fs::path pack(const std::vector<RawZipItem>& items, const std::string& name = "pack.zip") {
    const fs::path path = dir_ / "in" / name;
    file(path, ubo::testing::raw_zip(items));
    return path;
  }
  // Without faults given, the import runs against the real disk with nothing injected.
  Result<LookImportResult> import(const fs::path& path, const LookImportFaults& faults = {}) {
    return import_look_pack(app_, mods(), path.string(), faults);
  }
};

// The pictures are stored in an order unlike that of the table, so the order of the entries cannot
// come from the order of writing.
TEST_F(LookPackTest, ExportWritesTheManifestFirstThenThePicturesInTableOrder) {
  skin("stardew/portrait.png", png_a);
  skin("minecraft/companion.png", ubo::test::jpeg_file(2, 2, ubo::test::solid(2, 2, 10, 20, 30)));
  skin("terraria/companion.png", png_b);
  skin("stardew/character.png", png_b);
  const fs::path dest = dir_ / "out" / "new" / "look.zip";
  file(dir_ / "other" / "look.zip", "old");
  // The name has plain spaces and an ideographic space (U+3000) around it. The manifest must hold
  // it with both kinds trimmed off.
  auto done = export_look_pack(app_, "abc", "  \u3000小爱 ", dest.string());
  ASSERT_TRUE(done) << done.error();
  // Stardew has two pictures but is named once, and the games follow the order of the entries.
  EXPECT_EQ(json::encode_compact(*done),
            R"({"appearanceId":"a9993e3647","games":["minecraft","terraria","stardew"],"path":)" +
                json::to_compact(json::Value(dest.string())) + "}");
  const Entries entries = testing::zip_entries(dest);
  EXPECT_EQ(names_of(entries),
            (Lines{"manifest.json", "minecraft/companion.png", "terraria/companion.png",
                   "stardew/character.png", "stardew/portrait.png"}));
  // The JPEG was made a PNG in the store, and the pack carries that PNG.
  const std::string stored = slurp(persona() / "minecraft" / "companion.png");
  EXPECT_TRUE(has_png_signature(stored));
  EXPECT_EQ(entries[1].second, stored);
  EXPECT_EQ(entries[4].second, png_a);
  auto manifest = read_manifest(entries[0].second);
  ASSERT_TRUE(manifest) << manifest.error();
  EXPECT_EQ(manifest->format, 1u);
  EXPECT_EQ(manifest->display_name, "小爱");
  EXPECT_EQ(manifest->games, (Lines{"minecraft", "terraria", "stardew"}));
  // The time of import is no part of an exported manifest; the importing side adds it when it
  // stores the look.
  EXPECT_EQ(manifest->imported_at, std::nullopt);
  // Twenty characters is the length of a time such as 2026-01-01T00:00:00Z, without fractions of a
  // second.
  EXPECT_EQ(manifest->exported_at.size(), 20u) << manifest->exported_at;
  EXPECT_EQ(manifest->exported_at.back(), 'Z');
  // Reading the manifest and writing it again gives the same bytes, so no field is lost or
  // reordered on the way.
  EXPECT_EQ(write_manifest(*manifest), entries[0].second);

  // An existing file at the destination is replaced.
  done = export_look_pack(app_, "abc", "", (dir_ / "other" / "look.zip").string());
  ASSERT_TRUE(done) << done.error();
  EXPECT_EQ(testing::zip_entries(dir_ / "other" / "look.zip").size(), 5u);
}

TEST_F(LookPackTest, ExportTakesOnlyTheFilesThatAreThere) {
  skin("stardew/portrait.png", png_a);
  // A folder with the name of a picture counts as no picture: it is passed over and does not stop
  // the export.
  fs::create_directories(persona() / "minecraft" / "companion.png");
  const fs::path dest = dir_ / "one.zip";
  auto done = export_look_pack(app_, "abc", "x", dest.string());
  ASSERT_TRUE(done) << done.error();
  EXPECT_EQ(done->games, Lines{"stardew"});
  EXPECT_EQ(names_of(testing::zip_entries(dest)), (Lines{"manifest.json", "stardew/portrait.png"}));
}

// Covers refusals over the persona, over its pictures and over the destination. Each expects the
// full message and an unchanged tree.
TEST_F(LookPackTest, ExportRefusals) {
  skin("terraria/companion.png", png_a);
  skin("stardew/portrait.png", "GIF89a not a picture", "broken");
  // Stored before the store held PNGs to their declared size: a friend's import refuses it.
  skin("terraria/companion.png", ubo::test::png_claiming(11000, 11000), "huge");
  fs::create_directories(dir_ / "folder.zip");
  // Opening a FIFO can block until the other end is opened, so an export that merely opened its
  // destination could hang the test here.
  ASSERT_EQ(::mkfifo((dir_ / "fifo.zip").c_str(), 0644), 0);
  // The destination is one of the pictures being packed; writing the zip there would destroy its
  // own source.
  const fs::path own = persona() / "terraria" / "companion.png";
  const std::string einval = base::os_error_text(EINVAL);
  const struct {
    std::string persona;
    fs::path dest;
    std::string error;
  } cases[] = {
      {"a b", dir_ / "x.zip", "invalid persona id: a b"},
      {"nobody", dir_ / "x.zip", "no skins uploaded for this persona"},
      {"broken", dir_ / "x.zip",
       (persona("broken") / "stardew" / "portrait.png").string() +
           ": not a PNG, JPEG or WebP image"},
      {"huge", dir_ / "x.zip",
       (persona("huge") / "terraria" / "companion.png").string() +
           ": image too large (11000x11000)"},
      {"abc", dir_ / "in" / "sub" / "x.zip",
       "cannot create " + (dir_ / "in" / "sub").string() + ": " + base::os_error_text(ENOTDIR)},
      {"abc", dir_ / "folder.zip",
       "cannot write " + (dir_ / "folder.zip").string() + ": " + base::os_error_text(EISDIR)},
      // A FIFO is neither waited on nor written; nor is the pack's own picture.
      {"abc", dir_ / "fifo.zip", "cannot write " + (dir_ / "fifo.zip").string() + ": " + einval},
      {"abc", own, "cannot write " + own.string() + ": " + einval},
  };
  // The table above only builds paths, so this file can still be put in the way before the first
  // export runs. It makes the folder in/sub impossible, hence ENOTDIR.
  file(dir_ / "in", "a file where a folder must go");
  for (const auto& c : cases) {
    const auto before = ubo::testing::file_tree(dir_);
    auto done = export_look_pack(app_, c.persona, "n", c.dest.string());
    ASSERT_FALSE(done) << c.persona << " " << c.dest;
    EXPECT_EQ(done.error(), c.error);
    EXPECT_EQ(ubo::testing::file_tree(dir_), before) << c.error;
  }
  EXPECT_EQ(slurp(own), png_a);
}

TEST_F(LookPackTest, ExportThenImportRoundTripAndASecondImportReplaces) {
  // Terraria and Stardew have a folder to receive copies and Minecraft has none, which is how
  // placed and missingDir come to differ below.
  tmodloader();
  steam_stardew();
  skin("terraria/companion.png", png_a);
  skin("stardew/character.png", png_b);
  skin("stardew/portrait.png", png_a);
  skin("minecraft/companion.png", png_b);
  const fs::path dest = dir_ / "look.zip";
  ASSERT_TRUE(export_look_pack(app_, "abc", "First", dest.string()));

  auto first = import(dest);
  ASSERT_TRUE(first) << first.error();
  EXPECT_EQ(first->look.games, (Lines{"minecraft", "terraria", "stardew"}));
  EXPECT_EQ(first->placed, (Lines{"terraria", "stardew"}));
  EXPECT_EQ(first->missing_dir, Lines{"minecraft"});
  EXPECT_FALSE(first->replaced);
  const std::string answer = json::encode_compact(*first);
  // With nothing replaced, the answer has no previousName field at all.
  EXPECT_EQ(
      answer,
      R"({"look":{"appearanceId":"a9993e3647","displayName":"First","games":["minecraft","terraria","stardew"],"importedAt":")" +
          first->look.imported_at +
          R"("},"placed":["terraria","stardew"],"missingDir":["minecraft"],"replaced":false})");
  const fs::path look = friend_looks() / "a9993e3647";
  auto stored = read_manifest(slurp(look / "manifest.json"));
  ASSERT_TRUE(stored) << stored.error();
  // The time in the answer and the time in the stored manifest are the same value, not two
  // readings of the clock.
  EXPECT_EQ(stored->imported_at, first->look.imported_at);
  EXPECT_EQ(stored->format, 1u);
  EXPECT_EQ(slurp(tmodloader() / "UBO" / "friends" / "a9993e3647.png"), png_a);

  // The second pack of the same look carries one picture only.
  fs::remove(persona() / "terraria" / "companion.png");
  fs::remove(persona() / "minecraft" / "companion.png");
  fs::remove(persona() / "stardew" / "character.png");
  ASSERT_TRUE(export_look_pack(app_, "abc", "Second", dest.string()));
  // The new pack does not merge with the old look. Pictures it does not carry must vanish from the
  // store and from the games.
  auto second = import(dest);
  ASSERT_TRUE(second) << second.error();
  EXPECT_TRUE(second->replaced);
  EXPECT_EQ(second->previous_name, "First");
  EXPECT_EQ(second->look.games, Lines{"stardew"});
  const auto tree = ubo::testing::file_tree(look);
  // The three are the manifest, the folder stardew and the portrait in it.
  EXPECT_EQ(tree.size(), 3u);
  EXPECT_EQ(tree.at("stardew/portrait.png"), png_a);
  EXPECT_TRUE(tree.contains("manifest.json"));
  // The old look's copies left the games.
  EXPECT_FALSE(fs::exists(tmodloader() / "UBO" / "friends" / "a9993e3647.png"));
  // The search includes the closing brace, so previousName must come last, right after replaced.
  EXPECT_NE(json::encode_compact(*second).find(R"("replaced":true,"previousName":"First"})"),
            std::string::npos);
}

// The cases also fix the order of the checks. The pack of format 2 has a bad id too and is refused
// for its format; the packs with a bad id hold no pictures and are refused for the id. Table order
// then decides between bad pictures.
TEST_F(LookPackTest, ImportRefusalsChangeNothingOnDisk) {
  // Gives the import a game folder it could write to, so a copy placed too early would show in the
  // tree.
  tmodloader();
  const std::string einval = base::os_error_text(EINVAL);
  // One byte more than 4 MiB (4 * 1024 * 1024 = 4194304), the smallest size that is refused.
  const std::string big(4194305, 'x');
  // A good manifest, so a pack that carries it as a plain entry gets past the manifest checks and
  // fails for its pictures.
  const auto m = manifest_json("");
  // The folder has to be there first, because mkfifo makes no parents.
  fs::create_directories(dir_ / "in");
  ASSERT_EQ(::mkfifo((dir_ / "in" / "fifo.zip").c_str(), 0644), 0);
  file(dir_ / "in" / "text.zip", "just words");
  // The values of an item are, in order: name, bytes, method (0 stored, 8 deflated), whether the
  // CRC is spoiled, Unix mode, declared size and whether it is marked encrypted. Mode 0120777
  // makes a symbolic link and 040755 a folder, and neither counts as a file of the pack. In 3.zip
  // the error points at column 12, the closing brace of {"format":1}, where the missing field is
  // noticed.
  const struct {
    fs::path path;
    std::string error;
  } cases[] = {
      {dir_ / "in" / "missing.zip", "cannot open " + (dir_ / "in" / "missing.zip").string() + ": " +
                                        base::os_error_text(ENOENT)},
      {dir_ / "in" / "fifo.zip",
       "cannot open " + (dir_ / "in" / "fifo.zip").string() + ": " + einval},
      {dir_ / "in" / "text.zip", "not a look pack (not a zip)"},
      {pack({{"minecraft/companion.png", png_a}}, "1.zip"), "not a look pack (no manifest.json)"},
      {pack({{"manifest.json", m, 0, false, 0120777}, {"minecraft/companion.png", png_a}}, "2.zip"),
       "not a look pack (no manifest.json)"},
      // An encrypted manifest counts as none; an encrypted picture as absent.
      {pack({{"manifest.json", m, 0, false, 0100644, std::nullopt, true},
             {"minecraft/companion.png", png_a}},
            "2e.zip"),
       "not a look pack (no manifest.json)"},
      {pack({{"manifest.json", m},
             {"minecraft/companion.png", png_a, 0, false, 0100644, std::nullopt, true}},
            "2f.zip"),
       "the pack has no skins in it"},
      {pack({{"manifest.json", "{\"format\":1}"}}, "3.zip"),
       "manifest unreadable: missing field `appearanceId` at line 1 column 12"},
      {pack({{"manifest.json", R"({"format":2,"appearanceId":"bad"})"},
             {"minecraft/companion.png", png_a}},
            "4.zip"),
       "this pack needs a newer UBO (format 2)"},
      {pack({{"manifest.json", R"({"format":1,"appearanceId":"A9993E3647"})"}}, "5.zip"),
       "invalid appearance id: A9993E3647"},
      {pack({{"manifest.json", R"({"format":1,"appearanceId":"a9993e364700"})"}}, "6.zip"),
       "invalid appearance id: a9993e364700"},
      {pack({{"manifest.json", m},
             {"Minecraft/companion.png", png_a},
             {"terraria/companion.png", png_a, 0, false, 0120777},
             {"stardew/portrait.png/", "", 0, false, 040755}},
            "7.zip"),
       "the pack has no skins in it"},
      // A backslash in place of the slash is another name, however other tools read it.
      {pack({{"manifest.json", m},
             {"minecraft\\companion.png", png_a},
             {"terraria\\companion.png", png_a},
             {"stardew\\portrait.png", png_a}},
            "7b.zip"),
       "the pack has no skins in it"},
      // Refused by what it declares, before a byte is read.
      {pack({{"manifest.json", m}, {"stardew/portrait.png", "x", 0, false, 0100644, 4194305}},
            "8.zip"),
       "stardew/portrait.png is too large (4194305 bytes)"},
      {pack({{"manifest.json", m}, {"stardew/portrait.png", big, 8}}, "9.zip"),
       "stardew/portrait.png is too large (4194305 bytes)"},
      // A size that lies: no more is read than declared.
      {pack({{"manifest.json", m}, {"terraria/companion.png", big, 8, false, 0100644, 100}},
            "10.zip"),
       "terraria/companion.png: terraria/companion.png holds more than the 100 bytes it declares"},
      {pack({{"manifest.json", m}, {"minecraft/companion.png", "GIF89a....", 8}}, "11.zip"),
       "minecraft/companion.png: not a PNG, JPEG or WebP image"},
      // A picture whose header declares more than 4096 pixels a side is not decoded.
      {pack({{"manifest.json", m}, {"minecraft/companion.png", ubo::test::jpeg_claiming(4097, 8)}},
            "11j.zip"),
       "minecraft/companion.png: image too large (4097x8)"},
      {pack({{"manifest.json", m},
             {"minecraft/companion.png", png_a},
             {"stardew/character.png", ubo::test::webp_claiming(16, 4097)}},
            "11w.zip"),
       "stardew/character.png: image too large (16x4097)"},
      // A PNG is kept as it stands, so its header is all that holds it.
      {pack({{"manifest.json", m},
             {"minecraft/companion.png", png_a},
             {"terraria/companion.png", ubo::test::png_claiming(11000, 11000)}},
            "11p.zip"),
       "terraria/companion.png: image too large (11000x11000)"},
      // Table order decides which failure is told, not the order of the entries.
      {pack({{"stardew/portrait.png", "x", 0, false, 0100644, 4194305},
             {"manifest.json", m},
             {"terraria/companion.png", png_a, 8, true}},
            "12.zip"),
       "terraria/companion.png: ZIP bad CRC: 0x8858c1d0 should be 0xd2029b8a"},
  };
  // The snapshot is taken anew for each case, so a change is pinned on the pack that caused it.
  for (const auto& c : cases) {
    const auto before = ubo::testing::file_tree(dir_);
    auto done = import(c.path);
    ASSERT_FALSE(done) << c.path;
    EXPECT_EQ(done.error(), c.error) << c.path;
    EXPECT_EQ(ubo::testing::file_tree(dir_), before) << c.error;
  }
  // Not even the empty store folder may be left behind by a refused pack.
  EXPECT_FALSE(fs::exists(friend_looks()));
}

TEST_F(LookPackTest, TheLimitIsFourMebibytesAndHostileNamesAreIgnored) {
  steam_stardew();
  // A PNG padded with zero bytes to exactly 4194304. It is still accepted, and the store must keep
  // the padding, as a PNG is stored byte for byte.
  std::string exactly = png_a;
  exactly.resize(4194304, '\0');
  // The first three names try to climb out of the store or start at the root; they match no entry
  // of the table and are not written. Of two entries with the same name the first counts. The
  // manifest claims Minecraft, which the pack does not carry, and leaves out Terraria, which it
  // does.
  const fs::path path = pack(
      {{"../../x.png", png_a},
       {"/tmp/abs.png", png_a},
       {"stardew/../../../y.png", png_a},
       {"manifest.json", manifest_json(R"(,"displayName":"   )" + std::string(45, 'n') +
                                       R"(  ","games":["minecraft","stardew"],"author":"me")")},
       {"stardew/portrait.png", exactly, 8},
       {"stardew/portrait.png", "a second entry of the name is not read"},
       {"terraria/companion.png", ubo::test::jpeg_file(1, 1, ubo::test::solid(1, 1, 1, 2, 3)), 8}});
  // Taken after the pack is written, so the pack itself belongs to the expected state.
  const auto outside = ubo::testing::file_tree(dir_ / "in");
  auto done = import(path);
  ASSERT_TRUE(done) << done.error();
  // The name is trimmed before it is cut: of the 45 letters 40 stay, and the leading spaces use up
  // none of them.
  EXPECT_EQ(done->look.display_name, std::string(40, 'n'));
  // The games come from the pictures the pack really carries.
  EXPECT_EQ(done->look.games, (Lines{"terraria", "stardew"}));
  EXPECT_EQ(done->placed, Lines{"stardew"});
  EXPECT_EQ(done->missing_dir, Lines{"terraria"});
  const fs::path look = friend_looks() / "a9993e3647";
  EXPECT_EQ(slurp(look / "stardew" / "portrait.png"), exactly);
  // The pack carried a JPEG under this name, and the store holds it as a PNG.
  EXPECT_TRUE(has_png_signature(slurp(look / "terraria" / "companion.png")));
  // The stored manifest is written from the known fields and is not a copy of the pack's, so an
  // unknown field such as author is dropped.
  EXPECT_EQ(slurp(look / "manifest.json").find("author"), std::string::npos);
  // Nothing was written but the look and its copy in the game.
  EXPECT_EQ(ubo::testing::file_tree(dir_ / "in"), outside);
  EXPECT_FALSE(fs::exists("/tmp/abs.png"));
  Lines top;
  for (const auto& e : fs::directory_iterator(dir_)) top.push_back(e.path().filename().string());
  // A directory iterator promises no order, hence the sort before comparing.
  std::sort(top.begin(), top.end());
  EXPECT_EQ(top, (Lines{"in", "registry.json", "res", "roaming", "steam"}));
  EXPECT_EQ(names(friend_looks()), Lines{"a9993e3647"});
}

TEST_F(LookPackTest, NoGameFolderAtAllStillImportsAndSaysSoOnStandardError) {
  // Format 0 is accepted and stored as 0: only a newer format is turned away. The missing
  // displayName becomes an empty one.
  const fs::path path = pack({{"manifest.json", R"({"format":0,"appearanceId":"0123456789"})"},
                              {"minecraft/companion.png", png_a}});
  ::testing::internal::CaptureStderr();
  // A look that no game can take is still a successful import. The missing game shows in the
  // answer and as a line on standard error.
  auto done = import(path);
  const std::string err = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(done) << done.error();
  EXPECT_EQ(done->placed, Lines{});
  EXPECT_EQ(done->missing_dir, Lines{"minecraft"});
  EXPECT_EQ(done->look.display_name, "");
  EXPECT_EQ(err, "[look] friends/0123456789 minecraft/companion.png (minecraft dir not found)\n");
  EXPECT_EQ(read_manifest(slurp(friend_looks() / "0123456789" / "manifest.json"))->format, 0u);
}

TEST_F(LookPackTest, AFifoInAGameFolderIsReplacedNotWaitedOn) {
  const fs::path friends = tmodloader() / "UBO" / "friends";
  fs::create_directories(friends);
  const fs::path copy = friends / "a9993e3647.png";
  // The FIFO stands where the copy goes. Opening it for writing with no reader could block for
  // good, so the import has to replace the entry instead.
  ASSERT_EQ(::mkfifo(copy.c_str(), 0644), 0);
  ::testing::internal::CaptureStderr();
  auto done =
      import(pack({{"manifest.json", manifest_json("")}, {"terraria/companion.png", png_a}}));
  const std::string err = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(done) << done.error();
  EXPECT_EQ(done->placed, Lines{"terraria"});
  EXPECT_EQ(done->missing_dir, Lines{});
  // The replacement counts as an ordinary copy and leaves no skipped line.
  EXPECT_EQ(err, "");
  // This has to be an assertion that ends the test: reading the copy on the next line could hang
  // if it were still a FIFO.
  ASSERT_TRUE(fs::is_regular_file(fs::symlink_status(copy)));
  EXPECT_EQ(slurp(copy), png_a);
}

// Goes through the import step by step, with each failure starting from the state the last one
// left. The steps are: delete the old look, store the pictures, store the manifest, place the
// copies.
TEST_F(LookPackTest, FailuresAfterTheChecksLeaveTheStatesTheyName) {
  const fs::path tml = tmodloader();
  const fs::path path = pack({{"manifest.json", manifest_json(R"(,"displayName":"Old")")},
                              {"terraria/companion.png", png_a},
                              {"stardew/portrait.png", png_b}});
  ASSERT_TRUE(import(path));
  const fs::path look = friend_looks() / "a9993e3647";
  const fs::path copy = tml / "UBO" / "friends" / "a9993e3647.png";
  // Keeps the state after the good import, to compare with once the deletion has been refused.
  const auto stored = ubo::testing::file_tree(look);

  // The old folder cannot be deleted: its copies stay in the games.
  const base::TreeFaults refuse{[](base::TreeStep step, const fs::path&) {
    return step == base::TreeStep::remove ? EBUSY : 0;
  }};
  // The first fault hook acts on deleting the old folder, the second on writing the new files.
  auto done = import(path, {&refuse, nullptr});
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error(), "cannot replace the old pack: " + base::os_error_text(EBUSY));
  EXPECT_EQ(ubo::testing::file_tree(look), stored);
  EXPECT_EQ(slurp(copy), png_a);

  // A picture that cannot be stored: the old look is gone from the store and the games, the
  // new folder holds what was written before, and nothing is placed.
  int creates = 0;
  // Files are created in table order: terraria/companion.png is the first, stardew/portrait.png
  // the second. Failing the second leaves one picture stored.
  const base::FileFaults second_file{[&](base::FileStep step) {
    return step == base::FileStep::create && ++creates == 2 ? ENOSPC : 0;
  }};
  done = import(path, {nullptr, &second_file});
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error(), "cannot store stardew/portrait.png: " + base::os_error_text(ENOSPC));
  // The folder stardew is there although its picture is not, since the folder is made before the
  // file.
  EXPECT_EQ(ubo::testing::file_tree(look),
            (std::map<std::string, std::string>{
                {"stardew", "/"}, {"terraria", "/"}, {"terraria/companion.png", png_a}}));
  EXPECT_FALSE(fs::exists(copy));

  // The manifest cannot be stored; importing again repairs the state.
  creates = 0;
  // With two pictures in the pack, the third file created is the manifest.
  const base::FileFaults third_file{[&](base::FileStep step) {
    return step == base::FileStep::create && ++creates == 3 ? ENOSPC : 0;
  }};
  done = import(path, {nullptr, &third_file});
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error(), "cannot store manifest: " + base::os_error_text(ENOSPC));
  // A look without its manifest is what an interrupted import leaves, and nothing has been copied
  // into the games by then.
  EXPECT_FALSE(fs::exists(look / "manifest.json"));
  EXPECT_FALSE(fs::exists(copy));
  done = import(path);
  ASSERT_TRUE(done) << done.error();
  // The leftover folder counts as an earlier import, but with no manifest in it there is no
  // earlier name to report.
  EXPECT_TRUE(done->replaced);
  EXPECT_EQ(done->previous_name, std::nullopt);
  EXPECT_EQ(slurp(copy), png_a);

  // A file where the look folder must go: not an earlier import, and no folder can be made.
  fs::remove_all(look);
  file(look, "a file");
  done = import(path);
  ASSERT_FALSE(done);
  // Terraria is the first game of the pack in table order, so its folder is the one that cannot be
  // made below a plain file.
  EXPECT_EQ(done.error(),
            "cannot create " + (look / "terraria").string() + ": " + base::os_error_text(ENOTDIR));
}

}  // namespace
}  // namespace ubo::looks
