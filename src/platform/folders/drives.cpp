/*
 * Lists the mount points of the machine's fixed drives. The public entry takes the list from an
 * environment variable when that is set; otherwise it reads the mount table and passes the text to
 * the parser together with a sysfs test for removable disks. The parser works on text and a
 * caller's test alone, so it can run without the machine's own mounts. A table that cannot be read
 * gives an empty list.
 */
#include "platform/folders/drives.h"

#include <algorithm>
#include <array>
#include <string>

#include "base/fs.h"
#include "base/text.h"
#include "platform/system/environment.h"

namespace ubo::platform {

namespace {

// File systems that live on a local disk; everything else (proc, sysfs, tmpfs, overlay, nfs,
// cifs, fuse, squashfs, iso9660 ...) is not a drive.
constexpr std::array<std::string_view, 17> disk_file_systems = {
    "ext2", "ext3",   "ext4", "xfs",   "btrfs", "bcachefs", "f2fs",    "jfs", "reiserfs",
    "zfs",  "nilfs2", "ntfs", "ntfs3", "vfat",  "exfat",    "hfsplus", "udf"};

// A mount table field with its octal escapes ("\040" for a blank) undone.
std::string unescape_field(std::string_view field) {
  std::string out;
  for (std::size_t i = 0; i < field.size(); ++i) {
    // Three characters must follow the backslash, so a cut-off escape at the end is copied as it
    // stands.
    if (field[i] == '\\' && i + 3 < field.size()) {
      const std::string_view digits = field.substr(i + 1, 3);
      if (digits.size() == 3 &&
          std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '7'; })) {
        // "\040" gives 0*64 + 4*8 + 0 = 32, a blank.
        out.push_back(
            static_cast<char>((digits[0] - '0') * 64 + (digits[1] - '0') * 8 + (digits[2] - '0')));
        i += 3;
        continue;
      }
    }
    out.push_back(field[i]);
  }
  return out;
}

std::vector<std::string_view> fields_of(std::string_view line) {
  std::vector<std::string_view> fields;
  std::size_t at = 0;
  while (at < line.size()) {
    while (at < line.size() && (line[at] == ' ' || line[at] == '\t')) ++at;
    // After trailing blanks `at` equals the line's size, so no empty field is added and the loop
    // ends.
    const std::size_t end = line.find_first_of(" \t", at);
    if (at < line.size()) fields.push_back(line.substr(at, end - at));
    at = end == std::string_view::npos ? line.size() : end;
  }
  return fields;
}

// /sys/class/block/<name> leads to the partition's folder, whose parent is the disk's.
bool removable_in_sysfs(std::string_view device) {
  const std::string name = std::filesystem::path(std::string(device)).filename().string();
  const std::filesystem::path block = std::filesystem::path("/sys/class/block") / name;
  // A whole disk has the flag in its own folder, a partition only in its parent's. The first file
  // that can be read decides; when neither can, the device counts as fixed.
  for (const auto& flag : {block / "removable", block / ".." / "removable"}) {
    auto text = base::read_regular_file_if_exists(flag);
    if (text && *text) return base::trim_unicode(**text) == "1";
  }
  return false;
}

}  // namespace

std::vector<std::filesystem::path> fixed_drive_roots_in(std::string_view mounts,
                                                        const RemovableTest& removable) {
  std::vector<std::filesystem::path> roots;
  while (!mounts.empty()) {
    // take_line also moves `mounts` past the line, so each `continue` below goes on to the next
    // one.
    const auto fields = fields_of(base::take_line(mounts));
    if (fields.size() < 3) continue;
    if (!fields[0].starts_with("/dev/")) continue;
    if (std::find(disk_file_systems.begin(), disk_file_systems.end(), fields[2]) ==
        disk_file_systems.end())
      continue;
    // An empty test function keeps every device.
    if (removable && removable(fields[0])) continue;
    std::filesystem::path root(unescape_field(fields[1]));
    // The mount point is compared after unescaping, and the first mention keeps its place in the
    // order.
    if (std::find(roots.begin(), roots.end(), root) == roots.end())
      roots.push_back(std::move(root));
  }
  return roots;
}

std::vector<std::filesystem::path> fixed_drive_roots() {
  // A variable that is set but empty gives no drives; it does not fall back to the mount table.
  if (auto listed = env_var("UBO_DRIVE_ROOTS")) {
    std::vector<std::filesystem::path> roots;
    std::string_view rest = *listed;
    while (!rest.empty()) {
      const std::size_t colon = rest.find(':');
      const std::string_view root = rest.substr(0, colon);
      if (!root.empty()) roots.emplace_back(std::string(root));
      rest = colon == std::string_view::npos ? std::string_view{} : rest.substr(colon + 1);
    }
    return roots;
  }
  auto mounts = base::read_regular_file_if_exists("/proc/mounts");
  if (!mounts || !*mounts) return {};
  return fixed_drive_roots_in(**mounts, removable_in_sysfs);
}

}  // namespace ubo::platform
