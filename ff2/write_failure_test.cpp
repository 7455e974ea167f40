// Writes that the system refuses part-way (a full disk, here a file size limit) take the change
// back whole: the file stays as it was, byte for byte, the open table goes on showing what the file
// holds, and it takes changes again once there is room.
#include "ff2/block_cache.h"
#include "ff2/format.h"
#include "ff2/rebuild.h"
#include "ff2/table.h"
#include "ff2/test_util.h"
#include "testing/test_env.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstring>
#include <filesystem>
#include <random>
#include <sys/resource.h>

namespace hlff2 {
namespace {

namespace fmt = hlff2::format;
using testing::ExpectSound;
using testing::FileBytes;
using testing::PutFileBytes;

// While it lives, no file of this process grows beyond `bytes`: a write past that fails (EFBIG), as
// a write to a full disk does (ENOSPC).
class FileSizeLimit {
 public:
  explicit FileSizeLimit(uint64_t bytes) {
    oldSignal_ = std::signal(SIGXFSZ, SIG_IGN);
    ::getrlimit(RLIMIT_FSIZE, &old_);
    rlimit now = old_;
    now.rlim_cur = static_cast<rlim_t>(bytes);
    EXPECT_EQ(::setrlimit(RLIMIT_FSIZE, &now), 0);
  }
  ~FileSizeLimit() {
    ::setrlimit(RLIMIT_FSIZE, &old_);
    std::signal(SIGXFSZ, oldSignal_);
  }
  FileSizeLimit(const FileSizeLimit&) = delete;
  FileSizeLimit& operator=(const FileSizeLimit&) = delete;

 private:
  rlimit old_{};
  void (*oldSignal_)(int) = SIG_DFL;
};

Dictionary Punches() { return testing::Punches(40); }

Record Punch(const Table& t, int i) {
  Record r = t.NewRecord();
  r.Set("Employee", int64_t{i % 37}).Set("In", DateTime{1700000000000 + i * 60000LL});
  r.Set("Note", "punch " + std::to_string(i));
  if (i % 5 == 0) r.Set("Photo", Bytes(static_cast<size_t>(100 + i % 900), static_cast<uint8_t>(i)));
  return r;
}

std::vector<std::vector<Value>> Contents(Table& t) {
  std::vector<std::vector<Value>> out;
  t.Scan([&](RefNum, const Record& r) {
    out.push_back(r.Values());
    return true;
  });
  return out;
}

// Each way of writing much or little, refused by the file system part-way: one insert whose new
// data block links to the last one, a batch and a copy that outgrow a small cache (so blocks are
// written before the end), and a commit whose header cannot be written last.
TEST(Ff2WriteFailure, ARefusedWriteTakesTheChangeBackWhole) {
  hltest::TempDir dir;
  const std::string path = dir / "t.ff2";
  const std::string other = dir / "other.ff2";
  {
    Table t;
    t.Create(path, Punches());
    t.BeginBatch();
    for (int i = 0; i < 600; ++i) t.Insert(Punch(t, i));
    t.EndBatch();
    Table o;
    o.Create(other, Punches());
    o.BeginBatch();
    for (int i = 0; i < 3000; ++i) o.Insert(Punch(o, 5000 + i));
    o.EndBatch();
  }

  // Inserts in one batch, taken back when one of them fails.
  auto batch = [](Table& t, int first, int count) {
    t.BeginBatch();
    try {
      for (int i = 0; i < count; ++i) t.Insert(Punch(t, first + i));
    } catch (...) {
      t.AbortBatch();
      throw;
    }
    t.EndBatch();
  };
  struct Case {
    const char* what;
    uint64_t room;       // bytes the file may grow by
    size_t ramLimit;     // of the table's cache
    bool fillLastBlock;  // the table's last data block is filled up first
    std::function<void(Table&, Table&)> change;
  };
  const Case cases[] = {
      {"one insert that needs a new data block", 0, 64 * 1024, true,
       [](Table& t, Table&) { t.Insert(Punch(t, 10000)); }},
      {"a batch that outgrows the cache", 16 * 4096, 64 * 1024, false,
       [&](Table& t, Table&) { batch(t, 20000, 4000); }},
      {"a batch whose end cannot be written", 4096, BlockCache::kDefaultRamLimit, false,
       [&](Table& t, Table&) { batch(t, 30000, 400); }},
      {"a copy that outgrows the cache", 16 * 4096, 64 * 1024, false,
       [](Table& t, Table& o) {
         CopyOptions c;
         c.fileCopy = false;
         t.CopyRecordsFrom(o, c);
       }},
  };
  int filler = 40000;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.fillLastBlock) {
      Table t;
      t.Open(path);
      while (fmt::Get32(t.Cache().Read(0).data(), fmt::header::DeletedRecordCount) != 0) t.Insert(Punch(t, filler++));
    }
    const std::string before = FileBytes(path);
    Table t, o;
    t.Open(path);
    o.Open(other, OpenMode::kReadOnly);
    t.Cache().SetRamLimit(c.ramLimit);
    const int64_t count = t.RecordCount();
    const auto contents = Contents(t);
    {
      FileSizeLimit limit(before.size() + c.room);
      EXPECT_THROW(c.change(t, o), Error);
    }
    EXPECT_TRUE(FileBytes(path) == before);
    // The open table shows what the file holds, and goes on.
    EXPECT_NO_THROW({
      EXPECT_EQ(t.RecordCount(), count);
      EXPECT_TRUE(Contents(t) == contents);
      const RefNum ref = t.Insert(Punch(t, 99999));
      t.Delete(ref);
      t.Close();
    });
    ExpectSound(path, Punches());
    if (::testing::Test::HasFailure()) PutFileBytes(path, before);  // the next case starts sound
  }
}

// A commit that rewrites more blocks than it journals at once, whose journal cannot grow past the
// first pieces: the blocks of those pieces are written over already, and the abort puts them back
// from the journal (only from what the journal holds), so the file is as it was and takes changes.
TEST(Ff2WriteFailure, AJournalRefusedPartWayStillTakesTheCommitBack) {
  hltest::TempDir dir;
  const std::string path = dir / "j.ff2";
  constexpr uint32_t kBlocks = 600;
  std::mt19937 random(7);
  auto fill = [&](uint8_t* p) {
    for (uint32_t k = 0; k < 4096; k += 4) {
      const uint32_t v = random();
      std::memcpy(p + k, &v, 4);
    }
  };
  {
    BlockCache c;
    c.Create(path, 4096);
    c.StartTransaction();
    for (uint32_t i = 0; i < kBlocks; ++i) fill(c.Append().mutable_data());
    c.Commit();
  }
  const std::string before = FileBytes(path);
  BlockCache c;
  c.Open(path, OpenMode::kReadWrite, 4096);
  c.StartTransaction();
  for (uint32_t i = 0; i < kBlocks; ++i) fill(c.ReadForWrite(i).mutable_data());  // every byte changes
  {
    // The journal of every block is a little larger than the file: it is refused near its end.
    FileSizeLimit limit(before.size());
    EXPECT_THROW(c.Commit(), Error);
    c.Abort();
  }
  EXPECT_TRUE(FileBytes(path) == before);
  EXPECT_NO_THROW({
    c.StartTransaction();
    c.ReadForWrite(1).mutable_data()[100] ^= 1;
    c.Commit();
  });
  c.Close();
  EXPECT_FALSE(std::filesystem::exists(path + ".journal"));
}

// A rebuild that runs out of room fails with its error and leaves the old table and nothing else:
// refused at its first blocks, part-way, and at the last piece, written only when it ends.
TEST(Ff2WriteFailure, ARebuildWithoutRoomLeavesTheOldTable) {
  hltest::TempDir dir;
  const std::string path = dir / "t.ff2";
  {
    Table t;
    t.Create(path, Punches());
    t.BeginBatch();
    for (int i = 0; i < 15000; ++i) t.Insert(Punch(t, i));  // some windows of writes
    t.EndBatch();
  }
  const std::string before = FileBytes(path);
  const std::string probe = dir / "probe.ff2";
  PutFileBytes(probe, before);
  RebuildTable(probe);
  const uint64_t rebuilt = std::filesystem::file_size(probe);
  for (uint64_t room : {uint64_t{3 * 4096}, before.size() / 2, rebuilt - 4096}) {
    SCOPED_TRACE(room);
    RebuildStatus status;
    {
      FileSizeLimit limit(room);
      Rebuild r(path, fmt::kCurrentVersion);
      r.Run();
      status = r.Status();
    }
    EXPECT_TRUE(status.finished);
    EXPECT_EQ(status.errorCode, kRebuildFailed);
    EXPECT_NE(status.errorMessage.find(std::strerror(EFBIG)), std::string::npos) << status.errorMessage;
    EXPECT_TRUE(FileBytes(path) == before);
    EXPECT_FALSE(std::filesystem::exists(path + ".rebuild"));
  }
  RebuildTable(path);
  ExpectSound(path, Punches());
}

}  // namespace
}  // namespace hlff2
