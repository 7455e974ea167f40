#pragma once
// The progress window of hloomctl: one line on standard error, drawn over itself, that shows the
// step (the caption), what is being worked on (the label) and the percent done, or only the label
// when the total is not known (a maximum of 0 or less; the label then carries the counts).
//
// It is fed by the progress calls of core/progress.h, the ones that drive the monitor's progress
// window: main() installs the factory for every command when standard error is a terminal, so a
// pipe, a log file or CI output never sees the line. Each step (a ShowProgress) is drawn as it
// starts; the changes within it at most every tenth of a second. The line is cleared when the
// progress ends.
// Whatever else reaches the terminal meanwhile (log lines, questions, messages) is written inside
// a ProgressLinePause, which lifts the line off and puts it back under what was written.

#include "core/progress.h"

namespace hlctl {

class TerminalProgressFactory final : public hl::ProgressWindowFactory {
 public:
  hl::ProgressWindow* CreateProgressWindow() override;
  void DestroyProgressWindow(hl::ProgressWindow* window) override;
};

// Clears the progress line, when one is drawn, for the life of the object, and draws it again at
// the end.
class ProgressLinePause {
 public:
  ProgressLinePause();
  ~ProgressLinePause();
  ProgressLinePause(const ProgressLinePause&) = delete;
  ProgressLinePause& operator=(const ProgressLinePause&) = delete;
};

}  // namespace hlctl
