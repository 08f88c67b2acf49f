#!/usr/bin/env python3
"""Checks that what the launcher keeps of each game stands in the table of games
(src/manifest/games.h) and names every line of code that spells it elsewhere:

- a game identifier (the `.id` of a row) as a whole string literal appears only in the table,
  in the command rows (src/commands) and in that game's own modules in src/games (those whose
  path below src/games begins with the identifier or with a module name of OWN_MODULES);
- a game's folder or executable name in a string literal ("data-<id>", "public-<id>",
  "ubo-server-<name>", "ubo-<id>-<name>", and outside src/games "mods/<id>" or
  "mods/<shipped-mods folder>") appears nowhere but in the table.

Comments are not read. The identifiers and shipped-mods folders are read off the table, so a
row added there is held to the rule at once.

Usage: check_games.py SRC_DIR
"""
import os
import re
import sys

import source_checks

TABLE = ("manifest/games.h", "manifest/games.cpp")

# The game modules in src/games whose names do not begin with their game's identifier.
OWN_MODULES = {"dontstarve": ["dst"], "sims3": ["sims_"], "sims4": ["sims_"]}

ID_FIELD = re.compile(r'\.id\s*=\s*"([^"\\]+)"')
SHIPPED_FIELD = re.compile(r'\.shipped_mods\s*=\s*"([^"\\]+)"')


def string_literals(text):
    """(line number, contents) of every string literal of C++ source text, comments skipped.
    A quote after a digit of a number is a digit separator, not a character literal."""
    out = []
    i, line, n = 0, 1, len(text)
    while i < n:
        c = text[i]
        if c == "\n":
            line += 1
            i += 1
        elif text.startswith("//", i):
            end = text.find("\n", i)
            i = n if end < 0 else end
        elif text.startswith("/*", i):
            end = text.find("*/", i + 2)
            end = n if end < 0 else end + 2
            line += text.count("\n", i, end)
            i = end
        elif c == "R" and text.startswith('"', i + 1) and (i == 0 or not is_word(text[i - 1])):
            open_end = text.find("(", i + 2)
            delimiter = text[i + 2:open_end]
            close = text.find(")" + delimiter + '"', open_end)
            close = n if close < 0 else close
            out.append((line, text[open_end + 1:close]))
            line += text.count("\n", i, close)
            i = close + len(delimiter) + 2
        elif c == '"' or (c == "'" and not in_number(text, i)):
            start, i = i + 1, i + 1
            while i < n and text[i] != c and text[i] != "\n":
                i += 2 if text[i] == "\\" else 1
            if c == '"':
                out.append((line, text[start:i]))
            i += 1
        else:
            i += 1
    return out


def is_word(c):
    return c.isalnum() or c == "_"


def in_number(text, i):
    """Whether the quote at i stands inside a number (1'000)."""
    j = i
    while j > 0 and (is_word(text[j - 1]) or text[j - 1] in ".'"):
        j -= 1
    return j < i and text[j].isdigit()


def table_names(src):
    with open(os.path.join(src, TABLE[0]), encoding="utf-8") as f:
        text = f.read()
    return ID_FIELD.findall(text), SHIPPED_FIELD.findall(text)


def own_games(rel, ids):
    """The games whose own module the file is: a file of src/games named after them."""
    if not rel.startswith("games/"):
        return set()
    name = rel[len("games/"):]
    return {game for game in ids
            if any(name.startswith(m) for m in [game] + OWN_MODULES.get(game, []))}


def faults_in(src):
    ids, shipped = table_names(src)
    if not ids:
        return [f"{TABLE[0]}: no game rows found (no `.id = \"...\"`)"]
    alternatives = "|".join(re.escape(g) for g in ids)
    folders = "|".join(re.escape(g) for g in sorted(set(ids) | set(shipped)))
    names = re.compile(rf"(?<![\w-])(data|public)-({alternatives})(?![\w])|"
                       rf"ubo-server-\w|ubo-({alternatives})-\w")
    shipped_folders = re.compile(rf"(?<![\w-])mods/({folders})(?![\w])")
    faults = []
    for root, _, files in os.walk(src):
        for name in sorted(files):
            if not name.endswith((".h", ".cpp")):
                continue
            path = os.path.join(root, name)
            rel = os.path.relpath(path, src).replace(os.sep, "/")
            if rel in TABLE:
                continue
            area = rel.split("/")[0]
            own = own_games(rel, ids)
            with open(path, encoding="utf-8", errors="replace") as f:
                text = f.read()
            for number, literal in string_literals(text):
                if literal in ids and area != "commands" and literal not in own:
                    faults.append(f'{rel}:{number}: the game id "{literal}" outside the table of '
                                  "games (manifest/games.h), the command rows and its own module")
                elif names.search(literal) or (area != "games" and shipped_folders.search(literal)):
                    faults.append(f'{rel}:{number}: a game\'s folder or executable name outside '
                                  f'the table of games (manifest/games.h): "{literal}"')
    return faults


if __name__ == "__main__":
    sys.exit(source_checks.run(faults_in))
