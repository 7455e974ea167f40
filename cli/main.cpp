// hloomctl: the monitor's commands from a terminal. Each command runs the same logic as the
// window's button, answering questions from the terminal.
#include "cli/command.h"
#include "cli/terminal.h"
#include "core/shared_state.h"

#include <QCoreApplication>

#include <iostream>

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
  app.add_flag("-y,--yes", hlctl::Terminal().assumeYes, "Answer Yes to every confirmation");
  bool demo = false;
  app.add_flag("--demo", demo, "Work on the sample data, as the monitor's demo does");
  for (auto& setup : hlctl::RegisteredCommands()) setup(app);
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    int code = app.exit(e);
    return code == 0 ? 0 : hlctl::kUsage;
  }
  hl::LogView = nullptr;
  // Output that could not be written (a full disk) fails the command, so that a script does not
  // take a cut-off document for the whole one.
  std::cout.flush();
  if (!std::cout) {
    std::cerr << "The output could not be written." << std::endl;
    return hlctl::kFailed;
  }
  return hlctl::CommandResult();
}
