#pragma once
// Writing a new table file whole, for the rebuild: the records slot after slot, their BLOBs, and
// every index built bottom-up from its sorted keys, laid out block for block as the engine's own
// writers lay them out (data_chain.h, blob_store.h, btree.h), but written straight to the file in
// large sequential writes, without the block cache and its journal. That is only sound for a file
// that nobody else sees until it is complete: the rebuild writes it under a name of its own and
// gives it the table's name (rename) only when it is whole and on disk.

#include "ff2/dictionary.h"
#include "ff2/format.h"

#include <bit>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace hlff2::detail {

// The blocks of a file from a block number on, written in order in large pieces. A block is
// reserved (numbered and zero-filled), filled while it is open, and closed once nothing will
// change it any more. Blocks gather in a window of consecutive blocks that is written out whole
// when it is full; a block still open then is kept aside and written by itself when it is closed.
// The writes are made by a thread of the writer's own, in the order they are handed to it, while
// the next window fills; a write that fails is reported by the next call that hands one over.
// Where no thread can be started, each write is made on the calling thread when it is handed over.
class BlockWriter {
 public:
  // The file (open for writing on fd) holds `first` blocks; new ones follow them.
  BlockWriter(int fd, std::string path, uint32_t blockSize, uint32_t first);
  ~BlockWriter();
  BlockWriter(const BlockWriter&) = delete;
  BlockWriter& operator=(const BlockWriter&) = delete;

  // Reserve, Close and Flush throw Error when a write failed.
  // The next block of the file, open: zero-filled, or as it happens to be when the caller fills
  // every byte of it itself.
  uint32_t Reserve(bool zeroed = true);
  // The bytes of an open block: valid until the next Reserve or Close.
  uint8_t* Block(uint32_t n) {
    if (n >= base_ && n < next_) return window_ + static_cast<size_t>(n - base_) * blockSize_;
    return AsideBlock(n);
  }
  void Close(uint32_t n);
  // Writes the window out and waits for every write. REQUIRES: no block is open.
  void Flush();
  // Blocks of the file, counting the reserved ones.
  uint32_t Count() const { return next_; }

 private:
  struct Aside {
    uint32_t n;
    std::unique_ptr<uint8_t[]> bytes;
  };
  // A write for the writer thread: a window, or a block that was kept aside (owned).
  struct Job {
    uint8_t* bytes = nullptr;
    size_t size = 0;
    uint64_t offset = 0;
    bool window = false;
    std::unique_ptr<uint8_t[]> owned;
  };
  uint8_t* AsideBlock(uint32_t n);
  // Hands the full window to the writer thread and goes on with a free one.
  void Slide();
  // Throws the error of an earlier write, if one failed.
  void Hand(Job job);
  void Run();  // the writer thread
  // Makes the write; fills error when it fails.
  void Write(const Job& job, std::string& error);

  int fd_;
  std::string path_;
  uint32_t blockSize_;
  uint32_t capacity_;              // blocks per window
  std::vector<uint8_t*> windows_;  // page-aligned, capacity_ blocks each
  uint8_t* window_ = nullptr;      // the window being filled
  uint32_t base_;                  // its first block
  uint32_t next_;                  // the next block to reserve
  std::vector<uint32_t> open_;     // open blocks in the window
  std::vector<Aside> aside_;       // open blocks the window has moved past

  std::mutex mutex_;
  std::condition_variable wake_;  // for the writer: a job, or the end
  std::condition_variable done_;  // for the filler: a job done
  std::deque<Job> jobs_;
  std::vector<uint8_t*> free_;  // windows neither filled nor written
  bool busy_ = false;
  bool stop_ = false;
  std::string error_;  // of the first write that failed
  std::thread thread_;
};

// A table file as Table::Create left it (its header, dictionary and index header, nothing else),
// filled afresh. Records go slot after slot into new data blocks, BLOBs into new BLOB blocks in
// between, as they come; the indexes are built last, one after the other; Finish writes the
// index header and the file header and puts the file on disk.
class BulkFile {
 public:
  // Throws Error when the file cannot be opened or is not as Create leaves it.
  BulkFile(const std::string& path, const Dictionary& dict);
  ~BulkFile();
  BulkFile(const BulkFile&) = delete;
  BulkFile& operator=(const BulkFile&) = delete;

  // Record bytes (as the dictionary lays them out, tidied) into the next slot.
  uint64_t AppendRecord(const uint8_t* record);
  // The next slot, for the caller to write the record's bytes (RecordLength of them, tidied) into;
  // ref is set to its RefNum. The bytes are valid until the next call that writes the file.
  uint8_t* NextRecord(uint64_t& ref);
  // A BLOB, as BlobStore::Write lays it out; answers the BLOBNum of its header segment.
  uint64_t WriteBlob(const uint8_t* data, size_t len);
  // Index ix from its entries: key i at keys + i * KeyBytes(ix) (none for index 0), RefNum refs[i],
  // taken in the order `order` gives (order[j] is the j-th entry), or as they are when order is
  // null. REQUIRES: every record is appended; each index is built once.
  void BuildIndex(int ix, const uint8_t* keys, const uint64_t* refs, const uint32_t* order, size_t count);
  // Bytes of the key area per entry of index ix (0 for index 0, whose keys are the RefNums).
  uint32_t KeyBytes(int ix) const { return ix == 0 ? 0 : dict_.Index(ix).keyLength; }

  int64_t Records() const { return records_; }
  void SetLastAutoInc(int32_t value);
  // Ends the last data block, writes every block, then the index header and the file header, and
  // puts the file on disk. Throws Error when a write fails.
  void Finish();

 private:
  // A new block of the kind, open, with its own number and NextBlock -1: zero-filled, or (not
  // zeroed, for a data block the caller fills past its header) with only a data block's header
  // zero-filled.
  uint8_t* NewBlock(uint32_t signature, uint32_t& n, bool zeroed = true);
  // Closes the data block and the BLOB block being filled: no record or BLOB comes after.
  void EndRecords();
  uint8_t* Segment(uint64_t num);
  uint64_t AllocSegment(uint32_t units, uint32_t minUnits, uint32_t& gotUnits);
  uint8_t* NewPage(int ix, bool leaf, uint8_t level, uint32_t capacity, uint32_t& n);

  const Dictionary& dict_;
  std::string path_;
  int fd_ = -1;
  uint32_t blockSize_ = 0;
  int32_t log2_ = 0;
  uint32_t slotSize_ = 0;
  uint32_t perBlock_ = 0;
  uint32_t indexHeader_ = 0;
  std::vector<uint8_t> header_;   // block 0
  std::vector<uint8_t> indexes_;  // the index header block
  std::unique_ptr<BlockWriter> out_;
  int64_t records_ = 0;
  uint32_t dataBlock_ = 0;  // the data block being filled, when slot_ < perBlock_
  bool hasData_ = false;
  uint32_t slot_ = 0;
  bool hasBlob_ = false;
  uint32_t blobBlock_ = 0;                              // the BLOB block new segments go into
  std::vector<uint32_t> pinned_;                        // blocks the BLOB being written changes again
  std::vector<std::pair<uint64_t, uint32_t>> entries_;  // its content segments and their bytes
  bool ended_ = false;                                  // records and BLOBs are done: the indexes are being built
};

inline uint64_t LoadBigEndian64(const uint8_t* p) {
  uint64_t x;
  std::memcpy(&x, p, 8);
  if constexpr (std::endian::native == std::endian::little) x = __builtin_bswap64(x);
  return x;
}
inline uint32_t LoadBigEndian32(const uint8_t* p) {
  uint32_t x;
  std::memcpy(&x, p, 4);
  if constexpr (std::endian::native == std::endian::little) x = __builtin_bswap32(x);
  return x;
}

// Keys of kl bytes (sizeof(Word) <= kl <= 2 * sizeof(Word)) compared as two big-endian words: the
// first sizeof(Word) bytes, then (when they are alike) the last, which may take in bytes of the
// first again (alike then).
template <typename Word>
inline int CompareByTwoWords(const uint8_t* a, const uint8_t* b, uint32_t kl) {
  for (const uint32_t at : {0u, kl - static_cast<uint32_t>(sizeof(Word))}) {
    Word x, y;
    std::memcpy(&x, a + at, sizeof x);
    std::memcpy(&y, b + at, sizeof y);
    if (x == y) continue;
    if constexpr (sizeof(Word) == 8) return LoadBigEndian64(a + at) < LoadBigEndian64(b + at) ? -1 : 1;
    else return LoadBigEndian32(a + at) < LoadBigEndian32(b + at) ? -1 : 1;
  }
  return 0;
}

// memcmp(a, b, kl), but for the short keys most indexes have, two loads of each key compared as
// big-endian numbers: eight bytes at a time for keys of eight to sixteen, four for four to seven.
inline int CompareKeys(const uint8_t* a, const uint8_t* b, uint32_t kl) {
  if (kl >= 8 && kl <= 16) return CompareByTwoWords<uint64_t>(a, b, kl);
  if (kl >= 4 && kl < 8) return CompareByTwoWords<uint32_t>(a, b, kl);
  return std::memcmp(a, b, kl);
}

// The key order of n entries (key i at keys + i * kl) whose RefNums ascend with their position, as
// the records of a rebuild come: order[j] is the position of the j-th entry by key, then by
// position (and so by RefNum). Empty when the entries are in order as they are. Entries are put
// into 65536 buckets by the sixteen highest bits in which their keys differ at all, keeping their
// order, and a bucket that is not in order then is sorted by itself: keys of the common form (a
// grouping field, then one that grows as records are added) arrive in order within their buckets
// and need nothing more. Only the positions move, never the keys.
std::vector<uint32_t> KeyOrder(const uint8_t* keys, uint32_t kl, size_t n);

}  // namespace hlff2::detail
