#pragma once
// Writing a new table file whole, for the rebuild: the records slot after slot, their BLOBs, and
// every index built bottom-up from its sorted keys, laid out block for block as the engine's own
// writers lay them out (data_chain.h, blob_store.h, btree.h), but written straight to the file in
// large sequential writes, without the block cache and its journal. That is only sound for a file
// that nobody else sees until it is complete: the rebuild writes it under a name of its own and
// gives it the table's name (rename) only when it is whole and on disk.

#include "ff2/dictionary.h"
#include "ff2/format.h"

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace hlff2::detail {

// The blocks of a file from a block number on, written in order in large pieces. A block is
// reserved (numbered and zero-filled), filled while it is open, and closed once nothing will
// change it any more. Blocks gather in a window of consecutive blocks that is written out whole
// when it is full; a block still open then is kept aside and written by itself when it is closed.
class BlockWriter {
 public:
  // The file (open for writing on fd) holds `first` blocks; new ones follow them.
  BlockWriter(int fd, std::string path, uint32_t blockSize, uint32_t first);
  ~BlockWriter();
  BlockWriter(const BlockWriter&) = delete;
  BlockWriter& operator=(const BlockWriter&) = delete;

  // The next block of the file, open. Throws Error when a write fails.
  uint32_t Reserve();
  // The bytes of an open block: valid until the next Reserve or Close.
  uint8_t* Block(uint32_t n);
  // Throws Error when the block was kept aside and its write fails.
  void Close(uint32_t n);
  // Writes the window out. REQUIRES: no block is open.
  void Flush();
  // Blocks of the file, counting the reserved ones.
  uint32_t Count() const { return next_; }

 private:
  struct Aside {
    uint32_t n;
    std::unique_ptr<uint8_t[]> bytes;
  };
  void Slide();
  void Write(const uint8_t* bytes, size_t size, uint32_t at);

  int fd_;
  std::string path_;
  uint32_t blockSize_;
  uint8_t* window_ = nullptr;  // capacity_ blocks, page-aligned
  uint32_t capacity_;
  uint32_t base_;               // the window's first block
  uint32_t next_;               // the next block to reserve
  std::vector<uint32_t> open_;  // open blocks in the window
  std::vector<Aside> aside_;    // open blocks the window has moved past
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
  // A BLOB, as BlobStore::Write lays it out; answers the BLOBNum of its header segment.
  uint64_t WriteBlob(const uint8_t* data, size_t len);
  // Index ix from its entries in key order (key i at keys + i * the key area's length, which is 0
  // for index 0). REQUIRES: every record is appended; each index is built once.
  void BuildIndex(int ix, const uint8_t* keys, const uint64_t* refs, size_t count);
  // Bytes of the key area per entry of index ix (0 for index 0, whose keys are the RefNums).
  uint32_t KeyBytes(int ix) const;

  int64_t Records() const { return records_; }
  void SetLastAutoInc(int32_t value);
  // Ends the last data block, writes every block, then the index header and the file header, and
  // puts the file on disk. Throws Error when a write fails.
  void Finish();

 private:
  // A new block of the kind, open, with its own number and NextBlock -1.
  uint8_t* NewBlock(uint32_t signature, uint32_t& n);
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

}  // namespace hlff2::detail
