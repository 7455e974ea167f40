#pragma once
// The backup of a database: the server copies every table of the database into new tables in its
// "backup" alias, which are then zipped into a dated archive in the backup folder and deleted; the
// oldest archives beyond MaxBackups are deleted too.

#include "client/components.h"

#include <QString>

namespace hl {

// Holds a backup folder against the backups of other processes (the monitor service's scheduled
// one, the window's, hloomctl's) while it lives: two backups in one folder would delete and zip
// each other's copies. The hold ends with the process that has it, also when that is killed.
// Holds in one process on one folder nest: the innermost does not wait for the outer one.
class BackupFolderHold {
 public:
  enum class Mode {
    Wait,       // wait for another process's hold to end, saying so in the log and the progress window
    DoNotWait,  // come back at once; HeldElsewhere() tells whether another process has it
  };
  BackupFolderHold(const QString& folder, Mode mode);
  ~BackupFolderHold();
  BackupFolderHold(const BackupFolderHold&) = delete;
  BackupFolderHold& operator=(const BackupFolderHold&) = delete;

  // Another process holds the folder (only with Mode::DoNotWait). A folder that cannot be opened
  // or locked is not held by anybody: the backup's own steps say what is wrong with it.
  bool HeldElsewhere() const { return heldElsewhere_; }

 private:
  bool TryHold();

  int fd_ = -1;
  bool nested_ = false;
  bool heldElsewhere_ = false;
};

// Every step is logged; a failure ends the run with the error line "Backup problem " + message and
// is never raised, only answered: false. REQUIRES: `source` is bound to an alias of a connected session.
bool BackupDatabase(hlclient::Database& source);

// "Backup Data": confirms, backs `database` up, and moves the scheduled backup to tomorrow at
// BackupTime (also when the backup failed). Answers false when the user said No.
bool BackupDataCommand(hlclient::Database& database);

}  // namespace hl
