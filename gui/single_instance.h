#pragma once
// One monitor window per user and desktop: the first copy listens on a local socket named after
// its window class and the user; a later copy asks it to come forward and then ends.

#include <QLocalServer>
#include <QPointer>
#include <QWidget>

namespace hl {

class SingleInstance : public QObject {
  Q_OBJECT
 public:
  explicit SingleInstance(const QString& windowClass);

  // True when another copy is running and has been asked to show its window.
  bool BringExistingForward();
  // Listens for later copies; each request shows `window`, brings it to the front and activates it.
  bool Listen(QWidget* window);

  QString SocketName() const { return name_; }

 private:
  void OnRequest();

  QString name_;
  QLocalServer server_;
  QPointer<QWidget> window_;
};

}  // namespace hl
