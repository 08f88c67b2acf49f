/*
 * Checks which mount points count as fixed drives, first by parsing a mount table passed in as
 * text with a caller's test for removable devices, then through the environment variable that
 * names the roots directly.
 */
#include "platform/folders/drives.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/scoped_env.h"

namespace ubo::platform {
namespace {

using Paths = std::vector<std::filesystem::path>;

TEST(DrivesTest, LocalDiskFileSystemsOfTheMountTable) {
  // The result keeps the table's order. The octal escape \040 stands for a space, so that root
  // comes out as "/srv/My Games", and a malformed line is skipped without spoiling the rest.
  const std::string mounts =
      "/dev/nvme0n1p2 / ext4 rw,relatime 0 0\n"
      "proc /proc proc rw,nosuid 0 0\n"
      "sysfs /sys sysfs rw 0 0\n"
      "tmpfs /run tmpfs rw 0 0\n"
      "overlay /var/lib/docker/x overlay rw 0 0\n"
      "/dev/nvme0n1p1 /boot/efi vfat rw 0 0\n"
      "server:/export /mnt/nfs nfs4 rw 0 0\n"
      "//nas/share /mnt/smb cifs rw 0 0\n"
      "/dev/sdb1 /media/usb exfat rw 0 0\n"
      "/dev/loop3 /snap/core/1 squashfs ro 0 0\n"
      "/dev/sda1 /srv/My\\040Games xfs rw 0 0\n"
      "/dev/sda1 /srv/My\\040Games xfs rw 0 0\n"  // mounted twice: one drive
      "/dev/mapper/home /home btrfs rw 0 0\n"
      "broken line\n";
  const auto removable = [](std::string_view device) { return device == "/dev/sdb1"; };
  EXPECT_EQ(fixed_drive_roots_in(mounts, removable),
            (Paths{"/", "/boot/efi", "/srv/My Games", "/home"}));
  // Without a predicate no device counts as removable, so the USB mount stays in.
  EXPECT_EQ(fixed_drive_roots_in(mounts, nullptr),
            (Paths{"/", "/boot/efi", "/media/usb", "/srv/My Games", "/home"}));
}

TEST(DrivesTest, TheDescribedDrivesWhenSet) {
  ubo::testing::ScopedEnv env;
  // Colons separate the roots, and the empty parts between and after them are dropped.
  env.set("UBO_DRIVE_ROOTS", "/tmp/c::/tmp/d:");
  EXPECT_EQ(fixed_drive_roots(), (Paths{"/tmp/c", "/tmp/d"}));
  env.set("UBO_DRIVE_ROOTS", "");
  EXPECT_EQ(fixed_drive_roots(), Paths{});
}

}  // namespace
}  // namespace ubo::platform
