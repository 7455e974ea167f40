#pragma once
// The verify and repair commands around the engine, one home for hloomctl and the repair window:
// the question, stopping the database server while the tables are worked on (and starting it
// again whatever happens), the archive made before a repair (no archive, no repair), and the
// event log. They talk to the user only through the Dialogs seam and the report sink.

#include "server/server_control.h"
#include "repair/repair_report.h"

#include <QString>

#include <functional>

namespace hl {

// "Repair requires closing Hourloom server.  All clients will be disconnected. Continue?"
extern const char* const kRepairQuestion;

// Writes every report line meant for the log to the event log (as a plain line) and passes every
// call on to `next`.
class EventLogSink : public hlrepair::ReportSink {
 public:
  explicit EventLogSink(hlrepair::ReportSink& next) : next_(next) {}
  void Line(const std::string& line, bool toLog) override;
  void Progress(int position, int total) override { next_.Progress(position, total); }
  void Message(const std::string& text) override { next_.Message(text); }
  void FileDone(const hlrepair::FileReport& report) override { next_.FileDone(report); }

 private:
  hlrepair::ReportSink& next_;
};

// Archives the tables of a folder (every "*.FF2" in it), or one table file, into a new archive
// BackupFolder + "HLBackup " + stamp + ".zip" (an archive of that name is never written over: the
// stamp of a later second is taken), and reports "Backup to " + archive + " complete." to the
// report only. False when no archive exists afterwards. A zip failure is logged by ZipFiles and
// raised again as Failure.
bool BackupBeforeRepair(const QString& path, hlrepair::ReportSink& sink);

struct RepairCommandResult {
  bool confirmed = true;   // false when the user answered No
  bool archived = false;
  hlrepair::ProcessResult process;
  QString failure;         // why the command stopped before or while processing, or why the
                           // server it stopped is not running again afterwards
  bool Succeeded() const { return confirmed && failure.isEmpty() && process.Succeeded(); }
};

// hloomctl verify PATH: every table of the folder, or the one table, opened for reading only.
RepairCommandResult VerifyCommand(const QString& path, hlrepair::ReportSink& sink);

// hloomctl repair PATH: asks kRepairQuestion; stops the server when it runs and starts it again
// afterwards whatever happens; makes the archive (none: no repair); repairs every table, applying
// the rule for an oversized "log.ff2". Failures are logged as error lines, shown through the sink
// and returned; a server that was running and does not run again afterwards is a failure too.
RepairCommandResult RepairCommand(const QString& path, ServerControl& server, hlrepair::ReportSink& sink);

// "Repair Database" of the monitor window: asks kRepairQuestion (No is the default); stops the
// server, shows the repair window modally and starts the server again whatever happened inside.
// The window is not shown while the server still runs after the stop, as the server would go on
// writing into the tables being mended; that, and a failure to stop the server or to show the
// window, is logged as an error line. False when the user said No.
bool RepairDatabaseCommand(ServerControl& server, const std::function<void()>& showRepairWindow);

}  // namespace hl
