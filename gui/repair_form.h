#pragma once
// The repair window: runs the verify and repair engine over every table of one folder, one table
// after the other, and shows the running report: the table being worked on, every error found,
// every fix made and a summary per table with advice. The report is the one hloomctl verify and
// repair print (repair/repair_report.h); every line also goes to the event log.
//
// The run works on a thread of its own (gui/repair_run.h), so the window stays responsive and its
// progress bar moves; FState keeps a second run from starting while one is in progress, and Exit
// closes the window once the run has ended. A repair first archives the tables into the backup
// folder, on the run's thread too; without an archive nothing is repaired.

#include "gui/repair_run.h"
#include "locate/find_data.h"

#include <QDialog>
#include <QStringList>

#include <cstdint>
#include <functional>
#include <memory>

class QLabel;
class QPlainTextEdit;
class QProgressBar;
class QPushButton;
class QWidget;

namespace hl {

class TfrmMain : public QDialog {
  Q_OBJECT
 public:
  // FState: the same numbers as the engine's State.
  enum : uint8_t { kIdle = 0, kVerifying = 2, kRepairing = 3 };

  explicit TfrmMain(QWidget* parent = nullptr);
  // A run still in progress is waited for.
  ~TfrmMain() override;

  uint8_t State() const { return FState; }
  // The report as it stands, one entry per line of the memo.
  QStringList ReportLines() const;

  void mnuFileVerifyClick();
  void mnuFileRepairClick();
  void SearchButClick();
  void ExitbutClick();

  // Shows a message box of the window (a refusal, a failure, a block repair that failed) and
  // returns when the user has closed it. Tests answer in its place.
  std::function<void(const QString& text)> showMessage;
  // "Search for data": the file search window. Tests answer in its place.
  FileSearchWindow fileSearchWindow;

  QWidget* pnlTop = nullptr;
  QLabel* Label1 = nullptr;
  QLabel* lPath = nullptr;
  QPushButton* butRepair = nullptr;
  QPushButton* butVerify = nullptr;
  QPushButton* Exitbut = nullptr;
  QPushButton* SearchBut = nullptr;
  QProgressBar* ProgressBar = nullptr;
  QPlainTextEdit* Memo1 = nullptr;

 signals:
  // A run has ended: FState is 0 again and its failure, if any, has been shown.
  void RunEnded();

 public slots:
  // Closes the window; during a run, once the run has ended.
  void done(int result) override;

 private:
  class QueuedLogView;

  void CreateComponents();
  void FormCreate();
  void ProcessFolder();
  // On the run's thread: archives the tables of `folder`; true when there is an archive, or
  // nothing to archive.
  static bool BackupBeforeRepair(const QString& folder, hlrepair::ReportSink& sink);
  void RestoreLogView();
  void EngineProgress(int position, int total);
  void ShowReport(const QList<RepairRunItem>& items);
  void RunFinished(bool failed, const QString& failure);

  uint8_t FState = kIdle;
  hlrepair::ProcessOptions options_;
  bool closePending_ = false;
  int closeResult_ = QDialog::Rejected;
  std::unique_ptr<RepairRun> run_ = std::make_unique<RepairRun>();
  std::unique_ptr<QueuedLogView> logView_;
};

}  // namespace hl
