#!/usr/bin/env python3
"""Compiles every source of the source tree with clang (syntax only), each with the flags the
build gives it in its compile_commands.json, and names each error: the sanitizer and fuzzing
builds may use clang as well as the default compiler, and a source that only one compiler
reads would shut the other out.

Usage: check_clang_sources.py SRC_DIR COMPILE_COMMANDS_JSON
Exits 77 (skipped) when clang++ is not installed.
"""
import concurrent.futures
import json
import os
import shlex
import shutil
import subprocess
import sys

# Wrappers a build may put before the compiler.
LAUNCHERS = {"ccache", "sccache", "distcc"}


def clang_command(clang, entry):
    """The entry's compile command with clang in place of its compiler, checking syntax only."""
    args = entry["arguments"] if "arguments" in entry else shlex.split(entry["command"])
    while args and os.path.basename(args[0]) in LAUNCHERS:
        args = args[1:]
    source = os.path.normpath(os.path.join(entry["directory"], entry["file"]))
    flags = []
    rest = iter(args[1:])
    for arg in rest:
        if arg == "-o":
            next(rest, None)
        elif arg == "-c" or arg.startswith("-o"):
            continue
        elif os.path.normpath(os.path.join(entry["directory"], arg)) == source:
            continue
        else:
            flags.append(arg)
    # Flags of the other compiler are not what this check is about.
    return [clang, *flags, "-Wno-unknown-warning-option", "-Qunused-arguments",
            "-fsyntax-only", source]


def check(clang, entry):
    result = subprocess.run(clang_command(clang, entry), cwd=entry["directory"],
                            stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    return result.returncode, result.stdout


def main(src, database):
    clang = shutil.which("clang++")
    if not clang:
        print("clang++ is not installed; nothing to check")
        return 77
    src = os.path.realpath(src)
    with open(database, encoding="utf-8") as f:
        entries = json.load(f)
    by_source = {}
    for entry in entries:
        path = os.path.realpath(os.path.join(entry["directory"], entry["file"]))
        by_source.setdefault(path, entry)
    sources = sorted(os.path.join(root, name) for root, _, files in os.walk(src)
                     for name in files if name.endswith(".cpp"))
    failed = 0
    for path in sources:
        if path not in by_source:
            print(f"{os.path.relpath(path, src)}: not in {database}; the build compiles it nowhere")
            failed += 1
    checked = [p for p in sources if p in by_source]
    with concurrent.futures.ThreadPoolExecutor(max_workers=len(os.sched_getaffinity(0)) or 2) as pool:
        results = pool.map(lambda p: check(clang, by_source[p]), checked)
        for path, (code, output) in zip(checked, results):
            if code == 0:
                continue
            failed += 1
            print(f"{os.path.relpath(path, src)} does not compile with clang:")
            errors = [line for line in output.splitlines() if " error: " in line]
            for line in errors or output.splitlines():
                print("  " + line)
    print(f"{len(checked)} sources checked with clang, {failed} failing")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1], sys.argv[2]))
