/*
 * Adapts the server connection to the window's ServerLink and to the panel's StatusSource. The
 * constructor routes the connection's callbacks to the window and to the panel. The StatusSource
 * methods read the server through the client library and convert its std::string values to
 * QString.
 */
#include "status/monitor_connection.h"

#include "server/service_control.h"

namespace hl {
namespace {

QString Q(const std::string& text) { return QString::fromStdString(text); }
std::string S(const QString& text) { return text.toStdString(); }

}  // namespace

MonitorConnection::MonitorConnection() {
  // The window's hook is checked when called, not when connecting, so it may be assigned after
  // construction or left empty.
  server_.closeOtherWindows = [this] {
    if (closeOtherWindows) closeOtherWindows();
  };
  // Start and stop show their result on an empty panel.
  server_.refreshStatus = [this] {
    // RefreshStatus only sets rows, so without this the folder and figure rows of a connected
    // server would outlive a stop.
    panel.Clear();
    RefreshStatus();
  };
}

MonitorConnection::~MonitorConnection() = default;

QString MonitorConnection::ServiceStatusText(const QString& serviceName) { return hl::ServiceStatusText(serviceName); }

QStringList MonitorConnection::ServerNames(int waitMs) {
  QStringList names;
  for (const std::string& name : server_.Transport().GetServerNames(waitMs)) names << Q(name);
  return names;
}

QString MonitorConnection::AliasPath(const QString& alias) { return Q(server_.Session().GetAliasPath(S(alias))); }

// Always answers true, so the panel's fallback to zero figures is never taken through this
// connection.
bool MonitorConnection::Statistics(ServerStatistics& statistics) {
  hlclient::ServerStatistics s = server_.Engine().GetServerStatistics();
  statistics.state = Q(s.state);
  statistics.clients = s.clients;
  statistics.sessions = s.sessions;
  statistics.databases = s.databases;
  statistics.openTables = s.openTables;
  statistics.openCursors = s.openCursors;
  statistics.memoryUsed = static_cast<int64_t>(s.memoryUsed);
  statistics.memoryLimit = static_cast<int64_t>(s.memoryLimit);
  statistics.upTimeSeconds = static_cast<int64_t>(s.upTimeSeconds);
  return true;
}

bool MonitorConnection::MessagesHandled(int64_t& messages) {
  // Always true as well; the count is widened to int64_t for the panel.
  messages = static_cast<int64_t>(server_.Session().GetCommandHandlerStatistics(0, 0));
  return true;
}

QStringList MonitorConnection::TableNames(const QString& alias) {
  std::vector<std::string> list;
  server_.Session().GetTableNames(S(alias), list);
  QStringList names;
  for (const std::string& name : list) names << Q(name);
  return names;
}

}  // namespace hl
