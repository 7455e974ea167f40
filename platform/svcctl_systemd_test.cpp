// The systemd backend's calls to systemctl, with a stand-in systemctl first on PATH: one that does
// not answer, and one that answers but leaves a process behind holding its output open. Neither
// may hold the caller. The backend against a real systemd runs in tests/systemd_*.
#include "platform/svcctl.h"
#include "platform/svcctl_systemd.h"
#include "testing/test_env.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>

namespace hl::svcctl {
namespace {

using namespace std::chrono_literals;

// A systemctl script in a folder put first on PATH; the pid of the process it leaves running is
// written to "child" beside it. A call to it is given `limitSeconds`.
class FakeSystemctl {
 public:
  FakeSystemctl(const std::string& body, const std::string& limitSeconds)
      : path_("PATH", dir_.path() + ":" + std::getenv("PATH")), limit_("HOURLOOM_SYSTEMCTL_WAIT_SECONDS", limitSeconds) {
    const std::string script = dir_ / "systemctl";
    hltest::WriteFile(script, "#!/bin/sh\n" + body + "\n");
    ::chmod(script.c_str(), 0755);
  }
  ~FakeSystemctl() {
    if (pid_t child = Child(); child > 0) ::kill(child, SIGKILL);
  }
  pid_t Child() const { return std::atoi(hltest::ReadFile(dir_ / "child").c_str()); }
  std::string Folder() const { return dir_.path(); }

 private:
  hltest::TempDir dir_;
  hltest::ScopedEnv path_;
  hltest::ScopedEnv limit_;
};

bool ProcessEnded(pid_t pid) {
  // A killed child of the script is reaped by init; until then it shows as a zombie.
  return hltest::WaitUntil([pid] {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(stat, line)) return true;
    size_t close = line.rfind(')');
    return close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'Z';
  });
}

TEST(SystemctlCallTest, ACallThatDoesNotAnswerIsEndedWithWhatItStarted) {
  // The call lasts to its limit, so the limit is short. A machine too loaded to let the script
  // start its child within it shows nothing of what is tested here: the call is made again with
  // a longer one.
  for (const int limitMs : {500, 2000, 8000, 32000}) {
    SCOPED_TRACE(std::to_string(limitMs) + " ms");
    FakeSystemctl fake("sleep 300 &\necho $! > \"$(dirname \"$0\")/child\"\nwait", std::to_string(limitMs / 1000.0));
    auto manager = systemd::OpenSystemdManager(0x0005);
    try {
      manager->OpenService("hlHangs", SERVICE_ALL_ACCESS);
      FAIL() << "a systemctl that never answers was taken as an answer";
    } catch (const Error& e) {
      const int seconds = (limitMs + 999) / 1000;
      EXPECT_EQ(e.code(), ErrorCode::Failed);
      EXPECT_EQ(e.systemText(), "systemctl show did not finish within " + std::to_string(seconds) +
                                    (seconds == 1 ? " second." : " seconds."));
    }
    if (fake.Child() <= 0 && limitMs < 32000) continue;
    ASSERT_GT(fake.Child(), 0);
    EXPECT_TRUE(ProcessEnded(fake.Child())) << "the process it started was left running";
    break;
  }
}

TEST(SystemctlCallTest, AnAnswerIsTakenWhenAProcessLeftBehindKeepsTheOutputOpen) {
  // The limit is only a safety stop: a call that waited for the output to close would fail by it.
  FakeSystemctl fake("echo LoadState=loaded\nsleep 300 &\necho $! > \"$(dirname \"$0\")/child\"", "30");
  auto manager = systemd::OpenSystemdManager(0x0005);
  EXPECT_EQ(manager->OpenService("hlAnswers", SERVICE_ALL_ACCESS)->name(), "hlAnswers");
}

}  // namespace
}  // namespace hl::svcctl
