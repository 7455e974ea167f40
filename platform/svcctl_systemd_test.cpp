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
// written to "child" beside it.
class FakeSystemctl {
 public:
  explicit FakeSystemctl(const std::string& body)
      : path_("PATH", dir_.path() + ":" + std::getenv("PATH")), limit_("HOURLOOM_SYSTEMCTL_WAIT_SECONDS", "0.5") {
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
  FakeSystemctl fake("sleep 300 &\necho $! > \"$(dirname \"$0\")/child\"\nwait");
  auto manager = systemd::OpenSystemdManager(0x0005);
  try {
    manager->OpenService("hlHangs", SERVICE_ALL_ACCESS);
    FAIL() << "a systemctl that never answers was taken as an answer";
  } catch (const Error& e) {
    EXPECT_EQ(e.code(), ErrorCode::Failed);
    EXPECT_EQ(e.systemText(), "systemctl show did not finish within 1 second.");
  }
  ASSERT_GT(fake.Child(), 0);
  EXPECT_TRUE(ProcessEnded(fake.Child())) << "the process it started was left running";
}

TEST(SystemctlCallTest, AnAnswerIsTakenWhenAProcessLeftBehindKeepsTheOutputOpen) {
  FakeSystemctl fake("echo LoadState=loaded\nsleep 300 &\necho $! > \"$(dirname \"$0\")/child\"");
  auto manager = systemd::OpenSystemdManager(0x0005);
  EXPECT_EQ(manager->OpenService("hlAnswers", SERVICE_ALL_ACCESS)->name(), "hlAnswers");
}

}  // namespace
}  // namespace hl::svcctl
