// hloomctl verify PATH [--json] and hloomctl repair PATH [--yes] [--json]: the repair window's
// Verify and Repair over every table of a folder, or over one table file. Standard output holds
// the report lines and nothing else (with --json: the document, with one object per table under
// "tables"); messages and failures go to standard error, and on a terminal the progress line shows
// the table being worked on. Exit status 0 when every table verified without an error or was
// repaired, 1 otherwise.
#include "cli/command.h"
#include "cli/json_output.h"
#include "cli/terminal.h"
#include "cli/terminal_progress.h"
#include "core/event_log.h"
#include "core/progress.h"
#include "repair/repair_command.h"
#include "server/server_control.h"

#include <QFileInfo>

#include <algorithm>
#include <iostream>
#include <memory>

namespace {

QString Q(const std::string& s) { return QString::fromStdString(s); }

// The report's line breaks as this system writes them to a terminal.
std::string TerminalText(std::string text) {
  for (size_t at; (at = text.find("\r\n")) != std::string::npos;) text.replace(at, 2, "\n");
  return text;
}

QJsonObject JsonOf(const hlrepair::ReportedItem& item, bool withSeverity) {
  QJsonObject o{{"code", item.code},
                {"block", item.hasBlock ? QJsonValue(item.block) : QJsonValue()},
                {"text", Q(item.text)},
                {"line", Q(item.line)}};
  if (withSeverity) o.insert("severity", item.severity);
  return o;
}

QJsonObject JsonOf(const hlrepair::FileReport& r) {
  QJsonArray errors, fixes;
  for (const auto& e : r.errors) errors.append(JsonOf(e, true));
  for (const auto& f : r.fixes) fixes.append(JsonOf(f, false));
  QJsonObject o{{"path", Q(r.path)},
                {"mode", r.mode == hlrepair::RunMode::Verify ? "verify" : "repair"},
                {"outcome", Q(r.outcome)},
                {"errors", errors},
                {"fixes", fixes},
                {"highestSeverity", r.highestSeverity},
                {"errorLimitReached", r.errorLimitReached},
                {"packed", r.packed},
                {"records", r.packed ? QJsonValue(static_cast<qint64>(r.records)) : QJsonValue()},
                {"summary", Q(TerminalText(r.summary))}};
  if (!r.message.empty()) o.insert("message", Q(r.message));
  return o;
}

// Prints the report on standard output, or gathers one object per table for the JSON document,
// and shows the engine's progress within each table on the progress line: a table, and each
// phase of its run, starts the line again.
class TerminalReport final : public hlrepair::ReportSink {
 public:
  explicit TerminalReport(const QString& caption) : caption_(caption) {}
  ~TerminalReport() override {
    EndTable();
    if (hlctl::JsonOutput()) hlctl::SetJsonData({{"tables", tables_}});
  }
  void Line(const std::string& line, bool) override {
    static const std::string kWorkingOn = "Working on ";
    if (line.rfind(kWorkingOn, 0) == 0) StartTable(QFileInfo(Q(line.substr(kWorkingOn.size()))).fileName());
    if (hlctl::JsonOutput()) return;
    hlctl::ProgressLinePause pause;
    std::cout << hlctl::PrintableLines(line) << '\n' << std::flush;
  }
  void Progress(int position, int total) override {
    if (!shown_ || total <= 0) return;
    const int percent = static_cast<int>(std::clamp<qint64>(qint64{position} * 100 / total, 0, 100));
    if (percent < percent_) {
      // A new phase: the bar starts again, the table's line stays.
      hl::ShowProgress(QString(), QString(), 100, 1);
      hl::EndProgress();
    }
    percent_ = percent;
    hl::UpdateProgress(QString(), percent);
  }
  void Message(const std::string& text) override {
    hlctl::ProgressLinePause pause;
    std::cerr << hlctl::PrintableLines(text) << std::endl;
  }
  void FileDone(const hlrepair::FileReport& report) override {
    EndTable();
    if (hlctl::JsonOutput()) tables_.append(JsonOf(report));
  }

 private:
  void StartTable(const QString& name) {
    EndTable();
    hl::ShowProgress(caption_, name, 100, 1);
    shown_ = true;
    percent_ = 0;
  }
  void EndTable() {
    if (shown_) hl::EndProgress();
    shown_ = false;
  }

  QString caption_;
  QJsonArray tables_;
  bool shown_ = false;
  int percent_ = 0;
};

// While a report is printed, log lines go to the log file (and the JSON document) only, since
// the report's lines are logged too; lines logged as errors (the report's own lines never are)
// also to standard error.
class QuietLog {
 public:
  QuietLog() { hlctl::TerminalLog().errorLinesOnly = true; }
  ~QuietLog() { hlctl::TerminalLog().errorLinesOnly = false; }
};

// Why a run that did not succeed failed, for the JSON document: what stopped the command or the
// run, else the first table's own failure, else how many tables were left with errors.
void NoteFailure(const hl::RepairCommandResult& result, const char* tablesLeft) {
  if (result.Succeeded() || !hlctl::FailureMessage().isEmpty()) return;
  QString why = !result.failure.isEmpty() ? result.failure : Q(result.process.failure);
  int left = 0;
  for (const hlrepair::FileReport& file : result.process.files) {
    if (why.isEmpty() && !file.message.empty()) why = Q(file.message);
    if (file.outcome == "damaged" || file.outcome == "incomplete" || file.outcome == "failed") ++left;
  }
  if (why.isEmpty()) why = QString("%1 of %2 tables %3.").arg(left).arg(result.process.files.size()).arg(tablesLeft);
  hlctl::SetFailureMessage(why);
}

struct Args {
  std::string path;
};

hlctl::CommandRegistrar reg([](CLI::App& app) {
  auto verifyArgs = std::make_shared<Args>();
  auto* verify = app.add_subcommand("verify", "Check every table of a folder, or one table file, without changing it");
  verify->add_option("PATH", verifyArgs->path, "A folder of tables or one table file")->required();
  hlctl::OfferJson(verify, "Print one JSON object per table under \"tables\" instead of the report; outcome: clean, "
                           "damaged or failed");
  verify->callback([verifyArgs] {
    QuietLog quiet;
    TerminalReport report("Verify");
    hl::RepairCommandResult result = hl::VerifyCommand(Q(verifyArgs->path), report);
    hlctl::CommandResult() = result.Succeeded() ? hlctl::kSuccess : hlctl::kFailed;
    NoteFailure(result, "have errors");
  });

  auto repairArgs = std::make_shared<Args>();
  auto* repair = app.add_subcommand(
      "repair",
      "Repair every table of a folder, or one table file (asks first unless --yes; stops the server while it "
      "works and archives the tables first)");
  repair->add_option("PATH", repairArgs->path, "A folder of tables or one table file")->required();
  hlctl::OfferJson(repair, "Print one JSON object per table under \"tables\" instead of the report; outcome: clean, "
                           "repaired, packed, incomplete (errors left that nothing mends), failed, or reset (an "
                           "oversized log table deleted)");
  repair->callback([repairArgs] {
    QuietLog quiet;
    TerminalReport report("Repair");
    hl::ServerConnection connection;
    hl::RepairCommandResult result = hl::RepairCommand(Q(repairArgs->path), connection, report);
    if (!result.confirmed) hlctl::Fail("Not repaired.");
    else hlctl::CommandResult() = result.Succeeded() ? hlctl::kSuccess : hlctl::kFailed;
    NoteFailure(result, "still have errors");
  });
});

}  // namespace
