#include "backup/pack_database.h"

#include "backup/backup_database.h"
#include "core/busy_gate.h"
#include "core/dialogs.h"
#include "core/event_log.h"
#include "core/progress.h"
#include "core/shared_state.h"
#include "platform/scope_exit.h"

#include <thread>

namespace hl {
namespace {

QString Q(const std::string& text) { return QString::fromStdString(text); }

const char* const kProgressCaption = "Pack Database";

// Polls the server until the rebuild is finished, showing its percent. A rebuild that finished
// with an error raises the server's message: the old table is still in place then.
void WaitForRebuild(hlclient::Session& session, uint32_t rebuildId) {
  for (;;) {
    const hlclient::RebuildStatus status = session.GetRebuildStatus(rebuildId);
    UpdateProgress(QString(), status.percent);
    if (status.finished) {
      if (status.errorCode != 0) throw Failure(Q(status.errorMessage));
      return;
    }
    std::this_thread::sleep_for(kRebuildPollInterval);
  }
}

// Step 7 for one table, inside its own guard. False when it could not be packed.
bool PackTable(hlclient::Database& database, hlclient::Session& session, const QString& name) {
  try {
    const QString path = DataFolder + name + ".ff2";
    LogToMainWindow("Packing " + path);
    ShowProgress(kProgressCaption, "Packing " + path, 100, 1);
    platform::ScopeExit endProgress([] { EndProgress(); });
    const uint32_t rebuildId = database.PackTable(name.toStdString());
    WaitForRebuild(session, rebuildId);
    return true;
  } catch (const std::exception& e) {
    LogToMainWindow(Q(e.what()), true);
    return false;
  }
}

}  // namespace

const char* const kPackQuestion = "Pack Database requires closing all Hourloom clients connected to this server.  Continue?";

PackOutcome PackDatabaseCommand(ServerControl& server, hlclient::Database& database,
                                const std::function<void(const QStringList&)>& tablesListed) {
  if (!Confirm(kPackQuestion)) return PackOutcome::Declined;
  BusySection busy;
  PackOutcome outcome = PackOutcome::Packed;
  try {
    // The pack goes on whatever the backup's outcome; a failed backup is only told to the caller.
    const bool backedUp = BackupDatabase(database);

    if (!database.Active()) database.Open();
    hlclient::Session& session = database.ActiveSession();
    std::vector<std::string> list;
    session.GetTableNames("Current", list);
    QStringList names;
    for (const std::string& name : list) names << Q(name);
    if (tablesListed) tablesListed(names);

    session.CloseInactiveTables();
    LogToMainWindow("Begin database pack.");
    // One progress window for the whole pack; each table starts its bar again.
    ShowProgress(kProgressCaption, QString(), 100, 1);
    platform::ScopeExit endProgress([] { EndProgress(); });
    for (const QString& name : names)
      if (!PackTable(database, session, name)) outcome = PackOutcome::TablesFailed;
    LogToMainWindow("Pack complete.");
    if (!backedUp && outcome == PackOutcome::Packed) outcome = PackOutcome::PackedWithoutBackup;
  } catch (const std::exception& e) {
    LogToMainWindow(Q(e.what()), true);
    outcome = PackOutcome::Failed;
  }
  server.StartAndConnect();
  return outcome;
}

}  // namespace hl
