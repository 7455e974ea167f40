#pragma once
// The file search behind the search window and `hloomctl search`: a walk of every fixed drive on a
// thread of its own, whose findings arrive as signals on the thread that started it, and the
// table of results (Location, Last Access, Size) with its total, sorted by size, largest first.

#include "locate/file_walk.h"

#include <QAbstractTableModel>
#include <QDateTime>
#include <QObject>
#include <QStringList>

#include <atomic>
#include <chrono>
#include <functional>
#include <thread>
#include <vector>

namespace hl {

// Where a search of "every fixed drive" looks: the mount points of the local disk file systems,
// and every mount point, which the walk does not enter from another mount.
struct SearchPlaces {
  std::vector<std::string> roots;
  std::vector<std::string> mountPoints;
};
SearchPlaces FixedDrives();

struct FileSearchRow {
  QString location;    // folder + name
  QDateTime lastWrite;  // local time
  qint64 size = 0;      // in full
};
FileSearchRow ToRow(const FoundFile& file);

// Runs SearchDrives(pattern) over `places` on the calling thread; what the walk finds goes to the
// events. Returns the folder count. A stop asked through `events.stopRequested` ends it after the
// folder being listed; no later drive is searched then.
int64_t SearchDrives(const SearchPlaces& places, const QString& pattern, WalkEvents events, bool* stopped = nullptr);

// One search at a time, on a thread of its own. Signals arrive on the thread that owns the object,
// in the order the walk produced them: every Found and FolderCount of a search before its Finished.
// Rows come in batches, the first at once and then at most one each `rowInterval`, and all of them
// before Finished: a list that puts each batch in its place does work in proportion to the rows it
// holds, so a search that finds many files must not hand them over every few folders.
class FileSearch : public QObject {
  Q_OBJECT
 public:
  explicit FileSearch(QObject* parent = nullptr);
  // Asks a running walk to stop and waits for it.
  ~FileSearch() override;

  // REQUIRES: no search running (Finished has arrived for the last one).
  void Start(const SearchPlaces& places, const QString& pattern);
  // The walk ends after the folder it is listing. Safe to call at any time.
  void Stop() { stop_ = true; }
  bool Running() const { return running_; }

  // Called on the walk's thread after each folder has been listed, before the stop request is
  // read (tests hold the walk there).
  std::function<void(int64_t folders)> folderListed;
  // The least time between two batches of rows; read when a search starts.
  std::chrono::milliseconds rowInterval{200};

 signals:
  void FolderCount(qint64 folders);  // 0, 25, 50, ... as the walk goes
  void Found(const QList<hl::FileSearchRow>& rows);
  void Finished(qint64 folders, bool stopped);

 private:
  void Join();

  std::thread thread_;
  std::atomic<bool> stop_{false};
  bool running_ = false;
};

// The result list: one row per file found, sorted by a column (by default "Size", largest first),
// with the total of the sizes for the footer.
class FileSearchModel : public QAbstractTableModel {
  Q_OBJECT
 public:
  enum Column { kLocation = 0, kLastAccess = 1, kSize = 2 };
  static constexpr int kColumnCount = 3;

  explicit FileSearchModel(QObject* parent = nullptr);

  void Clear();
  // Inserts the rows where the current order puts them; rows of equal keys keep their arrival
  // order. A batch costs one pass over the rows there are, however many it brings.
  void Add(const FileSearchRow& row);
  void AddRows(QList<FileSearchRow> rows);
  const FileSearchRow& Row(int index) const { return rows_[static_cast<size_t>(index)]; }
  qint64 TotalSize() const { return total_; }
  int SortColumn() const { return sortColumn_; }
  Qt::SortOrder SortOrder() const { return sortOrder_; }

  int rowCount(const QModelIndex& parent = QModelIndex()) const override;
  int columnCount(const QModelIndex& parent = QModelIndex()) const override;
  QVariant data(const QModelIndex& index, int role = Qt::DisplayRole) const override;
  QVariant headerData(int section, Qt::Orientation orientation, int role = Qt::DisplayRole) const override;
  void sort(int column, Qt::SortOrder order = Qt::AscendingOrder) override;

 signals:
  void TotalChanged(qint64 total);

 private:
  bool Before(const FileSearchRow& a, const FileSearchRow& b) const;

  std::vector<FileSearchRow> rows_;
  qint64 total_ = 0;
  int sortColumn_ = kSize;
  Qt::SortOrder sortOrder_ = Qt::DescendingOrder;
};

}  // namespace hl

Q_DECLARE_METATYPE(hl::FileSearchRow)
