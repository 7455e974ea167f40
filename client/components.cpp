/*
 * Client-side components that reach a server over TCP: a transport names the server and port, a
 * server engine groups clients, a client owns one socket, and sessions, databases and tables are
 * opened on the server through it. A process-wide registry lists every live component under one
 * mutex, so components can be found by case-insensitive name and, when one is destroyed, the
 * components below it lose their pointers to it. Opening cascades upward: a table opens its
 * database or session, which opens its client, which connects and does the handshake. Each
 * component records its parent's epoch when it opens, so reconnecting a client makes everything
 * opened earlier inactive. Every request goes through Ask and Client::Call, one at a time per
 * client under its io_ lock.
 */
#include "client/components.h"

#include "platform/server_key.h"
#include "platform/text.h"
#include "protocol/frame.h"
#include "protocol/handshake.h"
#include "protocol/requests.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <optional>

namespace hlclient {

using hlproto::Reader;

namespace {

using hl::platform::SameText;

// The first component in `list` whose name matches `name` without regard to case.
// REQUIRES: the registry's mutex is held.
template <typename T>
T* FindNamed(const std::vector<T*>& list, const std::string& name, const std::string& (T::*nameOf)() const) {
  // Walks the list in registration order, so when two components share a name without regard to
  // case, the first one registered wins.
  for (T* component : list)
    if (SameText((component->*nameOf)(), name)) return component;
  return nullptr;
}

// Every live component of the process, for finding them by name and for unhooking the ones
// above a component that goes away.
struct Registry {
  // Guards only the five lists. Socket input and output are serialized by each client's own io_.
  std::mutex mutex;
  std::vector<RemoteServerEngine*> engines;
  std::vector<Client*> clients;
  std::vector<Session*> sessions;
  std::vector<Database*> databases;
  std::vector<Table*> tables;
};

Registry& Reg() {
  static Registry* r = new Registry;  // never destroyed: components may outlive static order
  return *r;
}

template <typename T>
void Remove(std::vector<T*>& list, T* item) {
  // The erase-remove idiom deletes every copy of the pointer, not just the first one.
  list.erase(std::remove(list.begin(), list.end(), item), list.end());
}

using Clock = std::chrono::steady_clock;

// Clamps to 0 once the deadline has passed, because poll would wait forever on a negative
// time-out. With 0 it returns at once and the caller reports the time-out.
int RemainingMs(Clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return left < 0 ? 0 : static_cast<int>(left);
}

// Sends one request and decodes its reply with the same structs the server uses; a reply that
// does not decode is the server's fault, reported as such.
template <typename Request>
typename Request::Reply Ask(Client& client, const Request& request, const Client::Progress& progress = {}) {
  // Request::kKind picks the message kind. Call throws ClientError on an error reply or a lost
  // connection, so only an OK body reaches the decoder.
  std::vector<uint8_t> reply = client.Call(Request::kKind, hlproto::EncodeBody(request), progress);
  try {
    return hlproto::DecodeBody<typename Request::Reply>(reply);
  } catch (const hlproto::ProtocolError&) {
    throw ClientError("The server sent a malformed reply.");
  }
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Transport

int DefaultPort() {
  // A missing or empty variable, a port of 0 (which is also what atoi gives for non-numeric text)
  // or one above 65535 all fall back to the protocol's default port.
  const char* env = std::getenv("HOURLOOM_PORT");
  if (env && *env) {
    int port = std::atoi(env);
    if (port > 0 && port <= 65535) return port;
  }
  return hlproto::kDefaultPort;
}

Transport::Transport() = default;

// Disconnecting first closes every client that reaches the server through this transport. After
// that, any engine still pointing here is unhooked so it keeps no dangling pointer.
Transport::~Transport() {
  SetEnabled(false);
  std::lock_guard lock(Reg().mutex);
  for (auto* e : Reg().engines)
    if (e->GetTransport() == this) e->SetTransport(nullptr);
}

// The matching clients are collected under the registry lock and disconnected after it is
// released. That way the registry is not held while Disconnect waits for a client's io_, which a
// call in progress keeps for its whole round trip.
void Transport::SetEnabled(bool enabled) {
  enabled_ = enabled;
  if (enabled) return;
  std::vector<Client*> clients;
  {
    std::lock_guard lock(Reg().mutex);
    for (auto* c : Reg().clients)
      if (c->ServerEngine() && c->ServerEngine()->GetTransport() == this) clients.push_back(c);
  }
  for (auto* c : clients) c->Disconnect();
}

// "Main@srv" gives "Main". A name with no '@' is returned whole.
std::string Transport::ServerNamePart() const {
  auto at = serverName_.find('@');
  return at == std::string::npos ? serverName_ : serverName_.substr(0, at);
}

// "Main@srv" gives "srv". With no '@' the server is looked for on the loopback address.
std::string Transport::AddressPart() const {
  auto at = serverName_.find('@');
  return at == std::string::npos ? "127.0.0.1" : serverName_.substr(at + 1);
}

// Waits up to waitMs for answers on this transport's port.
std::vector<std::string> Transport::GetServerNames(int waitMs) const { return DiscoverServers(Port(), waitMs); }

// ---------------------------------------------------------------------------------------------
// RemoteServerEngine

RemoteServerEngine::RemoteServerEngine() {
  // Registered on construction so clients and the destructor can find this engine.
  std::lock_guard lock(Reg().mutex);
  Reg().engines.push_back(this);
}

RemoteServerEngine::~RemoteServerEngine() {
  // Disconnects the engine's clients, then clears their engine pointers so none keeps a pointer to
  // the destroyed engine.
  SetActive(false);
  std::lock_guard lock(Reg().mutex);
  Remove(Reg().engines, this);
  for (auto* c : Reg().clients)
    if (c->ServerEngine() == this) c->SetServerEngine(nullptr);
}

// The engine has no connection of its own; it counts as active while any of its clients is.
bool RemoteServerEngine::Active() const {
  std::lock_guard lock(Reg().mutex);
  for (auto* c : Reg().clients)
    if (c->ServerEngine() == this && c->Active()) return true;
  return false;
}

// Activating does nothing here, since connections are made by the clients. Deactivating
// disconnects them, again outside the registry lock.
void RemoteServerEngine::SetActive(bool active) {
  if (active) return;
  std::vector<Client*> clients;
  {
    std::lock_guard lock(Reg().mutex);
    for (auto* c : Reg().clients)
      if (c->ServerEngine() == this) clients.push_back(c);
  }
  for (auto* c : clients) c->Disconnect();
}

// Uses the first active client of this engine. The registry lock is dropped before the request,
// which may wait for the server.
ServerStatistics RemoteServerEngine::GetServerStatistics() {
  Client* client = nullptr;
  {
    std::lock_guard lock(Reg().mutex);
    for (auto* c : Reg().clients)
      if (c->ServerEngine() == this && c->Active()) {
        client = c;
        break;
      }
  }
  if (!client) throw ClientError("The server engine is not connected to a server.");
  return Ask(*client, hlproto::ServerStatisticsRequest{});
}

// ---------------------------------------------------------------------------------------------
// Client

Client::Client() {
  // Registered so that sessions can find this client by name and engines and transports can reach
  // it.
  std::lock_guard lock(Reg().mutex);
  Reg().clients.push_back(this);
}

// Sessions that used this client lose their pointer, so they report themselves inactive instead of
// calling through a destroyed client.
Client::~Client() {
  Disconnect();
  std::lock_guard lock(Reg().mutex);
  Remove(Reg().clients, this);
  for (auto* s : Reg().sessions)
    if (s->client_ == this) s->client_ = nullptr;
}

// Activating an already connected client does nothing. Deactivating always closes the socket.
void Client::SetActive(bool active) {
  if (active) {
    if (!connected_) Connect();
  } else {
    Disconnect();
  }
}

// Taking io_ makes the close wait for any Call in progress. An fd_ of -1 marks "no socket", so
// calling this twice is harmless.
void Client::Disconnect() {
  std::lock_guard lock(io_);
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  connected_ = false;
}

// The transport's settings are read before io_ is taken. One deadline, timeOutMs_ from now, bounds
// the connect and the whole handshake together.
void Client::Connect() {
  if (!engine_) throw ClientError("Client \"" + clientName_ + "\" has no server engine.");
  Transport* transport = engine_->GetTransport();
  if (!transport) throw ClientError("The server engine has no transport.");
  if (!transport->Enabled()) throw ClientError("The transport is not enabled.");
  const std::string serverName = transport->ServerName();
  const std::string where = "server " + serverName;
  const std::string address = transport->AddressPart();
  const int port = transport->Port();
  const auto deadline = Clock::now() + std::chrono::milliseconds(timeOutMs_);

  std::lock_guard lock(io_);
  // Checked again under io_, as another thread may have connected while this one was reading the
  // transport.
  if (connected_) return;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  // A numeric IPv4 address is used directly. Otherwise the name is resolved and the first IPv4
  // result is taken.
  if (::inet_pton(AF_INET, address.c_str(), &addr.sin_addr) != 1) {
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    if (::getaddrinfo(address.c_str(), nullptr, &hints, &found) != 0 || !found)
      throw ClientError("Unable to connect to " + where + ": unknown address \"" + address + "\".");
    addr.sin_addr = reinterpret_cast<sockaddr_in*>(found->ai_addr)->sin_addr;
    ::freeaddrinfo(found);
  }

  // The socket starts non-blocking so that connect can be bounded by poll and the deadline.
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) throw ClientError("Unable to connect to " + where + ": " + std::strerror(errno));
  auto fail = [&](const std::string& why) {
    ::close(fd);
    throw ClientError("Unable to connect to " + where + ": " + why);
  };
  // EINPROGRESS means the connection is under way. Writability signals that it finished, and
  // SO_ERROR tells whether it succeeded.
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    if (errno != EINPROGRESS) fail(std::strerror(errno));
    pollfd p{fd, POLLOUT, 0};
    if (::poll(&p, 1, RemainingMs(deadline)) <= 0) fail("no answer within " + std::to_string(timeOutMs_) + " ms.");
    int error = 0;
    socklen_t len = sizeof error;
    ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &len);
    if (error != 0) fail(std::strerror(error));
  }
  // TCP_NODELAY sends small request frames at once instead of holding them back for Nagle's
  // algorithm.
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  // Connected: from here on the socket blocks, and every wait on it is bounded all the same. Sends
  // pass MSG_DONTWAIT and wait in poll; a reply's first wait is a recv bounded by SO_RCVTIMEO
  // (Call), the others poll for the time that is left.
  if (int flags = ::fcntl(fd, F_GETFL); flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0)
    fail(std::strerror(errno));
  // epoch_ grows with each new socket. Sessions opened on an earlier connection then fail their
  // epoch check in Session::Active.
  fd_ = fd;
  // A new socket has no SO_RCVTIMEO set, so resetting this makes the next Call set the receive
  // time-out again.
  recvTimeoutMs_ = 0;
  connected_ = true;
  ++epoch_;

  // A handshake failure closes the socket and is reported with the "Unable to connect to server …"
  // prefix, whatever exception carried it.
  std::string problem;
  try {
    Handshake(transport->ServerNamePart(), deadline);
  } catch (const std::exception& e) {
    problem = e.what();
  }
  if (!problem.empty()) {
    ::close(fd_);
    fd_ = -1;
    connected_ = false;
    throw ClientError("Unable to connect to " + where + ": " + problem);
  }
}

// The handshake (docs/protocol.md): the server's challenge, our Hello with the proof that we know
// the key, the server's reply with its own proof. Throws with the reason.
// REQUIRES: io_ held, fd_ connected.
void Client::Handshake(const std::string& serverName, std::chrono::steady_clock::time_point deadline) {
  const std::string noAnswer = "no answer within " + std::to_string(timeOutMs_) + " ms.";
  hlproto::FrameParser parser;
  // A recv can bring more than one frame. The bytes past the current frame stay here for the next
  // receive.
  std::vector<uint8_t> pending;  // bytes received after the frame in hand
  // Reads one whole frame, feeding leftover bytes first and receiving only when none are left.
  // Each wait is bounded by the shared deadline.
  auto receive = [&]() -> hlproto::Frame {
    uint8_t buf[4096];
    while (true) {
      if (!pending.empty()) {
        size_t used = 0;
        auto result = parser.Feed(pending.data(), pending.size(), used);
        pending.erase(pending.begin(), pending.begin() + static_cast<std::ptrdiff_t>(used));
        if (result == hlproto::FrameParser::Result::kBad) throw ClientError("the server does not speak our protocol.");
        if (result == hlproto::FrameParser::Result::kGood) return parser.TakeFrame();
        continue;
      }
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, RemainingMs(deadline)) <= 0) throw ClientError(noAnswer);
      ssize_t n = ::recv(fd_, buf, sizeof buf, MSG_DONTWAIT);
      if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
      if (n <= 0) throw ClientError("the connection was closed.");
      pending.assign(buf, buf + n);
    }
  };
  // The server's error frame is the reason, said by the server.
  auto refusedBy = [](const hlproto::Frame& frame) {
    try {
      return hlproto::DecodeBody<hlproto::ErrorReply>(frame.body).message;
    } catch (const hlproto::ProtocolError&) {
      return std::string("the server refused the connection.");
    }
  };

  // The server speaks first. Its first frame is either its refusal or the challenge; anything else
  // means another protocol.
  hlproto::Frame first = receive();
  if (first.kind == hlproto::kError) throw ClientError(refusedBy(first));
  if (first.kind != hlproto::kChallenge) throw ClientError("the server does not speak our protocol.");
  hlproto::Challenge challenge;
  try {
    challenge = hlproto::DecodeBody<hlproto::Challenge>(first.body);
  } catch (const hlproto::ProtocolError&) {
    throw ClientError("the server sent a malformed challenge.");
  }
  if (challenge.version != hlproto::kProtocolVersion)
    throw ClientError("the server speaks protocol version " + std::to_string(challenge.version) + ", not " +
                      std::to_string(hlproto::kProtocolVersion) + ".");
  // The nonce must have the protocol's exact size before it goes into the proofs.
  if (challenge.serverNonce.size() != hlproto::kNonceSize) throw ClientError("the server sent a malformed challenge.");

  hlproto::HelloRequest hello;
  hello.clientName = clientName_;
  hello.serverName = serverName;
  hello.clientNonce.resize(hlproto::kNonceSize);
  // A fresh random client nonce makes each proof differ from connection to connection.
  hl::platform::RandomBytes(hello.clientNonce.data(), hello.clientNonce.size());
  // Without the key we still ask, and the server says why it refuses; our own reason follows.
  std::optional<hl::platform::ServerKey> key;
  std::string keyProblem;
  try {
    key = hl::platform::ReadServerKey(KeyFile());
    hello.proof = hlproto::ClientProof(*key, challenge.serverNonce, hello.clientNonce);
  } catch (const hl::platform::ServerKeyError& e) {
    keyProblem = e.what();
  }

  // The Hello uses the next request id, so ids keep increasing across the handshake and the later
  // calls.
  auto frame = hlproto::EncodeFrame(hlproto::kHello, nextRequest_++, hlproto::EncodeBody(hello));
  size_t sent = 0;
  while (sent < frame.size()) {
    // MSG_NOSIGNAL keeps a closed peer from raising SIGPIPE. On EAGAIN or EINTR the loop waits for
    // writability until the deadline.
    ssize_t n = ::send(fd_, frame.data() + sent, frame.size() - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      sent += static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
      pollfd p{fd_, POLLOUT, 0};
      if (::poll(&p, 1, RemainingMs(deadline)) > 0) continue;
    }
    throw ClientError("the connection was closed.");
  }

  hlproto::Frame reply;
  try {
    reply = receive();
  } catch (const ClientError& e) {
    // The key problem is appended to a time-out or closed connection too, as it may be the cause.
    throw ClientError(e.what() + (keyProblem.empty() ? std::string() : " " + keyProblem));
  }
  if (reply.kind == hlproto::kError)
    throw ClientError(refusedBy(reply) + (keyProblem.empty() ? std::string() : " " + keyProblem));
  if (reply.kind != hlproto::kOk) throw ClientError("the server does not speak our protocol.");
  hlproto::HelloReply welcome;
  try {
    welcome = hlproto::DecodeBody<hlproto::HelloReply>(reply.body);
  } catch (const hlproto::ProtocolError&) {
    throw ClientError("the server sent a malformed reply to Hello.");
  }
  // Only the holder of the key could have answered with this proof.
  if (!key || !hlproto::ProofMatches(hlproto::ServerProof(*key, challenge.serverNonce, hello.clientNonce),
                                     welcome.serverProof))
    throw ClientError("the server did not prove that it knows the server key.");
}

// An empty keyFile_ means the platform's default key file for clients.
std::string Client::KeyFile() const { return keyFile_.empty() ? hl::platform::ClientServerKeyFile() : keyFile_; }

// Everything up to the reply runs under io_, so each client has one request in flight. A lost
// connection is only recorded in `lost` and handled after the lock is released, because
// ConnectionLost calls Disconnect and perhaps Connect, which take io_ again.
std::vector<uint8_t> Client::Call(uint16_t kind, const std::vector<uint8_t>& body, const Progress& progress) {
  std::string lost;
  {
    std::lock_guard lock(io_);
    if (!connected_) throw ClientError("Client \"" + clientName_ + "\" is not connected to a server.");
    const uint32_t id = nextRequest_++;
    const int timeOutMs = timeOutMs_;
    const auto timeOut = std::chrono::milliseconds(timeOutMs);
    // Made variable, as each progress frame from the server pushes the deadline a full time-out
    // further.
    auto deadline = Clock::now() + timeOut;
    // The failure texts are made only when needed: a probe's round trip is a few microseconds.
    const auto timeout = [timeOutMs] { return "The server did not answer within " + std::to_string(timeOutMs) + " ms."; };
    // The socket's own limit on a recv is the time-out, set once for as long as it stays the same.
    // A time-out too short to be worth it (or one the socket refuses) leaves every wait to poll.
    if (recvTimeoutMs_ != timeOutMs) {
      recvTimeoutMs_ = 0;
      // Splits milliseconds into seconds and microseconds: 2500 ms gives {2, 500000}.
      const timeval tv{timeOutMs / 1000, (timeOutMs % 1000) * 1000};
      // recvTimeoutMs_ stays 0 when the limit is too short or refused, and every wait then goes
      // through poll.
      if (timeOutMs >= kMinRecvTimeoutMs && ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) == 0)
        recvTimeoutMs_ = timeOutMs;
    }
    const char* const closed = "The connection to the server was lost.";
    // Kept from call to call (under io_), and given back after a large request.
    std::vector<uint8_t>& frame = sendBuffer_;
    try {
      // Encodes into the reused buffer. A body the frame format cannot carry is reported as too
      // large, and nothing is sent.
      hlproto::EncodeFrameInto(frame, kind, id, body);
    } catch (const hlproto::ProtocolError& e) {
      throw ClientError("The request is too large to send.");
    }
    // Runs at scope end on every path, throws included. A buffer grown past 64 KiB by a large
    // request is released, and small ones keep their capacity.
    struct GiveBack {
      std::vector<uint8_t>& buffer;
      ~GiveBack() {
        if (buffer.capacity() > 64 * 1024) std::vector<uint8_t>().swap(buffer);
      }
    } giveBack{frame};
    // Whether the whole time-out is still ahead: true until a wait has taken some of it.
    bool wholeWait = true;
    size_t sent = 0;
    // A send that cannot proceed waits in poll, which uses up part of the time-out, so wholeWait
    // is cleared and the reply is then read through poll as well.
    while (lost.empty() && sent < frame.size()) {
      ssize_t n = ::send(fd_, frame.data() + sent, frame.size() - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n > 0) {
        sent += static_cast<size_t>(n);
      } else if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
        wholeWait = false;
        pollfd p{fd_, POLLOUT, 0};
        if (::poll(&p, 1, RemainingMs(deadline)) <= 0) lost = timeout();
      } else {
        lost = closed;
      }
    }
    // A new parser each call; only the byte buffer is reused between calls.
    hlproto::FrameParser parser;
    // Kept from call to call (the calls of a client follow one another under io_), not cleared.
    std::vector<uint8_t>& buf = recvBuffer_;
    // have is the number of bytes received into buf and offset how far the parser has used them.
    // offset == have means a new recv is needed.
    if (buf.empty()) buf.resize(64 * 1024);
    size_t have = 0, offset = 0;
    while (lost.empty()) {
      if (offset == have) {
        ssize_t n;
        if (recvTimeoutMs_ > 0 && wholeWait) {
          // The whole time-out is ahead: one recv that waits at most that long, where a poll and
          // a recv would be two system calls for every reply.
          wholeWait = false;
          n = ::recv(fd_, buf.data(), buf.size(), 0);
          // With SO_RCVTIMEO set, EAGAIN or EWOULDBLOCK from a blocking recv means the time-out
          // ran out.
          if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            lost = timeout();
            break;
          }
        } else {
          pollfd p{fd_, POLLIN, 0};
          int ready = ::poll(&p, 1, RemainingMs(deadline));
          if (ready < 0 && errno == EINTR) continue;
          if (ready <= 0) {
            lost = timeout();
            break;
          }
          n = ::recv(fd_, buf.data(), buf.size(), MSG_DONTWAIT);
          if (n < 0 && errno == EAGAIN) continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
          lost = closed;
          break;
        }
        have = static_cast<size_t>(n);
        offset = 0;
      }
      size_t used = 0;
      auto result = parser.Feed(buf.data() + offset, have - offset, used);
      offset += used;
      if (result == hlproto::FrameParser::Result::kBad) {
        lost = "The server sent a malformed reply.";
        break;
      }
      if (result != hlproto::FrameParser::Result::kGood) continue;
      hlproto::Frame reply = parser.TakeFrame();
      // Replies to earlier requests, such as one that timed out, are skipped by id.
      if (reply.requestId != id) continue;  // a late reply to an earlier request
      if (reply.kind == hlproto::kProgress) {
        // A progress frame restarts the full time-out, so a long operation stays alive as long as
        // the server keeps reporting, however long it takes in total.
        deadline = Clock::now() + timeOut;
        wholeWait = true;
        if (!progress) continue;
        hlproto::ProgressReply report;
        try {
          report = hlproto::DecodeBody<hlproto::ProgressReply>(reply.body);
        } catch (const hlproto::ProtocolError&) {
          // The report is dropped, but the deadline has already been renewed.
          continue;  // a sign of life all the same
        }
        progress(report.done, report.total);
        continue;
      }
      // Requests are answered one at a time, so nothing may follow the reply.
      if (reply.kind == hlproto::kOk) return std::move(reply.body);
      // An error reply ends only this request; the connection stays open.
      if (reply.kind == hlproto::kError) {
        std::string message;
        try {
          message = hlproto::DecodeBody<hlproto::ErrorReply>(reply.body).message;
        } catch (const hlproto::ProtocolError&) {
          message = "The server reported an error.";
        }
        throw ClientError(message);
      }
      // Any other frame kind leaves the connection in an unknown state and is treated as lost.
      lost = "The server sent an unexpected reply.";
    }
  }
  ConnectionLost(lost);
  return {};
}

// Closes the socket, then lets OnConnectionLost ask for a reconnect. The failed request is never
// resent, so the caller always gets the error, whether or not the reconnect worked.
void Client::ConnectionLost(const std::string& message) {
  Disconnect();
  bool retry = false;
  if (OnConnectionLost) OnConnectionLost(*this, retry);
  if (retry) {
    try {
      Connect();
    } catch (const ClientError&) {
      // The request fails all the same; the client stays closed.
    }
  }
  throw ClientError(message);
}

// ---------------------------------------------------------------------------------------------
// Session

Session::Session() {
  // Registered so that databases and tables can find this session by name.
  std::lock_guard lock(Reg().mutex);
  Reg().sessions.push_back(this);
}

// Databases and tables opened through this session lose their pointer to it and report themselves
// inactive.
Session::~Session() {
  Close();
  std::lock_guard lock(Reg().mutex);
  Remove(Reg().sessions, this);
  for (auto* d : Reg().databases)
    if (d->session_ == this) d->session_ = nullptr;
  for (auto* t : Reg().tables)
    if (t->session_ == this) t->session_ = nullptr;
}

// The epoch check makes a session inactive after its client reconnects, even though the client
// itself is active again.
bool Session::Active() const {
  return open_ && client_ && client_->Active() && client_->Epoch() == clientEpoch_;
}

Client& Session::ActiveClient() {
  if (!Active()) throw ClientError("Session \"" + sessionName_ + "\" is not active.");
  return *client_;
}

// The client is looked up by name on every activation. The session's fields are set only after the
// server's reply, so a failed open leaves it inactive.
void Session::SetActive(bool active) {
  if (active) {
    if (Active()) return;
    open_ = false;
    Client* found = nullptr;
    {
      std::lock_guard lock(Reg().mutex);
      found = FindNamed(Reg().clients, clientName_, &Client::ClientName);
    }
    if (!found) throw ClientError("Client \"" + clientName_ + "\" not found.");
    found->Open();
    serverId_ = Ask(*found, hlproto::OpenSessionRequest{sessionName_}).id;
    client_ = found;
    clientEpoch_ = found->Epoch();
    open_ = true;
    // A new epoch makes databases and tables opened on the previous server session inactive.
    ++epoch_;
    return;
  }
  // open_ is cleared before the close request, so the session is inactive even when that request
  // fails.
  bool wasActive = Active();
  open_ = false;
  if (wasActive) {
    try {
      Ask(*client_, hlproto::CloseSessionRequest{serverId_});
    } catch (const ClientError&) {
      // The server frees the session with the connection anyway.
    }
  }
}

// Returns 0 on success, 1 when the session is not active and 2 when the request fails.
int Session::GetServerDateTime(hlff2::DateTime& serverTime) {
  if (!Active()) return 1;
  try {
    serverTime.msSinceEpoch = Ask(*client_, hlproto::ServerDateTimeRequest{}).msSinceEpoch;
    return 0;
  } catch (const std::exception&) {
    return 2;
  }
}

// ActiveClient throws when the session is not active, so each wrapper below fails before it sends
// anything.
bool Session::IsAlias(const std::string& alias) {
  return Ask(ActiveClient(), hlproto::IsAliasRequest{alias}).value;
}

std::string Session::GetAliasPath(const std::string& alias) {
  return Ask(ActiveClient(), hlproto::AliasPathRequest{alias}).text;
}

void Session::AddAlias(const std::string& alias, const std::string& path) {
  Ask(ActiveClient(), hlproto::AddAliasRequest{alias, path});
}

void Session::ModifyAlias(const std::string& alias, const std::string& newAlias, const std::string& path) {
  Ask(ActiveClient(), hlproto::ModifyAliasRequest{alias, newAlias, path});
}

void Session::DeleteAlias(const std::string& alias) {
  Ask(ActiveClient(), hlproto::DeleteAliasRequest{alias});
}

void Session::GetAliasNames(std::vector<std::string>& list) {
  list.clear();
  // The output list is replaced, not appended to.
  list = Ask(ActiveClient(), hlproto::AliasNamesRequest{}).names;
}

void Session::GetTableNames(const std::string& alias, std::vector<std::string>& list) {
  list.clear();
  list = Ask(ActiveClient(), hlproto::AliasTableNamesRequest{alias}).names;
}

// Returns the count reported in the reply.
int Session::CloseInactiveTables() {
  return static_cast<int>(Ask(ActiveClient(), hlproto::CloseInactiveTablesRequest{}).tables);
}

RebuildStatus Session::GetRebuildStatus(uint32_t rebuildId) {
  return Ask(ActiveClient(), hlproto::RebuildStatusRequest{rebuildId});
}

uint64_t Session::GetCommandHandlerStatistics(int handlerIndex, int transportIndex) {
  hlproto::HandlerStatisticsRequest request{static_cast<uint32_t>(handlerIndex), static_cast<uint32_t>(transportIndex)};
  return Ask(ActiveClient(), request).value;
}

// ---------------------------------------------------------------------------------------------
// Database

Database::Database() {
  // Registered so that tables can find this database by name.
  std::lock_guard lock(Reg().mutex);
  Reg().databases.push_back(this);
}

// Tables opened through this database lose their pointer to it.
Database::~Database() {
  Close();
  std::lock_guard lock(Reg().mutex);
  Remove(Reg().databases, this);
  for (auto* t : Reg().tables)
    if (t->database_ == this) t->database_ = nullptr;
}

// Inactive once its session reopens, through the epoch compared here.
bool Database::Active() const {
  return open_ && session_ && session_->Active() && session_->Epoch() == sessionEpoch_;
}

Session& Database::ActiveSession() {
  if (!Active()) throw ClientError("Database \"" + databaseName_ + "\" is not active.");
  return *session_;
}

// The session is found by name and opened as needed. Its server id tells the server which session
// the database belongs to.
void Database::SetActive(bool active) {
  if (active) {
    if (Active()) return;
    open_ = false;
    Session* found = nullptr;
    {
      std::lock_guard lock(Reg().mutex);
      found = FindNamed(Reg().sessions, sessionName_, &Session::SessionName);
    }
    if (!found) throw ClientError("Session \"" + sessionName_ + "\" not found.");
    found->Open();
    // With no alias set, the database name is used as the alias.
    const std::string alias = aliasName_.empty() ? databaseName_ : aliasName_;
    serverId_ = Ask(found->ActiveClient(), hlproto::OpenDatabaseRequest{found->ServerId(), alias}).id;
    session_ = found;
    sessionEpoch_ = found->Epoch();
    open_ = true;
    ++epoch_;
    return;
  }
  // open_ is cleared before the close request, so a failed close still leaves the database
  // inactive.
  bool wasActive = Active();
  open_ = false;
  if (wasActive) {
    try {
      Ask(session_->ActiveClient(), hlproto::CloseDatabaseRequest{serverId_});
    } catch (const ClientError&) {
    }
  }
}

void Database::GetTableNames(std::vector<std::string>& list) {
  list.clear();
  list = Ask(ActiveSession().ActiveClient(), hlproto::DatabaseTableNamesRequest{serverId_}).names;
}

void Database::CreateTable(bool overwrite, const std::string& tableName, const hlff2::Dictionary& dictionary) {
  // The name is checked here, before anything is sent to the server.
  if (tableName.size() > hlproto::kMaxNameLength) throw ClientError("The table name is longer than 255 characters.");
  Ask(ActiveSession().ActiveClient(), hlproto::CreateTableRequest{serverId_, tableName, overwrite, dictionary.ToStream()});
}

uint32_t Database::PackTable(const std::string& tableName) {
  if (tableName.size() > hlproto::kMaxNameLength) throw ClientError("The table name is longer than 255 characters.");
  return Ask(ActiveSession().ActiveClient(), hlproto::PackTableRequest{serverId_, tableName}).id;
}

void Database::DeleteTable(const std::string& tableName) {
  Ask(ActiveSession().ActiveClient(), hlproto::DeleteTableRequest{serverId_, tableName});
}

// ---------------------------------------------------------------------------------------------
// Table

Table::Table() {
  // Registered so that sessions and databases can clear their pointers in it when they are
  // destroyed.
  std::lock_guard lock(Reg().mutex);
  Reg().tables.push_back(this);
}

// Nothing keeps a pointer to a table, so removing it from the registry is enough.
Table::~Table() {
  Close();
  std::lock_guard lock(Reg().mutex);
  Remove(Reg().tables, this);
}

// A table hangs on either a database or a session. Its parent's epoch must be the one seen when
// the table opened.
bool Table::Active() const {
  if (!open_) return false;
  if (database_) return database_->Active() && database_->Epoch() == parentEpoch_;
  if (session_) return session_->Active() && session_->Epoch() == parentEpoch_;
  return false;
}

// Reaches the client through whichever parent the table was opened with.
Client& Table::ActiveClient() {
  if (!Active()) throw ClientError("Table \"" + tableName_ + "\" is not active.");
  return database_ ? database_->ActiveSession().ActiveClient() : session_->ActiveClient();
}

// The old links and ownDatabaseId_ are cleared first, so a failed open leaves the table inactive
// and not attached to any parent.
void Table::SetActive(bool active) {
  if (active) {
    if (Active()) return;
    open_ = false;
    database_ = nullptr;
    session_ = nullptr;
    ownDatabaseId_ = 0;
    if (tableName_.empty()) throw ClientError("The table has no name.");
    if (tableName_.size() > hlproto::kMaxNameLength) throw ClientError("The table name is longer than 255 characters.");
    Database* db = nullptr;
    Session* session = nullptr;
    {
      std::lock_guard lock(Reg().mutex);
      // A database component matches on its name and, when a session name is set, on its session's
      // name as well.
      for (auto* d : Reg().databases)
        if (SameText(d->DatabaseName(), databaseName_) &&
            (sessionName_.empty() || SameText(d->SessionName(), sessionName_))) {
          db = d;
          break;
        }
      // The session is looked up only when no database matched, for opening the name as an alias.
      if (!db) session = FindNamed(Reg().sessions, sessionName_, &Session::SessionName);
    }
    uint32_t databaseId = 0;
    Client* client = nullptr;
    if (db) {
      db->Open();
      databaseId = db->ServerId();
      client = &db->ActiveSession().ActiveClient();
    } else {
      // No database component of that name: the name is an alias, opened for this table alone.
      if (!session) throw ClientError("Session \"" + sessionName_ + "\" not found.");
      session->Open();
      client = &session->ActiveClient();
      databaseId = Ask(*client, hlproto::OpenDatabaseRequest{session->ServerId(), databaseName_}).id;
      // Recorded so that closing the table also closes this database on the server.
      ownDatabaseId_ = databaseId;
    }
    // What the server opened for a table that then fails to open here is closed again, so the
    // table is not left "in use" on the server.
    uint32_t cursorId = 0;
    // Only what this attempt opened is closed, and only while the client is still connected.
    // Errors from these closes are ignored, since the original failure is the one rethrown.
    auto closeOnServer = [&] {
      if (!client->Active()) return;
      try {
        if (cursorId != 0) Ask(*client, hlproto::CloseTableRequest{cursorId});
        if (ownDatabaseId_ != 0) Ask(*client, hlproto::CloseDatabaseRequest{ownDatabaseId_});
      } catch (const ClientError&) {
      }
    };
    try {
      hlproto::OpenTableReply opened = Ask(*client, hlproto::OpenTableRequest{databaseId, tableName_, readOnly_});
      cursorId = opened.cursorId;
      const std::vector<uint8_t>& stream = opened.dictionary;
      try {
        // A dictionary that cannot be read is reported with the reader's reason, and the cursor
        // just opened is closed again by the handler below.
        dictionary_ = std::make_shared<hlff2::Dictionary>(hlff2::Dictionary::FromStream(stream.data(), stream.size()));
      } catch (const std::exception& e) {
        throw ClientError(std::string("The server sent a data dictionary that cannot be read: ") + e.what());
      }
    } catch (...) {
      closeOnServer();
      ownDatabaseId_ = 0;
      throw;
    }
    // The table's state is committed only once every step has succeeded.
    cursorId_ = cursorId;
    database_ = db;
    session_ = db ? nullptr : session;
    parentEpoch_ = db ? db->Epoch() : session->Epoch();
    open_ = true;
    return;
  }
  // open_ is cleared first. The close requests are sent only if the table was really active, and
  // their failures are ignored.
  bool wasActive = Active();
  open_ = false;
  if (wasActive) {
    try {
      Client& client = database_ ? database_->ActiveSession().ActiveClient() : session_->ActiveClient();
      Ask(client, hlproto::CloseTableRequest{cursorId_});
      if (ownDatabaseId_ != 0) Ask(client, hlproto::CloseDatabaseRequest{ownDatabaseId_});
    } catch (const ClientError&) {
    }
  }
  // Reset on every close path, whether or not the close requests were sent.
  ownDatabaseId_ = 0;
}

int64_t Table::RecordCount() {
  return Ask(ActiveClient(), hlproto::RecordCountRequest{cursorId_}).count;
}

// Both tables must use the same client object, because the server resolves both cursor ids on one
// connection. The progress callback receives the server's progress reports.
int64_t Table::CopyRecords(Table& source, bool blobs, const Client::Progress& progress) {
  Client& client = ActiveClient();
  Client& sourceClient = source.ActiveClient();
  if (&client != &sourceClient) throw ClientError("Records can be copied only between tables of the same client.");
  return Ask(client, hlproto::CopyRecordsRequest{cursorId_, source.cursorId_, blobs}, progress).count;
}

// dictionary_ is set on a successful open and SetActive(false) leaves it in place, so this throws
// only for a table never opened.
const hlff2::Dictionary& Table::Dictionary() const {
  if (!dictionary_) throw ClientError("Table \"" + tableName_ + "\" has not been opened.");
  return *dictionary_;
}

std::vector<std::string> Table::FieldNames() const {
  std::vector<std::string> names;
  for (const auto& f : Dictionary().Fields()) names.push_back(f.name);
  return names;
}

// One type name per field, in the dictionary's field order.
std::vector<std::string> Table::FieldTypeNames() const {
  std::vector<std::string> names;
  for (const auto& f : Dictionary().Fields()) names.push_back(hlff2::TypeName(f.type));
  return names;
}

// Reads in batches of at most kMaxRowsPerRead. A batch shorter than asked for means the table
// ended, which stops the loop. With M for kMaxRowsPerRead, a count of 2M + 5 asks for M, M, then 5
// rows. ActiveClient is checked on each batch.
std::vector<Row> Table::ReadRows(int64_t start, int count) {
  std::vector<Row> rows;
  while (count > 0) {
    int ask = std::min(count, hlproto::kMaxRowsPerRead);
    hlproto::ReadRowsReply reply =
        Ask(ActiveClient(), hlproto::ReadRowsRequest{cursorId_, start, static_cast<uint32_t>(ask)});
    const auto n = static_cast<int>(reply.rows.size());
    for (auto& row : reply.rows) rows.push_back(Row{row.ref, std::move(row.texts)});
    if (n < ask) break;
    start += n;
    count -= ask;
  }
  return rows;
}

// The values are sent in the order given. The result is the value field of the server's reply.
uint64_t Table::Insert(const std::vector<hlff2::Value>& values) {
  return Ask(ActiveClient(), hlproto::InsertRecordRequest{cursorId_, {values}}).value;
}

void Table::Delete(uint64_t ref) {
  Ask(ActiveClient(), hlproto::DeleteRecordRequest{cursorId_, ref});
}

// Returns the record's values as the server decoded them.
std::vector<hlff2::Value> Table::ReadRecord(uint64_t ref) {
  return Ask(ActiveClient(), hlproto::ReadRecordRequest{cursorId_, ref}).values;
}

}  // namespace hlclient
