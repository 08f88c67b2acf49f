// The Minecraft records that the pages read: McInstance (one game folder that can take the
// companion jar), McInstanceList (a listing with the range the shipped jar needs) and
// McSyncReport (what a companion sync did in one instance), with their exact key orders;
// and the two folder helpers that every Minecraft module shares: the comparison key of a
// folder (mc_dir_key) and the name shown for it (folder_display_name).
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json_record.h"
#include "base/result.h"

namespace ubo::games::minecraft {

using Folder = std::filesystem::path;

enum class McFit { yes, no, unknown };

// "yes", "no", "unknown".
std::string_view fit_text(McFit fit);

struct McInstance {
  Folder dir;
  std::string name;
  McFit fit = McFit::unknown;
  std::optional<std::string> loader;
  std::optional<std::string> mc_version;
  std::optional<std::string> ubo_version;
};

struct McInstanceList {
  std::vector<McInstance> instances;
  std::optional<std::string> needs;
};

struct McSyncReport {
  Folder dir;
  std::string name;
  std::optional<std::string> ubo_version;
  std::optional<std::string> updated_from;  // left out when the jar was not replaced
  std::uint64_t skins = 0;
  std::uint64_t pruned = 0;
  std::vector<std::string> errors;  // left out when empty
};

// The writers take `dir` as UTF-8; check_dirs_writable first refuses a folder whose name is
// not ("path contains invalid UTF-8 characters"), so an answer never shows a mangled path.
void write_mc_instance(json::Writer& w, const McInstance& v);
void write_mc_instance_list(json::Writer& w, const McInstanceList& v);
void write_mc_sync_report(json::Writer& w, const McSyncReport& v);
Status check_dirs_writable(const McInstanceList& list);
Status check_dirs_writable(const std::vector<McSyncReport>& reports);

// The text of a path with ill-formed parts as U+FFFD, every "/" as "\", the trailing "\"s
// dropped and the whole lower-cased by the full Unicode mapping. Equal keys: the same folder.
std::string mc_dir_key(const Folder& path);

// The last component of the path when it is a plain name (trailing separators ignored),
// else the whole path; as text with ill-formed parts as U+FFFD.
std::string folder_display_name(const Folder& path);

// The last plain name of a path (trailing separators and "." steps ignored), or none for a
// root, a path ending in ".." or an empty path.
std::optional<std::string> last_plain_name(const Folder& path);

// The folder that holds the path's last component (trailing separators and "." steps
// ignored, so /a/b/ gives /a); empty when there is none.
Folder parent_folder(const Folder& path);

}  // namespace ubo::games::minecraft

namespace ubo::json {

template <>
struct Codec<games::minecraft::McInstance> {
  static void write(Writer& w, const games::minecraft::McInstance& v) {
    games::minecraft::write_mc_instance(w, v);
  }
};
template <>
struct Codec<games::minecraft::McInstanceList> {
  static void write(Writer& w, const games::minecraft::McInstanceList& v) {
    games::minecraft::write_mc_instance_list(w, v);
  }
};
template <>
struct Codec<games::minecraft::McSyncReport> {
  static void write(Writer& w, const games::minecraft::McSyncReport& v) {
    games::minecraft::write_mc_sync_report(w, v);
  }
};

}  // namespace ubo::json
