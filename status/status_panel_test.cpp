/*
 * Tests that StatusPanel::RefreshStatus builds its caption/value rows from a scripted
 * StatusSource. The fixture sets up shared state in Monitor form, then replaces the panel's
 * reverse lookup and local address list with fixed functions, so the expected texts do not depend
 * on the machine. Each test sets fields of the source, refreshes one or more times, and checks the
 * rows, the shared alias folders, the table selection or the error lines written to the current
 * log file.
 */
#include "status/status_panel.h"

#include "core/event_log.h"
#include "core/shared_state.h"
#include "testing/test_env.h"

#include <gtest/gtest.h>

namespace hl {
namespace {

// The services and server as a test sets them up.
class ScriptedSource : public StatusSource {
 public:
  // Only the name "FF2Service" gets the scripted server text; any other name gets ": Unknown ",
  // which is what the Monitor Service row is expected to show.
  QString ServiceStatusText(const QString& name) override { return name == "FF2Service" ? serverService : ": Unknown "; }
  QStringList ServerNames(int) override { return names; }
  bool Connected() override { return active; }
  // Keys are stored in lower case and the asked alias is lowered, so "Current" and "current" both
  // find "/srv/data/"; an unknown alias yields an empty string.
  QString AliasPath(const QString& alias) override { return aliases.value(alias.toLower()); }
  bool Statistics(ServerStatistics& out) override {
    if (!statsOk) return false;
    out = stats;
    return true;
  }
  // The count is set to 42 even when statsOk is false; only the returned flag reports the failure.
  bool MessagesHandled(int64_t& messages) override {
    messages = 42;
    return statsOk;
  }
  QStringList TableNames(const QString&) override { return tables; }

  QString serverService = "Hourloom Server 2016.3: Running /opt/hourloom/bin/ffsrvice";
  QStringList names;
  bool active = false;
  bool statsOk = true;
  QMap<QString, QString> aliases{{"current", "/srv/data/"}, {"backup", "/srv/backup"}};
  // Up time is read here as seconds: the Activity row expects 5400 / 3600 = 1.5 hours, shown with
  // two decimals.
  ServerStatistics stats{"Started", 2, 3, 1, 4, 5, 1000, 2000, 5400};
  QStringList tables{"employees", "log", "Times"};
};

class StatusPanelTest : public ::testing::Test {
 protected:
  void SetUp() override {
    InitSharedState(ProgramForm::Monitor, {});
    // The "host-" prefix shows in each expected row which address was looked up.
    panel.reverseLookup = [](const QString& address) { return "host-" + address; };
    // The entry flagged false is absent from the expected "Local IP Addresses" text, and the two
    // flagged ones keep their order after the loopback address.
    panel.localAddresses = [] { return QList<LocalAddress>{{"10.1.2.3", true}, {"fe80::1", false}, {"10.4.5.6", true}}; };
  }
  QStringList Captions() {
    QStringList captions;
    for (const auto& row : panel.rows.Rows()) captions << row.first;
    return captions;
  }
  int ErrorLinesAbout(const QString& text) {
    int count = 0;
    // The bool adds 0 or 1, so the result counts only lines that both mention `text` and are error
    // lines.
    for (const QString& line : ReadLogLines(CurrentLogFilePath())) count += line.contains(text) && IsErrorLine(line);
    return count;
  }

  hltest::ScopedAppData appData;
  ScriptedSource source;
  StatusPanel panel;
};

TEST_F(StatusPanelTest, WithoutAServerOnlyTheFirstFiveRows) {
  panel.RefreshStatus(source);
  EXPECT_EQ(Captions(), QStringList({"Windows Version", "Computer Name", "Server Service", "Monitor Service",
                                     "Local IP Addresses"}));
  // The loopback address comes first, followed by the two flagged local addresses.
  EXPECT_EQ(panel.rows.Value("Local IP Addresses"), "127.0.0.1, 10.1.2.3, 10.4.5.6");
  EXPECT_EQ(panel.rows.Value("Monitor Service"), ": Unknown ");
  // The same text that the shared state holds.
  EXPECT_EQ(panel.rows.Value("Windows Version"), WindowsVersionText);
}

TEST_F(StatusPanelTest, ConnectedFillsEveryRowInOrderAndFollowsTheAliases) {
  source.active = true;
  source.names = {"HourloomServer@127.0.0.1"};
  // With no next backup scheduled, the "Next backup time" row is expected to be empty.
  NextBackup = 0;
  panel.RefreshStatus(source);
  EXPECT_EQ(Captions(), QStringList({"Windows Version", "Computer Name", "Server Service", "Monitor Service",
                                     "Local IP Addresses", "Server running on this PC", "Data folder", "Backup folder",
                                     "Next backup time", "Server Status", "Memory", "Activity"}));
  EXPECT_EQ(panel.rows.Value("Server running on this PC"), "HourloomServer@127.0.0.1 (host-127.0.0.1)");
  EXPECT_EQ(DataFolder, "/srv/data/");
  // The "backup" alias is stored as "/srv/backup", while "/srv/data/" already ends in the
  // separator and is expected unchanged.
  EXPECT_EQ(BackupFolder, "/srv/backup/") << "held without the separator, used with it";
  EXPECT_EQ(panel.rows.Value("Next backup time"), "");
  EXPECT_EQ(panel.rows.Value("Server Status"), "Started, Clients: 2, Sessions: 3, Databases: 1, Open tables: 4, Open cursors: 5");
  EXPECT_EQ(panel.rows.Value("Memory"), "Used: 1000, Max: 2000");
  // 5400 seconds of up time gives 1.5 hours.
  EXPECT_EQ(panel.rows.Value("Activity"), "Messages: 42, Up Time: " + FixedText(1.5, 2) + " hours");

  // Losing the connection keeps the server rows with their last values.
  source.active = false;
  source.statsOk = false;
  panel.RefreshStatus(source);
  // All 12 rows remain, though the source is now disconnected and its statistics fail.
  EXPECT_EQ(panel.rows.Rows().size(), 12);
  EXPECT_EQ(panel.rows.Value("Memory"), "Used: 1000, Max: 2000");

  // A failed statistics answer shows zeros and an empty state.
  source.active = true;
  panel.RefreshStatus(source);
  // Connected again but statsOk is still false: the state text is empty and every count is zero.
  EXPECT_EQ(panel.rows.Value("Server Status"), ", Clients: 0, Sessions: 0, Databases: 0, Open tables: 0, Open cursors: 0");
}

TEST_F(StatusPanelTest, AServerOnAnotherMachineIsAConflictLoggedOnce) {
  // The source is not connected here, yet a listed server on a local address still fills the
  // server row, and one on any other address counts as a conflict.
  source.names = {"HourloomServer@10.1.2.3", "Rival@192.0.2.7", "NoAddress"};
  panel.RefreshStatus(source);
  EXPECT_EQ(panel.rows.Value("Server running on this PC"), "HourloomServer@10.1.2.3 (host-10.1.2.3)");
  EXPECT_EQ(panel.rows.Value("ERROR: Uninstall conflicting servers"),
            "Rival@192.0.2.7 (host-192.0.2.7), NoAddress (host-192.0.2.7)");
  // The first refresh writes exactly one error line naming the conflict.
  EXPECT_EQ(ErrorLinesAbout("Uninstall conflicting servers: Rival@192.0.2.7"), 1);

  panel.RefreshStatus(source);
  // A second refresh right away adds no line, because the conflict message is still the newest log
  // line.
  EXPECT_EQ(ErrorLinesAbout("Uninstall conflicting servers: Rival@192.0.2.7"), 1) << "not while it is the last line";
  LogToMainWindow("something else");
  // Once another line has been logged, the same conflict is logged again, so the count becomes 2.
  panel.RefreshStatus(source);
  EXPECT_EQ(ErrorLinesAbout("Uninstall conflicting servers: Rival@192.0.2.7"), 2);
}

TEST_F(StatusPanelTest, AFailedLookupEndsTheRefreshWithAnErrorLine) {
  source.active = true;
  source.names = {"Rival@192.0.2.7"};
  // The lookup throws, so the refresh stops before the alias rows; the failure message is expected
  // in the log as an error line.
  panel.reverseLookup = [](const QString& address) -> QString { throw Failure("Reverse lookup of " + address + " failed."); };
  panel.RefreshStatus(source);
  EXPECT_FALSE(panel.rows.Has("Data folder"));
  EXPECT_EQ(ErrorLinesAbout("Reverse lookup of 192.0.2.7 failed."), 1);
}

TEST_F(StatusPanelTest, TheTableListKeepsOrLosesItsSelection) {
  source.active = true;
  panel.RefreshStatus(source);
  // With no table selected yet, the first listed table is chosen.
  EXPECT_EQ(panel.selectedTable, "employees");
  panel.selectedTable = "log";
  panel.RefreshStatus(source);
  // A selection that is still listed is kept.
  EXPECT_EQ(panel.selectedTable, "log");
  source.tables = {"employees", "Times"};
  panel.RefreshStatus(source);
  // When the selected table disappears, the selection falls back to the first table still listed.
  EXPECT_EQ(panel.selectedTable, "employees");
  source.tables = {};
  panel.RefreshStatus(source);
  // With no tables, the selection is empty and the panel's list is empty too.
  EXPECT_EQ(panel.selectedTable, "");
  EXPECT_TRUE(panel.tables.isEmpty());
}

TEST(StatusUtilities, LocalAddressesHaveNoLoopback) {
  // The real address list holds no 127.x address, yet its text still begins with 127.0.0.1.
  for (const LocalAddress& address : LocalAddresses()) EXPECT_FALSE(address.text.startsWith("127."));
  EXPECT_TRUE(LocalAddressesText(LocalAddresses()).startsWith("127.0.0.1"));
}

}  // namespace
}  // namespace hl
