#pragma once
// The progress window of hloomctl: a one-line bar on the terminal (standard error), with the
// progress label and the percent, drawn again under each log line that is printed meanwhile.
// Without a terminal on standard error nothing is drawn; the log lines still say what is done.

#include "core/event_log.h"
#include "core/progress.h"

#include <QString>

namespace hlctl {

// Shows the progress calls of a command on the terminal while it lives.
class TerminalProgress final : public hl::ProgressWindowFactory, private hl::LogViewTarget {
 public:
  TerminalProgress();
  ~TerminalProgress() override;
  TerminalProgress(const TerminalProgress&) = delete;
  TerminalProgress& operator=(const TerminalProgress&) = delete;

  hl::ProgressWindow* CreateProgressWindow() override;
  void DestroyProgressWindow(hl::ProgressWindow* window) override;

 private:
  class Bar;
  // LogViewTarget: clears the bar, prints the line where it would be printed, draws the bar again.
  void AppendLine(const QString& line) override;
  void ReplaceLines(const QStringList& lines) override;

  hl::LogViewTarget* lines_;
  Bar* bar_ = nullptr;
  bool terminal_;
};

}  // namespace hlctl
