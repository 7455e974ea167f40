#pragma once
// The block cache: blocks of one open table file held in memory, read and written within
// transactions. A committed change reaches the file. An abort always takes a transaction back
// whole, also after a commit that failed part-way (a commit writes the blocks that lengthen the
// file first, and the journal below holds the others).
//
// A process killed at any moment leaves the table as the last commit left it, or with the commit
// that was being written: before a transaction writes to the file, a rollback journal beside it
// (the table's name with ".journal") holds the length the file had and, before any block the
// file held is written over, the bytes of that block that the transaction changes, as they were
// (copied when the block is first read for writing, for the first megabyte of such blocks and
// within the cache's limit; read from the file again at the commit beyond that).
// The journal is marked done when the commit is whole. Opening the table puts back what a journal
// left by a killed process holds, when the table is one that the transaction can have left. (The
// journal is not flushed to the disk: it covers a process that dies, not a machine that stops.)
//
// Memory is bounded (20 MB by default, and 1 MB more for the journal's copies within a
// transaction). Blocks in use (held by a BlockRef) are never evicted; when
// the cache is over its limit it drops the least recently used blocks that nobody holds, in
// batches. A block appended within the open transaction may be written to the file early to make
// room (an abort cuts the file back, so that takes nothing back that it cannot); a changed block
// that the file held before the transaction stays in memory until the commit or abort, beyond the
// limit if need be. Changed blocks are written in ascending order, neighbours in one write, and
// the file header (block 0) last.
//
// Not thread-safe: one cache is used by one thread at a time. Every BlockRef must be released
// (destroyed or Release()d) before its cache is closed or destroyed.

#include <sys/stat.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <sys/types.h>
#include <unordered_set>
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

// Whole blocks of a table file mapped into memory, read-only, without copying them. Unmapped when
// destroyed. The bytes are the file's as it was when it was mapped and stay readable while the
// file keeps its size.
class MappedBlocks {
 public:
  MappedBlocks() = default;
  MappedBlocks(MappedBlocks&& o) noexcept;
  MappedBlocks& operator=(MappedBlocks&& o) noexcept;
  MappedBlocks(const MappedBlocks&) = delete;
  MappedBlocks& operator=(const MappedBlocks&) = delete;
  ~MappedBlocks();

  explicit operator bool() const { return base_ != nullptr; }
  const uint8_t* data() const { return static_cast<const uint8_t*>(base_) + skip_; }

 private:
  friend class BlockCache;
  void* base_ = nullptr;
  size_t length_ = 0;
  size_t skip_ = 0;
};

enum class OpenMode {
  kReadWrite,  // exclusive: no other opener may hold the file
  kReadOnly,   // shared with other read-only openers
  kAuto,       // read-write, or read-only when the file cannot be written (read-only file)
};

// Where a process that died in the middle of a change left the table at `path`, puts the table
// back as it was before the change and answers true; false when no change was left (a journal
// whose change was done is removed all the same) or another opener holds the table (its open
// took back what was left). Throws Error when the table cannot be opened or put back.
bool TakeBackUnfinishedChange(const std::string& path);

// Whether the file open on fd still has the name path. A table can be replaced by a new file (a
// create over it, a rebuild) between an opener's open and its lock: the file it then locks has
// lost its name, and nothing written to it would be seen again.
bool StillNamed(int fd, const std::string& path);

// Gives the file at `path`, made to take the place of a table whose file had the status `was`, that
// file's owner and group where the process may; a user who may not give the owner still gives the
// group, so that a table a group shares stays open to the group. A server that runs under its own
// account must still be able to open a table a pack run by root has replaced.
void CarryOwner(const std::string& path, const struct stat& was);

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
  // Creates (truncating) a new empty file opened exclusively for read-write; a file made new gets
  // the rights `mode` (less those the process's mask takes away).
  void Create(const std::string& path, uint32_t blockSize, mode_t mode = 0644);
  void Close();
  // Gives the open file the name `path`, in place of a file of that name, in one step (a table
  // written whole under a name of its own takes the table's name). The open file's journal, which
  // is done, goes. Without replace, a file that has that name already is left, and the answer is
  // false. Throws Error. REQUIRES: no transaction is open.
  bool Rename(const std::string& path, bool replace);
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

  // Reads block n. Throws Error when n lies beyond the end of the file or cannot be read, and
  // (as every read does) when an abort could not take back what a failed commit wrote: the file
  // holds part of that change until it is opened again.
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

  // Reads `count` blocks from block `first` on into out (count * BlockSize() bytes) with one read
  // of the file; blocks changed in the open transaction are taken as changed. Nothing is cached.
  // Throws Error when the range lies beyond the end of the file.
  void ReadBlocks(uint32_t first, uint32_t count, uint8_t* out);

  // Maps `count` blocks from block `first` on, read-only, without copying them; an empty view
  // when they cannot be mapped or the file no longer holds them all (the caller reads them with
  // ReadBlocks then, which reports what is missing).
  // REQUIRES: no transaction is open (the view shows the file, not changes held in memory).
  MappedBlocks MapBlocks(uint32_t first, uint32_t count);

  // Makes this file a copy of src's file, byte for byte, copied by the system in large pieces
  // into a new file (the table's name with ".copy") that takes the table's name when whole.
  // progress, when given, is called with (bytes copied, total) now and then. When the copy fails
  // (or the process is killed), the table is as it was; on failure Error is thrown.
  // REQUIRES: no transaction is open here or in src, no block of this cache is held, and the
  // block sizes agree.
  void CopyFileFrom(BlockCache& src, const std::function<void(uint64_t, uint64_t)>& progress = {});

  // Asks the system to put what was written on disk.
  void Sync();

 private:
  friend class BlockRef;
  struct Entry {
    uint32_t blockNum = 0;
    std::unique_ptr<uint8_t[]> bytes;
    int pins = 0;
    bool dirty = false;
    bool inLru = false;
    bool inAppendedLru = false;  // in the list of blocks appended in the open transaction
    std::unique_ptr<uint8_t[]> before;  // the block as the file holds it, kept for the journal
    Entry* prev = nullptr;  // the LRU list, least recently used first
    Entry* next = nullptr;
  };
  // Throws Error when the file holds part of a change that failed and was not taken back.
  void RequireWhole() const;
  Entry* Fetch(uint32_t n, bool forWrite);
  Entry* NewEntry(uint32_t n);
  void FreeEntry(Entry* e);
  void MarkDirty(Entry* e);
  void DropBefore(Entry* e);
  // At the end of a transaction: lets the kept blocks go, keeping as many buffers for reuse as the
  // transaction took.
  void EndBefore();
  void Unpin(Entry* e);
  void LruPushBack(Entry* e);
  void LruRemove(Entry* e);
  // At the end of a transaction: the blocks it appended join the others, as the least recently used.
  void EndAppendedLru();
  // Whether an unheld entry may wait in the LRU list: not when it is a changed block that the file
  // held before the open transaction.
  bool MayEvict(const Entry* e) const { return !e->dirty || e->blockNum >= committedBlocks_; }
  // Makes room for `incoming` more bytes by dropping unheld blocks, writing the changed ones among
  // them (appended in the open transaction) first. Throws Error when such a write fails.
  void Trim(size_t incoming);
  // Blocks that a commit journals and writes at a time.
  size_t PieceBlocks() const;
  // Writes the entries (ascending block numbers), neighbours with one call, and marks them clean.
  void WriteEntries(const std::vector<Entry*>& entries);
  // The rollback journal: before the open transaction first writes to the file, and before it
  // writes over blocks the file held (those of `entries` not yet in the journal). Throws Error.
  void JournalWrites(const std::vector<Entry*>& entries);
  // Marks the journal done (the file is as the transaction left it, or as it was). Throws Error.
  void JournalDone();
  // Puts back the blocks the journal holds and cuts the file to its old length; the cached
  // copies of those blocks are marked changed so that Abort drops them.
  void RollBack();
  void DropAll();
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
  int journalFd_ = -1;
  bool journalArmed_ = false;                  // the journal speaks for the open transaction
  uint64_t journalEnd_ = 0;                    // where its next block goes
  std::unordered_set<uint32_t> journaled_;     // the blocks it holds
  uint32_t journalCount_ = 0;                  // the pieces it holds
  uint64_t headerCheck_ = 0;                   // of block 0 as the transaction found it
  std::vector<uint8_t> journalBuffer_;
  std::vector<uint8_t> journalOld_;
  size_t beforeBytes_ = 0;  // memory of the blocks kept as the file holds them
  size_t beforeMost_ = 0;   // most of them kept at once in the open transaction
  std::vector<std::unique_ptr<uint8_t[]>> beforeSpare_;
  std::vector<Entry*> index_;            // by block number; null where the block is not in memory
  // Blocks nobody holds, least recently used first: those appended in the open transaction in a
  // list of their own (they leave first, see Trim), the others in the main one.
  struct LruList {
    Entry* head = nullptr;
    Entry* tail = nullptr;
  };
  LruList lru_, appendedLru_;
  size_t lruBytes_ = 0;                  // memory of the entries in the LRU list
  std::vector<uint32_t> dirty_;          // blocks changed in the open transaction (may repeat)
  std::vector<std::unique_ptr<Entry>> spare_;  // freed entries kept for reuse
};

}  // namespace hlff2
