// The backup of a database through a real ffsrvice: tables copied by the server into the backup
// alias, zipped, deleted, and the schedule moved by "Backup Data".

#include "backup/archive.h"
#include "backup/backup_database.h"
#include "core/dialogs.h"
#include "core/event_log.h"
#include "core/shared_state.h"
#include "ff2/table.h"
#include "server_process.h"

#include <QDir>
#include <QFile>

#include <zip.h>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <unistd.h>

#include <atomic>
#include <random>
#include <thread>

namespace {

// Says `answer` (No unless a test sets it) to every yes/no question and records each one in
// `asked`; shows nothing and cancels every file choice.
class AnswerDialogs : public hl::Dialogs {
 public:
  bool AskYesNo(const QString& message, bool) override {
    asked << message;
    return answer;
  }
  void ShowTimedMessage(const QString&, hl::MessageKind, int) override {}
  bool ChooseFile(const QString&, QString&, const QString&) override { return false; }
  bool answer = false;
  QStringList asked;
};

class BackupDatabaseTest : public hltest::ServerFixture {
 protected:
  // appData_ is built with the fixture, before SetUp runs, so HOURLOOM_APPDATA already names a
  // fresh folder when InitSharedState runs. The aliases map Current and Backup to the data and
  // backup folders, and database_ and session_ share the session name "mySession".
  void SetUp() override {
    ServerFixture::SetUp();
    hl::InitSharedState(hl::ProgramForm::Monitor, {});
    hl::SetDialogs(&dialogs_);
    Connect();
    session_.AddAlias("Current", hl::DataFolder.toStdString());
    session_.AddAlias("Backup", hl::BackupFolder.toStdString());
    database_.SetSessionName("mySession");
    session_.SetSessionName("mySession");
    database_.SetDatabaseName("myDatabase");
    database_.SetAliasName("Current");
  }
  // dialogs_ dies with the fixture, so the shared pointer to it is cleared here.
  void TearDown() override { hl::SetDialogs(nullptr); }

  // Record i gets Id i and a Note of 5000 + i bytes of 'n'. With records = 3 the Notes are 5000,
  // 5001 and 5002 bytes long, which the check at the end of the first test relies on. With records
  // = 0 the table file exists but is empty.
  void MakeTable(const QString& name, int records) {
    hlff2::Dictionary dict;
    dict.AddField("Id", hlff2::FieldType::Int32).AddField("Note", hlff2::FieldType::Blob);
    dict.Finish();
    hlff2::Table table;
    table.Create((hl::DataFolder + name + ".ff2").toStdString(), dict);
    for (int i = 0; i < records; ++i) {
      hlff2::Record r = table.NewRecord();
      r.Set(0, hlff2::Value(int64_t{i}));
      r.Set(1, hlff2::Value(hlff2::Bytes(5000 + i, 'n')));
      table.Insert(r);
    }
  }

  // A table whose BLOBs do not compress: its archive is as large as its copy.
  void MakeRandomTable(const QString& name, int records) {
    hlff2::Dictionary dict;
    dict.AddField("Id", hlff2::FieldType::Int32).AddField("Note", hlff2::FieldType::Blob);
    dict.Finish();
    hlff2::Table table;
    table.Create((hl::DataFolder + name + ".ff2").toStdString(), dict);
    // The fixed seed gives the same bytes on every run; each 32-bit draw is narrowed to the blob's
    // byte type.
    std::mt19937 random(1);
    for (int i = 0; i < records; ++i) {
      hlff2::Bytes blob(5000, 0);
      for (auto& b : blob) b = static_cast<decltype(blob)::value_type>(random());
      hlff2::Record r = table.NewRecord();
      r.Set(0, hlff2::Value(int64_t{i}));
      r.Set(1, hlff2::Value(blob));
      table.Insert(r);
    }
  }

  // Reads the current log file and keeps what follows the first ": " of each line, dropping its
  // time stamp and source.
  QStringList LogMessages() {
    QStringList messages;
    for (const QString& line : hl::ReadLogLines(hl::CurrentLogFilePath())) messages << line.section(": ", 1);
    return messages;
  }

  hltest::ScopedAppData appData_;
  AnswerDialogs dialogs_;
  hlclient::Database database_;
};

TEST_F(BackupDatabaseTest, CopiesEveryTableZipsThemAndLeavesNothingLoose) {
  MakeTable("A", 3);
  MakeTable("B", 0);
  hl::BackupDatabase(database_);

  QStringList messages = LogMessages();
  EXPECT_TRUE(messages.contains("Begin backup from " + hl::DataFolder)) << messages.join("\n").toStdString();
  EXPECT_TRUE(messages.contains("Copying A (3 records)"));
  // The empty table B is never copied, yet the archive below still holds B.ff2.
  for (const QString& m : messages) EXPECT_FALSE(m.startsWith("Copying B")) << "an empty table is not copied";

  QStringList archives = QDir(hl::BackupFolder).entryList({"HLBackup *.zip"});
  ASSERT_EQ(archives.size(), 1);
  QString archive = hl::BackupFolder + archives[0];
  EXPECT_TRUE(messages.last().startsWith("Backup " + hl::BackupFolder + "*.ff2 to " + archive + " complete."));
  // The copies made for the archive are deleted once it is written.
  EXPECT_TRUE(QDir(hl::BackupFolder).entryList({"*.ff2"}).isEmpty());

  // The archive holds both tables at its root, and the copies are sound tables with the records.
  QString restored = hl::TempFolder + "restored/";
  QDir().mkpath(restored);
  ASSERT_EQ(hl::ExtractArchive(archive, restored), 0);
  EXPECT_EQ(QDir(restored).entryList(QDir::Files), QStringList({"A.ff2", "B.ff2"}));
  hlff2::Table a;
  a.Open((restored + "A.ff2").toStdString());
  EXPECT_EQ(a.RecordCount(), 3);
  int seen = 0;
  a.Scan([&](hlff2::RefNum, const hlff2::Record& r) {
    EXPECT_EQ(std::get<hlff2::Bytes>(r.Get(1)).size(), 5000u + std::get<int64_t>(r.Get(0)));
    ++seen;
    return true;
  });
  EXPECT_EQ(seen, 3);
}

// Answering No returns false and leaves the schedule alone. Answering Yes with the server killed
// returns true, logs the failure, and still moves NextBackup to tomorrow at BackupTime.
TEST_F(BackupDatabaseTest, BackupDataMovesTheScheduleEvenWhenTheBackupFails) {
  MakeTable("A", 1);
  const hl::DateTime before = hl::NextBackup;

  dialogs_.answer = false;
  EXPECT_FALSE(hl::BackupDataCommand(database_));
  EXPECT_EQ(hl::NextBackup, before);
  EXPECT_EQ(dialogs_.asked, QStringList({"Backup database to " + hl::BackupFolder}));
  EXPECT_TRUE(QDir(hl::BackupFolder).entryList({"HLBackup *.zip"}).isEmpty());

  server_->Kill();
  dialogs_.answer = true;
  EXPECT_TRUE(hl::BackupDataCommand(database_));
  EXPECT_DOUBLE_EQ(hl::NextBackup, hl::Today() + 1 + hl::BackupTime);
  EXPECT_TRUE(LogMessages().last().startsWith("Error. Backup problem ")) << LogMessages().last().toStdString();
  // Reloading the settings shows the moved schedule was stored. It is compared as formatted
  // stamps, not as exact doubles.
  hl::LoadSettings();
  EXPECT_EQ(hl::FormatStamp(hl::NextBackup), hl::FormatStamp(hl::Today() + 1 + hl::BackupTime));
  EXPECT_FALSE(database_.Active());
}

TEST_F(BackupDatabaseTest, AFullDiskFailsTheBackupAndLeavesNoArchive) {
  MakeRandomTable("A", 40);
  const std::string table = hltest::ReadFile((hl::DataFolder + "A.ff2").toStdString());
  // The backup folder on a file system that holds the copy but not the copy and its archive.
  const std::string folder = QFile::encodeName(hl::BackupFolder).toStdString();
  // A tmpfs of 1.5 times the table's size, in KiB: a 204800-byte table gives size=300k. That holds
  // the incompressible copy but not the copy plus an archive just as large. Mounting needs root,
  // and the test is skipped where it fails.
  if (::mount("tmpfs", folder.c_str(), "tmpfs", 0, ("size=" + std::to_string(table.size() * 3 / 2 / 1024) + "k").c_str()) != 0)
    GTEST_SKIP() << "no tmpfs can be mounted here";
  hl::BackupDatabase(database_);
  // The listing comes before the detach, because afterwards the folder shows what lies under the
  // mount.
  const QStringList left = QDir(hl::BackupFolder).entryList(QDir::Files | QDir::Hidden);
  ::umount2(folder.c_str(), MNT_DETACH);
  EXPECT_TRUE(left.filter(".zip").isEmpty()) << left.join(" ").toStdString();

  const QStringList messages = LogMessages();
  EXPECT_TRUE(messages.last().startsWith("Error. Backup problem ")) << messages.join("\n").toStdString();
  EXPECT_TRUE(messages.join("\n").contains("No space left on device")) << messages.join("\n").toStdString();
  for (const QString& m : messages) EXPECT_FALSE(m.contains(" complete.")) << m.toStdString();
  // A failed backup leaves the source table unchanged, byte for byte.
  EXPECT_EQ(hltest::ReadFile((hl::DataFolder + "A.ff2").toStdString()), table);
}

// Another backup (the monitor service's, say) that holds the backup folder keeps its copies there
// until it ends: this one waits for it, says so, and then zips only its own tables.
TEST_F(BackupDatabaseTest, ABackupWaitsForTheOneRunningInTheSameFolder) {
  MakeTable("A", 2);
  const QString otherCopy = hl::BackupFolder + "Other.ff2";
  // Other.ff2 plays the loose copy of the other backup, and the exclusive flock on the open folder
  // plays that backup holding the folder.
  ASSERT_TRUE(QFile(otherCopy).open(QIODevice::WriteOnly));
  const int held = ::open(QFile::encodeName(hl::BackupFolder).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_EQ(::flock(held, LOCK_EX | LOCK_NB), 0);

  // The other backup ends once this one waits for it (or this one has ended without waiting).
  const QString logFile = hl::CurrentLogFilePath();
  // `done` lets the helper thread end even if BackupDatabase returns without ever logging the
  // wait; otherwise the thread would poll forever and join() would hang.
  std::atomic<bool> done{false}, otherCopyKept{false};
  auto waitedFor = [&logFile] {
    return QFile::exists(logFile) && hl::ReadLogLines(logFile).join("\n").contains("Waiting for another backup into ");
  };
  // Every 10 ms the thread checks the log for the wait message. Once it appears, the thread
  // records whether Other.ff2 survived, removes it, and closes `held`, which drops the flock and
  // lets the waiting backup go on.
  std::thread other([&] {
    while (!done && !waitedFor()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    otherCopyKept = QFile::exists(otherCopy);
    QFile::remove(otherCopy);
    ::close(held);
  });
  hl::BackupDatabase(database_);
  // `done` is set only after BackupDatabase returns, so the thread never gives up while the backup
  // is still running.
  done = true;
  other.join();

  EXPECT_TRUE(otherCopyKept) << "the copies of the backup that held the folder were deleted under it";
  const QStringList messages = LogMessages();
  EXPECT_TRUE(messages.contains("Waiting for another backup into " + hl::BackupFolder + " to finish."))
      << messages.join("\n").toStdString();
  const QStringList archives = QDir(hl::BackupFolder).entryList({"HLBackup *.zip"});
  ASSERT_EQ(archives.size(), 1);
  EXPECT_TRUE(messages.last().endsWith(" complete.")) << messages.join("\n").toStdString();
  // The archive is opened read-only, and it must hold only A.ff2: the other backup's Other.ff2
  // must not be zipped. zip_discard closes it without writing.
  zip_t* archive = zip_open(QFile::encodeName(hl::BackupFolder + archives[0]).constData(), ZIP_RDONLY, nullptr);
  ASSERT_NE(archive, nullptr);
  EXPECT_EQ(zip_get_num_entries(archive, 0), 1);
  EXPECT_STREQ(zip_get_name(archive, 0, 0), "A.ff2");
  zip_discard(archive);
}

}  // namespace
