/*
 * Finds the base folders on Linux from environment variables, with the first non-empty one
 * winning, and the executable's folder from the proc file system.
 */
#include "platform/framework/paths.h"

#include "platform/system/environment.h"

namespace ubo::platform {

namespace {

// A variable set to nothing counts as unset.
std::optional<std::string> env(const char* name) {
  auto v = env_var(name);
  if (!v || v->empty()) return std::nullopt;
  return v;
}

}  // namespace

Result<std::filesystem::path> roaming_app_data_dir() {
  if (auto v = env("APPDATA")) return std::filesystem::path(*v);
  if (auto v = env("XDG_DATA_HOME")) return std::filesystem::path(*v);
  if (auto v = env("HOME")) return std::filesystem::path(*v) / ".local" / "share";
  return Error{"unknown path"};
}

Result<std::filesystem::path> local_app_data_dir() {
  if (auto v = env("LOCALAPPDATA")) return std::filesystem::path(*v);
  // Without its own variable, local data shares the roaming folder.
  return roaming_app_data_dir();
}

std::filesystem::path temp_dir() {
  if (auto v = env("TMPDIR")) return std::filesystem::path(*v);
  return "/tmp";
}

Result<std::filesystem::path> home_dir() {
  if (auto v = env("HOME")) return std::filesystem::path(*v);
  return Error{"unknown path"};
}

std::filesystem::path executable_dir() {
  std::error_code ec;
  // On Linux this link names the running program's file. If it cannot be read, the current folder
  // stands in, and nothing is thrown.
  auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return std::filesystem::current_path(ec);
  return exe.parent_path();
}

}  // namespace ubo::platform
