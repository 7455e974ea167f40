/*
 * Tests shared-state setup and the backup settings file. The tests cover building the folders,
 * writing defaults on first start, the MaxBackups floor and default, values that are missing or
 * can't be parsed, saves that keep every other byte of the file, names matched without regard to
 * case, failures that are logged, and refusing to write through a symbolic link, even one swapped
 * in mid-save. The remaining tests cover the demo switch and the file utilities. Each Start reruns
 * InitSharedState, which reads the settings file as it stands at that moment.
 */
#include "core/shared_state.h"

#include "core/event_log.h"
#include "testing/test_env.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSettings>

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <thread>

namespace hl {
namespace {

class SharedStateTest : public ::testing::Test {
 protected:
  void Start(const QStringList& arguments = {}) { InitSharedState(ProgramForm::Monitor, arguments); }

  // Creates the folder first because it may not exist before Start has run. The file holds only a
  // Backup header followed by the given lines.
  void WriteSettings(const std::string& backupSection) {
    QDir().mkpath(QString::fromStdString(appData_.root()) + "/Hourloom");
    hltest::WriteFile(appData_.root() + "/Hourloom/hlmonitor.ini", "[Backup]\n" + backupSection);
  }

  // Reads the current month's log, where settings failures are reported.
  QString LogText() { return QString::fromStdString(hltest::ReadFile(CurrentLogFilePath().toStdString())); }

  hltest::ScopedAppData appData_;
};

// No settings file exists yet, so LoadSettings calls SaveSettings, which writes the random time,
// the next backup and the default of 20.
TEST_F(SharedStateTest, FirstStartBuildsTheFoldersAndWritesDefaults) {
  Start();
  QString base = QString::fromStdString(appData_.root()) + "/Hourloom/";
  EXPECT_EQ(BaseFolder, base);
  for (const char* folder : {"Data", "Backup", "Sample", "Export", "Temp"})
    EXPECT_TRUE(QFileInfo(base + folder).isDir()) << folder;
  EXPECT_EQ(SettingsFile, base + "hlmonitor.ini");
  EXPECT_EQ(DataFolder, base + "Data/");

  QSettings ini(SettingsFile, QSettings::IniFormat);
  QString time = ini.value("Backup/BackupTime").toString();
  // The dotted two-digit clock text sorts like the time it stands for. The random time is under
  // 14400 seconds, so it lies below four hours.
  EXPECT_GE(time, "00.00.00");
  EXPECT_LE(time, "03.59.59");
  // NextBackup is today plus the backup time. FormatStamp drops the time part at midnight, which
  // is why the suffix is empty then.
  EXPECT_EQ(ini.value("Backup/NextBackup").toString(), FormatStamp(Today()) + (time == "00.00.00" ? "" : " " + time));
  EXPECT_EQ(ini.value("Backup/MaxBackups").toString(), "20");
  EXPECT_EQ(MaxBackups, 20);
}

TEST_F(SharedStateTest, MaxBackupsHasAFloorOfTenAndADefaultOfTwenty) {
  struct Case {
    const char* line;
    int expected;
  } cases[] = {{"MaxBackups=3\n", 10}, {"MaxBackups=50\n", 50}, {"MaxBackups=lots\n", 20}, {"", 20}};
  for (const Case& c : cases) {
    WriteSettings(std::string("BackupTime=01.00.00\n") + c.line);
    Start();
    EXPECT_EQ(MaxBackups, c.expected) << c.line;
  }
}

TEST_F(SharedStateTest, MissingAndUnreadableTimes) {
  WriteSettings("MaxBackups=20\n");
  Start();
  // A missing BackupTime reads as 0, while a missing NextBackup keeps the default InitSharedState
  // derived from today.
  EXPECT_EQ(BackupTime, 0) << "a missing backup time is midnight, not the random default";
  EXPECT_GE(NextBackup, Today()) << "a missing next backup keeps today's default";
  EXPECT_LT(NextBackup, Today() + 1);

  WriteSettings("BackupTime=02.30.00\nNextBackup=2016.05.03\n");
  Start();
  EXPECT_EQ(FormatStamp(NextBackup), "2016.05.03");
  EXPECT_EQ(FormatClock(BackupTime), "02.30.00");

  // Times in other formats parse to 0 without being reported as a failure.
  WriteSettings("BackupTime=2:30\nNextBackup=05/03/2016 3:00\n");
  Start();
  EXPECT_EQ(NextBackup, 0);
  EXPECT_EQ(BackupTime, 0);
}

TEST_F(SharedStateTest, SavingKeepsOtherKeysAndReadsBack) {
  WriteSettings("Extra=keep me\n[Other]\nName=also kept\n");
  Start();
  NextBackup = ParseStamp("2026.03.04 05.06.07");
  BackupTime = ParseClock("05.06.07");
  MaxBackups = 33;
  SaveSettings();
  NextBackup = 0;
  MaxBackups = 0;
  LoadSettings();
  EXPECT_EQ(FormatStamp(NextBackup), "2026.03.04 05.06.07");
  EXPECT_EQ(MaxBackups, 33);
  QSettings ini(SettingsFile, QSettings::IniFormat);
  // A key the program doesn't write and a whole other section both survive a save.
  EXPECT_EQ(ini.value("Backup/Extra").toString(), "keep me");
  EXPECT_EQ(ini.value("Other/Name").toString(), "also kept");
}

// Saving changes the three values and nothing else of the file: another program's sections, the
// administrator's comments and keys, values with backslashes, commas or quotes, and the line ends.
// The backup section is read line by line, as it is written: damage in another program's section
// (an unclosed section name), quotes around a value, blanks and CR LF line ends do not keep the
// values from being read, and nothing is logged.
TEST_F(SharedStateTest, ReadingTakesTheBackupSectionWhateverElseTheFileHolds) {
  const struct {
    const char* content;
    int maxBackups;
    const char* nextBackup;
  } cases[] = {
      {"[Other\nA=1\n[Backup]\nMaxBackups=12\nNextBackup=2016.05.03\n", 12, "2016.05.03"},
      {"[Backup]\r\nMaxBackups = 40\r\nNextBackup=\"2016.05.03 02.30.00\"\r\n", 40, "2016.05.03 02.30.00"},
      {"; notes\n[Backup]\njunk line\nMaxBackups=11\nMaxBackups=50\n[Later]\nNextBackup=1999.01.01\n", 11, ""},
      {"\xEF\xBB\xBF[Backup]\nMaxBackups=13\n", 13, ""},
  };
  for (const auto& c : cases) {
    QDir().mkpath(QString::fromStdString(appData_.root()) + "/Hourloom");
    hltest::WriteFile(appData_.root() + "/Hourloom/hlmonitor.ini", c.content);
    Start();
    EXPECT_EQ(MaxBackups, c.maxBackups) << c.content;
    if (*c.nextBackup)
      EXPECT_EQ(FormatStamp(NextBackup), c.nextBackup) << c.content;
    else
      EXPECT_TRUE(NextBackup >= Today() && NextBackup < Today() + 1) << "another section's key is not ours";
  }
  // None of these files is treated as damaged.
  EXPECT_FALSE(LogText().contains("Unable to get settings")) << LogText().toStdString();
}

TEST_F(SharedStateTest, SavingLeavesEveryOtherLineAsItWas) {
  const std::string values = "BackupTime=05.06.07\nNextBackup=2026.03.04 05.06.07\nMaxBackups=33\n";
  const struct {
    std::string before, after;
  } cases[] = {
      {"; site notes\n[Other]\nSome Key=1,2,3\nPath=C:\\data\\x\nName=\"quoted\"\n"
       "[Backup]\nBackupTime=01.00.00\nExtra=keep me\nNextBackup = 2020.01.01\nMaxBackups=15\n",
       "; site notes\n[Other]\nSome Key=1,2,3\nPath=C:\\data\\x\nName=\"quoted\"\n"
       "[Backup]\nBackupTime=05.06.07\nExtra=keep me\nNextBackup=2026.03.04 05.06.07\nMaxBackups=33\n"},
      {"[Backup]\r\nExtra=1\r\n\r\n[Other]\r\nA=b\r\n",
       "[Backup]\r\nExtra=1\r\nBackupTime=05.06.07\r\nNextBackup=2026.03.04 05.06.07\r\nMaxBackups=33\r\n"
       "\r\n[Other]\r\nA=b\r\n"},
      {"[Other]\nA=b", "[Other]\nA=b\n\n[Backup]\n" + values},
      {"", "[Backup]\n" + values},
  };
  for (const auto& c : cases) {
    // Creates the folder before the case's exact bytes replace the file.
    WriteSettings("");
    hltest::WriteFile(appData_.root() + "/Hourloom/hlmonitor.ini", c.before);
    Start();
    NextBackup = ParseStamp("2026.03.04 05.06.07");
    BackupTime = ParseClock("05.06.07");
    MaxBackups = 33;
    SaveSettings();
    EXPECT_EQ(hltest::ReadFile(SettingsFile.toStdString()), c.after) << c.before;
    NextBackup = 0;
    LoadSettings();
    EXPECT_EQ(FormatStamp(NextBackup), "2026.03.04 05.06.07") << c.before;
  }
}

TEST_F(SharedStateTest, SectionAndKeyNamesAreReadWithoutRegardToCase) {
  // As a person edits the file by hand; saving writes into the same section and keys.
  QDir().mkpath(QString::fromStdString(appData_.root()) + "/Hourloom");
  const std::string path = appData_.root() + "/Hourloom/hlmonitor.ini";
  hltest::WriteFile(path, "[backup]\nbackuptime=02.30.00\nNEXTBACKUP=2016.05.03\nMaxbackups=50\n");
  Start();
  EXPECT_EQ(FormatClock(BackupTime), "02.30.00");
  EXPECT_EQ(FormatStamp(NextBackup), "2016.05.03");
  EXPECT_EQ(MaxBackups, 50);

  NextBackup = ParseStamp("2016.05.04 02.30.00");
  SaveSettings();
  const QString text = QString::fromStdString(hltest::ReadFile(path));
  // Saving writes into the existing lowercase section and key, so no second section or key is
  // added under the program's own spelling.
  EXPECT_EQ(text.count("backup]", Qt::CaseInsensitive), 1) << text.toStdString();
  EXPECT_EQ(text.count("nextbackup=", Qt::CaseInsensitive), 1) << text.toStdString();
  NextBackup = 0;
  LoadSettings();
  EXPECT_EQ(FormatStamp(NextBackup), "2016.05.04 02.30.00");
}

TEST_F(SharedStateTest, SettingsFailuresAreLogged) {
  Start();
  // A folder where the file should be can be neither read nor written, whatever our rights.
  QFile::remove(SettingsFile);
  // A folder at the file's path makes both loading and saving fail. Each failure is logged with
  // the monitor's "Error. " mark and the file's path.
  QDir().mkpath(SettingsFile);
  LoadSettings();
  SaveSettings();
  QString log = LogText();
  EXPECT_TRUE(log.contains("hlMonitorGUI: Error. Unable to get settings from " + SettingsFile + " ")) << log.toStdString();
  EXPECT_TRUE(log.contains("hlMonitorGUI: Error. Unable to save settings to " + SettingsFile + " ")) << log.toStdString();
}

// The settings file's folder belongs to the service account; a link put in the file's place is
// not written through (by root, to a file of its choosing).
TEST_F(SharedStateTest, SavingNeverWritesThroughALink) {
  Start();
  const std::string target = appData_.root() + "/elsewhere.txt";
  hltest::WriteFile(target, "not a settings file\n");
  QFile::remove(SettingsFile);
  // The link points at an unrelated file, which must keep its text while the link itself stays in
  // place.
  ASSERT_TRUE(QFile::link(QString::fromStdString(target), SettingsFile));
  SaveSettings();
  EXPECT_EQ(hltest::ReadFile(target), "not a settings file\n");
  EXPECT_TRUE(QFileInfo(SettingsFile).isSymLink());
  EXPECT_TRUE(LogText().contains("hlMonitorGUI: Error. Unable to save settings to " + SettingsFile + " "))
      << LogText().toStdString();
}

// The link may also come while a save runs, between its look at the file and its write: the
// file's place flips between a settings file and a link to another file the whole time here.
TEST_F(SharedStateTest, SavingNeverWritesThroughALinkPutInPlaceWhileItRuns) {
  Start();
  const std::string target = appData_.root() + "/elsewhere.txt";
  const std::string content = "not a settings file\n";
  hltest::WriteFile(target, content);
  const QByteArray name = QFile::encodeName(SettingsFile);
  const QByteArray link = name + ".link", plain = name + ".plain";
  std::atomic<bool> saving{true};
  // Swaps the settings name back and forth between a symlink to the target and a plain file, using
  // rename so the name always exists. A save can therefore meet either at any step.
  std::thread flipper([&] {
    while (saving) {
      ::unlink(link.constData());
      (void)!::symlink(target.c_str(), link.constData());
      ::rename(link.constData(), name.constData());
      hltest::WriteFile(plain.toStdString(), "[Backup]\n");
      ::rename(plain.constData(), name.constData());
    }
  });
  // 2000 saves make it likely that some save meets the link between its checks and its write. The
  // target must still be an unchanged regular file afterwards.
  for (int save = 0; save < 2000; ++save) SaveSettings();
  saving = false;
  flipper.join();
  EXPECT_EQ(hltest::ReadFile(target), content);
  EXPECT_TRUE(QFileInfo(QString::fromStdString(target)).isFile());
}

// "demo" is compared with the whole argument, so any capitalisation counts but "demonstration"
// doesn't.
TEST_F(SharedStateTest, DemoInAnyCasePointsDataAtTheSamples) {
  for (const char* argument : {"demo", "DeMo", "DEMO"}) {
    // Each Start resets DataFolder before the arguments are applied, so each argument is tested
    // alone.
    Start({"HLoomServer", argument});
    EXPECT_EQ(DataFolder, SampleFolder) << argument;
  }
  Start({"HLoomServer", "demonstration"});
  EXPECT_EQ(DataFolder, BaseFolder + "Data/");
}

TEST_F(SharedStateTest, DeleteMatchingStopsAtAReadOnlyFile) {
  Start();
  // With nothing matching, DeleteMatching returns 0 at once.
  EXPECT_EQ(DeleteMatching(TempFolder + "*.ff2"), 0);
  for (const char* name : {"a.ff2", "b.FF2", "c.ff2", "keep.txt"}) hltest::WriteFile((TempFolder + name).toStdString(), "x");
  chmod((TempFolder + "b.FF2").toLocal8Bit().constData(), 0444);

  // Files are found sorted by name and matched without regard to case. "a.ff2" is deleted, the
  // read-only "b.FF2" stops the loop with EACCES, and "c.ff2" is never reached.
  EXPECT_EQ(DeleteMatching(TempFolder + "*.ff2"), EACCES);
  EXPECT_FALSE(QFile::exists(TempFolder + "a.ff2"));
  EXPECT_TRUE(QFile::exists(TempFolder + "b.FF2"));
  EXPECT_TRUE(QFile::exists(TempFolder + "c.ff2")) << "deleting stops at the first failure";

  chmod((TempFolder + "b.FF2").toLocal8Bit().constData(), 0644);
  // Once b.FF2 is writable again the rest are deleted, and the file outside the mask is kept.
  EXPECT_EQ(DeleteMatching(TempFolder + "*.ff2"), 0);
  EXPECT_TRUE(QFile::exists(TempFolder + "keep.txt"));
  // A missing file fails at lstat, which returns ENOENT.
  EXPECT_EQ(EraseFile(TempFolder + "missing"), ENOENT);
}

TEST(SharedStateUtilities, AddBackslashAndFirstMatch) {
  EXPECT_EQ(AddBackslash(""), "");
  EXPECT_EQ(AddBackslash("/a"), "/a/");
  EXPECT_EQ(AddBackslash("/a/"), "/a/");

  hltest::TempDir dir;
  QString folder = QString::fromStdString(dir.path()) + "/";
  QDir().mkpath(folder + "sub.ff2");
  // A folder whose name fits the mask is never returned. A hidden file is found.
  EXPECT_FALSE(FindFirstMatch(folder + "*.ff2").found) << "folders never match";
  hltest::WriteFile(dir / ".hidden.ff2", "");
  FileMatch match = FindFirstMatch(folder + "*.ff2");
  EXPECT_TRUE(match.found);
  EXPECT_EQ(match.path, folder + ".hidden.ff2");
}

TEST(SharedStateUtilities, RaiseWithSystemErrorAppendsTheSystemText) {
  // errno is set first because RaiseWithSystemError reads it as the failure of the last system
  // call. The message is the text, a space, and the system's text with a period.
  errno = ENOENT;
  try {
    RaiseWithSystemError("Open service manager failed.");
    FAIL();
  } catch (const Failure& e) {
    EXPECT_EQ(e.message(), "Open service manager failed. " + SystemErrorText(ENOENT));
  }
}

}  // namespace
}  // namespace hl
