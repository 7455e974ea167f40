// The service-control primitives, the local service manager and the service framework with real
// daemons: svctestd, copied under a name of its own for every test so that a kill by name can
// reach no other test's processes.
#include "platform/process_table.h"
#include "platform/svcctl.h"
#include "server/server_control.h"
#include "server/service_control.h"
#include "testing/service_test_util.h"

#include <QProcess>
#include <QProcessEnvironment>

#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>

#include <filesystem>
#include <iostream>
#include <thread>

namespace hl {
namespace {

using hltest::LogCapture;
using hltest::ServiceScope;
using namespace std::chrono_literals;

// One svctestd service registered under the local manager of a fresh app-data root.
class Daemon {
 public:
  Daemon(const std::string& folder, const QString& name, const std::string& modes)
      : name_(name),
        exeName_("svctestd_" + std::to_string(::getpid()) + "_" + name.toStdString()),
        path_(folder + "/" + exeName_),
        trace_(folder + "/" + name.toStdString() + ".trace"),
        modeEnv_("SVCTESTD_MODE", modes),
        traceEnv_("SVCTESTD_TRACE", trace_) {
    std::filesystem::copy_file(hltest::BinFolder() + "/svctestd", path_);
    // Runnable by the service account too, which services started as root run as.
    std::filesystem::permissions(path_, std::filesystem::perms::owner_all | std::filesystem::perms::group_read |
                                            std::filesystem::perms::group_exec | std::filesystem::perms::others_read |
                                            std::filesystem::perms::others_exec);
    LogCapture quiet;
    EXPECT_TRUE(InstallService(name, "Test " + name, QString::fromStdString(path_)));
  }
  ~Daemon() { platform::KillProcessesByName(exeName_); }

  const QString& name() const { return name_; }
  QString exeName() const { return QString::fromStdString(exeName_); }
  bool ProcessRuns() const { return !platform::FindProcessesByName(exeName_).empty(); }
  // Whether its processes are gone, allowing a killed one the moment it takes to end.
  bool ProcessGone() const {
    hltest::WaitUntil([&] { return !ProcessRuns(); });
    return !ProcessRuns();
  }
  // The handler calls so far, one "<event> <thread>" line each.
  QStringList Trace() const {
    if (!std::filesystem::exists(trace_)) return {};
    return QString::fromStdString(hltest::ReadFile(trace_)).split('\n', Qt::SkipEmptyParts);
  }
  QStringList Events(bool withPasses = false) const {
    QStringList events;
    for (const QString& line : Trace()) {
      QString event = line.section(' ', 0, 0);
      if (withPasses || event != "pass") events << event;
    }
    return events;
  }
  int Passes() const { return Events(true).count("pass"); }

 private:
  QString name_;
  std::string exeName_;
  std::string path_;
  std::string trace_;
  hltest::ScopedEnv modeEnv_;
  hltest::ScopedEnv traceEnv_;
};

svcctl::Status QueryStatus(const QString& name) {
  return svcctl::OpenManager()->OpenService(name.toStdString(), svcctl::SERVICE_ALL_ACCESS)->QueryStatus();
}

uint32_t WaitForState(const QString& name, uint32_t state) {
  uint32_t current = 0;
  hltest::WaitUntil([&] {
    current = QueryStatus(name).currentState;
    return current == state;
  });
  return current;
}

class FormTest : public ::testing::TestWithParam<ProgramForm> {
 protected:
  bool ServiceForm() const { return GetParam() == ProgramForm::Service; }
  QString Closing(const char* monitorLine) const {
    QString line = monitorLine;
    if (ServiceForm()) line[0] = line[0].toLower();
    return ServiceScope::ErrorPrefix() + line;
  }
};

INSTANTIATE_TEST_SUITE_P(BothForms, FormTest, ::testing::Values(ProgramForm::Monitor, ProgramForm::Service),
                         [](const auto& test) { return test.param == ProgramForm::Monitor ? "Monitor" : "Service"; });

TEST_P(FormTest, StartsAndStopsAndSaysSoOnce) {
  ServiceScope scope(GetParam());
  Daemon daemon(scope.root(), "svcPlain", "");
  LogCapture log;

  EXPECT_TRUE(StartServiceAndWait("svcPlain"));
  EXPECT_EQ(log.Take(), (QStringList{"Starting service svcPlain", "svcPlain started."}));
  EXPECT_TRUE(IsServiceRunning("svcPlain"));
  // Already running: the refused start goes unnoticed.
  EXPECT_TRUE(StartServiceAndWait("svcPlain"));
  EXPECT_EQ(log.Take(), (QStringList{"Starting service svcPlain", "svcPlain started."}));

  EXPECT_TRUE(StopServiceAndWait("svcPlain", daemon.exeName()));
  EXPECT_EQ(log.Take(), (QStringList{"Stopping service svcPlain", "svcPlain stopped."}));
  EXPECT_FALSE(IsServiceRunning("svcPlain"));
  // Stopped already: true at once, and nothing to kill.
  EXPECT_TRUE(StopServiceAndWait("svcPlain", daemon.exeName()));
  EXPECT_EQ(log.Take(), (QStringList{"Stopping service svcPlain", "svcPlain stopped."}));
  EXPECT_TRUE(log.Take().isEmpty());

  // Every handler ran on the one service thread.
  QStringList trace = daemon.Trace();
  ASSERT_FALSE(trace.isEmpty());
  for (const QString& line : trace) EXPECT_EQ(line.section(' ', 1), trace[0].section(' ', 1)) << line.toStdString();
  EXPECT_EQ(daemon.Events(), (QStringList{"start", "execute", "stop"}));
}

TEST_P(FormTest, ASlowStartIsWaitedFor) {
  ServiceScope scope(GetParam());
  hltest::ScopedEnv hint("SVCTESTD_WAIT_HINT", "400");
  hltest::ScopedEnv steps("SVCTESTD_STEPS", "4");
  Daemon daemon(scope.root(), "svcSlow", "slow");
  LogCapture log;
  // The check point goes back to 0 when the service runs; that is no fall.
  EXPECT_TRUE(StartServiceAndWait("svcSlow"));
  EXPECT_EQ(log.Take(), (QStringList{"Starting service svcSlow", "svcSlow started."}));
  EXPECT_TRUE(StopServiceAndWait("svcSlow", daemon.exeName()));
}

TEST_P(FormTest, ACheckPointThatFallsWhileStartingEndsTheWait) {
  ServiceScope scope(GetParam());
  hltest::ScopedEnv stepMs("SVCTESTD_STEP_MS", "300");
  hltest::ScopedEnv hint("SVCTESTD_WAIT_HINT", "150");
  // The risen and the fallen check point each stay until the wait has looked at them.
  Daemon daemon(scope.root(), "svcDrop", "drop,until-read");
  LogCapture log;
  bool result = StartServiceAndWait("svcDrop");
  if (ServiceForm()) {
    EXPECT_FALSE(result);
    EXPECT_EQ(log.Take(), (QStringList{"Starting service svcDrop", "Error: Service checkpoint not incremented."}));
  } else {
    EXPECT_TRUE(result);
    EXPECT_EQ(log.Take(), QStringList{"Starting service svcDrop"});
  }
  EXPECT_EQ(WaitForState("svcDrop", svcctl::kRunning), svcctl::kRunning);
}

TEST_P(FormTest, AStartThatFailsAfterItsCheckPointsIsAFailure) {
  ServiceScope scope(GetParam());
  hltest::ScopedEnv hint("SVCTESTD_WAIT_HINT", "150");
  hltest::ScopedEnv steps("SVCTESTD_STEPS", "3");
  Daemon daemon(scope.root(), "svcSlowFail", "slow,fail-start");
  LogCapture log;
  // Check points rise, then the service stops: its check point falls to 0, but it is no longer
  // on its way, so this is a start that failed.
  EXPECT_FALSE(StartServiceAndWait("svcSlowFail"));
  EXPECT_EQ(log.Take(), (QStringList{"Starting service svcSlowFail", Closing("Starting service.")}));
}

TEST_P(FormTest, AServiceThatStaysStopPendingIsKilledAndOneThatRunsAgainIsNot) {
  // One stays stop pending and its check point never falls: the wait lasts to its limit and ends
  // in the kill. The other is stop pending until the wait has seen it so and then runs again: its
  // check point falls, which ends the wait before its limit, and it runs on. Either way the stop
  // failed.
  for (const bool killed : {true, false}) {
    SCOPED_TRACE(killed ? "stays stop pending" : "runs again");
    ServiceScope scope(GetParam());
    hltest::ScopedEnv refuse("SVCTESTD_REFUSE_MS", "60000");
    Daemon daemon(scope.root(), "svcStubborn", killed ? "refuse-stop" : "refuse-stop,until-read");
    LogCapture log;
    ASSERT_TRUE(StartServiceAndWait("svcStubborn"));
    log.Take();

    if (killed) {
      // The stop request is sent, and seen to arrive, before the short wait, which is only the
      // time the service is given before the kill: the service stays stop pending for a minute
      // however slowly the machine goes.
      svcctl::OpenManager()->OpenService("svcStubborn", svcctl::SERVICE_ALL_ACCESS)->SendControl(svcctl::Control::Stop);
      ASSERT_TRUE(hltest::WaitUntil([&] { return daemon.Events().contains("stop"); })) << "the stop never arrived";
      ASSERT_EQ(WaitForState("svcStubborn", svcctl::kStopPending), svcctl::kStopPending);
    }
    SetServiceWaitLimit(killed ? 1500ms : 30s);
    EXPECT_FALSE(StopServiceAndWait("svcStubborn", daemon.exeName()));
    SetServiceWaitLimit(0ms);
    EXPECT_EQ(log.Take(), (QStringList{"Stopping service svcStubborn", Closing("Stopping service.")}));
    EXPECT_TRUE(daemon.Events().contains("stop")) << "the stop request reached it";
    if (killed) {
      EXPECT_EQ(WaitForState("svcStubborn", svcctl::kStopped), svcctl::kStopped);
      EXPECT_TRUE(daemon.ProcessGone());
    } else {
      EXPECT_TRUE(daemon.ProcessRuns()) << "the wait went on to its limit and killed it";
      EXPECT_EQ(WaitForState("svcStubborn", svcctl::kRunning), svcctl::kRunning);
    }
  }
}

TEST_P(FormTest, AStatusThatCannotBeRead) {
  ServiceScope scope(GetParam());
  Daemon daemon(scope.root(), "svcGarbled", "");
  LogCapture log;
  ASSERT_TRUE(StartServiceAndWait("svcGarbled"));
  hltest::WriteFile(scope.root() + "/Hourloom/services/svcgarbled.status", "garbled");
  log.Take();
  const QString queryFailed = "Error: Query service status failed. The service status record is not valid.";

  ServiceStatus status;
  EXPECT_FALSE(QueryServiceRunning("svcGarbled", status));
  EXPECT_EQ(log.Take(), ServiceForm() ? QStringList{"Error: Query svcGarbled status failed. "
                                                    "The service status record is not valid."}
                                      : QStringList{});

  // Start: the service runs, but no query says so.
  SetServiceWaitLimit(400ms);
  EXPECT_FALSE(StartServiceAndWait("svcGarbled"));
  QStringList lines = log.Take();
  ASSERT_GE(lines.size(), 2);
  EXPECT_EQ(lines.first(), "Starting service svcGarbled");
  EXPECT_EQ(lines.last(), Closing("Starting service."));
  lines = lines.mid(1, lines.size() - 2);
  if (ServiceForm()) {
    // One line per query, the record left as it was.
    EXPECT_FALSE(lines.isEmpty());
    for (const QString& line : lines) EXPECT_EQ(line, queryFailed);
  } else {
    EXPECT_TRUE(lines.isEmpty());
  }

  // Stop: the stop request is refused as the status is unknown; the wait times out and kills.
  EXPECT_FALSE(StopServiceAndWait("svcGarbled", daemon.exeName()));
  SetServiceWaitLimit(0ms);
  lines = log.Take();
  EXPECT_EQ(lines.first(), "Stopping service svcGarbled");
  EXPECT_EQ(lines.last(), Closing("Stopping service."));
  EXPECT_EQ(lines.contains(queryFailed), ServiceForm());
  EXPECT_TRUE(daemon.ProcessGone());
}

// The real 30-second limit; run by hand with --gtest_also_run_disabled_tests.
TEST(ServiceProcessTest, DISABLED_AServiceThatNeverStopsIsKilledAfterTheRealLimit) {
  ServiceScope scope(ProgramForm::Monitor);
  hltest::ScopedEnv noOverride("HOURLOOM_SERVICE_WAIT_SECONDS", "");
  hltest::ScopedEnv hang("SVCTESTD_REFUSE_MS", "60000");
  Daemon daemon(scope.root(), "svcStubborn", "refuse-stop");
  ASSERT_TRUE(StartServiceAndWait("svcStubborn"));
  auto begun = std::chrono::steady_clock::now();
  EXPECT_FALSE(StopServiceAndWait("svcStubborn", daemon.exeName()));
  std::cout << "stop gave up after "
            << std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - begun).count()
            << " ms" << std::endl;
  EXPECT_EQ(WaitForState("svcStubborn", svcctl::kStopped), svcctl::kStopped);
}

TEST(ServiceProcessTest, AProgramThatDiesIsStopped) {
  ServiceScope scope(ProgramForm::Monitor);
  // It dies when told, not after a time: the start's wait must have seen it running first.
  const std::string dieFile = scope.root() + "/svcDies.die";
  hltest::ScopedEnv die("SVCTESTD_DIE_FILE", dieFile);
  Daemon daemon(scope.root(), "svcDies", "die");
  LogCapture log;
  ASSERT_TRUE(StartServiceAndWait("svcDies"));
  hltest::WriteFile(dieFile, "");
  EXPECT_EQ(WaitForState("svcDies", svcctl::kStopped), svcctl::kStopped);
  ServiceStatus status;
  EXPECT_FALSE(QueryServiceRunning("svcDies", status));
  EXPECT_EQ(status.currentState, svcctl::kStopped);
  log.Take();
  EXPECT_TRUE(StopServiceAndWait("svcDies", daemon.exeName()));
  EXPECT_EQ(log.Take(), (QStringList{"Stopping service svcDies", "svcDies stopped."}));
  // It can be started again.
  std::filesystem::remove(dieFile);
  EXPECT_TRUE(StartServiceAndWait("svcDies"));
}

TEST(ServiceProcessTest, AServiceThatRefusesToStartIsNotWaitedForAsRunning) {
  ServiceScope scope(ProgramForm::Monitor);
  // The refused start leaves no check point that fell, so the wait lasts to its limit.
  SetServiceWaitLimit(800ms);
  Daemon daemon(scope.root(), "svcRefuses", "fail-start");
  LogCapture log;
  EXPECT_FALSE(StartServiceAndWait("svcRefuses"));
  SetServiceWaitLimit(0ms);
  EXPECT_EQ(log.Take(), (QStringList{"Starting service svcRefuses", "Error. Starting service."}));
  // The program may get to its refusal only after the wait on a slow machine: waited for here.
  EXPECT_EQ(WaitForState("svcRefuses", svcctl::kStopped), svcctl::kStopped);
  ASSERT_TRUE(daemon.ProcessGone());
  // And it stays refused: looked at a few times over a moment, it never ran.
  for (int look = 0; look < 4; ++look) {
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(QueryStatus("svcRefuses").currentState, svcctl::kStopped) << look;
    EXPECT_EQ(daemon.Events(), QStringList{"start"}) << look;
  }
}

TEST(ServiceProcessTest, AStartRightAfterAStopWaitsForTheOldProgramToEnd) {
  ServiceScope scope(ProgramForm::Monitor);
  Daemon daemon(scope.root(), "svcLinger", "slow-exit");
  LogCapture log;
  ASSERT_TRUE(StartServiceAndWait("svcLinger"));
  ASSERT_TRUE(StopServiceAndWait("svcLinger", daemon.exeName()));
  // The old program has reported Stopped but is still ending: the start waits for it.
  EXPECT_TRUE(StartServiceAndWait("svcLinger"));
  EXPECT_EQ(log.Take().last(), "svcLinger started.");
  EXPECT_TRUE(StopServiceAndWait("svcLinger", daemon.exeName()));
}

// The commands that replace table files (Find Data, Restore Data, Repair Database) go ahead only
// when neither service is running; a server still on its way up opens the tables a moment later.
TEST(ServiceProcessTest, AServerOnItsWayUpCountsAsRunning) {
  ServiceScope scope(ProgramForm::Monitor);
  // On its way up until the test has looked.
  const std::string goFile = scope.root() + "/FF2Service.go";
  hltest::ScopedEnv go("SVCTESTD_GO_FILE", goFile);
  hltest::ScopedEnv stepMs("SVCTESTD_STEP_MS", "100");
  Daemon daemon(scope.root(), "FF2Service", "slow");
  LogCapture log;
  EXPECT_FALSE(ServerRunning()) << "installed and stopped";

  svcctl::OpenManager()->OpenService("FF2Service", svcctl::SERVICE_ALL_ACCESS)->Start();
  ASSERT_EQ(WaitForState("FF2Service", svcctl::kStartPending), svcctl::kStartPending);
  EXPECT_FALSE(IsServiceRunning("FF2Service"));
  EXPECT_TRUE(ServerRunning());

  hltest::WriteFile(goFile, "");
  EXPECT_TRUE(StartServiceAndWait("FF2Service"));
  EXPECT_TRUE(ServerRunning());
  EXPECT_TRUE(StopServiceAndWait("FF2Service", daemon.exeName()));
  EXPECT_FALSE(ServerRunning());
}

TEST(ServiceFrameworkTest, PausedServiceDoesNoWorkUntilContinued) {
  ServiceScope scope(ProgramForm::Monitor);
  Daemon daemon(scope.root(), "svcPause", "");
  LogCapture log;
  ASSERT_TRUE(StartServiceAndWait("svcPause"));
  auto service = svcctl::OpenManager()->OpenService("svcPause", svcctl::SERVICE_ALL_ACCESS);

  service->SendControl(svcctl::Control::Pause);
  ASSERT_EQ(WaitForState("svcPause", svcctl::kPaused), svcctl::kPaused);
  EXPECT_EQ(service->QueryStatus().controlsAccepted,
            svcctl::kAcceptStop | svcctl::kAcceptPauseContinue | svcctl::kAcceptShutdown);
  int passes = daemon.Passes();
  // Nothing to wait for: the loop must stay still for a while (several of its passes), looked at
  // more than once.
  for (int look = 0; look < 4; ++look) {
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(daemon.Passes(), passes) << "the execute loop ran while paused, look " << look;
  }

  service->SendControl(svcctl::Control::Continue);
  ASSERT_EQ(WaitForState("svcPause", svcctl::kRunning), svcctl::kRunning);
  hltest::WaitUntil([&] { return daemon.Passes() != passes; });
  EXPECT_GT(daemon.Passes(), passes);

  // A stop while paused ends it too.
  service->SendControl(svcctl::Control::Pause);
  ASSERT_EQ(WaitForState("svcPause", svcctl::kPaused), svcctl::kPaused);
  EXPECT_TRUE(StopServiceAndWait("svcPause", daemon.exeName()));
  EXPECT_EQ(daemon.Events(), (QStringList{"start", "execute", "pause", "continue", "pause", "stop"}));
  EXPECT_TRUE(daemon.ProcessGone());
}

// Runs svctestd with switches; returns the exit code and what it wrote on stderr.
std::pair<int, QString> RunSwitches(const QStringList& args, const QString& trace) {
  QProcess process;
  QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
  env.insert("SVCTESTD_NAME", "svcSelf");
  env.insert("SVCTESTD_TRACE", trace);
  process.setProcessEnvironment(env);
  process.start(QString::fromStdString(hltest::BinFolder() + "/svctestd"), args);
  process.waitForFinished(60000);
  return {process.exitCode(), QString::fromUtf8(process.readAllStandardError())};
}

TEST(ServiceFrameworkTest, InstallAndUninstallSwitches) {
  ServiceScope scope(ProgramForm::Monitor);
  QString trace = QString::fromStdString(scope.root() + "/self.trace");
  auto [code, err] = RunSwitches({"-Install"}, trace);
  EXPECT_EQ(code, 0);
  EXPECT_TRUE(err.contains("installed")) << err.toStdString();
  EXPECT_TRUE(QString::fromStdString(hltest::ReadFile(trace.toStdString())).startsWith("afterinstall "));
  svcctl::Config config = svcctl::OpenManager()->OpenService("svcSelf", svcctl::SERVICE_ALL_ACCESS)->QueryConfig();
  EXPECT_EQ(config.displayName, "Hourloom Test Service");
  EXPECT_EQ(config.programPath, hltest::BinFolder() + "/svctestd");

  // Registered already: a failure, silently.
  std::tie(code, err) = RunSwitches({"/INSTALL", "/silent"}, trace);
  EXPECT_EQ(code, 1);
  EXPECT_EQ(err, "");

  std::tie(code, err) = RunSwitches({"/uninstall", "-SILENT"}, trace);
  EXPECT_EQ(code, 0);
  EXPECT_EQ(err, "");
  EXPECT_TRUE(QString::fromStdString(hltest::ReadFile(trace.toStdString())).contains("afteruninstall "));
  std::tie(code, err) = RunSwitches({"/uninstall"}, trace);
  EXPECT_EQ(code, 1);
  EXPECT_TRUE(err.contains("not installed")) << err.toStdString();
}


// Under systemd the framework says when it is ready and when it stops, on $NOTIFY_SOCKET.
TEST(ServiceFrameworkTest, TellsSystemdWhenReadyAndWhenStopping) {
  hltest::TempDir dir;
  std::string socketPath = dir / "notify";
  int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, socketPath.c_str(), sizeof address.sun_path - 1);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  auto receive = [fd] {
    pollfd wait{fd, POLLIN, 0};
    if (::poll(&wait, 1, 20000) != 1) return std::string("(nothing)");
    char buffer[256];
    ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    return n > 0 ? std::string(buffer, static_cast<size_t>(n)) : std::string("(nothing)");
  };

  QProcess process;
  QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
  env.insert("NOTIFY_SOCKET", QString::fromStdString(socketPath));
  env.remove("HOURLOOM_SERVICE_STATUS");
  process.setProcessEnvironment(env);
  process.start(QString::fromStdString(hltest::BinFolder() + "/svctestd"), {});
  ASSERT_TRUE(process.waitForStarted());
  EXPECT_EQ(receive(), "READY=1");
  process.terminate();
  EXPECT_EQ(receive(), "STOPPING=1");
  EXPECT_TRUE(process.waitForFinished(20000));
  EXPECT_EQ(process.exitStatus(), QProcess::NormalExit);
  EXPECT_EQ(process.exitCode(), 0);
  ::close(fd);
}

}  // namespace
}  // namespace hl
