#pragma once
// How the verify and repair code reads and writes the blocks of one open table file.
//
// Writing always goes through the engine's block cache and its transactions. Reading goes through
// a read-only shared mapping of the file, so a scan of a large table costs little more than the
// file's pages being mapped, and the blocks it hands out are the page cache's own bytes; a change
// committed through the cache is in the mapping at once. Checks that only need to know what kind a
// referenced block is ask KindAt, which remembers the kind of every block it has seen. From time to
// time the store lets go of the pages it has mapped (they stay in the page cache), so its memory
// does not grow with the file. Where the file cannot be mapped, every read goes through the cache.

#include "ff2/block_cache.h"

#include <cstdint>
#include <string>
#include <vector>

namespace hlrepair {

// A block's bytes while they are held: a block of the cache or of the mapped file.
class BlockBytes {
 public:
  BlockBytes() = default;
  BlockBytes(BlockBytes&&) noexcept = default;
  BlockBytes& operator=(BlockBytes&&) noexcept = default;

  explicit operator bool() const { return data_ != nullptr; }
  const uint8_t* data() const { return data_; }
  // REQUIRES: the bytes were read for writing.
  uint8_t* mutable_data() { return ref_.mutable_data(); }
  void Release();

 private:
  friend class BlockStore;
  hlff2::BlockRef ref_;
  const uint8_t* data_ = nullptr;
};

class BlockStore {
 public:
  // Kinds as KindAt answers them: the block kinds 0..7, or this when the block cannot be read.
  static constexpr int kUnreadable = -1;

  explicit BlockStore(hlff2::BlockCache& cache);
  ~BlockStore();
  BlockStore(const BlockStore&) = delete;
  BlockStore& operator=(const BlockStore&) = delete;

  hlff2::BlockCache& Cache() { return cache_; }
  uint32_t BlockSize() const { return cache_.BlockSize(); }
  uint32_t BlockCount() const { return cache_.BlockCount(); }

  // Block n for reading. Throws hlff2::Error as the cache does when it cannot be read.
  BlockBytes Read(uint32_t n);
  // The same, for a block that a check reads because another names it.
  BlockBytes Peek(uint32_t n) { return Read(n); }
  // Block n for writing within the open transaction.
  BlockBytes ReadForWrite(uint32_t n);

  // The kind of block n (0..7 of the format), or kUnreadable when there is no such block.
  int KindAt(int64_t n) {
    if (n >= 0 && static_cast<uint64_t>(n) < kinds_.size() && kinds_[static_cast<size_t>(n)] >= 0)
      return kinds_[static_cast<size_t>(n)];
    return LookUpKind(n);
  }

  void StartTransaction() { cache_.StartTransaction(); }
  // Commits the open transaction, in which block `written` (and no other) was changed.
  void Commit(uint32_t written);

 private:
  const uint8_t* Mapped(uint32_t n);
  int LookUpKind(int64_t n);
  void NoteGroup(uint32_t group);

  hlff2::BlockCache& cache_;
  const uint8_t* map_ = nullptr;
  size_t mapLength_ = 0;
  uint32_t mappedBlocks_ = 0;
  std::vector<int8_t> kinds_;  // -2: not known yet
  // Groups of blocks mapped since the store last let go of the mapped pages, and the group the
  // last block read lies in.
  uint32_t groupsMapped_ = 0;
  int64_t lastGroup_ = -1;
};

}  // namespace hlrepair
