#pragma once
// How the verify and repair code reads and writes the blocks of one open table file.
//
// Writing always goes through the engine's block cache and its transactions. Reading goes
// through the block cache too, except where the file is walked block after block: there the
// store reads large runs of blocks with one system call each (a "chunk") and hands out the blocks
// from them, so that a scan of a large table costs little more than reading the file. Checks that
// only need to know what kind a referenced block is ask KindAt, which remembers the kind of every
// block it has seen, so that, for example, the keys of an index do not read their target blocks
// one at a time.
//
// Every change committed through Commit is copied into the chunk and the kinds, so the store never
// shows a block older than the file.

#include "ff2/block_cache.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace hlrepair {

// A block's bytes while they are held: either a block of the cache or a block of a chunk.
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
  std::shared_ptr<const std::vector<uint8_t>> chunk_;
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

  // Block n for reading. Throws hlff2::Error as the cache does when it cannot be read. Reading
  // the block after the one read last starts a chunk.
  BlockBytes Read(uint32_t n);
  // Block n for reading, as a check reads a block that another names: it does not start a chunk.
  BlockBytes Peek(uint32_t n);
  // Block n for writing within the open transaction.
  BlockBytes ReadForWrite(uint32_t n);

  // The kind of block n (0..7 of the format), or kUnreadable when there is no such block.
  int KindAt(int64_t n);

  void StartTransaction() { cache_.StartTransaction(); }
  // Commits the open transaction, in which block `written` (and no other) was changed.
  void Commit(uint32_t written);

 private:
  struct Chunk {
    std::shared_ptr<std::vector<uint8_t>> bytes;
    uint32_t first = 0;
    uint32_t count = 0;
    bool Covers(uint32_t n) const { return bytes && n >= first && n - first < count; }
  };
  void Load(Chunk& chunk, uint32_t n);
  void NoteKinds(const Chunk& chunk);
  void EnsureKinds();

  hlff2::BlockCache& cache_;
  int fd_ = -1;
  uint32_t chunkBlocks_ = 0;
  Chunk scan_;   // the run of blocks the last sequential read came from
  Chunk side_;   // the run of blocks KindAt read last
  int64_t lastRead_ = -1;
  std::vector<int8_t> kinds_;  // -2: not known yet
};

}  // namespace hlrepair
