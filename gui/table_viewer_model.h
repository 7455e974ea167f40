#pragma once
// The rows of a table on the server for a grid: one column per field in field order, one row per
// record in the table's order, read from the server only when the grid asks for them. Rows are
// read a page at a time and the most recently used pages are kept, so a grid showing a screenful
// of a table with a million records reads a page or two, and scrolling reads only what comes into
// sight. The server finds a row by walking the table from its start or from where the last read
// ended, so reading on downwards is cheap and reading upwards is not: a grid scrolled upwards has
// several pages above it read in one request. The model is read-only.

#include "client/components.h"

#include <QAbstractTableModel>
#include <QElapsedTimer>
#include <QStringList>

#include <cstdint>
#include <functional>
#include <list>
#include <unordered_map>
#include <vector>

namespace hl {

class TableViewModel : public QAbstractTableModel {
  Q_OBJECT
 public:
  // Rows read from the server in one request, and how many such pages are kept.
  static constexpr int kPageRows = 100;
  static constexpr int kPagesKept = 64;
  // Pages read at once when the page below the one asked for is kept (the grid scrolls upwards).
  static constexpr int kPagesReadUpwards = 10;
  // Rows that could not be read are asked for again, as they are painted, no sooner than this
  // after the last failure.
  static constexpr qint64 kRetryFailedAfterMs = 1000;

  // REQUIRES: `table` is open and outlives the model. `connected`, when given, says whether the
  // connection the table was opened on is open: only then is a table closed meanwhile opened
  // again (opening it would otherwise connect anew, behind the back of whoever owns the link).
  explicit TableViewModel(hlclient::Table& table, std::function<bool()> connected = {}, QObject* parent = nullptr);

  int rowCount(const QModelIndex& parent = QModelIndex()) const override;
  int columnCount(const QModelIndex& parent = QModelIndex()) const override;
  QVariant data(const QModelIndex& index, int role = Qt::DisplayRole) const override;
  QVariant headerData(int section, Qt::Orientation orientation, int role = Qt::DisplayRole) const override;
  Qt::ItemFlags flags(const QModelIndex& index) const override;

  // The widest text a value of the column's field type can have, where the type fixes it (numbers
  // of whole digits, dates to the second); empty for texts, BLOBs and floating-point numbers.
  QString WidestValue(int column) const;

  // Reads the record count again and forgets every row read so far (the table may have changed);
  // opens the table again when the connection was opened anew.
  void Refresh();

  // Why rows on show could not be read (the last failure); empty once they have been read again.
  const QString& Failure() const { return failure_; }

  // Rows received from the server since the model was made.
  int64_t RowsFetched() const { return rowsFetched_; }
  // Requests sent since the model was made: for rows, and to open the table again.
  int64_t Requests() const { return requests_; }

 signals:
  // Failure() has changed. The rows a failed request was for show empty until Refresh, or until
  // the connection has been opened anew, when they are read again as they come into sight.
  void FailureChanged();

 private:
  struct Page {
    std::vector<hlclient::Row> rows;
    bool failed = false;  // kept empty: the request for it failed
    std::list<int64_t>::iterator used;  // its place in usedPages_, most recent first
  };
  // The page holding `row`, read from the server when it is not kept.
  const Page& PageOf(int row) const;
  // Reads pages first..last in one request and keeps them; a failure leaves them kept empty.
  void ReadPages(int64_t first, int64_t last) const;
  void Keep(int64_t number, std::vector<hlclient::Row> rows, bool failed = false) const;
  // Forgets the pages kept empty after a failure, so they are asked for again.
  void ForgetFailedPages() const;
  void SetFailure(const QString& failure) const;
  // The monitor's connection is opened anew when the server is started and connected again (after
  // a pack, say), and the tables on it are closed then: the table is opened again, read-only as
  // before, so the grid reads on. Throws hlclient::ClientError when it cannot be opened.
  void OpenAgainWhenClosed() const;

  hlclient::Table& table_;
  std::function<bool()> connected_;
  QStringList fields_;
  std::vector<hlff2::FieldType> types_;
  int rows_ = 0;
  mutable std::unordered_map<int64_t, Page> pages_;
  mutable std::list<int64_t> usedPages_;
  mutable int64_t rowsFetched_ = 0;
  mutable int64_t requests_ = 0;
  mutable QElapsedTimer lastFailure_;  // since the last request that failed
  mutable QString failure_;
};

}  // namespace hl
