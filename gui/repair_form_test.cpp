// The repair window on the offscreen platform over sample tables damaged on purpose: its report
// line for line beside hloomctl's, the summaries, the log table rule, the folder chosen by the
// search window, the refusals during a run, failures that end a run or keep a repair from
// starting; the run on its own thread; and "Repair Database" with real services under the local
// service manager.

#include "gui/repair_form.h"

#include "core/busy_gate.h"
#include "core/dialogs.h"
#include "core/event_log.h"
#include "core/shared_state.h"
#include "gui/main_window.h"
#include "repair/repair_command.h"
#include "repair/repair_test_util.h"
#include "status/monitor_connection.h"
#include "testing/local_services_fixture.h"
#include "testing/service_test_util.h"
#include "testing/test_env.h"

#include <QApplication>
#include <QDir>
#include <QLabel>
#include <QPlainTextEdit>
#include <QProcess>
#include <QProgressBar>
#include <QPushButton>
#include <QRegularExpression>
#include <QTableWidget>
#include <QTest>
#include <QTimer>

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <future>

// Lists of texts as readable lines in failure messages.
inline void PrintTo(const QString& text, std::ostream* out) { *out << '"' << text.toStdString() << '"'; }

namespace hl {
namespace {

namespace fs = std::filesystem;
namespace fmt = hlff2::format;
using hlrepair::testing::TableBytes;

const QString kEnd = "FINISHED PROCESSING ALL FILES";

QString Q(const std::string& s) { return QString::fromStdString(s); }

// Runs the event loop until the window's run has ended; no time limit.
void WaitForRunEnd(TfrmMain& window) {
  while (window.State() != TfrmMain::kIdle) QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
}

// Times: one data block with a wrong record count (mended in place) and one whose next link names
// an index page (a pack). Employees: a data block with a wrong record length (mended in place).
void DamageTables(const std::string& folder) {
  {
    TableBytes t(folder + "/Times.ff2");
    auto chain = t.DataChain();
    t.Set(chain.at(2), fmt::data::RecordCount, 4);
    t.Set(chain.at(chain.size() / 2), fmt::data::NextDataBlock, static_cast<int32_t>(t.FirstLeaf(0)));
    t.Save();
  }
  TableBytes e(folder + "/Employees.ff2");
  e.Set(e.DataChain().front(), fmt::data::RecordLength, 9);
  e.Save();
}

std::string ZipEntry(const QString& archive, const std::string& name) {
  return hlrepair::testing::ZipEntry(QFile::encodeName(archive).toStdString(), name);
}

class RepairFormTest : public ::testing::Test {
 protected:
  RepairFormTest() {
    data_ = DataFolder.toStdString();
    data_.pop_back();  // without the separator, as a user types it
    hlff2::MakeSample(data_, {25, 2000, 1, 4096});
    window_.showMessage = [this](const QString& text) { messages_ << text; };
  }

  std::string Table(const std::string& name) const { return data_ + "/" + name + ".ff2"; }
  QStringList Archives() const { return QDir(BackupFolder).entryList({"HLBackup *.zip"}, QDir::Files, QDir::Name); }

  // Clicks a button and waits for the run it started; the memo's lines that the run added.
  QStringList Run(QPushButton* button) {
    const int before = static_cast<int>(window_.ReportLines().size());
    QTest::mouseClick(button, Qt::LeftButton);
    WaitForRunEnd(window_);
    return window_.ReportLines().mid(before);
  }
  void UseFolder(const std::string& folder) {
    window_.fileSearchWindow = [folder](const FileSearchRequest&) {
      return FileSearchAnswer{true, true, Q(folder + "/Times.FF2")};
    };
    window_.SearchButClick();
  }

  // hloomctl's standard output, line by line, and its exit code.
  QStringList Hloomctl(const QStringList& arguments, int* code = nullptr) {
    QProcess ctl;
    ctl.start(Q(hltest::BinFolder() + "/hloomctl"), arguments);
    ctl.closeWriteChannel();
    ctl.waitForFinished(-1);
    if (code) *code = ctl.exitCode();
    QStringList lines = QString::fromUtf8(ctl.readAllStandardOutput()).split('\n');
    if (!lines.isEmpty() && lines.last().isEmpty()) lines.removeLast();
    return lines;
  }

  hltest::ScopedAppData appData_;
  hltest::ScopedEnv scm_{"HOURLOOM_SCM", "local"};
  hltest::ScopedEnv port_{"HOURLOOM_PORT", std::to_string(hltest::FreePort())};
  hltest::LogCapture log_;
  // The shared folders of the app-data root, before the window reads them.
  bool shared_ = (InitSharedState(ProgramForm::Monitor, {}), true);
  std::string data_;
  TfrmMain window_;
  QStringList messages_;
};

TEST_F(RepairFormTest, OpensOnTheDataFolderWithItsButtons) {
  EXPECT_EQ(window_.windowTitle(), "Hourloom 2016.2 Data Repair");
  EXPECT_EQ(window_.lPath->text(), DataFolder);
  EXPECT_TRUE(window_.lPath->text().endsWith('/'));
  EXPECT_EQ(window_.Label1->text(), "Hourloom data folder");
  QStringList captions;
  for (QPushButton* b : {window_.butRepair, window_.butVerify, window_.Exitbut, window_.SearchBut}) captions << b->text();
  EXPECT_EQ(captions, QStringList({"Start &Repair", "Start &Verify", "E&xit", "&Search for data"}));
  EXPECT_EQ(window_.State(), TfrmMain::kIdle);
  EXPECT_TRUE(window_.ReportLines().isEmpty());
}

// The window's report is hloomctl's, line for line, for a verify and for a repair of the same
// damaged folder; every line of it (but the archive's) is in the event log too.
TEST_F(RepairFormTest, ReportsVerifyAndRepairLineForLineAsHloomctlDoes) {
  DamageTables(data_);
  std::map<std::string, std::string> damaged;
  for (const char* t : {"Employees", "Times", "log"}) damaged[t] = hltest::ReadFile(Table(t));

  log_.Take();
  const QStringList verify = Run(window_.butVerify);
  int code = -1;
  EXPECT_EQ(verify, Hloomctl({"verify", Q(data_)}, &code));
  EXPECT_EQ(code, 1);
  ASSERT_GE(verify.size(), 8);
  EXPECT_EQ(verify.last(), kEnd);
  EXPECT_EQ(verify.count("Verification complete. No errors were found."), 1) << "log";
  EXPECT_TRUE(verify.contains("Some of the errors can be manually repaired but other errors require the file to be packed."));
  EXPECT_TRUE(verify.contains("All errors can be successfully repaired without packing the file."));
  QStringList logged = log_.Take().join('\n').replace("\r\n", "\n").split('\n');
  EXPECT_EQ(logged, verify);
  for (const auto& [t, bytes] : damaged) EXPECT_EQ(hltest::ReadFile(Table(t)), bytes) << "a verify changed " << t;
  EXPECT_TRUE(messages_.isEmpty());

  // The same repair once by hloomctl and once by the window, from the same damaged tables.
  QStringList ctl = Hloomctl({"repair", "--yes", Q(data_)}, &code);
  EXPECT_EQ(code, 0);
  for (const auto& [t, bytes] : damaged) hltest::WriteFile(Table(t), bytes);
  log_.Take();
  QStringList repair = Run(window_.butRepair);
  ASSERT_EQ(Archives().size(), 2);
  const QString archive = BackupFolder + Archives().last();
  ASSERT_FALSE(repair.isEmpty());
  EXPECT_EQ(repair.first(), "Backup to " + archive + " complete.");
  EXPECT_FALSE(log_.Take().contains(repair.first())) << "the archive's line goes to the report only";
  const QRegularExpression stamp("HLBackup [0-9. ]+\\.zip");
  EXPECT_EQ(repair.replaceInStrings(stamp, "HLBackup *.zip"), ctl.replaceInStrings(stamp, "HLBackup *.zip"));
  EXPECT_TRUE(repair.contains("Repair complete. Found 3 errors and repaired 2 errors. The table was packed."));
  EXPECT_TRUE(repair.contains("Repair complete. Found 1 error and repaired 1 error."));
  EXPECT_EQ(repair.last(), kEnd);
  EXPECT_EQ(ZipEntry(archive, "Times.ff2"), damaged["Times"]) << "the archive holds the tables as they were";

  const QStringList again = Run(window_.butVerify);
  EXPECT_EQ(again.count("Verification complete. No errors were found."), 3) << again.join('\n').toStdString();
  EXPECT_TRUE(messages_.isEmpty());
}

// The summary of each severity as the memo shows it: its parts on lines of their own with a blank
// line between them. (Only a failed pack has severity 3, and only a repair packs.)
TEST_F(RepairFormTest, SummariesForEachSeverity) {
  using Damage = std::function<void(const std::string& folder)>;
  const Damage recordCount = [](const std::string& folder) {
    TableBytes t(folder + "/Times.ff2");
    t.Set(t.DataChain().at(2), fmt::data::RecordCount, 4);
    t.Save();
  };
  const Damage noFirstBlock = [](const std::string& folder) {
    TableBytes t(folder + "/Times.ff2");
    t.SetHeader(fmt::header::FirstDataBlock, -1);
    t.Save();
  };
  const Damage both = [&](const std::string& folder) {
    recordCount(folder);
    noFirstBlock(folder);
  };
  // Two records with one key of a unique index, and a link that asks for a pack, which fails.
  const Damage duplicateKey = [](const std::string& folder) {
    TableBytes t(folder + "/Employees.ff2");
    const uint32_t b = t.DataChain().front();
    const int32_t slot = t.Get(0, fmt::header::RecLenPlusTrailer);
    std::memcpy(t.Block(b) + fmt::data::kFirstSlot + slot, t.Block(b) + fmt::data::kFirstSlot, slot);
    t.Set(b, fmt::data::PrevDataBlock, static_cast<int32_t>(t.FirstLeaf(0)));
    t.Save();
  };
  struct Case {
    const char* name;
    const char* table;  // the one table of the folder
    Damage damage;
    bool repair;
    QStringList summary;
  } cases[] = {
      {"verify, severity 1", "Times", recordCount, false,
       {"Verification complete. Found 1 error.", "", "All errors can be successfully repaired without packing the file.", "",
        "Allow this utility to repair the file."}},
      {"verify, severity 2", "Times", noFirstBlock, false,
       {"Verification complete. Found 1 error.", "", "The errors in the file require the file to be packed.", "",
        "Allow this utility to pack the file."}},
      {"verify, severities 1 and 2", "Times", both, false,
       {"Verification complete. Found 2 errors.", "",
        "Some of the errors can be manually repaired but other errors require the file to be packed.", "",
        "Allow this utility to repair and restructure the file."}},
      {"repair, severity 1", "Times", recordCount, true, {"Repair complete. Found 1 error and repaired 1 error."}},
      {"repair, severity 2", "Times", noFirstBlock, true,
       {"The packed table holds 2000 records.", "Repair complete. Found 1 error and repaired 0 errors. The table was packed."}},
      {"repair, severity 3", "Employees", duplicateKey, true, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    hltest::TempDir folder;
    hlff2::MakeSample(folder.path(), {25, 2000, 1, 4096});
    for (const char* other : {"Employees", "Times", "log"})
      if (std::string(other) != c.table) fs::remove(folder / (std::string(other) + ".ff2"));
    c.damage(folder.path());
    UseFolder(folder.path());
    const QStringList lines = Run(c.repair ? window_.butRepair : window_.butVerify);
    ASSERT_GE(lines.size(), 2);
    EXPECT_EQ(lines.last(), kEnd);
    if (c.summary.isEmpty()) {
      EXPECT_TRUE(lines.contains("Error 41: Could not pack table: Key violation in index \"EmployeeKey\"."))
          << lines.join('\n').toStdString();
      EXPECT_TRUE(lines[lines.size() - 2].startsWith("Repair did not complete successfully. Found "));
    } else {
      ASSERT_GT(lines.size(), c.summary.size());
      EXPECT_EQ(lines.mid(lines.size() - 1 - c.summary.size(), c.summary.size()), c.summary)
          << lines.join('\n').toStdString();
    }
  }
  EXPECT_TRUE(messages_.isEmpty());
}

// A verify that reaches the engine's error limit says so between the count and the assessment.
TEST_F(RepairFormTest, TheErrorLimitSentence) {
  hltest::TempDir folder;
  hlff2::MakeSample(folder.path(), {25, 12000, 1, 4096});
  fs::remove(folder / "Employees.ff2");
  fs::remove(folder / "log.ff2");
  {
    // Every key of every index then points to a block that is not a data block.
    TableBytes t(folder / "Times.ff2");
    for (uint32_t b : t.DataChain()) t.SetSignature(b, 0x58585858);
    t.Save();
  }
  UseFolder(folder.path());
  const QStringList lines = Run(window_.butVerify);
  ASSERT_GE(lines.size(), 10000);
  const int count = static_cast<int>(lines.indexOf(QRegularExpression("^Verification complete\\. Found \\d+ errors\\.$")));
  ASSERT_GT(count, 10000);
  EXPECT_EQ(lines.mid(count + 1), QStringList({"", "The error limit was reached. There may be additional errors.", "",
                                               "Some of the errors can be manually repaired but other errors "
                                               "require the file to be packed.",
                                               "", "Allow this utility to repair and restructure the file.", kEnd}));
}

// A repair deletes a "log.ff2" above 2,500,000 bytes instead of repairing it, after archiving it;
// at 2,500,000 bytes, and under verify, it is worked on like any table.
TEST_F(RepairFormTest, TheLogTableSizeRule) {
  for (const int64_t size : {int64_t{2500000}, int64_t{2500001}}) {
    for (const bool repair : {false, true}) {
      SCOPED_TRACE(std::to_string(size) + (repair ? " repair" : " verify"));
      hltest::TempDir folder;
      hlff2::MakeSample(folder.path(), {3, 20, 1, 4096});
      fs::remove(folder / "Employees.ff2");
      fs::remove(folder / "Times.ff2");
      const std::string log = folder / "log.ff2";
      fs::resize_file(log, static_cast<uintmax_t>(size));
      UseFolder(folder.path());
      const QStringList lines = Run(repair ? window_.butRepair : window_.butVerify);
      const bool reset = repair && size > 2500000;
      EXPECT_EQ(fs::exists(log), !reset);
      EXPECT_EQ(lines.contains("Working on " + Q(log)), !reset) << lines.join('\n').toStdString();
      EXPECT_EQ(lines.contains("Log.ff2 file backed up and reset."), reset);
      EXPECT_EQ(lines.last(), kEnd);
      if (reset) {
        EXPECT_EQ(ZipEntry(BackupFolder + Archives().last(), "log.ff2").size(), static_cast<size_t>(size));
      }
    }
  }
  EXPECT_TRUE(messages_.isEmpty());
}

// A folder without tables: the report holds only its end, and a repair makes no archive.
TEST_F(RepairFormTest, AFolderWithoutTables) {
  hltest::TempDir folder;
  hltest::WriteFile(folder / "readme.txt", "no tables here");
  UseFolder(folder.path());
  EXPECT_EQ(Run(window_.butVerify), QStringList({kEnd}));
  EXPECT_EQ(Run(window_.butRepair), QStringList({kEnd}));
  EXPECT_TRUE(Archives().isEmpty());
  EXPECT_TRUE(messages_.isEmpty());
}

// "Search for data" sets the folder of the selected file; without a selection the folder stays.
// A percent sign in the folder's name reaches the report unchanged.
TEST_F(RepairFormTest, SearchForDataChoosesTheFolder) {
  hltest::TempDir root;
  const std::string folder = root / "100% d%s ata";
  fs::create_directory(folder);
  hlff2::MakeSample(folder, {3, 20, 1, 4096});

  QList<FileSearchRequest> requests;
  FileSearchAnswer answer{false, false, {}};
  window_.fileSearchWindow = [&](const FileSearchRequest& request) {
    requests << request;
    return answer;
  };
  window_.SearchButClick();  // closed without OK
  answer = {true, false, {}};
  window_.SearchButClick();  // OK without a selected row
  EXPECT_EQ(window_.lPath->text(), DataFolder);
  EXPECT_EQ(messages_, QStringList({"No folder selected"}));
  ASSERT_EQ(requests.size(), 2);
  EXPECT_EQ(requests[0].addCaption, "Use selected folder");
  EXPECT_EQ(requests[0].pattern, "Times.FF2");

  answer = {true, true, Q(folder + "/Times.ff2")};
  window_.SearchButClick();
  EXPECT_EQ(window_.lPath->text(), Q(folder + "/"));
  const QStringList lines = Run(window_.butVerify);
  for (const char* t : {"Employees", "Times", "log"})
    EXPECT_TRUE(lines.contains(Q("Working on " + folder + "/" + t + ".ff2"))) << lines.join('\n').toStdString();
  EXPECT_EQ(lines.count("Verification complete. No errors were found."), 3);
  EXPECT_EQ(messages_.size(), 1);
}

// During a run the window answers: the bar moves, a second Verify or Repair is refused with its
// message and leaves the run alone, and Exit closes the window once the run has ended.
TEST_F(RepairFormTest, ASecondRunIsRefusedAndExitWaitsForTheRun) {
  window_.show();
  int highest = 0;
  QObject::connect(window_.ProgressBar, &QProgressBar::valueChanged, [&](int value) { highest = std::max(highest, value); });

  QTest::mouseClick(window_.butVerify, Qt::LeftButton);
  EXPECT_EQ(window_.State(), TfrmMain::kVerifying);
  EXPECT_FALSE(window_.butVerify->isEnabled());
  EXPECT_FALSE(window_.butRepair->isEnabled());
  EXPECT_TRUE(window_.Exitbut->isEnabled());
  window_.mnuFileVerifyClick();
  window_.mnuFileRepairClick();
  EXPECT_EQ(messages_, QStringList({"Verify can be performed only when this utility is Idle.",
                                    "Repair can be performed only when this utility is Idle."}));
  EXPECT_TRUE(Archives().isEmpty());
  QTest::mouseClick(window_.Exitbut, Qt::LeftButton);
  EXPECT_TRUE(window_.isVisible()) << "the window waits for the run";

  WaitForRunEnd(window_);
  QCoreApplication::processEvents();
  EXPECT_FALSE(window_.isVisible());
  const QStringList lines = window_.ReportLines();
  EXPECT_EQ(lines.count("Verification complete. No errors were found."), 3);
  EXPECT_EQ(lines.last(), kEnd);
  EXPECT_GT(highest, 0);
  EXPECT_EQ(window_.ProgressBar->value(), 0);
  EXPECT_TRUE(window_.butVerify->isEnabled());
  EXPECT_TRUE(window_.butRepair->isEnabled());
  EXPECT_EQ(messages_.size(), 2);
}

// A file that cannot be opened ends the run there: the end line all the same, the buttons back,
// and the failure in a message box; hloomctl reports the same lines.
TEST_F(RepairFormTest, AFileThatCannotBeOpenedEndsTheRun) {
  const std::string bad = data_ + "/broken.ff2";
  hltest::WriteFile(bad, std::string(100, 'x'));
  const std::vector<std::string> order = hlrepair::TablesOf(data_);
  const auto at = std::find(order.begin(), order.end(), bad) - order.begin();

  const QStringList lines = Run(window_.butVerify);
  EXPECT_EQ(lines, Hloomctl({"verify", Q(data_)}));
  ASSERT_GE(lines.size(), 2);
  EXPECT_EQ(lines.mid(lines.size() - 2), QStringList({Q("Working on " + bad), kEnd}));
  EXPECT_EQ(lines.filter(QRegularExpression("^Working on ")).size(), at + 1) << "no table after it is worked on";
  EXPECT_EQ(messages_, QStringList({Q(fmt::NotATableMessage(bad))}));
  EXPECT_EQ(window_.State(), TfrmMain::kIdle);
  EXPECT_TRUE(window_.butVerify->isEnabled());
  EXPECT_TRUE(window_.butRepair->isEnabled());
}

// No archive, no repair: the zip's failure is logged and shown, and no table is touched.
TEST_F(RepairFormTest, NoRepairWhenTheArchiveFails) {
  DamageTables(data_);
  const std::string times = hltest::ReadFile(Table("Times"));
  // A file where the backup folder should be.
  QDir(BackupFolder).removeRecursively();
  hltest::WriteFile(BackupFolder.chopped(1).toStdString(), "in the way");
  log_.Take();

  EXPECT_TRUE(Run(window_.butRepair).isEmpty());
  ASSERT_EQ(messages_.size(), 1);
  const QStringList logged = log_.Take();
  ASSERT_EQ(logged.size(), 1);
  EXPECT_TRUE(logged[0].startsWith("Error. Zip " + Q(data_) + "/*.FF2 to " + BackupFolder + "HLBackup ")) << logged[0].toStdString();
  EXPECT_TRUE(logged[0].endsWith(messages_[0])) << logged[0].toStdString();
  EXPECT_EQ(hltest::ReadFile(Table("Times")), times);
  EXPECT_EQ(window_.State(), TfrmMain::kIdle);
  EXPECT_TRUE(window_.butRepair->isEnabled());
}

// The run's thread hands what it reports to the window in order, in batches; a message holds the
// run until it is answered; the failure that ended a run comes with its end.
TEST(RepairRunTest, ReportsInOrderAndMessagesHoldTheRun) {
  RepairRun run;
  QList<RepairRunItem> items;
  std::atomic<bool> answered{false};
  bool answeredBeforeGoingOn = false;
  bool finished = false;
  QString failure;
  QObject::connect(&run, &RepairRun::Report, [&](const QList<RepairRunItem>& batch) {
    EXPECT_FALSE(finished);
    items << batch;
    if (batch.last().kind == RepairRunItem::Message) {
      answered = true;
      run.MessageAnswered();
    }
  });
  QObject::connect(&run, &RepairRun::Finished, [&](bool failed, const QString& text) {
    EXPECT_TRUE(failed);
    failure = text;
    finished = true;
  });
  run.Start([&](hlrepair::ReportSink& sink) {
    for (int i = 0; i < 3000; ++i) {
      sink.Line(std::to_string(i), i % 2 == 0);
      sink.Progress(i, 3000);
    }
    sink.Message("A block could not be mended.");
    answeredBeforeGoingOn = answered;
    sink.Line("after", true);
    sink.Line(hlrepair::kEndOfRunLine, true);
    sink.Message("The run failed.");
    hlrepair::ProcessResult result;
    result.failed = true;
    result.failure = "The run failed.";
    return result;
  });
  EXPECT_TRUE(run.Running());
  while (!finished) QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
  EXPECT_FALSE(run.Running());
  EXPECT_TRUE(answeredBeforeGoingOn);
  EXPECT_EQ(failure, "The run failed.");

  QStringList lines;
  int lastPosition = -1;
  for (const RepairRunItem& item : items) {
    if (item.kind == RepairRunItem::Line) {
      bool number = false;
      const int n = item.text.toInt(&number);
      if (number) {
        EXPECT_EQ(item.toLog, n % 2 == 0);
      }
      lines << item.text;
    } else if (item.kind == RepairRunItem::Progress) {
      EXPECT_GT(item.position, lastPosition);
      lastPosition = item.position;
    } else if (item.kind == RepairRunItem::Message) {
      lines << "message: " + item.text;
    }
  }
  QStringList expected;
  for (int i = 0; i < 3000; ++i) expected << QString::number(i);
  expected << "message: A block could not be mended." << "after" << kEnd;
  EXPECT_EQ(lines, expected);
  EXPECT_EQ(lastPosition, 2999);
}

// A run whose window goes away while it waits for a message to be answered ends all the same.
TEST(RepairRunTest, ARunWaitingForAnAnswerEndsWithItsWindow) {
  std::promise<void> asking;
  bool ended = false;
  {
    RepairRun run;
    run.Start([&](hlrepair::ReportSink& sink) {
      asking.set_value();
      sink.Message("Nobody answers this.");
      ended = true;
      return hlrepair::ProcessResult{};
    });
    asking.get_future().wait();
  }
  EXPECT_TRUE(ended);
}

// "Repair Database" with real services: the question with No as its default; the server stopped
// while the window is open, and running again after the window has closed.
class RepairDatabaseTest : public hltest::LocalServicesTest<> {
 protected:
  void SetUp() override {
    LocalServicesTest::SetUp();
    SetDialogs(&dialogs_);
    IdleCount = 0;
  }
  void TearDown() override {
    LocalServicesTest::TearDown();
    IdleCount = 0;
  }

  static bool Running(const char* service) { return IsServiceRunning(service); }

  class Answers : public Dialogs {
   public:
    bool AskYesNo(const QString& message, bool yesDefault) override {
      asked << message;
      noIsDefault = !yesDefault;
      return answer;
    }
    void ShowTimedMessage(const QString&, MessageKind, int) override {}
    bool ChooseFile(const QString&, QString&, const QString&) override { return false; }
    QStringList asked;
    bool noIsDefault = false;
    bool answer = false;
  };

  Answers dialogs_;
};

TEST_F(RepairDatabaseTest, TheServerIsStoppedWhileTheWindowIsOpen) {
  hlff2::MakeSample(DataFolder.toStdString(), {25, 2000, 1, 4096});
  DamageTables(DataFolder.chopped(1).toStdString());
  MonitorConnection connection;
  connection.StartAndConnect();
  ASSERT_TRUE(connection.SessionActive());
  ThlServerMainForm main(connection);
  auto* button = main.findChild<QPushButton*>("btnRepair");
  ASSERT_TRUE(button->isEnabled());

  // No: nothing is stopped and no window is shown.
  QTest::mouseClick(button, Qt::LeftButton);
  EXPECT_EQ(dialogs_.asked, QStringList({"Repair requires closing Hourloom server.  All clients will be disconnected. Continue?"}));
  EXPECT_TRUE(dialogs_.noIsDefault);
  EXPECT_TRUE(Running("FF2Service"));
  EXPECT_TRUE(connection.SessionActive());

  dialogs_.answer = true;
  bool shown = false, stoppedMeanwhile = false;
  QString serverRow;
  int busy = 1;
  QStringList report;
  QTimer::singleShot(0, [&] {
    auto* window = qobject_cast<TfrmMain*>(QApplication::activeModalWidget());
    ASSERT_NE(window, nullptr);
    shown = true;
    busy = IdleCount;
    stoppedMeanwhile = !Running("FF2Service") && !Running("hlMonitorSvc");
    // The main window behind shows the server stopped.
    const auto* grid = main.findChild<QTableWidget*>("vlServer");
    for (int row = 0; row < grid->rowCount(); ++row)
      if (grid->item(row, 0)->text() == "Server Service") serverRow = grid->item(row, 1)->text();
    window->showMessage = [](const QString& text) { ADD_FAILURE() << text.toStdString(); };
    QTest::mouseClick(window->butRepair, Qt::LeftButton);
    WaitForRunEnd(*window);
    report = window->ReportLines();
    QTest::mouseClick(window->Exitbut, Qt::LeftButton);
  });
  QTest::mouseClick(button, Qt::LeftButton);
  EXPECT_TRUE(shown);
  EXPECT_TRUE(stoppedMeanwhile);
  EXPECT_TRUE(serverRow.contains(": Stopped ")) << serverRow.toStdString();
  EXPECT_LE(busy, 0) << "the poll timer is held off while the window is open";
  EXPECT_EQ(IdleCount, 1);
  EXPECT_TRUE(report.contains("Repair complete. Found 3 errors and repaired 2 errors. The table was packed."))
      << report.join('\n').toStdString();
  EXPECT_TRUE(report.contains("Repair complete. Found 1 error and repaired 1 error."));

  QStringList lines;
  for (const QString& line : ReadLogLines(CurrentLogFilePath())) lines << line.section(" hlMonitorGUI: ", 1);
  const auto stopping = lines.indexOf("Stopping server.");
  const auto working = lines.indexOf(QRegularExpression("^Working on .*"));
  const auto starting = lines.lastIndexOf("Starting server.");
  ASSERT_GE(stopping, 0) << lines.join("\n").toStdString();
  EXPECT_LT(stopping, working);
  EXPECT_LT(working, starting);
  EXPECT_TRUE(Running("FF2Service"));
  EXPECT_TRUE(Running("hlMonitorSvc"));
  EXPECT_TRUE(connection.SessionActive());

  // A stop that leaves the server running: it would go on writing into the tables being mended,
  // so the window is not shown; the server is started (here: connected) again all the same.
  class StopFails : public ServerControl {
   public:
    explicit StopFails(ServerControl& real) : real_(real) {}
    bool SessionActive() const override { return real_.SessionActive(); }
    void StartAndConnect() override {
      ++starts;
      real_.StartAndConnect();
    }
    void StopServer() override {}
    int starts = 0;

   private:
    ServerControl& real_;
  } stopFails(connection);
  bool shownAnyway = false;
  EXPECT_TRUE(RepairDatabaseCommand(stopFails, [&] { shownAnyway = true; }));
  EXPECT_FALSE(shownAnyway);
  EXPECT_EQ(stopFails.starts, 1);
  EXPECT_EQ(ReadLogLines(CurrentLogFilePath()).filter(" hlMonitorGUI: Error. The server is still running. Nothing repaired.").size(), 1);
  EXPECT_EQ(IdleCount, 1);

  // hloomctl repair keeps to the same rule: nothing is archived or repaired under a running server.
  DamageTables(DataFolder.chopped(1).toStdString());
  const std::string times = hltest::ReadFile(DataFolder.toStdString() + "Times.ff2");
  const QStringList archives = QDir(BackupFolder).entryList({"HLBackup *.zip"}, QDir::Files);
  hlrepair::testing::CollectingSink sink;
  const RepairCommandResult ctl = RepairCommand(DataFolder.chopped(1), stopFails, sink);
  EXPECT_FALSE(ctl.Succeeded());
  EXPECT_EQ(ctl.failure, "The server is still running. Nothing repaired.");
  EXPECT_EQ(sink.messages, std::vector<std::string>{"The server is still running. Nothing repaired."});
  EXPECT_TRUE(sink.lines.empty());
  EXPECT_TRUE(hltest::ReadFile(DataFolder.toStdString() + "Times.ff2") == times) << "a table was changed";
  EXPECT_EQ(QDir(BackupFolder).entryList({"HLBackup *.zip"}, QDir::Files).size(), archives.size());
  EXPECT_EQ(stopFails.starts, 2);
  EXPECT_TRUE(connection.SessionActive());
  main.close();
}

}  // namespace
}  // namespace hl
