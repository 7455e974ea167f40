/*
 * Runs a daemon's ServiceModule either as a registration step or as the service itself, depending
 * on the INSTALL, UNINSTALL and SILENT switches. While the service runs, a signal handler writes
 * each control signal's number as one byte into a pipe. ProcessRequests reads those bytes on the
 * service thread and hands them to HandleStop, HandlePause or HandleContinue, which call the
 * module's handlers through Guarded and publish every state change. Publish keeps the last record
 * in status_ and writes it to the local manager's status file when one was named. READY=1 and
 * STOPPING=1 go separately to systemd's notify socket.
 */
#include "platform/service_app.h"
#include "platform/text.h"

#include "platform/service_account.h"
#include "platform/svcctl_local.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <iostream>

namespace hl::platform {

namespace {

// Control requests travel from the signal handler to the service thread through this pipe.
int g_requestPipe[2] = {-1, -1};

// Uses only async-signal-safe steps: a single one-byte write. errno is saved and restored so the
// interrupted code still sees its own value. The pipe is non-blocking, so a write into a full pipe
// fails instead of stalling the handler.
void RecordRequest(int signal) {
  int saved = errno;
  unsigned char code = static_cast<unsigned char>(signal);
  (void)!::write(g_requestPipe[1], &code, 1);
  errno = saved;
}

bool InstallRequestHandlers() {
  // The pipe is made only once, and later calls reuse it. O_NONBLOCK lets NextRequest poll without
  // waiting, and O_CLOEXEC keeps both ends out of programs the service executes.
  if (g_requestPipe[0] < 0 && ::pipe2(g_requestPipe, O_CLOEXEC | O_NONBLOCK) != 0) return false;
  struct sigaction action {};
  action.sa_handler = RecordRequest;
  // SA_RESTART makes system calls interrupted by a request resume instead of failing with EINTR.
  action.sa_flags = SA_RESTART;
  sigemptyset(&action.sa_mask);
  sigset_t unblock;
  sigemptyset(&unblock);
  for (int signal : {SIGTERM, SIGINT, SIGUSR1, SIGUSR2, SIGPWR}) {
    ::sigaction(signal, &action, nullptr);
    sigaddset(&unblock, signal);
  }
  ::pthread_sigmask(SIG_UNBLOCK, &unblock, nullptr);
  return true;
}

// The next recorded request, waiting for one when `block`; 0 when there is none.
int NextRequest(bool block) {
  // 0 is not a signal number, so it can stand for "no request". An empty pipe makes read fail.
  // When blocking, poll then waits with no timeout, and the loop reads again.
  for (;;) {
    unsigned char code = 0;
    ssize_t n = ::read(g_requestPipe[0], &code, 1);
    if (n == 1) return code;
    if (n < 0 && errno == EINTR) continue;
    if (!block) return 0;
    pollfd fd{g_requestPipe[0], POLLIN, 0};
    ::poll(&fd, 1, -1);
  }
}

// Tells systemd about the service when it started us as Type=notify.
void NotifySystemd(const char* message) {
  // Does nothing unless systemd set NOTIFY_SOCKET.
  const char* socketPath = std::getenv("NOTIFY_SOCKET");
  if (!socketPath || !*socketPath) return;
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  size_t length = std::strlen(socketPath);
  // Only paths that fit sun_path and start with "/" or "@" are used.
  if (length >= sizeof address.sun_path || (socketPath[0] != '/' && socketPath[0] != '@')) return;
  std::memcpy(address.sun_path, socketPath, length);
  // The address length counts only the path bytes with no terminator, which an abstract address
  // (leading NUL) requires.
  if (address.sun_path[0] == '@') address.sun_path[0] = '\0';  // abstract socket
  int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return;
  ::sendto(fd, message, std::strlen(message), MSG_NOSIGNAL, reinterpret_cast<sockaddr*>(&address),
           static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + length));
  ::close(fd);
}

// These are the states that Publish gives rising check points and the wait hint.
bool IsPending(uint32_t state) {
  return state == svcctl::kStartPending || state == svcctl::kStopPending || state == svcctl::kContinuePending ||
         state == svcctl::kPausePending;
}

void ReportHandlerFailure(const char* handler, const char* what) {
  std::cerr << handler << " failed: " << what << std::endl;
}

// Runs one handler; a failure is reported and counts as a refusal.
template <typename Fn>
bool Guarded(const char* handler, Fn&& fn) {
  // Catches every exception and returns false. A handler's own refusal flag is separate, and the
  // caller combines the two.
  try {
    fn();
    return true;
  } catch (const std::exception& e) {
    ReportHandlerFailure(handler, e.what());
  } catch (...) {
    ReportHandlerFailure(handler, "unknown failure");
  }
  return false;
}

std::string OwnProgramPath() {
  char buffer[4096];
  // readlink writes no terminator, so only n bytes are taken. The result is empty when the link
  // cannot be read.
  ssize_t n = ::readlink("/proc/self/exe", buffer, sizeof buffer - 1);
  return n > 0 ? std::string(buffer, static_cast<size_t>(n)) : std::string();
}

bool SwitchIs(std::string_view arg, std::string_view name) {
  // One sign, then the name compared without regard to case. "--install" leaves "-install" and
  // fails. A lone "/" leaves "" and fails.
  return !arg.empty() && (arg[0] == '/' || arg[0] == '-') && SameText(arg.substr(1), name);
}

}  // namespace

ServiceModule::ServiceModule(std::string name, std::string displayName)
    : name_(std::move(name)), displayName_(std::move(displayName)) {}

ServiceModule::~ServiceModule() = default;

void ServiceModule::OnStart(bool&) {}
// Blocks until a request has been handled, and loops until a stop or shutdown is accepted.
void ServiceModule::OnExecute() {
  while (!Terminated()) ProcessRequests(true);
}
void ServiceModule::OnPause(bool&) {}
void ServiceModule::OnContinue(bool&) {}
void ServiceModule::OnStop(bool&) {}
void ServiceModule::OnShutdown() {}
void ServiceModule::LogNotice(const std::string& text) { std::cerr << text << std::endl; }
void ServiceModule::AfterInstall() {}
void ServiceModule::AfterUninstall() {}

// Stop is always accepted; pause/continue and shutdown are accepted only as the settings allow.
uint32_t ServiceModule::AcceptedControls() const {
  uint32_t accepted = svcctl::kAcceptStop;
  if (acceptPauseContinue) accepted |= svcctl::kAcceptPauseContinue;
  if (acceptShutdown) accepted |= svcctl::kAcceptShutdown;
  return accepted;
}

void ServiceModule::Publish(const svcctl::Status& status) {
  status_ = status;
  // status_ is updated even when writing the file fails; the failure is only reported.
  if (!statusFile_.empty() && !svcctl::local::WriteStatusFile(statusFile_, status_))
    std::cerr << "Unable to publish the service status to " << statusFile_ << ": " << std::strerror(errno) << std::endl;
}

void ServiceModule::Publish(uint32_t state) {
  svcctl::Status status = status_;
  status.serviceType = svcctl::kOwnProcess;
  if (IsPending(state)) {
    // Check point 1 on entering a pending state, then the previous value plus one while it stays
    // the same. Example: start pending gives 1, and two ReportProgress calls give 2 and 3. While
    // pending, no controls are accepted.
    status.checkPoint = state == status_.currentState ? status_.checkPoint + 1 : 1;
    status.waitHint = waitHint;
    status.controlsAccepted = 0;
  } else {
    status.checkPoint = 0;
    status.waitHint = 0;
    status.controlsAccepted = state == svcctl::kStopped ? 0 : AcceptedControls();
  }
  status.currentState = state;
  Publish(status);
}

// In a pending state this bumps the check point. In a settled state it republishes with check
// point 0.
void ServiceModule::ReportProgress() { Publish(status_.currentState); }

void ServiceModule::ReportProgress(uint32_t checkPoint, uint32_t waitHintMs) {
  svcctl::Status status = status_;
  status.checkPoint = checkPoint;
  status.waitHint = waitHintMs;
  Publish(status);
}

void ServiceModule::HandleStop(bool shutdown) {
  // The prior state is kept so that a refused stop restores running or paused. Shutdown cannot be
  // refused, and it terminates even if OnShutdown throws. An OnStop that throws without setting
  // the flag false still counts as stopped.
  uint32_t before = status_.currentState;
  Publish(svcctl::kStopPending);
  if (shutdown) {
    Guarded("OnShutdown", [&] { OnShutdown(); });
    terminated_ = true;
    return;
  }
  bool stopped = true;
  Guarded("OnStop", [&] { OnStop(stopped); });
  if (stopped) {
    terminated_ = true;
    paused_ = false;
  } else {
    Publish(before);
  }
}

void ServiceModule::HandlePause() {
  // Ignored when pausing is not accepted or the service is already paused. If OnPause throws, the
  // service returns to running.
  if (!acceptPauseContinue || paused_) return;
  Publish(svcctl::kPausePending);
  bool paused = true;
  if (!Guarded("OnPause", [&] { OnPause(paused); })) paused = false;
  paused_ = paused;
  Publish(paused ? svcctl::kPaused : svcctl::kRunning);
}

void ServiceModule::HandleContinue() {
  // Only a paused service continues. A refusal or a throw leaves it paused.
  if (!paused_) return;
  Publish(svcctl::kContinuePending);
  bool continued = true;
  if (!Guarded("OnContinue", [&] { OnContinue(continued); })) continued = false;
  paused_ = !continued;
  Publish(continued ? svcctl::kRunning : svcctl::kPaused);
}

void ServiceModule::ProcessRequests(bool wait) {
  // There is nothing to read before Run has installed the handlers.
  if (g_requestPipe[0] < 0) return;
  bool handled = false;
  while (!terminated_) {
    // While paused it always blocks, so it returns only when running and the pipe is empty. With
    // wait=true it blocks for the first request only, then drains the rest. Example: two requests
    // pending are both handled, and the third read returns 0.
    bool block = paused_ || (wait && !handled);
    int request = NextRequest(block);
    if (request == 0) return;
    switch (request) {
      case SIGTERM:
      case SIGINT: HandleStop(false); break;
      case SIGPWR: HandleStop(true); break;
      case SIGUSR1: HandlePause(); break;
      case SIGUSR2: HandleContinue(); break;
      // Other bytes cannot come from the handler's five signals and are skipped.
      default: break;
    }
    handled = true;
  }
}

bool IsServiceSwitch(std::string_view arg) {
  return SwitchIs(arg, "install") || SwitchIs(arg, "uninstall") || SwitchIs(arg, "silent");
}

ServiceSwitches ParseServiceSwitches(int argc, char** argv) {
  ServiceSwitches switches;
  // Starts at 1 to skip the program name. Non-switch arguments keep their order in `others`.
  for (int i = 1; i < argc; ++i) {
    const char* arg = argv[i];
    if (SwitchIs(arg, "install")) switches.install = true;
    else if (SwitchIs(arg, "uninstall")) switches.uninstall = true;
    else if (SwitchIs(arg, "silent")) switches.silent = true;
    else switches.others.emplace_back(arg);
  }
  return switches;
}

struct ServiceRunner {
  static int Register(ServiceModule& module, const ServiceSwitches& switches) {
    // SILENT only drops the messages; the exit code is the same.
    std::ostream* out = switches.silent ? nullptr : &std::cerr;
    const std::string& name = module.Name();
    try {
      auto manager = svcctl::OpenManager(svcctl::SC_MANAGER_ALL_ACCESS);
      // When both INSTALL and UNINSTALL are given, INSTALL wins.
      if (switches.install) {
        svcctl::Config config;
        config.name = name;
        config.displayName = module.DisplayName();
        config.programPath = OwnProgramPath();
        config.startType = module.startType;
        manager->CreateService(config);
        if (out) *out << "The service " << name << " (" << module.DisplayName() << ") has been installed." << std::endl;
        // A failing AfterInstall gives exit code 1, although the registration stays.
        if (!Guarded("AfterInstall", [&] { module.AfterInstall(); })) return 1;
      } else {
        manager->OpenService(name, svcctl::SERVICE_ALL_ACCESS)->Delete();
        if (out) *out << "The service " << name << " has been removed." << std::endl;
        if (!Guarded("AfterUninstall", [&] { module.AfterUninstall(); })) return 1;
      }
      return 0;
    } catch (const svcctl::Error& e) {
      if (out)
        *out << "The service " << name << " could not be " << (switches.install ? "installed" : "removed") << ": "
             << e.what() << std::endl;
      return 1;
    }
  }

  static int Run(ServiceModule& module) {
    if (const char* file = std::getenv(svcctl::local::kStatusFileVariable); file && *file) module.statusFile_ = file;
    // The handlers are installed before OnStart, so a stop sent during start waits in the pipe
    // until OnExecute processes requests.
    if (!InstallRequestHandlers()) {
      std::cerr << "Unable to receive control requests: " << std::strerror(errno) << std::endl;
      return 1;
    }
    module.Publish(svcctl::kStartPending);
    const char* notifySocket = std::getenv("NOTIFY_SOCKET");
    // The notice is logged only when a service manager started the program, not when it is run by
    // hand.
    if (!module.statusFile_.empty() || (notifySocket && *notifySocket)) {
      if (std::string notice = RootServiceNotice(); !notice.empty())
        Guarded("LogNotice", [&] { module.LogNotice(notice); });
    }
    bool started = true;
    // A throw or a refusal both publish stopped with exit code 1, skipping stop pending.
    if (!Guarded("OnStart", [&] { module.OnStart(started); })) started = false;
    if (!started) {
      svcctl::Status stopped;
      stopped.serviceType = svcctl::kOwnProcess;
      stopped.currentState = svcctl::kStopped;
      stopped.win32ExitCode = 1;
      module.Publish(stopped);
      NotifySystemd("STOPPING=1");
      return 1;
    }
    module.Publish(svcctl::kRunning);
    NotifySystemd("READY=1");
    // An OnExecute that throws is reported and treated as having returned.
    Guarded("OnExecute", [&] { module.OnExecute(); });
    NotifySystemd("STOPPING=1");
    // When OnExecute returns on its own, the state still passes through stop pending before
    // stopped. When a stop already published stop pending, no second check point is added.
    if (module.status_.currentState != svcctl::kStopPending) module.Publish(svcctl::kStopPending);
    module.Publish(svcctl::kStopped);
    return 0;
  }
};

int RunService(ServiceModule& module, int argc, char** argv) {
  ServiceSwitches switches = ParseServiceSwitches(argc, argv);
  if (switches.install || switches.uninstall) return ServiceRunner::Register(module, switches);
  return ServiceRunner::Run(module);
}

}  // namespace hl::platform
