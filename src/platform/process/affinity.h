// The processors on which threads may run. On Linux the set belongs to each thread: a new
// thread (and a new process) starts with the set of the thread that made it, and a process's
// set is changed by changing every one of its threads.
#pragma once

#include <vector>

#include "base/result.h"

namespace ubo::platform {

// Processor numbers in ascending order, each once.
using CpuSet = std::vector<int>;

// The set of the calling thread.
Result<CpuSet> this_thread_affinity();

// How many processors the calling thread may run on: the size of its set, which is what a
// pool of workers made from it can use (under `taskset -c 6,7`, two). The machine's count when
// the set cannot be read; at least 1.
unsigned usable_processors();

// Sets the set of the calling thread.
Status set_this_thread_affinity(const CpuSet& cpus);

// The set of one thread (a thread id; a process id names its first thread).
Result<CpuSet> thread_affinity_for_testing(int tid);

// Sets `cpus` on every thread of the process, as one change for the whole process: another
// process that is running is stopped (SIGSTOP, until all its threads have stopped, at most
// 1 s) and continued after, so that no thread is being made meanwhile; the entries of
// /proc/PID/task are taken again until a pass finds no thread that was not set yet. Fails with the
// system's text at the first thread that refuses (a thread that has ended meanwhile is passed
// over); the caller must own the process (an unreaped child of its own), so that the pid cannot
// name another process by then.
Status set_process_affinity(int pid, const CpuSet& cpus);

}  // namespace ubo::platform
