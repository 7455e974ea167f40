// hloomctl firewall [--rewrite] [--list] [--json]: the firewall check, printing the lines it logs.
// Without switches it is the monitor's start-up check (rules written only when not all in place);
// with both it is the window's "Check Firewall".
#include "cli/command.h"
#include "cli/json_output.h"
#include "server/firewall_check.h"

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
  hlctl::OfferJson(cmd, "Print whether the firewall is on and, with --list, the group's rules as JSON");
  cmd->callback([options] {
    if (hl::FirewallCheckSwitchedOff()) {
      hlctl::Fail("The firewall check is switched off (HOURLOOM_FIREWALL=off).");
      return;
    }
    hl::FirewallFindings findings;
    const bool ok = hl::CheckFirewall(options->rewrite, options->list, &findings);
    if (hlctl::JsonOutput()) {
      QJsonObject data{{"firewallOn", findings.enabled}};
      if (options->list) data.insert("rules", QJsonArray::fromStringList(findings.rules));
      hlctl::SetJsonData(data);
    }
    hlctl::CommandResult() = ok ? hlctl::kSuccess : hlctl::kFailed;
  });
});

}  // namespace
