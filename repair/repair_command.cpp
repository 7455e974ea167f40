#include "repair/repair_command.h"

#include "backup/archive.h"
#include "core/busy_gate.h"
#include "core/dates.h"
#include "core/dialogs.h"
#include "core/event_log.h"
#include "core/shared_state.h"
#include "server/server_control.h"

#include <QDir>
#include <QFileInfo>
#include <QThread>

namespace hl {

const char* const kRepairQuestion =
    "Repair requires closing Hourloom server.  All clients will be disconnected. Continue?";

namespace {

QString Q(const std::string& s) { return QString::fromStdString(s); }

bool Exists(const QString& path) { return QFileInfo::exists(path); }

}  // namespace

void EventLogSink::Line(const std::string& line, bool toLog) {
  if (toLog) Log(Q(line));
  next_.Line(line, toLog);
}

bool BackupBeforeRepair(const QString& path, hlrepair::ReportSink& sink) {
  QDir().mkpath(BackupFolder);
  // An archive made in the same second (a repair run again at once) holds the tables as they were
  // before that one; it is never written over.
  QString archive;
  for (;;) {
    archive = BackupFolder + "HLBackup " + FormatStamp(Now()) + ".zip";
    if (!QFileInfo::exists(archive)) break;
    QThread::msleep(100);
  }
  const QString mask = QFileInfo(path).isDir() ? AddBackslash(path) + "*.FF2" : path;
  const bool made = ZipFiles(mask, archive);
  if (made) sink.Line(("Backup to " + archive + " complete.").toStdString(), false);
  return made;
}

RepairCommandResult VerifyCommand(const QString& path, hlrepair::ReportSink& sink) {
  RepairCommandResult result;
  if (!Exists(path)) {
    result.failure = "File " + path + " does not exist.";
    sink.Message(result.failure.toStdString());
    return result;
  }
  BusySection busy;
  EventLogSink logSink(sink);
  result.process = hlrepair::ProcessPath(path.toStdString(), hlrepair::RunMode::Verify, logSink);
  return result;
}

RepairCommandResult RepairCommand(const QString& path, ServerControl& server, hlrepair::ReportSink& sink) {
  RepairCommandResult result;
  if (!Exists(path)) {
    result.failure = "File " + path + " does not exist.";
    sink.Message(result.failure.toStdString());
    return result;
  }
  if (!Confirm(kRepairQuestion)) {
    result.confirmed = false;
    return result;
  }
  BusySection busy;
  const bool running = ServerRunning();
  if (running) server.StopServer();
  try {
    EventLogSink logSink(sink);
    // StopServer logs its failures and returns: a server still running would go on writing into
    // the tables being mended.
    if (running && ServerRunning()) {
      result.failure = "The server is still running. Nothing repaired.";
    } else if (!hlrepair::TablesOf(path.toStdString()).empty()) {
      // A folder without tables has nothing to archive and nothing to repair.
      result.archived = BackupBeforeRepair(path, logSink);
      if (!result.archived) result.failure = "No archive of the tables was made, so nothing was repaired.";
    }
    if (result.failure.isEmpty()) {
      hlrepair::ProcessOptions options;
      options.eraseFile = [](const std::string& file) { return EraseFile(Q(file)); };
      result.process = hlrepair::ProcessPath(path.toStdString(), hlrepair::RunMode::Repair, logSink, options);
    } else {
      sink.Message(result.failure.toStdString());
    }
  } catch (const std::exception& e) {
    result.failure = Q(e.what());
    sink.Message(e.what());
  }
  if (running) {
    server.StartAndConnect();
    // StartAndConnect has logged why; the tables are done, but the server they belong to is down.
    if (!server.SessionActive() && result.failure.isEmpty()) {
      result.failure = "The server could not be started again after the repair.";
      sink.Message(result.failure.toStdString());
    }
  }
  return result;
}

bool RepairDatabaseCommand(ServerControl& server, const std::function<void()>& showRepairWindow) {
  if (!Confirm(kRepairQuestion)) return false;
  BusySection busy;
  try {
    server.StopServer();
    if (ServerRunning())
      LogToMainWindow("The server is still running. Nothing repaired.", true);
    else
      showRepairWindow();
  } catch (const std::exception& e) {
    LogToMainWindow(Q(e.what()), true);
  }
  server.StartAndConnect();
  return true;
}

}  // namespace hl
