#pragma once
// "Pack Database": after a backup, the database server packs (rebuilds) every table of the
// "Current" alias, one after another, while it keeps running; the monitor connects again at the
// end, whatever happened. The progress window shows the table being packed and how far it is.

#include "client/components.h"
#include "server/server_control.h"

#include <QStringList>

#include <chrono>
#include <functional>

namespace hl {

// The question asked before anything is done.
extern const char* const kPackQuestion;
// How long the pack waits between two questions for a table's rebuild status.
inline constexpr std::chrono::milliseconds kRebuildPollInterval{100};

enum class PackOutcome {
  Declined,      // the user said No; nothing was done
  Packed,        // every table was packed
  PackedWithoutBackup,  // every table was packed, but the backup before the pack failed
  TablesFailed,  // "Pack complete.", but some tables could not be packed
  Failed,        // the tables could not be listed or closed; none was packed
};

// The command of the "Pack Database" button. `database` is the monitor's database on the alias
// "Current" (opened when it is not); `tablesListed`, when set, receives the list of tables the
// pack works through, for the window's table list, before the first is packed. Each table's
// failure (refused by the server, or a rebuild that ended in an error) is one error line with the
// server's message, and the next table is packed.
PackOutcome PackDatabaseCommand(ServerControl& server, hlclient::Database& database,
                                const std::function<void(const QStringList&)>& tablesListed = {});

}  // namespace hl
