// Find Data with real services under the local service manager: ffsrvice and hlmonitor from the
// build, stopped for the copy and running again after it; and hloomctl search and find-data.

#include "core/dialogs.h"
#include "core/event_log.h"
#include "core/shared_state.h"
#include "ff2/sample.h"
#include "locate/find_data.h"
#include "server/service_control.h"
#include "testing/local_services_fixture.h"
#include "testing/service_test_util.h"
#include "server/server_control.h"
#include "testing/test_env.h"

#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>

#include <gtest/gtest.h>
#include <zip.h>

namespace {

// Stands in for the user: it records every question and message, and answers each yes/no question
// with `answer`.
class AnsweringDialogs : public hl::Dialogs {
 public:
  // Questions are kept in the order asked. The second argument is ignored, so the default choice
  // never changes the reply.
  bool AskYesNo(const QString& message, bool) override {
    asked << message;
    return answer;
  }
  void ShowTimedMessage(const QString& message, hl::MessageKind, int) override { shown << message; }
  // Always declines and leaves the out parameter untouched. The file to adopt reaches
  // FindDataCommand through a FileSearchWindow instead.
  bool ChooseFile(const QString&, QString&, const QString&) override { return false; }
  QStringList asked, shown;
  // Starts true, so a test that never sets it agrees to every question.
  bool answer = true;
};

using hltest::Read;

// Returns the entry names sorted, so the comparison does not depend on the order the entries were
// stored in. An archive that cannot be opened yields an empty list, which fails any comparison
// with expected names.
QStringList ArchiveEntries(const QString& path) {
  QStringList names;
  int error = 0;
  zip_t* archive = zip_open(QFile::encodeName(path).constData(), ZIP_RDONLY, &error);
  if (!archive) return names;
  for (zip_int64_t i = 0; i < zip_get_num_entries(archive, 0); ++i) names << QString::fromUtf8(zip_get_name(archive, i, 0));
  // Discarding closes the read-only archive without writing anything back.
  zip_discard(archive);
  names.sort();
  return names;
}

class FindDataSystemTest : public hltest::LocalServicesTest<hl::ServerConnection> {
 protected:
  // The base fixture must be set up first. The dialogs are installed process-wide, so any Dialogs
  // call made by the code under test lands in dialogs_. The trailing "/" lets file names be
  // appended and matches the "Copying from " log line exactly.
  void SetUp() override {
    LocalServicesTest::SetUp();
    hl::SetDialogs(&dialogs_);
    source_ = QString::fromStdString(sourceDir_.path()) + "/";
  }

  // The search window as the user leaves it: OK with the given file selected.
  hl::FileSearchWindow Choosing(const QString& file) {
    // Ignores the request and gives the same answer on every call.
    return [file](const hl::FileSearchRequest&) { return hl::FileSearchAnswer{true, true, file}; };
  }

  hltest::TempDir sourceDir_;
  QString source_;
  AnsweringDialogs dialogs_;
  hltest::LogCapture log_;
};

// MakeSample fills only the source with three tables, Employees, log and Times, as the check
// against ServedTables below shows; the data folder starts empty.
TEST_F(FindDataSystemTest, AnEmptyDataFolderIsFilledWithoutAQuestion) {
  hlff2::MakeSample(source_.toStdString(), {3, 20, 7, 4096});
  connection_->StartAndConnect();
  ASSERT_TRUE(connection_->SessionActive());
  // Drops the startup lines, so the indexes below count only Find Data's own lines.
  log_.Take();

  EXPECT_EQ(hl::FindDataCommand(*connection_, Choosing(source_ + "Times.ff2")), hl::FindDataOutcome::Copied);
  EXPECT_TRUE(dialogs_.asked.isEmpty());
  const QStringList lines = log_.Take();
  // indexOf gives -1 for a missing line. Only `stopping` is asserted to be at least 0; a missing
  // copy line still fails, since copying -1 and copied -1 give EXPECT_EQ(-1, 0).
  const int stopping = static_cast<int>(lines.indexOf("Stopping server."));
  const int copying = static_cast<int>(lines.indexOf("Copying from " + source_));
  const int copied = static_cast<int>(lines.indexOf("3 files copied to " + hl::DataFolder));
  const int starting = static_cast<int>(lines.indexOf("Starting server."));
  ASSERT_GE(stopping, 0) << lines.join("\n").toStdString();
  EXPECT_LT(stopping, copying);
  EXPECT_EQ(copied, copying + 1);
  EXPECT_LT(copied, starting);
  // The copy lands before the restart, so the restarted server does not report an empty data
  // folder.
  EXPECT_FALSE(lines.contains("Error. No data files found! Click \"Find Data\" or open Hourloom to create new."));

  EXPECT_TRUE(connection_->SessionActive());
  EXPECT_TRUE(BothServicesRunning());
  EXPECT_EQ(ServedTables(), QStringList({"Employees", "log", "Times"}));
  EXPECT_EQ(Read(hl::DataFolder + "Times.ff2"), Read(source_ + "Times.ff2"));
}

TEST_F(FindDataSystemTest, TwelveTablesReplaceTheDataAfterTheQuestionAndAnArchive) {
  hlff2::MakeSample(hl::DataFolder.toStdString(), {3, 20, 1, 4096});
  hlff2::MakeSample(source_.toStdString(), {4, 30, 2, 4096});
  // Adds Extra1 to Extra9: i%3==1 copies log (1,4,7), 2 copies Employees (2,5,8) and 0 copies
  // Times (3,6,9). With the three originals the source holds twelve tables, and Extra9 is a copy
  // of Times.
  for (int i = 1; i <= 9; ++i)
    ASSERT_TRUE(QFile::copy(source_ + (i % 3 == 0 ? "Times.ff2" : i % 3 == 1 ? "log.ff2" : "Employees.ff2"),
                            source_ + "Extra" + QString::number(i) + ".ff2"));
  connection_->StartAndConnect();
  ASSERT_TRUE(connection_->SessionActive());
  // Read before the copy, to prove afterwards that Times.ff2 was replaced.
  const QByteArray oldTimes = Read(hl::DataFolder + "Times.ff2");

  // No: nothing is stopped or copied.
  const QString question = "Copy data files from " + source_ + " to " + hl::DataFolder +
                           " ? Current data will be backed up and overwritten.";
  dialogs_.answer = false;
  log_.Take();
  EXPECT_EQ(hl::FindDataCommand(*connection_, Choosing(source_ + "Times.ff2")), hl::FindDataOutcome::Declined);
  EXPECT_EQ(dialogs_.asked, QStringList({question}));
  // An empty log shows the server was never stopped after the No.
  EXPECT_TRUE(log_.Take().isEmpty());
  EXPECT_TRUE(connection_->SessionActive());
  EXPECT_TRUE(Archives().isEmpty());

  dialogs_.answer = true;
  EXPECT_EQ(hl::FindDataCommand(*connection_, Choosing(source_ + "Times.ff2")), hl::FindDataOutcome::Copied);
  const QStringList lines = log_.Take();
  const int copying = static_cast<int>(lines.indexOf("Copying from " + source_));
  ASSERT_GE(copying, 0) << lines.join("\n").toStdString();
  EXPECT_EQ(lines[copying + 1], "12 files copied to " + hl::DataFolder);

  // The old tables are in the new archive; the data folder holds the twelve new ones.
  ASSERT_EQ(Archives().size(), 1);
  // Exactly the three old tables are archived. The sort is by code point, so "log.ff2" follows the
  // capitalised names.
  EXPECT_EQ(ArchiveEntries(hl::BackupFolder + Archives().first()), QStringList({"Employees.ff2", "Times.ff2", "log.ff2"}));
  // The backup line comes right before the copy line, so the backup is made before anything is
  // overwritten.
  EXPECT_TRUE(lines[copying - 1].startsWith("Backup " + hl::DataFolder + "*.ff2 to " + hl::BackupFolder + "HLBackup "));
  EXPECT_NE(Read(hl::DataFolder + "Times.ff2"), oldTimes);
  EXPECT_EQ(Read(hl::DataFolder + "Times.ff2"), Read(source_ + "Times.ff2"));
  // Hidden is included, so dotfiles count too; twelve entries means nothing but the new tables is
  // left.
  EXPECT_EQ(QDir(hl::DataFolder).entryList(QDir::Files | QDir::Hidden).size(), 12) << "no temporary files are left";

  EXPECT_TRUE(connection_->SessionActive());
  EXPECT_TRUE(BothServicesRunning());
  EXPECT_EQ(ServedTables().size(), 12);
  // The server reads the new tables.
  hlclient::Table table;
  // Extra9 exists only in the copied data, so opening it proves the restarted server reads the new
  // folder.
  table.SetDatabaseName("myDatabase");
  table.SetSessionName("mySession");
  table.SetTableName("Extra9");
  table.SetReadOnly(true);
  EXPECT_NO_THROW(table.Open());
  table.Close();
}

TEST_F(FindDataSystemTest, AFolderWithoutTablesIsReportedAndTheServerRunsAgain) {
  hlff2::MakeSample(hl::DataFolder.toStdString(), {3, 20, 1, 4096});
  hltest::WriteFile(sourceDir_ / "readme.txt", "no tables here");
  const QByteArray oldTimes = Read(hl::DataFolder + "Times.ff2");
  connection_->StartAndConnect();
  ASSERT_TRUE(connection_->SessionActive());
  log_.Take();

  // Choosing a file that is not a table still names its folder, and that folder holds no table.
  EXPECT_EQ(hl::FindDataCommand(*connection_, Choosing(source_ + "readme.txt")), hl::FindDataOutcome::NothingToCopy);
  const QStringList lines = log_.Take();
  EXPECT_TRUE(lines.contains("Error. Nothing to copy from " + source_)) << lines.join("\n").toStdString();
  EXPECT_TRUE(lines.contains("Stopping server."));
  // The archive is made before the empty source is noticed, yet the data folder keeps its old
  // Times.ff2.
  EXPECT_EQ(Archives().size(), 1) << "the data was archived all the same";
  EXPECT_EQ(Read(hl::DataFolder + "Times.ff2"), oldTimes);
  EXPECT_TRUE(connection_->SessionActive());
  EXPECT_TRUE(BothServicesRunning());

  // A stop that leaves the server running: it would go on writing into the replaced tables, so
  // nothing is copied.
  class StopFails : public hl::ServerControl {
   public:
    // Forwards the session check and the start to the real connection, but StopServer only logs a
    // failure, so the real server keeps running.
    explicit StopFails(hl::ServerConnection& real) : real_(real) {}
    bool SessionActive() const override { return real_.SessionActive(); }
    void StartAndConnect() override { real_.StartAndConnect(); }
    void StopServer() override { hl::LogToMainWindow("Unable to stop server. refused", true); }

   private:
    hl::ServerConnection& real_;
  } stopFails(*connection_);
  // The source now holds tables, so only the failed stop keeps them from being copied.
  hlff2::MakeSample(source_.toStdString(), {3, 20, 9, 4096});
  // Calls AdoptDataFolder directly with the folder, without a search window.
  EXPECT_EQ(hl::AdoptDataFolder(stopFails, source_), hl::FindDataOutcome::ServerNotStopped);
  EXPECT_TRUE(log_.Take().contains("Error. The server is still running. Nothing copied from " + source_));
  EXPECT_EQ(Read(hl::DataFolder + "Times.ff2"), oldTimes);
  EXPECT_TRUE(BothServicesRunning());
}

TEST_F(FindDataSystemTest, HloomctlSearchesAndAdoptsAFolder) {
  hlff2::MakeSample(source_.toStdString(), {3, 20, 3, 4096});
  const QString hloomctl = QString::fromStdString(hltest::BinFolder()) + "/hloomctl";

  QProcess search;
  // The name is given in capitals and matches Times.ff2, so the search ignores case.
  search.start(hloomctl, {"search", "TIMES.FF2", "--in", source_, "--json"});
  ASSERT_TRUE(search.waitForFinished(-1));
  EXPECT_EQ(search.exitCode(), 0) << search.readAllStandardError().toStdString();
  const QJsonObject found = QJsonDocument::fromJson(search.readAllStandardOutput()).object();
  EXPECT_EQ(found["folders"].toInteger(), 1);
  ASSERT_EQ(found["files"].toArray().size(), 1);
  const QJsonObject row = found["files"].toArray()[0].toObject();
  EXPECT_EQ(row["path"].toString(), source_ + "Times.ff2");
  // The reported size is the file's size on disk.
  EXPECT_EQ(row["size"].toInteger(), QFileInfo(source_ + "Times.ff2").size());

  QProcess plain;
  plain.start(hloomctl, {"search", "*.ff2", "--in", source_});
  ASSERT_TRUE(plain.waitForFinished(-1));
  const QStringList out = QString::fromUtf8(plain.readAllStandardOutput()).split('\n', Qt::SkipEmptyParts);
  // Without --json there is one line per table plus the summary: three rows and "Searched 1
  // Folders".
  ASSERT_EQ(out.size(), 4);
  EXPECT_EQ(out.last(), "Searched 1 Folders");
  EXPECT_TRUE(out[0].startsWith(source_)) << out[0].toStdString();
  // Each row has three tab-separated fields, starting with the path.
  EXPECT_EQ(out[0].count('\t'), 2);

  // Adopting a folder when the data folder is empty asks nothing; a file in it names the folder.
  QProcess adopt;
  // This test made no data, so the data folder is empty and nothing is asked.
  adopt.start(hloomctl, {"find-data", source_ + "Times.ff2"});
  ASSERT_TRUE(adopt.waitForFinished(-1));
  const QString adopted = QString::fromUtf8(adopt.readAllStandardOutput());
  EXPECT_EQ(adopt.exitCode(), 0) << adopted.toStdString() << adopt.readAllStandardError().toStdString();
  EXPECT_TRUE(adopted.contains("Copying from " + source_ + "\n")) << adopted.toStdString();
  EXPECT_TRUE(adopted.contains("3 files copied to " + hl::DataFolder + "\n"));
  EXPECT_TRUE(BothServicesRunning());

  // With data there and no terminal to ask, the answer is No.
  QProcess declined;
  declined.start(hloomctl, {"find-data", source_});
  ASSERT_TRUE(declined.waitForFinished(-1));
  // Exit code 1 means declined.
  EXPECT_EQ(declined.exitCode(), 1);
  EXPECT_TRUE(declined.readAllStandardError().contains("Nothing copied."));

  QProcess missing;
  missing.start(hloomctl, {"find-data", source_ + "no/such/folder"});
  ASSERT_TRUE(missing.waitForFinished(-1));
  // A folder that does not exist gives exit code 2, not the 1 of a declined copy.
  EXPECT_EQ(missing.exitCode(), 2);
}

}  // namespace
