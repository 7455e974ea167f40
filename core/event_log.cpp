#include "core/event_log.h"

#include "core/dates.h"
#include "core/shared_state.h"
#include "platform/service_account.h"

#include <QFile>
#include <QLocale>

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace hl {

QString LogSource = "hlMonitorGUI";
QString LogFileName;
LogViewTarget* LogView = nullptr;

namespace {

LogViewTarget* g_mainWindowView = nullptr;
QString g_lastViewLine;

// One write of the whole line to a file opened for appending; retried only for interrupted or
// partial writes, which the kernel does not produce for a regular file of this size. The file is
// the service account's, as both programs append to it (a link in its place is not followed).
void AppendLine(const QString& path, const QByteArray& bytes) {
  const int flags = O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC;
  int fd = ::open(QFile::encodeName(path).constData(), flags, 0666);
  if (fd < 0) return;
  platform::GiveToServiceAccount(fd);
  const char* data = bytes.constData();
  qsizetype left = bytes.size();
  while (left > 0) {
    ssize_t n = ::write(fd, data, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    data += n;
    left -= n;
  }
  ::close(fd);
}

}  // namespace

void SetLogSource(const QString& source) { LogSource = source; }

QString CurrentLogFilePath() {
  QDate today = CurrentDateTime().date();
  QString month = QLocale::system().monthName(today.month(), QLocale::ShortFormat) + "-" + QString::number(today.year());
  return BaseFolder + "hlLog " + month + ".txt";
}

QString WriteLogLine(bool isError, const QString& message) {
  QString line;
  try {
    LogFileName = CurrentLogFilePath();
    if (CurrentForm() == ProgramForm::Service) {
      QString text = isError ? "Error: " + message : message;
      line = FormatStamp(Now()) + " " + LogSource + ": " + text;
    } else {
      QString prefix = isError ? QString("Error") + ". " : QString();
      line = FormatStamp(Now()) + " " + LogSource + ": " + prefix + message;
    }
    AppendLine(LogFileName, (line + "\r\n").toUtf8());
  } catch (...) {
    // The log writer never fails its caller.
  }
  return line;
}

QString Log(const QString& message, bool isError) {
  QString line = WriteLogLine(isError, message);
  if (LogView) LogView->AppendLine(line);
  g_lastViewLine = line;
  return line;
}

void SetMainWindowLogView(LogViewTarget* view) { g_mainWindowView = view; }

QString LogToMainWindow(const QString& message, bool isError) {
  if (g_mainWindowView) LogView = g_mainWindowView;
  return Log(message, isError);
}

QStringList ReadLogLines(const QString& path) {
  QFile file(path);
  if (!file.open(QIODevice::ReadOnly)) throw Failure("Unable to read " + path + " " + file.errorString());
  // We end lines with CR LF; a file saved by an editor may end them with LF or CR alone.
  const QString text = QString::fromUtf8(file.readAll());
  const QChar* data = text.constData();
  const qsizetype size = text.size();
  QStringList lines;
  qsizetype start = 0;
  for (qsizetype i = 0; i < size; ++i) {
    if (data[i] != QLatin1Char('\r') && data[i] != QLatin1Char('\n')) continue;
    lines.append(text.mid(start, i - start));
    if (data[i] == QLatin1Char('\r') && i + 1 < size && data[i + 1] == QLatin1Char('\n')) ++i;
    start = i + 1;
  }
  if (start < size) lines.append(text.mid(start));
  return lines;
}

void ReloadLogView() {
  if (LogFileName.isEmpty() || !QFile::exists(LogFileName)) return;
  QStringList lines = ReadLogLines(LogFileName);
  if (LogViewTarget* view = LogView ? LogView : g_mainWindowView) {
    view->ReplaceLines(lines);
    g_lastViewLine = lines.isEmpty() ? QString() : lines.last();
  }
}

QString LastLogViewLine() { return g_lastViewLine; }

bool IsErrorLine(const QString& line) { return line.contains(QLatin1String("Error"), Qt::CaseSensitive); }

}  // namespace hl
