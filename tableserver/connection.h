#pragma once
// One client connection: reads frames, dispatches each request in turn through the table of
// handlers on the connection's own thread, and writes one reply per request. It owns the
// client's sessions, databases and cursors, all freed when the connection ends.
//
// The handshake comes first: the connection sends its challenge (a fresh nonce), and the
// client's Hello must prove that it knows the server's key (protocol/handshake.h). Until it has,
// nothing else is served, and any failure is answered with one error frame that says why, after
// which the connection is closed. Wrong proofs count against the client's address; an address
// that failed too often is refused at once (auth_limiter.h). A client that sends no Hello within
// kHelloWaitSeconds of connecting is closed, however it trickles in.

#include "protocol/frame.h"
#include "protocol/requests.h"
#include "tableserver/tables.h"

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace hlsrv {

// How every refusal of a connection begins, whoever refuses it.
constexpr const char* kRefusedPrefix = "The server refuses the connection: ";

class Server;

class Connection {
 public:
  static constexpr int kHelloWaitSeconds = 10;

  // peer: the client's address as text, for the limit on failed proofs and for the log.
  Connection(Server& server, int fd, std::string peer);
  ~Connection();  // closes the socket

  // Serves the connection until the peer closes it, it breaks the protocol, or Abort.
  void Run();
  // From another thread: ends Run soon (shuts the socket down).
  void Abort();
  bool Done() const { return done_; }

 private:
  struct Session {
    std::string name;
  };
  struct Database {
    uint32_t sessionId = 0;
    std::string alias;
    std::string folder;
  };
  struct Cursor {
    uint32_t databaseId = 0;
    std::string name;
    bool readOnly = true;
    std::shared_ptr<SharedTable> table;
  };

  // One entry of the handler table: a request kind, the handler that decodes its body, carries
  // it out and encodes the reply, whether it may wait for a table another request holds, and
  // whether heartbeats keep the client waiting while it runs.
  struct Handler {
    uint16_t kind;
    void (*run)(Connection& connection, hlproto::Reader& in, hlproto::Writer& out);
    bool waitsForTable;
    bool heartbeats;
  };
  static const Handler* FindHandler(uint16_t kind);
  template <typename Request, auto Method>
  static void Invoke(Connection& connection, hlproto::Reader& in, hlproto::Writer& out);

  // The reply to one frame: kOk with the handler's reply, or kError with the message of a
  // ServerError (or engine error). A frame that breaks the protocol closes the connection, without
  // a reply once the client is past Hello, after an error reply before.
  struct Reply {
    uint16_t kind = 0;
    std::vector<uint8_t> body;
    bool send = true;
    bool close = false;
  };
  // Sends the challenge, or the refusal of an address that failed too often; false when the
  // connection must end.
  bool SendChallenge();
  // The refusal of a peer whose address is blocked for failed proofs; empty when it is not.
  std::string BlockedMessage();
  Reply Dispatch(const hlproto::Frame& frame);
  bool SendFrame(uint16_t kind, uint32_t requestId, const std::vector<uint8_t>& body);
  // Records how far a long request has come, for the next heartbeat.
  void MaybeSendProgress(int64_t done, int64_t total);

  // While a request that may wait for a table runs (a copy, a pack, or anything queued behind
  // another client's copy of the same table), the connection's heartbeat thread sends a
  // kProgress frame every second, so the client's time-out counts from the server's last sign
  // of life. The thread is started with the first such request and ends with the connection;
  // no heartbeat is sent once EndBusy has returned.
  void BeginBusy();
  void EndBusy();
  void HeartbeatLoop();
  void StopHeartbeat();

  // The handlers, one per request kind (protocol/requests.h).
  hlproto::HelloReply OnHello(const hlproto::HelloRequest& request);
  hlproto::DateTimeReply OnServerDateTime(const hlproto::ServerDateTimeRequest& request);
  hlproto::ServerStatistics OnServerStatistics(const hlproto::ServerStatisticsRequest& request);
  hlproto::U64Reply OnHandlerStatistics(const hlproto::HandlerStatisticsRequest& request);
  hlproto::IdReply OnOpenSession(const hlproto::OpenSessionRequest& request);
  hlproto::EmptyReply OnCloseSession(const hlproto::CloseSessionRequest& request);
  hlproto::BoolReply OnIsAlias(const hlproto::IsAliasRequest& request);
  hlproto::TextReply OnAliasPath(const hlproto::AliasPathRequest& request);
  hlproto::EmptyReply OnAddAlias(const hlproto::AddAliasRequest& request);
  hlproto::EmptyReply OnModifyAlias(const hlproto::ModifyAliasRequest& request);
  hlproto::EmptyReply OnDeleteAlias(const hlproto::DeleteAliasRequest& request);
  hlproto::NamesReply OnAliasNames(const hlproto::AliasNamesRequest& request);
  hlproto::NamesReply OnAliasTableNames(const hlproto::AliasTableNamesRequest& request);
  hlproto::TablesClosedReply OnCloseInactiveTables(const hlproto::CloseInactiveTablesRequest& request);
  hlproto::RebuildStatus OnRebuildStatus(const hlproto::RebuildStatusRequest& request);
  hlproto::IdReply OnOpenDatabase(const hlproto::OpenDatabaseRequest& request);
  hlproto::EmptyReply OnCloseDatabase(const hlproto::CloseDatabaseRequest& request);
  hlproto::NamesReply OnDatabaseTableNames(const hlproto::DatabaseTableNamesRequest& request);
  hlproto::EmptyReply OnCreateTable(const hlproto::CreateTableRequest& request);
  hlproto::IdReply OnPackTable(const hlproto::PackTableRequest& request);
  hlproto::EmptyReply OnDeleteTable(const hlproto::DeleteTableRequest& request);
  hlproto::OpenTableReply OnOpenTable(const hlproto::OpenTableRequest& request);
  hlproto::EmptyReply OnCloseTable(const hlproto::CloseTableRequest& request);
  hlproto::CountReply OnRecordCount(const hlproto::RecordCountRequest& request);
  hlproto::CountReply OnCopyRecords(const hlproto::CopyRecordsRequest& request);
  hlproto::ReadRowsReply OnReadRows(const hlproto::ReadRowsRequest& request);
  hlproto::U64Reply OnInsertRecord(const hlproto::InsertRecordRequest& request);
  hlproto::EmptyReply OnDeleteRecord(const hlproto::DeleteRecordRequest& request);
  hlproto::RecordValues OnReadRecord(const hlproto::ReadRecordRequest& request);

  Session& SessionById(uint32_t id);
  Database& DatabaseById(uint32_t id);
  Cursor& CursorById(uint32_t id);
  Cursor& WritableCursor(uint32_t id);
  void CloseCursor(uint32_t id);
  void CloseDatabase(uint32_t id);
  void CloseSession(uint32_t id);
  void CloseEverything();
  std::string AliasFolder(const std::string& alias) const;

  Server& server_;
  int fd_;
  const std::string peer_;
  std::vector<uint8_t> serverNonce_;  // of this connection's challenge
  std::atomic<bool> done_{false};
  std::mutex sendMutex_;  // frames are written whole, by one thread at a time
  std::vector<uint8_t> sendBuffer_;  // under sendMutex_: the frame being written
  static constexpr size_t kKeptSendBuffer = 64 * 1024;
  std::atomic<int64_t> progressDone_{0}, progressTotal_{0};
  std::mutex heartbeatMutex_;       // held while a heartbeat is sent
  std::condition_variable heartbeatWake_;
  bool busy_ = false;               // guarded by heartbeatMutex_
  bool closing_ = false;            // guarded by heartbeatMutex_
  uint64_t busyCount_ = 0;          // guarded by heartbeatMutex_: one per BeginBusy
  std::thread heartbeat_;
  bool greeted_ = false;
  std::atomic<uint32_t> currentRequest_{0};
  uint32_t nextId_ = 1;
  std::map<uint32_t, Session> sessions_;
  std::map<uint32_t, Database> databases_;
  std::map<uint32_t, Cursor> cursors_;
};

}  // namespace hlsrv
