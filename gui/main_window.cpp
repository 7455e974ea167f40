/*
 * Builds the monitor's main window: a fixed-width left column of command buttons and the table
 * chooser, and on the right the server status grid above the log view. The ServerLink passed in
 * carries out the server commands and supplies the status rows and table names, and ShowStatus
 * copies these into the grid and combo box after commands and polls. Timer1Timer polls on timer1_,
 * connecting when there is no session, and switches between the 2-second idle and 10-second
 * connected intervals. FormCreate runs the start-up steps once from the constructor, and FormClose
 * stops further polling, closes other windows and shuts the link down.
 */
#include "gui/main_window.h"

#include "backup/backup_database.h"
#include "backup/pack_database.h"
#include "backup/restore_data.h"
#include "core/busy_gate.h"
#include "core/dialogs.h"
#include "core/event_log.h"
#include "core/shared_state.h"
#include "gui/about_box.h"
#include "gui/file_search_form.h"
#include "gui/gui_dialogs.h"
#include "gui/log_view.h"
#include "gui/repair_form.h"
#include "gui/table_viewer.h"
#include "platform/exe_name.h"
#include "product/product.h"
#include "repair/repair_command.h"
#include "server/firewall_check.h"
#include "server/service_control.h"

#include <QApplication>
#include <QCloseEvent>
#include <QFile>
#include <QHeaderView>
#include <QMessageBox>
#include <QSplitter>
#include <QStyle>
#include <QVBoxLayout>

namespace hl {
namespace {

// The window is laid out in units of a 144 pixels-per-inch design; Qt scales logical pixels for the
// screen, so one design unit is two thirds of a logical pixel.
constexpr int Design(int units) { return units * 2 / 3; }

const char* const kVersionCaption = product::kMonitorCaption;

}  // namespace

ThlServerMainForm::ThlServerMainForm(ServerLink& link, QWidget* parent) : QMainWindow(parent), link_(link) {
  setObjectName("ThlServerMainForm");
  setWindowTitle(product::kMonitorTitle);
  // Design(1505) by Design(936) gives a 1003 by 624 logical-pixel window.
  resize(Design(1505), Design(936));

  auto* central = new QWidget(this);
  auto* layout = new QHBoxLayout(central);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(0);
  auto* panel1 = new QWidget(central);
  panel1->setObjectName("Panel1");
  // The command column is fixed at Design(282) = 188 pixels; the status panel takes the rest
  // through its stretch of 1.
  panel1->setFixedWidth(Design(282));
  auto* panel2 = new QWidget(central);
  panel2->setObjectName("Panel2");
  layout->addWidget(panel1);
  layout->addWidget(panel2, 1);
  setCentralWidget(central);

  CreateCommandColumn(panel1);
  CreateViews(panel2);

  timer1_.setInterval(kIdleInterval);
  connect(&timer1_, &QTimer::timeout, this, &ThlServerMainForm::Timer1Timer);

  // Both hooks are public members, so tests can replace them before any command runs.
  fileSearchWindow = [this](const FileSearchRequest& request) { return RunFileSearchWindow(this, request); };
  repairWindow = [this] {
    // The panel behind the window shows the server as the stop has left it.
    ShowStatus();
    TfrmMain form(this);
    form.exec();
  };
  // FormCreate runs last because its steps use the widgets built above.
  FormCreate();
}

ThlServerMainForm::~ThlServerMainForm() {
  SetMainWindowLogView(nullptr);
  // The shared LogView is cleared only while it still points at this window's view.
  if (LogView == mLog) LogView = nullptr;
}

QPushButton* ThlServerMainForm::AddButton(QWidget* panel, const char* name, const char* caption, int y,
                                          QStyle::StandardPixmap icon) {
  auto* button = new QPushButton(style()->standardIcon(icon), caption, panel);
  button->setObjectName(name);
  // Buttons are placed absolutely in design units: y = 26 puts the top at 17 logical pixels, and
  // every button is 144 by 33.
  button->setGeometry(Design(32), Design(y), Design(217), Design(50));
  return button;
}

void ThlServerMainForm::CreateCommandColumn(QWidget* panel) {
  btnRestart = AddButton(panel, "btnRestart", "Restart Server", 26, QStyle::SP_BrowserReload);
  btnStart = AddButton(panel, "btnStart", "Start Server", 84, QStyle::SP_MediaPlay);
  btnStop = AddButton(panel, "btnStop", "Stop Server", 146, QStyle::SP_MediaStop);
  btnPack = AddButton(panel, "btnPack", "Pack Database", 206, QStyle::SP_DriveHDIcon);
  btnRepair = AddButton(panel, "btnRepair", "Repair Database", 267, QStyle::SP_DialogApplyButton);
  btnBackup = AddButton(panel, "btnBackup", "Backup Data", 330, QStyle::SP_DialogSaveButton);
  btnRestore = AddButton(panel, "btnRestore", "Restore Data", 390, QStyle::SP_DialogOpenButton);
  btnFind = AddButton(panel, "btnFind", "Find Data", 452, QStyle::SP_FileDialogContentsView);
  btnCheckFirewall = AddButton(panel, "btnCheckFirewall", "Check Firewall", 513, QStyle::SP_MessageBoxWarning);
  btnOpenLog = AddButton(panel, "btnOpenLog", "Open Log", 575, QStyle::SP_FileDialogDetailedView);

  Label1 = new QLabel("Tables on server", panel);
  Label1->setObjectName("Label1");
  Label1->setGeometry(Design(32), Design(666), Design(217), Design(26));
  cbTables = new QComboBox(panel);
  cbTables->setObjectName("cbTables");
  cbTables->setEditable(false);
  cbTables->setMaxVisibleItems(15);
  cbTables->setGeometry(Design(32), Design(695), Design(217), Design(36));

  btnViewTable = AddButton(panel, "btnViewTable", "View Table Data", 740, QStyle::SP_FileDialogInfoView);
  btnAbout = AddButton(panel, "btnAbout", "About", 833, QStyle::SP_MessageBoxInformation);

  connect(btnStart, &QPushButton::clicked, this, &ThlServerMainForm::btnStartClick);
  connect(btnStop, &QPushButton::clicked, this, &ThlServerMainForm::btnStopClick);
  connect(btnRestart, &QPushButton::clicked, this, &ThlServerMainForm::btnRestartClick);
  connect(btnPack, &QPushButton::clicked, this, &ThlServerMainForm::btnPackClick);
  connect(btnRepair, &QPushButton::clicked, this, &ThlServerMainForm::btnRepairClick);
  connect(btnBackup, &QPushButton::clicked, this, &ThlServerMainForm::btnBackupClick);
  connect(btnRestore, &QPushButton::clicked, this, &ThlServerMainForm::btnRestoreClick);
  connect(btnCheckFirewall, &QPushButton::clicked, this, &ThlServerMainForm::btnCheckFirewallClick);
  connect(btnOpenLog, &QPushButton::clicked, this, &ThlServerMainForm::btnOpenLogClick);
  connect(btnFind, &QPushButton::clicked, this, &ThlServerMainForm::LookDataBtnClick);
  connect(btnAbout, &QPushButton::clicked, this, &ThlServerMainForm::ShowAboutBox);
  // ShowStatus and the pack callback block this signal, so cbTablesChange runs only for the user's
  // own choice.
  connect(cbTables, &QComboBox::currentIndexChanged, this, &ThlServerMainForm::cbTablesChange);
  connect(btnViewTable, &QPushButton::clicked, this, &ThlServerMainForm::btnViewTableClick);

}

void ThlServerMainForm::CreateViews(QWidget* panel) {
  auto* layout = new QVBoxLayout(panel);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(0);

  vlServer = new QTableWidget(0, 2, panel);
  vlServer->setObjectName("vlServer");
  vlServer->setHorizontalHeaderLabels({"Information", "Value"});
  vlServer->setColumnWidth(0, Design(237));
  vlServer->setColumnWidth(1, Design(574));
  vlServer->horizontalHeader()->setStretchLastSection(true);
  vlServer->verticalHeader()->setVisible(false);
  // Rows are the font height plus 6 pixels.
  vlServer->verticalHeader()->setDefaultSectionSize(vlServer->fontMetrics().height() + 6);
  vlServer->setWordWrap(false);
  vlServer->setSelectionBehavior(QAbstractItemView::SelectRows);
  vlServer->setEditTriggers(QAbstractItemView::NoEditTriggers);
  vlServer->setFrameShape(QFrame::NoFrame);
  // The grid is fixed at Design(460) = 306 pixels; the log view below takes the remaining height.
  vlServer->setFixedHeight(Design(460));
  layout->addWidget(vlServer);

  mLog = new LogListView(panel);
  layout->addWidget(mLog, 1);
  connect(mLog, &LogListView::DoubleClickedAnywhere, this, &ThlServerMainForm::mLogDblClick);
  // The destructor unregisters this view again.
  SetMainWindowLogView(mLog);
}

void ThlServerMainForm::FormCreate() {
  serverNames_.clear();
  setWindowTitle(kVersionCaption);
  // One failing step skips the ones after it, but the poll timer is still started below.
  try {
    LogToMainWindow(QString("Started ") + kVersionCaption);
    CheckFirewall(false, false);
    ReloadLogView();
    KillProcessesByName(QString::fromStdString(platform::ExeFileName(product::kStrayServerProgram)));
    const QString shortcut = ProgramFolder + "hourloom server.lnk";
    // Removes a shortcut file from the program folder when it exists.
    if (QFile::exists(shortcut)) QFile::remove(shortcut);
    RefreshStatus();
  } catch (...) {
    // Start-up goes on to polling whatever failed here.
  }
  timer1_.setInterval(kIdleInterval);
  timer1_.start();
  // Start-up ends its busy state here; Timer1Timer skips every tick while IdleCount is zero or
  // less.
  EndBusy();
}

void ThlServerMainForm::Timer1Timer() {
  // The busy section below is released when busy goes out of scope at the end of the tick.
  if (IdleCount <= 0) return;
  BusySection busy;
  try {
    if (link_.SessionActive())
      RefreshStatus();
    else
      link_.StartAndConnect();
    // The grid is refreshed whether the tick refreshed a session or only tried to connect.
    ShowStatus();
    // The interval is chosen after the attempt: a connect that succeeds slows polling to 10
    // seconds, and a lost session brings it back to 2.
    timer1_.setInterval(link_.SessionActive() ? kConnectedInterval : kIdleInterval);
  } catch (const std::exception& e) {
    // Errors are logged to the window and the interval is left as it was, so the tick is tried
    // again.
    LogToMainWindow(QString::fromStdString(e.what()), true);
  }
}

void ThlServerMainForm::RefreshStatus() {
  link_.RefreshStatus();
  ShowStatus();
}

void ThlServerMainForm::ShowStatus() {
  // The grid is rebuilt from scratch on each call; the table takes ownership of every new item.
  const auto& rows = link_.Rows().Rows();
  vlServer->setRowCount(rows.size());
  for (int i = 0; i < rows.size(); ++i) {
    vlServer->setItem(i, 0, new QTableWidgetItem(rows[i].first));
    vlServer->setItem(i, 1, new QTableWidgetItem(rows[i].second));
  }
  // The designed width cuts the longer captions ("Server running on this PC", the conflict row):
  // widen the column when a caption needs more than it had, and leave a width the user chose
  // alone otherwise.
  const int captions = static_cast<const QAbstractItemView*>(vlServer)->sizeHintForColumn(0);
  // With caption widths 150, then 180, then 170, only 180 can widen the column; if the user then
  // narrows the column to 120, 170 leaves it alone because it does not exceed 180.
  if (captions > captionsFitted_) {
    captionsFitted_ = captions;
    if (captions > vlServer->columnWidth(0)) vlServer->setColumnWidth(0, captions);
  }
  // Choosing a table here is not the user's choice: cbTablesChange does not run.
  QSignalBlocker quiet(cbTables);
  const QStringList names = link_.TableNames();
  cbTables->clear();
  cbTables->addItems(names);
  // indexOf gives -1 when the selected table is not listed, which leaves the combo box with no
  // current item.
  cbTables->setCurrentIndex(names.indexOf(link_.SelectedTable()));
}

void ThlServerMainForm::CloseOtherWindows() {
  const QWidgetList windows = QApplication::topLevelWidgets();
  // Walks the top-level windows in reverse order, closing only visible ones other than this
  // window.
  for (auto it = windows.rbegin(); it != windows.rend(); ++it)
    if (*it != this && (*it)->isVisible()) (*it)->close();
}

void ThlServerMainForm::ShowAboutBox() {
  THLAboutBox box(this);
  box.exec();
}

void ThlServerMainForm::closeEvent(QCloseEvent* event) {
  // FormClose runs before the base handler accepts the close.
  FormClose();
  QMainWindow::closeEvent(event);
}

void ThlServerMainForm::FormClose() {
  // A second close event does nothing.
  if (closing_) return;
  closing_ = true;
  BeginBusy();  // never undone: no poll tick works from here on
  CloseOtherWindows();
  link_.Shutdown();
}

void ThlServerMainForm::btnStartClick() {
  link_.StartAndConnect();
  ShowStatus();
}

void ThlServerMainForm::btnStopClick() {
  // When StopServerCommand returns false, the grid and the poll timer stay as they are.
  if (!link_.StopServerCommand()) return;
  ShowStatus();
  // Polling ends here for the rest of the program's run.
  timer1_.stop();
}

void ThlServerMainForm::btnRestartClick() {
  link_.RestartServer();
  ShowStatus();
}

void ThlServerMainForm::btnPackClick() {
  // The pack works through the alias's tables as listed now; the list shows them while it runs.
  PackDatabaseCommand(link_, link_.Database(), [this](const QStringList& names) {
    // Refilling with the signal blocked keeps cbTablesChange, and so SelectTable, from running
    // during the pack.
    QSignalBlocker quiet(cbTables);
    cbTables->clear();
    cbTables->addItems(names);
  });
  ShowStatus();
}

void ThlServerMainForm::btnRepairClick() {
  RepairDatabaseCommand(link_, repairWindow);
  ShowStatus();
}

void ThlServerMainForm::btnBackupClick() {
  BackupDataCommand(link_.Database());
  ShowStatus();
}

void ThlServerMainForm::btnRestoreClick() {
  RestoreDataCommand(link_);
  ShowStatus();
}

void ThlServerMainForm::btnCheckFirewallClick() { CheckFirewall(true, true); }

void ThlServerMainForm::btnOpenLogClick() { OpenLogCommand(); }

void ThlServerMainForm::LookDataBtnClick() {
  try {
    FindDataCommand(link_, fileSearchWindow);
  } catch (const std::exception& e) {
    // Find Data errors appear in a message box, and the status is shown again either way.
    QMessageBox::critical(this, windowTitle(), QString::fromStdString(e.what()));
  }
  ShowStatus();
}

void ThlServerMainForm::cbTablesChange() {
  const int i = cbTables->currentIndex();
  btnViewTable->setEnabled(i >= 0);
  // Choosing "Orders" gives the caption "View Orders Data".
  if (i >= 0) btnViewTable->setText("View " + cbTables->itemText(i) + " Data");
  // With no item chosen, currentText is empty and that empty name is passed to SelectTable.
  link_.SelectTable(cbTables->currentText());
}

void ThlServerMainForm::btnViewTableClick() {
  const int i = cbTables->currentIndex();
  // There is no table to view while the combo box has no current item.
  if (i < 0) return;
  // The viewer reads through the window's own session, on the served data's alias.
  try {
    // After the window's connection was opened anew, a viewer opens its table again on it; it
    // does not connect by itself when the window is not connected.
    ShowTableViewer(link_.Database().SessionName(), "Current", cbTables->itemText(i).toStdString(),
                    [&link = link_] { return link.SessionActive(); });
  } catch (const std::exception& e) {
    QMessageBox::critical(this, windowTitle(), QString::fromStdString(e.what()));
  }
}

void ThlServerMainForm::mLogDblClick() {
  try {
    // A double click anywhere in the log reloads it, and errors appear in a message box.
    ReloadLogView();
  } catch (const std::exception& e) {
    QMessageBox::critical(this, windowTitle(), QString::fromStdString(e.what()));
  }
}

}  // namespace hl
