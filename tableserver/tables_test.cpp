// What the server's start clears beside the tables: the new file of a pack that did not finish,
// and nothing that is someone else's.

#include "tableserver/tables.h"

#include "testing/test_env.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace {

// The test's hand between the server's open of a table and its lock: run once, just before the
// next flock of this process (the lock itself is the kernel's).
std::function<void(int)> beforeNextLock;

}  // namespace

extern "C" int flock(int fd, int operation) noexcept {
  if (beforeNextLock) {
    auto hand = std::move(beforeNextLock);
    beforeNextLock = nullptr;
    hand(fd);
  }
  return static_cast<int>(::syscall(SYS_flock, fd, operation));
}

namespace hlsrv {
namespace {

namespace fs = std::filesystem;

std::vector<std::string> TakeBack(const std::string& folder) {
  std::vector<std::string> lines;
  TakeBackUnfinishedChanges(folder, [&](const std::string& line) { lines.push_back(line); });
  return lines;
}

// A pack renames its new file over the table and lets the old table go; the next pack of the
// table locks the one that has the name now and starts its own new file. A start that opened
// the table before the rename and locks it after holds a file that has lost its name: the new
// file beside the table is the running pack's, and stays.
TEST(TakeBackUnfinishedChanges, LeavesTheNewFileOfAPackThatHoldsTheTableNow) {
  hltest::TempDir dir;
  const std::string table = dir / "Times.ff2", aside = table + ".rebuild";
  hltest::WriteFile(table, "the table before the first pack");
  hltest::WriteFile(aside, "the first pack's new file");
  int firstPack = ::open(table.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_EQ(::flock(firstPack, LOCK_EX | LOCK_NB), 0);

  int secondPack = -1;
  bool handed = false;
  beforeNextLock = [&](int) {
    handed = true;
    // The first pack finishes...
    ASSERT_EQ(::rename(aside.c_str(), table.c_str()), 0);
    ::close(firstPack);
    // ...and the second one starts on the table that has the name now.
    secondPack = ::open(table.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_EQ(::flock(secondPack, LOCK_EX | LOCK_NB), 0);
    hltest::WriteFile(aside, "the second pack's new file");
  };
  const std::vector<std::string> lines = TakeBack(dir.path());
  beforeNextLock = nullptr;
  ASSERT_TRUE(handed);
  EXPECT_TRUE(fs::exists(aside)) << "the running pack's new file was removed";
  EXPECT_TRUE(lines.empty()) << lines.front();
  ::close(secondPack);

  // Once nobody holds the table, it is a leftover.
  EXPECT_EQ(TakeBack(dir.path()).size(), 1u);
  EXPECT_FALSE(fs::exists(aside));
}

// Only a file named like a pack's new file beside a table file of our own is removed.
TEST(TakeBackUnfinishedChanges, RemovesOnlyAPacksNewFile) {
  hltest::TempDir dir, elsewhere;
  const std::string outside = elsewhere / "kept.ff2";
  hltest::WriteFile(outside, "someone's file");
  hltest::WriteFile(dir / "Times.ff2", "a table");
  hltest::WriteFile(dir / "Times.ff2.rebuild", "a pack's new file");
  hltest::WriteFile(dir / "Linked.ff2", "a table");
  fs::create_symlink(outside, dir / "Linked.ff2.rebuild");
  hltest::WriteFile(dir / "Folder.ff2", "a table");
  fs::create_directory(dir / "Folder.ff2.rebuild");
  hltest::WriteFile(dir / "Folder.ff2.rebuild/inside", "someone's file");
  fs::create_symlink(outside, dir / "Link.ff2");
  hltest::WriteFile(dir / "Link.ff2.rebuild", "beside a link to a table elsewhere");
  hltest::WriteFile(dir / "Lone.ff2.rebuild", "beside no table");

  const std::vector<std::string> lines = TakeBack(dir.path());
  EXPECT_EQ(lines.size(), 1u) << ::testing::PrintToString(lines);
  EXPECT_FALSE(fs::exists(dir / "Times.ff2.rebuild"));
  EXPECT_TRUE(fs::is_symlink(dir / "Linked.ff2.rebuild"));
  EXPECT_TRUE(fs::exists(dir / "Folder.ff2.rebuild/inside"));
  EXPECT_TRUE(fs::exists(dir / "Link.ff2.rebuild"));
  EXPECT_TRUE(fs::exists(dir / "Lone.ff2.rebuild"));
  EXPECT_TRUE(fs::exists(outside));
}

}  // namespace
}  // namespace hlsrv
