/*
 * Exercises how a persona's picture gets into the app's own skin folder and from there into the
 * games' folders. A picture arrives as bytes or as a picked file, is held to the slot table and
 * the size limits, is written below the persona's folder, and is then copied to the game folders
 * that are found. Storing decides whether a call succeeds: if no copy can be made, the result
 * merely names no deployed path and a line goes to stderr. After refusals the tests look at the
 * disk as well as at the error text.
 */
#include "looks/persona_skins.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "base/console_lines.h"
#include "base/json_record.h"
#include "base/tree_snapshot.h"
#include "looks/looks_fixture.h"
#include "looks_base/skin_files.h"
#include "platform/framework/image.h"
#include "platform/framework/image_files.h"

namespace ubo::looks {
namespace {

namespace fs = std::filesystem;

// A literal passed here ends at its first zero byte, while a std::string keeps zero bytes, as the
// PNG headers made by png_claiming need.
std::vector<std::uint8_t> bytes_of(std::string_view s) { return {s.begin(), s.end()}; }

class PersonaSkinsTest : public testing::LooksTest {
 protected:
  // Ends the capture begun by CaptureStderr, so each call needs a capture of its own before it.
  // The lines come back in printed form, in which no lines at all read as "{}".
  std::string stderr_skin_lines() {
    return ::testing::PrintToString(
        ubo::testing::lines_starting_with(::testing::internal::GetCapturedStderr(), "[skin]"));
  }
};

TEST_F(PersonaSkinsTest, OnlyTheRowsOfTheSlotTable) {
  // Near misses: a known game with another game's slot, names that differ only in case, an unknown
  // game, and empty names. Game and slot must match one row together and exactly.
  const std::pair<const char*, const char*> refused[] = {
      {"stardew", "companion"}, {"Terraria", "companion"}, {"minecraft", "portrait"},
      {"sims4", "companion"},   {"terraria", "Companion"}, {"", ""}};
  for (const auto& [game, slot] : refused) {
    auto path = persona_skin_path(app_, "p1", game, slot);
    ASSERT_FALSE(path);
    EXPECT_EQ(path.error(), fmt::format("unknown game/slot: {}/{}", game, slot));
  }
  // The id becomes a folder name, so a space is refused, and so are the device names that Windows
  // reserves, in upper, lower or mixed case.
  for (const char* id : {"a b", "CON", "nul", "Com1", "LPT9"})
    EXPECT_EQ(persona_skin_path(app_, id, "terraria", "companion").error(),
              fmt::format("invalid persona id: {}", id));
  // Must come before the loop below, which makes folders: a refused slot or id has to leave the
  // disk untouched, even the app data folder.
  EXPECT_FALSE(fs::exists(app_data()));
  for (const auto& row : skin_slots) {
    auto path = persona_skin_path(app_, "小爱", row.game, row.slot);
    ASSERT_TRUE(path) << path.error();
    EXPECT_EQ(path->first, skins() / "小爱" / std::string(row.game) / std::string(row.file));
    EXPECT_EQ(path->second, row.file);
    // Asking for a path has a side effect: it makes the folder that the file goes into, so a
    // caller can write there at once.
    EXPECT_TRUE(fs::is_directory(path->first.parent_path()));
  }
  // A file where the persona's folder must go.
  file(skins() / "blocked");
  // The id itself is valid, so the error comes from making the game's folder below something that
  // is a file.
  EXPECT_EQ(persona_skin_path(app_, "blocked", "terraria", "companion").error(),
            "cannot create skin dir: " + base::os_error_text(ENOTDIR));
}

TEST_F(PersonaSkinsTest, StoreKeepsTheBytesAndDeploysOnlyWhenAsked) {
  // Made first so that a target exists; otherwise the missing UBO folder below would not prove
  // that the deploy flag was obeyed.
  const fs::path tml = tmodloader();
  auto stored = store_persona_skin(app_, mods(), "terraria", "p1", bytes_of("not even a picture"),
                                   "companion", false);
  ASSERT_TRUE(stored) << stored.error();
  const fs::path slot = skins() / "p1" / "terraria" / "companion.png";
  // The key deployedTo is present with null when nothing was deployed. The path goes through the
  // JSON writer so that its escaping matches.
  EXPECT_EQ(
      json::encode_compact(*stored),
      "{\"stored\":" + json::to_compact(json::Value(slot.string())) + ",\"deployedTo\":null}");
  EXPECT_EQ(slurp(slot), "not even a picture");
  EXPECT_FALSE(fs::exists(tml / "UBO"));

  // Empty bytes are valid input: they replace the earlier skin and are deployed as an empty file.
  // deployed_to names the copied file, not its folder.
  stored = store_persona_skin(app_, mods(), "terraria", "p1", {}, "companion", true);
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->deployed_to, (tml / "UBO" / "companion.png").string());
  EXPECT_EQ(slurp(slot), "");
  EXPECT_EQ(slurp(tml / "UBO" / "companion.png"), "");
}

TEST_F(PersonaSkinsTest, StoreWithoutAnyGameFolderStillSucceeds) {
  ::testing::internal::CaptureStderr();
  auto stored =
      store_persona_skin(app_, mods(), "stardew", "p1", bytes_of("\x89PNG"), "portrait", true);
  // The capture is ended before the assertion, because a failing ASSERT returns from the test and
  // would leave stderr captured for the tests after it.
  const std::string lines = stderr_skin_lines();
  ASSERT_TRUE(stored) << stored.error();
  EXPECT_EQ(stored->deployed_to, std::nullopt);
  EXPECT_EQ(lines,
            ::testing::PrintToString(std::vector<std::string>{
                "[skin] stardew/portrait.png stored but game skin dir not found, not deployed"}));
  // Every target failing counts the same: a file where the skin folder must go.
  const fs::path tml = tmodloader();
  file(tml / "UBO", "a file");
  ::testing::internal::CaptureStderr();
  stored = store_persona_skin(app_, mods(), "terraria", "p1", bytes_of("x"), "companion", true);
  EXPECT_EQ(stderr_skin_lines(),
            ::testing::PrintToString(std::vector<std::string>{
                "[skin] terraria/companion.png stored but game skin dir not found, not deployed"}));
  EXPECT_EQ(stored->deployed_to, std::nullopt);
  // A folder where the slot file must go.
  fs::create_directories(skins() / "p2" / "terraria" / "companion.png");
  // A slot file that cannot be written fails the whole call, unlike a copy to a game that cannot
  // be made.
  EXPECT_EQ(store_persona_skin(app_, mods(), "terraria", "p2", {}, "companion", false).error(),
            "failed to store skin: " + base::os_error_text(EISDIR));
}

// Bytes from the page are kept and handed on as they are, so a PNG is held to the size its
// header declares before anything is written: a small file claiming 11000 x 11000 pixels
// would go into the game and into every pack, and a friend's import refuses it.
TEST_F(PersonaSkinsTest, StoreRefusesAPngDeclaringMoreThan4096PixelsASide) {
  // With a game folder in place a deployment would succeed, so the missing UBO folder below shows
  // that the refusal came before it.
  const fs::path tml = tmodloader();
  const fs::path slot = skins() / "p1" / "terraria" / "companion.png";
  // One side over the limit is enough, whichever it is. 0xFFFFFFFF must be reported as 4294967295:
  // read as a signed number it would be -1 and slip under the limit.
  for (const auto& [width, height] : {std::pair{11000u, 11000u}, std::pair{4097u, 1u},
                                      std::pair{1u, 4097u}, std::pair{0xFFFFFFFFu, 1u}}) {
    const auto stored =
        store_persona_skin(app_, mods(), "terraria", "p1",
                           bytes_of(test::png_claiming(width, height)), "companion", true);
    ASSERT_FALSE(stored) << width << "x" << height;
    EXPECT_EQ(stored.error(),
              fmt::format("terraria/companion.png: image too large ({}x{})", width, height));
    EXPECT_FALSE(fs::exists(slot));
    EXPECT_FALSE(fs::exists(tml / "UBO"));
  }
  // An earlier skin stays as it was; 4096 a side is kept and deployed.
  const std::string limit = test::png_claiming(4096, 4096);
  // The limit is inclusive: 4096 passes and 4097 does not. Only the header claims the size, so the
  // file itself stays small.
  ASSERT_TRUE(
      store_persona_skin(app_, mods(), "terraria", "p1", bytes_of(limit), "companion", true));
  EXPECT_EQ(slurp(slot), limit);
  EXPECT_EQ(slurp(tml / "UBO" / "companion.png"), limit);
  EXPECT_FALSE(store_persona_skin(app_, mods(), "terraria", "p1",
                                  bytes_of(test::png_claiming(4097, 4097)), "companion", true));
  EXPECT_EQ(slurp(slot), limit);
  EXPECT_EQ(slurp(tml / "UBO" / "companion.png"), limit);
}

// A picked file larger than a look pack may carry of a picture is refused by its size alone:
// the fault that stands for the read is never reached, so not a byte of a sparse file of
// 3 GiB is read.
TEST_F(PersonaSkinsTest, UploadRefusesAFileOverTheLimitWithoutReadingIt) {
  constexpr std::uint64_t limit = std::uint64_t{4} << 20;
  const std::string png = test::png_file(2, 2, test::test_pattern(2, 2));
  // Starts from a real 2 x 2 PNG and stretches it with zero bytes, so signature and declared size
  // are fine and only the file's length can be the reason for a refusal.
  const auto sparse = [&](const std::string& name, std::uint64_t size) {
    const fs::path path = dir_ / "pick" / name;
    file(path, png);
    fs::resize_file(path, size);
    return path.string();
  };
  const auto upload = [&](const std::string& source) {
    return upload_persona_skin(app_, mods(), "terraria", "p1", source, "companion");
  };
  // The sizes are 4194305 and 3221225472 bytes. The second does not fit a signed 32-bit number, so
  // a size narrowed on its way to the check would turn negative and pass.
  for (const std::uint64_t size : {limit + 1, std::uint64_t{3} << 30}) {
    const std::string source = sparse(fmt::format("{}.png", size), size);
    app_.inject_fault("skin.upload_read", "the test refuses the read");
    EXPECT_EQ(upload(source).error(), fmt::format("{} is too large ({} bytes)", source, size));
    // The fault is still there to be taken, so the upload stopped before its read. A read would
    // have used it up, as the upload of exactly the limit shows further down.
    EXPECT_EQ(app_.take_fault("skin.upload_read"), "the test refuses the read") << size;
  }
  EXPECT_FALSE(fs::exists(skins() / "p1" / "terraria" / "companion.png"));
  // Through a link the file it leads to is measured.
  fs::create_symlink(dir_ / "pick" / fmt::format("{}.png", limit + 1), dir_ / "pick" / "link.png");
  // The message names the link that was picked but gives the size of the file behind it, 4194305
  // bytes. The link's own size is only the length of its text and would pass.
  EXPECT_EQ(
      upload((dir_ / "pick" / "link.png").string()).error(),
      fmt::format("{} is too large ({} bytes)", (dir_ / "pick" / "link.png").string(), limit + 1));

  // Exactly the limit is read (the fault stands at the read) and stored.
  const std::string at_limit = sparse("limit.png", limit);
  // The fault serves once: the first upload fails at the read, which proves the size check let it
  // through, and the second one reads the file normally.
  app_.inject_fault("skin.upload_read", "the test refuses the read");
  EXPECT_EQ(upload(at_limit).error(), "cannot read " + at_limit + ": the test refuses the read");
  auto stored = upload(at_limit);
  ASSERT_TRUE(stored) << stored.error();
  // The zero bytes after the picture are kept too: a file that is already a PNG is stored as it
  // is, not encoded again.
  EXPECT_EQ(slurp(skins() / "p1" / "terraria" / "companion.png").size(), limit);
}

TEST_F(PersonaSkinsTest, UploadConvertsToPngAndAlwaysDeploys) {
  const fs::path game = dir_ / "games" / "Stardew";
  // The game is found through a saved folder here, not by discovery. The test makes none of the
  // folders below it, so they have to be there by the time the copy is written.
  save_game_dir("stardew", game);
  const std::string pattern = test::test_pattern(6, 4);
  file(dir_ / "pick" / "photo.webp", test::jpeg_file(6, 4, pattern));  // a JPEG, whatever its name
  ::testing::internal::CaptureStderr();
  auto stored = upload_persona_skin(app_, mods(), "stardew", "p1",
                                    (dir_ / "pick" / "photo.webp").string(), "character");
  // No line was logged, so at least one copy was made; a deployment without any would have logged
  // its warning.
  EXPECT_EQ(stderr_skin_lines(), "{}");
  ASSERT_TRUE(stored) << stored.error();
  const fs::path slot = skins() / "p1" / "stardew" / "character.png";
  const fs::path deployed = game / "Mods" / "[CP] Ubo" / "assets" / "character.png";
  EXPECT_EQ(stored->stored, slot.string());
  EXPECT_EQ(stored->deployed_to, deployed.string());
  const std::string png = slurp(slot);
  // The stored file must be a PNG although a JPEG went in, and it keeps the 6 x 4 pixels of its
  // source.
  ASSERT_TRUE(has_png_signature(png));
  EXPECT_EQ(platform::decode_image(png)->width, 6u);
  EXPECT_EQ(platform::decode_image(png)->height, 4u);
  // The game gets the converted PNG, the same bytes as the slot, and not the JPEG that was picked.
  EXPECT_EQ(slurp(deployed), png);

  // A damaged PNG named .jpg is stored byte for byte.
  const std::string damaged = std::string("\x89PNG\r\n\x1A\n", 8) + "rest is damaged";
  // The signature alone makes this a PNG, whatever its name says. It is neither decoded nor
  // converted, so damage further on does not stop the upload.
  file(dir_ / "pick" / "skin.jpg", damaged);
  stored = upload_persona_skin(app_, mods(), "stardew", "p1", (dir_ / "pick" / "skin.jpg").string(),
                               "portrait");
  ASSERT_TRUE(stored);
  EXPECT_EQ(slurp(skins() / "p1" / "stardew" / "portrait.png"), damaged);
}

TEST_F(PersonaSkinsTest, UploadFailures) {
  const std::string missing = (dir_ / "nope.png").string();
  EXPECT_EQ(upload_persona_skin(app_, mods(), "terraria", "p1", missing, "companion").error(),
            "source file not found: " + missing);
  // The persona's game folder was made before the source was looked at.
  EXPECT_TRUE(fs::is_directory(skins() / "p1" / "terraria"));
  fs::create_directories(dir_ / "a folder");
  // A folder does exist, so it gets past the check for a missing source and fails only when it is
  // read.
  EXPECT_EQ(
      upload_persona_skin(app_, mods(), "terraria", "p1", (dir_ / "a folder").string(), "companion")
          .error(),
      "cannot read " + (dir_ / "a folder").string() + ": " + base::os_error_text(EISDIR));
  // The first two start like a GIF and a BMP, and each is written only up to its first zero byte.
  // The .png name does not help them: the format is told from the content.
  for (const char* source : {"GIF89a\x01\x00\x01\x00", "BM\x3A\x00\x00\x00", "short"}) {
    file(dir_ / "pick.png", source);
    EXPECT_EQ(upload_persona_skin(app_, mods(), "terraria", "p1", (dir_ / "pick.png").string(),
                                  "companion")
                  .error(),
              "not a PNG, JPEG or WebP image");
  }
  // A picture whose header declares more than 4096 pixels a side is named and not decoded.
  for (const auto& [source, size] : {std::pair{test::jpeg_claiming(4097, 4097), "4097x4097"},
                                     std::pair{test::webp_claiming(4097, 2), "4097x2"},
                                     std::pair{test::png_claiming(11000, 11000), "11000x11000"}}) {
    // All three formats are written under the same .jpg name, so the size must be found from the
    // content. In the WebP case only the width is over the limit.
    file(dir_ / "huge.jpg", source);
    EXPECT_EQ(upload_persona_skin(app_, mods(), "terraria", "p1", (dir_ / "huge.jpg").string(),
                                  "companion")
                  .error(),
              (dir_ / "huge.jpg").string() + ": image too large (" + size + ")");
  }
  // None of the failures above may leave a slot file behind, though the folder for it exists by
  // now.
  EXPECT_FALSE(fs::exists(skins() / "p1" / "terraria" / "companion.png"));
  // The source is missing as well, yet the slot is what gets reported: the slot table is consulted
  // before the source.
  EXPECT_EQ(upload_persona_skin(app_, mods(), "stardew", "p1", missing, "companion").error(),
            "unknown game/slot: stardew/companion");
}

TEST_F(PersonaSkinsTest, StatusNamesEveryExistingSlotAndCreatesNothing) {
  auto status = get_persona_skin_status(app_, "p1");
  ASSERT_TRUE(status);
  // Slots without a file are listed as false, not left out. Games and slots come in alphabetical
  // order, which is not the order of the slot table.
  EXPECT_EQ(
      json::encode_compact(*status),
      R"({"minecraft":{"companion":false},"stardew":{"character":false,"portrait":false},"terraria":{"companion":false}})");
  // Asking for the status must not make folders, in contrast to persona_skin_path.
  EXPECT_FALSE(fs::exists(app_data()));
  file(skins() / "p1" / "stardew" / "portrait.png");
  fs::create_directories(skins() / "p1" / "minecraft" / "companion.png");  // any kind of entry
  // Another persona's skin, which must not show up in the status of p1: terraria stays false
  // below.
  file(skins() / "p2" / "terraria" / "companion.png");
  EXPECT_EQ(
      json::encode_compact(*get_persona_skin_status(app_, "p1")),
      R"({"minecraft":{"companion":true},"stardew":{"character":false,"portrait":true},"terraria":{"companion":false}})");
  // A bad id is an error and not a status full of false. The slash would otherwise lead into a
  // folder below another one.
  EXPECT_EQ(get_persona_skin_status(app_, "p/1").error(), "invalid persona id: p/1");
}

TEST_F(PersonaSkinsTest, CopiesGoToEveryTargetThatTakesThem) {
  const fs::path stored = dir_ / "s" / "companion.png";
  file(stored, "png");
  file(dir_ / "t2", "a file where a folder must go");
  // A link left at a target is replaced, never written through; a FIFO is replaced unopened.
  file(dir_ / "outside.png", "not the game's");
  fs::create_directories(dir_ / "t4");
  fs::create_symlink(dir_ / "outside.png", dir_ / "t4" / "companion.png");
  fs::create_directories(dir_ / "t5");
  ASSERT_EQ(::mkfifo((dir_ / "t5" / "companion.png").c_str(), 0600), 0);
  // The targets are, in turn, a folder still to be made, a file that blocks the way, a missing
  // folder, and two folders whose file name is already taken by a link and by a FIFO.
  const auto copies = copy_to_skin_targets(
      stored, "companion.png",
      {dir_ / "t1" / "deep", dir_ / "t2", dir_ / "t3", dir_ / "t4", dir_ / "t5"});
  // The copies are listed in the order of the targets. The failed t2 is simply absent and does not
  // keep the later ones from getting theirs.
  EXPECT_EQ(copies, (std::vector<fs::path>{
                        dir_ / "t1" / "deep" / "companion.png", dir_ / "t3" / "companion.png",
                        dir_ / "t4" / "companion.png", dir_ / "t5" / "companion.png"}));
  for (const char* t : {"t3", "t4", "t5"}) {
    // Checked first: reading a FIFO left in place would wait for a writer.
    ASSERT_TRUE(fs::is_regular_file(fs::symlink_status(dir_ / t / "companion.png"))) << t;
    // For t4 the check above matters as well: symlink_status does not follow links, so a link left
    // in place fails there instead of being read through here.
    EXPECT_EQ(slurp(dir_ / t / "companion.png"), "png") << t;
  }
  // Had the copy gone through the link in t4, this file would now hold "png".
  EXPECT_EQ(slurp(dir_ / "outside.png"), "not the game's");
}

}  // namespace
}  // namespace ubo::looks
