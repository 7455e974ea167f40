#pragma once
// hloomctl talks to the user through the terminal: questions are prompts (answered Yes by --yes,
// and No when no terminal can answer), messages are printed, and log lines are echoed as written.

#include "core/dialogs.h"
#include "core/event_log.h"

namespace hlctl {

class TerminalDialogs final : public hl::Dialogs {
 public:
  bool AskYesNo(const QString& message, bool yesDefault) override;
  void ShowTimedMessage(const QString& message, hl::MessageKind kind, int seconds) override;
  bool ChooseFile(const QString& title, QString& path, const QString& filter) override;

  bool assumeYes = false;
};

// Prints each log line on standard output as it is written, and remembers the last error line.
class TerminalLogView final : public hl::LogViewTarget {
 public:
  void AppendLine(const QString& line) override;
  void ReplaceLines(const QStringList&) override {}
  QString lastError;
  int errors = 0;
};

TerminalLogView& TerminalLog();

TerminalDialogs& Terminal();

}  // namespace hlctl
