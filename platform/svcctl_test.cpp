/*
 * Exercises both service-manager backends through the shared svcctl interface: the local manager's
 * registration, name checks, program lifecycle and status record, the backend choice and state
 * names, and the systemd unit text and `systemctl show` parsing. Each local-manager test opens its
 * manager inside a ScopedAppData, so the registry lives under a fresh app-data root and tests do
 * not see each other's services. CodeOf and WaitForState turn thrown errors and changing states
 * into values the expectations can compare.
 */
#include "platform/svcctl.h"
#include "platform/service_account.h"
#include "platform/svcctl_local.h"
#include "platform/svcctl_systemd.h"

#include "testing/test_env.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <signal.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <sstream>
#include <thread>

namespace hl::svcctl {
namespace {

Config TestConfig(const std::string& name, const std::string& path = "/bin/true") {
  Config config;
  config.name = name;
  config.displayName = "Hourloom Test " + name;
  config.programPath = path;
  return config;
}

// Returns the code of the svcctl Error that fn throws; a call that throws nothing records a test
// failure and returns Failed, while any other exception propagates and fails the test.
ErrorCode CodeOf(const std::function<void()>& fn) {
  try {
    fn();
  } catch (const Error& e) {
    return e.code();
  }
  ADD_FAILURE() << "no error";
  return ErrorCode::Failed;
}

// Polls QueryStatus until the state is reached and returns the last status read, so when WaitUntil
// gives up the caller's expectation reports the state the service was left in.
Status WaitForState(Service& service, uint32_t state) {
  Status status;
  hltest::WaitUntil([&] {
    status = service.QueryStatus();
    return status.currentState == state;
  });
  return status;
}

TEST(LocalManagerTest, RegistersOnceAndKeepsTheFirstRegistration) {
  hltest::ScopedAppData appData;
  auto manager = OpenManager(Backend::Local, SC_MANAGER_ALL_ACCESS);
  // The program path holds a space, so the check further on shows the path survives the
  // registration file whole.
  manager->CreateService(TestConfig("FF2Service", "/opt/x y/ffsrvice"));
  // The file name is the service name in lower case, whatever spelling was registered.
  EXPECT_TRUE(std::filesystem::exists(appData.root() + "/Hourloom/services/ff2service.service"));

  Config other = TestConfig("FF2Service", "/elsewhere");
  other.displayName = "Other";
  // A second registration under the same name is refused, and the checks below show the first
  // one's display name and path are kept.
  EXPECT_EQ(CodeOf([&] { manager->CreateService(other); }), ErrorCode::AlreadyExists);

  // Names are compared without regard to case, as the registration keeps its own spelling.
  Config config = manager->OpenService("ff2service", SERVICE_ALL_ACCESS)->QueryConfig();
  EXPECT_EQ(config.name, "FF2Service");
  EXPECT_EQ(config.displayName, "Hourloom Test FF2Service");
  EXPECT_EQ(config.programPath, "/opt/x y/ffsrvice");
  // TestConfig sets no start type, yet the stored registration reports Automatic.
  EXPECT_EQ(config.startType, StartType::Automatic);
  EXPECT_EQ(config.account, "LocalSystem");

  manager->OpenService("FF2Service", SERVICE_ALL_ACCESS)->Delete();
  // After Delete the name no longer opens, so the registration file is gone.
  EXPECT_EQ(CodeOf([&] { manager->OpenService("FF2Service", SERVICE_ALL_ACCESS); }), ErrorCode::DoesNotExist);
}

TEST(LocalManagerTest, RefusesNamesThatAreNoServiceNames) {
  hltest::ScopedAppData appData;
  auto manager = OpenManager(Backend::Local, SC_MANAGER_ALL_ACCESS);
  // Each name breaks a rule of ValidServiceName: empty, a path separator, a leading dot, or a
  // control character; both create and open must refuse it.
  for (const char* name : {"", "../evil", "a/b", ".hidden", "line\nbreak"}) {
    EXPECT_EQ(CodeOf([&] { manager->CreateService(TestConfig(name)); }), ErrorCode::InvalidName) << name;
    EXPECT_EQ(CodeOf([&] { manager->OpenService(name, SERVICE_ALL_ACCESS); }), ErrorCode::InvalidName) << name;
  }
  Config broken = TestConfig("ok");
  // A newline in the path would add a second "Path=" line to the registration; the name itself is
  // valid, so this is refused as Failed rather than InvalidName.
  broken.programPath = "/bin/true\nPath=/bin/false";
  EXPECT_EQ(CodeOf([&] { manager->CreateService(broken); }), ErrorCode::Failed);
}

TEST(LocalManagerTest, FullAccessFailsWhenTheRegistryFolderCannotBeMade) {
  hltest::ScopedAppData appData;
  std::filesystem::create_directories(appData.root() + "/Hourloom");
  // A plain file stands where the registry folder must be made, so full access fails with the text
  // of ENOTDIR.
  hltest::WriteFile(appData.root() + "/Hourloom/services", "in the way");
  try {
    OpenManager(Backend::Local, SC_MANAGER_ALL_ACCESS);
    FAIL() << "opened";
  } catch (const Error& e) {
    EXPECT_EQ(e.code(), ErrorCode::Failed);
    EXPECT_STREQ(e.what(), "Not a directory");
  }
}

TEST(LocalManagerTest, AProgramThatEndsOrCannotRunIsStopped) {
  hltest::ScopedAppData appData;
  auto manager = OpenManager(Backend::Local, SC_MANAGER_ALL_ACCESS);
  // /bin/true ends at once: stopped before any start, stopped again after it, and a stop is then
  // refused as NotActive because nothing runs.
  auto ends = manager->CreateService(TestConfig("ends", "/bin/true"));
  EXPECT_EQ(ends->QueryStatus().currentState, kStopped) << "never started";
  ends->Start();
  EXPECT_EQ(WaitForState(*ends, kStopped).currentState, kStopped);
  EXPECT_EQ(CodeOf([&] { ends->SendControl(Control::Stop); }), ErrorCode::NotActive);

  // An exec failure reaches the caller of Start as the ENOENT text, and the service stays stopped
  // instead of sitting in start pending.
  auto missing = manager->CreateService(TestConfig("missing", appData.root() + "/no such program"));
  try {
    missing->Start();
    FAIL() << "started";
  } catch (const Error& e) {
    EXPECT_STREQ(e.what(), "No such file or directory");
  }
  EXPECT_EQ(missing->QueryStatus().currentState, kStopped);
}

TEST(LocalManagerTest, AProgramWithoutTheFrameworkRunsAfterAGraceAndStopsOnRequest) {
  hltest::ScopedAppData appData;
  hltest::TempDir bin;
  std::string script = bin / "quiet";
  // The script execs sleep, so the process the manager started is the sleep itself and the SIGTERM
  // of a stop ends it.
  hltest::WriteFile(script, "#!/bin/sh\nexec sleep 300\n");
  std::filesystem::permissions(script, std::filesystem::perms::owner_all | std::filesystem::perms::others_read |
                                           std::filesystem::perms::others_exec);  // the service account runs it
  auto service = OpenManager(Backend::Local, SC_MANAGER_ALL_ACCESS)->CreateService(TestConfig("quiet", script));
  // Taken before Start, so the measured time overstates the time since launch; 1900 ms keeps a
  // margin under the two-second grace.
  const auto launched = std::chrono::steady_clock::now();
  service->Start();
  // While start pending, a second Start is still refused as AlreadyRunning.
  EXPECT_EQ(CodeOf([&] { service->Start(); }), ErrorCode::AlreadyRunning);
  Status status = service->QueryStatus();
  bool stopRefused = false;
  try {
    service->SendControl(Control::Stop);
  } catch (const Error& e) {
    stopRefused = e.code() == ErrorCode::CannotAcceptControl;
  }
  // Within its grace (two seconds) it is on its way up and takes no stop. A machine slow enough
  // to take longer for the lines above is past the grace, where it counts as running and a stop
  // is taken: nothing to see then, and it is started again for the rest.
  if (std::chrono::steady_clock::now() - launched < std::chrono::milliseconds(1900)) {
    // Inside the grace the service is start pending, accepts no controls, and a stop is refused as
    // CannotAcceptControl.
    EXPECT_EQ(status.currentState, kStartPending);
    EXPECT_EQ(status.controlsAccepted, 0u);
    EXPECT_TRUE(stopRefused);
  } else if (!stopRefused) {
    // Past the grace the stop was taken, so the service is waited down and started again for the
    // checks that follow.
    ASSERT_EQ(WaitForState(*service, kStopped).currentState, kStopped);
    service->Start();
  }

  status = WaitForState(*service, kRunning);
  EXPECT_EQ(status.currentState, kRunning);
  // The local manager accepts only stop for a program without the framework, not shutdown as the
  // systemd backend reports.
  EXPECT_EQ(status.controlsAccepted, kAcceptStop);
  EXPECT_EQ(CodeOf([&] { service->SendControl(Control::Pause); }), ErrorCode::CannotAcceptControl);
  service->SendControl(Control::Stop);
  EXPECT_EQ(WaitForState(*service, kStopped).currentState, kStopped);
}

TEST(StatusFileTest, RoundTripsTheSevenFields) {
  // The seven fields are given in record order; encoding writes them as decimal numbers separated
  // by spaces and ending in a newline.
  Status status{kOwnProcess, kStartPending, 0, 0, 0, 7, 5000};
  EXPECT_EQ(local::EncodeStatus(status), "16 2 0 0 0 7 5000\n");
  Status read;
  ASSERT_TRUE(local::DecodeStatus(local::EncodeStatus(status), read));
  EXPECT_EQ(read, status);
  // Too few fields or fields that are not numbers make decoding fail.
  for (const char* bad : {"", "16 2 0", "x y z 1 2 3 4"}) EXPECT_FALSE(local::DecodeStatus(bad, read)) << bad;
}

TEST(BackendTest, ChosenByTheEnvironment) {
  {
    // The upper-case value still selects systemd, so the variable's value is matched without
    // regard to case.
    hltest::ScopedEnv env("HOURLOOM_SCM", "SYSTEMD");
    EXPECT_EQ(SelectedBackend(), Backend::Systemd);
  }
  {
    hltest::ScopedEnv env("HOURLOOM_SCM", "local");
    EXPECT_EQ(SelectedBackend(), Backend::Local);
  }
  EXPECT_STREQ(StateName(kRunning), "Running");
  EXPECT_STREQ(StateName(kContinuePending), "Continue Pending");
  // Values outside the known states, here 0 and 8, are named "Unknown".
  EXPECT_STREQ(StateName(0), "Unknown");
  EXPECT_STREQ(StateName(8), "Unknown");
}

// The lines of a unit file, for looking one up.
std::vector<std::string> Lines(const std::string& text) {
  // A last line without a newline is still kept.
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// Matches whole lines only, so the same key with another value counts as absent.
bool Has(const std::vector<std::string>& lines, const std::string& line) {
  return std::find(lines.begin(), lines.end(), line) != lines.end();
}

// What a unit runs as and what it may write follow from its program and app-data root: the server
// writes its state folder beside the monitor's folder, the monitor service only the latter; folders
// under /var/lib are systemd's state folders, others are named as they are, and one in /tmp keeps
// the service on the shared /tmp.
TEST(SystemdTest, UnitsRunAsTheAccountAndWriteOnlyTheirFolders) {
  // A fixed account name makes User= and Group= predictable, and an empty server-state variable
  // keeps the tester's environment out of the unit text.
  hltest::ScopedEnv account(platform::kServiceAccountVariable, "hourloom");
  hltest::ScopedEnv noState("HOURLOOM_SERVER_STATE", "");
  struct Case {
    const char* program;
    const char* root;
    std::vector<std::string> present, absent;
  } cases[] = {
      {"/opt/hourloom/bin/ffsrvice", "/var/lib",
       {"ExecStart=/opt/hourloom/bin/ffsrvice", "Documentation=man:ffsrvice(8)", "User=hourloom", "Group=hourloom",
        "StateDirectory=Hourloom HourloomServer", "Environment=HOURLOOM_APPDATA=/var/lib",
        "Environment=HOURLOOM_SCM=systemd", "Environment=HOURLOOM_PORT=29421", "PrivateTmp=yes", "ProtectHome=yes",
        "ProtectSystem=strict", "NoNewPrivileges=yes", "CapabilityBoundingSet=",
        "RestrictAddressFamilies=AF_UNIX AF_INET", "Type=notify", "WantedBy=multi-user.target"},
       {}},
      {"/opt/hourloom/bin/hlmonitor", "/var/lib",
       {"StateDirectory=Hourloom", "Documentation=man:hlmonitor(8)",
        "RestrictAddressFamilies=AF_UNIX AF_INET AF_NETLINK", "PrivateTmp=yes"},
       {}},
      {"/build/bin/ffsrvice", "/tmp/hltest-x",
       {"ReadWritePaths=-/tmp/hltest-x/Hourloom -/tmp/hltest-x/HourloomServer", "ProtectHome=yes"},
       {"PrivateTmp=yes"}},
      {"/build/bin/svctestd", "/srv/clock", {"ReadWritePaths=-/srv/clock/Hourloom", "PrivateTmp=yes"}, {}},
  };
  for (const Case& c : cases) {
    Config config = TestConfig("FF2Service", c.program);
    std::vector<std::string> lines =
        Lines(systemd::UnitText(config, {{"HOURLOOM_APPDATA", c.root}, {"HOURLOOM_PORT", "29421"}}));
    const std::string where = std::string(c.program) + " over " + c.root + ": ";
    for (const std::string& line : c.present) EXPECT_TRUE(Has(lines, line)) << where << line;
    for (const std::string& line : c.absent) EXPECT_FALSE(Has(lines, line)) << where << line;
  }
}

TEST(SystemdTest, UnitTextQuotesWhatSystemdWouldSplitOrExpand) {
  // The expected text shows the quoting: the value is wrapped in double quotes, inner quotes are
  // escaped with a backslash, "%" becomes "%%" and "$" becomes "$$", and a newline in the
  // description becomes a space.
  Config config = TestConfig("x", "/opt/my \"dir\"/100%$HOME");
  config.displayName = "two\nlines at 100%H";
  std::string text = systemd::UnitText(config, {{"HOURLOOM_APPDATA", "/data/a b%"}});
  EXPECT_NE(text.find("Description=two lines at 100%%H\n"), std::string::npos) << text;
  EXPECT_NE(text.find("ExecStart=\"/opt/my \\\"dir\\\"/100%%$$HOME\"\n"), std::string::npos) << text;
  EXPECT_NE(text.find("Environment=\"HOURLOOM_APPDATA=/data/a b%%\"\n"), std::string::npos) << text;
  // The "-" prefix of an optional path stays inside the quotes that keep its space.
  EXPECT_NE(text.find("ReadWritePaths=\"-/data/a b%%/Hourloom\"\n"), std::string::npos) << text;
}

TEST(SystemdTest, StateFromRecordedShowOutput) {
  struct Case {
    const char* output;
    uint32_t state;
    uint32_t accepted;
  } cases[] = {
      {"ActiveState=active\nSubState=running\nExecMainStatus=0\n", kRunning, kAcceptStop | kAcceptShutdown},
      {"ActiveState=reloading\nSubState=reload\nExecMainStatus=0\n", kRunning, kAcceptStop | kAcceptShutdown},
      {"ActiveState=activating\nSubState=start\nExecMainStatus=0\n", kStartPending, 0},
      {"ActiveState=deactivating\nSubState=stop-sigterm\nExecMainStatus=0\n", kStopPending, 0},
      {"ActiveState=inactive\nSubState=dead\nExecMainStatus=0\n", kStopped, 0},
      {"ActiveState=failed\nSubState=failed\nExecMainStatus=203\n", kStopped, 0},
      {"ActiveState=maintenance\nSubState=dead\n", 0, 0},
  };
  for (const Case& c : cases) {
    Status status = systemd::StatusFromShow(c.output);
    EXPECT_EQ(status.currentState, c.state) << c.output;
    EXPECT_EQ(status.controlsAccepted, c.accepted) << c.output;
    // systemd reports no progress, so the checkpoint stays 0 in every case.
    EXPECT_EQ(status.checkPoint, 0u);
  }
  // Only a failed unit carries ExecMainStatus into the service-specific exit code.
  EXPECT_EQ(systemd::StatusFromShow("ActiveState=failed\nExecMainStatus=203\n").serviceSpecificExitCode, 203u);
  // The path runs from "path=" up to the first " ;", so the argv and other fields are dropped.
  EXPECT_EQ(systemd::ExecPathFromShow(
                "{ path=/opt/hourloom/bin/ffsrvice ; argv[]=/opt/hourloom/bin/ffsrvice ; ignore_errors=no ; "
                "start_time=[n/a] ; stop_time=[n/a] ; pid=0 ; code=(null) ; status=0/0 }"),
            "/opt/hourloom/bin/ffsrvice");
}

TEST(SystemdTest, UnitNames) {
  EXPECT_TRUE(systemd::ValidUnitName("hlMonitorSvc"));
  EXPECT_TRUE(systemd::ValidUnitName("FF2Service"));
  // Spaces, path separators and ";" lie outside the letters, digits and ":_.-@" a unit name may
  // hold.
  for (const char* bad : {"", "a b", "../x", "a/b", "x;y"}) EXPECT_FALSE(systemd::ValidUnitName(bad)) << bad;
}

}  // namespace
}  // namespace hl::svcctl
