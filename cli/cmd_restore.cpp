// hloomctl restore ARCHIVE [--yes]: "Restore Data" from a terminal for an archive named on the
// command line, with the same question, steps and log lines as the window's button, and the
// extraction on a progress bar.
#include "backup/restore_data.h"
#include "cli/command.h"
#include "cli/terminal.h"
#include "cli/terminal_progress.h"
#include "status/monitor_connection.h"

#include <QFileInfo>

#include <iostream>
#include <memory>

namespace {

hlctl::CommandRegistrar reg([](CLI::App& app) {
  auto archive = std::make_shared<std::string>();
  auto* cmd = app.add_subcommand(
      "restore", "Replace the tables of the served data with those of a backup archive (asks first unless --yes)");
  cmd->add_option("ARCHIVE", *archive, "The backup archive (a zip file)")->required()->check(CLI::ExistingFile);
  cmd->callback([archive] {
    hl::MonitorConnection connection;
    // Connected, the data and backup folders are the server's.
    connection.StartAndConnect();
    hlctl::TerminalProgress progress;
    const QString path = QFileInfo(QString::fromStdString(*archive)).absoluteFilePath();
    switch (hl::RestoreFromArchive(connection, path)) {
      case hl::RestoreOutcome::Restored:
        hlctl::CommandResult() = hlctl::kSuccess;
        return;
      case hl::RestoreOutcome::Cancelled:
      case hl::RestoreOutcome::Declined:
        std::cerr << "Nothing restored." << std::endl;
        break;
      case hl::RestoreOutcome::Aborted:
      case hl::RestoreOutcome::ServerNotStopped:
      case hl::RestoreOutcome::Failed:
        std::cerr << "Not restored." << std::endl;
        break;
    }
    hlctl::CommandResult() = hlctl::kFailed;
  });
});

}  // namespace
