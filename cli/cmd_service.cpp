// hloomctl service install|start|stop|status|kill: the service-control primitives from a
// terminal. The log lines each primitive writes are echoed as written; the exit code is 1 when
// the primitive's result is false.
#include "cli/command.h"
#include "cli/json_output.h"
#include "server/service_control.h"

#include <QDir>
#include <QFileInfo>

#include <iostream>
#include <memory>

namespace {

// Converts with QString::fromStdString, which reads the argument's bytes as UTF-8.
QString Q(const std::string& text) { return QString::fromStdString(text); }

// Sets the exit code main() returns, kSuccess for true and kFailed for false, and prints nothing;
// when nothing called Fail, main() takes the JSON document's "error" from the last error line
// logged.
void Finish(bool result) { hlctl::CommandResult() = result ? hlctl::kSuccess : hlctl::kFailed; }

hlctl::CommandRegistrar reg([](CLI::App& app) {
  auto* service = app.add_subcommand("service", "Install, start, stop, query services, or end processes by name");
  service->require_subcommand(1);

  struct Arguments {
    std::string name, display, path, exe;
  };
  // All five subcommands bind their options to this one object, and each callback captures the
  // shared_ptr so it outlives the setup function that CLI11's option references point into.
  // require_subcommand(1) lets only one of the callbacks run, so shared fields such as name never
  // clash.
  auto args = std::make_shared<Arguments>();

  auto* install = service->add_subcommand("install", "Register a service to start automatically");
  install->add_option("NAME", args->name, "Service name")->required();
  install->add_option("DISPLAY", args->display, "Display name")->required();
  install->add_option("PATH", args->path, "Program to run")->required();
  install->callback([args] {
    // A relative path would mean nothing to the service manager: it is taken from here.
    QString path = Q(args->path);
    // The base is hloomctl's own working directory: "bin/app" given in /opt becomes /opt/bin/app.
    if (QFileInfo(path).isRelative()) path = QDir::current().absoluteFilePath(path);
    Finish(hl::InstallService(Q(args->name), Q(args->display), path));
  });

  auto* start = service->add_subcommand("start", "Start a service and wait until it runs");
  start->add_option("NAME", args->name, "Service name")->required();
  start->callback([args] { Finish(hl::StartServiceAndWait(Q(args->name))); });

  auto* stop = service->add_subcommand("stop", "Stop a service and wait; end its program on time-out");
  stop->add_option("NAME", args->name, "Service name")->required();
  stop->add_option("EXE", args->exe, "Executable file name of its program")->required();
  stop->callback([args] { Finish(hl::StopServiceAndWait(Q(args->name), Q(args->exe))); });

  auto* status = service->add_subcommand("status", "Show a service's display name, state and program");
  status->add_option("NAME", args->name, "Service name")->required();
  hlctl::OfferJson(status, "Print the service's name, whether it is installed, display name, state and program as JSON");
  status->callback([args] {
    // The text line comes before the query and only without --json; under --json the same facts go
    // into the document instead.
    if (!hlctl::JsonOutput()) std::cout << hl::ServiceStatusText(Q(args->name)).toStdString() << std::endl;
    // Value-initialized, so currentState is defined for the document's "state" even when the query
    // fails.
    hl::ServiceStatus record{};
    QString displayName, path;
    const bool installed = hl::QueryServiceDetails(Q(args->name), record, displayName, path);
    if (hlctl::JsonOutput())
      hlctl::SetJsonData({{"name", Q(args->name)},
                          {"installed", installed},
                          {"displayName", displayName},
                          {"state", hl::ServiceStateName(record.currentState)},
                          {"program", path}});
    // Fail already sets kFailed; the Finish after it sets the same code again, or kSuccess when
    // the service was found.
    if (!installed) hlctl::Fail("No status of the service " + args->name + ": it is not installed or cannot be queried.");
    Finish(installed);
  });

  auto* kill = service->add_subcommand("kill", "End every process of an executable file name");
  kill->add_option("EXE", args->exe, "Executable file name")->required();
  kill->callback([args] {
    bool result = hl::KillProcessesByName(Q(args->exe));
    // The primitive's false result is turned into a message here, so the document's "error" is
    // this line rather than a log line.
    if (!result) hlctl::Fail("No process named " + args->exe + " was ended.");
    Finish(result);
  });
});

}  // namespace
