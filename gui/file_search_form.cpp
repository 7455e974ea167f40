/*
 * Runs a file search window over a FileSearch walk. The Start button clears the model and starts
 * the walk over the places searchPlaces returns. The walk's FolderCount, Found and Finished
 * signals update the folder label, append rows to FileSearchModel and reset the buttons. A header
 * view under the list follows the list's column widths and scroll offset and shows the model's
 * size total. A close asked for while the walk runs is kept in pendingResult_ and carried out by
 * Finished. Popup items act on the single selected row through the current Dialogs.
 */
#include "gui/file_search_form.h"

#include "core/dialogs.h"
#include "gui/gui_dialogs.h"

#include <QCloseEvent>
#include <QContextMenuEvent>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMessageBox>
#include <QProcess>
#include <QPushButton>
#include <QScrollBar>
#include <QStandardItemModel>
#include <QStyle>
#include <QTableView>
#include <QVBoxLayout>

namespace hl {
namespace {

// Column widths of the result list: Location, Last Access, Size.
constexpr int kColumnWidths[FileSearchModel::kColumnCount] = {346, 140, 95};
// The shell takes names of at most this many characters.
constexpr int kMaxShellName = 1023;

// Keeps the path up to and including its last slash: "/d/a/times.ff2" gives "/d/a/". With no
// slash, lastIndexOf is -1 and the result is empty.
QString FolderPart(const QString& path) { return path.left(path.lastIndexOf(QLatin1Char('/')) + 1); }

}  // namespace

// Started detached, so nothing waits for lp; true only means the process could be started.
bool PrintWithShell(const QString& path) { return QProcess::startDetached("lp", {path}); }

TFileSearchForm::TFileSearchForm(QWidget* parent) : QDialog(parent) {
  setObjectName("TFileSearchForm");
  setWindowTitle("Search for Files");
  resize(660, 440);
  // Plain text, so a path with markup-like characters is shown as it is; exec blocks until the
  // user closes the box.
  showMessage = [this](const QString& text) {
    QMessageBox box(QMessageBox::Information, kApplicationTitle, DisplayText(text), QMessageBox::Ok, this);
    box.setTextFormat(Qt::PlainText);
    box.exec();
  };
  printFile = [](const QString& path) { PrintWithShell(path); };
  // Order matters: CreateFooter adds to the layout and uses the list and model made by
  // CreateComponents, and FitWidthToColumns needs the final columns and margins.
  CreateComponents();
  CreateFooter();
  CreatePopupMenu();
  FitWidthToColumns();

  // The walk reports running folder counts, and the label shows the latest one.
  connect(&search_, &FileSearch::FolderCount, this, [this](qint64 folders) {
    FFolderCount = folders;
    ShowFolderCount();
  });
  connect(&search_, &FileSearch::Found, model_, &FileSearchModel::AddRows);
  // The bool of Finished is not used; the final folder count replaces whatever FolderCount last
  // reported.
  connect(&search_, &FileSearch::Finished, this, [this](qint64 folders, bool) { Finished(folders); });
}

TFileSearchForm::~TFileSearchForm() = default;

void TFileSearchForm::CreateComponents() {
  Label1 = new QLabel("Search for", this);
  Label1->setObjectName("Label1");
  SearchFor = new QLineEdit(this);
  SearchFor->setObjectName("SearchFor");
  Label1->setBuddy(SearchFor);

  CurDir = new QLabel(this);
  CurDir->setObjectName("CurDir");
  QFont bold = CurDir->font();
  bold.setBold(true);
  CurDir->setFont(bold);
  CurDir->hide();

  SearchBtn = new QPushButton(style()->standardIcon(QStyle::SP_FileDialogContentsView), "Start Search", this);
  SearchBtn->setObjectName("SearchBtn");
  SearchBtn->setDefault(true);
  CancelBtn = new QPushButton(style()->standardIcon(QStyle::SP_DialogCancelButton), "Stop Search", this);
  CancelBtn->setObjectName("CancelBtn");
  // Disabled until the first search. SearchBtnClick enables it, and it stays enabled afterwards as
  // the stop-then-close button.
  CancelBtn->setEnabled(false);
  CancelBtn->setAutoDefault(false);
  AddBtn = new QPushButton(style()->standardIcon(QStyle::SP_DialogApplyButton), "Add Folders to Server Alias List", this);
  AddBtn->setObjectName("AddBtn");
  AddBtn->setEnabled(false);

  model_ = new FileSearchModel(this);
  List = new QTableView(this);
  List->setObjectName("List");
  List->setModel(model_);
  List->setSelectionBehavior(QAbstractItemView::SelectRows);
  List->setSelectionMode(QAbstractItemView::SingleSelection);
  List->setEditTriggers(QAbstractItemView::NoEditTriggers);
  List->setWordWrap(false);
  List->verticalHeader()->setVisible(false);
  // Row height is the font height plus 6 pixels of padding.
  List->verticalHeader()->setDefaultSectionSize(List->fontMetrics().height() + 6);
  List->horizontalHeader()->setStretchLastSection(false);
  for (int column = 0; column < FileSearchModel::kColumnCount; ++column) List->setColumnWidth(column, kColumnWidths[column]);
  // The Size indicator is set to descending before sorting is enabled, so rows show largest first
  // from the start.
  List->horizontalHeader()->setSortIndicator(FileSearchModel::kSize, Qt::DescendingOrder);
  List->setSortingEnabled(true);
  List->setContextMenuPolicy(Qt::CustomContextMenu);
  // Mouse events reach the viewport, not the table, so eventFilter watches it for double clicks.
  List->viewport()->installEventFilter(this);

  auto* top = new QHBoxLayout;
  top->addWidget(Label1);
  top->addWidget(SearchFor, 1);
  top->addWidget(SearchBtn);
  top->addWidget(CancelBtn);
  auto* second = new QHBoxLayout;
  second->addWidget(CurDir);
  second->addStretch(1);
  second->addWidget(AddBtn);
  auto* layout = new QVBoxLayout(this);
  layout->addLayout(top);
  layout->addLayout(second);
  layout->addWidget(List, 1);

  connect(SearchBtn, &QPushButton::clicked, this, &TFileSearchForm::SearchBtnClick);
  connect(CancelBtn, &QPushButton::clicked, this, &TFileSearchForm::CancelBtnClick);
  connect(AddBtn, &QPushButton::clicked, this, &TFileSearchForm::AddBtnClick);
  // A right click on a row selects that row first, so the items act on it; on empty space the
  // previous selection stays.
  connect(List, &QWidget::customContextMenuRequested, this, [this](const QPoint& at) {
    const QModelIndex index = List->indexAt(at);
    if (index.isValid()) SelectRow(index.row());
    PopupMenu1->exec(List->viewport()->mapToGlobal(at));
  });
}

// The footer under the list: the total of the "Size" column, kept under its column.
void TFileSearchForm::CreateFooter() {
  // It has no rows: only one header item per list column is shown, and only the Size item carries
  // text.
  footerModel_ = new QStandardItemModel(0, FileSearchModel::kColumnCount, this);
  for (int column = 0; column < FileSearchModel::kColumnCount; ++column)
    footerModel_->setHorizontalHeaderItem(column, new QStandardItem);
  footerModel_->horizontalHeaderItem(FileSearchModel::kSize)->setTextAlignment(Qt::AlignRight | Qt::AlignVCenter);
  Footer = new QHeaderView(Qt::Horizontal, this);
  Footer->setObjectName("Footer");
  Footer->setModel(footerModel_);
  Footer->setSectionsClickable(false);
  Footer->setHighlightSections(false);
  Footer->setStretchLastSection(false);
  for (int column = 0; column < FileSearchModel::kColumnCount; ++column) Footer->resizeSection(column, kColumnWidths[column]);
  QHeaderView* header = List->horizontalHeader();
  // Each footer section stays as wide as the list column above it, so the total stays under Size
  // when a column is dragged.
  connect(header, &QHeaderView::sectionResized, Footer, [this](int section, int, int size) { Footer->resizeSection(section, size); });
  // Scrolling the list sideways shifts the footer by the same offset.
  connect(List->horizontalScrollBar(), &QScrollBar::valueChanged, Footer, &QHeaderView::setOffset);
  connect(model_, &FileSearchModel::TotalChanged, this, &TFileSearchForm::ShowTotal);
  ShowTotal(0);

  auto* row = new QHBoxLayout;
  // A left margin equal to the list's frame width lines the footer sections up with the columns
  // inside the frame.
  row->setContentsMargins(List->frameWidth(), 0, 0, 0);
  row->addWidget(Footer, 1);
  // The cast holds because CreateComponents set a QVBoxLayout on this window, so CreateComponents
  // must run first.
  static_cast<QVBoxLayout*>(layout())->addLayout(row);
  static_cast<QVBoxLayout*>(layout())->setSpacing(4);
  // The footer is given the height of the list's own header.
  Footer->setFixedHeight(List->horizontalHeader()->sizeHint().height());
}

// As wide as the list's columns, its frame and scroll bar, and the window's margins.
void TFileSearchForm::FitWidthToColumns() {
  // With the default widths, the columns add up to 346 + 140 + 95 = 581 pixels. The frame on both
  // sides, the vertical scroll bar and the left and right layout margins are added to that, and
  // the height is kept.
  int width = 2 * List->frameWidth() + List->verticalScrollBar()->sizeHint().width();
  for (int column = 0; column < FileSearchModel::kColumnCount; ++column) width += List->columnWidth(column);
  const QMargins margins = layout()->contentsMargins();
  resize(width + margins.left() + margins.right(), height());
}

void TFileSearchForm::ShowTotal(qint64 total) {
  footerModel_->horizontalHeaderItem(FileSearchModel::kSize)->setText(QString::number(total));
}

void TFileSearchForm::CreatePopupMenu() {
  PopupMenu1 = new QMenu(this);
  PopupMenu1->setObjectName("PopupMenu1");
  // Open is also the default action; it opens the selected file itself.
  QAction* open = PopupMenu1->addAction("Open", this, &TFileSearchForm::ListDblClick);
  PopupMenu1->setDefaultAction(open);
  PopupMenu1->addAction("Open containing folder", this, &TFileSearchForm::Opencontainingfolder1Click);
  PopupMenu1->addAction("Open with notepad", this, &TFileSearchForm::Openwithnotepad1Click);
  PopupMenu1->addAction("Print", this, &TFileSearchForm::Print1Click);
}

// Right clicks elsewhere in the window show the same menu and leave the selection as it is.
void TFileSearchForm::contextMenuEvent(QContextMenuEvent* event) { PopupMenu1->exec(event->globalPos()); }

bool TFileSearchForm::eventFilter(QObject* watched, QEvent* event) {
  // A double click anywhere in the list closes the window with OK, on a row or not.
  if (watched == List->viewport() && event->type() == QEvent::MouseButtonDblClick) {
    // This goes through CloseWith, so during a walk the Accepted result waits for Finished. The
    // event is consumed, so the view does not react to it as well.
    AddBtnClick();
    return true;
  }
  return QDialog::eventFilter(watched, event);
}

bool TFileSearchForm::HasSelection() const { return List->selectionModel()->hasSelection(); }

QString TFileSearchForm::SelectedLocation() const {
  const QModelIndexList rows = List->selectionModel()->selectedRows();
  // With single selection, the first selected row is the only one. The view shows model_ directly,
  // so the view's row number indexes the model.
  return rows.isEmpty() ? QString() : model_->Row(rows.first().row()).location;
}

void TFileSearchForm::SelectRow(int row) {
  List->selectionModel()->setCurrentIndex(model_->index(row, 0),
                                          QItemSelectionModel::ClearAndSelect | QItemSelectionModel::Rows);
}

void TFileSearchForm::SearchBtnClick() {
  // Enabled before the walk starts; neither SearchDrives nor Finished disables it again.
  CancelBtn->setEnabled(true);
  SearchDrives(SearchFor->text());
}

void TFileSearchForm::SearchDrives(const QString& pattern) {
  // While the walk runs the stop button only stops it.
  AddBtn->setEnabled(false);
  SearchBtn->setEnabled(false);
  // It is also dropped as default, so Enter does not start a second walk while this one runs.
  SearchBtn->setDefault(false);
  // Clearing first makes the list and the total start from empty before the walk reports anything.
  model_->Clear();
  FFolderCount = 0;
  ShowFolderCount();
  CurDir->show();
  FSearchState = 1;
  // Without a searchPlaces function, the walk gets an empty SearchPlaces.
  search_.Start(searchPlaces ? searchPlaces() : SearchPlaces{}, pattern);
}

void TFileSearchForm::Finished(qint64 folders) {
  FFolderCount = folders;
  ShowFolderCount();
  // The stop button closes the window from now on.
  SearchBtn->setEnabled(true);
  const bool found = model_->rowCount() > 0;
  AddBtn->setEnabled(found);
  (found ? AddBtn : SearchBtn)->setDefault(true);
  emit SearchEnded();
  // A close asked for during the walk, by close box, double click or add button, is carried out
  // now with the result kept then.
  if (pendingResult_ >= 0) done(pendingResult_);
}

void TFileSearchForm::ShowFolderCount() { CurDir->setText("Searched " + QString::number(FFolderCount) + " Folders"); }

void TFileSearchForm::CancelBtnClick() {
  // The state becomes 2 even when no walk runs, and then the window closes at once with Rejected.
  // While a walk runs, the walk is only asked to stop, and the window stays open after it ends.
  FSearchState = 2;
  search_.Stop();
  if (!search_.Running()) done(QDialog::Rejected);
}

void TFileSearchForm::CloseWith(int result) {
  if (search_.Running())
    pendingResult_ = result;
  else
    done(result);
}

void TFileSearchForm::AddBtnClick() { CloseWith(QDialog::Accepted); }

void TFileSearchForm::closeEvent(QCloseEvent* event) {
  // The close box does not stop a walk: the window closes when it has ended.
  if (search_.Running()) {
    // The result is Rejected, as for a close box with no walk; the event is ignored, so the window
    // stays until Finished.
    pendingResult_ = QDialog::Rejected;
    event->ignore();
    return;
  }
  QDialog::closeEvent(event);
}

void TFileSearchForm::keyPressEvent(QKeyEvent* event) {
  // Escape works the stop button, as long as it is enabled.
  if (event->key() == Qt::Key_Escape && event->modifiers() == Qt::NoModifier) {
    // The key is swallowed when the stop button is disabled, so an unmodified Escape never reaches
    // QDialog's own reject handling.
    if (CancelBtn->isEnabled()) CancelBtn->click();
    return;
  }
  QDialog::keyPressEvent(event);
}

void TFileSearchForm::ListDblClick() {
  if (HasSelection()) OpenWithShell(SelectedLocation());
}

void TFileSearchForm::Opencontainingfolder1Click() {
  // The folder keeps its trailing slash, as FolderPart returns it.
  if (HasSelection()) OpenWithShell(FolderPart(SelectedLocation()));
}

void TFileSearchForm::Openwithnotepad1Click() {
  // The desktop's text editor with the path as one argument; its outcome is not looked at.
  if (HasSelection()) CurrentDialogs().ShellExecute("notepad.exe", SelectedLocation());
}

void TFileSearchForm::Print1Click() {
  // Does nothing when printFile has been cleared.
  if (HasSelection() && printFile) printFile(SelectedLocation());
}

bool TFileSearchForm::OpenWithShell(const QString& name) {
  // Names longer than 1023 characters are cut, so a 2005-character name is handed over as its
  // first 1023. An empty name returns false with no beep or message.
  const QString shortened = name.left(kMaxShellName);
  if (shortened.isEmpty()) return false;
  Dialogs& dialogs = CurrentDialogs();
  if (dialogs.ShellExecute(shortened, QString())) return true;
  dialogs.Beep();
  QString text;
  // The prefix is checked on the shortened name; each message puts a carriage return between its
  // text and the name.
  if (shortened.startsWith("http:"))
    text = "Unable to open your web browser: \r" + shortened;
  else if (shortened.startsWith("mailto:"))
    text = "Unable to open your email client: \r" + shortened;
  else
    text = "Unable to open: \r" + shortened;
  // With no showMessage set, the failure is only beeped.
  if (showMessage) showMessage(text);
  return false;
}

FileSearchAnswer RunFileSearchWindow(QWidget* parent, const FileSearchRequest& request) {
  TFileSearchForm form(parent);
  // Empty request fields keep the window's own texts.
  if (!request.caption.isEmpty()) form.setWindowTitle(request.caption);
  if (!request.addCaption.isEmpty()) form.AddBtn->setText(request.addCaption);
  if (!request.pattern.isEmpty()) form.SearchFor->setText(request.pattern);
  form.List->setFocus();
  FileSearchAnswer answer;
  // Only Accepted counts as ok; the stop button or close box gives Rejected and so false.
  answer.ok = form.exec() == QDialog::Accepted;
  // Read after exec returns; the hidden window still holds its last selection.
  answer.rowSelected = form.HasSelection();
  answer.selectedPath = form.SelectedLocation();
  return answer;
}

}  // namespace hl
