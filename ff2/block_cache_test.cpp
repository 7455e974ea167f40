// The block cache: bounds of block reads, transactions that reach the file, the checks of BLOB
// segment reads, and the memory bound.
#include "ff2/block_cache.h"
#include "ff2/format.h"
#include "ff2/table.h"
#include "ff2/test_util.h"
#include "testing/test_env.h"

#include <gtest/gtest.h>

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

}  // namespace
}  // namespace hlff2
