// The walk that finds Minecraft folders no launcher setting names: the user's Desktop,
// Downloads and Documents folders (4 levels) and the fixed drives' roots (3 levels), within
// 6000 folder listings per walk, recording every ".minecraft" folder met (or the folder that
// holds it beside an mmc-pack.json). Links are never followed, names beginning with "$" or
// "." and a few system and tool folders are not entered, a folder whose name is not UTF-8 is
// passed over like one that cannot be read, and a walk stays on the file system
// of its root. The last walk's result is kept for the quick callers.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base/fs.h"

namespace ubo::games::minecraft {

using Folder = std::filesystem::path;

inline constexpr std::size_t walk_budget = 6000;
inline constexpr unsigned user_folder_levels = 4;
inline constexpr unsigned drive_root_levels = 3;

// want_file: the entry is a file (anything but a folder or a link); else it is a folder (a
// directory that is no link). A link passes neither test, and neither does an entry whose
// name is not UTF-8: it cannot be read as a name, so the walk and the scans pass it over.
bool is_entry_of_kind(const base::FolderEntry& entry, bool want_file);

// Walks `dir` for `levels` levels, each listing taking one unit of `budget`, appending what it
// finds; each folder's entries go in the order of base::list_folder (by name, links not
// followed), and folders on another file system than `dir` are not listed.
void walk_for_minecraft_dirs(const Folder& dir, unsigned levels, std::size_t& budget,
                             std::vector<Folder>& found);

// One walk over the user folders, then the drive roots: roots that are no folder are passed
// over for free, a root whose mc_dir_key was walked already is not walked again.
std::vector<Folder> walk_minecraft_roots(const std::vector<Folder>& user_folders,
                                         const std::vector<Folder>& drive_roots);

// The user folders to walk: the Desktop, Downloads and Documents known folders, the same
// three below the profile folder, then Desktop, Documents, 桌面 and 文档 below %OneDrive%.
std::vector<Folder> walk_user_folders();

// A full run walks; a quick one returns the last walk's result when there is one. Every walk
// replaces that result.
std::vector<Folder> walked_minecraft_dirs(bool full);

}  // namespace ubo::games::minecraft
