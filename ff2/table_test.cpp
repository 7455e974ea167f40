// Tables through close and reopen: every field type, nulls, BLOBs of every size, deletes with slot
// reuse, B-tree indexes over several levels, every block size, and the refusals of files that are
// not tables. Every test that writes a table checks it with the format-only invariant checker.
#include "ff2/btree.h"
#include "ff2/format.h"
#include "ff2/table.h"
#include "ff2/test_util.h"
#include "ff2/text_length.h"
#include "testing/test_env.h"
#include "testing/wide_slots.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cstdio>
#include <functional>
#include <malloc.h>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <grp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace hlff2 {
namespace {

namespace fmt = hlff2::format;
using testing::ExpectSound;
using testing::FileBytes;
using testing::PutFileBytes;

Dictionary AllTypes(uint32_t blockSize) {
  Dictionary d(blockSize);
  d.AddField("Id", FieldType::AutoInc)
      .AddField("Flag", FieldType::Boolean)
      .AddField("Small", FieldType::Int16)
      .AddField("Number", FieldType::Int32, 0, true)
      .AddField("Big", FieldType::Int64)
      .AddField("Amount", FieldType::Double)
      .AddField("When", FieldType::DateTime)
      .AddField("Name", FieldType::Text, 40)
      .AddField("Data", FieldType::Blob)
      .AddField("Memo", FieldType::BlobMemo);
  d.AddIndex("ByNumber", {"Number"}, false);
  d.AddIndex("ByName", {"Name", "Amount"}, true);
  d.Finish();
  return d;
}

Bytes Pattern(size_t n, uint32_t seed) {
  Bytes b(n);
  std::mt19937 g(seed);
  for (auto& x : b) x = static_cast<uint8_t>(g());
  return b;
}

// The dictionary of a number N and a BLOB B, in 4096-byte blocks.
Dictionary NumberAndBlob() {
  Dictionary d(4096);
  d.AddField("N", FieldType::Int32).AddField("B", FieldType::Blob);
  d.Finish();
  return d;
}

// A new table of NumberAndBlob() at `path`, record i holding N = i and B = blobs[i]; their RefNums.
std::vector<RefNum> CreateNumberedBlobs(const std::string& path, const std::vector<Bytes>& blobs) {
  Table t;
  t.Create(path, NumberAndBlob());
  std::vector<RefNum> refs;
  for (size_t i = 0; i < blobs.size(); ++i)
    refs.push_back(t.Insert(t.NewRecord().Set("N", static_cast<int64_t>(i)).Set("B", blobs[i])));
  return refs;
}

Record Sample(const Table& t, int i, size_t blobSize) {
  Record r = t.NewRecord();
  r.Set("Flag", int64_t{i % 2});
  r.Set("Small", int64_t{-i});
  r.Set("Number", int64_t{i});
  r.Set("Big", int64_t{1} << 40 | i);
  r.Set("Amount", i * 0.25 - 3);
  r.Set("When", MakeDateTime(2026, 3, 1 + i % 28, 7, 30, 15, i % 1000));
  r.Set("Name", "name " + std::to_string(i % 7));
  r.Set("Data", Pattern(blobSize, static_cast<uint32_t>(i)));
  r.Set("Memo", std::string("memo ") + std::to_string(i));
  return r;
}

class Ff2BlockSizes : public ::testing::TestWithParam<uint32_t> {};

// Every field type, a record of nulls, and BLOBs of 0 bytes, a few bytes and many content
// segments spread over several lookup segments survive closing and reopening.
TEST_P(Ff2BlockSizes, RoundTripThroughReopen) {
  const uint32_t bs = GetParam();
  hltest::TempDir dir;
  const std::string path = dir / "all.ff2";
  Dictionary d = AllTypes(bs);
  // Enough content segments for more than two lookup segments of 16 entries.
  const size_t bigBlob = static_cast<size_t>(bs) * 40 + 123;
  const std::vector<size_t> sizes = {0, 3, bigBlob, 1, 5000};
  std::vector<RefNum> refs;
  {
    Table t;
    t.Create(path, d);
    for (size_t i = 0; i < sizes.size(); ++i) refs.push_back(t.Insert(Sample(t, static_cast<int>(i), sizes[i])));
    Record nulls = t.NewRecord();
    nulls.Set("Number", int64_t{999});
    refs.push_back(t.Insert(nulls));
  }
  ExpectSound(path, d);

  Table t;
  t.Open(path);
  EXPECT_EQ(t.Version(), 21500);
  EXPECT_EQ(t.RecordCount(), 6);
  EXPECT_TRUE(t.Dict() == d);
  for (size_t i = 0; i < sizes.size(); ++i) {
    Record r = t.Read(refs[i]);
    Record want = Sample(t, static_cast<int>(i), sizes[i]);
    want.Set("Id", int64_t(i + 1));
    for (int f = 0; f < r.FieldCount(); ++f) {
      if (f == d.FieldNumber("Memo")) {
        EXPECT_EQ(r.Text(f), std::get<std::string>(want.Get(f))) << i;
      } else {
        EXPECT_EQ(r.Get(f), want.Get(f)) << "record " << i << " field " << d.Field(f).name;
      }
    }
  }
  Record nulls = t.Read(refs.back());
  EXPECT_EQ(nulls.Get("Id"), Value{int64_t{6}});
  for (const char* f : {"Flag", "Small", "Big", "Amount", "When", "Name", "Data", "Memo"})
    EXPECT_TRUE(IsNull(nulls.Get(f))) << f;
  Record stub = t.Read(refs[2], BlobLoad::kStub);
  EXPECT_EQ(stub.Get("Data"), Value{BlobStub{static_cast<uint32_t>(bigBlob)}});
  EXPECT_EQ(t.ReadBlob(refs[2], d.FieldNumber("Data")), Pattern(bigBlob, 2));
  EXPECT_EQ(t.Find(1, {int64_t{2}}), refs[2]);
  EXPECT_FALSE(t.Find(1, {int64_t{77}}));
}

INSTANTIATE_TEST_SUITE_P(Every, Ff2BlockSizes, ::testing::Values(4096u, 8192u, 16384u, 32768u, 65536u));

// The end of a text in a field of every size up to a few 64-byte pieces, with its zero byte at
// every place or none, the other bytes each value there is (ones and high bytes fool a careless
// word-wise search): both the search this processor runs and the one every processor runs. Each
// field ends its own allocation, so a look past its end is caught under the address checker.
TEST(Ff2Table, TextLengthAtEverySizeAndZeroPlace) {
  for (size_t size = 0; size <= 200; ++size) {
    std::vector<uint8_t> field(size);
    for (int fill = 1; fill < 256; fill += (size < 80 ? 1 : 17)) {
      for (size_t zero = 0; zero <= size; ++zero) {  // size: no zero byte
        std::fill(field.begin(), field.end(), static_cast<uint8_t>(fill));
        for (size_t k = zero; k < size; k += 3) field[k] = 0;  // more zeros after the first
        for (size_t k = zero + 1; k < size; k += 3) field[k] = 0x01;
        for (size_t k = zero + 2; k < size; k += 3) field[k] = 0x80;
        EXPECT_EQ(detail::TextLength(field.data(), size), zero) << "size " << size << " fill " << fill;
        EXPECT_EQ(detail::TextLengthByWords(field.data(), size), zero) << "size " << size << " fill " << fill;
        if (::testing::Test::HasFailure()) return;
      }
    }
  }
}

// Every field type, in fields whose order mixes the types (decoding goes through them grouped by
// type), more than 16 of them (three bytes of null flags): a scan, a read and a window give back
// each record as it went in, with no field null, each one field null alone (its flag in the first,
// second or third byte), and every field null.
TEST(Ff2Table, EveryFieldTypeAndEveryNullReadBack) {
  hltest::TempDir dir;
  const std::string path = dir / "types.ff2";
  const std::vector<FieldType> types = {
      FieldType::BlobFile,  FieldType::Text,        FieldType::DateTime,      FieldType::Boolean, FieldType::BlobMemo,
      FieldType::Int64,     FieldType::AutoInc,     FieldType::Double,        FieldType::Int16,   FieldType::BlobOle,
      FieldType::Int32,     FieldType::BlobGraphic, FieldType::BlobFormatted, FieldType::Blob,    FieldType::BlobTyped,
      FieldType::Text,      FieldType::Int16,       FieldType::Boolean,       FieldType::Double,  FieldType::Int32};
  Dictionary d(4096);
  for (size_t f = 0; f < types.size(); ++f)
    d.AddField("F" + std::to_string(f), types[f], types[f] == FieldType::Text ? 5 + 70 * (f % 2) : 0);
  d.Finish();
  const int fields = d.FieldCount();
  ASSERT_GT(fields, 16);
  auto value = [&](int i, int f) -> Value {
    const int64_t x = i * 31 + f;
    switch (types[static_cast<size_t>(f)]) {
      case FieldType::Boolean: return int64_t{(i + f) % 2};
      case FieldType::Int16: return -x;
      case FieldType::Int32: return x * 1000;
      case FieldType::AutoInc: return 500 + x;
      case FieldType::Int64: return x << 36;
      case FieldType::Double: return x * 0.5;
      case FieldType::DateTime: return DateTime{1700000000000 + x};
      case FieldType::Text: return std::string(static_cast<size_t>(x % 5), static_cast<char>('a' + f));
      default: return Pattern(static_cast<size_t>(x % 300), static_cast<uint32_t>(x));
    }
  };
  // Record k: no null (0), field k - 1 null alone (1 to fields; not the automatic number, which the
  // insert fills), every field null (fields + 1).
  const int autoInc = 6;
  std::vector<std::vector<Value>> want;
  std::vector<RefNum> refs;
  {
    Table t;
    t.Create(path, d);
    for (int k = 0; k <= fields + 1; ++k) {
      if (k == autoInc + 1) continue;
      Record r = t.NewRecord();
      for (int f = 0; f < fields; ++f) {
        const bool null = k == fields + 1 ? f != autoInc : f == k - 1;
        r.Set(f, null ? Value{} : value(k, f));
      }
      refs.push_back(t.Insert(r));
      want.push_back(r.Values());
    }
  }
  ExpectSound(path, d);
  Table t;
  t.Open(path);
  auto loaded = [&](const std::vector<Value>& w, BlobLoad load) {
    std::vector<Value> out = w;
    for (int f = 0; f < fields; ++f)
      if (const Bytes* b = std::get_if<Bytes>(&out[static_cast<size_t>(f)]); b && load == BlobLoad::kStub)
        out[static_cast<size_t>(f)] = BlobStub{static_cast<uint32_t>(b->size())};
    return out;
  };
  for (BlobLoad load : {BlobLoad::kContents, BlobLoad::kStub}) {
    size_t k = 0;
    t.Scan([&](RefNum ref, const Record& r) {
      EXPECT_EQ(ref, refs.at(k));
      EXPECT_EQ(r.Values(), loaded(want.at(k), load)) << "scan, record " << k;
      ++k;
      return true;
    }, load);
    EXPECT_EQ(k, want.size());
    for (size_t i = 0; i < refs.size(); ++i)
      EXPECT_EQ(t.Read(refs[i], load).Values(), loaded(want[i], load)) << "read, record " << i;
    const auto window = t.ReadWindow(0, static_cast<int>(refs.size()), load);
    ASSERT_EQ(window.size(), want.size());
    for (size_t i = 0; i < window.size(); ++i)
      EXPECT_EQ(window[i].second.Values(), loaded(want[i], load)) << "window, record " << i;
  }
}

// Texts of every length up to their field's size (one byte, an odd size, a size of whole words,
// one that runs over several 64-byte pieces), of bytes that are not letters too, read back whole
// by a scan and by a read. A text ends at its first zero byte also where other bytes follow it in
// the field, as another writer may leave them.
TEST(Ff2Table, TextsOfEveryLengthReadBack) {
  hltest::TempDir dir;
  const std::string path = dir / "texts.ff2";
  const std::vector<uint32_t> sizes = {1, 13, 40, 150};
  Dictionary d(4096);
  for (uint32_t size : sizes) d.AddField("Text" + std::to_string(size), FieldType::Text, size);
  d.Finish();
  // High bytes, and ones (which a word-wise search for a zero byte can mistake for one).
  std::string pool;
  while (pool.size() < 160)
    pool += std::string("\x01\x80\xff\x01\x7f") + "abcdefghijklmnopqrstuvwxyz0123456789ABCDEFGHIJ";
  auto text = [&](size_t len, size_t shift) { return pool.substr(shift % 8, len); };
  std::vector<std::vector<Value>> want;
  std::vector<RefNum> refs;
  {
    Table t;
    t.Create(path, d);
    for (size_t len = 0; len <= sizes.back(); ++len) {
      Record r = t.NewRecord();
      for (size_t f = 0; f < sizes.size(); ++f) r.Set(static_cast<int>(f), text(std::min<size_t>(len, sizes[f]), len));
      refs.push_back(t.Insert(r));
      want.push_back(r.Values());
    }
    Record cut = t.NewRecord();
    const std::string far(70, 'x');
    cut.Set(0, "c").Set(1, "cut|at a zero").Set(2, "cut|at a zero, with more bytes after it");
    cut.Set(3, far + "cut|at a zero, past the first 64 bytes");
    refs.push_back(t.Insert(cut));
    cut.Set(1, "cut").Set(2, "cut").Set(3, far + "cut");
    want.push_back(cut.Values());
  }
  // The cut record's texts get a zero byte in the middle, with their bytes after it left as they are.
  std::string bytes = FileBytes(path);
  int cuts = 0;
  for (size_t at = bytes.find("cut|"); at != std::string::npos; at = bytes.find("cut|", at + 1), ++cuts)
    bytes[at + 3] = '\0';
  ASSERT_EQ(cuts, 3);
  PutFileBytes(path, bytes);

  Table t;
  t.Open(path);
  std::vector<std::vector<Value>> scanned;
  t.Scan([&](RefNum, const Record& r) {
    scanned.push_back(r.Values());
    return true;
  });
  EXPECT_EQ(scanned, want);
  for (size_t i = 0; i < refs.size(); ++i) EXPECT_EQ(t.Read(refs[i]).Values(), want[i]) << "record " << i;
}

// A scan reads every record whole, its BLOBs wherever they lie (near their record, or over many
// blocks further on), with their contents or as their lengths; the one record it decodes into
// goes from values to nulls and back. It sees the table as it is when each record is reached:
// within a batch, the batch's own records and BLOBs; after a visit that changed the table, the
// change (records deleted ahead are not visited, records inserted ahead are, with their BLOBs).
TEST(Ff2Table, ScansReadBlobsAndSeeTheTableAsItIsNow) {
  hltest::TempDir dir;
  const std::string path = dir / "scan.ff2";
  const Dictionary d = AllTypes(4096);
  auto blobSize = [](int i) -> size_t { return i % 97 == 0 ? 3 * 4096 + 7 : static_cast<size_t>(i * 37 % 700); };
  // Record i; two in five with nulls where the others have values (in one byte of null flags or
  // the other).
  auto make = [&](const Table& t, int i) {
    Record r = Sample(t, i, blobSize(i));
    if (i % 5 == 0)
      for (const char* f : {"Flag", "Amount", "Name"}) r.Set(f, Value{});
    if (i % 5 == 1)
      for (const char* f : {"Data", "Memo"}) r.Set(f, Value{});
    return r;
  };
  std::map<int, RefNum> refs;  // by Number
  {
    Table t;
    t.Create(path, d);
    t.BeginBatch();
    for (int i = 0; i < 2000; ++i) refs[i] = t.Insert(make(t, i));
    t.EndBatch();
  }
  Table t;
  t.Open(path);
  // Scans and checks every record against what was inserted; answers the Numbers seen.
  auto scan = [&](const std::string& when, BlobLoad load, const std::function<void(int)>& also = {}) {
    SCOPED_TRACE(when);
    std::set<int> seen;
    t.Scan(
        [&](RefNum ref, const Record& r) {
          const int i = static_cast<int>(std::get<int64_t>(r.Get("Number")));
          EXPECT_EQ(ref, refs.at(i)) << i;
          const Record want = make(t, i);
          for (int f = 1; f < d.FieldCount(); ++f) {  // all but the automatic number
            Value w = want.Get(f);
            if (IsBlobType(d.Field(f).type) && !IsNull(w)) {
              if (const std::string* text = std::get_if<std::string>(&w)) w = Bytes(text->begin(), text->end());
              if (load == BlobLoad::kStub) w = BlobStub{static_cast<uint32_t>(std::get<Bytes>(w).size())};
            }
            EXPECT_EQ(r.Get(f), w) << "record " << i << " field " << d.Field(f).name;
          }
          seen.insert(i);
          if (also) also(i);
          return true;
        },
        load);
    return seen;
  };
  auto numbers = [&] {
    std::set<int> all;
    for (const auto& [i, ref] : refs) all.insert(i);
    return all;
  };
  EXPECT_EQ(scan("as opened", BlobLoad::kContents), numbers());
  EXPECT_EQ(scan("as opened, lengths only", BlobLoad::kStub), numbers());

  // Within a batch: records deleted and inserted (their slots and BLOBs among the old ones).
  t.BeginBatch();
  for (int i = 0; i < 2000; i += 7) {
    t.Delete(refs.at(i));
    refs.erase(i);
  }
  for (int i = 2000; i < 2300; ++i) refs[i] = t.Insert(make(t, i));
  EXPECT_EQ(scan("in a batch", BlobLoad::kContents), numbers());
  t.EndBatch();
  EXPECT_EQ(scan("after the batch", BlobLoad::kContents), numbers());
  // A batch that outgrows the cache's memory (its new blocks go to the file before the commit).
  t.Cache().SetRamLimit(64 * 1024);
  t.BeginBatch();
  for (int i = 5000; i < 6500; ++i) refs[i] = t.Insert(make(t, i));
  EXPECT_EQ(scan("in a batch larger than the cache", BlobLoad::kContents), numbers());
  t.EndBatch();
  t.Cache().SetRamLimit(BlockCache::kDefaultRamLimit);
  EXPECT_EQ(scan("after the larger batch", BlobLoad::kContents), numbers());

  // A visit that changes the table: at the first record, records far ahead are deleted and new
  // ones go into the slots freed ahead of the scan; both as their own changes and in a batch.
  for (bool batched : {false, true}) {
    if (batched) t.BeginBatch();
    const int base = batched ? 4000 : 3000;
    bool changed = false;
    const std::set<int> seen =
        scan(batched ? "changed by a visit in a batch" : "changed by a visit", BlobLoad::kContents, [&](int current) {
          if (changed) return;
          changed = true;
          // The records inserted last, in slots that lie ahead of the first one seen.
          std::vector<int> ahead;
          for (auto it = refs.rbegin(); it != refs.rend() && ahead.size() < 40; ++it)
            if (it->first != current) ahead.push_back(it->first);
          for (int i : ahead) {
            t.Delete(refs.at(i));
            refs.erase(i);
          }
          for (int i = base; i < base + 20; ++i) refs[i] = t.Insert(make(t, i));
        });
    if (batched) t.EndBatch();
    EXPECT_EQ(seen, numbers());
  }
  t.Close();
  ExpectSound(path, d);
}

// A scan in a batch holds a copy of the blocks it reads, the BLOB blocks after its records' block
// among them. A visit that adds records (into the free slots after the current one, their BLOBs
// into a BLOB block of that copy) and deletes others makes the copy stale: the scan sees the
// added records with their BLOBs and not the deleted ones.
TEST(Ff2Table, AScanInABatchSeesBlobsAddedIntoBlocksItHolds) {
  hltest::TempDir dir;
  const std::string path = dir / "held.ff2";
  const Dictionary d = NumberAndBlob();
  std::map<int64_t, RefNum> refs;
  Table t;
  t.Create(path, d);
  auto blob = [](int64_t n) { return Pattern(static_cast<size_t>(60 + n % 200), static_cast<uint32_t>(n)); };
  for (int64_t n = 0; n < 40; ++n) refs[n] = t.Insert(t.NewRecord().Set("N", n).Set("B", blob(n)));
  for (BlobLoad load : {BlobLoad::kContents, BlobLoad::kStub}) {
    t.BeginBatch();
    std::set<int64_t> seen;
    bool changed = false;
    t.Scan([&](RefNum ref, const Record& r) {
      const int64_t n = std::get<int64_t>(r.Get("N"));
      EXPECT_EQ(ref, refs.at(n)) << n;
      const Bytes want = blob(n);
      if (load == BlobLoad::kStub) EXPECT_EQ(r.Get("B"), Value{BlobStub{static_cast<uint32_t>(want.size())}}) << n;
      else EXPECT_EQ(r.Get("B"), Value{want}) << n;
      seen.insert(n);
      if (!changed) {
        changed = true;
        for (int64_t k = 0; k < 5; ++k) {
          const int64_t added = 1000 * (load == BlobLoad::kStub ? 2 : 1) + k;
          refs[added] = t.Insert(t.NewRecord().Set("N", added).Set("B", blob(added)));
        }
        for (auto it = std::prev(refs.end(), 8); it != std::prev(refs.end(), 5);) {
          t.Delete(it->second);
          it = refs.erase(it);
        }
      }
      return true;
    }, load);
    t.EndBatch();
    std::set<int64_t> all;
    for (const auto& [n, ref] : refs) all.insert(n);
    EXPECT_EQ(seen, all);
  }
  t.Close();
  ExpectSound(path, d);
}

// A damaged BLOB gives a scan the error a read gives (a read looks at each block through the cache,
// which names what is wrong; a scan looks first in the run of blocks it holds, which here holds
// the BLOB's blocks), whether its contents or only its length are asked for.
TEST(Ff2Table, ScanOfADamagedBlobFailsAsAReadDoes) {
  hltest::TempDir dir;
  const std::string path = dir / "damaged.ff2";
  const Dictionary d = NumberAndBlob();
  std::vector<Bytes> blobs;
  for (size_t i = 0; i < 40; ++i) blobs.push_back(Pattern(100 + 7 * i, 7));
  const std::vector<RefNum> refs = CreateNumberedBlobs(path, blobs);
  const std::string good = FileBytes(path);
  const int32_t log2 = 12;
  auto get64 = [&](const std::string& b, size_t at) { return fmt::DecodeFixed64(reinterpret_cast<const uint8_t*>(b.data() + at)); };
  auto put64 = [](std::string& b, size_t at, uint64_t v) { fmt::EncodeFixed64(reinterpret_cast<uint8_t*>(b.data() + at), v); };
  auto fieldAt = [&](RefNum ref) {
    return fmt::RefBlock(ref, log2) * 4096 + fmt::RefOffset(ref, log2) + fmt::data::kRecordStart +
           static_cast<size_t>(d.Field(1).offset);
  };
  // The first record whose BLOB lies after its data block (the first BLOBs go into a block before it).
  const uint64_t dataBlock = fmt::RefBlock(refs[0], log2);
  size_t target = 0;
  while (target < refs.size() && fmt::RefBlock(get64(good, fieldAt(refs[target])), log2) < dataBlock) ++target;
  ASSERT_LT(target, refs.size());
  const RefNum ref = refs[target];
  ASSERT_EQ(fmt::RefBlock(ref, log2), dataBlock);
  const size_t field = fieldAt(ref);
  const uint64_t head = get64(good, field);
  const uint64_t blobBlock = fmt::RefBlock(head, log2);
  const size_t headAt = blobBlock * 4096 + fmt::RefOffset(head, log2);
  const uint64_t lookup = get64(good, headAt + fmt::blob::kHdrFirstLookup);
  const size_t firstEntry = fmt::RefBlock(lookup, log2) * 4096 + fmt::RefOffset(lookup, log2) + fmt::blob::LookupEntryOffset(1);
  // The run a scan reads first holds the data block and the BLOB's blocks.
  ASSERT_GT(blobBlock, dataBlock);
  ASSERT_LT(blobBlock - dataBlock, 4u);
  ASSERT_EQ(fmt::RefBlock(lookup, log2), blobBlock);

  struct Case {
    const char* what;
    std::function<void(std::string&)> damage;
    std::string error;  // part of the read's error text
    bool lengthFails;   // whether asking only for the length fails too
  };
  const std::vector<Case> cases = {
      {"the BLOB points into its record's data block",
       [&](std::string& b) { put64(b, field, fmt::MakeRef(dataBlock, fmt::blob::kFirstSegment, log2)); },
       "which is not a BLOB block", true},
      {"the BLOB block names another block", [&](std::string& b) { b[blobBlock * 4096 + fmt::block::ThisBlock.offset] ^= 1; },
       "names itself block", true},
      {"the BLOB's header is not a live one", [&](std::string& b) { b[headAt + fmt::blob::kHdrMark] = 'D'; },
       "is not a live BLOB", true},
      {"the BLOB points into the file header", [&](std::string& b) { put64(b, field, fmt::MakeRef(0, fmt::blob::kFirstSegment, log2)); },
       "points outside the table's blocks", true},
      {"the BLOB points past the last block",
       [&](std::string& b) { put64(b, field, fmt::MakeRef(b.size() / 4096, fmt::blob::kFirstSegment, log2)); },
       "points outside the table's blocks", true},
      {"the BLOB's offset is not a segment's", [&](std::string& b) { put64(b, field, head + 8); }, "Invalid BLOB reference",
       true},
      {"a content segment lies in the data block",
       [&](std::string& b) { put64(b, firstEntry, fmt::MakeRef(dataBlock, fmt::blob::kFirstSegment, log2)); },
       "which is not a BLOB block", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::string bytes = good;
    c.damage(bytes);
    PutFileBytes(path, bytes);
    Table t;
    t.Open(path, OpenMode::kReadOnly);
    std::string readError;
    try {
      t.Read(ref);
    } catch (const Error& e) {
      readError = e.what();
    }
    EXPECT_NE(readError.find(c.error), std::string::npos) << readError;
    for (BlobLoad load : {BlobLoad::kContents, BlobLoad::kStub}) {
      std::string scanError;
      try {
        t.Scan([](RefNum, const Record&) { return true; }, load);
      } catch (const Error& e) {
        scanError = e.what();
      }
      if (load == BlobLoad::kContents || c.lengthFails) EXPECT_EQ(scanError, readError);
      else EXPECT_EQ(scanError, "");
    }
  }
}

// Where new BLOB segments go (the header's LastBLOBBlock and that block's first unused byte) is
// ours, kept in bytes that the format leaves open; a table written elsewhere may hold anything
// there. A new BLOB takes room in that block only where the room is whole 64-byte units at segment
// steps after the block's last segment and nothing has been written into it; otherwise it starts a
// block of its own, and no BLOB already in the table is touched, not even one whose bytes are zero
// where the first unused byte is said to be.
TEST(Ff2Table, NewBlobsTakeOnlyRoomThatNothingUses) {
  hltest::TempDir dir;
  const std::string path = dir / "room.ff2";
  const Dictionary d = NumberAndBlob();
  std::vector<RefNum> refs;
  // Last, a BLOB of zeros: a header, four content units and a lookup, the last BLOB block's top six.
  const Bytes zeros(200, 0);
  RefNum zeroRef = 0;
  {
    Table t;
    t.Create(path, d);
    for (int i = 0; i < 12; ++i)
      refs.push_back(
          t.Insert(t.NewRecord().Set("N", int64_t{i}).Set("B", Pattern(150 + 40 * i, static_cast<uint32_t>(i)))));
    zeroRef = t.Insert(t.NewRecord().Set("N", int64_t{12}).Set("B", zeros));
  }
  const std::string good = FileBytes(path);
  const int32_t last =
      fmt::DecodeFixed32(reinterpret_cast<const uint8_t*>(good.data() + fmt::header::LastBLOBBlock.offset));
  ASSERT_GT(last, 0);
  const size_t at = static_cast<size_t>(last) * 4096 + fmt::blob::NextFreeOffset.offset;
  const uint32_t used = fmt::DecodeFixed32(reinterpret_cast<const uint8_t*>(good.data() + at));
  ASSERT_GT(used, fmt::blob::kFirstSegment + 2 * fmt::blob::kSegmentUnit);  // live segments lie below it
  ASSERT_LT(used + 8 * fmt::blob::kSegmentUnit, 4096u);                     // and room above it
  const uint32_t zerosAt = used - 6 * fmt::blob::kSegmentUnit;              // the zeros' header segment
  ASSERT_EQ(good[static_cast<size_t>(last) * 4096 + zerosAt], static_cast<char>(fmt::blob::kMarkLive));
  struct Case {
    const char* what;
    uint32_t firstUnused;
    bool roomTaken;  // the new BLOB goes into that block
  };
  const std::vector<Case> cases = {
      {"the first unused byte is the block's first segment", fmt::blob::kFirstSegment, false},
      {"it lies within the live segments", zerosAt - 2 * fmt::blob::kSegmentUnit, false},
      {"it lies within a live BLOB's run of zeros", zerosAt + 3 * fmt::blob::kSegmentUnit, false},
      {"it is not at a segment step", used + 2, false},
      {"it is the one we wrote", used, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::string bytes = good;
    fmt::EncodeFixed32(reinterpret_cast<uint8_t*>(bytes.data() + at), c.firstUnused);
    PutFileBytes(path, bytes);
    {
      Table t;
      t.Open(path);
      const RefNum added = t.Insert(t.NewRecord().Set("N", int64_t{99}).Set("B", Pattern(300, 99)));
      for (size_t i = 0; i < refs.size(); ++i)
        EXPECT_EQ(t.ReadBlob(refs[i], 1), Pattern(150 + 40 * i, static_cast<uint32_t>(i))) << "record " << i;
      EXPECT_EQ(t.ReadBlob(zeroRef, 1), zeros);
      EXPECT_EQ(t.ReadBlob(added, 1), Pattern(300, 99));
    }
    const std::string after = FileBytes(path);
    EXPECT_EQ(after.size() == good.size(), c.roomTaken);
    if (c.roomTaken) ExpectSound(path, d);
  }
}

// Zero bytes are no sign of room: a BLOB may hold long runs of them. A first unused byte that lies
// within such a BLOB (at a segment step, over zeros) must not let a new BLOB be written over it.
TEST(Ff2Table, NewBlobsLeaveTheZerosOfABlobAlone) {
  hltest::TempDir dir;
  const std::string path = dir / "zeros.ff2";
  const Bytes zeros(3000, 0);
  const RefNum first = CreateNumberedBlobs(path, {zeros}).front();
  std::string bytes = FileBytes(path);
  const int32_t last =
      fmt::DecodeFixed32(reinterpret_cast<const uint8_t*>(bytes.data() + fmt::header::LastBLOBBlock.offset));
  ASSERT_GT(last, 0);
  // Ten units into the block: within the content of the BLOB, which follows its header segment.
  fmt::EncodeFixed32(reinterpret_cast<uint8_t*>(bytes.data()) + static_cast<size_t>(last) * 4096 +
                         fmt::blob::NextFreeOffset.offset,
                     fmt::blob::kFirstSegment + 10 * fmt::blob::kSegmentUnit);
  PutFileBytes(path, bytes);
  Table t;
  t.Open(path);
  const RefNum added = t.Insert(t.NewRecord().Set("N", int64_t{2}).Set("B", Pattern(700, 2)));
  EXPECT_EQ(t.ReadBlob(first, 1), zeros);
  EXPECT_EQ(t.ReadBlob(added, 1), Pattern(700, 2));
}

// A deleted BLOB is linked after the one the header's DeletedBLOBTail names, in bytes of that
// segment that only a deleted BLOB's header leaves to the list. A tail that names a live segment (a
// damaged header, one written elsewhere), or a segment step within one whose byte there happens to
// be a deleted header's mark, must not have those bytes written: they are another record's BLOB. The
// deleted BLOB then starts the list, as it does for a tail that names no BLOB segment at all.
TEST(Ff2Table, ADeleteLeavesALiveSegmentThatTheDeletedBlobTailNamesAlone) {
  hltest::TempDir dir;
  const std::string path = dir / "tail.ff2";
  // The last BLOB is all deleted marks, so that every step within its content segment looks like
  // the start of a deleted header.
  const std::vector<Bytes> blobs = {Pattern(150, 0), Pattern(350, 1), Bytes(550, fmt::blob::kMarkDeleted)};
  const std::vector<RefNum> refs = CreateNumberedBlobs(path, blobs);
  const std::string good = FileBytes(path);
  const auto* h = reinterpret_cast<const uint8_t*>(good.data());
  const int32_t last = fmt::Get32(h, fmt::header::LastBLOBBlock);
  ASSERT_GT(last, 0);
  const uint8_t* block = h + static_cast<size_t>(last) * 4096;
  // The segments of the last BLOB, the last of each kind in the block.
  std::map<uint8_t, uint32_t> lastOf;
  for (uint32_t at = fmt::blob::kFirstSegment; at < static_cast<uint32_t>(fmt::Get32(block, fmt::blob::NextFreeOffset));) {
    lastOf[block[at]] = at;
    const uint32_t length = block[at] == fmt::blob::kMarkLive ? fmt::blob::kHdrSize : fmt::DecodeFixed16(block + at + 2);
    at += (length + fmt::blob::kSegmentUnit - 1) / fmt::blob::kSegmentUnit * fmt::blob::kSegmentUnit;
  }
  for (const uint8_t mark : {fmt::blob::kMarkLive, fmt::blob::kLookupMarkByte, fmt::blob::kContentMarkByte})
    ASSERT_TRUE(lastOf.count(mark)) << mark;
  const uint32_t withinContent = lastOf[fmt::blob::kContentMarkByte] + fmt::blob::kSegmentUnit;
  ASSERT_EQ(block[withinContent], fmt::blob::kMarkDeleted);
  auto inBlock = [](int64_t n, uint32_t at) { return fmt::MakeRef(static_cast<uint64_t>(n), at, 12); };
  const std::pair<std::string, uint64_t> cases[] = {
      {"the live header", inBlock(last, lastOf[fmt::blob::kMarkLive])},
      {"the lookup segment", inBlock(last, lastOf[fmt::blob::kLookupMarkByte])},
      {"the content segment", inBlock(last, lastOf[fmt::blob::kContentMarkByte])},
      {"a step within the content segment", inBlock(last, withinContent)},
      {"a data block", inBlock(fmt::Get32(h, fmt::header::FirstDataBlock), fmt::blob::kFirstSegment)},
      {"a block past the file's end", inBlock(static_cast<int64_t>(good.size() / 4096 + 3), fmt::blob::kFirstSegment)},
      {"no segment step", inBlock(last, lastOf[fmt::blob::kMarkLive] + 1)},
  };
  for (const auto& [what, tail] : cases) {
    SCOPED_TRACE("the tail names " + what);
    std::string bytes = good;
    fmt::Set64(reinterpret_cast<uint8_t*>(bytes.data()), fmt::header::DeletedBLOBHead, tail);
    fmt::Set64(reinterpret_cast<uint8_t*>(bytes.data()), fmt::header::DeletedBLOBTail, tail);
    PutFileBytes(path, bytes);
    {
      Table t;
      t.Open(path);
      t.Delete(refs[0]);
    }
    Table t;
    t.Open(path);
    for (size_t i = 1; i < blobs.size(); ++i) EXPECT_EQ(t.ReadBlob(refs[i], 1), blobs[i]);
    const std::string after = FileBytes(path);
    const auto* ah = reinterpret_cast<const uint8_t*>(after.data());
    const uint64_t head = fmt::Get64(ah, fmt::header::DeletedBLOBHead);
    EXPECT_EQ(fmt::Get64(ah, fmt::header::DeletedBLOBTail), head);
    EXPECT_EQ(ah[fmt::RefBlock(head, 12) * 4096 + fmt::RefOffset(head, 12)], fmt::blob::kMarkDeleted);
  }
}

// A record whose BLOB field names a step within another BLOB's segment, whose byte there looks like
// a live header's mark (a damaged record, one written elsewhere), must not have its delete mark and
// link written there: they are that BLOB's bytes. The delete is refused as damaged.
TEST(Ff2Table, ADeleteRefusesABlobWithinAnotherBlobsSegment) {
  hltest::TempDir dir;
  const std::string path = dir / "within.ff2";
  const Dictionary d = NumberAndBlob();
  const Bytes marks(550, fmt::blob::kMarkLive);  // every step within its content looks like a live header
  const std::vector<RefNum> refs = CreateNumberedBlobs(path, {Pattern(150, 0), marks});
  const RefNum named = refs[0], holder = refs[1];
  std::string bytes = FileBytes(path);
  auto* h = reinterpret_cast<uint8_t*>(bytes.data());
  auto fieldOf = [&](RefNum ref) {
    return h + fmt::RefBlock(ref, 12) * 4096 + fmt::RefOffset(ref, 12) + fmt::data::kRecordStart + d.Field(1).offset;
  };
  const uint64_t head = fmt::DecodeFixed64(fieldOf(holder));
  const uint8_t* block = h + fmt::RefBlock(head, 12) * 4096;
  const uint64_t lookup = fmt::DecodeFixed64(block + fmt::RefOffset(head, 12) + fmt::blob::kHdrFirstLookup);
  const uint64_t content = fmt::DecodeFixed64(h + fmt::RefBlock(lookup, 12) * 4096 + fmt::RefOffset(lookup, 12) +
                                              fmt::blob::LookupEntryOffset(1));
  const uint64_t within = content + fmt::blob::kSegmentUnit;
  ASSERT_EQ(h[fmt::RefBlock(within, 12) * 4096 + fmt::RefOffset(within, 12)], fmt::blob::kMarkLive);
  fmt::EncodeFixed64(fieldOf(named), within);
  PutFileBytes(path, bytes);
  {
    Table t;
    t.Open(path);
    try {
      t.Delete(named);
      ADD_FAILURE() << "the delete was taken";
    } catch (const Error& e) {
      EXPECT_EQ(std::string(e.what()), "The table \"" + path + "\" is damaged: BLOB " + fmt::RefText(within) +
                                           " lies within another BLOB's segment.");
    }
  }
  Table t;
  t.Open(path);
  EXPECT_EQ(t.ReadBlob(holder, 1), marks);
  EXPECT_TRUE(t.IsLiveRecord(named));
}

// A new table at `path` of six records N = 0..5, each with 800 bytes of text, which fill more than
// one data block; the file's bytes.
std::string CreateSixRecordsInDataBlocks(const std::string& path) {
  Dictionary d(4096);
  d.AddField("N", FieldType::Int32).AddField("T", FieldType::Text, 900);
  d.Finish();
  Table t;
  t.Create(path, d);
  for (int i = 0; i < 6; ++i) t.Insert(t.NewRecord().Set("N", int64_t{i}).Set("T", std::string(800, 'a' + i)));
  t.Close();
  return FileBytes(path);
}

// A new data block is linked after the block the header's LastDataBlock names. A header that names
// another block there (a damaged one, one written elsewhere), or none while the chain has blocks,
// must not have that block's bytes written, nor the chain cut short: the new block goes after the
// chain's true end, and every record is still found.
TEST(Ff2Table, ANewDataBlockGoesAfterTheChainsTrueEnd) {
  hltest::TempDir dir;
  const std::string path = dir / "last.ff2";
  const std::string good = CreateSixRecordsInDataBlocks(path);
  const auto* h = reinterpret_cast<const uint8_t*>(good.data());
  const int32_t first = fmt::Get32(h, fmt::header::FirstDataBlock);
  ASSERT_NE(first, fmt::Get32(h, fmt::header::LastDataBlock));  // two data blocks at least
  const std::pair<const char*, int32_t> cases[] = {
      {"the dictionary's block", fmt::Get32(h, fmt::header::DataDictBlockNum)},
      {"the index header", fmt::Get32(h, fmt::header::IndexHeaderBlockNum)},
      {"the chain's first block", first},
      {"none", -1},
  };
  for (const auto& [what, last] : cases) {
    SCOPED_TRACE(std::string("LastDataBlock names ") + what);
    std::string bytes = good;
    auto* hb = reinterpret_cast<uint8_t*>(bytes.data());
    fmt::Set32(hb, fmt::header::LastDataBlock, last);
    fmt::Set64(hb, fmt::header::FirstDeletedRecord, fmt::kNoRef);  // the insert needs a new block
    PutFileBytes(path, bytes);
    {
      Table t;
      t.Open(path);
      t.Insert(t.NewRecord().Set("N", int64_t{6}).Set("T", std::string("new")));
    }
    Table t;
    try {
      t.Open(path);
    } catch (const Error& e) {
      ADD_FAILURE() << e.what();
      continue;
    }
    std::vector<int64_t> seen;
    t.Scan([&](RefNum, const Record& r) { return seen.push_back(std::get<int64_t>(r.Get(0))), true; });
    EXPECT_EQ(seen, (std::vector<int64_t>{0, 1, 2, 3, 4, 5, 6}));
  }
}

// Where the header's LastDataBlock ends no chain, the chain is walked to its end. A chain that loops
// back or runs into a block that is no data block has no end: the insert is refused as damaged, at
// once rather than walking for ever, and the file stays as it was.
TEST(Ff2Table, AnInsertRefusesADataChainWithoutAnEnd) {
  hltest::TempDir dir;
  const std::string path = dir / "loop.ff2";
  const std::string good = CreateSixRecordsInDataBlocks(path);
  const auto* h = reinterpret_cast<const uint8_t*>(good.data());
  const int32_t first = fmt::Get32(h, fmt::header::FirstDataBlock), last = fmt::Get32(h, fmt::header::LastDataBlock);
  ASSERT_NE(first, last);
  const std::pair<const char*, int32_t> cases[] = {
      {"back to the chain's first block", first},
      {"to itself", last},
      {"to the index header", fmt::Get32(h, fmt::header::IndexHeaderBlockNum)},
      {"past the file's end", static_cast<int32_t>(good.size() / 4096 + 2)},
  };
  for (const auto& [what, next] : cases) {
    SCOPED_TRACE(std::string("the chain's last block links on ") + what);
    std::string bytes = good;
    auto* hb = reinterpret_cast<uint8_t*>(bytes.data());
    fmt::Set32(hb + static_cast<size_t>(last) * 4096, fmt::data::NextDataBlock, next);
    fmt::Set32(hb, fmt::header::LastDataBlock, first);
    fmt::Set64(hb, fmt::header::FirstDeletedRecord, fmt::kNoRef);  // the insert needs a new block
    PutFileBytes(path, bytes);
    {
      Table t;
      t.Open(path);
      try {
        t.Insert(t.NewRecord().Set("N", int64_t{6}).Set("T", std::string("new")));
        ADD_FAILURE() << "the insert was taken";
      } catch (const Error& e) {
        EXPECT_EQ(std::string(e.what()), "The table \"" + path + "\" is damaged: the data block chain is broken.");
      }
    }
    EXPECT_TRUE(FileBytes(path) == bytes);
  }
}

// Deleted slots go on the deleted chain and are taken again by later inserts; BLOBs of deleted
// records go on the deleted-BLOB list.
TEST(Ff2Table, DeletesReuseSlots) {
  hltest::TempDir dir;
  const std::string path = dir / "del.ff2";
  Dictionary d = AllTypes(4096);
  std::map<RefNum, int> model;
  std::vector<RefNum> freed;
  {
    Table t;
    t.Create(path, d);
    for (int i = 0; i < 300; ++i) model[t.Insert(Sample(t, i, i % 3 ? 10 : 0))] = i;
    int n = 0;
    for (auto it = model.begin(); it != model.end();) {
      if (n++ % 3 == 0) {
        t.Delete(it->first);
        freed.push_back(it->first);
        it = model.erase(it);
      } else {
        ++it;
      }
    }
    EXPECT_THROW(t.Delete(freed.front()), Error);
    EXPECT_FALSE(t.IsLiveRecord(freed.front()));
  }
  ExpectSound(path, d);
  {
    Table t;
    t.Open(path);
    EXPECT_EQ(t.RecordCount(), static_cast<int64_t>(model.size()));
    for (int i = 0; i < static_cast<int>(freed.size()); ++i) {
      RefNum ref = t.Insert(Sample(t, 1000 + i, 0));
      EXPECT_NE(std::find(freed.begin(), freed.end(), ref), freed.end()) << "a new slot was used while deleted ones were free";
      model[ref] = 1000 + i;
    }
  }
  ExpectSound(path, d);
  Table t;
  t.Open(path);
  std::map<RefNum, int> seen;
  t.Scan([&](RefNum ref, const Record& r) {
    seen[ref] = static_cast<int>(std::get<int64_t>(r.Get("Number")));
    return true;
  });
  EXPECT_EQ(seen, model);
}

// A record shorter than the deleted chain's link (the slot is longer than mark and record): an
// insert into a slot that held a link leaves the slot's bytes after the record zero (links to
// slots of blocks 16 and on have bytes there that are not zero), in new blocks and in reused slots.
TEST(Ff2Table, AShortRecordLeavesNoLinkBytesInItsSlot) {
  hltest::TempDir dir;
  const std::string path = dir / "short.ff2";
  Dictionary d(4096);
  d.AddField("B", FieldType::Boolean);
  d.Finish();
  const uint32_t end = 1 + d.RecordLength(), slotSize = d.RecLenPlusTrailer();
  ASSERT_LT(end, slotSize);
  std::vector<RefNum> refs;
  {
    Table t;
    t.Create(path, d);
    t.BeginBatch();
    Record r = t.NewRecord();
    for (int64_t i = 0; i < 20 * static_cast<int64_t>(d.RecordsPerBlock()); ++i) refs.push_back(t.Insert(r.Set(0, i % 2)));
    t.EndBatch();
    for (size_t i = refs.size() - 100; i < refs.size(); i += 2) t.Delete(refs[i]);
    for (size_t i = refs.size() - 100; i < refs.size(); i += 2) t.Insert(r);
  }
  ExpectSound(path, d);
  const std::string bytes = FileBytes(path);
  for (RefNum ref : refs) {
    const size_t at = static_cast<size_t>(fmt::RefBlock(ref, 12)) * 4096 + fmt::RefOffset(ref, 12);
    ASSERT_EQ(bytes.substr(at + end, slotSize - end), std::string(slotSize - end, '\0')) << fmt::RefBlock(ref, 12);
  }
}

// Emptying a table frees its index pages; growing it again past its deleted slots needs new data
// blocks while free pages are left. A data block is always a new block at the end of the file, so
// the used data chain keeps running in ascending block order (a verify that scans blocks in order
// would otherwise see it broken in pieces).
TEST(Ff2Table, DataChainStaysAscendingWhenFreeBlocksExist) {
  hltest::TempDir dir;
  const std::string path = dir / "grow.ff2";
  Dictionary d(4096);
  d.AddField("Key", FieldType::Text, 200);
  d.AddIndex("ByKey", {"Key"}, true);
  d.Finish();
  auto key = [](int v) { return std::string(8 - std::to_string(v).size(), '0') + std::to_string(v); };
  {
    Table t;
    t.Create(path, d);
    std::vector<RefNum> refs;
    for (int i = 0; i < 1500; ++i) refs.push_back(t.Insert(t.NewRecord().Set("Key", key((i * 7919) % 1501))));
    for (RefNum r : refs) t.Delete(r);
    for (int i = 0; i < 1700; ++i) t.Insert(t.NewRecord().Set("Key", key(i)));
  }
  std::string bytes = FileBytes(path);
  const auto* h = reinterpret_cast<const uint8_t*>(bytes.data());
  ASSERT_NE(fmt::Get32(h, fmt::header::FirstFreeBlock), fmt::kNoBlock) << "the case needs free blocks left over";
  std::vector<int32_t> chain;
  for (int32_t n = fmt::Get32(h, fmt::header::FirstDataBlock); n != fmt::kNoBlock && chain.size() < 10000;
       n = fmt::Get32(h + static_cast<size_t>(n) * 4096, fmt::data::NextDataBlock))
    chain.push_back(n);
  EXPECT_TRUE(std::is_sorted(chain.begin(), chain.end()));
  ExpectSound(path, d);
}

// A long key makes pages hold few keys, so the trees grow several levels; random inserts and
// deletes keep every index in order and every leaf key on a live slot.
TEST(Ff2Table, IndexesSplitOverSeveralLevels) {
  hltest::TempDir dir;
  const std::string path = dir / "tree.ff2";
  Dictionary d(4096);
  d.AddField("Key", FieldType::Text, 200, true).AddField("Group", FieldType::Int32).AddField("Pad", FieldType::Text, 100);
  d.AddIndex("ByKey", {"Key"}, false);
  d.AddIndex("ByGroup", {"Group"}, true);
  d.Finish();
  std::mt19937 g(7);
  std::map<std::string, RefNum> model;
  {
    Table t;
    t.Create(path, d);
    t.BeginBatch();
    for (int i = 0; i < 3000; ++i) {
      std::string key = "k" + std::to_string(g() % 1000000);
      if (model.count(key)) continue;
      Record r = t.NewRecord();
      r.Set("Key", key).Set("Group", int64_t(g() % 5)).Set("Pad", std::string(50, 'x'));
      model[key] = t.Insert(r);
    }
    t.EndBatch();
    Record dup = t.NewRecord();
    dup.Set("Key", model.begin()->first).Set("Group", int64_t{1});
    EXPECT_THROW(
        try { t.Insert(dup); } catch (const Error& e) {
          EXPECT_STREQ(e.what(), "Key violation in index \"ByKey\".");
          throw;
        },
        Error);
  }
  ExpectSound(path, d);
  {
    // The root of the unique index sits at least two levels above the leaves.
    std::string bytes = FileBytes(path);
    auto* h = reinterpret_cast<const uint8_t*>(bytes.data());
    const uint8_t* ih = h + 4096 * fmt::Get32(h, fmt::header::IndexHeaderBlockNum);
    const uint8_t* root = h + 4096 * fmt::index::RowRootPage(ih, 1);
    EXPECT_GE(fmt::Get8(root, fmt::index::NodeLevel), 2);
  }
  {
    Table t;
    t.Open(path);
    int n = 0;
    for (auto it = model.begin(); it != model.end();) {
      if (n++ % 4 != 0) {
        t.Delete(it->second);
        it = model.erase(it);
      } else {
        ++it;
      }
    }
  }
  ExpectSound(path, d);
  Table t;
  t.Open(path);
  std::vector<RefNum> inOrder;
  t.ScanIndex(1, [&](RefNum r) {
    inOrder.push_back(r);
    return true;
  });
  std::vector<RefNum> want;
  for (auto& [k, r] : model) want.push_back(r);
  EXPECT_EQ(inOrder, want);
  for (auto& [k, r] : model) ASSERT_EQ(t.Find(1, {k}), r) << k;
  // Deleting everything empties every tree and frees its pages.
  for (auto& [k, r] : model) t.Delete(r);
  t.Close();
  ExpectSound(path, d);
  std::string bytes = FileBytes(path);
  auto* h = reinterpret_cast<const uint8_t*>(bytes.data());
  const uint8_t* ih = h + 4096 * fmt::Get32(h, fmt::header::IndexHeaderBlockNum);
  for (int r = 0; r < 3; ++r) {
    EXPECT_EQ(fmt::index::RowRootPage(ih, r), -1);
    EXPECT_EQ(fmt::index::RowPageCount(ih, r), 0);
  }
  EXPECT_GT(fmt::Get32(h, fmt::header::AvailBlocks), 10);
  // New records take the deleted slots and the freed pages; the file does not grow.
  t.Open(path);
  for (int i = 0; i < 500; ++i) {
    Record r = t.NewRecord();
    r.Set("Key", "again" + std::to_string(i)).Set("Group", int64_t{i % 3});
    t.Insert(r);
  }
  t.Close();
  EXPECT_EQ(FileBytes(path).size(), bytes.size());
  ExpectSound(path, d);
}

// Pages split so that keys in any order keep the index compact: rising, falling, at random, and as
// many rising runs side by side (each group's keys in time order, the groups interleaved: an index
// by employee and time). Each key is its own change, so each one goes down the tree by itself.
TEST(Ff2Table, IndexPagesStayFullForEveryOrderOfKeys) {
  struct Case {
    const char* name;
    std::function<int64_t(int)> key;  // the i-th key inserted (all distinct)
  };
  constexpr int kKeys = 2000, kGroups = 25;
  std::vector<int64_t> shuffled(kKeys);
  for (int i = 0; i < kKeys; ++i) shuffled[static_cast<size_t>(i)] = i;
  std::shuffle(shuffled.begin(), shuffled.end(), std::mt19937(11));
  const Case cases[] = {
      {"rising", [](int i) { return int64_t{i}; }},
      {"falling", [](int i) { return int64_t{kKeys - i}; }},
      {"at random", [&](int i) { return shuffled[static_cast<size_t>(i)]; }},
      {"rising runs side by side", [](int i) { return int64_t{i % kGroups} * kKeys + i / kGroups; }},
      // Each group's next key goes before its last one, at the same place of a page: a page that
      // split where the key went would keep the keys before it full and leave the new key behind.
      {"falling runs side by side", [](int i) { return int64_t{i % kGroups} * kKeys + kKeys - i / kGroups; }},
      // A page's worth of keys far apart, then a falling run that goes between the last two of them.
      {"falling run before a full page's last key",
       [](int i) { return i < 19 ? int64_t{i} * kKeys : int64_t{18} * kKeys - (i - 18); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    hltest::TempDir dir;
    const std::string path = dir / "order.ff2";
    Dictionary d(4096);
    d.AddField("Key", FieldType::Text, 200, true);
    d.AddIndex("ByKey", {"Key"}, false);
    d.Finish();
    {
      Table t;
      t.Create(path, d);
      for (int i = 0; i < kKeys; ++i) {
        char key[32];
        std::snprintf(key, sizeof key, "%012lld", static_cast<long long>(c.key(i)));
        Record r = t.NewRecord();
        r.Set("Key", std::string(key));
        t.Insert(r);
      }
    }
    ExpectSound(path, d);
#if defined(HL_PYTHON3) && defined(HL_FF2_CHECK_SCRIPT)
    if (testing::HaveFormatReader()) {
      std::string output;
      EXPECT_EQ(testing::RunFormatReader({path}, output), 0) << output;
    }
#endif
    std::string bytes = FileBytes(path);
    auto* h = reinterpret_cast<const uint8_t*>(bytes.data());
    const uint8_t* ih = h + 4096 * fmt::Get32(h, fmt::header::IndexHeaderBlockNum);
    const uint32_t fewest = (kKeys + fmt::index::LeafCapacity(4096, 201) - 1) / fmt::index::LeafCapacity(4096, 201);
    // Pages split in halves at worst hold half of what they can; a few more for the levels above.
    EXPECT_LE(fmt::index::RowPageCount(ih, 1), 2 * fewest + fewest / 4 + 4);
  }
}

// The key sort against a plain sort of (key bytes, RefNum), for keys shorter and longer than the
// sixteen bytes it takes as numbers, in order already, reversed, at random, and alike but for the
// last byte or not at all.
TEST(Ff2KeySort, PutsEntriesInKeyThenRefOrder) {
  std::mt19937 random(23);
  for (uint32_t kl : {0u, 3u, 8u, 16u, 17u, 40u}) {
    for (int shape = 0; shape < 5; ++shape) {
      SCOPED_TRACE("key length " + std::to_string(kl) + ", shape " + std::to_string(shape));
      const size_t n = 3000;
      std::vector<std::pair<std::string, RefNum>> entries(n);
      for (size_t i = 0; i < n; ++i) {
        std::string key(kl, '\x7f');
        if (shape != 4)
          for (uint32_t b = 0; b < kl; ++b)
            if (shape == 3 ? b + 1 == kl : true) key[b] = static_cast<char>(random() % (shape == 2 ? 256 : 3));
        entries[i] = {key, static_cast<RefNum>(random() % 100000) * 4096 + i};
      }
      if (shape == 0) std::sort(entries.begin(), entries.end());
      if (shape == 1) std::sort(entries.rbegin(), entries.rend());
      std::vector<uint8_t> keys;
      std::vector<RefNum> refs;
      for (const auto& [key, ref] : entries) {
        keys.insert(keys.end(), key.begin(), key.end());
        refs.push_back(ref);
      }
      std::vector<uint8_t> sortedKeys;
      std::vector<RefNum> sortedRefs;
      detail::SortKeys(keys.data(), kl, refs, sortedKeys, sortedRefs);
      std::sort(entries.begin(), entries.end());
      ASSERT_EQ(sortedRefs.size(), n);
      ASSERT_EQ(sortedKeys.size(), n * kl);
      for (size_t i = 0; i < n; ++i) {
        ASSERT_EQ(sortedRefs[i], entries[i].second) << "entry " << i;
        ASSERT_EQ(std::string(reinterpret_cast<const char*>(sortedKeys.data()) + i * kl, kl), entries[i].first) << "entry " << i;
      }
    }
  }
}

// A sort of a whole table's keys (a copy into an empty table builds its indexes from them) keeps no
// memory once it is done: the thread that ran it may serve a client for a long time.
TEST(Ff2KeySort, KeepsNoMemoryOfALargeSort) {
  const size_t n = 1000000;
  std::vector<uint8_t> keys(n * 4);
  std::vector<RefNum> refs(n);
  std::mt19937 random(5);
  for (size_t i = 0; i < n; ++i) {
    const uint32_t k = static_cast<uint32_t>(random());
    std::memcpy(keys.data() + 4 * i, &k, 4);
    refs[i] = i;
  }
  auto inUse = [] {
    const struct mallinfo2 m = mallinfo2();
    return m.uordblks + m.hblkhd;
  };
  const size_t before = inUse();
  {
    std::vector<uint8_t> sortedKeys;
    std::vector<RefNum> sortedRefs;
    detail::SortKeys(keys.data(), 4, refs, sortedKeys, sortedRefs);
  }
  const size_t after = inUse();
  // The sort's own arrays take 64 bytes an entry; a little may stay for the next small sort.
  EXPECT_LT(after, before + n * 8) << "bytes kept: " << after - before;
}

TEST(Ff2Table, RefusesFilesThatAreNotTables) {
  hltest::TempDir dir;
  // A short file, named as it was given.
  char cwd[4096];
  ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
  ASSERT_EQ(chdir(dir.path().c_str()), 0);
  PutFileBytes("x.ff2", std::string(100, 'a'));
  Table t;
  try {
    t.Open("x.ff2");
    ADD_FAILURE() << "a 100-byte file was opened";
  } catch (const Error& e) {
    EXPECT_STREQ(e.what(), "\"x.ff2\" is not an FF2 table.");
  }
  ASSERT_EQ(chdir(cwd), 0);

  const std::string good = dir / "good.ff2";
  Dictionary d(4096);
  d.AddField("A", FieldType::Int32);
  d.Finish();
  {
    Table c;
    c.Create(good, d);
  }
  ExpectSound(good, d);
  const std::string bytes = FileBytes(good);
  auto patched = [&](uint32_t offset, uint32_t value) {
    std::string b = bytes;
    fmt::EncodeFixed32(reinterpret_cast<uint8_t*>(b.data()) + offset, value);
    std::string p = dir / "patched.ff2";
    PutFileBytes(p, b);
    return p;
  };
  // A data block's signature in block 0.
  std::string p = patched(0, fmt::kSigData);
  EXPECT_THROW(t.Open(p), Error);
  EXPECT_FALSE(IsAcceptedTableFile(p));
  struct Case {
    uint32_t version;
    bool accepted;
  } cases[] = {{19999, false}, {20000, true}, {29999, true}, {30000, false}};
  for (auto c : cases) {
    p = patched(fmt::header::FFVersion.offset, c.version);
    EXPECT_EQ(IsAcceptedTableFile(p), c.accepted) << c.version;
    if (c.accepted) {
      EXPECT_NO_THROW(t.Open(p)) << c.version;
      t.Close();
    } else {
      try {
        t.Open(p);
        ADD_FAILURE() << c.version << " was opened";
      } catch (const Error& e) {
        EXPECT_EQ(std::string(e.what()), "Table \"" + p + "\" was created with version " + fmt::VersionText(c.version) +
                                             " of the FF2 format but this interface only supports versions 2.0000 "
                                             "through 2.9999");
      }
    }
  }
}

// The header's slot size and slots per block say where every record lies. A header that counts
// fewer slots than the records fill (or more than fit, or slots shorter than a record) is damaged,
// and taking it at its word would hide the records in the later slots from every scan and rebuild.
TEST(Ff2Table, AHeaderWhoseSlotsDisagreeWithTheDictionaryIsRefused) {
  hltest::TempDir dir;
  const std::string path = dir / "slots.ff2";
  Dictionary d(4096);
  d.AddField("N", FieldType::Int32).AddField("S", FieldType::Text, 20);
  d.Finish();
  const int32_t perBlock = static_cast<int32_t>(d.RecordsPerBlock());
  const int32_t slotSize = static_cast<int32_t>(d.RecLenPlusTrailer());
  const int records = 2 * perBlock + 3;
  {
    Table t;
    t.Create(path, d);
    for (int i = 0; i < records; ++i) t.Insert(t.NewRecord().Set("N", int64_t{i}).Set("S", "r" + std::to_string(i)));
  }
  const std::string good = FileBytes(path);
  struct Case {
    const char* what;
    int32_t slotSize;
    int32_t perBlock;
  };
  const std::vector<Case> cases = {
      {"one slot too few", slotSize, perBlock - 1},
      {"a single slot", slotSize, 1},
      {"no slot", slotSize, 0},
      {"one slot too many", slotSize, perBlock + 1},
      {"slots shorter than a record", slotSize - 1, perBlock},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::string bytes = good;
    auto* b = reinterpret_cast<uint8_t*>(bytes.data());
    fmt::EncodeFixed32(b + fmt::header::RecLenPlusTrailer.offset, static_cast<uint32_t>(c.slotSize));
    fmt::EncodeFixed32(b + fmt::header::RecordsPerBlock.offset, static_cast<uint32_t>(c.perBlock));
    PutFileBytes(path, bytes);
    Table t;
    try {
      t.Open(path, OpenMode::kReadOnly);
      int64_t seen = 0;
      t.Scan([&](RefNum, const Record&) { return ++seen, true; });
      ADD_FAILURE() << "opened, and a scan saw " << seen << " of " << records << " records";
    } catch (const Error& e) {
      EXPECT_NE(std::string(e.what()).find("does not match the data dictionary"), std::string::npos) << e.what();
    }
  }
  PutFileBytes(path, good);
  Table t;
  t.Open(path, OpenMode::kReadOnly);
  int64_t seen = 0;
  t.Scan([&](RefNum, const Record&) { return ++seen, true; });
  EXPECT_EQ(seen, records);
}

// Where we keep the link to the next deleted slot, right after the mark, a table written elsewhere
// may keep any bytes. In a table whose slots carry a trailer, such bytes do not make the header's
// slots look wrong where they read as a slot of the dictionary's size: the table opens, a scan reads
// every record, and inserts take the deleted slots.
TEST(Ff2Table, OtherBytesAfterADeletedMarkLeaveWiderSlotsTaken) {
  hltest::TempDir dir;
  const std::string path = dir / "wide.ff2";
  // A text length whose slots leave room in a block for a trailer after each record.
  Dictionary d(4096);
  uint32_t extra = 0;
  for (int length = 20; extra == 0; ++length) {
    d = Dictionary(4096);
    d.AddField("N", FieldType::Int32).AddField("S", FieldType::Text, length);
    d.Finish();
    extra = (4096 - fmt::data::kFirstSlot - d.RecordsPerBlock() * d.RecLenPlusTrailer()) / d.RecordsPerBlock();
  }
  const uint32_t slotSize = d.RecLenPlusTrailer();
  const int records = 40;
  {
    Table t;
    t.Create(path, d);
    std::vector<RefNum> refs;
    for (int i = 0; i < records; ++i)
      refs.push_back(t.Insert(t.NewRecord().Set("N", int64_t{i}).Set("S", "r" + std::to_string(i))));
    for (int i = 0; i < records; i += 4) t.Delete(refs[static_cast<size_t>(i)]);
  }
  std::string good = FileBytes(path);
  ASSERT_TRUE(hltesting::WidenSlots(good, extra));
  const auto* h = reinterpret_cast<const uint8_t*>(good.data());
  const int32_t log2 = fmt::Get32(h, fmt::header::Log2BlockSize);
  const RefNum first = fmt::Get64(h, fmt::header::FirstDeletedRecord);
  const uint64_t block = fmt::RefBlock(first, log2);
  const uint64_t live = fmt::data::kFirstSlot + 3 * slotSize;  // where the dictionary's fourth slot would lie
  ASSERT_NE((live - fmt::data::kFirstSlot) % (slotSize + extra), 0u);
  ASSERT_NE(static_cast<uint8_t>(good[block * 4096 + live]), fmt::data::kDeletedMark);
  struct Case {
    const char* what;
    RefNum link;
  };
  const std::vector<Case> cases = {
      {"a slot of the dictionary's size beyond the file", fmt::MakeRef(1u << 20, fmt::data::kFirstSlot + slotSize, log2)},
      {"a slot of the dictionary's size within a live record", fmt::MakeRef(block, live, log2)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::string bytes = good;
    fmt::EncodeFixed64(reinterpret_cast<uint8_t*>(bytes.data()) + block * 4096 + fmt::RefOffset(first, log2) +
                           fmt::data::kNextDeletedOffset,
                       c.link);
    PutFileBytes(path, bytes);
    std::set<int64_t> seen;
    {
      Table t;
      try {
        t.Open(path);
      } catch (const Error& e) {
        ADD_FAILURE() << e.what();
        continue;
      }
      for (int i = 0; i < 2; ++i) t.Insert(t.NewRecord().Set("N", int64_t{100 + i}).Set("S", "new"));
    }
    Table t;
    t.Open(path, OpenMode::kReadOnly);
    t.Scan([&](RefNum, const Record& r) { return seen.insert(std::get<int64_t>(r.Get("N"))), true; });
    std::set<int64_t> expected{100, 101};
    for (int i = 0; i < records; ++i)
      if (i % 4 != 0) expected.insert(i);
    EXPECT_EQ(seen, expected);
  }
}

TEST(Ff2Table, OpenIsExclusiveAndReadOnlyFilesOpenShared) {
  hltest::TempDir dir;
  const std::string path = dir / "lock.ff2";
  Dictionary d(4096);
  d.AddField("A", FieldType::Int32);
  d.Finish();
  Table a;
  a.Create(path, d);
  Table b;
  EXPECT_THROW(b.Open(path), Error);
  // Nor is a table created in its place while it is open, for writing or for reading: the opener
  // would go on with a file that no longer has the name.
  CreateOptions over;
  over.overwrite = true;
  EXPECT_THROW(b.Create(path, d, over), Error);
  a.Insert(a.NewRecord().Set("A", int64_t{5}));
  a.Close();
  {
    Table r1, r2, w;
    r1.Open(path, OpenMode::kReadOnly);
    r2.Open(path, OpenMode::kReadOnly);
    EXPECT_TRUE(r1.ReadOnly());
    EXPECT_EQ(r2.RecordCount(), 1);
    EXPECT_THROW(r1.Insert(r1.NewRecord().Set("A", int64_t{6})), Error);
    EXPECT_THROW(w.Open(path, OpenMode::kReadWrite), Error);
    EXPECT_THROW(w.Create(path, d, over), Error);
  }
  {
    Table t;
    t.Open(path);
    EXPECT_EQ(t.RecordCount(), 1);
  }
  testing::ExpectSound(path, d);
  // A read-only file is opened for reading, shared.
  ASSERT_EQ(chmod(path.c_str(), 0444), 0);
  if (access(path.c_str(), W_OK) == 0) return;  // rights that ignore the file's mode
  Table r1, r2;
  r1.Open(path);
  r2.Open(path);
  EXPECT_TRUE(r1.ReadOnly());
}

// A table shared by a group, created over by another of its members: the new table stays the
// group's, with the same rights, so that the others can still open it. Only where the test may
// take another user's identity.
TEST(Ff2Table, ATableCreatedOverKeepsItsGroupAndRights) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs to change to another user";
  hltest::TempDir dir;
  ASSERT_EQ(::chmod(dir.path().c_str(), 0777), 0);
  const std::string path = dir / "shared.ff2";
  Dictionary d(4096);
  d.AddField("A", FieldType::Int32);
  d.Finish();
  {
    Table t;
    t.Create(path, d);
  }
  constexpr gid_t kGroup = 4242;
  ASSERT_EQ(::chown(path.c_str(), 4243, kGroup), 0);
  ASSERT_EQ(::chmod(path.c_str(), 0660), 0);
  std::fflush(nullptr);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    const gid_t groups[] = {kGroup};
    if (::setgroups(1, groups) != 0 || ::setresgid(65534, 65534, 65534) != 0 || ::setresuid(65534, 65534, 65534) != 0)
      _exit(100);
    try {
      Table t;
      CreateOptions over;
      over.overwrite = true;
      t.Create(path, d, over);
    } catch (const std::exception&) {
      _exit(1);
    }
    _exit(0);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  if (WEXITSTATUS(status) == 100) GTEST_SKIP() << "cannot change to another user here";
  EXPECT_EQ(WEXITSTATUS(status), 0);
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_gid, kGroup);
  EXPECT_EQ(st.st_mode & 07777, 0660u);
}

// Automatic increments count on from the greatest value given so far; at the greatest value an
// Int32 holds, an insert that needs the next one is refused with the field's name and writes
// nothing, while records that bring their own value still go in. Two such fields in one record
// take one value after the other.
TEST(Ff2Table, AutomaticIncrementsRunOutWithAnError) {
  hltest::TempDir dir;
  Dictionary d(4096);
  d.AddField("Id", FieldType::AutoInc).AddField("Second", FieldType::AutoInc).AddField("Note", FieldType::Text, 8);
  d.AddIndex("ById", {"Id"}, false);
  d.Finish();
  const std::string path = dir / "autoinc.ff2";
  auto refusal = [](const std::function<void()>& f) {
    try {
      f();
    } catch (const Error& e) {
      return std::string(e.what());
    }
    return std::string("no error");
  };
  {
    Table t;
    t.Create(path, d);
    Record r = t.NewRecord();
    r.Set("Id", static_cast<int64_t>(INT32_MAX - 3)).Set("Note", "first");
    t.Insert(r);  // Second takes INT32_MAX - 2
    Record both = t.NewRecord();
    t.Insert(both);  // Id INT32_MAX - 1, Second INT32_MAX
    Record next = t.NewRecord();
    next.Set("Second", static_cast<int64_t>(7));
    EXPECT_EQ(refusal([&] { t.Insert(next); }), "Field \"Id\" has run out of values.");
    Record given = t.NewRecord();
    given.Set("Id", static_cast<int64_t>(5)).Set("Second", static_cast<int64_t>(6)).Set("Note", "given");
    t.Insert(given);
    EXPECT_EQ(refusal([&] { t.Insert(t.NewRecord()); }), "Field \"Id\" has run out of values.");
    EXPECT_EQ(t.RecordCount(), 3);
  }
  Table t;
  t.Open(path);
  std::vector<std::vector<Value>> got;
  t.Scan([&](RefNum, const Record& r) {
    got.push_back(r.Values());
    return true;
  });
  const std::vector<std::vector<Value>> want = {
      {int64_t{INT32_MAX - 3}, int64_t{INT32_MAX - 2}, std::string("first")},
      {int64_t{INT32_MAX - 1}, int64_t{INT32_MAX}, Value{}},
      {int64_t{5}, int64_t{6}, std::string("given")},
  };
  EXPECT_EQ(got, want);
  Record last = t.NewRecord();
  last.Set("Id", static_cast<int64_t>(8));
  EXPECT_EQ(refusal([&] { t.Insert(last); }), "Field \"Second\" has run out of values.");
  EXPECT_EQ(t.RecordCount(), 3);
  t.Close();
  ExpectSound(path, d);
}

TEST(Ff2Table, WindowsCopiesAndRequiredFields) {
  hltest::TempDir dir;
  Dictionary d = AllTypes(8192);
  const std::string src = dir / "src.ff2", dst = dir / "dst.ff2";
  Table s;
  s.Create(src, d);
  for (int i = 0; i < 120; ++i) s.Insert(Sample(s, i, static_cast<size_t>(i * 37)));
  s.Delete(s.ReadWindow(10, 1)[0].first);
  EXPECT_THROW(s.Insert(s.NewRecord()), Error);  // Number is required

  std::vector<RefNum> scanned;
  s.Scan([&](RefNum r, const Record&) {
    scanned.push_back(r);
    return true;
  }, BlobLoad::kStub);
  std::vector<RefNum> windowed;
  for (int64_t start = 0;; start += 25) {
    auto w = s.ReadWindow(start, 25);
    for (auto& [r, rec] : w) windowed.push_back(r);
    if (w.size() < 25) break;
  }
  EXPECT_EQ(windowed, scanned);
  EXPECT_EQ(s.ReadWindow(30, 3)[1].first, scanned[31]);

  Table t;
  t.Create(dst, AllTypes(4096));
  t.Insert(Sample(t, 5000, 1));
  t.Close();
  t.Create(dst, s.Dict(), CreateOptions{21500, true});
  t.CopyRecordsFrom(s);
  EXPECT_EQ(t.RecordCount(), s.RecordCount());
  std::vector<Record> a, b;
  s.Scan([&](RefNum, const Record& r) { a.push_back(r); return true; });
  t.Scan([&](RefNum, const Record& r) { b.push_back(r); return true; });
  ASSERT_EQ(a.size(), b.size());
  for (size_t i = 0; i < a.size(); ++i) EXPECT_EQ(a[i].Values(), b[i].Values()) << i;
  s.Close();
  t.Close();
  ExpectSound(src, d);
  ExpectSound(dst, d);
}

// One record filled again for each insert stores only what it holds each time: a shorter text,
// fewer BLOB bytes, fields made null after having values. A record refused by its second unique
// index, after its first index's key was found free, leaves that key free for the next record.
// Each alone and within a batch.
TEST(Ff2Table, ARecordFilledAgainStoresOnlyWhatItHoldsEachTime) {
  hltest::TempDir dir;
  Dictionary d(4096);
  d.AddField("Id", FieldType::AutoInc)
      .AddField("Code", FieldType::Int32, 0, true)
      .AddField("Tag", FieldType::Int32)
      .AddField("Name", FieldType::Text, 12)
      .AddField("Amount", FieldType::Double)
      .AddField("Data", FieldType::Blob);
  d.AddIndex("ByCode", {"Code"}, false);
  d.AddIndex("ByTag", {"Tag"}, false);
  d.AddIndex("ByName", {"Name", "Amount"}, true);
  d.Finish();
  struct Fill {
    int64_t code;
    std::optional<int64_t> tag;
    std::optional<std::string> name;
    std::optional<double> amount;
    std::optional<Bytes> data;
    const char* refusal;  // nullptr: inserted
  };
  const std::vector<Fill> fills = {
      {5, 50, "twelve chars", 1.5, Pattern(300, 1), nullptr},
      {6, 60, "ab", std::nullopt, std::nullopt, nullptr},
      {9, 50, "taken tag", 2.0, Pattern(20, 2), "Key violation in index \"ByTag\"."},  // 9 is free, above all
      {9, 90, std::nullopt, 2.5, Pattern(5, 3), nullptr},
      {9, 91, "again", 3.0, std::nullopt, "Key violation in index \"ByCode\"."},
      {7, std::nullopt, "", -1.0, Pattern(1, 4), nullptr},
  };
  for (bool batch : {false, true}) {
    SCOPED_TRACE(batch ? "in a batch" : "alone");
    const std::string path = dir / (batch ? "batch.ff2" : "alone.ff2");
    std::vector<std::vector<Value>> want;
    {
      Table t;
      t.Create(path, d);
      if (batch) t.BeginBatch();
      Record r = t.NewRecord();
      for (const Fill& fill : fills) {
        r.Set(1, fill.code);
        fill.tag ? r.Set(2, *fill.tag) : r.SetNull(2);
        fill.name ? r.Set(3, *fill.name) : r.SetNull(3);
        fill.amount ? r.Set(4, *fill.amount) : r.SetNull(4);
        fill.data ? r.Set(5, *fill.data) : r.SetNull(5);
        if (fill.refusal) {
          try {
            t.Insert(r);
            ADD_FAILURE() << "inserted code " << fill.code;
          } catch (const Error& e) {
            EXPECT_STREQ(e.what(), fill.refusal);
          }
          continue;
        }
        t.Insert(r);
        std::vector<Value> values = r.Values();
        values[0] = static_cast<int64_t>(want.size() + 1);  // numbered by the insert
        want.push_back(values);
      }
      if (batch) t.EndBatch();
    }
    ExpectSound(path, d);
    Table t;
    t.Open(path);
    std::vector<std::vector<Value>> got;
    t.Scan([&](RefNum, const Record& rec) {
      got.push_back(rec.Values());
      return true;
    });
    EXPECT_EQ(got, want);
    EXPECT_TRUE(t.Find(1, {int64_t{9}}).has_value());
    EXPECT_FALSE(t.Find(2, {int64_t{91}}).has_value());
  }
}

}  // namespace
}  // namespace hlff2

namespace hlff2 {
namespace {

// Damaged files give errors, never a crash or a hang: bytes of a sound table with BLOBs and
// indexes are changed at random, and the table is opened, read through every path and changed.
TEST(Ff2Table, DamagedFilesGiveErrors) {
  hltest::TempDir dir;
  const std::string path = dir / "damaged.ff2";
  Dictionary d = AllTypes(4096);
  {
    Table t;
    t.Create(path, d);
    std::vector<RefNum> refs;
    for (int i = 0; i < 200; ++i) refs.push_back(t.Insert(Sample(t, i, static_cast<size_t>((i * 211) % 9000))));
    for (size_t i = 0; i < refs.size(); i += 3) t.Delete(refs[i]);
  }
  ExpectSound(path, d);
  const std::string pristine = FileBytes(path);
  std::mt19937 g(2026);
  int failures = 0;
  for (int round = 0; round < 300; ++round) {
    std::string bytes = pristine;
    int changes = 1 + static_cast<int>(g() % 6);
    for (int c = 0; c < changes; ++c) {
      size_t at = g() % bytes.size();
      bytes[at] = static_cast<char>(g() % 3 == 0 ? 0xFF : g());
    }
    PutFileBytes(path, bytes);
    try {
      Table t;
      t.Open(path);
      t.Scan([](RefNum, const Record&) { return true; });
      for (int ix = 0; ix < t.Dict().IndexCount(); ++ix) t.ScanIndex(ix, [](RefNum) { return true; });
      t.ReadWindow(50, 20);
      RefNum ref = t.Insert(Sample(t, 5000 + round, 3000));
      t.Delete(ref);
    } catch (const Error&) {
      ++failures;
    }
  }
  EXPECT_GT(failures, 0);
}

// A table file cut short by another program while the table is open (the engine's lock does not
// bind others) gives errors when what is gone is read, not a crash of the reader.
TEST(Ff2Table, AFileCutShortWhileOpenGivesErrors) {
  hltest::TempDir dir;
  const std::string path = dir / "cut.ff2";
  Dictionary d = AllTypes(4096);
  {
    Table t;
    t.Create(path, d);
    t.BeginBatch();
    for (int i = 0; i < 2000; ++i) t.Insert(Sample(t, i, 0));
    t.EndBatch();
  }
  Table t;
  t.Open(path, OpenMode::kReadOnly);
  const std::string whole = FileBytes(path);
  ASSERT_EQ(::truncate(path.c_str(), static_cast<off_t>(whole.size() / 2)), 0);
  EXPECT_THROW(t.Scan([](RefNum, const Record&) { return true; }), Error);
  EXPECT_THROW(t.ReadWindow(1900, 50), Error);
  PutFileBytes(path, whole);
}

}  // namespace
}  // namespace hlff2

namespace hlff2 {
namespace {

// Inserts and deletes mixed at random, with many equal keys in a duplicate index, keep every tree
// in order and every key on its record; freed index pages are used again.
// Random inserts and deletes, each on its own and all in one batch (whose keys wait to go into
// their trees in order): refused duplicates leave the rest going, and the indexes end up sound.
TEST(Ff2Table, MixedChangesKeepIndexesSound) {
  for (bool batched : {false, true}) {
    SCOPED_TRACE(batched ? "in one batch" : "each on its own");
    hltest::TempDir dir;
    const std::string path = dir / "mixed.ff2";
    Dictionary d(4096);
    d.AddField("Key", FieldType::Int64, 0, true).AddField("Tag", FieldType::Text, 150).AddField("Blob", FieldType::Blob);
    d.AddIndex("ByKey", {"Key"}, false);
    d.AddIndex("ByTag", {"Tag"}, true);
    d.Finish();
    std::mt19937 g(99);
    std::map<int64_t, RefNum> model;
    {
      Table t;
      t.Create(path, d);
      if (batched) t.BeginBatch();
      for (int op = 0; op < 5000; ++op) {
        bool insert = model.size() < 50 || g() % 100 < 55;
        if (insert) {
          int64_t key = static_cast<int64_t>(g() % 100000) - 50000;
          Record r = t.NewRecord();
          r.Set("Key", key).Set("Tag", "tag" + std::to_string(g() % 4));
          if (g() % 10 == 0) r.Set("Blob", Bytes(g() % 200, 7));
          if (model.count(key)) {
            EXPECT_THROW(t.Insert(r), Error);
            continue;
          }
          model[key] = t.Insert(r);
        } else {
          auto it = model.begin();
          std::advance(it, g() % model.size());
          t.Delete(it->second);
          model.erase(it);
        }
        if (op % 1000 == 999) {
          auto probe = model.begin();
          std::advance(probe, g() % model.size());
          EXPECT_EQ(t.Find(1, {probe->first}), probe->second);
        }
      }
      if (batched) t.EndBatch();
      std::vector<RefNum> byKey;
      t.ScanIndex(1, [&](RefNum r) {
        byKey.push_back(r);
        return true;
      });
      std::vector<RefNum> want;
      for (auto& [k, r] : model) want.push_back(r);
      EXPECT_EQ(byKey, want);
      for (auto& [k, r] : model) ASSERT_EQ(t.Find(1, {k}), r);
      size_t tagged = 0;
      t.ScanIndex(2, [&](RefNum r) {
        EXPECT_TRUE(t.IsLiveRecord(r));
        ++tagged;
        return true;
      });
      EXPECT_EQ(tagged, model.size());
      EXPECT_EQ(t.RecordCount(), static_cast<int64_t>(model.size()));
    }
    ExpectSound(path, d);
  }
}

}  // namespace
}  // namespace hlff2
