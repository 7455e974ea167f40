#pragma once
// The table server: listens for clients on TCP, answers discovery queries on UDP (same port),
// and serves aliases, sessions, databases and cursors over the protocol of protocol/.
//
// Threads: one accept thread, one discovery thread, and one thread per connection, so a long
// request (a copy of a large table) holds only its own connection while every other client,
// and its liveness probes, go on being answered. Packs run on the engine's rebuild workers.
// A connection that sends a malformed or oversized frame, or a body that does not decode, is
// closed; the others are not touched.
//
// Shutdown (Stop): closes the listener and the discovery socket, ends every connection, joins
// every thread and waits for running packs; tables are closed last.
//
// Every connection must prove that it knows the server's key (platform/server_key.h) before it is
// served; Start reads the key from the state folder, making it on the first start, and the
// connections count failed proofs per client address (auth_limiter.h).

#include "platform/server_key.h"
#include "protocol/messages.h"
#include "tableserver/aliases.h"
#include "tableserver/auth_limiter.h"
#include "tableserver/tables.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace hlsrv {

struct ServerOptions {
  int port = hlproto::kDefaultPort;
  std::string serverName = hlproto::kDefaultServerName;
  std::string stateFolder;                   // where aliases.txt and the settings file live
  std::string listenAddress = "127.0.0.1";   // TCP; discovery always listens on every address
  std::vector<std::string> dataRoots;        // the folders aliases may name (with their subfolders)
  uint64_t memoryLimit = 512ull * 1024 * 1024;  // reported in the statistics
  int maxConnections = 256;                  // further connections are refused at once
  bool discovery = true;
  int heartbeatMs = 1000;                    // between the beats sent while a request runs
  // Where the server's notable events go, one line each (a key replaced, proofs that failed);
  // nowhere when empty.
  std::function<void(const std::string&)> log;
};

// The environment's defaults: HOURLOOM_PORT, HOURLOOM_SERVER_NAME, HOURLOOM_SERVER_STATE (else
// the common application-data root + "/HourloomServer"); the data root is the monitor's folder
// under the application-data root (root + "/Hourloom", which holds Data, Backup and Sample).
ServerOptions DefaultServerOptions();

class Connection;

class Server {
 public:
  explicit Server(ServerOptions options);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Reads (or makes) the key, binds the sockets and starts the threads. Throws ServerError when
  // the key cannot be had or a socket cannot be bound.
  void Start();
  void Stop();
  bool Running() const { return running_; }

  const ServerOptions& Options() const { return options_; }
  AliasStore& Aliases() { return aliases_; }
  TableRegistry& Tables() { return tables_; }
  // The key every client proves it knows; valid once Start has succeeded.
  const hl::platform::ServerKey& Key() const { return key_; }
  AuthLimiter& Limiter() { return limiter_; }
  void Log(const std::string& line) const {
    if (options_.log) options_.log(line);
  }

  hlproto::ServerStatistics Statistics() const;
  uint64_t MessagesHandled() const { return messages_.load(); }

  // Counters kept by the connections.
  std::atomic<uint32_t> clients{0};
  std::atomic<uint32_t> sessions{0};
  std::atomic<uint32_t> databases{0};
  std::atomic<uint32_t> cursors{0};
  void CountMessage() { ++messages_; }

 private:
  void AcceptLoop();
  void DiscoveryLoop();
  // Joins the connections that have ended; answers how many. REQUIRES: connMutex_ held
  int ReapFinished();

  ServerOptions options_;
  AliasStore aliases_;
  TableRegistry tables_;
  hl::platform::ServerKey key_{};
  AuthLimiter limiter_;
  std::chrono::steady_clock::time_point started_;
  std::atomic<bool> running_{false};
  std::atomic<bool> stopping_{false};
  std::atomic<uint64_t> messages_{0};
  int listenFd_ = -1;
  int udpFd_ = -1;
  std::thread acceptThread_;
  std::thread discoveryThread_;

  struct Worker {
    std::shared_ptr<Connection> connection;
    std::thread thread;
  };
  std::mutex connMutex_;
  std::list<Worker> workers_;
};

}  // namespace hlsrv
