#!/usr/bin/env python3
"""Checks the rules of the source tree and names every line that breaks one:

- a library includes headers of its own and of the libraries below it, never of one above
  (the order is the one at the top of src/CMakeLists.txt);
- only src/platform makes system calls for processes, sockets, the environment, signals and
  threads;
- only src/platform and the system's own files of src/base (NAME_linux.cpp) make system calls
  for files and the other calls of base (random bytes, shared libraries, fork hooks, the
  thread's locale) or include the system's file headers; the rest of base includes no system
  header at all, so that another system adds its own NAME_<system>.cpp files and changes
  nothing else;
- only src/base and src/platform use std::filesystem for more than its paths: the features
  reach files through base/fs.h;
- the data areas take the application's small context (platform/framework/app_context.h),
  never the whole application object (platform/framework/app.h), but for the files listed.

Usage: check_layers.py SRC_DIR
"""
import os
import re
import sys

import source_checks

# From the bottom; a folder of src/ is one library.
ORDER = ["base", "platform", "manifest", "services", "updates", "stores", "creative",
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

# The other system calls that base makes in its own files of the system.
BASE_CALL = re.compile(
    r"(^|[^A-Za-z0-9_>.:])(::)?(getrandom|getentropy|syncfs|pthread_atfork|dlopen|dlsym|dlclose|"
    r"dlerror|strerror_r|newlocale|duplocale|uselocale|freelocale)\s*\(")
# The system's headers, which the portable files of base include none of.
SYSTEM_HEADER = re.compile(r"\s*#\s*include\s*<(unistd\.h|fcntl\.h|dirent\.h|pthread\.h|dlfcn\.h|"
                           r"sys/[^>]+)>")

# std::filesystem beyond its paths, under its own name or an alias of it; `path` and its members
# (path::preferred_separator) are no operation.
FS_ALIAS = re.compile(r"\bnamespace\s+(\w+)\s*=\s*(::)?std::filesystem\s*;")
FS_USING = re.compile(r"\busing\s+(namespace\s+(::)?std::filesystem\b|(::)?std::filesystem::(?!path\b)\w+)")


INCLUDE = re.compile(r'\s*#\s*include\s+"([^/"]+)/')

# The data areas run on the application's context, so that a test or another port calls them
# without the desktop framework.
CONTEXT_AREAS = {"stores", "games", "looks", "looks_base", "diagnostics", "creative", "updates"}
WHOLE_APP = re.compile(r'\s*#\s*include\s+"platform/framework/app\.h"')
# The files of those areas that need the whole application, and why.
WHOLE_APP_ALLOWED = {
    # The apply stops and starts the local services, which take the whole application.
    "updates/channel_steps.h",
}


# The files of base that make the system's calls, one per system that base is built for.
SYSTEM_FILES = ("_linux.cpp",)


def may_touch_files(rel):
    """Whether a source file (a path below src/, with "/") may make file calls itself."""
    return rel.startswith("platform/") or (rel.startswith("base/") and rel.endswith(SYSTEM_FILES))


def sources(src):
    """Every source file below src/ as (path, path below src with "/")."""
    for root, _, files in os.walk(src):
        for name in sorted(files):
            if name.endswith((".h", ".cpp")):
                path = os.path.join(root, name)
                yield path, os.path.relpath(path, src).replace(os.sep, "/")


def filesystem_operation(aliases):
    """The pattern of a std::filesystem name other than path, under any of the aliases."""
    names = "|".join(["(::)?std::filesystem"] + [re.escape(a) for a in sorted(aliases)])
    return re.compile(r"(^|[^A-Za-z0-9_:])(" + names + r")::(?!path\b)[A-Za-z_]\w*")


def faults_in(src):
    level = {name: i for i, name in enumerate(ORDER)}
    faults = []
    # An alias made in a header serves every file that includes it: they are gathered first.
    aliases = {"fs"}
    for path, _ in sources(src):
        with open(path, encoding="utf-8", errors="replace") as f:
            aliases.update(m.group(1) for m in FS_ALIAS.finditer(f.read()))
    fs_operation = filesystem_operation(aliases)
    for path, rel in sources(src):
        area = rel.split("/")[0]
        if area not in level:
            continue
        files_allowed = may_touch_files(rel)
        portable_base = area == "base" and not files_allowed
        filesystem_allowed = area in ("base", "platform")
        with open(path, encoding="utf-8", errors="replace") as f:
            for number, line in enumerate(f, 1):
                m = INCLUDE.match(line)
                if m and m.group(1) in level and level[m.group(1)] > level[area]:
                    faults.append(f"{rel}:{number}: {area} includes {m.group(1)}, which sits above it")
                if area in CONTEXT_AREAS and rel not in WHOLE_APP_ALLOWED and WHOLE_APP.match(line):
                    faults.append(f"{rel}:{number}: {area} includes the whole application; "
                                  "take platform/framework/app_context.h")
                if line.lstrip().startswith("//"):
                    continue
                if area != "platform" and SYSTEM_CALL.search(line):
                    faults.append(f"{rel}:{number}: a system call outside src/platform: {line.strip()}")
                if not filesystem_allowed and (fs_operation.search(line) or FS_USING.search(line)):
                    faults.append(f"{rel}:{number}: a std::filesystem operation outside base/fs.h: "
                                  f"{line.strip()}")
                if files_allowed or not (FILE_CALL.search(line) or BASE_CALL.search(line) or
                                         FILE_HEADER.match(line) or
                                         (portable_base and SYSTEM_HEADER.match(line))):
                    continue
                if portable_base:
                    faults.append(f"{rel}:{number}: a system call in a portable file of base (the "
                                  f"system's calls go to NAME_linux.cpp): {line.strip()}")
                else:
                    faults.append(f"{rel}:{number}: a file call outside the file layer: {line.strip()}")
    return faults


if __name__ == "__main__":
    sys.exit(source_checks.run(faults_in))
