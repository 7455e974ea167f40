// hloomctl status|start|stop|restart|backup: the monitor's server commands from a terminal, with
// the same steps and log lines as the window's buttons.
#include "backup/backup_database.h"
#include "cli/command.h"
#include "cli/json_output.h"
#include "cli/terminal.h"
#include "core/dialogs.h"
#include "core/shared_state.h"
#include "product/product.h"
#include "server/service_control.h"
#include "status/monitor_connection.h"

#include <iostream>
#include <memory>

namespace {

void PrintRows(const hl::MonitorConnection& connection) {
  if (hlctl::JsonOutput()) {
    QJsonArray rows;
    for (const auto& [caption, value] : connection.Rows().Rows()) rows.append(QJsonObject{{"caption", caption}, {"value", value}});
    hlctl::SetJsonData({{"connected", connection.SessionActive()}, {"rows", rows}});
    return;
  }
  for (const auto& [caption, value] : connection.Rows().Rows())
    std::cout << hlctl::Printable(caption) << ": " << hlctl::Printable(value) << '\n';
}

// 0 when `ok`; otherwise 1, with the last error line on stderr.
void Finish(bool ok) {
  if (ok) hlctl::CommandResult() = hlctl::kSuccess;
  else hlctl::Fail(hlctl::TerminalLog().lastError);
}

// After a start: connected, and the monitor service runs as well. A monitor service that would not
// start leaves the server without its watchdog and the schedule without its backups, so the
// command that was asked to start both has failed, connected or not. The message names the service:
// the last error line may be a later step's (the data warning), and the service's own failure lines
// are in the log already.
void FinishStart(const hl::MonitorConnection& connection) {
  if (!connection.SessionActive() || hl::IsServiceRunning(hl::product::kMonitorService)) {
    Finish(connection.SessionActive());
    return;
  }
  hlctl::Fail(QString("The service %1 does not run.").arg(hl::product::kMonitorService));
}

hlctl::CommandRegistrar reg([](CLI::App& app) {
  auto noStart = std::make_shared<bool>(false);
  auto* status = app.add_subcommand("status", "Connect to the server (starting it when needed) and show the status panel");
  hlctl::OfferJson(status, "Print the rows as JSON: connected, and each row's caption and value");
  status->add_flag("--no-start", *noStart, "Only look: start and connect nothing");
  status->callback([noStart] {
    hl::MonitorConnection connection;
    if (!*noStart) connection.StartAndConnect();
    connection.RefreshStatus();
    PrintRows(connection);
    Finish(*noStart || connection.SessionActive());
  });

  app.add_subcommand("start", "Start the server and the monitor service and connect")->callback([] {
    hl::MonitorConnection connection;
    connection.StartAndConnect();
    FinishStart(connection);
  });

  auto* stop = app.add_subcommand("stop", "Stop the monitor service and the server (asks first unless --yes)");
  hlctl::OfferJson(stop, "Print the outcome and the status rows after the stop as JSON");
  stop->callback([] {
    hl::MonitorConnection connection;
    const int errorsBefore = hlctl::TerminalLog().errors;
    if (!connection.StopServerCommand()) {
      hlctl::Fail("Not stopped.");
      return;
    }
    PrintRows(connection);
    Finish(hlctl::TerminalLog().errors == errorsBefore);
  });

  app.add_subcommand("restart", "Stop and start the server and the monitor service")->callback([] {
    hl::MonitorConnection connection;
    connection.RestartServer();
    FinishStart(connection);
  });

  app.add_subcommand("backup", "Back the database up now (asks first unless --yes)")->callback([] {
    hl::MonitorConnection connection;
    connection.StartAndConnect();
    const int errorsBefore = hlctl::TerminalLog().errors;
    if (!hl::BackupDataCommand(connection.Database())) {
      hlctl::Fail("No backup made.");
      return;
    }
    Finish(hlctl::TerminalLog().errors == errorsBefore);
  });
});

}  // namespace
