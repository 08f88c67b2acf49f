/*
 * Finds a game's row in game_table; the pointer stays valid throughout the run.
 */
#include "manifest/games.h"

namespace ubo::manifest {

const GameRow* find_game(std::string_view id) {
  for (const GameRow& row : game_table)
    if (row.id == id) return &row;
  return nullptr;
}

}  // namespace ubo::manifest
