// A database server on "another machine" (a network namespace joined to ours by a veth pair) is
// a conflict in the monitor's status panel. Needs the rights to make namespaces; skipped without.

#include "tests/monitor_connection_fixture.h"
#include "tests/other_machine.h"
#include "tests/server_process.h"

#include <cstdlib>

namespace {

using hltest::MonitorConnectionTest;

TEST_F(MonitorConnectionTest, AServerOnAnotherMachineIsAConflictReportedOnce) {
  hltest::OtherMachine other;
  if (!other.Ok()) GTEST_SKIP() << "network namespaces are not available here";
  hltest::ScopedEnv interfaces("HOURLOOM_DISCOVERY_INTERFACES", other.OurInterface());
  hltest::TempDir remoteState;
  const int port = std::stoi(std::getenv("HOURLOOM_PORT"));
  // The other machine's server serves its network (a server on loopback only answers no one there).
  hltest::ServerProcess remote(port, remoteState.path(), {"--listen", "0.0.0.0"},
                               {"ip", "netns", "exec", other.Namespace()});

  hl::MonitorConnection& c = *connection_;
  c.StartAndConnect();
  ASSERT_TRUE(c.SessionActive());
  const QString rival = QString::fromStdString("HourloomServer@" + other.TheirAddress());
  const QString conflict = "ERROR: Uninstall conflicting servers";
  auto conflictLines = [&] {
    int n = 0;
    for (const QString& m : LogMessages()) n += m.startsWith("Error. Uninstall conflicting servers: " + rival);
    return n;
  };
  // Each refresh waits a while for the servers' answers, and on a loaded machine the other
  // machine's may come too late for one: the refreshes go on until one finds the conflict, from
  // StartAndConnect's own on. The first that finds it logs it.
  for (int attempt = 0; attempt < 10 && !c.Rows().Has(conflict); ++attempt) c.RefreshStatus();
  EXPECT_TRUE(c.Rows().Value(conflict).startsWith(rival + " (")) << c.Rows().Value(conflict).toStdString();
  EXPECT_TRUE(c.Rows().Value("Server running on this PC").contains("HourloomServer@127.0.0.1 ("));
  EXPECT_EQ(conflictLines(), 1);

  // Another line after it: the next refresh that finds the conflict logs it again.
  hl::Log("Data folder checked.");
  for (int attempt = 0; attempt < 10 && conflictLines() < 2; ++attempt) c.RefreshStatus();
  EXPECT_EQ(conflictLines(), 2);
  // Not again while it is the last line.
  c.RefreshStatus();
  c.RefreshStatus();
  EXPECT_EQ(conflictLines(), 2) << "not again while it is the last line";
  EXPECT_EQ(c.Rows().Rows().last().first, conflict);
}

}  // namespace
