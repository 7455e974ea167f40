#pragma once
// The event log: one line per entry in a monthly file "hlLog mmm-yyyy.txt" in BaseFolder, shared by
// the monitor program and the monitor service. Each line is appended with one write to a file
// opened for the line and closed after it, so two programs appending at once never mix lines.

#include <QString>
#include <QStringList>

namespace hl {

// Where new lines are shown: the main window's log view, or a terminal in hloomctl.
class LogViewTarget {
 public:
  virtual ~LogViewTarget() = default;
  // Appends a line at the bottom and selects it.
  virtual void AppendLine(const QString& line) = 0;
  // Replaces every line and selects the last.
  virtual void ReplaceLines(const QStringList& lines) = 0;
};

// "hlMonitorGUI" in the monitor program, "hlMonitor" in the monitor service.
extern QString LogSource;
// Full path of the file written last; empty until the first line is written.
extern QString LogFileName;
// Receives each new line when set; never set in the monitor service.
extern LogViewTarget* LogView;

void SetLogSource(const QString& source);

// "hlLog " + month ("mmm-yyyy", the locale's short month name) + ".txt" in BaseFolder, for today.
QString CurrentLogFilePath();

// Composes and appends one line; returns the line. Never fails towards the caller.
QString WriteLogLine(bool isError, const QString& message);
// WriteLogLine, then shows the line in LogView when one is set (also when the file was not written).
QString Log(const QString& message, bool isError = false);

// The main window registers its log view here; LogToMainWindow then points LogView at it.
void SetMainWindowLogView(LogViewTarget* view);
QString LogToMainWindow(const QString& message, bool isError = false);

// Replaces the log view's lines with those of LogFileName when that file exists.
// Throws Failure when an existing file cannot be read.
void ReloadLogView();

// The last line of the log view ("" when none): what Log wrote or ReloadLogView loaded last, also
// when no view is set.
QString LastLogViewLine();

// True when a log line is drawn as an error: it contains "Error", case-sensitive.
bool IsErrorLine(const QString& line);

// The lines of one log file without their line ends (CR LF, LF or CR).
QStringList ReadLogLines(const QString& path);

}  // namespace hl
