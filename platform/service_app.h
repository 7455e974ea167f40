#pragma once
// The service framework for our daemons (hlmonitor, ffsrvice, svctestd).
//
// A daemon derives one ServiceModule, overrides the handlers it needs and hands it to RunService
// from main():
//
//   class MyService : public hl::platform::ServiceModule {
//    public:
//     MyService() : ServiceModule("mySvc", "My Service") { waitHint = 2000; }
//     void OnStart(bool& started) override { ...; started = true; }
//     void OnExecute() override {
//       while (!Terminated()) { DoWork(); Sleep(1000); ProcessRequests(false); }
//     }
//     void OnStop(bool& stopped) override { stopped = true; }
//   };
//   int main(int argc, char** argv) { MyService service; return hl::platform::RunService(service, argc, argv); }
//
// Command line: INSTALL registers the service with the backend in use (svcctl.h) with the
// module's name, display name and start type and this program's own path, then runs
// AfterInstall; UNINSTALL removes the registration, then runs AfterUninstall; SILENT beside
// either keeps the result off stderr. Switches begin with "/" or "-" and are compared without
// regard to case. Exit code 0 when the registration succeeded, 1 when it failed. Without a
// switch the program runs its service in the foreground until stopped.
//
// Threads: every handler (OnStart, OnExecute, OnPause, OnContinue, OnStop, OnShutdown) runs on
// the one service thread, which is the thread that called RunService. Control requests arrive as
// signals (SIGTERM or SIGINT = stop, SIGUSR1 = pause, SIGUSR2 = continue, SIGPWR = shutdown);
// the signal handler only records them, and ProcessRequests dispatches them to the handlers.
// While paused, ProcessRequests does not return until the service is continued or stopped, so
// the execute loop does not run.
//
// Status: while it runs the framework publishes the status record (start pending with rising
// check points, running, pause pending, paused, continue pending, stop pending, stopped) where the
// manager reads it: the status file named by HOURLOOM_SERVICE_STATUS (local backend, written
// atomically) and, under systemd, READY=1 / STOPPING=1 on $NOTIFY_SOCKET.

#include "platform/svcctl.h"

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace hl::platform {

class ServiceModule {
 public:
  ServiceModule(std::string name, std::string displayName);
  virtual ~ServiceModule();
  ServiceModule(const ServiceModule&) = delete;
  ServiceModule& operator=(const ServiceModule&) = delete;

  const std::string& Name() const { return name_; }
  const std::string& DisplayName() const { return displayName_; }

  // Settings, read when the service registers itself and while it runs.
  uint32_t waitHint = 2000;  // ms, reported while a state change is pending
  bool acceptPauseContinue = true;
  bool acceptShutdown = true;
  svcctl::StartType startType = svcctl::StartType::Automatic;

  // Handlers. A handler that throws is reported on stderr and counts as refused (OnStart: the
  // service stops; OnStop: the service stops all the same).
  // started/paused/continued/stopped come in as true; set false to refuse.
  virtual void OnStart(bool& started);
  // The service's work. Returning ends the service. The default waits for control requests until
  // the service is stopped.
  virtual void OnExecute();
  virtual void OnPause(bool& paused);
  virtual void OnContinue(bool& continued);
  virtual void OnStop(bool& stopped);
  virtual void OnShutdown();
  // Says how the service runs where it matters: started by a service manager as root because the
  // service account does not exist (platform/service_account.h), before OnStart. The default
  // writes the text to stderr, which is the program's log under either service manager.
  virtual void LogNotice(const std::string& text);
  // In the process started with INSTALL, after a successful registration.
  virtual void AfterInstall();
  // In the process started with UNINSTALL, after the registration is removed.
  virtual void AfterUninstall();

  // Handles the control requests that are pending. wait=false returns at once when none is;
  // wait=true blocks until one has been handled. While paused it blocks either way until the
  // service is continued, stopped or shut down.
  void ProcessRequests(bool wait = false);
  // True once a stop or shutdown was accepted: OnExecute's loop should end.
  bool Terminated() const { return terminated_; }
  // For long handlers: publishes the pending state with the next check point and the wait hint.
  void ReportProgress();
  // Publishes the pending state with this check point and wait hint (e.g. to restart counting).
  void ReportProgress(uint32_t checkPoint, uint32_t waitHintMs);
  // The status record as last published.
  svcctl::Status CurrentStatus() const { return status_; }

 private:
  friend int RunService(ServiceModule& module, int argc, char** argv);
  friend struct ServiceRunner;
  void Publish(uint32_t state);
  void Publish(const svcctl::Status& status);
  void HandleStop(bool shutdown);
  void HandlePause();
  void HandleContinue();
  uint32_t AcceptedControls() const;

  std::string name_;
  std::string displayName_;
  bool terminated_ = false;
  bool paused_ = false;
  svcctl::Status status_;
  std::string statusFile_;
};

// The service switches INSTALL, UNINSTALL and SILENT on a command line (arguments after the
// program name), each begun by "/" or "-" and in any case; every other argument in `others`.
struct ServiceSwitches {
  bool install = false;
  bool uninstall = false;
  bool silent = false;
  std::vector<std::string> others;
};
ServiceSwitches ParseServiceSwitches(int argc, char** argv);
// True when one argument is one of the service switches.
bool IsServiceSwitch(std::string_view arg);

// Program start of a daemon: the switches, or else the service until it stops. Returns the exit
// code for main().
int RunService(ServiceModule& module, int argc, char** argv);

}  // namespace hl::platform
