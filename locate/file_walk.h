#pragma once
// The walk of the file search: every folder below a fixed drive's mount point, depth first in the
// order the file system lists them, reporting the entries whose names match a pattern. Folders
// whose names begin with a dot are not entered, nor are other mounts. Plain C++ so it can run on a
// thread of its own; the caller asks it to stop through StopRequested, read after each folder.

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

namespace hl {

// A file name pattern with the wildcards "*" (any run of characters) and "?" (one character),
// matched against whole names without regard to case. "*.*" matches every name, dotted or not.
class NamePattern {
 public:
  explicit NamePattern(std::string_view pattern);  // UTF-8
  bool Matches(std::string_view name) const;        // UTF-8; other bytes count as one character each
  bool Empty() const { return pattern_.empty(); }

 private:
  bool MatchAscii(std::string_view name) const;
  bool MatchFolded(std::string_view name) const;

  std::string pattern_;             // as given
  std::string lowered_;             // ASCII letters lowered
  std::u32string folded_;           // case-folded characters
  bool asciiPattern_ = true;
  bool literal_ = false;            // no wildcard: a name of the same length compared directly
};

// One entry found: its full path, last write time and size.
struct FoundFile {
  std::string path;            // folder + name
  int64_t lastWriteMs = 0;     // milliseconds since 1970-01-01 UTC
  uint64_t size = 0;           // in full; 0 for a folder
  bool isFolder = false;
};

struct WalkEvents {
  // Called with the count of folders visited so far when it is a multiple of 25, before the next
  // folder is listed (so 0, 25, 50, ...).
  std::function<void(int64_t folders)> showFolderCount;
  std::function<void(const FoundFile& file)> found;
  // Read after each folder has been listed; true ends the walk there.
  std::function<bool()> stopRequested;
};

class FolderWalker {
 public:
  // `mountPoints`: every mount point of the computer; none of them is entered from another mount.
  FolderWalker(const NamePattern& pattern, WalkEvents events, const std::vector<std::string>& mountPoints = {});

  // Searches `root` and every folder below it on the same file system. False when the walk was
  // asked to stop (the folder being listed is finished first).
  bool SearchFolder(const std::string& root);

  // Folders visited so far, over every SearchFolder call.
  int64_t FolderCount() const { return folderCount_; }

 private:
  struct Frame;
  bool ListFolder(Frame& frame);
  // A handle of the folder of stack[index], opened by name from the nearest folder above it that
  // holds one; -1 when it is no longer there.
  int OpenByNames(const std::vector<Frame>& stack, size_t index) const;
  void Report(int folderFd, const std::string& folder, const char* name, bool isFolder);

  const NamePattern& pattern_;
  WalkEvents events_;
  std::unordered_set<std::string> mountPoints_;
  int64_t folderCount_ = 0;
  uint64_t device_ = 0;
  std::vector<char> buffer_;
};

}  // namespace hl
