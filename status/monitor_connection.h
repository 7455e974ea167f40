#pragma once
// The monitor's connection to the database server: the client components, the start, stop and
// restart of the server with its two services, the alias registration, and the status panel that
// reads them. The monitor window and hloomctl each hold one.

#include "client/components.h"
#include "status/server_link.h"
#include "status/status_panel.h"

#include <functional>

namespace hl {

class MonitorConnection final : public ServerLink, private StatusSource {
 public:
  static constexpr int kClientTimeOutMs = 5000;

  MonitorConnection();
  ~MonitorConnection() override;

  bool SessionActive() const override { return mSession.Active(); }
  // Never raises: a failure ends it with "Unable to start services. " + message.
  void StartAndConnect() override;
  // Never raises: a failure ends it with "Unable to stop server. " + message.
  void StopServer() override;
  void RefreshStatus() override { panel.RefreshStatus(*this); }
  void BackupData() override;
  void Shutdown() override;

  const StatusRows& Rows() const override { return panel.rows; }
  QStringList TableNames() const override { return panel.tables; }
  QString SelectedTable() const override { return panel.selectedTable; }
  void SelectTable(const QString& name) override { panel.selectedTable = name; }

  // "Stop Server": asks first; true when the user said Yes and the server was stopped.
  bool StopServerCommand();

  // Called by StopServer before it disconnects: the window closes its other windows.
  std::function<void()> closeOtherWindows;

  hlclient::Database& Database() { return mDatabase; }
  hlclient::Session& Session() { return mSession; }
  StatusPanel panel;

 private:
  void EnsureServiceRunning(const QString& name, const QString& displayName, const QString& path);
  void RegisterAlias(const QString& alias, QString& folder);

  // StatusSource
  QString ServiceStatusText(const QString& serviceName) override;
  QStringList ServerNames(int waitMs) override;
  bool Connected() override { return mSession.Active(); }
  QString AliasPath(const QString& alias) override;
  bool Statistics(ServerStatistics& statistics) override;
  bool MessagesHandled(int64_t& messages) override;
  QStringList TableNames(const QString& alias) override;

  hlclient::RemoteServerEngine mServer;
  hlclient::Transport mTransport;
  hlclient::Client mClient;
  hlclient::Session mSession;
  hlclient::Database mDatabase;
};

}  // namespace hl
