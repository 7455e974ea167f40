// Rebuild (pack): the live records into a new file of the requested version, the refusal of other
// versions, and a rebuild killed part-way leaving the old file as it was.
#include "ff2/bulk_file.h"
#include "ff2/format.h"
#include "ff2/rebuild.h"
#include "ff2/table.h"
#include "ff2/test_util.h"
#include "testing/test_env.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace hlff2 {
namespace {

Dictionary PunchDict() {
  Dictionary d(4096);
  d.AddField("Id", FieldType::AutoInc)
      .AddField("Employee", FieldType::Int32, 0, true)
      .AddField("In", FieldType::DateTime)
      .AddField("Photo", FieldType::BlobGraphic);
  d.AddIndex("ById", {"Id"}, false);
  d.AddIndex("ByEmployee", {"Employee", "In"}, true);
  d.Finish();
  return d;
}

// A table with deleted records and BLOBs; answers the live records' values in chain order.
std::vector<std::vector<Value>> MakeTable(const std::string& path, int records) {
  Table t;
  t.Create(path, PunchDict());
  t.BeginBatch();
  std::vector<RefNum> refs;
  for (int i = 0; i < records; ++i) {
    Record r = t.NewRecord();
    r.Set("Employee", int64_t{i % 17}).Set("In", DateTime{1700000000000 + int64_t{i} * 60000});
    if (i % 5 == 0) r.Set("Photo", Bytes(static_cast<size_t>(i % 3000), static_cast<uint8_t>(i)));
    refs.push_back(t.Insert(r));
  }
  t.EndBatch();
  for (size_t i = 0; i < refs.size(); i += 4) t.Delete(refs[i]);
  std::vector<std::vector<Value>> live;
  t.Scan([&](RefNum, const Record& r) {
    live.push_back(r.Values());
    return true;
  });
  return live;
}

std::vector<std::vector<Value>> Contents(const std::string& path) {
  Table t;
  t.Open(path);
  std::vector<std::vector<Value>> out;
  t.Scan([&](RefNum, const Record& r) {
    out.push_back(r.Values());
    return true;
  });
  return out;
}

// Rebuilds the table at path into version 21000: the file must be sound and, byte for byte, the
// file that copying its records into a new table of that version through the cache writes.
void ExpectRebuildWritesWhatACopyWrites(const std::string& path, const Dictionary& d) {
  const std::string expected = path + ".expected";
  {
    Table src, dst;
    src.Open(path);
    dst.Create(expected, d, CreateOptions{21000, false});
    CopyOptions copy;
    copy.fileCopy = false;
    dst.CopyRecordsFrom(src, copy);
  }
  RebuildTable(path, 21000);
  testing::ExpectSound(path, d);
  EXPECT_TRUE(testing::FileBytes(path) == testing::FileBytes(expected));
}

TEST(Ff2Rebuild, WritesLiveRecordsInTheRequestedVersion) {
  hltest::TempDir dir;
  const std::string path = dir / "Times.ff2";
  auto live = MakeTable(path, 400);
  testing::ExpectSound(path, PunchDict());
  const auto before = std::filesystem::file_size(path);
  for (int32_t version : {21000, 21500}) {
    Rebuild r(path, version);
    r.Start();
    r.Wait();
    RebuildStatus s = r.Status();
    EXPECT_TRUE(s.finished);
    EXPECT_EQ(s.errorCode, kRebuildOk) << s.errorMessage;
    EXPECT_EQ(s.percent, 100);
    testing::ExpectSound(path, PunchDict());
    Table t;
    t.Open(path);
    EXPECT_EQ(t.Version(), version);
    t.Close();
    EXPECT_EQ(Contents(path), live);
  }
  EXPECT_LT(std::filesystem::file_size(path), before);
  // The counter of the automatic increment carries on.
  Table t;
  t.Open(path);
  RefNum ref = t.Insert(t.NewRecord().Set("Employee", int64_t{1}));
  EXPECT_EQ(t.Read(ref).Get("Id"), Value{int64_t{401}});
}

// The rebuild writes its file past the block cache. It must be, byte for byte, the file that
// copying the same records into a new table through the cache writes, and pass the format reader
// that shares no code with the engine: across block sizes, BLOBs larger than what the rebuild
// writes at once, keys that come in no order (some alike in their first sixteen bytes and more),
// deleted records and a table left without any.
TEST(Ff2Rebuild, WritesTheFileThatACopyOfTheRecordsWrites) {
  struct Case {
    const char* name;
    uint32_t blockSize;
    int records;
    bool deleteAll;
  };
  const Case cases[] = {
      {"small", 4096, 2500, false},
      {"large", 65536, 2500, false},
      {"emptied", 4096, 300, true},
  };
  hltest::TempDir dir;
  std::vector<std::string> rebuilt;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Dictionary d(c.blockSize);
    d.AddField("Id", FieldType::AutoInc)
        .AddField("Employee", FieldType::Int32, 0, true)
        .AddField("In", FieldType::DateTime)
        .AddField("Name", FieldType::Text, 24)
        .AddField("Photo", FieldType::Blob);
    d.AddIndex("ById", {"Id"}, false);
    d.AddIndex("ByEmployee", {"Employee", "In"}, true);
    d.AddIndex("ByName", {"Name"}, true);
    d.Finish();
    const std::string path = dir / (std::string(c.name) + ".ff2");
    {
      Table t;
      t.Create(path, d);
      t.BeginBatch();
      std::vector<RefNum> refs;
      uint64_t seed = 88172645463325252ull;
      for (int i = 0; i < c.records; ++i) {
        seed ^= seed << 13, seed ^= seed >> 7, seed ^= seed << 17;
        Record r = t.NewRecord();
        r.Set("Employee", static_cast<int64_t>(seed % 97)).Set("In", DateTime{1700000000000 + i * 60000});
        if (i % 7) r.Set("Name", "Employee number " + std::to_string(1000000 + seed % 31));
        if (i % 9 == 0) r.Set("Photo", Bytes(static_cast<size_t>(seed % 9000), static_cast<uint8_t>(i)));
        if (i == 1234) r.Set("Photo", Bytes(3u << 20, 0x5A));
        refs.push_back(t.Insert(r));
      }
      t.EndBatch();
      for (size_t i = 0; i < refs.size(); i += c.deleteAll ? 1 : 3) t.Delete(refs[i]);
    }
    ExpectRebuildWritesWhatACopyWrites(path, d);
    rebuilt.push_back(path);
  }
  if (!testing::HaveFormatReader()) GTEST_SKIP() << "python3 or the format reader is missing";
  std::string output;
  EXPECT_EQ(testing::RunFormatReader(rebuilt, output), 0) << output;
  EXPECT_EQ(output.find("finding:"), std::string::npos) << output;
}

// Records narrower than a slot's least size (the slot's tail is not the record's), a last block
// part full: byte for byte the file a copy of the records writes.
TEST(Ff2Rebuild, WritesNarrowRecordsAsACopyDoes) {
  hltest::TempDir dir;
  Dictionary d(4096);
  d.AddField("On", FieldType::Boolean).AddField("Count", FieldType::Int16);
  d.AddIndex("ByCount", {"Count", "On"}, true);
  d.Finish();
  ASSERT_GT(d.RecLenPlusTrailer(), format::data::kRecordStart + d.RecordLength());
  const std::string path = dir / "narrow.ff2";
  {
    Table t;
    t.Create(path, d);
    t.BeginBatch();
    std::vector<RefNum> refs;
    for (int i = 0; i < 20000; ++i) {
      Record r = t.NewRecord();
      if (i % 5) r.Set("On", static_cast<int64_t>(i % 3 == 0));
      if (i % 7) r.Set("Count", static_cast<int64_t>((i * 7919) % 65536 - 32768));
      refs.push_back(t.Insert(r));
    }
    t.EndBatch();
    for (size_t i = 0; i < refs.size(); i += 11) t.Delete(refs[i]);
    t.Delete(refs.back());
  }
  ExpectRebuildWritesWhatACopyWrites(path, d);
}

// The rebuild's key order is the order a stable sort by memcmp gives, for keys of every length
// up to and past the sixteen bytes the order looks at first: keys in order, in reverse, alike,
// alike in their first sixteen bytes, in buckets some of which come in order and some not, and
// alike but for their last two bytes (where the compare's second load overlaps its first).
TEST(Ff2Rebuild, OrdersKeysAsAStableSortDoes) {
  for (uint32_t kl = 1; kl <= 40; ++kl) {
    for (int shape = 0; shape < 6; ++shape) {
      SCOPED_TRACE(::testing::Message() << "kl " << kl << " shape " << shape);
      const size_t n = 5000;
      std::vector<uint8_t> keys(n * kl);
      uint64_t seed = 0x2545F4914F6CDD1Dull + kl;
      for (size_t i = 0; i < n; ++i) {
        seed ^= seed << 13, seed ^= seed >> 7, seed ^= seed << 17;
        uint8_t* k = keys.data() + i * kl;
        for (uint32_t j = 0; j < kl; ++j) k[j] = static_cast<uint8_t>(seed >> (8 * (j % 8)));
        if (shape == 0 || shape == 1) {  // ascending or descending by position
          const uint64_t v = shape == 0 ? i : n - i;
          for (uint32_t j = 0; j < std::min<uint32_t>(kl, 4); ++j) k[j] = static_cast<uint8_t>(v >> (8 * (3 - j)));
        } else if (shape == 2) {  // few values: many alike
          std::memset(k, static_cast<int>(seed % 3), kl);
        } else if (shape == 3) {  // the first sixteen bytes alike, the rest random
          std::memset(k, 0x42, std::min<uint32_t>(kl, 16));
        } else if (shape == 4) {  // a group, then a value that grows within it; one group out of order
          k[0] = static_cast<uint8_t>(seed % 61);
          for (uint32_t j = 1; j < kl; ++j)
            k[j] = static_cast<uint8_t>((k[0] == 7 ? n - i : i) >> (8 * ((kl - 1 - j) % 4)));
        } else {  // alike but for the last two bytes, each one of 0x00, 0x01, 0x80 and 0xFF
          std::memset(k, 0x61, kl);
          static constexpr uint8_t kLast[] = {0x00, 0x01, 0x80, 0xFF};
          k[kl - 1] = kLast[seed % 4];
          if (kl > 1) k[kl - 2] = kLast[(seed >> 8) % 4];
        }
      }
      std::vector<uint32_t> want(n);
      for (size_t i = 0; i < n; ++i) want[i] = static_cast<uint32_t>(i);
      std::stable_sort(want.begin(), want.end(), [&](uint32_t a, uint32_t b) {
        return std::memcmp(keys.data() + a * kl, keys.data() + b * kl, kl) < 0;
      });
      std::vector<uint32_t> got = detail::KeyOrder(keys.data(), kl, n);
      if (got.empty()) {  // in order as they are
        for (size_t i = 0; i < n; ++i) got.push_back(static_cast<uint32_t>(i));
      }
      EXPECT_EQ(got, want);
    }
  }
}

// Keys compared by the rebuild's own compare order as memcmp orders them: every length, keys that
// differ first at each byte, in either direction.
TEST(Ff2Rebuild, ComparesKeysAsMemcmpDoes) {
  auto sign = [](int c) { return (c > 0) - (c < 0); };
  for (uint32_t kl = 1; kl <= 40; ++kl) {
    SCOPED_TRACE(kl);
    std::vector<uint8_t> a(kl), b(kl);
    for (uint32_t i = 0; i < kl; ++i) a[i] = b[i] = static_cast<uint8_t>(0x41 + i * 37);
    EXPECT_EQ(detail::CompareKeys(a.data(), b.data(), kl), 0);
    for (uint32_t at = 0; at < kl; ++at) {
      for (uint8_t other : {uint8_t{0x00}, uint8_t{0x7F}, uint8_t{0x80}, uint8_t{0xFF}}) {
        std::vector<uint8_t> c = a;
        c[at] = other;
        // A difference after the first one must not count.
        if (at + 1 < kl) c[kl - 1] ^= 0xFF;
        EXPECT_EQ(sign(detail::CompareKeys(a.data(), c.data(), kl)), sign(std::memcmp(a.data(), c.data(), kl)));
        EXPECT_EQ(sign(detail::CompareKeys(c.data(), a.data(), kl)), sign(std::memcmp(c.data(), a.data(), kl)));
      }
    }
  }
}

TEST(Ff2Rebuild, RefusesVersionsOutsideTheOutputRange) {
  hltest::TempDir dir;
  const std::string path = dir / "log.ff2";
  MakeTable(path, 20);
  testing::ExpectSound(path, PunchDict());
  const std::string bytes = testing::FileBytes(path);
  for (int32_t version : {20000, 20999, 21501, 29999}) {
    Rebuild r(path, version);
    r.Run();
    RebuildStatus s = r.Status();
    EXPECT_TRUE(s.finished);
    EXPECT_EQ(s.errorCode, kRebuildBadVersion);
    EXPECT_EQ(s.errorMessage, "The output version must be >= 21000 and <= 21500");
    EXPECT_THROW(CheckOutputVersion(version), Error);
  }
  EXPECT_NO_THROW(CheckOutputVersion(21000));
  EXPECT_EQ(testing::FileBytes(path), bytes);
  // A table held open elsewhere is refused, and left alone.
  Table holder;
  holder.Open(path);
  Rebuild r(path, 21500);
  r.Run();
  EXPECT_EQ(r.Status().errorCode, kRebuildOpenFailed);
  holder.Close();
  EXPECT_EQ(testing::FileBytes(path), bytes);
}

// The file written aside holds the table's records from the first one on (and stays behind when
// the rebuild is killed): nobody may read it whom the table's own rights keep out. The rebuilt
// table keeps the table's owner and group too: a pack run by root must leave a table the server's
// own account can still open (where the test may give a file to another user).
TEST(Ff2Rebuild, TheFileWrittenAsideHasTheTablesRightsAndTheRebuiltOneItsOwner) {
  hltest::TempDir dir;
  const bool root = ::geteuid() == 0;
  const struct {
    mode_t mode;
    uid_t owner;
    gid_t group;
  } cases[] = {{0600, ::geteuid(), ::getegid()}, {0640, ::geteuid(), ::getegid()}, {0600, 4243, 4242}};
  for (const auto& c : cases) {
    if (c.owner != ::geteuid() && !root) continue;
    const std::string path = dir / ("rights" + std::to_string(c.mode) + "_" + std::to_string(c.owner) + ".ff2");
    MakeTable(path, 3000);
    ASSERT_EQ(::chown(path.c_str(), c.owner, c.group), 0);
    ASSERT_EQ(::chmod(path.c_str(), c.mode), 0);
    mode_t aside = 0;
    Rebuild r(path, 21500);
    r.OnPercent([&](int) {
      struct stat st {};
      if (aside == 0 && ::stat((path + ".rebuild").c_str(), &st) == 0) aside = st.st_mode & 07777;
    });
    r.Run();
    EXPECT_EQ(r.Status().errorCode, kRebuildOk) << r.Status().errorMessage;
    EXPECT_EQ(aside, c.mode);
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, c.mode);
    EXPECT_EQ(st.st_uid, c.owner) << path;
    EXPECT_EQ(st.st_gid, c.group) << path;
  }
}

// The rebuild writes on a thread of its own and sorts large indexes on others; a process that
// cannot start another thread (here: a user at its limit of processes) still rebuilds, on its own
// thread. Only where the test may take another user's identity.
TEST(Ff2Rebuild, RebuildsWhereNoThreadCanBeStarted) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs to change to another user";
  hltest::TempDir dir;
  ASSERT_EQ(::chmod(dir.path().c_str(), 0777), 0);
  const std::string path = dir / "threads.ff2";
  const auto live = MakeTable(path, 140000);  // enough to sort its index apart
  ASSERT_EQ(::chmod(path.c_str(), 0666), 0);
  std::fflush(nullptr);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    const rlimit one{1, 1};
    if (::setresgid(65534, 65534, 65534) != 0 || ::setresuid(65534, 65534, 65534) != 0 ||
        ::setrlimit(RLIMIT_NPROC, &one) != 0)
      _exit(100);
    try {
      std::thread([] {}).join();
      _exit(101);  // the limit does not hold here
    } catch (const std::exception&) {
    }
    Rebuild r(path, 21500);
    r.Run();
    _exit(r.Status().errorCode);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  if (WEXITSTATUS(status) >= 100) GTEST_SKIP() << "no thread limit can be set here (" << WEXITSTATUS(status) << ")";
  EXPECT_EQ(WEXITSTATUS(status), kRebuildOk);
  EXPECT_FALSE(std::filesystem::exists(path + ".rebuild"));
  testing::ExpectSound(path, PunchDict());
  EXPECT_EQ(Contents(path), live);
}

TEST(Ff2Rebuild, KilledPartWayLeavesTheOldFile) {
  hltest::TempDir dir;
  const std::string path = dir / "big.ff2";
  MakeTable(path, 30000);
  const std::string bytes = testing::FileBytes(path);
  int ready[2];
  ASSERT_EQ(pipe(ready), 0);
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    close(ready[0]);
    Rebuild r(path, 21000);
    // The rebuild stops where it is, a few percent in, and waits there to be killed.
    r.OnPercent([&](int percent) {
      if (percent < 5) return;
      char c = 'R';
      (void)!write(ready[1], &c, 1);
      for (;;) pause();
    });
    r.Run();
    char c = 'F';
    (void)!write(ready[1], &c, 1);
    _exit(0);
  }
  close(ready[1]);
  char c = 0;
  ASSERT_EQ(read(ready[0], &c, 1), 1);
  kill(child, SIGKILL);
  int status = 0;
  waitpid(child, &status, 0);
  close(ready[0]);
  ASSERT_EQ(c, 'R') << "the rebuild finished before it could be killed";
  EXPECT_TRUE(WIFSIGNALED(status));
  EXPECT_TRUE(std::filesystem::exists(path + ".rebuild"));  // it was stopped part-way
  EXPECT_EQ(testing::FileBytes(path), bytes);
  testing::ExpectSound(path, PunchDict());
  // The next rebuild clears what the killed one left.
  RebuildTable(path, 21500);
  EXPECT_FALSE(std::filesystem::exists(path + ".rebuild"));
  testing::ExpectSound(path, PunchDict());
}

}  // namespace
}  // namespace hlff2
