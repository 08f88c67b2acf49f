// The events of a child process whose output the launcher reads: the pieces of its standard
// output and standard error as they arrive, error texts, and its termination, in one
// stream per child.
#pragma once

#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <string>

namespace ubo::platform {

struct ChildEvent {
  enum class Kind { stdout_data, stderr_data, error, terminated };
  Kind kind = Kind::stdout_data;
  std::string data;  // the output piece, or the error text
  // terminated: the exit code; none when the child was ended by a signal.
  std::optional<int> exit_code;
};

// The events of one child in the order they happened. The termination comes once the
// child has ended, even while something else keeps its pipes open; output read after it is
// still delivered, and the stream ends when both pipes are at their end and the child was
// reaped. Safe to use from any thread; one reader at a time.
class ChildEventStream {
 public:
  // Blocks until the next event; nullopt once the stream has ended.
  std::optional<ChildEvent> next();
  // The producer's side (and a test's). Events pushed after close() are dropped.
  void push(ChildEvent event);
  void close();

 private:
  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<ChildEvent> events_;
  bool closed_ = false;
};

}  // namespace ubo::platform
