// Restore Data with real services under the local service manager: ffsrvice and hlmonitor from the
// build, stopped while a real backup archive is extracted into the data folder and running again
// after it; damaged archives that change nothing; and hloomctl restore.

#include "backup/archive.h"
#include "backup/backup_database.h"
#include "backup/restore_data.h"
#include "core/dialogs.h"
#include "core/event_log.h"
#include "core/shared_state.h"
#include "ff2/sample.h"
#include "server/server_control.h"
#include "server/service_control.h"
#include "testing/local_services_fixture.h"
#include "testing/service_test_util.h"
#include "testing/test_env.h"

#include <QCryptographicHash>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QMap>
#include <QProcess>

#include <gtest/gtest.h>
#include <zip.h>

#include <functional>

namespace {

using hltest::AnsweringDialogs;
using hltest::Read;

// Every entry of a folder, sub-folders included, with a digest of each file's bytes.
QMap<QString, QByteArray> Snapshot(const QString& folder) {
  QMap<QString, QByteArray> files;
  QDirIterator it(folder, QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                  QDirIterator::Subdirectories);
  while (it.hasNext()) {
    const QString path = it.next();
    files[path.mid(folder.size())] =
        QFileInfo(path).isDir() ? QByteArray("<folder>") : QCryptographicHash::hash(Read(path), QCryptographicHash::Sha256).toHex();
  }
  return files;
}

// The entries of a zip archive by name.
QMap<QString, QByteArray> ArchiveContents(const QString& path) {
  QMap<QString, QByteArray> contents;
  int error = 0;
  zip_t* archive = zip_open(QFile::encodeName(path).constData(), ZIP_RDONLY, &error);
  if (!archive) return contents;
  for (zip_int64_t i = 0; i < zip_get_num_entries(archive, 0); ++i) {
    zip_stat_t st;
    zip_stat_index(archive, static_cast<zip_uint64_t>(i), 0, &st);
    QByteArray bytes(static_cast<qsizetype>(st.size), '\0');
    zip_file_t* file = zip_fopen_index(archive, static_cast<zip_uint64_t>(i), 0);
    zip_fread(file, bytes.data(), st.size);
    zip_fclose(file);
    contents[QString::fromUtf8(st.name)] = bytes;
  }
  zip_discard(archive);
  return contents;
}

// Where the data of the `n`-th (0-based) entry of a zip file starts, and that entry's name.
qsizetype EntryData(const QByteArray& zip, int n, QString& name) {
  qsizetype at = -1;
  for (int i = 0; i <= n; ++i) at = zip.indexOf(QByteArray("PK\x03\x04", 4), at + 1);
  const auto u16 = [&zip](qsizetype offset) {
    return static_cast<int>(static_cast<uint8_t>(zip[offset]) | static_cast<uint8_t>(zip[offset + 1]) << 8);
  };
  name = QString::fromUtf8(zip.mid(at + 30, u16(at + 26)));
  return at + 30 + u16(at + 26) + u16(at + 28);
}

class RestoreDataSystemTest : public hltest::LocalServicesTest<hl::ServerConnection> {
 protected:
  void SetUp() override {
    LocalServicesTest::SetUp();
    hl::SetDialogs(&dialogs_);
    QDir().mkpath(hl::DataFolder);
  }

  // A backup of the served data made by the real Backup Data.
  QString MakeBackup() {
    const QStringList before = Archives();
    EXPECT_TRUE(hl::BackupDataCommand(connection_->Database()));
    for (const QString& name : Archives())
      if (!before.contains(name)) return hl::BackupFolder + name;
    ADD_FAILURE() << "no backup archive was made";
    return {};
  }

  // An archive of sample tables written into `folder`, beside the tables.
  static QString SampleArchive(const hltest::TempDir& folder) {
    hlff2::MakeSample(folder.path(), {3, 20, 4, 4096});
    const QString archive = QString::fromStdString(folder.path()) + "/tables.zip";
    EXPECT_TRUE(hl::ZipFiles(QString::fromStdString(folder.path()) + "/*.ff2", archive));
    return archive;
  }

  AnsweringDialogs dialogs_;
  hltest::LogCapture log_;
};

TEST_F(RestoreDataSystemTest, CancelAndNoChangeNothingAndStopNothing) {
  hlff2::MakeSample(hl::DataFolder.toStdString(), {3, 20, 1, 4096});
  connection_->StartAndConnect();
  ASSERT_TRUE(connection_->SessionActive());
  const QString archive = MakeBackup();
  const auto data = Snapshot(hl::DataFolder);
  const QStringList archives = Archives();
  dialogs_.asked.clear();
  log_.Take();

  EXPECT_EQ(hl::RestoreDataCommand(*connection_), hl::RestoreOutcome::Cancelled);
  EXPECT_EQ(dialogs_.chooser, QStringList({"Select Backup Zip file", hl::BackupFolder + "*.zip",
                                           "Zip Files (*.zip)|*.Zip|All Files (*.*)|*.*"}));
  EXPECT_TRUE(dialogs_.asked.isEmpty());

  dialogs_.chosen = archive;
  dialogs_.answer = false;
  EXPECT_EQ(hl::RestoreDataCommand(*connection_), hl::RestoreOutcome::Declined);
  ASSERT_EQ(dialogs_.asked.size(), 1);
  EXPECT_EQ(dialogs_.asked[0], "Are you sure you want to restore from " + archive + " to " + hl::DataFolder + "\r" +
                                   "Data in " + hl::DataFolder + " will be backed up and overwritten.\r" +
                                   "ALL CLIENTS MUST CLOSE.");

  EXPECT_TRUE(log_.Take().isEmpty()) << "nothing is logged, so nothing was stopped";
  EXPECT_TRUE(connection_->SessionActive());
  EXPECT_TRUE(BothServicesRunning());
  EXPECT_EQ(Archives(), archives);
  EXPECT_EQ(Snapshot(hl::DataFolder), data);
}

TEST_F(RestoreDataSystemTest, ABackupIsRestoredNextToAnExtraTableAfterASafetyArchive) {
  hlff2::MakeSample(hl::DataFolder.toStdString(), {3, 20, 1, 4096});
  connection_->StartAndConnect();
  ASSERT_TRUE(connection_->SessionActive());
  const QString archive = MakeBackup();
  const auto backedUp = ArchiveContents(archive);
  ASSERT_EQ(backedUp.keys(), QStringList({"Employees.ff2", "Times.ff2", "log.ff2"}));

  // The data changes after the backup, and a table is added.
  connection_->StopServer();
  hlff2::MakeSample(hl::DataFolder.toStdString(), {5, 60, 2, 4096});
  ASSERT_TRUE(QFile::copy(hl::DataFolder + "log.ff2", hl::DataFolder + "Extra.ff2"));
  const auto changed = Snapshot(hl::DataFolder);
  connection_->StartAndConnect();
  ASSERT_TRUE(connection_->SessionActive());
  log_.Take();

  dialogs_.chosen = archive;
  EXPECT_EQ(hl::RestoreDataCommand(*connection_), hl::RestoreOutcome::Restored);
  const QStringList lines = log_.Take();
  const QString all = lines.join("\n");
  const int begin = static_cast<int>(lines.indexOf("Begin restore from " + archive));
  const int stopping = static_cast<int>(lines.indexOf("Stopping server."));
  const int restored = static_cast<int>(lines.indexOf("Data restored to " + hl::DataFolder));
  const int starting = static_cast<int>(lines.indexOf("Starting server."));
  ASSERT_EQ(begin, 0) << all.toStdString();
  EXPECT_LT(begin, stopping);
  EXPECT_TRUE(lines[restored - 1].startsWith("Backup " + hl::DataFolder + "*.ff2 to " + hl::BackupFolder + "HLBackup "))
      << all.toStdString();
  EXPECT_LT(stopping, restored);
  EXPECT_LT(restored, starting);
  EXPECT_FALSE(all.contains("Error. ")) << all.toStdString();

  // The archive's tables are in place, the extra table stays beside them.
  const auto now = Snapshot(hl::DataFolder);
  EXPECT_EQ(now.keys(), QStringList({"Employees.ff2", "Extra.ff2", "Times.ff2", "log.ff2"}));
  for (const QString& name : backedUp.keys()) EXPECT_TRUE(Read(hl::DataFolder + name) == backedUp[name]) << name.toStdString();
  EXPECT_EQ(now["Extra.ff2"], changed["Extra.ff2"]);

  // The safety archive holds the tables as they were before the restore.
  QStringList safety = Archives();
  safety.removeAll(QFileInfo(archive).fileName());
  ASSERT_EQ(safety.size(), 1);
  const auto saved = ArchiveContents(hl::BackupFolder + safety[0]);
  EXPECT_EQ(saved.keys(), changed.keys());
  for (const QString& name : changed.keys())
    EXPECT_EQ(QCryptographicHash::hash(saved[name], QCryptographicHash::Sha256).toHex(), changed[name]) << name.toStdString();

  EXPECT_TRUE(connection_->SessionActive());
  EXPECT_TRUE(BothServicesRunning());
  EXPECT_EQ(ServedTables(), QStringList({"Employees", "Extra", "log", "Times"}));
  hlclient::Table times;
  times.SetSessionName("mySession");
  times.SetDatabaseName("myDatabase");
  times.SetTableName("Times");
  times.SetReadOnly(true);
  times.Open();
  EXPECT_EQ(times.RecordCount(), 20) << "the server reads the restored table";
}

// Archives that cannot be restored: each leaves every file of the data folder as it was, logs
// "Restore aborted by user." and which entry failed and why, and the server runs again.
TEST_F(RestoreDataSystemTest, DamagedArchivesChangeNothing) {
  hlff2::MakeSample(hl::DataFolder.toStdString(), {3, 20, 1, 4096});
  connection_->StartAndConnect();
  ASSERT_TRUE(connection_->SessionActive());
  const QByteArray backup = Read(MakeBackup());
  QString second;
  const qsizetype secondData = EntryData(backup, 1, second);
  ASSERT_GT(secondData, 0);
  // Different tables in the data folder from here on, so a restore that went through would show.
  connection_->StopServer();
  hlff2::MakeSample(hl::DataFolder.toStdString(), {4, 30, 2, 4096});
  connection_->StartAndConnect();

  struct Case {
    const char* what;
    QByteArray bytes;
    QString entry;  // what the error line names: the entry, or the archive itself
  };
  QByteArray damaged = backup;
  for (qsizetype i = secondData + 20; i < secondData + 40; ++i) damaged[i] = static_cast<char>(~damaged[i]);
  const Case cases[] = {
      {"not a zip archive", QByteArray("These are not the tables you are looking for.\n").repeated(100), ""},
      {"truncated", backup.left(backup.size() / 2), ""},
      {"second entry damaged", damaged, second},
      // A zip archive of nothing (its end record alone) restores nothing: not a success.
      {"no entries", QByteArray("PK\x05\x06", 4) + QByteArray(18, '\0'), ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const QString archive = QString::fromStdString(appData_.root()) + "/restore me.zip";
    hltest::WriteFile(archive.toStdString(), c.bytes.toStdString());
    const auto before = Snapshot(hl::DataFolder);
    const qsizetype archivesBefore = Archives().size();
    log_.Take();

    dialogs_.chosen = archive;
    EXPECT_EQ(hl::RestoreDataCommand(*connection_), hl::RestoreOutcome::Aborted);
    const QStringList lines = log_.Take();
    const QString all = lines.join("\n");
    const int aborted = static_cast<int>(lines.indexOf("Error. Restore aborted by user."));
    ASSERT_GT(aborted, 0) << all.toStdString();
    const QString why = lines.value(aborted + 1);
    EXPECT_TRUE(why.startsWith("Error. Unable to extract " + (c.entry.isEmpty() ? archive : c.entry + " from " + archive) +
                               ": "))
        << all.toStdString();
    EXPECT_GT(why.size(), QString("Error. Unable to extract " + archive + ": ").size() + c.entry.size() + 6);
    if (!c.entry.isEmpty()) {
      EXPECT_TRUE(dialogs_.shown.last().startsWith("Failed to extract " + c.entry));
    }

    EXPECT_EQ(Snapshot(hl::DataFolder), before) << "the data folder changed";
    EXPECT_EQ(Archives().size(), archivesBefore + 1) << "the safety archive is made first";
    EXPECT_TRUE(connection_->SessionActive());
    EXPECT_TRUE(BothServicesRunning());
  }
}

// Two restores within one second: the second's safety archive does not replace the first's.
TEST_F(RestoreDataSystemTest, TwoRestoresInOneSecondKeepBothSafetyArchives) {
  hlff2::MakeSample(hl::DataFolder.toStdString(), {3, 20, 1, 4096});
  connection_->StartAndConnect();
  ASSERT_TRUE(connection_->SessionActive());
  const QString archive = MakeBackup();
  connection_->StopServer();
  hlff2::MakeSample(hl::DataFolder.toStdString(), {4, 30, 2, 4096});
  connection_->StartAndConnect();

  // The first restore's safety archive is made right after the stop, in the same second as the
  // second's.
  class FirstRestoreInTheSameSecond : public hl::ServerControl {
   public:
    explicit FirstRestoreInTheSameSecond(hl::ServerConnection& real) : real_(real) {}
    bool SessionActive() const override { return real_.SessionActive(); }
    void StartAndConnect() override { real_.StartAndConnect(); }
    void StopServer() override {
      real_.StopServer();
      first = hl::BackupArchivePath(hl::Now());
      hl::ZipFiles(hl::DataFolder + "*.ff2", first);
      firstBytes = Read(first);
    }
    QString first;
    QByteArray firstBytes;

   private:
    hl::ServerConnection& real_;
  } control(*connection_);
  const QStringList before = Archives();

  EXPECT_EQ(hl::RestoreFromArchive(control, archive), hl::RestoreOutcome::Restored);
  ASSERT_FALSE(control.firstBytes.isEmpty());
  EXPECT_EQ(Read(control.first), control.firstBytes) << "the first safety archive was replaced";
  EXPECT_EQ(Archives().size(), before.size() + 2);
}

// A server that did not stop, or no data folder: nothing is written anywhere, and the server is
// started again.
TEST_F(RestoreDataSystemTest, NothingIsExtractedUnlessTheServerStoppedAndTheDataFolderIsKnown) {
  hlff2::MakeSample(hl::DataFolder.toStdString(), {3, 20, 1, 4096});
  connection_->StartAndConnect();
  ASSERT_TRUE(connection_->SessionActive());
  const QString archive = MakeBackup();
  class StopFails : public hl::ServerControl {
   public:
    explicit StopFails(hl::ServerConnection& real) : real_(real) {}
    bool SessionActive() const override { return real_.SessionActive(); }
    void StartAndConnect() override {
      ++starts;
      real_.StartAndConnect();
    }
    void StopServer() override { hl::LogToMainWindow("Unable to stop server. refused", true); }
    int starts = 0;

   private:
    hl::ServerConnection& real_;
  } stopFails(*connection_);
  const auto data = Snapshot(hl::DataFolder);
  const QStringList archives = Archives();
  log_.Take();

  EXPECT_EQ(hl::RestoreFromArchive(stopFails, archive), hl::RestoreOutcome::ServerNotStopped);
  EXPECT_TRUE(log_.Take().contains("Error. The server is still running. Nothing restored from " + archive));
  EXPECT_EQ(stopFails.starts, 1);

  const QString dataFolder = hl::DataFolder;
  hl::DataFolder.clear();
  const QString workingFolder = QDir::currentPath();
  hltest::TempDir working;
  QDir::setCurrent(QString::fromStdString(working.path()));
  EXPECT_EQ(hl::RestoreFromArchive(stopFails, archive), hl::RestoreOutcome::Failed);
  EXPECT_TRUE(log_.Take().contains("Error. No data folder to restore " + archive + " into."));
  EXPECT_TRUE(Snapshot(QString::fromStdString(working.path()) + "/").isEmpty()) << "tables went to the working folder";
  EXPECT_EQ(stopFails.starts, 2);
  QDir::setCurrent(workingFolder);
  hl::DataFolder = dataFolder;

  EXPECT_EQ(Snapshot(hl::DataFolder), data);
  EXPECT_EQ(Archives(), archives);
  EXPECT_TRUE(BothServicesRunning());
}

TEST_F(RestoreDataSystemTest, HloomctlRestoresWithTheSameLines) {
  // An archive of sample tables; the data folder is empty, so there is nothing to save first.
  hltest::TempDir source;
  const QString archive = SampleArchive(source);
  const QString hloomctl = QString::fromStdString(hltest::BinFolder()) + "/hloomctl";

  const hltest::CtlRun declined = hltest::RunHloomctl({"restore", archive});
  EXPECT_EQ(declined.code, 1);
  EXPECT_TRUE(declined.err.contains("Nothing restored."));
  EXPECT_TRUE(QDir(hl::DataFolder).entryList(QDir::Files).isEmpty());

  // Asked on a terminal, the question's line breaks are line breaks there: a carriage return
  // alone would write each line over the one before, hiding which archive goes where.
  QProcess asked;
  asked.start("script", {"-qec", "'" + hloomctl + "' restore '" + archive + "'", "/dev/null"});
  asked.write("n\n");
  asked.closeWriteChannel();
  ASSERT_TRUE(asked.waitForFinished(-1));
  const QString terminal = QString::fromUtf8(asked.readAllStandardOutput());
  EXPECT_TRUE(terminal.contains("Are you sure you want to restore from " + archive + " to " + hl::DataFolder +
                                "\r\nData in " + hl::DataFolder + " will be backed up and overwritten.\r\n" +
                                "ALL CLIENTS MUST CLOSE. [y/N]"))
      << terminal.toStdString();
  EXPECT_TRUE(QDir(hl::DataFolder).entryList(QDir::Files).isEmpty());

  EXPECT_EQ(hltest::RunHloomctl({"restore", archive + ".missing", "--yes"}).code, 2);

  const hltest::CtlRun restore = hltest::RunHloomctl({"restore", archive, "--yes"});
  const QString out = QString::fromUtf8(restore.out);
  EXPECT_EQ(restore.code, 0) << out.toStdString() << restore.err.toStdString();
  EXPECT_TRUE(out.contains("hlMonitorGUI: Begin restore from " + archive + "\n")) << out.toStdString();
  EXPECT_TRUE(out.contains("hlMonitorGUI: Data restored to " + hl::DataFolder + "\n")) << out.toStdString();
  for (const QString name : {"Employees.ff2", "Times.ff2", "log.ff2"})
    EXPECT_EQ(Read(hl::DataFolder + name), Read(QString::fromStdString(source.path()) + "/" + name)) << name.toStdString();
  EXPECT_TRUE(BothServicesRunning());

  // A damaged archive: exit 1, the data folder as it was.
  const auto data = Snapshot(hl::DataFolder);
  const QString broken = QString::fromStdString(source.path()) + "/broken.zip";
  hltest::WriteFile(broken.toStdString(), Read(archive).left(Read(archive).size() / 3).toStdString());
  const hltest::CtlRun failed = hltest::RunHloomctl({"restore", broken, "--yes"});
  EXPECT_EQ(failed.code, 1);
  EXPECT_TRUE(failed.out.contains("Error. Restore aborted by user.\n"));
  EXPECT_EQ(Snapshot(hl::DataFolder), data);
}

// A restore after which the server does not run again fails the command, though the tables
// were restored.
TEST_F(RestoreDataSystemTest, HloomctlRestoreFailsWhenTheServerDoesNotStartAgain) {
  hltest::TempDir source;
  const QString archive = SampleArchive(source);
  const hltest::CtlRun start = hltest::RunHloomctl({"start"});
  ASSERT_EQ(start.code, 0) << start.err.toStdString();

  // The server's registration now names a daemon that runs as a service but serves no tables.
  hltest::TempDir programs;
  hltest::RegisterServerStandIn(appData_.root(), programs.path());

  const hltest::CtlRun restore = hltest::RunHloomctl({"restore", archive, "--yes"});
  EXPECT_EQ(restore.code, 1);
  EXPECT_TRUE(restore.err.contains("The server could not be started again after the restore."));
  for (const QString name : {"Employees.ff2", "Times.ff2", "log.ff2"})
    EXPECT_EQ(Read(hl::DataFolder + name), Read(QString::fromStdString(source.path()) + "/" + name)) << name.toStdString();
  hltest::RunHloomctl({"stop", "--yes"});
}

}  // namespace
