#include "manifest/games.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace ubo::manifest {
namespace {

// The names that the rows give to one kind of thing, each row's in order.
template <class Pick>
std::vector<std::string_view> names_of(Pick pick) {
  std::vector<std::string_view> names;
  for (const GameRow& row : game_table) pick(row, names);
  return names;
}

void expect_unique(const std::vector<std::string_view>& names, std::string_view what) {
  std::set<std::string_view> seen;
  for (std::string_view name : names) {
    EXPECT_FALSE(name.empty()) << what;
    EXPECT_TRUE(seen.insert(name).second) << what << " " << name << " stands in two rows";
  }
}

// The identifier names folders (a persona's skins, a backup's "games/<id>/") and is compared
// byte for byte.
TEST(GameTable, EachIdIsOnePlainNameFoundOnlyAsItStands) {
  const auto ids = names_of([](const GameRow& row, auto& out) { out.push_back(row.id); });
  expect_unique(ids, "id");
  for (const GameRow& row : game_table) {
    EXPECT_TRUE(std::all_of(row.id.begin(), row.id.end(), [](char c) {
      return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
    })) << row.id;
    EXPECT_EQ(find_game(row.id), &row) << row.id;
    for (const std::string& near :
         {std::string(), std::string(row.id) + " ", " " + std::string(row.id),
          std::string(row.id.substr(1)), std::string(row.id) + "x"})
      EXPECT_EQ(find_game(near), nullptr) << "'" << near << "'";
    std::string upper(row.id);
    upper[0] = static_cast<char>(upper[0] - 'a' + 'A');
    EXPECT_EQ(find_game(upper), nullptr) << upper;
  }
}

// Two games on one folder or executable would back up, serve, ship or start each other's.
TEST(GameTable, NoTwoGamesShareAFolderOrAnExecutable) {
  expect_unique(names_of([](const GameRow& row, auto& out) { out.push_back(row.data_folder); }),
                "data folder");
  expect_unique(names_of([](const GameRow& row, auto& out) {
                  out.push_back(row.server);
                  out.insert(out.end(), row.helpers.begin(), row.helpers.end());
                }),
                "executable");
  expect_unique(names_of([](const GameRow& row, auto& out) {
                  if (!row.public_folder.empty()) out.push_back(row.public_folder);
                }),
                "public folder");
  expect_unique(names_of([](const GameRow& row, auto& out) { out.push_back(row.shipped_mods); }),
                "shipped-mods folder");
}

// The check of shipped files passes over a game with a pack, as the pack brings them.
TEST(GameTable, APackHoldsItsGamesExecutablesAndShippedFolders) {
  for (const GameRow& row : game_table) {
    if (row.pack_roots.empty()) continue;
    std::vector<std::string> wanted{std::string(row.server) + ".exe",
                                    std::string(row.public_folder) + "/",
                                    "mods/" + std::string(row.shipped_mods) + "/"};
    for (std::string_view helper : row.helpers) wanted.push_back(std::string(helper) + ".exe");
    for (const std::string& part : wanted)
      EXPECT_NE(std::find(row.pack_roots.begin(), row.pack_roots.end(), part), row.pack_roots.end())
          << row.id << " " << part;
  }
}

TEST(GameTable, EachSkinSlotHasItsOwnEntriesWithinItsJoinPack) {
  std::set<std::pair<std::string_view, std::string_view>> slots;
  for (const GameSkinSlot& slot : game_skin_slots)
    EXPECT_TRUE(slots.insert({slot.game, slot.slot}).second) << slot.game << "/" << slot.slot;
  expect_unique(names_of([](const GameRow& row, auto& out) {
                  for (const SkinSlot& skin : row.skins) out.push_back(skin.look_entry);
                }),
                "look pack entry");
  for (const GameRow& row : game_table) {
    for (const SkinSlot& skin : row.skins) {
      // Without the appearance id every friend's look would land on one entry.
      EXPECT_NE(skin.join_entry.find("{id}"), std::string_view::npos) << skin.join_entry;
      // A join pack refuses a path outside its prefixes.
      EXPECT_TRUE(std::any_of(row.join_prefixes.begin(), row.join_prefixes.end(),
                              [&](std::string_view p) { return skin.join_entry.starts_with(p); }))
          << skin.join_entry;
    }
  }
}

}  // namespace
}  // namespace ubo::manifest
