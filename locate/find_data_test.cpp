// Find Data without a server: the copy into the data folder and what the command does around the
// search window. The end-to-end runs with real services are in the system tests.

#include "locate/find_data.h"

#include "core/dialogs.h"
#include "core/event_log.h"
#include "core/shared_state.h"
#include "testing/service_test_util.h"
#include "testing/test_env.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace hl {
namespace {

// A connection that only notes what was asked of it, in order.
class NotingLink : public ServerControl {
 public:
  bool SessionActive() const override { return running; }
  void StartAndConnect() override {
    calls << "start";
    running = true;
  }
  void StopServer() override {
    calls << "stop";
    running = false;
  }

  QStringList calls;
  bool running = true;
};

class NotingDialogs : public Dialogs {
 public:
  bool AskYesNo(const QString& message, bool) override {
    asked << message;
    return answer;
  }
  void ShowTimedMessage(const QString& message, MessageKind, int) override { shown << message; }
  bool ChooseFile(const QString&, QString&, const QString&) override { return false; }
  QStringList asked, shown;
  bool answer = true;
};

void Write(const QString& path, const QByteArray& content) {
  QFile file(path);
  ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate)) << path.toStdString();
  file.write(content);
}

QByteArray Read(const QString& path) {
  QFile file(path);
  return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("<missing>");
}

QStringList Names(const QString& folder) {
  QDir dir(folder);
  dir.setFilter(QDir::Files | QDir::Hidden | QDir::System);
  dir.setSorting(QDir::Name);
  return dir.entryList();
}

class FindDataTest : public ::testing::Test {
 protected:
  void SetUp() override {
    InitSharedState(ProgramForm::Monitor, {});
    SetDialogs(&dialogs);
    source = QString::fromStdString(sourceDir.path()) + "/";
  }
  void TearDown() override { SetDialogs(nullptr); }

  hltest::ScopedAppData appData;
  hltest::ScopedEnv scm{"HOURLOOM_SCM", "local"};
  hltest::TempDir sourceDir;
  QString source;
  NotingDialogs dialogs;
  NotingLink link;
  hltest::LogCapture log;
};

TEST_F(FindDataTest, CopyReplacesTablesOfTheSameNameWhateverTheirCaseAndKeepsTheRest) {
  Write(source + "Times.FF2", "new times");
  Write(source + "log.ff2", "new log");
  Write(DataFolder + "times.ff2", "old times");
  Write(DataFolder + "Other.ff2", "other");
  QFile::setPermissions(DataFolder + "times.ff2", QFile::ReadOwner | QFile::WriteOwner);

  EXPECT_EQ(CopyTableFiles({source + "Times.FF2", source + "log.ff2"}, DataFolder), "");
  EXPECT_EQ(Names(DataFolder), QStringList({"Other.ff2", "log.ff2", "times.ff2"})) << "no second Times table, no leftovers";
  EXPECT_EQ(Read(DataFolder + "times.ff2"), "new times");
  EXPECT_EQ(Read(DataFolder + "log.ff2"), "new log");
  EXPECT_EQ(Read(DataFolder + "Other.ff2"), "other");
  struct stat replaced {};
  ASSERT_EQ(stat(QFile::encodeName(DataFolder + "times.ff2").constData(), &replaced), 0);
  EXPECT_EQ(replaced.st_mode & 07777, 0600u) << "the replaced table keeps its permissions";
  EXPECT_EQ(QFileInfo(DataFolder + "times.ff2").lastModified(), QFileInfo(source + "Times.FF2").lastModified());
}

TEST_F(FindDataTest, AFailedCopyLeavesTheDataFolderAsItWasAndNamesTheFile) {
  Write(source + "a.ff2", "new a");
  Write(DataFolder + "a.ff2", "old a");
  QDir().mkpath(source + "b.ff2");  // a folder of that name cannot be copied as a table
  const QString error = CopyTableFiles({source + "a.ff2", source + "b.ff2", source + "c.ff2"}, DataFolder);
  EXPECT_EQ(error, "Copy of " + source + "b.ff2 to " + DataFolder + "b.ff2 failed. " + SystemErrorText(EISDIR));
  EXPECT_EQ(Read(DataFolder + "a.ff2"), "old a") << "nothing is replaced unless every table was copied";
  EXPECT_EQ(Names(DataFolder), QStringList({"a.ff2"}));

  EXPECT_TRUE(CopyTableFiles({source + "a.ff2", source + "missing.ff2"}, DataFolder).startsWith("Copy of " + source + "missing.ff2 to "));
  EXPECT_EQ(Names(DataFolder), QStringList({"a.ff2"}));

  // A pipe of a table's name is no table: it fails the copy instead of waiting for a writer.
  ASSERT_EQ(mkfifo(QFile::encodeName(source + "pipe.ff2").constData(), 0600), 0);
  EXPECT_EQ(CopyTableFiles({source + "a.ff2", source + "pipe.ff2"}, DataFolder),
            "Copy of " + source + "pipe.ff2 to " + DataFolder + "pipe.ff2 failed. " + SystemErrorText(EINVAL));
  EXPECT_EQ(Names(DataFolder), QStringList({"a.ff2"}));

  // A folder in the data folder is not replaced by a table: found before any table is renamed.
  Write(source + "d.ff2", "new d");
  QDir().mkpath(DataFolder + "d.ff2");
  EXPECT_EQ(CopyTableFiles({source + "a.ff2", source + "d.ff2"}, DataFolder),
            "Copy of " + source + "d.ff2 to " + DataFolder + "d.ff2 failed. " + SystemErrorText(EISDIR));
  EXPECT_EQ(Read(DataFolder + "a.ff2"), "old a");
  EXPECT_EQ(Names(DataFolder), QStringList({"a.ff2"}));
}

// Sets or clears the immutable flag of a file; false where that cannot be done (no root, or a file
// system without the flag).
bool SetImmutable(const QString& path, bool on) {
  const int fd = open(QFile::encodeName(path).constData(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  int flags = 0;
  bool done = ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
  flags = on ? flags | FS_IMMUTABLE_FL : flags & ~FS_IMMUTABLE_FL;
  done = done && ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
  close(fd);
  return done;
}

TEST_F(FindDataTest, ATableThatCannotTakeItsPlaceLeavesEveryTableAsItWas) {
  Write(source + "a.ff2", "new a");
  Write(source + "b.ff2", "new b");
  Write(source + "c.ff2", "new c");
  Write(DataFolder + "a.ff2", "old a");
  Write(DataFolder + "b.ff2", "old b");
  if (!SetImmutable(DataFolder + "b.ff2", true)) GTEST_SKIP() << "no immutable files here";
  // a.ff2 is replaced and c.ff2 is new before b.ff2 refuses to be replaced.
  const QString error = CopyTableFiles({source + "a.ff2", source + "c.ff2", source + "b.ff2"}, DataFolder);
  SetImmutable(DataFolder + "b.ff2", false);
  EXPECT_EQ(error, "Copy of " + source + "b.ff2 to " + DataFolder + "b.ff2 failed. " + SystemErrorText(EPERM));
  EXPECT_EQ(Read(DataFolder + "a.ff2"), "old a");
  EXPECT_EQ(Read(DataFolder + "b.ff2"), "old b");
  EXPECT_EQ(Names(DataFolder), QStringList({"a.ff2", "b.ff2"})) << "no new table, no leftovers";
}

// The server takes table names without regard to case: after the copy one file holds each table.
TEST_F(FindDataTest, NamesThatDifferOnlyInCaseAreOneTable) {
  // Two tables of one name in the chosen folder: which one is meant cannot be told.
  Write(source + "Times.FF2", "upper");
  Write(source + "times.ff2", "lower");
  Write(DataFolder + "times.ff2", "old");
  const QString error = CopyTableFiles({source + "Times.FF2", source + "times.ff2"}, DataFolder);
  EXPECT_TRUE(error.startsWith("Copy of " + source + "times.ff2 to " + DataFolder + "times.ff2 failed. "))
      << error.toStdString();
  EXPECT_EQ(Names(DataFolder), QStringList({"times.ff2"}));
  EXPECT_EQ(Read(DataFolder + "times.ff2"), "old");

  // Two files of one table in the data folder: the copy replaces both, under one name.
  Write(DataFolder + "TIMES.FF2", "older");
  QFile::remove(source + "times.ff2");
  EXPECT_EQ(CopyTableFiles({source + "Times.FF2"}, DataFolder), "");
  const QStringList names = Names(DataFolder);
  ASSERT_EQ(names.size(), 1) << names.join(" ").toStdString();
  EXPECT_EQ(names[0].toLower(), "times.ff2");
  EXPECT_EQ(Read(DataFolder + names[0]), "upper");

  // Only A to Z are matched without regard to case there: "Ärger" and "ärger" are two tables.
  Write(source + "Ärger.ff2", "upper");
  Write(source + "ärger.ff2", "lower");
  Write(DataFolder + "ärger.ff2", "old");
  EXPECT_EQ(CopyTableFiles({source + "Ärger.ff2", source + "ärger.ff2"}, DataFolder), "");
  EXPECT_EQ(Read(DataFolder + "Ärger.ff2"), "upper");
  EXPECT_EQ(Read(DataFolder + "ärger.ff2"), "lower");
}

TEST_F(FindDataTest, TableFilesAreTheFf2FilesOfTheFolderOnly) {
  for (const char* name : {"Times.FF2", "log.ff2", ".hidden.ff2", "notes.txt", "Times.FF2.bak"}) Write(source + name, "x");
  QDir().mkpath(source + "folder.ff2");
  QStringList names;
  for (const QString& path : TableFilesIn(source)) names << QFileInfo(path).fileName();
  names.sort();
  EXPECT_EQ(names, QStringList({".hidden.ff2", "Times.FF2", "log.ff2"}));
  EXPECT_TRUE(TableFilesIn(source + "nowhere/").isEmpty());
}

TEST_F(FindDataTest, TheSearchWindowIsAskedForDataFilesAndItsAnswerDecides) {
  FileSearchRequest asked;
  FileSearchAnswer answer;
  auto window = [&](const FileSearchRequest& request) {
    asked = request;
    return answer;
  };
  EXPECT_EQ(FindDataCommand(link, window), FindDataOutcome::Cancelled);
  EXPECT_EQ(asked.caption, "Search for data files");
  EXPECT_EQ(asked.addCaption, "Use data in selected folder");
  EXPECT_EQ(asked.pattern, "Times.FF2");

  answer.ok = true;  // OK with nothing selected (a double click on an empty list)
  EXPECT_EQ(FindDataCommand(link, window), FindDataOutcome::NoFolderSelected);
  EXPECT_EQ(dialogs.shown, QStringList({"No folder selected"}));
  EXPECT_TRUE(link.calls.isEmpty());
  EXPECT_THROW(SelectedFolder(answer), Failure);

  answer.rowSelected = true;
  answer.selectedPath = source + "Times.FF2";
  EXPECT_EQ(SelectedFolder(answer), source);
  Write(source + "Times.FF2", "t");
  EXPECT_EQ(FindDataCommand(link, window), FindDataOutcome::Copied);
  EXPECT_TRUE(dialogs.asked.isEmpty()) << "an empty data folder is filled without a question";
  EXPECT_EQ(link.calls, QStringList({"stop", "start"}));
  EXPECT_EQ(Read(DataFolder + "Times.FF2"), "t");
  EXPECT_EQ(log.Take(), QStringList({"Copying from " + source, "1 files copied to " + DataFolder}));
}

TEST_F(FindDataTest, WhenTheArchiveFailsNothingIsCopiedAndTheServerStartsAgain) {
  Write(DataFolder + "Times.FF2", "old");
  Write(source + "Times.FF2", "new");
  // The backup folder cannot be made: a file stands where its parent should be.
  Write(BaseFolder + "blocked", "");
  BackupFolder = BaseFolder + "blocked/Backup/";
  EXPECT_THROW(AdoptDataFolder(link, source), Failure);
  EXPECT_EQ(dialogs.asked, QStringList({"Copy data files from " + source + " to " + DataFolder +
                                        " ? Current data will be backed up and overwritten."}));
  EXPECT_EQ(link.calls, QStringList({"stop", "start"}));
  EXPECT_EQ(Read(DataFolder + "Times.FF2"), "old");
  const QStringList lines = log.Take();
  ASSERT_EQ(lines.size(), 1);
  EXPECT_TRUE(lines[0].startsWith("Error. Zip " + DataFolder + "*.ff2 to " + BackupFolder + "HLBackup ")) << lines[0].toStdString();
}

TEST_F(FindDataTest, NoMeansNothingIsStoppedOrCopied) {
  Write(DataFolder + "Times.ff2", "old");
  Write(source + "Times.FF2", "new");
  dialogs.answer = false;
  EXPECT_EQ(AdoptDataFolder(link, source), FindDataOutcome::Declined);
  EXPECT_TRUE(link.calls.isEmpty());
  EXPECT_EQ(Read(DataFolder + "Times.ff2"), "old");
}

}  // namespace
}  // namespace hl
