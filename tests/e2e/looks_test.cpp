// The persona skin commands and the share card through the page bridge of the built
// launcher, on a machine described by a registry file (Steam with Stardew Valley), a
// Documents folder (tModLoader), a Downloads folder and an empty drive to walk.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "e2e/game_machine.h"
#include "e2e/launcher_process.h"
#include "platform/framework/image_files.h"

namespace e2e {
namespace {

namespace fs = std::filesystem;
using ubo::json::Value;

// Gives each test a running launcher over a prepared set of game folders, then lets it send page
// commands and check the files they leave behind. SetUp lays out the folders before the process
// starts, and the helpers turn paths and bytes into JSON for requests and replies. Tests number
// their own requests, and they close the input and wait for exit code 0 before reading the
// process's stderr or log.
class LooksE2E : public GameMachineTest {
 protected:
  LooksE2E() : GameMachineTest("ubo-e2e-looks-") {}
  void SetUp() override {
    GameMachineTest::SetUp();
    const fs::path steam = write_steam_registry();
    stardew_ = steam / "steamapps" / "common" / "Stardew Valley";
    write(stardew_ / "Stardew Valley.exe", "exe");
    // The tModLoader folder is created but its UBO subfolder is not, so tests can take the absence
    // of UBO as proof that nothing was deployed.
    tml_ = data_ / "home" / "Documents" / "My Games" / "Terraria" / "tModLoader";
    fs::create_directories(tml_);
    fs::create_directories(data_ / "drives");
    start_launcher(UBO_BINARY);
  }
  // Reads in binary mode, so comparisons are byte for byte. A file that cannot be opened gives an
  // empty string, so equality with non-empty bytes also proves that the file exists.
  static std::string slurp(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  // Gives the path as a JSON string with its quotes and escapes already in place. Callers paste it
  // straight after a colon and add no quotes of their own.
  static std::string text(const fs::path& p) { return ubo::json::to_compact(Value(p.string())); }
  // Builds a JSON array by hand: the bytes of "AB" become [65,66], and an empty string becomes [].
  // The loop variable is unsigned so that a byte such as 0xFF is written as 255 and not as a
  // negative number. The comma depends on the length, which exceeds 1 once the first number is in.
  static std::string byte_array(const std::string& bytes) {
    std::string out = "[";
    for (unsigned char c : bytes) out += (out.size() > 1 ? "," : "") + std::to_string(c);
    return out + "]";
  }
  // Returns the whole reply line with its id and ok members, which the tests for refusals compare.
  // The marker text stands in when the call fails, so last_reply is not read in that case.
  std::string reply_of(std::int64_t id, const std::string& cmd, const std::string& args) {
    if (!ubo_->call(id, cmd, args)) return "<no reply>";
    return ubo_->last_reply;
  }
  // Hands back the command's value without the id and ok members around it, for the tests that
  // expect success.
  std::string value_of(std::int64_t id, const std::string& cmd, const std::string& args) {
    return ubo_->call_value(id, cmd, args);
  }

  fs::path stardew_;
  fs::path tml_;
};

// Takes one persona through upload, raw store, status and apply. The steps build on each other:
// apply needs both the companion skin uploaded first and the portrait stored second.
TEST_F(LooksE2E, UploadAJpegThenStatusAndApplyIntoTheGameFolders) {
  const fs::path skins = data_ / "com.ubo.launcher" / "persona_skins" / "小爱";
  const std::string jpeg = ubo::test::jpeg_file(4, 2, ubo::test::solid(4, 2, 30, 60, 90));
  write(data_ / "pick" / "skin.jpg", jpeg);
  // The request has no deploy member, yet the reply names a deployed copy. Replies are compared as
  // whole strings, so the order of their members counts too.
  EXPECT_EQ(value_of(1, "upload_persona_skin",
                     R"({"personaId":"小爱","game":"terraria","slot":"companion","sourcePath":)" +
                         text(data_ / "pick" / "skin.jpg") + "}"),
            R"({"stored":)" + text(skins / "terraria" / "companion.png") + R"(,"deployedTo":)" +
                text(tml_ / "UBO" / "companion.png") + "}");
  // The source was a JPEG, so a PNG signature here shows that the upload converted the picture and
  // did not just rename it. The deployed copy must then match the stored file exactly.
  const std::string png = slurp(skins / "terraria" / "companion.png");
  EXPECT_TRUE(png.starts_with("\x89PNG\r\n\x1A\n"));
  EXPECT_EQ(slurp(tml_ / "UBO" / "companion.png"), png);

  // Bytes from the page are kept as sent: a JPEG portrait, not deployed.
  EXPECT_EQ(
      value_of(2, "store_persona_skin",
               R"({"personaId":"小爱","game":"stardew","slot":"portrait","deploy":false,"data":)" +
                   byte_array(jpeg) + "}"),
      R"({"stored":)" + text(skins / "stardew" / "portrait.png") + R"(,"deployedTo":null})");
  // The file is named .png while it still holds JPEG bytes. The apply step further down relies on
  // this state to show its conversion.
  EXPECT_EQ(slurp(skins / "stardew" / "portrait.png"), jpeg);
  EXPECT_EQ(
      value_of(3, "get_persona_skin_status", R"({"personaId":"小爱"})"),
      R"({"minecraft":{"companion":false},"stardew":{"character":false,"portrait":true},"terraria":{"companion":true}})");

  // A friend look in the store goes along.
  write(data_ / "com.ubo.launcher" / "friend_looks" / "a9993e3647" / "terraria" / "companion.png",
        "friend");
  const fs::path assets = stardew_ / "Mods" / "[CP] Ubo" / "assets";
  // Encodes the whole line, arrow and path together, so that escapes come out as in a reply.
  const auto json_line = [](const std::string& s) { return ubo::json::to_compact(Value(s)); };
  // The list is compared in order: the persona's own files first, then the friend's. A friend's
  // file changes its name on the way, from a folder named by the id holding terraria/companion.png
  // to a single friends/a9993e3647.png.
  EXPECT_EQ(
      value_of(4, "apply_persona_skins", R"({"personaId":"小爱"})"),
      "{\"deployed\":[" +
          json_line("stardew/portrait.png \u2192 " + (assets / "portrait.png").string()) + "," +
          json_line("terraria/companion.png \u2192 " + (tml_ / "UBO" / "companion.png").string()) +
          "," +
          json_line("friends/a9993e3647 terraria/companion.png \u2192 " +
                    (tml_ / "UBO" / "friends" / "a9993e3647.png").string()) +
          "],\"skipped\":[]}");
  // The stored JPEG was made a PNG first.
  const std::string portrait = slurp(skins / "stardew" / "portrait.png");
  EXPECT_TRUE(portrait.starts_with("\x89PNG\r\n\x1A\n"));
  // The game's copy equals the converted file in the store, so the store itself was rewritten and
  // not only the copy.
  EXPECT_EQ(slurp(assets / "portrait.png"), portrait);
  // These six letters are no picture and still arrive unchanged, so a friend's file is copied
  // without being re-encoded.
  EXPECT_EQ(slurp(tml_ / "UBO" / "friends" / "a9993e3647.png"), "friend");

  // An unknown persona is no error and gives two empty lists. The friend look still in the store
  // is not listed either.
  EXPECT_EQ(value_of(5, "apply_persona_skins", R"({"personaId":"nobody"})"),
            R"({"deployed":[],"skipped":[]})");
  // A space makes the id invalid, while the non-ASCII id used above is accepted.
  EXPECT_EQ(reply_of(6, "apply_persona_skins", R"({"personaId":"a b"})"),
            R"({"id":6,"ok":false,"error":"invalid persona id: a b"})");
  // The process has to end before its stderr is read, so that the text is complete.
  ubo_->close_input();
  EXPECT_EQ(ubo_->wait_exit(), 0);
  const std::string err = ubo_->read_stderr();
  EXPECT_NE(err.find("[skin] " + (skins / "stardew" / "portrait.png").string() +
                     " was not a PNG, re-encoded\n"),
            std::string::npos)
      << err;
}

// A skin is held to its size where it comes in and where a stored one would go out: a PNG
// that declares 11000 x 11000 pixels, and a picked file larger than a pack may carry.
TEST_F(LooksE2E, ASkinIsHeldToItsSizeComingInAndGoingOut) {
  const std::string huge = ubo::test::png_claiming(11000, 11000);
  // The error names the slot and the declared size. The raw string needs its x delimiter because
  // the text itself contains a closing parenthesis followed by a quote, which would end a plain
  // one.
  EXPECT_EQ(
      reply_of(1, "store_persona_skin",
               R"({"personaId":"p1","game":"terraria","slot":"companion","deploy":true,"data":)" +
                   byte_array(huge) + "}"),
      R"x({"id":1,"ok":false,"error":"terraria/companion.png: image too large (11000x11000)"})x");
  const fs::path skins = data_ / "com.ubo.launcher" / "persona_skins" / "p1";
  // The request asked for deployment, so both places are checked: the refusal must leave neither a
  // stored file nor a game folder.
  EXPECT_FALSE(fs::exists(skins / "terraria" / "companion.png"));
  EXPECT_FALSE(fs::exists(tml_ / "UBO"));

  const fs::path big = data_ / "pick" / "big.png";
  write(big, ubo::test::png_file(2, 2, ubo::test::test_pattern(2, 2)));
  // Four shifted left by 20 is 4194304, and one more gives the 4194305 bytes quoted in the error.
  // The file starts as a valid 2 x 2 PNG and is only lengthened, so its size on disk is what gets
  // it refused.
  fs::resize_file(big, (std::uintmax_t{4} << 20) + 1);
  EXPECT_EQ(reply_of(2, "upload_persona_skin",
                     R"({"personaId":"p1","game":"terraria","slot":"companion","sourcePath":)" +
                         text(big) + "}"),
            R"({"id":2,"ok":false,"error":)" +
                ubo::json::to_compact(Value(big.string() + " is too large (4194305 bytes)")) + "}");

  // One stored before the store held skins to their size goes into no game and no pack.
  write(skins / "terraria" / "companion.png", huge);
  // Both export commands below must fail with this same text, which gives the full path of the
  // stored file.
  const std::string refused = ubo::json::to_compact(
      Value((skins / "terraria" / "companion.png").string() + ": image too large (11000x11000)"));
  // Apply succeeds as a command and reports the file under skipped, with the reason in
  // parentheses, whereas the exports fail as a whole.
  EXPECT_EQ(value_of(3, "apply_persona_skins", R"({"personaId":"p1"})"),
            R"({"deployed":[],"skipped":[)" +
                ubo::json::to_compact(Value("terraria/companion.png (" +
                                            (skins / "terraria" / "companion.png").string() +
                                            ": image too large (11000x11000))")) +
                "]}");
  EXPECT_FALSE(fs::exists(tml_ / "UBO"));
  EXPECT_EQ(reply_of(4, "export_look_pack",
                     R"({"personaId":"p1","displayName":"x","destPath":)" +
                         text(data_ / "share" / "look.zip") + "}"),
            R"({"id":4,"ok":false,"error":)" + refused + "}");
  // The mod is in place before the join pack is asked for, so the refusal concerns the look and
  // not an absent mod.
  write(data_ / "resources" / "mods" / "terraria" / "UboTR.tmod", "tmod");
  EXPECT_EQ(reply_of(5, "export_join_pack",
                     R"({"game":"terraria","personaId":"p1","readme":"","destPath":)" +
                         text(data_ / "share" / "join.zip") + "}"),
            R"({"id":5,"ok":false,"error":)" + refused + "}");
  // Refused exports do not even create the folder meant to hold the packs.
  EXPECT_FALSE(fs::exists(data_ / "share"));
  // The oversized file stays in the store untouched; a refusal neither deletes nor rewrites it.
  EXPECT_EQ(slurp(skins / "terraria" / "companion.png"), huge);
  ubo_->close_input();
  EXPECT_EQ(ubo_->wait_exit(), 0);
}

TEST_F(LooksE2E, ArgumentsAreReadInRowOrderAndTheShareCardLandsInDownloads) {
  // Each pair holds the arguments and the start of the expected error. The first row lacks data as
  // well as personaId, and the error names personaId, the one read first. The others show strict
  // types: a string or null is no boolean, 256 is no byte, and text is not taken for an array.
  const std::pair<std::string, std::string> rejected[] = {
      {R"({"game":"terraria","slot":"companion","deploy":true})", "invalid args `personaId`"},
      {R"({"personaId":"p","game":"terraria","slot":"companion","data":[1],"deploy":"true"})",
       "invalid args `deploy`"},
      {R"({"personaId":"p","game":"terraria","slot":"companion","data":[1],"deploy":null})",
       "invalid args `deploy`"},
      {R"({"personaId":"p","game":"terraria","slot":"companion","data":[256],"deploy":true})",
       "invalid args `data`"},
      {R"({"personaId":"p","game":"terraria","slot":"companion","data":"AQ==","deploy":true})",
       "invalid args `data`"},
  };
  std::int64_t id = 1;
  for (const auto& [args, start] : rejected) {
    const std::string line = reply_of(id, "store_persona_skin", args);
    EXPECT_TRUE(
        line.starts_with("{\"id\":" + std::to_string(id) + ",\"ok\":false,\"error\":\"" + start))
        << args << " -> " << line;
    ++id;
  }
  // No request got as far as creating the store folder.
  EXPECT_FALSE(fs::exists(data_ / "com.ubo.launcher" / "persona_skins"));

  const fs::path downloads = data_ / "home" / "Downloads";
  // The slash and the space are dropped while the dots stay, so "../x y.png" becomes "..xy.png"
  // and lands inside Downloads.
  EXPECT_EQ(value_of(10, "share_card_save", R"({"name":"../x y.png","data":[1,2,3]})"),
            text(downloads / "..xy.png"));
  EXPECT_EQ(slurp(downloads / "..xy.png"), "\x01\x02\x03");
  // A name with nothing left to use falls back to a fixed one, and empty data is accepted.
  EXPECT_EQ(value_of(11, "share_card_save", R"({"name":"测验卡","data":[]})"),
            text(downloads / "ubo-quiz-card.png"));
  // Two dots survive the cleaning seen above, and Downloads/.. is a folder, so the write fails.
  // Only the start of the message is compared.
  const std::string failed = reply_of(12, "share_card_save", R"({"name":"..","data":[1]})");
  EXPECT_TRUE(failed.starts_with(R"({"id":12,"ok":false,"error":"写入失败: )")) << failed;
  ubo_->close_input();
  EXPECT_EQ(ubo_->wait_exit(), 0);
}

// Exports a look from one launcher home and imports it into another. The second half depends on
// the pack file written by the first.
TEST_F(LooksE2E, ALookPackTravelsToASecondLauncherHomeAndAJoinPackIsWritten) {
  const std::string png = ubo::test::png_file(2, 2, ubo::test::test_pattern(2, 2));
  ASSERT_TRUE(
      value_of(
          1, "store_persona_skin",
          R"({"personaId":"小爱","game":"terraria","slot":"companion","deploy":false,"data":)" +
              byte_array(png) + "}")
          .starts_with("{\"stored\":"));
  // The arguments are read personaId, displayName, destPath.
  EXPECT_EQ(
      reply_of(2, "export_look_pack", R"({"personaId":"小爱"})"),
      R"({"id":2,"ok":false,"error":"invalid args `displayName` for command `export_look_pack`: command export_look_pack missing required key displayName"})");
  const fs::path pack = data_ / "share" / "小爱.zip";
  // The display name is sent with spaces around it and comes back trimmed after the import below.
  // The appearance id must be the same in every later reply that carries it.
  EXPECT_EQ(value_of(3, "export_look_pack",
                     R"({"personaId":"小爱","displayName":"  小爱的样子 ","destPath":)" +
                         text(pack) + "}"),
            R"({"appearanceId":"a0a7993d7f","games":["terraria"],"path":)" + text(pack) + "}");

  // A join pack of the same persona, with the mod the launcher ships.
  write(data_ / "resources" / "mods" / "terraria" / "UboTR.tmod", "tmod");
  const fs::path join = data_ / "share" / "join.zip";
  EXPECT_EQ(value_of(4, "export_join_pack",
                     R"({"game":"terraria","personaId":"小爱","readme":"hi\n","destPath":)" +
                         text(join) + "}"),
            R"({"path":)" + text(join) + R"(,"hasLook":true})");
  // The version of the bundled mod is an empty string, while that of the mod not installed is
  // null, so a reader must tell the two apart.
  EXPECT_EQ(
      value_of(5, "join_pack_facts", R"({"game":"terraria","personaId":"小爱"})"),
      R"({"game":"terraria","appearanceId":"a0a7993d7f","hasLook":true,"bundledVersion":"","installedVersion":null})");
  EXPECT_EQ(reply_of(6, "join_pack_facts", R"({"game":"sims4","personaId":"小爱"})"),
            R"({"id":6,"ok":false,"error":"no join pack for sims4"})");
  ubo_->close_input();
  EXPECT_EQ(ubo_->wait_exit(), 0);
  const std::string log = slurp(data_ / "com.ubo.launcher" / "logs" / "launcher.log");
  EXPECT_NE(log.find("[join] exported game=terraria files=2 look=true\n"), std::string::npos)
      << log;

  // A friend's launcher, with a home of its own on the same machine.
  const fs::path friend_home = data_ / "friend";
  // The first process has already exited when its object is replaced here. Both homes lead to the
  // same tModLoader folder, which is where the imported look is checked.
  ubo_ = std::make_unique<LauncherProcess>(UBO_BINARY, std::vector<std::string>{"--pages", "stdio"},
                                           friend_home);
  EXPECT_EQ(value_of(1, "list_friend_looks", "{}"), "[]");
  const std::string imported =
      value_of(2, "import_look_pack", R"({"sourcePath":)" + text(pack) + "}");
  const std::string head =
      R"({"look":{"appearanceId":"a0a7993d7f","displayName":"小爱的样子","games":["terraria"],"importedAt":")";
  // Must stop the test on a mismatch, because substr below throws if the reply is shorter than the
  // expected head.
  ASSERT_TRUE(imported.starts_with(head)) << imported;
  // The import time differs from run to run, so its 20 characters are cut from the reply and put
  // back into the expected text. A time of another length would make that comparison fail.
  const std::string imported_at = imported.substr(head.size(), 20);
  EXPECT_EQ(imported,
            head + imported_at + R"("},"placed":["terraria"],"missingDir":[],"replaced":false})");
  EXPECT_EQ(slurp(tml_ / "UBO" / "friends" / "a0a7993d7f.png"), png);
  EXPECT_EQ(
      value_of(3, "list_friend_looks", "{}"),
      R"([{"appearanceId":"a0a7993d7f","displayName":"小爱的样子","games":["terraria"],"importedAt":")" +
          imported_at + R"("}])");
  // Removal clears the friend's list and also takes the deployed picture out of the game folder.
  EXPECT_EQ(value_of(4, "remove_friend_look", R"({"appearanceId":"a0a7993d7f"})"), "null");
  EXPECT_EQ(value_of(5, "list_friend_looks", "{}"), "[]");
  EXPECT_FALSE(fs::exists(tml_ / "UBO" / "friends" / "a0a7993d7f.png"));
  ubo_->close_input();
  EXPECT_EQ(ubo_->wait_exit(), 0);
}

}  // namespace
}  // namespace e2e
