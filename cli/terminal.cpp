/*
 * Implements the terminal side of the shared dialogs and log view, and directs each run's output.
 * BeginOutput records the JSON mode and, for kDocument, sets the real standard output aside in
 * g_documentFd and points descriptor 1 at standard error. MessageStream and WriteDocument read
 * that state later, so BeginOutput must come before the command and WriteDocument once after it.
 * Every prompt and echo pauses the progress line and escapes what it prints.
 */
#include "cli/terminal.h"

#include "cli/terminal_progress.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <iostream>
#include <string>

namespace hlctl {
namespace {

JsonMode g_json = JsonMode::kOff;
int g_documentFd = -1;

}  // namespace

TerminalDialogs& Terminal() {
  static TerminalDialogs terminal;
  return terminal;
}

bool TerminalDialogs::AskYesNo(const QString& message, bool yesDefault) {
  if (assumeYes) return true;
  // With no terminal to answer, the question is not even printed and the answer is No.
  if (!isatty(STDIN_FILENO)) return false;
  // A question's line breaks are carriage returns; alone on a terminal each would write its line
  // over the one before.
  QString text = message;
  text.replace('\r', '\n');
  ProgressLinePause pause;
  MessageStream() << PrintableLines(text.toStdString()) << (yesDefault ? " [Y/n] " : " [y/N] ") << std::flush;
  std::string answer;
  // End of input or a read error counts as No, not as the default.
  if (!std::getline(std::cin, answer)) return false;
  if (answer.empty()) return yesDefault;
  // Only the first character counts: "yes" or "Yup" is Yes, and anything else is No.
  return answer[0] == 'y' || answer[0] == 'Y';
}

// The time limit is ignored; error messages go to standard error, others to the message stream.
void TerminalDialogs::ShowTimedMessage(const QString& message, hl::MessageKind kind, int) {
  QString text = message;
  text.replace('\r', '\n');
  ProgressLinePause pause;
  (kind == hl::MessageKind::Error ? std::cerr : MessageStream()) << PrintableLines(text.toStdString()) << std::endl;
}

bool TerminalDialogs::ChooseFile(const QString& title, QString& path, const QString&) {
  if (!isatty(STDIN_FILENO)) return false;
  ProgressLinePause pause;
  MessageStream() << Printable(title) << " [" << Printable(path) << "]: " << std::flush;
  std::string answer;
  // An empty answer or end of input means no file was chosen, and path is left unchanged.
  if (!std::getline(std::cin, answer) || answer.empty()) return false;
  path = QString::fromStdString(answer);
  return true;
}

void TerminalLogView::AppendLine(const QString& line) {
  lines << line;
  // Lines are kept and errors counted before the quiet check, so the document's "log" and main()'s
  // fallback error are complete under --quiet too.
  if (hl::IsErrorLine(line)) {
    lastError = line;
    ++errors;
  }
  if (quiet) return;
  if (errorLinesOnly && !line.contains(QLatin1String(": Error. "))) return;
  ProgressLinePause pause;
  // A line that breaks (as the log file reads it back: at CR, LF or both) is echoed as those lines.
  std::ostream& out = errorLinesOnly ? std::cerr : MessageStream();
  for (const QString& piece : QString(line).replace(QLatin1String("\r\n"), QLatin1String("\n")).replace('\r', '\n').split('\n'))
    out << Printable(piece) << '\n';
  out << std::flush;
}

TerminalLogView& TerminalLog() {
  static TerminalLogView view;
  return view;
}

void BeginOutput(JsonMode json, bool quiet) {
  g_json = json;
  TerminalLog().quiet = quiet;
  if (json != JsonMode::kDocument) return;
  std::cout.flush();
  std::fflush(stdout);
  // The lowest free descriptor from 3 up keeps the copy off 0 to 2, and close-on-exec keeps it out
  // of child processes. If it fails, descriptor 1 is left as it is and WriteDocument answers
  // false.
  g_documentFd = ::fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 3);
  if (g_documentFd >= 0) ::dup2(STDERR_FILENO, STDOUT_FILENO);
}

JsonMode CurrentJsonMode() { return g_json; }

std::ostream& MessageStream() { return g_json == JsonMode::kOff ? std::cout : std::cerr; }

bool WriteDocument(const QByteArray& bytes) {
  std::cout.flush();
  std::fflush(stdout);
  if (g_documentFd < 0) return false;
  const char* data = bytes.constData();
  qsizetype left = bytes.size();
  while (left > 0) {
    const ssize_t n = ::write(g_documentFd, data, static_cast<size_t>(left));
    // A write cut by a signal is retried; an error or a zero-byte write ends the loop with bytes
    // left, so the answer is false.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    data += n;
    left -= n;
  }
  const bool closed = ::close(g_documentFd) == 0;
  g_documentFd = -1;
  return left == 0 && closed;
}

}  // namespace hlctl
