// hloomctl log [--month MMM-YYYY] [--json]: prints one month's event log.
#include "cli/command.h"
#include "cli/json_output.h"
#include "cli/terminal.h"
#include "core/event_log.h"
#include "core/shared_state.h"

#include <QFileInfo>
#include <QRegularExpression>

#include <iostream>

namespace {

hlctl::CommandRegistrar reg([](CLI::App& app) {
  // Held on the heap so the string outlives this registration lambda: the option writes into it,
  // and the callback reads it through the captured pointer.
  auto* month = new std::string;
  auto* cmd = app.add_subcommand("log", "Print the event log of this month or of another one");
  cmd->add_option("--month", *month, "Month as on the file name, e.g. Mar-2016");
  hlctl::OfferJson(cmd, "Print the log file's path and its lines as JSON");
  cmd->callback([month] {
    // Accepts 1 to 12 characters without a slash or backslash, a hyphen and four digits, with no
    // ".." anywhere. For example, "Mar-2016" matches and "../x-2016" does not.
    static const QRegularExpression monthForm(R"(^(?!.*\.\.)[^/\\]{1,12}-\d{4}$)");
    if (!month->empty() && !monthForm.match(QString::fromStdString(*month)).hasMatch()) {
      hlctl::Fail("The month must be written as on the file name, e.g. Mar-2016", hlctl::kUsage);
      return;
    }
    // With no month given, the current log is used; "Mar-2016" gives BaseFolder + "hlLog
    // Mar-2016.txt".
    QString path = month->empty() ? hl::CurrentLogFilePath()
                                  : hl::BaseFolder + "hlLog " + QString::fromStdString(*month) + ".txt";
    if (!QFileInfo::exists(path)) {
      hlctl::Fail("No event log at " + path);
      return;
    }
    QStringList lines;
    try {
      // A read error is thrown, and its text becomes the failure message.
      lines = hl::ReadLogLines(path);
    } catch (const std::exception& e) {
      hlctl::Fail(e.what());
      return;
    }
    // With --json, the lines go only into the JSON data and are not printed here.
    if (hlctl::JsonOutput()) {
      hlctl::SetJsonData({{"file", path}, {"lines", QJsonArray::fromStringList(lines)}});
      return;
    }
    for (const QString& line : lines) std::cout << hlctl::Printable(line) << '\n';
  });
});

}  // namespace
