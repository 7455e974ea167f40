#pragma once
// The monitor's main window: the command column, the status grid, the log view, and the poll
// timer that keeps the program connected to the database server and the grid fresh.

#include "locate/find_data.h"
#include "status/server_link.h"

#include <QComboBox>
#include <QLabel>
#include <QMainWindow>
#include <QPushButton>
#include <QTableWidget>
#include <QTimer>

#include <functional>

namespace hl {

class LogListView;

class ThlServerMainForm : public QMainWindow {
  Q_OBJECT
 public:
  // Poll intervals while not connected and while connected.
  static constexpr int kIdleInterval = 2000;
  static constexpr int kConnectedInterval = 10000;

  explicit ThlServerMainForm(ServerLink& link, QWidget* parent = nullptr);
  ~ThlServerMainForm() override;

  // One poll tick; the timer calls it, tests may too.
  void Timer1Timer();
  void RefreshStatus();
  void CloseOtherWindows();
  void ShowAboutBox();

  QTimer& Timer1() { return timer1_; }
  LogListView& LogViewWidget() { return *mLog; }
  QTableWidget& StatusGrid() { return *vlServer; }
  QStringList& ServerNames() { return serverNames_; }

  // Shows the file search window for Find Data; tests answer in its place.
  FileSearchWindow fileSearchWindow;
  // Shows the repair window modally; tests answer in its place.
  std::function<void()> repairWindow;

 protected:
  void closeEvent(QCloseEvent* event) override;

 private:
  void CreateCommandColumn(QWidget* panel);
  void CreateViews(QWidget* panel);
  QPushButton* AddButton(QWidget* panel, const char* name, const char* caption, int y, QStyle::StandardPixmap icon);
  void FormCreate();
  void FormClose();
  // Shows the link's status rows and table list.
  void ShowStatus();

  void btnStartClick();
  void btnStopClick();
  void btnRestartClick();
  void btnPackClick();
  void btnRepairClick();
  void btnBackupClick();
  void btnRestoreClick();
  void btnCheckFirewallClick();
  void btnOpenLogClick();
  void LookDataBtnClick();
  void cbTablesChange();
  void btnViewTableClick();
  void mLogDblClick();

  ServerLink& link_;
  QStringList serverNames_;
  QTimer timer1_;
  bool closing_ = false;
  // The caption width the status grid's first column was last widened to.
  int captionsFitted_ = 0;

  QPushButton* btnRestart = nullptr;
  QPushButton* btnStart = nullptr;
  QPushButton* btnStop = nullptr;
  QPushButton* btnPack = nullptr;
  QPushButton* btnRepair = nullptr;
  QPushButton* btnBackup = nullptr;
  QPushButton* btnRestore = nullptr;
  QPushButton* btnFind = nullptr;
  QPushButton* btnCheckFirewall = nullptr;
  QPushButton* btnOpenLog = nullptr;
  QPushButton* btnViewTable = nullptr;
  QPushButton* btnAbout = nullptr;
  QLabel* Label1 = nullptr;
  QComboBox* cbTables = nullptr;
  QTableWidget* vlServer = nullptr;
  LogListView* mLog = nullptr;
};

}  // namespace hl
