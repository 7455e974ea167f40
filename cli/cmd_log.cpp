// hloomctl log [--month MMM-YYYY]: prints one month's event log.
#include "cli/command.h"
#include "core/event_log.h"
#include "core/shared_state.h"

#include <QFileInfo>
#include <QRegularExpression>

#include <iostream>

namespace {

hlctl::CommandRegistrar reg([](CLI::App& app) {
  auto* month = new std::string;
  auto* cmd = app.add_subcommand("log", "Print the event log of this month or of another one");
  cmd->add_option("--month", *month, "Month as on the file name, e.g. Mar-2016");
  cmd->callback([month] {
    static const QRegularExpression monthForm(R"(^(?!.*\.\.)[^/\\]{1,12}-\d{4}$)");
    if (!month->empty() && !monthForm.match(QString::fromStdString(*month)).hasMatch()) {
      std::cerr << "The month must be written as on the file name, e.g. Mar-2016" << std::endl;
      hlctl::CommandResult() = hlctl::kUsage;
      return;
    }
    QString path = month->empty() ? hl::CurrentLogFilePath()
                                  : hl::BaseFolder + "hlLog " + QString::fromStdString(*month) + ".txt";
    if (!QFileInfo::exists(path)) {
      std::cerr << "No event log at " << path.toStdString() << std::endl;
      hlctl::CommandResult() = hlctl::kFailed;
      return;
    }
    for (const QString& line : hl::ReadLogLines(path)) std::cout << line.toStdString() << '\n';
  });
});

}  // namespace
