/*
 * Starts, stops and restarts the local database server for the monitor. Starting installs and
 * starts the server service, connects the client, registers the "Current", "Sample" and "Backup"
 * folder aliases, then brings up the monitor service. Stopping closes the other windows,
 * deactivates the client components, then stops the monitor service before the server service.
 * Each command runs inside a BusySection and catches exceptions into a main-window log line, so
 * callers never see a throw.
 */
#include "server/server_control.h"

#include "core/busy_gate.h"
#include "core/dialogs.h"
#include "core/event_log.h"
#include "core/shared_state.h"
#include "platform/exe_name.h"
#include "product/product.h"
#include "server/service_control.h"

#include <QDir>

#include <chrono>
#include <thread>

namespace hl {
namespace {

using namespace product;
constexpr std::chrono::milliseconds kAfterInstallPause{200};

QString Exe(const char* baseName) { return QString::fromStdString(platform::ExeFileName(baseName)); }
QString Q(const std::string& text) { return QString::fromStdString(text); }
std::string S(const QString& text) { return text.toStdString(); }

}  // namespace

const char* const kStopServerQuestion = "Are you sure you want to stop the server ?  All clients will be disconnected.";

bool ServerRunning() {
  for (const char* name : {kServerService, kMonitorService}) {
    ServiceStatus status;
    QueryServiceRunning(name, status);
    // A state of 0 (nothing could be queried) counts as stopped, while pending states count as
    // running.
    if (status.currentState != 0 && status.currentState != svcctl::kStopped) return true;
  }
  return false;
}

void ServerControl::RestartServer() {
  LogToMainWindow("Restarting server.");
  BusySection busy;
  try {
    StopServer();
    // Both calls go through the virtual interface, so a scripted ServerControl restarts the same
    // way.
    StartAndConnect();
  } catch (const std::exception& e) {
    LogToMainWindow("Unable to restart server. " + QString::fromStdString(e.what()), true);
  }
}

bool ServerControl::StopServerCommand() {
  if (!Confirm(kStopServerQuestion)) return false;
  StopServer();
  return true;
}

ServerConnection::ServerConnection() : c_({"myClient", "mySession", "myDatabase", "Current"}, kClientTimeOutMs) {
  // The client does not reconnect by itself: the next poll tick finds the session inactive.
  c_.client.OnConnectionLost = [](hlclient::Client&, bool& retry) { retry = false; };
}

ServerConnection::~ServerConnection() = default;

void ServerConnection::StartAndConnect() {
  LogToMainWindow("Starting server.");
  BusySection busy;
  try {
    // A leftover server program is killed before the service is started.
    KillProcessesByName(Exe(kStrayServerProgram));
    EnsureServiceRunning(kServerService, kServerDisplayName, ProgramFolder + Exe(kServerProgram));

    c_.EnableTransport();
    hlff2::DateTime serverTime{};
    // A live session that answers the time query is kept; only an inactive session, or a nonzero
    // result from that query, activates the client and session again.
    if (!c_.session.Active() || c_.session.GetServerDateTime(serverTime) != 0) {
      c_.client.SetActive(true);
      c_.session.SetActive(true);
    }

    RegisterAlias("Current", DataFolder);
    RegisterAlias("Sample", SampleFolder);
    RegisterAlias("Backup", BackupFolder);

    // The monitor service comes up only after the server is reached and the aliases exist.
    EnsureServiceRunning(kMonitorService, kMonitorDisplayName, ProgramFolder + Exe(kMonitorServiceProgram));

    if (refreshStatus) refreshStatus();
    LoadSettings();
    if (!FindFirstMatch(DataFolder + "times.ff2").found)
      LogToMainWindow("No data files found! Click \"Find Data\" or open Hourloom to create new.", true);
    ReloadLogView();
  } catch (const std::exception& e) {
    LogToMainWindow("Unable to start services. " + Q(e.what()), true);
  }
}

void ServerConnection::EnsureServiceRunning(const QString& name, const QString& displayName, const QString& path) {
  ServiceStatus status;
  QueryServiceRunning(name, status);
  // State 0 is taken as not installed: a failed install returns without trying a start; otherwise
  // the state is read again after the pause.
  if (status.currentState == 0) {
    if (!InstallService(name, displayName, path)) return;
    std::this_thread::sleep_for(kAfterInstallPause);
    QueryServiceRunning(name, status);
  }
  // Pending states also go to StartServiceAndWait, which waits for them to settle.
  if (status.currentState != svcctl::kRunning) StartServiceAndWait(name);
}

void ServerConnection::RegisterAlias(const QString& alias, QString& folder) {
  try {
    // The caller's folder is rewritten with its trailing backslash, and both paths are normalized
    // before they are compared.
    folder = AddBackslash(folder);
    QDir().mkpath(folder);
    if (c_.session.IsAlias(S(alias))) {
      QString path = AddBackslash(Q(c_.session.GetAliasPath(S(alias))));
      // Paths differing only in case are different folders here.
      if (path != folder) c_.session.ModifyAlias(S(alias), S(alias), S(folder));
    } else {
      c_.session.AddAlias(S(alias), S(folder));
    }
  } catch (const std::exception&) {
    // A failed alias is logged alone, and the other aliases are still registered.
    LogToMainWindow("Unable to add alias " + folder, true);
  }
}

void ServerConnection::StopServer() {
  LogToMainWindow("Stopping server.");
  BusySection busy;
  try {
    if (closeOtherWindows) closeOtherWindows();
    // The client lets go of the server before its services are stopped.
    c_.session.SetActive(false);
    c_.engine.SetActive(false);
    c_.transport.SetEnabled(false);

    ServiceStatus status;
    QueryServiceRunning(kMonitorService, status);
    // The program name lets StopServiceAndWait kill the process when the stop wait reaches its
    // deadline.
    if (status.currentState != svcctl::kStopped) StopServiceAndWait(kMonitorService, Exe(kMonitorServiceProgram));
    QueryServiceRunning(kServerService, status);
    if (status.currentState != svcctl::kStopped) StopServiceAndWait(kServerService, Exe(kServerProgram));

    if (refreshStatus) refreshStatus();
  } catch (const std::exception& e) {
    LogToMainWindow("Unable to stop server. " + Q(e.what()), true);
  }
}

void ServerConnection::Shutdown() { c_.transport.SetEnabled(false); }

}  // namespace hl
