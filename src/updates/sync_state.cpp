/*
 * Tracks running downloads through shared cancel flags and settles interrupted applies. A run
 * registers its flag under the state's lock, a cancel sets it, and the run's finish call removes
 * it again, comparing pointers so that a late finish leaves a successor's flag alone.
 * ApplyRecovery takes its settle function out under the lock and runs it unlocked, while other
 * callers wait until due_ falls.
 */
#include "updates/sync_state.h"

#include "platform/framework/app_context.h"

namespace ubo::updates {

Status begin_cancel_slot(CancelSlot& slot, const CancelFlag& flag, std::string_view busy) {
  std::lock_guard lock(slot.mutex);
  // A cancelled run may still be winding down here; its set flag does not block the next run.
  if (slot.cancel && !slot.cancel->load()) return Error{std::string(busy)};
  slot.cancel = flag;
  return {};
}

void finish_cancel_slot(CancelSlot& slot, const CancelFlag& flag) {
  std::lock_guard lock(slot.mutex);
  // If run A was cancelled and B has taken the slot, A's finish finds B's pointer and leaves it in
  // place.
  if (slot.cancel == flag) slot.cancel.reset();
}

void cancel_slot(CancelSlot& slot) {
  std::lock_guard lock(slot.mutex);
  if (slot.cancel) slot.cancel->store(true);
}

void cancel_content_sync(ContentSyncState& state) { cancel_slot(state); }

Status begin_content_sync(ContentSyncState& state, const CancelFlag& flag) {
  return begin_cancel_slot(state, flag, "content sync already in progress");
}

void finish_content_sync(ContentSyncState& state, const CancelFlag& flag) {
  finish_cancel_slot(state, flag);
}

Result<std::shared_ptr<PackSyncEntry>> register_pack_download(
    PackSyncState& state, std::string_view game, const std::shared_ptr<PackSyncEntry>& entry) {
  std::lock_guard lock(state.mutex);
  auto it = state.entries.find(std::string(game));
  std::shared_ptr<PackSyncEntry> replaced;
  if (it != state.entries.end()) {
    // The finished flag covers the moment when finish_pack_download has set it but not yet taken
    // the lock to erase the entry.
    if (!it->second->cancel.load() && !it->second->finished.load())
      return fail("{} pack download already in progress", game);
    // The old entry leaves the map but lives on through the returned pointer, so its finished flag
    // can still be watched. The result is null when the game had no entry.
    replaced = it->second;
    it->second = entry;
  } else {
    state.entries.emplace(std::string(game), entry);
  }
  return replaced;
}

void finish_pack_download(PackSyncState& state, std::string_view game,
                          const std::shared_ptr<PackSyncEntry>& entry) {
  // Set even when the map no longer holds this entry, since whoever got it as the replaced one can
  // still read it.
  entry->finished.store(true);
  std::lock_guard lock(state.mutex);
  auto it = state.entries.find(std::string(game));
  if (it != state.entries.end() && it->second == entry) state.entries.erase(it);
}

void cancel_pack_sync(PackSyncState& state, std::string_view game) {
  std::lock_guard lock(state.mutex);
  auto it = state.entries.find(std::string(game));
  if (it != state.entries.end()) it->second->cancel.store(true);
}

void ApplyRecovery::begin(std::function<void()> settle) {
  std::lock_guard lock(mutex_);
  if (settle_) {
    settle_ = [first = std::move(settle_), then = std::move(settle)] {
      first();
      then();
    };
  } else {
    settle_ = std::move(settle);
  }
  // From here until the settle ends due_ stays true, while settle_ is emptied at the start: due
  // with an empty settle_ means running.
  due_ = true;
}

bool ApplyRecovery::run_held(std::unique_lock<std::mutex>& lock) const {
  if (!settle_) return false;
  // Taking the function out under the lock is what makes it run once. The explicit null is needed
  // because a moved-from std::function has an unspecified state.
  const std::function<void()> settle = std::move(settle_);
  settle_ = nullptr;
  lock.unlock();
  // Ended also when the settle throws, so that no wait outlives it.
  struct Ends {
    const ApplyRecovery& recovery;
    ~Ends() {
      {
        // due_ changes under the mutex, so a waiter that has just tested it cannot miss the
        // notification.
        std::lock_guard lock(recovery.mutex_);
        recovery.due_ = false;
      }
      recovery.ended_.notify_all();
    }
  } ends{*this};
  settle();
  return true;
}

void ApplyRecovery::run() const {
  std::unique_lock lock(mutex_);
  (void)run_held(lock);
}

void ApplyRecovery::wait() const {
  std::unique_lock lock(mutex_);
  // When run_held gives true the lock is already released and the settle has ended; when false the
  // lock is still held for the wait below.
  if (!due_ || run_held(lock)) return;
  if (on_wait_) {
    lock.unlock();
    on_wait_();
    lock.lock();
  }
  // The settle may have ended while the hook ran unlocked; the predicate is tested before
  // sleeping, so that case returns at once.
  ended_.wait(lock, [this] { return !due_; });
}

void wait_for_apply_recovery(const platform::AppContext& app) {
  if (const auto* recovery = app.try_state<ApplyRecovery>()) recovery->wait();
}

}  // namespace ubo::updates
