#include "ff2/btree.h"

#include "ff2/error.h"

#include <algorithm>
#include <bit>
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

namespace {

// memcmp of key bytes, eight at a time as big-endian numbers: keys are short and compared often.
inline int CompareBytes(const uint8_t* a, const uint8_t* b, uint32_t n) {
  while (n >= 8) {
    uint64_t x, y;
    std::memcpy(&x, a, 8);
    std::memcpy(&y, b, 8);
    if (x != y) return __builtin_bswap64(x) < __builtin_bswap64(y) ? -1 : 1;
    a += 8, b += 8, n -= 8;
  }
  for (; n > 0; ++a, ++b, --n)
    if (*a != *b) return *a < *b ? -1 : 1;
  return 0;
}

}  // namespace

int BTree::Compare(const uint8_t* p, uint32_t i, const Key& k) const {
  if (keyLen_) {
    int c = CompareBytes(KeyAt(p, i), k.bytes, keyLen_);
    if (c != 0) return c;
  }
  RefNum r = RefAt(p, i);
  return r < k.ref ? -1 : r > k.ref ? 1 : 0;
}

uint32_t BTree::UpperBound(const uint8_t* p, const Key& k) const {
  // The page's arrays are found once; a walk down an index that does not fit the processor's
  // caches waits for memory at each step of the halving, so every line of the arrays is asked
  // for at once first.
  const uint32_t count = Count(p);
  const uint8_t* keys = p + KeyOff(p, 0);
  const uint8_t* refs = p + RefOff(p, 0);
  for (uint32_t at = 0; at < count * 8; at += 64) __builtin_prefetch(refs + at);
  for (uint32_t at = 0; at < count * keyLen_; at += 64) __builtin_prefetch(keys + at);
  uint32_t lo = 0, hi = count;
  while (lo < hi) {
    const uint32_t mid = (lo + hi) / 2;
    int c = keyLen_ ? CompareBytes(keys + static_cast<size_t>(mid) * keyLen_, k.bytes, keyLen_) : 0;
    if (c == 0) {
      const RefNum r = fmt::DecodeFixed64(refs + 8 * static_cast<size_t>(mid));
      c = r < k.ref ? -1 : r > k.ref ? 1 : 0;
    }
    if (c <= 0) lo = mid + 1;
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
  {
    BlockRef page = ReadPage(n, false);
    dropped_.emplace_back(n, fmt::Get32(page.data(), fmt::index::PrevPageRef));
  }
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

namespace {

// The bytes two entries share from their start: key bytes, then the RefNum's from its high end.
uint32_t CommonPrefix(const uint8_t* a, RefNum ra, const uint8_t* b, RefNum rb, uint32_t keyLen) {
  uint32_t same = 0;
  while (same < keyLen && a[same] == b[same]) ++same;
  if (same < keyLen) return same;
  const uint64_t differ = static_cast<uint64_t>(ra) ^ static_cast<uint64_t>(rb);
  return keyLen + static_cast<uint32_t>(differ ? std::countl_zero(differ) / 8 : 8);
}

}  // namespace

bool BTree::NearerBefore(const uint8_t* p, uint32_t pos, const uint8_t* key, RefNum ref) const {
  return CommonPrefix(KeyAt(p, pos - 1), RefAt(p, pos - 1), key, ref, keyLen_) >
         CommonPrefix(KeyAt(p, pos), RefAt(p, pos), key, ref, keyLen_);
}

BTree::Split BTree::SplitInsert(BlockRef& h, BlockRef& page, uint32_t pos, const uint8_t* key, RefNum ref,
                                uint32_t child) {
  uint8_t* p = page.mutable_data();
  const uint32_t n = Count(p);
  // The entries as they were, read from a copy while both pages are written.
  splitCopy_.assign(p, p + t_.blockSize);
  const uint8_t* old = splitCopy_.data();
  auto put = [&](uint8_t* to, uint32_t at, uint32_t j) {
    if (j == pos) Put(to, at, key, ref, child);
    else {
      const uint32_t o = j < pos ? j : j - 1;
      Put(to, at, KeyAt(old, o), RefAt(old, o), Leaf(old) ? 0 : ChildAt(old, o));
    }
  };
  // Where the page splits. An entry that goes to the page's end leaves the old page full and starts
  // the new one. An entry in the upper half that is nearer to the entry before it than to the one
  // after it ends the old page: keys often come as many rising runs side by side (each employee's
  // punches in a by-employee index), and the next key of the same run then goes to the end of a
  // page, which changes only that end, and not into the middle, which moves everything after it.
  // Other entries split the page in halves: a run that falls goes in before the entry after it,
  // and a page ended at each of its keys would keep the entries before the run and leave a page
  // behind it for each few keys.
  const uint32_t left = pos == n                                        ? n
                        : pos >= (n + 1) / 2 && NearerBefore(old, pos, key, ref) ? pos + 1
                                                                                 : (n + 1) / 2;
  BlockRef right = NewPage(h, Leaf(p), fmt::Get8(p, fmt::index::NodeLevel));
  uint8_t* r = right.mutable_data();
  // The entries before the new one stay where they are in the old page.
  for (uint32_t j = std::min(pos, left); j < left; ++j) put(p, j, j);
  fmt::Set32(p, fmt::index::KeyCount, static_cast<int32_t>(left));
  for (uint32_t j = left; j <= n; ++j) put(r, j - left, j);
  fmt::Set32(r, fmt::index::KeyCount, static_cast<int32_t>(n + 1 - left));
  Split s;
  s.happened = true;
  s.page = right.blockNum();
  s.first = Get(r, 0);
  s.first.child = s.page;
  return s;
}

BTree::Split BTree::InsertInto(BlockRef& h, uint32_t pageNo, const Key& k, int depth, Finger* finger) {
  if (depth > kMaxDepth) TooDeep();
  BlockRef page = ReadPage(pageNo, true);
  uint8_t* p = page.mutable_data();
  uint32_t pos = UpperBound(p, k);
  if (Leaf(p)) {
    if (pos > 0 && Compare(p, pos - 1, k) == 0) t_.Damaged("a key is in index " + std::to_string(index_) + " twice.");
    if (Count(p) < Max(p)) {
      Shift(p, pos, +1);
      Put(p, pos, k.bytes, k.ref, 0);
      fmt::Set32(p, fmt::index::KeyCount, static_cast<int32_t>(Count(p) + 1));
      if (finger) {
        finger->valid = true;
        finger->leaf = pageNo;
      }
      return {};
    }
    return SplitInsert(h, page, pos, k.bytes, k.ref, 0);
  }
  if (Count(p) == 0) t_.Damaged("an internal index page is empty.");
  uint32_t i = pos == 0 ? 0 : pos - 1;
  if (pos == 0) Put(p, 0, k.bytes, k.ref, ChildAt(p, 0));  // the new key is the subtree's smallest
  if (finger && i + 1 < Count(p)) {
    // The next entry of this page bounds the subtree below from above, nearer than any above it.
    finger->hasUpper = true;
    finger->upperKey.assign(KeyAt(p, i + 1), KeyAt(p, i + 1) + keyLen_);
    finger->upperRef = RefAt(p, i + 1);
  }
  Split below = InsertInto(h, ChildAt(p, i), k, depth + 1, finger);
  if (!below.happened) return {};
  if (finger) finger->valid = false;
  if (Count(p) < Max(p)) {
    Shift(p, i + 1, +1);
    Put(p, i + 1, below.first.key.data(), below.first.ref, below.page);
    fmt::Set32(p, fmt::index::KeyCount, static_cast<int32_t>(Count(p) + 1));
    return {};
  }
  return SplitInsert(h, page, i + 1, below.first.key.data(), below.first.ref, below.page);
}

void BTree::Insert(BlockRef& h, const Key& k) { InsertWith(h, k, nullptr); }

void BTree::InsertWith(BlockRef& h, const Key& k, Finger* finger) {
  if (finger) {
    finger->valid = false;
    finger->hasUpper = false;
  }
  BlockRef ih = t_.cache.ReadForWrite(t_.indexHeader);
  int32_t root = fmt::index::RowRootPage(ih.data(), index_);
  if (root == kNone) {
    BlockRef leaf = NewPage(h, true, 0);
    Put(leaf.mutable_data(), 0, k.bytes, k.ref, 0);
    fmt::Set32(leaf.mutable_data(), fmt::index::KeyCount, 1);
    fmt::index::SetRowRootPage(ih.mutable_data(), index_, static_cast<int32_t>(leaf.blockNum()));
  } else {
    Split s = InsertInto(h, static_cast<uint32_t>(root), k, 0, finger);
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

void BTree::InsertSorted(BlockRef& h, const Sorted& in) {
  Finger finger;
  int32_t added = 0;  // keys put straight into the finger's leaf, counted in the header at the end
  auto belowUpper = [&](size_t i) {
    return !finger.hasUpper || CompareKeys(in.keys + i * keyLen_, in.refs[i], finger.upperKey.data(), finger.upperRef) < 0;
  };
  for (size_t i = 0; i < in.count;) {
    const Key k{in.keys + i * keyLen_, in.refs[i]};
    if (finger.valid && belowUpper(i)) {
      BlockRef page = ReadPage(finger.leaf, true);
      uint8_t* p = page.mutable_data();
      const uint32_t n = Count(p);
      // Keys come in order, so the new one goes after the leaf's first; with it the keys after it
      // that belong to this leaf too, as many as it has room for, in one pass. A full leaf is
      // split below.
      if (Leaf(p) && n > 0 && n < Max(p) && Compare(p, 0, k) < 0) {
        size_t run = 1;
        while (run < Max(p) - n && i + run < in.count && belowUpper(i + run)) ++run;
        MergeIntoLeaf(p, in, i, run);
        added += static_cast<int32_t>(run);
        i += run;
        continue;
      }
    }
    InsertWith(h, k, &finger);
    ++i;
  }
  if (added > 0) {
    BlockRef ih = t_.cache.ReadForWrite(t_.indexHeader);
    fmt::index::SetRowKeyCount(ih.mutable_data(), index_, fmt::index::RowKeyCount(ih.data(), index_) + added);
  }
}

void BTree::MergeIntoLeaf(uint8_t* p, const Sorted& in, size_t from, size_t run) {
  const uint32_t n = Count(p);
  if (n == 0 || Compare(p, n - 1, Key{in.keys + from * keyLen_, in.refs[from]}) < 0) {
    // The new entries all go after the leaf's (keys that grow, as automatic numbers do): they are
    // copied in as they come, the keys with one copy.
    if (keyLen_) std::memcpy(p + KeyOff(p, n), in.keys + from * keyLen_, keyLen_ * run);
    for (size_t q = 0; q < run; ++q) fmt::EncodeFixed64(p + RefOff(p, n + static_cast<uint32_t>(q)), in.refs[from + q]);
    fmt::Set32(p, fmt::index::KeyCount, static_cast<int32_t>(n + run));
    return;
  }
  // From the back: the leaf's entries above each new key move up by the new keys still to come.
  uint32_t end = n;             // the leaf's entries [end, n) have moved already
  uint32_t at = n + static_cast<uint32_t>(run);  // where the next entry from the back goes
  for (size_t q = run; q > 0; --q) {
    const Key k{in.keys + (from + q - 1) * keyLen_, in.refs[from + q - 1]};
    // The entries <= k: all of [0, end) when the last of them is; else found by halving.
    uint32_t lo = end;
    if (end > 0 && Compare(p, end - 1, k) > 0) {
      uint32_t a = 0, b = end - 1;
      while (a < b) {
        const uint32_t mid = (a + b) / 2;
        if (Compare(p, mid, k) <= 0) a = mid + 1;
        else b = mid;
      }
      lo = a;
    }
    if (lo > 0 && Compare(p, lo - 1, k) == 0) t_.Damaged("a key is in index " + std::to_string(index_) + " twice.");
    const uint32_t moving = end - lo;
    at -= moving;
    if (moving > 0) {
      std::memmove(p + RefOff(p, at), p + RefOff(p, lo), 8 * moving);
      if (keyLen_) std::memmove(p + KeyOff(p, at), p + KeyOff(p, lo), keyLen_ * moving);
    }
    end = lo;
    Put(p, --at, k.bytes, k.ref, 0);
  }
  fmt::Set32(p, fmt::index::KeyCount, static_cast<int32_t>(n + run));
}

int BTree::CompareKeys(const uint8_t* a, RefNum ra, const uint8_t* b, RefNum rb) const {
  if (keyLen_) {
    int c = CompareBytes(a, b, keyLen_);
    if (c != 0) return c;
  }
  return ra < rb ? -1 : ra > rb ? 1 : 0;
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
  ih.Release();
  if (!dropped_.empty()) UnlinkDropped();
}

void BTree::UnlinkDropped() {
  std::vector<std::pair<uint32_t, int32_t>> dropped;
  dropped.swap(dropped_);
  if (t_.prevPageLinks.size() <= static_cast<size_t>(index_)) t_.prevPageLinks.resize(static_cast<size_t>(index_) + 1, -1);
  int8_t& links = t_.prevPageLinks[static_cast<size_t>(index_)];
  const int32_t root = RootPage();
  if (links == 0 || root == kNone) return;
  // What a page that names a dropped page names instead: that page's own PrevPageRef, followed
  // on while it names another dropped page.
  auto instead = [&](int32_t prev) {
    for (size_t steps = 0; prev != kNone && steps <= dropped.size(); ++steps) {
      auto it = std::find_if(dropped.begin(), dropped.end(),
                             [&](const auto& d) { return static_cast<int32_t>(d.first) == prev; });
      if (it == dropped.end()) return prev;
      prev = it->second;
    }
    return kNone;
  };
  bool seen = false;
  uint64_t budget = t_.cache.BlockCount();
  std::vector<std::pair<uint32_t, int>> stack{{static_cast<uint32_t>(root), 0}};
  while (!stack.empty()) {
    const auto [n, depth] = stack.back();
    stack.pop_back();
    if (depth > kMaxDepth || budget-- == 0)
      t_.Damaged("index " + std::to_string(index_) + " names more pages than the file holds.");
    BlockRef page = ReadPage(n, false);
    const int32_t prev = fmt::Get32(page.data(), fmt::index::PrevPageRef);
    if (!Leaf(page.data()))
      for (uint32_t i = 0; i < Count(page.data()); ++i) stack.emplace_back(ChildAt(page.data(), i), depth + 1);
    page.Release();
    if (prev == kNone) continue;
    seen = true;
    const int32_t now = instead(prev);
    if (now != prev) fmt::Set32(ReadPage(n, true).mutable_data(), fmt::index::PrevPageRef, now);
  }
  // Our own pages never name another, so a tree found without such links keeps none.
  links = seen ? 1 : 0;
}

std::optional<BTree::Entry> BTree::Last() {
  int32_t root = RootPage();
  if (root == kNone) return std::nullopt;
  uint32_t pageNo = static_cast<uint32_t>(root);
  for (int depth = 0; depth <= kMaxDepth; ++depth) {
    BlockRef page = ReadPage(pageNo, false);
    const uint8_t* p = page.data();
    const uint32_t n = Count(p);
    if (n == 0) t_.Damaged("index " + std::to_string(index_) + " has an empty page.");
    if (Leaf(p)) return Get(p, n - 1);
    pageNo = ChildAt(p, n - 1);
  }
  TooDeep();
}

std::optional<BTree::Entry> BTree::LowerBound(const Key& k) {
  BlockRef ih = t_.cache.Read(t_.indexHeader);
  int32_t root = fmt::index::RowRootPage(ih.data(), index_);
  ih.Release();
  // The subtree to the right of the path taken, nearest to it. Its smallest entry is read from its
  // leftmost leaf, not from the entry above it: our entries above the leaves are their children's
  // smallest, while a table written elsewhere may keep there the entry of a record deleted since.
  int32_t after = kNone;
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
      if (after == kNone) return std::nullopt;
      page.Release();
      return First(static_cast<uint32_t>(after), depth);
    }
    uint32_t pos = UpperBound(p, k);
    uint32_t i = pos == 0 ? 0 : pos - 1;
    if (i + 1 < n) after = static_cast<int32_t>(ChildAt(p, i + 1));
    pageNo = ChildAt(p, i);
  }
  TooDeep();
}

std::optional<BTree::Entry> BTree::First(uint32_t pageNo, int depth) {
  for (; depth <= kMaxDepth; ++depth) {
    BlockRef page = ReadPage(pageNo, false);
    const uint8_t* p = page.data();
    if (Count(p) == 0) t_.Damaged("index " + std::to_string(index_) + " has an empty page.");
    if (Leaf(p)) return Get(p, 0);
    pageNo = ChildAt(p, 0);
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

namespace {
constexpr size_t kKeptSortEntries = 1u << 17;  // entries whose arrays a thread keeps from sort to sort
}  // namespace

void SortKeys(const uint8_t* keys, uint32_t kl, const std::vector<RefNum>& refs, std::vector<uint8_t>& sortedKeys,
              std::vector<RefNum>& sortedRefs) {
  struct Item {
    uint64_t hi, lo;
    RefNum ref;
    uint32_t at;
  };
  const size_t n = refs.size();
  // Keys that come in order (an index over an automatic number) are taken as they are, looked at in
  // place.
  bool inOrder = true;
  for (size_t i = 1; i < n && inOrder; ++i) {
    const int c = kl ? std::memcmp(keys + (i - 1) * kl, keys + i * kl, kl) : 0;
    inOrder = c < 0 || (c == 0 && refs[i - 1] < refs[i]);
  }
  if (inOrder) {
    sortedKeys.assign(keys, keys + n * kl);
    sortedRefs.assign(refs.begin(), refs.end());
    return;
  }
  // Kept from call to call: a batch's keys are sorted index after index, batch after batch.
  thread_local std::vector<Item> items, spread;
  thread_local std::vector<uint32_t> start, next;
  items.resize(n);
  uint64_t andHi = ~uint64_t{0}, orHi = 0, andLo = ~uint64_t{0}, orLo = 0;
  // The first sixteen key bytes as two big-endian numbers (bytes past the key are zero).
  auto load = [kl](const uint8_t* key, uint32_t from) {
    uint8_t b[8] = {};
    if (from < kl) std::memcpy(b, key + from, std::min<uint32_t>(8, kl - from));
    uint64_t v;
    std::memcpy(&v, b, 8);
    return __builtin_bswap64(v);
  };
  for (uint32_t i = 0; i < n; ++i) {
    const uint8_t* key = keys + static_cast<size_t>(i) * kl;
    const uint64_t hi = load(key, 0), lo = load(key, 8);
    items[i] = {hi, lo, refs[i], i};
    andHi &= hi, orHi |= hi, andLo &= lo, orLo |= lo;
  }
  auto less = [&](const Item& a, const Item& b) {
    if (a.hi != b.hi) return a.hi < b.hi;
    if (a.lo != b.lo) return a.lo < b.lo;
    if (kl > 16) {
      int c = std::memcmp(keys + static_cast<size_t>(a.at) * kl + 16, keys + static_cast<size_t>(b.at) * kl + 16, kl - 16);
      if (c != 0) return c < 0;
    }
    return a.ref < b.ref;
  };
  if (!std::is_sorted(items.begin(), items.end(), less)) {
    // The highest bit in which two entries differ, counted in the 128 bits of hi and lo.
    const uint64_t dHi = andHi ^ orHi, dLo = andLo ^ orLo;
    const int top = dHi ? 64 + 63 - std::countl_zero(dHi) : dLo ? 63 - std::countl_zero(dLo) : -1;
    start.assign(65537, 0);
    if (top >= 0) {
      const int shift = std::max(0, top - 15);
      auto bucket = [shift](const Item& it) -> uint32_t {
        if (shift >= 64) return static_cast<uint32_t>((it.hi >> (shift - 64)) & 0xFFFF);
        if (shift == 0) return static_cast<uint32_t>(it.lo & 0xFFFF);
        return static_cast<uint32_t>(((it.lo >> shift) | (it.hi << (64 - shift))) & 0xFFFF);
      };
      for (const Item& it : items) ++start[bucket(it) + 1];
      for (size_t b = 0; b < 65536; ++b) start[b + 1] += start[b];
      next.assign(start.begin(), start.end() - 1);
      spread.resize(n);
      for (const Item& it : items) spread[next[bucket(it)]++] = it;
      items.swap(spread);
    } else {
      // The first sixteen bytes alike: one bucket.
      std::fill(start.begin() + 1, start.end(), static_cast<uint32_t>(n));
    }
    // Most often the buckets are in order by themselves now, and so is the whole.
    if (!std::is_sorted(items.begin(), items.end(), less)) {
      for (size_t b = 0; b < 65536; ++b) {
        auto first = items.begin() + static_cast<std::ptrdiff_t>(start[b]);
        auto last = items.begin() + static_cast<std::ptrdiff_t>(start[b + 1]);
        if (last - first > 1 && !std::is_sorted(first, last, less)) std::sort(first, last, less);
      }
    }
  }
  sortedRefs.resize(n);
  sortedKeys.resize(n * kl);
  for (size_t i = 0; i < n; ++i) {
    const Item& it = items[i];
    sortedRefs[i] = it.ref;
    uint8_t* key = sortedKeys.data() + i * kl;
    if (kl <= 16) {
      uint8_t b[16];
      const uint64_t hi = __builtin_bswap64(it.hi), lo = __builtin_bswap64(it.lo);
      std::memcpy(b, &hi, 8);
      std::memcpy(b + 8, &lo, 8);
      if (kl > 0) std::memcpy(key, b, kl);  // a key of no bytes has no room in sortedKeys (its data() may be null)
    } else {
      std::memcpy(key, keys + static_cast<size_t>(it.at) * kl, kl);
    }
  }
  // The arrays of a large sort (a whole table's keys, when a copy builds its indexes) are given
  // back: the thread may serve a client for a long time after it.
  if (items.capacity() > kKeptSortEntries) {
    std::vector<Item>().swap(items);
    std::vector<Item>().swap(spread);
  }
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
