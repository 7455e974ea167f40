#include "cli/command.h"

namespace hlctl {

std::vector<CommandSetup>& RegisteredCommands() {
  static std::vector<CommandSetup> commands;
  return commands;
}

CommandRegistrar::CommandRegistrar(CommandSetup setup) { RegisteredCommands().push_back(std::move(setup)); }

int& CommandResult() {
  static int result = kSuccess;
  return result;
}

}  // namespace hlctl
