/*
 * Shows log lines in a list view over its own QStringListModel, with LogLineDelegate drawing every
 * row at one fixed size and lines that IsErrorLine accepts in red. AppendLine adds one row at a
 * time and defers selecting the last row to a queued call, so a burst of appends leads to one
 * selection and one layout. ReplaceLines swaps in the whole list and selects at once. Double
 * clicks are passed on as DoubleClickedAnywhere.
 */
#include "gui/log_view.h"

#include <QPainter>

namespace hl {

void LogLineDelegate::paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const {
  const bool selected = option.state & QStyle::State_Selected;
  const QPalette& palette = option.palette;
  painter->save();
  painter->fillRect(option.rect, selected ? palette.highlight() : palette.base());
  QString line = index.data(Qt::DisplayRole).toString();
  // Error lines stay red even when selected; other lines take the palette's normal or highlighted
  // text colour.
  QColor colour = IsErrorLine(line) ? QColor(255, 0, 0) : (selected ? palette.highlightedText().color() : palette.text().color());
  painter->setPen(colour);
  painter->setFont(option.font);
  QRect textRect = option.rect.adjusted(2, 0, 0, 0);
  // Drawn as one line clipped to the row, so text never wraps past the fixed 16-pixel height.
  painter->drawText(textRect, Qt::AlignLeft | Qt::AlignTop | Qt::TextSingleLine, line);
  painter->restore();
}

QSize LogLineDelegate::sizeHint(const QStyleOptionViewItem&, const QModelIndex&) const {
  // Every row reports the same size, which fits the view's uniform item sizes; the width is what
  // sets how far the view scrolls sideways.
  return {kScrollExtent, kItemHeight};
}

LogListView::LogListView(QWidget* parent) : QListView(parent) {
  setObjectName("mLog");
  setModel(&model_);
  setItemDelegate(new LogLineDelegate(this));
  setUniformItemSizes(true);
  setFrameShape(QFrame::NoFrame);
  setEditTriggers(QAbstractItemView::NoEditTriggers);
  setSelectionMode(QAbstractItemView::SingleSelection);
  setHorizontalScrollBarPolicy(Qt::ScrollBarAsNeeded);
}

void LogListView::mouseDoubleClickEvent(QMouseEvent* event) {
  // The base handler runs first, then the signal is emitted whether or not the click hit a row.
  QListView::mouseDoubleClickEvent(event);
  emit DoubleClickedAnywhere();
}

void LogListView::AppendLine(const QString& line) {
  int row = model_.rowCount();
  model_.insertRows(row, 1);
  model_.setData(model_.index(row), line);
  // Selecting a row lays out every row again, so lines appended together (a repair report holds
  // many thousands) are laid out once: the last one is selected when the window next handles its
  // events.
  if (selectPending_) return;
  selectPending_ = true;
  QMetaObject::invokeMethod(
      this,
      [this] {
        // The flag is cleared before selecting, so a line appended after this call schedules a
        // fresh selection.
        selectPending_ = false;
        SelectLast();
      },
      Qt::QueuedConnection);
}

void LogListView::ReplaceLines(const QStringList& lines) {
  model_.setStringList(lines);
  SelectLast();
}

void LogListView::SelectLast() {
  int rows = model_.rowCount();
  // With an empty model there is no row to select or scroll to.
  if (rows == 0) return;
  QModelIndex last = model_.index(rows - 1);
  setCurrentIndex(last);
  scrollTo(last);
}

}  // namespace hl
