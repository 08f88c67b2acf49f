/*
 * Pins which paths, pack links and manifests an update channel accepts, and the text of the
 * refusals. The rules are tried on single strings first, then on links, then on whole manifests
 * that the manifest() and pack() helpers build for validate_pack_manifest, under both the content
 * channel and packs. The last test publishes refused manifests on a local server and runs
 * check_channel and stage_channel, to show that the same rules act before a blob is requested. In
 * tables with an error column that also hold accepted inputs, an empty error marks acceptance.
 */
#include "updates/pack_links.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>

#include "support/http_server.h"
#include "updates/built_in.h"
#include "updates/channel_fixture.h"
#include "updates/content_manifest.h"

namespace ubo::updates {
namespace {

// A digest of the accepted form, 64 lowercase hexadecimal digits, so that manifests using it are
// judged on their paths, roots and game alone.
const std::string digest(64, 'c');

TEST(PackLinksTest, PathsThatStayInside) {
  // The flag is the expected answer. Dots matter only when they make up a whole component or end
  // one: "a..b/c" and ".hidden/a" pass, while "a/../b", "./a" and "name." do not. Empty components
  // are refused too, which covers a leading, doubled or closing slash as well as the empty path.
  const std::vector<std::pair<std::string, bool>> cases = {
      {"mods/sims3/a.dll", true},
      {"a..b/c", true},
      {"content/Case.txt", true},
      {".hidden/a", true},
      {"./a", false},
      {"a/./b", false},
      {"content/./a.txt", false},
      {"", false},
      {"/a", false},
      {"\\a", false},
      {"a\\b", false},
      {"a//b", false},
      {"a/", false},
      {"../a", false},
      {"a/../b", false},
      {"..", false},
      {"C:", false},
      {"C:/x", false},
      {"mods/sims3/../../x", false},
      // Names Windows takes for a device or a stream, or folds onto another name.
      {"name.", false},
      {"name ", false},
      {"content/name./a", false},
      {"CON", false},
      {"NUL.txt", false},
      {"aux", false},
      {"mods/com1.dll", false},
      {"mods/LPT9/a", false},
      {"a.txt::$DATA", false},
      {"profiles.json:evil", false},
  };
  for (const auto& [path, safe] : cases) EXPECT_EQ(is_safe_manifest_path(path), safe) << path;
  // A control character anywhere: "resources/\0x" is "resources/" to the system.
  for (std::string bad :
       {std::string("\0x", 2), std::string("mods/sims3/\0", 12), std::string("a\x01b"),
        std::string("a\tb"), std::string("a\nb"), std::string("a\x1f"), std::string("a\x7f")})
    EXPECT_FALSE(is_safe_manifest_path(bad)) << ::testing::PrintToString(bad);
  // Bytes above 0x7f are not control characters, so UTF-8 letters pass, as do a space inside a
  // name and a tilde at its end.
  EXPECT_TRUE(is_safe_manifest_path("mods/\xc3\xa9\xe4\xb8\xad/a b~"));
}

TEST(PackLinksTest, RootsCoverPaths) {
  struct Case {
    std::string root, path;
    bool covered;
  };
  // A root that ends in a slash covers itself and what lies below it, but not the same name
  // without the slash. A root without one covers just that name, so "a.exe" does not cover
  // "a.exe.bak". Case is ignored for ASCII letters only: the last case differs in the case of an
  // accented letter and is not covered.
  const std::vector<Case> cases = {
      {"mods/sims3/", "Mods/Sims3/x.dll", true},
      {"mods/sims3/", "mods/sims3/", true},
      {"mods/sims3/", "mods/sims3", false},
      {"a.exe", "A.EXE", true},
      {"a.exe", "a.exe.bak", false},
      {"", "", true},
      {"", "a", false},
      {"mods/\xc3\xa9/", "mods/\xc3\x89/x", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(path_under_root(c.root, c.path), c.covered) << c.root << " " << c.path;
  // "mods/" comes last and is wider than the allowed "mods/sims3/", so it is the first entry that
  // no root covers; the two before it lie inside.
  const std::vector<std::string> managed = {"mods/sims3/", "mods/sims3/x/", "mods/"};
  const std::vector<std::string_view> roots = {"ubo-server-sims3.exe", "mods/sims3/"};
  EXPECT_EQ(first_root_outside(managed, roots), "mods/");
  // The first two entries alone are all covered, and nullopt is how that is told.
  EXPECT_EQ(first_root_outside(std::span(managed).first(2), roots), std::nullopt);
  // An empty list of roots covers nothing, so the very first managed entry is returned.
  EXPECT_EQ(first_root_outside(managed, {}), "mods/sims3/");
}

TEST(PackLinksTest, LinksAreCheckedWithoutARequest) {
  testing::TestHttpServer server;  // what a link pointing elsewhere would reach
  const std::string base = "https://updates.example/packs/";
  struct Case {
    std::string game, link_base, query, error;
  };
  // A link base has to equal the packs base, the game and a slash, byte for byte. A missing
  // closing slash, a capital in the host or a doubled slash therefore counts as elsewhere, even
  // where a server might treat the addresses alike. The game is judged by exact spelling too:
  // "Sims3" is unknown although its base matches.
  const std::vector<Case> cases = {
      {"sims3", base + "sims3/", "", ""},
      {"sims4", base + "sims4/", "token=a%20b&x=\xe4\xb8\xad\x01", ""},
      {"Sims3", base + "Sims3/", "", "unknown pack: Sims3"},
      {"sims5", base + "sims5/", "", "unknown pack: sims5"},
      {"minecraft", base + "minecraft/", "", "unknown pack: minecraft"},
      {"sims3", "http://updates.example/packs/sims3/", "",
       "pack link for sims3 points elsewhere: http://updates.example/packs/sims3/"},
      {"sims3", base + "sims3", "",
       "pack link for sims3 points elsewhere: https://updates.example/packs/sims3"},
      {"sims3", "https://Updates.example/packs/sims3/", "",
       "pack link for sims3 points elsewhere: https://Updates.example/packs/sims3/"},
      {"sims3", "https://updates.example//packs/sims3/", "",
       "pack link for sims3 points elsewhere: https://updates.example//packs/sims3/"},
      {"sims3", base + "sims4/", "",
       "pack link for sims3 points elsewhere: https://updates.example/packs/sims4/"},
      {"sims3", server.url("/packs/sims3/"), "",
       "pack link for sims3 points elsewhere: " + server.url("/packs/sims3/")},
      {"sims3", base + "sims3/", "a b", "pack link for sims3 has a malformed query"},
      {"sims3", base + "sims3/", "a#b", "pack link for sims3 has a malformed query"},
      {"sims3", base + "sims3/", "a/b", "pack link for sims3 has a malformed query"},
      {"sims3", base + "sims3/", "a?b", "pack link for sims3 has a malformed query"},
  };
  for (const auto& c : cases) {
    // The query is kept apart from the base and may hold percent escapes, UTF-8 and even a control
    // character, but a space, "#", "/" or "?" makes it malformed.
    auto link = validate_pack_link(c.game, c.link_base, c.query, base);
    if (c.error.empty()) {
      ASSERT_TRUE(link.ok()) << link.error();
      // An accepted link comes back with its three parts unchanged: nothing is normalized or
      // escaped on the way.
      EXPECT_EQ(*link, (PackLink{c.game, c.link_base, c.query}));
    } else {
      ASSERT_FALSE(link.ok()) << c.game << " " << c.link_base;
      EXPECT_EQ(link.error(), c.error);
    }
  }
  // No case reached the server, not even the one whose link points at it, so links are decided on
  // their text.
  EXPECT_TRUE(server.requests().empty());
  // The program's own packs base is that of its update host.
  EXPECT_EQ(packs_base(), "https://" + std::string(update_host()) + "/packs/");
  // With the base argument left out, a link under packs_base() is accepted.
  EXPECT_TRUE(validate_pack_link("sims4", packs_base() + "sims4/", "").ok());
}

// Builds a manifest whose files differ only in path: they share one digest and the size 1. A
// nullopt game gives the form the content channel expects, and a named one the form of a pack.
ContentManifest manifest(std::optional<std::string> game, std::vector<std::string> paths,
                         std::vector<std::string> roots = {}) {
  ContentManifest m;
  m.game = std::move(game);
  for (auto& p : paths) m.files.push_back(ManifestFile{std::move(p), digest, 1, std::nullopt});
  m.managed_roots = std::move(roots);
  return m;
}

SyncChannel pack(std::string game) {
  // The link is put together directly, without validate_pack_link, so its host does not have to
  // match a packs base.
  return SyncChannel::pack(PackLink{game, "https://h/packs/" + game + "/", ""});
}

TEST(PackLinksTest, PackManifestsStayInTheirRoots) {
  for (std::string ok :
       {"mods/sims3/a.dll", "MODS/SIMS3/A.DLL", "ubo-server-sims3.exe", "public-sims3/index.html"})
    EXPECT_TRUE(validate_pack_manifest(manifest("sims3", {ok}), pack("sims3")).ok()) << ok;
  // Several of these begin with a root of the pack and still fail, so comparing prefixes would not
  // be enough: "mods/sims3/../../a" climbs back out to "a", and "ubo-server-sims3.exe/x" uses a
  // file root as a folder. "public-sims3" fails because its root ends in a slash.
  for (std::string bad :
       {"", "/mods/sims3/a", "mods/sims3//a", "mods/sims3/a/", "mods/sims3/../../a",
        "mods\\sims3\\a", "C:/mods/sims3/a", "public-sims3", "ubo-server-sims3.exe/x",
        "mods/sims3/./a.dll", "mods/sims3/a.dll.", "mods/sims3/a.dll ", "mods/sims3/CON",
        "mods/sims3/nul.dll", "mods/sims3/a.dll:evil"}) {
    auto r = validate_pack_manifest(manifest("sims3", {bad}), pack("sims3"));
    ASSERT_FALSE(r.ok()) << bad;
    // For a pack, a malformed or reserved name gets the same message as a path outside the roots;
    // the content channel words it as an unsafe path.
    EXPECT_EQ(r.error(), "pack sims3 lists a file outside its roots: " + bad);
  }
  // The bridge is a root of sims3 only. Each pack is held to its own roots, not to those of the
  // packs together.
  EXPECT_EQ(
      validate_pack_manifest(manifest("sims4", {"ubo-sims3-bridge.exe"}), pack("sims4")).error(),
      "pack sims4 lists a file outside its roots: ubo-sims3-bridge.exe");
  // The game is compared even when the manifest lists no files. A missing game and a wrong one
  // read differently, None against Some("sims4").
  EXPECT_EQ(validate_pack_manifest(manifest(std::nullopt, {}), pack("sims3")).error(),
            "pack manifest is for None, not sims3");
  EXPECT_EQ(validate_pack_manifest(manifest("sims4", {}), pack("sims3")).error(),
            "pack manifest is for Some(\"sims4\"), not sims3");
  // A pack may manage less than its own root, here a folder below it.
  EXPECT_TRUE(validate_pack_manifest(manifest("sims3", {}, {"mods/sims3/", "mods/sims3/sub/"}),
                                     pack("sims3"))
                  .ok());
  // The valid root listed first must not hide the bad one after it. "mods/" is too wide, and the
  // others start with the pack's root but contain a parent step, a dot component or a device name.
  for (std::string bad : {"mods/", "mods/sims3/../../", "mods/sims3/./", "mods/sims3/aux/"}) {
    EXPECT_EQ(
        validate_pack_manifest(manifest("sims3", {}, {"mods/sims3/", bad}), pack("sims3")).error(),
        "pack sims3 manages a root outside its own: " + bad);
  }
}

TEST(PackLinksTest, EveryChannelRefusesUnsafePathsRootsAndDigests) {
  const SyncChannel content = SyncChannel::content();
  // The content channel has no list of roots to stay in, so a path in an arbitrary folder passes.
  // A root may end in one slash to mean a folder, which a file path may not.
  EXPECT_TRUE(validate_pack_manifest(
                  manifest(std::nullopt, {"ubo-core.exe", "mods/x/a"}, {"mods/x/", "ubo-core.exe"}),
                  content)
                  .ok());
  for (std::string bad :
       {"..", "a/../../b", "C:", "C:/Windows/x", "/etc/passwd", "\\\\server\\x", "a//b"}) {
    auto r = validate_pack_manifest(manifest(std::nullopt, {bad}), content);
    ASSERT_FALSE(r.ok()) << bad;
    EXPECT_NE(r.error().find("content"), std::string::npos);
    EXPECT_NE(r.error().find(bad), std::string::npos);
  }
  // One closing slash is allowed on a root, but something valid has to stand before it: "/" has
  // nothing there, and "a//" has an empty component.
  for (std::string bad : {"/", "../", "C:/", "a//"}) {
    auto r = validate_pack_manifest(manifest(std::nullopt, {}, {bad}), content);
    ASSERT_FALSE(r.ok()) << bad;
    EXPECT_NE(r.error().find(bad), std::string::npos);
  }
  for (const SyncChannel& channel : {content, pack("sims3")}) {
    // The right length is not enough. Two of these have 64 characters but hold "/../" or a "g",
    // and the one in capitals is refused although it is hexadecimal. The other two miss the length
    // by one on either side.
    for (std::string bad : {std::string(64, 'A'), std::string(63, 'a'), std::string(65, 'a'),
                            std::string(60, 'a') + "/../", std::string(63, 'a') + "g"}) {
      // Game and path are made to suit the channel, so the digest set below is the only thing left
      // to refuse.
      auto m = manifest(channel.is_pack() ? std::optional<std::string>("sims3") : std::nullopt,
                        {"mods/sims3/a"});
      m.files[0].sha256 = bad;
      auto r = validate_pack_manifest(m, channel);
      ASSERT_FALSE(r.ok()) << bad;
      EXPECT_NE(r.error().find(channel.name), std::string::npos);
      EXPECT_NE(r.error().find("mods/sims3/a"), std::string::npos);
    }
  }
}

// The core's data folder and each game's hold the user's saves, worlds and settings: no
// channel installs into one or manages one, in any spelling Windows takes for the name.
TEST(PackLinksTest, NoChannelReachesIntoTheUsersData) {
  struct Case {
    std::vector<std::string> paths, roots;
    std::string error;  // empty: accepted
  };
  // The names are matched without regard to case, as the whole first component: "Data-Core/x" is
  // refused, while "data-sims4x/a" and "mods/data-sims4/a" pass. Short names are matched by shape.
  // "DA3F1C~5" is two letters of the name, four hexadecimal digits and a number; "DA3F1G~5" passes
  // because G is no such digit, and "DATA-S~X" because no number follows the tilde.
  const std::vector<Case> cases = {
      {{"data-sims4/saves/slot.save"}, {}, "lists an unsafe path: data-sims4/saves/slot.save"},
      {{"data-core/worlds/w.db"}, {}, "lists an unsafe path: data-core/worlds/w.db"},
      {{"Data-Core/x"}, {}, "lists an unsafe path: Data-Core/x"},
      {{"data/config.json"}, {}, "lists an unsafe path: data/config.json"},
      {{"DATA-MINECRAFT"}, {}, "lists an unsafe path: DATA-MINECRAFT"},
      {{"a.txt"}, {"data-sims4/"}, "manages an unsafe root: data-sims4/"},
      {{"a.txt"}, {"data-core/"}, "manages an unsafe root: data-core/"},
      {{"a.txt"}, {"DATA-SIMS3/saves/"}, "manages an unsafe root: DATA-SIMS3/saves/"},
      {{"a.txt"}, {"data-terraria"}, "manages an unsafe root: data-terraria"},
      {{"a.txt"}, {"data-bg3/a.json"}, "manages an unsafe root: data-bg3/a.json"},
      {{"a.txt"}, {"mods/", "Data/"}, "manages an unsafe root: Data/"},
      {{"a.txt"}, {"data-dontstarve/"}, "manages an unsafe root: data-dontstarve/"},
      // The spellings that Windows folds onto the name are unsafe already.
      {{"data-sims4./x"}, {}, "lists an unsafe path: data-sims4./x"},
      {{"a.txt"}, {"data-core /"}, "manages an unsafe root: data-core /"},
      // The short names that Windows may give the folders open them as well.
      {{"DATA-S~1/saves/slot.save"}, {}, "lists an unsafe path: DATA-S~1/saves/slot.save"},
      {{"a.txt"}, {"data-c~12/"}, "manages an unsafe root: data-c~12/"},
      {{"a.txt"}, {"DA3F1C~5/"}, "manages an unsafe root: DA3F1C~5/"},
      {{"DATA~1/config.json"}, {}, "lists an unsafe path: DATA~1/config.json"},
      // A root above the folders could only be the resource folder itself.
      {{"a.txt"}, {"/"}, "manages an unsafe root: /"},
      {{"a.txt"}, {"./"}, "manages an unsafe root: ./"},
      // Names that only begin like them, and folders of that name further down.
      {{"data-sims4x/a", "mods/data-sims4/a", "data-core.txt", "datax/a", "public-sims4/data/a",
        "DATA-X~1/a", "DATA-S~X/a", "mods/DATA-S~1/a", "DA3F1G~5/a"},
       {"data-sims4x/", "mods/data-sims4/", "data-core.txt", "data-sims/", "content/data/"},
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error);
    auto r =
        validate_pack_manifest(manifest(std::nullopt, c.paths, c.roots), SyncChannel::content());
    // The accepting case puts all its paths and roots into one manifest, so a wrong refusal of one
    // of them fails it, and the printed error names which.
    if (c.error.empty())
      EXPECT_TRUE(r.ok()) << r.error();
    else
      EXPECT_EQ(r.error(), "content manifest " + c.error);
  }
  // A pack's roots keep it out already.
  EXPECT_EQ(validate_pack_manifest(manifest("sims4", {"data-sims4/saves/slot.save"}), pack("sims4"))
                .error(),
            "pack sims4 lists a file outside its roots: data-sims4/saves/slot.save");
}

// Two paths that Windows stores as one file: the manifest is refused as a whole, naming the
// first pair in manifest order.
TEST(PackLinksTest, FilesThatAreOneFileOnWindowsRefuseTheManifest) {
  struct Case {
    std::vector<std::string> paths;
    std::string first, second;
  };
  // U+00E9 against e followed by U+0301.
  const std::string nfc = "mods/sims3/\xC3\xA9.txt", nfd = "mods/sims3/e\xCC\x81.txt";
  // Pairs need not be neighbours: an unrelated file stands between the two in the first case. An
  // exact repeat counts as a pair as well. The last case holds two pairs, entries 1 and 3 and
  // entries 2 and 4, and the one that starts earlier is reported. There the folder's case differs
  // too, so the whole path is compared and not just the file name.
  const std::vector<Case> cases = {
      {{"mods/sims3/Case.txt", "mods/sims3/b", "mods/sims3/case.txt"},
       "mods/sims3/Case.txt",
       "mods/sims3/case.txt"},
      {{nfc, nfd}, nfc, nfd},
      {{"mods/sims3/a", "mods/sims3/a"}, "mods/sims3/a", "mods/sims3/a"},
      {{"mods/sims3/A/x", "mods/sims3/b", "mods/sims3/a/X", "mods/sims3/B"},
       "mods/sims3/A/x",
       "mods/sims3/a/X"},
  };
  for (const Case& c : cases) {
    // Both channels apply the rule to the same lists; only the start of the message differs.
    EXPECT_EQ(
        validate_pack_manifest(manifest(std::nullopt, c.paths), SyncChannel::content()).error(),
        "content manifest lists " + c.first + " and " + c.second +
            ", which are one file on Windows");
    EXPECT_EQ(
        validate_pack_manifest(manifest("sims3", c.paths), pack("sims3")).error(),
        "pack sims3 lists " + c.first + " and " + c.second + ", which are one file on Windows");
  }
  // Files apart in any letter but case stay apart; a path's own case is free.
  EXPECT_TRUE(
      validate_pack_manifest(manifest(std::nullopt, {"mods/sims3/Case.txt", "mods/sims3/Cases.txt",
                                                     "mods/sims3/A/b", "mods/sims3/a/c"}),
                             SyncChannel::content())
          .ok());
}

// The checks that a path is safe come first, so a name Windows folds onto another is told as
// unsafe, not as a twin.
TEST(PackLinksTest, AFoldedNameIsToldAsUnsafeBeforeItsTwin) {
  EXPECT_EQ(validate_pack_manifest(manifest(std::nullopt, {"content/name", "content/name."}),
                                   SyncChannel::content())
                .error(),
            "content manifest lists an unsafe path: content/name.");
  // A trailing space is handled like the trailing dot above, and the message keeps the space at
  // its end.
  EXPECT_EQ(validate_pack_manifest(manifest(std::nullopt, {"content/name", "content/name "}),
                                   SyncChannel::content())
                .error(),
            "content manifest lists an unsafe path: content/name ");
}

TEST(PackLinksTest, ControlCharactersAreRefusedAndShownEscaped) {
  const SyncChannel content = SyncChannel::content();
  struct Case {
    std::optional<std::string> game;
    std::vector<std::string> paths, roots;
    SyncChannel channel;
    std::string error;
  };
  // Strings holding a zero byte are built with an explicit length, since a plain literal would end
  // at that byte: "mods/sims3/" is 11 characters, and the zero byte and the x make 13. In messages
  // such a name is quoted and escaped in the JSON manner, while ordinary names elsewhere in these
  // tests appear bare.
  const std::vector<Case> cases = {
      {std::nullopt,
       {std::string("\0x", 2)},
       {},
       content,
       "content manifest lists an unsafe path: \"\\u0000x\""},
      {std::nullopt, {"a\x7f"}, {}, content, "content manifest lists an unsafe path: \"a\\u007f\""},
      {std::nullopt,
       {"a"},
       {"mods/\n/"},
       content,
       "content manifest manages an unsafe root: \"mods/\\n/\""},
      {"sims3",
       {std::string("mods/sims3/\0x", 13)},
       {},
       pack("sims3"),
       "pack sims3 lists a file outside its roots: \"mods/sims3/\\u0000x\""},
      {"sims3",
       {},
       {"mods/sims3/\x01/"},
       pack("sims3"),
       "pack sims3 manages a root outside its own: \"mods/sims3/\\u0001/\""},
  };
  for (const auto& c : cases) {
    auto r = validate_pack_manifest(manifest(c.game, c.paths, c.roots), c.channel);
    ASSERT_FALSE(r.ok()) << c.error;
    EXPECT_EQ(r.error(), c.error);
  }
}

TEST(PackLinksTest, TheContentChannelRefusesAManifestThatNamesAGame) {
  // A pack's genuine signed manifest served as the content's.
  for (std::string game : {"sims3", "sims4", "minecraft", ""}) {
    // The path is one the content channel accepts, so the game field alone causes the refusal. An
    // empty game still counts as naming one, because it differs from nullopt.
    auto r = validate_pack_manifest(manifest(game, {"mods/sims3/a.dll"}), SyncChannel::content());
    ASSERT_FALSE(r.ok()) << game;
    EXPECT_EQ(r.error(), "content manifest is not a manifest of this channel (it names the game " +
                             game + ")");
  }
}

TEST(PackLinksTest, KnownPacksAndPrefixes) {
  // This has to stop the test on failure, because the lines below index both entries. They also
  // fix the order, sims3 before sims4.
  ASSERT_EQ(known_packs().size(), 2u);
  EXPECT_EQ(known_packs()[0].game, "sims3");
  EXPECT_EQ(known_packs()[0].roots,
            (std::vector<std::string_view>{"ubo-server-sims3.exe", "ubo-sims3-bridge.exe",
                                           "public-sims3/", "mods/sims3/"}));
  EXPECT_EQ(known_packs()[1].game, "sims4");
  EXPECT_EQ(known_packs()[1].roots, (std::vector<std::string_view>{
                                        "ubo-server-sims4.exe", "public-sims4/", "mods/sims4/"}));
  EXPECT_EQ(pack_log_prefix(pack("sims4")), "[pack sims4]");
  EXPECT_EQ(pack_log_prefix(SyncChannel::content()), "[content]");
}

// The names are judged with the manifest, so a refused one costs no request for a blob and
// leaves the resource folder and the staging as they were.
class ManifestNamesFetchTest : public testing::ChannelTest {};

TEST_F(ManifestNamesFetchTest, ARefusedManifestAsksForNoBlob) {
  struct Case {
    std::vector<std::string> paths;
    std::string error;
  };
  const std::vector<Case> cases = {
      {{"mods/sims3/Case.txt", "mods/sims3/case.txt"},
       "lists mods/sims3/Case.txt and mods/sims3/case.txt, which are one file on Windows"},
      {{"mods/sims3/a.txt", "mods/sims3/a.txt"},
       "lists mods/sims3/a.txt and mods/sims3/a.txt, which are one file on Windows"},
      {{"mods/sims3/ok.txt", "mods/sims3/NUL.txt"}, "mods/sims3/NUL.txt"},
  };
  // The pack's link is checked against the local server's own base, which makes it valid and lets
  // the pack be fetched from there. Both channels then run the same cases.
  for (const SyncChannel& channel : {SyncChannel::content(), SyncChannel::pack([&] {
                                       return *validate_pack_link("sims3",
                                                                  server_.url("/packs/sims3/"), "",
                                                                  server_.url("/packs/"));
                                     }())}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(channel.name + " " + c.error);
      // With no arguments this is the fixture's manifest(), not the helper further up, which needs
      // a game and paths.
      auto m = manifest();
      if (channel.is_pack()) m.game = "sims3";
      // Every entry gets its own content, even where the path repeats, so the refusal rests on the
      // names and not on equal bytes.
      for (std::size_t i = 0; i < c.paths.size(); ++i)
        add_file(m, c.paths[i], "content " + std::to_string(i));
      const std::string prefix = channel.is_pack() ? "/packs/sims3/" : "/content/";
      publish(m, prefix);
      // The server keeps its request list across cases, so the count before this one marks where
      // its own requests begin.
      const auto before = server_.requests().size();
      auto checked = check_channel(res_, channel, seams_c_);
      ASSERT_FALSE(checked.ok());
      EXPECT_NE(checked.error().find(c.error), std::string::npos) << checked.error();
      std::atomic<bool> cancel{false};
      // Staging judges the manifest again for itself, and must end in the same error as the check.
      // cancel stays false, so cancellation cannot be the cause.
      auto staged = stage_channel(sink(), res_, channel, cancel, seams_c_);
      ASSERT_FALSE(staged.ok());
      EXPECT_EQ(staged.error(), checked.error());
      std::vector<std::string> asked;
      for (std::size_t i = before; i < server_.requests().size(); ++i)
        asked.push_back(server_.requests()[i].target.substr(prefix.size()));
      // The signature's name also begins with "manifest.json", so this prefix admits both expected
      // requests and fails on a blob.
      for (const std::string& target : asked)
        EXPECT_TRUE(target.starts_with("manifest.json")) << target;
      EXPECT_EQ(asked.size(), 4u);  // the manifest and its signature, for each step
      EXPECT_TRUE(std::filesystem::is_empty(res_));
      EXPECT_TRUE(events_.empty());
    }
  }
}

}  // namespace
}  // namespace ubo::updates
