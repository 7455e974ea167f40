#include "tableserver/server.h"

#include "platform/app_data.h"

#include "protocol/frame.h"
#include "protocol/requests.h"
#include "tableserver/connection.h"
#include "tableserver/error.h"

#include <arpa/inet.h>
#include <malloc.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <chrono>
#include <fstream>
#include <set>
#include <thread>

namespace hlsrv {

namespace {

// How long the accept loop waits after an accept that failed for want of resources.
constexpr std::chrono::milliseconds kAcceptRetryPause{200};

// A client whose machine goes away without a word (switched off, its network gone) is found out by
// keepalive probes: the first after this many seconds of silence, then one every few seconds, and
// the connection is given up after this many unanswered in a row (about 40 seconds in all). A
// client that lives answers them itself, however long it stays idle. A reply that cannot be sent
// for as long gives the connection up too: its data goes unacknowledged (the client vanished
// mid-reply), or the client's receive window stays shut (it stopped reading).
constexpr int kKeepAliveIdleSeconds = 20;
constexpr int kKeepAliveIntervalSeconds = 5;
constexpr int kKeepAliveProbes = 4;
constexpr unsigned kUnacknowledgedMs = (kKeepAliveIdleSeconds + kKeepAliveIntervalSeconds * kKeepAliveProbes) * 1000;

std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::string(v) : std::string();
}

uint64_t ResidentBytes() {
  std::ifstream statm("/proc/self/statm");
  uint64_t size = 0, resident = 0;
  statm >> size >> resident;
  return resident * static_cast<uint64_t>(::sysconf(_SC_PAGESIZE));
}

std::string SystemError(const std::string& what) { return what + ": " + std::strerror(errno); }

// An error frame in place of the challenge, as for a blocked address, so the client can tell
// the user why it was turned away; the frame is small and the socket new, so the send does not
// wait.
void Refuse(int fd, const std::string& why) {
  std::vector<uint8_t> body;
  hlproto::Writer out(body);
  hlproto::ErrorReply{kRefusedPrefix + why}.EncodeTo(out);
  const std::vector<uint8_t> frame = hlproto::EncodeFrame(hlproto::kError, 0, body);
  ::send(fd, frame.data(), frame.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
}

// Whether a server that listens on `listening` alone answers a discovery query that came in on
// interface `arrivedOn`, where the system faces the sender with our address `facing`: the
// interface must hold the address now (the loopback interface holds every address of 127.0.0.0/8),
// and the address must be in the network the sender is answered from, or that network in the
// address's own; an answer naming an address of another network on the same interface would send
// the querying machine where it has no route.
bool AnswersOn(in_addr listening, unsigned arrivedOn, in_addr facing) {
  if (arrivedOn == 0) return false;
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return false;
  const bool loopback = (ntohl(listening.s_addr) >> 24) == 127;
  bool holds = false, near = false;
  for (ifaddrs* i = list; i; i = i->ifa_next) {
    if (!i->ifa_addr || i->ifa_addr->sa_family != AF_INET) continue;
    const in_addr_t held = reinterpret_cast<const sockaddr_in*>(i->ifa_addr)->sin_addr.s_addr;
    const in_addr_t mask =
        i->ifa_netmask ? reinterpret_cast<const sockaddr_in*>(i->ifa_netmask)->sin_addr.s_addr : INADDR_NONE;
    if (!holds && (held == listening.s_addr || (loopback && (i->ifa_flags & IFF_LOOPBACK))))
      holds = ::if_nametoindex(i->ifa_name) == arrivedOn;
    if ((held == listening.s_addr || held == facing.s_addr) && ((listening.s_addr ^ facing.s_addr) & mask) == 0)
      near = true;
  }
  ::freeifaddrs(list);
  return holds && near;
}

}  // namespace

ServerOptions DefaultServerOptions() {
  ServerOptions o;
  std::string port = Env("HOURLOOM_PORT");
  if (!port.empty()) o.port = std::atoi(port.c_str());
  std::string name = Env("HOURLOOM_SERVER_NAME");
  if (!name.empty()) o.serverName = name;
  o.stateFolder = hl::platform::ServerStateFolder();
  if (o.stateFolder.empty()) o.stateFolder = "/HourloomServer";
  if (std::string monitor = hl::platform::MonitorFolder(); !monitor.empty()) o.dataRoots.push_back(monitor);
  return o;
}

Server::Server(ServerOptions options)
    : options_(std::move(options)), aliases_(options_.stateFolder, options_.dataRoots) {}

Server::~Server() { Stop(); }

void Server::Start() {
  if (running_) return;
  if (options_.port <= 0 || options_.port > 65535) throw ServerError("Invalid port " + std::to_string(options_.port) + ".");
  // The key exists before anyone can connect, so a client finds it once the port answers.
  try {
    std::string notice;
    key_ = hl::platform::LoadOrCreateServerKey(hl::platform::ServerKeyFile(options_.stateFolder), notice);
    if (!notice.empty()) Log(notice);
  } catch (const hl::platform::ServerKeyError& e) {
    throw ServerError(e.what());
  }
  // A server killed in the middle of a change left that table half written, with its journal,
  // until it is next opened for writing: the tables of every alias are put back before anyone
  // (or any program beside the server) reads them.
  std::set<std::string> folders;
  for (const std::string& alias : aliases_.Names()) {
    try {
      folders.insert(aliases_.Folder(alias));
    } catch (const ServerError&) {
      // An alias that leads nowhere now is refused when it is used.
    }
  }
  for (const std::string& folder : folders) TakeBackUnfinishedChanges(folder, [this](const std::string& line) { Log(line); });

  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(options_.port));
  if (::inet_pton(AF_INET, options_.listenAddress.c_str(), &addr.sin_addr) != 1)
    throw ServerError("Invalid listen address \"" + options_.listenAddress + "\".");

  // Discovery is bound first: once clients can connect, queries are answered too.
  if (options_.discovery) {
    udpFd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    int one = 1;
    ::setsockopt(udpFd_, IPPROTO_IP, IP_PKTINFO, &one, sizeof one);
    ::setsockopt(udpFd_, SOL_SOCKET, SO_BROADCAST, &one, sizeof one);
    sockaddr_in any{};
    any.sin_family = AF_INET;
    any.sin_port = htons(static_cast<uint16_t>(options_.port));
    any.sin_addr.s_addr = htonl(INADDR_ANY);
    if (::bind(udpFd_, reinterpret_cast<sockaddr*>(&any), sizeof any) != 0) {
      std::string error = SystemError("Unable to answer discovery on UDP port " + std::to_string(options_.port));
      ::close(udpFd_);
      udpFd_ = -1;
      throw ServerError(error);
    }
  }

  listenFd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  ::setsockopt(listenFd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (::bind(listenFd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listenFd_, 64) != 0) {
    std::string error = SystemError("Unable to listen on " + options_.listenAddress + ":" + std::to_string(options_.port));
    ::close(listenFd_);
    listenFd_ = -1;
    if (udpFd_ >= 0) ::close(udpFd_);
    udpFd_ = -1;
    throw ServerError(error);
  }

  started_ = std::chrono::steady_clock::now();
  stopping_ = false;
  running_ = true;
  // Our threads (and the connection threads they start) leave the process's signals to the
  // thread that started the server.
  sigset_t all, old;
  sigfillset(&all);
  pthread_sigmask(SIG_BLOCK, &all, &old);
  acceptThread_ = std::thread([this] { AcceptLoop(); });
  if (udpFd_ >= 0) discoveryThread_ = std::thread([this] { DiscoveryLoop(); });
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
}

void Server::Stop() {
  if (!running_) return;
  stopping_ = true;
  if (acceptThread_.joinable()) acceptThread_.join();
  if (discoveryThread_.joinable()) discoveryThread_.join();
  {
    std::lock_guard lock(connMutex_);
    for (auto& w : workers_) w.connection->Abort();
  }
  for (auto& w : workers_)
    if (w.thread.joinable()) w.thread.join();
  workers_.clear();
  if (listenFd_ >= 0) ::close(listenFd_);
  if (udpFd_ >= 0) ::close(udpFd_);
  listenFd_ = udpFd_ = -1;
  tables_.CloseInactive();
  running_ = false;
}

int Server::ReapFinished() {
  int reaped = 0;
  for (auto it = workers_.begin(); it != workers_.end();) {
    if (it->connection->Done()) {
      it->thread.join();
      it = workers_.erase(it);
      ++reaped;
    } else {
      ++it;
    }
  }
  return reaped;
}

void Server::AcceptLoop() {
  // Whether connections have ended since the memory they freed was last handed back.
  bool ended = false;
  while (!stopping_) {
    pollfd p{listenFd_, POLLIN, 0};
    int ready = ::poll(&p, 1, 200);
    {
      std::lock_guard lock(connMutex_);
      if (ReapFinished() > 0) ended = true;
    }
    // Each connection's thread allocates from one of the allocator's pools, which keep what it
    // freed: after a burst of clients the server would hold the memory of its busiest moment for
    // as long as it runs. Once no client has come for a poll interval, it goes back to the system.
    if (ready == 0 && ended) {
      ::malloc_trim(0);
      ended = false;
    }
    if (ready <= 0) continue;
    sockaddr_in peer{};
    socklen_t peerLength = sizeof peer;
    int fd = ::accept4(listenFd_, reinterpret_cast<sockaddr*>(&peer), &peerLength, SOCK_CLOEXEC);
    if (fd < 0) {
      const int error = errno;
      // Out of descriptors: the tables that no cursor uses hand theirs back (they are opened again
      // when asked for), or tables that clients once opened would shut every new client out.
      if (error == EMFILE || error == ENFILE) {
        if (const int closed = tables_.CloseInactive(); closed > 0) {
          Log("out of file descriptors; closed " + std::to_string(closed) + " inactive tables");
          continue;
        }
      }
      // Out of descriptors or memory: the connection stays in the backlog and the listener stays
      // readable, so the loop waits a poll interval instead of spinning until one is free.
      if (error != EINTR && error != EAGAIN && error != ECONNABORTED) std::this_thread::sleep_for(kAcceptRetryPause);
      continue;
    }
    // Every frame is written whole in one send: nothing is gained by holding a small one back,
    // and a reply sent right behind a heartbeat must not wait for the heartbeat's ack.
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    // Nothing else tells the server of a client that vanished or that stopped reading a reply: its
    // connection, its thread and what it opened (a cursor keeps a table from being packed) would
    // stay for as long as the server runs.
    ::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &one, sizeof one);
    ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &kKeepAliveIdleSeconds, sizeof kKeepAliveIdleSeconds);
    ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &kKeepAliveIntervalSeconds, sizeof kKeepAliveIntervalSeconds);
    ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &kKeepAliveProbes, sizeof kKeepAliveProbes);
    ::setsockopt(fd, IPPROTO_TCP, TCP_USER_TIMEOUT, &kUnacknowledgedMs, sizeof kUnacknowledgedMs);
    char address[INET_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET, &peer.sin_addr, address, sizeof address);
    std::lock_guard lock(connMutex_);
    if (static_cast<int>(workers_.size()) >= options_.maxConnections) {
      Refuse(fd, "it serves " + std::to_string(options_.maxConnections) + " connections already; try again later.");
      ::close(fd);
      continue;
    }
    auto connection = std::make_shared<Connection>(*this, fd, address);
    workers_.push_back(Worker{connection, std::thread([connection] { connection->Run(); })});
  }
}

void Server::DiscoveryLoop() {
  const std::string query = hlproto::kDiscoveryQuery;
  // A reply names the address the querying machine is to connect to. A server that listens on one
  // address answers only the queries that come in on the interface that holds it from the
  // network of that address, and names that address: any other would refuse the connection or
  // have no route to it.
  in_addr listening{};
  ::inet_pton(AF_INET, options_.listenAddress.c_str(), &listening);
  const bool everywhere = listening.s_addr == htonl(INADDR_ANY);
  while (!stopping_) {
    pollfd p{udpFd_, POLLIN, 0};
    if (::poll(&p, 1, 200) <= 0) continue;
    char data[256];
    char control[256];
    sockaddr_in from{};
    iovec iov{data, sizeof data};
    msghdr msg{};
    msg.msg_name = &from;
    msg.msg_namelen = sizeof from;
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    ssize_t n = ::recvmsg(udpFd_, &msg, 0);
    if (n != static_cast<ssize_t>(query.size()) || std::memcmp(data, query.data(), query.size()) != 0) continue;
    // Our address as the querying machine reaches us: the local address of the interface the
    // query came in on.
    in_addr local{};
    local.s_addr = htonl(INADDR_LOOPBACK);
    unsigned arrivedOn = 0;
    for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c; c = CMSG_NXTHDR(&msg, c)) {
      if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_PKTINFO) {
        in_pktinfo info;
        std::memcpy(&info, CMSG_DATA(c), sizeof info);
        local = info.ipi_spec_dst;
        arrivedOn = static_cast<unsigned>(info.ipi_ifindex);
      }
    }
    if (!everywhere) {
      if (!AnswersOn(listening, arrivedOn, local)) continue;
      local = listening;
    }
    char text[INET_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET, &local, text, sizeof text);
    std::string reply = std::string(hlproto::kDiscoveryReplyPrefix) + options_.serverName + "@" + text;
    ::sendto(udpFd_, reply.data(), reply.size(), 0, reinterpret_cast<sockaddr*>(&from), sizeof from);
  }
}

hlproto::ServerStatistics Server::Statistics() const {
  hlproto::ServerStatistics s;
  s.state = "Started";
  s.clients = clients.load();
  s.sessions = sessions.load();
  s.databases = databases.load();
  s.openTables = tables_.OpenCount();
  s.openCursors = cursors.load();
  s.memoryUsed = ResidentBytes();
  s.memoryLimit = options_.memoryLimit;
  s.upTimeSeconds = static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - started_).count());
  return s;
}

}  // namespace hlsrv
