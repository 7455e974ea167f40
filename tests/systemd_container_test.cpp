// The container harness itself: containers booted at the same time (the suites of one run side
// by side, or two test runs on one machine) keep their systemd, and so their units, in cgroups of
// their own. Sharing one, a unit that stops in one container removes the cgroup that a start of
// the same unit in the other is moving its process into, and that start fails.
#include "tests/systemd_test_util.h"

#include <filesystem>
#include <fstream>

namespace {

using hltest::BootedContainer;

// The cgroup of a process in the unified hierarchy ("0::" line), as the host sees it.
std::string UnifiedCgroup(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/cgroup");
  for (std::string line; std::getline(in, line);)
    if (line.rfind("0::", 0) == 0) return line.substr(3);
  return "";
}

TEST(BootedContainers, TwoAtOnceKeepTheirSystemdInCgroupsOfTheirOwn) {
  if (std::string reason = BootedContainer::CannotBootReason(); !reason.empty()) GTEST_SKIP() << reason;
  auto first = std::make_unique<BootedContainer>(BootedContainer::Options{});
  BootedContainer second(BootedContainer::Options{});
  ASSERT_TRUE(first->booted()) << first->failure();
  ASSERT_TRUE(second.booted()) << second.failure();

  const std::string firstCgroup = UnifiedCgroup(first->leader()), secondCgroup = UnifiedCgroup(second.leader());
  ASSERT_FALSE(firstCgroup.empty());
  EXPECT_NE(firstCgroup, secondCgroup);
  // Each below a cgroup named as its machine.
  EXPECT_NE(firstCgroup.find("/" + first->machineName() + "/"), std::string::npos) << firstCgroup;
  EXPECT_NE(secondCgroup.find("/" + second.machineName() + "/"), std::string::npos) << secondCgroup;

  // A powered-off container leaves no cgroup behind; the other runs on.
  const std::string own = firstCgroup.substr(0, firstCgroup.find("/" + first->machineName() + "/") + 1 +
                                                    first->machineName().size());
  first.reset();
  for (const char* mount : {"/sys/fs/cgroup", "/sys/fs/cgroup/unified", "/sys/fs/cgroup/systemd"})
    EXPECT_FALSE(std::filesystem::exists(mount + own)) << mount << own;
  const std::string state = second.Run({"systemctl", "is-system-running"}).out;
  EXPECT_TRUE(state == "running\n" || state == "degraded\n") << state;
}

}  // namespace
