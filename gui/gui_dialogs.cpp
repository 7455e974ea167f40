/*
 * Implements the program's Dialogs interface with Qt widgets: a yes/no question box, a message box
 * that counts down and closes itself, a non-native open-file dialog, and a beep. Message text goes
 * through DisplayText before any box shows it. ShowTimedMessage attaches a TDlgHelper to its box,
 * and the helper's one-second timer rewrites the text through TimedMessageText and finally rejects
 * the box, which ends its exec. CreateOpenDialog turns a "description|mask" filter string into Qt
 * name filters and seeds the folder, file name and default suffix from a path.
 */
#include "gui/gui_dialogs.h"

#include <QApplication>
#include <QFileInfo>
#include <QPushButton>

namespace hl {

// The helper is a child of the box, so it and its timer are destroyed with the box when
// ShowTimedMessage returns.
TDlgHelper::TDlgHelper(QMessageBox* window, const QString& message, int seconds)
    : QObject(window), window_(window), message_(message), count_(seconds) {
  timer_.setInterval(1000);
  connect(&timer_, &QTimer::timeout, this, &TDlgHelper::Tick);
  timer_.start();
}

void TDlgHelper::Tick() {
  // The count drops before it is tested: with seconds = 3, the ticks show 2, then 1, and the third
  // tick rejects the box, about three seconds after it opened; a count of 0 or less rejects it on
  // the first tick.
  --count_;
  if (count_ > 0)
    window_->setText(DisplayText(TimedMessageText(message_, count_)));
  else
    window_->reject();
}

QString DisplayText(const QString& text) {
  QString shown = text;
  return shown.replace(QLatin1Char('\r'), QLatin1Char('\n'));
}

TMyOpenDialog* CreateOpenDialog(const QString& title, const QString& filter, const QString& path) {
  auto* dialog = new TMyOpenDialog(QApplication::activeWindow());
  dialog->setWindowTitle(title);
  dialog->setFileMode(QFileDialog::ExistingFile);
  dialog->setAcceptMode(QFileDialog::AcceptOpen);
  dialog->setOption(QFileDialog::DontUseNativeDialog, true);
  dialog->setOption(QFileDialog::ReadOnly, true);

  QFileInfo info(path);
  // A path ending in '/' names only a folder; otherwise "/data/db/main.dat" gives folder
  // "/data/db", selected file "main.dat" and default suffix "dat".
  QString folder = path.endsWith(QLatin1Char('/')) ? path : info.path();
  dialog->setDirectory(folder);
  if (!path.endsWith(QLatin1Char('/'))) dialog->selectFile(info.fileName());
  if (!info.suffix().isEmpty()) dialog->setDefaultSuffix(info.suffix());

  QStringList parts = filter.split(QLatin1Char('|'));
  QStringList filters;
  // Parts are taken in pairs: "Databases|*.dat;*.idx|All|*" becomes "Databases (*.dat *.idx)" and
  // "All (*)"; an unpaired last part is dropped.
  for (int i = 0; i + 1 < parts.size(); i += 2) filters << parts[i] + " (" + QString(parts[i + 1]).replace(';', ' ') + ")";
  if (!filters.isEmpty()) dialog->setNameFilters(filters);
  return dialog;
}

bool GuiDialogs::AskYesNo(const QString& message, bool yesDefault) {
  QMessageBox box(QMessageBox::Question, "Confirm", DisplayText(message), QMessageBox::Yes | QMessageBox::No,
                  QApplication::activeWindow());
  box.setTextFormat(Qt::PlainText);
  box.setWindowFlag(Qt::WindowStaysOnTopHint);
  // The default button is the one Enter picks.
  box.setDefaultButton(yesDefault ? QMessageBox::Yes : QMessageBox::No);
  return box.exec() == QMessageBox::Yes;
}

void GuiDialogs::ShowTimedMessage(const QString& message, MessageKind kind, int seconds) {
  QMessageBox box(kind == MessageKind::Error ? QMessageBox::Critical : QMessageBox::Information,
                  kApplicationTitle, DisplayText(TimedMessageText(message, seconds)),
                  QMessageBox::Ok, QApplication::activeWindow());
  box.setObjectName("TimedMessage");
  box.setTextFormat(Qt::PlainText);
  new TDlgHelper(&box, message, seconds);
  box.exec();
}

bool GuiDialogs::ChooseFile(const QString& title, QString& path, const QString& filter) {
  TMyOpenDialog* dialog = CreateOpenDialog(title, filter, path);
  // An accepted dialog with no selected file counts as not chosen, and path keeps its old value.
  bool chosen = dialog->exec() == QDialog::Accepted && !dialog->selectedFiles().isEmpty();
  if (chosen) path = QFileInfo(dialog->selectedFiles().first()).absoluteFilePath();
  delete dialog;
  return chosen;
}

void GuiDialogs::Beep() { QApplication::beep(); }

}  // namespace hl
