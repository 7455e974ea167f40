#pragma once
// Turns a sound table file, held in memory, into one whose record slots are longer than its
// records: each record followed by a trailer, as the format allows. Shared by the repair tests and
// the fuzz targets' seeds; it needs only the format's offsets.

#include "ff2/format.h"

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace hltesting {

// Lays the records of every data block of the table file `bytes` out again in slots `extra` bytes
// longer, each record followed by a trailer of `fill` bytes (a slot is RecLenPlusTrailer bytes, the
// record from its byte 1), as many slots to a block as before; every RefNum moves with its slot:
// the index keys, the first deleted record and the links of the deleted slots. The table stays
// sound. False, and `bytes` as they were, when the wider slots would not fit a block.
inline bool WidenSlots(std::string& bytes, uint32_t extra, uint8_t fill = 0) {
  using namespace hlff2::format;
  if (bytes.size() < kMinBlockSize) return false;
  auto block = [&](uint32_t n, uint32_t bs) { return reinterpret_cast<uint8_t*>(bytes.data()) + size_t{n} * bs; };
  uint8_t* h = block(0, 0);
  const int32_t bsField = Get32(h, header::BlockSize);
  if (!IsValidBlockSize(bsField)) return false;
  const uint32_t bs = static_cast<uint32_t>(bsField);
  const uint32_t count = static_cast<uint32_t>(bytes.size() / bs);
  const uint32_t oldSize = static_cast<uint32_t>(Get32(h, header::RecLenPlusTrailer));
  const uint32_t newSize = oldSize + extra;
  const uint32_t perBlock = static_cast<uint32_t>(Get32(h, header::RecordsPerBlock));
  const int32_t log2 = Get32(h, header::Log2BlockSize);
  if (oldSize == 0 || data::kFirstSlot + uint64_t{perBlock} * newSize > bs) return false;
  auto moved = [&](uint64_t ref) {
    if (RefIsNone(ref)) return ref;
    const uint64_t offset = RefOffset(ref, log2);
    return ref - offset + data::kFirstSlot + (offset - data::kFirstSlot) / oldSize * newSize;
  };
  std::vector<uint32_t> chain;
  for (int32_t n = Get32(h, header::FirstDataBlock); n > 0 && static_cast<uint32_t>(n) < count && chain.size() < count;
       n = Get32(block(static_cast<uint32_t>(n), bs), data::NextDataBlock))
    chain.push_back(static_cast<uint32_t>(n));
  for (uint32_t n : chain) {
    uint8_t* b = block(n, bs);
    const std::vector<uint8_t> was(b + data::kFirstSlot, b + bs);
    std::memset(b + data::kFirstSlot, 0, bs - data::kFirstSlot);
    for (uint32_t s = 0; s < perBlock; ++s) {
      uint8_t* to = b + data::kFirstSlot + s * newSize;
      std::memcpy(to, was.data() + s * oldSize, oldSize);
      std::memset(to + oldSize, fill, extra);
      if (to[0] == data::kDeletedMark)
        EncodeFixed64(to + data::kNextDeletedOffset, moved(DecodeFixed64(to + data::kNextDeletedOffset)));
    }
  }
  Set64(h, header::FirstDeletedRecord, moved(Get64(h, header::FirstDeletedRecord)));
  Set32(h, header::RecLenPlusTrailer, static_cast<int32_t>(newSize));
  for (uint32_t n = 1; n < count; ++n) {
    uint8_t* p = block(n, bs);
    if (KindOf(p) != btIndex) continue;
    const uint32_t keys = static_cast<uint32_t>(Get32(p, index::KeyCount));
    const uint32_t maxKeys = static_cast<uint32_t>(Get32(p, index::MaxKeyCount));
    for (uint32_t i = 0; i < keys; ++i) {
      uint8_t* at = p + (p[index::IsLeafPage.offset] ? index::LeafRefOffset(i) : index::InternalRefOffset(maxKeys, i));
      EncodeFixed64(at, moved(DecodeFixed64(at)));
    }
  }
  return true;
}

}  // namespace hltesting
