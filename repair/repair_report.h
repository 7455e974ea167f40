#pragma once
// The report of a verify or repair run over the tables of a folder (or one table file): the one
// producer of its lines, used by hloomctl and by the repair window alike.
//
//   "Working on " + path                    before each table
//   "Block %d (%d): %s" / "Error %d: %s"    each error (with a block / without one)
//   "..Block %d (%d): %s" / "..Fix, code %d: %s"   each fix
//   "The packed table holds N records."     after a pack
//   the summary of the table, its parts joined by a blank line (CR LF CR LF); for a run that a
//   failure ended part-way: "Verification did not complete successfully. Found %s." or
//   "Repair did not complete successfully. Found %s and repaired %s."
//   "Log.ff2 file backed up and reset."     instead of repairing an oversized log table
//   "FINISHED PROCESSING ALL FILES"         at the end, also when a table failed
//
// ProcessPath runs one engine per table and passes every line, in order, to a ReportSink, with the
// engine's progress, the messages a message box would show, and a FileReport per table. A sink
// may be called from whatever thread runs ProcessPath; a window adapts it by queuing the calls.
// Writing the lines to the event log is the sink's business (see repair/repair_command.h).

#include "repair/repair_engine.h"

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace hlrepair {

enum class RunMode { Verify = TffRepairEngine::stVerifying, Repair = TffRepairEngine::stRepairing };

// One error or fix as it was reported.
struct ReportedItem {
  int code = 0;
  int severity = 0;      // the code's severity (errors)
  bool hasBlock = false;
  int32_t block = 0;
  std::string text;      // the code's text filled in
  std::string line;      // the report line
};

// What became of one table.
struct FileReport {
  std::string path;
  RunMode mode = RunMode::Verify;
  std::vector<ReportedItem> errors;
  std::vector<ReportedItem> fixes;
  int highestSeverity = 0;
  bool errorLimitReached = false;
  bool packed = false;
  int64_t records = -1;     // records of the packed table, -1 without a pack
  int repairFailures = 0;   // block repairs that ended by an exception
  // verify: "clean", "damaged"; repair: "clean", "repaired", "packed", "incomplete" (errors left
  // that nothing mends, a mend left undone, or a mend that failed); both: "failed" (the table could not be opened or
  // the run failed; the pack failed); "reset" for a log table deleted instead of repaired.
  std::string outcome;
  std::string message;      // why the table failed
  std::string summary;
};

class ReportSink {
 public:
  virtual ~ReportSink() = default;
  // One line of the report. toLog is false for a line that goes to the report only.
  virtual void Line(const std::string& line, bool toLog) = 0;
  // The engine's progress within the current table.
  virtual void Progress(int position, int total) {
    (void)position;
    (void)total;
  }
  // What a message box would show: a block repair that failed, or the failure that ended a run.
  virtual void Message(const std::string& text) { (void)text; }
  // A table is done.
  virtual void FileDone(const FileReport& report) { (void)report; }
};

// "1 error", "0 errors", "12 errors".
std::string CountText(int64_t n, const std::string& singular, const std::string& plural);

// The summary of a run from its results, as the report shows it.
std::string SummaryText(RunMode mode, int errorCount, int fixCount, const std::vector<int>& errorCodes,
                        bool errorLimitReached);

// The summary of a run that a failure ended part-way: it claims no completion, no assessment and
// no pack, as nothing after the failure was checked or done.
std::string FailedSummaryText(RunMode mode, int errorCount, int fixCount);

// The outcome word of a finished run (see FileReport::outcome).
std::string OutcomeOf(const FileReport& report);

// Turns one engine's events into report lines and a FileReport.
class RepairReporter {
 public:
  RepairReporter(ReportSink& sink, RunMode mode, const std::string& path);
  // Sets the engine's five events.
  void Attach(TffRepairEngine& engine);
  // Once Verify or Repair has returned or raised: the packed table's size and the summary. The
  // engine's OnComplete comes before its failure is known, so the lines wait for this call.
  void Finish(bool failed);
  FileReport& Report() { return report_; }

 private:
  void Error(const TffFileBlock* block, int code, const std::string& text);
  void Fix(const TffFileBlock* block, int code, const std::string& text);
  void Complete(TffRepairEngine& engine);

  ReportSink& sink_;
  FileReport report_;
  bool completed_ = false;  // OnComplete came: the run began
  int errorCount_ = 0;
  int fixCount_ = 0;
};

struct ProcessOptions {
  int errorLimit = TffRepairEngine::kDefaultErrorLimit;
  int32_t outputVersion = 21500;
  // Deletes a file; answers 0 or the system's error code. Default: unlink.
  std::function<int(const std::string& path)> eraseFile;
};

struct ProcessResult {
  std::vector<FileReport> files;
  bool failed = false;   // a table ended the run early
  std::string failure;   // its message
  // Verify: no table had an error. Repair: every table was repaired (or was sound, or reset).
  bool Succeeded() const;
};

// The last line of every run; a failure that ended the run goes to the sink as a message after it.
inline constexpr const char* kEndOfRunLine = "FINISHED PROCESSING ALL FILES";

// The size above which a repair deletes the log table instead of repairing it.
constexpr int64_t kLogTableLimit = 2500000;

// The tables of a path: for a folder, every entry matching "*.ff2" in any case that is not a
// folder, in the order the file system lists them; for a file, the file. Throws hlff2::Error when
// the path does not exist or a folder cannot be read.
std::vector<std::string> TablesOf(const std::string& path);

// Runs an engine over every table of the path (a folder or one table file). A table that cannot
// be opened, or whose run fails, ends the loop there: "FINISHED PROCESSING ALL FILES" is still
// reported, then the failure goes to the sink as a message and into the result.
ProcessResult ProcessPath(const std::string& path, RunMode mode, ReportSink& sink, const ProcessOptions& options = {});

}  // namespace hlrepair
