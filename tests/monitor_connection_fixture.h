#pragma once
// The monitor's connection to a real server under the local service manager, on a port of the
// test's own, for the tests of start, stop and restart.

#include "core/dialogs.h"
#include "core/event_log.h"
#include "core/shared_state.h"
#include "server/service_control.h"
#include "status/monitor_connection.h"
#include "testing/service_test_util.h"
#include "testing/test_env.h"

#include <QFile>

#include <gtest/gtest.h>

#include <memory>

namespace hltest {

class MonitorConnectionTest : public ::testing::Test {
 protected:
  MonitorConnectionTest()
      : scm_("HOURLOOM_SCM", "local"),
        port_("HOURLOOM_PORT", std::to_string(hltest::FreePort())),
        loopbackOnly_("HOURLOOM_DISCOVERY_INTERFACES", "") {}

  void SetUp() override {
    hl::InitSharedState(hl::ProgramForm::Monitor, {});
    hl::ProgramFolder = QString::fromStdString(hltest::BinFolder()) + "/";
    hl::SetServiceWaitLimit(std::chrono::seconds(15));
    logStart_ = LogMessages().size();
  }

  void TearDown() override {
    hl::SetDialogs(nullptr);
    connection_.reset();
    hltest::StopMonitorServicesLeftRunning();
    hl::SetServiceWaitLimit(std::chrono::milliseconds(0));
  }

  // Messages logged since the test began, without stamp and source.
  QStringList LogMessages() {
    QStringList messages;
    if (!QFile::exists(hl::CurrentLogFilePath())) return messages;
    for (const QString& line : hl::ReadLogLines(hl::CurrentLogFilePath())) messages << line.section(": ", 1);
    return messages.mid(logStart_);
  }
  int Count(const QString& message) { return LogMessages().count(message); }

  hltest::ScopedAppData appData_;
  hltest::ScopedEnv scm_, port_, loopbackOnly_;
  std::unique_ptr<hl::MonitorConnection> connection_ = std::make_unique<hl::MonitorConnection>();
  int logStart_ = 0;
};

}  // namespace hltest
