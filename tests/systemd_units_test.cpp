// The unit files that ship, under a real systemd, in a booted container of this machine's own
// system: the build is installed with `cmake --install` and packaged with cpack there (the build
// folder, /usr and the package database are writable inside through throwaway overlays; the
// host's copies stay untouched), the package is installed with dpkg, its units are enabled as an
// administrator would, and hloomctl then finds and starts them. Both installs must lay out the
// same units; the server must answer, the monitor service must make its scheduled backup, and the
// journal must show nothing that the units' sandbox settings denied. Whatever units and settings
// the build produces are what is checked; nothing here names a particular setting.
#include "tests/systemd_test_util.h"

#include <filesystem>

namespace {

using hltest::BootedContainer;
using hltest::ContainerMount;
using hltest::ContainerRun;
using hltest::LogLines;
using hltest::PlainLines;
using hltest::RowValue;
using namespace std::chrono_literals;

const std::string kPrefix = "/opt/hourloom";
const std::string kHloomctl = kPrefix + "/bin/hloomctl";
const std::string kUnitFolder = kPrefix + "/lib/systemd/system";

// What a sandbox that refuses something leaves in the journal: a failed call's text in a
// program's own output, a process killed for a forbidden system call, a unit that could not even
// be set up, or a denial of a security module.
const char* const kDenials =
    "Permission denied|Read-only file system|Operation not permitted|status=31/SYS|code=killed|code=dumped|"
    "Failed at step|status=2[0-9][0-9]/|apparmor=\"DENIED\"|avc: +denied|seccomp";

class ShippedUnits : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    namespace fs = std::filesystem;
    // cmake --install and cpack read the build folder and the templates of the source tree by
    // their paths on this machine, so both are shown at the same paths inside.
    const fs::path build = fs::weakly_canonical(HOURLOOM_BUILD_DIR);
    const fs::path source = fs::weakly_canonical(HOURLOOM_SOURCE_DIR);
    BootedContainer::Options options;
    options.mounts.push_back({build.parent_path().string(), "", ContainerMount::ReadOnly});
    const std::string sourceText = source.string(), parentText = build.parent_path().string();
    if (sourceText != parentText && sourceText.rfind(parentText + "/", 0) != 0)
      options.mounts.push_back({sourceText, "", ContainerMount::ReadOnly});
    options.mounts.push_back({build.string(), "", ContainerMount::Overlay});
    // The package goes where a package goes, and dpkg works on this machine's own database; the
    // settings that say where libraries and manual pages are looked up come from this machine.
    options.mounts.push_back({"/usr", "", ContainerMount::Overlay});
    options.mounts.push_back({"", "/var/lib", ContainerMount::Tmpfs});
    options.mounts.push_back({"/var/lib/dpkg", "", ContainerMount::Overlay});
    for (const char* file : {"/etc/ld.so.conf", "/etc/ld.so.conf.d", "/etc/manpath.config"})
      if (fs::exists(file)) options.mounts.push_back({file, "", ContainerMount::ReadOnly});
    build_ = build.string();
    container_ = std::make_unique<BootedContainer>(options);
  }
  static void TearDownTestSuite() { container_.reset(); }

  void SetUp() override {
    if (std::string reason = hltest::SkipReason(container_); !reason.empty()) GTEST_SKIP() << reason;
  }

  static const BootedContainer& Box() { return *container_; }
  static ContainerRun Sh(const std::string& script) { return Box().Shell(script); }
  static std::string Out(const std::string& script) { return Sh(script).out; }
  static ContainerRun Hloomctl(const std::vector<std::string>& args) {
    std::vector<std::string> argv = {kHloomctl};
    argv.insert(argv.end(), args.begin(), args.end());
    return Box().Run(argv);
  }

  static std::unique_ptr<BootedContainer> container_;
  static std::string build_;
};

std::unique_ptr<BootedContainer> ShippedUnits::container_;
std::string ShippedUnits::build_;

TEST_F(ShippedUnits, InstalledUnitsBootServeAndBackUpWithNothingDenied) {
  // cmake --install into a folder of its own, then the package, made from the same build and
  // installed for real.
  const std::string staged = "/var/tmp/installed";
  ContainerRun run = Sh("DESTDIR=" + staged + " cmake --install '" + build_ + "' --prefix " + kPrefix);
  ASSERT_TRUE(run.ok()) << run.Describe();
  run = Sh("mkdir -p /var/tmp/package && cd /var/tmp/package && cpack -G DEB --config '" + build_ +
           "/CPackConfig.cmake' -B /var/tmp/package");
  ASSERT_TRUE(run.ok()) << run.Describe();
  // The package database is this machine's; a system group named in it that the container's
  // throwaway /etc lacks would stop dpkg, and concerns no file of ours.
  run = Sh(": > /var/lib/dpkg/statoverride && dpkg -i /var/tmp/package/*.deb");
  ASSERT_TRUE(run.ok()) << run.Describe();
  const std::vector<std::string> units = hltest::SplitLines(Out("cd " + kUnitFolder + " && ls *.service"));
  ASSERT_TRUE(hltest::Contains(units, "FF2Service.service")) << hltest::Joined(units);
  ASSERT_TRUE(hltest::Contains(units, "hlMonitorSvc.service")) << hltest::Joined(units);
  EXPECT_EQ(hltest::SplitLines(Out("cd " + staged + kUnitFolder + " && ls *.service")), units);
  for (const std::string& unit : units) {
    run = Sh("cmp " + staged + kUnitFolder + "/" + unit + " " + kUnitFolder + "/" + unit);
    EXPECT_TRUE(run.ok()) << "cmake --install and the package lay out " << unit << " differently: " << run.Describe();
  }
  // The package installs, enables and starts no service by itself.
  EXPECT_EQ(hltest::SplitLines(Out("systemctl is-active FF2Service hlMonitorSvc")),
            (std::vector<std::string>{"inactive", "inactive"}));

  // The service accounts and folders the install declares, as a package would create them; then
  // the units, checked by systemd and enabled.
  run = Sh("set -e; for f in $(find " + kPrefix + " -path '*/sysusers.d/*.conf'); do systemd-sysusers \"$f\"; done"
           "; for f in $(find " + kPrefix + " -path '*/tmpfiles.d/*.conf'); do systemd-tmpfiles --create \"$f\"; done");
  ASSERT_TRUE(run.ok()) << run.Describe();
  std::string paths;
  for (const std::string& unit : units) paths += " " + kUnitFolder + "/" + unit;
  // What systemd finds wrong in them (it also speaks of other units it loads on the way).
  // The manual pages the units name are looked up where man is installed.
  run = Sh("systemd-analyze verify $(command -v man >/dev/null || echo --man=no)" + paths);
  EXPECT_TRUE(run.ok()) << run.Describe();
  for (const std::string& line : hltest::SplitLines(run.err))
    for (const std::string& unit : units) EXPECT_EQ(line.find(unit), std::string::npos) << line;
  run = Sh("systemctl enable" + paths);
  ASSERT_TRUE(run.ok()) << run.Describe();

  // hloomctl finds the shipped units and starts them; it installs nothing of its own.
  run = Hloomctl({"status"});
  ASSERT_TRUE(run.ok()) << run.Describe();
  for (const std::string& line : LogLines(run.out))
    EXPECT_EQ(line.find("Installing"), std::string::npos) << line;
  std::vector<std::string> rows = PlainLines(run.out);
  EXPECT_NE(RowValue(rows, "Server Service").find(": Running " + kPrefix + "/bin/ffsrvice"), std::string::npos) << run.out;
  EXPECT_NE(RowValue(rows, "Monitor Service").find(": Running " + kPrefix + "/bin/hlmonitor"), std::string::npos) << run.out;
  for (const char* unit : {"FF2Service", "hlMonitorSvc"})
    EXPECT_EQ(Out("readlink -f \"$(systemctl show -p FragmentPath --value " + std::string(unit) + ")\""),
              kUnitFolder + "/" + unit + ".service\n");
  const std::string data = RowValue(rows, "Data folder"), backup = RowValue(rows, "Backup folder");
  ASSERT_FALSE(data.empty() || backup.empty()) << "the server's folders are not known:\n" << run.out;

  // Tables in the data folder and a backup that is overdue: the monitor service makes it at its
  // first check, a minute after it started.
  run = Hloomctl({"make-sample", data});
  ASSERT_TRUE(run.ok()) << run.Describe();
  const std::string settings = std::filesystem::path(data).parent_path().parent_path().string() + "/hlmonitor.ini";
  run = Sh("grep -q '^NextBackup=' '" + settings + "' && sed -i 's/^NextBackup=.*/NextBackup=2000.01.01 02.30.00/' '" +
           settings + "'");
  ASSERT_TRUE(run.ok()) << settings << ": " << run.Describe();

  // The server answers with what it serves.
  run = Hloomctl({"tables"});
  EXPECT_TRUE(run.ok()) << run.Describe();
  EXPECT_TRUE(hltest::Contains(hltest::SplitLines(run.out), "Times")) << run.out;

  run = Box().ShellUntil("ls '" + backup + "' | grep -q '^HLBackup .*\\.zip$'", 150s, 2s);
  ASSERT_TRUE(run.ok()) << "no backup archive in " << backup << "\n"
                        << Out("journalctl -b -o short --no-pager -u FF2Service -u hlMonitorSvc | tail -40");
  EXPECT_NE(Out("cd '" + backup + "' && unzip -Z1 HLBackup*.zip").find("Times.ff2"), std::string::npos);

  // Both stop cleanly, in the monitor's order.
  run = Hloomctl({"stop", "--yes"});
  EXPECT_TRUE(run.ok()) << run.Describe();
  EXPECT_EQ(hltest::SplitLines(Out("systemctl show -p Result --value FF2Service hlMonitorSvc")),
            (std::vector<std::string>{"success", "success"}));
  EXPECT_EQ(Out("systemctl is-active FF2Service hlMonitorSvc"), "inactive\ninactive\n");

  // Nothing was refused to them, and neither program reported an error.
  run = Sh("journalctl -b -o short --no-pager -u FF2Service -u hlMonitorSvc | grep -E '" + std::string(kDenials) + "'");
  EXPECT_EQ(run.exitCode, 1) << "denied:\n" << run.out;
  const std::string base = std::filesystem::path(settings).parent_path().string();
  run = Sh("cat '" + base + "'/hlLog*.txt | grep ' hlMonitor: Error'");
  EXPECT_EQ(run.exitCode, 1) << run.out;
}

}  // namespace
