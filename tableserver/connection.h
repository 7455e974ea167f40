#pragma once
// One client connection: reads frames, handles each request in turn on the connection's own
// thread, and writes one reply per request. It owns the client's sessions, databases and
// cursors, all freed when the connection ends.

#include "protocol/frame.h"
#include "tableserver/tables.h"

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <cstdint>
#include <map>
#include <memory>
#include <string>

namespace hlsrv {

class Server;

class Connection {
 public:
  Connection(Server& server, int fd);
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

  // Handles one request; writes its reply body into `out`. ServerError (and engine errors)
  // become error replies; hlproto::ProtocolError closes the connection.
  void Handle(const hlproto::Frame& frame, std::vector<uint8_t>& out);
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
  std::atomic<bool> done_{false};
  std::mutex sendMutex_;  // frames are written whole, by one thread at a time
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
