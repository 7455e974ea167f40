// The block cache: bounds of block reads, transactions that reach the file, the checks of BLOB
// segment reads, and the memory bound.
#include "ff2/block_cache.h"
#include "ff2/format.h"
#include "ff2/table.h"
#include "ff2/test_util.h"
#include "testing/test_env.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstddef>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <filesystem>
#include <functional>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <random>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace hlff2 {
namespace {

namespace fmt = hlff2::format;

TEST(Ff2BlockCache, ReadsWritesAndCommits) {
  hltest::TempDir dir;
  const std::string path = dir / "c.ff2";
  BlockCache c;
  c.Create(path, 4096);
  EXPECT_THROW(c.Append(), Error);  // outside a transaction
  c.StartTransaction();
  for (int i = 0; i < 3; ++i) {
    BlockRef b = c.Append();
    b.mutable_data()[100] = static_cast<uint8_t>(i + 1);
  }
  EXPECT_EQ(c.FileSize(), 0u);
  c.Commit();
  EXPECT_EQ(c.FileSize(), 3u * 4096);
  EXPECT_THROW(c.Read(3), Error);
  EXPECT_THROW(c.ReadForWrite(1), Error);  // outside a transaction
  {
    BlockRef b = c.Read(2);
    EXPECT_THROW(b.mutable_data(), Error);
  }
  c.StartTransaction();
  c.ReadForWrite(1).mutable_data()[100] = 42;
  c.Abort();
  EXPECT_EQ(c.Read(1).data()[100], 2);
  c.StartTransaction();
  c.ReadForWrite(1).mutable_data()[100] = 43;
  c.Commit();
  c.Close();
  EXPECT_EQ(static_cast<uint8_t>(testing::FileBytes(path)[4096 + 100]), 43);
}

TEST(Ff2BlockCache, StaysWithinItsMemoryLimit) {
  hltest::TempDir dir;
  const std::string path = dir / "m.ff2";
  BlockCache c;
  c.Create(path, 4096);
  c.SetRamLimit(64 * 1024);
  c.StartTransaction();
  for (int i = 0; i < 100; ++i) c.Append().mutable_data()[0] = static_cast<uint8_t>(i);
  c.Commit();
  EXPECT_LE(c.RamInUse(), 64u * 1024);
  for (uint32_t i = 0; i < 100; ++i) EXPECT_EQ(c.Read(i).data()[0], i);
  EXPECT_LE(c.RamInUse(), 64u * 1024);
  // An aborted transaction that had to write appended blocks early takes them back.
  c.StartTransaction();
  for (int i = 0; i < 50; ++i) c.Append().mutable_data()[0] = 0xEE;
  EXPECT_GT(c.FileSize(), 100u * 4096);
  c.Abort();
  EXPECT_EQ(c.BlockCount(), 100u);
  EXPECT_EQ(c.FileSize(), 100u * 4096);
  c.StartTransaction();
  for (int i = 0; i < 50; ++i) EXPECT_EQ(c.Append().data()[0], 0);
  c.Commit();
  EXPECT_EQ(c.FileSize(), 150u * 4096);
  EXPECT_EQ(c.Read(120).data()[0], 0);
}

TEST(Ff2BlockCache, BLOBSegmentReadsCheckTheReference) {
  hltest::TempDir dir;
  const std::string path = dir / "b.ff2";
  Dictionary d(4096);
  d.AddField("Id", FieldType::Int32).AddField("Data", FieldType::Blob);
  d.Finish();
  RefNum ref;
  {
    Table t;
    t.Create(path, d);
    ref = t.Insert(t.NewRecord().Set("Id", int64_t{1}).Set("Data", Bytes{1, 2, 3}));
  }
  testing::ExpectSound(path, d);
  Table t;
  t.Open(path);
  BlockCache& c = t.Cache();
  const int32_t log2 = c.Log2BlockSize();
  uint64_t blobNum;
  {
    BlockRef b = c.Read(static_cast<uint32_t>(fmt::RefBlock(ref, log2)));
    Value v;
    ASSERT_FALSE(d.GetField(b.data() + fmt::RefOffset(ref, log2) + 1, 1, v));
    blobNum = static_cast<uint64_t>(std::get<int64_t>(v));
  }
  BLOBSegment s = c.ReadBLOBSegment(blobNum);
  EXPECT_EQ(s.data()[0], 'H');
  EXPECT_EQ(fmt::DecodeFixed32(s.data() + fmt::blob::kHdrLength), 3u);
  const uint32_t blobBlock = static_cast<uint32_t>(fmt::RefBlock(blobNum, log2));
  const uint64_t cases[] = {
      blobNum + 1,                                        // not a valid BLOBNum
      fmt::MakeRef(0, 28, log2),                          // block 0
      fmt::MakeRef(c.BlockCount(), 28, log2),             // beyond the end
      fmt::MakeRef(1, 28, log2),                          // the dictionary, not "FFBH"
  };
  for (uint64_t bad : cases) EXPECT_THROW(c.ReadBLOBSegment(bad), Error) << fmt::RefText(bad);
  s.block.Release();
  c.StartTransaction();
  fmt::Set32(c.ReadForWrite(blobBlock).mutable_data(), fmt::block::ThisBlock, 999);
  EXPECT_THROW(c.ReadBLOBSegment(blobNum), Error);  // ThisBlock wrong
  c.Abort();
}

// A table of `count` blocks, each filled by `fill` (given the block's number and its bytes).
void MakeBlocks(const std::string& table, uint32_t count, const std::function<void(uint32_t, uint8_t*)>& fill) {
  BlockCache c;
  c.Create(table, 4096);
  c.StartTransaction();
  for (uint32_t i = 0; i < count; ++i) fill(i, c.Append().mutable_data());
  c.Commit();
}

// Reads, changes, appends, commits and aborts at random in a cache far smaller than the file, with
// blocks held across other calls, compared at each step with what they must hold: blocks leave the
// cache and come back (changed ones of the file kept, appended ones written early) in every order.
TEST(Ff2BlockCache, RandomChangesMatchAModelOfTheFile) {
  hltest::TempDir dir;
  const std::string path = dir / "r.ff2";
  constexpr uint32_t kBlock = 4096;
  MakeBlocks(path, 120, [](uint32_t i, uint8_t* b) { std::memset(b, static_cast<int>(i), 64); });
  std::vector<std::string> committed;
  {
    const std::string bytes = testing::FileBytes(path);
    for (size_t at = 0; at < bytes.size(); at += kBlock) committed.push_back(bytes.substr(at, kBlock));
  }
  std::vector<std::string> now = committed;
  std::mt19937 random(17);
  BlockCache c;
  c.Open(path, OpenMode::kReadWrite, kBlock);
  c.SetRamLimit(16 * kBlock);
  std::vector<BlockRef> held;
  auto expectFile = [&] {
    std::string want;
    for (const std::string& b : committed) want += b;
    ASSERT_EQ(testing::FileBytes(path), want);
  };
  for (int step = 0; step < 4000 && !::testing::Test::HasFailure(); ++step) {
    SCOPED_TRACE("step " + std::to_string(step));
    const uint32_t op = random() % 100;
    const uint32_t n = static_cast<uint32_t>(random() % now.size());
    if (!c.InTransaction() && op < 60) c.StartTransaction();
    if (op < 40 && c.InTransaction()) {  // change a block
      BlockRef b = c.ReadForWrite(n);
      ASSERT_EQ(std::memcmp(b.data(), now[n].data(), kBlock), 0);
      const uint32_t at = static_cast<uint32_t>(random() % (kBlock / 8)) * 8;
      const uint64_t word = (static_cast<uint64_t>(random()) << 32) | random();
      std::memcpy(b.mutable_data() + at, &word, 8);
      std::memcpy(now[n].data() + at, &word, 8);
      if (random() % 4 == 0) held.push_back(std::move(b));
    } else if (op < 55 && c.InTransaction() && now.size() < 500) {  // append a block
      BlockRef b = c.Append();
      ASSERT_EQ(b.blockNum(), now.size());
      now.emplace_back(kBlock, '\0');
      ASSERT_EQ(std::memcmp(b.data(), now.back().data(), kBlock), 0);
      const uint8_t stamp = static_cast<uint8_t>(step);
      std::memset(b.mutable_data() + 100, stamp, 200);
      std::memset(now.back().data() + 100, static_cast<char>(stamp), 200);
      if (random() % 4 == 0) held.push_back(std::move(b));
    } else if (op < 80) {  // read a block
      BlockRef b = c.Read(n);
      ASSERT_EQ(std::memcmp(b.data(), now[n].data(), kBlock), 0) << "block " << n;
      if (random() % 8 == 0) held.push_back(std::move(b));
    } else if (op < 85 && !held.empty()) {
      held.erase(held.begin() + static_cast<std::ptrdiff_t>(random() % held.size()));
    } else if (op < 90 && c.InTransaction() && now.size() < 500) {  // appends, more than the cache holds
      for (int i = 0; i < 80; ++i) {
        BlockRef b = c.Append();
        now.emplace_back(kBlock, '\0');
        const uint8_t stamp = static_cast<uint8_t>(step + i);
        std::memset(b.mutable_data() + 8 * i, stamp, 8);
        std::memset(now.back().data() + 8 * i, static_cast<char>(stamp), 8);
      }
    } else if (op < 93 && c.InTransaction()) {
      c.Commit();
      committed = now;
      expectFile();
    } else if (op < 95 && c.InTransaction()) {
      c.Abort();
      now = committed;
      expectFile();
    } else if (!c.InTransaction()) {  // open the file again (a small one, when it grew large)
      held.clear();
      c.Close();
      if (committed.size() > 400) {
        MakeBlocks(path, 120, [](uint32_t i, uint8_t* b) { std::memset(b, static_cast<int>(i), 64); });
        committed.resize(120);
        for (uint32_t i = 0; i < 120; ++i) {
          committed[i].assign(kBlock, '\0');
          std::memset(committed[i].data(), static_cast<int>(i), 64);
        }
        now = committed;
      }
      c.Open(path, OpenMode::kReadWrite, kBlock);
      c.SetRamLimit(16 * kBlock);
    }
    ASSERT_EQ(c.BlockCount(), now.size());
  }
  held.clear();
  if (c.InTransaction()) c.Commit(), committed = now;
  c.Close();
  expectFile();
}

// A process killed at any moment of a transaction that writes over most of a file and lengthens it
// (appended blocks written early, then the commit) leaves, once the file is opened again, the file
// as it was before or as the commit left it.
TEST(Ff2BlockCache, AKilledTransactionIsTakenBackOrWhole) {
  hltest::TempDir dir;
  const std::string path = dir / "k.ff2";
  MakeBlocks(path, 3000, [](uint32_t i, uint8_t* b) { b[0] = static_cast<uint8_t>(i); });
  const std::string before = testing::FileBytes(path);
  auto change = [&] {
    BlockCache c;
    c.Open(path, OpenMode::kReadWrite, 4096);
    c.SetRamLimit(1 << 20);
    c.StartTransaction();
    for (uint32_t n = 0; n < 3000; n += 2) c.ReadForWrite(n).mutable_data()[8] = 0x77;
    for (int i = 0; i < 1000; ++i) c.Append().mutable_data()[8] = 0x77;
    c.Commit();
  };
  auto start = std::chrono::steady_clock::now();
  change();
  const int64_t whole = std::max<int64_t>(
      1, std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - start).count());
  const std::string after = testing::FileBytes(path);
  ASSERT_NE(after, before);
  std::mt19937 random(3);
  int takenBack = 0;
  for (int run = 0; run < 20; ++run) {
    SCOPED_TRACE("run " + std::to_string(run));
    testing::PutFileBytes(path, before);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      change();
      _exit(0);
    }
    std::this_thread::sleep_for(std::chrono::microseconds(static_cast<int64_t>(random() % (whole * 6 / 5 + 1))));
    kill(child, SIGKILL);
    waitpid(child, nullptr, 0);
    {
      BlockCache c;
      c.Open(path, OpenMode::kReadWrite, 4096);  // puts back what the killed process left
    }
    const std::string now = testing::FileBytes(path);
    EXPECT_TRUE(now == before || now == after) << "a half-written file of " << now.size() << " bytes";
    takenBack += now == before;
    EXPECT_FALSE(std::filesystem::exists(path + ".journal"));
  }
  EXPECT_GT(takenBack, 0) << "no kill came before the end";
}

// A table of ten blocks.
void MakeTenBlocks(const std::string& table) {
  MakeBlocks(table, 10, [](uint32_t, uint8_t* b) { b[0] = 1; });
}

// A process that dies in a transaction on the table that had to write appended blocks early (run in
// a child process, which exits with 0 when all went well).
void DieMidway(const std::string& table) {
  const pid_t child = fork();
  if (child == 0) {
    BlockCache c;
    c.Open(table, OpenMode::kReadWrite, 4096);
    c.SetRamLimit(64 * 1024);
    c.StartTransaction();
    for (int i = 0; i < 100; ++i) c.Append().mutable_data()[0] = 2;  // past the limit: written early
    _exit(0);
  }
  waitpid(child, nullptr, 0);
}

// A transaction that had written appended blocks early when its process died is taken back at the
// next open; a journal left beside a file that has since been replaced is not applied to it.
TEST(Ff2BlockCache, AJournalIsAppliedOnlyToItsOwnFile) {
  hltest::TempDir dir;
  const std::string path = dir / "j.ff2";
  MakeTenBlocks(path);
  const std::string before = testing::FileBytes(path);
  auto dieMidway = [&] {
    DieMidway(path);
    ASSERT_TRUE(std::filesystem::exists(path + ".journal"));
    ASSERT_GT(testing::FileBytes(path).size(), before.size());
  };
  dieMidway();
  // A read-only open (a verify) writes nothing: it refuses the table until an open for writing has
  // put it back.
  const std::string left = testing::FileBytes(path);
  {
    BlockCache c;
    EXPECT_THROW(c.Open(path, OpenMode::kReadOnly, 4096), Error);
  }
  EXPECT_EQ(testing::FileBytes(path), left);
  {
    BlockCache c;
    c.Open(path, OpenMode::kReadWrite, 4096);
  }
  EXPECT_EQ(testing::FileBytes(path), before);
  EXPECT_FALSE(std::filesystem::exists(path + ".journal"));

  dieMidway();
  const std::string other(8 * 4096, 'o');
  testing::PutFileBytes(path + ".new", other);
  std::filesystem::rename(path + ".new", path);
  {
    BlockCache c;
    c.Open(path, OpenMode::kReadWrite, 4096);
  }
  EXPECT_EQ(testing::FileBytes(path), other);
  EXPECT_FALSE(std::filesystem::exists(path + ".journal"));
}


// A journal that the process putting a table back may not read (another user's, a server's that
// runs under its own account) is a failure, not a table taken back. Only where the test may take
// another user's identity.
TEST(Ff2BlockCache, AJournalThatCannotBeReadIsNotTakenBack) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs to change to another user";
  hltest::TempDir dir;
  ASSERT_EQ(::chmod(dir.path().c_str(), 0777), 0);
  const std::string path = dir / "j.ff2";
  MakeTenBlocks(path);
  DieMidway(path);
  ASSERT_EQ(::chown(path.c_str(), 65534, 65534), 0);
  ASSERT_EQ(::chmod((path + ".journal").c_str(), 0600), 0);
  const std::string left = testing::FileBytes(path);
  std::fflush(nullptr);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    if (::setresgid(65534, 65534, 65534) != 0 || ::setresuid(65534, 65534, 65534) != 0) _exit(100);
    try {
      _exit(TakeBackUnfinishedChange(path) ? 1 : 2);
    } catch (const Error&) {
      _exit(0);
    }
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  if (WEXITSTATUS(status) == 100) GTEST_SKIP() << "cannot change to another user here";
  EXPECT_EQ(WEXITSTATUS(status), 0) << "1: told as taken back, 2: told as nothing left";
  EXPECT_EQ(testing::FileBytes(path), left);
  EXPECT_TRUE(TakeBackUnfinishedChange(path));
  EXPECT_FALSE(std::filesystem::exists(path + ".journal"));
}


// A journal of the first form (whole old blocks, written by an earlier version) left beside its
// table is still put back by an open for writing; beside another file it is not.
TEST(Ff2BlockCache, AJournalOfTheFirstFormIsStillTakenBack) {
  hltest::TempDir dir;
  const std::string path = dir / "v1.ff2";
  MakeBlocks(path, 6, [](uint32_t i, uint8_t* b) { std::memset(b, 'a' + static_cast<int>(i), 4096); });
  const std::string before = testing::FileBytes(path);
  // What a killed commit of that version left: blocks 0 and 3 written over, two blocks appended,
  // and a journal holding blocks 0 and 3 as they were.
  auto leave = [&](const std::string& table) {
    std::string now = before;
    now.replace(0, 100, 100, 'X');
    now.replace(3 * 4096 + 50, 4000, 4000, 'Y');
    now += std::string(2 * 4096, 'Z');
    testing::PutFileBytes(table, now);
    std::string journal(48, '\0');
    std::memcpy(journal.data(), "FF2JRNL1", 8);
    const uint32_t head[3] = {4096, 6, 2};
    std::memcpy(journal.data() + 8, head, sizeof head);
    struct statx sx {};
    EXPECT_EQ(::statx(AT_FDCWD, table.c_str(), 0, STATX_INO | STATX_BTIME, &sx), 0);
    std::memcpy(journal.data() + 20, &sx.stx_ino, 8);
    if (sx.stx_mask & STATX_BTIME) {
      std::memcpy(journal.data() + 28, &sx.stx_btime.tv_sec, 8);
      std::memcpy(journal.data() + 36, &sx.stx_btime.tv_nsec, 4);
    }
    for (uint32_t n : {0u, 3u}) {
      journal.append(reinterpret_cast<const char*>(&n), 4);
      journal += before.substr(n * 4096, 4096);
    }
    testing::PutFileBytes(table + ".journal", journal);
  };
  leave(path);
  {
    BlockCache c;
    EXPECT_THROW(c.Open(path, OpenMode::kReadOnly, 4096), Error);  // left in the middle of a change
  }
  {
    BlockCache c;
    c.Open(path, OpenMode::kReadWrite, 4096);
    EXPECT_EQ(c.BlockCount(), 6u);
  }
  EXPECT_TRUE(testing::FileBytes(path) == before);
  EXPECT_FALSE(std::filesystem::exists(path + ".journal"));

  // The same journal beside another file that took the table's name is not applied to it.
  leave(path);
  const std::string journal = testing::FileBytes(path + ".journal");
  const std::string other(9 * 4096, 'o');
  testing::PutFileBytes(path + ".new", other);
  std::filesystem::rename(path + ".new", path);
  testing::PutFileBytes(path + ".journal", journal);
  {
    BlockCache c;
    c.Open(path, OpenMode::kReadWrite, 4096);
  }
  EXPECT_TRUE(testing::FileBytes(path) == other);
  EXPECT_FALSE(std::filesystem::exists(path + ".journal"));
}

// A table of ten blocks, and a process that dies in a transaction on it that had to write
// appended blocks early: the journal it leaves takes the file back to ten blocks.
class Ff2JournalOwner : public ::testing::Test {
 protected:
  void SetUp() override {
    MakeTenBlocks(path);
    before = testing::FileBytes(path);
  }
  static std::string OpenAndRead(const std::string& table) {
    {
      BlockCache c;
      c.Open(table, OpenMode::kReadWrite, 4096);
    }
    return testing::FileBytes(table);
  }
  hltest::TempDir dir;
  const std::string path = dir / "o.ff2";
  std::string before;
};

// Another program that writes a table over in place (same inode, same birth time) makes the
// journal left beside it a stranger's: it is not applied (it would cut the new file short).
TEST_F(Ff2JournalOwner, ATableWrittenOverInPlaceIsNotTakenBack) {
  DieMidway(path);
  ASSERT_TRUE(std::filesystem::exists(path + ".journal"));
  ASSERT_GT(testing::FileBytes(path).size(), before.size());
  const std::string other(20 * 4096, 'o');
  testing::PutFileBytes(path, other);
  {
    BlockCache c;  // a read-only open does not count the stranger's journal either
    EXPECT_NO_THROW(c.Open(path, OpenMode::kReadOnly, 4096));
  }
  EXPECT_TRUE(OpenAndRead(path) == other);
  EXPECT_FALSE(std::filesystem::exists(path + ".journal"));
  // The table's own journal is still put back.
  DieMidway(path);
  const std::string left = testing::FileBytes(path);
  testing::PutFileBytes(path, left);  // the same bytes, written in place again
  EXPECT_TRUE(OpenAndRead(path) == other);
}

// Where the system refuses statx (a filter of system calls), the journal still names its
// file by inode: a journal never matches every file.
TEST_F(Ff2JournalOwner, WithoutStatxAJournalStillNamesItsFile) {
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    sock_filter filter[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_statx, 0, 1),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | EPERM),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    };
    sock_fprog program{static_cast<unsigned short>(sizeof filter / sizeof filter[0]), filter};
    if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 || prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) != 0)
      _exit(3);
    int code = 0;
    try {
      DieMidway(path);  // inherits the filter
      if (OpenAndRead(path) != before) code |= 4;  // its own journal: taken back
      DieMidway(path);
      const std::string other(20 * 4096, 'o');
      testing::PutFileBytes(path + ".new", other);
      std::filesystem::rename(path + ".new", path);
      if (OpenAndRead(path) != other) code |= 8;  // another file (another inode): left alone
    } catch (...) {
      code |= 16;
    }
    _exit(code);
  }
  int status = 0;
  waitpid(child, &status, 0);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
}  // namespace hlff2
