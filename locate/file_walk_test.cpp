// The file search over a temporary tree: names without regard to case, dot folders, folders whose
// names match, a file over 4 GiB, the folder count, a stop part-way, and the search on its thread.

#include "locate/file_search.h"
#include "locate/file_walk.h"
#include "testing/test_env.h"

#include <QCoreApplication>

#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <future>
#include <map>
#include <set>

namespace hl {
namespace {

namespace fs = std::filesystem;

constexpr uint64_t kBigSize = 5000000000ULL;  // more than 32 bits hold

TEST(NamePattern, MatchesWholeNamesWithoutRegardToCase) {
  struct Case {
    const char* pattern;
    const char* name;
    bool matches;
  } cases[] = {
      {"Times.FF2", "Times.FF2", true},   {"Times.FF2", "times.ff2", true},      {"Times.FF2", "TIMES.Ff2", true},
      {"Times.FF2", "Times.FF2.bak", false}, {"Times.FF2", "xTimes.FF2", false}, {"Times.FF2", "Times_FF2", false},
      {"*.ff2", "log.FF2", true},          {"*.ff2", ".hidden.ff2", true},       {"*.ff2", "ff2", false},
      {"t?mes.*", "Times.FF2", true},      {"t?mes.*", "Tmes.FF2", false},       {"*.*", "README", true},
      {"*", "", true},                     {"a*b*c", "aXXbYYc", true},           {"a*b*c", "aXXbYY", false},
      {"Ärger.ff2", "äRGER.FF2", true},    {"*ß*", "STRASSE", false},            {"Times.FF2", "Tim\xe9s.FF2", false},
      {"", "anything", false},
  };
  for (const Case& c : cases) EXPECT_EQ(NamePattern(c.pattern).Matches(c.name), c.matches) << c.pattern << " / " << c.name;
}

void MakeFile(const std::string& path, uint64_t size = 0) {
  fs::create_directories(fs::path(path).parent_path());
  int fd = open(path.c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0644);
  ASSERT_GE(fd, 0) << path;
  ASSERT_EQ(ftruncate(fd, static_cast<off_t>(size)), 0);  // sparse: no disk space used
  close(fd);
}

// Runs the walk over `roots` and answers what it found, by path.
struct WalkResult {
  std::map<std::string, FoundFile> found;
  std::vector<std::string> order;        // paths in the order found
  std::vector<size_t> foundAfterFolder;  // count found when each folder had been listed
  int64_t folders = 0;
  bool stopped = false;
  std::vector<int64_t> shownCounts;
};

WalkResult Walk(const std::vector<std::string>& roots, const std::string& pattern, std::function<bool(int64_t)> stopAfter = {},
                const std::vector<std::string>& mountPoints = {}) {
  WalkResult result;
  int64_t listed = 0;
  WalkEvents events;
  events.found = [&](const FoundFile& file) {
    result.found[file.path] = file;
    result.order.push_back(file.path);
  };
  events.showFolderCount = [&](int64_t count) { result.shownCounts.push_back(count); };
  events.stopRequested = [&] {
    result.foundAfterFolder.push_back(result.order.size());
    return stopAfter && stopAfter(++listed);
  };
  result.folders = SearchDrives({roots, mountPoints}, QString::fromStdString(pattern), events, &result.stopped);
  return result;
}

class SearchTree : public ::testing::Test {
 protected:
  void SetUp() override {
    MakeFile(dir / "Times.FF2", 10);
    MakeFile(dir / "a/times.ff2", 20);
    MakeFile(dir / "a/b/TIMES.FF2", kBigSize);
    MakeFile(dir / "a/b/log.ff2", 5);
    MakeFile(dir / ".hidden/Times.FF2", 1);      // not searched: a dot folder
    MakeFile(dir / "a/.git/sub/Times.FF2", 1);   // nor anything below one
    MakeFile(dir / "a/.Times.FF2", 3);           // a dot file is an entry like any other
    fs::create_directories(dir / "c/Times.FF2/d");  // a folder whose name matches is listed and searched
    MakeFile(dir / "c/Times.FF2/d/Times.ff2", 30);
    fs::create_directory_symlink(dir / "a", dir / "link");  // links to folders are not followed
  }

  std::string P(const std::string& relative) { return dir.path() + "/" + relative; }

  hltest::TempDir dir;
};

TEST_F(SearchTree, FindsMatchesInEveryFolderButDotFolders) {
  const WalkResult r = Walk({dir.path()}, "Times.FF2");
  std::vector<std::string> paths;
  for (const auto& [path, file] : r.found) paths.push_back(path);
  EXPECT_EQ(paths, (std::vector<std::string>{P("Times.FF2"), P("a/b/TIMES.FF2"), P("a/times.ff2"), P("c/Times.FF2"),
                                             P("c/Times.FF2/d/Times.ff2")}));
  // root, a, a/b, c, c/Times.FF2, c/Times.FF2/d
  EXPECT_EQ(r.folders, 6);
  EXPECT_FALSE(r.stopped);

  EXPECT_EQ(r.found.at(P("a/b/TIMES.FF2")).size, kBigSize);
  EXPECT_FALSE(r.found.at(P("a/b/TIMES.FF2")).isFolder);
  EXPECT_TRUE(r.found.at(P("c/Times.FF2")).isFolder);
  EXPECT_EQ(r.found.at(P("c/Times.FF2")).size, 0u);
  const auto written = fs::last_write_time(P("a/times.ff2"));
  const auto writtenMs = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::file_clock::to_sys(written).time_since_epoch()).count();
  EXPECT_EQ(r.found.at(P("a/times.ff2")).lastWriteMs, writtenMs);

  // A dot file that matches is found; its folder is not a dot folder.
  EXPECT_EQ(Walk({dir.path()}, "*.ff2").found.count(P("a/.Times.FF2")), 1u);
}

TEST_F(SearchTree, MountPointsAreNotEntered) {
  const WalkResult r = Walk({dir.path() + "/"}, "Times.FF2", {}, {P("a"), P("c/Times.FF2")});
  std::vector<std::string> paths;
  for (const auto& [path, file] : r.found) paths.push_back(path);
  // The matching folder is still listed in its parent; what lies below a mount point is not.
  EXPECT_EQ(paths, (std::vector<std::string>{P("Times.FF2"), P("c/Times.FF2")}));
  EXPECT_EQ(r.folders, 2);
}

// A stop is read after each folder: the folder being listed is finished, and no further folder or
// drive is searched.
TEST_F(SearchTree, AStopEndsTheWalkAfterTheFolderBeingListed) {
  hltest::TempDir second;
  MakeFile(second / "Times.FF2", 1);
  const WalkResult whole = Walk({dir.path()}, "Times.FF2");
  ASSERT_EQ(whole.foundAfterFolder.size(), 6u);
  for (int stopAt = 1; stopAt <= 6; ++stopAt) {
    const WalkResult r = Walk({dir.path(), second.path()}, "Times.FF2", [&](int64_t listed) { return listed == stopAt; });
    EXPECT_TRUE(r.stopped);
    EXPECT_EQ(r.folders, stopAt);
    // Exactly what the undisturbed walk had found when that folder was done.
    const size_t expected = whole.foundAfterFolder[static_cast<size_t>(stopAt - 1)];
    EXPECT_EQ(r.order, std::vector<std::string>(whole.order.begin(), whole.order.begin() + static_cast<long>(expected)))
        << "stopped after folder " << stopAt;
    EXPECT_EQ(r.found.count(second / "Times.FF2"), 0u) << "a later drive is not searched";
  }
  // Stopped after the first folder: only the root's own match.
  const WalkResult first = Walk({dir.path(), second.path()}, "Times.FF2", [](int64_t listed) { return listed == 1; });
  EXPECT_EQ(first.found.size(), 1u);
  EXPECT_EQ(first.found.count(P("Times.FF2")), 1u);
  // Not stopped: both drives.
  const WalkResult both = Walk({dir.path(), second.path()}, "Times.FF2");
  EXPECT_EQ(both.found.count(second / "Times.FF2"), 1u);
  EXPECT_EQ(both.folders, 7);
}

TEST(FolderCount, IsShownEvery25FoldersBeforeTheNextOne) {
  hltest::TempDir dir;
  for (int i = 0; i < 59; ++i) fs::create_directories(dir / ("f" + std::to_string(i / 10) + "/g" + std::to_string(i)));
  const WalkResult r = Walk({dir.path()}, "x");
  EXPECT_EQ(r.folders, 1 + 6 + 59);
  EXPECT_EQ(r.shownCounts, (std::vector<int64_t>{0, 25, 50}));
}

TEST(FileSearchModel, SortsBySizeLargestFirstAndTotalsInFull) {
  FileSearchModel model;
  const QDateTime when = QDateTime::currentDateTime();
  model.Add({"/b", when, 20});
  model.Add({"/a", when, static_cast<qint64>(kBigSize)});
  model.Add({"/c", when, 20});
  model.Add({"/d", when.addSecs(-60), 0});
  QStringList order;
  for (int i = 0; i < model.rowCount(); ++i) order << model.Row(i).location;
  EXPECT_EQ(order, QStringList({"/a", "/b", "/c", "/d"})) << "equal sizes keep their order of arrival";
  EXPECT_EQ(model.TotalSize(), static_cast<qint64>(kBigSize) + 40);
  EXPECT_EQ(model.data(model.index(0, FileSearchModel::kSize)).toString(), "5000000000");
  EXPECT_EQ(model.headerData(1, Qt::Horizontal).toString(), "Last Access");

  // A batch is merged into the rows there are; a held row (a selection) follows its row.
  const QPersistentModelIndex held = model.index(1, 0);  // "/b"
  model.AddRows({{"/e", when, 20}, {"/f", when, 100}, {"/g", when, 0}, {"/h", when, static_cast<qint64>(kBigSize) + 1}});
  order.clear();
  for (int i = 0; i < model.rowCount(); ++i) order << model.Row(i).location;
  EXPECT_EQ(order, QStringList({"/h", "/a", "/f", "/b", "/c", "/e", "/d", "/g"}));
  EXPECT_EQ(held.row(), 3);
  EXPECT_EQ(model.TotalSize(), 2 * static_cast<qint64>(kBigSize) + 1 + 160);

  model.sort(FileSearchModel::kLocation, Qt::AscendingOrder);
  EXPECT_EQ(held.row(), 1);
  EXPECT_EQ(model.Row(0).location, "/a");
  EXPECT_EQ(model.Row(7).location, "/h");
  model.Add({"/bb", when, 1});
  EXPECT_EQ(model.Row(2).location, "/bb");
  model.Clear();
  EXPECT_EQ(model.rowCount(), 0);
  EXPECT_EQ(model.TotalSize(), 0);
}

// Makes `levels` folders, each in the one before, below the folder `at`; answers a handle of the
// last. Works through handles, so the tree may go deeper than a path the system takes.
int MakeChain(int at, const std::string& name, int levels) {
  int fd = dup(at);
  for (int i = 0; i < levels; ++i) {
    EXPECT_EQ(mkdirat(fd, name.c_str(), 0755), 0);
    const int next = openat(fd, name.c_str(), O_RDONLY | O_DIRECTORY);
    close(fd);
    fd = next;
  }
  return fd;
}

void MakeFileAt(int at, const char* name) { close(openat(at, name, O_CREAT | O_WRONLY, 0644)); }

// Empties a folder through handles, whatever its depth (the temporary folder's clean-up works by
// paths).
void RemoveBelow(int at) {
  DIR* dir = fdopendir(dup(at));
  std::vector<std::pair<std::string, bool>> entries;
  while (const dirent* entry = readdir(dir))
    if (std::string(entry->d_name) != "." && std::string(entry->d_name) != "..")
      entries.emplace_back(entry->d_name, entry->d_type == DT_DIR);
  closedir(dir);
  for (const auto& [name, folder] : entries) {
    if (folder) {
      const int fd = openat(at, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW);
      RemoveBelow(fd);
      close(fd);
    }
    unlinkat(at, name.c_str(), folder ? AT_REMOVEDIR : 0);
  }
}

// Paths deep down are longer than the system opens: the walk still reaches the bottom of every
// branch and comes back up to the next.
TEST(DeepTree, IsSearchedToTheBottomOfEveryBranch) {
  hltest::TempDir dir;
  const std::string long60(60, 'd');
  const int root = open(dir.path().c_str(), O_RDONLY | O_DIRECTORY);
  const int fork = MakeChain(root, long60, 100);  // its path is over 6,000 bytes long
  MakeFileAt(fork, "Times.FF2");
  for (const char* branch : {"a", "b"}) {
    const int bottom = MakeChain(fork, branch, 80);
    MakeFileAt(bottom, "Times.FF2");
    close(bottom);
  }
  close(fork);

  const WalkResult r = Walk({dir.path()}, "Times.FF2");
  EXPECT_EQ(r.folders, 1 + 100 + 2 * 80);
  EXPECT_EQ(r.found.size(), 3u);
  for (const auto& [path, file] : r.found) {
    EXPECT_GT(path.size(), 6000u);
    EXPECT_GT(file.lastWriteMs, 0) << "its time was read";
  }
  RemoveBelow(root);
  close(root);
}

// A folder deep down that is moved or removed while the walk is below it takes nothing else with
// it: the walk comes back to the folder above it and searches the rest, however long its path.
TEST(DeepTree, AFolderMovedOrRemovedDuringTheWalkLosesNoOtherBranch) {
  for (const bool removed : {true, false}) {
    SCOPED_TRACE(removed ? "removed" : "moved");
    hltest::TempDir dir;
    const int root = open(dir.path().c_str(), O_RDONLY | O_DIRECTORY);
    const int fork = MakeChain(root, std::string(60, 'd'), 80);  // its path is over 4,800 bytes long
    for (const char* branch : {"a", "b"}) {
      ASSERT_EQ(mkdirat(fork, branch, 0755), 0);
      const int at = openat(fork, branch, O_RDONLY | O_DIRECTORY);
      MakeFileAt(at, "Times.FF2");
      const int below = MakeChain(at, "x", 1);
      MakeFileAt(below, "Times.FF2");
      close(below);
      close(at);
    }
    // The branch searched first goes away once its last folder has been listed.
    std::string gone;
    WalkEvents events;
    std::set<std::string> found;
    events.found = [&](const FoundFile& file) {
      found.insert(file.path);
      const size_t x = file.path.rfind("/x/Times.FF2");
      if (!gone.empty() || x == std::string::npos) return;
      gone = file.path.substr(x - 1, 1);
      if (removed) {
        const int at = openat(fork, gone.c_str(), O_RDONLY | O_DIRECTORY);
        RemoveBelow(at);
        close(at);
        EXPECT_EQ(unlinkat(fork, gone.c_str(), AT_REMOVEDIR), 0);
      } else {
        EXPECT_EQ(renameat(fork, gone.c_str(), root, "moved"), 0);
      }
    };
    SearchDrives({{dir.path()}, {}}, "Times.FF2", events);
    ASSERT_FALSE(gone.empty());
    const std::string other = gone == "a" ? "b" : "a";
    int ofOther = 0;
    for (const std::string& path : found)
      ofOther += path.ends_with("/" + other + "/Times.FF2") || path.ends_with("/" + other + "/x/Times.FF2");
    EXPECT_EQ(ofOther, 2) << "the branch " << other << " was searched";
    EXPECT_EQ(found.size(), 4u);
    close(fork);
    RemoveBelow(root);
    close(root);
  }
}

// Runs the event loop until the search has finished; no time limit.
void WaitForEnd(FileSearch& search) {
  while (search.Running()) QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
}

TEST_F(SearchTree, RunsOnItsOwnThreadAndStopsWhenAsked) {
  FileSearch search;
  std::vector<FileSearchRow> rows;
  qint64 finishedFolders = -1;
  bool finishedStopped = true;
  QObject::connect(&search, &FileSearch::Found, [&](const QList<FileSearchRow>& batch) { rows.insert(rows.end(), batch.begin(), batch.end()); });
  QObject::connect(&search, &FileSearch::Finished, [&](qint64 folders, bool stopped) {
    finishedFolders = folders;
    finishedStopped = stopped;
  });
  search.Start({{dir.path()}, {}}, "times.ff2");
  EXPECT_TRUE(search.Running());
  WaitForEnd(search);
  EXPECT_EQ(rows.size(), 5u);
  EXPECT_EQ(finishedFolders, 6);
  EXPECT_FALSE(finishedStopped);
  auto big = std::find_if(rows.begin(), rows.end(), [](const FileSearchRow& row) { return row.location.endsWith("TIMES.FF2"); });
  ASSERT_NE(big, rows.end());
  EXPECT_EQ(big->size, static_cast<qint64>(kBigSize));

  // The walk is held after its second folder until the stop has been asked.
  std::promise<void> reached, asked;
  std::shared_future<void> askedFuture = asked.get_future().share();
  search.folderListed = [&, askedFuture](int64_t folders) {
    if (folders == 2) {
      reached.set_value();
      askedFuture.wait();
    }
  };
  rows.clear();
  search.Start({{dir.path()}, {}}, "times.ff2");
  reached.get_future().wait();
  search.Stop();
  asked.set_value();
  WaitForEnd(search);
  EXPECT_TRUE(finishedStopped);
  EXPECT_EQ(finishedFolders, 2);
  EXPECT_LE(rows.size(), 3u);
}

// Rows go to the list in few batches however many folders hold them: the list puts each batch in
// its place with a pass over every row it holds, and a pass every few folders made a search that
// finds many files keep the window too busy to hear its stop button.
TEST(FileSearchRows, ComeInFewBatchesWhileTheFolderCountGoesOn) {
  hltest::TempDir dir;
  for (int i = 0; i < 2000; ++i) MakeFile(dir / ("f" + std::to_string(i / 40) + "/g" + std::to_string(i) + "/times.ff2"));
  FileSearch search;
  search.rowInterval = std::chrono::hours(1);
  int batches = 0, rows = 0, counts = 0;
  QObject::connect(&search, &FileSearch::Found, [&](const QList<FileSearchRow>& batch) {
    ++batches;
    rows += static_cast<int>(batch.size());
  });
  QObject::connect(&search, &FileSearch::FolderCount, [&](qint64) { ++counts; });
  search.Start({{dir.path()}, {}}, "Times.FF2");
  WaitForEnd(search);
  EXPECT_EQ(rows, 2000);
  EXPECT_LE(batches, 2) << "the first rows at once, the rest at the end";
  EXPECT_EQ(counts, (1 + 50 + 2000 + 24) / 25) << "the count is shown every 25 folders all the same";
}

TEST_F(SearchTree, DestroyingARunningSearchStopsIt) {
  std::promise<void> reached;
  auto search = std::make_unique<FileSearch>();
  search->folderListed = [&](int64_t folders) {
    if (folders == 1) reached.set_value();
  };
  search->Start({{dir.path()}, {}}, "*");
  reached.get_future().wait();
  search.reset();  // waits for the walk, which ends at its next folder
  SUCCEED();
}

}  // namespace
}  // namespace hl
