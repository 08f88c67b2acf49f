#include "platform/process/child_events.h"

#include <utility>

namespace ubo::platform {

std::optional<ChildEvent> ChildEventStream::next() {
  std::unique_lock lock(mutex_);
  wake_.wait(lock, [&] { return !events_.empty() || closed_; });
  if (events_.empty()) return std::nullopt;
  ChildEvent event = std::move(events_.front());
  events_.pop_front();
  return event;
}

void ChildEventStream::push(ChildEvent event) {
  {
    std::lock_guard lock(mutex_);
    if (closed_) return;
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
}

}  // namespace ubo::platform
