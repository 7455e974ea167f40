#include "testing/container.h"

#include "platform/bounded_run.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

namespace hltest {

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr const char* kInsidePath = "PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin";

// The full path of a program on PATH (and the usual system folders), or "".
std::string FindProgram(const std::string& name) {
  std::string path = std::getenv("PATH") ? std::getenv("PATH") : "";
  path += ":/usr/sbin:/usr/bin:/sbin:/bin";
  std::stringstream folders(path);
  std::string folder;
  while (std::getline(folders, folder, ':')) {
    if (folder.empty()) continue;
    std::string candidate = folder + "/" + name;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return "";
}

std::string Trimmed(const std::string& text) {
  size_t begin = text.find_first_not_of(" \t\r\n");
  if (begin == std::string::npos) return "";
  return text.substr(begin, text.find_last_not_of(" \t\r\n") - begin + 1);
}

std::string LastLines(const std::string& text, int count) {
  size_t at = text.size();
  for (int i = 0; i <= count && at != std::string::npos && at > 0; ++i) at = text.rfind('\n', at - 1);
  return at == std::string::npos ? text : text.substr(at + 1);
}

// In a forked child before exec: signals as a fresh program expects them.
void ResetSignals() {
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  for (int sig = 1; sig < NSIG; ++sig) ::signal(sig, SIG_DFL);
}

std::vector<char*> Argv(std::vector<std::string>& args) {
  std::vector<char*> argv;
  for (std::string& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);
  return argv;
}

// The child of `parent` that is PID 1 of a pid namespace of its own, or -1.
pid_t FindLeader(pid_t parent) {
  DIR* proc = ::opendir("/proc");
  if (!proc) return -1;
  pid_t found = -1;
  while (dirent* entry = ::readdir(proc)) {
    char* end = nullptr;
    long pid = std::strtol(entry->d_name, &end, 10);
    if (pid <= 0 || *end != '\0') continue;
    std::ifstream stat("/proc/" + std::string(entry->d_name) + "/stat");
    std::string line;
    if (!std::getline(stat, line)) continue;
    size_t close = line.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream fields(line.substr(close + 2));
    std::string state;
    long ppid = 0;
    fields >> state >> ppid;
    if (ppid != parent) continue;
    std::ifstream status("/proc/" + std::string(entry->d_name) + "/status");
    while (std::getline(status, line)) {
      if (line.rfind("NSpid:", 0) != 0) continue;
      std::istringstream ids(line.substr(6));
      std::vector<std::string> list;
      for (std::string id; ids >> id;) list.push_back(id);
      if (list.size() >= 2 && list.back() == "1") found = static_cast<pid_t>(pid);
      break;
    }
    if (found > 0) break;
  }
  ::closedir(proc);
  return found;
}

// The folders of this process's own cgroup in the hierarchies systemd keeps its units in: the
// unified one (cgroup2) and, on a machine in hybrid mode, the named v1 hierarchy "systemd".
// systemd-nspawn --keep-unit puts the container's systemd into "payload" (and itself into
// "supervisor") under the cgroup it was started in, so it uses exactly these.
std::vector<std::string> OwnCgroupFolders() {
  // Path of the own cgroup in each hierarchy: "0::/x" (unified) and "N:name=systemd:/x".
  std::string unifiedPath, namedPath;
  std::ifstream own("/proc/self/cgroup");
  for (std::string line; std::getline(own, line);) {
    size_t first = line.find(':'), second = line.find(':', first + 1);
    if (first == std::string::npos || second == std::string::npos) continue;
    const std::string controllers = line.substr(first + 1, second - first - 1);
    if (line.compare(0, first, "0") == 0 && controllers.empty()) unifiedPath = line.substr(second + 1);
    if (controllers == "name=systemd") namedPath = line.substr(second + 1);
  }
  // Where each hierarchy is mounted, and which of its cgroups the mount shows at its top.
  std::vector<std::string> folders;
  std::ifstream mounts("/proc/self/mountinfo");
  for (std::string line; std::getline(mounts, line);) {
    size_t dash = line.find(" - ");
    if (dash == std::string::npos) continue;
    std::istringstream head(line.substr(0, dash)), tail(line.substr(dash + 3));
    std::string id, parent, device, root, point, type, source, options;
    head >> id >> parent >> device >> root >> point;
    tail >> type >> source >> options;
    std::string path;
    if (type == "cgroup2") {
      path = unifiedPath;
    } else if (type == "cgroup" && ("," + options + ",").find(",name=systemd,") != std::string::npos) {
      path = namedPath;
    } else {
      continue;
    }
    if (path.empty()) continue;
    if (root != "/") {
      if (path.compare(0, root.size(), root) != 0 || (path.size() > root.size() && path[root.size()] != '/')) continue;
      path = path.substr(root.size());
    }
    std::string folder = point + (path == "/" ? "" : path);
    if (std::find(folders.begin(), folders.end(), folder) == folders.end()) folders.push_back(folder);
  }
  return folders;
}

// Removes a cgroup and the ones below it, deepest first; one that still holds a process stays.
void RemoveCgroupTree(const std::string& folder) {
  std::error_code ec;
  for (std::filesystem::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec))
    if (it->is_directory(ec) && !it->is_symlink(ec)) RemoveCgroupTree(it->path().string());
  ::rmdir(folder.c_str());
}

}  // namespace

std::string ContainerRun::Describe() const {
  std::string text = timedOut ? "did not end within its time limit" : "exit " + std::to_string(exitCode);
  if (!out.empty()) text += "\n--- output ---\n" + out;
  if (!err.empty()) text += "\n--- errors ---\n" + err;
  return text;
}

std::string BootedContainer::CannotBootReason() {
  if (::geteuid() != 0) return "booting a container needs root";
  if (FindProgram("systemd-nspawn").empty()) return "systemd-nspawn is not installed (package systemd-container)";
  if (FindProgram("nsenter").empty()) return "nsenter is not installed (package util-linux)";
  if (::access("/usr/lib/systemd/systemd", X_OK) != 0 && ::access("/lib/systemd/systemd", X_OK) != 0)
    return "this machine has no systemd to boot";
  return "";
}

BootedContainer::BootedContainer(Options options) {
  static std::atomic<int> counter{0};
  name_ = "hltest-" + std::to_string(::getpid()) + "-" + std::to_string(++counter);
  failure_ = CannotBootReason();
  if (!failure_.empty()) return;
  std::string pattern = (std::filesystem::temp_directory_path() / "hlcontainer-XXXXXX").string();
  if (!::mkdtemp(pattern.data())) {
    failure_ = std::string("mkdtemp: ") + std::strerror(errno);
    return;
  }
  folder_ = pattern;
  Boot(options);
}

BootedContainer::~BootedContainer() {
  PowerOff();
  if (!folder_.empty()) {
    std::error_code ec;
    std::filesystem::remove_all(folder_, ec);
  }
}

void BootedContainer::Boot(const Options& options) {
  std::vector<std::string> args = {FindProgram("systemd-nspawn"), "-D", "/", "--volatile=yes", "--private-network",
                                   "--register=no", "--keep-unit", "-M", name_, "--console=passive"};
  for (const ContainerMount& mount : options.mounts) {
    const std::string inside = mount.inside.empty() ? mount.host : mount.inside;
    switch (mount.kind) {
      case ContainerMount::ReadOnly: args.push_back("--bind-ro=" + mount.host + ":" + inside); break;
      case ContainerMount::Writable: args.push_back("--bind=" + mount.host + ":" + inside); break;
      case ContainerMount::Overlay: args.push_back("--overlay=" + mount.host + "::" + inside); break;
      case ContainerMount::Tmpfs: args.push_back("--tmpfs=" + inside + ":mode=755"); break;
    }
  }
  args.insert(args.end(), {"-b", "systemd.firstboot=off"});

  const std::string consolePath = folder_ + "/console.log";
  int console = ::open(consolePath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (console < 0) {
    failure_ = "cannot write " + consolePath + ": " + std::strerror(errno);
    return;
  }
  // A cgroup of the container's own. Started in the test's cgroup, systemd-nspawn would put the
  // container's systemd into "payload" below it, and so would every other container started there
  // at the same time (a second suite, another test run): their systemd instances would then keep
  // same-named units in one cgroup, and a unit that stops in one container removes the cgroup
  // that a start of the same unit in the other is just moving its process into (that start fails
  // with status 219/CGROUP).
  std::vector<std::string> cgroupProcs;
  for (const std::string& folder : OwnCgroupFolders()) {
    const std::string own = folder + "/" + name_;
    bool made = ::mkdir(own.c_str(), 0755) == 0;
    // One of the same name left by a test process that died (its pid now reused) goes when empty.
    if (!made && errno == EEXIST) {
      RemoveCgroupTree(own);
      made = ::mkdir(own.c_str(), 0755) == 0;
    }
    if (!made) {
      failure_ = "cannot make the container's cgroup " + own + ": " + std::strerror(errno);
      ::close(console);
      RemoveCgroups();
      return;
    }
    cgroups_.push_back(own);
    cgroupProcs.push_back(own + "/cgroup.procs");
  }

  std::vector<char*> argv = Argv(args);
  const pid_t parent = ::getpid();
  pid_t pid = ::fork();
  if (pid == 0) {
    // A session of its own, so a terminal's Ctrl-C reaches the test, not the container; and
    // SIGTERM when the test dies, on which systemd-nspawn halts the container.
    ::setsid();
    ::prctl(PR_SET_PDEATHSIG, SIGTERM);
    if (::getppid() != parent) ::_exit(127);
    ResetSignals();
    int null = ::open("/dev/null", O_RDONLY);
    ::dup2(null, 0);
    ::dup2(console, 1);
    ::dup2(console, 2);
    for (const std::string& procs : cgroupProcs) {
      int fd = ::open(procs.c_str(), O_WRONLY | O_CLOEXEC);
      if (fd < 0 || ::write(fd, "0", 1) != 1) {
        static const char kMessage[] = "cannot move into the container's own cgroup\n";
        (void)!::write(2, kMessage, sizeof kMessage - 1);
        ::_exit(127);
      }
      ::close(fd);
    }
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  ::close(console);
  if (pid < 0) {
    failure_ = std::string("fork: ") + std::strerror(errno);
    RemoveCgroups();
    return;
  }
  nspawn_ = pid;

  const Clock::time_point deadline = Clock::now() + options.bootLimit;
  std::string lastState = "(no answer)";
  while (true) {
    if (Reap(0ms)) {
      failure_ = "systemd-nspawn ended before the system was up:\n" + LastLines(ConsoleLog(), 15);
      return;
    }
    if (leader_ <= 0) leader_ = FindLeader(nspawn_);
    if (leader_ > 0) {
      ContainerRun run = Run({"systemctl", "is-system-running"}, 10s);
      std::string state = Trimmed(run.out);
      if (state == "running" || state == "degraded") return;
      if (!state.empty()) lastState = state;
    }
    if (Clock::now() >= deadline) {
      failure_ = "the system in the container did not come up within " + std::to_string(options.bootLimit.count()) +
                 " s (last state: " + lastState + "):\n" + LastLines(ConsoleLog(), 15);
      PowerOff();
      return;
    }
    std::this_thread::sleep_for(200ms);
  }
}

bool BootedContainer::Reap(std::chrono::milliseconds limit) {
  if (nspawn_ <= 0) return true;
  const Clock::time_point deadline = Clock::now() + limit;
  while (true) {
    int status = 0;
    pid_t done = ::waitpid(nspawn_, &status, WNOHANG);
    if (done == nspawn_ || (done < 0 && errno == ECHILD)) {
      nspawn_ = -1;
      leader_ = -1;
      RemoveCgroups();
      return true;
    }
    if (Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(20ms);
  }
}

void BootedContainer::RemoveCgroups() {
  for (const std::string& folder : cgroups_) RemoveCgroupTree(folder);
  cgroups_.clear();
}

void BootedContainer::PowerOff() {
  if (nspawn_ <= 0) return;
  if (leader_ > 0) {
    // A PID 1 that a test stopped would never see the request.
    ::kill(leader_, SIGCONT);
    ::kill(leader_, SIGRTMIN + 4);  // systemd: power off
  } else {
    ::kill(nspawn_, SIGTERM);  // systemd-nspawn: halt the container
  }
  if (Reap(30s)) return;
  // Killing a pid namespace's PID 1 ends every process in it.
  if (leader_ > 0) ::kill(leader_, SIGKILL);
  if (Reap(10s)) return;
  ::kill(nspawn_, SIGKILL);
  if (Reap(10s)) return;
  std::fprintf(stderr, "container %s (systemd-nspawn pid %d) could not be ended\n", name_.c_str(), nspawn_);
}

ContainerRun BootedContainer::Run(const std::vector<std::string>& argv, std::chrono::milliseconds limit,
                                  const std::vector<std::string>& environment) const {
  if (leader_ <= 0) {
    ContainerRun run;
    run.err = "the container is not running";
    return run;
  }
  std::vector<std::string> args = {FindProgram("nsenter"), "-t", std::to_string(leader_), "-a",
                                   "/usr/bin/env", "-i", kInsidePath, "HOME=/root", "LANG=C.UTF-8"};
  args.insert(args.end(), environment.begin(), environment.end());
  args.insert(args.end(), argv.begin(), argv.end());
  // A command that outlives the test ends with the container, which the test's end halts.
  hl::platform::BoundedRun bounded = hl::platform::RunBounded(args, limit);
  ContainerRun run;
  run.exitCode = bounded.exitCode;
  run.timedOut = bounded.timedOut;
  run.out = std::move(bounded.out);
  run.err = bounded.spawnError ? std::string("nsenter: ") + std::strerror(bounded.spawnError) : std::move(bounded.err);
  return run;
}

ContainerRun BootedContainer::Shell(const std::string& script, std::chrono::milliseconds limit) const {
  return Run({"/bin/sh", "-c", script}, limit);
}

ContainerRun BootedContainer::ShellUntil(const std::string& script, std::chrono::milliseconds limit,
                                         std::chrono::milliseconds interval) const {
  const Clock::time_point deadline = Clock::now() + limit;
  while (true) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    ContainerRun run = Shell(script, std::clamp<std::chrono::milliseconds>(left, 1000ms, 30000ms));
    if (run.ok() || Clock::now() + interval >= deadline) return run;
    std::this_thread::sleep_for(interval);
  }
}

std::string BootedContainer::ConsoleLog() const {
  if (folder_.empty()) return "";
  std::ifstream in(folder_ + "/console.log", std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

}  // namespace hltest
