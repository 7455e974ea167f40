/*
 * Drives one verify or repair run over a table file, opened through the interface the registry
 * finds for it. Open binds that interface's error, fix and message callbacks to the engine. Verify
 * or Repair then works through the file header, then the other blocks (recording data and free
 * links into two chain managers), then the release of blocks of unknown kind, then the used data
 * chain and, for a repair whose worst error calls for it, a pack. HandleError and HandleFix keep
 * the lines, codes, worst severity and per-block errors that later steps read. However a run ends,
 * the engine goes idle and OnComplete fires.
 */
#include "repair/repair_engine.h"

#include "ff2/error.h"
#include "ff2/format.h"

#include <sys/stat.h>

#include <algorithm>

namespace hlrepair {

namespace fmt = hlff2::format;

namespace {

// Fills the block number first, the code second and the text third; block 12, code 31 and text T
// with "Block %d, code %d: %s" give "Block 12, code 31: T".
std::string LineWithBlock(const char* form, const TffFileBlock* block, int code, const std::string& text) {
  return FormatText(form, {static_cast<int32_t>(block->GetBlockNum()), code, text});
}

// Runs a change of a block inside its own update bracket.
void Update(TffFileBlock& block, const std::function<void()>& change) {
  block.BeginUpdate();
  try {
    change();
  } catch (...) {
    // Ends the bracket when the change throws as well, so the block is not left open. A failure of
    // this EndUpdate is swallowed, so the change's own exception is the one rethrown.
    try {
      block.EndUpdate();
    } catch (...) {
    }
    throw;
  }
  block.EndUpdate();
}

}  // namespace

TffRepairEngine::TffRepairEngine() = default;

// Drops the header block and the summary before closing the interface; a failing Close is
// swallowed, because a destructor must not throw.
TffRepairEngine::~TffRepairEngine() {
  header_.reset();
  info_.reset();
  if (interface_) {
    try {
      interface_->Close();
    } catch (...) {
    }
  }
}

std::string TffRepairEngine::PhaseText(int state, int phase) {
  const bool verifying = state == stVerifying;
  if (state != stVerifying && state != stRepairing) return {};
  switch (phase) {
    case phFileHeader: return verifying ? "Verifying file header" : "Repairing file header";
    case phBlocks: return verifying ? "Scanning blocks" : "Repairing blocks";
    case phChains: return verifying ? "Verifying block chains" : "Repairing block chains";
    case phPack: return verifying ? "" : "Packing";
    default: return {};
  }
}

void TffRepairEngine::Open(const std::string& fileName, bool readOnly) {
  struct stat st {};
  // The existence check comes before anything is torn down, so a missing file leaves the file that
  // is already open in place.
  if (::stat(fileName.c_str(), &st) != 0) throw hlff2::Error("File " + fileName + " does not exist.");
  header_.reset();
  info_.reset();
  // From here on, a failure (no interface found, or its Open throwing) leaves the engine with no
  // interface and no file name, so a later run fails with "No table file is open."
  if (interface_) interface_->Close();
  interface_ = nullptr;
  fileName_.clear();
  TffFileInterface* found = registry::Find(fileName);
  if (!found) throw hlff2::Error("Could not find an interface to handle this file.");
  found->Open(fileName, readOnly);
  interface_ = found;
  fileName_ = fileName;
  interface_->SetOnReportError([this](const TffFileBlock* b, int code, const std::string& text) { HandleError(b, code, text); });
  interface_->SetOnReportFix([this](const TffFileBlock* b, int code, const std::string& text) { HandleFix(b, code, text); });
  // Every message the interface shows is counted as a failed repair before it is passed on.
  interface_->OnShowMessage = [this](const std::string& message) {
    ++repairFailures_;
    if (OnShowMessage) OnShowMessage(message);
  };
  info_ = interface_->CreateFileInfo();
  dataChains_.Clear();
  freeChains_.Clear();
}

void TffRepairEngine::Verify() {
  if (state_ != stIdle) throw hlff2::Error("The Verify method can be called only when the repair engine is idle.");
  Run(stVerifying);
}

void TffRepairEngine::Repair() {
  if (state_ != stIdle) throw hlff2::Error("The Repair method can be called only when the repair engine is idle.");
  Run(stRepairing);
}

void TffRepairEngine::Run(int state) {
  // 1. A clean slate.
  dataChains_.Clear();
  // Every per-run list and counter is reset, so results read after one run never carry over from
  // an earlier run; packedRecords_ stays -1 until a pack succeeds.
  freeChains_.Clear();
  errorCodes_.clear();
  errorLines_.clear();
  fixLines_.clear();
  unknownBlocks_.clear();
  limitReached_ = false;
  highest_ = 0;
  packed_ = false;
  packedRecords_ = -1;
  repairFailures_ = 0;
  blockErrors_.clear();
  writtenLinks_.clear();
  state_ = state;
  // 2. Whatever ends the run: idle, then OnComplete.
  try {
    RunSteps();
  } catch (...) {
    // On an exception the header block is still released, the engine goes idle and OnComplete
    // fires before the exception continues.
    header_.reset();
    state_ = stIdle;
    if (OnComplete) OnComplete(*this);
    throw;
  }
  header_.reset();
  state_ = stIdle;
  if (OnComplete) OnComplete(*this);
}

void TffRepairEngine::RunSteps() {
  if (!interface_) throw hlff2::Error("No table file is open.");
  const bool repairing = state_ == stRepairing;

  // 3. A new summary; UsedBlocks is trusted until the header check says otherwise.
  info_.reset();
  info_ = interface_->CreateFileInfo();
  // Only error 16 clears this flag and its fix sets it again; the flag decides below whether the
  // header's UsedBlocks bounds the block scan.
  usedBlocksTrusted_ = true;

  // 4. The file header.
  header_ = interface_->GetFileHeaderBlock();
  if (!header_) throw hlff2::Error("No table file is open.");
  header_->OnGetInfo = [this] { return Info(); };

  // 5. Phase 1.
  phase_ = phFileHeader;
  Progress(25, 100);
  Check(*header_);
  Progress(100, 100);
  if (limitReached_) return;

  // 6. Phase 2: every other block. A BlockSize that is none of the sizes leaves UsedBlocks
  // unchecked (error 5 alone); the scan then covers the blocks the file holds, as one that stopped
  // short would have the chain mend cut the data blocks beyond it off the chain, and one that went
  // past the end would fail.
  phase_ = phBlocks;
  const bool sizeKnown = fmt::IsValidBlockSize(header_->GetBlockSize());
  // The header's UsedBlocks is used only when no error 16 stands against it and the block size is
  // valid; otherwise the estimate is used.
  const int32_t blockCount =
      usedBlocksTrusted_ && sizeKnown ? header_->GetUsedBlocks() : header_->GetEstimatedUsedBlocks();
  {
    // The most blocks the file can hold.
    const int64_t possible = static_cast<int64_t>(header_->GetFileSize() / fmt::kMinBlockSize) + 1;
    const int64_t hint = std::min<int64_t>(blockCount, possible);
    if (hint > 0) {
      dataChains_.Reserve(static_cast<uint32_t>(hint));
      freeChains_.Reserve(static_cast<uint32_t>(hint));
    }
  }
  Progress(0, blockCount);
  // Block 0 is the header, already checked in phase 1; a count of 1 or less scans nothing.
  for (int32_t b = 1; b < blockCount; ++b) {
    BlockPtr block = interface_->GetBlock(b);
    const int kind = block->GetBlockType();
    // Links go into the chain managers before the block's own check, so they record what the file
    // held, not what a repair of this block writes.
    if (kind == fmt::btData) {
      const auto& data = static_cast<const TffDataBlock&>(*block);
      dataChains_.AddBlock(b, data.GetNextDataBlock(), data.GetPrevDataBlock());
    } else if (kind == fmt::btFree) {
      freeChains_.AddBlock(b, block->GetNextBlock(), fmt::kNoBlock);
    }
    block->OnGetInfo = [this] { return Info(); };
    Check(*block);
    block.reset();
    // The total includes the unknown blocks found so far, because step 8 takes one step for each;
    // at block 50 of 100 with two unknown blocks the report is 50 of 102.
    Progress(b, blockCount + static_cast<int>(unknownBlocks_.size()));
    if (limitReached_) return;
  }

  // 7.
  freeChains_.Finish();
  dataChains_.Finish();

  // 8. Blocks of unknown kind, last found first.
  if (repairing) {
    // Each release reports a position equal to the total: the scan's count plus the unknown blocks
    // still listed. With 100 blocks and two listed this gives 101 of 101, then 100 of 100. A
    // verify only reports these blocks.
    while (!unknownBlocks_.empty()) {
      const int32_t b = unknownBlocks_.back();
      ReleaseUnknownBlock(b);
      unknownBlocks_.pop_back();
      const int listed = static_cast<int>(unknownBlocks_.size());
      Progress(blockCount + listed, blockCount + listed);
    }
  }

  // 9. Phase 4: the used data block chain.
  if (limitReached_) return;
  phase_ = phChains;
  CheckChains(repairing);

  // 10. The pack.
  if (limitReached_) return;
  // Packs only when the worst severity is exactly svPack; a repair whose worst error is fixed in
  // place, or that reached svUnsalvageable, is not packed.
  if (repairing && highest_ == svPack) {
    std::vector<int32_t> blocks;
    // The blocks to keep: the used chain in order, followed by the orphans.
    for (const auto& link : dataChains_.FirstChain()) blocks.push_back(link.block);
    for (int32_t orphan : dataChains_.Orphans()) blocks.push_back(orphan);
    header_.reset();
    interface_->OnPackProgress = [this](TffFileInterface&, int position, int total) { Progress(position, total); };
    interface_->SetOutputVersion(OutputVersion);
    phase_ = phPack;
    interface_->Pack(blocks);
    packed_ = interface_->PackSucceeded();
    if (packed_) packedRecords_ = interface_->PackedRecordCount();
  }
}

void TffRepairEngine::Progress(int position, int total) {
  if (OnProgress) OnProgress(*this, state_, phase_, PhaseText(state_, phase_), position, total);
}

void TffRepairEngine::Check(TffFileBlock& block) {
  if (state_ == stRepairing) {
    // A repair that fails was shown to the user (and counted); the run goes on.
    block.Repair();
  } else {
    block.Verify();
  }
}

// ---------------------------------------------------------------------------------------------
// Reports

void TffRepairEngine::HandleError(const TffFileBlock* block, int code, const std::string& text) {
  errorLines_.push_back(block ? LineWithBlock("Block %d, code %d: %s", block, code, text)
                              : FormatText("Code %d: %s", {code, text}));
  errorCodes_.push_back(code);
  // Keeps the worst severity seen; code 9 (svPack) followed by code 4 (svFixInPlace) leaves
  // svPack, which later triggers the pack.
  highest_ = std::max<int>(highest_, ErrorSeverity(code));
  // A UsedBlocks count found wrong no longer bounds the block scan.
  if (code == rcBadUsedBlocks) usedBlocksTrusted_ = false;
  if (code == rcUnknownBlockType && block) unknownBlocks_.push_back(static_cast<int32_t>(block->GetBlockNum()));
  // The (block, code) pair lets CheckChainLinks tell a link that a block's own error already
  // explains apart from a break in the chain.
  if (block) blockErrors_.emplace(static_cast<int32_t>(block->GetBlockNum()), code);
  if (OnReportError) OnReportError(block, code, text);
  // Only a verify stops at ErrorLimit; a repair is never cut short by it.
  if (state_ == stVerifying && ErrorCount() >= ErrorLimit) limitReached_ = true;
}

void TffRepairEngine::HandleFix(const TffFileBlock* block, int code, const std::string& text) {
  fixLines_.push_back(block ? LineWithBlock("Block %d (%d): %s", block, code, text)
                            : FormatText("Code %d: %s", {code, text}));
  if (code == rcBadUsedBlocks) usedBlocksTrusted_ = true;
  if (OnReportFix) OnReportFix(block, code, text);
}

void TffRepairEngine::EngineError(int code, const TffFileBlock* block, const ReportValues& values) {
  HandleError(block, code, ErrorText(code, values));
}

void TffRepairEngine::EngineFix(int code, const TffFileBlock* block, const ReportValues& values) {
  HandleFix(block, code, FixText(code, values));
}

// ---------------------------------------------------------------------------------------------
// Mending

void TffRepairEngine::SetHeaderField(const std::function<void(TffFileHeaderBlock&)>& change) {
  Update(*header_, [&] { change(*header_); });
}

void TffRepairEngine::WriteDataLinks(int32_t block, int32_t next, int32_t prev) {
  BlockPtr b = interface_->GetBlock(block);
  if (b->GetBlockType() != fmt::btData) return;
  auto& data = static_cast<TffDataBlock&>(*b);
  Update(data, [&] {
    if (next != kKeep) data.SetNextDataBlock(next);
    if (prev != kKeep) data.SetPrevDataBlock(prev);
  });
  // Records the links written, merged with earlier writes: writing next 9 to block 5 and then prev
  // 3 leaves {9, 3}, and kKeep marks a side never written. A throwing Update skips this, so only
  // completed writes are recorded.
  auto [it, fresh] = writtenLinks_.try_emplace(block, kKeep, kKeep);
  if (next != kKeep) it->second.first = next;
  if (prev != kKeep) it->second.second = prev;
}

void TffRepairEngine::ReleaseUnknownBlock(int32_t b) {
  try {
    // A block whose own repair failed is not free and stays where it is.
    if (interface_->GetBlock(b)->GetBlockType() != fmt::btFree) return;
    // 1. A data block naming it loses that link.
    int32_t newFirst = fmt::kNoBlock, newLast = fmt::kNoBlock;
    int32_t referrer;
    // A data block whose previous link names the freed block becomes the chain's new first; one
    // whose next link names it becomes the new last. The link found is cut to kNoBlock.
    if (dataChains_.FindReference(b, true, referrer)) {
      BlockPtr r = interface_->GetBlock(referrer);
      if (r->GetBlockType() == fmt::btData) {
        if (static_cast<TffDataBlock&>(*r).GetPrevDataBlock() == b) {
          WriteDataLinks(referrer, kKeep, fmt::kNoBlock);
          newFirst = referrer;
        } else {
          WriteDataLinks(referrer, fmt::kNoBlock, kKeep);
          newLast = referrer;
        }
      }
    }
    // 2. The free list.
    int32_t freeReferrer;
    // When no free block already points to it, the block goes to the front of the free list: its
    // next link takes the old FirstFreeBlock before the header points at it. If the header already
    // names it, it is only added to the free chain manager.
    if (!freeChains_.FindReference(b, false, freeReferrer)) {
      BlockPtr block = interface_->GetBlock(b);
      if (header_->GetFirstFreeBlock() == b) {
        freeChains_.AddBlock(b, block->GetNextBlock(), fmt::kNoBlock);
      } else {
        Update(*block, [&] { block->SetNextBlock(header_->GetFirstFreeBlock()); });
        SetHeaderField([&](TffFileHeaderBlock& h) {
          h.SetFirstFreeBlock(b);
          // Ours: the header counts the blocks of its free list.
          h.SetAvailBlocks(h.GetAvailBlocks() + 1);
        });
      }
    }
    // 3, 4. The header's ends of the data chain.
    if (header_->GetFirstDataBlock() == b && newFirst != fmt::kNoBlock)
      SetHeaderField([&](TffFileHeaderBlock& h) { h.SetFirstDataBlock(newFirst); });
    // The header's ends move only when they named the freed block and step 1 found a block to take
    // its place.
    if (header_->GetLastDataBlock() == b && newLast != fmt::kNoBlock)
      SetHeaderField([&](TffFileHeaderBlock& h) { h.SetLastDataBlock(newLast); });
  } catch (const std::exception& e) {
    // The failure is counted and shown, and the caller goes on releasing the other unknown blocks.
    ++repairFailures_;
    if (OnShowMessage) OnShowMessage(e.what());
  }
}

void TffRepairEngine::CheckChains(bool repairing) {
  // The order matters: merging and attaching orphans write links that CheckChainLinks then reads
  // from writtenLinks_ instead of reporting them as breaks.
  if (!dataChains_.IsSingleChain()) {
    EngineError(rcBrokenDataChain, nullptr, {});
    if (repairing) {
      // Each join writes both directions: a's next becomes c and c's previous becomes a.
      dataChains_.MergeChains([this](int32_t a, int32_t c) {
        WriteDataLinks(a, c, kKeep);
        WriteDataLinks(c, kKeep, a);
      });
      EngineFix(rcBrokenDataChain, nullptr, {});
    }
  }
  Progress(20, 100);
  if (dataChains_.HasOrphans()) {
    EngineError(rcOrphanDataBlocks, nullptr, {});
    if (repairing) {
      dataChains_.AttachOrphans(
          [this](int32_t a, int32_t c) {
            WriteDataLinks(a, fmt::kNoBlock, c);
            WriteDataLinks(c, a, kKeep);
          },
          header_->GetFirstDataBlock());
      EngineFix(rcOrphanDataBlocks, nullptr, {});
    }
  }
  Progress(40, 100);
  CheckChainLinks(repairing);
  if (repairing) {
    const int32_t last = dataChains_.LastBlock();
    // In a repair the chain's last block must end the chain; a next link that is not kNoBlock is
    // cleared and reported as fix 2 with the value kNoBlock.
    if (last != fmt::kNoBlock && dataChains_.LastBlockNext() != fmt::kNoBlock) {
      BlockPtr block = interface_->GetBlock(last);
      if (block->GetBlockType() == fmt::btData) {
        WriteDataLinks(last, fmt::kNoBlock, kKeep);
        EngineFix(rcBadNextBlock, block.get(), {fmt::kNoBlock});
      }
    }
    if (header_->GetLastDataBlock() != last) {
      SetHeaderField([&](TffFileHeaderBlock& h) { h.SetLastDataBlock(last); });
      EngineFix(rcBadLastDataBlock, header_.get(), {last});
    }
  }
  Progress(100, 100);
}

// The links that the steps above leave alone: every block's previous link, and the header's
// first (and, for a verify, last) block. A wrong one that no error of its own explains is a break
// in the chain (43).
void TffRepairEngine::CheckChainLinks(bool repairing) {
  // With more than one chain there is no single first or last; CheckChains has already reported
  // error 43 in that case.
  if (!dataChains_.IsSingleChain()) return;
  const bool reported = std::find(errorCodes_.begin(), errorCodes_.end(), rcBrokenDataChain) != errorCodes_.end();
  auto explained = [this](int32_t block, int code) { return blockErrors_.count({block, code}) > 0; };
  std::vector<TffChainMgr::Link> links = dataChains_.FirstChain();
  // Links written earlier in this run replace the values read from the file, so a link already
  // mended is not counted as wrong; a block read with next 7 but rewritten to next 9 is judged by
  // 9.
  for (auto& link : links) {
    auto it = writtenLinks_.find(link.block);
    if (it == writtenLinks_.end()) continue;
    if (it->second.first != kKeep) link.statedNext = it->second.first;
    if (it->second.second != kKeep) link.statedPrev = it->second.second;
  }
  const int32_t first = links.empty() ? fmt::kNoBlock : links.front().block;
  const int32_t last = links.empty() ? fmt::kNoBlock : links.back().block;
  const int32_t headerBlock = static_cast<int32_t>(header_->GetBlockNum());
  // A wrong FirstDataBlock in the header counts as a break only when neither error 8 nor error 9
  // on the header explains it.
  const bool headerFirstWrong = header_->GetFirstDataBlock() != first &&
                                !explained(headerBlock, rcNoFirstDataBlock) && !explained(headerBlock, rcBadFirstDataBlock);
  // The previous and next links each block should have.
  std::vector<std::pair<int32_t, int32_t>> wrongPrev, wrongNext;
  for (size_t i = 0; i < links.size(); ++i) {
    const int32_t wantPrev = i == 0 ? fmt::kNoBlock : links[i - 1].block;
    const int32_t wantNext = i + 1 == links.size() ? fmt::kNoBlock : links[i + 1].block;
    if (links[i].statedPrev != wantPrev && !explained(links[i].block, rcDataBadPrev))
      wrongPrev.emplace_back(links[i].block, wantPrev);
    if (links[i].statedNext != wantNext && !explained(links[i].block, rcDataBadNext))
      wrongNext.emplace_back(links[i].block, wantNext);
  }
  // A repair mends the last block's next link and the header's LastDataBlock itself (fixes 2, 14).
  const bool lastNextWrong = !wrongNext.empty() && wrongNext.back().first == last;
  const bool headerLastWrong = header_->GetLastDataBlock() != last && !explained(headerBlock, rcNoLastDataBlock) &&
                               !explained(headerBlock, rcBadLastDataBlock);
  const bool broken = headerFirstWrong || !wrongPrev.empty() || !wrongNext.empty() || headerLastWrong;
  if (!broken) return;
  if (!reported) EngineError(rcBrokenDataChain, nullptr, {});
  if (!repairing) return;
  for (const auto& [block, prev] : wrongPrev) WriteDataLinks(block, kKeep, prev);
  for (const auto& [block, next] : wrongNext)
    if (block != last || !lastNextWrong) WriteDataLinks(block, next, kKeep);
  // The header's first block is set whenever it differs, even when its own error explains the
  // difference.
  if (header_->GetFirstDataBlock() != first) SetHeaderField([&](TffFileHeaderBlock& h) { h.SetFirstDataBlock(first); });
  // Fix 43 is reported only when this check raised error 43 itself.
  if (!reported) EngineFix(rcBrokenDataChain, nullptr, {});
}

}  // namespace hlrepair
