// Copying the records of one table into another: all or nothing, whatever stops the copy part-way.
#include "ff2/format.h"
#include "ff2/table.h"
#include "ff2/test_util.h"
#include "testing/test_env.h"

#include <gtest/gtest.h>

namespace hlff2 {
namespace {

namespace fmt = hlff2::format;
using testing::ExpectSound;
using testing::FileBytes;
using testing::PutFileBytes;

Dictionary Punches() { return testing::Punches(30); }

// The same fields, and a unique index on Employee that the punches of one employee break.
Dictionary PunchesOneEach() {
  Dictionary d = testing::PunchFields(30);
  d.AddIndex("OnePerEmployee", {"Employee"}, false);
  d.Finish();
  return d;
}

// The same fields and indexes, the photo required: punches without one are refused.
Dictionary PunchesWithPhotos() { return testing::Punches(30, true); }

Record Punch(const Table& t, int i) {
  Record r = t.NewRecord();
  r.Set("Employee", int64_t{i}).Set("In", DateTime{1700000000000 + i * 60000LL});
  r.Set("Note", "punch " + std::to_string(i));
  if (i % 3 == 0) r.Set("Photo", Bytes(static_cast<size_t>(200 + i % 700), static_cast<uint8_t>(i)));
  return r;
}

// The BLOBNum of a record's BLOB field, read from its slot.
uint64_t BlobNumOf(Table& t, RefNum ref, int field) {
  const int32_t log2 = t.Cache().Log2BlockSize();
  BlockRef b = t.Cache().Read(static_cast<uint32_t>(fmt::RefBlock(ref, log2)));
  Value v;
  EXPECT_FALSE(t.Dict().GetField(b.data() + fmt::RefOffset(ref, log2) + fmt::data::kRecordStart, field, v));
  return static_cast<uint64_t>(std::get<int64_t>(v));
}

// A copy stopped part-way, by a source record that cannot be read or by a record that the
// destination refuses, leaves the destination as it was, byte for byte: an empty table (filled
// slot after slot, its indexes built at the end) and one that holds records (whose blocks a small
// cache would otherwise write out early).
TEST(Ff2Copy, AFailedCopyLeavesTheDestinationAsItWas) {
  hltest::TempDir dir;
  const std::string src = dir / "src.ff2";
  const int kRecords = 3000;
  {
    Table s;
    s.Create(src, Punches());
    s.BeginBatch();
    for (int i = 0; i < kRecords; ++i) s.Insert(Punch(s, i));
    s.EndBatch();
  }
  // A second source whose record 2400 has a BLOB that cannot be read.
  const std::string damaged = dir / "damaged.ff2";
  {
    PutFileBytes(damaged, FileBytes(src));
    uint64_t blobNum;
    {
      Table s;
      s.Open(damaged);
      blobNum = BlobNumOf(s, s.ReadWindow(2400, 1)[0].first, 4);
    }
    std::string bytes = FileBytes(damaged);
    bytes[blobNum] = 'X';  // the header segment's mark
    PutFileBytes(damaged, bytes);
  }
  // A third whose record 2500 repeats an employee, against the unique index.
  const std::string repeated = dir / "repeated.ff2";
  {
    Table s;
    s.Create(repeated, Punches());
    s.BeginBatch();
    for (int i = 0; i < kRecords; ++i) s.Insert(Punch(s, i == 2500 ? 7 : i));
    s.EndBatch();
  }

  struct Case {
    const char* what;
    std::string source;
    Dictionary (*destination)();
    int existing;  // records in the destination before the copy
  };
  const Case cases[] = {
      {"unreadable BLOB into an empty table", damaged, Punches, 0},
      {"unreadable BLOB into a table with records", damaged, Punches, 500},
      {"key violation into an empty table", repeated, PunchesOneEach, 0},
      {"key violation into a table with records", repeated, PunchesOneEach, 500},
      {"required field left null into an empty table", src, PunchesWithPhotos, 0},
      {"required field left null into a table with records", src, PunchesWithPhotos, 500},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string dst = dir / "dst.ff2";
    const Dictionary dict = c.destination();
    {
      Table d;
      d.Create(dst, dict, CreateOptions{fmt::kCurrentVersion, true});
      d.BeginBatch();
      for (int i = 0; i < c.existing; ++i) d.Insert(Punch(d, 100000 + i).Set("Photo", Bytes(50, 1)));
      d.EndBatch();
    }
    const std::string before = FileBytes(dst);
    {
      Table s, d;
      s.Open(c.source, OpenMode::kReadOnly);
      d.Open(dst);
      d.Cache().SetRamLimit(64 * 1024);
      CopyOptions recordByRecord;
      recordByRecord.fileCopy = false;
      EXPECT_THROW(d.CopyRecordsFrom(s, recordByRecord), Error);
      EXPECT_EQ(d.RecordCount(), c.existing);
    }
    EXPECT_TRUE(FileBytes(dst) == before);
    ExpectSound(dst, dict);
    // The table goes on working after the failed copy.
    Table d;
    d.Open(dst);
    d.Insert(Punch(d, 900000));
    EXPECT_EQ(d.RecordCount(), c.existing + 1);
  }
}

// Records arrive as they were, in chain order, with their BLOBs, or with BLOB fields null without
// BLOBs; a table just created with the source's dictionary and version becomes a copy of its file.
TEST(Ff2Copy, CopiesRecordsWithAndWithoutBlobs) {
  hltest::TempDir dir;
  const std::string src = dir / "src.ff2";
  {
    Table s;
    s.Create(src, Punches());
    s.BeginBatch();
    std::vector<RefNum> refs;
    for (int i = 0; i < 2000; ++i) refs.push_back(s.Insert(Punch(s, (i * 7919) % 2000)));
    s.EndBatch();
    for (size_t i = 0; i < refs.size(); i += 3) s.Delete(refs[i]);
    Record r = Punch(s, 5000);
    r.SetNull(2);
    s.Insert(r);
  }
  Table s;
  s.Open(src, OpenMode::kReadOnly);
  std::vector<std::vector<Value>> expected;
  s.Scan([&](RefNum, const Record& r) {
    expected.push_back(r.Values());
    return true;
  });

  struct Case {
    const char* what;
    int32_t version;
    bool blobs;
    bool fileCopy;
    int existing;
    bool sameFile;
  };
  const Case cases[] = {
      {"file copy", fmt::kCurrentVersion, true, true, 0, true},
      {"another version", 21000, true, true, 0, false},
      {"record by record", fmt::kCurrentVersion, true, false, 0, false},
      {"without BLOBs", fmt::kCurrentVersion, false, true, 0, false},
      {"into a table with records", fmt::kCurrentVersion, true, true, 3, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string dst = dir / "dst.ff2";
    std::vector<std::vector<Value>> want;
    {
      Table d;
      d.Create(dst, Punches(), CreateOptions{c.version, true});
      for (int i = 0; i < c.existing; ++i) {
        d.Insert(Punch(d, 90000 + i).Set(0, int64_t{100000 + i}));
        want.push_back(d.ReadWindow(i, 1, BlobLoad::kContents)[0].second.Values());
      }
      for (auto v : expected) {
        if (!c.blobs) v[4] = Value{};
        want.push_back(v);
      }
      CopyOptions o;
      o.blobs = c.blobs;
      o.fileCopy = c.fileCopy;
      int64_t lastDone = -1;
      o.progress = [&](int64_t done, int64_t total) {
        EXPECT_EQ(total, s.RecordCount());
        EXPECT_GE(done, lastDone);
        lastDone = done;
      };
      d.CopyRecordsFrom(s, o);
      if (c.sameFile) {
        EXPECT_TRUE(FileBytes(dst) == FileBytes(src));
      }
      EXPECT_EQ(lastDone, s.RecordCount());
      EXPECT_EQ(d.RecordCount(), s.RecordCount() + c.existing);
      EXPECT_EQ(d.Version(), c.version);
      std::vector<std::vector<Value>> got;
      d.Scan([&](RefNum, const Record& r) {
        got.push_back(r.Values());
        return true;
      });
      EXPECT_EQ(got, want);
      // The indexes find every record.
      for (size_t i = 0; i < got.size(); i += 97)
        EXPECT_TRUE(d.Find(1, {got[i][0]}).has_value()) << i;
      // New records go on numbering after the source's.
      RefNum ref = d.Insert(Punch(d, 77777));
      EXPECT_GT(std::get<int64_t>(d.Read(ref).Get(0)), c.existing > 0 ? 2001 : 2000);
      d.Delete(ref);
    }
    ExpectSound(dst, Punches());
  }
}

// A source whose header overstates its record count (a damaged header) is copied by the records
// its data chain holds; the count sizes nothing.
TEST(Ff2Copy, ACopyGoesByTheRecordsNotTheHeadersCount) {
  hltest::TempDir dir;
  const std::string src = dir / "src.ff2";
  {
    Table s;
    s.Create(src, Punches());
    for (int i = 0; i < 40; ++i) s.Insert(Punch(s, i));
  }
  std::string bytes = FileBytes(src);
  fmt::Set32(reinterpret_cast<uint8_t*>(bytes.data()), fmt::header::RecordCount, 0x7FFFFFFF);
  PutFileBytes(src, bytes);
  Table s, d;
  s.Open(src, OpenMode::kReadOnly);
  d.Create(dir / "dst.ff2", Punches());
  CopyOptions o;
  o.fileCopy = false;
  d.CopyRecordsFrom(s, o);
  EXPECT_EQ(d.RecordCount(), 40);
}

// Without BLOBs, a required BLOB field refuses the copy; a failed batch of the caller's own is
// dropped whole by AbortBatch, and a change that fails part-way drops the batch it is in.
TEST(Ff2Copy, BatchesAreAllOrNothing) {
  hltest::TempDir dir;
  const std::string path = dir / "t.ff2";
  Table t;
  t.Create(path, Punches());
  for (int i = 0; i < 50; ++i) t.Insert(Punch(t, i));
  t.Close();
  const std::string before = FileBytes(path);

  t.Open(path);
  t.BeginBatch();
  for (int i = 0; i < 20; ++i) t.Insert(Punch(t, 1000 + i));
  t.BeginBatch();  // nested
  t.Insert(Punch(t, 2000));
  t.AbortBatch();
  EXPECT_THROW(t.Insert(Punch(t, 2001)), Error);
  EXPECT_THROW(t.EndBatch(), Error);
  EXPECT_EQ(t.RecordCount(), 50);
  t.Close();
  EXPECT_TRUE(FileBytes(path) == before);

  // A refused insert leaves the batch going; the rest is written.
  t.Open(path);
  t.BeginBatch();
  t.Insert(Punch(t, 3000));
  EXPECT_THROW(t.Insert(t.NewRecord()), Error);  // Employee is required
  t.Insert(Punch(t, 3001));
  t.EndBatch();
  EXPECT_EQ(t.RecordCount(), 52);
  t.Close();
  ExpectSound(path, Punches());
}

}  // namespace
}  // namespace hlff2
