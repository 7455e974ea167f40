#include "server/service_control.h"

#include "core/event_log.h"
#include "core/shared_state.h"
#include "platform/process_table.h"

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <thread>

namespace hl {

namespace {

constexpr std::chrono::seconds kDefaultWaitLimit{30};
std::chrono::milliseconds g_waitLimitOverride{0};

// The two handles shared by all operations.
std::unique_ptr<svcctl::Manager> g_manager;
std::unique_ptr<svcctl::Service> g_service;

// Clears both handles when an operation starts and closes them when it returns, however it does.
struct HandleScope {
  HandleScope() { Close(); }
  ~HandleScope() { Close(); }
  static void Close() {
    g_service.reset();
    g_manager.reset();
  }
};

// A failure whose line the monitor service has written already: the operation ends without
// logging it again.
class LoggedFailure : public Failure {
 public:
  using Failure::Failure;
};

bool IsServiceForm() { return CurrentForm() == ProgramForm::Service; }

QString Text(const std::string& text) { return QString::fromStdString(text); }
QString ErrorText(const svcctl::Error& e) { return Text(e.systemText()); }

// Opening failed: the monitor program fails; the monitor service logs the line, then fails.
[[noreturn]] void FailOpening(const QString& message) {
  if (IsServiceForm()) {
    Log(message, true);
    throw LoggedFailure(message);
  }
  throw Failure(message);
}

using Clock = std::chrono::steady_clock;

void SleepForWaitHint(const ServiceStatus& status) {
  std::this_thread::sleep_for(std::max<std::chrono::milliseconds>(std::chrono::milliseconds(status.waitHint),
                                                                   kMinimumWaitPause));
}

// How a wait loop ended.
enum class WaitEnd { Reached, Deadline, CheckPointFell, Settled };

bool IsPendingState(uint32_t state) {
  return state == svcctl::kStartPending || state == svcctl::kStopPending || state == svcctl::kContinuePending ||
         state == svcctl::kPausePending;
}

// Queries until the state is `wanted` or the deadline passes, sleeping the wait hint between
// queries. A check point lower than the one before ends the wait: while the service is still on
// its way (pending), that is the falling check point; when it has come to rest in another state
// (a start that failed and stopped, a stop it refused), the wait has settled without reaching the
// state wanted. Once it reports the state wanted, its check point is 0 by rule and nothing fell.
WaitEnd WaitForState(ServiceStatus& status, uint32_t wanted) {
  QueryServiceState(status);
  const Clock::time_point deadline = Clock::now() + ServiceWaitLimit();
  while (status.currentState != wanted && Clock::now() < deadline) {
    const uint32_t checkPoint = status.checkPoint;
    SleepForWaitHint(status);
    QueryServiceState(status);
    if (status.checkPoint < checkPoint && status.currentState != wanted)
      return IsPendingState(status.currentState) ? WaitEnd::CheckPointFell : WaitEnd::Settled;
  }
  return status.currentState == wanted ? WaitEnd::Reached : WaitEnd::Deadline;
}

QString FailureText(const std::exception& e) { return QString::fromStdString(e.what()); }

}  // namespace

std::chrono::milliseconds ServiceWaitLimit() {
  if (g_waitLimitOverride.count() > 0) return g_waitLimitOverride;
  if (const char* seconds = std::getenv("HOURLOOM_SERVICE_WAIT_SECONDS"); seconds && *seconds) {
    double value = std::atof(seconds);
    if (value > 0) return std::chrono::milliseconds(static_cast<long long>(value * 1000));
  }
  return kDefaultWaitLimit;
}

void SetServiceWaitLimit(std::chrono::milliseconds limit) { g_waitLimitOverride = limit; }

QString ServiceStateName(uint32_t state) { return QString::fromLatin1(svcctl::StateName(state)); }

void OpenServiceManager(uint32_t access) {
  try {
    g_manager = svcctl::OpenManager(access);
  } catch (const svcctl::Error& e) {
    FailOpening("Open service manager failed. " + ErrorText(e));
  }
}

void OpenNamedService(const QString& name, uint32_t access) {
  try {
    if (!g_manager) throw svcctl::Error(svcctl::ErrorCode::Failed, "The handle is invalid.");
    g_service = g_manager->OpenService(name.toStdString(), access);
  } catch (const svcctl::Error& e) {
    FailOpening("Open service " + name + " failed. " + ErrorText(e));
  }
}

void QueryServiceState(ServiceStatus& status) {
  try {
    if (!g_service) throw svcctl::Error(svcctl::ErrorCode::Failed, "The handle is invalid.");
    status = g_service->QueryStatus();
  } catch (const svcctl::Error& e) {
    if (IsServiceForm())
      Log("Query service status failed. " + ErrorText(e), true);
    else
      status = ServiceStatus{};
  }
}

bool InstallService(const QString& name, const QString& displayName, const QString& path) {
  HandleScope handles;
  bool result = false;
  Log("Installing " + displayName + " at " + path);
  try {
    OpenServiceManager(SC_MANAGER_ALL_ACCESS);
    svcctl::Config config;
    config.name = name.toStdString();
    config.displayName = displayName.toStdString();
    config.programPath = path.toStdString();
    config.startType = svcctl::StartType::Automatic;
    config.account = "LocalSystem";
    try {
      g_service = g_manager->CreateService(config);
    } catch (const svcctl::Error& e) {
      // A service that exists already counts as installed; its registration stays as it is.
      if (e.code() != svcctl::ErrorCode::AlreadyExists)
        throw Failure("Install service " + displayName + " failed. " + ErrorText(e));
    }
    result = true;
    Log(displayName + " installed.");
  } catch (const LoggedFailure&) {
  } catch (const std::exception& e) {
    Log(FailureText(e), true);
  }
  return result;
}

bool QueryServiceRunning(const QString& name, ServiceStatus& status) {
  HandleScope handles;
  status = ServiceStatus{};
  bool result = false;
  try {
    OpenServiceManager(SC_MANAGER_ALL_ACCESS);
    OpenNamedService(name, SERVICE_ALL_ACCESS);
    try {
      status = g_service->QueryStatus();
    } catch (const svcctl::Error& e) {
      QString message = "Query " + name + " status failed. " + ErrorText(e);
      if (IsServiceForm()) Log(message, true);
      throw Failure(message);
    }
    result = status.currentState == svcctl::kRunning;
  } catch (const std::exception&) {
    // Nothing more is logged; the result stays false.
  }
  return result;
}

bool QueryServiceDetails(const QString& name, ServiceStatus& status, QString& displayName, QString& path) {
  HandleScope handles;
  status = ServiceStatus{};
  displayName.clear();
  path.clear();
  bool result = true;
  try {
    OpenServiceManager(SC_MANAGER_ALL_ACCESS);
    OpenNamedService(name, SERVICE_ALL_ACCESS);
    status = g_service->QueryStatus();
    svcctl::Config config = g_service->QueryConfig();
    displayName = Text(config.displayName);
    path = Text(config.programPath);
  } catch (const std::exception&) {
    result = false;
  }
  return result;
}

QString ServiceStatusText(const QString& name) {
  try {
    ServiceStatus status;
    QString displayName, path;
    QueryServiceDetails(name, status, displayName, path);
    return displayName + ": " + ServiceStateName(status.currentState) + " " + path.toLower();
  } catch (const std::exception& e) {
    Log("Unable to get " + name + " status. " + FailureText(e), true);
    return name + " Status Unknown";
  }
}

bool StartServiceAndWait(const QString& name) {
  ServiceStatus status;
  HandleScope handles;
  bool result = false;
  Log("Starting service " + name);
  try {
    OpenServiceManager(SC_MANAGER_ALL_ACCESS);
    OpenNamedService(name, SERVICE_ALL_ACCESS);
    bool refused = false;
    try {
      g_service->Start();
    } catch (const svcctl::Error& e) {
      // A service that runs already refuses; the query below reports it running.
      refused = e.code() != svcctl::ErrorCode::AlreadyRunning;
    }
    // Any other refusal (a program that is missing or cannot be run, a disabled service) started
    // nothing: a service that is still stopped is not waited for to the limit, which would hold the
    // window still at every poll tick for as long as the program stays missing.
    bool nothingStarted = false;
    if (refused) {
      QueryServiceState(status);
      nothingStarted = status.currentState == svcctl::kStopped;
    }
    if (!nothingStarted && WaitForState(status, svcctl::kRunning) == WaitEnd::CheckPointFell) {
      if (!IsServiceForm()) return true;
      Log("Service checkpoint not incremented.", true);
      return false;
    }
    result = status.currentState == svcctl::kRunning;
    if (result)
      Log(name + " started.");
    else
      Log(IsServiceForm() ? "starting service." : "Starting service.", true);
  } catch (const LoggedFailure&) {
    result = false;
  } catch (const std::exception& e) {
    Log(FailureText(e), true);
    result = false;
  }
  return result;
}

bool StopServiceAndWait(const QString& name, const QString& exeFileName) {
  ServiceStatus status;
  HandleScope handles;
  Log("Stopping service " + name);
  try {
    OpenServiceManager(SC_MANAGER_ALL_ACCESS);
    OpenNamedService(name, SERVICE_ALL_ACCESS);
    try {
      g_service->SendControl(svcctl::Control::Stop);
    } catch (const svcctl::Error&) {
      // A stopped service refuses; the query below reports it stopped.
    }
    WaitEnd end = WaitForState(status, svcctl::kStopped);
    if (end == WaitEnd::CheckPointFell) {
      if (!IsServiceForm()) return true;
      Log(name + " checkpoint not incremented.", true);
    } else if (end == WaitEnd::Deadline) {
      KillProcessesByName(exeFileName);
    }
  } catch (const LoggedFailure&) {
  } catch (const std::exception& e) {
    Log(FailureText(e), true);
  }
  HandleScope::Close();
  bool result = status.currentState == svcctl::kStopped;
  if (result)
    Log(name + " stopped.");
  else
    Log(IsServiceForm() ? "stopping service." : "Stopping service.", true);
  return result;
}

bool IsServiceRunning(const QString& name) {
  try {
    ServiceStatus status;
    QueryServiceRunning(name, status);
    return status.currentState == svcctl::kRunning;
  } catch (const std::exception& e) {
    Log(FailureText(e), true);
    return false;
  }
}

bool KillProcessesByName(const QString& exeFileName) {
  return platform::KillProcessesByName(exeFileName.toStdString());
}

}  // namespace hl
