// hloomctl firewall [--rewrite] [--list]: the firewall check, printing the lines it logs. Without
// switches it is the monitor's start-up check (rules written only when not all in place); with
// both it is the window's "Check Firewall".
#include "cli/command.h"
#include "server/firewall_check.h"

#include <iostream>
#include <memory>

namespace {

hlctl::CommandRegistrar reg([](CLI::App& app) {
  struct Options {
    bool rewrite = false;
    bool list = false;
  };
  auto options = std::make_shared<Options>();
  auto* cmd = app.add_subcommand("firewall", "Report the host firewall and add the allow rules of the server and the monitor");
  cmd->add_flag("--rewrite", options->rewrite, "Write every rule again, also when all are in place");
  cmd->add_flag("--list", options->list, "List the rules of the group \"Hourloom\"");
  cmd->callback([options] {
    if (hl::FirewallCheckSwitchedOff()) {
      std::cerr << "The firewall check is switched off (HOURLOOM_FIREWALL=off)." << std::endl;
      hlctl::CommandResult() = hlctl::kFailed;
      return;
    }
    hlctl::CommandResult() = hl::CheckFirewall(options->rewrite, options->list) ? hlctl::kSuccess : hlctl::kFailed;
  });
});

}  // namespace
