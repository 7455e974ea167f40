#include "ff2/btree.h"

#include "ff2/error.h"

#include <cstring>

namespace hlff2::detail {

namespace fmt = hlff2::format;

BTree::BTree(TableFile& file, int index) : t_(file), index_(index) {
  keyLen_ = index == 0 ? 0 : t_.dict->Index(index).keyLength;
  rowKeyLength_ = t_.dict->Index(index).keyLength;
}

uint32_t BTree::RefOff(const uint8_t* p, uint32_t i) const {
  return Leaf(p) ? fmt::index::LeafRefOffset(i) : fmt::index::InternalRefOffset(Max(p), i);
}

uint32_t BTree::KeyOff(const uint8_t* p, uint32_t i) const {
  return Leaf(p) ? fmt::index::LeafKeyOffset(Max(p), keyLen_, i) : fmt::index::InternalKeyOffset(Max(p), keyLen_, i);
}

void BTree::TooDeep() const {
  t_.Damaged("index " + std::to_string(index_) + " is deeper than any sound index.");
}

int32_t BTree::RootPage() {
  BlockRef ih = t_.cache.Read(t_.indexHeader);
  return fmt::index::RowRootPage(ih.data(), static_cast<uint32_t>(index_));
}

int BTree::Compare(const uint8_t* p, uint32_t i, const Key& k) const {
  if (keyLen_) {
    int c = std::memcmp(KeyAt(p, i), k.bytes, keyLen_);
    if (c != 0) return c;
  }
  RefNum r = RefAt(p, i);
  return r < k.ref ? -1 : r > k.ref ? 1 : 0;
}

uint32_t BTree::UpperBound(const uint8_t* p, const Key& k) const {
  uint32_t lo = 0, hi = Count(p);
  while (lo < hi) {
    uint32_t mid = (lo + hi) / 2;
    if (Compare(p, mid, k) <= 0) lo = mid + 1;
    else hi = mid;
  }
  return lo;
}

BTree::Entry BTree::Get(const uint8_t* p, uint32_t i) const {
  Entry e;
  e.key.assign(KeyAt(p, i), KeyAt(p, i) + keyLen_);
  e.ref = RefAt(p, i);
  e.child = Leaf(p) ? 0 : ChildAt(p, i);
  return e;
}

void BTree::Put(uint8_t* p, uint32_t i, const uint8_t* key, RefNum ref, uint32_t child) const {
  if (keyLen_) std::memcpy(p + KeyOff(p, i), key, keyLen_);
  fmt::EncodeFixed64(p + RefOff(p, i), ref);
  if (!Leaf(p)) fmt::EncodeFixed32(p + fmt::index::InternalChildOffset(i), child);
}

void BTree::Write(uint8_t* p, const std::vector<Entry>& es, size_t from, size_t to) const {
  for (size_t i = from; i < to; ++i)
    Put(p, static_cast<uint32_t>(i - from), es[i].key.data(), es[i].ref, es[i].child);
  fmt::Set32(p, fmt::index::KeyCount, static_cast<int32_t>(to - from));
}

void BTree::Shift(uint8_t* p, uint32_t i, int by) const {
  uint32_t n = Count(p) - i;
  if (n == 0) return;
  uint32_t dst = by > 0 ? i + 1 : i - 1;
  std::memmove(p + RefOff(p, dst), p + RefOff(p, i), 8 * n);
  if (keyLen_) std::memmove(p + KeyOff(p, dst), p + KeyOff(p, i), keyLen_ * n);
  if (!Leaf(p))
    std::memmove(p + fmt::index::InternalChildOffset(dst), p + fmt::index::InternalChildOffset(i), 4 * n);
}

BlockRef BTree::NewPage(BlockRef& h, bool leaf, uint8_t level) {
  BlockRef b = t_.AllocBlock(h);
  uint8_t* p = b.mutable_data();
  t_.InitBlock(p, fmt::kSigIndex, b.blockNum());
  fmt::Set8(p, fmt::index::IndexBlockType, fmt::index::kPageBlockType);
  fmt::Set8(p, fmt::index::IsLeafPage, leaf ? 1 : 0);
  fmt::Set8(p, fmt::index::NodeLevel, level);
  fmt::Set8(p, fmt::index::KeysAreRefs, index_ == 0 ? 1 : 0);
  fmt::Set16(p, fmt::index::IndexNumber, static_cast<uint16_t>(index_));
  fmt::Set16(p, fmt::index::KeyLength, rowKeyLength_);
  fmt::Set32(p, fmt::index::KeyCount, 0);
  uint32_t cap = leaf ? fmt::index::LeafCapacity(t_.blockSize, keyLen_) : fmt::index::InternalCapacity(t_.blockSize, keyLen_);
  fmt::Set32(p, fmt::index::MaxKeyCount, static_cast<int32_t>(cap));
  fmt::Set32(p, fmt::index::PrevPageRef, kNone);
  BlockRef ih = t_.cache.ReadForWrite(t_.indexHeader);
  fmt::index::SetRowPageCount(ih.mutable_data(), index_, fmt::index::RowPageCount(ih.data(), index_) + 1);
  return b;
}

void BTree::DropPage(BlockRef& h, uint32_t n) {
  t_.FreeBlock(h, n);
  BlockRef ih = t_.cache.ReadForWrite(t_.indexHeader);
  fmt::index::SetRowPageCount(ih.mutable_data(), index_, fmt::index::RowPageCount(ih.data(), index_) - 1);
}

BlockRef BTree::ReadPage(uint32_t n, bool forWrite) {
  if (n == 0 || n >= t_.cache.BlockCount()) t_.Damaged("an index page reference is out of range.");
  BlockRef b = forWrite ? t_.cache.ReadForWrite(n) : t_.cache.Read(n);
  const uint8_t* p = b.data();
  if (fmt::KindOf(p) != fmt::btIndex || fmt::Get16(p, fmt::index::IndexNumber) != index_ || Count(p) > Max(p) ||
      RefOff(p, Max(p)) > t_.blockSize || KeyOff(p, Max(p)) > t_.blockSize)
    t_.Damaged("block " + std::to_string(n) + " is not a page of index " + std::to_string(index_) + ".");
  return b;
}

BTree::Split BTree::SplitInsert(BlockRef& h, BlockRef& page, uint32_t pos, Entry e) {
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

BTree::Split BTree::InsertInto(BlockRef& h, uint32_t pageNo, const Key& k, int depth) {
  if (depth > kMaxDepth) TooDeep();
  BlockRef page = ReadPage(pageNo, true);
  uint8_t* p = page.mutable_data();
  uint32_t pos = UpperBound(p, k);
  if (Leaf(p)) {
    if (pos > 0 && Compare(p, pos - 1, k) == 0) t_.Damaged("a key is in index " + std::to_string(index_) + " twice.");
    Entry e{std::vector<uint8_t>(k.bytes, k.bytes + keyLen_), k.ref, 0};
    if (Count(p) < Max(p)) {
      Shift(p, pos, +1);
      Put(p, pos, e.key.data(), e.ref, 0);
      fmt::Set32(p, fmt::index::KeyCount, static_cast<int32_t>(Count(p) + 1));
      return {};
    }
    return SplitInsert(h, page, pos, std::move(e));
  }
  if (Count(p) == 0) t_.Damaged("an internal index page is empty.");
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

void BTree::Insert(BlockRef& h, const Key& k) {
  BlockRef ih = t_.cache.ReadForWrite(t_.indexHeader);
  int32_t root = fmt::index::RowRootPage(ih.data(), index_);
  if (root == kNone) {
    BlockRef leaf = NewPage(h, true, 0);
    Put(leaf.mutable_data(), 0, k.bytes, k.ref, 0);
    fmt::Set32(leaf.mutable_data(), fmt::index::KeyCount, 1);
    fmt::index::SetRowRootPage(ih.mutable_data(), index_, static_cast<int32_t>(leaf.blockNum()));
  } else {
    Split s = InsertInto(h, static_cast<uint32_t>(root), k, 0);
    if (s.happened) {
      BlockRef old = ReadPage(static_cast<uint32_t>(root), false);
      Entry first = Get(old.data(), 0);
      first.child = static_cast<uint32_t>(root);
      uint8_t level = fmt::Get8(old.data(), fmt::index::NodeLevel);
      old.Release();
      BlockRef nr = NewPage(h, false, static_cast<uint8_t>(level + 1));
      std::vector<Entry> es{first, s.first};
      Write(nr.mutable_data(), es, 0, 2);
      fmt::index::SetRowRootPage(ih.mutable_data(), index_, static_cast<int32_t>(nr.blockNum()));
    }
  }
  fmt::index::SetRowKeyCount(ih.mutable_data(), index_, fmt::index::RowKeyCount(ih.data(), index_) + 1);
}

BTree::Removal BTree::RemoveFrom(BlockRef& h, uint32_t pageNo, const Key& k, int depth) {
  if (depth > kMaxDepth) TooDeep();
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

void BTree::Remove(BlockRef& h, const Key& k) {
  BlockRef ih = t_.cache.ReadForWrite(t_.indexHeader);
  int32_t root = fmt::index::RowRootPage(ih.data(), index_);
  Removal r;
  if (root != kNone) r = RemoveFrom(h, static_cast<uint32_t>(root), k, 0);
  if (!r.found) t_.Damaged("a record's key is missing from index " + std::to_string(index_) + ".");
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
  fmt::index::SetRowRootPage(ih.mutable_data(), index_, root);
  fmt::index::SetRowKeyCount(ih.mutable_data(), index_, fmt::index::RowKeyCount(ih.data(), index_) - 1);
}

std::optional<BTree::Entry> BTree::LowerBound(const Key& k) {
  BlockRef ih = t_.cache.Read(t_.indexHeader);
  int32_t root = fmt::index::RowRootPage(ih.data(), index_);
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
  TooDeep();
}

bool BTree::Walk(uint32_t pageNo, const std::function<bool(RefNum)>& visit, int depth, uint64_t& budget) {
  if (depth > kMaxDepth || budget-- == 0)
    t_.Damaged("index " + std::to_string(index_) + " names more pages than the file holds.");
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

void BTree::Walk(const std::function<bool(RefNum)>& visit) {
  int32_t root = RootPage();
  if (root == kNone) return;
  uint64_t budget = t_.cache.BlockCount();
  Walk(static_cast<uint32_t>(root), visit, 0, budget);
}

void BTree::Build(BlockRef& h, const Sorted& in) {
  BlockRef ih = t_.cache.ReadForWrite(t_.indexHeader);
  if (fmt::index::RowRootPage(ih.data(), index_) != kNone) t_.Damaged("an index to be built is not empty.");
  if (in.count == 0) return;
  // One level at a time, from the leaves up: the first entry of every page of a level is an entry
  // of the level above. Key pointers lead into the input, which outlives the build.
  struct Up {
    const uint8_t* key;
    RefNum ref;
    uint32_t child;
  };
  std::vector<Up> level, above;
  const uint32_t leafCap = fmt::index::LeafCapacity(t_.blockSize, keyLen_);
  for (size_t from = 0; from < in.count; from += leafCap) {
    const size_t n = std::min<size_t>(leafCap, in.count - from);
    BlockRef page = NewPage(h, true, 0);
    uint8_t* p = page.mutable_data();
    for (size_t i = 0; i < n; ++i)
      Put(p, static_cast<uint32_t>(i), in.keys + (from + i) * keyLen_, in.refs[from + i], 0);
    fmt::Set32(p, fmt::index::KeyCount, static_cast<int32_t>(n));
    level.push_back({in.keys + from * keyLen_, in.refs[from], page.blockNum()});
  }
  const uint32_t innerCap = fmt::index::InternalCapacity(t_.blockSize, keyLen_);
  for (uint8_t height = 1; level.size() > 1; ++height) {
    if (height > kMaxDepth) TooDeep();
    above.clear();
    for (size_t from = 0; from < level.size(); from += innerCap) {
      const size_t n = std::min<size_t>(innerCap, level.size() - from);
      BlockRef page = NewPage(h, false, height);
      uint8_t* p = page.mutable_data();
      for (size_t i = 0; i < n; ++i) {
        const Up& e = level[from + i];
        Put(p, static_cast<uint32_t>(i), e.key, e.ref, e.child);
      }
      fmt::Set32(p, fmt::index::KeyCount, static_cast<int32_t>(n));
      above.push_back({level[from].key, level[from].ref, page.blockNum()});
    }
    level.swap(above);
  }
  fmt::index::SetRowRootPage(ih.mutable_data(), index_, static_cast<int32_t>(level[0].child));
  fmt::index::SetRowKeyCount(ih.mutable_data(), index_,
                             fmt::index::RowKeyCount(ih.data(), index_) + static_cast<int32_t>(in.count));
}

}  // namespace hlff2::detail
