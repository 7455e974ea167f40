// A process killed at any write of a change to a table: the next open for writing takes the table
// back to its last commit, whatever the kill cut short (a journal write, a block written over, the
// header, the journal marked done, the file cut back) and also when the open that puts it back is
// killed in turn.
//
// This test binary stands between the engine and the system's writes: each write call is counted,
// and the one a test names kills the process (after writing the pages of it that come before a
// page boundary, as a kill in the middle of a long write may leave them). It can also run a step of
// another opener just before the engine's next lock or rename, where another process may come.
#include "ff2/block_cache.h"
#include "ff2/format.h"
#include "ff2/table.h"
#include "ff2/test_util.h"
#include "testing/test_env.h"

#include <gtest/gtest.h>

#include <sys/file.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <sys/wait.h>
#include <unistd.h>
#include <algorithm>
#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <random>
#include <set>
#include <string>

namespace {

std::atomic<long> gWrites{0};    // write calls so far
std::atomic<long> gKillAt{-1};   // the write call that kills the process; -1: none
// The first write call that the system refuses (as a full disk does), and whether the ones after it
// are refused too; -1: none.
std::atomic<long> gRefuseFrom{-1};
std::atomic<bool> gRefuseAfter{false};

// Whether this write call is refused; then errno tells why.
bool Refused(long at) {
  const long from = gRefuseFrom.load();
  if (from < 0 || at < from || (at > from && !gRefuseAfter.load())) return false;
  errno = ENOSPC;
  return true;
}

// While set, the write calls that matter most to the journal (its head, the table's header, a file
// cut back) are listed by number.
std::vector<long>* gMarked = nullptr;

void Mark(int fd, off_t offset, bool truncate) {
  if (!gMarked) return;
  char link[64], target[4096];
  std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  const ssize_t n = ::readlink(link, target, sizeof target - 1);
  const bool journal = n > 8 && std::string(target, static_cast<size_t>(n)).ends_with(".journal");
  if (truncate || offset == 0 || (journal && offset < 64)) gMarked->push_back(gWrites.load() - 1);
}

// Whether this write call is the one to die at; then writes the pages before the first page
// boundary past the middle of the range, when there is one.
bool DieHere(long& prefix, size_t n, off_t offset, bool& refused) {
  const long at = gWrites.fetch_add(1);
  refused = Refused(at);
  if (at != gKillAt.load()) return false;
  prefix = 0;
  const uint64_t mid = static_cast<uint64_t>(offset) + n / 2;
  const uint64_t cut = (mid + 4095) / 4096 * 4096;
  if (n > 1 && cut > static_cast<uint64_t>(offset) && cut < static_cast<uint64_t>(offset) + n)
    prefix = static_cast<long>(cut - static_cast<uint64_t>(offset));
  return true;
}

[[noreturn]] void Die() {
  ::kill(::getpid(), SIGKILL);
  for (;;) ::pause();
}

// Run once, just before the next lock or rename call (whichever comes first), then cleared.
std::function<void()> gBeforeLock, gBeforeRename;

void RunOnce(std::function<void()>& step) {
  if (!step) return;
  std::function<void()> now = std::move(step);
  step = nullptr;
  now();
}

}  // namespace

extern "C" int flock(int fd, int operation) {
  RunOnce(gBeforeLock);
  return static_cast<int>(::syscall(SYS_flock, fd, operation));
}

extern "C" int rename(const char* from, const char* to) {
  RunOnce(gBeforeRename);
  return static_cast<int>(::syscall(SYS_renameat2, AT_FDCWD, from, AT_FDCWD, to, 0));
}

extern "C" int renameat2(int fromDir, const char* from, int toDir, const char* to, unsigned int flags) {
  RunOnce(gBeforeRename);
  return static_cast<int>(::syscall(SYS_renameat2, fromDir, from, toDir, to, flags));
}

extern "C" ssize_t pwrite(int fd, const void* buf, size_t n, off_t offset) {
  long prefix = 0;
  bool refused = false;
  if (DieHere(prefix, n, offset, refused)) {
    if (prefix > 0) ::syscall(SYS_pwrite64, fd, buf, static_cast<size_t>(prefix), offset);
    Die();
  }
  if (refused) return -1;
  Mark(fd, offset, false);
  return ::syscall(SYS_pwrite64, fd, buf, n, offset);
}

extern "C" ssize_t pwritev(int fd, const struct iovec* iov, int count, off_t offset) {
  size_t n = 0;
  for (int i = 0; i < count; ++i) n += iov[i].iov_len;
  long prefix = 0;
  bool refused = false;
  if (DieHere(prefix, n, offset, refused)) {
    off_t at = offset;
    for (int i = 0; i < count && prefix > 0; ++i) {
      const size_t part = std::min(iov[i].iov_len, static_cast<size_t>(prefix));
      ::syscall(SYS_pwrite64, fd, iov[i].iov_base, part, at);
      at += static_cast<off_t>(part);
      prefix -= static_cast<long>(part);
    }
    Die();
  }
  if (refused) return -1;
  Mark(fd, offset, false);
  return ::syscall(SYS_pwritev, fd, iov, count, static_cast<long>(offset), 0L);
}

extern "C" int ftruncate(int fd, off_t length) {
  long prefix = 0;
  bool refused = false;
  if (DieHere(prefix, 0, 0, refused)) Die();
  if (refused) return -1;
  Mark(fd, 0, true);
  return static_cast<int>(::syscall(SYS_ftruncate, fd, length));
}

namespace hlff2 {
namespace {

using testing::FileBytes;
using testing::PutFileBytes;

Dictionary Punches() { return testing::Punches(40); }

// Runs fn in a child process that is killed at its write `killAt` (counted from the child's start)
// and answers how the child ended (-1 when there was no child). A child that comes through exits 0,
// one whose fn threw exits 2.
int RunKilledAt(long killAt, const std::function<void()>& fn) {
  const pid_t child = fork();
  if (child < 0) return -1;
  if (child == 0) {
    gWrites = 0;
    gKillAt = killAt;
    try {
      fn();
    } catch (...) {
      _exit(2);
    }
    _exit(0);
  }
  int status = 0;
  waitpid(child, &status, 0);
  return status;
}

// The table's records, all of their values, as one check.
uint64_t Contents(Table& t) {
  std::string all;
  t.Scan([&](RefNum ref, const Record& r) {
    all += std::to_string(ref) + ":";
    for (int i = 0; i < r.FieldCount(); ++i) {
      const Value& v = r.Get(i);
      all += std::to_string(v.index()) + "=";
      if (const Bytes* b = std::get_if<Bytes>(&v)) all.append(reinterpret_cast<const char*>(b->data()), b->size());
      else if (!IsNull(v)) all += r.Text(i);
      all += ";";
    }
    return true;
  });
  return std::hash<std::string>{}(all) ^ static_cast<uint64_t>(t.RecordCount());
}

// A run of changes, the same each time from the same table: small and large batches of inserts
// and deletes (a large one rewrites far more blocks than a commit journals at once), and single
// inserts outside a batch. report(k) is called when change k is committed.
class Changes {
 public:
  explicit Changes(std::vector<RefNum> live) : live_(std::move(live)) {}
  static constexpr int kSteps = 8;

  void Run(Table& t, const std::function<void(int)>& report) {
    for (int k = 0; k < kSteps; ++k) {
      if (k % 4 == 3) {
        t.Insert(Punch(t));  // a transaction of its own
      } else {
        t.BeginBatch();
        bool open = true;
        try {
        const int deletes = k == 1 ? 2500 : static_cast<int>(random_() % 200);
        for (int i = 0; i < deletes && !live_.empty(); ++i) {
          const size_t at = random_() % live_.size();
          t.Delete(live_[at]);
          live_[at] = live_.back();
          live_.pop_back();
        }
        const int inserts = static_cast<int>(random_() % 700);
        for (int i = 0; i < inserts; ++i) live_.push_back(t.Insert(Punch(t)));
        open = false;
        t.EndBatch();
        } catch (...) {
          if (open) t.AbortBatch();
          throw;
        }
      }
      report(k);
    }
  }

  Record Punch(const Table& t) {
    const int i = next_++;
    Record r = t.NewRecord();
    r.Set("Employee", int64_t{static_cast<int64_t>(random_() % 50)}).Set("In", DateTime{1800000000000 + i * 1000LL});
    r.Set("Note", "change " + std::to_string(i));
    if (random_() % 6 == 0) r.Set("Photo", Bytes(static_cast<size_t>(random_() % 9000), static_cast<uint8_t>(i)));
    return r;
  }

 private:
  std::vector<RefNum> live_;
  std::mt19937 random_{11};
  int next_ = 0;
};

// A table of 12,000 records, and the changes run on it without a kill: the contents after each
// commit, and the writes they take, for each cache size (a small cache keeps fewer old blocks in
// memory for the journal).
class Ff2JournalKill : public ::testing::Test {
 protected:
  static constexpr size_t kRamLimits[2] = {BlockCache::kDefaultRamLimit, 256 * 1024};

  void SetUp() override {
    {
      Table t;
      t.Create(path, Punches());
      t.BeginBatch();
      for (int i = 0; i < 12000; ++i) {
        Record r = t.NewRecord();
        r.Set("Employee", int64_t{i % 50}).Set("In", DateTime{1700000000000 + i * 1000LL}).Set("Note", "first " + std::to_string(i));
        if (i % 40 == 0) r.Set("Photo", Bytes(static_cast<size_t>(i % 7000), static_cast<uint8_t>(i)));
        refs.push_back(t.Insert(r));
      }
      t.EndBatch();
    }
    initial = FileBytes(path);
    for (int m = 0; m < 2; ++m) {
      {
        PutFileBytes(path, initial);
        Table t;
        t.Open(path);
        before = Contents(t);
        t.Cache().SetRamLimit(kRamLimits[m]);
        Changes(refs).Run(t, [&](int) { after[m].push_back(Contents(t)); });
        ASSERT_EQ(after[m].size(), static_cast<size_t>(Changes::kSteps));
      }
      // The writes are counted in a run of its own, as the tests run the changes: without a look at
      // the contents between them (what a scan leaves in a small cache sways the writes after it).
      PutFileBytes(path, initial);
      Table t;
      t.Open(path);
      t.Cache().SetRamLimit(kRamLimits[m]);
      const long start = gWrites.load();
      gMarked = &marked[m];
      Changes(refs).Run(t, [](int) {});
      gMarked = nullptr;
      writes[m] = gWrites.load() - start;
      for (long& w : marked[m]) w -= start;
      t.Close();
    }
    ASSERT_EQ(after[0], after[1]);
  }

  // The contents after `committed` changes.
  uint64_t Expected(int m, int committed) const {
    return committed == 0 ? before : after[m][static_cast<size_t>(committed - 1)];
  }

  // Opens the table for writing (which takes back what was cut short) and compares it with the
  // state after `committed` changes; the table must be sound.
  void ExpectCommitted(int m, int committed, bool formatReader) {
    {
      Table t;
      ASSERT_NO_THROW(t.Open(path));
      uint64_t now = 0;
      EXPECT_NO_THROW(now = Contents(t));
      EXPECT_EQ(now, Expected(m, committed)) << committed << " changes committed";
    }
    EXPECT_FALSE(std::filesystem::exists(path + ".journal"));
    testing::ExpectSound(path, Punches());
#if defined(HL_PYTHON3) && defined(HL_FF2_CHECK_SCRIPT)
    if (formatReader && testing::HaveFormatReader()) {
      std::string output;
      EXPECT_EQ(testing::RunFormatReader({path}, output), 0) << output;
    }
#else
    (void)formatReader;
#endif
  }

  // What a run of the changes in a child process did: how it ended, the changes it committed and
  // (when it was not killed) the writes it made.
  struct ChildRun {
    int status = 0;
    int committed = 0;
    long made = -1;
  };

  // Runs the changes in a child process on the table as `initial` holds it, with the cache of
  // kRamLimits[m], killed at write `killAt` (-1: never). The child sends a byte for each change it
  // commits and, when it comes through, the count of its writes.
  ChildRun RunChangesInChild(int m, long killAt) {
    ChildRun out;
    PutFileBytes(path, initial);
    std::filesystem::remove(path + ".journal");
    int pipeFds[2];
    if (::pipe(pipeFds) != 0) {
      ADD_FAILURE() << "no pipe";
      return out;
    }
    const pid_t child = fork();
    if (child == 0) {
      ::close(pipeFds[0]);
      try {
        Table t;
        t.Open(path);
        t.Cache().SetRamLimit(kRamLimits[m]);
        gWrites = 0;
        gKillAt = killAt;
        Changes(refs).Run(t, [&](int k) {
          const char c = static_cast<char>(k);
          if (::write(pipeFds[1], &c, 1) != 1) _exit(3);
        });
        const long made = gWrites.load();
        if (::write(pipeFds[1], &made, sizeof made) != sizeof made) _exit(3);
        t.Close();
      } catch (...) {
        _exit(2);
      }
      _exit(0);
    }
    ::close(pipeFds[1]);
    std::string bytes;
    char buffer[256];
    for (ssize_t n; (n = ::read(pipeFds[0], buffer, sizeof buffer)) > 0;) bytes.append(buffer, static_cast<size_t>(n));
    ::close(pipeFds[0]);
    if (child < 0) {
      ADD_FAILURE() << "no child";
      return out;
    }
    waitpid(child, &out.status, 0);
    if (WIFEXITED(out.status) && WEXITSTATUS(out.status) == 0 && bytes.size() >= sizeof out.made) {
      std::memcpy(&out.made, bytes.data() + bytes.size() - sizeof out.made, sizeof out.made);
      bytes.resize(bytes.size() - sizeof out.made);
    }
    out.committed = static_cast<int>(bytes.size());
    return out;
  }

  hltest::TempDir dir;
  const std::string path = dir / "k.ff2";
  std::vector<RefNum> refs;
  std::string initial;
  uint64_t before = 0;
  std::vector<uint64_t> after[2];
  long writes[2] = {};
  std::vector<long> marked[2];
};

TEST_F(Ff2JournalKill, AKillAtAnyWriteLeavesTheLastCommit) {
  // Where the kills land: each write of the journal's head, of the table's header and each cut of
  // a file, and the write after it (with the large cache, where the commits are fewer writes), the
  // first and the last write, and writes at random.
  std::mt19937 random(5);
  std::vector<std::pair<int, long>> kills;
  std::set<long> chosen;
  for (long w : marked[0]) chosen.insert({w, w + 1});
  chosen.insert({0, writes[0] - 1});
  for (int i = 0; i < 6; ++i) chosen.insert(static_cast<long>(random() % writes[0]));
  for (long w : chosen)
    if (w < writes[0]) kills.push_back({0, w});
  chosen.clear();
  chosen.insert({0, writes[1] - 1});
  for (int i = 0; i < 3; ++i) chosen.insert(marked[1][random() % marked[1].size()]);
  for (int i = 0; i < 12; ++i) chosen.insert(static_cast<long>(random() % writes[1]));
  for (long w : chosen) kills.push_back({1, w});
  // The kills can land on every write the killed runs make: the changes, run as those runs go (in a
  // child of this process, with nothing between the changes), make the writes counted, no more.
  for (int m = 0; m < 2; ++m) {
    const ChildRun run = RunChangesInChild(m, -1);
    EXPECT_TRUE(WIFEXITED(run.status) && WEXITSTATUS(run.status) == 0) << "status " << run.status;
    EXPECT_EQ(run.committed, Changes::kSteps);
    EXPECT_EQ(run.made, writes[m]) << "cache of " << kRamLimits[m] << " bytes";
  }
  if (::testing::Test::HasFailure()) return;
  const int kRuns = static_cast<int>(kills.size());
  int takenBack = 0;
  for (int run = 0; run < kRuns; ++run) {
    const int m = kills[static_cast<size_t>(run)].first;
    const long killAt = kills[static_cast<size_t>(run)].second;
    SCOPED_TRACE("run " + std::to_string(run) + ", killed at write " + std::to_string(killAt) + " of " +
                 std::to_string(writes[m]));
    const ChildRun killed = RunChangesInChild(m, killAt);
    const int committed = killed.committed;
    int status = killed.status;
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "status " << status;

    // Every other time the open that puts the table back is killed too, at one of its writes.
    if (run % 2 == 1 && std::filesystem::exists(path + ".journal")) {
      status = RunKilledAt(static_cast<long>(random() % 40), [&] {
        Table t;
        t.Open(path);
      });
      ASSERT_NE(status, -1);
      ASSERT_TRUE(WIFSIGNALED(status) || (WIFEXITED(status) && WEXITSTATUS(status) == 0)) << "status " << status;
    } else if (std::filesystem::exists(path + ".journal")) {
      // The other times it is put back without an open, as a server does at its start: it says
      // whether a change was left (a read-only open refuses such a table), and removes the journal.
      bool left = false;
      try {
        Table peek;
        peek.Open(path, OpenMode::kReadOnly);
      } catch (const Error&) {
        left = true;
      }
      EXPECT_EQ(TakeBackUnfinishedChange(path), left);
      EXPECT_FALSE(std::filesystem::exists(path + ".journal"));
    }

    ExpectCommitted(m, committed, run % 8 == 7);
    takenBack += committed < Changes::kSteps;
    if (::testing::Test::HasFailure()) return;  // one run tells it
  }
  EXPECT_GT(takenBack, kRuns / 2);
}

// The same changes with one write refused by the system (a disk that is full for a moment), or
// every write from one on (a disk that stays full): the change fails with an error, the open table
// shows its last commit and takes changes again, and an open after a lasting failure (when the
// abort could not put the blocks back) takes the table back to its last commit.
TEST_F(Ff2JournalKill, AWriteRefusedAtAnyPointTakesTheChangeBack) {
  std::mt19937 random(9);
  std::vector<std::pair<int, long>> refusals;
  std::set<long> chosen;
  for (long w : marked[0]) chosen.insert({w, w + 1});
  for (int i = 0; i < 8; ++i) chosen.insert(static_cast<long>(random() % writes[0]));
  for (long w : chosen)
    if (w < writes[0]) refusals.push_back({0, w});
  chosen.clear();
  for (int i = 0; i < 6; ++i) chosen.insert(marked[1][random() % marked[1].size()]);
  for (int i = 0; i < 8; ++i) chosen.insert(static_cast<long>(random() % writes[1]));
  for (long w : chosen) refusals.push_back({1, w});
  for (size_t run = 0; run < refusals.size(); ++run) {
    const auto [m, at] = refusals[run];
    const bool lasting = run % 2 == 1;
    SCOPED_TRACE("run " + std::to_string(run) + ", write " + std::to_string(at) + " of " + std::to_string(writes[m]) +
                 (lasting ? " and the ones after it" : "") + " refused");
    PutFileBytes(path, initial);
    std::filesystem::remove(path + ".journal");
    int committed = 0;
    {
      Table t;
      t.Open(path);
      t.Cache().SetRamLimit(kRamLimits[m]);
      bool failed = false;
      gWrites = 0;
      gRefuseAfter = lasting;
      gRefuseFrom = at;
      try {
        Changes(refs).Run(t, [&](int) { ++committed; });
      } catch (const Error&) {
        failed = true;
      }
      gRefuseFrom = -1;
      EXPECT_TRUE(failed);
      if (lasting) {
        // Where the failed change could not be taken back, the table refuses changes until it is
        // opened again, and a copy of it is refused too: it would keep part of that change.
        bool refusesChanges = false;
        try {
          Changes more(refs);
          t.Delete(t.Insert(more.Punch(t)));
        } catch (const Error&) {
          refusesChanges = true;
        }
        if (refusesChanges) {
          // Nor is it read: its file holds part of that change until it is opened again.
          EXPECT_THROW(Contents(t), Error);
          const std::string copyPath = path + ".copied.ff2";
          Table copy;
          copy.Create(copyPath, t.Dict(), CreateOptions{});
          EXPECT_THROW(copy.CopyRecordsFrom(t), Error);
          CopyOptions records;
          records.fileCopy = false;
          EXPECT_THROW(copy.CopyRecordsFrom(t, records), Error);
          copy.Close();
          std::filesystem::remove(copyPath);
        }
      }
      if (!lasting) {
        uint64_t now = 0;
        EXPECT_NO_THROW(now = Contents(t));
        EXPECT_EQ(now, Expected(m, committed)) << committed << " changes committed";
        EXPECT_NO_THROW({
          Changes more(refs);
          t.Delete(t.Insert(more.Punch(t)));
        });
      }
      try {
        t.Close();
      } catch (const Error&) {
      }
    }
    ExpectCommitted(m, committed, false);
    if (::testing::Test::HasFailure()) return;  // one run tells it
  }
}


// A table created over an existing one, or where there was none, killed at any write of the
// creation: the name holds the old table whole or the new empty one (or, where there was none,
// nothing), never a file cut short.
TEST(Ff2CreateKill, ACreateKilledAtAnyWriteLeavesTheOldTableOrTheNew) {
  hltest::TempDir dir;
  const std::string path = dir / "c.ff2";
  const Dictionary oldDict = Punches(), newDict = testing::Punches(12);
  {
    Table t;
    t.Create(path, oldDict);
    t.BeginBatch();
    for (int i = 0; i < 300; ++i) {
      Record r = t.NewRecord();
      r.Set("Employee", int64_t{i % 9}).Set("In", DateTime{1700000000000 + i * 1000LL}).Set("Note", "old " + std::to_string(i));
      t.Insert(r);
    }
    t.EndBatch();
  }
  const std::string old = FileBytes(path);
  uint64_t oldContents = 0;
  {
    Table t;
    t.Open(path);
    oldContents = Contents(t);
  }
  auto create = [&] {
    Table t;
    CreateOptions options;
    options.overwrite = true;
    t.Create(path, newDict, options);
  };
  for (const bool over : {true, false}) {
    SCOPED_TRACE(over ? "over a table" : "where there was none");
    auto reset = [&] {
      for (const auto& e : std::filesystem::directory_iterator(dir.path())) std::filesystem::remove(e.path());
      if (over) PutFileBytes(path, old);
    };
    reset();
    const long start = gWrites.load();
    create();
    const long writes = gWrites.load() - start;
    ASSERT_GT(writes, 0);
    for (long killAt = 0; killAt < writes; ++killAt) {
      SCOPED_TRACE("killed at write " + std::to_string(killAt) + " of " + std::to_string(writes));
      reset();
      const int status = RunKilledAt(killAt, create);
      ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "status " << status;
      if (!over && !std::filesystem::exists(path)) continue;
      Table t;
      ASSERT_NO_THROW(t.Open(path));
      const bool isOld = t.Dict() == oldDict;
      if (isOld) {
        EXPECT_TRUE(over);
        EXPECT_EQ(Contents(t), oldContents);
      } else {
        EXPECT_TRUE(t.Dict() == newDict);
        EXPECT_EQ(t.RecordCount(), 0);
      }
      t.Close();
      testing::ExpectSound(path, isOld ? oldDict : newDict);
#if defined(HL_PYTHON3) && defined(HL_FF2_CHECK_SCRIPT)
      if (testing::HaveFormatReader()) {
        std::string output;
        EXPECT_EQ(testing::RunFormatReader({path}, output), 0) << output;
      }
#endif
      if (::testing::Test::HasFailure()) return;  // one kill tells it
    }
  }
}

// Another process comes at a table while it is being opened or created over: what each goes on
// with is the file that has the name, never one that lost it (whose changes nobody would see
// again), and the new file is never open to those the table's rights keep out.
TEST(Ff2CreateKill, AnotherProcessAtTheSameMomentNeverLosesTheTable) {
  hltest::TempDir dir;
  const std::string path = dir / "r.ff2";
  const Dictionary d = Punches();
  CreateOptions over;
  over.overwrite = true;
  auto count = [&] {
    Table t;
    t.Open(path);
    return t.RecordCount();
  };
  auto insertOne = [](Table& t) { t.Insert(t.NewRecord().Set("Employee", int64_t{1}).Set("Note", "kept")); };
  {
    Table t;
    t.Create(path, d);
  }
  {
    SCOPED_TRACE("replaced between the open and the lock of an open");
    gBeforeLock = [&] {
      Table other;
      other.Create(path, d, over);
    };
    Table t;
    t.Open(path);
    insertOne(t);
    t.Close();
    EXPECT_EQ(count(), 1);
  }
  {
    SCOPED_TRACE("made by another create while this create was writing");
    std::filesystem::remove(path);
    Table other;
    gBeforeRename = [&] {  // another creator, whose table took the name first and is open
      const std::string made = dir / "o.ff2";
      other.Create(made, d);
      other.Close();
      std::filesystem::rename(made, path);
      other.Open(path);
    };
    Table t;
    EXPECT_THROW(t.Create(path, d, over), Error);
    ASSERT_TRUE(other.IsOpen());
    insertOne(other);
    other.Close();
    EXPECT_EQ(count(), 1);
    EXPECT_FALSE(std::filesystem::exists(path + ".create"));
  }
  {
    SCOPED_TRACE("a table only its owner may read, created over");
    ASSERT_EQ(::chmod(path.c_str(), 0600), 0);
    // Whoever opens the new file before it has the table's rights could read through it all that
    // is written later: it is never open to others.
    std::function<void()> look = [&] {
      struct stat st {};
      if (::stat((path + ".create").c_str(), &st) == 0) {
        EXPECT_EQ(st.st_mode & 077, 0u) << std::oct << st.st_mode;
      }
      gBeforeLock = look;
    };
    gBeforeLock = look;
    Table t;
    t.Create(path, d, over);
    gBeforeLock = nullptr;
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
  }
  gBeforeLock = gBeforeRename = nullptr;
}

// A commit writes over the blocks the file held a piece at a time, each piece put into the journal
// before it is written; the pieces are sized in bytes, so their count of blocks differs with the
// block size. Killed at any write, in a cache that kept the old bytes of the first blocks and reads
// the others back, the next open leaves the file as it was before the transaction or as the commit
// left it, for every block size.
TEST(Ff2CommitKill, ACommitKilledAtAnyWriteIsTakenBackForEveryBlockSize) {
  for (const uint32_t blockSize : format::kBlockSizes) {
    SCOPED_TRACE("blocks of " + std::to_string(blockSize) + " bytes");
    hltest::TempDir dir;
    const std::string path = dir / "p.ff2";
    // Changed blocks in runs of four, one left alone between runs: more than a megabyte of them,
    // and several pieces at every block size.
    const uint32_t changed = std::max<uint32_t>(48, (3u << 19) / blockSize) / 4 * 4;
    const uint32_t blocks = changed / 4 * 5 + 1;
    {
      BlockCache c;
      c.Create(path, blockSize);
      c.StartTransaction();
      for (uint32_t i = 0; i < blocks; ++i)
        std::memset(c.Append().mutable_data(), static_cast<int>(i * 7 + 1), blockSize);
      c.Commit();
    }
    const std::string before = FileBytes(path);
    auto change = [&] {
      BlockCache c;
      c.Open(path, OpenMode::kReadWrite, blockSize);
      c.StartTransaction();
      c.ReadForWrite(0).mutable_data()[100] ^= 0x5A;
      for (uint32_t n = 1; n < blocks; ++n) {
        if (n % 5 == 0) continue;
        BlockRef b = c.ReadForWrite(n);
        uint8_t* d = b.mutable_data();
        // The head, both sides of each page boundary, and the block's last byte.
        d[8] ^= 0xFF;
        for (uint32_t page = 4096; page < blockSize; page += 4096) d[page - 1] ^= 0xFF, d[page] ^= 0xFF;
        d[blockSize - 1] ^= 0xFF;
      }
      for (int i = 0; i < 3; ++i) c.Append().mutable_data()[8] = 0x77;
      c.Commit();
    };
    const long start = gWrites.load();
    change();
    const long writes = gWrites.load() - start;
    const std::string after = FileBytes(path);
    ASSERT_NE(after, before);
    int takenBack = 0;
    for (long killAt = 0; killAt < writes; ++killAt) {
      SCOPED_TRACE("killed at write " + std::to_string(killAt) + " of " + std::to_string(writes));
      PutFileBytes(path, before);
      std::filesystem::remove(path + ".journal");
      const int status = RunKilledAt(killAt, change);
      ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "status " << status;
      {
        BlockCache c;
        ASSERT_NO_THROW(c.Open(path, OpenMode::kReadWrite, blockSize));  // puts back what the kill left
      }
      const std::string now = FileBytes(path);
      EXPECT_TRUE(now == before || now == after) << "a half-written file of " << now.size() << " bytes";
      EXPECT_FALSE(std::filesystem::exists(path + ".journal"));
      takenBack += now == before;
      if (::testing::Test::HasFailure()) return;  // one kill tells it
    }
    // Every kill came before the journal was marked done (its last write).
    EXPECT_EQ(takenBack, writes);
  }
}

}  // namespace
}  // namespace hlff2
