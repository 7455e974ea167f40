#pragma once
// What the monitor window asks of its connection to the database server: the poll tick's
// connect and refresh, the server commands, and the status rows and table list to show. The
// monitor connection (monitor_connection.h) is the real one; tests script their own.

#include "status/status_rows.h"

#include <QString>
#include <QStringList>

namespace hl {

// The question "Stop Server" asks before it stops anything.
extern const char* const kStopServerQuestion;

class ServerLink {
 public:
  virtual ~ServerLink() = default;
  // True while the session with the database server is active (the program counts as connected).
  virtual bool SessionActive() const = 0;
  // Installs and starts what is needed, connects and registers the aliases; logs its failures.
  virtual void StartAndConnect() = 0;
  // Disconnects and stops both services, the monitor service first; logs its failures.
  virtual void StopServer() = 0;
  // Fills the status rows and the table list; logs its failures.
  virtual void RefreshStatus() = 0;
  // "Restart Server": stop and start again without asking; logs its failures.
  virtual void RestartServer();
  // "Backup Data" on the current database: confirms, backs up and moves the schedule.
  virtual void BackupData() = 0;
  // The window is closing: the transport is disabled for good.
  virtual void Shutdown() = 0;

  virtual const StatusRows& Rows() const = 0;
  virtual QStringList TableNames() const = 0;
  virtual QString SelectedTable() const = 0;
  virtual void SelectTable(const QString& name) = 0;
};

}  // namespace hl
