#!/usr/bin/env python3
"""Checks that every C++ source of the tree is formatted by its .clang-format, and names each
file that is not with the first lines clang-format would change.

The tree is formatted by the clang-format of Debian 12 (version 14), which scripts/setup
installs; another major version formats some constructs differently, so it is refused
rather than trusted.

Usage: check_format.py ROOT
"""
import os
import re
import shutil
import subprocess
import sys

FOLDERS = ["src", "tests", "bench", "tools", "sidecar"]
VERSION = 14


def find_clang_format():
    for name in (f"clang-format-{VERSION}", "clang-format"):
        path = shutil.which(name)
        if not path:
            continue
        out = subprocess.run([path, "--version"], capture_output=True, text=True).stdout
        m = re.search(r"version (\d+)\.", out)
        if m and int(m.group(1)) == VERSION:
            return path
    return None


def sources(root):
    for folder in FOLDERS:
        for base, dirs, files in os.walk(os.path.join(root, folder)):
            dirs.sort()
            for name in sorted(files):
                if name.endswith((".h", ".cpp")):
                    yield os.path.join(base, name)


def main(root):
    tool = find_clang_format()
    if tool is None:
        print(f"clang-format {VERSION} is not installed (scripts/setup installs it)")
        return 1
    faults = 0
    files = list(sources(root))
    for start in range(0, len(files), 64):
        batch = files[start:start + 64]
        run = subprocess.run([tool, "--style=file", "--dry-run", "-Werror", *batch],
                             cwd=root, capture_output=True, text=True)
        if run.returncode == 0:
            continue
        seen = set()
        for line in run.stderr.splitlines():
            m = re.match(r"(.+?):(\d+):\d+: (?:error|warning): code should be clang-formatted", line)
            if m and m.group(1) not in seen:
                seen.add(m.group(1))
                print(f"{os.path.relpath(m.group(1), root)}:{m.group(2)}: not formatted "
                      f"(clang-format -i {os.path.relpath(m.group(1), root)})")
        faults += max(len(seen), 1)
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1]))
