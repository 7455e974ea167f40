#pragma once
// "Restore Data": replaces the table files of the data folder with those of a backup archive that
// the user picks. The server is stopped for the duration, the tables in the data folder are first
// saved in an archive of their own, and the server is started and connected again at the end,
// whatever happened. The archive goes in as a whole or not at all: a damaged or foreign archive
// leaves every file of the data folder as it was.

#include "server/server_control.h"

#include <QString>

namespace hl {

enum class RestoreOutcome {
  Cancelled,         // the file dialog was cancelled; nothing was done
  Declined,          // the user said No; nothing was done
  Restored,          // "Data restored to " + DataFolder
  Aborted,           // the archive could not be extracted: "Restore aborted by user." and why
  ServerNotStopped,  // the server still ran after the stop, so nothing was extracted
  Failed,            // the data folder's tables could not be archived, so nothing was extracted
};

// The question asked before a restore from `archivePath`.
QString RestoreQuestion(const QString& archivePath);

// The command of the "Restore Data" button: picks an archive in BackupFolder, then
// RestoreFromArchive.
RestoreOutcome RestoreDataCommand(ServerControl& server);

// Restore Data from the question on, for an archive already chosen (a full path).
RestoreOutcome RestoreFromArchive(ServerControl& server, const QString& archivePath);

}  // namespace hl
