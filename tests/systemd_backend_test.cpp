// The systemd backend of the service layer under a real systemd: one container of this machine's
// own system, booted for the whole suite with the build folder read-only at /opt/hl, where
// hloomctl installs, starts, stops and watches FF2Service and hlMonitorSvc as real units.
//
// The cases share the container and leave it as they found it where that matters; each one sets up
// what it needs itself. The reboot comes last: the container is powered off and booted a second
// time. A volatile root forgets /etc, so /etc/systemd/system, /etc/sysusers.d (where the backend
// declares the service account the units run as) and the app-data folder /var/lib/Hourloom are
// folders of the test bound into it, and both boots see the same ones.
#include "tests/systemd_test_util.h"
#include "testing/test_env.h"

#include <signal.h>

#include <algorithm>
#include <filesystem>
#include <iostream>
#include <set>

namespace {

using hltest::BootedContainer;
using hltest::ContainerMount;
using hltest::ContainerRun;
using hltest::Contains;
using hltest::LogLines;
using hltest::PlainLines;
using hltest::RowValue;
using namespace std::chrono_literals;

const std::string kHloomctl = "/opt/hl/bin/hloomctl";
const std::string kProbe = "/opt/hl/tests/systemd_probe";
const std::string kServerPath = "/opt/hl/bin/ffsrvice";
const std::string kMonitorPath = "/opt/hl/bin/hlmonitor";

class SystemdBackend : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    units_ = std::make_unique<hltest::TempDir>();
    accounts_ = std::make_unique<hltest::TempDir>();
    appData_ = std::make_unique<hltest::TempDir>();
    Boot();
  }
  static void TearDownTestSuite() {
    container_.reset();
    units_.reset();
    accounts_.reset();
    appData_.reset();
  }
  static void Boot() {
    BootedContainer::Options options;
    options.mounts = {{HOURLOOM_BUILD_DIR, "/opt/hl", ContainerMount::ReadOnly},
                      {units_->path(), "/etc/systemd/system", ContainerMount::Writable},
                      {accounts_->path(), "/etc/sysusers.d", ContainerMount::Writable},
                      {appData_->path(), "/var/lib/Hourloom", ContainerMount::Writable}};
    container_ = std::make_unique<BootedContainer>(options);
  }

  void SetUp() override {
    if (std::string reason = hltest::SkipReason(container_); !reason.empty()) GTEST_SKIP() << reason;
  }

  static const BootedContainer& Box() { return *container_; }

  static ContainerRun Hloomctl(const std::vector<std::string>& args, const std::vector<std::string>& environment = {}) {
    std::vector<std::string> argv = {kHloomctl};
    argv.insert(argv.end(), args.begin(), args.end());
    return Box().Run(argv, 120s, environment);
  }
  static ContainerRun Sh(const std::string& script) { return Box().Shell(script); }
  static std::string Out(const std::string& script) { return Sh(script).out; }

  // Both services running, installed by hloomctl where they are not.
  static void StartBoth() {
    ContainerRun run = Hloomctl({"start"});
    ASSERT_TRUE(run.ok()) << run.Describe();
    ASSERT_EQ(Out("systemctl is-active FF2Service hlMonitorSvc"), "active\nactive\n");
  }
  static std::string MainPid(const std::string& unit) {
    return hltest::SplitLines(Out("systemctl show -p MainPID --value " + unit)).at(0);
  }

  // The monitor service's lines in the month's event log, without time stamp and source.
  static std::vector<std::string> MonitorLogLines() {
    std::vector<std::string> lines;
    for (const auto& entry : std::filesystem::directory_iterator(appData_->path())) {
      const std::string name = entry.path().filename().string();
      if (name.rfind("hlLog ", 0) != 0) continue;
      for (const std::string& line : hltest::SplitLines(hltest::ReadFile(entry.path().string()))) {
        size_t at = line.find(" hlMonitor: ");
        if (at != std::string::npos) lines.push_back(line.substr(at + 12));
      }
    }
    return lines;
  }

  static std::unique_ptr<BootedContainer> container_;
  static std::unique_ptr<hltest::TempDir> units_;
  static std::unique_ptr<hltest::TempDir> accounts_;
  static std::unique_ptr<hltest::TempDir> appData_;
};

std::unique_ptr<BootedContainer> SystemdBackend::container_;
std::unique_ptr<hltest::TempDir> SystemdBackend::units_;
std::unique_ptr<hltest::TempDir> SystemdBackend::accounts_;
std::unique_ptr<hltest::TempDir> SystemdBackend::appData_;

TEST_F(SystemdBackend, TheFirstStartInstallsAndStartsBothUnits) {
  ASSERT_TRUE(Sh("systemctl disable --now FF2Service hlMonitorSvc; "
                 "rm -f /etc/systemd/system/FF2Service.service /etc/systemd/system/hlMonitorSvc.service; "
                 "systemctl daemon-reload && systemctl reset-failed")
                  .ok());

  ContainerRun run = Hloomctl({"status"});
  ASSERT_TRUE(run.ok()) << run.Describe();
  EXPECT_EQ(LogLines(run.out),
            (std::vector<std::string>{"Starting server.",
                                      "Installing Hourloom Server 2016.3 at " + kServerPath,
                                      "Hourloom Server 2016.3 installed.",
                                      "Starting service FF2Service",
                                      "FF2Service started.",
                                      "Installing Hourloom Monitor 2016.3 at " + kMonitorPath,
                                      "Hourloom Monitor 2016.3 installed.",
                                      "Starting service hlMonitorSvc",
                                      "hlMonitorSvc started.",
                                      "Error. No data files found! Click \"Find Data\" or open Hourloom to create new."}))
      << run.out;
  std::vector<std::string> rows = PlainLines(run.out);
  EXPECT_EQ(RowValue(rows, "Server Service"), "Hourloom Server 2016.3: Running " + kServerPath) << run.out;
  EXPECT_EQ(RowValue(rows, "Monitor Service"), "Hourloom Monitor 2016.3: Running " + kMonitorPath) << run.out;
  EXPECT_EQ(RowValue(rows, "Data folder"), "/var/lib/Hourloom/Data/") << run.out;
  EXPECT_EQ(RowValue(rows, "Server Status").rfind("Started, Clients: ", 0), 0u) << run.out;

  // Real units in the unit folder, enabled, and running under systemd.
  for (const auto& [unit, program] : {std::pair{"FF2Service", kServerPath}, std::pair{"hlMonitorSvc", kMonitorPath}}) {
    std::string text = hltest::ReadFile(units_->path() + "/" + unit + ".service");
    EXPECT_NE(text.find("\nExecStart=" + program + "\n"), std::string::npos) << text;
    EXPECT_TRUE(std::filesystem::is_symlink(units_->path() + "/multi-user.target.wants/" + unit + ".service")) << unit;
  }
  EXPECT_EQ(Out("systemctl is-active FF2Service hlMonitorSvc"), "active\nactive\n");
  EXPECT_EQ(Out("systemctl is-enabled FF2Service hlMonitorSvc"), "enabled\nenabled\n");
  EXPECT_EQ(Out("systemctl show -p ExecMainPID --value FF2Service | xargs -I{} readlink /proc/{}/exe"), kServerPath + "\n");
  // Both run as the service account, which the install created, with no capability left.
  const std::vector<std::string> account = hltest::SplitLines(Out("id -u hourloom; id -g hourloom"));
  ASSERT_EQ(account.size(), 2u) << "no service account";
  auto four = [](const std::string& id) { return id + "\t" + id + "\t" + id + "\t" + id + "\n"; };
  for (const char* unit : {"FF2Service", "hlMonitorSvc"}) {
    const std::string status = Out("grep -E '^(Uid|Gid|CapBnd):' /proc/" + MainPid(unit) + "/status");
    EXPECT_EQ(status, "Uid:\t" + four(account[0]) + "Gid:\t" + four(account[1]) + "CapBnd:\t0000000000000000\n")
        << unit;
  }
}

TEST_F(SystemdBackend, StopEndsTheMonitorFirstAndRestartBringsBothBack) {
  ASSERT_NO_FATAL_FAILURE(StartBoth());
  ContainerRun run = Hloomctl({"stop", "--yes"});
  ASSERT_TRUE(run.ok()) << run.Describe();
  EXPECT_EQ(LogLines(run.out), (std::vector<std::string>{"Stopping server.", "Stopping service hlMonitorSvc",
                                                         "hlMonitorSvc stopped.", "Stopping service FF2Service",
                                                         "FF2Service stopped."}))
      << run.out;
  EXPECT_EQ(RowValue(PlainLines(run.out), "Server Service"), "Hourloom Server 2016.3: Stopped " + kServerPath);
  EXPECT_EQ(Out("systemctl is-active FF2Service hlMonitorSvc"), "inactive\ninactive\n");
  // systemd saw the same order: the monitor service was down before the server was asked to stop.
  std::vector<std::string> journal = hltest::SplitLines(
      Out("journalctl -b -o cat --no-pager -u FF2Service -u hlMonitorSvc | grep -E '^Stopp(ing|ed) '"));
  ASSERT_GE(journal.size(), 4u);
  EXPECT_EQ(std::vector<std::string>(journal.end() - 4, journal.end()),
            (std::vector<std::string>{"Stopping hlMonitorSvc.service - Hourloom Monitor 2016.3...",
                                      "Stopped hlMonitorSvc.service - Hourloom Monitor 2016.3.",
                                      "Stopping FF2Service.service - Hourloom Server 2016.3...",
                                      "Stopped FF2Service.service - Hourloom Server 2016.3."}));

  run = Hloomctl({"start"});
  ASSERT_TRUE(run.ok()) << run.Describe();
  EXPECT_FALSE(run.out.find("Installing") != std::string::npos) << "installed again:\n" << run.out;
  EXPECT_EQ(Out("systemctl is-active FF2Service hlMonitorSvc"), "active\nactive\n");

  const std::string server = MainPid("FF2Service"), monitor = MainPid("hlMonitorSvc");
  run = Hloomctl({"restart"});
  ASSERT_TRUE(run.ok()) << run.Describe();
  std::vector<std::string> lines = LogLines(run.out);
  auto at = [&lines](const std::string& line) { return std::find(lines.begin(), lines.end(), line) - lines.begin(); };
  for (const char* line : {"Restarting server.", "hlMonitorSvc stopped.", "FF2Service stopped.", "FF2Service started.",
                           "hlMonitorSvc started."})
    EXPECT_TRUE(Contains(lines, line)) << line << " missing in\n" << run.out;
  EXPECT_LT(at("hlMonitorSvc stopped."), at("FF2Service stopped."));
  EXPECT_LT(at("FF2Service stopped."), at("FF2Service started."));
  EXPECT_EQ(Out("systemctl is-active FF2Service hlMonitorSvc"), "active\nactive\n");
  EXPECT_NE(MainPid("FF2Service"), server);
  EXPECT_NE(MainPid("hlMonitorSvc"), monitor);
}

TEST_F(SystemdBackend, PauseAndContinueAreRefusedAndChangeNothing) {
  ASSERT_NO_FATAL_FAILURE(StartBoth());
  for (const char* request : {"pause", "continue"}) {
    ContainerRun run = Box().Run({kProbe, "control", "hlMonitorSvc", request});
    EXPECT_EQ(run.exitCode, 1) << run.Describe();
    EXPECT_EQ(run.out, "Pause and continue are not supported by the systemd service manager.\n") << request;
  }
  EXPECT_EQ(Out("systemctl is-active hlMonitorSvc"), "active\n");
  ContainerRun status = Hloomctl({"service", "status", "hlMonitorSvc"});
  EXPECT_EQ(PlainLines(status.out), std::vector<std::string>{"Hourloom Monitor 2016.3: Running " + kMonitorPath});
}

// svctestd as a unit, slow to start and slow to end, so each pending state lasts a while; the
// test's settings reach it through a drop-in of its own.
TEST_F(SystemdBackend, EveryStateTheBackendMapsIsSeen) {
  ContainerRun run = Hloomctl({"service", "install", "svcStates", "Hourloom State Test", "/opt/hl/bin/svctestd"});
  ASSERT_TRUE(run.ok()) << run.Describe();
  ASSERT_TRUE(Sh("mkdir -p /etc/systemd/system/svcStates.service.d && printf '[Service]\\nEnvironment="
                 "SVCTESTD_MODE=slow,slow-exit SVCTESTD_STEPS=4 SVCTESTD_STEP_MS=500 SVCTESTD_EXIT_MS=2500\\n' "
                 "> /etc/systemd/system/svcStates.service.d/test.conf && systemctl daemon-reload")
                  .ok());
  const std::string prefix = "Hourloom State Test: ";
  // Each state shown while the service moves on to `last` (for a minute at most); every query is
  // a whole hloomctl run.
  auto statesUntil = [&](const std::string& last) {
    std::set<std::string> seen;
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (std::chrono::steady_clock::now() < deadline) {
      std::vector<std::string> rows = PlainLines(Hloomctl({"service", "status", "svcStates"}).out);
      if (rows.size() != 1 || rows[0].rfind(prefix, 0) != 0) continue;
      std::string state = rows[0].substr(prefix.size(), rows[0].rfind(' ') - prefix.size());
      seen.insert(state);
      if (state == last) break;
    }
    return seen;
  };

  ASSERT_TRUE(Sh("systemctl start --no-block svcStates").ok());
  std::set<std::string> seen = statesUntil("Running");
  EXPECT_TRUE(seen.count("Start Pending") && seen.count("Running")) << testing::PrintToString(seen);
  ASSERT_TRUE(Sh("systemctl stop --no-block svcStates").ok());
  seen = statesUntil("Stopped");
  EXPECT_TRUE(seen.count("Stop Pending") && seen.count("Stopped")) << testing::PrintToString(seen);

  // The primitives wait through both pending states.
  run = Hloomctl({"service", "start", "svcStates"});
  EXPECT_EQ(LogLines(run.out), (std::vector<std::string>{"Starting service svcStates", "svcStates started."})) << run.out;
  run = Hloomctl({"service", "stop", "svcStates", "svctestd"});
  EXPECT_EQ(LogLines(run.out), (std::vector<std::string>{"Stopping service svcStates", "svcStates stopped."})) << run.out;
  EXPECT_EQ(Out("systemctl is-active svcStates"), "inactive\n");

  // A program that is killed leaves its unit failed, which is stopped too.
  ASSERT_TRUE(Sh("rm -r /etc/systemd/system/svcStates.service.d && systemctl daemon-reload").ok());
  run = Hloomctl({"service", "start", "svcStates"});
  ASSERT_TRUE(run.ok()) << run.Describe() << Out("journalctl -u svcStates --no-pager -n 30");
  ASSERT_TRUE(Sh("systemctl kill -s KILL svcStates").ok());
  ASSERT_TRUE(Box().ShellUntil("systemctl is-failed --quiet svcStates", 20s).ok());
  EXPECT_EQ(PlainLines(Hloomctl({"service", "status", "svcStates"}).out),
            std::vector<std::string>{prefix + "Stopped /opt/hl/bin/svctestd"});

  Sh("systemctl disable svcStates; rm -f /etc/systemd/system/svcStates.service; systemctl daemon-reload; "
     "systemctl reset-failed");
}

TEST_F(SystemdBackend, AFailedEnableLeavesNoUnitFileBehind) {
  // The links of the target the unit is wanted by cannot be written.
  const std::string wants = "/etc/systemd/system/multi-user.target.wants";
  ASSERT_TRUE(Sh("mount --bind " + wants + " " + wants + " && mount -o remount,bind,ro " + wants).ok());
  ContainerRun run = Hloomctl({"service", "install", "svcNoEnable", "Hourloom Enable Test", "/opt/hl/bin/svctestd"});
  ContainerRun undo = Sh("umount " + wants);
  ASSERT_TRUE(undo.ok()) << undo.Describe();

  EXPECT_EQ(run.exitCode, 1) << run.Describe();
  std::vector<std::string> lines = LogLines(run.out);
  ASSERT_EQ(lines.size(), 2u) << run.out;
  EXPECT_EQ(lines[0], "Installing Hourloom Enable Test at /opt/hl/bin/svctestd");
  EXPECT_EQ(lines[1].rfind("Error. Install service Hourloom Enable Test failed. ", 0), 0u) << lines[1];
  EXPECT_NE(lines[1].find("Read-only file system"), std::string::npos) << lines[1];

  EXPECT_FALSE(std::filesystem::exists(units_->path() + "/svcNoEnable.service"));
  EXPECT_EQ(Out("systemctl show -p LoadState --value svcNoEnable"), "not-found\n");
  run = Hloomctl({"service", "status", "svcNoEnable"});
  EXPECT_EQ(PlainLines(run.out), std::vector<std::string>{": Unknown "});

  // Once the links can be written, the same install succeeds: nothing was left in its way.
  run = Hloomctl({"service", "install", "svcNoEnable", "Hourloom Enable Test", "/opt/hl/bin/svctestd"});
  EXPECT_TRUE(run.ok()) << run.Describe();
  EXPECT_EQ(Out("systemctl is-enabled svcNoEnable"), "enabled\n");

  // And the program's own UNINSTALL takes all of it away again.
  run = Box().Run({"/opt/hl/bin/svctestd", "/UNINSTALL", "/SILENT"}, 60s, {"SVCTESTD_NAME=svcNoEnable"});
  EXPECT_TRUE(run.ok()) << run.Describe();
  EXPECT_FALSE(std::filesystem::exists(units_->path() + "/svcNoEnable.service"));
  EXPECT_FALSE(std::filesystem::is_symlink(units_->path() + "/multi-user.target.wants/svcNoEnable.service"));
  EXPECT_EQ(Out("systemctl show -p LoadState --value svcNoEnable"), "not-found\n");
}

TEST_F(SystemdBackend, TheMonitorServiceBringsBackAServerKilledWithSigkill) {
  ASSERT_NO_FATAL_FAILURE(StartBoth());
  const size_t linesBefore = MonitorLogLines().size();
  const std::string pid = MainPid("FF2Service");
  ASSERT_TRUE(Sh("kill -KILL " + pid).ok());
  ASSERT_TRUE(Box().ShellUntil("! systemctl is-active --quiet FF2Service", 20s).ok());
  EXPECT_EQ(PlainLines(Hloomctl({"service", "status", "FF2Service"}).out),
            std::vector<std::string>{"Hourloom Server 2016.3: Stopped " + kServerPath});

  // The monitor checks once a minute.
  ContainerRun back = Box().ShellUntil("systemctl is-active --quiet FF2Service", 150s, 1s);
  ASSERT_TRUE(back.ok()) << "FF2Service was not started again";
  EXPECT_NE(MainPid("FF2Service"), pid);
  // The first check after the kill did it: it started the server, and a start that did not take
  // was followed by the check's own stop and start (one more start, one stop); a later check would
  // have added a start of its own.
  std::vector<std::string> lines = MonitorLogLines();
  lines.erase(lines.begin(), lines.begin() + static_cast<long>(std::min(linesBefore, lines.size())));
  auto count = [&lines](const std::string& line) { return std::count(lines.begin(), lines.end(), line); };
  const std::string diagnosis =
      hltest::Joined(lines) + Out("journalctl -b -o short-precise --no-pager -u FF2Service -u hlMonitorSvc | tail -30");
  ASSERT_FALSE(lines.empty()) << diagnosis;
  EXPECT_EQ(lines.front(), "Starting service FF2Service") << diagnosis;
  EXPECT_EQ(count("Starting service FF2Service") - count("Stopping service FF2Service"), 1) << diagnosis;
  if (count("Error: starting service.") > 0) std::cout << "The check's first start did not take:\n" << diagnosis;
}

// systemd itself stops answering (its PID 1 is stopped): systemctl would wait for ever, and only
// the backend's own limit ends the call.
TEST_F(SystemdBackend, ASystemctlCallThatHangsIsEndedByTheBackendsLimit) {
  ASSERT_NO_FATAL_FAILURE(StartBoth());
  // The monitor service would call systemctl too; only hloomctl's calls are wanted here.
  ASSERT_TRUE(Sh("systemctl stop hlMonitorSvc").ok());
  ASSERT_EQ(::kill(Box().leader(), SIGSTOP), 0);
  struct Resume {
    ~Resume() { ::kill(SystemdBackend::Box().leader(), SIGCONT); }
  } resume;

  ContainerRun run = Hloomctl({"service", "start", "FF2Service"}, {"HOURLOOM_SYSTEMCTL_WAIT_SECONDS=2"});
  EXPECT_FALSE(run.timedOut) << "hloomctl did not return on its own";
  EXPECT_EQ(run.exitCode, 1) << run.Describe();
  EXPECT_EQ(LogLines(run.out), (std::vector<std::string>{"Starting service FF2Service",
                                                         "Error. Open service FF2Service failed. systemctl show did "
                                                         "not finish within 2 seconds."}))
      << run.out;
  // The ended call left no systemctl behind.
  EXPECT_EQ(Box().Run({"pgrep", "-x", "systemctl"}).exitCode, 1);

  ::kill(Box().leader(), SIGCONT);
  EXPECT_EQ(Out("systemctl is-active FF2Service"), "active\n");
}

// Last: the container is booted a second time.
TEST_F(SystemdBackend, BothServicesRunAgainAfterAReboot) {
  ASSERT_NO_FATAL_FAILURE(StartBoth());
  ASSERT_EQ(Out("systemctl is-enabled FF2Service hlMonitorSvc"), "enabled\nenabled\n");
  container_->PowerOff();
  EXPECT_LE(container_->leader(), 0) << "still running after the power-off";
  Boot();
  ASSERT_TRUE(container_->booted()) << "the second boot failed: " << container_->failure();

  EXPECT_EQ(Out("systemctl is-active FF2Service hlMonitorSvc"), "active\nactive\n")
      << Out("journalctl -b -o cat --no-pager -u FF2Service -u hlMonitorSvc");
  ContainerRun run = Hloomctl({"status", "--no-start"});
  std::vector<std::string> rows = PlainLines(run.out);
  EXPECT_EQ(RowValue(rows, "Server Service"), "Hourloom Server 2016.3: Running " + kServerPath) << run.out;
  EXPECT_EQ(RowValue(rows, "Monitor Service"), "Hourloom Monitor 2016.3: Running " + kMonitorPath) << run.out;
}

}  // namespace
