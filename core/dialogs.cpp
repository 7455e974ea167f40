#include "core/dialogs.h"

#include "core/busy_gate.h"
#include "core/shared_state.h"

#include <QFileInfo>
#include <QProcess>
#include <QStandardPaths>

#include <cstdlib>

namespace hl {
namespace {

// Stands in when no user can be asked: every question is answered No.
class NoDialogs final : public Dialogs {
 public:
  bool AskYesNo(const QString&, bool) override { return false; }
  void ShowTimedMessage(const QString&, MessageKind, int) override {}
  bool ChooseFile(const QString&, QString&, const QString&) override { return false; }
};

NoDialogs g_noDialogs;
Dialogs* g_dialogs = nullptr;

bool StartDetached(const QString& program, const QStringList& arguments) {
  if (QStandardPaths::findExecutable(program).isEmpty() && !QFileInfo(program).isExecutable()) return false;
  return QProcess::startDetached(program, arguments);
}

QStringList SplitParameters(const QString& parameters) {
  return parameters.isEmpty() ? QStringList() : QProcess::splitCommand(parameters);
}

}  // namespace

bool Dialogs::ShellExecute(const QString& name, const QString& parameters) {
  return SystemShellExecute(name, parameters);
}

Dialogs& CurrentDialogs() { return g_dialogs ? *g_dialogs : g_noDialogs; }
void SetDialogs(Dialogs* dialogs) { g_dialogs = dialogs; }

QString TimedMessageText(const QString& message, int count) {
  return message + "\r\r" + QString("( this message will close in %1 seconds )").arg(count);
}

bool Confirm(const QString& message, bool yesDefault) {
  BusySection busy;
  return CurrentDialogs().AskYesNo(message, yesDefault);
}

void TimedMessage(const QString& message, MessageKind kind, int seconds) {
  BusySection busy;
  CurrentDialogs().ShowTimedMessage(message, kind, seconds);
}

void ShowInfo(const QString& message) { TimedMessage(message, MessageKind::Information, kMessageSeconds); }

void ShowError(const QString& message, int errorCode) {
  QString text = message;
  if (errorCode != 0) text += " Error Code: " + QString::number(errorCode);
  TimedMessage(text, MessageKind::Error, kMessageSeconds);
}

bool ShellOpen(const QString& name, const QString& parameters) {
  if (name.isEmpty()) return false;
  Dialogs& dialogs = CurrentDialogs();
  if (dialogs.ShellExecute(name, parameters)) return true;
  dialogs.Beep();
  if (name.startsWith("http:"))
    ShowInfo("Unable to open your web browser: \r" + name);
  else if (name.startsWith("mailto:"))
    ShowInfo("Unable to open your email client: \r" + name);
  else
    ShowInfo("Unable to open: \r" + name);
  return false;
}

bool PickFile(const QString& title, QString& path, const QString& filter) {
  BusySection busy;
  QString chosen = path;
  if (!CurrentDialogs().ChooseFile(title, chosen, filter)) return false;
  path = chosen;
  return true;
}

void OpenLogCommand() {
  QString path = BaseFolder;
  if (PickFile("Open Event Log", path, "Log Files|hllog*.txt")) ShellOpen("notepad.exe", path);
}

bool SystemShellExecute(const QString& name, const QString& parameters) {
  if (name.compare("notepad.exe", Qt::CaseInsensitive) == 0 || name.compare("notepad", Qt::CaseInsensitive) == 0) {
    // The whole parameter text is one file name here, as the editor receives it.
    QStringList file = parameters.isEmpty() ? QStringList() : QStringList{parameters};
    for (const char* variable : {"VISUAL", "EDITOR"}) {
      QString editor = QString::fromLocal8Bit(std::getenv(variable));
      if (!editor.isEmpty()) {
        QStringList command = QProcess::splitCommand(editor);
        if (command.isEmpty()) continue;
        // The program first: the editor's own arguments must not hold its path.
        const QString program = command.takeFirst();
        if (StartDetached(program, command + file)) return true;
      }
    }
    return !file.isEmpty() && StartDetached("xdg-open", file);
  }
  bool isLink = name.contains("://") || name.startsWith("mailto:");
  if (isLink) return StartDetached("xdg-open", {name});
  // A file or folder named by its path is a document: opening it never runs it, whatever its mode
  // says (on vfat and NTFS every file carries the exec bit).
  if (name.contains(QLatin1Char('/'))) {
    const QFileInfo info(name);
    return info.exists() && StartDetached("xdg-open", {info.absoluteFilePath()});
  }
  // A bare name is a program on the search path, run with the parameters: that is what the caller
  // asks for. Otherwise it may be a document in the working folder.
  const QString program = QStandardPaths::findExecutable(name);
  if (!program.isEmpty()) return StartDetached(program, SplitParameters(parameters));
  const QFileInfo document(name);
  return document.exists() && StartDetached("xdg-open", {document.absoluteFilePath()});
}

}  // namespace hl
