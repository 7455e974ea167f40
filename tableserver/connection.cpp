/*
 * Serves one client socket. Run sends a challenge nonce, reads bytes into a FrameParser and hands
 * each complete frame to Dispatch, which finds its handler in a static table and builds the reply
 * that SendFrame writes back. Until a Hello with a correct key proof arrives, frames are capped in
 * size, a receive deadline runs from the connect, and failed proofs are counted per address by the
 * server's limiter. Requests marked for heartbeats wake a helper thread that sends Progress frames
 * while they run; both threads send through sendMutex_. Sessions, databases and cursors live in
 * per-connection maps under ids from one counter; closing one closes what depends on it and
 * adjusts the server's counters.
 */
#include "tableserver/connection.h"

#include "platform/server_key.h"
#include "platform/text.h"
#include "protocol/handshake.h"
#include "protocol/messages.h"
#include "tableserver/error.h"
#include "tableserver/server.h"
#include "tableserver/table_copy.h"

#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <iterator>
#include <mutex>

namespace hlsrv {

using hlproto::ProtocolError;
using hlproto::Reader;
using hlproto::Writer;
using hl::platform::SameText;

namespace {


// Until the client has shown the key, a frame is no larger than a Hello needs (two names, two
// nonces: a few hundred bytes): a stranger must not make the server hold the largest frame for
// each of the connections it opens.
constexpr uint32_t kMaxPayloadBeforeHello = 64 * 1024;

// A Hello that is not accepted: answered with its message, then the connection is closed.
class Refusal : public std::runtime_error {
 public:
  // A separate type from ServerError, so that Dispatch answers it and then closes the connection.
  explicit Refusal(const std::string& message) : std::runtime_error(message) {}
};

std::string Seconds(std::chrono::steady_clock::duration wait) {
  // Rounded up, so a wait of 1.2 s shows as "2 seconds" and a positive wait never shows as 0.
  auto seconds = std::chrono::ceil<std::chrono::seconds>(wait).count();
  return std::to_string(seconds) + (seconds == 1 ? " second" : " seconds");
}

// How long a recv may wait; zero for ever.
void SetReceiveTimeout(int fd, std::chrono::milliseconds wait) {
  // Milliseconds are split into seconds and microseconds: 1500 ms gives {1, 500000}. A zero
  // timeval turns the timeout off; the result of setsockopt is not checked.
  timeval tv{static_cast<time_t>(wait.count() / 1000), static_cast<suseconds_t>(wait.count() % 1000 * 1000)};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
}

}  // namespace

// The descriptor belongs to this object from here on and is closed by the destructor.
Connection::Connection(Server& server, int fd, std::string peer) : server_(server), fd_(fd), peer_(std::move(peer)) {}

Connection::~Connection() {
  if (fd_ >= 0) ::close(fd_);
}

// Shutting the socket down makes a recv blocked in Run return, so Run ends; the descriptor stays
// open until the destructor.
void Connection::Abort() { ::shutdown(fd_, SHUT_RDWR); }

void Connection::Run() {
  // Starts with the small pre-Hello limit on frame size.
  hlproto::FrameParser parser(kMaxPayloadBeforeHello);
  // Set once the parser has been replaced with a full-size one after the Hello.
  bool wholeFrames = false;
  std::vector<uint8_t> buffer(64 * 1024);
  // The time for the Hello counts from the connect, not from the last byte: a client that sends
  // a byte now and then must not hold a connection (one of the server's few) without the key.
  const auto helloDeadline = std::chrono::steady_clock::now() + std::chrono::seconds(kHelloWaitSeconds);
  // When the address is blocked or the challenge cannot be sent, the loop does not run, but the
  // cleanup below still does.
  bool open = SendChallenge();
  while (open) {
    if (!greeted_) {
      // Rounded up, so a remainder below one millisecond becomes 1 ms rather than 0, which would
      // mean no timeout at all.
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(helloDeadline - std::chrono::steady_clock::now());
      // The Hello deadline has passed: the connection ends.
      if (left <= std::chrono::milliseconds::zero()) break;
      SetReceiveTimeout(fd_, left);
    }
    ssize_t n = ::recv(fd_, buffer.data(), buffer.size(), 0);
    // Interrupted by a signal: try again.
    if (n < 0 && errno == EINTR) continue;
    // 0 means the peer closed; a timeout or any other error also ends the loop.
    if (n <= 0) break;
    size_t offset = 0;
    // One recv may hold several frames or only part of one, so the bytes are fed until all are
    // consumed or the connection is to close.
    while (open && offset < static_cast<size_t>(n)) {
      size_t used = 0;
      auto result = parser.Feed(buffer.data() + offset, static_cast<size_t>(n) - offset, used);
      offset += used;
      // A malformed frame closes the connection without an answer.
      if (result == hlproto::FrameParser::Result::kBad) {
        open = false;
      } else if (result == hlproto::FrameParser::Result::kGood) {
        const hlproto::Frame frame = parser.TakeFrame();
        Reply reply = Dispatch(frame);
        // The connection stays open only when the reply was meant to be sent, was sent, and does
        // not ask for the close.
        open = reply.send && SendFrame(reply.kind, frame.requestId, reply.body) && !reply.close;
        // A frame ends where the Hello ends: the next one starts afresh, with the full size.
        if (greeted_ && !wholeFrames) {
          // Bytes that followed the Hello in the same recv are still to be fed, and go to the new
          // parser from the next frame boundary on.
          parser = hlproto::FrameParser();
          wholeFrames = true;
        }
      }
    }
  }
  // The heartbeat thread is stopped first, so it cannot send on a socket being shut down.
  StopHeartbeat();
  // The peer learns at once that we are done; the descriptor itself is closed when the server
  // reaps this connection.
  ::shutdown(fd_, SHUT_RDWR);
  // Closes every session, and with them every database and cursor, releasing their tables.
  CloseEverything();
  // Clients are counted only from a successful Hello, so only a greeted connection takes one off.
  if (greeted_) --server_.clients;
  // Set last, after all of the cleanup above.
  done_ = true;
}

Connection::Reply Connection::Dispatch(const hlproto::Frame& frame) {
  // Every frame counts, refused ones included.
  server_.CountMessage();
  // Heartbeat frames carry this id, so the client can tie them to the request.
  currentRequest_ = frame.requestId;
  Reply reply;
  reply.kind = hlproto::kOk;
  const Handler* handler = FindHandler(frame.kind);
  // Heartbeats start once the client has said who it is.
  const bool heartbeats = greeted_ && handler && handler->heartbeats;
  if (heartbeats) BeginBusy();
  auto refuse = [&](const std::string& message) {
    reply.kind = hlproto::kError;
    reply.body = hlproto::EncodeBody(hlproto::ErrorReply{message});
    // A refusal is answered and then the connection is closed.
    reply.close = true;
  };
  try {
    // Before the Hello, every other kind is refused.
    if (!greeted_ && frame.kind != hlproto::kHello)
      throw Refusal(std::string(kRefusedPrefix) + "the connection must begin with Hello, not " + hlproto::KindName(frame.kind) +
                    ".");
    if (!handler) throw ServerError("Unknown request " + hlproto::KindName(frame.kind) + ".");
    Reader in(frame.body);
    Writer out(reply.body);
    // The handler decodes the body from `in` and writes its reply into reply.body through `out`.
    handler->run(*this, in, out);
  } catch (const Refusal& e) {
    refuse(e.what());
  } catch (const ProtocolError& e) {
    // After the Hello, a body that cannot be decoded closes the connection without a reply; before
    // it, the client is told the protocol version, since a different version is the likely cause.
    if (greeted_) {
      reply.send = false;
      reply.close = true;
    } else {
      refuse(std::string(kRefusedPrefix) + "the Hello message is not understood (" + e.what() +
             "); this server speaks protocol version " + std::to_string(hlproto::kProtocolVersion) + ".");
    }
  } catch (const std::exception& e) {
    reply.kind = hlproto::kError;
    reply.body = hlproto::EncodeBody(hlproto::ErrorReply{e.what()});
    // After the Hello an error is answered and the connection stays open; before it, the
    // connection is closed.
    reply.close = !greeted_;  // one Hello per connection
  } catch (...) {
    reply.kind = hlproto::kError;
    reply.body = hlproto::EncodeBody(hlproto::ErrorReply{"The server failed to carry out the request."});
    reply.close = !greeted_;
  }
  // All exceptions are caught above, so every busy period that began here also ends here.
  if (heartbeats) EndBusy();
  return reply;
}

template <typename Request, auto Method>
void Connection::Invoke(Connection& connection, Reader& in, Writer& out) {
  // Decodes the request type from the body and ends the reader before the member function is
  // called; its reply is encoded straight into the output.
  Request request;
  request.DecodeFrom(in);
  in.End();
  (connection.*Method)(request).EncodeTo(out);
}

const Connection::Handler* Connection::FindHandler(uint16_t kind) {
  using namespace hlproto;
  // Whether a request waits for a table: it locks a table, or the file of one, that another
  // client's request may hold (a copy holds both of its tables throughout). Every request from
  // the table list on sends heartbeats: those that wait, and those that take long.
  static constexpr Handler kHandlers[] = {
      // {kind, handler, waits for a table, sends heartbeats}
      {kHello, &Invoke<HelloRequest, &Connection::OnHello>, false, false},
      {kServerDateTime, &Invoke<ServerDateTimeRequest, &Connection::OnServerDateTime>, false, false},
      {kServerStatistics, &Invoke<ServerStatisticsRequest, &Connection::OnServerStatistics>, false, false},
      {kHandlerStatistics, &Invoke<HandlerStatisticsRequest, &Connection::OnHandlerStatistics>, false, false},
      {kOpenSession, &Invoke<OpenSessionRequest, &Connection::OnOpenSession>, false, false},
      {kCloseSession, &Invoke<CloseSessionRequest, &Connection::OnCloseSession>, false, false},
      {kIsAlias, &Invoke<IsAliasRequest, &Connection::OnIsAlias>, false, false},
      {kAliasPath, &Invoke<AliasPathRequest, &Connection::OnAliasPath>, false, false},
      {kAddAlias, &Invoke<AddAliasRequest, &Connection::OnAddAlias>, false, false},
      {kModifyAlias, &Invoke<ModifyAliasRequest, &Connection::OnModifyAlias>, false, false},
      {kDeleteAlias, &Invoke<DeleteAliasRequest, &Connection::OnDeleteAlias>, false, false},
      {kAliasNames, &Invoke<AliasNamesRequest, &Connection::OnAliasNames>, false, false},
      {kAliasTableNames, &Invoke<AliasTableNamesRequest, &Connection::OnAliasTableNames>, false, true},
      {kCloseInactiveTables, &Invoke<CloseInactiveTablesRequest, &Connection::OnCloseInactiveTables>, true, true},
      {kRebuildStatus, &Invoke<RebuildStatusRequest, &Connection::OnRebuildStatus>, false, true},
      {kOpenDatabase, &Invoke<OpenDatabaseRequest, &Connection::OnOpenDatabase>, false, true},
      {kCloseDatabase, &Invoke<CloseDatabaseRequest, &Connection::OnCloseDatabase>, true, true},
      {kDatabaseTableNames, &Invoke<DatabaseTableNamesRequest, &Connection::OnDatabaseTableNames>, false, true},
      {kCreateTable, &Invoke<CreateTableRequest, &Connection::OnCreateTable>, true, true},
      {kPackTable, &Invoke<PackTableRequest, &Connection::OnPackTable>, true, true},
      {kDeleteTable, &Invoke<DeleteTableRequest, &Connection::OnDeleteTable>, true, true},
      {kOpenTable, &Invoke<OpenTableRequest, &Connection::OnOpenTable>, true, true},
      {kCloseTable, &Invoke<CloseTableRequest, &Connection::OnCloseTable>, true, true},
      {kRecordCount, &Invoke<RecordCountRequest, &Connection::OnRecordCount>, true, true},
      {kCopyRecords, &Invoke<CopyRecordsRequest, &Connection::OnCopyRecords>, true, true},
      {kReadRows, &Invoke<ReadRowsRequest, &Connection::OnReadRows>, true, true},
      {kInsertRecord, &Invoke<InsertRecordRequest, &Connection::OnInsertRecord>, true, true},
      {kDeleteRecord, &Invoke<DeleteRecordRequest, &Connection::OnDeleteRecord>, true, true},
      {kReadRecord, &Invoke<ReadRecordRequest, &Connection::OnReadRecord>, true, true},
  };
  // A client whose request waits behind another one's copy would give up on a silent server.
  static_assert(std::all_of(std::begin(kHandlers), std::end(kHandlers),
                            [](const Handler& handler) { return !handler.waitsForTable || handler.heartbeats; }),
                "a request that may wait for a table must send heartbeats");
  // A linear search; an unknown kind yields null, which Dispatch answers as an unknown request.
  for (const Handler& handler : kHandlers)
    if (handler.kind == kind) return &handler;
  return nullptr;
}

std::string Connection::BlockedMessage() {
  // Asks the server's limiter how long this peer is still blocked, as of now.
  const auto wait = server_.Limiter().Blocked(peer_);
  // An empty string means the peer is not blocked.
  if (wait <= std::chrono::steady_clock::duration::zero()) return {};
  return std::string(kRefusedPrefix) + "too many failed proofs of the server key from " + peer_ + "; try again in " +
         Seconds(wait) + ".";
}

bool Connection::SendChallenge() {
  // A blocked address gets an error frame with request id 0 in place of the challenge, and the
  // connection ends.
  if (std::string blocked = BlockedMessage(); !blocked.empty()) {
    SendFrame(hlproto::kError, 0, hlproto::EncodeBody(hlproto::ErrorReply{blocked}));
    return false;
  }
  serverNonce_.resize(hlproto::kNonceSize);
  try {
    // A failure to get random bytes is reported to the client and ends the connection.
    hl::platform::RandomBytes(serverNonce_.data(), serverNonce_.size());
  } catch (const std::exception& e) {
    SendFrame(hlproto::kError, 0, hlproto::EncodeBody(hlproto::ErrorReply{e.what()}));
    return false;
  }
  hlproto::Challenge challenge;
  challenge.serverNonce = serverNonce_;
  // The challenge goes out with request id 0; its success decides whether Run reads at all.
  return SendFrame(hlproto::kChallenge, 0, hlproto::EncodeBody(challenge));
}

bool Connection::SendFrame(uint16_t kind, uint32_t requestId, const std::vector<uint8_t>& body) {
  // The heartbeat thread sends as well, so the lock keeps frames from interleaving and guards the
  // shared buffer.
  std::lock_guard lock(sendMutex_);
  std::vector<uint8_t>& bytes = sendBuffer_;
  try {
    // When encoding throws ProtocolError, the client gets an error frame with the same request id
    // in place of the reply.
    hlproto::EncodeFrameInto(bytes, kind, requestId, body);
  } catch (const ProtocolError&) {
    hlproto::EncodeFrameInto(bytes, hlproto::kError, requestId,
                             hlproto::EncodeBody(hlproto::ErrorReply{"The reply is too large to send."}));
  }
  size_t sent = 0;
  bool ok = true;
  while (ok && sent < bytes.size()) {
    // MSG_NOSIGNAL makes a closed peer show up as an error rather than a SIGPIPE.
    ssize_t n = ::send(fd_, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    // No progress or an error stops sending and reports failure.
    if (n <= 0) ok = false;
    else sent += static_cast<size_t>(n);
  }
  // Kept for the next frame, unless a large reply made it large.
  if (bytes.capacity() > kKeptSendBuffer) std::vector<uint8_t>().swap(bytes);
  return ok;
}

// Only records the figures; the heartbeat thread sends them with its next beat.
void Connection::MaybeSendProgress(int64_t done, int64_t total) {
  progressDone_ = done;
  progressTotal_ = total;
}

void Connection::BeginBusy() {
  // Reset so the first beats of a new request do not show the previous request's figures.
  progressDone_ = 0;
  progressTotal_ = 0;
  {
    std::lock_guard lock(heartbeatMutex_);
    busy_ = true;
    // The count tells one request from the next, so the heartbeat loop notices a new request even
    // if it never saw busy_ turn false.
    ++busyCount_;
  }
  // The thread is started on the first request that needs heartbeats and then kept until
  // StopHeartbeat.
  if (!heartbeat_.joinable()) heartbeat_ = std::thread([this] { HeartbeatLoop(); });
  heartbeatWake_.notify_one();
}

void Connection::EndBusy() {
  std::lock_guard lock(heartbeatMutex_);
  busy_ = false;
}

void Connection::HeartbeatLoop() {
  std::unique_lock lock(heartbeatMutex_);
  while (!closing_) {
    // Sleeps until a request is busy or the connection closes.
    heartbeatWake_.wait(lock, [this] { return busy_ || closing_; });
    // One request: a beat each full interval it is still running.
    const uint64_t request = busyCount_;
    const auto interval = std::chrono::milliseconds(server_.Options().heartbeatMs);
    // Beats for this request only; it stops when the request ends, a new one begins, or the
    // connection closes.
    while (!closing_ && busy_ && busyCount_ == request) {
      // A true return means the request ended within the interval, so no beat; on a timeout a beat
      // follows. With an interval of 1000 ms, a request of 3.5 s gets three beats.
      if (heartbeatWake_.wait_for(lock, interval, [&] { return closing_ || !busy_ || busyCount_ != request; }))
        break;
      // Sent while heartbeatMutex_ is held, so the request cannot be marked ended while the beat
      // is being built.
      SendFrame(hlproto::kProgress, currentRequest_,
                hlproto::EncodeBody(hlproto::ProgressReply{progressDone_, progressTotal_}));
    }
  }
}

void Connection::StopHeartbeat() {
  {
    std::lock_guard lock(heartbeatMutex_);
    // Set under the lock so the loop's wait sees it.
    closing_ = true;
  }
  heartbeatWake_.notify_one();
  // Joined so the thread, which uses this object, ends before it.
  if (heartbeat_.joinable()) heartbeat_.join();
}

Connection::Session& Connection::SessionById(uint32_t id) {
  auto it = sessions_.find(id);
  // An unknown handle is answered as an error; the connection stays open.
  if (it == sessions_.end()) throw ServerError("Invalid session handle " + std::to_string(id) + ".");
  return it->second;
}

Connection::Database& Connection::DatabaseById(uint32_t id) {
  auto it = databases_.find(id);
  if (it == databases_.end()) throw ServerError("Invalid database handle " + std::to_string(id) + ".");
  return it->second;
}

Connection::Cursor& Connection::CursorById(uint32_t id) {
  auto it = cursors_.find(id);
  if (it == cursors_.end()) throw ServerError("Invalid cursor handle " + std::to_string(id) + ".");
  return it->second;
}

Connection::Cursor& Connection::WritableCursor(uint32_t id) {
  Cursor& c = CursorById(id);
  // Changes through a cursor opened read-only are refused.
  if (c.readOnly) throw ServerError("The table \"" + c.name + "\" is open read-only.");
  return c;
}

void Connection::CloseCursor(uint32_t id) {
  auto it = cursors_.find(id);
  // An unknown id is ignored.
  if (it == cursors_.end()) return;
  // Gives back the cursor's hold on the shared table before the cursor is forgotten.
  server_.Tables().Release(it->second.table);
  cursors_.erase(it);
  --server_.cursors;
}

void Connection::CloseDatabase(uint32_t id) {
  // The ids are gathered first, because CloseCursor erases from cursors_ and would break the
  // iteration.
  std::vector<uint32_t> ids;
  for (auto& [cid, c] : cursors_)
    if (c.databaseId == id) ids.push_back(cid);
  for (auto cid : ids) CloseCursor(cid);
  // The counter drops only when a database was actually erased.
  if (databases_.erase(id)) --server_.databases;
}

void Connection::CloseSession(uint32_t id) {
  // Closing a session closes each of its databases, and each of those its cursors.
  std::vector<uint32_t> ids;
  for (auto& [did, d] : databases_)
    if (d.sessionId == id) ids.push_back(did);
  for (auto did : ids) CloseDatabase(did);
  if (sessions_.erase(id)) --server_.sessions;
}

void Connection::CloseEverything() {
  std::vector<uint32_t> ids;
  // Collected first, because CloseSession erases from sessions_.
  for (auto& [sid, s] : sessions_) ids.push_back(sid);
  for (auto sid : ids) CloseSession(sid);
}

// Resolved and checked against the data roots again on each call.
std::string Connection::AliasFolder(const std::string& alias) const { return server_.Aliases().Folder(alias); }

// ---------------------------------------------------------------------------------------------
// Handlers

hlproto::HelloReply Connection::OnHello(const hlproto::HelloRequest& request) {
  // Thrown as ProtocolError, so Dispatch closes the connection without a reply.
  if (greeted_) throw ProtocolError("second Hello");
  // The version must match exactly.
  if (request.version != hlproto::kProtocolVersion)
    throw Refusal(std::string(kRefusedPrefix) + "this server speaks protocol version " + std::to_string(hlproto::kProtocolVersion) +
                  ", the client version " + std::to_string(request.version) + ".");
  // The nonce must have exactly kNonceSize bytes.
  if (request.clientNonce.size() != hlproto::kNonceSize)
    throw Refusal(std::string(kRefusedPrefix) + "the client's nonce is not " + std::to_string(hlproto::kNonceSize) + " bytes long.");
  // Not knowing the key is no guess at it: a client without a proof is refused but not counted.
  if (request.proof.empty()) throw Refusal(std::string(kRefusedPrefix) + "the client gave no proof of the server key.");
  // Connections opened before the address was blocked get no further tries either.
  if (std::string blocked = BlockedMessage(); !blocked.empty()) throw Refusal(blocked);
  // The proof expected from the client is computed from the server key and both nonces.
  const auto& key = server_.Key();
  if (!hlproto::ProofMatches(hlproto::ClientProof(key, serverNonce_, request.clientNonce), request.proof)) {
    // Only a wrong proof is counted; the answer is the block it starts, if any.
    const auto block = server_.Limiter().Failed(peer_);
    server_.Log("refused a connection from " + peer_ + ": wrong proof of the server key" +
                (block > std::chrono::steady_clock::duration::zero()
                     ? "; its connections are refused for " + Seconds(block)
                     : std::string()));
    // The log line above tells the administrator about any block; the client learns only that its
    // proof was wrong.
    throw Refusal(std::string(kRefusedPrefix) + "the client's proof of the server key is wrong.");
  }
  // An empty name accepts this server under any name; otherwise the names must match, compared
  // with SameText.
  if (!request.serverName.empty() && !SameText(request.serverName, server_.Options().serverName))
    throw Refusal("This is server \"" + server_.Options().serverName + "\", not \"" + request.serverName + "\".");
  greeted_ = true;
  // From here on recv waits without limit.
  SetReceiveTimeout(fd_, std::chrono::milliseconds::zero());
  ++server_.clients;
  // The reply carries the server's own proof, computed from the same key and nonces, so the client
  // can check the server as well.
  return {server_.Options().serverName, hlproto::ServerProof(key, serverNonce_, request.clientNonce)};
}

hlproto::DateTimeReply Connection::OnServerDateTime(const hlproto::ServerDateTimeRequest&) {
  // Milliseconds since the epoch of the system clock.
  auto now = std::chrono::system_clock::now().time_since_epoch();
  return {std::chrono::duration_cast<std::chrono::milliseconds>(now).count()};
}

hlproto::ServerStatistics Connection::OnServerStatistics(const hlproto::ServerStatisticsRequest&) {
  return server_.Statistics();
}

hlproto::U64Reply Connection::OnHandlerStatistics(const hlproto::HandlerStatisticsRequest& request) {
  // The server has one command handler with one transport.
  if (request.handler != 0 || request.transport != 0)
    throw ServerError("There is no transport " + std::to_string(request.transport) + " of command handler " +
                      std::to_string(request.handler) + ".");
  // Only handler 0 with transport 0 reaches this point.
  return {server_.MessagesHandled()};
}

hlproto::IdReply Connection::OnOpenSession(const hlproto::OpenSessionRequest& request) {
  // One counter serves sessions, databases and cursors, so every id is unique within the
  // connection.
  uint32_t id = nextId_++;
  sessions_[id] = Session{request.sessionName};
  ++server_.sessions;
  return {id};
}

hlproto::EmptyReply Connection::OnCloseSession(const hlproto::CloseSessionRequest& request) {
  // Looked up first so an unknown id is answered as an error; CloseSession itself ignores unknown
  // ids.
  SessionById(request.sessionId);
  CloseSession(request.sessionId);
  return {};
}

hlproto::BoolReply Connection::OnIsAlias(const hlproto::IsAliasRequest& request) {
  return {server_.Aliases().IsAlias(request.alias)};
}

hlproto::TextReply Connection::OnAliasPath(const hlproto::AliasPathRequest& request) {
  // An unknown alias is answered with an empty path.
  return {server_.Aliases().Path(request.alias).value_or("")};
}

hlproto::EmptyReply Connection::OnAddAlias(const hlproto::AddAliasRequest& request) {
  server_.Aliases().Add(request.alias, request.path);
  return {};
}

hlproto::EmptyReply Connection::OnModifyAlias(const hlproto::ModifyAliasRequest& request) {
  server_.Aliases().Modify(request.alias, request.newAlias, request.path);
  return {};
}

hlproto::EmptyReply Connection::OnDeleteAlias(const hlproto::DeleteAliasRequest& request) {
  server_.Aliases().Delete(request.alias);
  return {};
}

hlproto::NamesReply Connection::OnAliasNames(const hlproto::AliasNamesRequest&) { return {server_.Aliases().Names()}; }

hlproto::NamesReply Connection::OnAliasTableNames(const hlproto::AliasTableNamesRequest& request) {
  // The alias folder is checked against the data roots before its tables are listed.
  return {ListTableNames(AliasFolder(request.alias))};
}

hlproto::TablesClosedReply Connection::OnCloseInactiveTables(const hlproto::CloseInactiveTablesRequest&) {
  return {static_cast<uint32_t>(server_.Tables().CloseInactive())};
}

hlproto::RebuildStatus Connection::OnRebuildStatus(const hlproto::RebuildStatusRequest& request) {
  return server_.Tables().PackStatus(request.rebuildId);
}

hlproto::IdReply Connection::OnOpenDatabase(const hlproto::OpenDatabaseRequest& request) {
  SessionById(request.sessionId);
  // The folder is resolved once, here; later table paths of this database are built from the
  // stored folder.
  std::string folder = AliasFolder(request.alias);
  uint32_t id = nextId_++;
  databases_[id] = Database{request.sessionId, request.alias, folder};
  ++server_.databases;
  return {id};
}

hlproto::EmptyReply Connection::OnCloseDatabase(const hlproto::CloseDatabaseRequest& request) {
  DatabaseById(request.databaseId);
  CloseDatabase(request.databaseId);
  return {};
}

hlproto::NamesReply Connection::OnDatabaseTableNames(const hlproto::DatabaseTableNamesRequest& request) {
  return {ListTableNames(DatabaseById(request.databaseId).folder)};
}

hlproto::EmptyReply Connection::OnCreateTable(const hlproto::CreateTableRequest& request) {
  const std::string& name = request.table;
  std::string path = TablePath(DatabaseById(request.databaseId).folder, name);
  hlff2::Dictionary dict;
  try {
    // A dictionary that cannot be read is reported with the table name.
    dict = hlff2::Dictionary::FromStream(request.dictionary.data(), request.dictionary.size());
  } catch (const std::exception& e) {
    throw ServerError(std::string("The data dictionary of table \"") + name + "\" is not valid: " + e.what());
  }
  // The table is created and closed again inside the callback, so the file is not left open when
  // it returns.
  server_.Tables().WithFileToItself(path, name, [&] {
    hlff2::Table table;
    hlff2::CreateOptions options;
    options.overwrite = request.overwrite;
    table.Create(path, dict, options);
    table.Close();
  });
  return {};
}

hlproto::IdReply Connection::OnPackTable(const hlproto::PackTableRequest& request) {
  std::string path = TablePath(DatabaseById(request.databaseId).folder, request.table);
  // The id returned is the one that RebuildStatus takes.
  return {server_.Tables().StartPack(path, request.table)};
}

hlproto::EmptyReply Connection::OnDeleteTable(const hlproto::DeleteTableRequest& request) {
  const std::string& name = request.table;
  std::string path = TablePath(DatabaseById(request.databaseId).folder, name);
  server_.Tables().WithFileToItself(path, name, [&] {
    // The reason for a failure comes from errno right after unlink.
    if (::unlink(path.c_str()) != 0)
      throw ServerError("Unable to delete the table \"" + name + "\": " + std::strerror(errno));
  });
  return {};
}

hlproto::OpenTableReply Connection::OnOpenTable(const hlproto::OpenTableRequest& request) {
  const std::string& name = request.table;
  std::string path = TablePath(DatabaseById(request.databaseId).folder, name);
  // From here on the table is held: the catch below releases it on any failure before the cursor
  // exists.
  auto table = server_.Tables().Acquire(path, name);
  std::vector<uint8_t> dict;
  try {
    std::lock_guard lock(table->mutex);
    // A writable open of a read-only table is refused.
    if (!request.readOnly && table->table.ReadOnly()) throw ServerError("The table \"" + name + "\" is read-only.");
    dict = table->table.Dict().ToStream();
  } catch (...) {
    server_.Tables().Release(table);
    throw;
  }
  uint32_t id = nextId_++;
  // The cursor remembers readOnly, which WritableCursor checks for every change.
  cursors_[id] = Cursor{request.databaseId, name, request.readOnly, table};
  ++server_.cursors;
  return {id, std::move(dict)};
}

hlproto::EmptyReply Connection::OnCloseTable(const hlproto::CloseTableRequest& request) {
  CursorById(request.cursorId);
  CloseCursor(request.cursorId);
  return {};
}

hlproto::CountReply Connection::OnRecordCount(const hlproto::RecordCountRequest& request) {
  Cursor& c = CursorById(request.cursorId);
  std::lock_guard lock(c.table->mutex);
  return {c.table->table.RecordCount()};
}

hlproto::CountReply Connection::OnCopyRecords(const hlproto::CopyRecordsRequest& request) {
  Cursor& dst = WritableCursor(request.destinationCursor);
  Cursor& src = CursorById(request.sourceCursor);
  // Both cursors are looked up first; copying a table into itself is refused.
  if (dst.table == src.table) throw ServerError("A table cannot be copied into itself.");
  // Progress is only recorded, for the heartbeats to send.
  auto progress = [this](int64_t done, int64_t total) { MaybeSendProgress(done, total); };
  return {CopyTableRecords(*dst.table, *src.table, request.blobs, progress)};
}

hlproto::ReadRowsReply Connection::OnReadRows(const hlproto::ReadRowsRequest& request) {
  if (request.start < 0) throw ServerError("A row position must not be negative.");
  Cursor& c = CursorById(request.cursorId);
  // The count is capped before the cast: a request for 1000000 rows reads at most kMaxRowsPerRead.
  int n = static_cast<int>(std::min<uint32_t>(request.count, hlproto::kMaxRowsPerRead));
  std::lock_guard lock(c.table->mutex);
  hlproto::ReadRowsReply reply;
  // Blobs are loaded as stubs for the row list; OnReadRecord loads their contents.
  for (const auto& [ref, record] : c.table->table.ReadWindow(request.start, n, hlff2::BlobLoad::kStub)) {
    hlproto::RowText row{ref, {}};
    for (int f = 0; f < record.FieldCount(); ++f) row.texts.push_back(hlff2::ValueText(record.Get(f)));
    reply.rows.push_back(std::move(row));
  }
  return reply;
}

hlproto::U64Reply Connection::OnInsertRecord(const hlproto::InsertRecordRequest& request) {
  Cursor& c = WritableCursor(request.cursorId);
  const auto& values = request.record.values;
  std::lock_guard lock(c.table->mutex);
  hlff2::Record record = c.table->table.NewRecord();
  // Exactly one value per field is needed.
  if (values.size() != static_cast<size_t>(record.FieldCount()))
    throw ServerError("The record has " + std::to_string(values.size()) + " values; the table \"" + c.name + "\" has " +
                      std::to_string(record.FieldCount()) + " fields.");
  // Values are set by position, in field order.
  for (size_t f = 0; f < values.size(); ++f) record.Set(static_cast<int>(f), values[f]);
  return {c.table->table.Insert(record)};
}

hlproto::EmptyReply Connection::OnDeleteRecord(const hlproto::DeleteRecordRequest& request) {
  Cursor& c = WritableCursor(request.cursorId);
  std::lock_guard lock(c.table->mutex);
  c.table->table.Delete(request.ref);
  return {};
}

hlproto::RecordValues Connection::OnReadRecord(const hlproto::ReadRecordRequest& request) {
  Cursor& c = CursorById(request.cursorId);
  std::lock_guard lock(c.table->mutex);
  // Unlike OnReadRows, the blob contents are loaded.
  hlff2::Record record = c.table->table.Read(request.ref, hlff2::BlobLoad::kContents);
  hlproto::RecordValues reply;
  for (int f = 0; f < record.FieldCount(); ++f) reply.values.push_back(record.Get(f));
  return reply;
}

}  // namespace hlsrv
