#pragma once
// The log view of the main window: one row per log line, fixed row height, lines that contain
// "Error" drawn in red.

#include "core/event_log.h"

#include <QListView>
#include <QStringListModel>
#include <QStyledItemDelegate>

namespace hl {

class LogLineDelegate : public QStyledItemDelegate {
 public:
  using QStyledItemDelegate::QStyledItemDelegate;
  static constexpr int kItemHeight = 16;
  // How far the view scrolls sideways. Every row counts as this wide: the view sizes all its rows
  // by whichever one it measured first, so a row's own width would hide longer lines elsewhere.
  static constexpr int kScrollExtent = 2000;
  void paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const override;
  QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const override;
};

class LogListView : public QListView, public LogViewTarget {
  Q_OBJECT
 public:
  explicit LogListView(QWidget* parent = nullptr);

  void AppendLine(const QString& line) override;
  void ReplaceLines(const QStringList& lines) override;
  QStringList Lines() const { return model_.stringList(); }

 signals:
  // A double click anywhere in the view, on a line or below the last one.
  void DoubleClickedAnywhere();

 protected:
  void mouseDoubleClickEvent(QMouseEvent* event) override;

 private:
  void SelectLast();

  QStringListModel model_;
  bool selectPending_ = false;
};

}  // namespace hl
