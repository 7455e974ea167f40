/*
 * Turns the kernel's mount table into the list of folders to search for data. ReadMountTable reads
 * /proc/self/mountinfo, ParseMountInfo splits it into lines and ParseLine into fields, with
 * Unescape decoding each text field. IsFixedDiskMount first rejects by file system type and
 * source, and only then asks a DeviceProbe. ProbeBlockDevice, the real probe, resolves the device
 * number through sysfs, walks the devices it is built on and reads their removable flags.
 * FixedDriveRoots keeps the fixed mounts and drops each one that another mount of the same file
 * system already reaches.
 */
#include "locate/mount_table.h"

#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

namespace hl {
namespace {

namespace fs = std::filesystem;

// "\040" and the like, as the kernel escapes blanks, tabs, line ends and backslashes.
std::string Unescape(std::string_view field) {
  // Only a backslash followed by three octal digits whose first is 0 to 3 is decoded, so the value
  // stays within one byte: "a\040b" gives 0*64 + 4*8 + 0 = 32, a blank. Any other backslash is
  // kept as it stands.
  std::string out;
  out.reserve(field.size());
  for (size_t i = 0; i < field.size(); ++i) {
    if (field[i] == '\\' && i + 3 < field.size()) {
      const char a = field[i + 1], b = field[i + 2], c = field[i + 3];
      if (a >= '0' && a <= '3' && b >= '0' && b <= '7' && c >= '0' && c <= '7') {
        out += static_cast<char>((a - '0') * 64 + (b - '0') * 8 + (c - '0'));
        i += 3;
        continue;
      }
    }
    out += field[i];
  }
  return out;
}

// Fields are split on blanks only, and runs of blanks yield no empty field; the kernel escapes
// blanks inside a field, so none are split here.
std::vector<std::string_view> SplitFields(std::string_view line) {
  std::vector<std::string_view> fields;
  size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && line[i] == ' ') ++i;
    size_t start = i;
    while (i < line.size() && line[i] != ' ') ++i;
    if (i > start) fields.push_back(line.substr(start, i - start));
  }
  return fields;
}

// Digits only, with no sign. Anything above 32 bits, such as "4294967296", fails, and `value` is
// left untouched on failure.
bool ParseNumber(std::string_view text, unsigned& value) {
  if (text.empty()) return false;
  unsigned long long n = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    n = n * 10 + static_cast<unsigned>(c - '0');
    if (n > 0xffffffffULL) return false;
  }
  value = static_cast<unsigned>(n);
  return true;
}

bool ParseLine(std::string_view line, MountEntry& entry) {
  const std::vector<std::string_view> f = SplitFields(line);
  // id parent major:minor root mount-point options [optional...] - type source super-options
  if (f.size() < 9) return false;
  // The optional fields start after the six fixed ones and run up to the lone "-". At least nine
  // fields are needed: six fixed fields, the dash, the type and the source.
  size_t dash = 6;
  while (dash < f.size() && f[dash] != "-") ++dash;
  // The type and the source must both follow the dash. The super options after them are not kept.
  if (dash + 2 >= f.size()) return false;
  unsigned id = 0, parent = 0;
  if (!ParseNumber(f[0], id) || !ParseNumber(f[1], parent)) return false;
  const size_t colon = f[2].find(':');
  if (colon == std::string_view::npos || !ParseNumber(f[2].substr(0, colon), entry.major) ||
      !ParseNumber(f[2].substr(colon + 1), entry.minor))
    return false;
  entry.id = static_cast<int>(id);
  entry.parentId = static_cast<int>(parent);
  entry.root = Unescape(f[3]);
  entry.mountPoint = Unescape(f[4]);
  entry.fsType = Unescape(f[dash + 1]);
  entry.source = Unescape(f[dash + 2]);
  return true;
}

// Gives an empty text when the file is missing or cannot be read.
std::string ReadFirstLine(const fs::path& path) {
  std::ifstream in(path);
  std::string line;
  std::getline(in, line);
  return line;
}

bool StartsWith(std::string_view text, std::string_view prefix) { return text.substr(0, prefix.size()) == prefix; }

// File systems that reach another computer. They have no local block device anyway; naming them
// keeps one that shows a device-like source out as well.
constexpr std::array kNetworkFileSystems{"nfs", "nfs4", "cifs", "smb3", "smbfs", "ncpfs", "ceph", "glusterfs",
                                         "9p", "afs", "coda", "lustre", "gfs2", "ocfs2", "davfs", "fuse.sshfs",
                                         "fuse.glusterfs", "fuse.ceph", "fuse.s3fs", "fuse.rclone"};
// File systems of discs and read-only images.
constexpr std::array kMediaFileSystems{"iso9660", "udf", "squashfs", "erofs", "cramfs"};

// Block devices that are no fixed disk: loop-mounted images, RAM disks, network block devices,
// optical and floppy drives.
constexpr std::array kNonDiskDevices{"loop", "ram", "zram", "nbd", "sr", "fd", "rbd", "drbd"};

// A name counts only when a digit directly follows a listed prefix. "loop3", "sr0" and "zram0"
// match, while "ram" alone and "dm-0" do not.
bool IsNonDiskName(const std::string& kernelName) {
  for (const char* prefix : kNonDiskDevices) {
    const std::string_view p(prefix);
    if (StartsWith(kernelName, p) && kernelName.size() > p.size() &&
        (std::isdigit(static_cast<unsigned char>(kernelName[p.size()])) != 0))
      return true;
  }
  return false;
}

template <size_t N>
bool Contains(const std::array<const char*, N>& names, const std::string& value) {
  return std::any_of(names.begin(), names.end(), [&](const char* name) { return value == name; });
}

// Follows the slaves folders depth first, at most nine levels down. A name already in `out` is not
// walked again, so a device shared by two branches is listed once. A device with no slaves folder
// adds nothing.
void CollectUnderlying(const fs::path& sysRoot, const std::string& kernelName, std::vector<std::string>& out, int depth) {
  if (depth > 8) return;
  std::error_code ec;
  for (const auto& slave : fs::directory_iterator(sysRoot / "class/block" / kernelName / "slaves", ec)) {
    std::string name = slave.path().filename().string();
    if (std::find(out.begin(), out.end(), name) != out.end()) continue;
    out.push_back(name);
    CollectUnderlying(sysRoot, name, out, depth + 1);
  }
}

// In sysfs a partition's folder lies inside its disk's folder. A missing removable file reads as
// empty and so counts as fixed.
bool Removable(const fs::path& deviceDir) {
  std::error_code ec;
  // A partition says nothing itself; its disk is the folder above it.
  fs::path disk = fs::exists(deviceDir / "partition", ec) ? deviceDir.parent_path() : deviceDir;
  return ReadFirstLine(disk / "removable") == "1";
}

}  // namespace

// A last line without a line end is still read. Empty or malformed lines fail ParseLine and are
// skipped.
std::vector<MountEntry> ParseMountInfo(std::string_view text) {
  std::vector<MountEntry> entries;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    MountEntry entry;
    if (ParseLine(text.substr(start, end - start), entry)) entries.push_back(std::move(entry));
    start = end + 1;
  }
  return entries;
}

BlockDevice ProbeBlockDevice(const MountEntry& entry, const std::string& sysRoot) {
  BlockDevice device;
  unsigned major = entry.major, minor = entry.minor;
  // A device number with major 0 is resolved through the source only when that source is an
  // absolute path to a block device. Otherwise the result stays not present.
  if (major == 0) {
    // btrfs and a few others show an anonymous device number; the source names the real device.
    struct stat st {};
    if (!StartsWith(entry.source, "/") || stat(entry.source.c_str(), &st) != 0 || !S_ISBLK(st.st_mode)) return device;
    major = ::major(st.st_rdev);
    minor = ::minor(st.st_rdev);
  }
  const fs::path root(sysRoot);
  // /sys/dev/block/M:m is a link to the device's folder, and the name of that folder is the kernel
  // name.
  const fs::path link = root / "dev/block" / (std::to_string(major) + ":" + std::to_string(minor));
  std::error_code ec;
  const fs::path real = fs::canonical(link, ec);
  if (ec) return device;
  device.present = true;
  device.kernelName = real.filename().string();
  device.removable = Removable(real);
  CollectUnderlying(root, device.kernelName, device.underlying, 0);
  // The device counts as removable when any device below it is, such as an encrypted volume on a
  // USB stick.
  for (const std::string& below : device.underlying) {
    const fs::path belowDir = fs::canonical(root / "class/block" / below, ec);
    if (!ec && Removable(belowDir)) device.removable = true;
  }
  return device;
}

bool IsFixedDiskMount(const MountEntry& entry, const DeviceProbe& probe) {
  // These type and source checks come before the probe, so sysfs is never read for network, media,
  // FUSE or pseudo mounts.
  if (Contains(kNetworkFileSystems, entry.fsType) || Contains(kMediaFileSystems, entry.fsType)) return false;
  if (StartsWith(entry.fsType, "fuse.") || entry.fsType == "fuse") return false;  // user-space: no disk of ours
  if (!StartsWith(entry.source, "/dev/")) return false;                            // pseudo and network
  const BlockDevice device = probe(entry);
  if (!device.present || device.removable || IsNonDiskName(device.kernelName)) return false;
  for (const std::string& below : device.underlying)
    if (IsNonDiskName(below)) return false;
  return true;
}

int StatPath(const std::string& path, struct stat& info) { return stat(path.c_str(), &info); }

std::vector<std::string> FixedDriveRoots(const std::vector<MountEntry>& mounts, const DeviceProbe& probe,
                                         const StatFunction& statPath) {
  std::vector<const MountEntry*> fixed;
  for (const MountEntry& entry : mounts)
    if (IsFixedDiskMount(entry, probe)) fixed.push_back(&entry);

  // What stat says of each mount point; a mount point that cannot be asked stays unknown.
  std::map<const MountEntry*, struct stat> folderInfo;
  for (const MountEntry* entry : fixed) {
    struct stat st {};
    if (statPath(entry->mountPoint, st) == 0) folderInfo[entry] = st;
  }
  // An unknown stat counts as the same device, so a mount that cannot be asked about can still be
  // covered by another.
  auto sameDevice = [&folderInfo](const MountEntry* a, const MountEntry* b) {
    const auto ia = folderInfo.find(a), ib = folderInfo.find(b);
    return ia == folderInfo.end() || ib == folderInfo.end() || ia->second.st_dev == ib->second.st_dev;
  };

  // One file system, known by its device number, is searched from as few places as cover it.
  std::map<std::pair<unsigned, unsigned>, std::vector<const MountEntry*>> byDevice;
  // The mounts are grouped by the device number shown in mountinfo, not by one resolved for major
  // 0. Each group keeps mount-table order.
  for (const MountEntry* entry : fixed) byDevice[{entry->major, entry->minor}].push_back(entry);

  // "/" contains every folder. "/data" contains "/data/x" but not "/database".
  auto inside = [](const std::string& folder, const std::string& outer) {
    if (outer == "/") return true;
    return folder == outer || StartsWith(folder, outer + "/");
  };
  std::vector<std::string> roots;
  for (const MountEntry* entry : fixed) {
    const auto& same = byDevice[{entry->major, entry->minor}];
    bool covered = false;
    for (const MountEntry* other : same) {
      if (other == entry) continue;
      // An example: sda1 mounted with root "/" at "/" and again with root "/home" at "/mnt/h". The
      // second lies inside the first's wider root and is skipped. Two mounts with the same root
      // keep only the earlier one.
      const bool otherEarlier = std::find(same.begin(), same.end(), other) < std::find(same.begin(), same.end(), entry);
      // Another mount shows this folder already: a wider folder, or the same one mounted earlier.
      if (inside(entry->root, other->root) && (other->root != entry->root || otherEarlier) && sameDevice(entry, other)) {
        covered = true;
        break;
      }
    }
    if (covered) continue;
    const auto info = folderInfo.find(entry);
    // A stat that shows something other than a folder drops the mount. A mount with an unknown
    // stat is kept.
    if (info != folderInfo.end() && !S_ISDIR(info->second.st_mode)) continue;  // a file bound in place
    roots.push_back(entry->mountPoint);
  }
  return roots;
}

// Gives one point for each entry, duplicates included.
std::vector<std::string> AllMountPoints(const std::vector<MountEntry>& mounts) {
  std::vector<std::string> points;
  points.reserve(mounts.size());
  for (const MountEntry& entry : mounts) points.push_back(entry.mountPoint);
  return points;
}

std::vector<MountEntry> ReadMountTable() {
  // The mount table of this process's own namespace. It is empty when the file cannot be opened.
  std::ifstream in("/proc/self/mountinfo");
  if (!in) return {};
  std::ostringstream text;
  text << in.rdbuf();
  return ParseMountInfo(text.str());
}

}  // namespace hl
