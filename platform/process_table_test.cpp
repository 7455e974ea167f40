/*
 * Tests the process-table lookups against real child processes, plus the name mapping of
 * PlatformExeName. Each process test copies sleep under a name that carries the test's own PID and
 * spawns it through NamedSleeper. It then checks lookup by name, killing, and the alive, zombie
 * and start-time checks. The sleeper's destructor kills and reaps whatever is still running.
 */
#include "platform/exe_name.h"
#include "platform/process_table.h"

#include "testing/test_env.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>

extern char** environ;

namespace hl::platform {
namespace {

TEST(ExeNameTest, MapsNamesOntoThePlatformForm) {
  struct Case {
    const char* given;
    const char* expected;
  } cases[] = {
      {"hlserver.exe", "hlserver"}, {"FFSRVICE.EXE", "FFSRVICE"}, {"hlmonitor", "hlmonitor"},
      {".exe", ".exe"},             {"a.exe.bak", "a.exe.bak"},
  };
  // The cases show that a trailing ".exe" is dropped in either case, while a name that is only
  // ".exe", or that has ".exe" before another suffix, stays whole.
  for (const Case& c : cases) EXPECT_EQ(PlatformExeName(c.given), c.expected) << c.given;
  EXPECT_EQ(ExeFileName("ffsrvice"), "ffsrvice");
}

// A copy of sleep under a name of our choosing, running until killed.
class NamedSleeper {
 public:
  NamedSleeper(const hltest::TempDir& dir, const std::string& name) {
    std::string path = dir / name;
    // A copy gives the child an executable file name of its own, so /proc/PID/exe carries the
    // chosen name; owner_all makes the copy executable.
    std::filesystem::copy_file("/bin/sleep", path);
    std::filesystem::permissions(path, std::filesystem::perms::owner_all);
    char* argv[] = {path.data(), const_cast<char*>("300"), nullptr};
    EXPECT_EQ(posix_spawn(&pid_, path.c_str(), nullptr, nullptr, argv, environ), 0);
  }
  ~NamedSleeper() {
    // Reap sets pid_ to 0, so a child the test already waited for is not killed or waited for
    // again.
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      Reap();
    }
  }
  pid_t pid() const { return pid_; }
  // The signal that ended it, or 0.
  int Reap() {
    int status = 0;
    // waitpid succeeds once per child, so a second Reap returns 0.
    if (pid_ <= 0 || ::waitpid(pid_, &status, 0) != pid_) return 0;
    pid_ = 0;
    return WIFSIGNALED(status) ? WTERMSIG(status) : 0;
  }

 private:
  pid_t pid_ = 0;
};

TEST(ProcessTableTest, KillsAProcessNamedInCapitalsByItsLowerCaseName) {
  hltest::TempDir dir;
  // The PID suffix keeps any other process from matching; capitals here against a lower-case query
  // test case-blind matching.
  std::string name = "HLSLEEPER" + std::to_string(::getpid());
  NamedSleeper sleeper(dir, name);
  std::string lower = "hlsleeper" + std::to_string(::getpid());

  std::vector<pid_t> found = FindProcessesByName(lower);
  ASSERT_EQ(found, std::vector<pid_t>{sleeper.pid()});
  EXPECT_EQ(ProcessExecutableName(sleeper.pid()), name);
  // The whole executable path matches as well.
  EXPECT_EQ(FindProcessesByName(dir / name), std::vector<pid_t>{sleeper.pid()});

  EXPECT_TRUE(KillProcessesByName(lower));
  // Reaping confirms that SIGKILL ended the sleeper.
  EXPECT_EQ(sleeper.Reap(), SIGKILL);
  EXPECT_FALSE(KillProcessesByName(lower)) << "nothing left to match";
}

TEST(ProcessTableTest, NeitherAPrefixNorTheCallerMatches) {
  hltest::TempDir dir;
  NamedSleeper sleeper(dir, "hlsleeperlong" + std::to_string(::getpid()));
  // A prefix of the name must not match, because only whole names compare equal.
  EXPECT_TRUE(FindProcessesByName("hlsleeperlo").empty());
  EXPECT_FALSE(KillProcessesByName("hlsleeperlo"));
  // A search by the test binary's own name must leave the caller out.
  std::vector<pid_t> self = FindProcessesByName(ProcessExecutableName(::getpid()));
  EXPECT_EQ(std::count(self.begin(), self.end(), ::getpid()), 0);
}

TEST(ProcessTableTest, AZombieIsNotAlive) {
  hltest::TempDir dir;
  NamedSleeper sleeper(dir, "hlzombie" + std::to_string(::getpid()));
  unsigned long long started = ProcessStartTime(sleeper.pid());
  EXPECT_TRUE(ProcessAlive(sleeper.pid(), started));
  // A start time one tick off stands for a reused PID.
  EXPECT_FALSE(ProcessAlive(sleeper.pid(), started + 1)) << "a reused PID is another process";
  ::kill(sleeper.pid(), SIGKILL);
  // Killed but not reaped: a zombie until waited for.
  hltest::WaitUntil([&] { return !ProcessAlive(sleeper.pid()); });
  EXPECT_FALSE(ProcessAlive(sleeper.pid()));
  EXPECT_TRUE(FindProcessesByName("hlzombie" + std::to_string(::getpid())).empty());
  sleeper.Reap();
  // Once reaped, the PID is gone from /proc altogether.
  EXPECT_FALSE(ProcessAlive(sleeper.pid()));
}

}  // namespace
}  // namespace hl::platform
