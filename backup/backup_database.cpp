#include "backup/backup_database.h"

#include "backup/archive.h"
#include "core/busy_gate.h"
#include "core/dialogs.h"
#include "core/event_log.h"
#include "core/progress.h"
#include "core/shared_state.h"
#include "platform/scope_exit.h"

#include <algorithm>

namespace hl {
namespace {

QString Q(const std::string& text) { return QString::fromStdString(text); }

// Closes a component at the end of a step, whatever happened in it; the step's own failure is
// the one reported.
template <typename Component>
void CloseQuietly(Component& component) noexcept {
  try {
    component.Close();
  } catch (...) {
  }
}

}  // namespace

bool BackupDatabase(hlclient::Database& source) {
  // The progress window shows the table being copied and how far the server has come with it,
  // then the zipping. It lets window messages run: no poll tick may start server work meanwhile.
  BusySection busy;
  ShowProgress("Backup", QString(), 100, 1);
  platform::ScopeExit endProgress([] { EndProgress(); });
  try {
    // 1.
    if (!source.Active()) source.Open();
    hlclient::Session& session = source.ActiveSession();
    QString aliasName = Q(source.AliasName().empty() ? source.DatabaseName() : source.AliasName());
    Log("Begin backup from " + Q(session.GetAliasPath(aliasName.toStdString())));

    // 2.
    hlclient::Database outdb;
    outdb.SetSessionName(source.SessionName());
    outdb.SetDatabaseName("outdb");
    outdb.SetAliasName("backup");
    outdb.Open();
    platform::ScopeExit closeOutdb([&] { CloseQuietly(outdb); });

    // 3.
    hlclient::Table destination;
    destination.SetSessionName(outdb.SessionName());
    destination.SetDatabaseName("outdb");
    hlclient::Table table;
    table.SetSessionName(source.SessionName());
    table.SetDatabaseName(source.DatabaseName());
    table.SetReadOnly(true);

    // 4. No table file is left over from an earlier run.
    DeleteMatching(BackupFolder + "*.ff2");

    // 5.
    std::vector<std::string> names;
    source.GetTableNames(names);

    // 6.
    for (const std::string& name : names) {
      table.SetTableName(name);
      table.Open();
      platform::ScopeExit closeTable([&] { CloseQuietly(table); });
      outdb.CreateTable(true, name, table.Dictionary());
      destination.SetTableName(name);
      destination.Open();
      platform::ScopeExit closeDestination([&] { CloseQuietly(destination); });
      int64_t count = table.RecordCount();
      if (count > 0) {
        ShowProgress(QString(), "Copying " + Q(name), 100, 1);
        platform::ScopeExit endTableProgress([] { EndProgress(); });
        Log("Copying " + Q(name) + " (" + QString::number(count) + " records)");
        destination.CopyRecords(table, true, [&name](int64_t done, int64_t total) {
          if (total <= 0) return;
          UpdateProgress(QString("Copying %1: %2 of %3 records").arg(Q(name)).arg(done).arg(total),
                         static_cast<int>(std::clamp<int64_t>(done * 100 / total, 0, 100)));
        });
      }
    }

    // 7.
    outdb.Close();
    session.CloseInactiveTables();

    // 8. - 11.
    const QString archive = BackupArchivePath(Now());
    ZipFiles(BackupFolder + "*.ff2", archive);
    DeleteMatching(BackupFolder + "*.ff2");
    PruneBackups(BackupFolder, "HLBackup *.zip", MaxBackups);
  } catch (const std::exception& e) {
    Log("Backup problem " + Q(e.what()), true);
    return false;
  }
  return true;
}

bool BackupDataCommand(hlclient::Database& database) {
  if (!Confirm("Backup database to " + BackupFolder)) return false;
  try {
    BackupDatabase(database);
    NextBackup = Today() + 1 + BackupTime;
    SaveSettings();
  } catch (...) {
    database.Close();
    throw;
  }
  database.Close();
  return true;
}

}  // namespace hl
