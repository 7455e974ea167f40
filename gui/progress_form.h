#pragma once
// The progress window: a caption, a label and a bar. While it is shown the program's other
// windows are disabled; hiding it enables them again and returns to the window that was active.

#include "core/progress.h"

#include <QDialog>
#include <QLabel>
#include <QPointer>
#include <QProgressBar>

namespace hl {

class TProgressForm : public QDialog, public ProgressWindow {
  Q_OBJECT
 public:
  explicit TProgressForm(QWidget* owner = nullptr);

  void SetCaption(const QString& caption) override { setWindowTitle(caption); }
  // The whole text; the window may show its middle shortened.
  QString Label() const override { return label_; }
  void SetLabel(const QString& text) override;
  void SetMaximum(int maximum) override { Gauge1->setMaximum(maximum); }
  int Position() const override { return Gauge1->value(); }
  void SetPosition(int position) override;
  void ProcessMessages() override;

 private:
  QLabel* Label1;
  QProgressBar* Gauge1;
  QString label_;
};

// Creates the progress window on demand for ShowProgress, and undoes what showing it did.
class ProgressFormFactory final : public ProgressWindowFactory {
 public:
  ProgressWindow* CreateProgressWindow() override;
  void DestroyProgressWindow(ProgressWindow* window) override;

 private:
  QPointer<QWidget> previouslyActive_;
  QList<QPointer<QWidget>> disabled_;
};

}  // namespace hl
