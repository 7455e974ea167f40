/*
 * Tests for the server monitor's main window, its about box, message and confirm boxes, progress
 * window and single-instance start-up. ScriptedLink counts every connect, refresh and stop and
 * returns whatever the test sets, so each test calls Timer1Timer by hand and reads the counts. The
 * fixture resets shared state and IdleCount before it builds each window, and it deletes the
 * window before it clears the dialog hook. The firewall test runs in a network namespace of its
 * own, and the single-instance test launches the built program twice.
 */
#include "gui/main_window.h"

#include "core/busy_gate.h"
#include "core/dialogs.h"
#include "core/event_log.h"
#include "core/shared_state.h"
#include "gui/about_box.h"
#include "gui/gui_dialogs.h"
#include "gui/log_view.h"
#include "gui/progress_form.h"
#include "server/firewall_test_util.h"
#include "testing/service_test_util.h"
#include "testing/test_env.h"

#include <QApplication>
#include <QLabel>
#include <QMessageBox>
#include <QProcess>
#include <QScreen>
#include <QScrollBar>
#include <QSignalSpy>
#include <QTest>

#include <gtest/gtest.h>

namespace hl {
namespace {

// A connection whose ticks are counted and whose next answer the test sets.
class ScriptedLink : public ServerLink {
 public:
  bool SessionActive() const override { return active; }
  void StartAndConnect() override {
    ++connects;
    // A non-empty failure throws before `active` changes, so a failed connect still counts as an
    // attempt but leaves the session state as it was.
    if (!failure.isEmpty()) throw Failure(failure);
    active = connectSucceeds;
  }
  void StopServer() override {
    ++stops;
    active = false;
  }
  void RefreshStatus() override {
    ++refreshes;
    // Each refresh writes the "Server Status" row, which the creation test expects in the grid's
    // first cell.
    rows.SetValue("Server Status", "Started");
  }
  hlclient::Database& Database() override { return database; }
  void Shutdown() override { shutDown = true; }
  const StatusRows& Rows() const override { return rows; }
  QStringList TableNames() const override { return {"employees", "log", "Times"}; }
  QString SelectedTable() const override { return selected; }
  void SelectTable(const QString& name) override { selected = name; }

  bool active = false;
  bool connectSucceeds = false;
  bool shutDown = false;
  QString failure;
  // Starts as "log", so the table list's first text must come from the link's choice.
  QString selected = "log";
  StatusRows rows;
  hlclient::Database database;
  int connects = 0;
  int refreshes = 0;
  int stops = 0;
};

// Lets a poll tick arrive while the question is open, as the platform's message loop would.
class TickingDialogs : public Dialogs {
 public:
  // Keeps a reference to the fixture's pointer, so every call reaches whichever window that
  // pointer holds at the time.
  explicit TickingDialogs(ThlServerMainForm*& window) : window_(window) {}
  bool AskYesNo(const QString&, bool) override {
    // The tick fires from inside the open question, which lets a test check that the window
    // ignores ticks while a dialog is up.
    window_->Timer1Timer();
    return true;
  }
  void ShowTimedMessage(const QString&, MessageKind, int) override { window_->Timer1Timer(); }
  bool ChooseFile(const QString&, QString&, const QString&) override { return false; }

 private:
  ThlServerMainForm*& window_;
};

class MainWindowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The constructor is expected to raise IdleCount to exactly 1, so the count is zeroed before
    // each window is made.
    InitSharedState(ProgramForm::Monitor, {});
    IdleCount = 0;
    window = new ThlServerMainForm(link);
  }
  void TearDown() override {
    delete window;
    // Tests point the dialog hook at objects on their own stack. Clearing it here leaves the next
    // test no pointer to them.
    SetDialogs(nullptr);
    IdleCount = 0;
  }

  // Declared first, so it is constructed before the link and destroyed after it.
  hltest::ScopedAppData appData;
  ScriptedLink link;
  ThlServerMainForm* window = nullptr;
};

TEST_F(MainWindowTest, CreationLogsTheStartAndOpensTheGate) {
  EXPECT_EQ(IdleCount, 1);
  EXPECT_EQ(window->windowTitle(), "Hourloom Server Monitor 2016.3");
  EXPECT_TRUE(window->Timer1().isActive());
  EXPECT_EQ(window->Timer1().interval(), ThlServerMainForm::kIdleInterval);
  QStringList lines = window->LogViewWidget().Lines();
  ASSERT_FALSE(lines.isEmpty());
  EXPECT_TRUE(lines.last().endsWith(" hlMonitorGUI: Started Hourloom Server Monitor 2016.3"));
  EXPECT_EQ(window->StatusGrid().item(0, 0)->text(), "Server Status");

  // The command column in its order.
  QStringList captions;
  // Buttons are looked up by object name and compared as one ordered list, so both the captions
  // and the column order are checked.
  for (const char* name : {"btnRestart", "btnStart", "btnStop", "btnPack", "btnRepair", "btnBackup", "btnRestore",
                           "btnFind", "btnCheckFirewall", "btnOpenLog", "btnViewTable", "btnAbout"})
    captions << window->findChild<QPushButton*>(name)->text();
  EXPECT_EQ(captions, QStringList({"Restart Server", "Start Server", "Stop Server", "Pack Database", "Repair Database",
                                   "Backup Data", "Restore Data", "Find Data", "Check Firewall", "Open Log",
                                   "View Table Data", "About"}));
}

TEST_F(MainWindowTest, TicksConnectThenRefreshAndPickTheInterval) {
  // connectSucceeds is still false, so this tick tries one connect and the interval stays idle.
  window->Timer1Timer();
  EXPECT_EQ(link.connects, 1);
  EXPECT_EQ(window->Timer1().interval(), ThlServerMainForm::kIdleInterval);

  link.connectSucceeds = true;
  window->Timer1Timer();
  EXPECT_EQ(window->Timer1().interval(), ThlServerMainForm::kConnectedInterval);
  // The session is now active, so this tick refreshes instead of connecting. connects stays at 2,
  // and refreshes goes from 1 (counted at creation) to 2.
  window->Timer1Timer();
  EXPECT_EQ(link.connects, 2);
  EXPECT_EQ(link.refreshes, 2);  // one at creation, one now

  // With the session lost and the connect failing again, the next tick falls back to the idle
  // interval.
  link.active = false;  // connection lost, and the server still away
  link.connectSucceeds = false;
  window->Timer1Timer();
  EXPECT_EQ(window->Timer1().interval(), ThlServerMainForm::kIdleInterval);
}

TEST_F(MainWindowTest, AFailingTickIsLoggedAndPollingGoesOn) {
  link.failure = "Server not reachable";
  window->Timer1Timer();
  // A thrown failure leaves IdleCount at the 1 set at creation, and the timer keeps running.
  EXPECT_EQ(IdleCount, 1);
  EXPECT_TRUE(window->Timer1().isActive());
  EXPECT_TRUE(window->LogViewWidget().Lines().last().endsWith("hlMonitorGUI: Error. Server not reachable"));
  link.failure.clear();
  window->Timer1Timer();
  // Once the failure is cleared, the next tick tries again, which makes two connect attempts in
  // all.
  EXPECT_EQ(link.connects, 2);
}

TEST_F(MainWindowTest, TicksDoNothingWhileAQuestionIsOpen) {
  TickingDialogs dialogs(window);
  SetDialogs(&dialogs);
  int before = window->Timer1().interval();
  // Confirm and ShowInfo each fire a tick from inside the dialog. Zero connects and an unchanged
  // interval show that both ticks were ignored.
  EXPECT_TRUE(Confirm("Stop the server?"));
  ShowInfo("Done.");
  EXPECT_EQ(link.connects, 0);
  EXPECT_EQ(window->Timer1().interval(), before);
  window->Timer1Timer();
  // Once the dialog has returned, a plain tick connects as usual.
  EXPECT_EQ(link.connects, 1);
}

TEST_F(MainWindowTest, ClosingStopsEveryLaterTick) {
  // Closing shuts the link down, and later ticks neither connect nor raise IdleCount.
  window->close();
  EXPECT_TRUE(link.shutDown);
  window->Timer1Timer();
  window->Timer1Timer();
  EXPECT_EQ(link.connects, 0);
  EXPECT_LE(IdleCount, 0);
}

// Answers every question with a set answer.
class AnsweringDialogs : public Dialogs {
 public:
  bool AskYesNo(const QString& message, bool) override {
    asked << message;
    return answer;
  }
  void ShowTimedMessage(const QString&, MessageKind, int) override {}
  // Records the chooser's title and reports that no file was chosen, so a restore stops at that
  // point.
  bool ChooseFile(const QString& title, QString&, const QString&) override {
    chooserTitles << title;
    return false;
  }
  bool answer = false;
  QStringList asked, chooserTitles;
};

TEST_F(MainWindowTest, StopServerAsksAndThenEndsPollingForGood) {
  AnsweringDialogs dialogs;
  SetDialogs(&dialogs);
  window->findChild<QPushButton*>("btnStop")->click();
  // Answering no asks exactly one question and leaves the server and the polling untouched.
  EXPECT_EQ(dialogs.asked, QStringList({kStopServerQuestion}));
  EXPECT_EQ(link.stops, 0);
  EXPECT_TRUE(window->Timer1().isActive());

  dialogs.answer = true;
  window->findChild<QPushButton*>("btnStop")->click();
  EXPECT_EQ(link.stops, 1);
  EXPECT_FALSE(window->Timer1().isActive());

  // Restart asks nothing and starts once.
  window->findChild<QPushButton*>("btnRestart")->click();
  EXPECT_EQ(dialogs.asked.size(), 2);
  EXPECT_EQ(link.stops, 2);
  EXPECT_EQ(link.connects, 1);
}

TEST_F(MainWindowTest, BackupDataRunsTheBackupCommandWhichAsksFirst) {
  AnsweringDialogs dialogs;
  SetDialogs(&dialogs);
  window->findChild<QPushButton*>("btnBackup")->click();
  // The question text is built from BackupFolder. Because the answer is no, nothing more happens.
  EXPECT_EQ(dialogs.asked, QStringList({"Backup database to " + BackupFolder}));
}

TEST_F(MainWindowTest, PackAndRestoreAskFirstAndDoNothingOnNo) {
  AnsweringDialogs dialogs;
  SetDialogs(&dialogs);
  const int connects = link.connects;
  window->findChild<QPushButton*>("btnPack")->click();
  EXPECT_EQ(dialogs.asked, QStringList({"Pack Database requires closing all Hourloom clients connected to this server.  "
                                        "Continue?"}));
  window->findChild<QPushButton*>("btnRestore")->click();
  // Restore asks for a backup file first. With none chosen it asks no question, so `asked` stays
  // at the single pack question.
  EXPECT_EQ(dialogs.chooserTitles, QStringList({"Select Backup Zip file"}));
  EXPECT_EQ(dialogs.asked.size(), 1);
  EXPECT_EQ(link.stops, 0);
  EXPECT_EQ(link.connects, connects);
  EXPECT_EQ(IdleCount, 1);
}

TEST_F(MainWindowTest, TheTableListShowsTheLinksChoiceWithoutChangingIt) {
  auto* tables = window->findChild<QComboBox*>("cbTables");
  // The combo box is filled from TableNames, which gives three entries.
  EXPECT_EQ(tables->count(), 3);
  EXPECT_EQ(tables->currentText(), "log");
  // Index 2 is "Times". Changing the index passes the name to SelectTable.
  tables->setCurrentIndex(2);  // the user's choice reaches the link
  EXPECT_EQ(link.selected, "Times");
}

TEST_F(MainWindowTest, ErrorLinesAreDrawnRed) {
  LogListView& view = window->LogViewWidget();
  view.resize(600, 200);
  // Only the first line holds "Error." with a capital letter. The second line mentions an error in
  // lower case and must not be drawn red.
  view.ReplaceLines({"2016.03.07 hlMonitorGUI: Error. boom", "2016.03.07 hlMonitorGUI: an error in small letters"});
  // Removing the selection and the current index keeps highlight colours out of the grabbed image.
  view.clearSelection();
  view.setCurrentIndex(QModelIndex());
  QImage image = view.viewport()->grab().toImage();
  // Counts the pure red pixels in the item row that starts at `top`. Each row is kItemHeight
  // pixels tall.
  auto redPixels = [&](int top) {
    int count = 0;
    for (int y = top; y < top + LogLineDelegate::kItemHeight; ++y)
      for (int x = 0; x < image.width(); ++x)
        if (image.pixelColor(x, y) == QColor(255, 0, 0)) ++count;
    return count;
  };
  EXPECT_GT(redPixels(0), 0);
  EXPECT_EQ(redPixels(LogLineDelegate::kItemHeight), 0);
}

// A month's file usually begins with a short line; the long ones further down (a failure's message
// comes last) can still be scrolled to, as far as the view's fixed horizontal extent.
TEST_F(MainWindowTest, LongLogLinesCanBeScrolledToWhateverTheFirstLine) {
  LogListView& view = window->LogViewWidget();
  view.resize(400, 200);
  view.show();
  const QString longLine =
      "2016.03.07 hlMonitorGUI: Error. Unable to start services. " + QString(150, QLatin1Char('x'));
  // Precondition: the long line is narrower than the fixed extent, so the scroll range should
  // equal that extent whichever line comes first.
  ASSERT_LT(view.fontMetrics().horizontalAdvance(longLine), LogLineDelegate::kScrollExtent);
  for (const QStringList& lines : {QStringList{"2016.03.07 hlMonitorGUI: Started", longLine}, QStringList{longLine}}) {
    view.ReplaceLines(lines);
    // Processing events lets the view lay itself out and update its scroll bar before it is
    // measured.
    QCoreApplication::processEvents();
    // The scroll maximum plus the visible width adds up to the whole scrollable width, which is
    // expected to be exactly kScrollExtent.
    EXPECT_EQ(view.horizontalScrollBar()->maximum() + view.viewport()->width(), LogLineDelegate::kScrollExtent)
        << lines.first().toStdString();
  }
}

TEST_F(MainWindowTest, ADoubleClickAnywhereInTheLogViewReloadsIt) {
  LogListView& view = window->LogViewWidget();
  view.resize(600, 400);
  view.show();
  // Right after creation the view holds the lines read from the log file.
  const QStringList fromFile = view.Lines();
  ASSERT_FALSE(fromFile.isEmpty());
  // Clicks land once on the centre of the first row and once at (300, 350), which in a 400-pixel
  // view lies below the single line.
  for (bool onALine : {true, false}) {
    view.ReplaceLines({"not from the file"});
    const QPoint at = onALine ? view.visualRect(view.model()->index(0, 0)).center() : QPoint(300, 350);
    // A press and a release before the double click give the view the same event sequence a real
    // double click produces.
    QTest::mousePress(view.viewport(), Qt::LeftButton, Qt::NoModifier, at);
    QTest::mouseRelease(view.viewport(), Qt::LeftButton, Qt::NoModifier, at);
    QTest::mouseDClick(view.viewport(), Qt::LeftButton, Qt::NoModifier, at);
    EXPECT_EQ(view.Lines(), fromFile) << (onALine ? "on a line" : "below the last line");
  }
}

// The window opens with the quiet firewall check and "Check Firewall" rewrites and lists, in a
// network namespace of the test's own with a host chain that drops everything.
TEST(MainWindowFirewall, OpeningChecksQuietlyAndTheButtonRewritesAndLists) {
  hltest::FirewallNamespace ns;
  if (!ns.SkipReason().empty()) GTEST_SKIP() << ns.SkipReason();
  // The host chain drops all input, so the monitor's rules have to be placed ahead of that policy.
  ASSERT_TRUE(ns.Load("table inet filter { chain input { type filter hook input priority 0; policy drop; }; }\n"));
  hltest::ScopedAppData appData;
  hltest::ScopedEnv on("HOURLOOM_FIREWALL", "on");
  // The port set here is the one the expected rule lines show.
  hltest::ScopedEnv port("HOURLOOM_PORT", "31235");
  InitSharedState(ProgramForm::Monitor, {});
  IdleCount = 0;
  ScriptedLink link;
  const auto messages = [](const QStringList& lines) {
    QStringList result;
    // section(..., 1) keeps the text after the timestamp and program prefix.
    for (const QString& line : lines) result << line.section(" hlMonitorGUI: ", 1);
    return result;
  };
  const QStringList profile{"Public Firewall Profile is active.", "Firewall is ON on public profile."};
  {
    // The window is created and destroyed while the test is inside the namespace.
    hltest::FirewallNamespace::Inside inside(ns);
    ThlServerMainForm window(link);
    EXPECT_EQ(messages(window.LogViewWidget().Lines()).mid(0, 3),
              QStringList{"Started Hourloom Server Monitor 2016.3"} << profile);
    auto* button = window.findChild<QPushButton*>("btnCheckFirewall");
    ASSERT_TRUE(button->isEnabled());
    QTest::mouseClick(button, Qt::LeftButton);
    const QStringList lines = messages(window.LogViewWidget().Lines());
    // 3 opening lines, then the 2 profile lines, the "Firewall Rules:" heading and 12 rule lines.
    ASSERT_EQ(lines.size(), 3 + 2 + 1 + 12);
    EXPECT_EQ(lines.mid(3, 3), QStringList(profile) << "Firewall Rules:");
    EXPECT_EQ(lines.at(6), "hlServerTCPIn Enabled,Allowed TCPIn Ports: 31235 Path: " + ProgramFolder +
                               "ffsrvice Service: FF2Service");
    EXPECT_TRUE(lines.last().startsWith("hlMonitorUDPOut Enabled,Allowed UDPOut Ports: 31235 Path: "));
  }
  // The rules stand at the head of the host's chain.
  int ours = 0;
  for (const QJsonValue& item : ns.Ruleset()) {
    const QJsonObject rule = item.toObject().value("rule").toObject();
    if (rule.value("table") == "filter" && rule.value("comment").toString().contains("|Hourloom|")) ++ours;
  }
  EXPECT_EQ(ours, 6);
  // No fixture runs here, so the count is reset by hand.
  IdleCount = 0;
}

TEST(AboutBox, ClosesOnEnterAndCharacterSevenOnly) {
  struct Case {
    int key;
    QString text;
    bool closes;
  } cases[] = {{Qt::Key_Return, "\r", true}, {Qt::Key_G, QString(QChar(7)), true}, {Qt::Key_Escape, "\x1b", false},
               {Qt::Key_A, "a", false}, {Qt::Key_Space, " ", false}};
  for (const Case& c : cases) {
    THLAboutBox box(nullptr);
    box.show();
    // The control modifier goes only with G, to match the control character sent as its text.
    QKeyEvent press(QEvent::KeyPress, c.key, c.key == Qt::Key_G ? Qt::ControlModifier : Qt::NoModifier, c.text);
    QApplication::sendEvent(&box, &press);
    EXPECT_EQ(box.isVisible(), !c.closes) << c.key;
    if (c.closes) {
      EXPECT_EQ(box.result(), THLAboutBox::kKeyResult);
    }
  }
  THLAboutBox box(nullptr);
  box.show();
  // The OK button ends the box with kOkResult, which is separate from the result a key gives.
  box.findChild<QPushButton*>("btnOk")->click();
  EXPECT_EQ(box.result(), THLAboutBox::kOkResult);
  EXPECT_EQ(box.windowTitle(), "About Hourloom Server Monitor");
}

// Notes the text of the modal message box whenever an event is about to be delivered. The timed
// box changes its text, and closes, only in timer events, so each text it shows is noted before
// the next one, however late the events come on a loaded machine.
class ModalTextWatcher final : public QObject {
 public:
  // Installed on the application, the filter sees every event for every object, including those
  // delivered inside the modal box's own loop.
  ModalTextWatcher() { QApplication::instance()->installEventFilter(this); }
  QStringList seen;

 protected:
  bool eventFilter(QObject* target, QEvent* event) override {
    auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
    // A text is noted only when it differs from the last one noted, so repeated events add no
    // duplicates.
    if (box && (seen.isEmpty() || seen.last() != box->text())) seen << box->text();
    // Returning the base result lets every event be delivered as usual.
    return QObject::eventFilter(target, event);
  }
};

TEST(TimedMessageWindow, CountsDownAndClosesItself) {
  GuiDialogs dialogs;
  ModalTextWatcher watcher;
  const QStringList& seen = watcher.seen;
  // The call blocks until the box closes itself. The "%d" and "%20" must appear literally, which
  // shows the text is not used as a format.
  dialogs.ShowTimedMessage("Copied 100%d of C:%20data", MessageKind::Information, 2);
  // With 2 seconds, the box shows a 2-second text and then a 1-second text before it closes.
  ASSERT_EQ(seen.size(), 2);
  EXPECT_EQ(seen[0], "Copied 100%d of C:%20data\n\n( this message will close in 2 seconds )");
  EXPECT_EQ(seen[1], "Copied 100%d of C:%20data\n\n( this message will close in 1 seconds )");
}

TEST(ConfirmBox, NoIsTheDefaultUnlessAskedOtherwise) {
  GuiDialogs dialogs;
  for (bool yesDefault : {false, true}) {
    // After 200 ms, Return is pressed on whatever modal box is open, so the box's default button
    // gives the answer.
    QTimer::singleShot(200, [] {
      if (QWidget* box = QApplication::activeModalWidget()) QTest::keyClick(box, Qt::Key_Return);
    });
    EXPECT_EQ(dialogs.AskYesNo("Stop the server?", yesDefault), yesDefault);
  }
}

TEST(SingleInstanceProgram, ASecondCopyEndsAtOnceAndTheFirstStays) {
  hltest::ScopedAppData appData;
  QString program = QString::fromStdString(hltest::BinFolder()) + "/HLoomServer";
  QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
  // The offscreen platform lets both copies run without a display.
  env.insert("QT_QPA_PLATFORM", "offscreen");
  env.insert("HOURLOOM_SCM", "local");
  // A free port keeps the program from clashing with anything already listening.
  env.insert("HOURLOOM_PORT", QString::number(hltest::FreePort()));
  QProcess first;
  first.setProcessEnvironment(env);
  first.start(program, {});
  ASSERT_TRUE(first.waitForStarted());
  QString settings = QString::fromStdString(appData.root()) + "/Hourloom/hlmonitor.ini";
  // It listens before it makes its window, and the window writes the start line.
  QString log;
  // Polls the log folder for an "hlLog *.txt" file; the last file listed is the one read.
  hltest::WaitUntil([&] {
    QDir dir(QString::fromStdString(appData.root()) + "/Hourloom");
    for (const QString& name : dir.entryList({"hlLog *.txt"})) log = QString::fromStdString(hltest::ReadFile((dir.path() + "/" + name).toStdString()));
    return log.contains("Started Hourloom Server Monitor 2016.3");
  });
  ASSERT_TRUE(log.contains("Started Hourloom Server Monitor 2016.3"));

  // The settings file is removed, so its return shows that the second copy ran the shared
  // start-up.
  QFile::remove(settings);
  QProcess second;
  second.setProcessEnvironment(env);
  second.start(program, {});
  ASSERT_TRUE(second.waitForFinished(120000));  // a safety stop only
  EXPECT_EQ(second.exitStatus(), QProcess::NormalExit);
  EXPECT_EQ(second.exitCode(), 0);
  EXPECT_TRUE(QFile::exists(settings)) << "the second copy still runs the shared start-up";
  // The first copy must still be running after the second copy exits.
  EXPECT_EQ(first.state(), QProcess::Running);
  first.terminate();
  first.waitForFinished(5000);
  // Should the first copy have polled already, the services it started end with the test.
  hltest::ScopedEnv scm("HOURLOOM_SCM", "local");
  // Runs with the same local service control, so the services found are those the launched program
  // could have started.
  hltest::StopMonitorServicesLeftRunning();
}

}  // namespace
}  // namespace hl

namespace hl {
namespace {

TEST(ProgressWindowTest, NestedRequestsShareOneWindowAndRestoreTheOthers) {
  ProgressFormFactory factory;
  // ShowProgress builds its window through this factory.
  SetProgressWindowFactory(&factory);
  QWidget other;
  other.show();

  // The first request creates the window and disables every other visible window.
  ShowProgress("Restore", "Extracting", 100, 10);
  ProgressWindow* window = CurrentProgressWindow();
  ASSERT_NE(window, nullptr);
  EXPECT_FALSE(other.isEnabled());
  // A nested request reuses the same window rather than opening a second one.
  ShowProgress("", "", 100, 10);
  EXPECT_EQ(CurrentProgressWindow(), window);

  // 5 out of 100 is less than the step of 10, so neither the position nor the label changes.
  UpdateProgress("half", 5);  // less than a step: not shown
  EXPECT_EQ(window->Position(), 0);
  EXPECT_EQ(window->Label(), "Extracting");
  UpdateProgress("half", 50);
  EXPECT_EQ(window->Position(), 50);
  EXPECT_EQ(window->Label(), "half");

  // Each EndProgress matches one ShowProgress. The window stays until the outer request ends, and
  // only then is the other window enabled again.
  EndProgress();
  EXPECT_NE(CurrentProgressWindow(), nullptr);
  EndProgress();
  EXPECT_EQ(CurrentProgressWindow(), nullptr);
  EXPECT_TRUE(other.isEnabled());
  SetProgressWindowFactory(nullptr);
}

// The longest captions of the status panel are read whole, not cut to "Server running on this ...".
TEST_F(MainWindowTest, StatusCaptionsFitTheirColumn) {
  link.rows.SetValue("Server running on this PC", "HourloomServer@127.0.0.1 (localhost)");
  link.rows.SetValue("ERROR: Uninstall conflicting servers", "HourloomServer@192.0.2.9 (clock)");
  // The two long captions added above now have to fit in column 0.
  window->RefreshStatus();
  QTableWidget& grid = window->StatusGrid();
  // The view's own measure of what its cells need, text margins included.
  EXPECT_GE(grid.columnWidth(0), static_cast<const QAbstractItemView&>(grid).sizeHintForColumn(0));
  // A column the user narrows stays as narrowed while no wider caption comes.
  grid.setColumnWidth(0, 100);
  // No wider caption arrives, so the refresh keeps the width the user set.
  window->RefreshStatus();
  EXPECT_EQ(grid.columnWidth(0), 100);
}

// A long label (an archive's full path) is shown within the progress window and the screen, not
// cut off at the window's edge; the label keeps the whole text.
TEST(ProgressWindowTest, ALongLabelFitsTheWindow) {
  TProgressForm form;
  form.show();
  const QString path =
      "Restoring /srv/clock/Hourloom/Backup/" + QString(300, 'x') + "/HLBackup 2026.12.13 19.50.38.zip";
  form.SetLabel(path);
  QApplication::processEvents();
  // Label returns the whole path even though SetLabel shortens its middle on screen.
  EXPECT_EQ(form.Label(), path);
  auto* label = form.findChild<QLabel*>("Label1");
  ASSERT_NE(label, nullptr);
  const QRect shown = label->contentsRect();
  // The drawn text fits within the label, the label ends inside the screen's available area, and
  // the frame is no wider than that area.
  EXPECT_LE(label->fontMetrics().horizontalAdvance(label->text()), shown.width());
  EXPECT_LE(label->mapToGlobal(shown.topRight()).x(), form.screen()->availableGeometry().right());
  EXPECT_LE(form.frameGeometry().width(), form.screen()->availableGeometry().width());
}

// A window shown where a short label left it (towards the right of the screen) does not grow past
// the screen's edge when a long label comes.
TEST(ProgressWindowTest, AWindowThatGrowsStaysOnTheScreen) {
  TProgressForm form;
  form.show();
  QApplication::processEvents();
  const QRect screen = form.screen()->availableGeometry();
  // Puts the window flush against the screen's right edge, so any growth would push it off the
  // screen.
  form.move(screen.right() - form.frameGeometry().width(), screen.top());
  QApplication::processEvents();
  ASSERT_LE(form.frameGeometry().right(), screen.right());
  form.SetLabel("Restoring /srv/clock/Hourloom/Backup/" + QString(300, 'x') + "/HLBackup 2026.12.13 19.50.38.zip");
  QApplication::processEvents();
  // SetLabel moves the grown window back left, but never past the screen's left edge.
  EXPECT_LE(form.frameGeometry().right(), screen.right());
  EXPECT_GE(form.frameGeometry().left(), screen.left());
}

}  // namespace
}  // namespace hl
