#pragma once
// The status panel's rows, as the window and hloomctl show them.

#include <QString>
#include <QVector>

#include <utility>

namespace hl {

// The rows of the status panel: a caption and a value each, in order. A row is replaced when its
// caption is already there and appended otherwise; rows are removed only by Clear.
class StatusRows {
 public:
  void SetValue(const QString& caption, const QString& value);
  QString Value(const QString& caption) const;
  bool Has(const QString& caption) const;
  void Clear() { rows_.clear(); }
  const QVector<std::pair<QString, QString>>& Rows() const { return rows_; }

 private:
  QVector<std::pair<QString, QString>> rows_;
};

}  // namespace hl
