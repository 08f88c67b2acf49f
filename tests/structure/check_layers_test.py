#!/usr/bin/env python3
"""The layer check run on small source trees of its own: each line below is put alone into
a file of a fresh tree, and the check must name it exactly when it breaks a rule, so that a
rule whose pattern matches nothing cannot pass unseen.

Usage: check_layers_test.py
"""
import importlib.util
import os
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
spec = importlib.util.spec_from_file_location("check_layers", os.path.join(HERE, "check_layers.py"))
check_layers = importlib.util.module_from_spec(spec)
spec.loader.exec_module(check_layers)


def faults_for(files):
    """The check's faults for a tree of {path below src: text}."""
    with tempfile.TemporaryDirectory() as src:
        for rel, text in files.items():
            path = os.path.join(src, rel)
            os.makedirs(os.path.dirname(path), exist_ok=True)
            with open(path, "w", encoding="utf-8") as f:
                f.write(text + "\n")
        return check_layers.faults_in(src)


# (file below src, its one line, whether the check names it)
CASES = [
    # File calls outside the file layer, in each form.
    ("stores/a.cpp", "  if (::unlink(path.c_str()) != 0) return errno;", True),
    ("stores/a.cpp", "  const int fd = ::open(path.c_str(), O_RDONLY);", True),
    ("stores/a.cpp", "  while (const dirent* e = ::readdir(d)) {", True),
    ("stores/a.cpp", "  if (fsync(fd) != 0) return errno;", True),
    ("stores/a.cpp", "  DIR* d = opendir(path.c_str());", True),
    ("stores/a.cpp", "  if (std::rename(from.c_str(), to.c_str()) != 0) return errno;", True),
    ("games/a.cpp", "#include <sys/stat.h>", True),
    ("games/a.cpp", "#include <fcntl.h>", True),
    ("games/a.cpp", "#  include <unistd.h>", True),
    ("games/a.cpp", "#include <dirent.h>", True),
    ("games/a.cpp", "#include <sys/file.h>", True),
    # The launcher log and the zip module are in base, yet outside the file layer.
    ("base/log.cpp", "  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND);", True),
    ("base/zip.cpp", "  if (state_->fd >= 0) ::close(state_->fd);", True),
    # Members and the file layer's own functions are no system calls.
    ("stores/a.cpp", "  if (auto st = Codec<E>::read(src, element); !st) return st;", False),
    ("stores/a.cpp", "  static void write(Writer& w, const std::string& v) { w.string(v); }", False),
    ("stores/a.cpp", "  auto n = file.read(buffer, sizeof buffer);", False),
    ("stores/a.cpp", "  auto n = file->read(buffer, sizeof buffer);", False),
    ("stores/a.cpp", "  if (auto error = base::remove_entry(path)) return error;", False),
    ("stores/a.cpp", "  auto facts = base::entry_facts(path, base::Follow::links);", False),
    ("stores/a.cpp", "  // ::unlink would follow nothing either", False),
    ("stores/a.cpp", "#include <sys/random.h>", False),
    # The file layer and the platform layer make the calls.
    ("base/fs_linux.cpp", "  return ::unlink(path.c_str()) == 0 ? FileError() : last_error();", False),
    ("base/fs_linux.cpp", "#include <dirent.h>", False),
    ("base/fs.h", "#include <sys/stat.h>", False),
    ("base/file_tree.cpp", "  if (::fstat(in.native(), &opened) != 0) return path_error(from, errno);", False),
    ("platform/system/folder_lock_linux.cpp", "  base::File fd(::open(file.c_str(), O_RDWR));", False),
    # The rules that were there before.
    ("base/a.cpp", '#include "stores/app_data.h"', True),
    ("stores/a.cpp", "  if (::kill(pid, SIGTERM) != 0) return errno;", True),
]


class LayerCheck(unittest.TestCase):
    def test_each_line_is_named_exactly_when_it_breaks_a_rule(self):
        for rel, line, named in CASES:
            with self.subTest(file=rel, line=line):
                faults = faults_for({rel: line})
                self.assertEqual(len(faults), 1 if named else 0, faults)
                if named:
                    self.assertTrue(faults[0].startswith(rel + ":1: "), faults)


if __name__ == "__main__":
    sys.exit(0 if unittest.main(exit=False).result.wasSuccessful() else 1)
