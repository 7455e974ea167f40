/*
 * Runs verify or repair over one table file or over every .ff2 file in a folder, and turns a
 * repair engine's callbacks into per-table reports and readable summaries. ProcessPath lists
 * tables with TablesOf and deletes oversized log tables instead of repairing them. For every other
 * table it opens a TffRepairEngine and attaches a RepairReporter, whose Error and Fix handlers
 * store items and echo lines to the sink. The engine's completion callback fills in severity,
 * counts, summary and outcome, and Finish then prints that summary, or a failure summary if an
 * exception stopped the work. ProcessResult::Succeeded judges the run from the stored outcomes.
 */
#include "repair/repair_report.h"

#include "ff2/error.h"
#include "platform/text.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>

namespace hlrepair {

namespace {

// The parts of a summary are joined by two line breaks.
constexpr const char* kPartBreak = "\r\n\r\n";

using hl::platform::SameText;

// A string shorter than the ending never matches; otherwise only its tail is compared, ignoring
// case, so "a.ff2" ends with ".FF2".
bool EndsWithIgnoringCase(const std::string& s, const std::string& end) {
  return s.size() >= end.size() && SameText(std::string_view(s).substr(s.size() - end.size()), end);
}

// Takes the text after the last '/', or the whole path if there is none: "data/LOG.FF2" gives
// "LOG.FF2".
std::string NameOf(const std::string& path) {
  auto slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Returns 0 on success, or the errno read straight after unlink, so the caller can pass it to
// strerror.
int Unlink(const std::string& path) { return ::unlink(path.c_str()) == 0 ? 0 : errno; }

}  // namespace

// Only exactly 1 takes the singular; CountText(0, "error", "errors") gives "0 errors".
std::string CountText(int64_t n, const std::string& singular, const std::string& plural) {
  return std::to_string(n) + " " + (n == 1 ? singular : plural);
}

std::string SummaryText(RunMode mode, int errorCount, int fixCount, const std::vector<int>& errorCodes,
                        bool errorLimitReached) {
  // highest is the maximum ErrorSeverity over the codes, starting from 0, and someInPlace notes
  // whether any code is mended in place; repeated codes change neither.
  int highest = 0;
  bool someInPlace = false;
  for (int code : errorCodes) {
    highest = std::max<int>(highest, ErrorSeverity(code));
    someInPlace = someInPlace || ErrorSeverity(code) == svFixInPlace;
  }
  if (mode == RunMode::Verify) {
    if (errorCount == 0) return "Verification complete. No errors were found.";
    std::string text = "Verification complete. Found " + CountText(errorCount, "error", "errors") + ".";
    if (errorLimitReached) text += std::string(kPartBreak) + "The error limit was reached. There may be additional errors.";
    const char* assessment;
    const char* advice;
    // Because highest is the maximum, highest == svFixInPlace means no code is rated above it; the
    // mixed case is checked only after unsalvageable is ruled out.
    if (highest == svFixInPlace) {
      assessment = "All errors can be successfully repaired without packing the file.";
      advice = "Allow this utility to repair the file.";
    } else if (highest == svUnsalvageable) {
      assessment = "The file and its data cannot be salvaged.";
      advice = "Restore this file from the last known good backup.";
    } else if (someInPlace) {
      assessment = "Some of the errors can be manually repaired but other errors require the file to be packed.";
      advice = "Allow this utility to repair and restructure the file.";
    } else {
      assessment = "The errors in the file require the file to be packed.";
      advice = "Allow this utility to pack the file.";
    }
    // The limit notice, when present, sits between the count and the assessment, each part
    // separated by kPartBreak.
    return text + kPartBreak + assessment + kPartBreak + advice;
  }
  // A repair summary depends only on the highest severity; any severity other than unsalvageable
  // or pack gives the plain "Repair complete" text.
  if (errorCount == 0) return "Repair complete. No errors were found.";
  const std::string t = "Found " + CountText(errorCount, "error", "errors") + " and repaired " +
                        CountText(fixCount, "error", "errors") + ".";
  if (highest == svUnsalvageable) return "Repair did not complete successfully. " + t;
  if (highest == svPack) return "Repair complete. " + t + " The table was packed.";
  return "Repair complete. " + t;
}

std::string FailedSummaryText(RunMode mode, int errorCount, int fixCount) {
  const std::string found = "Found " + CountText(errorCount, "error", "errors");
  if (mode == RunMode::Verify) return "Verification did not complete successfully. " + found + ".";
  return "Repair did not complete successfully. " + found + " and repaired " + CountText(fixCount, "error", "errors") + ".";
}

// Checks run in order: verify looks only at whether errors exist, then unsalvageable, engine
// repair failures and packing each decide before the per-code count below.
std::string OutcomeOf(const FileReport& r) {
  if (r.mode == RunMode::Verify) return r.errors.empty() ? "clean" : "damaged";
  if (r.highestSeverity == svUnsalvageable) return "failed";
  if (r.repairFailures > 0) return "incomplete";
  if (r.packed) return "packed";
  // Errors that nothing mends, and errors mended in place whose fix was not made (a repair leaves
  // a block as it is when the mend would lose records): more errors than fixes of their code.
  std::map<int, int> open;
  for (const ReportedItem& e : r.errors) {
    if (e.severity == svNone) return "incomplete";
    if (e.severity == svFixInPlace) ++open[e.code];
  }
  for (const ReportedItem& f : r.fixes) --open[f.code];
  if (std::any_of(open.begin(), open.end(), [](const auto& entry) { return entry.second > 0; })) return "incomplete";
  // Reached only when every in-place error has a matching fix, and with no errors or fixes at all
  // the file counts as clean.
  if (r.errors.empty() && r.fixes.empty()) return "clean";
  return "repaired";
}

bool ProcessResult::Succeeded() const {
  // A failed run, or any file whose outcome is outside the accepted set for its mode, is
  // unsuccessful; an empty file list with no failure succeeds.
  if (failed) return false;
  for (const FileReport& f : files) {
    if (f.mode == RunMode::Verify ? f.outcome != "clean"
                                  : f.outcome != "clean" && f.outcome != "repaired" && f.outcome != "packed" &&
                                        f.outcome != "reset")
      return false;
  }
  return true;
}

// ---------------------------------------------------------------------------------------------
// RepairReporter

RepairReporter::RepairReporter(ReportSink& sink, RunMode mode, const std::string& path) : sink_(sink) {
  report_.path = path;
  report_.mode = mode;
}

void RepairReporter::Attach(TffRepairEngine& engine) {
  // The handlers capture this, so the reporter must outlive the engine's calls; in ProcessPath the
  // engine is destroyed inside the try block before the reporter.
  engine.OnReportError = [this](const TffFileBlock* b, int code, const std::string& text) { Error(b, code, text); };
  engine.OnReportFix = [this](const TffFileBlock* b, int code, const std::string& text) { Fix(b, code, text); };
  engine.OnComplete = [this](TffRepairEngine& e) { Complete(e); };
  // Only position and total reach the sink; the other progress arguments are dropped.
  engine.OnProgress = [this](TffRepairEngine&, int, int, const std::string&, int position, int total) {
    sink_.Progress(position, total);
  };
  engine.OnShowMessage = [this](const std::string& message) { sink_.Message(message); };
}

void RepairReporter::Error(const TffFileBlock* block, int code, const std::string& text) {
  ReportedItem item;
  item.code = code;
  // Errors carry a severity and fixes do not; each item is echoed to the sink as it arrives and
  // also kept in the report.
  item.severity = ErrorSeverity(code);
  item.text = text;
  if (block) {
    item.hasBlock = true;
    item.block = static_cast<int32_t>(block->GetBlockNum());
    item.line = FormatText("Block %d (%d): %s", {item.block, code, text});
  } else {
    item.line = FormatText("Error %d: %s", {code, text});
  }
  sink_.Line(item.line, true);
  report_.errors.push_back(std::move(item));
}

void RepairReporter::Fix(const TffFileBlock* block, int code, const std::string& text) {
  ReportedItem item;
  item.code = code;
  item.text = text;
  if (block) {
    item.hasBlock = true;
    item.block = static_cast<int32_t>(block->GetBlockNum());
    // The ".." prefix sets fix lines apart from the error lines they follow.
    item.line = FormatText("..Block %d (%d): %s", {item.block, code, text});
  } else {
    item.line = FormatText("..Fix, code %d: %s", {code, text});
  }
  sink_.Line(item.line, true);
  report_.fixes.push_back(std::move(item));
}

void RepairReporter::Complete(TffRepairEngine& engine) {
  report_.highestSeverity = 0;
  // Severity comes from the engine's own code list, not from the stored items; OutcomeOf runs last
  // because it reads the fields set above.
  for (int code : engine.ErrorCodeList()) report_.highestSeverity = std::max<int>(report_.highestSeverity, ErrorSeverity(code));
  report_.errorLimitReached = engine.ErrorLimitReached();
  report_.packed = engine.Packed();
  report_.records = engine.PackedRecordCount();
  report_.repairFailures = engine.RepairFailures();
  report_.summary = SummaryText(report_.mode, engine.ErrorCount(), engine.FixCount(), engine.ErrorCodeList(),
                                engine.ErrorLimitReached());
  report_.outcome = OutcomeOf(report_);
  // Counts are kept so that Finish can still build a failure summary after Complete.
  errorCount_ = engine.ErrorCount();
  fixCount_ = engine.FixCount();
  completed_ = true;
}

void RepairReporter::Finish(bool failed) {
  // If Complete never ran, nothing is printed and the summary stays unset; the record count is
  // printed only for a packed table on a successful run, just before the summary.
  if (!completed_) return;
  if (failed) {
    report_.summary = FailedSummaryText(report_.mode, errorCount_, fixCount_);
  } else if (report_.packed) {
    sink_.Line("The packed table holds " + CountText(report_.records, "record", "records") + ".", true);
  }
  sink_.Line(report_.summary, true);
}

// ---------------------------------------------------------------------------------------------
// ProcessPath

std::vector<std::string> TablesOf(const std::string& path) {
  // A missing path throws and a plain file is returned alone whatever its name; a folder gives its
  // entries ending in .ff2 in any case, skipping subfolders and not recursing, in readdir order.
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) throw hlff2::Error("File " + path + " does not exist.");
  if (!S_ISDIR(st.st_mode)) return {path};
  // A slash is added only when absent, so "data" and "data/" both give "data/x.ff2".
  const std::string folder = path.empty() || path.back() == '/' ? path : path + "/";
  DIR* dir = ::opendir(path.c_str());
  if (!dir) throw hlff2::Error("Cannot read the folder " + path + ": " + std::strerror(errno));
  std::vector<std::string> tables;
  while (dirent* entry = ::readdir(dir)) {
    const std::string name = entry->d_name;
    if (!EndsWithIgnoringCase(name, ".ff2")) continue;
    struct stat es {};
    // An entry whose stat fails is still kept as a table.
    if (::stat((folder + name).c_str(), &es) == 0 && S_ISDIR(es.st_mode)) continue;
    tables.push_back(folder + name);
  }
  ::closedir(dir);
  return tables;
}

ProcessResult ProcessPath(const std::string& path, RunMode mode, ReportSink& sink, const ProcessOptions& options) {
  ProcessResult result;
  // Marks the whole run failed; with a report it also marks that file failed and records it, and
  // with null only the message is kept.
  auto fail = [&](FileReport* report, const std::string& message) {
    result.failed = true;
    result.failure = message;
    if (report) {
      report->outcome = "failed";
      report->message = message;
      result.files.push_back(*report);
      sink.FileDone(*report);
    }
  };
  try {
    for (const std::string& table : TablesOf(path)) {
      // An oversized log table is not repaired: its content is in the archive made before.
      struct stat st {};
      // Applies only in repair mode, to a file named LOG.FF2 in any case whose stat succeeds and
      // whose size exceeds kLogTableLimit.
      if (mode == RunMode::Repair && SameText(NameOf(table), "LOG.FF2") && ::stat(table.c_str(), &st) == 0 &&
          static_cast<int64_t>(st.st_size) > kLogTableLimit) {
        // options.eraseFile, when set, replaces unlink and must likewise return 0 or an error
        // code.
        const int code = options.eraseFile ? options.eraseFile(table) : Unlink(table);
        if (code != 0) throw hlff2::Error("Could not delete " + table + ": " + std::strerror(code));
        sink.Line("Log.ff2 file backed up and reset.", true);
        FileReport report;
        report.path = table;
        report.mode = mode;
        report.outcome = "reset";
        result.files.push_back(report);
        sink.FileDone(report);
        continue;
      }
      sink.Line("Working on " + table, true);
      RepairReporter reporter(sink, mode, table);
      // An exception from one table finishes its reporter as failed, records it and breaks, so
      // later tables are not processed.
      try {
        TffRepairEngine engine;
        engine.Open(table, mode == RunMode::Verify);
        reporter.Attach(engine);
        engine.ErrorLimit = options.errorLimit;
        if (mode == RunMode::Verify) {
          engine.Verify();
        } else {
          engine.OutputVersion = options.outputVersion;
          engine.Repair();
        }
      } catch (const std::exception& e) {
        reporter.Finish(true);
        fail(&reporter.Report(), e.what());
        break;
      }
      reporter.Finish(false);
      result.files.push_back(reporter.Report());
      sink.FileDone(reporter.Report());
    }
  } catch (const std::exception& e) {
    fail(nullptr, e.what());
  }
  // The end line is always written, even after a failure, and the failure message follows it.
  sink.Line(kEndOfRunLine, true);
  if (result.failed) sink.Message(result.failure);
  return result;
}

}  // namespace hlrepair
