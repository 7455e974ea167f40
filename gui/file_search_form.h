#pragma once
// The file search window: searches every fixed drive for files whose names match a pattern, lists
// them with their folder, date and size, and lets the user pick one. Find Data and the repair
// window's "Search for data" show it to choose a folder holding "Times.FF2".

#include "locate/file_search.h"
#include "locate/find_data.h"

#include <QDialog>

#include <cstdint>
#include <functional>

class QHeaderView;
class QLabel;
class QLineEdit;
class QMenu;
class QPushButton;
class QStandardItemModel;
class QTableView;

namespace hl {

class TFileSearchForm : public QDialog {
  Q_OBJECT
 public:
  explicit TFileSearchForm(QWidget* parent = nullptr);
  // A search still running is asked to stop, and waited for.
  ~TFileSearchForm() override;

  // 0 before the first search, 1 while one runs, 2 once the user asked it to stop.
  uint8_t SearchState() const { return FSearchState; }
  int64_t FolderCount() const { return FFolderCount; }
  bool Searching() const { return search_.Running(); }
  FileSearchModel& Results() { return *model_; }
  // The Location of the selected row; empty when no row is selected.
  bool HasSelection() const;
  QString SelectedLocation() const;
  // Selects a row of the list, as a click on it would.
  void SelectRow(int row);

  // Where a search looks: every fixed drive, read when the search starts. Tests point it elsewhere.
  std::function<SearchPlaces()> searchPlaces = FixedDrives;
  // Shows a failure of OpenWithShell in a message box that stays until the user closes it.
  std::function<void(const QString& text)> showMessage;
  // Prints a file through the print system; its outcome is not looked at.
  std::function<void(const QString& path)> printFile;
  // Tests hold the walk here (called on its thread after each folder).
  FileSearch& Search() { return search_; }

  void SearchBtnClick();
  void CancelBtnClick();
  void AddBtnClick();
  void ListDblClick();
  void Opencontainingfolder1Click();
  void Openwithnotepad1Click();
  void Print1Click();
  void SearchDrives(const QString& pattern);
  void ShowFolderCount();
  bool OpenWithShell(const QString& name);

  QLabel* Label1 = nullptr;
  QLineEdit* SearchFor = nullptr;
  QLabel* CurDir = nullptr;
  QPushButton* SearchBtn = nullptr;
  QPushButton* CancelBtn = nullptr;
  QPushButton* AddBtn = nullptr;
  QTableView* List = nullptr;
  QHeaderView* Footer = nullptr;
  QMenu* PopupMenu1 = nullptr;

 signals:
  // The walk has ended and the buttons are set for the results.
  void SearchEnded();

 protected:
  void closeEvent(QCloseEvent* event) override;
  void keyPressEvent(QKeyEvent* event) override;
  void contextMenuEvent(QContextMenuEvent* event) override;
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  void CreateComponents();
  void CreatePopupMenu();
  void CreateFooter();
  void FitWidthToColumns();
  void Finished(qint64 folders);
  void ShowTotal(qint64 total);
  // Closes with `result`, or once the walk has ended when one runs.
  void CloseWith(int result);

  FileSearch search_;
  FileSearchModel* model_ = nullptr;
  QStandardItemModel* footerModel_ = nullptr;
  int64_t FFolderCount = 0;
  uint8_t FSearchState = 0;
  int pendingResult_ = -1;
};

// Shows the window modally with the caller's texts and answers how it closed.
FileSearchAnswer RunFileSearchWindow(QWidget* parent, const FileSearchRequest& request);

// Hands a file to the print system (lp); true when the print command could be started.
bool PrintWithShell(const QString& path);

}  // namespace hl
