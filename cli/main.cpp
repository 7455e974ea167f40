// hloomctl: the monitor's commands from a terminal. Each command runs the same logic as the
// window's button, answering questions from the terminal. What every command gets for its output
// (--json, --quiet, the progress line) is set up here; see command.h.
#include "cli/command.h"
#include "cli/json_output.h"
#include "cli/terminal.h"
#include "cli/terminal_progress.h"
#include "core/progress.h"
#include "core/shared_state.h"
#include "product/product.h"

#include <QCoreApplication>

#include <unistd.h>

#include <cstdio>
#include <exception>
#include <iostream>
#include <string>

namespace {

// Every visible command without subcommands of its own that has no --json gets one, with the
// outcome alone for its document.
void OfferOutcomeJson(CLI::App* app) {
  for (CLI::App* command : app->get_subcommands([](const CLI::App* sub) { return !sub->get_group().empty(); })) {
    if (!command->get_subcommands([](const CLI::App*) { return true; }).empty()) {
      OfferOutcomeJson(command);
    } else if (command->get_option_no_throw("--json") == nullptr) {
      hlctl::OfferJson(command, "Print the outcome as JSON: ok, exit code, the log lines and the error");
    }
  }
}

// The command the command line chose: the innermost subcommand parsed.
CLI::App* ChosenCommand(CLI::App& app) {
  CLI::App* command = &app;
  for (auto chosen = command->get_subcommands(); !chosen.empty(); chosen = command->get_subcommands())
    command = chosen.front();
  return command;
}

hlctl::JsonMode JsonModeOf(CLI::App* command) {
  const CLI::Option* json = command->get_option_no_throw("--json");
  if (!json || json->count() == 0) return hlctl::JsonMode::kOff;
  return hlctl::OffersJson(command) ? hlctl::JsonMode::kDocument : hlctl::JsonMode::kCommandOwn;
}

// True when --json stands among the arguments (before a "--"), for a command line the parser
// refused before it could say which command it was for.
bool ArgumentsAskForJson(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    const std::string argument = argv[i];
    if (argument == "--") return false;
    if (argument == "--json") return true;
  }
  return false;
}

}  // namespace

int main(int argc, char** argv) {
  QCoreApplication application(argc, argv);
  // --demo works as the monitor's "demo": the data folder is the sample folder.
  QStringList arguments;
  for (int i = 1; i < argc; ++i)
    if (QString::fromLocal8Bit(argv[i]) == "--demo") arguments << "demo";
  hl::InitSharedState(hl::ProgramForm::Monitor, arguments);
  hl::SetDialogs(&hlctl::Terminal());
  hl::LogView = &hlctl::TerminalLog();

  CLI::App app{"Hourloom Server Monitor command line"};
  app.require_subcommand(1);
  app.fallthrough();
  app.set_version_flag("--version", std::string("hloomctl ") + hl::product::kVersion, "Print the version and exit");
  app.add_flag("-y,--yes", hlctl::Terminal().assumeYes, "Answer Yes to every confirmation");
  bool demo = false;
  app.add_flag("--demo", demo, "Work on the sample data, as the monitor's demo does");
  bool quiet = false;
  app.add_flag("-q,--quiet", quiet, "Print no log lines (the event log still gets them)");
  for (auto& setup : hlctl::RegisteredCommands()) setup(app);
  OfferOutcomeJson(&app);

  // The progress calls draw a line on standard error only where a person watches it.
  hlctl::TerminalProgressFactory progressLine;
  if (isatty(STDERR_FILENO)) hl::SetProgressWindowFactory(&progressLine);

  // Once the command line is read and found sound, before the command runs.
  app.parse_complete_callback([&app, &quiet] { hlctl::BeginOutput(JsonModeOf(ChosenCommand(app)), quiet); });
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    int code = app.exit(e);
    if (!hlctl::JsonOutput()) {
      if (code == 0) return 0;
      if (ArgumentsAskForJson(argc, argv)) {
        const QByteArray document = hlctl::JsonDocument(hlctl::kUsage, {}, QString::fromUtf8(e.what()));
        std::fwrite(document.constData(), 1, static_cast<size_t>(document.size()), stdout);
      }
      return hlctl::kUsage;
    }
    hlctl::Fail(std::string(), code == 0 ? hlctl::kSuccess : hlctl::kUsage);
  } catch (const std::exception& e) {
    hlctl::Fail(e.what());
  }
  hl::HideProgress();
  hl::SetProgressWindowFactory(nullptr);

  const int result = hlctl::CommandResult();
  bool written = true;
  if (hlctl::JsonOutput()) {
    QString error = hlctl::FailureMessage();
    if (error.isEmpty() && result != hlctl::kSuccess) error = hlctl::TerminalLog().lastError;
    written = hlctl::WriteDocument(hlctl::JsonDocument(result, hlctl::TerminalLog().lines, error));
  }
  hl::LogView = nullptr;
  // Output that could not be written (a full disk) fails the command, so that a script does not
  // take a cut-off document for the whole one.
  std::cout.flush();
  if (!written || !std::cout || std::fflush(stdout) != 0) {
    std::cerr << "The output could not be written." << std::endl;
    return hlctl::kFailed;
  }
  return result;
}
