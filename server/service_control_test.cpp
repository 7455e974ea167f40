// The primitives where no service program has to run: missing services, a manager that cannot
// be opened, and registrations. Running services are tested with real daemons in tests/.
#include "server/service_control.h"
#include "testing/service_test_util.h"

#include <gtest/gtest.h>

#include <filesystem>

namespace hl {
namespace {

using hltest::LogCapture;
using hltest::ServiceScope;

// The parameter is the program form; ServiceForm() selects the expectations that differ when the
// monitor service logs its own failures.
class FormTest : public ::testing::TestWithParam<ProgramForm> {
 protected:
  bool ServiceForm() const { return GetParam() == ProgramForm::Service; }
};

// Runs every TEST_P twice, named "Monitor" and "Service", so each expectation is checked under
// both reporting forms.
INSTANTIATE_TEST_SUITE_P(BothForms, FormTest, ::testing::Values(ProgramForm::Monitor, ProgramForm::Service),
                         [](const auto& test) { return test.param == ProgramForm::Monitor ? "Monitor" : "Service"; });

TEST_P(FormTest, AServiceThatIsNotInstalled) {
  ServiceScope scope(GetParam());
  LogCapture log;
  const QString e = ServiceScope::ErrorPrefix();
  const QString openFailed = e + "Open service FF2Service failed. The service is not installed.";

  // Every field starts non-zero, so the next check shows that a service that cannot be opened
  // zero-fills the whole record.
  ServiceStatus status{1, 2, 3, 4, 5, 6, 7};
  EXPECT_FALSE(QueryServiceRunning("FF2Service", status));
  EXPECT_EQ(status, ServiceStatus{});
  // Only the monitor service reports the failed opening.
  EXPECT_EQ(log.Take(), ServiceForm() ? QStringList{openFailed} : QStringList{});
  EXPECT_FALSE(IsServiceRunning("FF2Service"));
  EXPECT_EQ(log.Take(), ServiceForm() ? QStringList{openFailed} : QStringList{});

  EXPECT_FALSE(StartServiceAndWait("FF2Service"));
  EXPECT_EQ(log.Take(), (QStringList{"Starting service FF2Service", openFailed}));

  // Both forms log the start line and the open failure; only the closing error differs, lower-case
  // in the service form and capitalised in the monitor program.
  EXPECT_FALSE(StopServiceAndWait("FF2Service", "ffsrvice"));
  EXPECT_EQ(log.Take(), (QStringList{"Stopping service FF2Service", openFailed,
                                     e + (ServiceForm() ? "stopping service." : "Stopping service.")}));
}

TEST_P(FormTest, AManagerThatCannotBeOpened) {
  ServiceScope scope(GetParam());
  // The registry folder cannot be made: a file holds its place.
  hltest::WriteFile(scope.root() + "/Hourloom/services", "in the way");
  LogCapture log;
  const QString e = ServiceScope::ErrorPrefix();
  const QString openFailed = e + "Open service manager failed. Not a directory";

  EXPECT_FALSE(StartServiceAndWait("FF2Service"));
  EXPECT_EQ(log.Take(), (QStringList{"Starting service FF2Service", openFailed}));
  EXPECT_FALSE(StopServiceAndWait("FF2Service", "ffsrvice"));
  EXPECT_EQ(log.Take(), (QStringList{"Stopping service FF2Service", openFailed,
                                     e + (ServiceForm() ? "stopping service." : "Stopping service.")}));
  ServiceStatus status;
  EXPECT_FALSE(QueryServiceRunning("FF2Service", status));
  EXPECT_EQ(status.currentState, 0u);
  EXPECT_FALSE(IsServiceRunning("FF2Service"));
  // In the service form each of the two queries logs its own open failure, which gives two
  // identical lines; the monitor program logs nothing.
  EXPECT_EQ(log.Take(), ServiceForm() ? (QStringList{openFailed, openFailed}) : QStringList{});

  if (!ServiceForm()) {
    EXPECT_FALSE(InstallService("FF2Service", "Hourloom Server 2016.3", "/opt/hourloom/bin/ffsrvice"));
    EXPECT_EQ(log.Take(), (QStringList{"Installing Hourloom Server 2016.3 at /opt/hourloom/bin/ffsrvice", openFailed}));
    // With the manager unusable the text is an empty display name, the state name "Unknown" and an
    // empty path, and nothing is logged.
    EXPECT_EQ(ServiceStatusText("FF2Service"), ": Unknown ");
    EXPECT_EQ(log.Take(), QStringList{});
  }
}

TEST(InstallServiceTest, InstallsOnceAndLeavesAnExistingRegistrationAsItWas) {
  ServiceScope scope(ProgramForm::Monitor);
  LogCapture log;
  EXPECT_EQ(ServiceStatusText("FF2Service"), ": Unknown ");

  EXPECT_TRUE(InstallService("FF2Service", "Hourloom Server 2016.3", "/opt/Hourloom/Bin/ffsrvice"));
  EXPECT_EQ(log.Take(), (QStringList{"Installing Hourloom Server 2016.3 at /opt/Hourloom/Bin/ffsrvice",
                                     "Hourloom Server 2016.3 installed."}));

  // The second install reports success and logs the new name, yet the details below still hold the
  // first registration's name and path.
  EXPECT_TRUE(InstallService("FF2Service", "Another Name", "/elsewhere/ffsrvice"));
  EXPECT_EQ(log.Take(), (QStringList{"Installing Another Name at /elsewhere/ffsrvice", "Another Name installed."}));

  ServiceStatus status;
  QString displayName, path;
  ASSERT_TRUE(QueryServiceDetails("FF2Service", status, displayName, path));
  EXPECT_EQ(displayName, "Hourloom Server 2016.3");
  EXPECT_EQ(path, "/opt/Hourloom/Bin/ffsrvice");
  EXPECT_EQ(status.currentState, svcctl::kStopped);
  // Only the path is lower-cased: "/opt/Hourloom/Bin/ffsrvice" shows as
  // "/opt/hourloom/bin/ffsrvice", while the display name keeps its case.
  EXPECT_EQ(ServiceStatusText("FF2Service"), "Hourloom Server 2016.3: Stopped /opt/hourloom/bin/ffsrvice");

  // Any other refusal is a failure with the system's text.
  EXPECT_FALSE(InstallService("bad/name", "Bad", "/x"));
  // The failure line names the display name "Bad", not the service name, and carries the "Error. "
  // prefix.
  EXPECT_EQ(log.Take(), (QStringList{"Installing Bad at /x", "Error. Install service Bad failed. The service name is not valid."}));
  // Take() empties the capture, so nothing further was logged after the failure line.
  EXPECT_TRUE(log.Take().isEmpty());
}

TEST(ServiceStateNameTest, NamesEveryState) {
  const char* names[] = {"Unknown", "Stopped", "Start Pending", "Stop Pending", "Running",
                         "Continue Pending", "Pause Pending", "Paused", "Unknown"};
  // States 0 and 8 fall outside 1..7 and both give "Unknown".
  for (uint32_t state = 0; state <= 8; ++state) EXPECT_EQ(ServiceStateName(state), names[state]);
}

TEST(ServiceWaitLimitTest, ThirtySecondsUnlessOverridden) {
  EXPECT_EQ(ServiceWaitLimit(), std::chrono::seconds(30));
  {
    // The variable is read as fractional seconds: "2.5" gives 2500 ms.
    hltest::ScopedEnv env("HOURLOOM_SERVICE_WAIT_SECONDS", "2.5");
    EXPECT_EQ(ServiceWaitLimit(), std::chrono::milliseconds(2500));
    // An explicit limit takes precedence over the environment variable.
    SetServiceWaitLimit(std::chrono::milliseconds(700));
    EXPECT_EQ(ServiceWaitLimit(), std::chrono::milliseconds(700));
    // Zero drops the override, so after the variable's scope ends the default 30 s is back and
    // later tests are unaffected.
    SetServiceWaitLimit(std::chrono::milliseconds(0));
  }
  EXPECT_EQ(ServiceWaitLimit(), std::chrono::seconds(30));
}

}  // namespace
}  // namespace hl
