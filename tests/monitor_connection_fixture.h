#pragma once
// The monitor's connection to a real server under the local service manager, on a port of the
// test's own, for the tests of start, stop and restart.

#include "core/event_log.h"
#include "status/monitor_connection.h"
#include "testing/local_services_fixture.h"

#include <QFile>

namespace hltest {

class MonitorConnectionTest : public LocalServicesTest<hl::MonitorConnection> {
 protected:
  void SetUp() override {
    LocalServicesTest::SetUp();
    logStart_ = LogMessages().size();
  }

  // Messages logged since the test began, without stamp and source.
  QStringList LogMessages() {
    QStringList messages;
    if (!QFile::exists(hl::CurrentLogFilePath())) return messages;
    for (const QString& line : hl::ReadLogLines(hl::CurrentLogFilePath())) messages << line.section(": ", 1);
    return messages.mid(logStart_);
  }
  int Count(const QString& message) { return LogMessages().count(message); }

  int logStart_ = 0;
};

}  // namespace hltest
