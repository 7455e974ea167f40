// Start, stop and restart of the server by the monitor, with real services under the local
// service manager: ffsrvice and hlmonitor from the build, on a port of the test's own.

#include "core/dialogs.h"
#include "core/event_log.h"
#include "core/shared_state.h"
#include "ff2/sample.h"
#include "platform/app_data.h"
#include "platform/process_table.h"
#include "platform/service_account.h"
#include "server/service_control.h"
#include "testing/service_test_util.h"
#include "status/monitor_connection.h"
#include "testing/test_env.h"
#include "tests/monitor_connection_fixture.h"
#include "tests/server_process.h"

#include <QDir>
#include <QFile>
#include <QProcess>

#include <gtest/gtest.h>

#include <optional>
#include <sstream>

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// The four ids (real, effective, saved, file system) of a "Uid:" or "Gid:" line of /proc/PID/status.
std::vector<long> ProcessIds(pid_t pid, const std::string& field) {
  std::istringstream status(hltest::ReadFile("/proc/" + std::to_string(pid) + "/status"));
  std::vector<long> ids;
  for (std::string line; std::getline(status, line);) {
    if (line.rfind(field + ":", 0) != 0) continue;
    std::istringstream values(line.substr(field.size() + 1));
    for (long id; values >> id;) ids.push_back(id);
  }
  return ids;
}

// The program the local service manager started last for a service.
pid_t ServicePid(const std::string& root, const std::string& service) {
  return static_cast<pid_t>(std::atol(hltest::ReadFile(root + "/Hourloom/services/" + service + ".pid").c_str()));
}

uid_t OwnerOf(const QString& path) {
  struct stat st {};
  return ::stat(QFile::encodeName(path).constData(), &st) == 0 ? st.st_uid : static_cast<uid_t>(-1);
}

using hltest::MonitorConnectionTest;

TEST_F(MonitorConnectionTest, FirstRunInstallsStartsAndConnectsThenStopsMonitorFirst) {
  hl::MonitorConnection& c = *connection_;
  c.StartAndConnect();
  ASSERT_TRUE(c.SessionActive()) << LogMessages().join("\n").toStdString();
  QStringList log = LogMessages();
  const QString bin = hl::ProgramFolder;
  for (const QString& expected : {QString("Starting server."), "Installing Hourloom Server 2016.3 at " + bin + "ffsrvice",
                                  QString("Hourloom Server 2016.3 installed."), QString("FF2Service started."),
                                  "Installing Hourloom Monitor 2016.3 at " + bin + "hlmonitor",
                                  QString("Hourloom Monitor 2016.3 installed."), QString("hlMonitorSvc started."),
                                  QString("Error. No data files found! Click \"Find Data\" or open Hourloom to create new.")})
    EXPECT_EQ(log.count(expected), 1) << expected.toStdString() << "\n" << log.join("\n").toStdString();

  for (const char* alias : {"current", "SAMPLE", "Backup"}) EXPECT_TRUE(c.Session().IsAlias(alias)) << alias;
  EXPECT_EQ(QString::fromStdString(c.Session().GetAliasPath("current")), hl::DataFolder);
  EXPECT_EQ(c.Rows().Value("Data folder"), hl::DataFolder);
  EXPECT_TRUE(c.Rows().Value("Server Status").startsWith("Started, Clients: "));
  EXPECT_TRUE(c.Rows().Value("Server Service").startsWith("Hourloom Server 2016.3: Running "));

  c.StopServer();
  EXPECT_FALSE(c.SessionActive());
  log = LogMessages();
  int monitorStopped = log.indexOf("hlMonitorSvc stopped.");
  int serverStopped = log.indexOf("FF2Service stopped.");
  ASSERT_GE(monitorStopped, 0);
  EXPECT_GT(serverStopped, monitorStopped) << "the monitor service stops first";
  EXPECT_EQ(c.Rows().Rows().size(), 5) << "a stopped server leaves the first five rows";
  EXPECT_TRUE(c.Rows().Value("Server Service").startsWith("Hourloom Server 2016.3: Stopped "));

  // Installed but stopped: started again, not installed again; with tables there is no warning.
  hlff2::MakeSample(hl::DataFolder.toStdString(), {3, 20, 1, 4096});
  c.StartAndConnect();
  ASSERT_TRUE(c.SessionActive());
  EXPECT_EQ(Count("Hourloom Server 2016.3 installed."), 1);
  EXPECT_EQ(Count("FF2Service started."), 2);
  EXPECT_EQ(Count("Error. No data files found! Click \"Find Data\" or open Hourloom to create new."), 1);
  EXPECT_EQ(c.TableNames(), QStringList({"Employees", "log", "Times"}));
  EXPECT_EQ(c.SelectedTable(), "Employees");

  // Restart asks nothing.
  c.RestartServer();
  EXPECT_TRUE(c.SessionActive());
  EXPECT_EQ(Count("Restarting server."), 1);
  EXPECT_EQ(Count("FF2Service started."), 3);
}

TEST_F(MonitorConnectionTest, AliasesFollowTheFoldersWithoutNeedlessChanges) {
  hl::MonitorConnection& c = *connection_;
  c.StartAndConnect();
  ASSERT_TRUE(c.SessionActive());

  // Same folder without the separator: left as it is.
  QString sameFolder = hl::SampleFolder;
  sameFolder.chop(1);
  c.Session().ModifyAlias("Sample", "Sample", sameFolder.toStdString());
  // Another folder, or one in other letters (another folder here): changed back to ours. A data
  // folder that does not exist yet is created. (The server takes folders in its data root only.)
  c.Session().ModifyAlias("Backup", "Backup", (hl::BaseFolder + "Elsewhere/").toStdString());
  const QString dataFolder = hl::DataFolder;
  c.Session().ModifyAlias("Current", "Current", (hl::BaseFolder + "DATA/").toStdString());
  QDir(dataFolder).removeRecursively();

  c.StartAndConnect();
  EXPECT_EQ(QString::fromStdString(c.Session().GetAliasPath("Sample")), sameFolder);
  EXPECT_EQ(QString::fromStdString(c.Session().GetAliasPath("Backup")), hl::BackupFolder);
  EXPECT_EQ(c.Session().GetAliasPath("Current"), dataFolder.toStdString());
  EXPECT_EQ(hl::DataFolder.toStdString(), dataFolder.toStdString());
  EXPECT_TRUE(QDir(dataFolder).exists());
}

TEST_F(MonitorConnectionTest, StopAsksFirstAndNoChangesNothing) {
  class Answer : public hl::Dialogs {
   public:
    bool AskYesNo(const QString& message, bool yesDefault) override {
      asked << message + (yesDefault ? " [yes]" : " [no]");
      return false;
    }
    void ShowTimedMessage(const QString&, hl::MessageKind, int) override {}
    bool ChooseFile(const QString&, QString&, const QString&) override { return false; }
    QStringList asked;
  } dialogs;
  hl::SetDialogs(&dialogs);
  hl::MonitorConnection& c = *connection_;
  c.StartAndConnect();
  ASSERT_TRUE(c.SessionActive());
  EXPECT_FALSE(c.StopServerCommand());
  EXPECT_EQ(dialogs.asked, QStringList({QString(hl::kStopServerQuestion) + " [no]"}));
  EXPECT_TRUE(c.SessionActive());
  EXPECT_TRUE(hl::IsServiceRunning("FF2Service"));
}

TEST_F(MonitorConnectionTest, AStrayServerProgramIsEndedAtEveryAttempt) {
  // A program called hlserver, whatever it is, does not survive a connection attempt.
  QString stray = QString::fromStdString(appData_.root()) + "/hlserver";
  ASSERT_TRUE(QFile::copy("/bin/sleep", stray));
  for (int attempt = 0; attempt < 2; ++attempt) {
    pid_t pid = fork();
    if (pid == 0) {
      execl(stray.toLocal8Bit().constData(), "hlserver", "300", static_cast<char*>(nullptr));
      _exit(127);
    }
    // Once it runs as hlserver, it is found by that name.
    ASSERT_TRUE(hltest::WaitUntil([&] { return hl::platform::ProcessExecutableName(pid) == "hlserver"; }));
    connection_->StartAndConnect();
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "attempt " << attempt;
  }
}

TEST_F(MonitorConnectionTest, WithoutAServerThePanelShowsFiveRows) {
  connection_->RefreshStatus();
  QStringList captions;
  for (const auto& row : connection_->Rows().Rows()) captions << row.first;
  EXPECT_EQ(captions, QStringList({"Windows Version", "Computer Name", "Server Service", "Monitor Service",
                                   "Local IP Addresses"}));
  EXPECT_EQ(connection_->Rows().Value("Server Service"), ": Unknown ");
}

// Started by root, the server and the monitor service run as the service account ("nobody" here),
// with its home; the folders they write are the account's, and so are tables root copied into the
// data folder once the services are started again. The monitor is served as before.
TEST_F(MonitorConnectionTest, ServicesStartedByRootRunAsTheServiceAccount) {
  if (::geteuid() != 0) GTEST_SKIP() << "only services started by root change their account";
  const std::optional<hl::platform::Account> account = hl::platform::FindAccount(hltest::TestServiceAccount());
  if (!account) GTEST_SKIP() << "the service account " << hltest::TestServiceAccount() << " cannot run this build";
  hl::MonitorConnection& c = *connection_;
  c.StartAndConnect();
  ASSERT_TRUE(c.SessionActive()) << LogMessages().join("\n").toStdString();

  const std::vector<long> uids(4, static_cast<long>(account->uid)), gids(4, static_cast<long>(account->gid));
  for (const char* service : {"ff2service", "hlmonitorsvc"}) {
    const pid_t pid = ServicePid(appData_.root(), service);
    ASSERT_GT(pid, 0) << service;
    EXPECT_EQ(ProcessIds(pid, "Uid"), uids) << service;
    EXPECT_EQ(ProcessIds(pid, "Gid"), gids) << service;
    const std::string environment = hltest::ReadFile("/proc/" + std::to_string(pid) + "/environ");
    EXPECT_NE(environment.find(std::string(1, '\0') + "HOME=" + account->home + '\0'), std::string::npos) << service;
  }
  for (const QString& folder : {hl::BaseFolder, hl::DataFolder, hl::BackupFolder, hl::SampleFolder,
                                QString::fromStdString(hl::platform::ServerStateFolder())})
    EXPECT_EQ(OwnerOf(folder), account->uid) << folder.toStdString();
  EXPECT_EQ(Count("Running as root: the service account \"nobody\" does not exist."), 0);

  hlff2::MakeSample(hl::DataFolder.toStdString(), {3, 20, 1, 4096});
  EXPECT_EQ(OwnerOf(hl::DataFolder + "Times.ff2"), 0u);
  c.RestartServer();
  ASSERT_TRUE(c.SessionActive());
  EXPECT_EQ(c.TableNames(), QStringList({"Employees", "log", "Times"}));
  EXPECT_EQ(OwnerOf(hl::DataFolder + "Times.ff2"), account->uid);
}

// Where the service account does not exist, root's services run as root and say so in their log:
// the server in its output, the monitor service in the event log.
TEST_F(MonitorConnectionTest, WithoutTheServiceAccountServicesRunAsRootAndSaySo) {
  if (::geteuid() != 0) GTEST_SKIP() << "only services started by root change their account";
  hltest::ScopedEnv missing(hl::platform::kServiceAccountVariable, "hltest-no-such-account");
  hl::MonitorConnection& c = *connection_;
  c.StartAndConnect();
  ASSERT_TRUE(c.SessionActive()) << LogMessages().join("\n").toStdString();
  const std::string notice = "Running as root: the service account \"hltest-no-such-account\" does not exist.";
  for (const char* service : {"ff2service", "hlmonitorsvc"})
    EXPECT_EQ(ProcessIds(ServicePid(appData_.root(), service), "Uid"), std::vector<long>(4, 0L)) << service;
  EXPECT_NE(hltest::ReadFile(appData_.root() + "/Hourloom/services/ff2service.out").find(notice), std::string::npos);
  EXPECT_EQ(Count(QString::fromStdString(notice)), 1) << LogMessages().join("\n").toStdString();
}

TEST_F(MonitorConnectionTest, HloomctlStatusAndStop) {
  const QString hloomctl = QString::fromStdString(hltest::BinFolder()) + "/hloomctl";
  QProcess status;
  status.start(hloomctl, {"status"});
  ASSERT_TRUE(status.waitForFinished(120000));
  EXPECT_EQ(status.exitCode(), 0) << status.readAllStandardError().toStdString();
  QString out = QString::fromUtf8(status.readAllStandardOutput());
  EXPECT_TRUE(out.contains("\nWindows Version: ")) << out.toStdString();
  EXPECT_TRUE(out.contains("\nServer Status: Started, Clients: ")) << out.toStdString();
  EXPECT_LT(out.indexOf("\nData folder: "), out.indexOf("\nActivity: "));

  QProcess stop;
  stop.start(hloomctl, {"stop", "--yes"});
  ASSERT_TRUE(stop.waitForFinished(120000));
  EXPECT_EQ(stop.exitCode(), 0);
  out = QString::fromUtf8(stop.readAllStandardOutput());
  EXPECT_TRUE(out.contains("Server Service: Hourloom Server 2016.3: Stopped ")) << out.toStdString();
  EXPECT_TRUE(out.contains("Monitor Service: Hourloom Monitor 2016.3: Stopped ")) << out.toStdString();

  QProcess offline;
  offline.start(hloomctl, {"status", "--no-start", "--json"});
  ASSERT_TRUE(offline.waitForFinished(60000));
  EXPECT_EQ(offline.exitCode(), 0);
  EXPECT_TRUE(offline.readAllStandardOutput().contains("\"connected\": false"));

  // Output that cannot be written is a failure, not a quiet success.
  QProcess full;
  full.setStandardOutputFile("/dev/full");
  full.start(hloomctl, {"status", "--no-start", "--json"});
  ASSERT_TRUE(full.waitForFinished(-1));
  EXPECT_EQ(full.exitCode(), 1);
  EXPECT_TRUE(full.readAllStandardError().contains("The output could not be written."));
}

}  // namespace
