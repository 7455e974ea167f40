#pragma once
// The real ffsrvice and hlmonitor from the build under the local service manager, on a port of the
// test's own and looked for on loopback only, over a fresh app-data root; whatever a test left
// running is stopped after it. `Connection` is what the test reaches the server through (none by
// default). Header only: a test binary that includes it links hl_server.

#include "core/dialogs.h"
#include "core/shared_state.h"
#include "server/service_control.h"
#include "testing/service_test_util.h"
#include "testing/test_env.h"

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QString>
#include <QStringList>

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

namespace hltest {

// A file's bytes; empty when it cannot be read.
inline QByteArray Read(const QString& path) {
  QFile file(path);
  return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// The user of a test: answers every question with `answer`, and expects each to offer No first,
// as the questions before a change to the served data do; notes what was asked and shown, and
// chooses `chosen` when asked for a file (cancels when it is empty).
class AnsweringDialogs : public hl::Dialogs {
 public:
  bool AskYesNo(const QString& message, bool yesDefault) override {
    asked << message;
    EXPECT_FALSE(yesDefault);
    return answer;
  }
  void ShowTimedMessage(const QString& message, hl::MessageKind, int) override { shown << message; }
  bool ChooseFile(const QString& title, QString& path, const QString& filter) override {
    chooser << title << path << filter;
    if (chosen.isEmpty()) return false;
    path = chosen;
    return true;
  }
  QStringList asked, shown, chooser;
  QString chosen;
  bool answer = true;
};

// How a run of hloomctl ended: its exit code, standard output and standard error.
struct CtlRun {
  int code = -1;
  QByteArray out;
  QByteArray err;
};

// hloomctl from the build, run to its end with standard output and standard error on pipes of
// their own, in this process's environment.
inline CtlRun RunHloomctl(const QStringList& args) {
  QProcess process;
  process.start(QString::fromStdString(BinFolder() + "/hloomctl"), args);
  process.waitForFinished(-1);
  return {process.exitCode(), process.readAllStandardOutput(), process.readAllStandardError()};
}

struct NoConnection {};

template <class Connection = NoConnection>
class LocalServicesTest : public ::testing::Test {
 protected:
  LocalServicesTest()
      : scm_("HOURLOOM_SCM", "local"),
        port_("HOURLOOM_PORT", std::to_string(FreePort())),
        loopbackOnly_("HOURLOOM_DISCOVERY_INTERFACES", "") {}

  void SetUp() override {
    hl::InitSharedState(hl::ProgramForm::Monitor, {});
    hl::ProgramFolder = QString::fromStdString(BinFolder()) + "/";
    hl::SetServiceWaitLimit(std::chrono::seconds(15));
  }

  void TearDown() override {
    hl::SetDialogs(nullptr);
    connection_.reset();
    StopMonitorServicesLeftRunning();
    hl::SetServiceWaitLimit(std::chrono::milliseconds(0));
  }

  static bool BothServicesRunning() {
    return hl::IsServiceRunning("FF2Service") && hl::IsServiceRunning("hlMonitorSvc");
  }

  // The backup archives in the backup folder, by name (so oldest first).
  static QStringList Archives() {
    return QDir(hl::BackupFolder).entryList({"HLBackup *.zip"}, QDir::Files, QDir::Name);
  }

  // The tables the connection's session sees in the served data, by name ignoring case.
  QStringList ServedTables() {
    std::vector<std::string> list;
    connection_->Session().GetTableNames("Current", list);
    QStringList names;
    for (const std::string& name : list) names << QString::fromStdString(name);
    names.sort(Qt::CaseInsensitive);
    return names;
  }

  ScopedAppData appData_;
  ScopedEnv scm_, port_, loopbackOnly_;
  std::unique_ptr<Connection> connection_ = std::make_unique<Connection>();
};

}  // namespace hltest
