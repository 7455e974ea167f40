#include "platform/svcctl_systemd.h"

#include "platform/app_data.h"
#include "platform/service_account.h"
#include "platform/service_unit.h"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>

extern char** environ;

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

// Runs a program (found on PATH) with arguments, no shell, and collects what it prints.
CommandResult Run(const std::vector<std::string>& args) {
  CommandResult result;
  int outPipe[2], errPipe[2];
  if (::pipe2(outPipe, O_CLOEXEC) != 0) ThrowErrno(errno);
  if (::pipe2(errPipe, O_CLOEXEC) != 0) {
    int err = errno;
    ::close(outPipe[0]);
    ::close(outPipe[1]);
    ThrowErrno(err);
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, outPipe[1], 1);
  posix_spawn_file_actions_adddup2(&actions, errPipe[1], 2);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  std::vector<std::string> copy = args;
  std::vector<char*> argv;
  for (std::string& arg : copy) argv.push_back(arg.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  int spawned = ::posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(outPipe[1]);
  ::close(errPipe[1]);
  if (spawned != 0) {
    ::close(outPipe[0]);
    ::close(errPipe[0]);
    ThrowErrno(spawned);
  }
  pollfd fds[2] = {{outPipe[0], POLLIN, 0}, {errPipe[0], POLLIN, 0}};
  int open = 2;
  while (open > 0) {
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      char buffer[4096];
      ssize_t n = ::read(fds[i].fd, buffer, sizeof buffer);
      if (n > 0) {
        (i == 0 ? result.out : result.err).append(buffer, static_cast<size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        ::close(fds[i].fd);
        fds[i].fd = -1;
        --open;
      }
    }
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  result.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return result;
}

std::string Trimmed(std::string text) {
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) text.pop_back();
  size_t start = 0;
  while (start < text.size() && std::isspace(static_cast<unsigned char>(text[start]))) ++start;
  return text.substr(start);
}

CommandResult Systemctl(std::vector<std::string> args) {
  args.insert(args.begin(), "systemctl");
  return Run(args);
}

void SystemctlOrThrow(std::vector<std::string> args) {
  CommandResult result = Systemctl(std::move(args));
  if (result.exitCode != 0) {
    std::string text = Trimmed(result.err.empty() ? result.out : result.err);
    throw Error(ErrorCode::Failed, text.empty() ? "systemctl failed." : text);
  }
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
    Systemctl({"disable", UnitName(name())});
    if (::unlink(UnitPath(name()).c_str()) != 0) {
      if (errno == ENOENT) throw Error(ErrorCode::DoesNotExist, "The service is not installed.");
      ThrowErrno(errno);
    }
    Systemctl({"daemon-reload"});
  }
};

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
    int err = errno;
    ::close(fd);
    if (written != static_cast<ssize_t>(text.size())) {
      ::unlink(path.c_str());
      ThrowErrno(written < 0 ? err : EIO);
    }
    SystemctlOrThrow({"daemon-reload"});
    if (config.startType == StartType::Automatic) SystemctlOrThrow({"enable", UnitName(config.name)});
    if (config.startType == StartType::Disabled) SystemctlOrThrow({"mask", UnitName(config.name)});
    return std::make_unique<SystemdService>(config.name);
  }

 private:
  bool writable_;
};

}  // namespace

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
