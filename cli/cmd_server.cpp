// hloomctl status|start|stop|restart|backup: the monitor's server commands from a terminal, with
// the same steps and log lines as the window's buttons.
#include "cli/command.h"
#include "cli/json_output.h"
#include "cli/terminal.h"
#include "core/dialogs.h"
#include "core/shared_state.h"
#include "backup/backup_database.h"
#include "status/monitor_connection.h"


#include <iostream>
#include <memory>

namespace {

void PrintRows(const hl::MonitorConnection& connection, bool json) {
  if (json) {
    QJsonArray rows;
    for (const auto& [caption, value] : connection.Rows().Rows()) rows.append(QJsonObject{{"caption", caption}, {"value", value}});
    hlctl::PrintJson(QJsonObject{{"connected", connection.SessionActive()}, {"rows", rows}});
    return;
  }
  for (const auto& [caption, value] : connection.Rows().Rows())
    std::cout << caption.toStdString() << ": " << value.toStdString() << '\n';
}

// 0 when `ok`; otherwise 1, with the last error line on stderr.
void Finish(bool ok) {
  hlctl::CommandResult() = ok ? hlctl::kSuccess : hlctl::kFailed;
  if (!ok && !hlctl::TerminalLog().lastError.isEmpty())
    std::cerr << hlctl::TerminalLog().lastError.toStdString() << std::endl;
}

hlctl::CommandRegistrar reg([](CLI::App& app) {
  struct Options {
    bool json = false;
    bool noStart = false;
  };
  auto options = std::make_shared<Options>();

  auto* status = app.add_subcommand("status", "Connect to the server (starting it when needed) and show the status panel");
  status->add_flag("--json", options->json, "Print the rows as JSON");
  status->add_flag("--no-start", options->noStart, "Only look: start and connect nothing");
  status->callback([options] {
    hl::MonitorConnection connection;
    if (!options->noStart) connection.StartAndConnect();
    connection.RefreshStatus();
    PrintRows(connection, options->json);
    Finish(options->noStart || connection.SessionActive());
  });

  app.add_subcommand("start", "Start the server and the monitor service and connect")->callback([] {
    hl::MonitorConnection connection;
    connection.StartAndConnect();
    Finish(connection.SessionActive());
  });

  app.add_subcommand("stop", "Stop the monitor service and the server (asks first unless --yes)")->callback([] {
    hl::MonitorConnection connection;
    const int errorsBefore = hlctl::TerminalLog().errors;
    if (!connection.StopServerCommand()) {
      std::cerr << "Not stopped." << std::endl;
      hlctl::CommandResult() = hlctl::kFailed;
      return;
    }
    PrintRows(connection, false);
    Finish(hlctl::TerminalLog().errors == errorsBefore);
  });

  app.add_subcommand("restart", "Stop and start the server and the monitor service")->callback([] {
    hl::MonitorConnection connection;
    connection.RestartServer();
    Finish(connection.SessionActive());
  });

  app.add_subcommand("backup", "Back the database up now (asks first unless --yes)")->callback([] {
    hl::MonitorConnection connection;
    connection.StartAndConnect();
    const int errorsBefore = hlctl::TerminalLog().errors;
    if (!hl::BackupDataCommand(connection.Database())) {
      std::cerr << "No backup made." << std::endl;
      hlctl::CommandResult() = hlctl::kFailed;
      return;
    }
    Finish(hlctl::TerminalLog().errors == errorsBefore);
  });
});

}  // namespace
