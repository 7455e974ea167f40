#pragma once
// Inside a table: the open file with its block cache and geometry, and the block bookkeeping that
// the parts of a table share: the data chain with its record slots (data_chain.h), the B-tree
// indexes (btree.h) and the BLOB store (blob_store.h). Table (table.h) holds one TableFile and
// orchestrates the parts. Not part of the engine's interface.

#include "ff2/block_cache.h"
#include "ff2/dictionary.h"
#include "ff2/format.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace hlff2 {

using RefNum = uint64_t;

namespace detail {

constexpr int32_t kNone = format::kNoBlock;

struct TableFile {
  BlockCache cache;
  std::shared_ptr<const Dictionary> dict;
  std::string path;
  int32_t log2 = 12;
  uint32_t blockSize = 4096;
  uint32_t slotSize = 0;      // RecLenPlusTrailer
  uint32_t perBlock = 0;      // RecordsPerBlock
  uint32_t indexHeader = 0;   // block number of the index header
  // Counts the changing calls; whoever holds copies of blocks checks it before trusting them.
  uint64_t changes = 0;
  // Per index, whether a page of its tree names another page in PrevPageRef: -1 not known yet,
  // 0 none does (our pages never do), 1 some do (a table written elsewhere).
  std::vector<int8_t> prevPageLinks;

  // Throws Error "The table "<path>" is damaged: <what>".
  [[noreturn]] void Damaged(const std::string& what) const;

  int32_t HeaderField(format::Field f);  // a field of the file header, read through the cache

  // A zeroed block of the kind, with its own number, NextBlock -1 and LSN 0.
  void InitBlock(uint8_t* b, uint32_t signature, uint32_t n) const;
  // A block for new use: the first of the free list, or a new one at the end of the file.
  // REQUIRES (these three): a transaction; header is block 0 read for writing.
  BlockRef AllocBlock(BlockRef& header);
  // A new block at the end of the file, never one of the free list.
  BlockRef AppendBlock(BlockRef& header);
  // Puts a block on the free list; it keeps the rest of its contents.
  void FreeBlock(BlockRef& header, uint32_t n);
};

}  // namespace detail
}  // namespace hlff2
