// The machine's fixed drives, whose roots the Minecraft folder walk lists. On this system a
// fixed drive is the mount point of a local disk file system in /proc/mounts (a block device
// under /dev with a disk file system, not removable); pseudo, network and removable file
// systems are left out. Like the registry file, UBO_DRIVE_ROOTS describes the machine when it
// is set: its ":"-separated folders are the fixed drives, in that order, and /proc/mounts is
// not read.
#pragma once

#include <filesystem>
#include <functional>
#include <string_view>
#include <vector>

namespace ubo::platform {

std::vector<std::filesystem::path> fixed_drive_roots();

// Whether the block device (e.g. "/dev/sdb1") is on a removable disk.
using RemovableTest = std::function<bool(std::string_view device)>;

// The fixed drives of a /proc/mounts text, in its order, each mount point once.
std::vector<std::filesystem::path> fixed_drive_roots_in(std::string_view mounts,
                                                        const RemovableTest& removable);

}  // namespace ubo::platform
