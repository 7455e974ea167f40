#pragma once
// hloomctl talks to the user through the terminal: questions are prompts (answered Yes by --yes,
// and No when no terminal can answer), messages are printed, and log lines are echoed as written.
//
// Where things go (main() sets it up once the command line is parsed, before the command runs):
//   - the command's own output: standard output;
//   - log lines: standard output, or standard error under --json; none under --quiet (the event
//     log file gets every line all the same);
//   - under --json, standard output holds only the JSON document main() writes at the end: every
//     other write to it (the command's, a library's, a child process's) lands on standard error;
//   - the progress line (terminal_progress.h) and failures: standard error.

#include "cli/printable.h"
#include "core/dialogs.h"
#include "core/event_log.h"

#include <QByteArray>
#include <QStringList>

#include <ostream>

namespace hlctl {

class TerminalDialogs final : public hl::Dialogs {
 public:
  bool AskYesNo(const QString& message, bool yesDefault) override;
  void ShowTimedMessage(const QString& message, hl::MessageKind kind, int seconds) override;
  bool ChooseFile(const QString& title, QString& path, const QString& filter) override;

  bool assumeYes = false;
};

// Echoes each log line as it is written (unless quiet), keeps the lines of this run for the JSON
// document, and remembers the last error line.
class TerminalLogView final : public hl::LogViewTarget {
 public:
  void AppendLine(const QString& line) override;
  void ReplaceLines(const QStringList&) override {}
  QString lastError;
  int errors = 0;
  QStringList lines;
  bool quiet = false;
  // Only lines logged as errors are echoed, on standard error: for a command whose own output is
  // the lines it logs (verify, repair), which would otherwise be printed twice.
  bool errorLinesOnly = false;
};

TerminalLogView& TerminalLog();

TerminalDialogs& Terminal();

// Printable (printable.h) of a text held as a QString.
inline std::string Printable(const QString& text) { return Printable(text.toStdString()); }

// How the output of this run is directed.
enum class JsonMode {
  kOff,
  // main() writes the one document: standard output is handed to standard error until then.
  kDocument,
  // The command wrote its JSON itself (a --json flag of its own): only the log lines move to
  // standard error.
  kCommandOwn,
};

// Sets the direction for the command about to run. With kDocument, standard output is kept aside
// for WriteDocument and file descriptor 1 becomes a copy of standard error.
void BeginOutput(JsonMode json, bool quiet);
JsonMode CurrentJsonMode();

// Where the log lines and the program's messages go: standard output, standard error under --json.
std::ostream& MessageStream();

// Writes `bytes` to the standard output kept aside by BeginOutput(kDocument), and closes it.
// Answers false when not all of it could be written.
bool WriteDocument(const QByteArray& bytes);

}  // namespace hlctl
