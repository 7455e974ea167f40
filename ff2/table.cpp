#include "ff2/table.h"

#include "ff2/format.h"

#include <algorithm>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace hlff2 {

namespace fmt = hlff2::format;
namespace hdr = hlff2::format::header;

// ---------------------------------------------------------------------------------------------
// Record

Record::Record(std::shared_ptr<const Dictionary> dict) : dict_(std::move(dict)), values_(dict_->FieldCount()) {}

static int FieldOrThrow(const Dictionary& d, const std::string& name) {
  int n = d.FieldNumber(name);
  if (n < 0) throw Error("The table has no field \"" + name + "\".");
  return n;
}

const Value& Record::Get(const std::string& name) const { return values_.at(FieldOrThrow(*dict_, name)); }

Record& Record::Set(int field, Value v) {
  if (field < 0 || field >= FieldCount()) throw Error("The table has no field number " + std::to_string(field) + ".");
  values_[field] = std::move(v);
  return *this;
}

Record& Record::Set(const std::string& name, Value v) { return Set(FieldOrThrow(*dict_, name), std::move(v)); }

std::string Record::Text(int field) const {
  const Value& v = values_.at(field);
  if (dict_->Field(field).type == FieldType::BlobMemo) {
    if (auto b = std::get_if<Bytes>(&v)) return std::string(b->begin(), b->end());
  }
  return ValueText(v);
}

// ---------------------------------------------------------------------------------------------
// Table internals

namespace {

constexpr int32_t kNone = fmt::kNoBlock;

int32_t H32(const BlockRef& h, fmt::Field f) { return fmt::Get32(h.data(), f); }

[[noreturn]] void Damaged(const std::string& path, const std::string& what) {
  throw Error("The table \"" + path + "\" is damaged: " + what);
}

}  // namespace

struct Table::Impl {
  BlockCache cache;
  std::shared_ptr<const Dictionary> dict;
  std::string path;
  int32_t log2 = 12;
  uint32_t blockSize = 4096;
  uint32_t slotSize = 0;
  uint32_t perBlock = 0;
  uint32_t indexHeader = 0;
  int batch = 0;
  uint64_t changes = 0;
  // Where the next window starts when it continues the last one.
  int64_t cursorPos = -1;
  int32_t cursorBlock = kNone;
  uint32_t cursorSlot = 0;
  uint64_t cursorChanges = 0;

  // --- transactions -------------------------------------------------------------------------

  template <typename F>
  auto Change(F&& f) {
    if (cache.ReadOnly()) throw Error("The table \"" + path + "\" is open for reading only.");
    ++changes;
    if (batch > 0) return f();
    cache.StartTransaction();
    try {
      if constexpr (std::is_void_v<decltype(f())>) {
        f();
        cache.Commit();
      } else {
        auto r = f();
        cache.Commit();
        return r;
      }
    } catch (...) {
      cache.Abort();
      throw;
    }
  }

  // --- blocks -------------------------------------------------------------------------------

  void InitBlock(uint8_t* b, uint32_t sig, uint32_t n) {
    std::memset(b, 0, blockSize);
    fmt::EncodeFixed32(b + fmt::block::Signature.offset, sig);
    fmt::Set32(b, fmt::block::NextBlock, kNone);
    fmt::Set32(b, fmt::block::ThisBlock, static_cast<int32_t>(n));
  }

  // A block for new use: the first of the free list, or a new one at the end of the file.
  BlockRef AllocBlock(BlockRef& h) {
    uint8_t* hb = h.mutable_data();
    int32_t free = fmt::Get32(hb, hdr::FirstFreeBlock);
    if (free != kNone) {
      if (free <= 0 || static_cast<uint32_t>(free) >= cache.BlockCount()) Damaged(path, "the free block list is broken.");
      BlockRef b = cache.ReadForWrite(static_cast<uint32_t>(free));
      if (fmt::KindOf(b.data()) != fmt::btFree) Damaged(path, "the free block list is broken.");
      fmt::Set32(hb, hdr::FirstFreeBlock, fmt::Get32(b.data(), fmt::block::NextBlock));
      fmt::Set32(hb, hdr::AvailBlocks, std::max(0, fmt::Get32(hb, hdr::AvailBlocks) - 1));
      return b;
    }
    return AppendBlock(h);
  }

  // A new block at the end of the file, never one of the free list.
  BlockRef AppendBlock(BlockRef& h) {
    BlockRef b = cache.Append();
    fmt::Set32(h.mutable_data(), hdr::UsedBlocks, static_cast<int32_t>(cache.BlockCount()));
    return b;
  }

  // Puts a block on the free list; it keeps the rest of its contents.
  void FreeBlock(BlockRef& h, uint32_t n) {
    uint8_t* hb = h.mutable_data();
    BlockRef b = cache.ReadForWrite(n);
    fmt::EncodeFixed32(b.mutable_data() + fmt::block::Signature.offset, fmt::kSigFree);
    fmt::Set32(b.mutable_data(), fmt::block::NextBlock, fmt::Get32(hb, hdr::FirstFreeBlock));
    fmt::Set32(hb, hdr::FirstFreeBlock, static_cast<int32_t>(n));
    fmt::Set32(hb, hdr::AvailBlocks, fmt::Get32(hb, hdr::AvailBlocks) + 1);
  }

  // --- record slots -------------------------------------------------------------------------

  // The block and slot number of a RefNum that addresses a slot of a data block; throws otherwise.
  void LocateSlot(RefNum ref, uint32_t& block, uint32_t& slot) {
    auto bad = [&] { throw Error("There is no record at reference number " + fmt::RefText(ref) + "."); };
    if (!fmt::IsValidRefNum(ref, log2, static_cast<int32_t>(slotSize))) bad();
    uint64_t b = fmt::RefBlock(ref, log2);
    uint64_t off = fmt::RefOffset(ref, log2);
    if (b == 0 || b >= cache.BlockCount() || off < fmt::data::kFirstSlot) bad();
    uint64_t s = (off - fmt::data::kFirstSlot) / slotSize;
    if (s >= perBlock) bad();
    block = static_cast<uint32_t>(b);
    slot = static_cast<uint32_t>(s);
  }

  uint32_t SlotOffset(uint32_t slot) const { return fmt::data::kFirstSlot + slot * slotSize; }
  RefNum SlotRef(uint32_t block, uint32_t slot) const { return fmt::MakeRef(block, SlotOffset(slot), log2); }

  // Reads a live record's slot; throws when ref is not one.
  BlockRef LiveSlot(RefNum ref, uint32_t& offset, bool forWrite) {
    uint32_t b, s;
    LocateSlot(ref, b, s);
    BlockRef blk = forWrite ? cache.ReadForWrite(b) : cache.Read(b);
    offset = SlotOffset(s);
    if (fmt::KindOf(blk.data()) != fmt::btData || blk.data()[offset] == fmt::data::kDeletedMark)
      throw Error("There is no record at reference number " + fmt::RefText(ref) + ".");
    return blk;
  }

  // Adds a data block at the end of the chain with every slot deleted and on the deleted chain.
  // The block is always a new one at the end of the file, so that the chain runs in ascending block
  // order: a verify scans the file in block order and joins data blocks by their next links, and
  // sees a chain that goes back to a lower block as broken in pieces.
  void AddDataBlock(BlockRef& h) {
    BlockRef b = AppendBlock(h);
    uint32_t n = b.blockNum();
    uint8_t* p = b.mutable_data();
    uint8_t* hb = h.mutable_data();
    InitBlock(p, fmt::kSigData, n);
    fmt::Set32(p, fmt::data::RecordCount, static_cast<int32_t>(perBlock));
    fmt::Set32(p, fmt::data::RecordLength, static_cast<int32_t>(dict->RecordLength()));
    fmt::Set32(p, fmt::data::NextDataBlock, kNone);
    int32_t last = fmt::Get32(hb, hdr::LastDataBlock);
    fmt::Set32(p, fmt::data::PrevDataBlock, last);
    if (last == kNone) {
      fmt::Set32(hb, hdr::FirstDataBlock, static_cast<int32_t>(n));
    } else {
      BlockRef lb = cache.ReadForWrite(static_cast<uint32_t>(last));
      fmt::Set32(lb.mutable_data(), fmt::data::NextDataBlock, static_cast<int32_t>(n));
    }
    fmt::Set32(hb, hdr::LastDataBlock, static_cast<int32_t>(n));
    uint64_t next = fmt::Get64(hb, hdr::FirstDeletedRecord);
    for (uint32_t s = perBlock; s-- > 0;) {
      uint8_t* slot = p + SlotOffset(s);
      slot[0] = fmt::data::kDeletedMark;
      fmt::EncodeFixed64(slot + fmt::data::kNextDeletedOffset, next);
      next = SlotRef(n, s);
    }
    fmt::Set64(hb, hdr::FirstDeletedRecord, next);
    fmt::Set32(hb, hdr::DeletedRecordCount, fmt::Get32(hb, hdr::DeletedRecordCount) + static_cast<int32_t>(perBlock));
  }

  // Takes the first slot of the deleted chain (adding a data block when there is none).
  RefNum TakeSlot(BlockRef& h) {
    if (fmt::RefIsNone(fmt::Get64(h.data(), hdr::FirstDeletedRecord))) AddDataBlock(h);
    uint8_t* hb = h.mutable_data();
    RefNum ref = fmt::Get64(hb, hdr::FirstDeletedRecord);
    uint32_t b, s;
    LocateSlot(ref, b, s);
    BlockRef blk = cache.Read(b);
    const uint8_t* slot = blk.data() + SlotOffset(s);
    if (fmt::KindOf(blk.data()) != fmt::btData || slot[0] != fmt::data::kDeletedMark)
      Damaged(path, "the deleted record chain is broken.");
    fmt::Set64(hb, hdr::FirstDeletedRecord, fmt::DecodeFixed64(slot + fmt::data::kNextDeletedOffset));
    fmt::Set32(hb, hdr::DeletedRecordCount, fmt::Get32(hb, hdr::DeletedRecordCount) - 1);
    return ref;
  }

  // --- B-tree indexes -----------------------------------------------------------------------

  struct Key {
    const uint8_t* bytes;  // keyLen bytes (unused for index 0)
    RefNum ref;
  };

  struct Tree {
    static constexpr int kMaxDepth = 64;
    Impl& t;
    int index;
    uint32_t keyLen;  // bytes of the key area per key (0 when the keys are the RefNums)
    uint16_t rowKeyLength;

    Tree(Impl& table, int ix) : t(table), index(ix) {
      keyLen = ix == 0 ? 0 : t.dict->Index(ix).keyLength;
      rowKeyLength = t.dict->Index(ix).keyLength;
    }

    static uint32_t Count(const uint8_t* p) { return static_cast<uint32_t>(fmt::Get32(p, fmt::index::KeyCount)); }
    static uint32_t Max(const uint8_t* p) { return static_cast<uint32_t>(fmt::Get32(p, fmt::index::MaxKeyCount)); }
    static bool Leaf(const uint8_t* p) { return fmt::Get8(p, fmt::index::IsLeafPage) != 0; }

    uint32_t RefOff(const uint8_t* p, uint32_t i) const {
      return Leaf(p) ? fmt::index::LeafRefOffset(i) : fmt::index::InternalRefOffset(Max(p), i);
    }
    uint32_t KeyOff(const uint8_t* p, uint32_t i) const {
      return Leaf(p) ? fmt::index::LeafKeyOffset(Max(p), keyLen, i) : fmt::index::InternalKeyOffset(Max(p), keyLen, i);
    }
    RefNum RefAt(const uint8_t* p, uint32_t i) const { return fmt::DecodeFixed64(p + RefOff(p, i)); }
    const uint8_t* KeyAt(const uint8_t* p, uint32_t i) const { return p + KeyOff(p, i); }
    uint32_t ChildAt(const uint8_t* p, uint32_t i) const {
      return fmt::DecodeFixed32(p + fmt::index::InternalChildOffset(i));
    }

    int Compare(const uint8_t* p, uint32_t i, const Key& k) const {
      if (keyLen) {
        int c = std::memcmp(KeyAt(p, i), k.bytes, keyLen);
        if (c != 0) return c;
      }
      RefNum r = RefAt(p, i);
      return r < k.ref ? -1 : r > k.ref ? 1 : 0;
    }

    // Number of entries <= k (so the entry to follow in an internal page is this minus 1).
    uint32_t UpperBound(const uint8_t* p, const Key& k) const {
      uint32_t lo = 0, hi = Count(p);
      while (lo < hi) {
        uint32_t mid = (lo + hi) / 2;
        if (Compare(p, mid, k) <= 0) lo = mid + 1;
        else hi = mid;
      }
      return lo;
    }

    // Entries held in memory while a page is rebuilt.
    struct Entry {
      std::vector<uint8_t> key;
      RefNum ref;
      uint32_t child;
    };

    Entry Get(const uint8_t* p, uint32_t i) const {
      Entry e;
      e.key.assign(KeyAt(p, i), KeyAt(p, i) + keyLen);
      e.ref = RefAt(p, i);
      e.child = Leaf(p) ? 0 : ChildAt(p, i);
      return e;
    }

    void Put(uint8_t* p, uint32_t i, const uint8_t* key, RefNum ref, uint32_t child) const {
      if (keyLen) std::memcpy(p + KeyOff(p, i), key, keyLen);
      fmt::EncodeFixed64(p + RefOff(p, i), ref);
      if (!Leaf(p)) fmt::EncodeFixed32(p + fmt::index::InternalChildOffset(i), child);
    }

    void Write(uint8_t* p, const std::vector<Entry>& es, size_t from, size_t to) const {
      for (size_t i = from; i < to; ++i)
        Put(p, static_cast<uint32_t>(i - from), es[i].key.data(), es[i].ref, es[i].child);
      fmt::Set32(p, fmt::index::KeyCount, static_cast<int32_t>(to - from));
    }

    // Shifts entries [i, count) one place up or down.
    void Shift(uint8_t* p, uint32_t i, int by) const {
      uint32_t n = Count(p) - i;
      if (n == 0) return;
      uint32_t dst = by > 0 ? i + 1 : i - 1;
      std::memmove(p + RefOff(p, dst), p + RefOff(p, i), 8 * n);
      if (keyLen) std::memmove(p + KeyOff(p, dst), p + KeyOff(p, i), keyLen * n);
      if (!Leaf(p))
        std::memmove(p + fmt::index::InternalChildOffset(dst), p + fmt::index::InternalChildOffset(i), 4 * n);
    }

    BlockRef NewPage(BlockRef& h, bool leaf, uint8_t level) {
      BlockRef b = t.AllocBlock(h);
      uint8_t* p = b.mutable_data();
      t.InitBlock(p, fmt::kSigIndex, b.blockNum());
      fmt::Set8(p, fmt::index::IndexBlockType, fmt::index::kPageBlockType);
      fmt::Set8(p, fmt::index::IsLeafPage, leaf ? 1 : 0);
      fmt::Set8(p, fmt::index::NodeLevel, level);
      fmt::Set8(p, fmt::index::KeysAreRefs, index == 0 ? 1 : 0);
      fmt::Set16(p, fmt::index::IndexNumber, static_cast<uint16_t>(index));
      fmt::Set16(p, fmt::index::KeyLength, rowKeyLength);
      fmt::Set32(p, fmt::index::KeyCount, 0);
      uint32_t cap = leaf ? fmt::index::LeafCapacity(t.blockSize, keyLen) : fmt::index::InternalCapacity(t.blockSize, keyLen);
      fmt::Set32(p, fmt::index::MaxKeyCount, static_cast<int32_t>(cap));
      fmt::Set32(p, fmt::index::PrevPageRef, kNone);
      BlockRef ih = t.cache.ReadForWrite(t.indexHeader);
      fmt::index::SetRowPageCount(ih.mutable_data(), index, fmt::index::RowPageCount(ih.data(), index) + 1);
      return b;
    }

    void DropPage(BlockRef& h, uint32_t n) {
      t.FreeBlock(h, n);
      BlockRef ih = t.cache.ReadForWrite(t.indexHeader);
      fmt::index::SetRowPageCount(ih.mutable_data(), index, fmt::index::RowPageCount(ih.data(), index) - 1);
    }

    BlockRef ReadPage(uint32_t n, bool forWrite) {
      if (n == 0 || n >= t.cache.BlockCount()) Damaged(t.path, "an index page reference is out of range.");
      BlockRef b = forWrite ? t.cache.ReadForWrite(n) : t.cache.Read(n);
      const uint8_t* p = b.data();
      if (fmt::KindOf(p) != fmt::btIndex || fmt::Get16(p, fmt::index::IndexNumber) != index || Count(p) > Max(p) ||
          RefOff(p, Max(p)) > t.blockSize || KeyOff(p, Max(p)) > t.blockSize)
        Damaged(t.path, "block " + std::to_string(n) + " is not a page of index " + std::to_string(index) + ".");
      return b;
    }

    struct Split {
      bool happened = false;
      uint32_t page = 0;
      Entry first;  // the new right page's first entry
    };

    // Inserts e into the full page p (its entries plus e, in order), splitting it into p and a
    // new right page. Appends at the end keep the left page full.
    Split SplitInsert(BlockRef& h, BlockRef& page, uint32_t pos, Entry e) {
      uint8_t* p = page.mutable_data();
      uint32_t n = Count(p);
      std::vector<Entry> es;
      es.reserve(n + 1);
      for (uint32_t i = 0; i < n; ++i) es.push_back(Get(p, i));
      es.insert(es.begin() + pos, std::move(e));
      size_t left = pos == n ? n : (n + 1) / 2;
      BlockRef right = NewPage(h, Leaf(p), fmt::Get8(p, fmt::index::NodeLevel));
      Write(p, es, 0, left);
      Write(right.mutable_data(), es, left, es.size());
      Split s;
      s.happened = true;
      s.page = right.blockNum();
      s.first = es[left];
      s.first.child = s.page;
      return s;
    }

    Split InsertInto(BlockRef& h, uint32_t pageNo, const Key& k, int depth = 0) {
      if (depth > kMaxDepth) Damaged(t.path, "index " + std::to_string(index) + " is deeper than any sound index.");
      BlockRef page = ReadPage(pageNo, true);
      uint8_t* p = page.mutable_data();
      uint32_t pos = UpperBound(p, k);
      if (Leaf(p)) {
        if (pos > 0 && Compare(p, pos - 1, k) == 0) Damaged(t.path, "a key is in index " + std::to_string(index) + " twice.");
        Entry e{std::vector<uint8_t>(k.bytes, k.bytes + keyLen), k.ref, 0};
        if (Count(p) < Max(p)) {
          Shift(p, pos, +1);
          Put(p, pos, e.key.data(), e.ref, 0);
          fmt::Set32(p, fmt::index::KeyCount, static_cast<int32_t>(Count(p) + 1));
          return {};
        }
        return SplitInsert(h, page, pos, std::move(e));
      }
      if (Count(p) == 0) Damaged(t.path, "an internal index page is empty.");
      uint32_t i = pos == 0 ? 0 : pos - 1;
      if (pos == 0) Put(p, 0, k.bytes, k.ref, ChildAt(p, 0));  // the new key is the subtree's smallest
      Split below = InsertInto(h, ChildAt(p, i), k, depth + 1);
      if (!below.happened) return {};
      if (Count(p) < Max(p)) {
        Shift(p, i + 1, +1);
        Put(p, i + 1, below.first.key.data(), below.first.ref, below.page);
        fmt::Set32(p, fmt::index::KeyCount, static_cast<int32_t>(Count(p) + 1));
        return {};
      }
      return SplitInsert(h, page, i + 1, std::move(below.first));
    }

    void Insert(BlockRef& h, const Key& k) {
      BlockRef ih = t.cache.ReadForWrite(t.indexHeader);
      int32_t root = fmt::index::RowRootPage(ih.data(), index);
      if (root == kNone) {
        BlockRef leaf = NewPage(h, true, 0);
        Put(leaf.mutable_data(), 0, k.bytes, k.ref, 0);
        fmt::Set32(leaf.mutable_data(), fmt::index::KeyCount, 1);
        fmt::index::SetRowRootPage(ih.mutable_data(), index, static_cast<int32_t>(leaf.blockNum()));
      } else {
        Split s = InsertInto(h, static_cast<uint32_t>(root), k);
        if (s.happened) {
          BlockRef old = ReadPage(static_cast<uint32_t>(root), false);
          Entry first = Get(old.data(), 0);
          first.child = static_cast<uint32_t>(root);
          uint8_t level = fmt::Get8(old.data(), fmt::index::NodeLevel);
          old.Release();
          BlockRef nr = NewPage(h, false, static_cast<uint8_t>(level + 1));
          std::vector<Entry> es{first, s.first};
          Write(nr.mutable_data(), es, 0, 2);
          fmt::index::SetRowRootPage(ih.mutable_data(), index, static_cast<int32_t>(nr.blockNum()));
        }
      }
      fmt::index::SetRowKeyCount(ih.mutable_data(), index, fmt::index::RowKeyCount(ih.data(), index) + 1);
    }

    struct Removal {
      bool found = false;
      bool empty = false;       // the page has no entries left (and was freed by the caller)
      bool minChanged = false;  // entry 0 of the page changed
    };

    Removal RemoveFrom(BlockRef& h, uint32_t pageNo, const Key& k, int depth = 0) {
      if (depth > kMaxDepth) Damaged(t.path, "index " + std::to_string(index) + " is deeper than any sound index.");
      BlockRef page = ReadPage(pageNo, true);
      uint8_t* p = page.mutable_data();
      uint32_t pos = UpperBound(p, k);
      if (pos == 0) return {};
      uint32_t i = pos - 1;
      Removal r;
      if (Leaf(p)) {
        if (Compare(p, i, k) != 0) return {};
        r.found = true;
      } else {
        Removal below = RemoveFrom(h, ChildAt(p, i), k, depth + 1);
        if (!below.found) return {};
        r.found = true;
        if (!below.empty) {
          if (below.minChanged) {
            BlockRef child = ReadPage(ChildAt(p, i), false);
            Put(p, i, KeyAt(child.data(), 0), RefAt(child.data(), 0), ChildAt(p, i));
            r.minChanged = i == 0;
          }
          return r;
        }
        DropPage(h, ChildAt(p, i));
      }
      Shift(p, i + 1, -1);
      fmt::Set32(p, fmt::index::KeyCount, static_cast<int32_t>(Count(p) - 1));
      r.empty = Count(p) == 0;
      r.minChanged = i == 0;
      return r;
    }

    void Remove(BlockRef& h, const Key& k) {
      BlockRef ih = t.cache.ReadForWrite(t.indexHeader);
      int32_t root = fmt::index::RowRootPage(ih.data(), index);
      Removal r;
      if (root != kNone) r = RemoveFrom(h, static_cast<uint32_t>(root), k);
      if (!r.found) Damaged(t.path, "a record's key is missing from index " + std::to_string(index) + ".");
      if (r.empty) {
        DropPage(h, static_cast<uint32_t>(root));
        root = kNone;
      }
      // A root with a single child hands the root over to it.
      while (root != kNone) {
        BlockRef rp = ReadPage(static_cast<uint32_t>(root), false);
        if (Leaf(rp.data()) || Count(rp.data()) != 1) break;
        int32_t child = static_cast<int32_t>(ChildAt(rp.data(), 0));
        rp.Release();
        DropPage(h, static_cast<uint32_t>(root));
        root = child;
      }
      fmt::index::SetRowRootPage(ih.mutable_data(), index, root);
      fmt::index::SetRowKeyCount(ih.mutable_data(), index, fmt::index::RowKeyCount(ih.data(), index) - 1);
    }

    // The first entry >= k, if any.
    std::optional<Entry> LowerBound(const Key& k) {
      BlockRef ih = t.cache.Read(t.indexHeader);
      int32_t root = fmt::index::RowRootPage(ih.data(), index);
      ih.Release();
      std::optional<Entry> after;  // the smallest entry to the right of the path taken
      uint32_t pageNo = static_cast<uint32_t>(root);
      if (root == kNone) return std::nullopt;
      for (int depth = 0; depth <= kMaxDepth; ++depth) {
        BlockRef page = ReadPage(pageNo, false);
        const uint8_t* p = page.data();
        uint32_t n = Count(p);
        if (Leaf(p)) {
          uint32_t lo = 0, hi = n;
          while (lo < hi) {
            uint32_t mid = (lo + hi) / 2;
            if (Compare(p, mid, k) < 0) lo = mid + 1;
            else hi = mid;
          }
          if (lo < n) return Get(p, lo);
          return after;
        }
        uint32_t pos = UpperBound(p, k);
        uint32_t i = pos == 0 ? 0 : pos - 1;
        if (i + 1 < n) after = Get(p, i + 1);
        pageNo = ChildAt(p, i);
      }
      Damaged(t.path, "index " + std::to_string(index) + " is deeper than any sound index.");
    }

    // Visits the leaves in key order; `budget` bounds the pages visited, so that a damaged tree
    // whose pages name each other ends with an error instead of running on.
    bool Walk(uint32_t pageNo, const std::function<bool(RefNum)>& visit, int depth, uint64_t& budget) {
      if (depth > kMaxDepth || budget-- == 0)
        Damaged(t.path, "index " + std::to_string(index) + " names more pages than the file holds.");
      BlockRef page = ReadPage(pageNo, false);
      const uint8_t* p = page.data();
      uint32_t n = Count(p);
      if (Leaf(p)) {
        for (uint32_t i = 0; i < n; ++i)
          if (!visit(RefAt(p, i))) return false;
        return true;
      }
      std::vector<uint32_t> children(n);
      for (uint32_t i = 0; i < n; ++i) children[i] = ChildAt(p, i);
      page.Release();
      for (uint32_t c : children)
        if (!Walk(c, visit, depth + 1, budget)) return false;
      return true;
    }
  };

  // --- BLOBs --------------------------------------------------------------------------------

  uint32_t MaxUnitsPerBlock() const { return (blockSize - fmt::blob::kFirstSegment) / fmt::blob::kSegmentUnit; }

  // Room for a segment of `units` units (at most `wantUnits` when `flexible`): in the current
  // BLOB block when it fits, else in a new BLOB block. Answers the segment's BLOBNum and units.
  uint64_t AllocSegment(BlockRef& h, uint32_t units, uint32_t minUnits, uint32_t& gotUnits) {
    uint8_t* hb = h.mutable_data();
    int32_t cur = fmt::Get32(hb, hdr::LastBLOBBlock);
    if (cur != kNone && cur > 0 && static_cast<uint32_t>(cur) < cache.BlockCount()) {
      BlockRef b = cache.ReadForWrite(static_cast<uint32_t>(cur));
      uint8_t* p = b.mutable_data();
      if (fmt::KindOf(p) == fmt::btBLOB) {
        uint32_t next = static_cast<uint32_t>(fmt::Get32(p, fmt::blob::NextFreeOffset));
        uint32_t avail = next >= fmt::blob::kFirstSegment && next <= blockSize ? (blockSize - next) / fmt::blob::kSegmentUnit : 0;
        if (avail >= minUnits && avail > 0) {
          gotUnits = std::min(units, avail);
          fmt::Set32(p, fmt::blob::NextFreeOffset, static_cast<int32_t>(next + gotUnits * fmt::blob::kSegmentUnit));
          return fmt::MakeRef(static_cast<uint32_t>(cur), next, log2);
        }
      }
    }
    BlockRef b = AllocBlock(h);
    uint8_t* p = b.mutable_data();
    InitBlock(p, fmt::kSigBLOB, b.blockNum());
    gotUnits = std::min(units, MaxUnitsPerBlock());
    fmt::Set32(p, fmt::blob::NextFreeOffset,
               static_cast<int32_t>(fmt::blob::kFirstSegment + gotUnits * fmt::blob::kSegmentUnit));
    fmt::Set32(hb, hdr::LastBLOBBlock, static_cast<int32_t>(b.blockNum()));
    return fmt::MakeRef(b.blockNum(), fmt::blob::kFirstSegment, log2);
  }

  static uint32_t UnitsFor(uint32_t bytes) { return (bytes + fmt::blob::kSegmentUnit - 1) / fmt::blob::kSegmentUnit; }

  uint64_t WriteBlob(BlockRef& h, const uint8_t* data, size_t len) {
    if (len > 0x7FFFFFFF) throw Error("A BLOB may hold at most 2147483647 bytes.");
    uint32_t got;
    uint64_t headNum = AllocSegment(h, 1, 1, got);
    {
      BLOBSegment s = cache.ReadBLOBSegmentForWrite(headNum);
      uint8_t* p = s.block.mutable_data() + s.offset;
      std::memset(p, 0, fmt::blob::kSegmentUnit);
      p[fmt::blob::kHdrMark] = fmt::blob::kMarkLive;
      fmt::EncodeFixed32(p + fmt::blob::kHdrLength, static_cast<uint32_t>(len));
      fmt::EncodeFixed64(p + fmt::blob::kHdrFirstLookup, fmt::kNoRef);
      fmt::EncodeFixed64(p + fmt::blob::kHdrNextDeleted, fmt::kNoRef);
    }
    // Content segments, each as large as the room left allows.
    std::vector<std::pair<uint64_t, uint32_t>> entries;
    size_t pos = 0;
    while (pos < len) {
      size_t left = len - pos;
      uint32_t want = UnitsFor(static_cast<uint32_t>(std::min<size_t>(left + fmt::blob::kContentData, blockSize)));
      uint32_t minUnits = std::min<uint32_t>(want, 4);
      uint64_t segNum = AllocSegment(h, want, minUnits, got);
      uint32_t n = static_cast<uint32_t>(std::min<size_t>(left, got * fmt::blob::kSegmentUnit - fmt::blob::kContentData));
      BLOBSegment s = cache.ReadBLOBSegmentForWrite(segNum);
      uint8_t* p = s.block.mutable_data() + s.offset;
      p[fmt::blob::kContentMark] = fmt::blob::kContentMarkByte;
      p[1] = 0;
      fmt::EncodeFixed16(p + fmt::blob::kContentLength, static_cast<uint16_t>(fmt::blob::kContentData + n));
      fmt::EncodeFixed32(p + fmt::blob::kContentBytes, n);
      std::memcpy(p + fmt::blob::kContentData, data + pos, n);
      entries.emplace_back(segNum, n);
      pos += n;
    }
    // Lookup segments, chained, each with up to kMaxLookupEntries entries.
    uint64_t first = fmt::kNoRef, prev = fmt::kNoRef;
    for (size_t e = 0; e < entries.size(); e += fmt::blob::kMaxLookupEntries) {
      size_t cnt = std::min<size_t>(fmt::blob::kMaxLookupEntries, entries.size() - e);
      uint32_t segLen = fmt::blob::kLookupEntries + fmt::blob::kLookupEntrySize * static_cast<uint32_t>(cnt);
      uint32_t units = UnitsFor(segLen);
      uint64_t num = AllocSegment(h, units, units, got);
      {
        BLOBSegment s = cache.ReadBLOBSegmentForWrite(num);
        uint8_t* p = s.block.mutable_data() + s.offset;
        std::memset(p, 0, units * fmt::blob::kSegmentUnit);
        p[fmt::blob::kLookupMark] = fmt::blob::kLookupMarkByte;
        fmt::EncodeFixed16(p + fmt::blob::kLookupLength, static_cast<uint16_t>(segLen));
        fmt::EncodeFixed64(p + fmt::blob::kLookupOwner, headNum);
        fmt::EncodeFixed64(p + fmt::blob::kLookupNext, fmt::kNoRef);
        for (size_t k = 0; k < cnt; ++k) {
          uint8_t* en = p + fmt::blob::LookupEntryOffset(static_cast<uint32_t>(k + 1));
          fmt::EncodeFixed64(en, entries[e + k].first);
          fmt::EncodeFixed32(en + 8, entries[e + k].second);
        }
      }
      if (fmt::RefIsNone(prev)) {
        first = num;
      } else {
        BLOBSegment ps = cache.ReadBLOBSegmentForWrite(prev);
        fmt::EncodeFixed64(ps.block.mutable_data() + ps.offset + fmt::blob::kLookupNext, num);
      }
      prev = num;
    }
    {
      BLOBSegment s = cache.ReadBLOBSegmentForWrite(headNum);
      fmt::EncodeFixed64(s.block.mutable_data() + s.offset + fmt::blob::kHdrFirstLookup, first);
    }
    uint8_t* hb = h.mutable_data();
    fmt::Set32(hb, hdr::BLOBCount, fmt::Get32(hb, hdr::BLOBCount) + 1);
    return headNum;
  }

  // A segment read with the bytes it needs inside its block.
  BLOBSegment Segment(uint64_t num, uint32_t need) {
    BLOBSegment s = cache.ReadBLOBSegment(num);
    if (s.offset + need > blockSize) throw Error("BLOB segment " + fmt::RefText(num) + " runs past the end of its block.");
    return s;
  }

  uint32_t BlobLength(uint64_t headNum) {
    BLOBSegment s = Segment(headNum, fmt::blob::kHdrSize);
    if (s.data()[fmt::blob::kHdrMark] != fmt::blob::kMarkLive)
      throw Error("BLOB " + fmt::RefText(headNum) + " is not a live BLOB.");
    return fmt::DecodeFixed32(s.data() + fmt::blob::kHdrLength);
  }

  Bytes ReadBlobContents(uint64_t headNum) {
    BLOBSegment hs = Segment(headNum, fmt::blob::kHdrSize);
    const uint8_t* h = hs.data();
    if (h[fmt::blob::kHdrMark] != fmt::blob::kMarkLive) throw Error("BLOB " + fmt::RefText(headNum) + " is not a live BLOB.");
    uint32_t len = fmt::DecodeFixed32(h + fmt::blob::kHdrLength);
    int32_t flag = fmt::DecodeInt32(h + fmt::blob::kHdrNotSegmented);
    uint64_t lookup = fmt::DecodeFixed64(h + fmt::blob::kHdrFirstLookup);
    hs.block.Release();
    if (flag == -1 || flag == -2) throw Error("BLOB " + fmt::RefText(headNum) + " is kept outside the table.");
    Bytes out;
    out.reserve(std::min<uint32_t>(len, 1u << 24));
    uint64_t guard = 0;
    while (out.size() < len && !fmt::RefIsNone(lookup)) {
      if (++guard > cache.BlockCount() * 64ull) throw Error("BLOB " + fmt::RefText(headNum) + " has a looping lookup chain.");
      BLOBSegment ls = Segment(lookup, fmt::blob::kLookupEntries);
      const uint8_t* l = ls.data();
      uint32_t segLen = fmt::DecodeFixed16(l + fmt::blob::kLookupLength);
      if (ls.offset + segLen > blockSize) throw Error("BLOB lookup segment " + fmt::RefText(lookup) + " runs past its block.");
      for (uint32_t k = 1; fmt::blob::LookupEntryExists(k, segLen) && out.size() < len; ++k) {
        const uint8_t* en = l + fmt::blob::LookupEntryOffset(k);
        if (fmt::blob::LookupEntryUnused(en)) break;
        uint64_t cnum = fmt::DecodeFixed64(en);
        uint32_t n = fmt::DecodeFixed32(en + 8);
        BLOBSegment cs = Segment(cnum, fmt::blob::kContentData);
        if (cs.data()[fmt::blob::kContentMark] != fmt::blob::kContentMarkByte)
          throw Error("BLOB content segment " + fmt::RefText(cnum) + " has an invalid signature.");
        if (cs.offset + fmt::blob::kContentData + static_cast<uint64_t>(n) > blockSize || out.size() + n > len)
          throw Error("BLOB content segment " + fmt::RefText(cnum) + " holds more than its room.");
        out.insert(out.end(), cs.data() + fmt::blob::kContentData, cs.data() + fmt::blob::kContentData + n);
      }
      lookup = fmt::DecodeFixed64(l + fmt::blob::kLookupNext);
    }
    if (out.size() != len) throw Error("BLOB " + fmt::RefText(headNum) + " is incomplete.");
    return out;
  }

  // Marks a BLOB deleted and appends it to the deleted-BLOB list.
  void DeleteBlob(BlockRef& h, uint64_t headNum) {
    {
      BLOBSegment s = cache.ReadBLOBSegmentForWrite(headNum);
      uint8_t* p = s.block.mutable_data() + s.offset;
      if (p[fmt::blob::kHdrMark] != fmt::blob::kMarkLive) Damaged(path, "BLOB " + fmt::RefText(headNum) + " is not live.");
      p[fmt::blob::kHdrMark] = fmt::blob::kMarkDeleted;
      fmt::EncodeFixed64(p + fmt::blob::kHdrNextDeleted, fmt::kNoRef);
    }
    uint8_t* hb = h.mutable_data();
    uint64_t tail = fmt::Get64(hb, hdr::DeletedBLOBTail);
    if (fmt::RefIsNone(tail)) {
      fmt::Set64(hb, hdr::DeletedBLOBHead, headNum);
    } else {
      BLOBSegment ts = cache.ReadBLOBSegmentForWrite(tail);
      fmt::EncodeFixed64(ts.block.mutable_data() + ts.offset + fmt::blob::kHdrNextDeleted, headNum);
    }
    fmt::Set64(hb, hdr::DeletedBLOBTail, headNum);
    fmt::Set32(hb, hdr::BLOBCount, std::max(0, fmt::Get32(hb, hdr::BLOBCount) - 1));
  }

  // --- records ------------------------------------------------------------------------------

  Record Decode(const uint8_t* rec, BlobLoad blobs) {
    Record r(dict);
    for (int i = 0; i < dict->FieldCount(); ++i) {
      Value v;
      if (dict->GetField(rec, i, v)) continue;
      if (IsBlobType(dict->Field(i).type)) {
        uint64_t num = static_cast<uint64_t>(std::get<int64_t>(v));
        if (blobs == BlobLoad::kContents) r.Set(i, ReadBlobContents(num));
        else r.Set(i, BlobStub{BlobLength(num)});
      } else {
        r.Set(i, std::move(v));
      }
    }
    return r;
  }

  // The record bytes of a record about to be inserted (BLOB fields left null) and whether its
  // AutoInc fields need values.
  std::vector<uint8_t> Encode(const Record& r) {
    std::vector<uint8_t> rec(dict->RecordLength(), 0);
    for (int i = 0; i < dict->FieldCount(); ++i) dict->SetFieldNull(rec.data(), i);
    for (int i = 0; i < dict->FieldCount(); ++i) {
      const FieldDef& f = dict->Field(i);
      const Value& v = r.Get(i);
      if (IsBlobType(f.type)) {
        if (IsNull(v)) continue;
        if (!std::holds_alternative<Bytes>(v) && !std::holds_alternative<std::string>(v))
          throw Error("Field \"" + f.name + "\": a BLOB field takes bytes or text.");
        continue;
      }
      dict->SetField(rec.data(), i, v);
    }
    return rec;
  }

  void CheckRequired(const uint8_t* rec, const Record& r) {
    for (int i = 0; i < dict->FieldCount(); ++i) {
      const FieldDef& f = dict->Field(i);
      if (!f.required || f.type == FieldType::AutoInc) continue;
      bool null = IsBlobType(f.type) ? IsNull(r.Get(i)) : dict->IsFieldNull(rec, i);
      if (null) throw Error("Field \"" + f.name + "\" must have a value.");
    }
  }

  std::optional<RefNum> FindKey(int index, const uint8_t* key) {
    Tree tree(*this, index);
    auto e = tree.LowerBound(Key{key, 0});
    if (e && std::memcmp(e->key.data(), key, tree.keyLen) == 0) return e->ref;
    return std::nullopt;
  }

  void InsertKeys(BlockRef& h, const uint8_t* rec, RefNum ref) {
    std::vector<uint8_t> key;
    for (int ix = 0; ix < dict->IndexCount(); ++ix) {
      Tree tree(*this, ix);
      key.assign(tree.keyLen, 0);
      if (ix > 0) dict->MakeKey(rec, ix, key.data());
      tree.Insert(h, Key{key.data(), ref});
    }
  }

  void RemoveKeys(BlockRef& h, const uint8_t* rec, RefNum ref) {
    std::vector<uint8_t> key;
    for (int ix = 0; ix < dict->IndexCount(); ++ix) {
      Tree tree(*this, ix);
      key.assign(tree.keyLen, 0);
      if (ix > 0) dict->MakeKey(rec, ix, key.data());
      tree.Remove(h, Key{key.data(), ref});
    }
  }

  RefNum Insert(const Record& r) {
    if (!r.DictPtr() || (r.DictPtr() != dict && !SameFields(r.Dict(), *dict)))
      throw Error("The record does not have the fields of table \"" + path + "\".");
    std::vector<uint8_t> rec = Encode(r);
    CheckRequired(rec.data(), r);
    return Change([&] {
      BlockRef h = cache.ReadForWrite(0);
      uint8_t* hb = h.mutable_data();
      // AutoInc fields inserted as null get the next value; given values move the counter on.
      int32_t last = fmt::Get32(hb, hdr::LastAutoIncValue);
      int32_t next = last;
      for (int i = 0; i < dict->FieldCount(); ++i) {
        if (dict->Field(i).type != FieldType::AutoInc) continue;
        if (dict->IsFieldNull(rec.data(), i)) {
          if (next == INT32_MAX) throw Error("Field \"" + dict->Field(i).name + "\" has run out of values.");
          dict->SetField(rec.data(), i, Value{int64_t{next + 1}});
          next = next + 1;
        } else {
          Value v;
          dict->GetField(rec.data(), i, v);
          next = std::max<int32_t>(next, static_cast<int32_t>(std::get<int64_t>(v)));
        }
      }
      // Unique keys are checked before anything is written.
      std::vector<uint8_t> key;
      for (int ix = 1; ix < dict->IndexCount(); ++ix) {
        if (dict->Index(ix).allowDuplicates) continue;
        key.assign(dict->Index(ix).keyLength, 0);
        dict->MakeKey(rec.data(), ix, key.data());
        if (FindKey(ix, key.data())) throw Error("Key violation in index \"" + dict->Index(ix).name + "\".");
      }
      fmt::Set32(hb, hdr::LastAutoIncValue, next);
      for (int i = 0; i < dict->FieldCount(); ++i) {
        if (!IsBlobType(dict->Field(i).type) || IsNull(r.Get(i))) continue;
        const Value& v = r.Get(i);
        uint64_t num;
        if (auto b = std::get_if<Bytes>(&v)) num = WriteBlob(h, b->data(), b->size());
        else {
          const std::string& s = std::get<std::string>(v);
          num = WriteBlob(h, reinterpret_cast<const uint8_t*>(s.data()), s.size());
        }
        dict->SetField(rec.data(), i, Value{static_cast<int64_t>(num)});
      }
      RefNum ref = TakeSlot(h);
      uint32_t b, s;
      LocateSlot(ref, b, s);
      {
        BlockRef blk = cache.ReadForWrite(b);
        uint8_t* slot = blk.mutable_data() + SlotOffset(s);
        std::memset(slot, 0, slotSize);
        slot[0] = fmt::data::kLiveMark;
        std::memcpy(slot + fmt::data::kRecordStart, rec.data(), rec.size());
      }
      fmt::Set32(hb, hdr::RecordCount, fmt::Get32(hb, hdr::RecordCount) + 1);
      InsertKeys(h, rec.data(), ref);
      return ref;
    });
  }

  void Delete(RefNum ref) {
    Change([&] {
      BlockRef h = cache.ReadForWrite(0);
      uint32_t off;
      std::vector<uint8_t> rec;
      {
        BlockRef blk = LiveSlot(ref, off, false);
        const uint8_t* p = blk.data() + off + fmt::data::kRecordStart;
        rec.assign(p, p + dict->RecordLength());
      }
      RemoveKeys(h, rec.data(), ref);
      for (int i = 0; i < dict->FieldCount(); ++i) {
        if (!IsBlobType(dict->Field(i).type) || dict->IsFieldNull(rec.data(), i)) continue;
        Value v;
        dict->GetField(rec.data(), i, v);
        DeleteBlob(h, static_cast<uint64_t>(std::get<int64_t>(v)));
      }
      uint8_t* hb = h.mutable_data();
      BlockRef blk = LiveSlot(ref, off, true);
      uint8_t* slot = blk.mutable_data() + off;
      slot[0] = fmt::data::kDeletedMark;
      fmt::EncodeFixed64(slot + fmt::data::kNextDeletedOffset, fmt::Get64(hb, hdr::FirstDeletedRecord));
      fmt::Set64(hb, hdr::FirstDeletedRecord, ref);
      fmt::Set32(hb, hdr::DeletedRecordCount, fmt::Get32(hb, hdr::DeletedRecordCount) + 1);
      fmt::Set32(hb, hdr::RecordCount, fmt::Get32(hb, hdr::RecordCount) - 1);
    });
  }

  // Visits the data blocks of the chain from `start`; visit answers false to stop.
  void WalkChain(int32_t start, const std::function<bool(const BlockRef&)>& visit) {
    uint32_t seen = 0;
    for (int32_t n = start; n != kNone;) {
      if (n <= 0 || static_cast<uint32_t>(n) >= cache.BlockCount() || ++seen > cache.BlockCount())
        Damaged(path, "the data block chain is broken.");
      BlockRef b = cache.Read(static_cast<uint32_t>(n));
      if (fmt::KindOf(b.data()) != fmt::btData) Damaged(path, "block " + std::to_string(n) + " in the data block chain is not a data block.");
      int32_t next = fmt::Get32(b.data(), fmt::data::NextDataBlock);
      if (!visit(b)) return;
      n = next;
    }
  }

  int32_t FirstDataBlock() {
    BlockRef h = cache.Read(0);
    return H32(h, hdr::FirstDataBlock);
  }
};

// ---------------------------------------------------------------------------------------------
// Table

Table::Table() : impl_(std::make_unique<Impl>()) {}

Table::~Table() {
  try {
    Close();
  } catch (...) {
  }
}

namespace {

// Reads the bytes that decide whether a file is accepted; a shorter file is not a table.
void ReadAcceptBytes(const std::string& path, uint8_t (&first)[fmt::kAcceptBytes]) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) throw Error("Cannot open \"" + path + "\": " + std::strerror(errno));
  size_t got = 0;
  while (got < sizeof first) {
    ssize_t r = ::read(fd, first + got, sizeof first - got);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) break;
    got += static_cast<size_t>(r);
  }
  ::close(fd);
  if (got < sizeof first) throw Error(fmt::NotATableMessage(path));
}

}  // namespace

bool IsAcceptedTableFile(const std::string& path) {
  uint8_t first[fmt::kAcceptBytes];
  ReadAcceptBytes(path, first);
  return fmt::IsAcceptedHeader(first);
}

Dictionary ReadDictionary(BlockCache& cache) {
  int32_t first;
  {
    BlockRef h = cache.Read(0);
    first = H32(h, hdr::DataDictBlockNum);
  }
  auto notDict = [](int32_t n) { return Error("Block " + std::to_string(n) + " is not a dictionary block as expected."); };
  std::vector<uint8_t> bytes;
  int64_t length = -1;
  uint32_t seen = 0;
  for (int32_t n = first; n != kNone;) {
    if (n <= 0 || static_cast<uint32_t>(n) >= cache.BlockCount() || ++seen > cache.BlockCount()) throw notDict(n);
    BlockRef b = cache.Read(static_cast<uint32_t>(n));
    const uint8_t* p = b.data();
    if (fmt::KindOf(p) != fmt::btStream) throw notDict(n);
    if (length < 0) {
      if (fmt::Get32(p, fmt::stream::StreamType) != static_cast<int32_t>(fmt::stream::kTypeDict)) throw notDict(n);
      length = fmt::Get32(p, fmt::stream::StreamLength);
      if (length < 0) throw Error("The data dictionary stream has a negative length.");
    }
    size_t room = cache.BlockSize() - fmt::stream::kDataStart;
    size_t take = std::min<size_t>(room, static_cast<size_t>(length) - std::min<size_t>(bytes.size(), length));
    bytes.insert(bytes.end(), p + fmt::stream::kDataStart, p + fmt::stream::kDataStart + take);
    n = fmt::Get32(p, fmt::block::NextBlock);
  }
  if (length < 0) throw Error("The table has no data dictionary.");
  if (bytes.size() < static_cast<size_t>(length)) throw Error("The data dictionary stream is shorter than it says.");
  Dictionary d = Dictionary::FromStream(bytes.data(), bytes.size());
  if (d.BlockSize() != cache.BlockSize()) d.SetBlockSize(cache.BlockSize());
  return d;
}

void Table::Open(const std::string& path, OpenMode mode) {
  Close();
  uint8_t first[fmt::kAcceptBytes];
  ReadAcceptBytes(path, first);
  if (fmt::KindOf(first) != fmt::btFileHeader) throw Error(fmt::NotATableMessage(path));
  int32_t version = fmt::Get32(first, hdr::FFVersion);
  if (!fmt::IsAcceptedVersion(version))
    throw Error(fmt::UnsupportedVersionMessage(path, version));
  int32_t blockSize = fmt::Get32(first, hdr::BlockSize);
  if (!fmt::IsValidBlockSize(blockSize)) Damaged(path, "invalid block size " + std::to_string(blockSize) + ".");
  if (fmt::Get32(first, hdr::Encrypted) != 0)
    throw Error("The table \"" + path + "\" is encrypted; encrypted tables cannot be read.");
  Impl& t = *impl_;
  try {
    t.cache.Open(path, mode, static_cast<uint32_t>(blockSize));
    t.path = path;
    auto d = std::make_shared<Dictionary>(ReadDictionary(t.cache));
    t.dict = d;
    t.blockSize = t.cache.BlockSize();
    t.log2 = t.cache.Log2BlockSize();
    BlockRef h = t.cache.Read(0);
    t.slotSize = static_cast<uint32_t>(H32(h, hdr::RecLenPlusTrailer));
    t.perBlock = static_cast<uint32_t>(H32(h, hdr::RecordsPerBlock));
    if (t.slotSize != d->RecLenPlusTrailer() || t.perBlock != d->RecordsPerBlock() ||
        H32(h, hdr::Log2BlockSize) != t.log2)
      Damaged(path, "the file header does not match the data dictionary.");
    int32_t ih = H32(h, hdr::IndexHeaderBlockNum);
    if (ih <= 0 || static_cast<uint32_t>(ih) >= t.cache.BlockCount()) Damaged(path, "the index header is missing.");
    BlockRef ihb = t.cache.Read(static_cast<uint32_t>(ih));
    if (fmt::KindOf(ihb.data()) != fmt::btIndexHeader) Damaged(path, "the index header is missing.");
    if (fmt::index::DescribedIndexCount(ihb.data()) != static_cast<uint32_t>(d->IndexCount()))
      Damaged(path, "the index header does not match the data dictionary.");
    t.indexHeader = static_cast<uint32_t>(ih);
    dict_ = d;
  } catch (...) {
    t.cache.Close();
    t.dict.reset();
    dict_.reset();
    throw;
  }
}

void Table::Create(const std::string& path, const Dictionary& dictIn, const CreateOptions& options) {
  Close();
  if (!fmt::IsAcceptedVersion(options.version))
    throw Error("A table cannot be written in version " + fmt::VersionText(options.version) + ".");
  Dictionary d = dictIn;
  d.Finish();
  struct stat st {};
  if (!options.overwrite && ::stat(path.c_str(), &st) == 0) throw Error("The table \"" + path + "\" already exists.");
  Impl& t = *impl_;
  const uint32_t bs = d.BlockSize();
  t.cache.Create(path, bs);
  try {
    t.path = path;
    t.dict = std::make_shared<Dictionary>(d);
    t.blockSize = bs;
    t.log2 = t.cache.Log2BlockSize();
    t.slotSize = d.RecLenPlusTrailer();
    t.perBlock = d.RecordsPerBlock();
    t.cache.StartTransaction();
    BlockRef h = t.cache.Append();
    uint8_t* hb = h.mutable_data();
    t.InitBlock(hb, fmt::kSigFileHeader, 0);
    fmt::Set32(hb, hdr::BlockSize, static_cast<int32_t>(bs));
    fmt::Set32(hb, hdr::Encrypted, 0);
    fmt::Set32(hb, hdr::Log2BlockSize, t.log2);
    fmt::Set32(hb, hdr::AvailBlocks, 0);
    fmt::Set32(hb, hdr::FirstFreeBlock, kNone);
    fmt::Set32(hb, hdr::RecordCount, 0);
    fmt::Set32(hb, hdr::DeletedRecordCount, 0);
    fmt::Set64(hb, hdr::FirstDeletedRecord, fmt::kNoRef);
    fmt::Set32(hb, hdr::RecordLength, static_cast<int32_t>(d.RecordLength()));
    fmt::Set32(hb, hdr::RecLenPlusTrailer, static_cast<int32_t>(t.slotSize));
    fmt::Set32(hb, hdr::RecordsPerBlock, static_cast<int32_t>(t.perBlock));
    fmt::Set32(hb, hdr::FirstDataBlock, kNone);
    fmt::Set32(hb, hdr::LastDataBlock, kNone);
    fmt::Set32(hb, hdr::BLOBCount, 0);
    fmt::Set64(hb, hdr::DeletedBLOBHead, fmt::kNoRef);
    fmt::Set64(hb, hdr::DeletedBLOBTail, fmt::kNoRef);
    fmt::Set32(hb, hdr::LastAutoIncValue, 0);
    fmt::Set32(hb, hdr::IndexCount, d.IndexCount());
    fmt::Set32(hb, hdr::HasSequentialIndex, 1);
    fmt::Set32(hb, hdr::FieldCount, d.FieldCount());
    fmt::Set32(hb, hdr::FFVersion, options.version);
    fmt::Set32(hb, hdr::LastBLOBBlock, kNone);

    // The dictionary stream.
    std::vector<uint8_t> stream = d.ToStream();
    const size_t room = bs - fmt::stream::kDataStart;
    size_t blocks = std::max<size_t>(1, (stream.size() + room - 1) / room);
    std::vector<BlockRef> sb;
    for (size_t i = 0; i < blocks; ++i) sb.push_back(t.cache.Append());
    for (size_t i = 0; i < blocks; ++i) {
      uint8_t* p = sb[i].mutable_data();
      t.InitBlock(p, fmt::kSigStream, sb[i].blockNum());
      int32_t next = i + 1 < blocks ? static_cast<int32_t>(sb[i + 1].blockNum()) : kNone;
      fmt::Set32(p, fmt::block::NextBlock, next);
      fmt::Set32(p, fmt::stream::NextStreamBlock, next);
      fmt::Set32(p, fmt::stream::StreamType, static_cast<int32_t>(fmt::stream::kTypeDict));
      fmt::Set32(p, fmt::stream::StreamLength, static_cast<int32_t>(stream.size()));
      fmt::Set32(p, fmt::stream::OwningStream, static_cast<int32_t>(sb[0].blockNum()));
      size_t from = i * room;
      size_t n = std::min(room, stream.size() - std::min(stream.size(), from));
      if (n) std::memcpy(p + fmt::stream::kDataStart, stream.data() + from, n);
    }
    fmt::Set32(hb, hdr::DataDictBlockNum, static_cast<int32_t>(sb[0].blockNum()));
    sb.clear();

    // The index header: row 0 the sequential index, then one row per field index.
    BlockRef ih = t.cache.Append();
    uint8_t* ip = ih.mutable_data();
    t.InitBlock(ip, fmt::kSigIndex, ih.blockNum());
    fmt::Set8(ip, fmt::index::IndexBlockType, fmt::index::kHeaderBlockType);
    fmt::Set32(ip, fmt::index::PrevPageRef, kNone);
    for (uint32_t r = 0; r < fmt::index::kMaxIndexes; ++r) fmt::index::SetRowRootPage(ip, r, kNone);
    for (int r = 0; r < d.IndexCount(); ++r) {
      const IndexDef& ix = d.Index(r);
      fmt::index::SetRowKeyLength(ip, r, ix.keyLength);
      uint8_t flags = (r == 0 ? fmt::index::kFlagKeysAreRefs : 0) | (ix.allowDuplicates ? fmt::index::kFlagDuplicates : 0);
      fmt::index::SetRowIndexFlags(ip, r, flags);
    }
    t.indexHeader = ih.blockNum();
    fmt::Set32(hb, hdr::IndexHeaderBlockNum, static_cast<int32_t>(ih.blockNum()));
    ih.Release();
    fmt::Set32(hb, hdr::UsedBlocks, static_cast<int32_t>(t.cache.BlockCount()));
    h.Release();
    t.cache.Commit();
    dict_ = t.dict;
  } catch (...) {
    t.cache.Close();
    t.dict.reset();
    dict_.reset();
    ::unlink(path.c_str());
    throw;
  }
}

void Table::Close() {
  Impl& t = *impl_;
  if (!t.cache.IsOpen()) return;
  std::exception_ptr failure;
  if (t.batch > 0 && t.cache.InTransaction()) {
    try {
      t.cache.Commit();
    } catch (...) {
      failure = std::current_exception();
    }
  }
  t.batch = 0;
  t.cache.Close();
  t.dict.reset();
  dict_.reset();
  t.cursorPos = -1;
  if (failure) std::rethrow_exception(failure);
}

bool Table::IsOpen() const { return impl_->cache.IsOpen(); }
bool Table::ReadOnly() const { return impl_->cache.ReadOnly(); }
const std::string& Table::Path() const { return impl_->path; }

static void RequireOpen(const Table::Impl& t) {
  if (!t.cache.IsOpen()) throw Error("No table is open.");
}

const Dictionary& Table::Dict() const {
  RequireOpen(*impl_);
  return *dict_;
}

std::shared_ptr<const Dictionary> Table::DictPtr() const {
  RequireOpen(*impl_);
  return dict_;
}

Record Table::NewRecord() const {
  RequireOpen(*impl_);
  return Record(dict_);
}

int32_t Table::Version() const {
  RequireOpen(*impl_);
  BlockRef h = impl_->cache.Read(0);
  return H32(h, hdr::FFVersion);
}

int64_t Table::RecordCount() const {
  RequireOpen(*impl_);
  BlockRef h = impl_->cache.Read(0);
  return H32(h, hdr::RecordCount);
}

RefNum Table::Insert(const Record& record) {
  RequireOpen(*impl_);
  return impl_->Insert(record);
}

void Table::Delete(RefNum ref) {
  RequireOpen(*impl_);
  impl_->Delete(ref);
}

Record Table::Read(RefNum ref, BlobLoad blobs) {
  RequireOpen(*impl_);
  uint32_t off;
  BlockRef blk = impl_->LiveSlot(ref, off, false);
  std::vector<uint8_t> rec(blk.data() + off + fmt::data::kRecordStart,
                           blk.data() + off + fmt::data::kRecordStart + impl_->dict->RecordLength());
  blk.Release();
  return impl_->Decode(rec.data(), blobs);
}

bool Table::IsLiveRecord(RefNum ref) {
  RequireOpen(*impl_);
  try {
    uint32_t off;
    impl_->LiveSlot(ref, off, false);
    return true;
  } catch (const Error&) {
    return false;
  }
}

Bytes Table::ReadBlob(RefNum ref, int field) {
  RequireOpen(*impl_);
  if (field < 0 || field >= impl_->dict->FieldCount() || !IsBlobType(impl_->dict->Field(field).type))
    throw Error("Field number " + std::to_string(field) + " is not a BLOB field.");
  uint32_t off;
  BlockRef blk = impl_->LiveSlot(ref, off, false);
  Value v;
  if (impl_->dict->GetField(blk.data() + off + fmt::data::kRecordStart, field, v)) return {};
  blk.Release();
  return impl_->ReadBlobContents(static_cast<uint64_t>(std::get<int64_t>(v)));
}

void Table::Scan(const std::function<bool(RefNum, const Record&)>& visit, BlobLoad blobs) {
  RequireOpen(*impl_);
  Impl& t = *impl_;
  std::vector<uint8_t> rec(t.dict->RecordLength());
  t.WalkChain(t.FirstDataBlock(), [&](const BlockRef& b) {
    uint32_t n = b.blockNum();
    for (uint32_t s = 0; s < t.perBlock; ++s) {
      const uint8_t* slot = b.data() + t.SlotOffset(s);
      if (slot[0] == fmt::data::kDeletedMark) continue;
      std::memcpy(rec.data(), slot + fmt::data::kRecordStart, rec.size());
      if (!visit(t.SlotRef(n, s), t.Decode(rec.data(), blobs))) return false;
    }
    return true;
  });
}

std::vector<std::pair<RefNum, Record>> Table::ReadWindow(int64_t start, int count, BlobLoad blobs) {
  RequireOpen(*impl_);
  Impl& t = *impl_;
  std::vector<std::pair<RefNum, Record>> out;
  if (start < 0 || count <= 0) return out;
  int32_t block = t.FirstDataBlock();
  uint32_t slot = 0;
  int64_t pos = 0;
  if (t.cursorPos >= 0 && t.cursorPos <= start && t.cursorChanges == t.changes) {
    block = t.cursorBlock;
    slot = t.cursorSlot;
    pos = t.cursorPos;
  }
  std::vector<uint8_t> rec(t.dict->RecordLength());
  int32_t endBlock = kNone;
  uint32_t endSlot = 0;
  bool done = false;
  t.WalkChain(block, [&](const BlockRef& b) {
    uint32_t n = b.blockNum();
    for (uint32_t s = slot; s < t.perBlock; ++s) {
      const uint8_t* p = b.data() + t.SlotOffset(s);
      if (p[0] == fmt::data::kDeletedMark) continue;
      if (pos >= start) {
        if (static_cast<int>(out.size()) == count) {
          endBlock = static_cast<int32_t>(n);
          endSlot = s;
          done = true;
          return false;
        }
        std::memcpy(rec.data(), p + fmt::data::kRecordStart, rec.size());
        out.emplace_back(t.SlotRef(n, s), t.Decode(rec.data(), blobs));
      }
      ++pos;
    }
    slot = 0;
    return true;
  });
  if (done) {
    t.cursorPos = pos;
    t.cursorBlock = endBlock;
    t.cursorSlot = endSlot;
    t.cursorChanges = t.changes;
  } else {
    t.cursorPos = -1;
  }
  return out;
}

std::optional<RefNum> Table::Find(int index, const std::vector<Value>& keyValues) {
  RequireOpen(*impl_);
  Impl& t = *impl_;
  if (index < 1 || index >= t.dict->IndexCount()) throw Error("The table has no index number " + std::to_string(index) + ".");
  const IndexDef& ix = t.dict->Index(index);
  if (keyValues.size() != ix.fields.size())
    throw Error("Index \"" + ix.name + "\" has " + std::to_string(ix.fields.size()) + " fields.");
  std::vector<uint8_t> rec(t.dict->RecordLength(), 0);
  for (int i = 0; i < t.dict->FieldCount(); ++i) t.dict->SetFieldNull(rec.data(), i);
  for (size_t k = 0; k < keyValues.size(); ++k) t.dict->SetField(rec.data(), ix.fields[k], keyValues[k]);
  std::vector<uint8_t> key(ix.keyLength);
  t.dict->MakeKey(rec.data(), index, key.data());
  return t.FindKey(index, key.data());
}

void Table::ScanIndex(int index, const std::function<bool(RefNum)>& visit) {
  RequireOpen(*impl_);
  Impl& t = *impl_;
  if (index < 0 || index >= t.dict->IndexCount()) throw Error("The table has no index number " + std::to_string(index) + ".");
  int32_t root;
  {
    BlockRef ih = t.cache.Read(t.indexHeader);
    root = fmt::index::RowRootPage(ih.data(), index);
  }
  if (root == kNone) return;
  Impl::Tree tree(t, index);
  uint64_t budget = t.cache.BlockCount();
  tree.Walk(static_cast<uint32_t>(root), visit, 0, budget);
}

void Table::BeginBatch() {
  RequireOpen(*impl_);
  if (impl_->batch++ == 0) {
    if (impl_->cache.ReadOnly()) {
      impl_->batch = 0;
      throw Error("The table \"" + impl_->path + "\" is open for reading only.");
    }
    impl_->cache.StartTransaction();
  }
}

void Table::EndBatch() {
  RequireOpen(*impl_);
  if (impl_->batch <= 0) throw Error("EndBatch without BeginBatch.");
  if (--impl_->batch == 0) impl_->cache.Commit();
}

void Table::CopyRecordsFrom(Table& src, const std::function<void(int64_t, int64_t)>& progress) {
  RequireOpen(*impl_);
  RequireOpen(*src.impl_);
  if (!SameFields(src.Dict(), Dict())) throw Error("The tables do not have the same fields.");
  int64_t total = src.RecordCount();
  int64_t done = 0;
  if (progress) progress(0, total);
  BeginBatch();
  try {
    src.Scan([&](RefNum, const Record& r) {
      Record copy(dict_);
      for (int i = 0; i < copy.FieldCount(); ++i) copy.Set(i, r.Get(i));
      impl_->Insert(copy);
      ++done;
      if (progress && done % 1000 == 0) progress(done, total);
      return true;
    });
  } catch (...) {
    EndBatch();
    throw;
  }
  EndBatch();
  if (progress) progress(done, total);
}

BlockCache& Table::Cache() {
  RequireOpen(*impl_);
  return impl_->cache;
}

}  // namespace hlff2
