#pragma once
// The BLOBs of a table: every BLOB is a header segment (mark, length, first lookup segment), a
// chain of lookup segments naming its content segments, and the content segments, all in BLOB
// blocks in 64-byte units. New segments go into the block that the header's LastBLOBBlock names
// while they fit, else into a new BLOB block; a content segment is as large as the room left in
// its block allows. A deleted BLOB is marked "D" and put at the end of the deleted-BLOB list; its
// space comes back with a rebuild.

#include "ff2/table_file.h"
#include "ff2/value.h"

#include <cstdint>

namespace hlff2::detail {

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
  uint32_t Length(uint64_t headNum);
  // The contents of a live BLOB, into out (whose memory is reused).
  void Read(uint64_t headNum, Bytes& out);

 private:
  uint32_t MaxUnitsPerBlock() const;
  // Room for a segment of `units` units, at least `minUnits` of them in the current BLOB block,
  // else in a new BLOB block. Answers the segment's BLOBNum and in gotUnits the units it has.
  uint64_t AllocSegment(BlockRef& h, uint32_t units, uint32_t minUnits, uint32_t& gotUnits);
  // A segment read with the bytes it needs inside its block.
  BLOBSegment Segment(uint64_t num, uint32_t need);

  TableFile& f_;
};

}  // namespace hlff2::detail
