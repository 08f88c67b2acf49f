#include "updates/pack_links.h"

#include <gtest/gtest.h>

#include "support/http_server.h"
#include "updates/built_in.h"
#include "updates/content_manifest.h"

namespace ubo::updates {
namespace {

const std::string digest(64, 'c');

TEST(PackLinksTest, PathsThatStayInside) {
  const std::vector<std::pair<std::string, bool>> cases = {
      {"mods/sims3/a.dll", true},
      {"./a", true},
      {"a/./b", true},
      {"a..b/c", true},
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
  };
  for (const auto& [path, safe] : cases) EXPECT_EQ(is_safe_manifest_path(path), safe) << path;
  // A control character anywhere: "resources/\0x" is "resources/" to the system.
  for (std::string bad :
       {std::string("\0x", 2), std::string("mods/sims3/\0", 12), std::string("a\x01b"),
        std::string("a\tb"), std::string("a\nb"), std::string("a\x1f"), std::string("a\x7f")})
    EXPECT_FALSE(is_safe_manifest_path(bad)) << ::testing::PrintToString(bad);
  EXPECT_TRUE(is_safe_manifest_path("mods/\xc3\xa9\xe4\xb8\xad/a b~"));
}

TEST(PackLinksTest, RootsCoverPaths) {
  struct Case {
    std::string root, path;
    bool covered;
  };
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
  const std::vector<std::string> managed = {"mods/sims3/", "mods/sims3/x/", "mods/"};
  const std::vector<std::string_view> roots = {"ubo-server-sims3.exe", "mods/sims3/"};
  EXPECT_EQ(first_root_outside(managed, roots), "mods/");
  EXPECT_EQ(first_root_outside(std::span(managed).first(2), roots), std::nullopt);
  EXPECT_EQ(first_root_outside(managed, {}), "mods/sims3/");
}

TEST(PackLinksTest, LinksAreCheckedWithoutARequest) {
  testing::TestHttpServer server;  // what a link pointing elsewhere would reach
  const std::string base = "https://updates.example/packs/";
  struct Case {
    std::string game, link_base, query, error;
  };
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
    auto link = validate_pack_link(c.game, c.link_base, c.query, base);
    if (c.error.empty()) {
      ASSERT_TRUE(link.ok()) << link.error();
      EXPECT_EQ(*link, (PackLink{c.game, c.link_base, c.query}));
    } else {
      ASSERT_FALSE(link.ok()) << c.game << " " << c.link_base;
      EXPECT_EQ(link.error(), c.error);
    }
  }
  EXPECT_TRUE(server.requests().empty());
  // The program's own packs base is that of its update host.
  EXPECT_EQ(packs_base(), "https://" + std::string(update_host()) + "/packs/");
  EXPECT_TRUE(validate_pack_link("sims4", packs_base() + "sims4/", "").ok());
}

ContentManifest manifest(std::optional<std::string> game, std::vector<std::string> paths,
                         std::vector<std::string> roots = {}) {
  ContentManifest m;
  m.game = std::move(game);
  for (auto& p : paths) m.files.push_back(ManifestFile{std::move(p), digest, 1, std::nullopt});
  m.managed_roots = std::move(roots);
  return m;
}

SyncChannel pack(std::string game) {
  return SyncChannel::pack(PackLink{game, "https://h/packs/" + game + "/", ""});
}

TEST(PackLinksTest, PackManifestsStayInTheirRoots) {
  for (std::string ok : {"mods/sims3/a.dll", "MODS/SIMS3/A.DLL", "mods/sims3/./a.dll",
                         "ubo-server-sims3.exe", "public-sims3/index.html"})
    EXPECT_TRUE(validate_pack_manifest(manifest("sims3", {ok}), pack("sims3")).ok()) << ok;
  for (std::string bad :
       {"", "/mods/sims3/a", "mods/sims3//a", "mods/sims3/a/", "mods/sims3/../../a",
        "mods\\sims3\\a", "C:/mods/sims3/a", "public-sims3", "ubo-server-sims3.exe/x"}) {
    auto r = validate_pack_manifest(manifest("sims3", {bad}), pack("sims3"));
    ASSERT_FALSE(r.ok()) << bad;
    EXPECT_EQ(r.error(), "pack sims3 lists a file outside its roots: " + bad);
  }
  EXPECT_EQ(
      validate_pack_manifest(manifest("sims4", {"ubo-sims3-bridge.exe"}), pack("sims4")).error(),
      "pack sims4 lists a file outside its roots: ubo-sims3-bridge.exe");
  EXPECT_EQ(validate_pack_manifest(manifest(std::nullopt, {}), pack("sims3")).error(),
            "pack manifest is for None, not sims3");
  EXPECT_EQ(validate_pack_manifest(manifest("sims4", {}), pack("sims3")).error(),
            "pack manifest is for Some(\"sims4\"), not sims3");
  EXPECT_TRUE(validate_pack_manifest(manifest("sims3", {}, {"mods/sims3/", "mods/sims3/sub/"}),
                                     pack("sims3"))
                  .ok());
  for (std::string bad : {"mods/", "mods/sims3/../../"}) {
    EXPECT_EQ(
        validate_pack_manifest(manifest("sims3", {}, {"mods/sims3/", bad}), pack("sims3")).error(),
        "pack sims3 manages a root outside its own: " + bad);
  }
}

TEST(PackLinksTest, EveryChannelRefusesUnsafePathsRootsAndDigests) {
  const SyncChannel content = SyncChannel::content();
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
  for (std::string bad : {"/", "../", "C:/", "a//"}) {
    auto r = validate_pack_manifest(manifest(std::nullopt, {}, {bad}), content);
    ASSERT_FALSE(r.ok()) << bad;
    EXPECT_NE(r.error().find(bad), std::string::npos);
  }
  for (const SyncChannel& channel : {content, pack("sims3")}) {
    for (std::string bad : {std::string(64, 'A'), std::string(63, 'a'), std::string(65, 'a'),
                            std::string(60, 'a') + "/../", std::string(63, 'a') + "g"}) {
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

TEST(PackLinksTest, ControlCharactersAreRefusedAndShownEscaped) {
  const SyncChannel content = SyncChannel::content();
  struct Case {
    std::optional<std::string> game;
    std::vector<std::string> paths, roots;
    SyncChannel channel;
    std::string error;
  };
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
    auto r = validate_pack_manifest(manifest(game, {"mods/sims3/a.dll"}), SyncChannel::content());
    ASSERT_FALSE(r.ok()) << game;
    EXPECT_EQ(r.error(), "content manifest is not a manifest of this channel (it names the game " +
                             game + ")");
  }
}

TEST(PackLinksTest, KnownPacksAndPrefixes) {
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

}  // namespace
}  // namespace ubo::updates
