#include "morvane-common/mount_table.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

namespace morvane::common {
namespace {

// The mount table as the kernel writes it: ids and mount points, escapes decoded, and what changed
// between two readings (a mount, an unmount, one mount put again where one stood).
TEST(MountTable, ReadsMountPointsAndTellsWhichChanged) {
  const MountTable before = parse_mount_table(
      "22 1 0:21 / /proc rw,nosuid - proc proc rw\n"
      "30 22 0:25 / /media/usb\\040key rw - vfat /dev/sdb1 rw\n"
      "31 22 0:26 / /mnt/share rw - cifs //srv/docs rw\n"
      "no es una linea\n"
      "x 22 0:27 / /mal rw - tmpfs tmpfs rw\n"
      "32 22 0:28 / relativo rw - tmpfs tmpfs rw\n"
      "33 22 0:29 / /sin/fin");
  EXPECT_EQ(before, (MountTable{{"/proc", 22}, {"/media/usb key", 30}, {"/mnt/share", 31}, {"/sin/fin", 33}}));
  const MountTable after = parse_mount_table(
      "22 1 0:21 / /proc rw,nosuid - proc proc rw\n"
      "40 22 0:30 / /mnt/share rw - cifs //srv/docs rw\n"
      "41 22 0:31 / /home/u/disco rw - ext4 /dev/sdc1 rw\n"
      "33 22 0:29 / /sin/fin\n");
  EXPECT_EQ(changed_mount_points(before, after),
            (std::vector<std::string>{"/home/u/disco", "/media/usb key", "/mnt/share"}));
  EXPECT_TRUE(changed_mount_points(after, after).empty());
}

// The mounts served by someone else (a server, a FUSE process) are told from the file system's type
// after the lone "-", whatever optional fields stand before it; a disk of this machine is not.
TEST(MountTable, MountsServedBySomeoneElse) {
  const std::set<std::string> served = served_mount_points(
      "27 1 254:0 / / rw,relatime - ext4 /dev/vda rw\n"
      "31 22 0:26 / /mnt/share rw shared:7 - cifs //srv/docs rw\n"
      "32 22 0:27 / /mnt/nfs\\040docs rw master:1 shared:2 - nfs4 srv:/docs rw\n"
      "33 22 0:28 / /home/u/ssh rw - fuse.sshfs u@srv: rw\n"
      "34 22 0:29 / /media/ntfs rw - fuseblk /dev/sdb1 rw\n"
      "35 22 0:30 / /tmp rw - tmpfs tmpfs rw\n"
      "36 22 0:31 / /mnt/fusera rw - fuserandom x rw\n"
      "37 22 0:32 / /mnt/sin-tipo rw\n"
      "38 22 0:33 / /mnt/p9 rw - 9p srv rw");
  EXPECT_EQ(served, (std::set<std::string>{"/mnt/share", "/mnt/nfs docs", "/home/u/ssh", "/mnt/p9"}));
}

// The mount that holds a path is the longest mount point that is the path or a folder above it,
// name by name: a mount at /mnt/share holds neither /mnt/shared nor /mnt.
TEST(MountTable, TheMountThatHoldsAPath) {
  const MountTable table = parse_mount_table(
      "1 0 0:1 / / rw - ext4 /dev/sda1 rw\n"
      "31 1 0:26 / /mnt/share rw - cifs //srv/docs rw\n"
      "32 31 0:27 / /mnt/share/dentro rw - nfs srv:/x rw\n"
      "33 1 0:28 / /media/usb\\040key rw - vfat /dev/sdb1 rw\n");
  const struct {
    const char* path;
    const char* point;
  } cases[] = {
      {"/mnt/share", "/mnt/share"},
      {"/mnt/share/", "/mnt/share"},
      {"/mnt/share/a/b.txt", "/mnt/share"},
      {"/mnt/share/dentro/c.txt", "/mnt/share/dentro"},
      {"/mnt/share/dentrox/c.txt", "/mnt/share"},
      {"/mnt/shared/d.txt", "/"},
      {"/mnt", "/"},
      {"/media/usb key/e.pdf", "/media/usb key"},
      {"/", "/"},
  };
  for (const auto& c : cases) EXPECT_EQ(mount_point_holding(table, c.path), c.point) << c.path;
  EXPECT_EQ(mount_point_holding({}, "/a/b"), "/");
}

}  // namespace
}  // namespace morvane::common
