#include "status/monitor_connection.h"

#include "backup/backup_database.h"
#include "core/busy_gate.h"
#include "core/dialogs.h"
#include "core/event_log.h"
#include "core/shared_state.h"
#include "platform/exe_name.h"
#include "server/service_control.h"

#include <QDir>

#include <chrono>
#include <thread>

namespace hl {
namespace {

const char* const kServerService = "FF2Service";
const char* const kServerDisplayName = "Hourloom Server 2016.3";
const char* const kMonitorService = "hlMonitorSvc";
const char* const kMonitorDisplayName = "Hourloom Monitor 2016.3";
const char* const kServerName = "HourloomServer@127.0.0.1";
constexpr uint32_t kStateStopped = 1;
constexpr uint32_t kStateRunning = 4;
constexpr std::chrono::milliseconds kAfterInstallPause{200};

QString Exe(const char* baseName) { return QString::fromStdString(platform::ExeFileName(baseName)); }
QString Q(const std::string& text) { return QString::fromStdString(text); }
std::string S(const QString& text) { return text.toStdString(); }

}  // namespace

MonitorConnection::MonitorConnection() {
  mServer.SetTransport(&mTransport);
  mTransport.SetProtocol(hlclient::Protocol::TcpIp);
  mClient.SetClientName("myClient");
  mClient.SetServerEngine(&mServer);
  mClient.SetTimeOut(kClientTimeOutMs);
  // The client does not reconnect by itself: the next poll tick finds the session inactive.
  mClient.OnConnectionLost = [](hlclient::Client&, bool& retry) { retry = false; };
  mSession.SetClientName("myClient");
  mSession.SetSessionName("mySession");
  mDatabase.SetAliasName("Current");
  mDatabase.SetDatabaseName("myDatabase");
  mDatabase.SetSessionName("mySession");
}

MonitorConnection::~MonitorConnection() = default;

void MonitorConnection::StartAndConnect() {
  LogToMainWindow("Starting server.");
  BusySection busy;
  try {
    KillProcessesByName(Exe("hlserver"));
    EnsureServiceRunning(kServerService, kServerDisplayName, ProgramFolder + Exe("ffsrvice"));

    mTransport.SetEnabled(false);
    mTransport.SetProtocol(hlclient::Protocol::TcpIp);
    mTransport.SetServerName(kServerName);
    mTransport.SetEnabled(true);
    hlff2::DateTime serverTime{};
    if (!mSession.Active() || mSession.GetServerDateTime(serverTime) != 0) {
      mClient.SetActive(true);
      mSession.SetActive(true);
    }

    RegisterAlias("Current", DataFolder);
    RegisterAlias("Sample", SampleFolder);
    RegisterAlias("Backup", BackupFolder);

    EnsureServiceRunning(kMonitorService, kMonitorDisplayName, ProgramFolder + Exe("hlmonitor"));

    panel.Clear();
    RefreshStatus();
    LoadSettings();
    if (!FindFirstMatch(DataFolder + "times.ff2").found)
      LogToMainWindow("No data files found! Click \"Find Data\" or open Hourloom to create new.", true);
    ReloadLogView();
  } catch (const std::exception& e) {
    LogToMainWindow("Unable to start services. " + Q(e.what()), true);
  }
}

void MonitorConnection::EnsureServiceRunning(const QString& name, const QString& displayName, const QString& path) {
  ServiceStatus status;
  QueryServiceRunning(name, status);
  if (status.currentState == 0) {
    if (!InstallService(name, displayName, path)) return;
    std::this_thread::sleep_for(kAfterInstallPause);
    QueryServiceRunning(name, status);
  }
  if (status.currentState != kStateRunning) StartServiceAndWait(name);
}

void MonitorConnection::RegisterAlias(const QString& alias, QString& folder) {
  try {
    folder = AddBackslash(folder);
    QDir().mkpath(folder);
    if (mSession.IsAlias(S(alias))) {
      QString path = AddBackslash(Q(mSession.GetAliasPath(S(alias))));
      // Paths differing only in case are different folders here.
      if (path != folder) mSession.ModifyAlias(S(alias), S(alias), S(folder));
    } else {
      mSession.AddAlias(S(alias), S(folder));
    }
  } catch (const std::exception&) {
    LogToMainWindow("Unable to add alias " + folder, true);
  }
}

void MonitorConnection::StopServer() {
  LogToMainWindow("Stopping server.");
  BusySection busy;
  try {
    if (closeOtherWindows) closeOtherWindows();
    mSession.SetActive(false);
    mServer.SetActive(false);
    mTransport.SetEnabled(false);

    ServiceStatus status;
    QueryServiceRunning(kMonitorService, status);
    if (status.currentState != kStateStopped) StopServiceAndWait(kMonitorService, Exe("hlmonitor"));
    QueryServiceRunning(kServerService, status);
    if (status.currentState != kStateStopped) StopServiceAndWait(kServerService, Exe("ffsrvice"));

    panel.Clear();
    RefreshStatus();
  } catch (const std::exception& e) {
    LogToMainWindow("Unable to stop server. " + Q(e.what()), true);
  }
}

bool MonitorConnection::StopServerCommand() {
  if (!Confirm(kStopServerQuestion)) return false;
  StopServer();
  return true;
}

void MonitorConnection::BackupData() { BackupDataCommand(mDatabase); }

void MonitorConnection::Shutdown() { mTransport.SetEnabled(false); }

QString MonitorConnection::ServiceStatusText(const QString& serviceName) { return hl::ServiceStatusText(serviceName); }

QStringList MonitorConnection::ServerNames(int waitMs) {
  QStringList names;
  for (const std::string& name : mTransport.GetServerNames(waitMs)) names << Q(name);
  return names;
}

QString MonitorConnection::AliasPath(const QString& alias) { return Q(mSession.GetAliasPath(S(alias))); }

bool MonitorConnection::Statistics(ServerStatistics& statistics) {
  hlclient::ServerStatistics s = mServer.GetServerStatistics();
  statistics.state = Q(s.state);
  statistics.clients = s.clients;
  statistics.sessions = s.sessions;
  statistics.databases = s.databases;
  statistics.openTables = s.openTables;
  statistics.openCursors = s.openCursors;
  statistics.memoryUsed = static_cast<int64_t>(s.memoryUsed);
  statistics.memoryLimit = static_cast<int64_t>(s.memoryLimit);
  statistics.upTimeSeconds = static_cast<int64_t>(s.upTimeSeconds);
  return true;
}

bool MonitorConnection::MessagesHandled(int64_t& messages) {
  messages = static_cast<int64_t>(mSession.GetCommandHandlerStatistics(0, 0));
  return true;
}

QStringList MonitorConnection::TableNames(const QString& alias) {
  std::vector<std::string> list;
  mSession.GetTableNames(S(alias), list);
  QStringList names;
  for (const std::string& name : list) names << Q(name);
  return names;
}

}  // namespace hl
