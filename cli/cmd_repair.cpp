// hloomctl verify PATH [--json] and hloomctl repair PATH [--yes] [--json]: the repair window's
// Verify and Repair over every table of a folder, or over one table file. Standard output holds
// the report lines and nothing else (with --json: one object per table instead); messages and
// failures go to standard error. Exit status 0 when every table verified without an error or was
// repaired, 1 otherwise.
#include "cli/command.h"
#include "cli/terminal.h"
#include "core/event_log.h"
#include "repair/repair_command.h"
#include "server/server_control.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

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

// Prints the report (or, with json, one object per table) on standard output.
class TerminalReport final : public hlrepair::ReportSink {
 public:
  explicit TerminalReport(bool json) : json_(json) {}
  void Line(const std::string& line, bool) override {
    if (!json_) std::cout << TerminalText(line) << '\n' << std::flush;
  }
  void Message(const std::string& text) override { std::cerr << text << std::endl; }
  void FileDone(const hlrepair::FileReport& report) override {
    if (json_) std::cout << QJsonDocument(JsonOf(report)).toJson(QJsonDocument::Compact).toStdString() << std::endl;
  }

 private:
  bool json_;
};

// While a report is printed, log lines go to the log file only; lines logged as errors (the
// report's own lines never are) also to standard error.
class ErrorLinesOnly final : public hl::LogViewTarget {
 public:
  void AppendLine(const QString& line) override {
    if (line.contains(": Error. ")) std::cerr << line.toStdString() << std::endl;
  }
  void ReplaceLines(const QStringList&) override {}
};

class QuietLog {
 public:
  QuietLog() : old_(hl::LogView) { hl::LogView = &view_; }
  ~QuietLog() { hl::LogView = old_; }

 private:
  hl::LogViewTarget* old_;
  ErrorLinesOnly view_;
};

struct Args {
  std::string path;
  bool json = false;
};

hlctl::CommandRegistrar reg([](CLI::App& app) {
  auto verifyArgs = std::make_shared<Args>();
  auto* verify = app.add_subcommand("verify", "Check every table of a folder, or one table file, without changing it");
  verify->add_option("PATH", verifyArgs->path, "A folder of tables or one table file")->required();
  verify->add_flag("--json", verifyArgs->json,
                   "Print one JSON object per table (a line each) instead of the report; outcome: clean, damaged or failed");
  verify->callback([verifyArgs] {
    QuietLog quiet;
    TerminalReport report(verifyArgs->json);
    hl::RepairCommandResult result = hl::VerifyCommand(Q(verifyArgs->path), report);
    hlctl::CommandResult() = result.Succeeded() ? hlctl::kSuccess : hlctl::kFailed;
  });

  auto repairArgs = std::make_shared<Args>();
  auto* repair = app.add_subcommand(
      "repair",
      "Repair every table of a folder, or one table file (asks first unless --yes; stops the server while it "
      "works and archives the tables first)");
  repair->add_option("PATH", repairArgs->path, "A folder of tables or one table file")->required();
  repair->add_flag("--json", repairArgs->json,
                   "Print one JSON object per table (a line each) instead of the report; outcome: clean, repaired, packed, "
                   "incomplete (errors left that nothing mends), failed, or reset (an oversized log table deleted)");
  repair->callback([repairArgs] {
    QuietLog quiet;
    TerminalReport report(repairArgs->json);
    hl::ServerConnection connection;
    hl::RepairCommandResult result = hl::RepairCommand(Q(repairArgs->path), connection, report);
    if (!result.confirmed) std::cerr << "Not repaired." << std::endl;
    hlctl::CommandResult() = result.Succeeded() ? hlctl::kSuccess : hlctl::kFailed;
  });
});

}  // namespace
