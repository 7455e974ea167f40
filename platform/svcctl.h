#pragma once
// The service control manager of this machine, behind one interface with two backends:
//
//   local    The embedded default. A registry folder of its own under the app-data root
//            (<root>/Hourloom/services/), one file per service. Start spawns the program detached
//            in its own session; the program's service framework (platform/service_app.h)
//            publishes its status record in a status file there; stop, pause and continue are the
//            signals SIGTERM, SIGUSR1 and SIGUSR2. Works as any user, needs nothing running.
//   systemd  Unit files in /etc/systemd/system, systemctl for enable/start/stop, `systemctl show`
//            for the state. Pause and continue are refused.
//
// HOURLOOM_SCM=local|systemd picks the backend; without it systemd is used when PID 1 is systemd
// and we are root, else local.
//
// Every failure is an svcctl::Error carrying a code (so "already exists" can be told apart) and
// the system's text for it. Objects are handles: destroying one closes it.

#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>

namespace hl::svcctl {

// Access rights. The manager and services are always opened with full access; the local backend
// needs a writable registry folder for it.
constexpr uint32_t SC_MANAGER_ALL_ACCESS = 0xF003F;
constexpr uint32_t SERVICE_ALL_ACCESS = 0xF01FF;

// Service types, states and accepted controls of the status record.
constexpr uint32_t kOwnProcess = 0x10;
enum State : uint32_t {
  kStopped = 1,
  kStartPending = 2,
  kStopPending = 3,
  kRunning = 4,
  kContinuePending = 5,
  kPausePending = 6,
  kPaused = 7,
};
enum Accept : uint32_t {
  kAcceptStop = 0x1,
  kAcceptPauseContinue = 0x2,
  kAcceptShutdown = 0x4,
};

// The status record: seven 32-bit fields in this order. Zero-filled means "no status at all".
struct Status {
  uint32_t serviceType = 0;
  uint32_t currentState = 0;
  uint32_t controlsAccepted = 0;
  uint32_t win32ExitCode = 0;
  uint32_t serviceSpecificExitCode = 0;
  uint32_t checkPoint = 0;
  uint32_t waitHint = 0;  // milliseconds
  bool operator==(const Status&) const = default;
};

enum class StartType { Automatic, Manual, Disabled };

// What a registration holds.
struct Config {
  std::string name;
  std::string displayName;
  std::string programPath;  // run as it stands: one program, no arguments, no shell
  StartType startType = StartType::Automatic;
  std::string account = "LocalSystem";
};

enum class Control { Stop, Pause, Continue };

enum class ErrorCode {
  Failed,               // any other system failure; the text says which
  AccessDenied,         // the manager or service cannot be opened with the rights asked for
  DoesNotExist,         // no service of that name is registered
  AlreadyExists,        // create: a service of that name is registered already
  AlreadyRunning,       // start: the service runs
  NotActive,            // control: the service does not run
  CannotAcceptControl,  // control: the service does not accept it in its present state
  NotSupported,         // the backend cannot do this at all (pause/continue under systemd)
  InvalidName,          // a name that cannot be a service name
};

class Error : public std::runtime_error {
 public:
  Error(ErrorCode code, const std::string& systemText)
      : std::runtime_error(systemText), code_(code) {}
  ErrorCode code() const { return code_; }
  // The system's text for the failure, e.g. "Permission denied".
  std::string systemText() const { return what(); }

 private:
  ErrorCode code_;
};

// An open service.
class Service {
 public:
  virtual ~Service() = default;
  const std::string& name() const { return name_; }

  // Starts the program with no arguments; returns once it has been launched, not when it runs.
  // AlreadyRunning when it runs already.
  virtual void Start() = 0;
  // Sends a control request; returns at once. The service answers through its status record.
  virtual void SendControl(Control control) = 0;
  virtual Status QueryStatus() = 0;
  virtual Config QueryConfig() = 0;
  // Removes the registration. A running program is left running.
  virtual void Delete() = 0;

 protected:
  explicit Service(std::string name) : name_(std::move(name)) {}

 private:
  std::string name_;
};

// An open service control manager.
class Manager {
 public:
  virtual ~Manager() = default;
  // DoesNotExist when no service of that name is registered.
  virtual std::unique_ptr<Service> OpenService(const std::string& name, uint32_t access) = 0;
  // Registers a service (own process, normal error control, no dependencies, the account given).
  // AlreadyExists leaves the existing registration unchanged.
  virtual std::unique_ptr<Service> CreateService(const Config& config) = 0;
};

enum class Backend { Local, Systemd };

// HOURLOOM_SCM when set ("local" or "systemd", any case), else the default described above.
Backend SelectedBackend();
const char* BackendName(Backend backend);

// Opens the manager of the selected backend. AccessDenied (or Failed with the system's text) when
// it cannot be opened with the access asked for.
std::unique_ptr<Manager> OpenManager(uint32_t access = SC_MANAGER_ALL_ACCESS);
std::unique_ptr<Manager> OpenManager(Backend backend, uint32_t access);

// Display name of a state: "Stopped", "Start Pending", ..., "Unknown" for anything else.
const char* StateName(uint32_t state);

}  // namespace hl::svcctl
