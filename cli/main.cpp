// hloomctl: the monitor's commands from a terminal. Each command runs the same logic as the
// window's button, answering questions from the terminal.
#include "cli/command.h"
#include "cli/terminal.h"
#include "core/shared_state.h"

#include <QCoreApplication>

int main(int argc, char** argv) {
  QCoreApplication application(argc, argv);
  hl::InitSharedState(hl::ProgramForm::Monitor, {});
  hl::SetDialogs(&hlctl::Terminal());
  hl::LogView = &hlctl::TerminalLog();

  CLI::App app{"Hourloom Server Monitor command line"};
  app.require_subcommand(1);
  app.fallthrough();
  app.add_flag("-y,--yes", hlctl::Terminal().assumeYes, "Answer Yes to every confirmation");
  for (auto& setup : hlctl::RegisteredCommands()) setup(app);
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    int code = app.exit(e);
    return code == 0 ? 0 : hlctl::kUsage;
  }
  hl::LogView = nullptr;
  return hlctl::CommandResult();
}
