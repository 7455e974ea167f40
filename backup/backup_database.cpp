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
#include <sys/stat.h>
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

// The folder this process holds, and how many holds on it are open. Only the program's main
// thread backs up.
struct ProcessHold {
  int fd = -1;
  dev_t device = 0;
  ino_t inode = 0;
  int count = 0;
};
ProcessHold g_hold;

}  // namespace

// The monitor service's scheduled backup and "Backup Data" may start together, and two backups in
// one folder would delete each other's copies before they are zipped and zip each other's copies
// while they are still written: archives short of tables, yet logged complete. So a backup holds
// its folder from the deletion of loose copies to the last deletion, and one that finds it held
// waits for the other to finish (showing why), or, told not to wait, gives way at once.
BackupFolderHold::BackupFolderHold(const QString& folder, Mode mode) {
  fd_ = ::open(QFile::encodeName(folder).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  // A folder that cannot be opened cannot take the copies either, and their failure says why.
  if (fd_ < 0) return;
  // A lock belongs to the opening of the folder, so a second opening in this process would wait
  // for the first for ever: a hold inside another one on the same folder only counts.
  struct stat st {};
  if (g_hold.count > 0 && ::fstat(fd_, &st) == 0 && st.st_dev == g_hold.device && st.st_ino == g_hold.inode) {
    ::close(fd_);
    fd_ = -1;
    nested_ = true;
    ++g_hold.count;
    return;
  }
  if (TryHold()) return;
  if (errno != EWOULDBLOCK) return;
  if (mode == Mode::DoNotWait) {
    heldElsewhere_ = true;
    return;
  }
  Log("Waiting for another backup into " + folder + " to finish.");
  ShowProgress(QString(), "Waiting for another backup to finish", 100, 1);
  platform::ScopeExit endProgress([] { EndProgress(); });
  while (!TryHold() && (errno == EWOULDBLOCK || errno == EINTR)) {
    UpdateProgress(QString(), 0);
    std::this_thread::sleep_for(kHoldPoll);
  }
}

BackupFolderHold::~BackupFolderHold() {
  if (nested_) {
    --g_hold.count;
    return;
  }
  if (fd_ < 0) return;
  if (g_hold.fd == fd_) g_hold = ProcessHold{};
  ::close(fd_);
}

bool BackupFolderHold::TryHold() {
  if (::flock(fd_, LOCK_EX | LOCK_NB) != 0) return false;
  struct stat st {};
  if (g_hold.count == 0 && ::fstat(fd_, &st) == 0) g_hold = ProcessHold{fd_, st.st_dev, st.st_ino, 1};
  return true;
}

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
    BackupFolderHold hold(BackupFolder, BackupFolderHold::Mode::Wait);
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
