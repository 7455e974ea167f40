#pragma once
// Block objects: one object stands for one block of an open table file. It holds the block's
// bytes, gives access to the fields of its kind, checks the block against the rules of the format
// (Verify) and, asked to Repair, mends in place what can be mended. Every problem is reported
// with its repair code through OnReportError, every mend through OnReportFix.
//
// The classes by kind: TffFileBlock (free blocks, and the base of all), Tffv2FileBlock (blocks of
// unknown kind), TffFileHeaderBlock, TffIndexBlock (B-tree pages), TffIndexHeaderBlock,
// TffDataBlock, TffBLOBBlock and TffStreamBlock. Objects are shared (std::shared_ptr) and freed
// with their last holder; they keep the open file alive while they live.
//
// Changing a block: BeginUpdate starts a transaction of the block cache and holds the block for
// writing; EndUpdate commits it. A check calls BeginUpdate before its first change and EndUpdate
// once after its last, also when it ends by an exception, so a check changes at most its own
// block and commits once.

#include "ff2/block_cache.h"
#include "ff2/format.h"
#include "repair/block_store.h"
#include "repair/repair_codes.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace hlrepair {

class TffFileBlock;
class TffGeneralFileInfo;

// An open table file: the engine's block cache on it and the store that reads through it. Shared
// by the file interface and every block object it hands out.
struct OpenTableFile {
  OpenTableFile() = default;
  ~OpenTableFile();
  OpenTableFile(const OpenTableFile&) = delete;
  OpenTableFile& operator=(const OpenTableFile&) = delete;

  hlff2::BlockCache cache;
  std::unique_ptr<BlockStore> store;
};

// The owner answers its table summary; the block does not own it.
using GetInfoEvent = std::function<TffGeneralFileInfo*()>;
// The block (or nullptr), the code and the formatted text.
using ReportEvent = std::function<void(const TffFileBlock* block, int code, const std::string& message)>;
// What a failing repair of a block shows the user.
using ShowMessageEvent = std::function<void(const std::string& message)>;

using BlockPtr = std::shared_ptr<TffFileBlock>;

class TffFileBlock {
 public:
  // Takes the block's bytes as read by the file interface.
  TffFileBlock(std::shared_ptr<OpenTableFile> file, uint32_t blockNum, BlockBytes bytes);
  virtual ~TffFileBlock();
  TffFileBlock(const TffFileBlock&) = delete;
  TffFileBlock& operator=(const TffFileBlock&) = delete;

  void BeginUpdate();
  void EndUpdate();
  bool Updating() const { return updating_; }

  uint32_t GetBlockNum() const { return blockNum_; }
  // The kind code 0..7.
  int GetBlockType() const;
  int32_t GetLSN() const { return Get32(hlff2::format::block::LSN); }
  int32_t GetNextBlock() const { return Get32(hlff2::format::block::NextBlock); }
  const uint8_t* GetRawData() const { return bytes_.data(); }
  int32_t GetSignature() const { return Get32(hlff2::format::block::Signature); }
  int32_t GetThisBlock() const { return Get32(hlff2::format::block::ThisBlock); }
  // REQUIRES (every setter): Updating().
  void SetLSN(int32_t v) { Set32(hlff2::format::block::LSN, v); }
  void SetNextBlock(int32_t v) { Set32(hlff2::format::block::NextBlock, v); }
  void SetSignature(int32_t v) { Set32(hlff2::format::block::Signature, v); }
  void SetThisBlock(int32_t v) { Set32(hlff2::format::block::ThisBlock, v); }

  // Checks the block; an exception goes on to the caller.
  void Verify();
  // Checks and mends the block; an exception is shown through OnShowMessage and goes no further.
  // Answers false when the repair ended by an exception.
  bool Repair();

  GetInfoEvent OnGetInfo;
  ReportEvent OnReportError;
  ReportEvent OnReportFix;
  ShowMessageEvent OnShowMessage;

 protected:
  // Holds the update bracket of one check: Begin before a change, End after the last one; a
  // bracket left by an exception is ended by the destructor.
  class Bracket {
   public:
    explicit Bracket(TffFileBlock& block) : block_(block) {}
    ~Bracket();
    void Begin();
    void End();

   private:
    TffFileBlock& block_;
    bool begun_ = false;
  };

  virtual void VerifyRepair(bool repair);
  // The checks every kind shares (the whole check of free, BLOB, stream and unknown blocks).
  void CommonCheck(bool repair, Bracket& bracket);

  void ReportError(int code, const ReportValues& values);
  void ReportFix(int code, const ReportValues& values);

  int32_t Get32(hlff2::format::Field f) const { return hlff2::format::Get32(bytes_.data(), f); }
  void Set32(hlff2::format::Field f, int32_t v);
  uint8_t* Writable();
  uint32_t BlockSize() const;
  BlockStore& Store() { return *file_->store; }
  hlff2::BlockCache& Cache() { return file_->cache; }
  // The kind of a referenced block, or BlockStore::kUnreadable.
  int KindAt(int64_t n) { return Store().KindAt(n); }
  // The table summary from OnGetInfo; throws when no handler is assigned.
  TffGeneralFileInfo& Info();

  std::shared_ptr<OpenTableFile> file_;
  uint32_t blockNum_;
  BlockBytes bytes_;
  bool updating_ = false;
};

// A block of unknown kind.
class Tffv2FileBlock : public TffFileBlock {
 public:
  using TffFileBlock::TffFileBlock;
};

class TffFileHeaderBlock : public Tffv2FileBlock {
 public:
  using Tffv2FileBlock::Tffv2FileBlock;

  int32_t GetAvailBlocks() const { return Get32(hlff2::format::header::AvailBlocks); }
  int32_t GetBLOBCount() const { return Get32(hlff2::format::header::BLOBCount); }
  int32_t GetBlockSize() const { return Get32(hlff2::format::header::BlockSize); }
  int32_t GetDataDictBlockNum() const { return Get32(hlff2::format::header::DataDictBlockNum); }
  uint64_t GetDeletedBLOBHead() const { return hlff2::format::Get64(bytes_.data(), hlff2::format::header::DeletedBLOBHead); }
  uint64_t GetDeletedBLOBTail() const { return hlff2::format::Get64(bytes_.data(), hlff2::format::header::DeletedBLOBTail); }
  int32_t GetDeletedRecordCount() const { return Get32(hlff2::format::header::DeletedRecordCount); }
  int32_t GetEncrypted() const { return Get32(hlff2::format::header::Encrypted); }
  // The file's current size divided by BlockSize, taken as 32 bits; by the size the file is read
  // with when BlockSize is none of the sizes.
  int32_t GetEstimatedUsedBlocks();
  // Ours: the file's current size in bytes.
  uint64_t GetFileSize() { return Cache().FileSize(); }
  int32_t GetFFVersion() const { return Get32(hlff2::format::header::FFVersion); }
  int32_t GetFieldCount() const { return Get32(hlff2::format::header::FieldCount); }
  int32_t GetFirstDataBlock() const { return Get32(hlff2::format::header::FirstDataBlock); }
  uint64_t GetFirstDeletedRecord() const {
    return hlff2::format::Get64(bytes_.data(), hlff2::format::header::FirstDeletedRecord);
  }
  int32_t GetFirstFreeBlock() const { return Get32(hlff2::format::header::FirstFreeBlock); }
  int32_t GetHasSequentialIndex() const { return Get32(hlff2::format::header::HasSequentialIndex); }
  int32_t GetIndexCount() const { return Get32(hlff2::format::header::IndexCount); }
  int32_t GetIndexHeaderBlockNum() const { return Get32(hlff2::format::header::IndexHeaderBlockNum); }
  int32_t GetLastAutoIncValue() const { return Get32(hlff2::format::header::LastAutoIncValue); }
  int32_t GetLastDataBlock() const { return Get32(hlff2::format::header::LastDataBlock); }
  int32_t GetLog2BlockSize() const { return Get32(hlff2::format::header::Log2BlockSize); }
  int32_t GetRecLenPlusTrailer() const { return Get32(hlff2::format::header::RecLenPlusTrailer); }
  int32_t GetRecordCount() const { return Get32(hlff2::format::header::RecordCount); }
  int32_t GetRecordLength() const { return Get32(hlff2::format::header::RecordLength); }
  int32_t GetRecordsPerBlock() const { return Get32(hlff2::format::header::RecordsPerBlock); }
  int32_t GetUsedBlocks() const { return Get32(hlff2::format::header::UsedBlocks); }

  void SetFirstDataBlock(int32_t v) { Set32(hlff2::format::header::FirstDataBlock, v); }
  void SetFirstFreeBlock(int32_t v) { Set32(hlff2::format::header::FirstFreeBlock, v); }
  void SetHasSequentialIndex(int32_t v) { Set32(hlff2::format::header::HasSequentialIndex, v); }
  void SetLastDataBlock(int32_t v) { Set32(hlff2::format::header::LastDataBlock, v); }
  void SetLog2BlockSize(int32_t v) { Set32(hlff2::format::header::Log2BlockSize, v); }
  void SetUsedBlocks(int32_t v) { Set32(hlff2::format::header::UsedBlocks, v); }
  // Ours: kept equal to the length of the free list when a block is put on it.
  void SetAvailBlocks(int32_t v) { Set32(hlff2::format::header::AvailBlocks, v); }

 protected:
  // 1 BlockSize; 2 Log2BlockSize; 3 DataDictBlockNum; 4 the deleted BLOB head and tail; 5
  // FirstDataBlock; 6 FirstDeletedRecord; 7 FirstFreeBlock; 8 HasSequentialIndex; 9
  // IndexHeaderBlockNum; 10 LastDataBlock; 11 UsedBlocks.
  void VerifyRepair(bool repair) override;
};

class TffIndexBlock : public Tffv2FileBlock {
 public:
  using Tffv2FileBlock::Tffv2FileBlock;

  uint8_t GetIndexBlockType() const { return hlff2::format::Get8(bytes_.data(), hlff2::format::index::IndexBlockType); }
  uint8_t GetIsLeafPage() const { return hlff2::format::Get8(bytes_.data(), hlff2::format::index::IsLeafPage); }
  uint8_t GetNodeLevel() const { return hlff2::format::Get8(bytes_.data(), hlff2::format::index::NodeLevel); }
  uint8_t GetKeysAreRefs() const { return hlff2::format::Get8(bytes_.data(), hlff2::format::index::KeysAreRefs); }
  uint16_t GetIndexNumber() const { return hlff2::format::Get16(bytes_.data(), hlff2::format::index::IndexNumber); }
  uint16_t GetKeyLength() const { return hlff2::format::Get16(bytes_.data(), hlff2::format::index::KeyLength); }
  int32_t GetKeyCount() const { return Get32(hlff2::format::index::KeyCount); }
  int32_t GetMaxKeyCount() const { return Get32(hlff2::format::index::MaxKeyCount); }
  int32_t GetPrevPageRef() const { return Get32(hlff2::format::index::PrevPageRef); }

 protected:
  // The common checks; 1 PrevPageRef; 2 the summary; 3 each key's RefNum and its target block.
  void VerifyRepair(bool repair) override;
};

class TffIndexHeaderBlock : public TffIndexBlock {
 public:
  using TffIndexBlock::TffIndexBlock;

  // The number of indexes the header describes: its leading rows with a non-zero key length.
  int DescribedIndexCount();

 protected:
  // 1 the summary; 2 the row count against the dictionary; 3 each row's key length, key count,
  // root page and flags. The common checks are not run for this kind.
  void VerifyRepair(bool repair) override;

 private:
  int indexCount_ = -1;
};

class TffDataBlock : public Tffv2FileBlock {
 public:
  using Tffv2FileBlock::Tffv2FileBlock;

  int32_t GetRecordCount() const { return Get32(hlff2::format::data::RecordCount); }
  int32_t GetRecordLength() const { return Get32(hlff2::format::data::RecordLength); }
  int32_t GetNextDataBlock() const { return Get32(hlff2::format::data::NextDataBlock); }
  int32_t GetPrevDataBlock() const { return Get32(hlff2::format::data::PrevDataBlock); }
  void SetNextDataBlock(int32_t v) { Set32(hlff2::format::data::NextDataBlock, v); }
  void SetPrevDataBlock(int32_t v) { Set32(hlff2::format::data::PrevDataBlock, v); }
  void SetRecordCount(int32_t v) { Set32(hlff2::format::data::RecordCount, v); }
  void SetRecordLength(int32_t v) { Set32(hlff2::format::data::RecordLength, v); }

  // True when a lookup entry (12 bytes) is unused: twelve "0" or twelve "F" characters.
  static bool IsUnusedLookupEntry(const uint8_t* entry);
  // 0 when the BLOB at blobNum is sound, else its code (34..40).
  int CheckBLOB(uint64_t blobNum);
  // Whether perBlock slots of slotSize bytes fit the block and every slot of the block from
  // perBlock on is marked deleted, so that a RecordCount of perBlock loses no record.
  bool RecordCountMendable(int32_t perBlock, int32_t slotSize) const;

 protected:
  // The common checks; 1 the summary; 2 RecordCount; 3 RecordLength; 4 the next and previous
  // links; 5 the BLOB fields of every live record.
  void VerifyRepair(bool repair) override;
};

class TffBLOBBlock : public Tffv2FileBlock {
 public:
  using Tffv2FileBlock::Tffv2FileBlock;
};

class TffStreamBlock : public Tffv2FileBlock {
 public:
  using Tffv2FileBlock::Tffv2FileBlock;

  int32_t GetNextStreamBlock() const { return Get32(hlff2::format::stream::NextStreamBlock); }
  int32_t GetOwningStream() const { return Get32(hlff2::format::stream::OwningStream); }
  int32_t GetStreamLength() const { return Get32(hlff2::format::stream::StreamLength); }
  int32_t GetStreamType() const { return Get32(hlff2::format::stream::StreamType); }
};

// The BLOB check of one BLOBNum over a block cache: 0 when the BLOB is sound, else its code
// (34..40). TffDataBlock::CheckBLOB, and the pack, which keeps no BLOB that the check finds broken.
int CheckBLOBAt(hlff2::BlockCache& cache, uint64_t blobNum);

// Makes the object of the class that fits the kind of the block whose bytes are given.
BlockPtr MakeBlockObject(std::shared_ptr<OpenTableFile> file, uint32_t blockNum, BlockBytes bytes);

}  // namespace hlrepair
