#pragma once
// The read-only viewer of a table's raw data: a window holding a grid with one column per field and
// a navigator bar (first, prior, next, last, refresh, and which record of how many is current).
// The grid reads only the rows in sight from the server. Several viewers may be open at once,
// each with its own table; a viewer frees itself, and closes its table, when it is closed.

#include "client/components.h"
#include "gui/table_viewer_model.h"

#include <QLabel>
#include <QTableView>
#include <QToolButton>
#include <QWidget>

#include <functional>
#include <memory>
#include <string>

namespace hl {

class TBrowseFrm : public QWidget {
  Q_OBJECT
 public:
  explicit TBrowseFrm(QWidget* parent = nullptr);
  ~TBrowseFrm() override;

  // Opens the table read-only on the named session and database (or alias), makes one column per
  // field and names the window after the table. Throws hlclient::ClientError when the table
  // cannot be opened. When the connection was opened anew meanwhile, the table is opened again
  // as rows are needed, if `connected` (when given) says the connection is open.
  void OpenTable(const std::string& sessionName, const std::string& databaseName, const std::string& tableName,
                 std::function<bool()> connected = {});

  QTableView* Grid = nullptr;
  hlclient::Table& ffTable() { return ffTable_; }
  TableViewModel* Model() { return model_.get(); }
  // "Record N of M", or why rows could not be read.
  QString NavigatorText() const { return info_->text(); }

 protected:
  void closeEvent(QCloseEvent* event) override;
  void showEvent(QShowEvent* event) override;

 private:
  QWidget* CreateNavigator();
  void MoveTo(int row);
  void RefreshRows();
  void ShowPosition();
  void ReleaseTable();

  hlclient::Table ffTable_;
  std::unique_ptr<TableViewModel> model_;
  QLabel* info_ = nullptr;
  bool columnsSized_ = false;
};

// The steps of "View Table Data" after the choice: a new viewer of `tableName`, owned by no window,
// opened and shown maximised without waiting. Throws hlclient::ClientError (and shows nothing)
// when the table cannot be opened.
TBrowseFrm* ShowTableViewer(const std::string& sessionName, const std::string& databaseName,
                            const std::string& tableName, std::function<bool()> connected = {});

}  // namespace hl
