// Everything below a folder as a map, for tests that must see every folder made and every
// file left behind, not only the files they expect.
#pragma once

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>

namespace ubo::testing {

// Every path below `root` by its relative path, links not followed: folders as "/", links
// as "-> " and their target, files with their content, anything else (a FIFO, a device) as
// "<special>" without being opened. Empty when `root` does not exist.
inline std::map<std::string, std::string> file_tree(const std::filesystem::path& root) {
  namespace fs = std::filesystem;
  std::map<std::string, std::string> out;
  if (!fs::exists(root)) return out;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator();
       ++it) {
    const std::string rel = it->path().lexically_relative(root).string();
    const auto type = it->symlink_status().type();
    if (type == fs::file_type::directory) {
      out[rel] = "/";
    } else if (type == fs::file_type::symlink) {
      out[rel] = "-> " + fs::read_symlink(it->path()).string();
    } else if (type != fs::file_type::regular) {
      out[rel] = "<special>";
    } else {
      std::ifstream in(it->path(), std::ios::binary);
      std::stringstream s;
      s << in.rdbuf();
      out[rel] = s.str();
    }
  }
  return out;
}

}  // namespace ubo::testing
