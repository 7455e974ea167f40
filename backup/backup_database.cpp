#include "backup/backup_database.h"

#include "backup/archive.h"
#include "core/busy_gate.h"
#include "core/dialogs.h"
#include "core/event_log.h"
#include "core/progress.h"
#include "core/shared_state.h"
#include "platform/scope_exit.h"

#include <QFile>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <thread>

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

constexpr std::chrono::milliseconds kHoldPoll{100};

// The monitor service's scheduled backup and "Backup Data" may start together, and two backups in
// one folder would delete each other's copies before they are zipped and zip each other's copies
// while they are still written: archives short of tables, yet logged complete. So a backup holds
// its folder from the deletion of loose copies to the last deletion, and one that finds it held
// waits for the other to finish (showing why). The hold ends with the process that had it, also
// when that is killed.
class BackupFolderHold {
 public:
  explicit BackupFolderHold(const QString& folder) {
    fd_ = ::open(QFile::encodeName(folder).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    // A folder that cannot be opened cannot take the copies either, and their failure says why.
    if (fd_ < 0 || TryHold()) return;
    if (errno != EWOULDBLOCK) return;
    Log("Waiting for another backup into " + folder + " to finish.");
    ShowProgress(QString(), "Waiting for another backup to finish", 100, 1);
    platform::ScopeExit endProgress([] { EndProgress(); });
    while (!TryHold() && (errno == EWOULDBLOCK || errno == EINTR)) {
      UpdateProgress(QString(), 0);
      std::this_thread::sleep_for(kHoldPoll);
    }
  }
  ~BackupFolderHold() {
    if (fd_ >= 0) ::close(fd_);
  }
  BackupFolderHold(const BackupFolderHold&) = delete;
  BackupFolderHold& operator=(const BackupFolderHold&) = delete;

 private:
  bool TryHold() { return ::flock(fd_, LOCK_EX | LOCK_NB) == 0; }

  int fd_ = -1;
};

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
    BackupFolderHold hold(BackupFolder);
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
