/*
 * Passes one child's events from producer to reader through a queue under one mutex. add() appends
 * and wakes next(), which takes the front event and, when it is output, lowers output_bytes_ and
 * wakes a producer held on room_. close() ends both waits, yet next() hands out what is still
 * queued before it gives nullopt.
 */
#include "platform/process/child_events.h"

#include <utility>

namespace ubo::platform {

namespace {

bool is_output(const ChildEvent& event) {
  return event.kind == ChildEvent::Kind::stdout_data || event.kind == ChildEvent::Kind::stderr_data;
}

}  // namespace

std::optional<ChildEvent> ChildEventStream::next() {
  std::unique_lock lock(mutex_);
  wake_.wait(lock, [&] { return !events_.empty() || closed_; });
  if (events_.empty()) return std::nullopt;
  ChildEvent event = std::move(events_.front());
  events_.pop_front();
  if (is_output(event)) {
    output_bytes_ -= event.data.size();
    lock.unlock();
    room_.notify_all();
  }
  return event;
}

void ChildEventStream::push(ChildEvent event) { add(std::move(event), false); }

void ChildEventStream::push_output(ChildEvent event) { add(std::move(event), true); }

void ChildEventStream::add(ChildEvent event, bool wait_for_room) {
  {
    std::unique_lock lock(mutex_);
    if (wait_for_room) {
      producer_waiting_ = true;
      // The total is tested before this piece is counted, so it can pass the bound: at 1048576
      // bytes another piece still enters.
      room_.wait(lock, [&] { return closed_ || output_bytes_ <= max_waiting_output; });
      producer_waiting_ = false;
    }
    if (closed_) return;
    if (is_output(event)) output_bytes_ += event.data.size();
    events_.push_back(std::move(event));
  }
  wake_.notify_all();
}

void ChildEventStream::close() {
  {
    std::lock_guard lock(mutex_);
    closed_ = true;
  }
  wake_.notify_all();
  room_.notify_all();
}

ChildEventStream::Backlog ChildEventStream::backlog() {
  std::lock_guard lock(mutex_);
  return {output_bytes_, producer_waiting_, closed_};
}

}  // namespace ubo::platform
