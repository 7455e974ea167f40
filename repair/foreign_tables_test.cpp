// Tables as another writer of the format may leave them: each variant below changes a sample table
// in a way the format allows although our engine never writes it so, and every path of the product
// must take the result as it takes its own tables: reading, changing (BLOBs too), copying, a verify
// that finds no error, a repair that changes nothing, and a pack that keeps every record.

#include "ff2/rebuild.h"
#include "repair/repair_engine.h"
#include "repair/repair_test_util.h"
#include "testing/test_env.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <functional>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace hlrepair {
namespace {

namespace fs = std::filesystem;
namespace fmt = hlff2::format;
namespace hdr = hlff2::format::header;
using testing::TableBytes;

// A new block at the end of the file (UsedBlocks follows), zeroed, with its own number.
uint32_t AppendBlock(TableBytes& t, uint32_t signature) {
  const uint32_t n = t.Count();
  t.Bytes().append(t.BlockSize(), '\0');
  t.SetSignature(n, signature);
  t.Set(n, fmt::block::NextBlock, fmt::kNoBlock);
  t.Set(n, fmt::block::ThisBlock, static_cast<int32_t>(n));
  t.SetHeader(hdr::UsedBlocks, static_cast<int32_t>(t.Count()));
  return n;
}

// Puts a block on the front of the free list, keeping its old bytes after the signature.
void FreeBlock(TableBytes& t, uint32_t n) {
  t.SetSignature(n, fmt::kSigFree);
  t.Set(n, fmt::block::NextBlock, t.Get(0, hdr::FirstFreeBlock));
  t.SetHeader(hdr::FirstFreeBlock, static_cast<int32_t>(n));
  t.SetHeader(hdr::AvailBlocks, t.Get(0, hdr::AvailBlocks) + 1);
}

// Moves a block to the end of the file and frees its old place; answers the new number.
uint32_t MoveToEnd(TableBytes& t, uint32_t n) {
  const uint32_t to = AppendBlock(t, 0);
  std::memcpy(t.Block(to), t.Block(n), t.BlockSize());
  t.Set(to, fmt::block::ThisBlock, static_cast<int32_t>(to));
  FreeBlock(t, n);
  return to;
}

struct IndexEntry {
  uint64_t ref;
  std::vector<uint8_t> key;
  uint32_t child = 0;
};

// The entries of an index's leaves in tree order.
void CollectLeafEntries(TableBytes& t, uint32_t page, uint32_t keyLength, std::vector<IndexEntry>& out,
                        std::vector<uint32_t>& pages) {
  using namespace fmt::index;
  pages.push_back(page);
  const uint8_t* p = t.Block(page);
  const uint32_t count = static_cast<uint32_t>(fmt::Get32(p, KeyCount));
  const uint32_t maxKeys = static_cast<uint32_t>(fmt::Get32(p, MaxKeyCount));
  for (uint32_t i = 0; i < count; ++i) {
    if (fmt::Get8(p, IsLeafPage) == 0) {
      CollectLeafEntries(t, fmt::DecodeFixed32(p + InternalChildOffset(i)), keyLength, out, pages);
      p = t.Block(page);
      continue;
    }
    const uint8_t* key = p + LeafKeyOffset(maxKeys, keyLength, i);
    out.push_back({fmt::DecodeFixed64(p + LeafRefOffset(i)), {key, key + keyLength}});
  }
}

// Builds every index again as a writer with smaller pages would: pages of `maxKeys` entries holding
// `fill` each, so the trees are deeper; the pages go to the end of the file, each level's pages
// name the page before them in PrevPageRef, and the old pages go on the free list. The entry of
// `gone` is left out of the leaves but kept in the pages above, as a writer leaves an entry of a
// record deleted since that was the first of its leaf.
void RebuildIndexPages(TableBytes& t, uint32_t maxKeys, uint32_t fill, uint64_t gone = fmt::kNoRef) {
  using namespace fmt::index;
  const uint32_t ih = t.IndexHeader();
  for (uint32_t row = 0; row < DescribedIndexCount(t.Block(ih)); ++row) {
    const int32_t root = RowRootPage(t.Block(ih), row);
    if (root == fmt::kNoBlock) continue;
    const uint32_t keyLength = row == 0 ? 0 : RowKeyLength(t.Block(ih), row);
    std::vector<IndexEntry> level;
    std::vector<uint32_t> old;
    CollectLeafEntries(t, static_cast<uint32_t>(root), keyLength, level, old);
    for (uint32_t n : old) FreeBlock(t, n);
    int32_t pages = 0;
    for (uint8_t depth = 0;; ++depth) {
      std::vector<IndexEntry> above;
      int32_t prev = fmt::kNoBlock;
      for (size_t from = 0; from < level.size(); from += fill) {
        const uint32_t n = AppendBlock(t, fmt::kSigIndex);
        ++pages;
        uint8_t* p = t.Block(n);
        uint32_t count = static_cast<uint32_t>(std::min<size_t>(fill, level.size() - from));
        fmt::Set8(p, IndexBlockType, kPageBlockType);
        fmt::Set8(p, IsLeafPage, depth == 0);
        fmt::Set8(p, NodeLevel, depth);
        fmt::Set8(p, KeysAreRefs, row == 0);
        fmt::Set16(p, IndexNumber, static_cast<uint16_t>(row));
        fmt::Set16(p, KeyLength, RowKeyLength(t.Block(ih), row));
        fmt::Set32(p, KeyCount, static_cast<int32_t>(count));
        fmt::Set32(p, MaxKeyCount, static_cast<int32_t>(maxKeys));
        fmt::Set32(p, PrevPageRef, prev);
        for (uint32_t i = 0, at = 0; i < count; ++i) {
          const IndexEntry& e = level[from + i];
          if (depth == 0) {
            if (e.ref == gone) continue;
            fmt::EncodeFixed64(p + LeafRefOffset(at), e.ref);
            std::copy(e.key.begin(), e.key.end(), p + LeafKeyOffset(maxKeys, keyLength, at));
            fmt::Set32(p, KeyCount, static_cast<int32_t>(++at));
          } else {
            fmt::EncodeFixed32(p + InternalChildOffset(i), e.child);
            fmt::EncodeFixed64(p + InternalRefOffset(maxKeys, i), e.ref);
            std::copy(e.key.begin(), e.key.end(), p + InternalKeyOffset(maxKeys, keyLength, i));
          }
        }
        above.push_back({level[from].ref, level[from].key, n});
        prev = static_cast<int32_t>(n);
      }
      if (depth == 0) {
        const int32_t keys = static_cast<int32_t>(
            std::count_if(level.begin(), level.end(), [&](const IndexEntry& e) { return e.ref != gone; }));
        SetRowKeyCount(t.Block(ih), row, keys);
      }
      if (above.size() == 1) {
        SetRowRootPage(t.Block(ih), row, static_cast<int32_t>(above.front().child));
        SetRowPageCount(t.Block(ih), row, pages);
        break;
      }
      level = std::move(above);
    }
  }
}

// Lays a BLOB's contents out again at the end of the file as a writer with small segments would:
// content segments of one unit each, lookup segments of two entries and an unused one, chained,
// over as many new blocks as it takes. The old segments stay where they were, named by nothing.
void RelayBlob(TableBytes& t, uint64_t headNum, const hlff2::Bytes& content) {
  using namespace fmt::blob;
  const int32_t log2 = t.Get(0, hdr::Log2BlockSize);
  uint32_t block = 0, at = t.BlockSize();
  auto take = [&] {
    if (at + kSegmentUnit > t.BlockSize()) {
      block = AppendBlock(t, fmt::kSigBLOB);
      at = kFirstSegment;
    }
    const uint64_t num = fmt::MakeRef(block, at, log2);
    at += kSegmentUnit;
    t.Set(block, NextFreeOffset, static_cast<int32_t>(at));
    return num;
  };
  auto segment = [&](uint64_t num) {
    return t.Block(static_cast<uint32_t>(fmt::RefBlock(num, log2))) + fmt::RefOffset(num, log2);
  };
  constexpr uint32_t kPerContent = kSegmentUnit - kContentData;
  uint64_t lookup = fmt::kNoRef;
  uint32_t entries = 0;
  for (size_t from = 0; from < content.size(); from += kPerContent) {
    if (fmt::RefIsNone(lookup) || entries == 2) {
      const uint64_t num = take();
      if (fmt::RefIsNone(lookup))
        fmt::EncodeFixed64(segment(headNum) + kHdrFirstLookup, num);
      else
        fmt::EncodeFixed64(segment(lookup) + kLookupNext, num);
      lookup = num;
      uint8_t* l = segment(lookup);
      fmt::EncodeFixed16(l + kLookupLength, static_cast<uint16_t>(kLookupEntries + 3 * kLookupEntrySize));
      fmt::EncodeFixed64(l + kLookupNext, fmt::kNoRef);
      std::memset(l + LookupEntryOffset(1), '0', 3 * kLookupEntrySize);
      entries = 0;
    }
    const uint32_t n = static_cast<uint32_t>(std::min<size_t>(kPerContent, content.size() - from));
    const uint64_t num = take();
    uint8_t* c = segment(num);
    c[kContentMark] = kContentMarkByte;
    fmt::EncodeFixed16(c + kContentLength, static_cast<uint16_t>(kContentData + n));
    fmt::EncodeFixed32(c + kContentBytes, n);
    std::memcpy(c + kContentData, content.data() + from, n);
    uint8_t* e = segment(lookup) + LookupEntryOffset(++entries);
    fmt::EncodeFixed64(e, num);
    fmt::EncodeFixed32(e + 8, n);
  }
}

struct Variant {
  Variant(std::string n, std::string t, std::function<void(TableBytes&)> c, uint32_t bs = 4096, uint32_t emptySlots = 0,
          std::function<void(hlff2::Table&)> b = {})
      : name(std::move(n)),
        table(std::move(t)),
        change(std::move(c)),
        blockSize(bs),
        emptySlotsAtBlockEnd(emptySlots),
        before(std::move(b)) {}

  std::string name;
  std::string table;
  std::function<void(TableBytes&)> change;
  uint32_t blockSize;
  // When not 0: the records in this many slots at the end of every data block are deleted through
  // the engine before the change.
  uint32_t emptySlotsAtBlockEnd;
  // When given: changes made through the engine before the records are taken.
  std::function<void(hlff2::Table&)> before;
};

// Leaves every data block with as many slots as the header's RecordsPerBlock says, less `fewer`,
// which hold no record: the slots after the new count drop out of the deleted-slot list, and their
// bytes are zero, as a writer that zeroes a block before use leaves them.
void FewerSlotsPerBlock(TableBytes& t, uint32_t fewer) {
  using namespace fmt;
  const int32_t log2 = t.Get(0, hdr::Log2BlockSize);
  const uint32_t slot = static_cast<uint32_t>(t.Get(0, hdr::RecLenPlusTrailer));
  const uint32_t perBlock = static_cast<uint32_t>(t.Get(0, hdr::RecordsPerBlock)) - fewer;
  auto next = [&](uint64_t r) -> uint8_t* {
    return t.Block(static_cast<uint32_t>(RefBlock(r, log2))) + RefOffset(r, log2) + data::kNextDeletedOffset;
  };
  std::vector<uint64_t> kept;
  for (uint64_t r = Get64(t.Block(0), hdr::FirstDeletedRecord); !RefIsNone(r); r = DecodeFixed64(next(r)))
    if ((RefOffset(r, log2) - data::kFirstSlot) / slot < perBlock) kept.push_back(r);
  Set64(t.Block(0), hdr::FirstDeletedRecord, kept.empty() ? kNoRef : kept.front());
  for (size_t i = 0; i < kept.size(); ++i) EncodeFixed64(next(kept[i]), i + 1 < kept.size() ? kept[i + 1] : kNoRef);
  t.SetHeader(hdr::DeletedRecordCount, static_cast<int32_t>(kept.size()));
  t.SetHeader(hdr::RecordsPerBlock, static_cast<int32_t>(perBlock));
  for (uint32_t n : t.DataChain()) {
    t.Set(n, data::RecordCount, static_cast<int32_t>(perBlock));
    std::memset(t.Block(n) + data::kFirstSlot + perBlock * slot, 0, fewer * slot);
  }
}

std::vector<Variant> Variants() {
  using namespace fmt;
  // Fills bytes no field names with a pattern.
  auto fill = [](TableBytes& t, uint32_t n, uint32_t from, uint32_t to) {
    std::memset(t.Block(n) + from, 0xA5, to - from);
  };
  return {
      {"LSN, NextBlock of blocks in no list, other non-zero page flags", "Employees",
       [](TableBytes& t) {
         for (uint32_t n = 0; n < t.Count(); ++n) t.Set(n, block::LSN, static_cast<int32_t>(1000 + n));
         for (uint32_t n : t.BlocksOf(btIndex)) {
           uint8_t* p = t.Block(n);
           Set8(p, index::IndexBlockType, 0x7E);
           if (Get8(p, index::IsLeafPage)) Set8(p, index::IsLeafPage, 0x80);
           if (Get8(p, index::KeysAreRefs)) Set8(p, index::KeysAreRefs, 0xFF);
         }
         for (uint32_t n : t.BlocksOf(btData)) t.Set(n, block::NextBlock, t.Get(n, data::NextDataBlock));
         for (int kind : {btIndex, btBLOB}) {
           auto blocks = t.BlocksOf(kind);
           for (size_t i = 0; i + 1 < blocks.size(); ++i)
             t.Set(blocks[i], block::NextBlock, static_cast<int32_t>(blocks[i + 1]));
         }
       }},
      {"header fields nothing checks", "Employees",
       [](TableBytes& t) {
         t.SetHeader(hdr::AvailBlocks, 12345);
         t.SetHeader(hdr::BLOBCount, 0);
         t.SetHeader(hdr::IndexCount, 0);
         t.SetHeader(hdr::FieldCount, 99);
         t.SetHeader(hdr::RecordLength, 7);
       }},
      {"unused bytes that are not zero", "Employees",
       [fill](TableBytes& t) {
         const uint32_t bs = t.BlockSize();
         fill(t, 0, 128, bs);
         const uint32_t slotsEnd = data::kFirstSlot + static_cast<uint32_t>(t.Get(0, hdr::RecordsPerBlock) *
                                                                            t.Get(0, hdr::RecLenPlusTrailer));
         for (uint32_t n : t.BlocksOf(btData)) fill(t, n, slotsEnd, bs);
         const uint32_t ih = t.IndexHeader();
         fill(t, ih, 17, 32);
         fill(t, ih, index::kRowPageCount + 4 * index::kMaxIndexes, bs);
         // Rows after the last index: key length 0, anything else in the other columns.
         for (uint32_t r = index::DescribedIndexCount(t.Block(ih)); r < index::kMaxIndexes; ++r) {
           index::SetRowIndexFlags(t.Block(ih), r, 0x5A);
           index::SetRowKeyCount(t.Block(ih), r, 77);
           index::SetRowRootPage(t.Block(ih), r, 0);
           index::SetRowPageCount(t.Block(ih), r, 3);
         }
         for (uint32_t n : t.BlocksOf(btIndex)) {
           uint8_t* p = t.Block(n);
           const uint32_t keys = static_cast<uint32_t>(Get32(p, index::KeyCount));
           const uint32_t maxKeys = static_cast<uint32_t>(Get32(p, index::MaxKeyCount));
           if (Get8(p, index::IsLeafPage)) fill(t, n, index::LeafRefOffset(keys), index::LeafRefOffset(maxKeys));
         }
         for (uint32_t n : t.BlocksOf(btStream)) {
           const uint32_t used = stream::kDataStart + static_cast<uint32_t>(t.Get(n, stream::StreamLength));
           if (used < bs) fill(t, n, used, bs);
         }
       }},
      {"dictionary and index header at the end, stream fields of their own", "Employees",
       [](TableBytes& t) {
         const uint32_t dict = MoveToEnd(t, static_cast<uint32_t>(t.Get(0, hdr::DataDictBlockNum)));
         t.SetHeader(hdr::DataDictBlockNum, static_cast<int32_t>(dict));
         t.Set(dict, stream::NextStreamBlock, 0);
         t.Set(dict, stream::OwningStream, 0);
         t.SetHeader(hdr::IndexHeaderBlockNum, static_cast<int32_t>(MoveToEnd(t, t.IndexHeader())));
       }},
      {"deleted slots and deleted BLOBs listed in another order", "Employees",
       [](TableBytes& t) {
         // Deleted slots: the list runs backwards.
         const int32_t log2 = t.Get(0, hdr::Log2BlockSize);
         std::vector<uint64_t> slots;
         for (uint64_t r = Get64(t.Block(0), hdr::FirstDeletedRecord); !RefIsNone(r);) {
           slots.push_back(r);
           r = DecodeFixed64(t.Block(static_cast<uint32_t>(RefBlock(r, log2))) + RefOffset(r, log2) +
                             data::kNextDeletedOffset);
         }
         ASSERT_GT(slots.size(), 1u);
         std::reverse(slots.begin(), slots.end());
         Set64(t.Block(0), hdr::FirstDeletedRecord, slots.front());
         for (size_t i = 0; i < slots.size(); ++i)
           EncodeFixed64(t.Block(static_cast<uint32_t>(RefBlock(slots[i], log2))) + RefOffset(slots[i], log2) +
                             data::kNextDeletedOffset,
                         i + 1 < slots.size() ? slots[i + 1] : kNoRef);
         // Deleted BLOBs: no link after any header; the list is its head and its tail.
         std::vector<uint64_t> blobs;
         for (uint64_t b = Get64(t.Block(0), hdr::DeletedBLOBHead); !RefIsNone(b);) {
           blobs.push_back(b);
           b = DecodeFixed64(t.Block(static_cast<uint32_t>(RefBlock(b, log2))) + RefOffset(b, log2) +
                             blob::kHdrNextDeleted);
         }
         ASSERT_GT(blobs.size(), 1u);
         for (uint64_t b : blobs)
           std::memset(t.Block(static_cast<uint32_t>(RefBlock(b, log2))) + RefOffset(b, log2) + blob::kHdrNextDeleted,
                       'F', 8);
       }},
      {"deleted slots that keep old record bytes after the mark", "Times",
       [](TableBytes& t) {
         // The link after the mark is ours: here every deleted slot holds old bytes there, and only
         // the header names the first.
         const uint32_t slot = static_cast<uint32_t>(t.Get(0, hdr::RecLenPlusTrailer));
         for (uint32_t n : t.DataChain())
           for (uint32_t s = 0; s < static_cast<uint32_t>(t.Get(0, hdr::RecordsPerBlock)); ++s)
             if (uint8_t* p = t.Block(n) + data::kFirstSlot + s * slot; p[0] == data::kDeletedMark)
               std::memset(p + data::kNextDeletedOffset, 0x41 + s % 20, 8);
       }},
      {"deeper index trees of small, part-filled pages", "Employees",
       [](TableBytes& t) { RebuildIndexPages(t, 5, 3); }},
      {"deeper index trees of small, part-filled pages", "Times", [](TableBytes& t) { RebuildIndexPages(t, 40, 25); }},
      {"deeper index trees of small, part-filled pages", "Times", [](TableBytes& t) { RebuildIndexPages(t, 100, 61); },
       16384},
      {"fewer slots in a data block than fit", "Times", [](TableBytes& t) { FewerSlotsPerBlock(t, 4); }, 4096, 4},
      {"fewer slots in a data block than fit", "Employees", [](TableBytes& t) { FewerSlotsPerBlock(t, 2); }, 8192, 2},
      {"a last automatic value above every record's", "Times",
       [](TableBytes& t) { t.SetHeader(hdr::LastAutoIncValue, t.Get(0, hdr::LastAutoIncValue) + 5000); }},
      {"zeros where our engine keeps the BLOB room", "Employees",
       [](TableBytes& t) {
         // A BLOB block's offset 16 and the header's offset 124 are ours: here they name a unit
         // inside a content segment whose bytes are zero.
         t.Save();
         hlff2::Table table;
         table.Open(t.Path(), hlff2::OpenMode::kReadOnly);
         const hlff2::RefNum ref = table.Find(1, {hlff2::Value{int64_t{777777}}}).value();
         const int32_t log2 = t.Get(0, hdr::Log2BlockSize);
         auto at = [&](uint64_t num) {
           return t.Block(static_cast<uint32_t>(RefBlock(num, log2))) + RefOffset(num, log2);
         };
         const uint64_t head =
             DecodeFixed64(at(ref) + data::kRecordStart + table.Dict().Field(table.Dict().FieldNumber("Photo")).offset);
         const uint64_t lookup = DecodeFixed64(at(head) + blob::kHdrFirstLookup);
         const uint64_t content = DecodeFixed64(at(lookup) + blob::LookupEntryOffset(1));
         const uint32_t block = static_cast<uint32_t>(RefBlock(content, log2));
         t.Set(block, blob::NextFreeOffset, static_cast<int32_t>(RefOffset(content, log2) + blob::kSegmentUnit));
         t.SetHeader(hdr::LastBLOBBlock, static_cast<int32_t>(block));
       },
       4096, 0,
       [](hlff2::Table& t) {
         hlff2::RefNum first = 0;
         t.Scan([&](hlff2::RefNum r, const hlff2::Record&) { return first = r, false; });
         hlff2::Record r = t.Read(first);
         r.Set("EmployeeID", int64_t{777777}).Set("Photo", hlff2::Bytes(30000, 0));
         t.Insert(r);
       }},
      {"BLOBs in small segments and chained lookups", "Employees",
       [](TableBytes& t) {
         t.Save();
         hlff2::Table table;
         table.Open(t.Path(), hlff2::OpenMode::kReadOnly);
         const int32_t log2 = t.Get(0, hdr::Log2BlockSize);
         int relaid = 0;
         for (const char* name : {"Photo", "Notes"}) {
           const int field = table.Dict().FieldNumber(name);
           const uint32_t fieldOffset = table.Dict().Field(field).offset;
           table.Scan([&](hlff2::RefNum ref, const hlff2::Record& r) {
             if (r.IsNull(field)) return true;
             const uint8_t* slot = t.Block(static_cast<uint32_t>(RefBlock(ref, log2))) + RefOffset(ref, log2);
             RelayBlob(t, DecodeFixed64(slot + data::kRecordStart + fieldOffset), table.ReadBlob(ref, field));
             return ++relaid % 3 != 0;
           });
         }
         EXPECT_EQ(relaid, 6);
       }},
  };
}

// Deletes and inserts through the engine as the server does for its clients. One round deletes
// every third record (BLOBs too); with more rounds, new records (with BLOBs) come in before each
// round's deletes and after the last. Answers the records the table must then hold.
std::multiset<std::string> ChangeRecords(const std::string& path, const std::string& table, int rounds = 2) {
  std::multiset<std::string> want = testing::EngineRecords(path);
  hlff2::Table t;
  t.Open(path);
  std::vector<hlff2::RefNum> refs;
  t.Scan([&](hlff2::RefNum ref, const hlff2::Record&) { return refs.push_back(ref), true; });
  const hlff2::Record model = t.Read(refs.front());
  auto insert = [&](int round) {
    for (int i = 0; i < 40; ++i) {
      hlff2::Record r = model;
      if (table == "Employees") {
        r.Set("EmployeeID", int64_t{900000 + round * 100 + i});
        r.Set("Photo", hlff2::Bytes(static_cast<size_t>(3000 + 997 * i), static_cast<uint8_t>(i)));
        r.Set("Notes", hlff2::Bytes(static_cast<size_t>(10 + 37 * i), static_cast<uint8_t>('a' + i % 26)));
      } else {
        r.Set("PunchID", hlff2::Value{});
        r.Set("PunchIn", hlff2::DateTime{1767600000000 + round * 7 + i * 60000});
      }
      want.insert(testing::RecordText(t.Read(t.Insert(r))));
    }
  };
  for (int round = 0; round < rounds; ++round) {
    if (rounds > 1) insert(round);
    refs.clear();
    t.Scan([&](hlff2::RefNum ref, const hlff2::Record&) { return refs.push_back(ref), true; });
    for (size_t i = static_cast<size_t>(round); i < refs.size(); i += 3) {
      const auto was = want.find(testing::RecordText(t.Read(refs[i])));
      if (was == want.end())
        ADD_FAILURE() << "a record read before its delete is not one the table held";
      else
        want.erase(was);
      t.Delete(refs[i]);
    }
  }
  if (rounds > 1) insert(rounds);
  return want;
}

void EveryPath(const Variant& v) {
  hltest::TempDir dir;
  hlff2::MakeSample(dir.path(), {25, 2000, 1, v.blockSize});
  const std::string path = dir / (v.table + ".ff2");
  if (v.before) {
    hlff2::Table t;
    t.Open(path);
    v.before(t);
  }
  if (v.emptySlotsAtBlockEnd) {
    hlff2::Table t;
    t.Open(path);
    const uint32_t slot = t.Dict().RecLenPlusTrailer(), from = t.Dict().RecordsPerBlock() - v.emptySlotsAtBlockEnd;
    std::vector<hlff2::RefNum> refs;
    t.Scan([&](hlff2::RefNum ref, const hlff2::Record&) {
      if ((fmt::RefOffset(ref, fmt::Log2OfBlockSize(v.blockSize)) - fmt::data::kFirstSlot) / slot >= from)
        refs.push_back(ref);
      return true;
    });
    for (hlff2::RefNum ref : refs) t.Delete(ref);
  }
  // Some records deleted first, so that there are deleted slots and deleted BLOBs.
  const std::multiset<std::string> want = ChangeRecords(path, v.table, 1);
  {
    TableBytes t(path);
    v.change(t);
    t.Save();
  }
  ASSERT_EQ(testing::FormatRulesReaderResult(path), 0) << "the variant keeps the format's rules";
  EXPECT_EQ(testing::EngineRecords(path), want);

  const std::string bytes = hltest::ReadFile(path);
  testing::CollectingSink sink;
  EXPECT_EQ(testing::RunOn(path, RunMode::Verify, &sink).outcome, "clean") << ::testing::PrintToString(sink.lines);
  EXPECT_EQ(testing::RunOn(path, RunMode::Repair).outcome, "clean");
  EXPECT_TRUE(hltest::ReadFile(path) == bytes) << "a repair changed a sound table";

  {
    // A repair that must pack (a data block's back link names an index page) keeps every record.
    const std::string damaged = dir / "Damaged.ff2";
    fs::copy_file(path, damaged);
    TableBytes t(damaged);
    t.Set(t.DataChain().back(), fmt::data::PrevDataBlock, static_cast<int32_t>(t.FirstLeaf(0)));
    t.Save();
    testing::CollectingSink repair;
    EXPECT_TRUE(testing::RunOn(damaged, RunMode::Repair, &repair).packed) << ::testing::PrintToString(repair.lines);
    EXPECT_EQ(testing::EngineRecords(damaged), want) << "a repair's pack";
  }

  // Copies: a copy of the file into a new table, and a copy of the records.
  for (bool fileCopy : {true, false}) {
    const std::string copy = dir / (fileCopy ? "FileCopy.ff2" : "RecordCopy.ff2");
    hlff2::Table src, dst;
    src.Open(path, hlff2::OpenMode::kReadOnly);
    dst.Create(copy, src.Dict());
    hlff2::CopyOptions options;
    options.fileCopy = fileCopy;
    dst.CopyRecordsFrom(src, options);
    dst.Close();
    EXPECT_EQ(testing::EngineRecords(copy), want) << (fileCopy ? "file copy" : "record copy");
  }

  const std::multiset<std::string> changed = ChangeRecords(path, v.table);
  EXPECT_EQ(testing::EngineRecords(path), changed) << "records after deletes and inserts";
  testing::CollectingSink after;
  EXPECT_EQ(testing::RunOn(path, RunMode::Verify, &after).outcome, "clean") << ::testing::PrintToString(after.lines);
  EXPECT_EQ(testing::FormatRulesReaderResult(path), 0) << "the changed table keeps the format's rules";

  hlff2::RebuildTable(path);
  EXPECT_EQ(testing::EngineRecords(path), changed) << "pack";
  EXPECT_EQ(testing::FormatReaderResult(path), 0);
}

TEST(ForeignTables, EveryPathTakesTablesThatOtherWritersMayLeave) {
  for (const Variant& v : Variants()) {
    SCOPED_TRACE(v.name + " (" + v.table + ")");
    try {
      EveryPath(v);
    } catch (const std::exception& e) {
      ADD_FAILURE() << e.what();
    }
  }
}

// An index whose pages above the leaves still hold the entry of a record deleted since (the first
// of its leaf then): the key is free again, is not found, and a record with it goes in.
TEST(ForeignTables, EntriesAboveTheLeavesThatNameDeletedRecordsAreNotFound) {
  hltest::TempDir dir;
  hlff2::MakeSample(dir.path(), {25, 0, 1, 4096});
  const std::string path = dir / "Employees.ff2";
  std::multiset<std::string> want = testing::EngineRecords(path);
  hlff2::Record gone;
  {
    TableBytes t(path);
    std::vector<IndexEntry> entries;
    std::vector<uint32_t> pages;
    CollectLeafEntries(t, static_cast<uint32_t>(fmt::index::RowRootPage(t.Block(t.IndexHeader()), 1)),
                       fmt::index::RowKeyLength(t.Block(t.IndexHeader()), 1), entries, pages);
    const uint64_t ref = entries.at(3).ref;  // the first of the second leaf of three
    {
      hlff2::Table table;
      table.Open(path, hlff2::OpenMode::kReadOnly);
      gone = table.Read(ref);
    }
    want.erase(want.find(testing::RecordText(gone)));
    // Deleted as the other writer deletes: the slot marked and first on the deleted list.
    const int32_t log2 = t.Get(0, hdr::Log2BlockSize);
    uint8_t* slot = t.Block(static_cast<uint32_t>(fmt::RefBlock(ref, log2))) + fmt::RefOffset(ref, log2);
    slot[0] = fmt::data::kDeletedMark;
    fmt::EncodeFixed64(slot + fmt::data::kNextDeletedOffset, fmt::Get64(t.Block(0), hdr::FirstDeletedRecord));
    fmt::Set64(t.Block(0), hdr::FirstDeletedRecord, ref);
    t.SetHeader(hdr::DeletedRecordCount, t.Get(0, hdr::DeletedRecordCount) + 1);
    t.SetHeader(hdr::RecordCount, t.Get(0, hdr::RecordCount) - 1);
    RebuildIndexPages(t, 5, 3, ref);
    t.Save();
  }
  ASSERT_EQ(testing::FormatRulesReaderResult(path), 0);
  EXPECT_EQ(testing::EngineRecords(path), want);
  EXPECT_EQ(testing::RunOn(path, RunMode::Verify).outcome, "clean");
  {
    hlff2::Table t;
    t.Open(path);
    const hlff2::Value id = gone.Get("EmployeeID");
    EXPECT_FALSE(t.Find(1, {id}).has_value());
    gone.Set("FirstName", std::string("Again"));
    EXPECT_NO_THROW(want.insert(testing::RecordText(t.Read(t.Insert(gone)))));
    EXPECT_TRUE(t.Find(1, {id}).has_value());
  }
  EXPECT_EQ(testing::EngineRecords(path), want);
  EXPECT_EQ(testing::RunOn(path, RunMode::Verify).outcome, "clean");
}

}  // namespace
}  // namespace hlrepair
