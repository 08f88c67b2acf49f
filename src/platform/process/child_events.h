// The events of a child process whose output the launcher reads: the pieces of its standard
// output and standard error as they arrive, error texts, and its termination, in one
// stream per child.
#pragma once

#include <condition_variable>
#include <cstddef>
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
//
// Output read from the child's pipes waits here to be taken up to a bound: past
// max_waiting_output bytes the reader of the pipes waits, and a child that writes faster than
// its output is taken is held up in its writes, as by a full pipe.
class ChildEventStream {
 public:
  static constexpr std::size_t max_waiting_output = std::size_t{1} << 20;

  // Blocks until the next event; nullopt once the stream has ended.
  std::optional<ChildEvent> next();
  // The producer's side (and a test's). Events pushed after close() are dropped.
  void push(ChildEvent event);
  // The same for a piece of output read from a pipe: first waits while more than
  // max_waiting_output bytes of output wait to be taken, or until the stream is closed.
  void push_output(ChildEvent event);
  void close();

  // What waits now, as a test sees it.
  struct Backlog {
    std::size_t output_bytes = 0;
    bool producer_waiting = false;  // in push_output, for room
    bool closed = false;
  };
  Backlog backlog();

 private:
  void add(ChildEvent event, bool wait_for_room);

  std::mutex mutex_;
  std::condition_variable wake_, room_;
  std::deque<ChildEvent> events_;
  std::size_t output_bytes_ = 0;
  bool producer_waiting_ = false;
  bool closed_ = false;
};

}  // namespace ubo::platform
