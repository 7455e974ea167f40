// hloomctl: the monitor's commands from a terminal.
#include "cli/command.h"

int main(int argc, char** argv) {
  CLI::App app{"Hourloom Server Monitor command line"};
  app.require_subcommand(1);
  for (auto& setup : hlctl::RegisteredCommands()) setup(app);
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    int code = app.exit(e);
    return code == 0 ? 0 : hlctl::kUsage;
  }
  return hlctl::CommandResult();
}
