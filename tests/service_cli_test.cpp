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
  CtlRun Hloomctl(const QStringList& args) {
    QProcess process;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("HOURLOOM_APPDATA", QString::fromStdString(appData_.path()));
    env.insert("HOURLOOM_SCM", "local");
    process.setProcessEnvironment(env);
    process.start(QString::fromStdString(hltest::BinFolder() + "/hloomctl"), args);
    process.waitForFinished(120000);
    CtlRun run;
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

}  // namespace
