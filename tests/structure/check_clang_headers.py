#!/usr/bin/env python3
"""Compiles every header of the source tree with clang, in one translation unit, and names
each error: the sanitizer and fuzzing builds may use clang as well as the default compiler,
and a header that only one compiler reads would shut the other out.

Usage: check_clang_headers.py SRC_DIR
Exits 77 (skipped) when clang++ is not installed.
"""
import os
import shutil
import subprocess
import sys
import tempfile


def main(src):
    clang = shutil.which("clang++")
    if not clang:
        print("clang++ is not installed; nothing to check")
        return 77
    headers = []
    for root, _, files in os.walk(src):
        for name in files:
            if name.endswith(".h"):
                headers.append(os.path.relpath(os.path.join(root, name), src))
    headers.sort()
    with tempfile.TemporaryDirectory() as tmp:
        unit = os.path.join(tmp, "every_header.cpp")
        with open(unit, "w", encoding="utf-8") as f:
            for h in headers:
                f.write(f'#include "{h}"\n')
        result = subprocess.run(
            [clang, "-std=c++20", "-fsyntax-only", "-I", src, unit],
            stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    errors = [line for line in result.stdout.splitlines() if " error: " in line]
    for line in errors:
        print(line)
    if result.returncode != 0 and not errors:
        print(result.stdout)
    return 1 if result.returncode != 0 else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1]))
