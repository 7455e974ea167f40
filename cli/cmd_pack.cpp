// hloomctl pack [--yes] [--json]: "Pack Database" from a terminal, with the same question, steps
// and log lines as the window's button. On a terminal the progress line shows the table being
// packed and the server's percent for it.
#include "backup/pack_database.h"
#include "cli/command.h"
#include "cli/json_output.h"
#include "cli/terminal.h"
#include "status/monitor_connection.h"

namespace {

const char* OutcomeName(hl::PackOutcome outcome) {
  switch (outcome) {
    case hl::PackOutcome::Declined:
      return "declined";
    case hl::PackOutcome::Packed:
      return "packed";
    case hl::PackOutcome::PackedWithoutBackup:
      return "packedWithoutBackup";
    case hl::PackOutcome::TablesFailed:
      return "tablesFailed";
    case hl::PackOutcome::Failed:
      return "failed";
  }
  return "failed";
}

hlctl::CommandRegistrar reg([](CLI::App& app) {
  auto* cmd =
      app.add_subcommand("pack", "Back the database up, then pack every table of the served data (asks first unless --yes)");
  hlctl::OfferJson(cmd, "Print the outcome (packed, packedWithoutBackup, tablesFailed, failed or declined) and the tables worked through as JSON");
  cmd->callback([] {
    hl::MonitorConnection connection;
    connection.StartAndConnect();
    QJsonArray tables;
    const hl::PackOutcome outcome = hl::PackDatabaseCommand(
        connection, connection.Database(), [&tables](const QStringList& names) { tables = QJsonArray::fromStringList(names); });
    if (hlctl::JsonOutput()) hlctl::SetJsonData({{"outcome", OutcomeName(outcome)}, {"tables", tables}});
    switch (outcome) {
      case hl::PackOutcome::Packed:
        // The pack ends by starting the server again; it has logged why when that failed.
        if (!connection.SessionActive()) hlctl::Fail("The server could not be started again after the pack.");
        else hlctl::CommandResult() = hlctl::kSuccess;
        return;
      case hl::PackOutcome::Declined:
        hlctl::Fail("Nothing packed.");
        return;
      case hl::PackOutcome::PackedWithoutBackup:
        // A script must not take this for a pack with a backup before it.
        hlctl::Fail("Every table was packed, but the backup before the pack failed.");
        return;
      case hl::PackOutcome::TablesFailed: hlctl::Fail("Not every table was packed."); return;
      case hl::PackOutcome::Failed:
        // The tables could not even be listed (a server that is down, for one): none was packed.
        hlctl::Fail("No table was packed.");
        return;
    }
  });
});

}  // namespace
