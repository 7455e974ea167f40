/*
 * Manages the record slots of data blocks. DataChain turns a RefNum into a block and slot, places
 * a record in the head slot of the deleted-slot chain kept in the header, and pushes freed slots
 * back onto that chain's front. When the chain is empty, it first appends a data block whose slots
 * are all deleted. ChainReader follows NextDataBlock links from a start block, holding runs of
 * consecutive blocks either mapped or copied, and reloads a run whenever TableFile's changes
 * counter has moved. SlotAppender fills an empty table block by block, and its Finish must run
 * after the last Append to chain the unused tail slots.
 */
#include "ff2/data_chain.h"

#include "ff2/error.h"

#include <algorithm>
#include <cstring>
#include <vector>

namespace hlff2::detail {

namespace fmt = hlff2::format;
namespace hdr = hlff2::format::header;

namespace {

// Every rejection of a ref that does not address a slot ends here, so they all share one message.
[[noreturn]] void NoRecordAt(RefNum ref) {
  throw Error("There is no record at reference number " + fmt::RefText(ref) + ".");
}

// Runs of the chain reader: they start small (a short window reads little) and double up to about
// a megabyte while the chain goes on upwards.
constexpr uint32_t kFirstRunBlocks = 4;
// Load turns this into a block cap of max(4, kMaxRunBytes / blockSize); with 4096-byte blocks that
// is 256 blocks, so a run grows 4, 8, 16, …, 256.
constexpr uint32_t kMaxRunBytes = 1u << 20;

}  // namespace

// ---------------------------------------------------------------------------------------------
// DataChain

void DataChain::LocateSlot(RefNum ref, uint32_t& block, uint32_t& slot) const {
  // Checks run in order: the ref must be well formed; its block must lie above the header block 0
  // and below BlockCount; its offset must not fall before the first slot; and its slot index,
  // (offset - kFirstSlot) / slotSize, must be below perBlock. For example, an offset of kFirstSlot
  // + 2 * slotSize gives slot 2. The block's kind is not checked here.
  if (!fmt::IsValidRefNum(ref, f_.log2, static_cast<int32_t>(f_.slotSize))) NoRecordAt(ref);
  uint64_t b = fmt::RefBlock(ref, f_.log2);
  uint64_t off = fmt::RefOffset(ref, f_.log2);
  if (b == 0 || b >= f_.cache.BlockCount() || off < fmt::data::kFirstSlot) NoRecordAt(ref);
  uint64_t s = (off - fmt::data::kFirstSlot) / f_.slotSize;
  if (s >= f_.perBlock) NoRecordAt(ref);
  block = static_cast<uint32_t>(b);
  slot = static_cast<uint32_t>(s);
}

// Beyond LocateSlot, this reads the block and rejects it unless it is a data block and the slot is
// not marked deleted. forWrite picks ReadForWrite so the caller may change the returned bytes.
BlockRef DataChain::LiveSlot(RefNum ref, uint32_t& offset, bool forWrite) {
  uint32_t b, s;
  LocateSlot(ref, b, s);
  BlockRef blk = forWrite ? f_.cache.ReadForWrite(b) : f_.cache.Read(b);
  offset = SlotOffset(s);
  if (fmt::KindOf(blk.data()) != fmt::btData || blk.data()[offset] == fmt::data::kDeletedMark) NoRecordAt(ref);
  return blk;
}

// The block is always a new one at the end of the file, so that the chain runs in ascending block
// order: a verify scans the file in block order and joins data blocks by their next links, and
// sees a chain that goes back to a lower block as broken in pieces.
void DataChain::AddDataBlock(BlockRef& h) {
  // AppendBlock may also change the header h, so the header pointer hb is taken only after it.
  BlockRef b = f_.AppendBlock(h);  // zero-filled
  uint32_t n = b.blockNum();
  uint8_t* p = b.mutable_data();
  uint8_t* hb = h.mutable_data();
  fmt::EncodeFixed32(p + fmt::block::Signature.offset, fmt::kSigData);
  fmt::Set32(p, fmt::block::NextBlock, kNone);
  fmt::Set32(p, fmt::block::ThisBlock, static_cast<int32_t>(n));
  fmt::Set32(p, fmt::data::RecordCount, static_cast<int32_t>(f_.perBlock));
  fmt::Set32(p, fmt::data::RecordLength, static_cast<int32_t>(f_.dict->RecordLength()));
  fmt::Set32(p, fmt::data::NextDataBlock, kNone);
  // Passing n keeps the block just appended out of the search for the old end of the chain.
  const int32_t last = ChainEnd(hb, n);
  fmt::Set32(p, fmt::data::PrevDataBlock, last);
  // An empty chain makes the new block the first one; otherwise the old last block is linked
  // forward to it.
  if (last == kNone) {
    fmt::Set32(hb, hdr::FirstDataBlock, static_cast<int32_t>(n));
  } else {
    BlockRef lb = f_.cache.ReadForWrite(static_cast<uint32_t>(last));
    fmt::Set32(lb.mutable_data(), fmt::data::NextDataBlock, static_cast<int32_t>(n));
  }
  fmt::Set32(hb, hdr::LastDataBlock, static_cast<int32_t>(n));
  // Slots are pushed in reverse so they end up in slot order at the front of the deleted chain.
  // With perBlock 3: slot 2 links to the old head, slot 1 to slot 2, slot 0 to slot 1, and the
  // head becomes slot 0.
  uint64_t next = fmt::Get64(hb, hdr::FirstDeletedRecord);
  for (uint32_t s = f_.perBlock; s-- > 0;) {
    uint8_t* slot = p + SlotOffset(s);
    slot[0] = fmt::data::kDeletedMark;
    fmt::EncodeFixed64(slot + fmt::data::kNextDeletedOffset, next);
    next = SlotRef(n, s);
  }
  fmt::Set64(hb, hdr::FirstDeletedRecord, next);
  // All perBlock new slots are added to the count.
  fmt::Set32(hb, hdr::DeletedRecordCount, fmt::Get32(hb, hdr::DeletedRecordCount) + static_cast<int32_t>(f_.perBlock));
}

// The fast path accepts LastDataBlock only if it is a data block below `added` and has no next
// link. Otherwise the walk from FirstDataBlock needs every block in 1..added-1 to be a data block.
// It counts its steps, and more than `added` steps means a cycle; either fault is reported as
// damage.
int32_t DataChain::ChainEnd(const uint8_t* hb, uint32_t added) {
  const int32_t first = fmt::Get32(hb, hdr::FirstDataBlock);
  if (first == kNone) return kNone;
  const int32_t last = fmt::Get32(hb, hdr::LastDataBlock);
  auto endsTheChain = [&](int32_t n) {
    if (n <= 0 || static_cast<uint32_t>(n) >= added) return false;
    BlockRef blk = f_.cache.Read(static_cast<uint32_t>(n));
    return fmt::KindOf(blk.data()) == fmt::btData && fmt::Get32(blk.data(), fmt::data::NextDataBlock) == kNone;
  };
  if (endsTheChain(last)) return last;
  // The header's LastDataBlock is not ours to trust here: the chain is walked to its end.
  uint32_t seen = 0;
  for (int32_t n = first;;) {
    if (n <= 0 || static_cast<uint32_t>(n) >= added || ++seen > added) f_.Damaged("the data block chain is broken.");
    BlockRef blk = f_.cache.Read(static_cast<uint32_t>(n));
    if (fmt::KindOf(blk.data()) != fmt::btData) f_.Damaged("the data block chain is broken.");
    const int32_t next = fmt::Get32(blk.data(), fmt::data::NextDataBlock);
    if (next == kNone) return n;
    n = next;
  }
}

// Makes the same range checks as LocateSlot but answers false instead of throwing, so a link read
// from the file can be tested before it is followed.
bool DataChain::IsDeletedSlot(RefNum ref) {
  if (!fmt::IsValidRefNum(ref, f_.log2, static_cast<int32_t>(f_.slotSize))) return false;
  const uint64_t b = fmt::RefBlock(ref, f_.log2);
  const uint64_t off = fmt::RefOffset(ref, f_.log2);
  if (b == 0 || b >= f_.cache.BlockCount() || off < fmt::data::kFirstSlot ||
      (off - fmt::data::kFirstSlot) / f_.slotSize >= f_.perBlock)
    return false;
  BlockRef blk = f_.cache.Read(static_cast<uint32_t>(b));
  return fmt::KindOf(blk.data()) == fmt::btData && blk.data()[off] == fmt::data::kDeletedMark;
}

// The first pass only reads: it walks the chain with a BlockCount step bound against cycles and
// collects every deleted-marked slot. The second pass writes each slot's link to the next one
// collected, and the last link is kNoRef. An empty result sets the head to kNoRef and the count to
// 0.
void DataChain::RelinkDeletedSlots(BlockRef& h) {
  uint8_t* hb = h.mutable_data();
  std::vector<RefNum> deleted;
  uint32_t seen = 0;
  for (int32_t n = fmt::Get32(hb, hdr::FirstDataBlock); n != kNone;) {
    if (n <= 0 || static_cast<uint32_t>(n) >= f_.cache.BlockCount() || ++seen > f_.cache.BlockCount())
      f_.Damaged("the data block chain is broken.");
    BlockRef blk = f_.cache.Read(static_cast<uint32_t>(n));
    if (fmt::KindOf(blk.data()) != fmt::btData) f_.Damaged("the data block chain is broken.");
    for (uint32_t s = 0; s < f_.perBlock; ++s)
      if (blk.data()[SlotOffset(s)] == fmt::data::kDeletedMark) deleted.push_back(SlotRef(static_cast<uint32_t>(n), s));
    n = fmt::Get32(blk.data(), fmt::data::NextDataBlock);
  }
  for (size_t i = 0; i < deleted.size(); ++i) {
    uint32_t b, s;
    LocateSlot(deleted[i], b, s);
    BlockRef blk = f_.cache.ReadForWrite(b);
    fmt::EncodeFixed64(blk.mutable_data() + SlotOffset(s) + fmt::data::kNextDeletedOffset,
                       i + 1 < deleted.size() ? deleted[i + 1] : fmt::kNoRef);
  }
  fmt::Set64(hb, hdr::FirstDeletedRecord, deleted.empty() ? fmt::kNoRef : deleted.front());
  fmt::Set32(hb, hdr::DeletedRecordCount, static_cast<int32_t>(deleted.size()));
}

RefNum DataChain::PlaceRecord(BlockRef& h, const uint8_t* record) {
  const RefNum first = fmt::Get64(h.data(), hdr::FirstDeletedRecord);
  // The head is tested before it is used; a head that names no deleted slot causes the whole
  // deleted chain to be rebuilt from the marks.
  if (!fmt::RefIsNone(first) && !IsDeletedSlot(first)) RelinkDeletedSlots(h);
  // Only when no deleted slot exists at all is a block added, and that always leaves a nonempty
  // head.
  if (fmt::RefIsNone(fmt::Get64(h.data(), hdr::FirstDeletedRecord))) AddDataBlock(h);
  uint8_t* hb = h.mutable_data();
  const RefNum ref = fmt::Get64(hb, hdr::FirstDeletedRecord);
  RefNum next;
  {
    uint32_t b, s;
    LocateSlot(ref, b, s);
    BlockRef blk = f_.cache.ReadForWrite(b);
    uint8_t* slot = blk.mutable_data() + SlotOffset(s);
    // The head is checked again, because the slot taken must be a deleted slot of a data block.
    if (fmt::KindOf(blk.data()) != fmt::btData || slot[0] != fmt::data::kDeletedMark)
      f_.Damaged("the deleted record chain is broken.");
    next = fmt::DecodeFixed64(slot + fmt::data::kNextDeletedOffset);
    // The slot is unlinked (head moves to its link, count drops by one) before its bytes are
    // overwritten, since the record overwrites the link.
    fmt::Set64(hb, hdr::FirstDeletedRecord, next);
    fmt::Set32(hb, hdr::DeletedRecordCount, fmt::Get32(hb, hdr::DeletedRecordCount) - 1);
    // The mark and the record go over the slot; what the slot holds beyond them (a record shorter
    // than the deleted chain's link) is zeroed.
    const uint32_t end = fmt::data::kRecordStart + f_.dict->RecordLength();
    slot[0] = fmt::data::kLiveMark;
    std::memcpy(slot + fmt::data::kRecordStart, record, f_.dict->RecordLength());
    if (end < f_.slotSize) std::memset(slot + end, 0, f_.slotSize - end);
  }
  // A link that names no deleted slot is not ours: the slots are linked again from their marks.
  if (!fmt::RefIsNone(next) && !IsDeletedSlot(next)) RelinkDeletedSlots(h);
  return ref;
}

// LiveSlot throws for a slot that is already deleted, so freeing a ref twice fails instead of
// putting a slot on the chain twice. The record bytes past the link are left as they were.
void DataChain::FreeSlot(BlockRef& h, RefNum ref) {
  uint8_t* hb = h.mutable_data();
  uint32_t off;
  BlockRef blk = LiveSlot(ref, off, true);
  uint8_t* slot = blk.mutable_data() + off;
  slot[0] = fmt::data::kDeletedMark;
  fmt::EncodeFixed64(slot + fmt::data::kNextDeletedOffset, fmt::Get64(hb, hdr::FirstDeletedRecord));
  fmt::Set64(hb, hdr::FirstDeletedRecord, ref);
  fmt::Set32(hb, hdr::DeletedRecordCount, fmt::Get32(hb, hdr::DeletedRecordCount) + 1);
}

// ---------------------------------------------------------------------------------------------
// ChainReader

ChainReader::ChainReader(TableFile& file, int32_t start) : f_(file), next_(start), runWant_(kFirstRunBlocks) {}

// From the second call on, the link is read through Data(), which reloads the run first if the
// table changed. Each step is bounded by BlockCount, both for the block number and for the number
// of steps, which catches a cycle.
bool ChainReader::Next() {
  if (started_) next_ = fmt::Get32(Data(), fmt::data::NextDataBlock);
  started_ = true;
  const int32_t n = next_;
  if (n == kNone) return false;
  if (n <= 0 || static_cast<uint32_t>(n) >= f_.cache.BlockCount() || ++seen_ > f_.cache.BlockCount())
    f_.Damaged("the data block chain is broken.");
  cur_ = static_cast<uint32_t>(n);
  // A new run is loaded only when the table changed since the last load or cur_ lies outside the
  // blocks held.
  if (stamp_ != f_.changes || cur_ < runFirst_ || cur_ - runFirst_ >= runCount_) Load(cur_);
  if (fmt::KindOf(Data()) != fmt::btData)
    f_.Damaged("block " + std::to_string(n) + " in the data block chain is not a data block.");
  return true;
}

// After a change, the current block is reloaded, which starts a fresh run at cur_; that block is
// then at index 0.
const uint8_t* ChainReader::Data() {
  if (stamp_ != f_.changes) Load(cur_);
  return runData_ + static_cast<size_t>(cur_ - runFirst_) * f_.blockSize;
}

// Runs grow only while chain blocks keep lying past the end of the previous run; a jump backwards,
// or a reload inside the run, resets to kFirstRunBlocks.
void ChainReader::Load(uint32_t n) {
  const uint32_t maxRun = std::max<uint32_t>(kFirstRunBlocks, kMaxRunBytes / f_.blockSize);
  // Upwards from the last run: the next one may be longer. Anywhere else: start small again.
  if (runCount_ > 0 && n >= runFirst_ + runCount_) runWant_ = std::min(maxRun, runWant_ * 2);
  else runWant_ = kFirstRunBlocks;
  // The run is clipped at the end of the file: with BlockCount 10, n 8 and runWant_ 4, only 2
  // blocks are taken.
  const uint32_t count = std::min(runWant_, f_.cache.BlockCount() - n);
  mapped_ = f_.cache.MapBlocks(n, count);
  // When MapBlocks gives nothing, the blocks are copied into run_, which is reused across loads.
  if (mapped_) {
    runData_ = mapped_.data();
  } else {
    run_.resize(static_cast<size_t>(count) * f_.blockSize);
    f_.cache.ReadBlocks(n, count, run_.data());
    runData_ = run_.data();
  }
  runFirst_ = n;
  runCount_ = count;
  // Recording the changes counter lets Data, Next and Held tell whether the run still shows the
  // table as it is now.
  stamp_ = f_.changes;
}

// ---------------------------------------------------------------------------------------------
// SlotAppender

SlotAppender::SlotAppender(TableFile& file, BlockRef& header) : f_(file), h_(header) {
  // Only an empty data chain may be filled this way; a table with data blocks is reported as
  // damaged.
  if (fmt::Get32(h_.data(), hdr::FirstDataBlock) != kNone) f_.Damaged("a table with data blocks was to be filled afresh.");
}

RefNum SlotAppender::Append(const uint8_t* record) {
  // A new block is started before the first record and whenever the current block has all perBlock
  // slots filled.
  if (!block_ || slot_ == f_.perBlock) {
    BlockRef b = f_.AppendBlock(h_);
    const uint32_t n = b.blockNum();
    uint8_t* p = b.mutable_data();
    uint8_t* hb = h_.mutable_data();
    f_.InitBlock(p, fmt::kSigData, n);
    fmt::Set32(p, fmt::data::RecordCount, static_cast<int32_t>(f_.perBlock));
    fmt::Set32(p, fmt::data::RecordLength, static_cast<int32_t>(f_.dict->RecordLength()));
    fmt::Set32(p, fmt::data::NextDataBlock, kNone);
    // The new block is linked back to the block being filled, and that block forward to it; the
    // first new block is instead named in the header as FirstDataBlock.
    fmt::Set32(p, fmt::data::PrevDataBlock, block_ ? static_cast<int32_t>(block_.blockNum()) : kNone);
    if (block_) fmt::Set32(block_.mutable_data(), fmt::data::NextDataBlock, static_cast<int32_t>(n));
    else fmt::Set32(hb, hdr::FirstDataBlock, static_cast<int32_t>(n));
    fmt::Set32(hb, hdr::LastDataBlock, static_cast<int32_t>(n));
    block_ = std::move(b);
    slot_ = 0;
  }
  // Slots are filled in order, so slot_ gives the offset: kFirstSlot + slot_ * slotSize.
  const uint32_t off = fmt::data::kFirstSlot + slot_ * f_.slotSize;
  uint8_t* slot = block_.mutable_data() + off;
  slot[0] = fmt::data::kLiveMark;
  std::memcpy(slot + fmt::data::kRecordStart, record, f_.dict->RecordLength());
  ++count_;
  ++slot_;
  return fmt::MakeRef(block_.blockNum(), off, f_.log2);
}

// With no Append call there is no block, and nothing changes. Otherwise the slots from slot_ to
// the block's end are marked deleted and pushed in reverse, as in AddDataBlock. For example, with
// perBlock 10 and slot_ 7, slots 7, 8 and 9 are chained, the head becomes slot 7, and the count
// grows by 3.
void SlotAppender::Finish() {
  if (!block_) return;
  uint8_t* p = block_.mutable_data();
  uint8_t* hb = h_.mutable_data();
  uint64_t next = fmt::Get64(hb, hdr::FirstDeletedRecord);
  for (uint32_t s = f_.perBlock; s-- > slot_;) {
    uint8_t* slot = p + fmt::data::kFirstSlot + s * f_.slotSize;
    slot[0] = fmt::data::kDeletedMark;
    fmt::EncodeFixed64(slot + fmt::data::kNextDeletedOffset, next);
    next = fmt::MakeRef(block_.blockNum(), fmt::data::kFirstSlot + s * f_.slotSize, f_.log2);
  }
  fmt::Set64(hb, hdr::FirstDeletedRecord, next);
  fmt::Set32(hb, hdr::DeletedRecordCount,
             fmt::Get32(hb, hdr::DeletedRecordCount) + static_cast<int32_t>(f_.perBlock - slot_));
  // Dropping the block ends the fill; a later Append would start a new block.
  block_.Release();
}

}  // namespace hlff2::detail
