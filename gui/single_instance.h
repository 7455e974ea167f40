#pragma once
// One monitor window per user and installation: the first copy listens on a local socket named
// after its window class, the user and its base folder; a later copy asks it to come forward and
// then ends.

#include <QLocalServer>
#include <QPointer>
#include <QWidget>

namespace hl {

class SingleInstance : public QObject {
  Q_OBJECT
 public:
  SingleInstance(const QString& windowClass, const QString& baseFolder);

  // True when another copy is running and has been asked to show its window.
  bool BringExistingForward();
  // Listens for later copies, from before the window exists so no later copy misses us.
  bool Listen();
  // Each request from a later copy shows `window`, brings it to the front and activates it.
  void SetWindow(QWidget* window) { window_ = window; }

  QString SocketName() const { return name_; }

 private:
  void OnRequest();

  QString name_;
  QLocalServer server_;
  QPointer<QWidget> window_;
};

}  // namespace hl
