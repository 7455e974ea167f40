#include "service/monitor_service.h"

#include "backup/backup_database.h"
#include "core/event_log.h"
#include "core/shared_state.h"
#include "platform/exe_name.h"
#include "platform/scope_exit.h"
#include "product/product.h"
#include "server/service_control.h"
#include "service/tick_count.h"


#include <chrono>
#include <thread>

namespace hl {
namespace {

const char* const kServerService = product::kServerService;
const QString kServerExe = QString::fromStdString(platform::ExeFileName(product::kServerProgram));
const QString kStrayServerExe = QString::fromStdString(platform::ExeFileName(product::kStrayServerProgram));

// Runs a closing step of the backup; a failure there is logged and must not hide the one that
// brought us here.
template <typename Step>
void Finally(Step step) noexcept {
  try {
    step();
  } catch (const std::exception& e) {
    Log(QString::fromStdString(e.what()), true);
  } catch (...) {
  }
}

}  // namespace

ThlMonitorSvc::ThlMonitorSvc() : ServiceModule(product::kMonitorService, product::kMonitorServiceDisplayName) {
  waitHint = 2000;
  acceptPauseContinue = true;
  acceptShutdown = true;
  startType = svcctl::StartType::Automatic;
  tickCount = SystemTickCount;
  sleep = [](int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); };
}

ThlMonitorSvc::~ThlMonitorSvc() { FreeObjects(); }

void ThlMonitorSvc::SvcAfterInstall() { Log("Installed"); }

void ThlMonitorSvc::LogNotice(const std::string& text) { Log(QString::fromStdString(text)); }

void ThlMonitorSvc::SvcStart(bool& started) {
  started = true;
  LoadSettings();
  Log("Started. Next backup time: " + FormatIfDated("c", NextBackup));
  FLastCheckTick = tickCount();
}

void ThlMonitorSvc::SvcExecute() {
  while (!Terminated()) {
    try {
      RunDuePass();
      sleep(kPassSleepMs);
      ProcessRequests(false);
    } catch (const std::exception& e) {
      Log(QString::fromStdString(e.what()), true);
    } catch (...) {
      Log("Unexpected failure in the service loop.", true);
    }
  }
  FreeObjects();
}

bool ThlMonitorSvc::RunDuePass() {
  const uint32_t now = tickCount();
  if (!TickIntervalPassed(now, FLastCheckTick, kCheckIntervalMs)) return false;
  FLastCheckTick = now;
  if (!ObjectsCreated) {
    try {
      CreateObjects();
      ObjectsCreated = true;
    } catch (const std::exception& e) {
      FreeObjects();
      Log(QString::fromStdString(e.what()), true);
    }
  }
  if (ObjectsCreated) Check();
  return true;
}

void ThlMonitorSvc::SvcPause(bool& paused) {
  Log("Paused");
  paused = true;
}

void ThlMonitorSvc::SvcContinue(bool& continued) {
  FLastCheckTick = tickCount();
  continued = true;
  Log("Resumed");
}

void ThlMonitorSvc::SvcStop(bool& stopped) {
  stopped = true;
  Log("Stopped");
}

void ThlMonitorSvc::SvcShutdown() { Log("Shutdown"); }

void ThlMonitorSvc::CreateObjects() {
  components_ = std::make_unique<hlclient::LocalServerComponents>(
      hlclient::ComponentNames{"aClient", "aSession", "aDatabase", "Current"}, kClientTimeOutMs);
  components_->EnableTransport();
}

void ThlMonitorSvc::FreeObjects() {
  components_.reset();
  ObjectsCreated = false;
}

void ThlMonitorSvc::Check() {
  if (FCheckBusy) return;
  FCheckBusy = true;
  platform::ScopeExit clearBusy([this] { FCheckBusy = false; });
  try {
    KillProcessesByName(kStrayServerExe);
    if (!IsServiceRunning(kServerService)) {
      StartServiceAndWait(kServerService);
      if (!IsServiceRunning(kServerService)) {
        StopServiceAndWait(kServerService, kServerExe);
        StartServiceAndWait(kServerService);
      }
    }
    LoadSettings();
    BackupWhenDue();
  } catch (const std::exception& e) {
    Log(QString::fromStdString(e.what()), true);
  } catch (...) {
    Log("Unexpected failure in the check.", true);
  }
}

void ThlMonitorSvc::BackupWhenDue() {
  if (Now() < NextBackup) {
    backupDeferred_ = false;
    return;
  }
  // The log table in any case of its name, as the server finds it.
  if (!FindFirstMatch(DataFolder + "log.ff2").found) return;
  // A backup of the window or of hloomctl into the folder is not waited for: the check ends, so
  // the watchdog and the control requests go on (also when that process hangs), and NextBackup
  // stays as it is. The next check backs up, unless the other backup has moved it on meanwhile.
  BackupFolderHold hold(BackupFolder, BackupFolderHold::Mode::DoNotWait);
  if (hold.HeldElsewhere()) {
    if (!backupDeferred_) Log("Another backup into " + BackupFolder + " is running; the scheduled backup waits for it.");
    backupDeferred_ = true;
    return;
  }
  backupDeferred_ = false;
  // The database and the session are open only for the backup; they close in this order
  // whether the backup ended normally or not.
  hlclient::LocalServerComponents& c = *components_;
  platform::ScopeExit closeAll([&c] {
    Finally([&] { c.database.Close(); });
    Finally([&] { if (c.session.Active()) c.session.CloseInactiveTables(); });
    Finally([&] { c.session.Close(); });
    Finally([&] { c.client.Close(); });
  });
  c.session.Open();
  c.database.Open();
  BackupDatabase(c.database);
  NextBackup = Today() + 1 + BackupTime;
  SaveSettings();
}

}  // namespace hl
