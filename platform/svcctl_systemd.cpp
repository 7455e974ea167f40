#include "platform/svcctl_systemd.h"

#include "platform/app_data.h"
#include "platform/bounded_run.h"
#include "platform/service_account.h"
#include "platform/service_unit.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>

namespace hl::svcctl::systemd {

namespace {

constexpr uint32_t kWriteRights = ~0x0005u;
constexpr uint32_t kPendingWaitHint = 500;  // systemd reports no progress; ask to be polled twice a second

[[noreturn]] void ThrowErrno(int err) {
  ErrorCode code = (err == EACCES || err == EPERM || err == EROFS) ? ErrorCode::AccessDenied : ErrorCode::Failed;
  throw Error(code, std::strerror(err));
}

struct CommandResult {
  int exitCode = -1;
  std::string out;
  std::string err;
};

// Runs a program (found on PATH) with arguments, no shell, and collects what it prints. One that
// has not ended within `limit` is killed with every process it started, and the call fails; so a
// manager that does not answer cannot hold the caller.
CommandResult Run(const std::vector<std::string>& args, std::chrono::milliseconds limit) {
  platform::BoundedRun run = platform::RunBounded(args, limit);
  if (run.spawnError != 0) ThrowErrno(run.spawnError);
  if (run.timedOut) {
    long long seconds = (limit.count() + 999) / 1000;
    throw Error(ErrorCode::Failed, args[0] + " " + (args.size() > 1 ? args[1] : std::string()) +
                                       " did not finish within " + std::to_string(seconds) +
                                       (seconds == 1 ? " second." : " seconds."));
  }
  return {run.exitCode, std::move(run.out), std::move(run.err)};
}


std::string Trimmed(std::string text) {
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) text.pop_back();
  size_t start = 0;
  while (start < text.size() && std::isspace(static_cast<unsigned char>(text[start]))) ++start;
  return text.substr(start);
}

CommandResult Systemctl(std::vector<std::string> args) {
  args.insert(args.begin(), "systemctl");
  return Run(args, SystemctlTimeLimit());
}

// What systemctl said about its failure.
std::string FailureText(const CommandResult& result) {
  std::string text = Trimmed(result.err.empty() ? result.out : result.err);
  return text.empty() ? "systemctl failed." : text;
}

void SystemctlOrThrow(std::vector<std::string> args) {
  CommandResult result = Systemctl(std::move(args));
  if (result.exitCode != 0) throw Error(ErrorCode::Failed, FailureText(result));
}

std::string UnitName(const std::string& name) { return name + ".service"; }
std::string UnitPath(const std::string& name) { return std::string(kUnitFolder) + "/" + UnitName(name); }

class SystemdService final : public Service {
 public:
  explicit SystemdService(const std::string& name) : Service(name) {}

  void Start() override {
    if (QueryStatus().currentState == kRunning) throw Error(ErrorCode::AlreadyRunning, "The service is already running.");
    platform::PrepareServiceFolders();
    SystemctlOrThrow({"start", "--no-block", UnitName(name())});
  }

  void SendControl(Control control) override {
    if (control != Control::Stop)
      throw Error(ErrorCode::NotSupported, "Pause and continue are not supported by the systemd service manager.");
    uint32_t state = QueryStatus().currentState;
    if (state == kStopped) throw Error(ErrorCode::NotActive, "The service has not been started.");
    SystemctlOrThrow({"stop", "--no-block", UnitName(name())});
  }

  Status QueryStatus() override {
    CommandResult result = Systemctl({"show", "-p", "ActiveState", "-p", "SubState", "-p", "ExecMainStatus",
                                      UnitName(name())});
    if (result.exitCode != 0) throw Error(ErrorCode::Failed, Trimmed(result.err));
    return StatusFromShow(result.out);
  }

  Config QueryConfig() override {
    CommandResult result = Systemctl({"show", "-p", "Description", "-p", "ExecStart", "-p", "UnitFileState",
                                      "-p", "LoadState", UnitName(name())});
    if (result.exitCode != 0) throw Error(ErrorCode::Failed, Trimmed(result.err));
    auto values = ParseShow(result.out);
    if (values["LoadState"] == "not-found") throw Error(ErrorCode::DoesNotExist, "The service is not installed.");
    Config config;
    config.name = name();
    config.displayName = values["Description"];
    config.programPath = ExecPathFromShow(values["ExecStart"]);
    const std::string& fileState = values["UnitFileState"];
    config.startType = fileState == "enabled"    ? StartType::Automatic
                       : fileState == "disabled" ? StartType::Manual
                       : fileState == "masked"   ? StartType::Disabled
                                                 : StartType::Manual;
    config.account = "LocalSystem";
    return config;
  }

  void Delete() override {
    CommandResult disabled = Systemctl({"disable", UnitName(name())});
    struct stat st {};
    if (::lstat(UnitPath(name()).c_str(), &st) != 0) {
      if (errno == ENOENT) throw Error(ErrorCode::DoesNotExist, "The service is not installed.");
      ThrowErrno(errno);
    }
    // Links that still start it at boot must not outlive its unit file: then nothing is removed.
    if (disabled.exitCode != 0) throw Error(ErrorCode::Failed, FailureText(disabled));
    if (::unlink(UnitPath(name()).c_str()) != 0) ThrowErrno(errno);
    // The unit file is gone, so the registration is; the manager forgets it at the latest on its
    // next reload, so a reload that fails now does not undo the removal.
    try {
      Systemctl({"daemon-reload"});
    } catch (const Error&) {
    }
  }
};

// Undoes a registration that failed half-way; each step is tried whatever the one before did.
void TakeBack(const std::string& name) {
  try {
    Systemctl({"disable", UnitName(name)});
  } catch (const Error&) {
  }
  ::unlink(UnitPath(name).c_str());
  try {
    Systemctl({"daemon-reload"});
  } catch (const Error&) {
  }
}

class SystemdManager final : public Manager {
 public:
  explicit SystemdManager(bool writable) : writable_(writable) {}

  std::unique_ptr<Service> OpenService(const std::string& name, uint32_t) override {
    if (!ValidUnitName(name)) throw Error(ErrorCode::InvalidName, "The service name is not valid.");
    CommandResult result = Systemctl({"show", "-p", "LoadState", UnitName(name)});
    if (result.exitCode != 0) throw Error(ErrorCode::Failed, Trimmed(result.err));
    if (ParseShow(result.out)["LoadState"] == "not-found")
      throw Error(ErrorCode::DoesNotExist, "The service is not installed.");
    return std::make_unique<SystemdService>(name);
  }

  std::unique_ptr<Service> CreateService(const Config& config) override {
    if (!writable_) ThrowErrno(EACCES);
    if (!ValidUnitName(config.name)) throw Error(ErrorCode::InvalidName, "The service name is not valid.");
    // An ExecStart that does not begin with "/" may begin with a prefix that changes how it runs.
    if (config.programPath.empty() || config.programPath[0] != '/')
      throw Error(ErrorCode::Failed, "The program of a service must be given by its full path.");
    // The unit runs as the service account, which must exist before it is written.
    if (std::string error; !platform::PrepareServiceUnits(error)) throw Error(ErrorCode::Failed, error);
    std::vector<std::pair<std::string, std::string>> environment;
    environment.emplace_back("HOURLOOM_APPDATA", platform::CommonAppDataRoot());
    if (const char* port = std::getenv("HOURLOOM_PORT"); port && *port) environment.emplace_back("HOURLOOM_PORT", port);
    std::string text = UnitText(config, environment);
    std::string path = UnitPath(config.name);
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0) {
      if (errno == EEXIST) throw Error(ErrorCode::AlreadyExists, "The service already exists.");
      ThrowErrno(errno);
    }
    ssize_t written = ::write(fd, text.data(), text.size());
    int err = written < 0 ? errno : EIO;
    // A file system may report a failed write only when the file is closed.
    if (::close(fd) != 0 && written == static_cast<ssize_t>(text.size())) {
      err = errno;
      written = -1;
    }
    if (written != static_cast<ssize_t>(text.size())) {
      ::unlink(path.c_str());
      ThrowErrno(err);
    }
    // A registration that cannot be completed is taken back whole: no unit file, no half-made
    // enable links, and the manager forgets the unit again.
    try {
      SystemctlOrThrow({"daemon-reload"});
      if (config.startType == StartType::Automatic) SystemctlOrThrow({"enable", UnitName(config.name)});
      if (config.startType == StartType::Disabled) SystemctlOrThrow({"mask", UnitName(config.name)});
    } catch (const Error&) {
      TakeBack(config.name);
      throw;
    }
    return std::make_unique<SystemdService>(config.name);
  }

 private:
  bool writable_;
};

}  // namespace

std::chrono::milliseconds SystemctlTimeLimit() {
  if (const char* seconds = std::getenv("HOURLOOM_SYSTEMCTL_WAIT_SECONDS"); seconds && *seconds) {
    double value = std::atof(seconds);
    if (value > 0) return std::chrono::milliseconds(static_cast<long long>(value * 1000));
  }
  return kSystemctlTimeLimit;
}

bool IsSystemdBooted() {
  struct stat st {};
  return ::lstat("/run/systemd/system", &st) == 0 && S_ISDIR(st.st_mode);
}

bool ValidUnitName(const std::string& name) {
  if (name.empty() || name.size() > 200) return false;
  for (unsigned char c : name)
    if (!std::isalnum(c) && std::strchr(":_.-@", c) == nullptr) return false;
  return true;
}

std::string UnitText(const Config& config, const std::vector<std::pair<std::string, std::string>>& environment) {
  return platform::UnitFileText(platform::OurServiceUnit(config.displayName, config.programPath, environment));
}

std::map<std::string, std::string> ParseShow(const std::string& output) {
  std::map<std::string, std::string> values;
  size_t pos = 0;
  while (pos < output.size()) {
    size_t end = output.find('\n', pos);
    if (end == std::string::npos) end = output.size();
    std::string line = output.substr(pos, end - pos);
    size_t eq = line.find('=');
    if (eq != std::string::npos) values[line.substr(0, eq)] = line.substr(eq + 1);
    pos = end + 1;
  }
  return values;
}

uint32_t StateFromActiveState(const std::string& activeState) {
  if (activeState == "active" || activeState == "reloading") return kRunning;
  if (activeState == "activating") return kStartPending;
  if (activeState == "deactivating") return kStopPending;
  if (activeState == "inactive" || activeState == "failed") return kStopped;
  return 0;
}

Status StatusFromShow(const std::string& output) {
  auto values = ParseShow(output);
  Status status;
  status.serviceType = kOwnProcess;
  status.currentState = StateFromActiveState(values["ActiveState"]);
  if (status.currentState == kRunning) status.controlsAccepted = kAcceptStop | kAcceptShutdown;
  if (status.currentState == kStartPending || status.currentState == kStopPending) status.waitHint = kPendingWaitHint;
  if (values["ActiveState"] == "failed") {
    status.win32ExitCode = 1;
    status.serviceSpecificExitCode = static_cast<uint32_t>(std::strtoul(values["ExecMainStatus"].c_str(), nullptr, 10));
  }
  return status;
}

std::string ExecPathFromShow(const std::string& execStart) {
  const std::string key = "path=";
  size_t start = execStart.find(key);
  if (start == std::string::npos) return Trimmed(execStart);
  start += key.size();
  size_t end = execStart.find(" ;", start);
  return execStart.substr(start, end == std::string::npos ? std::string::npos : end - start);
}

std::unique_ptr<Manager> OpenSystemdManager(uint32_t access) {
  bool writable = (access & kWriteRights) != 0;
  // The service account cannot write units, but polkit lets it start and stop the server's unit
  // (platform/service_unit.h): so the monitor service keeps the server running.
  if (writable && ::access(kUnitFolder, W_OK) != 0 && !platform::RunningAsServiceAccount()) ThrowErrno(errno);
  return std::make_unique<SystemdManager>(writable);
}

}  // namespace hl::svcctl::systemd
