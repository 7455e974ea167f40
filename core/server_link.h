#pragma once
// What the poll timer and the status panel ask of the connection to the database server. The
// monitor window and hloomctl hold one; the server-control code provides the real one.

#include <QString>
#include <QStringList>
#include <QVector>
#include <utility>

namespace hl {

// The rows of the status panel: a caption and a value each, in order. A row is replaced when its
// caption is already there and appended otherwise; rows are never removed.
class StatusRows {
 public:
  void SetValue(const QString& caption, const QString& value);
  QString Value(const QString& caption) const;
  bool Has(const QString& caption) const;
  const QVector<std::pair<QString, QString>>& Rows() const { return rows_; }

 private:
  QVector<std::pair<QString, QString>> rows_;
};

class ServerLink {
 public:
  virtual ~ServerLink() = default;
  // True while the session with the database server is active (the program counts as connected).
  virtual bool SessionActive() const = 0;
  // Installs and starts what is needed, connects and registers the aliases. Throws on failure.
  virtual void StartAndConnect() = 0;
  // Fills the status rows and the table list. Throws on failure.
  virtual void RefreshStatus(StatusRows& rows, QStringList& tableNames) = 0;
  // The window is closing: the transport is disabled for good.
  virtual void Shutdown() = 0;
};

// Stands in until the server-control code is linked: never connected, and does nothing.
class UnconnectedServerLink final : public ServerLink {
 public:
  bool SessionActive() const override { return false; }
  void StartAndConnect() override {}
  void RefreshStatus(StatusRows&, QStringList&) override {}
  void Shutdown() override {}
};

}  // namespace hl
