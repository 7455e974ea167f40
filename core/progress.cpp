/*
 * Keeps at most one progress window per process in file-level globals. ShowProgress raises the
 * nesting count and creates the window through the factory on first use, and EndProgress lowers
 * the count and hides the window at zero. HideProgress destroys the window and resets the count
 * however deep the nesting is. Without a factory, or before one is set, only the count, step and
 * abort flag change.
 */
#include "core/progress.h"

namespace hl {
namespace {

ProgressWindowFactory* g_factory = nullptr;
ProgressWindow* g_window = nullptr;
int g_nesting = 0;
int g_step = 0;
bool g_abort = false;

}  // namespace

void SetProgressWindowFactory(ProgressWindowFactory* factory) { g_factory = factory; }

void ShowProgress(const QString& caption, const QString& label, int maximum, int step) {
  ++g_nesting;
  if (!g_window && g_factory) g_window = g_factory->CreateProgressWindow();
  g_step = step;
  g_abort = false;
  if (!g_window) return;
  if (!caption.isEmpty()) g_window->SetCaption(caption);
  g_window->SetMaximum(maximum);
  if (!label.isEmpty()) g_window->SetLabel(label);
  g_window->SetPosition(0);
  g_window->ProcessMessages();
}

void UpdateProgress(const QString& text, int position) {
  if (!g_window) return;
  // The bar moves only a whole step at a time. For example, with step 10 and the bar at 30,
  // position 39 is ignored and 40 moves it. Messages are processed either way.
  if (position >= g_window->Position() + g_step) {
    g_window->SetPosition(position);
    if (!text.isEmpty() && text != g_window->Label()) g_window->SetLabel(text);
  }
  g_window->ProcessMessages();
}

void EndProgress() {
  --g_nesting;
  if (g_nesting <= 0 && g_window) HideProgress();
}

void HideProgress() {
  if (g_window && g_factory) g_factory->DestroyProgressWindow(g_window);
  g_window = nullptr;
  g_nesting = 0;
}

bool ProgressAborted() { return g_abort; }
void AbortProgress() { g_abort = true; }
int ProgressNesting() { return g_nesting; }
ProgressWindow* CurrentProgressWindow() { return g_window; }

}  // namespace hl
