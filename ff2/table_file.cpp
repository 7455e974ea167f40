/*
 * Keeps the table's block bookkeeping through the file header, which callers pass as block 0 read
 * for writing. A block to use is the head of the free list, whose link is that block's NextBlock,
 * or a new block that grows the file. A freed block goes back on the front of that list.
 */
#include "ff2/table_file.h"

#include "ff2/error.h"

#include <algorithm>
#include <cstring>

namespace hlff2::detail {

namespace fmt = hlff2::format;
namespace hdr = hlff2::format::header;

void TableFile::Damaged(const std::string& what) const {
  throw Error("The table \"" + path + "\" is damaged: " + what);
}

int32_t TableFile::HeaderField(fmt::Field f) {
  BlockRef h = cache.Read(0);
  return fmt::Get32(h.data(), f);
}

void TableFile::InitBlock(uint8_t* b, uint32_t signature, uint32_t n) const {
  std::memset(b, 0, blockSize);
  fmt::EncodeFixed32(b + fmt::block::Signature.offset, signature);
  fmt::Set32(b, fmt::block::NextBlock, kNone);
  fmt::Set32(b, fmt::block::ThisBlock, static_cast<int32_t>(n));
}

BlockRef TableFile::AllocBlock(BlockRef& h) {
  uint8_t* hb = h.mutable_data();
  int32_t free = fmt::Get32(hb, hdr::FirstFreeBlock);
  if (free != kNone) {
    // A free link of 0 (the header) or past the end, or a listed block that is not free, throws
    // rather than handing out a block that is in use.
    if (free <= 0 || static_cast<uint32_t>(free) >= cache.BlockCount()) Damaged("the free block list is broken.");
    BlockRef b = cache.ReadForWrite(static_cast<uint32_t>(free));
    if (fmt::KindOf(b.data()) != fmt::btFree) Damaged("the free block list is broken.");
    fmt::Set32(hb, hdr::FirstFreeBlock, fmt::Get32(b.data(), fmt::block::NextBlock));
    // Clamped at 0, so a header whose AvailBlocks undercounts the list never goes negative.
    fmt::Set32(hb, hdr::AvailBlocks, std::max(0, fmt::Get32(hb, hdr::AvailBlocks) - 1));
    return b;
  }
  return AppendBlock(h);
}

BlockRef TableFile::AppendBlock(BlockRef& h) {
  BlockRef b = cache.Append();
  // UsedBlocks follows the cache's count after the append: a file of 10 blocks records 11.
  fmt::Set32(h.mutable_data(), hdr::UsedBlocks, static_cast<int32_t>(cache.BlockCount()));
  return b;
}

void TableFile::FreeBlock(BlockRef& h, uint32_t n) {
  uint8_t* hb = h.mutable_data();
  BlockRef b = cache.ReadForWrite(n);
  // Only the signature and NextBlock are rewritten. The old bytes stay, and this block becomes the
  // head, ahead of the former first free block.
  fmt::EncodeFixed32(b.mutable_data() + fmt::block::Signature.offset, fmt::kSigFree);
  fmt::Set32(b.mutable_data(), fmt::block::NextBlock, fmt::Get32(hb, hdr::FirstFreeBlock));
  fmt::Set32(hb, hdr::FirstFreeBlock, static_cast<int32_t>(n));
  fmt::Set32(hb, hdr::AvailBlocks, fmt::Get32(hb, hdr::AvailBlocks) + 1);
}

}  // namespace hlff2::detail
