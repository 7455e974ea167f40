// svctestd: a daemon on the service framework whose behaviour the tests choose through its
// environment, to drive the service-control primitives through every path.
//
//   SVCTESTD_NAME        service name (default: HOURLOOM_SERVICE_NAME, else "svcTestSvc")
//   SVCTESTD_WAIT_HINT   wait hint in ms reported while pending (default 200)
//   SVCTESTD_MODE        comma-separated:
//     slow          start pending for SVCTESTD_STEPS (3) steps of SVCTESTD_STEP_MS (300) ms each,
//                   the check point rising by one per step; where SVCTESTD_GO_FILE names a file,
//                   more steps until that file exists (at most a minute more), so it is still on
//                   its way up when the test looks, however slowly the machine goes
//     drop          like slow, but the check point falls back to 0 before it runs, for twice
//                   SVCTESTD_STEP_MS
//     refuse-stop   OnStop refuses, so only a kill ends it; stop pending for SVCTESTD_REFUSE_MS (0) ms
//                   first
//     until-read    what drop and refuse-stop show lasts until someone has read it: the last risen
//                   and the fallen check point of drop each stay until the status record showing
//                   them has been opened (at most a minute each), the stop pending of refuse-stop
//                   until its record has been opened (at most SVCTESTD_REFUSE_MS); so a wait that
//                   looks at the status, however late it gets to run, sees them
//     die           ends abruptly (exit code 3, no status) once the file SVCTESTD_DIE_FILE exists,
//                   looked for on every pass of its loop; so it runs until the test has seen it
//                   running, however slowly the machine goes
//     fail-start    OnStart refuses
//     slow-exit     after reporting itself stopped, takes SVCTESTD_EXIT_MS (1500) ms to end
//   SVCTESTD_TRACE       file that receives one line per handler call: "<event> <thread id>"
#include "platform/service_app.h"
#include "platform/svcctl_local.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>

namespace {

std::string Env(const char* name, const char* fallback = "") {
  const char* value = std::getenv(name);
  return value && *value ? value : fallback;
}

int EnvInt(const char* name, int fallback) {
  std::string value = Env(name);
  return value.empty() ? fallback : std::atoi(value.c_str());
}

bool HasMode(const char* mode) {
  std::string modes = "," + Env("SVCTESTD_MODE") + ",";
  return modes.find(std::string(",") + mode + ",") != std::string::npos;
}

void Trace(const std::string& event) {
  std::string path = Env("SVCTESTD_TRACE");
  if (path.empty()) return;
  std::string line = event + " " + std::to_string(::syscall(SYS_gettid)) + "\n";
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return;
  (void)!::write(fd, line.data(), line.size());
  ::close(fd);
}

void SleepMs(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

// Returns once the status record published last has been opened by someone (it is what they
// read: a record is replaced by a rename, never rewritten), or after limitMs. Without a status
// record of the local manager (under systemd), after limitMs.
void WaitUntilStatusRead(int limitMs) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(limitMs);
  const std::string file = Env(hl::svcctl::local::kStatusFileVariable);
  int fd = file.empty() ? -1 : ::inotify_init1(IN_CLOEXEC);
  if (fd >= 0 && ::inotify_add_watch(fd, file.c_str(), IN_OPEN) < 0) {
    ::close(fd);
    fd = -1;
  }
  while (true) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
    if (left <= 0) break;
    if (fd < 0) {
      SleepMs(static_cast<int>(left));
      break;
    }
    pollfd ready{fd, POLLIN, 0};
    if (::poll(&ready, 1, static_cast<int>(left)) == 1) break;  // the watch reports opens only
  }
  if (fd >= 0) ::close(fd);
}

std::string ServiceName() {
  std::string name = Env("SVCTESTD_NAME");
  if (name.empty()) name = Env("HOURLOOM_SERVICE_NAME", "svcTestSvc");
  return name;
}

class TestService final : public hl::platform::ServiceModule {
 public:
  TestService() : ServiceModule(ServiceName(), "Hourloom Test Service") {
    waitHint = static_cast<uint32_t>(EnvInt("SVCTESTD_WAIT_HINT", 200));
  }

  void AfterInstall() override { Trace("afterinstall"); }
  void AfterUninstall() override { Trace("afteruninstall"); }

  void OnStart(bool& started) override {
    Trace("start");
    if (HasMode("slow") || HasMode("drop")) {
      const int steps = EnvInt("SVCTESTD_STEPS", 3);
      const std::string goFile = Env("SVCTESTD_GO_FILE");
      const auto latest = std::chrono::steady_clock::now() + std::chrono::minutes(1);
      const auto waitingToGo = [&] {
        return !goFile.empty() && ::access(goFile.c_str(), F_OK) != 0 && std::chrono::steady_clock::now() < latest;
      };
      for (int step = 0; step < steps || waitingToGo(); ++step) {
        SleepMs(EnvInt("SVCTESTD_STEP_MS", 300));
        ReportProgress();
      }
      if (HasMode("drop")) {
        if (HasMode("until-read")) WaitUntilStatusRead(60000);
        ReportProgress(0, waitHint);
        if (HasMode("until-read"))
          WaitUntilStatusRead(60000);
        else
          SleepMs(EnvInt("SVCTESTD_STEP_MS", 300) * 2);
      }
    }
    if (HasMode("fail-start")) started = false;
  }

  void OnExecute() override {
    Trace("execute");
    const std::string dieFile = Env("SVCTESTD_DIE_FILE");
    while (!Terminated()) {
      Trace("pass");
      if (HasMode("die") && !dieFile.empty() && ::access(dieFile.c_str(), F_OK) == 0) ::_exit(3);
      SleepMs(50);
      ProcessRequests(false);
    }
  }

  void OnPause(bool&) override { Trace("pause"); }
  void OnContinue(bool&) override { Trace("continue"); }
  void OnStop(bool& stopped) override {
    Trace("stop");
    if (HasMode("refuse-stop")) {
      if (HasMode("until-read"))
        WaitUntilStatusRead(EnvInt("SVCTESTD_REFUSE_MS", 0));
      else
        SleepMs(EnvInt("SVCTESTD_REFUSE_MS", 0));
      stopped = false;
    }
  }
  void OnShutdown() override { Trace("shutdown"); }
};

}  // namespace

int main(int argc, char** argv) {
  int result = 0;
  {
    TestService service;
    result = hl::platform::RunService(service, argc, argv);
  }
  if (HasMode("slow-exit"))
    std::this_thread::sleep_for(std::chrono::milliseconds(std::atoi(Env("SVCTESTD_EXIT_MS", "1500").c_str())));
  return result;
}
