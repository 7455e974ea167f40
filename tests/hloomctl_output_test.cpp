// hloomctl's output as scripts and people see it, with real services under the local service
// manager: with --json, standard output holds exactly one JSON document for every command, data or
// not, also when it fails; the progress line appears on a terminal and never in a pipe; --quiet
// keeps the log lines off the terminal and in the event log.

#include "backup/archive.h"
#include "core/event_log.h"
#include "core/shared_state.h"
#include "ff2/sample.h"
#include "ff2/table.h"
#include "product/product.h"
#include "testing/local_services_fixture.h"
#include "testing/service_test_util.h"
#include "testing/test_env.h"

#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QRegularExpression>

#include <gtest/gtest.h>

#include <pty.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string>
#include <vector>

namespace {

using hltest::CtlRun;

class HloomctlOutputTest : public hltest::LocalServicesTest<> {
 protected:
  void SetUp() override {
    LocalServicesTest::SetUp();
    QDir().mkpath(hl::DataFolder);
    hlff2::MakeSample(hl::DataFolder.toStdString(), {5, 200, 1, 4096});
  }

  static std::string Program() { return hltest::BinFolder() + "/hloomctl"; }

  // hloomctl with standard output and standard error on pipes of their own.
  static CtlRun InPipes(const QStringList& args) { return hltest::RunHloomctl(args); }

  // hloomctl on a pseudo-terminal `columns` wide: what the terminal received, both streams.
  static CtlRun OnTerminal(const QStringList& args, unsigned short columns = 400) {
    std::vector<std::string> words{"hloomctl"};
    for (const QString& arg : args) words.push_back(arg.toStdString());
    std::vector<char*> argv;
    for (std::string& word : words) argv.push_back(word.data());
    argv.push_back(nullptr);
    const std::string program = Program();
    winsize size{};
    size.ws_row = 50;
    size.ws_col = columns;
    int terminal = -1;
    const pid_t pid = ::forkpty(&terminal, nullptr, nullptr, &size);
    if (pid == 0) {
      ::execv(program.c_str(), argv.data());
      ::_exit(127);
    }
    CtlRun run;
    if (pid < 0) return run;
    char buffer[4096];
    for (;;) {
      const ssize_t n = ::read(terminal, buffer, sizeof buffer);
      if (n > 0) run.out.append(buffer, n);
      else if (n < 0 && errno == EINTR) continue;
      else break;  // EIO: the program and everything it started closed the terminal
    }
    ::close(terminal);
    int status = 0;
    ::waitpid(pid, &status, 0);
    run.code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return run;
  }

  // The one JSON document of standard output, or a failure naming what else was there.
  static QJsonObject Document(const CtlRun& run, const QStringList& args) {
    QJsonParseError error;
    const QJsonDocument document = QJsonDocument::fromJson(run.out, &error);
    EXPECT_EQ(error.error, QJsonParseError::NoError)
        << args.join(' ').toStdString() << ": " << error.errorString().toStdString() << "\n" << run.out.toStdString();
    EXPECT_TRUE(document.isObject()) << args.join(' ').toStdString();
    return document.object();
  }

  hltest::ScopedEnv firewallOff_{"HOURLOOM_FIREWALL", "off"};
};

TEST_F(HloomctlOutputTest, WithJsonStandardOutputHoldsExactlyOneDocument) {
  const QString data = hl::DataFolder;
  const QString sampleCopy = QString::fromStdString(appData_.root()) + "/copy";
  // An archive of other sample tables to restore, and a damaged one.
  const QString archives = QString::fromStdString(appData_.root()) + "/archives/";
  QDir().mkpath(archives);
  hlff2::MakeSample(archives.toStdString(), {3, 20, 1, 4096});
  const QString archive = archives + "tables.zip", broken = archives + "broken.zip";
  ASSERT_TRUE(hl::ZipFiles(archives + "*.ff2", archive));
  QFile::copy(archive, broken);
  QFile(broken).resize(QFile(archive).size() / 3);
  const QString garbage = archives + "Garbage.ff2";
  hltest::WriteFile(garbage.toStdString(), std::string(8192, '\xab'));
  struct Case {
    QStringList args;
    int code;
    QString field;  // a field of the command's data
  };
  const std::vector<Case> cases = {
      // The first starts the services: its log lines go to standard error, and into the document.
      {{"status", "--json"}, 0, "rows"},
      {{"tables", "--json"}, 0, "tables"},
      {{"view", "Employees", "--count", "2", "--json"}, 0, "rows"},
      {{"log", "--json"}, 0, "lines"},
      {{"service", "status", hl::product::kServerService, "--json"}, 0, "state"},
      {{"search", "times.ff2", "--in", data, "--json"}, 0, "files"},
      {{"make-sample", sampleCopy, "--punches", "10", "--json"}, 0, "files"},
      {{"backup", "--yes", "--json"}, 0, ""},
      {{"restart", "--json"}, 0, ""},
      {{"pack", "--yes", "--json"}, 0, "tables"},
      {{"restore", archive, "--yes", "--json"}, 0, "outcome"},
      // Failures are documents too.
      {{"view", "NoSuchTable", "--json"}, 1, ""},
      {{"firewall", "--list", "--json"}, 1, ""},
      {{"log", "--month", "../x-2016", "--json"}, 2, ""},
      // A command line the parser refuses.
      {{"service", "stop", "NoSuchService", "--json"}, 2, ""},
      {{"tables", "--json", "--no-such-option"}, 2, ""},
      // Without a terminal to ask and without --yes, the answer is No.
      {{"pack", "--json"}, 1, "outcome"},
      {{"restore", broken, "--yes", "--json"}, 1, "outcome"},
      {{"verify", garbage, "--json"}, 1, "tables"},
      {{"stop", "--yes", "--json"}, 0, "rows"},
      {{"service", "status", "NoSuchService", "--json"}, 1, "state"},
  };
  for (const Case& c : cases) {
    const CtlRun run = InPipes(c.args);
    const std::string what = c.args.join(' ').toStdString();
    EXPECT_EQ(run.code, c.code) << what << "\n" << run.err.toStdString();
    const QJsonObject document = Document(run, c.args);
    EXPECT_EQ(document.value("exitCode").toInt(-1), c.code) << what;
    EXPECT_EQ(document.value("ok").toBool(), c.code == 0) << what;
    EXPECT_TRUE(document.value("log").isArray()) << what;
    if (c.code != 0) {
      EXPECT_FALSE(document.value("error").toString().isEmpty()) << what;
    }
    if (!c.field.isEmpty()) {
      EXPECT_TRUE(document.contains(c.field)) << what << "\n" << run.out.toStdString();
    }
  }

  // What the documents say, for a few of them.
  CtlRun run = InPipes({"status", "--json"});
  const QJsonObject status = Document(run, {"status"});
  EXPECT_TRUE(status.value("connected").toBool());
  // Stopped by the last case, so started again: the log lines on standard error, and in the document.
  EXPECT_TRUE(run.err.contains("hlMonitorGUI: Starting server.\n")) << run.err.toStdString();
  EXPECT_FALSE(run.out.contains("hlMonitorGUI: Starting server.\n")) << run.out.toStdString();
  EXPECT_TRUE(status.value("log").toArray().first().toString().endsWith("hlMonitorGUI: Starting server."));
  run = InPipes({"tables", "--json"});
  EXPECT_EQ(Document(run, {"tables"}).value("tables").toArray(), QJsonArray({"Employees", "log", "Times"}));
  run = InPipes({"service", "status", hl::product::kServerService, "--json"});
  EXPECT_EQ(Document(run, {"service"}).value("state").toString(), "Running");
  run = InPipes({"pack", "--yes", "--json"});
  const QJsonObject pack = Document(run, {"pack"});
  EXPECT_EQ(pack.value("outcome").toString(), "packed");
  EXPECT_EQ(pack.value("tables").toArray(), QJsonArray({"Employees", "log", "Times"}));
  run = InPipes({"restore", broken, "--yes", "--json"});
  const QJsonObject restore = Document(run, {"restore"});
  EXPECT_EQ(restore.value("outcome").toString(), "aborted");
  EXPECT_EQ(restore.value("archive").toString(), broken);
  const QJsonArray restoreLog = restore.value("log").toArray();
  EXPECT_TRUE(std::any_of(restoreLog.begin(), restoreLog.end(), [](const QJsonValue& line) {
    return line.toString().endsWith("Error. Restore aborted by user.");
  })) << run.out.toStdString();

  // Without --json the log lines stay on standard output, as they always were.
  run = InPipes({"start"});
  EXPECT_EQ(run.code, 0);
  EXPECT_TRUE(run.out.contains("hlMonitorGUI: Starting server.\n")) << run.out.toStdString();
}

TEST_F(HloomctlOutputTest, ProgressLineOnATerminalOnly) {
  const QString tree = QString::fromStdString(appData_.root()) + "/tree/";
  QDir().mkpath(tree + "folder");
  const QString archives = QString::fromStdString(appData_.root()) + "/archives/";
  QDir().mkpath(archives);
  hlff2::MakeSample(archives.toStdString(), {3, 20, 1, 4096});
  ASSERT_TRUE(hl::ZipFiles(archives + "*.ff2", archives + "tables.zip"));

  static const QRegularExpression liftedForLogLine(R"(\r\x1b\[K\d{4}\.\d\d\.\d\d \d\d\.\d\d\.\d\d hlMonitorGUI: )");
  struct Case {
    QStringList args;
    QStringList drawn;  // texts of the line, each drawn before it is cleared for the last time
  };
  const std::vector<Case> cases = {
      {{"backup", "--yes"}, {"% Backup: Copying Times", "% Backup: Zipping HLBackup "}},
      {{"search", "times.ff2", "--in", tree}, {"\rSearch: Searching for times.ff2"}},
      {{"verify", hl::DataFolder}, {"% Verify: Employees.ff2"}},
      {{"pack", "--yes"}, {"% Pack Database: Packing " + hl::DataFolder + "Employees.ff2",
                           "% Pack Database: Packing " + hl::DataFolder + "Times.ff2"}},
      // Each step is drawn as it starts: the safety archive, its zipping, the extraction.
      {{"restore", archives + "tables.zip", "--yes"},
       {"% Restore Data: Saving the tables of " + hl::DataFolder, "% Restore Data: Zipping HLBackup ",
        "% Restore Data: Restoring " + archives + "tables.zip"}},
  };
  for (const Case& c : cases) {
    const QStringList& args = c.args;
    const CtlRun terminal = OnTerminal(args);
    const QString seen = QString::fromUtf8(terminal.out);
    EXPECT_EQ(terminal.code, 0) << seen.toStdString();
    // Drawn over itself on one line, and cleared at the end: nothing is drawn after the last clear.
    const qsizetype lastClear = seen.lastIndexOf("\r\x1b[K");
    ASSERT_GE(lastClear, 0) << seen.toStdString();
    for (const QString& drawn : c.drawn) {
      EXPECT_GE(seen.indexOf(drawn), 0) << drawn.toStdString() << "\n" << seen.toStdString();
      EXPECT_LT(seen.lastIndexOf(drawn), lastClear) << seen.toStdString();
    }
    // A log line printed while the line is drawn lifts it off first.
    if (args.front() == "backup") {
      EXPECT_TRUE(seen.contains(liftedForLogLine)) << seen.toStdString();
    }

    const CtlRun piped = InPipes(args);
    EXPECT_EQ(piped.code, 0) << args.join(' ').toStdString();
    for (const QByteArray& stream : {piped.out, piped.err}) {
      EXPECT_FALSE(stream.contains('\r')) << stream.toStdString();
      EXPECT_FALSE(stream.contains("\x1b[")) << stream.toStdString();
      EXPECT_FALSE(stream.contains("%")) << stream.toStdString();
    }
  }
}

// On a narrow terminal the line fits its width and keeps the end of the label: the table.
TEST_F(HloomctlOutputTest, ProgressLineFitsANarrowTerminal) {
  const CtlRun terminal = OnTerminal({"pack", "--yes"}, 70);
  const QString seen = QString::fromUtf8(terminal.out);
  EXPECT_EQ(terminal.code, 0) << seen.toStdString();
  static const QRegularExpression drawnLine(R"(\r(\[[# ]{20}\][^\r\n]*)\x1b\[K)");
  QStringList lines;
  for (auto match = drawnLine.globalMatch(seen); match.hasNext();) lines << match.next().captured(1);
  ASSERT_FALSE(lines.isEmpty()) << seen.toStdString();
  for (const QString& line : lines) EXPECT_LE(line.size(), 69) << line.toStdString();
  EXPECT_FALSE(lines.filter(QRegularExpression(R"(% Pack Database: Packing \.\.\..*/Employees\.ff2$)")).isEmpty())
      << lines.join('\n').toStdString();
}

TEST_F(HloomctlOutputTest, QuietKeepsLogLinesInTheEventLogOnly) {
  CtlRun run = InPipes({"--quiet", "start"});
  EXPECT_EQ(run.code, 0) << run.err.toStdString();
  EXPECT_TRUE(run.out.isEmpty()) << run.out.toStdString();
  EXPECT_FALSE(run.err.contains("hlMonitorGUI:")) << run.err.toStdString();
  QStringList logged = hl::ReadLogLines(hl::CurrentLogFilePath());
  EXPECT_TRUE(logged.filter("hlMonitorGUI: Starting server.").size() == 1) << logged.join('\n').toStdString();
  EXPECT_TRUE(logged.filter("hlMonitorGUI: FF2Service started.").size() == 1) << logged.join('\n').toStdString();

  // After the command too, and with --json: the document still has them.
  run = InPipes({"restart", "-q", "--json"});
  EXPECT_EQ(run.code, 0);
  EXPECT_FALSE(run.err.contains("hlMonitorGUI:")) << run.err.toStdString();
  const QJsonArray log = Document(run, {"restart"}).value("log").toArray();
  EXPECT_TRUE(std::any_of(log.begin(), log.end(), [](const QJsonValue& line) {
    return line.toString().endsWith("hlMonitorGUI: Restarting server.");
  })) << run.out.toStdString();
  logged = hl::ReadLogLines(hl::CurrentLogFilePath());
  EXPECT_EQ(logged.filter("hlMonitorGUI: Restarting server.").size(), 1) << logged.join('\n').toStdString();

  // A failure still says why on standard error.
  run = InPipes({"view", "NoSuchTable", "--quiet"});
  EXPECT_EQ(run.code, 1);
  EXPECT_TRUE(run.err.contains("NoSuchTable")) << run.err.toStdString();
}

// A table's values and the names of files come from outside: printed, they must not act on the
// terminal (an escape sequence, a bell) nor break a row across lines.
TEST_F(HloomctlOutputTest, ValuesAndFileNamesCannotDriveTheTerminal) {
  {
    hlff2::Table employees;
    employees.Open((hl::DataFolder + "/Employees.ff2").toStdString());
    hlff2::Record r = employees.NewRecord();
    r.Set("EmployeeID", int64_t{9001});
    r.Set("FirstName", std::string("\x1b]0;owned\x07"));
    r.Set("LastName", std::string("Two\nLines"));
    employees.Insert(r);
  }
  const QString tree = QString::fromStdString(appData_.root()) + "/named";
  QDir().mkpath(tree);
  hltest::WriteFile((tree + "/Times\x1b[2J.ff2").toStdString(), "x");
  ASSERT_EQ(InPipes({"start"}).code, 0);

  const CtlRun view = InPipes({"view", "Employees", "--count", "10"});
  ASSERT_EQ(view.code, 0) << view.err.toStdString();
  const CtlRun search = InPipes({"search", "*.ff2", "--in", tree});
  ASSERT_EQ(search.code, 0) << search.err.toStdString();
  for (const CtlRun* run : {&view, &search}) {
    EXPECT_FALSE(run->out.contains('\x1b')) << run->out.toStdString();
    EXPECT_FALSE(run->out.contains('\x07')) << run->out.toStdString();
  }
  EXPECT_TRUE(view.out.contains("9001\t\\x1b]0;owned\\x07\tTwo\\nLines\t")) << view.out.toStdString();
  EXPECT_TRUE(search.out.contains("/Times\\x1b[2J.ff2\t")) << search.out.toStdString();
  // With --json the values are as they stand.
  const CtlRun json = InPipes({"view", "Employees", "--count", "10", "--json"});
  EXPECT_TRUE(json.out.contains("Two\\nLines")) << json.out.toStdString();
  EXPECT_TRUE(json.out.contains("\\u001b]0;owned\\u0007")) << json.out.toStdString();
  // A failure that quotes a name is written out the same way.
  const CtlRun missing = InPipes({"view", "No\x1b[2JSuch"});
  EXPECT_EQ(missing.code, 1);
  EXPECT_FALSE(missing.err.contains('\x1b')) << missing.err.toStdString();
  EXPECT_TRUE(missing.err.contains("No\\x1b[2JSuch")) << missing.err.toStdString();
}

TEST(HloomctlVersionTest, PrintsTheProductVersion) {
  QProcess process;
  process.start(QString::fromStdString(hltest::BinFolder() + "/hloomctl"), {"--version"});
  process.waitForFinished(-1);
  EXPECT_EQ(process.exitCode(), 0);
  EXPECT_EQ(process.readAllStandardOutput(), QByteArray("hloomctl ") + hl::product::kVersion + "\n");
}

}  // namespace
