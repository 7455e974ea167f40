#pragma once
// The data block chain and its record slots.
//
// The used data blocks form one doubly linked chain from the header's FirstDataBlock, in ascending
// block order (new data blocks always go at the end of the file). Every slot marked deleted is on
// the deleted chain from FirstDeletedRecord; an insert takes the first slot of that chain, and a
// new data block puts all its slots at the front of it in slot order.
//
// DataChain finds, takes and gives back slots through the block cache. ChainReader walks the chain
// for readers of many records, reading the file in large runs of blocks instead of block by block.
// SlotAppender fills a table that has no data blocks yet, slot after slot.

#include "ff2/table_file.h"

#include <cstdint>
#include <vector>

namespace hlff2::detail {

class DataChain {
 public:
  explicit DataChain(TableFile& file) : f_(file) {}

  uint32_t SlotOffset(uint32_t slot) const { return format::data::kFirstSlot + slot * f_.slotSize; }
  RefNum SlotRef(uint32_t block, uint32_t slot) const { return format::MakeRef(block, SlotOffset(slot), f_.log2); }
  // The block and slot of a RefNum that addresses a slot of a data block; throws Error "There is
  // no record at reference number h:l." otherwise.
  void LocateSlot(RefNum ref, uint32_t& block, uint32_t& slot) const;
  // The data block holding the live record at ref, and the slot's offset in it; throws as
  // LocateSlot when ref is not a live record.
  BlockRef LiveSlot(RefNum ref, uint32_t& offset, bool forWrite);

  // REQUIRES (these two): a transaction; header is block 0 read for writing.
  // Writes a live record into the first slot of the deleted chain (adding a data block when there
  // is none) and answers its RefNum.
  RefNum PlaceRecord(BlockRef& header, const uint8_t* record);
  // Marks the live record's slot deleted and puts it at the front of the deleted chain.
  void FreeSlot(BlockRef& header, RefNum ref);

  int32_t FirstDataBlock() { return f_.HeaderField(format::header::FirstDataBlock); }

 private:
  // Adds a data block at the end of the chain with every slot deleted and on the deleted chain.
  void AddDataBlock(BlockRef& header);
  // The last block of the data chain, before block `added` (kNone for an empty chain): the one the
  // header names when it ends the chain, else the end the chain is walked to.
  int32_t ChainEnd(const uint8_t* header, uint32_t added);
  // Whether ref names a deleted slot of a data block.
  bool IsDeletedSlot(RefNum ref);
  // The link after a deleted slot's mark is ours; a table written elsewhere may keep its deleted
  // slots another way. Links every slot marked deleted in the used data block chain again, in chain
  // and slot order, and sets the header's first deleted record and count from them.
  void RelinkDeletedSlots(BlockRef& header);

  TableFile& f_;
};

// Walks the data block chain from a block on. Blocks are read in runs that grow while the chain
// goes on upwards through the file (as the engine's chains do), so a long chain is read with few
// large reads. Outside a transaction a run is mapped from the file rather than copied; within
// one it is read, with the blocks changed in the transaction as changed. The chain is checked as it goes: a block out of range, a block that is not a data
// block or a chain longer than the file give Error "... is damaged ...".
class ChainReader {
 public:
  ChainReader(TableFile& file, int32_t start);

  // Moves to the next data block of the chain (the first on the first call); false at the end.
  bool Next();
  // The current block and its bytes. The bytes are a copy, read again when the table has changed
  // since (so a caller that changes the table between two looks sees the change).
  uint32_t BlockNum() const { return cur_; }
  const uint8_t* Data();
  // The bytes of block n (any kind) when the current run holds it as the table is now; null
  // otherwise. Valid until the next Next() or Data().
  const uint8_t* Held(uint32_t n) const {
    if (stamp_ != f_.changes || n < runFirst_ || n - runFirst_ >= runCount_) return nullptr;
    return runData_ + static_cast<size_t>(n - runFirst_) * f_.blockSize;
  }

 private:
  void Load(uint32_t n);

  TableFile& f_;
  int32_t next_;
  uint32_t cur_ = 0;
  bool started_ = false;
  uint32_t seen_ = 0;
  MappedBlocks mapped_;        // the run, mapped from the file, or
  std::vector<uint8_t> run_;   // the run, read into memory
  const uint8_t* runData_ = nullptr;
  uint32_t runFirst_ = 0;
  uint32_t runCount_ = 0;
  uint32_t runWant_;
  uint64_t stamp_ = 0;
};

// Fills a table that has no data blocks, in slot order, one new block at the end of the file after
// the other; Finish puts the free slots of the last block on the deleted chain, as inserts into
// fresh blocks would have left them.
class SlotAppender {
 public:
  // REQUIRES: a transaction; the table has no data blocks; header is block 0 read for writing and
  // outlives the appender.
  SlotAppender(TableFile& file, BlockRef& header);
  RefNum Append(const uint8_t* record);
  // REQUIRES: called once, after the last Append.
  void Finish();
  int64_t Count() const { return count_; }

 private:
  TableFile& f_;
  BlockRef& h_;
  BlockRef block_;   // the block being filled
  uint32_t slot_ = 0;
  int64_t count_ = 0;
};

}  // namespace hlff2::detail
