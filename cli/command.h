#pragma once
// Subcommands of hloomctl register themselves: a cmd_*.cpp file defines one static
// CommandRegistrar whose function adds its subcommand(s) to the application.

#include <CLI/CLI.hpp>

#include <functional>
#include <vector>

namespace hlctl {

using CommandSetup = std::function<void(CLI::App& app)>;

struct CommandRegistrar {
  explicit CommandRegistrar(CommandSetup setup);
};

std::vector<CommandSetup>& RegisteredCommands();

// Exit codes: 0 success, 1 the command reported a failure, 2 bad usage.
enum ExitCode { kSuccess = 0, kFailed = 1, kUsage = 2 };

// The exit code a command's callback leaves for main() to return.
int& CommandResult();

}  // namespace hlctl
