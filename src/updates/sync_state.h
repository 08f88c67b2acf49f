// Registered state of the updates: the application package download, the content sync, the
// per-game pack downloads and the settle of interrupted applies at start. A cancel command
// reaches a running download through a flag shared with it; each state's lock is held only to
// look up, store or remove a flag.
#pragma once

#include <atomic>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "base/result.h"

namespace ubo::platform {
class AppContext;
}

namespace ubo::updates {

using CancelFlag = std::shared_ptr<std::atomic<bool>>;

// A mutex around the optional shared cancel flag of the one download of its kind that runs.
struct CancelSlot {
  std::mutex mutex;
  CancelFlag cancel;
};

// The application package download's cancel flag while one runs.
struct UpdateDownload : CancelSlot {};

// The content download's cancel flag while one runs.
struct ContentSyncState : CancelSlot {};

// Puts a run's new flag into the slot: refused with `busy` while the slot holds a flag that
// is not set (a set flag, of a run still pausing, is replaced). finish_cancel_slot empties the
// slot only when it still holds this very flag; cancel_slot sets the flag it holds, if any.
Status begin_cancel_slot(CancelSlot& slot, const CancelFlag& flag, std::string_view busy);
void finish_cancel_slot(CancelSlot& slot, const CancelFlag& flag);
void cancel_slot(CancelSlot& slot);

// The flags of one pack download, shared between the state's map and that download.
struct PackSyncEntry {
  std::atomic<bool> cancel{false};
  std::atomic<bool> finished{false};
};

struct PackSyncState {
  std::mutex mutex;
  std::map<std::string, std::shared_ptr<PackSyncEntry>> entries;
};

// Sets the running content download's flag, if any; it stays in the slot until that run
// ends.
void cancel_content_sync(ContentSyncState& state);

// Puts a run's new flag into the slot: refused with "content sync already in progress" while
// the slot holds a flag that is not set. finish_content_sync empties the slot only when it
// still holds this very flag.
Status begin_content_sync(ContentSyncState& state, const CancelFlag& flag);
void finish_content_sync(ContentSyncState& state, const CancelFlag& flag);

// Stores `entry` for the game and gives the entry it replaced; refused with "{} pack download
// already in progress" while the game's entry is neither cancelled nor finished.
Result<std::shared_ptr<PackSyncEntry>> register_pack_download(
    PackSyncState& state, std::string_view game, const std::shared_ptr<PackSyncEntry>& entry);
// Sets the entry's finished flag, then removes the game's entry if it is this very one.
void finish_pack_download(PackSyncState& state, std::string_view game,
                          const std::shared_ptr<PackSyncEntry>& entry);
// Sets the cancel flag of the game's entry, if there is one; the entry stays.
void cancel_pack_sync(PackSyncState& state, std::string_view game);

// Registered at start when an apply that its process did not finish left a journal: the
// settle of every such journal, due from then until it has ended, whatever its outcome. It
// runs once, on the first thread that asks: the worker that starts after the first answer to
// a page, or a command that touches the resource folder before then. Those that ask while it
// runs wait for its end.
class ApplyRecovery {
 public:
  // Test seam: `on_wait` is called when a wait for a settle that runs begins.
  explicit ApplyRecovery(std::function<void()> on_wait = {}) : on_wait_(std::move(on_wait)) {}

  // Makes `settle` due, after any settle made due before and not yet started: they run one
  // after the other, in the order given.
  void begin(std::function<void()> settle);
  // Runs the settle on the calling thread when it has not started; otherwise nothing. Const,
  // as the commands reach registered state through a const context: every member that
  // changes is guarded by the lock.
  void run() const;
  // Returns at once when no settle is due, runs it when it has not started, else waits for
  // its end.
  void wait() const;

 private:
  // Runs the settle when it has not started (the lock is let go meanwhile); false when it has.
  bool run_held(std::unique_lock<std::mutex>& lock) const;

  std::function<void()> on_wait_;
  mutable std::mutex mutex_;
  mutable std::condition_variable ended_;
  mutable std::function<void()> settle_;  // due and not started; guarded by mutex_
  mutable bool due_ = false;              // the same
};

// ApplyRecovery::wait of the app's recovery, if there is one: what every command that touches
// the resource folder does first. It blocks the calling thread, so a command of the main
// thread waits on a worker instead.
void wait_for_apply_recovery(const platform::AppContext& app);

}  // namespace ubo::updates
