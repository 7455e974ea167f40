#pragma once
// "Find Data": search the fixed drives for "Times.FF2" with the file search window, and adopt every
// table of the chosen file's folder as the served data: stop the server, archive the tables in the
// data folder, copy the chosen ones over them, and start the server again whatever happened.

#include "server/server_control.h"

#include <QString>
#include <QStringList>

#include <functional>

namespace hl {

// What a caller sets on the file search window before showing it; an empty text leaves the
// window's own.
struct FileSearchRequest {
  QString caption;
  QString addCaption;
  QString pattern;
};

// How the file search window closed.
struct FileSearchAnswer {
  bool ok = false;           // closed with OK (the add button or a double click)
  bool rowSelected = false;  // a row of the result list was selected then
  QString selectedPath;      // its Location
};

// Shows the file search window modally. The monitor window gives the real one; tests a script.
using FileSearchWindow = std::function<FileSearchAnswer(const FileSearchRequest& request)>;

// The folder of the selected row, ending in the separator; raises Failure("No folder selected")
// when no row was selected.
QString SelectedFolder(const FileSearchAnswer& answer);

enum class FindDataOutcome {
  Cancelled,         // the search window closed without OK
  NoFolderSelected,  // OK without a selected row: "No folder selected" was shown
  Declined,          // the user kept the current data
  NothingToCopy,     // the folder holds no table file
  CopyFailed,        // a table could not be copied; the data folder holds what it held
  ServerNotStopped,  // the server still ran after the stop, so nothing was copied
  Copied,
};

// The command of the "Find Data" button. The archive's failure is raised again (after the server
// was started again) for the caller to show.
FindDataOutcome FindDataCommand(ServerControl& server, const FileSearchWindow& searchWindow);

// Find Data from the question on, for a folder already chosen (ending in the separator).
FindDataOutcome AdoptDataFolder(ServerControl& server, const QString& folder);

// The table files of `folder`: every file matching "*.ff2" (without regard to case, hidden ones
// too), in the order the file system lists them.
QStringList TableFilesIn(const QString& folder);

// Copies `sources` into `targetFolder`, replacing files of the same name. Names are one table
// whatever their case: the existing file is replaced under its existing name (the exact one where
// there is one), other files of that name in another case are removed (the caller has archived
// them), and two sources of one name fail the copy. Every file is first copied in full to a
// temporary file beside its target, and only when all copies succeeded are they put in place, each
// exchanging names with its old table; when one cannot take its place, the ones placed before it
// get their old tables back. On failure the data folder is left as it was and the result is an
// error text naming the file. Empty on success.
QString CopyTableFiles(const QStringList& sources, const QString& targetFolder);

}  // namespace hl
