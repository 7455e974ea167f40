#include "ff2/blob_store.h"

#include "ff2/data_chain.h"
#include "ff2/error.h"

#include <algorithm>
#include <cstring>
#include <vector>

namespace hlff2::detail {

namespace fmt = hlff2::format;
namespace hdr = hlff2::format::header;

namespace blob_layout {

uint32_t UnitsFor(uint32_t bytes) { return (bytes + fmt::blob::kSegmentUnit - 1) / fmt::blob::kSegmentUnit; }

uint32_t ContentUnitsWanted(size_t left, uint32_t blockSize) {
  return UnitsFor(static_cast<uint32_t>(std::min<size_t>(left + fmt::blob::kContentData, blockSize)));
}

uint32_t ContentBytes(size_t left, uint32_t units) {
  return static_cast<uint32_t>(std::min<size_t>(left, units * fmt::blob::kSegmentUnit - fmt::blob::kContentData));
}

uint32_t LookupLength(size_t count) {
  return fmt::blob::kLookupEntries + fmt::blob::kLookupEntrySize * static_cast<uint32_t>(count);
}

void PutHeader(uint8_t* p, size_t len) {
  std::memset(p, 0, fmt::blob::kSegmentUnit);
  p[fmt::blob::kHdrMark] = fmt::blob::kMarkLive;
  fmt::EncodeFixed32(p + fmt::blob::kHdrLength, static_cast<uint32_t>(len));
  fmt::EncodeFixed64(p + fmt::blob::kHdrFirstLookup, fmt::kNoRef);
  fmt::EncodeFixed64(p + fmt::blob::kHdrNextDeleted, fmt::kNoRef);
}

void PutContent(uint8_t* p, const uint8_t* data, uint32_t n) {
  p[fmt::blob::kContentMark] = fmt::blob::kContentMarkByte;
  p[1] = 0;
  fmt::EncodeFixed16(p + fmt::blob::kContentLength, static_cast<uint16_t>(fmt::blob::kContentData + n));
  fmt::EncodeFixed32(p + fmt::blob::kContentBytes, n);
  std::memcpy(p + fmt::blob::kContentData, data, n);
}

void PutLookup(uint8_t* p, uint32_t units, uint64_t owner, const std::pair<uint64_t, uint32_t>* entries, size_t count) {
  std::memset(p, 0, units * fmt::blob::kSegmentUnit);
  p[fmt::blob::kLookupMark] = fmt::blob::kLookupMarkByte;
  fmt::EncodeFixed16(p + fmt::blob::kLookupLength, static_cast<uint16_t>(LookupLength(count)));
  fmt::EncodeFixed64(p + fmt::blob::kLookupOwner, owner);
  fmt::EncodeFixed64(p + fmt::blob::kLookupNext, fmt::kNoRef);
  for (size_t k = 0; k < count; ++k) {
    uint8_t* en = p + fmt::blob::LookupEntryOffset(static_cast<uint32_t>(k + 1));
    fmt::EncodeFixed64(en, entries[k].first);
    fmt::EncodeFixed32(en + 8, entries[k].second);
  }
}

}  // namespace blob_layout

using blob_layout::UnitsFor;

uint32_t BlobStore::MaxUnitsPerBlock() const {
  return (f_.blockSize - fmt::blob::kFirstSegment) / fmt::blob::kSegmentUnit;
}

namespace {

// The units of the segment that starts at s, as we lay them out (a header segment takes one unit,
// a lookup or content segment the units its length at offset 2 needs); 0 where s starts none of
// ours.
uint32_t SegmentUnits(const uint8_t* s) {
  switch (s[0]) {
    case fmt::blob::kMarkLive:
    case fmt::blob::kMarkDeleted: return UnitsFor(fmt::blob::kHdrSize);
    case fmt::blob::kLookupMarkByte: {
      const uint32_t length = fmt::DecodeFixed16(s + fmt::blob::kLookupLength);
      return length < fmt::blob::kLookupEntries ? 0 : UnitsFor(length);
    }
    case fmt::blob::kContentMarkByte: {
      const uint32_t length = fmt::DecodeFixed16(s + fmt::blob::kContentLength);
      return length < fmt::blob::kContentData ? 0 : UnitsFor(length);
    }
    default: return 0;
  }
}

// Whether the segments of a BLOB block run from the first segment up to `next` without a gap. A
// block written elsewhere holds its segments as its writer chose and anything at offset 16;
// content bytes that happen to be zero must not be taken for room.
bool SegmentsEndAt(const uint8_t* p, uint32_t next) {
  uint32_t at = fmt::blob::kFirstSegment;
  while (at < next) {
    const uint32_t units = SegmentUnits(p + at);
    if (units == 0) return false;
    at += units * fmt::blob::kSegmentUnit;
  }
  return at == next;
}

// Whether the segment step `at` lies within one of our segments that starts before it, its bytes
// that segment's whatever they look like. Where the segments before it are not ours to tell apart
// (a block written elsewhere), it is not known to.
bool WithinASegment(const uint8_t* p, uint32_t at) {
  for (uint32_t s = fmt::blob::kFirstSegment; s < at;) {
    const uint32_t units = SegmentUnits(p + s);
    if (units == 0) return false;
    s += units * fmt::blob::kSegmentUnit;
    if (s > at) return true;
  }
  return false;
}

}  // namespace

uint64_t BlobStore::AllocSegment(BlockRef& h, uint32_t units, uint32_t minUnits, uint32_t& gotUnits) {
  uint8_t* hb = h.mutable_data();
  int32_t cur = fmt::Get32(hb, hdr::LastBLOBBlock);
  if (cur != kNone && cur > 0 && static_cast<uint32_t>(cur) < f_.cache.BlockCount()) {
    BlockRef b = f_.cache.ReadForWrite(static_cast<uint32_t>(cur));
    uint8_t* p = b.mutable_data();
    if (fmt::KindOf(p) == fmt::btBLOB) {
      // The first unused byte is ours, in bytes the format leaves open: a table written elsewhere
      // may hold anything there. Room counts only at a segment step, where nothing has been
      // written (we leave the unused rest of a BLOB block zero) and where our segments before it
      // end, so no segment is written over.
      uint32_t next = static_cast<uint32_t>(fmt::Get32(p, fmt::blob::NextFreeOffset));
      uint32_t avail = next >= fmt::blob::kFirstSegment && next <= f_.blockSize &&
                               (next - fmt::blob::kFirstSegment) % fmt::blob::kSegmentUnit == 0
                           ? (f_.blockSize - next) / fmt::blob::kSegmentUnit
                           : 0;
      if (avail >= minUnits && avail > 0) {
        gotUnits = std::min(units, avail);
        const uint8_t* room = p + next;
        if (!std::all_of(room, room + gotUnits * fmt::blob::kSegmentUnit, [](uint8_t c) { return c == 0; }) ||
            !((static_cast<uint32_t>(cur) == roomBlock_ && next == roomAt_) || SegmentsEndAt(p, next)))
          avail = 0;
      }
      if (avail >= minUnits && avail > 0) {
        fmt::Set32(p, fmt::blob::NextFreeOffset, static_cast<int32_t>(next + gotUnits * fmt::blob::kSegmentUnit));
        roomBlock_ = static_cast<uint32_t>(cur);
        roomAt_ = next + gotUnits * fmt::blob::kSegmentUnit;
        return fmt::MakeRef(static_cast<uint32_t>(cur), next, f_.log2);
      }
    }
  }
  BlockRef b = f_.AllocBlock(h);
  uint8_t* p = b.mutable_data();
  f_.InitBlock(p, fmt::kSigBLOB, b.blockNum());
  gotUnits = std::min(units, MaxUnitsPerBlock());
  fmt::Set32(p, fmt::blob::NextFreeOffset,
             static_cast<int32_t>(fmt::blob::kFirstSegment + gotUnits * fmt::blob::kSegmentUnit));
  fmt::Set32(hb, hdr::LastBLOBBlock, static_cast<int32_t>(b.blockNum()));
  roomBlock_ = b.blockNum();
  roomAt_ = fmt::blob::kFirstSegment + gotUnits * fmt::blob::kSegmentUnit;
  return fmt::MakeRef(b.blockNum(), fmt::blob::kFirstSegment, f_.log2);
}

uint64_t BlobStore::Write(BlockRef& h, const uint8_t* data, size_t len) {
  if (len > kMaxLength) throw Error("A BLOB may hold at most 2147483647 bytes.");
  uint32_t got;
  uint64_t headNum = AllocSegment(h, 1, 1, got);
  {
    BLOBSegment s = f_.cache.ReadBLOBSegmentForWrite(headNum);
    blob_layout::PutHeader(s.block.mutable_data() + s.offset, len);
  }
  // Content segments, each as large as the room left allows.
  std::vector<std::pair<uint64_t, uint32_t>> entries;
  size_t pos = 0;
  while (pos < len) {
    size_t left = len - pos;
    uint32_t want = blob_layout::ContentUnitsWanted(left, f_.blockSize);
    uint32_t minUnits = std::min<uint32_t>(want, 4);
    uint64_t segNum = AllocSegment(h, want, minUnits, got);
    uint32_t n = blob_layout::ContentBytes(left, got);
    BLOBSegment s = f_.cache.ReadBLOBSegmentForWrite(segNum);
    blob_layout::PutContent(s.block.mutable_data() + s.offset, data + pos, n);
    entries.emplace_back(segNum, n);
    pos += n;
  }
  // Lookup segments, chained, each with up to kMaxLookupEntries entries.
  uint64_t first = fmt::kNoRef, prev = fmt::kNoRef;
  for (size_t e = 0; e < entries.size(); e += fmt::blob::kMaxLookupEntries) {
    size_t cnt = std::min<size_t>(fmt::blob::kMaxLookupEntries, entries.size() - e);
    uint32_t units = UnitsFor(blob_layout::LookupLength(cnt));
    uint64_t num = AllocSegment(h, units, units, got);
    {
      BLOBSegment s = f_.cache.ReadBLOBSegmentForWrite(num);
      blob_layout::PutLookup(s.block.mutable_data() + s.offset, units, headNum, entries.data() + e, cnt);
    }
    if (fmt::RefIsNone(prev)) {
      first = num;
    } else {
      BLOBSegment ps = f_.cache.ReadBLOBSegmentForWrite(prev);
      fmt::EncodeFixed64(ps.block.mutable_data() + ps.offset + fmt::blob::kLookupNext, num);
    }
    prev = num;
  }
  {
    BLOBSegment s = f_.cache.ReadBLOBSegmentForWrite(headNum);
    fmt::EncodeFixed64(s.block.mutable_data() + s.offset + fmt::blob::kHdrFirstLookup, first);
  }
  uint8_t* hb = h.mutable_data();
  fmt::Set32(hb, hdr::BLOBCount, fmt::Get32(hb, hdr::BLOBCount) + 1);
  return headNum;
}

BlobStore::SegmentView BlobStore::Segment(uint64_t num, uint32_t need, const ChainReader* near) {
  SegmentView v;
  const uint8_t* block = nullptr;
  if (near && fmt::IsValidBLOBNum(num, f_.log2)) {
    const uint64_t n = fmt::RefBlock(num, f_.log2);
    block = n > 0 && n < f_.cache.BlockCount() ? near->Held(static_cast<uint32_t>(n)) : nullptr;
    // A block that is not what the BLOBNum needs is read through the cache, which says what is wrong.
    if (block &&
        (fmt::KindOf(block) != fmt::btBLOB || static_cast<uint64_t>(fmt::Get32(block, fmt::block::ThisBlock)) != n))
      block = nullptr;
    v.offset = static_cast<uint32_t>(fmt::RefOffset(num, f_.log2));
  }
  if (!block) {
    BLOBSegment s = f_.cache.ReadBLOBSegment(num);
    v.offset = s.offset;
    v.held = std::move(s.block);
    block = v.held.data();
  }
  if (v.offset + static_cast<uint64_t>(need) > f_.blockSize)
    throw Error("BLOB segment " + fmt::RefText(num) + " runs past the end of its block.");
  v.data = block + v.offset;
  return v;
}

uint32_t BlobStore::Length(uint64_t headNum, const ChainReader* near) {
  SegmentView s = Segment(headNum, fmt::blob::kHdrSize, near);
  if (s.data[fmt::blob::kHdrMark] != fmt::blob::kMarkLive)
    throw Error("BLOB " + fmt::RefText(headNum) + " is not a live BLOB.");
  return fmt::DecodeFixed32(s.data + fmt::blob::kHdrLength);
}

void BlobStore::Read(uint64_t headNum, Bytes& out, const ChainReader* near) {
  uint32_t len;
  uint64_t lookup;
  {
    SegmentView hs = Segment(headNum, fmt::blob::kHdrSize, near);
    const uint8_t* h = hs.data;
    if (h[fmt::blob::kHdrMark] != fmt::blob::kMarkLive)
      throw Error("BLOB " + fmt::RefText(headNum) + " is not a live BLOB.");
    len = fmt::DecodeFixed32(h + fmt::blob::kHdrLength);
    const int32_t flag = fmt::DecodeInt32(h + fmt::blob::kHdrNotSegmented);
    lookup = fmt::DecodeFixed64(h + fmt::blob::kHdrFirstLookup);
    if (flag == -1 || flag == -2) throw Error("BLOB " + fmt::RefText(headNum) + " is kept outside the table.");
  }
  out.clear();
  out.reserve(std::min<uint32_t>(len, 1u << 24));
  uint64_t guard = 0;
  while (out.size() < len && !fmt::RefIsNone(lookup)) {
    if (++guard > f_.cache.BlockCount() * 64ull) throw Error("BLOB " + fmt::RefText(headNum) + " has a looping lookup chain.");
    SegmentView ls = Segment(lookup, fmt::blob::kLookupEntries, near);
    const uint8_t* l = ls.data;
    uint32_t segLen = fmt::DecodeFixed16(l + fmt::blob::kLookupLength);
    if (ls.offset + segLen > f_.blockSize) throw Error("BLOB lookup segment " + fmt::RefText(lookup) + " runs past its block.");
    for (uint32_t k = 1; fmt::blob::LookupEntryExists(k, segLen) && out.size() < len; ++k) {
      const uint8_t* en = l + fmt::blob::LookupEntryOffset(k);
      if (fmt::blob::LookupEntryUnused(en)) break;
      uint64_t cnum = fmt::DecodeFixed64(en);
      uint32_t n = fmt::DecodeFixed32(en + 8);
      SegmentView cs = Segment(cnum, fmt::blob::kContentData, near);
      if (cs.data[fmt::blob::kContentMark] != fmt::blob::kContentMarkByte)
        throw Error("BLOB content segment " + fmt::RefText(cnum) + " has an invalid signature.");
      if (cs.offset + fmt::blob::kContentData + static_cast<uint64_t>(n) > f_.blockSize || out.size() + n > len)
        throw Error("BLOB content segment " + fmt::RefText(cnum) + " holds more than its room.");
      out.insert(out.end(), cs.data + fmt::blob::kContentData, cs.data + fmt::blob::kContentData + n);
    }
    lookup = fmt::DecodeFixed64(l + fmt::blob::kLookupNext);
  }
  if (out.size() != len) throw Error("BLOB " + fmt::RefText(headNum) + " is incomplete.");
}

// Marks a BLOB deleted and appends it to the deleted-BLOB list.
void BlobStore::Delete(BlockRef& h, uint64_t headNum) {
  {
    BLOBSegment s = f_.cache.ReadBLOBSegmentForWrite(headNum);
    uint8_t* p = s.block.mutable_data() + s.offset;
    if (p[fmt::blob::kHdrMark] != fmt::blob::kMarkLive) f_.Damaged("BLOB " + fmt::RefText(headNum) + " is not live.");
    // A record may name a step within another BLOB's segment whose byte there looks like a live
    // header's mark; the delete's mark and link would go into that BLOB's bytes.
    if (WithinASegment(s.block.data(), s.offset))
      f_.Damaged("BLOB " + fmt::RefText(headNum) + " lies within another BLOB's segment.");
    p[fmt::blob::kHdrMark] = fmt::blob::kMarkDeleted;
    fmt::EncodeFixed64(p + fmt::blob::kHdrNextDeleted, fmt::kNoRef);
  }
  uint8_t* hb = h.mutable_data();
  uint64_t tail = fmt::Get64(hb, hdr::DeletedBLOBTail);
  bool linked = false;
  // The link goes into bytes that only a deleted BLOB's header leaves to the list. A tail that names
  // anything else (a damaged header, a table written elsewhere) names a live segment, a step within
  // one whose byte there only looks like a deleted header's mark, or no BLOB segment at all: the
  // list starts over here instead. So the tail must start a segment of a BLOB block.
  const uint64_t tailBlock = fmt::RefBlock(tail, f_.log2);
  if (!fmt::RefIsNone(tail) && fmt::IsValidBLOBNum(tail, f_.log2) && tailBlock > 0 &&
      tailBlock < f_.cache.BlockCount() && fmt::KindOf(f_.cache.Read(static_cast<uint32_t>(tailBlock)).data()) == fmt::btBLOB) {
    bool deletedHeader;
    {
      BLOBSegment ts = f_.cache.ReadBLOBSegment(tail);
      deletedHeader = ts.block.data()[ts.offset + fmt::blob::kHdrMark] == fmt::blob::kMarkDeleted &&
                      SegmentsEndAt(ts.block.data(), ts.offset);
    }
    if (deletedHeader && tail != headNum) {
      BLOBSegment ts = f_.cache.ReadBLOBSegmentForWrite(tail);
      fmt::EncodeFixed64(ts.block.mutable_data() + ts.offset + fmt::blob::kHdrNextDeleted, headNum);
      linked = true;
    }
  }
  if (!linked) fmt::Set64(hb, hdr::DeletedBLOBHead, headNum);
  fmt::Set64(hb, hdr::DeletedBLOBTail, headNum);
  fmt::Set32(hb, hdr::BLOBCount, std::max(0, fmt::Get32(hb, hdr::BLOBCount) - 1));
}

}  // namespace hlff2::detail
