#include "gui/progress_form.h"

#include <QApplication>
#include <QScreen>
#include <QVBoxLayout>
#include <QWidget>

#include <algorithm>

namespace hl {

TProgressForm::TProgressForm(QWidget* owner) : QDialog(owner) {
  setObjectName("TProgressForm");
  setWindowTitle("Progress");
  auto* layout = new QVBoxLayout(this);
  Label1 = new QLabel(this);
  Label1->setObjectName("Label1");
  Gauge1 = new QProgressBar(this);
  Gauge1->setObjectName("Gauge1");
  Gauge1->setMinimumWidth(360);
  layout->addWidget(Label1);
  layout->addWidget(Gauge1);
}

void TProgressForm::SetLabel(const QString& text) {
  label_ = text;
  // A long label (an archive's full path) would widen the window past the screen's edge: its
  // middle gives way, as on the terminal's progress line, and the window takes the new width.
  const QScreen* shownOn = screen();
  const int room = std::max(Gauge1->minimumWidth(), shownOn ? shownOn->availableGeometry().width() * 2 / 3 : 0);
  Label1->setText(Label1->fontMetrics().elidedText(text, Qt::ElideMiddle, room));
  adjustSize();
  // It grows to the right from where it was shown: moved back left as far as the screen needs.
  if (shownOn && isVisible()) {
    const QRect screenRoom = shownOn->availableGeometry();
    const int over = frameGeometry().right() - screenRoom.right();
    if (over > 0) move(std::max(screenRoom.left(), x() - over), y());
  }
  Label1->repaint();
}

void TProgressForm::SetPosition(int position) {
  Gauge1->setValue(position);
  Gauge1->repaint();
}

void TProgressForm::ProcessMessages() { QApplication::processEvents(); }

ProgressWindow* ProgressFormFactory::CreateProgressWindow() {
  if (QWidget* grabber = QWidget::mouseGrabber()) grabber->releaseMouse();
  previouslyActive_ = QApplication::activeWindow();
  disabled_.clear();
  for (QWidget* window : QApplication::topLevelWidgets()) {
    if (window->isVisible() && window->isEnabled()) {
      window->setEnabled(false);
      disabled_.append(window);
    }
  }
  auto* form = new TProgressForm;
  form->show();
  return form;
}

void ProgressFormFactory::DestroyProgressWindow(ProgressWindow* window) {
  auto* form = dynamic_cast<TProgressForm*>(window);
  if (form && !form->isActiveWindow() && QApplication::activeWindow() != form) previouslyActive_.clear();
  delete form;
  for (const QPointer<QWidget>& disabled : disabled_)
    if (disabled) disabled->setEnabled(true);
  disabled_.clear();
  if (previouslyActive_) previouslyActive_->activateWindow();
  previouslyActive_.clear();
}

}  // namespace hl
