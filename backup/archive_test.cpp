#include "backup/archive.h"

#include "core/dialogs.h"
#include "core/event_log.h"
#include "core/progress.h"
#include "core/shared_state.h"
#include "testing/test_env.h"

#include <QDir>
#include <QFile>

#include <gtest/gtest.h>
#include <zip.h>

#include <map>

namespace hl {
namespace {

class RecordingDialogs : public Dialogs {
 public:
  bool AskYesNo(const QString&, bool) override { return false; }
  void ShowTimedMessage(const QString& message, MessageKind, int) override { shown << message; }
  bool ChooseFile(const QString&, QString&, const QString&) override { return false; }
  QStringList shown;
};

// Entries of an archive: name → (content, compression method).
std::map<std::string, std::pair<std::string, int>> ReadArchive(const QString& path) {
  std::map<std::string, std::pair<std::string, int>> entries;
  int error = 0;
  zip_t* archive = zip_open(QFile::encodeName(path).constData(), ZIP_RDONLY, &error);
  if (!archive) return entries;
  for (zip_int64_t i = 0; i < zip_get_num_entries(archive, 0); ++i) {
    zip_stat_t st;
    zip_stat_index(archive, i, 0, &st);
    std::string content(st.size, '\0');
    zip_file_t* file = zip_fopen_index(archive, i, 0);
    zip_fread(file, content.data(), st.size);
    zip_fclose(file);
    entries[st.name] = {content, st.comp_method};
  }
  zip_discard(archive);
  return entries;
}

// Writes an archive with the given entries stored uncompressed, so a test can find and damage them.
void WriteStoredArchive(const QString& path, const std::vector<std::pair<std::string, std::string>>& entries) {
  int error = 0;
  zip_t* archive = zip_open(QFile::encodeName(path).constData(), ZIP_CREATE | ZIP_TRUNCATE, &error);
  for (const auto& [name, content] : entries) {
    auto* copy = new std::string(content);  // lives until the archive is written
    zip_source_t* source = zip_source_buffer(archive, copy->data(), copy->size(), 0);
    zip_int64_t index = zip_file_add(archive, name.c_str(), source, 0);
    zip_set_file_compression(archive, index, ZIP_CM_STORE, 0);
  }
  zip_close(archive);
}

class ArchiveTest : public ::testing::Test {
 protected:
  void SetUp() override {
    InitSharedState(ProgramForm::Monitor, {});
    SetDialogs(&dialogs);
  }
  void TearDown() override { SetDialogs(nullptr); }
  QStringList LogLines() { return QFile::exists(CurrentLogFilePath()) ? ReadLogLines(CurrentLogFilePath()) : QStringList(); }
  void Put(const QString& path, const std::string& content) { hltest::WriteFile(path.toStdString(), content); }

  hltest::ScopedAppData appData;
  RecordingDialogs dialogs;
};

TEST_F(ArchiveTest, ZipsTheMatchingTablesDeflatedAtTheRoot) {
  std::string big(100000, 'a');
  Put(DataFolder + "A.ff2", big);
  Put(DataFolder + "B.ff2", "");
  Put(DataFolder + "notes.txt", "not a table");
  QDir().mkpath(DataFolder + "sub.ff2");
  QString archive = BackupArchivePath(ParseStamp("2016.03.15 23.05.09"));
  EXPECT_EQ(archive, BackupFolder + "HLBackup 2016.03.15 23.05.09.zip");

  EXPECT_TRUE(ZipFiles(DataFolder + "*.ff2", archive));
  auto entries = ReadArchive(archive);
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries["A.ff2"].first, big);
  EXPECT_EQ(entries["A.ff2"].second, ZIP_CM_DEFLATE);
  EXPECT_EQ(entries["B.ff2"].first, "");
  EXPECT_TRUE(LogLines().last().endsWith("hlMonitorGUI: Backup " + DataFolder + "*.ff2 to " + archive + " complete."));
}

TEST_F(ArchiveTest, AFileThatCannotBeReadFailsTheArchive) {
  Put(DataFolder + "A.ff2", "alpha");
  // A link to nowhere matches the mask but cannot be read, whatever our rights.
  ASSERT_TRUE(QFile::link(DataFolder + "gone", DataFolder + "B.ff2"));
  QString archive = BackupFolder + "HLBackup x.zip";
  EXPECT_THROW(ZipFiles(DataFolder + "*.ff2", archive), Failure);
  EXPECT_FALSE(QFile::exists(archive)) << "no archive that lacks a table";
  EXPECT_TRUE(LogLines().last().contains("hlMonitorGUI: Error. Zip " + DataFolder + "*.ff2 to " + archive +
                                         " failed. Unable to read " + DataFolder + "B.ff2 "));
}

TEST_F(ArchiveTest, NothingToZipGivesNoArchiveAndNoLine) {
  int before = LogLines().size();
  EXPECT_FALSE(ZipFiles(TempFolder + "*.ff2", BackupFolder + "HLBackup empty.zip"));
  EXPECT_FALSE(QFile::exists(BackupFolder + "HLBackup empty.zip"));
  EXPECT_EQ(LogLines().size(), before);
}

TEST_F(ArchiveTest, AZipFailureIsLoggedAndRaised) {
  Put(DataFolder + "A.ff2", "x");
  QString archive = BaseFolder + "no such folder/x.zip";
  EXPECT_THROW(ZipFiles(DataFolder + "*.ff2", archive), Failure);
  EXPECT_TRUE(LogLines().last().contains("hlMonitorGUI: Error. Zip " + DataFolder + "*.ff2 to " + archive + " failed. "));
}

TEST_F(ArchiveTest, PruningDeletesTheSmallestNamesFirst) {
  QStringList names = {"HLBackup 2016.03.15 23.05.09.zip", "HLBackup 2016.03.16.zip", "HLBackup abc.zip",
                       "hlbackup 2016.03.14 01.00.00.zip"};
  for (int day = 1; day <= 8; ++day) names << QString("HLBackup 2016.04.%1 10.00.00.zip").arg(day, 2, 10, QChar('0'));
  for (const QString& name : names) Put(BackupFolder + name, "zip");
  Put(BackupFolder + "other.zip", "zip");

  PruneBackups(BackupFolder, "HLBackup *.zip", 10);
  EXPECT_FALSE(QFile::exists(BackupFolder + "hlbackup 2016.03.14 01.00.00.zip"));
  EXPECT_FALSE(QFile::exists(BackupFolder + "HLBackup 2016.03.15 23.05.09.zip"));
  EXPECT_TRUE(QFile::exists(BackupFolder + "HLBackup 2016.03.16.zip"));
  EXPECT_TRUE(QFile::exists(BackupFolder + "HLBackup abc.zip")) << "letters sort after digits";
  EXPECT_TRUE(QFile::exists(BackupFolder + "other.zip"));
  QStringList lines = LogLines();
  EXPECT_TRUE(lines[lines.size() - 2].endsWith("Max Backups=10. Deleted oldest backup file " + BackupFolder +
                                               "hlbackup 2016.03.14 01.00.00.zip"));
  EXPECT_TRUE(lines.last().endsWith("Max Backups=10. Deleted oldest backup file " + BackupFolder +
                                    "HLBackup 2016.03.15 23.05.09.zip"));
}

TEST_F(ArchiveTest, ExtractsEntriesByFileNameIntoTheTarget) {
  WriteStoredArchive(TempFolder + "a.zip", {{"A.ff2", "alpha"}, {"inner/B.ff2", "beta"}, {"inner/", ""}});
  EXPECT_EQ(ExtractArchive(TempFolder + "a.zip", DataFolder), 0);
  EXPECT_EQ(hltest::ReadFile((DataFolder + "A.ff2").toStdString()), "alpha");
  EXPECT_EQ(hltest::ReadFile((DataFolder + "B.ff2").toStdString()), "beta");
  EXPECT_FALSE(QFileInfo::exists(DataFolder + "inner"));
  EXPECT_TRUE(dialogs.shown.isEmpty());
  EXPECT_EQ(ProgressNesting(), 0);
}

TEST_F(ArchiveTest, ADamagedEntryStopsTheExtraction) {
  std::string damaged(5000, 'b');
  WriteStoredArchive(TempFolder + "d.zip", {{"A.ff2", "alpha"}, {"B.ff2", damaged}, {"C.ff2", "gamma"}});
  std::string bytes = hltest::ReadFile((TempFolder + "d.zip").toStdString());
  bytes[bytes.find(damaged) + 2500] = 'X';
  hltest::WriteFile((TempFolder + "d.zip").toStdString(), bytes);

  EXPECT_EQ(ExtractArchive(TempFolder + "d.zip", DataFolder), -1);
  EXPECT_TRUE(QFile::exists(DataFolder + "A.ff2")) << "entries before the damage are written";
  EXPECT_FALSE(QFile::exists(DataFolder + "B.ff2")) << "no half-written table";
  EXPECT_FALSE(QFile::exists(DataFolder + "C.ff2"));
  ASSERT_EQ(dialogs.shown.size(), 1);
  EXPECT_TRUE(dialogs.shown[0].startsWith("Failed to extract B.ff2 Error Code: ")) << dialogs.shown[0].toStdString();
}

TEST_F(ArchiveTest, EntriesThatWouldLeaveTheTargetAreRefused) {
  for (const char* evil : {"../x.ff2", "/tmp/abs.ff2", "a/../../x.ff2"}) {
    dialogs.shown.clear();
    QString target = TempFolder + "target/";
    QDir().mkpath(target);
    WriteStoredArchive(TempFolder + "evil.zip", {{evil, "owned"}});
    EXPECT_EQ(ExtractArchive(TempFolder + "evil.zip", target), -1) << evil;
    EXPECT_FALSE(QFile::exists(TempFolder + "x.ff2"));
    EXPECT_FALSE(QFile::exists("/tmp/abs.ff2"));
    EXPECT_TRUE(QDir(target).isEmpty());
    ASSERT_EQ(dialogs.shown.size(), 1);
    EXPECT_EQ(dialogs.shown[0], QString("Failed to extract ") + evil);
  }
}

TEST_F(ArchiveTest, AMissingArchiveFailsTheExtraction) {
  EXPECT_EQ(ExtractArchive(TempFolder + "missing.zip", DataFolder), -1);
  EXPECT_EQ(ProgressNesting(), 0);
}

}  // namespace
}  // namespace hl
