#pragma once
// TffRepairEngine checks one table file from end to end and, asked to repair, mends it. A run:
//
//   1. Phase 1: the file header block is checked (and mended).
//   2. Phase 2: every other block, in block-number order, is checked (and mended); data blocks
//      are filed in the data chain manager, free blocks in the free chain manager.
//   3. (Repair) Blocks of unknown kind, which the repair has marked free, are let go: a data block
//      naming one loses that link and the block joins the free list.
//   4. Phase 4: the used data block chain: breaks (43) and blocks outside it (42), and (repair)
//      the links mended in the blocks, the last block's next link and the header's LastDataBlock.
//   5. Phase 7 (repair, when the worst error needs it): the table is packed from the live records
//      of the data blocks the scan found, in chain order.
//
// The engine works through the one registered file interface of the process, so one engine is
// open at a time; a window runs it off its own thread and takes the events in order.
//
// Errors and fixes arrive as numbered reports through events, in the order they are found. A
// verify stops at the error limit (10000 lines); a repair has none. Both run on the caller's
// thread to their end; OnComplete is called once at the end of every run, also when it ends by an
// exception (which then goes on to the caller).
//
// Beyond the links the chain managers look at, phase 4 also checks that the chain is linked both
// ways and that the file header names its first block (error 43 when it is not and no other error
// explains it); a repair mends that too.

#include "repair/chain_mgr.h"
#include "repair/file_block.h"
#include "repair/file_interface.h"
#include "repair/general_file_info.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

namespace hlrepair {

class TffRepairEngine {
 public:
  enum EngineState : int { stIdle = 0, stVerifying = 2, stRepairing = 3 };
  enum Phase : int { phFileHeader = 1, phBlocks = 2, phChains = 4, phPack = 7 };
  static constexpr int kDefaultErrorLimit = 10000;

  using ProgressEvent = std::function<void(TffRepairEngine& sender, int state, int phase, const std::string& text,
                                           int position, int total)>;
  using CompleteEvent = std::function<void(TffRepairEngine& sender)>;

  TffRepairEngine();
  ~TffRepairEngine();
  TffRepairEngine(const TffRepairEngine&) = delete;
  TffRepairEngine& operator=(const TffRepairEngine&) = delete;

  // Opens a table through the registered interface that handles it. readOnly opens it for
  // reading only (shared), as a verify needs; Repair then cannot mend anything. Throws
  // hlff2::Error: "File <name> does not exist." (the file open before stays open), "Could not find
  // an interface to handle this file.", or the interface's refusal.
  void Open(const std::string& fileName, bool readOnly = false);
  // Throws "The Verify method can be called only when the repair engine is idle." during a run.
  void Verify();
  // Throws "The Repair method can be called only when the repair engine is idle." during a run.
  void Repair();

  int State() const { return state_; }
  int ErrorCount() const { return static_cast<int>(errorLines_.size()); }
  int FixCount() const { return static_cast<int>(fixLines_.size()); }
  int ErrorCodes(int i) const { return errorCodes_.at(static_cast<size_t>(i)); }
  const std::vector<int>& ErrorCodeList() const { return errorCodes_; }
  const std::vector<std::string>& ErrorLines() const { return errorLines_; }
  const std::vector<std::string>& FixLines() const { return fixLines_; }
  int HighestSeverity() const { return highest_; }
  bool ErrorLimitReached() const { return limitReached_; }

  // The phase text of a state and phase ("" for any other combination).
  static std::string PhaseText(int state, int phase);

  // Ours: whether the last run packed the table, and the records the packed table holds.
  bool Packed() const { return packed_; }
  int64_t PackedRecordCount() const { return packedRecords_; }
  // Ours: block repairs of the last run that ended by an exception (each shown through
  // OnShowMessage); a repair with any did not mend everything it reported.
  int RepairFailures() const { return repairFailures_; }
  const std::string& FileName() const { return fileName_; }
  TffFileInterface* Interface() const { return interface_; }
  const TffChainMgr& DataChains() const { return dataChains_; }

  int ErrorLimit = kDefaultErrorLimit;
  int32_t OutputVersion = 21500;

  ProgressEvent OnProgress;
  ReportEvent OnReportError;
  ReportEvent OnReportFix;
  CompleteEvent OnComplete;
  ShowMessageEvent OnShowMessage;

 private:
  void Run(int state);
  void RunSteps();
  void Progress(int position, int total);
  void HandleError(const TffFileBlock* block, int code, const std::string& text);
  void HandleFix(const TffFileBlock* block, int code, const std::string& text);
  void EngineError(int code, const TffFileBlock* block, const ReportValues& values);
  void EngineFix(int code, const TffFileBlock* block, const ReportValues& values);
  void Check(TffFileBlock& block);
  void ReleaseUnknownBlock(int32_t b);
  void CheckChains(bool repairing);
  void CheckChainLinks(bool repairing);
  void WriteDataLinks(int32_t block, int32_t next, int32_t prev);
  void SetHeaderField(const std::function<void(TffFileHeaderBlock&)>& change);
  TffGeneralFileInfo* Info() { return info_.get(); }

  int state_ = stIdle;
  int phase_ = 0;
  TffFileInterface* interface_ = nullptr;
  std::string fileName_;
  std::unique_ptr<TffGeneralFileInfo> info_;
  std::shared_ptr<TffFileHeaderBlock> header_;
  TffChainMgr dataChains_;
  TffChainMgr freeChains_;
  std::vector<int> errorCodes_;
  std::vector<std::string> errorLines_;
  std::vector<std::string> fixLines_;
  int highest_ = 0;
  bool limitReached_ = false;
  std::vector<int32_t> unknownBlocks_;
  bool usedBlocksTrusted_ = true;
  bool packed_ = false;
  int64_t packedRecords_ = -1;
  int repairFailures_ = 0;
  // Which blocks a link error of their own (32, 33) was reported for, and which header codes.
  std::set<std::pair<int32_t, int>> blockErrors_;
  // The data block links this run wrote, by block: next and previous (kKeep: not written).
  static constexpr int32_t kKeep = -2;
  std::unordered_map<int32_t, std::pair<int32_t, int32_t>> writtenLinks_;
};

}  // namespace hlrepair
