/*
 * Builds the read-only table viewer: a grid over a TableViewModel and a navigator bar of tool
 * buttons with a label. OpenTable opens the hlclient::Table read-only, builds the model on it, and
 * wires model resets, failure changes and current-row changes to ShowPosition, which keeps the
 * label up to date. ReleaseTable detaches the grid, drops the model and only then closes the
 * table, because the model holds a reference to the table; it runs before each open, on close and
 * on destruction. Columns are sized once, at the first show. ShowTableViewer deletes the viewer
 * again if opening throws.
 */
#include "gui/table_viewer.h"

#include <QCloseEvent>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QGuiApplication>
#include <QLocale>
#include <QScreen>
#include <QStyle>
#include <QVBoxLayout>

#include <algorithm>

namespace hl {
namespace {

// Columns sized to what the first screen shows, within these bounds.
constexpr int kMinColumnWidth = 48;
constexpr int kMaxColumnWidth = 320;
// Added on each side of a type's widest value, so its text does not touch the cell's edges.
constexpr int kCellPadding = 4;

}  // namespace

TBrowseFrm::TBrowseFrm(QWidget* parent) : QWidget(parent, Qt::Window) {
  setObjectName("TBrowseFrm");
  setWindowTitle("Browse");
  setAttribute(Qt::WA_DeleteOnClose);

  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(0);

  Grid = new QTableView(this);
  Grid->setObjectName("Grid");
  Grid->setEditTriggers(QAbstractItemView::NoEditTriggers);
  Grid->setSelectionBehavior(QAbstractItemView::SelectRows);
  Grid->setSelectionMode(QAbstractItemView::SingleSelection);
  Grid->setSortingEnabled(false);
  Grid->setWordWrap(false);
  Grid->setAlternatingRowColors(true);
  // Every row has the same height, so the grid never asks rows outside the screen for their size.
  QHeaderView* rows = Grid->verticalHeader();
  rows->setSectionResizeMode(QHeaderView::Fixed);
  rows->setDefaultSectionSize(Grid->fontMetrics().height() + 6);
  Grid->horizontalHeader()->setSectionResizeMode(QHeaderView::Interactive);
  // Sizing a column to its contents looks at the rows on the screen alone.
  Grid->horizontalHeader()->setResizeContentsPrecision(0);
  Grid->horizontalHeader()->setHighlightSections(false);
  layout->addWidget(Grid, 1);
  layout->addWidget(CreateNavigator());
}

TBrowseFrm::~TBrowseFrm() { ReleaseTable(); }

QWidget* TBrowseFrm::CreateNavigator() {
  auto* bar = new QWidget(this);
  bar->setObjectName("Navigator");
  auto* row = new QHBoxLayout(bar);
  row->setContentsMargins(4, 2, 4, 2);
  struct Button {
    const char* name;
    const char* tip;
    QStyle::StandardPixmap icon;
    // The member run on a click; nullptr marks a move button, handled by the lambda below, which
    // tells the buttons apart by name.
    void (TBrowseFrm::*act)();
  };
  const Button buttons[] = {
      {"First", "First record", QStyle::SP_MediaSkipBackward, nullptr},
      {"Prior", "Prior record", QStyle::SP_MediaSeekBackward, nullptr},
      {"Next", "Next record", QStyle::SP_MediaSeekForward, nullptr},
      {"Last", "Last record", QStyle::SP_MediaSkipForward, nullptr},
      {"Refresh", "Refresh data", QStyle::SP_BrowserReload, &TBrowseFrm::RefreshRows},
  };
  for (const Button& b : buttons) {
    auto* button = new QToolButton(bar);
    button->setObjectName(b.name);
    button->setToolTip(b.tip);
    button->setIcon(style()->standardIcon(b.icon));
    button->setAutoRaise(true);
    row->addWidget(button);
    const QString name = b.name;
    if (b.act) {
      connect(button, &QToolButton::clicked, this, b.act);
      continue;
    }
    connect(button, &QToolButton::clicked, this, [this, name] {
      // With no current row, current is -1: Next gives min(0, last), the first row, and Prior
      // gives max(-2, 0), also the first row. With an empty model, last is -1 and MoveTo ignores
      // it.
      const int current = Grid->currentIndex().isValid() ? Grid->currentIndex().row() : -1;
      const int last = model_ ? model_->rowCount() - 1 : -1;
      if (name == "First") MoveTo(0);
      if (name == "Prior") MoveTo(std::max(current - 1, 0));
      if (name == "Next") MoveTo(std::min(current + 1, last));
      if (name == "Last") MoveTo(last);
    });
  }
  info_ = new QLabel(bar);
  info_->setObjectName("Information");
  row->addSpacing(12);
  row->addWidget(info_, 1);
  return bar;
}

void TBrowseFrm::OpenTable(const std::string& sessionName, const std::string& databaseName,
                           const std::string& tableName, std::function<bool()> connected) {
  // Drops any model and table from an earlier open before the table object is set up again.
  ReleaseTable();
  ffTable_.SetSessionName(sessionName);
  ffTable_.SetDatabaseName(databaseName);
  ffTable_.SetTableName(tableName);
  ffTable_.SetReadOnly(true);
  ffTable_.Open();
  try {
    model_ = std::make_unique<TableViewModel>(ffTable_, std::move(connected));
  } catch (...) {
    ffTable_.Close();
    throw;
  }
  Grid->setModel(model_.get());
  // The navigator says why rows show empty for as long as they do.
  connect(model_.get(), &TableViewModel::FailureChanged, this, &TBrowseFrm::ShowPosition);
  connect(model_.get(), &QAbstractItemModel::modelReset, this, &TBrowseFrm::ShowPosition);
  // The grid has a selection model only after setModel, so this connection has to follow it.
  connect(Grid->selectionModel(), &QItemSelectionModel::currentRowChanged, this, &TBrowseFrm::ShowPosition);
  // Makes the label read "Record 1 of N" from the start; an empty table leaves no current row and
  // the label shows the count.
  if (model_->rowCount() > 0) Grid->setCurrentIndex(model_->index(0, 0));
  ShowPosition();
  setWindowTitle(QString::fromStdString(tableName) + " Raw Data (read only)");
}

void TBrowseFrm::MoveTo(int row) {
  if (!model_ || row < 0 || row >= model_->rowCount()) return;
  // Keeps the current column, so moving between records does not jump back to the first field.
  const int column = Grid->currentIndex().isValid() ? Grid->currentIndex().column() : 0;
  Grid->setCurrentIndex(model_->index(row, column));
}

void TBrowseFrm::RefreshRows() {
  if (!model_) return;
  const int row = Grid->currentIndex().isValid() ? Grid->currentIndex().row() : 0;
  try {
    model_->Refresh();
  } catch (const std::exception& e) {
    info_->setText(QString::fromStdString(e.what()));
    return;
  }
  // Example: with row 7 current and 5 rows left after the refresh, the grid moves to row 4; with
  // no rows left, MoveTo(-1) does nothing.
  MoveTo(std::min(row, model_->rowCount() - 1));
}

void TBrowseFrm::ShowPosition() {
  if (!model_) return;
  const QLocale locale;
  const QModelIndex current = Grid->currentIndex();
  const int count = model_->rowCount();
  QString text = current.isValid() ? "Record " + locale.toString(current.row() + 1) + " of " + locale.toString(count)
                                   : locale.toString(count) + " records";
  if (!model_->Failure().isEmpty()) text += ". Rows could not be read: " + model_->Failure();
  info_->setText(text);
}

void TBrowseFrm::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  // Runs once per viewer, and only with a model, so later shows keep any widths the user set.
  if (columnsSized_ || !model_) return;
  columnsSized_ = true;
  // Only the rows on the first screen are measured: those are the ones already read.
  // Numbers and dates get room for their widest value, so rows further down are not cut short.
  Grid->resizeColumnsToContents();
  const QFontMetrics metrics = Grid->fontMetrics();
  for (int c = 0; c < model_->columnCount(); ++c) {
    const QString widest = model_->WidestValue(c);
    const int typeWidth = widest.isEmpty() ? 0 : metrics.horizontalAdvance(widest) + 2 * kCellPadding;
    // A Text column has no type width, so its measured width is kept within 48 to 320; an Int32
    // column gets at least the width of its longest possible value.
    Grid->setColumnWidth(c, std::clamp(std::max(Grid->columnWidth(c), typeWidth), kMinColumnWidth, kMaxColumnWidth));
  }
}

void TBrowseFrm::closeEvent(QCloseEvent* event) {
  ReleaseTable();
  QWidget::closeEvent(event);
}

void TBrowseFrm::ReleaseTable() {
  // The grid lets go of the model before the model is destroyed, and the model goes before the
  // table it refers to is closed.
  Grid->setModel(nullptr);
  model_.reset();
  try {
    ffTable_.Close();
  } catch (const std::exception&) {
    // A lost connection closed it on the server already.
  }
}

TBrowseFrm* ShowTableViewer(const std::string& sessionName, const std::string& databaseName,
                            const std::string& tableName, std::function<bool()> connected) {
  // Has no parent, so it is a window of its own; WA_DeleteOnClose frees it when it is closed.
  auto* viewer = new TBrowseFrm;
  try {
    viewer->OpenTable(sessionName, databaseName, tableName, std::move(connected));
  } catch (...) {
    delete viewer;
    throw;
  }
  // The whole screen also where no window manager maximises windows.
  if (const QScreen* screen = QGuiApplication::primaryScreen()) viewer->setGeometry(screen->availableGeometry());
  viewer->showMaximized();
  return viewer;
}

}  // namespace hl
