#pragma once
// The BLOBs of a table: every BLOB is a header segment (mark, length, first lookup segment), a
// chain of lookup segments naming its content segments, and the content segments, all in BLOB
// blocks in 64-byte units. New segments go into the block that the header's LastBLOBBlock names
// while they fit, else into a new BLOB block; a content segment is as large as the room left in
// its block allows. A deleted BLOB is marked "D" and put at the end of the deleted-BLOB list; its
// space comes back with a rebuild.

#include "ff2/table_file.h"
#include "ff2/value.h"

#include <cstddef>
#include <cstdint>
#include <utility>

namespace hlff2::detail {

class ChainReader;

// How a BLOB's segments look. The engine's writer below and the rebuild's writer (bulk_file.h) lay
// them out with these, so that both write the same bytes.
namespace blob_layout {
// The 64-byte units that hold `bytes`.
uint32_t UnitsFor(uint32_t bytes);
// The units a content segment asks for while `left` bytes remain to be written.
uint32_t ContentUnitsWanted(size_t left, uint32_t blockSize);
// The bytes of `left` that a content segment of `units` units holds.
uint32_t ContentBytes(size_t left, uint32_t units);
// The length of a lookup segment with `count` entries.
uint32_t LookupLength(size_t count);
// A live BLOB's header segment (one unit), for `len` bytes, without lookup segments yet.
void PutHeader(uint8_t* p, size_t len);
// A content segment holding the n bytes at data.
void PutContent(uint8_t* p, const uint8_t* data, uint32_t n);
// A lookup segment of `units` units owned by the header `owner`, naming `count` content segments
// (each its BLOBNum and its bytes), with no next lookup segment yet.
void PutLookup(uint8_t* p, uint32_t units, uint64_t owner, const std::pair<uint64_t, uint32_t>* entries, size_t count);
}  // namespace blob_layout

class BlobStore {
 public:
  explicit BlobStore(TableFile& file) : f_(file) {}

  // Bytes longer than this are refused before anything is written.
  static constexpr size_t kMaxLength = 0x7FFFFFFF;

  // REQUIRES (these two): a transaction; header is block 0 read for writing.
  // Writes a BLOB and answers the BLOBNum of its header segment. REQUIRES: len <= kMaxLength.
  uint64_t Write(BlockRef& header, const uint8_t* data, size_t len);
  // Marks a live BLOB deleted and appends it to the deleted-BLOB list.
  void Delete(BlockRef& header, uint64_t headNum);

  // The length of a live BLOB.
  uint32_t Length(uint64_t headNum, const ChainReader* near = nullptr);
  // The contents of a live BLOB, into out (whose memory is reused).
  void Read(uint64_t headNum, Bytes& out, const ChainReader* near = nullptr);
  // (`near`, when given, is a reader of the data chain whose run of blocks is looked in first: a
  // BLOB mostly lies in a block near its record's, so a scan reads its BLOBs from the memory it
  // holds already, not block by block through the cache.)

 private:
  // A segment as read: its bytes, and the block holding them when they came through the cache.
  struct SegmentView {
    BlockRef held;
    const uint8_t* data = nullptr;
    uint32_t offset = 0;  // in its block
  };
  uint32_t MaxUnitsPerBlock() const;
  uint32_t SegmentsEnd(const uint8_t* p) const;
  // Room for a segment of `units` units, at least `minUnits` of them in the current BLOB block,
  // else in a new BLOB block. Answers the segment's BLOBNum and in gotUnits the units it has.
  uint64_t AllocSegment(BlockRef& h, uint32_t units, uint32_t minUnits, uint32_t& gotUnits);
  // A segment read with the bytes it needs inside its block: from near's run when it holds the
  // block, else through the cache.
  SegmentView Segment(uint64_t num, uint32_t need, const ChainReader* near);

  TableFile& f_;
};

}  // namespace hlff2::detail
