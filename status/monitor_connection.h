#pragma once
// The monitor's connection to the database server as the window and hloomctl hold it: the server
// connection that starts, stops and restarts the server (server/server_control.h), and the status
// panel that reads it.

#include "server/server_control.h"
#include "status/server_link.h"
#include "status/status_panel.h"

#include <functional>

namespace hl {

class MonitorConnection final : public ServerLink, private StatusSource {
 public:
  MonitorConnection();
  ~MonitorConnection() override;

  bool SessionActive() const override { return server_.SessionActive(); }
  void StartAndConnect() override { server_.StartAndConnect(); }
  void StopServer() override { server_.StopServer(); }
  void RefreshStatus() override { panel.RefreshStatus(*this); }
  void Shutdown() override { server_.Shutdown(); }
  hlclient::Database& Database() override { return server_.Database(); }

  const StatusRows& Rows() const override { return panel.rows; }
  QStringList TableNames() const override { return panel.tables; }
  QString SelectedTable() const override { return panel.selectedTable; }
  void SelectTable(const QString& name) override { panel.selectedTable = name; }

  // Called by StopServer before it disconnects: the window closes its other windows.
  std::function<void()> closeOtherWindows;

  hlclient::Session& Session() { return server_.Session(); }
  StatusPanel panel;

 private:
  // StatusSource
  QString ServiceStatusText(const QString& serviceName) override;
  QStringList ServerNames(int waitMs) override;
  bool Connected() override { return server_.SessionActive(); }
  QString AliasPath(const QString& alias) override;
  bool Statistics(ServerStatistics& statistics) override;
  bool MessagesHandled(int64_t& messages) override;
  QStringList TableNames(const QString& alias) override;

  ServerConnection server_;
};

}  // namespace hl
