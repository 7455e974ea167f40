#pragma once
// Progress of long work such as an extraction: one progress window at most, shown by the first
// ShowProgress and hidden by the EndProgress that brings the nesting count back to 0. The window
// itself belongs to the monitor window; without one (the service, hloomctl) the calls only keep
// the count and the abort flag.

#include <QString>

namespace hl {

class ProgressWindow {
 public:
  virtual ~ProgressWindow() = default;
  virtual void SetCaption(const QString& caption) = 0;
  virtual QString Label() const = 0;
  virtual void SetLabel(const QString& text) = 0;  // and repaints it
  virtual void SetMaximum(int maximum) = 0;
  virtual int Position() const = 0;
  virtual void SetPosition(int position) = 0;  // and repaints the bar
  // Lets pending window messages run.
  virtual void ProcessMessages() = 0;
};

// Creates the window (disabling the program's other windows) and destroys it again.
class ProgressWindowFactory {
 public:
  virtual ~ProgressWindowFactory() = default;
  virtual ProgressWindow* CreateProgressWindow() = 0;
  virtual void DestroyProgressWindow(ProgressWindow* window) = 0;
};

void SetProgressWindowFactory(ProgressWindowFactory* factory);

// Empty caption or label text leaves that text as it is.
void ShowProgress(const QString& caption, const QString& label, int maximum, int step);
// Moves the bar when `position` is at least one step past it; a differing text replaces the label.
void UpdateProgress(const QString& text, int position);
void EndProgress();
void HideProgress();

// Set when an item of the running work failed; cleared by ShowProgress.
bool ProgressAborted();
void AbortProgress();

int ProgressNesting();
ProgressWindow* CurrentProgressWindow();

}  // namespace hl
