#pragma once
// The dialogs of the monitor window: Qt message boxes, a self-closing message with its countdown,
// and the open-file dialog.

#include "core/dialogs.h"
#include "product/product.h"

#include <QFileDialog>
#include <QMessageBox>
#include <QTimer>

namespace hl {

// The application's title, the caption of its message windows.
inline constexpr const char* kApplicationTitle = product::kMonitorTitle;

// Counts a message window down once a second and closes it when the count runs out.
class TDlgHelper : public QObject {
  Q_OBJECT
 public:
  TDlgHelper(QMessageBox* window, const QString& message, int seconds);

 private:
  void Tick();

  QMessageBox* window_;
  QString message_;
  int count_;
  QTimer timer_;
};

// The open-file dialog the monitor uses; a plain Qt dialog with our options.
class TMyOpenDialog : public QFileDialog {
  Q_OBJECT
 public:
  explicit TMyOpenDialog(QWidget* owner) : QFileDialog(owner) {}
};

// Title; filter as "description|mask|description|mask"; path whose folder, file name and
// extension seed the dialog.
TMyOpenDialog* CreateOpenDialog(const QString& title, const QString& filter, const QString& path);

// The message text as a window shows it: carriage returns become line breaks.
QString DisplayText(const QString& text);

class GuiDialogs final : public Dialogs {
 public:
  bool AskYesNo(const QString& message, bool yesDefault) override;
  void ShowTimedMessage(const QString& message, MessageKind kind, int seconds) override;
  bool ChooseFile(const QString& title, QString& path, const QString& filter) override;
  void Beep() override;
};

}  // namespace hl
