#!/usr/bin/env python3
"""Checks three rules of the source tree and names every line that breaks one:

- a library includes headers of its own and of the libraries below it, never of one above
  (the order is the one at the top of src/CMakeLists.txt);
- only src/platform makes system calls for processes, sockets, the environment, signals and
  threads;
- only src/platform and the file layer (src/base/fs*, src/base/file_tree*) make system calls
  for files or include the system's file headers; everything else goes through base/fs.h.

Usage: check_layers.py SRC_DIR
"""
import os
import re
import sys

# From the bottom; a folder of src/ is one library.
ORDER = ["base", "platform", "manifest", "updates", "stores", "creative", "services",
         "looks_base", "games", "looks", "desktop", "diagnostics", "shell", "commands", "app"]

SYSTEM_CALL = re.compile(
    r"(::|std::)(socket|connect|poll|send|recv|getenv|setenv|sigwait|sigprocmask|"
    r"pthread_sigmask|pthread_create|_exit|getpid|fork|execv|execvp|execve|waitpid|kill|"
    r"pipe2?|dup2|prctl)\s*\(|(^|[^A-Za-z0-9_>.:])(pthread_create|pthread_setname_np|sigwait|"
    r"sigprocmask|getenv|fork|execvp?|waitpid)\s*\(")

# The system's calls for files. Called as ::name( every one of them; the names that are no
# ordinary words also bare. A member (x.read(), Codec<T>::write()) is none of these.
FILE_CALLS = ["open", "openat", "creat", "read", "write", "pread", "pwrite", "fsync",
              "fdatasync", "rename", "renameat", "renameat2", "unlink", "unlinkat", "stat",
              "lstat", "fstat", "fstatat", "fcntl", "flock", "close", "mkdir", "mkdirat", "rmdir",
              "opendir", "readdir", "closedir", "fdopendir", "rewinddir", "lseek", "ftruncate",
              "truncate", "symlink", "symlinkat", "link", "linkat", "readlink", "readlinkat",
              "chmod", "fchmod", "fchmodat", "chown", "fchown", "futimens", "utimensat", "access",
              "faccessat", "mkfifo", "dup", "dup3", "sync_file_range", "fopen"]
WORDS = {"open", "read", "write", "close", "rename", "link", "access", "truncate"}
FILE_CALL = re.compile(
    r"(^|[^A-Za-z0-9_>:])::(" + "|".join(FILE_CALLS) + r")\s*\(|"
    r"std::(rename|fopen|freopen|tmpfile)\s*\(|"
    r"(^|[^A-Za-z0-9_>.:])(" + "|".join(n for n in FILE_CALLS if n not in WORDS) + r")\s*\(")
FILE_HEADER = re.compile(r"\s*#\s*include\s*<(fcntl\.h|unistd\.h|sys/stat\.h|dirent\.h|sys/file\.h)>")

# Files that still make file calls of their own while their owners move them onto the file
# layer. Empty it as they go; a file on it that makes no such call any more is named too.
FILE_CALLS_PENDING = {
    "games/bg3.cpp",
    "games/deployed_mods.cpp",
    "games/dst.cpp",
    "games/shipped_mods.cpp",
    "games/sims3.cpp",
    "games/sims4.cpp",
    "games/sims_user_dirs.cpp",
    "games/stardew.cpp",
    "games/terraria.cpp",
    "looks/join_pack.cpp",
    "looks/pack_zip.cpp",
    "stores/backup.cpp",
}

INCLUDE = re.compile(r'\s*#\s*include\s+"([^/"]+)/')


def may_touch_files(rel):
    """Whether a source file (a path below src/, with "/") may make file calls itself."""
    return (rel.startswith("platform/") or rel.startswith("base/fs") or
            rel.startswith("base/file_tree"))


def faults_in(src, pending=frozenset(FILE_CALLS_PENDING)):
    level = {name: i for i, name in enumerate(ORDER)}
    faults = []
    calling = set()
    for root, _, files in os.walk(src):
        for name in sorted(files):
            if not name.endswith((".h", ".cpp")):
                continue
            path = os.path.join(root, name)
            rel = os.path.relpath(path, src).replace(os.sep, "/")
            area = rel.split("/")[0]
            if area not in level:
                continue
            files_allowed = may_touch_files(rel)
            with open(path, encoding="utf-8", errors="replace") as f:
                for number, line in enumerate(f, 1):
                    m = INCLUDE.match(line)
                    if m and m.group(1) in level and level[m.group(1)] > level[area]:
                        faults.append(f"{rel}:{number}: {area} includes {m.group(1)}, which sits above it")
                    if line.lstrip().startswith("//"):
                        continue
                    if area != "platform" and SYSTEM_CALL.search(line):
                        faults.append(f"{rel}:{number}: a system call outside src/platform: {line.strip()}")
                    if files_allowed or not (FILE_CALL.search(line) or FILE_HEADER.match(line)):
                        continue
                    if rel in pending:
                        calling.add(rel)
                        continue
                    faults.append(f"{rel}:{number}: a file call outside the file layer: {line.strip()}")
    for rel in sorted(pending - calling):
        if os.path.exists(os.path.join(src, rel)):
            faults.append(f"{rel}: makes no file call of its own any more; take it off FILE_CALLS_PENDING")
    return faults


def main(src):
    faults = faults_in(src)
    for fault in faults:
        print(fault)
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1]))
