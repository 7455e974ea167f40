#include "cli/terminal_progress.h"

#include <sys/ioctl.h>
#include <unistd.h>

#include <QString>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <string>

namespace hlctl {
namespace {

using Clock = std::chrono::steady_clock;

// A line drawn more often than this is not drawn again until the next change after it, so a
// walk that reports every few folders does not flood the terminal.
constexpr auto kRedrawPause = std::chrono::milliseconds(100);
constexpr int kBarWidth = 20;

void WriteToTerminal(const std::string& text) {
  const char* data = text.data();
  size_t left = text.size();
  while (left > 0) {
    const ssize_t n = ::write(STDERR_FILENO, data, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    data += n;
    left -= static_cast<size_t>(n);
  }
}

int TerminalColumns() {
  winsize size{};
  if (::ioctl(STDERR_FILENO, TIOCGWINSZ, &size) == 0 && size.ws_col > 0) return size.ws_col;
  return 80;
}

// "[#######             ]  37% Backup: Copying Times", or "Search: 1200 folders, 3 found" when
// the total is not known; at most columns - 1 characters, so the cursor never wraps and the next
// carriage return goes back to the start of the line. A label too long for the line loses its
// middle, as its end names what is being worked on ("Packing ...Data/Times.ff2").
QString LineText(const QString& caption, const QString& label, int maximum, int position, int columns) {
  QString head;
  if (maximum > 0) {
    const int percent = static_cast<int>(std::clamp<qint64>(qint64{position} * 100 / maximum, 0, 100));
    const int filled = percent * kBarWidth / 100;
    head = "[" + QString(filled, '#') + QString(kBarWidth - filled, ' ') + "] " +
           QString::number(percent).rightJustified(3) + "% ";
  }
  head += caption;
  if (!caption.isEmpty() && !label.isEmpty()) head += ": ";
  QString tail = label;
  // Control characters (a line break, an escape in a file name) would move the cursor or act on
  // the terminal: each stands as a space on the one line.
  for (QString* text : {&head, &tail})
    for (QChar& c : *text)
      if (c.unicode() < 0x20 || (c.unicode() >= 0x7f && c.unicode() <= 0x9f)) c = ' ';
  const qsizetype width = std::max(columns - 1, 0);
  constexpr qsizetype kShortestTail = 12;
  if (head.size() + tail.size() <= width) return head + tail;
  if (head.size() + 3 + kShortestTail > width) return (head + tail).left(width);
  // The label's first word ("Packing") stays when there is room for it.
  qsizetype keep = tail.indexOf(' ') + 1;
  if (keep > kShortestTail || head.size() + keep + 3 + kShortestTail > width) keep = 0;
  return head + tail.left(keep) + "..." + tail.right(width - head.size() - keep - 3);
}

class TerminalProgressWindow;
TerminalProgressWindow* g_line = nullptr;

class TerminalProgressWindow final : public hl::ProgressWindow {
 public:
  TerminalProgressWindow() { g_line = this; }
  ~TerminalProgressWindow() override {
    Clear();
    if (g_line == this) g_line = nullptr;
  }

  void SetCaption(const QString& caption) override {
    caption_ = caption;
    pending_ = true;
  }
  QString Label() const override { return label_; }
  void SetLabel(const QString& text) override {
    label_ = text;
    Changed(false);
  }
  // Only ShowProgress sets the maximum: a new step, drawn as soon as its position is set.
  void SetMaximum(int maximum) override {
    maximum_ = maximum;
    newStep_ = true;
    pending_ = true;
  }
  int Position() const override { return position_; }
  void SetPosition(int position) override {
    position_ = position;
    Changed(newStep_);
  }
  // A change held back by the redraw pause is drawn once the pause is over.
  void ProcessMessages() override {
    if (pending_ && !Paused() && Clock::now() - lastDraw_ >= kRedrawPause) Draw();
  }

  void Clear() {
    if (!drawn_) return;
    WriteToTerminal("\r\033[K");
    drawn_ = false;
  }
  void Draw() {
    newStep_ = false;
    WriteToTerminal("\r" + LineText(caption_, label_, maximum_, position_, TerminalColumns()).toStdString() + "\033[K");
    drawn_ = true;
    pending_ = false;
    lastDraw_ = Clock::now();
  }
  bool Paused() const { return pauses_ > 0; }
  void Pause() {
    if (pauses_++ == 0) {
      wasDrawn_ = drawn_;
      Clear();
    }
  }
  void Resume() {
    if (--pauses_ == 0 && (wasDrawn_ || pending_)) Draw();
  }

 private:
  // The first state of a step is drawn at once, later ones at most every kRedrawPause.
  void Changed(bool now) {
    pending_ = true;
    if (Paused()) return;
    if (now || (!newStep_ && (!drawn_ || Clock::now() - lastDraw_ >= kRedrawPause))) Draw();
  }

  QString caption_;
  QString label_;
  int maximum_ = 100;
  int position_ = 0;
  bool drawn_ = false;
  bool pending_ = false;
  bool newStep_ = false;
  bool wasDrawn_ = false;
  int pauses_ = 0;
  Clock::time_point lastDraw_{};
};

}  // namespace

hl::ProgressWindow* TerminalProgressFactory::CreateProgressWindow() { return new TerminalProgressWindow; }

void TerminalProgressFactory::DestroyProgressWindow(hl::ProgressWindow* window) { delete window; }

ProgressLinePause::ProgressLinePause() {
  if (g_line) g_line->Pause();
}

ProgressLinePause::~ProgressLinePause() {
  if (g_line) g_line->Resume();
}

}  // namespace hlctl
