// hloomctl pack [--yes]: "Pack Database" from a terminal, with the same question, steps and log
// lines as the window's button, and the table being packed on a progress bar.
#include "backup/pack_database.h"
#include "cli/command.h"
#include "cli/terminal.h"
#include "cli/terminal_progress.h"
#include "status/monitor_connection.h"

#include <iostream>

namespace {

hlctl::CommandRegistrar reg([](CLI::App& app) {
  app.add_subcommand("pack", "Back the database up, then pack every table of the served data (asks first unless --yes)")
      ->callback([] {
        hl::MonitorConnection connection;
        connection.StartAndConnect();
        hlctl::TerminalProgress progress;
        const hl::PackOutcome outcome = hl::PackDatabaseCommand(connection, connection.Database());
        switch (outcome) {
          case hl::PackOutcome::Packed:
            hlctl::CommandResult() = hlctl::kSuccess;
            return;
          case hl::PackOutcome::Declined:
            std::cerr << "Nothing packed." << std::endl;
            break;
          case hl::PackOutcome::TablesFailed:
          case hl::PackOutcome::Failed:
            std::cerr << "Not every table was packed." << std::endl;
            break;
        }
        hlctl::CommandResult() = hlctl::kFailed;
      });
});

}  // namespace
