/*
 * Connects the folder walk to Qt. FixedDrives reads the mount table and SearchDrives walks each
 * root in turn with one FolderWalker. FileSearch runs that walk on its own std::thread, gathers
 * found files into rows, sends them out in timed batches through Found and ends with Finished.
 * FileSearchModel keeps the rows ordered by Before: Add inserts one row in place, AddRows merges a
 * batch, and any reordering moves persistent indexes to the rows' new places.
 */
#include "locate/file_search.h"

#include "locate/mount_table.h"

#include <QFile>
#include <QLocale>

#include <algorithm>

namespace hl {
// The mount table is read once; only roots that pass the device probe are searched, but every
// mount point goes along so the walk skips any mount it meets inside a root.
SearchPlaces FixedDrives() {
  const std::vector<MountEntry> mounts = ReadMountTable();
  const DeviceProbe probe = [](const MountEntry& entry) { return ProbeBlockDevice(entry); };
  return {FixedDriveRoots(mounts, probe), AllMountPoints(mounts)};
}

FileSearchRow ToRow(const FoundFile& file) {
  FileSearchRow row;
  // decodeName turns the raw bytes of the path into a QString; the pattern is turned back into
  // bytes with encodeName in SearchDrives.
  row.location = QFile::decodeName(QByteArray::fromStdString(file.path));
  row.lastWrite = QDateTime::fromMSecsSinceEpoch(file.lastWriteMs).toLocalTime();
  row.size = static_cast<qint64>(file.size);
  return row;
}

int64_t SearchDrives(const SearchPlaces& places, const QString& pattern, WalkEvents events, bool* stopped) {
  const NamePattern namePattern(QFile::encodeName(pattern).toStdString());
  // A single walker serves every root, so the returned FolderCount is the sum over all drives.
  FolderWalker walker(namePattern, std::move(events), places.mountPoints);
  bool goOn = true;
  for (const std::string& root : places.roots) {
    goOn = walker.SearchFolder(root);
    if (!goOn) break;  // a stop ends the search of every later drive too
  }
  // `stopped` may be null when the caller does not need to know.
  if (stopped) *stopped = !goOn;
  return walker.FolderCount();
}

FileSearch::FileSearch(QObject* parent) : QObject(parent) {
  // Found and Finished are emitted on the walk's thread and queued to the owner's thread, which
  // needs these types registered.
  qRegisterMetaType<hl::FileSearchRow>();
  qRegisterMetaType<QList<hl::FileSearchRow>>();
  // Connected first, so it runs before anyone else hears of the end.
  connect(this, &FileSearch::Finished, this, [this] {
    // Finished is the thread's last act, so this join waits only for the thread to return.
    Join();
    running_ = false;
  });
}

FileSearch::~FileSearch() {
  // The walk's callbacks capture `this`, so the thread must end before the members go away.
  stop_ = true;
  Join();
}

void FileSearch::Join() {
  if (thread_.joinable()) thread_.join();
}

void FileSearch::Start(const SearchPlaces& places, const QString& pattern) {
  // Reaps a thread that has ended but whose Finished has not yet been handled.
  Join();
  stop_ = false;
  running_ = true;
  // folderListed and rowInterval are copied here, so changing them during a search has no effect
  // until the next Start.
  thread_ = std::thread([this, places, pattern, listed = folderListed, interval = rowInterval] {
    using Clock = std::chrono::steady_clock;
    QList<FileSearchRow> pending;
    Clock::time_point lastFlush{};  // the first rows go at once
    auto flush = [this, &pending, &lastFlush] {
      if (pending.isEmpty()) return;
      emit Found(pending);
      pending.clear();
      lastFlush = Clock::now();
    };
    // With an interval of 200 ms, a row found at 0 ms is sent at once; rows found at 50 and 120 ms
    // wait in `pending` until the first event at or after 200 ms.
    auto flushWhenDue = [&pending, &lastFlush, &flush, interval] {
      if (!pending.isEmpty() && Clock::now() - lastFlush >= interval) flush();
    };
    WalkEvents events;
    // The walk calls this for folders 0, 25, 50 and so on; pending rows are checked first so they
    // can go out before the count.
    events.showFolderCount = [this, &flushWhenDue](int64_t folders) {
      flushWhenDue();
      emit FolderCount(folders);
    };
    events.found = [&pending, &flushWhenDue](const FoundFile& file) {
      pending.append(ToRow(file));
      flushWhenDue();
    };
    int64_t count = 0;
    // `count` grows by one per folder listed; stop_ is read after the hook, so a hook that blocks
    // holds the walk before it can stop.
    events.stopRequested = [this, &count, listed, &flushWhenDue] {
      flushWhenDue();
      if (listed) listed(++count);
      return stop_.load();
    };
    bool stopped = false;
    const int64_t folders = SearchDrives(places, pattern, std::move(events), &stopped);
    // Sends whatever is left regardless of the interval, so every row reaches its receivers before
    // Finished.
    flush();
    emit Finished(folders, stopped);
  });
}

FileSearchModel::FileSearchModel(QObject* parent) : QAbstractTableModel(parent) {}

void FileSearchModel::Clear() {
  beginResetModel();
  rows_.clear();
  total_ = 0;
  endResetModel();
  emit TotalChanged(total_);
}

// Descending order swaps the operands, so one set of comparisons serves both orders. Rows with
// equal keys give false both ways. Example: for sizes 10 and 20 in descending order, Before(20,
// 10) tests 10 < 20, which is true, so 20 comes first.
bool FileSearchModel::Before(const FileSearchRow& a, const FileSearchRow& b) const {
  const FileSearchRow& first = sortOrder_ == Qt::AscendingOrder ? a : b;
  const FileSearchRow& second = sortOrder_ == Qt::AscendingOrder ? b : a;
  switch (sortColumn_) {
    case kLocation:
      return first.location.compare(second.location, Qt::CaseInsensitive) < 0;
    case kLastAccess:
      return first.lastWrite < second.lastWrite;
    default:
      return first.size < second.size;
  }
}

void FileSearchModel::Add(const FileSearchRow& row) {
  // upper_bound returns the position after any equal rows, so equal rows stay in arrival order.
  auto at = std::upper_bound(rows_.begin(), rows_.end(), row,
                             [this](const FileSearchRow& a, const FileSearchRow& b) { return Before(a, b); });
  const int index = static_cast<int>(at - rows_.begin());
  beginInsertRows(QModelIndex(), index, index);
  rows_.insert(at, row);
  total_ += row.size;
  endInsertRows();
  emit TotalChanged(total_);
}

void FileSearchModel::AddRows(QList<FileSearchRow> rows) {
  if (rows.isEmpty()) return;
  auto before = [this](const FileSearchRow& a, const FileSearchRow& b) { return Before(a, b); };
  // A stable sort keeps the arrival order of equal rows within the batch.
  std::stable_sort(rows.begin(), rows.end(), before);
  // First the new rows at the end, then one merge puts them in their places.
  const size_t old = rows_.size();
  beginInsertRows(QModelIndex(), static_cast<int>(old), static_cast<int>(old) + static_cast<int>(rows.size()) - 1);
  for (FileSearchRow& row : rows) {
    total_ += row.size;
    rows_.push_back(std::move(row));
  }
  endInsertRows();
  // Both runs are already sorted; when the first new row does not belong before the last old one,
  // the rows are already in order and no merge is needed.
  if (old > 0 && Before(rows_[old], rows_[old - 1])) {
    emit layoutAboutToBeChanged({}, QAbstractItemModel::VerticalSortHint);
    std::vector<FileSearchRow> merged;
    merged.reserve(rows_.size());
    std::vector<int> newRow(rows_.size());
    size_t i = 0, j = old;
    while (i < old || j < rows_.size()) {
      // Of equal rows the earlier ones stay first.
      const bool takeOld = j == rows_.size() || (i < old && !Before(rows_[j], rows_[i]));
      const size_t from = takeOld ? i++ : j++;
      // newRow maps each row's old position to its place after the merge, for the persistent
      // indexes.
      newRow[from] = static_cast<int>(merged.size());
      merged.push_back(std::move(rows_[from]));
    }
    rows_ = std::move(merged);
    const QModelIndexList was = persistentIndexList();
    QModelIndexList now;
    for (const QModelIndex& index : was) now << this->index(newRow[static_cast<size_t>(index.row())], index.column());
    changePersistentIndexList(was, now);
    emit layoutChanged({}, QAbstractItemModel::VerticalSortHint);
  }
  emit TotalChanged(total_);
}

int FileSearchModel::rowCount(const QModelIndex& parent) const {
  return parent.isValid() ? 0 : static_cast<int>(rows_.size());
}

int FileSearchModel::columnCount(const QModelIndex& parent) const { return parent.isValid() ? 0 : kColumnCount; }

QVariant FileSearchModel::data(const QModelIndex& index, int role) const {
  // Rows past the end give an empty QVariant instead of reading out of range.
  if (!index.isValid() || index.row() >= rowCount()) return {};
  const FileSearchRow& row = rows_[static_cast<size_t>(index.row())];
  if (role == Qt::DisplayRole) {
    switch (index.column()) {
      case kLocation:
        return row.location;
      case kLastAccess:
        // The locale's short date with hours and minutes: the column is narrow. The tip tells all.
        return QLocale::system().toString(row.lastWrite.date(), QLocale::ShortFormat) + " " +
               row.lastWrite.time().toString("hh:mm");
      case kSize:
        return QString::number(row.size);
    }
  }
  // EditRole gives the raw QDateTime and byte count, not the formatted text.
  if (role == Qt::EditRole) {
    switch (index.column()) {
      case kLocation:
        return row.location;
      case kLastAccess:
        return row.lastWrite;
      case kSize:
        return row.size;
    }
  }
  if (role == Qt::ToolTipRole && index.column() == kLastAccess)
    return QLocale::system().toString(row.lastWrite, QLocale::LongFormat);
  if (role == Qt::TextAlignmentRole && index.column() == kSize)
    return QVariant::fromValue(Qt::Alignment(Qt::AlignRight | Qt::AlignVCenter));
  return {};
}

QVariant FileSearchModel::headerData(int section, Qt::Orientation orientation, int role) const {
  // Vertical headers and other roles are left to the base class.
  if (orientation != Qt::Horizontal || role != Qt::DisplayRole) return QAbstractTableModel::headerData(section, orientation, role);
  switch (section) {
    case kLocation:
      return QStringLiteral("Location");
    case kLastAccess:
      return QStringLiteral("Last Access");
    case kSize:
      return QStringLiteral("Size");
  }
  return {};
}

void FileSearchModel::sort(int column, Qt::SortOrder order) {
  // An unknown column leaves both the order and the layout unchanged.
  if (column < 0 || column >= kColumnCount) return;
  emit layoutAboutToBeChanged({}, QAbstractItemModel::VerticalSortHint);
  sortColumn_ = column;
  sortOrder_ = order;
  // Sorting positions instead of rows yields the old-to-new map that the persistent indexes need;
  // the stable sort keeps the earlier order among equal rows.
  std::vector<size_t> permutation(rows_.size());
  for (size_t i = 0; i < permutation.size(); ++i) permutation[i] = i;
  std::stable_sort(permutation.begin(), permutation.end(), [this](size_t a, size_t b) { return Before(rows_[a], rows_[b]); });
  std::vector<FileSearchRow> sorted;
  sorted.reserve(rows_.size());
  std::vector<int> newRow(rows_.size());
  for (size_t i = 0; i < permutation.size(); ++i) {
    sorted.push_back(std::move(rows_[permutation[i]]));
    newRow[permutation[i]] = static_cast<int>(i);
  }
  rows_ = std::move(sorted);
  const QModelIndexList before = persistentIndexList();
  QModelIndexList after;
  for (const QModelIndex& index : before) after << this->index(newRow[static_cast<size_t>(index.row())], index.column());
  changePersistentIndexList(before, after);
  emit layoutChanged({}, QAbstractItemModel::VerticalSortHint);
}

}  // namespace hl
