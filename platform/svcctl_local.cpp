#include "platform/svcctl_local.h"

#include "platform/app_data.h"
#include "platform/process_table.h"
#include "platform/service_account.h"
#include "platform/text.h"
#include "platform/write_all.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <ctime>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <optional>
#include <vector>

extern char** environ;

namespace hl::svcctl::local {

namespace {

constexpr uint32_t kWriteRights = ~0x0005u;  // anything beyond connect and enumerate needs writing

[[noreturn]] void ThrowErrno(int err) {
  ErrorCode code = (err == EACCES || err == EPERM || err == EROFS) ? ErrorCode::AccessDenied : ErrorCode::Failed;
  throw Error(code, std::strerror(err));
}

// Our files are plain files: a symbolic link or a pipe in their place is not read.
int OpenOurFile(const std::string& path) {
  return ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
}

bool ReadWholeFile(int fd, std::string& content) {
  content.clear();
  char buffer[4096];
  for (;;) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) break;
    content.append(buffer, static_cast<size_t>(n));
  }
  return true;
}

bool ReadWholeFile(const std::string& path, std::string& content) {
  int fd = OpenOurFile(path);
  if (fd < 0) return false;
  bool read = ReadWholeFile(fd, content);
  int err = errno;
  ::close(fd);
  errno = err;
  return read;
}

// Creates a new file for writing; whatever is in its place (a leftover, a symbolic link) is removed
// first, never written through.
int CreateNewFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0 && errno == EEXIST && ::unlink(path.c_str()) == 0)
    fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
  return fd;
}

// Writes a file beside `path` and renames it over `path`. False with errno set on failure.
bool ReplaceFile(const std::string& path, const std::string& content) {
  std::string temp = path + "." + std::to_string(::getpid()) + ".tmp";
  int fd = CreateNewFile(temp);
  if (fd < 0) return false;
  bool ok = platform::WriteAll(fd, content.data(), content.size());
  int err = errno;
  ::close(fd);
  if (ok && ::rename(temp.c_str(), path.c_str()) == 0) return true;
  if (ok) err = errno;
  ::unlink(temp.c_str());
  errno = err;
  return false;
}

bool MakeFolders(const std::string& path) {
  std::string partial;
  size_t pos = 0;
  while (pos != std::string::npos) {
    pos = path.find('/', pos + 1);
    partial = path.substr(0, pos);
    if (partial.empty()) continue;
    if (::mkdir(partial.c_str(), 0755) != 0 && errno != EEXIST) return false;
    struct stat st {};
    if (::stat(partial.c_str(), &st) != 0) return false;
    if (!S_ISDIR(st.st_mode)) {
      errno = ENOTDIR;
      return false;
    }
  }
  return true;
}

std::string KeyValue(const std::string& content, const std::string& key) {
  size_t pos = 0;
  while (pos < content.size()) {
    size_t end = content.find('\n', pos);
    if (end == std::string::npos) end = content.size();
    std::string line = content.substr(pos, end - pos);
    if (line.size() > key.size() && line.compare(0, key.size(), key) == 0 && line[key.size()] == '=')
      return line.substr(key.size() + 1);
    pos = end + 1;
  }
  return {};
}

const char* StartTypeText(StartType type) {
  switch (type) {
    case StartType::Automatic: return "auto";
    case StartType::Manual: return "demand";
    case StartType::Disabled: return "disabled";
  }
  return "auto";
}

StartType StartTypeFromText(const std::string& text) {
  if (text == "demand") return StartType::Manual;
  if (text == "disabled") return StartType::Disabled;
  return StartType::Automatic;
}

bool HasLineBreak(const std::string& text) { return text.find_first_of("\r\n") != std::string::npos; }

// The record the manager writes before it starts a program carries this mark after the seven
// fields; the program's own reports never do.
constexpr const char* kLaunchMark = " launch";
constexpr long long kSimpleServiceGraceMs = 2000;
// How long a start waits for a program that has reported itself stopped to end, and how often it looks.
constexpr int kExitWaitMs = 5000;
constexpr int kExitPollMs = 20;

std::string LaunchRecord(const Status& status) {
  std::string line = EncodeStatus(status);
  line.insert(line.size() - 1, kLaunchMark);
  return line;
}

bool IsLaunchRecord(const std::string& content) { return content.find(kLaunchMark) != std::string::npos; }

Status StoppedStatus() {
  Status status;
  status.serviceType = kOwnProcess;
  status.currentState = kStopped;
  return status;
}

// Holds an exclusive lock on one service's files while it lives.
class ServiceLock {
 public:
  explicit ServiceLock(const std::string& path) {
    // Read access is enough for a lock, so a lock file another user of the registry made serves too.
    fd_ = ::open(path.c_str(), O_RDONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0644);
    if (fd_ >= 0) ::flock(fd_, LOCK_EX);
  }
  ~ServiceLock() {
    if (fd_ >= 0) ::close(fd_);
  }
  ServiceLock(const ServiceLock&) = delete;
  ServiceLock& operator=(const ServiceLock&) = delete;

 private:
  int fd_ = -1;
};

class LocalService final : public Service {
 public:
  LocalService(const std::string& folder, const std::string& name)
      : Service(name), base_(folder + "/" + platform::LowerCase(name)), folder_(folder) {}

  void Start() override;
  void SendControl(Control control) override;
  Status QueryStatus() override;
  Config QueryConfig() override;
  void Delete() override;

 private:
  std::string File(const char* suffix) const { return base_ + suffix; }
  // PID of the program started last when it still runs, else 0.
  pid_t LivePid() const;
  pid_t Spawn(const Config& config);
  bool LaunchedLongAgo() const;

  std::string base_;
  std::string folder_;
};

pid_t LocalService::LivePid() const {
  int fd = OpenOurFile(File(".pid"));
  if (fd < 0) return 0;
  std::string content;
  struct stat st {};
  bool read = ReadWholeFile(fd, content) && ::fstat(fd, &st) == 0;
  ::close(fd);
  if (!read) return 0;
  long long pid = 0;
  unsigned long long startTime = 0;
  if (std::sscanf(content.c_str(), "%lld %llu", &pid, &startTime) != 2 || pid <= 0 || startTime == 0) return 0;
  if (!platform::ProcessAlive(static_cast<pid_t>(pid), startTime)) return 0;
  // Root's manager shares the registry with the service account's programs (the monitor service
  // starts the server too). A pid recorded by another user than root or us names one of that
  // user's own processes, or it is not trusted: signals sent to it must not reach anyone else.
  if (st.st_uid != 0 && st.st_uid != ::geteuid()) {
    uid_t owner = 0;
    if (!platform::ProcessRealUid(static_cast<pid_t>(pid), owner) || owner != st.st_uid) return 0;
  }
  return static_cast<pid_t>(pid);
}

Status LocalService::QueryStatus() {
  Status status;
  std::string content;
  bool haveFile = ReadWholeFile(File(".status"), content);
  int readError = errno;
  bool haveRecord = haveFile && DecodeStatus(content, status);
  if (LivePid() == 0) {
    // A program that is gone is stopped, whatever it last reported.
    if (haveRecord && status.currentState == kStopped) return status;
    return StoppedStatus();
  }
  // The manager writes a record before it starts the program, so a running program always has
  // one; a missing or damaged record is a failure, not a state.
  if (!haveFile) ThrowErrno(readError);
  if (!haveRecord) throw Error(ErrorCode::Failed, "The service status record is not valid.");
  // A program without the service framework never reports: once it has lived through the grace
  // period it counts as running and can be stopped.
  if (IsLaunchRecord(content) && LaunchedLongAgo()) {
    status.currentState = kRunning;
    status.controlsAccepted = kAcceptStop;
  }
  return status;
}

bool LocalService::LaunchedLongAgo() const {
  struct stat st {};
  if (::stat(File(".pid").c_str(), &st) != 0) return false;
  timespec now {};
  ::clock_gettime(CLOCK_REALTIME, &now);
  long long ageMs = (now.tv_sec - st.st_mtim.tv_sec) * 1000LL + (now.tv_nsec - st.st_mtim.tv_nsec) / 1000000;
  return ageMs >= kSimpleServiceGraceMs;
}

Config LocalService::QueryConfig() {
  std::string content;
  if (!ReadWholeFile(File(".service"), content)) {
    if (errno == ENOENT) throw Error(ErrorCode::DoesNotExist, "The service is not installed.");
    ThrowErrno(errno);
  }
  Config config;
  config.name = KeyValue(content, "Name");
  config.displayName = KeyValue(content, "DisplayName");
  config.programPath = KeyValue(content, "Path");
  config.startType = StartTypeFromText(KeyValue(content, "StartType"));
  config.account = KeyValue(content, "Account");
  return config;
}

void LocalService::Start() {
  Config config = QueryConfig();
  if (config.startType == StartType::Disabled) throw Error(ErrorCode::Failed, "The service is disabled.");
  ServiceLock lock(File(".lock"));
  if (pid_t running = LivePid(); running != 0) {
    // A program that has reported itself stopped may still be on its way out (destructors,
    // exit): a start right after a stop waits for it a little rather than fail.
    std::string content;
    Status reported;
    bool stoppedRecord = ReadWholeFile(File(".status"), content) && DecodeStatus(content, reported) &&
                         reported.currentState == kStopped;
    for (int waited = 0; stoppedRecord && waited < kExitWaitMs && LivePid() != 0; waited += kExitPollMs)
      ::usleep(kExitPollMs * 1000);
    if (LivePid() != 0) throw Error(ErrorCode::AlreadyRunning, "The service is already running.");
  }

  Status pending;
  pending.serviceType = kOwnProcess;
  pending.currentState = kStartPending;
  if (!ReplaceFile(File(".status"), LaunchRecord(pending))) ThrowErrno(errno);
  ::unlink(File(".pid").c_str());

  pid_t pid = 0;
  try {
    pid = Spawn(config);
  } catch (const Error&) {
    Status stopped = StoppedStatus();
    stopped.win32ExitCode = 1;
    WriteStatusFile(File(".status"), stopped);
    throw;
  }
  // Without its start time a pid could later name another process: a program gone that fast is
  // recorded as stopped instead.
  const unsigned long long startTime = platform::ProcessStartTime(pid);
  if (startTime == 0) {
    Status stopped = StoppedStatus();
    stopped.win32ExitCode = 1;
    WriteStatusFile(File(".status"), stopped);
    return;
  }
  std::string record = std::to_string(pid) + " " + std::to_string(startTime) + "\n";
  if (!ReplaceFile(File(".pid"), record)) {
    const int error = errno;
    ::kill(pid, SIGKILL);  // a program nobody could find again must not run on
    ThrowErrno(error);
  }
}

// Starts the program detached: a middle child makes a new session and forks the program, then
// exits, so the program belongs to no one here and leaves no zombie behind in this process.
pid_t LocalService::Spawn(const Config& config) {
  // Everything the children need is prepared before fork: only async-signal-safe calls follow.
  std::string path = config.programPath;
  std::string root = platform::CommonAppDataRoot();
  // Started by root, the program runs as the service account; the folders it writes become the
  // account's first. Where the account does not exist it runs as root (and says so itself).
  const std::optional<platform::Account> account = platform::AccountToDropTo();
  if (account) platform::PrepareServiceFolders();
  std::vector<std::string> env;
  for (char** entry = environ; entry && *entry; ++entry) {
    std::string_view item(*entry);
    if (item.starts_with("HOURLOOM_APPDATA=") || item.starts_with(std::string(kServiceNameVariable) + "=") ||
        item.starts_with(std::string(kStatusFileVariable) + "=") || item.starts_with("NOTIFY_SOCKET="))
      continue;
    if (account && (item.starts_with("HOME=") || item.starts_with("USER=") || item.starts_with("LOGNAME=") ||
                    item.starts_with("XDG_RUNTIME_DIR=")))
      continue;
    env.emplace_back(item);
  }
  env.push_back("HOURLOOM_APPDATA=" + root);
  env.push_back(std::string(kServiceNameVariable) + "=" + name());
  env.push_back(std::string(kStatusFileVariable) + "=" + File(".status"));
  if (account) {
    env.push_back("HOME=" + account->home);
    env.push_back("USER=" + account->name);
    env.push_back("LOGNAME=" + account->name);
  }
  std::vector<char*> envp;
  for (std::string& item : env) envp.push_back(item.data());
  envp.push_back(nullptr);
  char* argv[] = {path.data(), nullptr};
  std::string outPath = File(".out");

  int pidPipe[2], errPipe[2];
  if (::pipe2(pidPipe, O_CLOEXEC) != 0) ThrowErrno(errno);
  if (::pipe2(errPipe, O_CLOEXEC) != 0) {
    int err = errno;
    ::close(pidPipe[0]);
    ::close(pidPipe[1]);
    ThrowErrno(err);
  }

  pid_t middle = ::fork();
  if (middle < 0) {
    int err = errno;
    for (int fd : {pidPipe[0], pidPipe[1], errPipe[0], errPipe[1]}) ::close(fd);
    ThrowErrno(err);
  }
  if (middle == 0) {
    ::setsid();
    pid_t program = ::fork();
    if (program != 0) {
      if (program < 0) {
        int err = errno;
        (void)!::write(errPipe[1], &err, sizeof err);
        program = 0;
      }
      (void)!::write(pidPipe[1], &program, sizeof program);
      ::_exit(0);
    }
    // The program: default signal handling, nothing blocked, quiet standard handles, folder "/".
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    struct sigaction standard {};
    standard.sa_handler = SIG_DFL;
    for (int sig = 1; sig < NSIG; ++sig) ::sigaction(sig, &standard, nullptr);
    if (account) {
      int err = platform::BecomeAccount(*account);
      if (err != 0) {
        (void)!::write(errPipe[1], &err, sizeof err);
        ::_exit(127);
      }
    }
    // Opened with the program's own rights.
    int in = ::open("/dev/null", O_RDONLY);
    int out = ::open(outPath.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW, 0644);
    if (out < 0) out = ::open("/dev/null", O_WRONLY);
    if (in >= 0) ::dup2(in, 0);
    if (out >= 0) {
      ::dup2(out, 1);
      ::dup2(out, 2);
    }
#ifdef SYS_close_range
    ::syscall(SYS_close_range, 3u, ~0u, 4u /* CLOSE_RANGE_CLOEXEC */);
#endif
    if (::chdir("/") != 0) {
      // The program starts wherever it is; nothing depends on the folder.
    }
    ::execve(argv[0], argv, envp.data());
    int err = errno;
    (void)!::write(errPipe[1], &err, sizeof err);
    ::_exit(127);
  }

  ::close(pidPipe[1]);
  ::close(errPipe[1]);
  int status = 0;
  while (::waitpid(middle, &status, 0) < 0 && errno == EINTR) {
  }
  pid_t program = 0;
  ssize_t n;
  do n = ::read(pidPipe[0], &program, sizeof program);
  while (n < 0 && errno == EINTR);
  if (n != sizeof program) program = 0;
  int childErr = 0;
  do n = ::read(errPipe[0], &childErr, sizeof childErr);  // ends at exec or exit
  while (n < 0 && errno == EINTR);
  ::close(pidPipe[0]);
  ::close(errPipe[0]);
  if (n == sizeof childErr) ThrowErrno(childErr);
  if (program <= 0) ThrowErrno(ECHILD);
  return program;
}

void LocalService::SendControl(Control control) {
  pid_t pid = LivePid();
  if (pid == 0) throw Error(ErrorCode::NotActive, "The service has not been started.");
  Status status = QueryStatus();
  int signal = SIGTERM;
  bool accepted = false;
  switch (control) {
    case Control::Stop:
      accepted = status.controlsAccepted & kAcceptStop;
      signal = SIGTERM;
      break;
    case Control::Pause:
      accepted = (status.controlsAccepted & kAcceptPauseContinue) && status.currentState == kRunning;
      signal = SIGUSR1;
      break;
    case Control::Continue:
      accepted = (status.controlsAccepted & kAcceptPauseContinue) && status.currentState == kPaused;
      signal = SIGUSR2;
      break;
  }
  if (!accepted)
    throw Error(ErrorCode::CannotAcceptControl, "The service cannot accept this control at this time.");
  if (::kill(pid, signal) != 0) ThrowErrno(errno);
}

void LocalService::Delete() {
  ServiceLock lock(File(".lock"));
  if (::unlink(File(".service").c_str()) != 0) {
    if (errno == ENOENT) throw Error(ErrorCode::DoesNotExist, "The service is not installed.");
    ThrowErrno(errno);
  }
  if (LivePid() == 0) {
    ::unlink(File(".status").c_str());
    ::unlink(File(".pid").c_str());
  }
  ::unlink(File(".lock").c_str());
}

class LocalManager final : public Manager {
 public:
  LocalManager(std::string folder, bool writable) : folder_(std::move(folder)), writable_(writable) {}

  std::unique_ptr<Service> OpenService(const std::string& name, uint32_t access) override {
    if (!ValidServiceName(name)) throw Error(ErrorCode::InvalidName, "The service name is not valid.");
    std::string path = folder_ + "/" + platform::LowerCase(name) + ".service";
    if (::access(path.c_str(), F_OK) != 0) {
      if (errno == ENOENT || errno == ENOTDIR) throw Error(ErrorCode::DoesNotExist, "The service is not installed.");
      ThrowErrno(errno);
    }
    if ((access & kWriteRights) && ::access(path.c_str(), R_OK) != 0) ThrowErrno(errno);
    return std::make_unique<LocalService>(folder_, name);
  }

  std::unique_ptr<Service> CreateService(const Config& config) override {
    if (!writable_) ThrowErrno(EACCES);
    if (!ValidServiceName(config.name)) throw Error(ErrorCode::InvalidName, "The service name is not valid.");
    if (HasLineBreak(config.displayName) || HasLineBreak(config.programPath) || HasLineBreak(config.account))
      throw Error(ErrorCode::Failed, "The parameter is incorrect.");
    std::string content = "Name=" + config.name + "\nDisplayName=" + config.displayName +
                          "\nPath=" + config.programPath + "\nStartType=" + StartTypeText(config.startType) +
                          "\nAccount=" + config.account + "\nType=own-process\nErrorControl=normal\n";
    std::string path = folder_ + "/" + platform::LowerCase(config.name) + ".service";
    // Written whole under a temporary name, then linked into place: the link fails when the
    // registration exists, so an existing one is never touched and no half file is ever seen.
    std::string temp = path + "." + std::to_string(::getpid()) + ".new";
    int fd = CreateNewFile(temp);
    if (fd < 0) ThrowErrno(errno);
    bool written = platform::WriteAll(fd, content.data(), content.size());
    int err = errno;
    ::close(fd);
    if (!written) {
      ::unlink(temp.c_str());
      ThrowErrno(err);
    }
    int linked = ::link(temp.c_str(), path.c_str());
    err = errno;
    ::unlink(temp.c_str());
    if (linked != 0) {
      if (err == EEXIST) throw Error(ErrorCode::AlreadyExists, "The service already exists.");
      ThrowErrno(err);
    }
    return std::make_unique<LocalService>(folder_, config.name);
  }

 private:
  std::string folder_;
  bool writable_;
};

}  // namespace

std::string RegistryFolder() {
  std::string root = platform::CommonAppDataRoot();
  if (root.empty()) return {};
  while (root.size() > 1 && root.back() == '/') root.pop_back();
  return root + "/Hourloom/services";
}

bool ValidServiceName(const std::string& name) {
  if (name.empty() || name.size() > 256 || name[0] == '.') return false;
  for (unsigned char c : name)
    if (c < 0x20 || c == 0x7f || c == '/' || c == '\\') return false;
  return true;
}

std::string EncodeStatus(const Status& s) {
  char line[128];
  std::snprintf(line, sizeof line, "%u %u %u %u %u %u %u\n", s.serviceType, s.currentState, s.controlsAccepted,
                s.win32ExitCode, s.serviceSpecificExitCode, s.checkPoint, s.waitHint);
  return line;
}

bool DecodeStatus(const std::string& text, Status& status) {
  Status s;
  int used = 0;
  if (std::sscanf(text.c_str(), "%u %u %u %u %u %u %u%n", &s.serviceType, &s.currentState, &s.controlsAccepted,
                  &s.win32ExitCode, &s.serviceSpecificExitCode, &s.checkPoint, &s.waitHint, &used) != 7)
    return false;
  status = s;
  return true;
}

bool WriteStatusFile(const std::string& path, const Status& status) { return ReplaceFile(path, EncodeStatus(status)); }

bool ReadStatusFile(const std::string& path, Status& status) {
  std::string content;
  return ReadWholeFile(path, content) && DecodeStatus(content, status);
}

std::unique_ptr<Manager> OpenLocalManager(uint32_t access) {
  std::string folder = RegistryFolder();
  if (folder.empty()) throw Error(ErrorCode::Failed, "No application-data folder is known for this user.");
  bool writable = (access & kWriteRights) != 0;
  if (writable) {
    if (!MakeFolders(folder)) ThrowErrno(errno);
    if (::access(folder.c_str(), W_OK | X_OK) != 0) ThrowErrno(errno);
  }
  // The folder may belong to the service account: root follows no link it may have put there.
  struct stat st {};
  if (::geteuid() == 0 && ::lstat(folder.c_str(), &st) == 0 && S_ISLNK(st.st_mode))
    throw Error(ErrorCode::Failed, "The service registry folder " + folder + " is a symbolic link.");
  return std::make_unique<LocalManager>(folder, writable);
}

}  // namespace hl::svcctl::local
