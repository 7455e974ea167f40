#pragma once
// What the monitor window asks of its connection to the database server: the poll tick's
// connect and refresh, the server commands (server/server_control.h), the database that Backup
// Data copies, and the status rows and table list to show. The monitor connection
// (monitor_connection.h) is the real one; tests script their own.

#include "client/components.h"
#include "server/server_control.h"
#include "status/status_rows.h"

#include <QString>
#include <QStringList>

namespace hl {

class ServerLink : public ServerControl {
 public:
  // Fills the status rows and the table list; logs its failures.
  virtual void RefreshStatus() = 0;
  // The window is closing: the transport is disabled for good.
  virtual void Shutdown() = 0;
  // The current database on the server ("Current"), as Backup Data copies it.
  virtual hlclient::Database& Database() = 0;

  virtual const StatusRows& Rows() const = 0;
  virtual QStringList TableNames() const = 0;
  virtual QString SelectedTable() const = 0;
  virtual void SelectTable(const QString& name) = 0;
};

}  // namespace hl
