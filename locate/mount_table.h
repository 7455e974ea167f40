#pragma once
// The computer's fixed drives: the mounted local disk file systems, read from the kernel's mount
// table (/proc/self/mountinfo). A fixed drive is a file system on a block device that is neither
// removable (USB sticks, card readers, optical discs), nor a loop-mounted image, a RAM disk or a
// network block device. Pseudo file systems (proc, tmpfs, overlay, cgroup, ...) and network file
// systems have no block device and never count.

#include <sys/stat.h>

#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace hl {

// One line of mountinfo, with its octal escapes (\040 for a blank and so on) decoded.
struct MountEntry {
  int id = 0;
  int parentId = 0;
  unsigned major = 0;
  unsigned minor = 0;
  std::string root;        // the folder of the file system that is mounted here ("/" for all of it)
  std::string mountPoint;  // where it is mounted
  std::string fsType;
  std::string source;  // "/dev/sda1", "server:/export", "tmpfs", ...
};

// Lines that cannot be read are left out.
std::vector<MountEntry> ParseMountInfo(std::string_view text);

// What the block device under a mount is, as far as the fixed-drive rule needs to know.
struct BlockDevice {
  bool present = false;    // a block device stands behind the mount
  std::string kernelName;  // "sda1", "nvme0n1p2", "dm-0", "loop3", "zram0", "sr0", ...
  bool removable = false;  // the disk (or the disk of the partition), or one it is built on, is removable
  // Kernel names of the devices a mapped or RAID device is built on, all the way down.
  std::vector<std::string> underlying;
};

// Finds the block device behind a mount. The real one reads sysfs; tests give their own.
using DeviceProbe = std::function<BlockDevice(const MountEntry&)>;
// `sysRoot`: where sysfs is mounted. A device counts as removable when it or any device it is
// built on is (an encrypted volume on a USB stick is on removable media).
BlockDevice ProbeBlockDevice(const MountEntry& entry, const std::string& sysRoot = "/sys");

// True for a mount of a local, fixed disk file system.
bool IsFixedDiskMount(const MountEntry& entry, const DeviceProbe& probe);

// stat(2) of a path; tests give their own.
using StatFunction = std::function<int(const std::string& path, struct stat& info)>;
int StatPath(const std::string& path, struct stat& info);

// The mount points to search, in mount-table order. A file system mounted at several places (bind
// mounts, a folder of it mounted elsewhere) is searched once: from the mount of its whole tree
// when there is one, else from each mounted folder that is not inside another one. A mount counts
// as inside another only where a walk from that one reaches it: the same device number at both
// mount points (btrfs subvolumes each have their own, and a walk does not cross between them).
std::vector<std::string> FixedDriveRoots(const std::vector<MountEntry>& mounts, const DeviceProbe& probe,
                                         const StatFunction& statPath = StatPath);

// Every mount point of the table (of any kind): a search from a fixed drive does not enter them.
std::vector<std::string> AllMountPoints(const std::vector<MountEntry>& mounts);

// This process's mount table; empty when it cannot be read.
std::vector<MountEntry> ReadMountTable();

}  // namespace hl
