#pragma once
// The FF2 client components: how Hourloom programs talk to the database server (ffsrvice).
//
//   Transport            where the server is: Enabled, Protocol (TCP/IP), ServerName
//                        (LocalServerName() in local_server.h), the port (HOURLOOM_PORT, else 29420);
//                        GetServerNames finds the servers that answer on the network.
//   RemoteServerEngine   bound to a transport; server statistics; SetActive(false) shuts every
//                        client on it down (their connections end).
//   Client               one connection: ClientName, ServerEngine, TimeOut (ms), OnConnectionLost,
//                        KeyFile (the server's key it proves it knows when it connects).
//   Session              on a client named by ClientName: SessionName; liveness probe, aliases,
//                        table names, close inactive tables, rebuild status, handler statistics.
//   Database             on a session named by SessionName: DatabaseName, AliasName; table
//                        names, create table, pack table.
//   Table                on a database named by DatabaseName (or, when no database of that name
//                        exists on the session, on the alias of that name): TableName; record
//                        count, copy records, a window of rows as text, insert, delete.
//
// Connecting follows this order (LocalServerComponents::Connect in local_server.h does it):
//   transport.SetEnabled(false); transport.SetProtocol(Protocol::TcpIp);
//   transport.SetServerName(LocalServerName()); transport.SetEnabled(true);
//   client.SetActive(true); session.SetActive(true);
// Opening a component opens the ones it depends on when they are closed (a session opens its
// client, a database its session, a table its database).
//
// Names: client, session and database names are found among the live components of the
// process without regard to case ("aclient" names the client "aClient"), at the moment a
// component is opened. The server matches alias names without regard to case too.
//
// Failures: every operation that fails throws ClientError whose message is the server's text or
// the component's own (never a code). The one exception is Session::GetServerDateTime, the
// liveness probe, which answers a result code.
//
// Time-outs: every request waits at most the client's TimeOut for the server; a long request
// (a copy) keeps the wait alive as long as the server reports progress, which it does every
// second (so a TimeOut of more than a second never cuts a working copy short). A server that does not
// answer in time, or a connection that breaks, counts as a lost connection: the client closes
// its connection, every session, database and table on it becomes inactive, OnConnectionLost
// is called (with retry = false; a handler that sets it true has the client reconnect once, and
// its sessions stay inactive until opened again), and the call throws ClientError.
//
// Threads: a client serialises its requests; components may be used from any thread, but one
// component should not be changed (opened, closed, renamed) from two threads at once.

#include "ff2/dictionary.h"
#include "ff2/table.h"
#include "ff2/value.h"
#include "protocol/messages.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace hlclient {

class ClientError : public std::runtime_error {
 public:
  explicit ClientError(const std::string& message) : std::runtime_error(message) {}
};

using ServerStatistics = hlproto::ServerStatistics;
using RebuildStatus = hlproto::RebuildStatus;

enum class Protocol { TcpIp };

// Finds the servers that answer a discovery query within waitMs: the query goes to
// 127.255.255.255 and to the broadcast address of every interface that can broadcast, on the
// given port. Answers "name@address" entries, each once, in the order they arrived.
// HOURLOOM_DISCOVERY_INTERFACES, when set, names the only interfaces (comma-separated) whose
// broadcast address is used besides loopback; set and empty means loopback only.
std::vector<std::string> DiscoverServers(int port, int waitMs);

// The "name@address" of one discovery answer (a datagram of `size` bytes from anyone on the
// network), or nothing when it is not a server's answer: the reply prefix, then printable
// characters with an "@" among them.
std::optional<std::string> ParseDiscoveryAnswer(const char* data, size_t size);

// The port clients use when none is set: HOURLOOM_PORT, else 29420.
int DefaultPort();

class RemoteServerEngine;

class Transport {
 public:
  Transport();
  ~Transport();  // disables itself
  Transport(const Transport&) = delete;
  Transport& operator=(const Transport&) = delete;

  // Disabling ends the connections of every client that reaches the server through it.
  void SetEnabled(bool enabled);
  bool Enabled() const { return enabled_; }
  void SetProtocol(Protocol protocol) { protocol_ = protocol; }
  Protocol GetProtocol() const { return protocol_; }
  // "name@address" (address: an IPv4 address or a host name). A name without "@" means the server
  // of that name on this computer (127.0.0.1).
  void SetServerName(const std::string& serverName) { serverName_ = serverName; }
  const std::string& ServerName() const { return serverName_; }
  // The TCP port (0 = DefaultPort()).
  void SetPort(int port) { port_ = port; }
  int Port() const { return port_ > 0 ? port_ : DefaultPort(); }

  // DiscoverServers on this transport's port.
  std::vector<std::string> GetServerNames(int waitMs = 1500) const;

  // The parts of ServerName.
  std::string ServerNamePart() const;
  std::string AddressPart() const;

 private:
  std::atomic<bool> enabled_{false};
  Protocol protocol_ = Protocol::TcpIp;
  std::string serverName_;
  int port_ = 0;
};

class Client;

class RemoteServerEngine {
 public:
  RemoteServerEngine();
  ~RemoteServerEngine();  // shuts down
  RemoteServerEngine(const RemoteServerEngine&) = delete;
  RemoteServerEngine& operator=(const RemoteServerEngine&) = delete;

  void SetTransport(Transport* transport) { transport_ = transport; }
  Transport* GetTransport() const { return transport_; }

  // True while a client on this engine is connected. SetActive(false) shuts the engine down:
  // every client on it closes its connection (no OnConnectionLost). SetActive(true) does
  // nothing by itself; clients connect when opened.
  bool Active() const;
  void SetActive(bool active);

  // The server's statistics, asked through the first connected client on this engine.
  ServerStatistics GetServerStatistics();

 private:
  Transport* transport_ = nullptr;
};

class Client {
 public:
  Client();
  ~Client();  // closes; its sessions, databases and tables become inactive
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  void SetClientName(const std::string& name) { clientName_ = name; }
  const std::string& ClientName() const { return clientName_; }
  void SetServerEngine(RemoteServerEngine* engine) { engine_ = engine; }
  RemoteServerEngine* ServerEngine() const { return engine_; }
  void SetTimeOut(int ms) { timeOutMs_ = ms; }
  int TimeOut() const { return timeOutMs_; }
  // The file of the server's key, read afresh on every connect; empty (the default) means the
  // key file of the server on this computer (platform/server_key.h, ClientServerKeyFile).
  void SetKeyFile(const std::string& path) { keyFile_ = path; }
  std::string KeyFile() const;

  // Called on the thread whose request found the connection lost, before that request throws.
  std::function<void(Client& client, bool& retry)> OnConnectionLost;

  // Opening connects to the transport's server within TimeOut and proves that it knows the
  // server's key (the server proves it too); it throws ClientError when the transport is missing
  // or disabled, no server answers, or the server refuses the connection (its reason, and ours
  // when the key file could not be read, are in the message).
  void SetActive(bool active);
  bool Active() const { return connected_; }
  void Open() { SetActive(true); }
  void Close() { SetActive(false); }

  // How far a long request has come (records copied, and their total), as the server reports it
  // while it works, about once a second. Called on the thread of the request, inside it: the
  // callback must not use this client.
  using Progress = std::function<void(int64_t done, int64_t total)>;

  // Sends one request and waits for its reply body. Throws ClientError with the server's text
  // for an error reply, or after a lost connection.
  std::vector<uint8_t> Call(uint16_t kind, const std::vector<uint8_t>& body, const Progress& progress = {});
  // Bumped on every new connection: components opened on an older one are inactive.
  uint64_t Epoch() const { return epoch_; }

 private:
  friend class RemoteServerEngine;
  friend class Transport;
  void Connect();
  void Handshake(const std::string& serverName, std::chrono::steady_clock::time_point deadline);
  void Disconnect();
  void ConnectionLost(const std::string& message);  // throws

  std::string clientName_;
  RemoteServerEngine* engine_ = nullptr;
  int timeOutMs_ = 5000;
  std::string keyFile_;
  std::mutex io_;
  std::vector<uint8_t> recvBuffer_;  // under io_: where replies are received
  int fd_ = -1;
  std::vector<uint8_t> sendBuffer_;  // under io_: the request being sent
  // Under io_: the socket's SO_RCVTIMEO in ms, 0 when unset (then every wait polls). A recv bounded
  // by it is a call's first wait for its reply (and the first after each heartbeat), when nothing
  // but the sending of the request has taken any of the time-out.
  int recvTimeoutMs_ = 0;
  static constexpr int kMinRecvTimeoutMs = 100;
  std::atomic<bool> connected_{false};
  std::atomic<uint64_t> epoch_{0};
  uint32_t nextRequest_ = 1;
};

class Session {
 public:
  Session();
  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  void SetClientName(const std::string& name) { clientName_ = name; }
  const std::string& ClientName() const { return clientName_; }
  void SetSessionName(const std::string& name) { sessionName_ = name; }
  const std::string& SessionName() const { return sessionName_; }

  // Opening finds the client by ClientName (opening it when needed) and opens a session on the
  // server. Active is false again once the client's connection ends.
  void SetActive(bool active);
  bool Active() const;
  void Open() { SetActive(true); }
  void Close() { SetActive(false); }

  // Liveness probe: the server's date and time. Answers 0 when the server answered; 1 when the
  // session is not active; 2 when the request failed (the connection may have been lost).
  int GetServerDateTime(hlff2::DateTime& serverTime);

  // Aliases; names are matched by the server without regard to case.
  bool IsAlias(const std::string& alias);
  std::string GetAliasPath(const std::string& alias);  // "" when unknown
  void AddAlias(const std::string& alias, const std::string& path);
  void ModifyAlias(const std::string& alias, const std::string& newAlias, const std::string& path);
  void DeleteAlias(const std::string& alias);
  void GetAliasNames(std::vector<std::string>& list);

  // Table names of an alias: no extensions, no system tables; list is cleared first.
  void GetTableNames(const std::string& alias, std::vector<std::string>& list);
  // Closes the server's open tables that no cursor uses; answers how many.
  int CloseInactiveTables();
  // Status of a pack started by Database::PackTable.
  RebuildStatus GetRebuildStatus(uint32_t rebuildId);
  // Messages handled by transport `transportIndex` of command handler `handlerIndex` (0, 0).
  uint64_t GetCommandHandlerStatistics(int handlerIndex = 0, int transportIndex = 0);

  // For the components above it.
  Client& ActiveClient();   // throws when not active
  uint32_t ServerId() const { return serverId_; }
  uint64_t Epoch() const { return epoch_; }

 private:
  friend class Client;
  std::string clientName_;
  std::string sessionName_;
  Client* client_ = nullptr;
  uint64_t clientEpoch_ = 0;
  uint32_t serverId_ = 0;
  bool open_ = false;
  uint64_t epoch_ = 0;
};

class Database {
 public:
  Database();
  ~Database();
  Database(const Database&) = delete;
  Database& operator=(const Database&) = delete;

  void SetSessionName(const std::string& name) { sessionName_ = name; }
  const std::string& SessionName() const { return sessionName_; }
  void SetDatabaseName(const std::string& name) { databaseName_ = name; }
  const std::string& DatabaseName() const { return databaseName_; }
  // The server alias whose folder this database is; empty = DatabaseName.
  void SetAliasName(const std::string& alias) { aliasName_ = alias; }
  const std::string& AliasName() const { return aliasName_; }

  void SetActive(bool active);
  bool Active() const;
  void Open() { SetActive(true); }
  void Close() { SetActive(false); }

  // Table names of the database: no extensions, no system tables; list is cleared first.
  void GetTableNames(std::vector<std::string>& list);
  // Creates an empty table with the dictionary (take it from an open table: Table::Dictionary).
  // With overwrite, an existing table of that name is replaced (refused while it is in use).
  void CreateTable(bool overwrite, const std::string& tableName, const hlff2::Dictionary& dictionary);
  // Starts packing the table on the server; answers the rebuild identifier to poll with
  // Session::GetRebuildStatus. Refused while the table is in use.
  uint32_t PackTable(const std::string& tableName);
  void DeleteTable(const std::string& tableName);

  // For the components above it.
  Session& ActiveSession();
  uint32_t ServerId() const { return serverId_; }
  uint64_t Epoch() const { return epoch_; }

 private:
  friend class Session;
  std::string sessionName_, databaseName_, aliasName_;
  Session* session_ = nullptr;
  uint64_t sessionEpoch_ = 0;
  uint32_t serverId_ = 0;
  bool open_ = false;
  uint64_t epoch_ = 0;
};

// One row of Table::ReadRows: the record's reference number and every field's value as text.
struct Row {
  uint64_t ref = 0;
  std::vector<std::string> values;
};

class Table {
 public:
  Table();
  ~Table();
  Table(const Table&) = delete;
  Table& operator=(const Table&) = delete;

  void SetSessionName(const std::string& name) { sessionName_ = name; }
  const std::string& SessionName() const { return sessionName_; }
  void SetDatabaseName(const std::string& name) { databaseName_ = name; }
  const std::string& DatabaseName() const { return databaseName_; }
  void SetTableName(const std::string& name) { tableName_ = name; }
  const std::string& TableName() const { return tableName_; }
  // A read-only table refuses Insert, Delete and being the destination of CopyRecords.
  void SetReadOnly(bool readOnly) { readOnly_ = readOnly; }
  bool ReadOnly() const { return readOnly_; }

  void SetActive(bool active);
  bool Active() const;
  void Open() { SetActive(true); }
  void Close() { SetActive(false); }

  int64_t RecordCount();
  // The server copies every record of source (open through the same client) into this table,
  // BLOB contents included when blobs is true. Answers the number of records copied. `progress`
  // hears how far the copy has come (see Client::Progress).
  int64_t CopyRecords(Table& source, bool blobs = true, const Client::Progress& progress = {});

  // The data dictionary, as read when the table was opened.
  const hlff2::Dictionary& Dictionary() const;
  std::vector<std::string> FieldNames() const;
  std::vector<std::string> FieldTypeNames() const;
  // Up to count rows from position start (0-based), values as text ("" for null, BLOBs as
  // "(BLOB, N bytes)"). Fewer rows at the end of the table.
  std::vector<Row> ReadRows(int64_t start, int count);
  // Inserts a record given one value per field; answers its reference number.
  uint64_t Insert(const std::vector<hlff2::Value>& values);
  void Delete(uint64_t ref);
  // One record with its BLOB contents.
  std::vector<hlff2::Value> ReadRecord(uint64_t ref);

 private:
  friend class Session;
  friend class Database;
  Client& ActiveClient();
  std::string sessionName_, databaseName_, tableName_;
  bool readOnly_ = false;
  Database* database_ = nullptr;   // a database component of that name, or
  Session* session_ = nullptr;     // the session on whose alias `databaseName_` it was opened
  uint64_t parentEpoch_ = 0;
  uint32_t ownDatabaseId_ = 0;     // the server database opened for an alias
  uint32_t cursorId_ = 0;
  bool open_ = false;
  std::shared_ptr<hlff2::Dictionary> dictionary_;
};

}  // namespace hlclient
