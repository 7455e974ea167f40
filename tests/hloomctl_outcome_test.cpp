// What hloomctl's exit code and message say when a command does not do what it was asked, with the
// real programs under the local service manager, and how it refuses arguments.

#include "ff2/sample.h"
#include "product/product.h"
#include "server/service_control.h"
#include "testing/local_services_fixture.h"
#include "testing/service_test_util.h"
#include "testing/test_env.h"

#include <QDir>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

namespace {

using hltest::CtlRun;

class HloomctlOutcomeTest : public hltest::LocalServicesTest<> {
 protected:
  void SetUp() override {
    LocalServicesTest::SetUp();
    QDir().mkpath(hl::DataFolder);
    hlff2::MakeSample(hl::DataFolder.toStdString(), {5, 50, 1, 4096});
  }

  static CtlRun Run(const QStringList& args) { return hltest::RunHloomctl(args); }

  hltest::ScopedEnv firewallOff_{"HOURLOOM_FIREWALL", "off"};
};

// The monitor service is registered with a program that ends at once: the server starts and the
// connection stands, but the command was asked to start both services.
TEST_F(HloomctlOutcomeTest, StartFailsWhenTheMonitorServiceDoesNotRun) {
  hltest::ScopedEnv shortWait("HOURLOOM_SERVICE_WAIT_SECONDS", "2");
  ASSERT_TRUE(hl::InstallService(hl::product::kMonitorService, "Hourloom Monitor", "/bin/false"));
  for (const QStringList& args : {QStringList{"start"}, QStringList{"restart", "--json"}}) {
    const CtlRun run = Run(args);
    const std::string what = args.join(' ').toStdString();
    EXPECT_EQ(run.code, 1) << what << "\n" << run.out.toStdString() << run.err.toStdString();
    // The service's own failure line is logged (to standard output, or with --json to standard
    // error), and the command's message names the service.
    EXPECT_TRUE((run.out + run.err).contains("Error. Starting service.\n")) << what << "\n" << run.err.toStdString();
    EXPECT_TRUE(run.err.endsWith(QString("The service %1 does not run.\n").arg(hl::product::kMonitorService).toUtf8()))
        << what << "\n"
        << run.err.toStdString();
    if (args.contains("--json")) {
      const QJsonObject document = QJsonDocument::fromJson(run.out).object();
      EXPECT_FALSE(document.value("ok").toBool(true)) << run.out.toStdString();
      EXPECT_EQ(document.value("error").toString(),
                QString("The service %1 does not run.").arg(hl::product::kMonitorService))
          << run.out.toStdString();
    }
  }
  EXPECT_TRUE(hl::IsServiceRunning(hl::product::kServerService));
}

// Without tables in the data folder the start logs the data warning after the monitor service's
// failure: the command still fails because of the service, and says so, not that data is missing.
TEST_F(HloomctlOutcomeTest, StartWithoutDataNamesTheMonitorServiceItCouldNotStart) {
  hltest::ScopedEnv shortWait("HOURLOOM_SERVICE_WAIT_SECONDS", "2");
  QDir(hl::DataFolder).removeRecursively();
  ASSERT_TRUE(hl::InstallService(hl::product::kMonitorService, "Hourloom Monitor", "/bin/false"));
  const CtlRun run = Run({"start", "--json"});
  EXPECT_EQ(run.code, 1) << run.err.toStdString();
  EXPECT_TRUE(run.err.contains("No data files found!")) << run.err.toStdString();
  const QString error = QJsonDocument::fromJson(run.out).object().value("error").toString();
  EXPECT_TRUE(error.contains(hl::product::kMonitorService)) << error.toStdString();
  EXPECT_FALSE(error.contains("No data files found!")) << error.toStdString();
  EXPECT_TRUE(hl::IsServiceRunning(hl::product::kServerService));
}

TEST(HloomctlArguments, RefusalsNameWhatIsWrong) {
  hltest::ScopedAppData appData;
  const QString missing = QString::fromStdString(appData.root()) + "/no/such/folder";
  struct Case {
    QStringList args;
    int code;
    QString message;
  };
  const std::vector<Case> cases = {
      {{"search", "Times.FF2", "--in", missing}, 2, "No such folder: " + missing},
      {{"search", "Times.FF2", "--in", missing, "--json"}, 2, "No such folder: " + missing},
      {{"view", "Times", "--count", "-1"}, 2, "--count: Value -1 not in range 0 to 2147483647"},
      {{"view", "Times", "--start", "-1"}, 2, "--start: Value -1 not in range 0 to 9223372036854775807"},
  };
  for (const Case& c : cases) {
    QProcess process;
    process.start(QString::fromStdString(hltest::BinFolder() + "/hloomctl"), c.args);
    process.waitForFinished(-1);
    const QByteArray err = process.readAllStandardError();
    const std::string what = c.args.join(' ').toStdString();
    EXPECT_EQ(process.exitCode(), c.code) << what;
    EXPECT_TRUE(err.startsWith(c.message.toUtf8() + "\n")) << what << "\n" << err.toStdString();
    // Nothing was searched, so nothing claims to have been.
    EXPECT_FALSE(process.readAllStandardOutput().contains("Searched")) << what;
  }
}

// A server that cannot start leaves the pack without a table list: nothing was packed, and the
// message does not suggest that some tables were.
TEST_F(HloomctlOutcomeTest, APackWithoutAServerSaysNoTableWasPacked) {
  hltest::ScopedEnv shortWait("HOURLOOM_SERVICE_WAIT_SECONDS", "2");
  ASSERT_TRUE(hl::InstallService(hl::product::kServerService, "Hourloom Server", "/bin/false"));
  const CtlRun run = Run({"pack", "--yes", "--json"});
  EXPECT_EQ(run.code, 1) << run.err.toStdString();
  const QJsonObject document = QJsonDocument::fromJson(run.out).object();
  EXPECT_EQ(document.value("outcome").toString().toStdString(), "failed") << run.out.toStdString();
  EXPECT_EQ(document.value("error").toString().toStdString(), "No table was packed.") << run.out.toStdString();
}

// A folder name is bytes: one that is not UTF-8 is searched all the same.
TEST(HloomctlArguments, SearchTakesAFolderNameAsItsBytes) {
  hltest::ScopedAppData appData;
  const std::string folder = appData.root() + "/caf\xe9";
  ASSERT_TRUE(std::filesystem::create_directory(folder));
  hltest::WriteFile(folder + "/Times.ff2", "x");
  // Through the shell, so that the name reaches the program as these bytes whatever the locale.
  const std::string command = "'" + hltest::BinFolder() + "/hloomctl' search times.FF2 --in '" + folder + "'";
  FILE* pipe = ::popen(command.c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  std::string out;
  char buffer[512];
  for (size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) out.append(buffer, n);
  EXPECT_EQ(::pclose(pipe), 0) << out;
  // The row names the file (its folder's odd byte printed as a replacement character).
  EXPECT_NE(out.find("/Times.ff2\t"), std::string::npos) << out;
}

// The sample generator leaves a folder that already holds a table of its names as it was: a
// mistyped folder or the served data folder loses nothing, not even the tables written before the
// first refusal.
TEST(HloomctlArguments, MakeSampleReplacesNoTable) {
  hltest::ScopedAppData appData;
  const std::string folder = appData.root() + "/data";
  std::filesystem::create_directories(folder);
  hltest::WriteFile(folder + "/times.ff2", "someone's punches");
  QProcess process;
  process.start(QString::fromStdString(hltest::BinFolder() + "/hloomctl"),
                {"make-sample", QString::fromStdString(folder), "--json"});
  process.waitForFinished(-1);
  EXPECT_EQ(process.exitCode(), 1);
  const QJsonObject document = QJsonDocument::fromJson(process.readAllStandardOutput()).object();
  EXPECT_TRUE(document.value("error").toString().contains("times.ff2"))
      << document.value("error").toString().toStdString();
  EXPECT_EQ(hltest::Read(QString::fromStdString(folder + "/times.ff2")), "someone's punches");
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(folder), std::filesystem::directory_iterator()), 1);
}

}  // namespace
