/*
 * Checks the event log as both programs use it. It covers each program's line format, one log file
 * per month, which lines count as errors, how lines reach the main window's view, how a reload
 * splits the file into lines, and two processes appending to one file at once. The fixture
 * reinitialises shared state as the monitor before each test and fixes the clock through SetClock.
 * TearDown resets the clock, the view pointers and the program form so no test leaks global state
 * into the next.
 */
#include "core/event_log.h"

#include "core/shared_state.h"
#include "testing/test_env.h"

#include <QFile>

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

namespace hl {
namespace {

// Records what the log would show. AppendLine adds one logged line and ReplaceLines swaps in the
// whole list a reload reads, so a test can compare the view's contents directly.
class RecordingView : public LogViewTarget {
 public:
  void AppendLine(const QString& line) override { lines.append(line); }
  void ReplaceLines(const QStringList& all) override { lines = all; }
  QStringList lines;
};

class EventLogTest : public ::testing::Test {
 protected:
  // Rebuilding shared state as the monitor sets the folders, the settings and the monitor's log
  // source name before each test.
  void SetUp() override { InitSharedState(ProgramForm::Monitor, {}); }
  // These are the globals a test may change. Putting them back keeps a fixed clock or a dangling
  // view pointer from reaching later tests.
  void TearDown() override {
    SetClock({});
    LogView = nullptr;
    SetMainWindowLogView(nullptr);
    SetProgramForm(ProgramForm::Monitor);
  }
  // Every log line written after this call carries the given moment. The lambda captures by value
  // so it stays valid after StandAt returns.
  void StandAt(QDate date, QTime time) {
    SetClock([=] { return QDateTime(date, time); });
  }

  hltest::ScopedAppData appData_;
};

// The monitor form separates the error mark with "Error. " and the service form with "Error: ".
// The source name comes from SetLogSource, not from the form. Every line goes to the same month's
// file and ends in CR LF.
TEST_F(EventLogTest, LineFormatsOfBothPrograms) {
  StandAt(QDate(2016, 3, 7), QTime(14, 5, 9));
  EXPECT_EQ(Log("Disk full", true), "2016.03.07 14.05.09 hlMonitorGUI: Error. Disk full");
  EXPECT_EQ(Log("Started Hourloom Server Monitor 2016.3"), "2016.03.07 14.05.09 hlMonitorGUI: Started Hourloom Server Monitor 2016.3");

  SetProgramForm(ProgramForm::Service);
  SetLogSource("hlMonitor");
  EXPECT_EQ(Log("Disk full", true), "2016.03.07 14.05.09 hlMonitor: Error: Disk full");
  EXPECT_EQ(Log("Stopped"), "2016.03.07 14.05.09 hlMonitor: Stopped");
  SetLogSource("hlMonitorGUI");

  // The file is named from the clock's month abbreviation and year, inside BaseFolder.
  EXPECT_EQ(LogFileName, BaseFolder + "hlLog Mar-2016.txt");
  EXPECT_EQ(hltest::ReadFile(LogFileName.toStdString()),
            "2016.03.07 14.05.09 hlMonitorGUI: Error. Disk full\r\n"
            "2016.03.07 14.05.09 hlMonitorGUI: Started Hourloom Server Monitor 2016.3\r\n"
            "2016.03.07 14.05.09 hlMonitor: Error: Disk full\r\n"
            "2016.03.07 14.05.09 hlMonitor: Stopped\r\n");
}

// At exactly midnight the time part is left out, so only the date precedes the source name.
TEST_F(EventLogTest, MidnightLinesCarryTheDateAlone) {
  StandAt(QDate(2016, 3, 7), QTime(0, 0, 0));
  EXPECT_EQ(Log("tick"), "2016.03.07 hlMonitorGUI: tick");
}

// The two clock settings are two seconds apart but fall in different months. Capturing January's
// text before the second Log shows that the new month's line goes only to the new file and leaves
// the old one untouched.
TEST_F(EventLogTest, ANewMonthStartsANewFileAndLeavesTheOldOne) {
  StandAt(QDate(2016, 1, 31), QTime(23, 59, 59));
  Log("last of January");
  QString january = LogFileName;
  std::string januaryText = hltest::ReadFile(january.toStdString());
  StandAt(QDate(2016, 2, 1), QTime(0, 0, 1));
  Log("first of February");
  EXPECT_EQ(LogFileName, BaseFolder + "hlLog Feb-2016.txt");
  EXPECT_EQ(hltest::ReadFile(january.toStdString()), januaryText);
  EXPECT_EQ(hltest::ReadFile(LogFileName.toStdString()), "2016.02.01 00.00.01 hlMonitorGUI: first of February\r\n");
}

// A line is an error line when it holds "Error" with a capital anywhere in it, including "Error
// Code". The lowercase word does not count.
TEST_F(EventLogTest, ErrorLinesAreThoseContainingErrorWithACapital) {
  EXPECT_TRUE(IsErrorLine("x hlMonitorGUI: Error. y"));
  EXPECT_TRUE(IsErrorLine("x hlMonitor: Error: y"));
  EXPECT_TRUE(IsErrorLine("x hlMonitorGUI: failed. Error Code: 5"));
  EXPECT_FALSE(IsErrorLine("x hlMonitorGUI: an error in small letters"));
}

TEST_F(EventLogTest, ViewGetsLinesEvenWhenTheFileCannotBeWritten) {
  RecordingView view;
  SetMainWindowLogView(&view);
  LogToMainWindow("one");
  ASSERT_EQ(view.lines.size(), 1);

  // Without its folder the line is lost from the file but still shown.
  QString saved = BaseFolder;
  // The missing subfolder makes the file write fail. BaseFolder is restored at once so later
  // writes reach the real file again.
  BaseFolder = BaseFolder + "missing/";
  LogToMainWindow("two", true);
  BaseFolder = saved;
  ASSERT_EQ(view.lines.size(), 2);
  EXPECT_TRUE(view.lines[1].endsWith("Error. two"));

  // The file holds "one" and "three" but not "two", whose write failed. A reload therefore
  // replaces the view with exactly two lines, starting with "one".
  view.lines.clear();
  LogToMainWindow("three");
  ReloadLogView();
  ASSERT_EQ(view.lines.size(), 2);
  EXPECT_TRUE(view.lines[0].endsWith(": one"));

  // Reloading after the file is gone leaves the view as it was.
  QFile::remove(LogFileName);
  ReloadLogView();
  EXPECT_EQ(view.lines.size(), 2);
}

// The file is read back line by line whatever ends its lines: our own CR LF, or the LF or CR that
// an editor opened by "Open Log" may have saved it with.
TEST_F(EventLogTest, ReloadSplitsTheFileAtEveryKindOfLineEnd) {
  RecordingView view;
  SetMainWindowLogView(&view);
  // The first logged line creates the file and sets LogFileName, which the cases below then
  // overwrite.
  LogToMainWindow("first");
  const struct {
    const char* content;
    QStringList lines;
  } cases[] = {
      {"a\r\nb\r\n", {"a", "b"}},
      {"a\nb\n", {"a", "b"}},
      {"a\rb", {"a", "b"}},
      {"a\nb\r\nc\r\n", {"a", "b", "c"}},
      {"a\r\n\r\nb\r\n", {"a", "", "b"}},
      {"", {}},
  };
  for (const auto& c : cases) {
    hltest::WriteFile(LogFileName.toStdString(), c.content);
    ReloadLogView();
    // Percent-encoding the content makes the CR and LF bytes visible in a failure message.
    EXPECT_EQ(view.lines, c.lines) << QByteArray(c.content).toPercentEncoding().toStdString();
  }
  // After the last case has emptied the file, the view has no last line.
  EXPECT_EQ(LastLogViewLine(), QString());
}

// Two forked children each append kLines padded lines through WriteLogLine. The parent then
// expects exactly 2 × 2000 = 4000 lines, each whole, with each writer's lines in its own order
// however the two interleave.
TEST_F(EventLogTest, TwoProcessesAppendingAtOnceLoseAndMixNothing) {
  constexpr int kLines = 2000;
  const QString padding(200, QLatin1Char('x'));
  pid_t children[2];
  for (int c = 0; c < 2; ++c) {
    children[c] = fork();
    ASSERT_GE(children[c], 0);
    if (children[c] == 0) {
      for (int i = 0; i < kLines; ++i) WriteLogLine(false, QString("writer%1 line %2 ").arg(c).arg(i) + padding);
      // _exit ends the child without running exit handlers or the test framework's teardown, so
      // only the parent reports results.
      _exit(0);
    }
  }
  for (pid_t child : children) {
    int status = 0;
    waitpid(child, &status, 0);
    // A child that crashed or stopped with a nonzero status fails the test before the file is
    // checked.
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  QStringList lines = ReadLogLines(CurrentLogFilePath());
  ASSERT_EQ(lines.size(), 2 * kLines);
  int next[2] = {0, 0};
  for (const QString& line : lines) {
    // Each line is assigned to a writer by its tag. next[] holds the line number that writer's
    // next line must carry.
    int writer = line.contains("writer0") ? 0 : 1;
    ASSERT_TRUE(line.endsWith(QString("writer%1 line %2 ").arg(writer).arg(next[writer]) + padding)) << line.toStdString();
    ++next[writer];
  }
}

}  // namespace
}  // namespace hl
