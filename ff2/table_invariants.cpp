/*
 * Checks a table file's on-disk structures against each other and returns a list of findings, each
 * "where: what"; an empty list means nothing was found. The whole file is read into memory and
 * blocks are addressed as file + n × bs. Each structure is walked from its header link, and every
 * block it reaches is claimed in owner, so that a block claimed twice, or left unclaimed at the
 * end, is reported. The order of calls matters. CheckHeader sets the geometry that every later
 * step uses. CheckData fills live and deleted, which the index and BLOB checks compare against.
 * CheckOwnership runs last, once every Own call has been made.
 */
#include "ff2/table_invariants.h"

#include "ff2/format.h"

#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <set>

namespace hlff2::testing {

namespace fmt = hlff2::format;
namespace hdr = hlff2::format::header;

namespace {

// The structure that claims a block in owner.
enum Owner { kFree, kHeader, kDict, kIndexHeader, kIndexPage, kData, kBLOB, kFreeList };

struct Checker {
  // The whole file's bytes, as read by CheckTableFile.
  std::vector<uint8_t> file;
  std::vector<std::string> findings;
  // Geometry set by CheckHeader: bs the block size, log2 derived from bs, blocks the whole blocks
  // in the file, slot the RecLenPlusTrailer, and perBlock the slots in a data block.
  uint32_t bs = 0;
  int32_t log2 = 0;
  uint32_t blocks = 0;
  int32_t slot = 0;
  int32_t perBlock = 0;
  // The first structure to claim each block number.
  std::map<uint32_t, Owner> owner;

  void Find(const std::string& where, const std::string& what) { findings.push_back(where + ": " + what); }
  const uint8_t* B(uint32_t n) const { return file.data() + static_cast<size_t>(n) * bs; }
  const uint8_t* H() const { return file.data(); }
  // Block 0 is the header, so a chain link to 0 counts as out of range, as does any negative
  // number or number at or past blocks.
  bool InRange(int64_t n) const { return n > 0 && n < blocks; }

  void Own(uint32_t n, Owner o, const std::string& where) {
    // emplace keeps the first owner, so a second claim is only reported and never changes the
    // owner.
    auto [it, fresh] = owner.emplace(n, o);
    if (!fresh) Find(where, "block " + std::to_string(n) + " is used twice");
  }

  // Turns a RefNum into a data block and slot index. It returns false for a reference that is not
  // valid, a block out of range or not a data block, an offset before the first slot, or a slot
  // index at or past perBlock.
  bool RefToSlot(uint64_t ref, uint32_t& block, uint32_t& s) {
    if (!fmt::IsValidRefNum(ref, log2, slot)) return false;
    uint64_t b = fmt::RefBlock(ref, log2);
    uint64_t off = fmt::RefOffset(ref, log2);
    if (!InRange(static_cast<int64_t>(b)) || off < fmt::data::kFirstSlot) return false;
    // The division floors: with slot 100, an offset of kFirstSlot + 250 is slot 2.
    uint64_t i = (off - fmt::data::kFirstSlot) / slot;
    if (i >= static_cast<uint64_t>(perBlock)) return false;
    if (fmt::KindOf(B(static_cast<uint32_t>(b))) != fmt::btData) return false;
    block = static_cast<uint32_t>(b);
    s = static_cast<uint32_t>(i);
    return true;
  }
  const uint8_t* Slot(uint32_t block, uint32_t s) const { return B(block) + fmt::data::kFirstSlot + s * slot; }

  // ---- header ----
  bool CheckHeader() {
    // A file too short for a header stops every later check, since all of them read the header's
    // fields.
    if (file.size() < fmt::kAcceptBytes) {
      Find("file", "shorter than 4096 bytes");
      return false;
    }
    const uint8_t* h = H();
    if (!fmt::IsAcceptedHeader(h)) {
      Find("header", "signature or version not accepted");
      return false;
    }
    bs = static_cast<uint32_t>(fmt::Get32(h, hdr::BlockSize));
    if (!fmt::IsValidBlockSize(bs)) {
      Find("header", "invalid BlockSize " + std::to_string(bs));
      return false;
    }
    log2 = fmt::Get32(h, hdr::Log2BlockSize);
    if (log2 != fmt::Log2OfBlockSize(bs)) Find("header", "Log2BlockSize " + std::to_string(log2) + " is wrong");
    // After a mismatch is reported, log2 is taken from bs anyway, so references are still decoded
    // by the real block size.
    log2 = fmt::Log2OfBlockSize(bs);
    if (file.size() % bs != 0) Find("header", "file size is not a multiple of BlockSize");
    // blocks rounds down, so a trailing partial block is left out of every later walk.
    blocks = static_cast<uint32_t>(file.size() / bs);
    if (fmt::Get32(h, hdr::UsedBlocks) != static_cast<int32_t>(blocks))
      Find("header", "UsedBlocks " + std::to_string(fmt::Get32(h, hdr::UsedBlocks)) + " but file has " + std::to_string(blocks));
    if (fmt::Get32(h, hdr::Encrypted) != 0) Find("header", "Encrypted is set");
    if (fmt::Get32(h, hdr::HasSequentialIndex) != 1) Find("header", "HasSequentialIndex is not 1");
    if (fmt::Get32(h, fmt::block::ThisBlock) != 0) Find("header", "ThisBlock is not 0");
    slot = fmt::Get32(h, hdr::RecLenPlusTrailer);
    perBlock = fmt::Get32(h, hdr::RecordsPerBlock);
    // A slot must be longer than the record it holds.
    if (slot < fmt::Get32(h, hdr::RecordLength) + 1) Find("header", "RecLenPlusTrailer is shorter than a record");
    // The slot <= 0 test comes first, so the division never runs with a zero or negative slot.
    if (slot <= 0 || perBlock != static_cast<int32_t>((bs - fmt::data::kFirstSlot) / static_cast<uint32_t>(slot)))
      Find("header", "RecordsPerBlock does not fit RecLenPlusTrailer");
    // Only a nonpositive slot or perBlock stops the check, because later steps divide by slot and
    // loop over perBlock. Other header findings let the check go on.
    if (slot <= 0 || perBlock <= 0) return false;
    Own(0, kHeader, "header");
    return true;
  }

  // Checks that each block names itself in ThisBlock and has a known kind. It claims no block.
  void CheckAllBlocks() {
    for (uint32_t n = 0; n < blocks; ++n) {
      const uint8_t* b = B(n);
      std::string where = "block " + std::to_string(n);
      if (fmt::Get32(b, fmt::block::ThisBlock) != static_cast<int32_t>(n)) Find(where, "ThisBlock is wrong");
      fmt::BlockKind k = fmt::KindOf(b);
      if (k == fmt::btUnknown) Find(where, "unknown block kind");
      if (n > 0 && k == fmt::btFileHeader) Find(where, "a second file header");
    }
  }

  // ---- dictionary stream ----
  void CheckDict() {
    // The dictionary's stream chain runs from DataDictBlockNum. count > blocks stops a looping
    // chain, because a chain without a loop cannot have more links than the file has blocks.
    int32_t n = fmt::Get32(H(), hdr::DataDictBlockNum);
    int32_t len = -1;
    uint32_t count = 0;
    for (; n != fmt::kNoBlock; ++count) {
      if (!InRange(n) || count > blocks) {
        Find("dictionary", "chain leaves the file at " + std::to_string(n));
        return;
      }
      const uint8_t* b = B(static_cast<uint32_t>(n));
      if (fmt::KindOf(b) != fmt::btStream) {
        Find("dictionary", "block " + std::to_string(n) + " is not a stream block");
        return;
      }
      // Only the first block carries the stream type and total length.
      if (count == 0) {
        if (fmt::Get32(b, fmt::stream::StreamType) != static_cast<int32_t>(fmt::stream::kTypeDict))
          Find("dictionary", "first block is not of type DICT");
        len = fmt::Get32(b, fmt::stream::StreamLength);
      }
      Own(static_cast<uint32_t>(n), kDict, "dictionary");
      n = fmt::Get32(b, fmt::block::NextBlock);
    }
    // The chain must have ceil(len / room) blocks and at least one: with room 4000, a length of
    // 9000 needs 3 blocks and a length of 0 needs 1.
    uint32_t room = bs - fmt::stream::kDataStart;
    if (len < 0 || count != std::max<uint32_t>(1, (static_cast<uint32_t>(len) + room - 1) / room))
      Find("dictionary", "StreamLength does not match the chain's length");
  }

  // ---- free list ----
  void CheckFreeList() {
    uint32_t count = 0;
    // Unlike the dictionary walk, a listed block that is not free is reported and the walk goes
    // on.
    for (int32_t n = fmt::Get32(H(), hdr::FirstFreeBlock); n != fmt::kNoBlock; ++count) {
      if (!InRange(n) || count > blocks) {
        Find("free list", "leaves the file or loops at " + std::to_string(n));
        return;
      }
      const uint8_t* b = B(static_cast<uint32_t>(n));
      if (fmt::KindOf(b) != fmt::btFree) Find("free list", "block " + std::to_string(n) + " is not DEAD");
      Own(static_cast<uint32_t>(n), kFreeList, "free list");
      n = fmt::Get32(b, fmt::block::NextBlock);
    }
    // AvailBlocks must equal the links actually walked.
    if (fmt::Get32(H(), hdr::AvailBlocks) != static_cast<int32_t>(count))
      Find("free list", "AvailBlocks does not count the free list");
    // Any free-kind block that the list did not claim is reported. The count test comes before
    // owner[n], so no entry is added.
    for (uint32_t n = 1; n < blocks; ++n)
      if (fmt::KindOf(B(n)) == fmt::btFree && (!owner.count(n) || owner[n] != kFreeList))
        Find("free list", "DEAD block " + std::to_string(n) + " is not on the list");
  }

  // ---- data chain, slots, deleted chain ----
  std::set<uint64_t> live;
  // The references of every slot in every data-chain block, split by the slot's mark byte.
  // CheckData fills these sets, and CheckIndexes and CheckBLOBs compare against them.
  std::set<uint64_t> deleted;

  void CheckData() {
    const uint8_t* h = H();
    int32_t first = fmt::Get32(h, hdr::FirstDataBlock);
    int32_t last = fmt::Get32(h, hdr::LastDataBlock);
    int32_t prev = fmt::kNoBlock;
    uint32_t count = 0;
    for (int32_t n = first; n != fmt::kNoBlock; ++count) {
      if (!InRange(n) || count > blocks) {
        Find("data chain", "leaves the file or loops at " + std::to_string(n));
        return;
      }
      const uint8_t* b = B(static_cast<uint32_t>(n));
      std::string where = "data block " + std::to_string(n);
      if (fmt::KindOf(b) != fmt::btData) {
        Find(where, "is not a data block");
        return;
      }
      Own(static_cast<uint32_t>(n), kData, "data chain");
      // Each block's back link must name the block before it, and the first block's must be
      // kNoBlock.
      if (fmt::Get32(b, fmt::data::PrevDataBlock) != prev) Find(where, "PrevDataBlock is wrong");
      // A data block's RecordCount counts its slots, live or not, so it must equal perBlock.
      if (fmt::Get32(b, fmt::data::RecordCount) != perBlock) Find(where, "RecordCount differs from RecordsPerBlock");
      if (fmt::Get32(b, fmt::data::RecordLength) != fmt::Get32(h, hdr::RecordLength)) Find(where, "RecordLength differs");
      for (int32_t s = 0; s < perBlock; ++s) {
        // Every slot of a chain block is sorted into live or deleted by its first byte, whatever
        // its contents.
        uint64_t ref = fmt::MakeRef(static_cast<uint32_t>(n), fmt::data::kFirstSlot + s * slot, log2);
        if (!fmt::IsValidRefNum(ref, log2, slot)) Find(where, "slot reference is invalid");
        (Slot(static_cast<uint32_t>(n), s)[0] == fmt::data::kDeletedMark ? deleted : live).insert(ref);
      }
      prev = n;
      n = fmt::Get32(b, fmt::data::NextDataBlock);
    }
    // prev is the last block visited. With an empty chain it stays kNoBlock, so LastDataBlock must
    // be kNoBlock too.
    if (prev != last) Find("data chain", "LastDataBlock is not the chain's end");
    // A data-kind block that the walk did not reach is reported.
    for (uint32_t n = 1; n < blocks; ++n)
      if (fmt::KindOf(B(n)) == fmt::btData && (!owner.count(n) || owner[n] != kData))
        Find("data chain", "data block " + std::to_string(n) + " is not in the chain");
    if (fmt::Get32(h, hdr::RecordCount) != static_cast<int32_t>(live.size()))
      Find("header", "RecordCount " + std::to_string(fmt::Get32(h, hdr::RecordCount)) + " but " +
                         std::to_string(live.size()) + " live slots");
    if (fmt::Get32(h, hdr::DeletedRecordCount) != static_cast<int32_t>(deleted.size()))
      Find("header", "DeletedRecordCount does not count the deleted slots");
    std::set<uint64_t> seen;
    // The deleted chain runs from FirstDeletedRecord through the next link stored in each deleted
    // slot. Each entry must decode to a slot, be a deleted slot and not have been seen before,
    // which also ends a loop.
    uint64_t ref = fmt::Get64(h, hdr::FirstDeletedRecord);
    while (!fmt::RefIsNone(ref)) {
      uint32_t b = 0, s = 0;
      if (!RefToSlot(ref, b, s) || !deleted.count(ref) || !seen.insert(ref).second) {
        Find("deleted chain", "bad or repeated reference " + fmt::RefText(ref));
        return;
      }
      ref = fmt::DecodeFixed64(Slot(b, s) + fmt::data::kNextDeletedOffset);
    }
    // Every deleted slot must be on the chain.
    if (seen.size() != deleted.size()) Find("deleted chain", "does not hold every deleted slot");
  }

  // ---- indexes ----
  struct Walk {
    // The index row being walked.
    int row;
    // Bytes of a key in a page: 0 for row 0, whose keys are the records' RefNums themselves, so
    // its keys compare as empty.
    uint32_t keyBytes;
    uint16_t keyLength;
    // Appended in visit order. Children are visited left to right, so this is the tree's key
    // order.
    std::vector<std::pair<std::vector<uint8_t>, uint64_t>> keys;  // leaf entries in order
    uint32_t pages = 0;
  };

  // Visits a page; answers its height (0 for a leaf) and its first entry.
  int CheckPage(Walk& w, int32_t n, int depth, std::vector<uint8_t>& firstKey, uint64_t& firstRef) {
    // Each page is checked in turn and its children are walked depth first.
    std::string where = "index " + std::to_string(w.row) + " page " + std::to_string(n);
    // The depth bound stops endless recursion through child links that loop.
    if (!InRange(n) || depth > 40) {
      Find(where, "page reference out of range or tree too deep");
      return -1;
    }
    const uint8_t* p = B(static_cast<uint32_t>(n));
    if (fmt::KindOf(p) != fmt::btIndex) {
      Find(where, "is not an index page");
      return -1;
    }
    // A page reached twice, through a loop or a shared child, is reported by Own.
    Own(static_cast<uint32_t>(n), kIndexPage, where);
    ++w.pages;
    bool leaf = fmt::Get8(p, fmt::index::IsLeafPage) != 0;
    uint32_t count = static_cast<uint32_t>(fmt::Get32(p, fmt::index::KeyCount));
    uint32_t max = static_cast<uint32_t>(fmt::Get32(p, fmt::index::MaxKeyCount));
    // MaxKeyCount must equal the capacity computed from the block size and key bytes, because key
    // and ref offsets are laid out by it.
    uint32_t cap = leaf ? fmt::index::LeafCapacity(bs, w.keyBytes) : fmt::index::InternalCapacity(bs, w.keyBytes);
    if (max != cap) Find(where, "MaxKeyCount " + std::to_string(max) + " differs from " + std::to_string(cap));
    // An empty or overfull page stops this subtree with -1, since its entries cannot be read.
    if (count == 0 || count > max) {
      Find(where, "KeyCount " + std::to_string(count) + " out of range");
      return -1;
    }
    if (fmt::Get16(p, fmt::index::IndexNumber) != w.row) Find(where, "IndexNumber is wrong");
    if (fmt::Get16(p, fmt::index::KeyLength) != w.keyLength) Find(where, "KeyLength differs from the header row");
    // KeysAreRefs must be set exactly for row 0.
    if ((fmt::Get8(p, fmt::index::KeysAreRefs) != 0) != (w.row == 0)) Find(where, "KeysAreRefs is wrong");
    int32_t prevPage = fmt::Get32(p, fmt::index::PrevPageRef);
    // A PrevPageRef, if set, must be in range and point at a block with the index signature.
    if (prevPage != fmt::kNoBlock && (!InRange(prevPage) || fmt::DecodeFixed32(B(prevPage)) != fmt::kSigIndex))
      Find(where, "PrevPageRef does not point to an index block");
    auto keyAt = [&](uint32_t i) {
      uint32_t off = leaf ? fmt::index::LeafKeyOffset(max, w.keyBytes, i) : fmt::index::InternalKeyOffset(max, w.keyBytes, i);
      return std::vector<uint8_t>(p + off, p + off + w.keyBytes);
    };
    auto refAt = [&](uint32_t i) {
      return fmt::DecodeFixed64(p + (leaf ? fmt::index::LeafRefOffset(i) : fmt::index::InternalRefOffset(max, i)));
    };
    // The page's first entry is handed back so that the parent can compare it with its own entry.
    firstKey = keyAt(0);
    firstRef = refAt(0);
    int level = fmt::Get8(p, fmt::index::NodeLevel);
    if (leaf) {
      if (level != 0) Find(where, "a leaf's NodeLevel is not 0");
      for (uint32_t i = 0; i < count; ++i) {
        // Each leaf entry must name a slot, and a live one.
        uint64_t ref = refAt(i);
        uint32_t b = 0, s = 0;
        if (!RefToSlot(ref, b, s)) Find(where, "key " + std::to_string(i) + " RefNum " + fmt::RefText(ref) + " is not a slot");
        else if (!live.count(ref)) Find(where, "key " + std::to_string(i) + " points at a deleted slot");
        w.keys.emplace_back(keyAt(i), ref);
      }
      return 0;
    }
    // -2 means that no child has been seen yet.
    int height = -2;
    for (uint32_t i = 0; i < count; ++i) {
      int32_t child = static_cast<int32_t>(fmt::DecodeFixed32(p + fmt::index::InternalChildOffset(i)));
      std::vector<uint8_t> ck;
      uint64_t cr = 0;
      int h = CheckPage(w, child, depth + 1, ck, cr);
      // A broken child abandons this page and, through the -1, every page above it.
      if (h < 0) return -1;
      if (height == -2) height = h;
      else if (h != height) Find(where, "children of different heights");
      // A parent's i-th entry, key and ref, must equal its child's first entry.
      if (ck != keyAt(i) || cr != refAt(i)) Find(where, "key " + std::to_string(i) + " is not its child's first key");
      uint32_t b = 0, s = 0;
      if (!RefToSlot(refAt(i), b, s)) Find(where, "key " + std::to_string(i) + " RefNum is not a slot");
    }
    // A page sits one level above its children: over leaves (0) its NodeLevel must be 1.
    if (level != height + 1) Find(where, "NodeLevel " + std::to_string(level) + " but height " + std::to_string(height + 1));
    return height + 1;
  }

  void CheckIndexes() {
    const uint8_t* h = H();
    int32_t ihn = fmt::Get32(h, hdr::IndexHeaderBlockNum);
    // Without a valid index header no index can be walked, so the check stops here.
    if (!InRange(ihn) || fmt::KindOf(B(static_cast<uint32_t>(ihn))) != fmt::btIndexHeader) {
      Find("index header", "IndexHeaderBlockNum does not point to an index header");
      return;
    }
    Own(static_cast<uint32_t>(ihn), kIndexHeader, "index header");
    const uint8_t* ih = B(static_cast<uint32_t>(ihn));
    uint32_t n = fmt::index::DescribedIndexCount(ih);
    if (static_cast<int32_t>(n) != fmt::Get32(h, hdr::IndexCount)) Find("index header", "row count differs from IndexCount");
    // Row 0 must exist and carry the KeysAreRefs flag.
    if (n == 0 || !(fmt::index::RowIndexFlags(ih, 0) & fmt::index::kFlagKeysAreRefs))
      Find("index header", "row 0 is not the sequential index");
    int32_t records = fmt::Get32(h, hdr::RecordCount);
    for (uint32_t r = 0; r < n; ++r) {
      std::string where = "index row " + std::to_string(r);
      // Row 0 gets 0 key bytes. Every other row compares keys of its header row's KeyLength.
      Walk w{static_cast<int>(r), r == 0 ? 0u : fmt::index::RowKeyLength(ih, r), fmt::index::RowKeyLength(ih, r), {}, 0};
      if (r == 0 && w.keyLength != 8) Find(where, "sequential index key length is not 8");
      if (fmt::index::RowKeyCount(ih, r) != records) Find(where, "KeyCount differs from RecordCount");
      int32_t root = fmt::index::RowRootPage(ih, r);
      // Only an empty table may have no root page.
      if (records == 0 && root != fmt::kNoBlock) Find(where, "RootPage set for an empty table");
      if (records != 0 && root == fmt::kNoBlock) Find(where, "no RootPage");
      if (root != fmt::kNoBlock) {
        std::vector<uint8_t> k;
        uint64_t ref;
        // The result is not needed: every problem has already been recorded as a finding.
        CheckPage(w, root, 0, k, ref);
      }
      if (static_cast<int32_t>(w.pages) != fmt::index::RowPageCount(ih, r)) Find(where, "PageCount differs from the pages");
      // Each row's leaves must hold exactly one entry per record.
      if (w.keys.size() != static_cast<size_t>(records)) Find(where, "leaf key count differs from RecordCount");
      std::set<uint64_t> refs;
      bool dups = fmt::index::RowIndexFlags(ih, r) & fmt::index::kFlagDuplicates;
      for (size_t i = 0; i < w.keys.size(); ++i) {
        if (!refs.insert(w.keys[i].second).second) Find(where, "a record is in the index twice");
        if (i > 0) {
          auto& a = w.keys[i - 1];
          auto& b = w.keys[i];
          // An empty key, as in row 0, gives c = 0, so the order then rests on the refs alone.
          int c = a.first.empty() ? 0 : std::memcmp(a.first.data(), b.first.data(), a.first.size());
          // Entries must rise strictly by key and then by ref: equal keys must be in ref order.
          if (c > 0 || (c == 0 && a.second >= b.second)) Find(where, "keys out of order at " + std::to_string(i));
          // Equal keys are reported in any row after 0 that lacks the duplicates flag.
          if (c == 0 && !dups && r > 0) Find(where, "duplicate key in a unique index");
        }
      }
      // Compared only when the sizes agree, since a size difference was already reported just
      // above.
      if (refs != live && w.keys.size() == live.size()) Find(where, "keys do not cover the live records");
    }
  }

  // ---- BLOBs ----
  void CheckBLOBs(const std::vector<BlobFieldAt>& fields) {
    // Every header's BLOBNum and its mark (live or deleted), found by scanning the segments.
    std::map<uint64_t, uint8_t> headers;  // BLOBNum -> mark
    // Each content segment's data byte count, for comparing with the lookup entries that name it.
    std::map<uint64_t, uint32_t> contentSegs;  // content BLOBNum -> data bytes
    std::set<uint64_t> lookups;
    // BLOB blocks are not chained: every block of BLOB kind is scanned and claimed.
    for (uint32_t n = 1; n < blocks; ++n) {
      const uint8_t* b = B(n);
      if (fmt::KindOf(b) != fmt::btBLOB) continue;
      std::string where = "BLOB block " + std::to_string(n);
      Own(n, kBLOB, where);
      if (fmt::Get32(b, fmt::block::NextBlock) != fmt::kNoBlock) Find(where, "NextBlock is set");
      uint32_t end = static_cast<uint32_t>(fmt::Get32(b, fmt::blob::NextFreeOffset));
      // The used part must start at the first segment, stay within the block and be a whole number
      // of segment units long.
      if (end < fmt::blob::kFirstSegment || end > bs || (end - fmt::blob::kFirstSegment) % fmt::blob::kSegmentUnit)
        Find(where, "NextFreeOffset is out of range");
      // Segments lie one after another from offset 28 up to NextFreeOffset.
      for (uint32_t off = fmt::blob::kFirstSegment; off < end && off < bs;) {
        const uint8_t* s = b + off;
        uint64_t num = fmt::MakeRef(n, off, log2);
        uint32_t len;
        // A header has a fixed size, while lookup and content segments carry their own lengths. An
        // unknown mark stops this block's scan, since the next offset cannot be known.
        if (s[0] == fmt::blob::kMarkLive || s[0] == fmt::blob::kMarkDeleted) {
          headers[num] = s[0];
          len = fmt::blob::kHdrSize;
        } else if (s[0] == fmt::blob::kLookupMarkByte) {
          lookups.insert(num);
          len = fmt::DecodeFixed16(s + fmt::blob::kLookupLength);
        } else if (s[0] == fmt::blob::kContentMarkByte) {
          contentSegs[num] = fmt::DecodeFixed32(s + fmt::blob::kContentBytes);
          len = fmt::DecodeFixed16(s + fmt::blob::kContentLength);
          // A content segment's length must be its data start plus its byte count.
          if (fmt::blob::kContentData + contentSegs[num] != len) Find(where, "content segment length mismatch");
        } else {
          Find(where, "unknown segment at offset " + std::to_string(off));
          break;
        }
        if (off + len > end) Find(where, "segment at " + std::to_string(off) + " runs past the used part");
        // The step rounds the length up to whole units and is at least one unit, so the loop
        // always moves on. If the unit were 16, a length of 20 would step 32.
        off += std::max<uint32_t>(1, (len + fmt::blob::kSegmentUnit - 1) / fmt::blob::kSegmentUnit) * fmt::blob::kSegmentUnit;
      }
    }
    // Each header: lookup chain and content segments add up to the length.
    std::set<uint64_t> usedContent, usedLookups;
    int32_t liveCount = 0;
    for (auto& [num, mark] : headers) {
      if (!fmt::IsValidBLOBNum(num, log2)) Find("BLOB " + fmt::RefText(num), "header BLOBNum invalid");
      if (mark == fmt::blob::kMarkLive) ++liveCount;
      const uint8_t* h = B(static_cast<uint32_t>(fmt::RefBlock(num, log2))) + fmt::RefOffset(num, log2);
      uint32_t len = fmt::DecodeFixed32(h + fmt::blob::kHdrLength);
      uint64_t total = 0;
      uint32_t guard = 0;
      // A header's lookup chain is followed through next links, with guard as a bound on its
      // length. usedLookups also catches a segment named twice, by this BLOB or another.
      for (uint64_t l = fmt::DecodeFixed64(h + fmt::blob::kHdrFirstLookup); !fmt::RefIsNone(l) && ++guard < 100000;) {
        if (!lookups.count(l) || !usedLookups.insert(l).second) {
          Find("BLOB " + fmt::RefText(num), "bad or shared lookup segment " + fmt::RefText(l));
          break;
        }
        const uint8_t* ls = B(static_cast<uint32_t>(fmt::RefBlock(l, log2))) + fmt::RefOffset(l, log2);
        // Each lookup segment must name this header as its owner.
        if (fmt::DecodeFixed64(ls + fmt::blob::kLookupOwner) != num) Find("BLOB " + fmt::RefText(num), "lookup owner wrong");
        uint32_t segLen = fmt::DecodeFixed16(ls + fmt::blob::kLookupLength);
        // Entries from 1 on are read while they fit in the segment's length, and unused entries
        // are skipped. Each entry names a content segment and its byte count, which must match the
        // segment and belong to no other entry.
        for (uint32_t k = 1; fmt::blob::LookupEntryExists(k, segLen); ++k) {
          const uint8_t* e = ls + fmt::blob::LookupEntryOffset(k);
          if (fmt::blob::LookupEntryUnused(e)) continue;
          uint64_t c = fmt::DecodeFixed64(e);
          uint32_t bytes = fmt::DecodeFixed32(e + 8);
          if (!contentSegs.count(c) || contentSegs[c] != bytes || !usedContent.insert(c).second)
            Find("BLOB " + fmt::RefText(num), "bad, shared or mis-sized content segment " + fmt::RefText(c));
          total += bytes;
        }
        l = fmt::DecodeFixed64(ls + fmt::blob::kLookupNext);
      }
      // The entries' bytes must add up to the header's length.
      if (total != len) Find("BLOB " + fmt::RefText(num), "content adds up to " + std::to_string(total) + " of " + std::to_string(len));
    }
    if (usedContent.size() != contentSegs.size()) Find("BLOBs", "content segments that no lookup names");
    if (usedLookups.size() != lookups.size()) Find("BLOBs", "lookup segments that no BLOB names");
    // BLOBCount counts only the live headers.
    if (fmt::Get32(H(), hdr::BLOBCount) != liveCount) Find("header", "BLOBCount differs from the live BLOB headers");
    // Deleted list: head to tail, every deleted header once.
    uint64_t head = fmt::Get64(H(), hdr::DeletedBLOBHead), tail = fmt::Get64(H(), hdr::DeletedBLOBTail);
    std::set<uint64_t> onList;
    // The last entry visited, compared with DeletedBLOBTail after the walk.
    uint64_t last = fmt::kNoRef;
    for (uint64_t d = head; !fmt::RefIsNone(d);) {
      if (!headers.count(d) || headers[d] != fmt::blob::kMarkDeleted || !onList.insert(d).second) {
        Find("deleted BLOB list", "bad entry " + fmt::RefText(d));
        break;
      }
      last = d;
      const uint8_t* h = B(static_cast<uint32_t>(fmt::RefBlock(d, log2))) + fmt::RefOffset(d, log2);
      d = fmt::DecodeFixed64(h + fmt::blob::kHdrNextDeleted);
    }
    // Head and tail must both be none or both be set, and the walk must end at the tail.
    if (fmt::RefIsNone(head) != fmt::RefIsNone(tail) || (!fmt::RefIsNone(head) && last != tail))
      Find("deleted BLOB list", "DeletedBLOBTail is not the list's end");
    size_t deletedHeaders = 0;
    for (auto& [num, mark] : headers) deletedHeaders += mark == fmt::blob::kMarkDeleted;
    if (deletedHeaders != onList.size()) Find("deleted BLOB list", "does not hold every deleted BLOB");
    // Records: each non-null BLOB field names a live header, and each live header one field.
    std::map<uint64_t, int> named;
    for (uint64_t ref : live) {
      uint32_t b = 0, s = 0;
      RefToSlot(ref, b, s);
      const uint8_t* rec = Slot(b, s) + fmt::data::kRecordStart;
      for (const auto& f : fields) {
        // Bit nullBit % 8 of byte nullBit / 8 marks the field null: nullBit 11 is bit 3 of byte 1.
        // A null field names no BLOB.
        if ((rec[f.nullBit / 8] >> (f.nullBit % 8)) & 1) continue;
        uint64_t num = fmt::DecodeFixed64(rec + f.offset);
        if (!headers.count(num) || headers[num] != fmt::blob::kMarkLive)
          Find("record " + fmt::RefText(ref), "BLOB field names no live BLOB header");
        // Counts how many record fields name each BLOB number.
        ++named[num];
      }
    }
    // Only when fields are given, each live header must be named by exactly one record field.
    // named[num] is 0 for a header that no field named.
    if (!fields.empty())
      for (auto& [num, mark] : headers)
        if (mark == fmt::blob::kMarkLive && named[num] != 1)
          Find("BLOB " + fmt::RefText(num), "named by " + std::to_string(named[num]) + " record fields");
  }

  // Runs after every other check, so an unclaimed block is one that no structure reached.
  void CheckOwnership() {
    for (uint32_t n = 0; n < blocks; ++n)
      if (!owner.count(n)) Find("block " + std::to_string(n), "belongs to no structure");
  }
};

}  // namespace

std::vector<std::string> CheckTableFile(const std::string& path, const std::vector<BlobFieldAt>& blobFields) {
  Checker c;
  std::ifstream in(path, std::ios::binary);
  // A file that cannot be opened yields a single finding and no further checks.
  if (!in) return {"cannot open " + path};
  c.file.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  // A header too broken to give the geometry returns only the header findings.
  if (!c.CheckHeader()) return c.findings;
  c.CheckAllBlocks();
  c.CheckDict();
  c.CheckFreeList();
  // This must run before the index and BLOB checks, which read live and deleted.
  c.CheckData();
  c.CheckIndexes();
  c.CheckBLOBs(blobFields);
  c.CheckOwnership();
  return c.findings;
}

}  // namespace hlff2::testing
