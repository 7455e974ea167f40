/*
 * Wires the local-server components by pointer and by name without connecting, then lets callers
 * re-point the transport or connect. Connect calls EnableTransport first, then activates the
 * client, then the session.
 */
#include "client/local_server.h"

#include "protocol/messages.h"

namespace hlclient {

std::string LocalServerName() { return std::string(hlproto::kDefaultServerName) + "@127.0.0.1"; }

LocalServerComponents::LocalServerComponents(const ComponentNames& names, int timeOutMs) {
  engine.SetTransport(&transport);
  transport.SetProtocol(Protocol::TcpIp);
  transport.SetServerName(LocalServerName());
  client.SetClientName(names.client);
  client.SetServerEngine(&engine);
  client.SetTimeOut(timeOutMs);
  session.SetClientName(names.client);
  session.SetSessionName(names.session);
  database.SetSessionName(names.session);
  database.SetDatabaseName(names.database);
  database.SetAliasName(names.alias);
}

void LocalServerComponents::EnableTransport() {
  // The transport is disabled before its protocol and server name change, and enabled only after
  // both are set.
  transport.SetEnabled(false);
  transport.SetProtocol(Protocol::TcpIp);
  transport.SetServerName(LocalServerName());
  transport.SetEnabled(true);
}

void LocalServerComponents::Connect() {
  EnableTransport();
  client.SetActive(true);
  session.SetActive(true);
}

}  // namespace hlclient
