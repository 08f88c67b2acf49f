// A stand-in for the game's executable, started by the launch tests through a link named
// TS3W.exe. What it does is chosen by UBO_SIMS3_STUB, which it inherits from the test:
//   "exit:N"      ends at once with exit code N;
//   "signal:N"    ends at once by signal N;
//   "threads:P"   starts a second thread, then creates the file P holding the ids of its two
//                 threads, "MAIN SECOND" (so the test knows both run, and which threads of
//                 the process are the game's own: a sanitized build has one more), and waits
//                 until it is killed.
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

std::atomic<pid_t> second_thread{0};

void* wait_forever(void*) {
  for (;;) ::pause();
  return nullptr;
}

void* second_thread_body(void*) {
  second_thread = ::gettid();
  return wait_forever(nullptr);
}

}  // namespace

int main() {
  const char* mode = std::getenv("UBO_SIMS3_STUB");
  const std::string m = mode ? mode : "";
  if (m.rfind("exit:", 0) == 0) return std::atoi(m.c_str() + 5);
  if (m.rfind("signal:", 0) == 0) {
    const int sig = std::atoi(m.c_str() + 7);
    ::signal(sig, SIG_DFL);
    ::raise(sig);
    return 100;
  }
  if (m.rfind("threads:", 0) == 0) {
    pthread_t second;
    if (::pthread_create(&second, nullptr, second_thread_body, nullptr) != 0) return 101;
    while (second_thread.load() == 0) ::sched_yield();
    const std::string ready = m.substr(8);
    const std::string temp = ready + ".part";
    std::FILE* f = std::fopen(temp.c_str(), "w");
    if (!f) return 102;
    std::fprintf(f, "%d %d\n", static_cast<int>(::gettid()),
                 static_cast<int>(second_thread.load()));
    if (std::fclose(f) != 0) return 102;
    // Renamed into place, so that the file appears whole once the thread runs.
    if (std::rename(temp.c_str(), ready.c_str()) != 0) return 103;
    wait_forever(nullptr);
  }
  return 104;
}
