#include "gui/table_viewer_model.h"

#include <QMetaObject>

#include <algorithm>
#include <limits>

namespace hl {
namespace {

bool IsNumeric(hlff2::FieldType type) {
  switch (type) {
    case hlff2::FieldType::Int16:
    case hlff2::FieldType::Int32:
    case hlff2::FieldType::Int64:
    case hlff2::FieldType::AutoInc:
    case hlff2::FieldType::Double:
      return true;
    default:
      return false;
  }
}

// A grid counts its rows in int; a table larger than that shows its first rows.
int GridRows(int64_t records) {
  return static_cast<int>(std::clamp<int64_t>(records, 0, std::numeric_limits<int>::max()));
}

}  // namespace

TableViewModel::TableViewModel(hlclient::Table& table, std::function<bool()> connected, QObject* parent)
    : QAbstractTableModel(parent), table_(table), connected_(std::move(connected)) {
  for (const hlff2::FieldDef& field : table_.Dictionary().Fields()) {
    fields_ << QString::fromStdString(field.name);
    types_.push_back(field.type);
  }
  rows_ = GridRows(table_.RecordCount());
}

int TableViewModel::rowCount(const QModelIndex& parent) const { return parent.isValid() ? 0 : rows_; }

int TableViewModel::columnCount(const QModelIndex& parent) const {
  return parent.isValid() ? 0 : static_cast<int>(fields_.size());
}

const TableViewModel::Page& TableViewModel::PageOf(int row) const {
  const int64_t number = row / kPageRows;
  auto found = pages_.find(number);
  // Rows that could not be read while the connection was lost are read again once it has been
  // opened anew (the table, closed with the old connection, can then be opened again). A table
  // that cannot be opened on a sound connection (removed meanwhile) is asked for again at most once
  // in kRetryFailedAfterMs, not for every cell of every paint, each a wait on the server.
  if (found != pages_.end() && found->second.failed && !table_.Active() && connected_ && connected_() &&
      !(lastFailure_.isValid() && lastFailure_.elapsed() < kRetryFailedAfterMs)) {
    ForgetFailedPages();
    found = pages_.end();
  }
  if (found == pages_.end()) {
    const bool upwards = pages_.count(number + 1) > 0;
    int64_t first = upwards ? std::max<int64_t>(0, number - kPagesReadUpwards + 1) : number;
    while (first < number && pages_.count(first) > 0) ++first;
    ReadPages(first, number);
    found = pages_.find(number);
  }
  usedPages_.splice(usedPages_.begin(), usedPages_, found->second.used);
  return found->second;
}

void TableViewModel::OpenAgainWhenClosed() const {
  if (table_.Active() || (connected_ && !connected_())) return;
  ++requests_;
  table_.Open();
  ForgetFailedPages();
}

void TableViewModel::ReadPages(int64_t first, int64_t last) const {
  std::vector<hlclient::Row> rows;
  bool failed = false;
  try {
    OpenAgainWhenClosed();
    ++requests_;
    rows = table_.ReadRows(first * kPageRows, static_cast<int>((last - first + 1) * kPageRows));
    rowsFetched_ += static_cast<int64_t>(rows.size());
  } catch (const std::exception& e) {
    // The pages are kept empty, so the cells of a lost connection do not ask again with every paint.
    failed = true;
    lastFailure_.start();
    SetFailure(QString::fromStdString(e.what()));
  }
  for (int64_t number = first; number <= last; ++number) {
    const size_t from = std::min(rows.size(), static_cast<size_t>((number - first) * kPageRows));
    const size_t to = std::min(rows.size(), from + kPageRows);
    Keep(number,
         std::vector<hlclient::Row>(std::make_move_iterator(rows.begin() + from), std::make_move_iterator(rows.begin() + to)),
         failed);
  }
}

void TableViewModel::ForgetFailedPages() const {
  for (auto it = pages_.begin(); it != pages_.end();) {
    if (it->second.failed) {
      usedPages_.erase(it->second.used);
      it = pages_.erase(it);
    } else {
      ++it;
    }
  }
  SetFailure(QString());
}

void TableViewModel::SetFailure(const QString& failure) const {
  if (failure == failure_) return;
  failure_ = failure;
  // Heard after the paint that asked for the rows, not during it.
  auto* self = const_cast<TableViewModel*>(this);
  QMetaObject::invokeMethod(self, [self] { emit self->FailureChanged(); }, Qt::QueuedConnection);
}

void TableViewModel::Keep(int64_t number, std::vector<hlclient::Row> rows, bool failed) const {
  auto existing = pages_.find(number);
  if (existing != pages_.end()) {
    usedPages_.erase(existing->second.used);
    pages_.erase(existing);
  }
  if (static_cast<int>(pages_.size()) >= kPagesKept) {
    pages_.erase(usedPages_.back());
    usedPages_.pop_back();
  }
  usedPages_.push_front(number);
  pages_[number] = Page{std::move(rows), failed, usedPages_.begin()};
}

QVariant TableViewModel::data(const QModelIndex& index, int role) const {
  if (!index.isValid() || index.row() >= rows_ || index.column() >= fields_.size()) return {};
  if (role == Qt::TextAlignmentRole)
    return QVariant::fromValue(Qt::AlignVCenter | (IsNumeric(types_[static_cast<size_t>(index.column())]) ? Qt::AlignRight : Qt::AlignLeft));
  if (role != Qt::DisplayRole) return {};
  const Page& page = PageOf(index.row());
  const size_t at = static_cast<size_t>(index.row() % kPageRows);
  // A table that lost records since it was counted ends early.
  if (at >= page.rows.size()) return {};
  const std::vector<std::string>& values = page.rows[at].values;
  const size_t column = static_cast<size_t>(index.column());
  return column < values.size() ? QString::fromStdString(values[column]) : QString();
}

QVariant TableViewModel::headerData(int section, Qt::Orientation orientation, int role) const {
  if (role != Qt::DisplayRole) return {};
  if (orientation == Qt::Horizontal) return section < fields_.size() ? fields_[section] : QVariant();
  return section + 1;
}

Qt::ItemFlags TableViewModel::flags(const QModelIndex& index) const {
  if (!index.isValid()) return Qt::NoItemFlags;
  return Qt::ItemIsEnabled | Qt::ItemIsSelectable | Qt::ItemNeverHasChildren;
}

QString TableViewModel::WidestValue(int column) const {
  if (column < 0 || column >= static_cast<int>(types_.size())) return {};
  switch (types_[static_cast<size_t>(column)]) {
    case hlff2::FieldType::Boolean: return "0";
    case hlff2::FieldType::Int16: return "-32768";
    case hlff2::FieldType::Int32:
    case hlff2::FieldType::AutoInc: return "-2147483648";
    case hlff2::FieldType::Int64: return "-9223372036854775808";
    case hlff2::FieldType::DateTime: return "0000-00-00 00:00:00";
    default: return {};
  }
}

void TableViewModel::Refresh() {
  OpenAgainWhenClosed();
  const int rows = GridRows(table_.RecordCount());
  beginResetModel();
  pages_.clear();
  usedPages_.clear();
  rows_ = rows;
  SetFailure(QString());
  endResetModel();
}

}  // namespace hl
