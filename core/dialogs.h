#pragma once
// How the monitor asks and tells the user. Command logic calls the functions below; what the user
// sees comes from the Dialogs in use: message boxes in the window, prompts in hloomctl, a script in
// tests. Every function holds the busy gate while it waits for the user.

#include <QString>

namespace hl {

enum class MessageKind { Information, Error };

class Dialogs {
 public:
  virtual ~Dialogs() = default;
  // A Yes/No question captioned "Confirm"; No is the default button unless yesDefault.
  virtual bool AskYesNo(const QString& message, bool yesDefault) = 0;
  // A modal message with an OK button that closes itself after `seconds`. TimedMessageText gives the
  // text to show for each remaining count.
  virtual void ShowTimedMessage(const QString& message, MessageKind kind, int seconds) = 0;
  // An open-file dialog; on OK `path` becomes the chosen file's full path.
  virtual bool ChooseFile(const QString& title, QString& path, const QString& filter) = 0;
  // Hands a file, program or link to the desktop with the "open" verb; true when it was accepted.
  virtual bool ShellExecute(const QString& name, const QString& parameters);
  virtual void Beep() {}
};

// The dialogs in use; without any set, questions answer No and messages go nowhere.
Dialogs& CurrentDialogs();
void SetDialogs(Dialogs* dialogs);

// The text a timed message shows while `count` seconds remain: the caller's message unchanged
// (percent signs included), two carriage returns and "( this message will close in N seconds )".
QString TimedMessageText(const QString& message, int count);

// Shows a timed message with a count of seconds.
constexpr int kMessageSeconds = 60;

bool Confirm(const QString& message, bool yesDefault = false);
void TimedMessage(const QString& message, MessageKind kind, int seconds);
void ShowInfo(const QString& message);
// Appends " Error Code: " and the code when it is not 0.
void ShowError(const QString& message, int errorCode = 0);
// Opens a file, program or link; on failure beeps, explains with ShowInfo and returns false.
// The name "notepad.exe" stands for the desktop's text editor.
bool ShellOpen(const QString& name, const QString& parameters = QString());
bool PickFile(const QString& title, QString& path, const QString& filter);

// "Open Log": pick one of the monthly log files in BaseFolder and open it in the text editor.
void OpenLogCommand();

// Starts the desktop's handler for a name the way ShellExecute does: the text editor for
// "notepad.exe", the browser or mail client for links, the program itself for a bare program name
// found on the search path, the desktop's opener for a file or folder given by its path (never
// the file itself, even when it is executable). False when nothing could be started.
bool SystemShellExecute(const QString& name, const QString& parameters);

}  // namespace hl
