// hloomctl restore ARCHIVE [--yes] [--json]: "Restore Data" from a terminal for an archive named
// on the command line, with the same question, steps and log lines as the window's button. On a
// terminal the progress line shows the safety archive of the current tables being written, then
// the extraction, each with its percent.
#include "backup/restore_data.h"
#include "cli/command.h"
#include "cli/json_output.h"
#include "cli/terminal.h"
#include "core/shared_state.h"
#include "status/monitor_connection.h"

#include <QFileInfo>

#include <memory>

namespace {

const char* OutcomeName(hl::RestoreOutcome outcome) {
  switch (outcome) {
    case hl::RestoreOutcome::Cancelled:
      return "cancelled";
    case hl::RestoreOutcome::Declined:
      return "declined";
    case hl::RestoreOutcome::Restored:
      return "restored";
    case hl::RestoreOutcome::Aborted:
      return "aborted";
    case hl::RestoreOutcome::ServerNotStopped:
      return "serverNotStopped";
    case hl::RestoreOutcome::Failed:
      return "failed";
  }
  return "failed";
}

hlctl::CommandRegistrar reg([](CLI::App& app) {
  auto archive = std::make_shared<std::string>();
  auto* cmd = app.add_subcommand(
      "restore", "Replace the tables of the served data with those of a backup archive (asks first unless --yes)");
  cmd->add_option("ARCHIVE", *archive, "The backup archive (a zip file)")->required()->check(CLI::ExistingFile);
  hlctl::OfferJson(cmd, "Print the outcome (restored, aborted, serverNotStopped, failed or declined), the archive and "
                        "the data folder as JSON");
  cmd->callback([archive] {
    hl::MonitorConnection connection;
    // Connected, the data and backup folders are the server's.
    connection.StartAndConnect();
    const QString path = QFileInfo(QString::fromStdString(*archive)).absoluteFilePath();
    const hl::RestoreOutcome outcome = hl::RestoreFromArchive(connection, path);
    if (hlctl::JsonOutput())
      hlctl::SetJsonData({{"outcome", OutcomeName(outcome)}, {"archive", path}, {"dataFolder", hl::DataFolder}});
    switch (outcome) {
      case hl::RestoreOutcome::Restored:
        // The restore ends by starting the server again; it has logged why when that failed.
        if (!connection.SessionActive()) hlctl::Fail("The server could not be started again after the restore.");
        else hlctl::CommandResult() = hlctl::kSuccess;
        return;
      case hl::RestoreOutcome::Cancelled:
      case hl::RestoreOutcome::Declined:
        hlctl::Fail("Nothing restored.");
        return;
      case hl::RestoreOutcome::Aborted:
      case hl::RestoreOutcome::ServerNotStopped:
      case hl::RestoreOutcome::Failed:
        hlctl::Fail("Not restored.");
        return;
    }
  });
});

}  // namespace
