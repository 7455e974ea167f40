#pragma once
// The B-tree of one index of a table. Every index (the sequential index 0, whose keys are the
// records' reference numbers, and each field index) is a B+-tree holding one entry per live
// record, ordered by the key bytes (memcmp) and then by the RefNum. A page's entry i in an
// internal page is the smallest entry of its child's subtree. A full page splits in two (half
// each; an insert at the page's end keeps the old page full), a full root gets a new root above
// it, a page left without entries is freed and a root with one child hands the root to it.
//
// Build fills an empty index from entries that are already in order, bottom-up, with full pages.

#include "ff2/table_file.h"

#include <cstdint>
#include <functional>
#include <optional>
#include <utility>
#include <vector>

namespace hlff2::detail {

class BTree {
 public:
  // A key to look for or to add: keyLen bytes (not read for index 0) and the record's RefNum.
  struct Key {
    const uint8_t* bytes;
    RefNum ref;
  };
  // An entry held in memory.
  struct Entry {
    std::vector<uint8_t> key;
    RefNum ref = 0;
    uint32_t child = 0;
  };
  // Entries in key order for Build: key i at keys + i * KeyBytes() (keys unused for index 0).
  struct Sorted {
    const uint8_t* keys = nullptr;
    const RefNum* refs = nullptr;
    size_t count = 0;
  };

  BTree(TableFile& file, int index);

  // Bytes of the key area per entry (0 for index 0, whose keys are the RefNums).
  uint32_t KeyBytes() const { return keyLen_; }

  // REQUIRES (these three): a transaction; header is block 0 read for writing.
  void Insert(BlockRef& header, const Key& k);
  // Throws "... is damaged ..." when the key is not in the index.
  void Remove(BlockRef& header, const Key& k);
  // Inserts entries that come in key order: a key that falls into the leaf the last one went into
  // goes there without a walk down from the root.
  void InsertSorted(BlockRef& header, const Sorted& entries);
  // REQUIRES: the index has no entries.
  void Build(BlockRef& header, const Sorted& entries);

  // The first entry >= k, if any.
  std::optional<Entry> LowerBound(const Key& k);
  // The last entry, if any.
  std::optional<Entry> Last();
  // Visits the RefNums in key order; the visitor answers false to stop.
  void Walk(const std::function<bool(RefNum)>& visit);
  int32_t RootPage();

 private:
  static constexpr int kMaxDepth = 64;
  struct Split {
    bool happened = false;
    uint32_t page = 0;
    Entry first;  // the new right page's first entry
  };
  // The leaf the last insert went into, and the entry that bounds it from above (none for the
  // rightmost leaf), while no split has changed them.
  struct Finger {
    bool valid = false;
    uint32_t leaf = 0;
    bool hasUpper = false;
    std::vector<uint8_t> upperKey;
    RefNum upperRef = 0;
  };
  struct Removal {
    bool found = false;
    bool empty = false;       // the page has no entries left (and was freed by the caller)
    bool minChanged = false;  // entry 0 of the page changed
  };

  static uint32_t Count(const uint8_t* p) { return static_cast<uint32_t>(format::Get32(p, format::index::KeyCount)); }
  static uint32_t Max(const uint8_t* p) { return static_cast<uint32_t>(format::Get32(p, format::index::MaxKeyCount)); }
  static bool Leaf(const uint8_t* p) { return format::Get8(p, format::index::IsLeafPage) != 0; }
  uint32_t RefOff(const uint8_t* p, uint32_t i) const;
  uint32_t KeyOff(const uint8_t* p, uint32_t i) const;
  RefNum RefAt(const uint8_t* p, uint32_t i) const { return format::DecodeFixed64(p + RefOff(p, i)); }
  const uint8_t* KeyAt(const uint8_t* p, uint32_t i) const { return p + KeyOff(p, i); }
  static uint32_t ChildAt(const uint8_t* p, uint32_t i) {
    return format::DecodeFixed32(p + format::index::InternalChildOffset(i));
  }
  int Compare(const uint8_t* p, uint32_t i, const Key& k) const;
  int CompareKeys(const uint8_t* a, RefNum ra, const uint8_t* b, RefNum rb) const;
  // Number of entries <= k (so the entry to follow in an internal page is this minus 1).
  uint32_t UpperBound(const uint8_t* p, const Key& k) const;
  Entry Get(const uint8_t* p, uint32_t i) const;
  void Put(uint8_t* p, uint32_t i, const uint8_t* key, RefNum ref, uint32_t child) const;
  void Write(uint8_t* p, const std::vector<Entry>& es, size_t from, size_t to) const;
  // Shifts entries [i, count) one place up or down.
  void Shift(uint8_t* p, uint32_t i, int by) const;
  BlockRef NewPage(BlockRef& h, bool leaf, uint8_t level);
  // Frees a page that has no entries left; it is noted in dropped_.
  void DropPage(BlockRef& h, uint32_t n);
  // A page's PrevPageRef names another page of the index (the format leaves its use open; our
  // pages hold -1). Where a page names one that was dropped, it is given the dropped page's own
  // PrevPageRef instead, so that no page names a block that is no longer an index page.
  void UnlinkDropped();
  BlockRef ReadPage(uint32_t n, bool forWrite);
  // Inserts e into the full page (its entries plus e, in order), splitting it into the page and a
  // new right page. Appends at the end keep the left page full.
  Split SplitInsert(BlockRef& h, BlockRef& page, uint32_t pos, const uint8_t* key, RefNum ref, uint32_t child);
  // Whether an entry that goes in at pos (0 < pos < the page's count) shares more of its first
  // bytes with the entry before it than with the one after it.
  bool NearerBefore(const uint8_t* p, uint32_t pos, const uint8_t* key, RefNum ref) const;
  // finger, when given, learns the leaf and its upper bound when no page on the way splits.
  Split InsertInto(BlockRef& h, uint32_t pageNo, const Key& k, int depth, Finger* finger);
  void InsertWith(BlockRef& h, const Key& k, Finger* finger);
  // Puts the entries [from, from + run) of in (in order, all within this leaf's range, none
  // smaller than its first entry) into the leaf p, which has room for them.
  void MergeIntoLeaf(uint8_t* p, const Sorted& in, size_t from, size_t run);
  Removal RemoveFrom(BlockRef& h, uint32_t pageNo, const Key& k, int depth);
  // The smallest entry under a page, read from its leftmost leaf; `depth` counts the levels walked
  // down to the page, so that the walk ends on a tree deeper than any sound one.
  std::optional<Entry> First(uint32_t pageNo, int depth);
  // `budget` bounds the pages visited, so that a damaged tree whose pages name each other ends
  // with an error instead of running on.
  bool Walk(uint32_t pageNo, const std::function<bool(RefNum)>& visit, int depth, uint64_t& budget);
  [[noreturn]] void TooDeep() const;

  TableFile& t_;
  int index_;
  uint32_t keyLen_;         // bytes of the key area per key (0 when the keys are the RefNums)
  uint16_t rowKeyLength_;   // the key length the index header and the pages state
  std::vector<uint8_t> splitCopy_;
  std::vector<std::pair<uint32_t, int32_t>> dropped_;  // pages freed by this change, with their PrevPageRef
};

// Puts n entries of an index (key i at keys + i * kl, RefNum refs[i]) into key order, then RefNum
// order, as the arrays sortedKeys and sortedRefs. Keys compare as big-endian numbers, so their first sixteen
// bytes are taken as two numbers. Entries already in order are taken as they are. Otherwise one
// stable pass puts them into 65536 buckets by the sixteen highest bits in which they differ at all,
// and a bucket that is not in order then is sorted by itself: keys of the common form (a grouping
// field, then one that grows as records are added, as employee and punch time) arrive in order
// within their buckets and need nothing more.
void SortKeys(const uint8_t* keys, uint32_t kl, const std::vector<RefNum>& refs, std::vector<uint8_t>& sortedKeys,
              std::vector<RefNum>& sortedRefs);

}  // namespace hlff2::detail
