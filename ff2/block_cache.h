#pragma once
// The block cache: blocks of one open table file held in memory, read and written within
// transactions. A committed change reaches the file. Transactions are not fail-safe: a crash
// during a commit can leave the file half written (the rebuild's new file and rename is what
// keeps a table intact across crashes).
//
// Memory is bounded (20 MB by default). Blocks in use (held by a BlockRef) are never evicted; when
// the cache is over its limit it drops unused clean blocks first and then writes changed blocks
// that nobody holds to the file early (they stay part of the transaction, which is committed as a
// whole, but an abort can no longer take them back).
//
// Not thread-safe: one cache is used by one thread at a time. Every BlockRef must be released
// (destroyed or Release()d) before its cache is closed or destroyed.

#include <cstdint>
#include <list>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

namespace hlff2 {

class BlockCache;

// A held block: the block's bytes stay valid and in memory while the BlockRef lives.
class BlockRef {
 public:
  BlockRef() = default;
  BlockRef(BlockRef&& o) noexcept;
  BlockRef& operator=(BlockRef&& o) noexcept;
  BlockRef(const BlockRef&) = delete;
  BlockRef& operator=(const BlockRef&) = delete;
  ~BlockRef();

  explicit operator bool() const { return entry_ != nullptr; }
  const uint8_t* data() const;
  // REQUIRES: the block was read for writing.
  uint8_t* mutable_data();
  uint32_t blockNum() const;
  // Gives the block back to the cache early.
  void Release();

 private:
  friend class BlockCache;
  BlockRef(BlockCache* cache, void* entry, bool writable) : cache_(cache), entry_(entry), writable_(writable) {}
  BlockCache* cache_ = nullptr;
  void* entry_ = nullptr;
  bool writable_ = false;
};

// A BLOB segment read: the held block and the segment's offset within it.
struct BLOBSegment {
  BlockRef block;
  uint32_t offset = 0;
  const uint8_t* data() const { return block.data() + offset; }
};

enum class OpenMode {
  kReadWrite,  // exclusive: no other opener may hold the file
  kReadOnly,   // shared with other read-only openers
  kAuto,       // read-write, or read-only when the file cannot be written (read-only file)
};

class BlockCache {
 public:
  static constexpr size_t kDefaultRamLimit = 20u * 1024 * 1024;

  BlockCache();
  ~BlockCache();  // closes the file; uncommitted changes are dropped
  BlockCache(const BlockCache&) = delete;
  BlockCache& operator=(const BlockCache&) = delete;

  // Opens an existing file. The block size is read from the file header (block 0) when
  // blockSize is 0. Throws Error when the file cannot be opened or is held by another opener.
  void Open(const std::string& path, OpenMode mode, uint32_t blockSize = 0);
  // Creates (truncating) a new empty file opened exclusively for read-write.
  void Create(const std::string& path, uint32_t blockSize);
  void Close();
  bool IsOpen() const { return fd_ >= 0; }
  bool ReadOnly() const { return readOnly_; }
  const std::string& Path() const { return path_; }

  uint32_t BlockSize() const { return blockSize_; }
  int32_t Log2BlockSize() const { return log2_; }
  // Blocks the file holds, counting blocks appended within the transaction.
  uint32_t BlockCount() const { return blockCount_; }
  // Current size of the file on disk, in bytes.
  uint64_t FileSize() const;

  void SetRamLimit(size_t bytes) { ramLimit_ = bytes; }
  size_t RamLimit() const { return ramLimit_; }
  size_t RamInUse() const { return ramInUse_; }

  // Transactions. Writing needs an open transaction; Commit writes every changed block (the
  // file header, block 0, last) and ends it. Abort drops the changes not yet written.
  void StartTransaction();
  void Commit();
  void Abort();
  bool InTransaction() const { return inTransaction_; }

  // Reads block n. Throws Error when n lies beyond the end of the file or cannot be read.
  BlockRef Read(uint32_t n);
  // Reads block n for writing within the open transaction (the block is marked changed).
  BlockRef ReadForWrite(uint32_t n);
  // Appends a zero-filled block at the end of the file within the open transaction.
  BlockRef Append();

  // Reads the BLOB segment at a BLOBNum. Throws Error when the BLOBNum is not valid, its block is
  // block 0 or beyond the block count, or the block is not "FFBH" or has a wrong ThisBlock.
  BLOBSegment ReadBLOBSegment(uint64_t blobNum);
  // The same for writing within the open transaction.
  BLOBSegment ReadBLOBSegmentForWrite(uint64_t blobNum);

  // Asks the system to put what was written on disk.
  void Sync();

 private:
  friend class BlockRef;
  struct Entry {
    uint32_t blockNum = 0;
    std::vector<uint8_t> bytes;
    int pins = 0;
    bool dirty = false;
    std::list<Entry*>::iterator lru;
  };
  Entry* Fetch(uint32_t n, bool forWrite);
  void Unpin(Entry* e);
  void Trim();
  void WriteEntry(Entry* e);
  BLOBSegment ReadSegment(uint64_t blobNum, bool forWrite);

  int fd_ = -1;
  bool readOnly_ = false;
  std::string path_;
  uint32_t blockSize_ = 0;
  int32_t log2_ = 0;
  uint32_t blockCount_ = 0;   // blocks including those appended in memory
  uint32_t fileBlocks_ = 0;   // blocks on disk (covered by the file's size)
  uint32_t committedBlocks_ = 0;
  size_t ramLimit_ = kDefaultRamLimit;
  size_t ramInUse_ = 0;
  bool inTransaction_ = false;
  std::unordered_map<uint32_t, std::unique_ptr<Entry>> entries_;
  std::list<Entry*> lru_;  // unpinned entries, least recently used first
  std::vector<Entry*> dirty_;
};

}  // namespace hlff2
