#include "gui/repair_form.h"

#include "core/event_log.h"
#include "core/shared_state.h"
#include "gui/file_search_form.h"
#include "gui/gui_dialogs.h"
#include "repair/repair_command.h"

#include <QFont>
#include <QHBoxLayout>
#include <QLabel>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QScreen>
#include <QStyle>
#include <QThread>
#include <QVBoxLayout>

#include <algorithm>

namespace hl {
namespace {

// The repair utility carries a version of its own.
const char* const kRepairCaption = "Hourloom 2016.2 Data Repair";

QString Q(const std::string& s) { return QString::fromStdString(s); }

// The memo's lines of a report line: a summary's parts stand on lines of their own, with a blank
// line between them.
QStringList MemoLines(const std::string& line) {
  QString text = Q(line);
  text.replace("\r\n", "\n");
  return text.split('\n');
}

// Collects report lines for the memo; with EventLogSink in front, the lines meant for the log go
// there as they do for every report.
class MemoSink final : public hlrepair::ReportSink {
 public:
  void Line(const std::string& line, bool) override { lines << MemoLines(line); }
  QStringList lines;
};

}  // namespace

// While a run is in progress the archive it makes logs its line on the run's thread; the log view
// is the window thread's, so such lines are handed to that thread, in order with the run's report.
class TfrmMain::QueuedLogView final : public LogViewTarget {
 public:
  QueuedLogView(QObject& context, LogViewTarget* view) : context_(context), view_(view) {}
  void AppendLine(const QString& line) override {
    Show([line](LogViewTarget& view) { view.AppendLine(line); });
  }
  void ReplaceLines(const QStringList& lines) override {
    Show([lines](LogViewTarget& view) { view.ReplaceLines(lines); });
  }
  LogViewTarget* View() const { return view_; }

 private:
  void Show(std::function<void(LogViewTarget&)> show) {
    if (!view_) return;
    if (QThread::currentThread() == context_.thread()) {
      show(*view_);
      return;
    }
    QMetaObject::invokeMethod(&context_, [view = view_, show = std::move(show)] { show(*view); }, Qt::QueuedConnection);
  }

  QObject& context_;
  LogViewTarget* view_;
};

TfrmMain::TfrmMain(QWidget* parent) : QDialog(parent) {
  setObjectName("TfrmMain");
  resize(760, 520);
  showMessage = [this](const QString& text) {
    QMessageBox box(QMessageBox::Information, windowTitle(), DisplayText(text), QMessageBox::Ok, this);
    box.setTextFormat(Qt::PlainText);
    box.exec();
  };
  fileSearchWindow = [this](const FileSearchRequest& request) { return RunFileSearchWindow(this, request); };
  options_.eraseFile = [](const std::string& path) { return EraseFile(Q(path)); };
  CreateComponents();

  connect(run_.get(), &RepairRun::Report, this, &TfrmMain::ShowReport);
  connect(run_.get(), &RepairRun::Finished, this, &TfrmMain::RunFinished);
  FormCreate();

  // Centred on the screen.
  if (QScreen* s = screen()) move(s->availableGeometry().center() - rect().center());
}

TfrmMain::~TfrmMain() {
  // The run is waited for before the log view is given back.
  run_.reset();
  RestoreLogView();
}

void TfrmMain::CreateComponents() {
  pnlTop = new QWidget(this);
  pnlTop->setObjectName("pnlTop");

  Label1 = new QLabel("Hourloom data folder", pnlTop);
  Label1->setObjectName("Label1");
  lPath = new QLabel(pnlTop);
  lPath->setObjectName("lPath");
  QFont bold = lPath->font();
  bold.setBold(true);
  lPath->setFont(bold);
  lPath->setTextFormat(Qt::PlainText);
  lPath->setTextInteractionFlags(Qt::TextSelectableByMouse);

  auto button = [this](const char* name, const char* caption, QStyle::StandardPixmap icon) {
    auto* b = new QPushButton(style()->standardIcon(icon), caption, pnlTop);
    b->setObjectName(name);
    // Enter never starts a run by itself.
    b->setAutoDefault(false);
    return b;
  };
  butRepair = button("butRepair", "Start &Repair", QStyle::SP_DialogApplyButton);
  butVerify = button("butVerify", "Start &Verify", QStyle::SP_DialogYesButton);
  Exitbut = button("Exitbut", "E&xit", QStyle::SP_DialogCloseButton);
  SearchBut = button("SearchBut", "&Search for data", QStyle::SP_FileDialogContentsView);

  ProgressBar = new QProgressBar(pnlTop);
  ProgressBar->setObjectName("ProgressBar");
  ProgressBar->setTextVisible(false);
  ProgressBar->setRange(0, 100);
  ProgressBar->setValue(0);

  auto* pathRow = new QHBoxLayout;
  pathRow->addWidget(Label1);
  pathRow->addWidget(lPath, 1);
  auto* buttonRow = new QHBoxLayout;
  for (QPushButton* b : {butRepair, butVerify, Exitbut, SearchBut}) buttonRow->addWidget(b);
  buttonRow->addStretch(1);
  auto* top = new QVBoxLayout(pnlTop);
  top->addLayout(pathRow);
  top->addLayout(buttonRow);
  top->addWidget(ProgressBar);

  Memo1 = new QPlainTextEdit(this);
  Memo1->setObjectName("Memo1");
  Memo1->setReadOnly(true);
  Memo1->setLineWrapMode(QPlainTextEdit::NoWrap);
  Memo1->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
  Memo1->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);

  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(0);
  layout->addWidget(pnlTop);
  layout->addWidget(Memo1, 1);

  connect(butRepair, &QPushButton::clicked, this, &TfrmMain::mnuFileRepairClick);
  connect(butVerify, &QPushButton::clicked, this, &TfrmMain::mnuFileVerifyClick);
  connect(Exitbut, &QPushButton::clicked, this, &TfrmMain::ExitbutClick);
  connect(SearchBut, &QPushButton::clicked, this, &TfrmMain::SearchButClick);
}

void TfrmMain::FormCreate() {
  setWindowTitle(kRepairCaption);
  lPath->setText(DataFolder);
}

QStringList TfrmMain::ReportLines() const {
  const QString text = Memo1->toPlainText();
  return text.isEmpty() ? QStringList() : text.split('\n');
}

void TfrmMain::mnuFileVerifyClick() {
  if (FState != kIdle) {
    showMessage("Verify can be performed only when this utility is Idle.");
    return;
  }
  FState = kVerifying;
  ProcessFolder();
}

void TfrmMain::mnuFileRepairClick() {
  if (FState != kIdle) {
    showMessage("Repair can be performed only when this utility is Idle.");
    return;
  }
  // The archive is made on the run's thread too, as it takes as long as reading every table;
  // FState is 3 from here, so no other run starts meanwhile.
  FState = kRepairing;
  ProcessFolder();
}

void TfrmMain::SearchButClick() {
  FileSearchRequest request;
  request.addCaption = "Use selected folder";
  request.pattern = "Times.FF2";
  const FileSearchAnswer answer = fileSearchWindow(request);
  if (!answer.ok) return;
  try {
    lPath->setText(SelectedFolder(answer));
  } catch (const std::exception& e) {
    showMessage(Q(e.what()));
  }
}

void TfrmMain::ExitbutClick() { close(); }

void TfrmMain::done(int result) {
  // The run goes on to its end; the window closes then.
  if (run_->Running()) {
    closePending_ = true;
    closeResult_ = result;
    return;
  }
  QDialog::done(result);
}

bool TfrmMain::BackupBeforeRepair(const QString& folder, hlrepair::ReportSink& sink) {
  // A folder without tables has nothing to archive and nothing to repair; the run then reports
  // only its end (or why the folder could not be read).
  try {
    if (hlrepair::TablesOf(folder.toStdString()).empty()) return true;
  } catch (const std::exception&) {
    return true;
  }
  return hl::BackupBeforeRepair(folder, sink);
}

void TfrmMain::ProcessFolder() {
  butRepair->setEnabled(false);
  butVerify->setEnabled(false);
  setCursor(Qt::BusyCursor);
  logView_ = std::make_unique<QueuedLogView>(*run_, LogView);
  LogView = logView_.get();
  const QString folder = AddBackslash(lPath->text());
  if (FState == kVerifying) {
    run_->Start(folder, hlrepair::RunMode::Verify, options_);
    return;
  }
  // No archive, no repair: a missing archive ends the run without a word, a failed one with its
  // message. The bar shows work without a measure until the engine reports.
  ProgressBar->setRange(0, 0);
  run_->Start([folder, options = options_](hlrepair::ReportSink& sink) {
    if (!BackupBeforeRepair(folder, sink)) return hlrepair::ProcessResult{};
    return hlrepair::ProcessPath(folder.toStdString(), hlrepair::RunMode::Repair, sink, options);
  });
}

void TfrmMain::RestoreLogView() {
  if (!logView_) return;
  if (LogView == logView_.get()) LogView = logView_->View();
  logView_.reset();
}

void TfrmMain::ShowReport(const QList<RepairRunItem>& items) {
  MemoSink memo;
  EventLogSink log(memo);
  auto showLines = [&] {
    if (memo.lines.isEmpty()) return;
    Memo1->appendPlainText(memo.lines.join('\n'));
    memo.lines.clear();
  };
  for (const RepairRunItem& item : items) {
    switch (item.kind) {
      case RepairRunItem::Line:
        log.Line(item.text.toStdString(), item.toLog);
        break;
      case RepairRunItem::Progress:
        EngineProgress(item.position, item.total);
        break;
      case RepairRunItem::FileDone:
        ProgressBar->setValue(0);
        break;
      case RepairRunItem::Message:
        showLines();
        showMessage(item.text);
        run_->MessageAnswered();
        break;
    }
  }
  showLines();
}

void TfrmMain::EngineProgress(int position, int total) {
  // The bar needs a total of at least 1.
  const int maximum = std::max(total, 1);
  ProgressBar->setRange(0, maximum);
  ProgressBar->setValue(std::clamp(position, 0, maximum));
}

void TfrmMain::RunFinished(bool failed, const QString& failure) {
  RestoreLogView();
  ProgressBar->setRange(0, std::max(ProgressBar->maximum(), 1));
  ProgressBar->setValue(0);
  butRepair->setEnabled(true);
  butVerify->setEnabled(true);
  unsetCursor();
  FState = kIdle;
  if (failed) showMessage(failure);
  emit RunEnded();
  if (closePending_) {
    closePending_ = false;
    QDialog::done(closeResult_);
  }
}

}  // namespace hl
