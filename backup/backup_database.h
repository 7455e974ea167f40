#pragma once
// The backup of a database: the server copies every table of the database into new tables in its
// "backup" alias, which are then zipped into a dated archive in the backup folder and deleted; the
// oldest archives beyond MaxBackups are deleted too.

#include "client/components.h"

namespace hl {

// Every step is logged; a failure ends the run with the error line "Backup problem " + message and
// is never raised, only answered: false. REQUIRES: `source` is bound to an alias of a connected session.
bool BackupDatabase(hlclient::Database& source);

// "Backup Data": confirms, backs `database` up, and moves the scheduled backup to tomorrow at
// BackupTime (also when the backup failed). Answers false when the user said No.
bool BackupDataCommand(hlclient::Database& database);

}  // namespace hl
