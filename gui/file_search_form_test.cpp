// The file search window on the offscreen platform: its states while searching and after, a stop
// part-way, the close box during a walk, the result list with its total, the popup menu through
// real programs, and the window as Find Data shows it.

#include "gui/file_search_form.h"

#include "core/busy_gate.h"
#include "core/dialogs.h"
#include "core/shared_state.h"
#include "gui/main_window.h"
#include "testing/test_env.h"

#include <QAction>
#include <QApplication>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QPushButton>
#include <QStandardItemModel>
#include <QTableView>
#include <QTest>
#include <QTimer>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <future>

namespace hl {
namespace {

namespace fs = std::filesystem;

// ftruncate sets the size without writing data, so the 5000000000-byte file is quick to make. A
// failing ASSERT leaves only this helper.
void MakeFile(const std::string& path, uint64_t size) {
  fs::create_directories(fs::path(path).parent_path());
  int fd = open(path.c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0644);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(ftruncate(fd, static_cast<off_t>(size)), 0);
  close(fd);
}

// Runs the event loop until the window's walk has ended; no time limit.
void WaitForEnd(TFileSearchForm& form) {
  while (form.Searching()) QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
  // One more pass runs the handlers still queued when Running turned false, before the test checks
  // the window.
  QCoreApplication::processEvents();
}

// Holds the next walk after a given folder until Release.
class WalkGate {
 public:
  // folderListed runs on the walk thread after each folder with the count so far. When that count
  // equals holdAfter, it signals reached_ and blocks the walk thread until Release.
  WalkGate(TFileSearchForm& form, int64_t holdAfter) {
    // The future is shared and captured by value, so copies of the hook all wait on the same
    // release.
    std::shared_future<void> released = release_.get_future().share();
    form.Search().folderListed = [this, holdAfter, released](int64_t folders) {
      // held_ makes the hold happen only once, even if the hook sees the same count again.
      if (folders != holdAfter || held_.exchange(true)) return;
      reached_.set_value();
      released.wait();
    };
  }
  // A promise's future can be taken once, so each gate can be waited on only once.
  void WaitUntilHeld() { reached_.get_future().wait(); }
  // Must be called once the walk is held, or the walk thread stays blocked and WaitForEnd never
  // returns.
  void Release() { release_.set_value(); }

 private:
  std::promise<void> reached_, release_;
  std::atomic<bool> held_{false};
};

class FileSearchFormTest : public ::testing::Test {
 protected:
  // The three matching names differ only in case. The .hidden copy is not found and other.txt does
  // not match, so a full walk lists three rows totalling 10 + 20 + 5000000000 = 5000000030.
  void SetUp() override {
    MakeFile(tree / "Times.FF2", 10);
    MakeFile(tree / "a/times.ff2", 20);
    MakeFile(tree / "a/b/TIMES.FF2", 5000000000ULL);
    MakeFile(tree / ".hidden/Times.FF2", 1);
    MakeFile(tree / "c/other.txt", 1);
    // Every test walks only this temporary tree.
    form.searchPlaces = [this] { return SearchPlaces{{tree.path()}, {}}; };
    form.SearchFor->setText("Times.FF2");
  }

  // The absolute path of a file in the tree, in the form the model reports it.
  QString Q(const std::string& relative) { return QString::fromStdString(tree / relative); }
  QStringList Locations() {
    QStringList locations;
    for (int i = 0; i < form.Results().rowCount(); ++i) locations << form.Results().Row(i).location;
    return locations;
  }

  hltest::TempDir tree;
  TFileSearchForm form;
};

TEST_F(FileSearchFormTest, StartsWithOnlyTheSearchButtonEnabled) {
  TFileSearchForm fresh;
  EXPECT_EQ(fresh.windowTitle(), "Search for Files");
  EXPECT_EQ(fresh.Label1->text(), "Search for");
  EXPECT_EQ(fresh.SearchBtn->text(), "Start Search");
  EXPECT_EQ(fresh.CancelBtn->text(), "Stop Search");
  EXPECT_EQ(fresh.AddBtn->text(), "Add Folders to Server Alias List");
  EXPECT_TRUE(fresh.SearchBtn->isEnabled());
  EXPECT_TRUE(fresh.SearchBtn->isDefault());
  EXPECT_FALSE(fresh.CancelBtn->isEnabled());
  EXPECT_FALSE(fresh.AddBtn->isEnabled());
  EXPECT_TRUE(fresh.CurDir->isHidden());
  EXPECT_TRUE(fresh.CurDir->font().bold());
  EXPECT_EQ(fresh.SearchState(), 0);

  QStringList headers;
  // Column order of FileSearchModel: 0 Location, 1 Last Access, 2 Size.
  for (int c = 0; c < 3; ++c) headers << fresh.Results().headerData(c, Qt::Horizontal).toString();
  EXPECT_EQ(headers, QStringList({"Location", "Last Access", "Size"}));
  EXPECT_EQ(fresh.List->columnWidth(0), 346);
  EXPECT_EQ(fresh.List->columnWidth(1), 140);
  EXPECT_EQ(fresh.List->columnWidth(2), 95);

  QStringList items;
  for (QAction* action : fresh.PopupMenu1->actions()) items << action->text();
  EXPECT_EQ(items, QStringList({"Open", "Open containing folder", "Open with notepad", "Print"}));
  EXPECT_EQ(fresh.PopupMenu1->defaultAction()->text(), "Open");
}

TEST_F(FileSearchFormTest, SearchListsMatchesLargestFirstWithTheirTotal) {
  // Held after the first folder, so the window can be checked mid-walk.
  WalkGate gate(form, 1);
  QTest::mouseClick(form.SearchBtn, Qt::LeftButton);
  gate.WaitUntilHeld();
  // Searching: only the stop button works, and the count shows from 0.
  EXPECT_EQ(form.SearchState(), 1);
  EXPECT_FALSE(form.SearchBtn->isEnabled());
  EXPECT_FALSE(form.AddBtn->isEnabled());
  EXPECT_TRUE(form.CancelBtn->isEnabled());
  EXPECT_FALSE(form.CurDir->isHidden());
  // The GUI thread was blocked in WaitUntilHeld, so no FolderCount signal has been handled yet and
  // the label still shows the reset value.
  EXPECT_EQ(form.CurDir->text(), "Searched 0 Folders");
  gate.Release();
  WaitForEnd(form);

  // Sorted by Size descending: 5000000000, then 20, then 10.
  EXPECT_EQ(Locations(), QStringList({Q("a/b/TIMES.FF2"), Q("a/times.ff2"), Q("Times.FF2")}));
  EXPECT_EQ(form.Results().data(form.Results().index(0, 2)).toString(), "5000000000");
  // The footer's Size item holds the model's total as plain digits.
  EXPECT_EQ(form.Footer->model()->headerData(2, Qt::Horizontal).toString(), "5000000030");
  EXPECT_EQ(form.CurDir->text(), "Searched 4 Folders");  // root, a, a/b, c and nothing under .hidden
  EXPECT_TRUE(form.SearchBtn->isEnabled());
  EXPECT_TRUE(form.AddBtn->isEnabled());
  EXPECT_TRUE(form.CancelBtn->isEnabled());
  EXPECT_FALSE(form.HasSelection());

  // A new search empties the list first; with nothing found the add button stays disabled.
  form.SearchFor->setText("nothing.here");
  QTest::mouseClick(form.SearchBtn, Qt::LeftButton);
  // SearchDrives clears the model before returning, ahead of anything the walk reports.
  EXPECT_EQ(form.Results().rowCount(), 0);
  WaitForEnd(form);
  EXPECT_FALSE(form.AddBtn->isEnabled());
  EXPECT_EQ(form.Footer->model()->headerData(2, Qt::Horizontal).toString(), "0");
}

TEST_F(FileSearchFormTest, StopEndsTheWalkKeepsTheRowsAndThenClosesTheWindow) {
  form.show();
  WalkGate gate(form, 2);  // after the root and its first subfolder
  QTest::mouseClick(form.SearchBtn, Qt::LeftButton);
  gate.WaitUntilHeld();
  // Clicked while the walk is held: the state becomes 2, the walk is told to stop, and the window
  // stays.
  QTest::mouseClick(form.CancelBtn, Qt::LeftButton);
  EXPECT_EQ(form.SearchState(), 2);
  EXPECT_TRUE(form.isVisible()) << "while searching the stop button only stops";
  gate.Release();
  WaitForEnd(form);

  // The walk ends after the held folder, so the count stays at 2 and only matches from those
  // folders are listed.
  EXPECT_EQ(form.FolderCount(), 2);
  EXPECT_EQ(form.CurDir->text(), "Searched 2 Folders");
  EXPECT_GE(form.Results().rowCount(), 1) << "the root's own match stays";
  EXPECT_LT(form.Results().rowCount(), 3);
  EXPECT_TRUE(form.AddBtn->isEnabled());
  EXPECT_EQ(form.SearchState(), 2);

  // The walk has ended, so this click closes the window at once.
  QTest::mouseClick(form.CancelBtn, Qt::LeftButton);
  EXPECT_FALSE(form.isVisible());
  EXPECT_EQ(form.result(), QDialog::Rejected);
}

TEST_F(FileSearchFormTest, TheCloseBoxWaitsForTheWalkToEnd) {
  form.show();
  WalkGate gate(form, 1);
  QTest::mouseClick(form.SearchBtn, Qt::LeftButton);
  gate.WaitUntilHeld();
  // close() sends a close event, which closeEvent ignores while the walk runs.
  form.close();
  EXPECT_TRUE(form.isVisible());
  EXPECT_EQ(form.SearchState(), 1) << "closing does not stop the walk";
  gate.Release();
  WaitForEnd(form);
  EXPECT_FALSE(form.isVisible());
  EXPECT_EQ(form.result(), QDialog::Rejected);
  // All three matches are listed, so closing did not cut the walk short.
  EXPECT_EQ(form.Results().rowCount(), 3) << "the walk went on to its end";
}

TEST_F(FileSearchFormTest, ADoubleClickOnTheListClosesWithOkEvenWithoutRows) {
  form.show();
  QTest::mouseClick(form.SearchBtn, Qt::LeftButton);
  WaitForEnd(form);
  // With the rows cleared, the double click lands on an empty list with no selection.
  form.Results().Clear();
  QTest::mouseDClick(form.List->viewport(), Qt::LeftButton, {}, QPoint(20, 20));
  EXPECT_FALSE(form.isVisible());
  EXPECT_EQ(form.result(), QDialog::Accepted);
  EXPECT_FALSE(form.HasSelection());
}

// Writes each argument it gets on a line of `out`, for the popup menu's programs.
void WriteRecorder(const std::string& path, const std::string& out) {
  // The script writes to a .part file and renames it, so WaitForFile sees the file only when it is
  // complete.
  hltest::WriteFile(path, "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done > '" + out + ".part'\nmv '" + out +
                              ".part' '" + out + "'\n");
  // owner_all makes the script executable for the test user.
  fs::permissions(path, fs::perms::owner_all);
}

std::string WaitForFile(const std::string& path) {
  EXPECT_TRUE(hltest::WaitUntil([&] { return fs::exists(path); })) << path << " never came";
  return hltest::ReadFile(path);
}

TEST_F(FileSearchFormTest, PopupMenuHandsTheSelectedFileToTheDesktop) {
  // A folder name with a blank checks that the path reaches the program as one argument.
  MakeFile(tree / "with blanks/Times.FF2", 7);
  hltest::TempDir bin;
  WriteRecorder(bin / "editor", bin / "editor.out");
  WriteRecorder(bin / "lp", bin / "lp.out");
  // VISUAL names the recording editor script, and bin goes first on PATH so lp resolves to the
  // other script.
  hltest::ScopedEnv visual("VISUAL", bin / "editor");
  hltest::ScopedEnv path("PATH", bin.path() + ":" + std::getenv("PATH"));
  form.printFile = [](const QString& file) { PrintWithShell(file); };

  QTest::mouseClick(form.SearchBtn, Qt::LeftButton);
  WaitForEnd(form);
  const int row = static_cast<int>(Locations().indexOf(Q("with blanks/Times.FF2")));
  ASSERT_GE(row, 0);

  // Without a selection the items do nothing.
  QStringList shown;
  form.showMessage = [&](const QString& text) { shown << text; };
  // No row is selected yet, so neither call reaches the desktop or showMessage.
  form.ListDblClick();
  form.Openwithnotepad1Click();
  EXPECT_TRUE(shown.isEmpty());

  form.SelectRow(row);
  form.Openwithnotepad1Click();
  // A single line means a single argument, blank included.
  EXPECT_EQ(WaitForFile(bin / "editor.out"), tree / "with blanks/Times.FF2" + "\n") << "one argument";
  form.Print1Click();
  EXPECT_EQ(WaitForFile(bin / "lp.out"), tree / "with blanks/Times.FF2" + "\n");

  // What the desktop cannot open is explained in a message that stays.
  class Refusing : public Dialogs {
   public:
    bool AskYesNo(const QString&, bool) override { return false; }
    void ShowTimedMessage(const QString&, MessageKind, int) override {}
    bool ChooseFile(const QString&, QString&, const QString&) override { return false; }
    bool ShellExecute(const QString& name, const QString&) override {
      names << name;
      return false;
    }
    void Beep() override { ++beeps; }
    QStringList names;
    int beeps = 0;
  } refusing;
  // SetDialogs makes refusing the current Dialogs, so each refused ShellExecute costs a beep and a
  // message.
  SetDialogs(&refusing);
  form.ListDblClick();
  form.Opencontainingfolder1Click();
  SetDialogs(nullptr);
  // Open hands over the file, and Open containing folder hands over its folder with the trailing
  // slash.
  EXPECT_EQ(refusing.names, QStringList({Q("with blanks/Times.FF2"), Q("with blanks/")}));
  EXPECT_EQ(refusing.beeps, 2);
  EXPECT_EQ(shown, QStringList({"Unable to open: \r" + Q("with blanks/Times.FF2"), "Unable to open: \r" + Q("with blanks/")}));
  SetDialogs(&refusing);
  // A 2005-character name starting with "http:" is cut to 1023 characters and reported as a
  // browser failure.
  EXPECT_FALSE(form.OpenWithShell("http:" + QString(2000, 'x')));
  SetDialogs(nullptr);
  EXPECT_EQ(refusing.names.last().size(), 1023);
  EXPECT_TRUE(shown.last().startsWith("Unable to open your web browser: \rhttp:"));
}

// The window as Find Data shows it: its texts, the list as the active control, and the answer.
TEST_F(FileSearchFormTest, ShownForFindDataAnswersTheSelectedFile) {
  QString title, add, pattern;
  bool listFocused = false;
  // Runs once exec's event loop starts, so the modal window is the active modal widget. A failing
  // ASSERT there leaves only the lambda.
  QTimer::singleShot(0, [&] {
    auto* shown = qobject_cast<TFileSearchForm*>(QApplication::activeModalWidget());
    ASSERT_NE(shown, nullptr);
    title = shown->windowTitle();
    add = shown->AddBtn->text();
    pattern = shown->SearchFor->text();
    listFocused = shown->focusWidget() == shown->List;
    // The window is created inside RunFileSearchWindow, so its search places can only be set here.
    shown->searchPlaces = [this] { return SearchPlaces{{tree.path()}, {}}; };
    QTest::mouseClick(shown->SearchBtn, Qt::LeftButton);
    WaitForEnd(*shown);
    // Row 1 is the second largest file, a/times.ff2.
    shown->SelectRow(1);
    // No walk runs, so Add closes the window at once with Accepted and exec returns.
    QTest::mouseClick(shown->AddBtn, Qt::LeftButton);
  });
  // Field order of FileSearchRequest: caption, add-button text, pattern.
  const FileSearchAnswer answer = RunFileSearchWindow(nullptr, {"Search for data files", "Use data in selected folder", "Times.FF2"});
  EXPECT_EQ(title, "Search for data files");
  EXPECT_EQ(add, "Use data in selected folder");
  EXPECT_EQ(pattern, "Times.FF2");
  EXPECT_TRUE(listFocused);
  EXPECT_TRUE(answer.ok);
  EXPECT_TRUE(answer.rowSelected);
  EXPECT_EQ(answer.selectedPath, Q("a/times.ff2"));
  // SelectedFolder gives the folder part of the selected path, trailing slash included.
  EXPECT_EQ(SelectedFolder(answer), Q("a/"));
}

// The main window's "Find Data" runs the command with its search window.
TEST(FindDataButton, RunsFindDataWithTheSearchWindow) {
  // A ServerLink with no active session; stops counts the StopServer calls.
  class Link : public ServerLink {
   public:
    bool SessionActive() const override { return false; }
    void StartAndConnect() override {}
    void StopServer() override { ++stops; }
    void RefreshStatus() override {}
    hlclient::Database& Database() override { return database; }
    void Shutdown() override {}
    const StatusRows& Rows() const override { return rows; }
    QStringList TableNames() const override { return {}; }
    QString SelectedTable() const override { return {}; }
    void SelectTable(const QString&) override {}
    StatusRows rows;
    hlclient::Database database;
    int stops = 0;
  } link;
  class Messages : public Dialogs {
   public:
    bool AskYesNo(const QString&, bool) override { return false; }
    void ShowTimedMessage(const QString& message, MessageKind, int) override { shown << message; }
    bool ChooseFile(const QString&, QString&, const QString&) override { return false; }
    QStringList shown;
  } messages;
  hltest::ScopedAppData appData;
  InitSharedState(ProgramForm::Monitor, {});
  // IdleCount is zeroed before and after, so its value does not carry between tests.
  IdleCount = 0;
  SetDialogs(&messages);
  {
    // Scoped so the window is destroyed before the Dialogs are reset.
    ThlServerMainForm window(link);
    QStringList captions;
    // The window's search window is replaced by one that records the caption and answers ok with
    // no row selected.
    window.fileSearchWindow = [&](const FileSearchRequest& request) {
      captions << request.caption;
      return FileSearchAnswer{true, false, {}};
    };
    auto* button = window.findChild<QPushButton*>("btnFind");
    ASSERT_TRUE(button->isEnabled());
    QTest::mouseClick(button, Qt::LeftButton);
    EXPECT_EQ(captions, QStringList({"Search for data files"}));
    // An ok answer without a selected row is reported as "No folder selected", and the server is
    // not stopped.
    EXPECT_EQ(messages.shown, QStringList({"No folder selected"}));
    EXPECT_EQ(link.stops, 0);
  }
  SetDialogs(nullptr);
  IdleCount = 0;
}

}  // namespace
}  // namespace hl
