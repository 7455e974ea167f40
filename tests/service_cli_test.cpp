// hloomctl service: the primitives from a terminal, run as a separate program over the local
// service manager, with svctestd as the service.
#include "platform/process_table.h"
#include "testing/test_env.h"

#include <QProcess>
#include <QProcessEnvironment>
#include <QRegularExpression>

#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <filesystem>

namespace {

struct CtlRun {
  int code = -1;
  QStringList lines;  // stdout, each line without its time stamp and source
  QString err;
};

class ServiceCliTest : public ::testing::Test {
 protected:
  // `waitSeconds`, when given, is how long service starts and stops are waited for.
  CtlRun Hloomctl(const QStringList& args, const QString& waitSeconds = QString()) {
    QProcess process;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("HOURLOOM_APPDATA", QString::fromStdString(appData_.path()));
    env.insert("HOURLOOM_SCM", "local");
    if (!waitSeconds.isEmpty()) env.insert("HOURLOOM_SERVICE_WAIT_SECONDS", waitSeconds);
    process.setProcessEnvironment(env);
    process.start(QString::fromStdString(hltest::BinFolder() + "/hloomctl"), args);
    CtlRun run;
    if (!process.waitForFinished(120000)) {
      process.kill();
      process.waitForFinished();
      run.err = "hloomctl had not ended";
      return run;
    }
    run.code = process.exitCode();
    static const QRegularExpression stamp(R"(^\d{4}\.\d\d\.\d\d( \d\d\.\d\d\.\d\d)? hlMonitorGUI: )");
    for (QString line : QString::fromUtf8(process.readAllStandardOutput()).split('\n', Qt::SkipEmptyParts))
      run.lines << line.remove(stamp);
    run.err = QString::fromUtf8(process.readAllStandardError());
    return run;
  }

  hltest::TempDir appData_;
  hltest::TempDir bin_;
};

TEST_F(ServiceCliTest, InstallStartStatusStopAndKill) {
  // The program's name is in capitals; hloomctl service kill is given it in lower case.
  const std::string exe = "SVCTESTD_CLI_" + std::to_string(::getpid());
  const QString path = QString::fromStdString(bin_ / exe);
  std::filesystem::copy_file(hltest::BinFolder() + "/svctestd", bin_ / exe);

  CtlRun run = Hloomctl({"service", "start", "svcCli"});
  EXPECT_EQ(run.code, 1);
  EXPECT_EQ(run.lines, (QStringList{"Starting service svcCli",
                                    "Error. Open service svcCli failed. The service is not installed."}));
  run = Hloomctl({"service", "status", "svcCli"});
  EXPECT_EQ(run.code, 1);
  EXPECT_EQ(run.lines, QStringList{": Unknown "});

  run = Hloomctl({"service", "install", "svcCli", "Hourloom CLI Test", path});
  EXPECT_EQ(run.code, 0);
  EXPECT_EQ(run.lines, (QStringList{"Installing Hourloom CLI Test at " + path, "Hourloom CLI Test installed."}));

  run = Hloomctl({"service", "start", "svcCli"});
  EXPECT_EQ(run.code, 0);
  EXPECT_EQ(run.lines, (QStringList{"Starting service svcCli", "svcCli started."}));
  run = Hloomctl({"service", "status", "svcCli"});
  EXPECT_EQ(run.code, 0);
  EXPECT_EQ(run.lines, QStringList{"Hourloom CLI Test: Running " + path.toLower()});

  run = Hloomctl({"service", "stop", "svcCli", QString::fromStdString(exe)});
  EXPECT_EQ(run.code, 0);
  EXPECT_EQ(run.lines, (QStringList{"Stopping service svcCli", "svcCli stopped."}));

  ASSERT_EQ(Hloomctl({"service", "start", "svcCli"}).code, 0);
  ASSERT_FALSE(hl::platform::FindProcessesByName(exe).empty());
  run = Hloomctl({"service", "kill", QString::fromStdString(exe).toLower()});
  EXPECT_EQ(run.code, 0);
  // SIGKILL takes a moment to end it.
  hltest::WaitUntil([&] { return hl::platform::FindProcessesByName(exe).empty(); });
  EXPECT_TRUE(hl::platform::FindProcessesByName(exe).empty());
  run = Hloomctl({"service", "kill", QString::fromStdString(exe).toLower()});
  EXPECT_EQ(run.code, 1) << "nothing left to end";

  EXPECT_EQ(Hloomctl({"service", "stop", "svcCli"}).code, 2) << "the executable name is required";
}

// A program the manager cannot start leaves nothing on its way: the start is not waited for to
// its limit (a day here), which would hold the window still at every poll tick.
TEST_F(ServiceCliTest, AServiceWhoseProgramCannotBeStartedFailsAtOnce) {
  const QString missing = QString::fromStdString(bin_ / "no-such-program");
  ASSERT_EQ(Hloomctl({"service", "install", "svcMissing", "Hourloom Missing Test", missing}).code, 0);
  for (int attempt = 0; attempt < 2; ++attempt) {
    CtlRun run = Hloomctl({"service", "start", "svcMissing"}, "86400");
    EXPECT_EQ(run.code, 1) << run.err.toStdString();
    EXPECT_EQ(run.lines, (QStringList{"Starting service svcMissing", "Error. Starting service."})) << attempt;
  }
  EXPECT_EQ(Hloomctl({"service", "status", "svcMissing"}).lines,
            QStringList{"Hourloom Missing Test: Stopped " + missing.toLower()});
}

}  // namespace
