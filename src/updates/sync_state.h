// Registered state of the updates: the application package download, the content sync
// and the per-game pack syncs. Each starts idle; the update flows fill them in.
#pragma once

#include <atomic>
#include <map>
#include <mutex>
#include <string>

namespace ubo::updates {

struct UpdateDownload {
  std::mutex mutex;
  bool in_progress = false;
  std::atomic<bool> cancel{false};
};

struct ContentSyncState {
  std::mutex mutex;
  bool in_progress = false;
  std::atomic<bool> cancel{false};
};

// One entry per game whose pack sync is under way.
struct PackSyncState {
  std::mutex mutex;
  std::map<std::string, bool> running;
};

}  // namespace ubo::updates
