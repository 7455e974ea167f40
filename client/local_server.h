#pragma once
// The one wiring of the client components that the monitor window, the monitor service and
// hloomctl share: a TCP/IP transport to the database server on this computer, the remote server
// engine on it, a client on the engine, a session on the client and a database on an alias.

#include "client/components.h"

#include <string>

namespace hlclient {

// The server on this computer: the server's name + "@127.0.0.1".
std::string LocalServerName();

// The names a program gives its components; sessions and databases find their client and
// session by these names (without regard to case).
struct ComponentNames {
  std::string client;
  std::string session;
  std::string database;
  std::string alias;  // the database's alias; empty for a program that opens none
};

class LocalServerComponents {
 public:
  // Wires the components as named; nothing connects yet.
  LocalServerComponents(const ComponentNames& names, int timeOutMs);

  // Points the transport at the server on this computer: disabled, TCP/IP, LocalServerName(),
  // enabled again (which ends the connections made through it before).
  void EnableTransport();
  // EnableTransport, then the client and the session opened. Throws ClientError.
  void Connect();

  // Declared in the order they are built; destroyed database first.
  RemoteServerEngine engine;
  Transport transport;
  Client client;
  Session session;
  Database database;
};

}  // namespace hlclient
