// Which mounts count as fixed drives, from real mountinfo lines of desktops, servers and
// containers. The block devices behind them are described by the table below in place of sysfs.

#include "locate/mount_table.h"

#include "testing/test_env.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <map>

namespace hl {
namespace {

BlockDevice Disk(const std::string& name, bool removable = false, std::vector<std::string> underlying = {}) {
  return {true, name, removable, std::move(underlying)};
}

// The devices of the lines below, by source.
BlockDevice FakeProbe(const MountEntry& entry) {
  static const std::map<std::string, BlockDevice> devices = {
      {"/dev/nvme0n1p2", Disk("nvme0n1p2")},
      {"/dev/nvme0n1p1", Disk("nvme0n1p1")},
      {"/dev/loop0", Disk("loop0")},
      {"/dev/loop7", Disk("loop7")},
      {"/dev/sdb1", Disk("sdb1", true)},
      {"/dev/sr0", Disk("sr0", true)},
      {"/dev/sda3", Disk("sda3")},
      {"/dev/vda", Disk("vda")},
      {"/dev/mapper/vg0-root", Disk("dm-0", false, {"sda2"})},
      {"/dev/mapper/secret", Disk("dm-3", false, {"loop5"})},
      {"/dev/zram1", Disk("zram1")},
      {"/dev/nbd0", Disk("nbd0")},
      {"/dev/sdc1", Disk("sdc1")},
      {"/dev/md0", Disk("md0", false, {"sdd1", "sde1"})},
  };
  auto it = devices.find(entry.source);
  return it == devices.end() ? BlockDevice{} : it->second;
}

// What stat says of the mount points below: folders with their device numbers, and a file.
int FakeStat(const std::string& path, struct stat& info) {
  static const std::map<std::string, dev_t> folders = {
      {"/", 41}, {"/home", 42}, {"/.btrfsroot", 40}, {"/www", 41}, {"/boot/efi", 7}, {"/run/netns", 41}};
  info = {};
  if (path == "/etc/hosts") {
    info.st_mode = S_IFREG | 0644;
    return 0;
  }
  const auto it = folders.find(path);
  if (it == folders.end()) return -1;
  info.st_mode = S_IFDIR | 0755;
  info.st_dev = it->second;
  return 0;
}

struct Case {
  const char* line;
  bool fixed;
};

const Case kCases[] = {
    // Local disks: partitions, LVM, RAID, btrfs subvolumes (anonymous device numbers), NTFS through fuseblk.
    {"29 1 259:2 / / rw,relatime shared:1 - ext4 /dev/nvme0n1p2 rw,errors=remount-ro", true},
    {"31 29 259:1 / /boot/efi rw,relatime shared:2 - vfat /dev/nvme0n1p1 rw,fmask=0077,dmask=0077", true},
    {"30 1 253:0 / / rw,relatime - ext4 /dev/mapper/vg0-root rw", true},
    {"35 1 0:32 /root / rw,relatime shared:1 - btrfs /dev/sda3 rw,compress=zstd:1,subvolid=257,subvol=/root", true},
    {"77 29 8:3 / /mnt/windows rw,nosuid,nodev,relatime shared:40 - fuseblk /dev/sda3 rw,user_id=0", true},
    {"82 29 9:0 / /srv rw,relatime master:4 shared:41 - xfs /dev/md0 rw,attr2,inode64", true},
    {"28 1 254:0 / / rw,relatime - ext4 /dev/vda rw,discard", true},
    // Pseudo file systems.
    {"22 28 0:21 / /proc rw,relatime - proc proc rw", false},
    {"23 28 0:22 / /sys rw,relatime - sysfs sysfs rw", false},
    {"24 28 0:6 / /dev rw,relatime - devtmpfs devtmpfs rw,size=12334164k", false},
    {"26 24 0:24 / /dev/shm rw,relatime - tmpfs tmpfs rw,size=24683612k", false},
    {"42 32 0:39 / /sys/fs/cgroup/unified rw,relatime - cgroup2 cgroup2 rw", false},
    {"40 23 0:35 / /proc/sys/fs/binfmt_misc rw,relatime shared:12 - autofs systemd-1 rw,fd=29,pgrp=1", false},
    {"47 46 0:4 net:[4026532174] /run/netns/ns1 rw shared:2 - nsfs nsfs rw", false},
    {"540 28 0:50 / /var/lib/docker/overlay2/ab12/merged rw,relatime - overlay overlay rw,lowerdir=/a,upperdir=/b", false},
    // Network file systems and devices.
    {"88 29 0:53 / /mnt/nas rw,relatime shared:45 - nfs4 nas.local:/export rw,vers=4.2", false},
    {"90 29 0:55 / /mnt/share rw,relatime shared:47 - cifs //fileserver/share rw,vers=3.1.1", false},
    {"79 29 0:60 / /mnt/remote rw,nosuid,nodev - fuse.sshfs user@host:/ rw,user_id=1000", false},
    {"81 29 43:0 / /mnt/nbd rw,relatime - ext4 /dev/nbd0 rw", false},
    // Removable and optical media.
    {"95 29 8:17 / /media/user/USB\\040STICK rw,nosuid,nodev,relatime shared:50 - vfat /dev/sdb1 rw", false},
    {"97 29 11:0 / /media/user/CDROM ro,nosuid,nodev,relatime shared:52 - iso9660 /dev/sr0 ro", false},
    // Images mounted through loop devices, also under a mapped device; RAM disks.
    {"33 29 7:0 / /snap/core20/1828 ro,nodev,relatime shared:11 - squashfs /dev/loop0 ro,errors=continue", false},
    {"34 29 7:7 / /mnt/image rw,relatime - ext4 /dev/loop7 rw", false},
    {"70 29 253:3 / /mnt/secret rw,relatime - ext4 /dev/mapper/secret rw", false},
    {"80 29 252:1 / /var/tmp/zram rw,relatime - ext4 /dev/zram1 rw", false},
};

TEST(MountTable, FixedDisksAreLocalNonRemovableBlockDevices) {
  for (const Case& c : kCases) {
    const std::vector<MountEntry> entries = ParseMountInfo(c.line);
    ASSERT_EQ(entries.size(), 1u) << c.line;
    EXPECT_EQ(IsFixedDiskMount(entries[0], FakeProbe), c.fixed) << c.line;
  }
}

// The probe over a sysfs laid out as the kernel does: block devices under their bus, partitions
// inside their disk, mapped devices with the devices they are built on as "slaves", and the
// device numbers and kernel names as links.
TEST(MountTable, ProbeFindsRemovableMediaAlsoUnderAMappedDevice) {
  namespace fs = std::filesystem;
  hltest::TempDir sys;
  const fs::path root(sys.path());
  auto device = [&](const std::string& folder, const std::string& name, const std::string& number, bool removable,
                    bool partition) {
    fs::create_directories(root / folder);
    if (partition) hltest::WriteFile((root / folder / "partition").string(), "1\n");
    else hltest::WriteFile((root / folder / "removable").string(), removable ? "1\n" : "0\n");
    fs::create_directories(root / "class/block");
    fs::create_directories(root / "dev/block");
    fs::create_symlink(root / folder, root / "class/block" / name);
    if (!number.empty()) fs::create_symlink(root / folder, root / "dev/block" / number);
  };
  device("devices/pci0/ata1/block/sda", "sda", "8:0", false, false);
  device("devices/pci0/ata1/block/sda/sda2", "sda2", "8:2", false, true);
  device("devices/pci0/usb1/block/sdb", "sdb", "8:16", true, false);
  device("devices/pci0/usb1/block/sdb/sdb1", "sdb1", "8:17", false, true);
  device("devices/virtual/block/dm-0", "dm-0", "253:0", false, false);
  device("devices/virtual/block/dm-3", "dm-3", "253:3", false, false);
  fs::create_directories(root / "devices/virtual/block/dm-0/slaves");
  fs::create_symlink(root / "devices/pci0/ata1/block/sda/sda2", root / "devices/virtual/block/dm-0/slaves/sda2");
  fs::create_directories(root / "devices/virtual/block/dm-3/slaves");
  fs::create_symlink(root / "devices/pci0/usb1/block/sdb/sdb1", root / "devices/virtual/block/dm-3/slaves/sdb1");

  const DeviceProbe probe = [&](const MountEntry& entry) { return ProbeBlockDevice(entry, root.string()); };
  const Case cases[] = {
      {"29 1 8:2 / / rw,relatime - ext4 /dev/sda2 rw", true},
      {"95 29 8:17 / /media/user/STICK rw,relatime - vfat /dev/sdb1 rw", false},
      {"30 1 253:0 / /home rw,relatime - ext4 /dev/mapper/vg0-home rw", true},
      // An encrypted volume on a USB stick, unlocked and mounted by the desktop.
      {"96 29 253:3 / /media/user/secret rw,relatime - ext4 /dev/mapper/luks-1234 rw", false},
      {"97 29 8:99 / /mnt/gone rw,relatime - ext4 /dev/sdz9 rw", false},
  };
  for (const Case& c : cases) {
    const std::vector<MountEntry> entries = ParseMountInfo(c.line);
    ASSERT_EQ(entries.size(), 1u) << c.line;
    EXPECT_EQ(IsFixedDiskMount(entries[0], probe), c.fixed) << c.line;
  }
  EXPECT_EQ(probe(ParseMountInfo("30 1 253:0 / /home rw - ext4 /dev/mapper/vg0-home rw")[0]).underlying,
            std::vector<std::string>{"sda2"});
}

TEST(MountTable, ReadsEveryFieldAndDecodesEscapes) {
  const auto entries = ParseMountInfo(
      "95 29 8:17 /a\\134b /media/user/USB\\040STICK\\011x rw shared:50 master:3 - vfat /dev/sdb1 rw\n"
      "not a mount line\n"
      "96 29 8:18 / /short\n"
      "35 1 0:32 /root / rw,relatime - btrfs /dev/sda3 rw");
  ASSERT_EQ(entries.size(), 2u);
  const MountEntry& usb = entries[0];
  EXPECT_EQ(usb.id, 95);
  EXPECT_EQ(usb.parentId, 29);
  EXPECT_EQ(usb.major, 8u);
  EXPECT_EQ(usb.minor, 17u);
  EXPECT_EQ(usb.root, "/a\\b");
  EXPECT_EQ(usb.mountPoint, "/media/user/USB STICK\tx");
  EXPECT_EQ(usb.fsType, "vfat");
  EXPECT_EQ(usb.source, "/dev/sdb1");
  EXPECT_EQ(entries[1].root, "/root");
  EXPECT_EQ(entries[1].major, 0u);
}

// One file system is searched once: from its whole tree when that is mounted, else from each
// mounted folder that no other mounted folder contains. Other file systems each have their root.
TEST(MountTable, RootsCoverEachFileSystemOnce) {
  const auto mounts = ParseMountInfo(
      "28 1 254:0 / / rw,relatime - ext4 /dev/vda rw\n"
      "46 28 254:0 /run/netns /run/netns rw,relatime shared:1 - ext4 /dev/vda rw\n"
      "22 28 0:21 / /proc rw,relatime - proc proc rw\n"
      "31 28 259:1 / /boot/efi rw,relatime - vfat /dev/nvme0n1p1 rw\n"
      "35 28 0:32 /root /mnt/sys rw,relatime - btrfs /dev/sda3 rw,subvol=/root\n"
      "36 28 0:32 /home /home rw,relatime - btrfs /dev/sda3 rw,subvol=/home\n"
      "37 28 0:32 /home/user/projects /projects rw,relatime - btrfs /dev/sda3 rw,subvol=/home\n"
      "38 28 0:32 /root /mnt/again rw,relatime - btrfs /dev/sda3 rw,subvol=/root\n"
      "39 28 7:7 / /mnt/image rw,relatime - ext4 /dev/loop7 rw\n"
      // A container's name-resolution file bound in place is a file, not a folder to search.
      "600 28 8:33 /var/lib/docker/containers/x/hosts /etc/hosts rw,relatime - ext4 /dev/sdc1 rw\n");
  EXPECT_EQ(FixedDriveRoots(mounts, FakeProbe, FakeStat), (std::vector<std::string>{"/", "/boot/efi", "/mnt/sys", "/home"}));
  EXPECT_EQ(AllMountPoints(mounts).size(), mounts.size());
}

// btrfs gives every subvolume a device number of its own, and a walk does not cross from one to
// another: the whole file system mounted beside its subvolumes does not stand in for them.
TEST(MountTable, SubvolumesAreSearchedFromTheirOwnMounts) {
  const auto mounts = ParseMountInfo(
      "30 1 0:40 /@ / rw,relatime - btrfs /dev/sda3 rw,subvolid=256,subvol=/@\n"
      "31 30 0:40 /@home /home rw,relatime - btrfs /dev/sda3 rw,subvolid=257,subvol=/@home\n"
      "32 30 0:40 / /.btrfsroot rw,relatime - btrfs /dev/sda3 rw,subvolid=5,subvol=/\n"
      // A folder of "/" bound elsewhere is on the subvolume of "/": the walk from "/" covers it.
      "33 30 0:40 /@/srv/www /www rw,relatime - btrfs /dev/sda3 rw,subvolid=256,subvol=/@\n");
  EXPECT_EQ(FixedDriveRoots(mounts, FakeProbe, FakeStat), (std::vector<std::string>{"/", "/home", "/.btrfsroot"}));
}

}  // namespace
}  // namespace hl
