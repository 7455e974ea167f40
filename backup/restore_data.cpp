#include "backup/restore_data.h"

#include "backup/archive.h"
#include "core/busy_gate.h"
#include "core/dialogs.h"
#include "core/event_log.h"
#include "core/progress.h"
#include "core/shared_state.h"
#include "platform/scope_exit.h"
#include "server/server_control.h"

#include <QDir>
#include <QFileInfo>

#include <chrono>
#include <thread>

namespace hl {
namespace {

QString Q(const std::string& text) { return QString::fromStdString(text); }

constexpr QChar kCR = QChar(13);
const char* const kProgressCaption = "Restore Data";
constexpr std::chrono::milliseconds kStampPoll{50};
constexpr std::chrono::seconds kStampWaitLimit{5};

// Two restores within one second would give their safety archives the same name, and the second
// would replace the first: the only copy of the tables that the first restore overwrote. So the
// archive waits for a second whose name is free.
void WaitForAFreeArchiveName() {
  const auto limit = std::chrono::steady_clock::now() + kStampWaitLimit;
  while (QFileInfo::exists(BackupArchivePath(Now())) && std::chrono::steady_clock::now() < limit)
    std::this_thread::sleep_for(kStampPoll);
}

// Steps 6 to 8: the safety archive, then the extraction, with their log lines.
RestoreOutcome SaveAndExtract(const QString& archivePath) {
  // A server that still runs, or is on its way up or down, keeps the old tables open and would go
  // on writing into them after they were replaced; a monitor service that runs would start it again.
  if (ServerRunning()) {
    LogToMainWindow("The server is still running. Nothing restored from " + archivePath, true);
    return RestoreOutcome::ServerNotStopped;
  }
  // The progress window says what the command waits for: the safety archive, then the extraction.
  ShowProgress(kProgressCaption, "Saving the tables of " + DataFolder, 100, 10);
  platform::ScopeExit endProgress([] { EndProgress(); });
  // False only when the data folder holds no table to save; the archive is extracted all the same.
  WaitForAFreeArchiveName();
  ZipFolderToBackup(DataFolder);

  QDir().mkpath(DataFolder);
  ShowProgress(kProgressCaption, "Restoring " + archivePath, 100, 10);
  platform::ScopeExit endExtractionProgress([] { EndProgress(); });
  ExtractFailure failure;
  if (ExtractArchive(archivePath, DataFolder, &failure) != 0) {
    LogToMainWindow("Restore aborted by user.", true);
    // Which entry failed and why; the data folder is as it was.
    const QString what = failure.entry.isEmpty() ? archivePath : failure.entry + " from " + archivePath;
    LogToMainWindow("Unable to extract " + what + ": " + failure.reason, true);
    return RestoreOutcome::Aborted;
  }
  LogToMainWindow("Data restored to " + DataFolder);
  return RestoreOutcome::Restored;
}

}  // namespace

QString RestoreQuestion(const QString& archivePath) {
  return "Are you sure you want to restore from " + archivePath + " to " + DataFolder + kCR + "Data in " +
         DataFolder + " will be backed up and overwritten." + kCR + "ALL CLIENTS MUST CLOSE.";
}

RestoreOutcome RestoreDataCommand(ServerControl& server) {
  QString archivePath = BackupFolder + "*.zip";
  if (!PickFile("Select Backup Zip file", archivePath, "Zip Files (*.zip)|*.Zip|All Files (*.*)|*.*"))
    return RestoreOutcome::Cancelled;
  return RestoreFromArchive(server, archivePath);
}

RestoreOutcome RestoreFromArchive(ServerControl& server, const QString& archivePath) {
  if (!Confirm(RestoreQuestion(archivePath))) return RestoreOutcome::Declined;

  BusySection busy;
  RestoreOutcome outcome = RestoreOutcome::Failed;
  try {
    LogToMainWindow("Begin restore from " + archivePath);
    // Without a data folder (the server names none for "current") a relative path would put the
    // tables in the program's working folder.
    if (QDir::isRelativePath(DataFolder)) throw Failure("No data folder to restore " + archivePath + " into.");
    server.StopServer();
    outcome = SaveAndExtract(archivePath);
  } catch (const std::exception& e) {
    // The safety archive failed (its own line came first): nothing was extracted.
    LogToMainWindow(Q(e.what()), true);
  }
  // The server is started again after every outcome, also one that raised.
  server.StartAndConnect();
  return outcome;
}

}  // namespace hl
