#pragma once
// The client components of one connection to the table server on this computer, for the tests and
// the benchmarks that talk to an ffsrvice of their own. Header only: a binary that includes it
// links hl_client.

#include "client/components.h"
#include "client/local_server.h"

#include <memory>
#include <string>

namespace hltest {

// A transport to the server on `port`, its engine and a client named `clientName`; nothing is
// connected yet (client.Open() does that).
struct ClientLink {
  ClientLink(int port, const std::string& clientName) {
    transport.SetPort(port);
    transport.SetServerName(hlclient::LocalServerName());
    transport.SetEnabled(true);
    engine.SetTransport(&transport);
    client.SetClientName(clientName);
    client.SetServerEngine(&engine);
  }
  ClientLink(const ClientLink&) = delete;
  ClientLink& operator=(const ClientLink&) = delete;

  hlclient::Transport transport;
  hlclient::RemoteServerEngine engine;
  hlclient::Client client;
};

// A client connected with a session of its own, "<name>-session", waiting up to `timeOutMs` for
// each answer.
struct ClientConnection : ClientLink {
  ClientConnection(int port, const std::string& name, int timeOutMs) : ClientLink(port, name) {
    client.SetTimeOut(timeOutMs);
    session.SetClientName(name);
    session.SetSessionName(name + "-session");
    session.Open();
  }

  // A table on an alias of the session, opened.
  std::unique_ptr<hlclient::Table> TableOn(const std::string& alias, const std::string& name, bool readOnly = false) {
    auto t = std::make_unique<hlclient::Table>();
    t->SetSessionName(session.SessionName());
    t->SetDatabaseName(alias);
    t->SetTableName(name);
    t->SetReadOnly(readOnly);
    t->Open();
    return t;
  }

  hlclient::Session session;
};

}  // namespace hltest
