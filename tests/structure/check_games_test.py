#!/usr/bin/env python3
"""The games check run on small source trees of its own: each tree holds a table of two games
and one more file of one line, and the check must name that line exactly when it spells a
game's identifier, folder or executable name outside the places allowed, so that a rule whose
pattern matches nothing cannot pass unseen.

Usage: check_games_test.py
"""
import sys
import unittest

import source_checks

check_games = source_checks.load("check_games")

TABLE = """\
inline constexpr GameRow sims3{
    .id = "sims3",
    .data_folder = "data-sims3",
    .server = "ubo-server-sims3",
    .helpers = {"ubo-sims3-bridge"},
    .shipped_mods = "sims3",
};
inline constexpr GameRow dontstarve{
    .id = "dontstarve",
    .shipped_mods = "dst",
};"""


def faults_for(files):
    """The check's faults for a tree of {path below src: text}."""
    return source_checks.faults_for(check_games, files)


# (file below src, its one line, whether the check names it)
CASES = [
    # An identifier outside the table, its game's modules and the command rows.
    ("stores/a.cpp", '    {"sims3", "x"},', True),
    ("looks/a.cpp", '  if (game == "dontstarve") return {};', True),
    ("games/results.cpp", '      return "sims3";', True),
    ("games/sims3.cpp", '  log.write("dontstarve", message);', True),
    ("games/dst.cpp", '  log.write("sims3", message);', True),
    # Its game's own modules and the command rows may spell it.
    ("games/sims3.cpp", '  log.write("sims3", message);', False),
    ("games/sims3_launch.cpp", '  log.write("sims3", message);', False),
    ("games/sims_user_dirs.cpp", '  log.write("sims3", message);', False),
    ("games/dst.cpp", '  log.write("dontstarve", message);', False),
    ("commands/game_rows.cpp", '  table.task("x", [] { return run("sims3"); });', False),
    # The table itself.
    ("manifest/games.cpp", '  if (id == "sims3") return &game::sims3;', False),
    # A folder or executable name of a game, anywhere but the table.
    ("services/a.cpp", '    {"x", {"ubo-server-sims3", std::nullopt}},', True),
    ("services/a.cpp", '    {"x", {"y", "public-sims3", std::nullopt}},', True),
    ("services/a.cpp", '    {"x", {"y", std::nullopt, "data-sims3"}},', True),
    ("stores/a.h", '    {"x", "data-dontstarve"},', True),
    ("diagnostics/a.h", '    "ubo-sims3-bridge",', True),
    ("manifest/a.cpp", '  bins = {"sidecar/ubo-server-terraria"};', True),
    ("updates/a.cpp", '      {"x", {"public-sims3/"}},', True),
    ("updates/a.cpp", '      {"x", {"mods/sims3/"}},', True),
    ("looks/a.cpp", '  auto dir = resources / "mods/dst";', True),
    ("games/sims3.cpp", '  auto dir = resources / "data-sims3";', True),
    ("commands/a.cpp", '  start("ubo-server-sims3");', True),
    # A game module's own texts name its shipped folder.
    ("games/sims3.cpp", '  return fail("（resources/mods/sims3/）");', False),
    # Not a game's name: another folder, a word, a longer name, a comment, a character.
    ("stores/a.h", 'inline constexpr std::string_view core_data_dir = "data-core";', False),
    ("services/a.h", 'inline constexpr std::string_view prefix = "ubo-server";', False),
    ("desktop/a.h", 'inline constexpr std::string_view label = "sims3-typing";', False),
    ("looks/a.cpp", '  entries.push_back({"mods/UboDST/x", path});', False),
    ("looks/a.cpp", '#include "games/sims3.h"', False),
    ("looks/a.cpp", '  x = f("sims3 ");', False),
    ("looks/a.cpp", '  x = 1;  // the table of "sims3" and "data-sims3"', False),
    ("looks/a.cpp", '  /* "sims3" */ x = 1;', False),
    ("looks/a.cpp", "  char quote = '\"'; x = 1;", False),
    ("looks/a.cpp", "  n = 1'000; char c = 'x';", False),
    ("looks/a.cpp", '  x = "a\\"sims3\\"b";', False),
    # What follows a comment opener inside a literal, or an escaped quote, is still code.
    ("looks/a.cpp", '  url = "http://x"; game = "sims3";', True),
    ("looks/a.cpp", '  text = "say \\"hi\\""; game = "sims3";', True),
    ("looks/a.cpp", "  n = 1'000; game = \"sims3\";", True),
    ("looks/a.cpp", '  text = R"(a "quote")"; game = "sims3";', True),
]


class GamesCheck(unittest.TestCase):
    def test_each_line_is_named_exactly_when_it_breaks_the_rule(self):
        for rel, line, named in CASES:
            with self.subTest(file=rel, line=line):
                faults = faults_for({"manifest/games.h": TABLE, rel: line})
                self.assertEqual(len(faults), 1 if named else 0, faults)
                if named:
                    self.assertTrue(faults[0].startswith(rel + ":1: "), faults)

    def test_a_table_without_rows_is_a_fault(self):
        faults = faults_for({"manifest/games.h": "struct GameRow {};", "stores/a.cpp": ""})
        self.assertEqual(len(faults), 1, faults)
        self.assertTrue(faults[0].startswith("manifest/games.h: "), faults)


if __name__ == "__main__":
    sys.exit(0 if unittest.main(exit=False).result.wasSuccessful() else 1)
