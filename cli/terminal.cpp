#include "cli/terminal.h"

#include <unistd.h>

#include <cstdio>
#include <iostream>
#include <string>

namespace hlctl {

TerminalDialogs& Terminal() {
  static TerminalDialogs terminal;
  return terminal;
}

bool TerminalDialogs::AskYesNo(const QString& message, bool yesDefault) {
  if (assumeYes) return true;
  if (!isatty(STDIN_FILENO)) return false;
  // A question's line breaks are carriage returns; alone on a terminal each would write its line
  // over the one before.
  QString text = message;
  text.replace('\r', '\n');
  std::cout << text.toStdString() << (yesDefault ? " [Y/n] " : " [y/N] ") << std::flush;
  std::string answer;
  if (!std::getline(std::cin, answer)) return false;
  if (answer.empty()) return yesDefault;
  return answer[0] == 'y' || answer[0] == 'Y';
}

void TerminalDialogs::ShowTimedMessage(const QString& message, hl::MessageKind kind, int) {
  QString text = message;
  text.replace('\r', '\n');
  (kind == hl::MessageKind::Error ? std::cerr : std::cout) << text.toStdString() << std::endl;
}

bool TerminalDialogs::ChooseFile(const QString& title, QString& path, const QString&) {
  if (!isatty(STDIN_FILENO)) return false;
  std::cout << title.toStdString() << " [" << path.toStdString() << "]: " << std::flush;
  std::string answer;
  if (!std::getline(std::cin, answer) || answer.empty()) return false;
  path = QString::fromStdString(answer);
  return true;
}

void TerminalLogView::AppendLine(const QString& line) {
  std::cout << line.toStdString() << std::endl;
  if (hl::IsErrorLine(line)) {
    lastError = line;
    ++errors;
  }
}

TerminalLogView& TerminalLog() {
  static TerminalLogView view;
  return view;
}

}  // namespace hlctl
