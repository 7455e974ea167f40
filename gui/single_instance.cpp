#include "gui/single_instance.h"

#include <QLocalSocket>

#include <unistd.h>

namespace hl {
namespace {
constexpr int kConnectWaitMs = 1000;
const char kShowRequest[] = "show\n";
}  // namespace

SingleInstance::SingleInstance(const QString& windowClass, const QString& baseFolder)
    : name_(windowClass + "-" + QString::number(getuid()) + "-" +
            QString::number(qHash(baseFolder), 16)) {
  connect(&server_, &QLocalServer::newConnection, this, &SingleInstance::OnRequest);
}

bool SingleInstance::BringExistingForward() {
  QLocalSocket socket;
  socket.connectToServer(name_);
  if (!socket.waitForConnected(kConnectWaitMs)) return false;
  socket.write(kShowRequest);
  socket.waitForBytesWritten(kConnectWaitMs);
  socket.disconnectFromServer();
  return true;
}

bool SingleInstance::Listen() {
  server_.setSocketOptions(QLocalServer::UserAccessOption);
  if (server_.listen(name_)) return true;
  // A socket left by a copy that died: nobody answers on it, so it can go.
  QLocalServer::removeServer(name_);
  return server_.listen(name_);
}

void SingleInstance::OnRequest() {
  while (QLocalSocket* socket = server_.nextPendingConnection()) {
    connect(socket, &QLocalSocket::disconnected, socket, &QObject::deleteLater);
    if (!window_) continue;
    // Shown as it is: a minimised window stays minimised, as a second start asks only to be seen.
    window_->show();
    window_->raise();
    window_->activateWindow();
  }
}

}  // namespace hl
