#pragma once
// hlmonitor, the monitor service: once a minute it ends stray "hlserver" processes, keeps the
// database server service running, and makes the scheduled backup when it is due.

#include "client/local_server.h"
#include "platform/service_app.h"

#include <cstdint>
#include <functional>
#include <memory>

namespace hl {

class ThlMonitorSvc : public platform::ServiceModule {
 public:
  static constexpr uint32_t kCheckIntervalMs = 60000;
  static constexpr int kPassSleepMs = 1000;
  static constexpr int kClientTimeOutMs = 120000;

  ThlMonitorSvc();
  ~ThlMonitorSvc() override;

  void AfterInstall() override { SvcAfterInstall(); }
  // Into the event log, beside the service's other lines.
  void LogNotice(const std::string& text) override;
  void OnStart(bool& started) override { SvcStart(started); }
  void OnExecute() override { SvcExecute(); }
  void OnPause(bool& paused) override { SvcPause(paused); }
  void OnContinue(bool& continued) override { SvcContinue(continued); }
  void OnStop(bool& stopped) override { SvcStop(stopped); }
  void OnShutdown() override { SvcShutdown(); }

  void SvcAfterInstall();
  void SvcStart(bool& started);
  void SvcExecute();
  void SvcPause(bool& paused);
  void SvcContinue(bool& continued);
  void SvcStop(bool& stopped);
  void SvcShutdown();

  // Steps 1 and 2 of one pass of the loop: when a check is due, creates the client objects (once)
  // and runs the check. Answers whether a check was due.
  bool RunDuePass();
  // The watchdog and the scheduled backup.
  virtual void Check();

  // The tick count and the pause between passes; tests replace them.
  std::function<uint32_t()> tickCount;
  std::function<void(int)> sleep;

  uint32_t FLastCheckTick = 0;
  bool FCheckBusy = false;
  bool ObjectsCreated = false;

 private:
  void CreateObjects();
  void FreeObjects();
  void BackupWhenDue();

  std::unique_ptr<hlclient::LocalServerComponents> components_;
  // The scheduled backup has given way to another one in its folder, and said so.
  bool backupDeferred_ = false;
};

}  // namespace hl
