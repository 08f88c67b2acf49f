// Single instance: one launcher per user and app data folder. The first launch binds an
// abstract Unix socket named after the identifier and the app data folder; a later launch
// finds it taken, hands its arguments and working folder to the running launcher and exits.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include "base/result.h"

namespace ubo::platform {

// The abstract socket name (without the leading NUL): "ubo-" + identifier + "-" + the 64-bit
// FNV-1a hash of the folder's path text as 16 lower-case hex digits.
std::string single_instance_socket_name(const std::string& identifier,
                                        const std::filesystem::path& app_data_dir);

// This launch was handed to the running launcher; the caller exits with code 0.
struct Forwarded {};

class SingleInstance {
 public:
  // Runs on the listener thread, once per later launch, with that launch's arguments and
  // working folder. It must be safe to call from there (post to the main loop) and must not
  // destroy the SingleInstance.
  using Callback = std::function<void(std::vector<std::string> args, std::string cwd)>;

  // Binds the name, or forwards `args` and `cwd` to the launcher holding it. A holder that
  // does not answer within 2 s gives "another instance is running but does not answer".
  static Result<std::variant<std::unique_ptr<SingleInstance>, Forwarded>> acquire(
      std::string identifier, std::filesystem::path app_data_dir, std::vector<std::string> args,
      std::filesystem::path cwd, Callback on_second_instance);

  SingleInstance(const SingleInstance&) = delete;
  SingleInstance& operator=(const SingleInstance&) = delete;
  // Stops the listener thread and releases the name.
  ~SingleInstance();

  struct Impl;

 private:
  explicit SingleInstance(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace ubo::platform
