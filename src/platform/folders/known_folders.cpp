/*
 * Finds the user's folders from the environment and the XDG user folder file. The three XDG
 * lookups share one helper, which tries the variable, then the file's line of the same name, then
 * a fixed name under the home folder. The profile folder comes from variables alone. Nothing is
 * cached, so each call reads its sources afresh.
 */
#include "platform/folders/known_folders.h"

#include <string>
#include <string_view>

#include "base/fs.h"
#include "base/text.h"
#include "platform/system/environment.h"

namespace ubo::platform {

namespace {

// An empty variable counts as unset, so it falls through to the next source instead of giving an
// empty path.
std::optional<std::string> set_var(const char* name) {
  auto v = env_var(name);
  if (!v || v->empty()) return std::nullopt;
  return v;
}

// The value of `NAME="..."` in user-dirs.dirs: "$HOME/..." or an absolute path; a line
// of any other form does not count.
std::optional<std::filesystem::path> from_user_dirs(std::string_view name,
                                                    const std::filesystem::path& home) {
  std::filesystem::path file;
  if (auto config = set_var("XDG_CONFIG_HOME"))
    file = std::filesystem::path(*config) / "user-dirs.dirs";
  else
    file = home / ".config" / "user-dirs.dirs";
  std::error_code ec;
  if (!std::filesystem::is_regular_file(file, ec)) return std::nullopt;  // never a FIFO
  auto text = base::read_file_if_exists(file);
  if (!text || !*text) return std::nullopt;
  std::string_view rest = **text;
  std::optional<std::filesystem::path> found;
  while (!rest.empty()) {
    std::string_view line = base::take_line(rest);
    while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
    if (line.empty() || line.front() == '#') continue;
    // This compares a prefix only; the `="` wanted right after it rules out longer names that
    // begin the same way.
    if (line.substr(0, name.size()) != name) continue;
    line.remove_prefix(name.size());
    if (line.substr(0, 2) != "=\"") continue;
    line.remove_prefix(2);
    // The last quote closes the value, so whatever follows it on the line is ignored.
    std::size_t close = line.rfind('"');
    if (close == std::string_view::npos) continue;
    std::string_view value = line.substr(0, close);
    if (value.substr(0, 5) == "$HOME") {
      std::string_view tail = value.substr(5);
      // Refuses names such as "$HOMEDIR/x", where $HOME is only the start of another variable.
      if (!tail.empty() && tail.front() != '/') continue;
      while (!tail.empty() && tail.front() == '/') tail.remove_prefix(1);
      // With "$HOME/Docs" the tail "/Docs" has become "Docs" by now. The slashes had to go,
      // because joining an absolute path would replace `home` altogether. A bare "$HOME" gives the
      // home folder itself.
      found = tail.empty() ? home : home / std::string(tail);
    } else if (!value.empty() && value.front() == '/') {
      found = std::filesystem::path(std::string(value));
    }
  }
  return found;  // the last line of the name wins, as for the shell that sources the file
}

std::optional<std::filesystem::path> user_dir(const char* variable, std::string_view fallback) {
  if (auto v = set_var(variable)) return std::filesystem::path(*v);
  // Without HOME the file is not consulted, even if XDG_CONFIG_HOME is set.
  auto home = set_var("HOME");
  if (!home) return std::nullopt;
  if (auto listed = from_user_dirs(variable, *home)) return listed;
  return std::filesystem::path(*home) / std::string(fallback);
}

}  // namespace

std::optional<std::filesystem::path> documents_dir() {
  return user_dir("XDG_DOCUMENTS_DIR", "Documents");
}

std::optional<std::filesystem::path> downloads_dir() {
  return user_dir("XDG_DOWNLOAD_DIR", "Downloads");
}

std::optional<std::filesystem::path> desktop_dir() {
  return user_dir("XDG_DESKTOP_DIR", "Desktop");
}

std::optional<std::filesystem::path> user_profile_dir() {
  if (auto v = set_var("USERPROFILE")) return std::filesystem::path(*v);
  if (auto v = set_var("HOME")) return std::filesystem::path(*v);
  return std::nullopt;
}

}  // namespace ubo::platform
