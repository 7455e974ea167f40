#include "cli/terminal_progress.h"

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <string>

namespace hlctl {

class TerminalProgress::Bar final : public hl::ProgressWindow {
 public:
  explicit Bar(bool terminal) : terminal_(terminal) {}
  ~Bar() override { Clear(); }

  void SetCaption(const QString& caption) override { caption_ = caption; }
  QString Label() const override { return label_; }
  void SetLabel(const QString& text) override {
    label_ = text;
    Draw();
  }
  void SetMaximum(int maximum) override { maximum_ = std::max(maximum, 1); }
  int Position() const override { return position_; }
  void SetPosition(int position) override {
    position_ = position;
    Draw();
  }
  void ProcessMessages() override {}

  void Draw() {
    if (!terminal_) return;
    constexpr int kWidth = 30;
    const int percent = std::clamp(position_ * 100 / maximum_, 0, 100);
    const int filled = percent * kWidth / 100;
    const std::string text = (label_.isEmpty() ? caption_ : label_).toStdString();
    std::fprintf(stderr, "\r\033[K[%s%s] %3d%% %s", std::string(filled, '#').c_str(),
                 std::string(kWidth - filled, ' ').c_str(), percent, text.c_str());
    std::fflush(stderr);
    drawn_ = true;
  }
  void Clear() {
    if (!drawn_) return;
    std::fputs("\r\033[K", stderr);
    std::fflush(stderr);
    drawn_ = false;
  }

 private:
  bool terminal_;
  bool drawn_ = false;
  QString caption_, label_;
  int maximum_ = 100;
  int position_ = 0;
};

TerminalProgress::TerminalProgress() : lines_(hl::LogView), terminal_(isatty(STDERR_FILENO) != 0) {
  hl::SetProgressWindowFactory(this);
  hl::LogView = this;
}

TerminalProgress::~TerminalProgress() {
  hl::HideProgress();
  hl::SetProgressWindowFactory(nullptr);
  hl::LogView = lines_;
}

hl::ProgressWindow* TerminalProgress::CreateProgressWindow() {
  bar_ = new Bar(terminal_);
  return bar_;
}

void TerminalProgress::DestroyProgressWindow(hl::ProgressWindow* window) {
  if (window == bar_) bar_ = nullptr;
  delete window;
}

void TerminalProgress::AppendLine(const QString& line) {
  if (bar_) bar_->Clear();
  std::fflush(stderr);
  if (lines_) lines_->AppendLine(line);
  std::fflush(stdout);
  if (bar_) bar_->Draw();
}

void TerminalProgress::ReplaceLines(const QStringList& lines) {
  if (lines_) lines_->ReplaceLines(lines);
}

}  // namespace hlctl
