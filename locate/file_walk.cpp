#include "locate/file_walk.h"

#include <QChar>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>

namespace hl {
namespace {

// Directories are opened to be listed only: never through a link, never into a device.
constexpr int kFolderOpenFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
// Deeper than this, a folder's handle is closed while the walk is below it, and opened again
// through ".." of its subfolder when the walk comes back, so a very deep tree cannot use up the
// process's file handles, and no folder is opened by a path longer than the system takes.
constexpr size_t kMaxOpenDepth = 64;
constexpr size_t kListBufferSize = 64 * 1024;

char LowerAscii(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + ('a' - 'A')) : c; }

bool IsAscii(std::string_view text) {
  for (char c : text)
    if (static_cast<unsigned char>(c) >= 0x80) return false;
  return true;
}

// UTF-8 to characters; a byte that starts no valid sequence stands for itself.
std::u32string Decode(std::string_view text) {
  std::u32string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    const auto lead = static_cast<unsigned char>(text[i]);
    const int extra = lead >= 0xf0 && lead < 0xf5 ? 3 : lead >= 0xe0 && lead < 0xf0 ? 2 : lead >= 0xc2 && lead < 0xe0 ? 1 : 0;
    char32_t c = lead;
    int used = 1;
    if (extra > 0 && i + extra < text.size()) {
      char32_t value = lead & (0x3f >> extra);
      bool valid = true;
      for (int k = 1; k <= extra && valid; ++k) {
        const auto next = static_cast<unsigned char>(text[i + k]);
        valid = (next & 0xc0) == 0x80;
        value = (value << 6) | (next & 0x3f);
      }
      if (valid) {
        c = value;
        used = extra + 1;
      }
    }
    out += c;
    i += used;
  }
  return out;
}

std::u32string Fold(std::u32string text) {
  for (char32_t& c : text) c = QChar::toCaseFolded(c);
  return text;
}

// "*" matches any run, "?" one element; both sides are already folded.
template <typename C>
bool WildcardMatch(const C* p, size_t pn, const C* s, size_t sn) {
  size_t pi = 0, si = 0, star = static_cast<size_t>(-1), mark = 0;
  while (si < sn) {
    if (pi < pn && p[pi] == '*') {
      star = pi++;
      mark = si;
    } else if (pi < pn && (p[pi] == '?' || p[pi] == s[si])) {
      ++pi;
      ++si;
    } else if (star != static_cast<size_t>(-1)) {
      pi = star + 1;
      si = ++mark;
    } else {
      return false;
    }
  }
  while (pi < pn && p[pi] == '*') ++pi;
  return pi == pn;
}

int64_t Milliseconds(const struct timespec& t) { return int64_t(t.tv_sec) * 1000 + t.tv_nsec / 1000000; }

}  // namespace

NamePattern::NamePattern(std::string_view pattern) : pattern_(pattern) {
  // Every name matches "*.*", also one without a dot.
  if (pattern_ == "*.*") pattern_ = "*";
  asciiPattern_ = IsAscii(pattern_);
  literal_ = pattern_.find_first_of("*?") == std::string::npos;
  lowered_ = pattern_;
  for (char& c : lowered_) c = LowerAscii(c);
  folded_ = Fold(Decode(pattern_));
}

bool NamePattern::Matches(std::string_view name) const {
  if (pattern_.empty()) return false;
  if (asciiPattern_ && literal_) {
    // The common case ("Times.FF2"): a name of another length cannot match.
    if (name.size() != lowered_.size()) return false;
  }
  if (asciiPattern_ && IsAscii(name)) return MatchAscii(name);
  return MatchFolded(name);
}

bool NamePattern::MatchAscii(std::string_view name) const {
  if (literal_) {
    for (size_t i = 0; i < name.size(); ++i)
      if (LowerAscii(name[i]) != lowered_[i]) return false;
    return true;
  }
  char lowered[512];
  if (name.size() > sizeof lowered) return MatchFolded(name);
  for (size_t i = 0; i < name.size(); ++i) lowered[i] = LowerAscii(name[i]);
  return WildcardMatch(lowered_.data(), lowered_.size(), lowered, name.size());
}

bool NamePattern::MatchFolded(std::string_view name) const {
  const std::u32string folded = Fold(Decode(name));
  if (literal_) return folded == folded_;
  return WildcardMatch(folded_.data(), folded_.size(), folded.data(), folded.size());
}

struct FolderWalker::Frame {
  int fd = -1;
  std::string path;  // ends in "/"
  std::vector<std::string> subfolders;
  size_t next = 0;
  ino_t inode = 0;  // tells the folder again when it is opened through ".."
};

namespace {

// `fd` when it is the folder `inode` on `device`; else it is closed and the answer is -1.
int IfFolder(int fd, dev_t device, ino_t inode) {
  struct stat st {};
  if (fd >= 0 && fstat(fd, &st) == 0 && st.st_dev == device && st.st_ino == inode) return fd;
  if (fd >= 0) close(fd);
  return -1;
}

// The folder above `childFd` when it is still `parent` (it may have been moved meanwhile), else -1.
int OpenParentAgain(int childFd, dev_t device, ino_t parent) {
  return IfFolder(openat(childFd, "..", O_RDONLY | O_DIRECTORY | O_CLOEXEC), device, parent);
}

}  // namespace

FolderWalker::FolderWalker(const NamePattern& pattern, WalkEvents events, const std::vector<std::string>& mountPoints)
    : pattern_(pattern), events_(std::move(events)), mountPoints_(mountPoints.begin(), mountPoints.end()),
      buffer_(kListBufferSize) {}

bool FolderWalker::SearchFolder(const std::string& root) {
  std::string rootPath = root;
  if (rootPath.empty() || rootPath.back() != '/') rootPath += '/';

  std::vector<Frame> stack;
  auto closeAll = [&stack] {
    for (Frame& frame : stack)
      if (frame.fd >= 0) close(frame.fd);
    stack.clear();
  };

  Frame first;
  first.path = rootPath;
  first.fd = open(rootPath.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  struct stat st {};
  if (first.fd >= 0 && fstat(first.fd, &st) == 0) {
    device_ = st.st_dev;
    first.inode = st.st_ino;
  }
  const bool goOnFirst = ListFolder(first);
  stack.push_back(std::move(first));
  if (!goOnFirst) {
    closeAll();
    return false;
  }

  while (!stack.empty()) {
    Frame& top = stack.back();
    if (top.next >= top.subfolders.size()) {
      // A folder deep down gets back the handle it gave up when the walk went below it: through
      // ".." of the folder just searched, or, where that folder has been moved or removed
      // meanwhile, by name from the nearest folder above that holds a handle.
      if (stack.size() >= 2 && stack[stack.size() - 2].fd < 0 && top.fd >= 0)
        stack[stack.size() - 2].fd = OpenParentAgain(top.fd, device_, stack[stack.size() - 2].inode);
      if (top.fd >= 0) close(top.fd);
      stack.pop_back();
      if (!stack.empty() && stack.back().fd < 0 && stack.back().next < stack.back().subfolders.size())
        stack.back().fd = OpenByNames(stack, stack.size() - 1);
      continue;
    }
    const std::string& name = top.subfolders[top.next++];
    std::string path = top.path + name;
    if (mountPoints_.count(path) != 0) continue;  // another file system, or this one bound elsewhere
    // Only where its handle could not be had again is a folder's subfolder opened by its full path.
    const int fd = top.fd >= 0 ? openat(top.fd, name.c_str(), kFolderOpenFlags) : open(path.c_str(), kFolderOpenFlags);
    struct stat folder {};
    if (fd >= 0) {
      if (fstat(fd, &folder) != 0 || folder.st_dev != device_) {  // mounted since the table was read
        close(fd);
        continue;
      }
    }
    Frame child;
    child.fd = fd;
    child.inode = folder.st_ino;
    child.path = std::move(path) + '/';
    const bool goOn = ListFolder(child);
    // Deep down, only the folder being searched holds a handle; its parent opens again when the
    // walk comes back to it.
    if (stack.size() >= kMaxOpenDepth && top.fd >= 0 && child.fd >= 0 && !child.subfolders.empty()) {
      close(top.fd);
      top.fd = -1;
    }
    stack.push_back(std::move(child));
    if (!goOn) {
      closeAll();
      return false;
    }
  }
  return true;
}

int FolderWalker::OpenByNames(const std::vector<Frame>& stack, size_t index) const {
  size_t from = index;
  while (from > 0 && stack[from].fd < 0) --from;
  if (stack[from].fd < 0) return -1;
  int fd = stack[from].fd;
  for (size_t i = from + 1; i <= index && fd >= 0; ++i) {
    // The folder's own name: the last part of its path, which ends in "/".
    const std::string& path = stack[i].path;
    const size_t start = path.rfind('/', path.size() - 2) + 1;
    const int next = openat(fd, path.substr(start, path.size() - 1 - start).c_str(), kFolderOpenFlags);
    if (fd != stack[from].fd) close(fd);
    fd = IfFolder(next, device_, stack[i].inode);
  }
  return fd == stack[from].fd ? -1 : fd;
}

bool FolderWalker::ListFolder(Frame& frame) {
  if (folderCount_ % 25 == 0 && events_.showFolderCount) events_.showFolderCount(folderCount_);
  ++folderCount_;
  // A folder that cannot be read is counted as visited and holds nothing.
  while (frame.fd >= 0) {
    const ssize_t n = getdents64(frame.fd, buffer_.data(), buffer_.size());
    if (n <= 0) break;
    for (ssize_t pos = 0; pos < n;) {
      const auto* entry = reinterpret_cast<const struct dirent64*>(buffer_.data() + pos);
      pos += entry->d_reclen;
      const char* name = entry->d_name;
      if (name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0'))) continue;
      bool isFolder = entry->d_type == DT_DIR;
      if (entry->d_type == DT_UNKNOWN) {
        struct stat st {};
        isFolder = fstatat(frame.fd, name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode);
      }
      const std::string_view nameView(name);
      if (pattern_.Matches(nameView)) Report(frame.fd, frame.path, name, isFolder);
      // Folders whose names begin with a dot are not searched, nor anything below them.
      if (isFolder && name[0] != '.') frame.subfolders.emplace_back(nameView);
    }
  }
  return !(events_.stopRequested && events_.stopRequested());
}

void FolderWalker::Report(int folderFd, const std::string& folder, const char* name, bool isFolder) {
  FoundFile file;
  file.path = folder + name;
  file.isFolder = isFolder;
  struct stat st {};
  // A link reports what it leads to; a broken one reports itself.
  if (fstatat(folderFd, name, &st, 0) == 0 || fstatat(folderFd, name, &st, AT_SYMLINK_NOFOLLOW) == 0) {
    file.lastWriteMs = Milliseconds(st.st_mtim);
    if (!isFolder && !S_ISDIR(st.st_mode)) file.size = static_cast<uint64_t>(st.st_size);
  }
  if (events_.found) events_.found(file);
}

}  // namespace hl
