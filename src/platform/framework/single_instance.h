// Single instance: one launcher per user and app data folder. The first launch claims the
// folder (an exclusive lock on a file in it, platform/system/folder_lock.h) and binds an
// abstract Unix socket named after the identifier and the folder itself, by its identity on
// the system rather than by any path to it, so that every path to the folder (".", "..",
// links, a second mount of it) meets there. A later launch finds the claim
// taken, hands its arguments and working folder to the running launcher and exits; when the
// holder of the claim does not take them, the later launch does not run beside it either, nor
// does a launch that cannot take the claim at all (a lock file it may not open is never
// replaced: another user's launcher may hold it). Only launches of the same user are taken.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/result.h"

namespace ubo::base {
struct FileFaults;
}

namespace ubo::platform {

// The file in the app data folder whose lock says that a launcher runs on the folder.
inline constexpr std::string_view single_instance_lock_name = ".launcher.lock";

// The abstract socket name (without the leading NUL): "ubo-" + identifier + "-" + the
// folder's identity, here the device and inode numbers of the folder that the path leads to
// (links followed), each in lower-case hex: "ubo-com.ubo.launcher-fe00-a7b3c1". The error of
// a folder that cannot be looked at.
Result<std::string> single_instance_socket_name(const std::string& identifier,
                                                const std::filesystem::path& app_data_dir);

// This launch was handed to the running launcher; the caller exits with code 0.
struct Forwarded {};

// Another launcher holds the folder but did not take this launch in time: the caller must not
// run on the folder. `reason` is "another launcher is running on {folder} but does not
// answer" with the canonical folder; the caller reports it and exits with code 1.
struct Refused {
  std::string reason;
};

class SingleInstance {
 public:
  // Runs on the listener thread, once per later launch, with that launch's arguments and
  // working folder. It must be safe to call from there (post to the main loop) and must not
  // destroy the SingleInstance.
  using Callback = std::function<void(std::vector<std::string> args, std::string cwd)>;

  using Outcome = std::variant<std::unique_ptr<SingleInstance>, Forwarded, Refused>;

  // Creates the folder when it is missing, then claims it, or forwards `args` and `cwd` to
  // the launcher that holds the claim. Holding the claim, it runs even when something else
  // has its socket name (listen_error() says so). A holder that takes no launch within 2 s
  // gives Refused, and so does a socket of another user's. The caller must not run on the
  // folder after an error: "cannot make the data folder {folder}: {system's text}", or
  // "cannot take the lock {file}: {system's text}; if no launcher is running, remove it and
  // start again". `lock_faults` reaches the open of the lock file (FolderLock::try_claim).
  static Result<Outcome> acquire(std::string identifier, std::filesystem::path app_data_dir,
                                 std::vector<std::string> args, std::filesystem::path cwd,
                                 Callback on_second_instance,
                                 const base::FileFaults* lock_faults = nullptr);

  SingleInstance(const SingleInstance&) = delete;
  SingleInstance& operator=(const SingleInstance&) = delete;
  // Stops the listener thread, releases the name, then the claim.
  ~SingleInstance();

  // Why later launches cannot reach this one (its socket could not be set up); empty when
  // they can.
  const std::string& listen_error() const;

  struct Impl;

 private:
  explicit SingleInstance(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace ubo::platform
