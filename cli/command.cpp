/*
 * Holds the state that commands and main() share: the setup functions that static registrars
 * collect, the exit code, the commands that offered --json, and the last failure message.
 * Registrars fill the list before main() runs; main() then calls each setup, parses, and reads the
 * code and message after the callback.
 */
#include "cli/command.h"

#include "cli/printable.h"
#include "cli/terminal.h"
#include "cli/terminal_progress.h"

#include <iostream>
#include <set>

namespace hlctl {
namespace {

std::set<const CLI::App*>& JsonCommands() {
  static std::set<const CLI::App*> commands;
  return commands;
}

QString g_failure;

}  // namespace

std::vector<CommandSetup>& RegisteredCommands() {
  // A registrar in another file runs during static initialization, in an unspecified order; a
  // function-local static is built on first call, so push_back never meets an unconstructed
  // vector.
  static std::vector<CommandSetup> commands;
  return commands;
}

CommandRegistrar::CommandRegistrar(CommandSetup setup) { RegisteredCommands().push_back(std::move(setup)); }

int& CommandResult() {
  // Starts at kSuccess, so a callback that never sets it exits 0.
  static int result = kSuccess;
  return result;
}

CLI::Option* OfferJson(CLI::App* command, const std::string& description) {
  // Kept by pointer, so OffersJson tells this --json apart from one added with add_flag; main()
  // picks kDocument or kCommandOwn from it.
  JsonCommands().insert(command);
  return command->add_flag("--json", description);
}

bool OffersJson(const CLI::App* command) { return JsonCommands().count(command) > 0; }

bool JsonOutput() { return CurrentJsonMode() == JsonMode::kDocument; }

void Fail(const QString& message, ExitCode code) {
  g_failure = message;
  CommandResult() = code;
  // An empty message still clears the failure and sets the code; main() relies on this after a
  // parse error under --json.
  if (message.isEmpty()) return;
  ProgressLinePause pause;
  // A failure may quote a log line or a name from outside.
  std::cerr << PrintableLines(message.toStdString()) << std::endl;
}

void Fail(const std::string& message, ExitCode code) { Fail(QString::fromStdString(message), code); }

void Fail(const char* message, ExitCode code) { Fail(QString::fromUtf8(message), code); }

const QString& FailureMessage() { return g_failure; }

void SetFailureMessage(const QString& message) { g_failure = message; }

}  // namespace hlctl
