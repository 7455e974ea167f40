// The monitor service: its one-minute loop with the tick count under the test's control, the
// check against a real ffsrvice and real services, and hlmonitor itself under the local service
// manager (install, pause, continue, stop).

#include "core/event_log.h"
#include "core/shared_state.h"
#include "ff2/sample.h"
#include "platform/svcctl.h"
#include "server/service_control.h"
#include "testing/service_test_util.h"
#include "server_process.h"
#include "service/monitor_service.h"
#include "service/tick_count.h"

#include <QDir>
#include <QFile>
#include <QProcess>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <atomic>
#include <limits>
#include <thread>

namespace {

// A monitor service whose checks are counted instead of run.
class CountingMonitor : public hl::ThlMonitorSvc {
 public:
  void Check() override { ++checks; }
  int checks = 0;
};

TEST(MonitorServiceLoop, AChecksComesAMinuteApartAndAfterTheCounterWraps) {
  EXPECT_FALSE(hl::TickIntervalPassed(60000, 0, 60000));
  EXPECT_TRUE(hl::TickIntervalPassed(60001, 0, 60000));
  EXPECT_TRUE(hl::TickIntervalPassed(5, std::numeric_limits<uint32_t>::max() - 10, 60000)) << "wrapped";

  CountingMonitor monitor;
  uint32_t now = std::numeric_limits<uint32_t>::max() - 30000;
  monitor.tickCount = [&] { return now; };
  monitor.FLastCheckTick = now;
  now += 20000;
  EXPECT_FALSE(monitor.RunDuePass());
  now = 1000;  // the counter wrapped: the pass after the wrap checks
  EXPECT_TRUE(monitor.RunDuePass());
  EXPECT_EQ(monitor.FLastCheckTick, 1000u);
  now = 61000;
  EXPECT_FALSE(monitor.RunDuePass());
  now = 61001;
  EXPECT_TRUE(monitor.RunDuePass());
  EXPECT_EQ(monitor.checks, 2);
}

// The check against a real server in the foreground; the database server service is installed
// under the local service manager where a test needs it.
class MonitorCheckTest : public hltest::ServerFixture {
 protected:
  MonitorCheckTest() : scm_("HOURLOOM_SCM", "local") {}

  void SetUp() override {
    ServerFixture::SetUp();
    hl::InitSharedState(hl::ProgramForm::Service, {});
    hl::ProgramFolder = QString::fromStdString(hltest::BinFolder()) + "/";
    hl::SetServiceWaitLimit(std::chrono::seconds(15));
    Connect();
    session_.AddAlias("Current", hl::DataFolder.toStdString());
    session_.AddAlias("Backup", hl::BackupFolder.toStdString());
    session_.SetActive(false);
    client_.SetActive(false);
    hlff2::MakeSample(hl::DataFolder.toStdString(), {3, 30, 7, 4096});
  }
  void TearDown() override {
    hl::SetClock({});
    hltest::StopMonitorServicesLeftRunning();
    hl::SetServiceWaitLimit(std::chrono::milliseconds(0));
    hl::SetProgramForm(hl::ProgramForm::Monitor);
    hl::SetLogSource("hlMonitorGUI");
  }

  QStringList Archives() { return QDir(hl::BackupFolder).entryList({"HLBackup *.zip"}); }
  QStringList LogMessages() {
    QStringList messages;
    if (!QFile::exists(hl::CurrentLogFilePath())) return messages;
    for (const QString& line : hl::ReadLogLines(hl::CurrentLogFilePath())) messages << line.section(": ", 1);
    return messages;
  }
  // Runs one check of a fresh service at `now`, with the settings file saying `nextBackup`.
  void CheckAt(const QDateTime& now, hl::DateTime nextBackup) {
    hl::SetClock([now] { return now; });
    hl::NextBackup = nextBackup;
    hl::BackupTime = hl::ParseClock("02.30.00");
    hl::SaveSettings();
    monitor_.FLastCheckTick = 0;
    monitor_.tickCount = [] { return 60001u; };
    ASSERT_TRUE(monitor_.RunDuePass());
  }

  hltest::ScopedAppData appData_;
  hltest::ScopedEnv scm_;
  hl::ThlMonitorSvc monitor_;
};

TEST_F(MonitorCheckTest, SeveralMissedDaysGiveOneBackupAndTomorrowsSchedule) {
  QDateTime now(QDate(2026, 3, 10), QTime(9, 0, 0));
  CheckAt(now, hl::ToDateTime(QDateTime(QDate(2026, 3, 6), QTime(2, 30, 0))));
  EXPECT_EQ(Archives(), QStringList({"HLBackup 2026.03.10 09.00.00.zip"})) << LogMessages().join("\n").toStdString();
  hl::LoadSettings();
  EXPECT_EQ(hl::FormatStamp(hl::NextBackup), "2026.03.11 02.30.00");
  EXPECT_TRUE(LogMessages().contains("Copying Times (30 records)"));
}

TEST_F(MonitorCheckTest, ABackupDueThisVerySecondIsMade) {
  QDateTime now(QDate(2026, 3, 10), QTime(2, 30, 0));
  CheckAt(now, hl::ToDateTime(now));
  EXPECT_EQ(Archives().size(), 1);
  hl::LoadSettings();
  EXPECT_EQ(hl::FormatStamp(hl::NextBackup), "2026.03.11 02.30.00");
}

TEST_F(MonitorCheckTest, WithoutTheLogTableNothingIsBackedUpOrMoved) {
  QFile::remove(hl::DataFolder + "log.ff2");
  QDateTime now(QDate(2026, 3, 10), QTime(9, 0, 0));
  hl::DateTime due = hl::ToDateTime(QDateTime(QDate(2026, 3, 9), QTime(2, 30, 0)));
  CheckAt(now, due);
  EXPECT_TRUE(Archives().isEmpty());
  hl::LoadSettings();
  EXPECT_DOUBLE_EQ(hl::NextBackup, due);
  for (const QString& message : LogMessages()) EXPECT_FALSE(message.contains("backup", Qt::CaseInsensitive)) << message.toStdString();
}

// A backup of another process (the window's, hloomctl's) in the backup folder is not waited for,
// which would stop the watchdog for as long as that one runs or hangs: the check ends and the
// schedule stays due, said once for each time it is due, and the first check after the other
// backup has ended makes the backup.
TEST_F(MonitorCheckTest, ABackupRunningElsewhereIsNotWaitedForAndTheNextCheckMakesIt) {
  // A check at `now` while another opening of the folder, standing for the other process, holds
  // it (a lock belongs to its opening); the other backup ends when the check has ended, or when
  // the check waits for it.
  auto checkWhileHeld = [this](const QDateTime& now, hl::DateTime due) {
    const int held = ::open(QFile::encodeName(hl::BackupFolder).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_EQ(::flock(held, LOCK_EX | LOCK_NB), 0);
    std::atomic<bool> checked{false};
    std::thread other([&] {
      while (!checked && !LogMessages().join("\n").contains("Waiting for another backup"))
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      ::close(held);
    });
    CheckAt(now, due);
    checked = true;
    other.join();
  };
  const QString deferred = "Another backup into " + hl::BackupFolder + " is running; the scheduled backup waits for it.";
  const QDateTime now(QDate(2026, 3, 10), QTime(9, 0, 0));
  const hl::DateTime due = hl::ToDateTime(QDateTime(QDate(2026, 3, 9), QTime(2, 30, 0)));
  for (int check = 0; check < 2; ++check) checkWhileHeld(now, due);
  EXPECT_TRUE(Archives().isEmpty()) << LogMessages().join("\n").toStdString();
  hl::LoadSettings();
  EXPECT_DOUBLE_EQ(hl::NextBackup, due);
  EXPECT_EQ(LogMessages().count(deferred), 1) << LogMessages().join("\n").toStdString();

  // The other backup moved the schedule on; the next time it is due the folder is held again.
  const hl::DateTime tomorrow = due + 2;
  CheckAt(now, tomorrow);
  checkWhileHeld(now.addDays(1), tomorrow);
  EXPECT_EQ(LogMessages().count(deferred), 2) << LogMessages().join("\n").toStdString();

  CheckAt(now, due);
  EXPECT_EQ(Archives(), QStringList({"HLBackup 2026.03.10 09.00.00.zip"})) << LogMessages().join("\n").toStdString();
  hl::LoadSettings();
  EXPECT_EQ(hl::FormatStamp(hl::NextBackup), "2026.03.11 02.30.00");
}

TEST_F(MonitorCheckTest, TheLogTableIsFoundWhateverTheCaseOfItsName) {
  // Tables adopted from another system may be named in capitals; the server serves them as they are.
  ASSERT_TRUE(QFile::rename(hl::DataFolder + "log.ff2", hl::DataFolder + "LOG.FF2"));
  CheckAt(QDateTime(QDate(2026, 3, 10), QTime(9, 0, 0)), hl::ToDateTime(QDateTime(QDate(2026, 3, 9), QTime(2, 30, 0))));
  EXPECT_EQ(Archives().size(), 1) << LogMessages().join("\n").toStdString();
}

TEST_F(MonitorCheckTest, AServerServiceStoppedByHandRunsAgainAfterOneCheck) {
  server_->Stop();  // the service takes over the port
  ASSERT_TRUE(hl::InstallService("FF2Service", "Hourloom Server 2016.3", hl::ProgramFolder + "ffsrvice"));
  ASSERT_TRUE(hl::StartServiceAndWait("FF2Service"));
  // Only this test's server: other tests run servers of the same name at the same time.
  const std::string pidFile = appData_.root() + "/Hourloom/services/ff2service.pid";
  const pid_t pid = std::atoi(hltest::ReadFile(pidFile).c_str());
  ASSERT_GT(pid, 0);
  ASSERT_EQ(kill(pid, SIGKILL), 0);
  hltest::WaitUntil([] { return !hl::IsServiceRunning("FF2Service"); });
  ASSERT_FALSE(hl::IsServiceRunning("FF2Service"));

  CheckAt(QDateTime(QDate(2026, 3, 10), QTime(1, 0, 0)), hl::ToDateTime(QDateTime(QDate(2026, 3, 10), QTime(2, 30, 0))));
  EXPECT_TRUE(hl::IsServiceRunning("FF2Service"));
  EXPECT_TRUE(LogMessages().contains("FF2Service started."));
}

// hlmonitor as a real service under the local service manager.
TEST(MonitorServiceProgram, InstallPauseContinueAndStop) {
  hltest::ScopedAppData appData;
  hltest::ScopedEnv scm("HOURLOOM_SCM", "local");
  hltest::ScopedEnv port("HOURLOOM_PORT", std::to_string(hltest::FreePort()));
  hl::InitSharedState(hl::ProgramForm::Monitor, {});
  const QString program = QString::fromStdString(hltest::BinFolder()) + "/hlmonitor";

  QProcess install;
  install.start(program, {"/INSTALL", "-silent"});
  ASSERT_TRUE(install.waitForFinished(30000));
  EXPECT_EQ(install.exitCode(), 0);
  EXPECT_TRUE(install.readAllStandardError().isEmpty()) << "SILENT keeps the result off stderr";
  QStringList lines = hl::ReadLogLines(hl::CurrentLogFilePath());
  ASSERT_FALSE(lines.isEmpty());
  EXPECT_TRUE(lines.last().endsWith(" hlMonitor: Installed"));

  QString display, path;
  hl::ServiceStatus status;
  ASSERT_TRUE(hl::QueryServiceDetails("hlMonitorSvc", status, display, path));
  EXPECT_EQ(display, "Hourloom Server Monitor Service");

  ASSERT_TRUE(hl::StartServiceAndWait("hlMonitorSvc"));
  auto waitFor = [](uint32_t state) {
    return hltest::WaitUntil([state] {
      hl::ServiceStatus s;
      hl::QueryServiceRunning("hlMonitorSvc", s);
      return s.currentState == state;
    });
  };
  auto control = [](hl::svcctl::Control c) {
    hl::svcctl::OpenManager()->OpenService("hlMonitorSvc", hl::svcctl::SERVICE_ALL_ACCESS)->SendControl(c);
  };
  control(hl::svcctl::Control::Pause);
  EXPECT_TRUE(waitFor(hl::svcctl::kPaused));
  control(hl::svcctl::Control::Continue);
  EXPECT_TRUE(waitFor(hl::svcctl::kRunning));
  EXPECT_TRUE(hl::StopServiceAndWait("hlMonitorSvc", "hlmonitor"));

  QStringList messages;
  for (const QString& line : hl::ReadLogLines(hl::CurrentLogFilePath()))
    // (Where the tests have no service account, the service runs as root and says so first.)
    if (line.contains(" hlMonitor: ") && !line.contains(" hlMonitor: Running as root: "))
      messages << line.section(" hlMonitor: ", 1);
  ASSERT_GE(messages.size(), 5);
  EXPECT_TRUE(messages[1].startsWith("Started. Next backup time: "));
  EXPECT_EQ(messages.mid(2), QStringList({"Paused", "Resumed", "Stopped"})) << messages.join("\n").toStdString();

  const int linesBefore = hl::ReadLogLines(hl::CurrentLogFilePath()).size();
  QProcess uninstall;
  uninstall.start(program, {"-uninstall", "/SILENT"});
  ASSERT_TRUE(uninstall.waitForFinished(30000));
  EXPECT_EQ(uninstall.exitCode(), 0);
  EXPECT_EQ(hl::ReadLogLines(hl::CurrentLogFilePath()).size(), linesBefore) << "uninstalling writes nothing";
  hl::QueryServiceRunning("hlMonitorSvc", status);
  EXPECT_EQ(status.currentState, 0u) << "the registration is gone";
}

}  // namespace
