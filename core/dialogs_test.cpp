/*
 * Tests the dialog helpers through a scripted Dialogs that records each prompt as text, together
 * with the IdleCount seen at that moment. Each test therefore checks what the user would see and
 * that the busy gate is lowered while waiting and raised afterwards, even when a dialog throws.
 * The SystemShell tests run the real launcher against scripts placed first on PATH. Each script
 * writes one record file, and its arrival shows what was started and with which arguments.
 */
#include "core/dialogs.h"

#include "core/busy_gate.h"
#include "core/shared_state.h"
#include "testing/test_env.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>

namespace hl {
namespace {

// Answers from a script and records what the user would have seen, and the gate at that moment.
class ScriptedDialogs : public Dialogs {
 public:
  bool AskYesNo(const QString& message, bool yesDefault) override {
    shown.append("confirm:" + message + (yesDefault ? " [yes]" : " [no]"));
    gateSeen = IdleCount;
    return answer;
  }
  void ShowTimedMessage(const QString& message, MessageKind kind, int seconds) override {
    shown.append(QString(kind == MessageKind::Error ? "error:" : "info:") + message + QString(" (%1)").arg(seconds));
    gateSeen = IdleCount;
  }
  bool ChooseFile(const QString& title, QString& path, const QString& filter) override {
    shown.append("pick:" + title + "|" + path + "|" + filter);
    gateSeen = IdleCount;
    if (picked.isEmpty()) return false;
    path = picked;
    return true;
  }
  bool ShellExecute(const QString& name, const QString& parameters) override {
    shown.append("shell:" + name + "|" + parameters);
    return shellWorks;
  }
  void Beep() override { shown.append("beep"); }

  bool answer = false;
  bool shellWorks = true;
  QString picked;
  QStringList shown;
  // 99 means no dialog has been seen yet; every dialog overwrites it.
  int gateSeen = 99;
};

class DialogsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    SetDialogs(&dialogs);
    // The tests start idle at 1, so a busy section shows 0 and its end must return the count to 1.
    IdleCount = 1;
  }
  // Unsets the scripted dialogs before the fixture member they point to is destroyed.
  void TearDown() override { SetDialogs(nullptr); }
  ScriptedDialogs dialogs;
};

TEST_F(DialogsTest, EveryWaitHoldsTheGateAndRestoresIt) {
  dialogs.answer = true;
  EXPECT_TRUE(Confirm("Stop the server?"));
  EXPECT_EQ(dialogs.gateSeen, 0);
  ShowInfo("hello");
  EXPECT_EQ(dialogs.gateSeen, 0);
  QString path = "/x";
  PickFile("t", path, "f");
  EXPECT_EQ(dialogs.gateSeen, 0);
  EXPECT_EQ(IdleCount, 1);
  // yesDefault defaults to false, so the question is recorded with [no].
  EXPECT_EQ(dialogs.shown[0], "confirm:Stop the server? [no]");
}

TEST_F(DialogsTest, GateIsRestoredWhenTheDialogFails) {
  class Throwing : public ScriptedDialogs {
    // Throws from inside the dialog to check that BusySection's destructor still raises the gate.
    bool AskYesNo(const QString&, bool) override { throw Failure(QString("no display")); }
  } throwing;
  SetDialogs(&throwing);
  EXPECT_THROW(Confirm("?"), Failure);
  EXPECT_EQ(IdleCount, 1);
}

TEST_F(DialogsTest, ShowErrorAppendsANonZeroCode) {
  ShowError("Backup failed.", 0);
  ShowError("Backup failed.", 5);
  // The (60) is kMessageSeconds, which ShowError passes on. A code of 0 adds nothing to the text.
  EXPECT_EQ(dialogs.shown[0], "error:Backup failed. (60)");
  EXPECT_EQ(dialogs.shown[1], "error:Backup failed. Error Code: 5 (60)");
}

TEST_F(DialogsTest, CountdownTextKeepsPercentSigns) {
  EXPECT_EQ(TimedMessageText("C:%20data 100%d done", 60), "C:%20data 100%d done\r\r( this message will close in 60 seconds )");
}

TEST_F(DialogsTest, ShellOpenFailuresBeepAndExplain) {
  dialogs.shellWorks = false;
  // An empty name returns before any shell call or beep, so nothing is recorded.
  EXPECT_FALSE(ShellOpen(""));
  EXPECT_TRUE(dialogs.shown.isEmpty());
  EXPECT_FALSE(ShellOpen("http://example.invalid/"));
  EXPECT_FALSE(ShellOpen("mailto:support@example.invalid"));
  EXPECT_FALSE(ShellOpen("nosuchprogram"));
  // Each failure records the shell attempt, then the beep, then the explanation, whose wording is
  // chosen by the http: or mailto: prefix.
  EXPECT_EQ(dialogs.shown, QStringList({"shell:http://example.invalid/|", "beep",
                                        "info:Unable to open your web browser: \rhttp://example.invalid/ (60)",
                                        "shell:mailto:support@example.invalid|", "beep",
                                        "info:Unable to open your email client: \rmailto:support@example.invalid (60)",
                                        "shell:nosuchprogram|", "beep", "info:Unable to open: \rnosuchprogram (60)"}));
}

TEST_F(DialogsTest, OpenLogPicksFromTheBaseFolderAndOpensTheEditor) {
  hltest::ScopedAppData appData;
  InitSharedState(ProgramForm::Monitor, {});
  // No file is scripted, so ChooseFile returns false and nothing opens. The dialog still starts in
  // BaseFolder with the log filter.
  OpenLogCommand();  // cancelled: nothing opened
  ASSERT_EQ(dialogs.shown.size(), 1);
  EXPECT_EQ(dialogs.shown[0], "pick:Open Event Log|" + BaseFolder + "|Log Files|hllog*.txt");

  dialogs.picked = BaseFolder + "hlLog Mar-2016.txt";
  OpenLogCommand();
  EXPECT_EQ(dialogs.shown.last(), "shell:notepad.exe|" + BaseFolder + "hlLog Mar-2016.txt");
}

TEST(SystemShell, AMissingProgramIsNotStarted) {
  EXPECT_FALSE(SystemShellExecute("/no/such/program", ""));
  EXPECT_FALSE(SystemShellExecute("no-such-program-anywhere", ""));
}

// A script that writes what it was started as, and with what, to `record` in one step.
void WriteNotingScript(const std::string& path, const std::string& what, const std::string& record) {
  // The record is written to a .part file and then renamed, so TakeRecord never reads a
  // half-written record.
  hltest::WriteFile(path, "#!/bin/sh\nprintf '%s %s\\n' '" + what + "' \"$*\" > '" + record + ".part'\nmv '" + record +
                              ".part' '" + record + "'\n");
  // owner_all sets the exec bit, so the document is runnable; the test shows it is still handed to
  // the opener rather than run.
  std::filesystem::permissions(path, std::filesystem::perms::owner_all);
}

std::string TakeRecord(const std::string& record) {
  // Waits for the detached process to rename its record into place, then removes the record for
  // the next call.
  EXPECT_TRUE(hltest::WaitUntil([&] { return std::filesystem::exists(record); })) << record << " never came";
  std::string text = hltest::ReadFile(record);
  std::filesystem::remove(record);
  return text;
}

// Opening a file hands it to the desktop's opener, also when it carries the exec bit (on vfat and
// NTFS every file does); a program named on the search path is run with its parameters.
TEST(SystemShell, OpensFilesWithTheDesktopOpenerAndRunsOnlyNamedPrograms) {
  hltest::TempDir bin, documents;
  const std::string record = bin / "record";
  WriteNotingScript(bin / "xdg-open", "opener", record);
  WriteNotingScript(bin / "hl-noting-program", "program", record);
  WriteNotingScript(documents / "Times.FF2", "executed", record);
  // The scripts' folder goes first on PATH, so the fake xdg-open is found before any real one.
  hltest::ScopedEnv path("PATH", bin.path() + ":" + std::getenv("PATH"));

  EXPECT_TRUE(SystemShellExecute(QString::fromStdString(documents / "Times.FF2"), ""));
  EXPECT_EQ(TakeRecord(record), "opener " + (documents / "Times.FF2") + "\n");
  // A folder path ending in "/" contains a slash, so it is handed to the opener as well.
  EXPECT_TRUE(SystemShellExecute(QString::fromStdString(documents.path() + "/"), ""));
  EXPECT_EQ(TakeRecord(record), "opener " + documents.path() + "/\n");
  // A bare name found on PATH runs directly. "one two" is split into two arguments, which the
  // script's $* joins again.
  EXPECT_TRUE(SystemShellExecute("hl-noting-program", "one two"));
  EXPECT_EQ(TakeRecord(record), "program one two\n");
}

}  // namespace
}  // namespace hl
