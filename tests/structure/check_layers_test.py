#!/usr/bin/env python3
"""The layer check run on small source trees of its own: each line below is put alone into
a file of a fresh tree, and the check must name it exactly when it breaks a rule, so that a
rule whose pattern matches nothing cannot pass unseen.

Usage: check_layers_test.py
"""
import sys
import unittest

import source_checks

check_layers = source_checks.load("check_layers")


def faults_for(files):
    """The check's faults for a tree of {path below src: text}."""
    return source_checks.faults_for(check_layers, files)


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
    # The system's own files of base and the platform layer make the calls.
    ("base/fs_linux.cpp", "  return ::unlink(path.c_str()) == 0 ? FileError() : last_error();", False),
    ("base/fs_linux.cpp", "#include <dirent.h>", False),
    ("base/file_tree_linux.cpp", "  if (::fstat(in.native(), &opened) != 0) return errno;", False),
    ("base/ids_linux.cpp", "    const ssize_t got = getrandom(data + done, size - done, 0);", False),
    ("base/ids_linux.cpp", "#include <sys/random.h>", False),
    ("base/zip_linux.cpp", "  locale_t utf8 = ::newlocale(LC_CTYPE_MASK, \"C.UTF-8\", base);", False),
    ("platform/system/folder_lock_linux.cpp", "  base::File fd(::open(file.c_str(), O_RDWR));", False),
    # The portable files of base make none, of any kind, and include no system header.
    ("base/fs.h", "#include <sys/stat.h>", True),
    ("base/file_tree.cpp", "  if (::fstat(in.native(), &opened) != 0) return path_error(from, errno);", True),
    ("base/file_tree.cpp", "  if (::renameat2(AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), RENAME_EXCHANGE) == 0)", True),
    ("base/file_tree.cpp", "  if (!folder.is_open() || ::syncfs(folder.native()) != 0) return errno;", True),
    ("base/ids.cpp", "    const ssize_t got = getrandom(data + done, size - done, 0);", True),
    ("base/ids.cpp", "    (void)::pthread_atfork(nullptr, nullptr, [] { ++forks; });", True),
    ("base/ids.cpp", "#include <sys/random.h>", True),
    ("base/ids.cpp", "#include <pthread.h>", True),
    ("base/fs.cpp", "  void* handle = ::dlopen(name, RTLD_NOW | RTLD_LOCAL);", True),
    ("base/zip.cpp", "    locale_t base = ::duplocale(LC_GLOBAL_LOCALE);", True),
    ("base/zip.cpp", "    utf8_ = newlocale(LC_CTYPE_MASK, \"C.UTF-8\", base);", True),
    ("base/zip.cpp", "    if (locale != locale_t(0)) previous_ = ::uselocale(locale);", True),
    ("base/zip.cpp", "    if (utf8_ != locale_t(0)) ::freelocale(utf8_);", True),
    ("base/fs.cpp", "#include <cerrno>", False),
    ("base/file_tree.cpp", "  if (auto error = create_link(to, target)) return failed_at(to, error);", False),
    ("base/file_tree.cpp", "  if (auto error = folder->sync_file_system()) return system_text(error);", False),
    # Features reach files through base/fs.h: std::filesystem serves them for paths alone.
    ("stores/a.cpp", "  if (fs::exists(path)) return true;", True),
    ("stores/a.cpp", "  std::filesystem::remove(destination, ignored);", True),
    ("stores/a.cpp", "  fs::rename(partial, package, ec);", True),
    ("stores/a.cpp", "  for (const auto& e : std::filesystem::directory_iterator(dir)) {", True),
    ("stores/a.cpp", "  const auto size = ::std::filesystem::file_size(path, ec);", True),
    ("games/a.cpp", "  auto marker = fs::symlink_status(dir / name, ec);", True),
    ("games/a.cpp", "  if (status.type() == fs::file_type::directory) return EISDIR;", True),
    ("app/a.cpp", "  auto cwd = std::filesystem::current_path(ec);", True),
    ("updates/a.cpp", "  fs::permissions(target, fs::perms::owner_all, ec);", True),
    ("updates/a.cpp", "using namespace std::filesystem;", True),
    ("updates/a.cpp", "using std::filesystem::exists;", True),
    ("stores/a.cpp", "  const std::filesystem::path folder = dir / std::filesystem::path(name);", False),
    ("stores/a.cpp", "  if (s.find(fs::path::preferred_separator) != s.npos) return false;", False),
    ("stores/a.cpp", "namespace fs = std::filesystem;", False),
    ("stores/a.cpp", "using Folder = std::filesystem::path;", False),
    ("stores/a.cpp", "using std::filesystem::path;", False),
    ("stores/a.cpp", "  if (auto facts = base::entry_facts(p, base::Follow::links); facts) return;", False),
    ("stores/a.cpp", "  // fs::remove would not tell a folder apart", False),
    ("base/fs.cpp", "  fs::create_directories(folder, ec);", False),
    ("platform/framework/paths_linux.cpp", "  if (ec) return std::filesystem::current_path(ec);", False),
    # The rules that were there before.
    ("base/a.cpp", '#include "stores/app_data.h"', True),
    ("stores/a.cpp", "  if (::kill(pid, SIGTERM) != 0) return errno;", True),
]


class LayerCheck(unittest.TestCase):
    def test_an_alias_made_in_a_header_counts_in_every_file(self):
        faults = faults_for({"games/folder.h": "namespace gfs = std::filesystem;",
                             "games/a.cpp": "  if (gfs::is_directory(dir)) return true;",
                             "games/b.cpp": "  const gfs::path file = dir / name;"})
        self.assertEqual(len(faults), 1, faults)
        self.assertTrue(faults[0].startswith("games/a.cpp:1: "), faults)

    def test_each_line_is_named_exactly_when_it_breaks_a_rule(self):
        for rel, line, named in CASES:
            with self.subTest(file=rel, line=line):
                faults = faults_for({rel: line})
                self.assertEqual(len(faults), 1 if named else 0, faults)
                if named:
                    self.assertTrue(faults[0].startswith(rel + ":1: "), faults)


if __name__ == "__main__":
    sys.exit(0 if unittest.main(exit=False).result.wasSuccessful() else 1)
