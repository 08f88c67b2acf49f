#!/usr/bin/env python3
"""Checks three rules of the source tree and names every line that breaks one:

- a library includes headers of its own and of the libraries below it, never of one above
  (the order is the one at the top of src/CMakeLists.txt);
- only src/platform makes system calls for processes, sockets, the environment, signals and
  threads;
- only src/platform and the file layer (src/base/fs*, src/base/file_tree*) make system calls
  for files or include the system's file headers; everything else goes through base/fs.h;
- the data areas take the application's small context (platform/framework/app_context.h),
  never the whole application object (platform/framework/app.h), but for the files listed.

Usage: check_layers.py SRC_DIR
"""
import os
import re
import sys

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


def may_touch_files(rel):
    """Whether a source file (a path below src/, with "/") may make file calls itself."""
    return (rel.startswith("platform/") or rel.startswith("base/fs") or
            rel.startswith("base/file_tree"))


def faults_in(src):
    level = {name: i for i, name in enumerate(ORDER)}
    faults = []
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
                    if area in CONTEXT_AREAS and rel not in WHOLE_APP_ALLOWED and WHOLE_APP.match(line):
                        faults.append(f"{rel}:{number}: {area} includes the whole application; "
                                      "take platform/framework/app_context.h")
                    if line.lstrip().startswith("//"):
                        continue
                    if area != "platform" and SYSTEM_CALL.search(line):
                        faults.append(f"{rel}:{number}: a system call outside src/platform: {line.strip()}")
                    if files_allowed or not (FILE_CALL.search(line) or FILE_HEADER.match(line)):
                        continue
                    faults.append(f"{rel}:{number}: a file call outside the file layer: {line.strip()}")
    return faults


def main(src):
    faults = faults_in(src)
    for fault in faults:
        print(fault)
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1]))
