/*
 * Verifies and mends single blocks of a table file, each by its kind. MakeBlockObject picks the
 * class from the kind stored in the block. Each VerifyRepair runs CommonCheck (kind, next link,
 * own number) and then its own checks, reporting each error through OnReportError. When repairing,
 * it writes the mended value and reports it through OnReportFix. Every write goes through a
 * Bracket, which opens an update on the first mend and commits it at End or when destroyed, so a
 * block with nothing to mend is not written. Summary values come from the OnGetInfo handler, and
 * CheckBLOBAt follows a BLOB's header and lookup segments through the cache.
 */
#include "repair/file_block.h"

#include "ff2/error.h"
#include "repair/general_file_info.h"

#include <algorithm>
#include <unordered_set>
#include <vector>

namespace hlrepair {

namespace fmt = hlff2::format;
namespace hdr = hlff2::format::header;

namespace {

// Split a reference into two signed halves so the report values can show it as two numbers.
int32_t High(uint64_t ref) { return static_cast<int32_t>(fmt::RefHigh(ref)); }
int32_t Low(uint64_t ref) { return static_cast<int32_t>(fmt::RefLow(ref)); }

// Internal index pages and the index header both count as valid targets wherever an index page is
// expected.
bool IsIndexKind(int kind) { return kind == fmt::btIndex || kind == fmt::btIndexHeader; }

}  // namespace

OpenTableFile::~OpenTableFile() {
  store.reset();
  cache.Close();
}

// ---------------------------------------------------------------------------------------------
// TffFileBlock

TffFileBlock::TffFileBlock(std::shared_ptr<OpenTableFile> file, uint32_t blockNum, BlockBytes bytes)
    : file_(std::move(file)), blockNum_(blockNum), bytes_(std::move(bytes)) {}

// Commits an update still open; errors are swallowed because a destructor must not throw, and the
// bytes are released either way.
TffFileBlock::~TffFileBlock() {
  if (updating_) {
    try {
      EndUpdate();
    } catch (...) {
    }
  }
  bytes_.Release();
}

int TffFileBlock::GetBlockType() const { return fmt::KindOf(bytes_.data()); }

uint32_t TffFileBlock::BlockSize() const { return file_->cache.BlockSize(); }

// Calling this again during an update does nothing. The peeked bytes are released before the write
// read. On failure, the started transaction is aborted and a read-only view is restored before
// rethrowing, so updating_ stays false and the block stays readable.
void TffFileBlock::BeginUpdate() {
  if (updating_) return;
  bytes_.Release();
  try {
    Store().StartTransaction();
    bytes_ = Store().ReadForWrite(blockNum_);
  } catch (...) {
    if (Cache().InTransaction()) Cache().Abort();
    bytes_ = Store().Peek(blockNum_);
    throw;
  }
  updating_ = true;
}

// updating_ is cleared before the commit, so a failing commit is not tried again by the
// destructor. Both paths end by peeking the block again, so bytes_ is never left empty.
void TffFileBlock::EndUpdate() {
  if (!updating_) return;
  bytes_.Release();
  updating_ = false;
  try {
    Store().Commit(blockNum_);
  } catch (...) {
    Cache().Abort();
    bytes_ = Store().Peek(blockNum_);
    throw;
  }
  bytes_ = Store().Peek(blockNum_);
}

void TffFileBlock::Set32(fmt::Field f, int32_t v) { fmt::Set32(Writable(), f, v); }

// Any setter that writes must run inside BeginUpdate/EndUpdate; outside it this throws instead of
// handing out read-only bytes.
uint8_t* TffFileBlock::Writable() {
  if (!updating_) throw hlff2::Error("Block " + std::to_string(blockNum_) + " is not being updated.");
  return bytes_.mutable_data();
}

void TffFileBlock::Verify() { VerifyRepair(false); }

// Any std::exception from the checks becomes a false result, and its text goes to OnShowMessage
// when one is set.
bool TffFileBlock::Repair() {
  try {
    VerifyRepair(true);
    return true;
  } catch (const std::exception& e) {
    if (OnShowMessage) OnShowMessage(e.what());
    return false;
  }
}

void TffFileBlock::ReportError(int code, const ReportValues& values) {
  std::string text = ErrorText(code, values);
  if (OnReportError) OnReportError(this, code, text);
}

void TffFileBlock::ReportFix(int code, const ReportValues& values) {
  std::string text = FixText(code, values);
  if (OnReportFix) OnReportFix(this, code, text);
}

// Throws when the handler is missing or answers null, so callers never get an empty summary.
TffGeneralFileInfo& TffFileBlock::Info() {
  TffGeneralFileInfo* info = OnGetInfo ? OnGetInfo() : nullptr;
  if (!info) throw hlff2::Error("File interface must provide OnGetInfo handler.");
  return *info;
}

// A bracket left open, for example by a throw in the middle of the checks, is committed here and
// its error is dropped.
TffFileBlock::Bracket::~Bracket() {
  if (begun_) {
    try {
      block_.EndUpdate();
    } catch (...) {
    }
  }
}

// Opened lazily: only the first mend starts the update, and later calls do nothing.
void TffFileBlock::Bracket::Begin() {
  if (begun_) return;
  block_.BeginUpdate();
  begun_ = true;
}

// begun_ is cleared first, so a commit that throws here is not tried again by the destructor.
void TffFileBlock::Bracket::End() {
  if (!begun_) return;
  begun_ = false;
  block_.EndUpdate();
}

// Plain blocks, such as free ones, get only the common checks.
void TffFileBlock::VerifyRepair(bool repair) {
  Bracket bracket(*this);
  CommonCheck(repair, bracket);
  bracket.End();
}

// 1 the kind; 2 NextBlock; 3 ThisBlock.
void TffFileBlock::CommonCheck(bool repair, Bracket& bracket) {
  // A block of unknown kind is mended by giving it the free-block signature.
  if (GetBlockType() == fmt::btUnknown) {
    ReportError(rcUnknownBlockType, {GetSignature()});
    if (repair) {
      bracket.Begin();
      SetSignature(static_cast<int32_t>(fmt::kSigFree));
      ReportFix(rcUnknownBlockType, {static_cast<int32_t>(blockNum_)});
    }
  }
  const int32_t next = GetNextBlock();
  // The next link is only reported, never mended, and only when it names a block that cannot be
  // read.
  if (next != fmt::kNoBlock && KindAt(next) == BlockStore::kUnreadable) ReportError(rcBadNextBlock, {next});
  if (GetThisBlock() != static_cast<int32_t>(blockNum_)) {
    ReportError(rcBadThisBlock, {static_cast<int32_t>(blockNum_), GetThisBlock()});
    if (repair) {
      bracket.Begin();
      SetThisBlock(static_cast<int32_t>(blockNum_));
      ReportFix(rcBadThisBlock, {static_cast<int32_t>(blockNum_)});
    }
  }
}

// ---------------------------------------------------------------------------------------------
// TffFileHeaderBlock

int32_t TffFileHeaderBlock::GetEstimatedUsedBlocks() {
  // Estimated blocks are the file size divided by the block size. For example, a 65536-byte file
  // with 4096-byte blocks gives 16.
  int64_t size = GetBlockSize();
  // A block size that is none of the sizes divides by the one the file is read with.
  if (!fmt::IsValidBlockSize(static_cast<int32_t>(size))) size = BlockSize();
  // The file size is truncated to whole blocks, so a partial last block is not counted.
  return static_cast<int32_t>(static_cast<uint64_t>(Cache().FileSize()) / static_cast<uint64_t>(size));
}

// Header checks run in order. Later checks depend on sizeOk and log2Ok from the first two.
void TffFileHeaderBlock::VerifyRepair(bool repair) {
  Bracket bracket(*this);
  CommonCheck(repair, bracket);

  // 1. BlockSize.
  const int32_t blockSize = GetBlockSize();
  const bool sizeOk = fmt::IsValidBlockSize(blockSize);
  if (!sizeOk) ReportError(rcBadBlockSize, {blockSize});

  // 2. Log2BlockSize; the reference tests below need it right.
  bool log2Ok = false;
  // log2Ok becomes true only when the stored value already matched. A value mended in this run
  // leaves it false, so the reference checks in steps 4 and 6 are skipped until the next pass.
  if (sizeOk) {
    const int32_t expected = fmt::Log2OfBlockSize(blockSize);
    if (GetLog2BlockSize() != expected) {
      ReportError(rcBadLog2BlockSize, {blockSize, expected, GetLog2BlockSize()});
      if (repair) {
        bracket.Begin();
        SetLog2BlockSize(expected);
        ReportFix(rcBadLog2BlockSize, {expected});
      }
    } else {
      log2Ok = true;
    }
  }
  // Read after the possible mend; only used where log2Ok holds.
  const int32_t log2 = GetLog2BlockSize();

  // 3. DataDictBlockNum.
  const int32_t dict = GetDataDictBlockNum();
  if (dict == fmt::kNoBlock) {
    ReportError(rcNoDataDict, {dict});
  } else {
    bool ok = false;
    // The data dictionary must be a stream block whose stream type marks it as the dictionary; an
    // unreadable or other block fails.
    if (KindAt(dict) == fmt::btStream) {
      BlockBytes b = Store().Peek(static_cast<uint32_t>(dict));
      ok = fmt::Get32(b.data(), fmt::stream::StreamType) == static_cast<int32_t>(fmt::stream::kTypeDict);
    }
    if (!ok) ReportError(rcBadDataDict, {dict});
  }

  // 4. The deleted BLOB head and tail.
  if (log2Ok) {
    const std::pair<const char*, uint64_t> refs[] = {{"Deleted BLOB head", GetDeletedBLOBHead()},
                                                     {"Deleted BLOB tail", GetDeletedBLOBTail()}};
    // A reference that is none is allowed. Any other must be a valid BLOB number for the header's
    // log2 block size.
    for (const auto& [name, ref] : refs)
      if (!fmt::RefIsNone(ref) && !fmt::IsValidBLOBNum(ref, log2))
        ReportError(rcBadReference, {std::string(name), High(ref), Low(ref)});
  }

  // 5. FirstDataBlock.
  const int32_t records = GetRecordCount();
  const int32_t first = GetFirstDataBlock();
  // A missing first data block is an error only when the header counts records.
  if (first == fmt::kNoBlock) {
    if (records > 0) ReportError(rcNoFirstDataBlock, {records});
  } else if (KindAt(first) != fmt::btData) {
    ReportError(rcBadFirstDataBlock, {first});
  }

  // 6. FirstDeletedRecord.
  const uint64_t deleted = GetFirstDeletedRecord();
  // With no deleted records the reference must be none. Otherwise it must be a valid record
  // reference, checked only when log2Ok holds.
  if (GetDeletedRecordCount() == 0) {
    if (!fmt::RefIsNone(deleted)) ReportError(rcBadReference, {std::string("First Deleted Record"), High(deleted), Low(deleted)});
  } else if (log2Ok && !fmt::IsValidRefNum(deleted, log2, GetRecLenPlusTrailer())) {
    ReportError(rcBadReference, {std::string("First Deleted Record"), High(deleted), Low(deleted)});
  }

  // 7. FirstFreeBlock.
  const int32_t firstFree = GetFirstFreeBlock();
  // A free list may be empty; a stated head must be a free block.
  if (firstFree != fmt::kNoBlock && KindAt(firstFree) != fmt::btFree) ReportError(rcBadFirstFreeBlock, {firstFree});

  // 8. HasSequentialIndex.
  if (GetHasSequentialIndex() != 1) {
    ReportError(rcBadSequentialIndexFlag, {GetHasSequentialIndex()});
    if (repair) {
      bracket.Begin();
      SetHasSequentialIndex(1);
      ReportFix(rcBadSequentialIndexFlag, {1});
    }
  }

  // 9. IndexHeaderBlockNum.
  const int32_t indexHeader = GetIndexHeaderBlockNum();
  // The index header link may be none; otherwise it must name an index header block.
  if (indexHeader != fmt::kNoBlock && KindAt(indexHeader) != fmt::btIndexHeader)
    ReportError(rcBadIndexHeaderBlock, {indexHeader});

  // 10. LastDataBlock.
  const int32_t last = GetLastDataBlock();
  if (last == fmt::kNoBlock) {
    if (records > 0) ReportError(rcNoLastDataBlock, {records});
  } else if (KindAt(last) != fmt::btData) {
    ReportError(rcBadLastDataBlock, {last});
  }

  // 11. UsedBlocks, only for a block size that is one.
  if (sizeOk) {
    // Only checked when the stored block size is valid, since the estimate divides by it.
    const int32_t estimated = GetEstimatedUsedBlocks();
    if (GetUsedBlocks() != estimated) {
      ReportError(rcBadUsedBlocks, {estimated, GetUsedBlocks()});
      if (repair) {
        bracket.Begin();
        SetUsedBlocks(estimated);
        ReportFix(rcBadUsedBlocks, {estimated});
      }
    }
  }
  bracket.End();
}

// ---------------------------------------------------------------------------------------------
// TffIndexBlock

void TffIndexBlock::VerifyRepair(bool repair) {
  Bracket bracket(*this);
  CommonCheck(repair, bracket);

  // 1. PrevPageRef.
  const int32_t prevPage = GetPrevPageRef();
  // The previous page may be none, or any index-kind block.
  if (prevPage != fmt::kNoBlock && !IsIndexKind(KindAt(prevPage))) ReportError(rcBadPrevPage, {prevPage});

  // 2. The summary.
  TffGeneralFileInfo& info = Info();

  // 3. The keys. Keys whose entries would lie beyond the block are not read.
  const int32_t keyCount = GetKeyCount();
  // Leaf pages hold their refs from LeafRefOffset(0). Internal pages put an array of maxKeys
  // 4-byte child numbers first, then the refs. With maxKeys 10, key 2's ref lies at kBodyStart +
  // 40 + 16.
  const bool leaf = GetIsLeafPage() != 0;
  const uint64_t maxKeys = static_cast<uint32_t>(GetMaxKeyCount());
  const uint64_t blockSize = BlockSize();
  const int32_t cacheLog2 = Cache().Log2BlockSize();
  const int32_t self = static_cast<int32_t>(blockNum_);
  const int32_t indexNumber = GetIndexNumber();
  for (int32_t i = 0; i < keyCount; ++i) {
    const uint64_t refOffset = leaf ? fmt::index::LeafRefOffset(0) + 8ull * i
                                    : fmt::index::kBodyStart + 4 * maxKeys + 8ull * i;
    const uint64_t childOffset = fmt::index::InternalChildOffset(0) + 4ull * i;
    // The first key whose ref or child entry would pass the block end ends the loop, so a corrupt
    // key count cannot read out of bounds.
    if (refOffset + 8 > blockSize || (!leaf && childOffset + 4 > blockSize)) break;
    const uint8_t* b = bytes_.data();
    const uint64_t ref = fmt::DecodeFixed64(b + refOffset);
    // Validity uses the summary's log2 and slot size, while the target block below is found with
    // the cache's log2 size.
    const bool valid = fmt::IsValidRefNum(ref, info.Log2BlockSize, info.RecLenPlusTrailer);
    const char* validity = valid ? "The RefNum is valid." : "The RefNum is invalid.";
    if (leaf) {
      const uint64_t target = fmt::RefBlock(ref, cacheLog2);
      // A target past int32 range cannot be a block and is treated as unreadable.
      const int kind = target > INT32_MAX ? BlockStore::kUnreadable : KindAt(static_cast<int64_t>(target));
      const int32_t shown = static_cast<int32_t>(target);
      // Three outcomes: unreadable target (validity undetermined), target not data (validity
      // shown), or data target with an invalid ref.
      if (kind == BlockStore::kUnreadable)
        ReportError(rcLeafKeyNotData, {i, self, indexNumber, shown, High(ref), Low(ref),
                                       std::string("The RefNum validity is undetermined.")});
      else if (kind != fmt::btData)
        ReportError(rcLeafKeyNotData, {i, self, indexNumber, shown, High(ref), Low(ref), std::string(validity)});
      else if (!valid)
        ReportError(rcLeafKeyBadRefNum, {i, self, indexNumber, shown, High(ref), Low(ref)});
    } else {
      const int32_t child = fmt::DecodeInt32(b + childOffset);
      const int kind = KindAt(child);
      if (kind == BlockStore::kUnreadable)
        ReportError(rcInternalKeyNotIndex, {i, self, indexNumber, child, High(ref), Low(ref),
                                            std::string("The RefNum validity is undetermined.")});
      else if (!IsIndexKind(kind))
        ReportError(rcInternalKeyNotIndex, {i, self, indexNumber, child, High(ref), Low(ref), std::string(validity)});
      else if (!valid)
        ReportError(rcInternalKeyBadRefNum, {i, self, indexNumber, child, High(ref), Low(ref)});
    }
  }
  bracket.End();
}

// ---------------------------------------------------------------------------------------------
// TffIndexHeaderBlock

int TffIndexHeaderBlock::DescribedIndexCount() {
  // A negative cached count means the header bytes have not been read yet; later calls reuse the
  // value.
  if (indexCount_ < 0) indexCount_ = static_cast<int>(fmt::index::DescribedIndexCount(bytes_.data()));
  return indexCount_;
}

void TffIndexHeaderBlock::VerifyRepair(bool) {
  // 1. The summary.
  TffGeneralFileInfo& info = Info();
  const hlff2::Dictionary& dict = info.Dict();
  // 2. The row count.
  const int32_t rows = DescribedIndexCount();
  // On a row count mismatch the rows cannot be paired with the dictionary's indexes, so no row is
  // checked.
  if (rows != dict.IndexCount()) {
    ReportError(rcIndexRowCount, {rows, static_cast<int32_t>(dict.IndexCount())});
    return;
  }
  // 3. Each row.
  const uint8_t* b = bytes_.data();
  const int32_t records = info.RecordCount;
  for (int32_t r = 0; r < rows; ++r) {
    const uint32_t row = static_cast<uint32_t>(r);
    const hlff2::IndexDef& index = dict.Index(r);
    if (index.keyLength != fmt::index::RowKeyLength(b, row))
      ReportError(rcIndexKeyLength, {r, static_cast<int32_t>(fmt::index::RowKeyLength(b, row)),
                                     static_cast<int32_t>(index.keyLength)});
    if (fmt::index::RowKeyCount(b, row) != records)
      ReportError(rcIndexKeyCount, {r, fmt::index::RowKeyCount(b, row), records});
    const int32_t root = fmt::index::RowRootPage(b, row);
    // A root page is required exactly when the table has records; an empty table must have none.
    if (records != 0) {
      if (root == fmt::kNoBlock) ReportError(rcNoRootPage, {r});
      else if (!IsIndexKind(KindAt(root))) ReportError(rcBadRootPage, {r, root});
    } else if (root != fmt::kNoBlock) {
      ReportError(rcBadRootPage, {r, root});
    }
    // Only the first row must carry the keys-are-refs flag.
    if (r == 0 && !(fmt::index::RowIndexFlags(b, 0) & fmt::index::kFlagKeysAreRefs)) ReportError(rcNoKeysAreRefsFlag, {});
    // The duplicates flag is required only for indexes the dictionary allows duplicates in; an
    // extra flag is not reported.
    if (index.allowDuplicates && !(fmt::index::RowIndexFlags(b, row) & fmt::index::kFlagDuplicates))
      ReportError(rcNoDuplicatesFlag, {r, r});
  }
}

// ---------------------------------------------------------------------------------------------
// TffDataBlock

bool TffDataBlock::IsUnusedLookupEntry(const uint8_t* entry) { return fmt::blob::LookupEntryUnused(entry); }

int TffDataBlock::CheckBLOB(uint64_t blobNum) { return CheckBLOBAt(Cache(), blobNum); }

// Answers 0 when the BLOB is sound or holds no segmented content, else the code of the first fault
// found. A segment that cannot be read becomes the bad-reference code for its role.
int CheckBLOBAt(hlff2::BlockCache& cache, uint64_t blobNum) {
  const uint64_t blockSize = cache.BlockSize();
  auto read = [&](uint64_t num, hlff2::BLOBSegment& seg) {
    try {
      seg = cache.ReadBLOBSegment(num);
      return true;
    } catch (const hlff2::Error&) {
      return false;
    }
  };
  // 1, 2. The header segment.
  uint32_t length;
  uint64_t lookupNum;
  {
    hlff2::BLOBSegment header;
    if (!read(blobNum, header)) return rcBLOBBadRef;
    const uint8_t* h = header.data();
    if (h[fmt::blob::kHdrMark] == fmt::blob::kMarkDeleted) return rcBLOBDeleted;
    if (h[fmt::blob::kHdrMark] != fmt::blob::kMarkLive) return rcBLOBBadHeader;
    // 3. Content kept elsewhere, or none.
    lookupNum = fmt::DecodeFixed64(h + fmt::blob::kHdrFirstLookup);
    const int32_t notSegmented = fmt::DecodeInt32(h + fmt::blob::kHdrNotSegmented);
    // Content kept elsewhere, or no lookup chain at all, leaves nothing to follow.
    if (fmt::RefIsNone(lookupNum) || notSegmented == -1 || notSegmented == -2) return 0;
    length = fmt::DecodeFixed32(h + fmt::blob::kHdrLength);
  }
  // 4. The first lookup segment.
  hlff2::BLOBSegment lookup;
  if (!read(lookupNum, lookup)) return rcBLOBBadLookupRef;
  // Lookup segments already visited are remembered, so a looping chain ends instead of running
  // forever.
  std::unordered_set<uint64_t> seen{lookupNum};
  // Entries are counted from 1 within each lookup segment.
  uint32_t k = 1;
  uint64_t total = 0;
  for (;;) {
    // 5. The entry and its content segment.
    const uint8_t* l = lookup.data();
    const uint8_t* entry = l + fmt::blob::LookupEntryOffset(k);
    // The walk ends once the content lengths summed so far reach the header length. For example,
    // with length 100 and entries of 60 and 40, total is 100 on the third pass and 0 is returned.
    if (total >= length || TffDataBlock::IsUnusedLookupEntry(entry)) return 0;
    total += fmt::DecodeFixed32(entry + 8);
    {
      hlff2::BLOBSegment content;
      if (!read(fmt::DecodeFixed64(entry), content)) return rcBLOBBadContentRef;
      if (content.data()[fmt::blob::kContentMark] != fmt::blob::kContentMarkByte) return rcBLOBContentSegment;
    }
    // 6. The next entry, or the next lookup segment. An entry that would lie beyond the block
    // ends the segment as its length does.
    const uint32_t segLength = fmt::DecodeFixed16(l + fmt::blob::kLookupLength);
    // The segment ends when its length holds no entry k+1, or when entry k+2's offset would pass
    // the block end; then the next lookup segment is read.
    if (!fmt::blob::LookupEntryExists(k + 1, segLength) ||
        lookup.offset + fmt::blob::LookupEntryOffset(k + 2) > blockSize) {
      const uint64_t next = fmt::DecodeFixed64(l + fmt::blob::kLookupNext);
      if (fmt::RefIsNone(next)) return 0;
      // A lookup chain that comes back to a segment it passed is a broken reference.
      if (!seen.insert(next).second) return rcBLOBBadLookupRef;
      // The old segment's block is released before the same variable is read into again.
      lookup.block.Release();
      if (!read(next, lookup)) return rcBLOBBadLookupRef;
      k = 1;
    } else {
      ++k;
    }
  }
}

// perBlock is acceptable only when it is non-negative, the slot size is positive, and perBlock
// slots fit after kFirstSlot. Every slot it would drop must carry the deleted mark.
bool TffDataBlock::RecordCountMendable(int32_t perBlock, int32_t slotSize) const {
  if (perBlock < 0 || slotSize <= 0) return false;
  const uint64_t room = BlockSize() - fmt::data::kFirstSlot;
  const uint64_t size = static_cast<uint64_t>(slotSize);
  if (static_cast<uint64_t>(perBlock) * size > room) return false;
  // The slots the block now holds that lie inside it; those from perBlock on would be dropped.
  const uint64_t held = std::min<uint64_t>(static_cast<uint64_t>(std::max<int32_t>(GetRecordCount(), 0)), room / size);
  for (uint64_t s = static_cast<uint64_t>(perBlock); s < held; ++s)
    if (bytes_.data()[fmt::data::kFirstSlot + s * size] != fmt::data::kDeletedMark) return false;
  return true;
}

void TffDataBlock::VerifyRepair(bool repair) {
  Bracket bracket(*this);
  CommonCheck(repair, bracket);

  // 1. The summary.
  TffGeneralFileInfo& info = Info();
  const hlff2::Dictionary& dict = info.Dict();
  const int32_t self = static_cast<int32_t>(blockNum_);

  // 2. RecordCount. The header's RecordsPerBlock is mended into the block only when the slots it
  // gives all fit the block and none that it would take away holds a live record: the header's
  // value has no check of its own, and a wrong one would otherwise be written into every block,
  // dropping records or making slots of bytes that are no record.
  if (GetRecordCount() != info.RecordsPerBlock) {
    ReportError(rcDataRecordCount, {self, GetRecordCount(), info.RecordsPerBlock});
    if (repair && RecordCountMendable(info.RecordsPerBlock, info.RecLenPlusTrailer)) {
      bracket.Begin();
      SetRecordCount(info.RecordsPerBlock);
      ReportFix(rcDataRecordCount, {self, info.RecordsPerBlock});
    }
  }
  // 3. RecordLength.
  const int32_t recordLength = static_cast<int32_t>(dict.RecordLength());
  // The dictionary's record length is taken as right, and any other stored length is overwritten.
  if (GetRecordLength() != recordLength) {
    ReportError(rcDataRecordLength, {self, GetRecordLength(), recordLength});
    if (repair) {
      bracket.Begin();
      SetRecordLength(recordLength);
      ReportFix(rcDataRecordLength, {self, recordLength});
    }
  }
  // 4. The links.
  const int32_t next = GetNextDataBlock();
  // Both data links are reported only; a missing link (kNoBlock) is allowed.
  if (next != fmt::kNoBlock && KindAt(next) != fmt::btData) ReportError(rcDataBadNext, {self, next});
  const int32_t prev = GetPrevDataBlock();
  if (prev != fmt::kNoBlock && KindAt(prev) != fmt::btData) ReportError(rcDataBadPrev, {self, prev});

  // 5. BLOB fields, when the table keeps its BLOBs in this file. Slots that would reach beyond the
  // block are not read. A field is set to null only where the records lie in the header's slots:
  // its slot size is the dictionary's, or an index confirms the other one (slots with a trailer).
  // With a slot size that is merely wrong the slots are not where the records are, and the write
  // would land inside a record (the pack that these errors call for reads the records in their
  // places, and writes null for a broken BLOB).
  if (!info.BLOBFields().empty() && dict.FileCount() == 1 && info.RecLenPlusTrailer > 0) {
    const uint64_t slotSize = static_cast<uint32_t>(info.RecLenPlusTrailer);
    const bool slotsInPlace = slotSize == dict.RecLenPlusTrailer();
    const uint64_t blockSize = BlockSize();
    const int32_t slots = GetRecordCount();
    // Each slot is visited up to the block's own record count. The first slot whose record would
    // pass the block end stops the walk.
    for (int32_t s = 0; s < slots; ++s) {
      const uint64_t offset = fmt::data::kFirstSlot + slotSize * static_cast<uint64_t>(s);
      if (offset + fmt::data::kRecordStart + dict.RecordLength() > blockSize) break;
      // Deleted slots hold no record and are not checked.
      if (bytes_.data()[offset] == fmt::data::kDeletedMark) continue;
      for (const auto& field : info.BLOBFields()) {
        const uint8_t* record = bytes_.data() + offset + fmt::data::kRecordStart;
        hlff2::Value value;
        if (dict.GetField(record, field.field, value)) continue;
        const uint64_t num = static_cast<uint64_t>(std::get<int64_t>(value));
        const int code = CheckBLOB(num);
        if (code == 0) continue;
        const std::string keyText = info.KeyText(record);
        ReportError(code, {field.name, High(num), Low(num), keyText, s, self});
        // Even when repairing, the field is set to null only when the slots are known to hold
        // records at these offsets.
        if (repair && (slotsInPlace || info.HeaderSlotsHoldRecords(Cache()))) {
          bracket.Begin();
          dict.SetFieldNull(Writable() + offset + fmt::data::kRecordStart, field.field);
          ReportFix(code, {field.name, keyText, s, self});
        }
      }
    }
  }
  bracket.End();
}

// ---------------------------------------------------------------------------------------------

BlockPtr MakeBlockObject(std::shared_ptr<OpenTableFile> file, uint32_t blockNum, BlockBytes bytes) {
  // Free blocks get the base class, so they receive only the common checks. Any kind not listed,
  // including an unknown one, gets Tffv2FileBlock.
  switch (fmt::KindOf(bytes.data())) {
    case fmt::btFileHeader: return std::make_shared<TffFileHeaderBlock>(std::move(file), blockNum, std::move(bytes));
    case fmt::btIndexHeader: return std::make_shared<TffIndexHeaderBlock>(std::move(file), blockNum, std::move(bytes));
    case fmt::btData: return std::make_shared<TffDataBlock>(std::move(file), blockNum, std::move(bytes));
    case fmt::btIndex: return std::make_shared<TffIndexBlock>(std::move(file), blockNum, std::move(bytes));
    case fmt::btBLOB: return std::make_shared<TffBLOBBlock>(std::move(file), blockNum, std::move(bytes));
    case fmt::btStream: return std::make_shared<TffStreamBlock>(std::move(file), blockNum, std::move(bytes));
    case fmt::btFree: return std::make_shared<TffFileBlock>(std::move(file), blockNum, std::move(bytes));
    default: return std::make_shared<Tffv2FileBlock>(std::move(file), blockNum, std::move(bytes));
  }
}

}  // namespace hlrepair
