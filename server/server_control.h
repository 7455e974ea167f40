#pragma once
// Server start, stop and restart: the monitor installs and starts the database server service
// and the monitor service, connects its client components to the server and registers the
// aliases "Current", "Sample" and "Backup"; it stops both services again, the monitor service
// first. The monitor window and hloomctl run the same steps.

#include "client/local_server.h"

#include <QString>

#include <functional>

namespace hl {

// The question "Stop Server" asks before it stops anything.
extern const char* const kStopServerQuestion;

// True when the database server service or the monitor service is in any state but stopped
// (running, or on its way up or down); a service that is not installed counts as stopped. The
// commands that work on the table files (Find Data, Repair Database) ask it before and after
// they stop the server.
bool ServerRunning();

// What the start, stop and restart commands act on. ServerConnection is the real one; the
// window's tests script their own.
class ServerControl {
 public:
  virtual ~ServerControl() = default;
  // True while the session with the database server is active (the program counts as connected).
  virtual bool SessionActive() const = 0;
  // Installs and starts what is needed, connects and registers the aliases; logs its failures.
  virtual void StartAndConnect() = 0;
  // Disconnects and stops both services, the monitor service first; logs its failures.
  virtual void StopServer() = 0;

  // "Restart Server": stops and starts again without asking; logs its failures.
  void RestartServer();
  // "Stop Server": asks first; true when the user said Yes and StopServer ran.
  bool StopServerCommand();
};

// The monitor's connection to the database server on this computer.
class ServerConnection final : public ServerControl {
 public:
  static constexpr int kClientTimeOutMs = 5000;

  ServerConnection();
  ~ServerConnection() override;

  bool SessionActive() const override { return c_.session.Active(); }
  // Never raises: a failure ends it with "Unable to start services. " + message.
  void StartAndConnect() override;
  // Never raises: a failure ends it with "Unable to stop server. " + message.
  void StopServer() override;
  // The program is closing: the transport is disabled for good.
  void Shutdown();

  // Called by StopServer before it disconnects: the window closes its other windows.
  std::function<void()> closeOtherWindows;
  // Called where the steps show the new state: once connected, and once both services stopped.
  std::function<void()> refreshStatus;

  hlclient::RemoteServerEngine& Engine() { return c_.engine; }
  hlclient::Transport& Transport() { return c_.transport; }
  hlclient::Session& Session() { return c_.session; }
  hlclient::Database& Database() { return c_.database; }

 private:
  void EnsureServiceRunning(const QString& name, const QString& displayName, const QString& path);
  void RegisterAlias(const QString& alias, QString& folder);

  hlclient::LocalServerComponents c_;
};

}  // namespace hl
