#include "tableserver/connection.h"

#include "protocol/messages.h"
#include "tableserver/error.h"
#include "tableserver/server.h"

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <chrono>
#include <mutex>

namespace hlsrv {

using hlproto::ProtocolError;
using hlproto::Reader;
using hlproto::Writer;

namespace {

bool SameName(const std::string& a, const std::string& b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](unsigned char x, unsigned char y) {
           return std::tolower(x) == std::tolower(y);
         });
}

}  // namespace

Connection::Connection(Server& server, int fd) : server_(server), fd_(fd) {}

Connection::~Connection() {
  if (fd_ >= 0) ::close(fd_);
}

void Connection::Abort() { ::shutdown(fd_, SHUT_RDWR); }

void Connection::Run() {
  hlproto::FrameParser parser;
  std::vector<uint8_t> buffer(64 * 1024);
  bool open = true;
  while (open) {
    ssize_t n = ::recv(fd_, buffer.data(), buffer.size(), 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    size_t offset = 0;
    while (open && offset < static_cast<size_t>(n)) {
      size_t used = 0;
      auto result = parser.Feed(buffer.data() + offset, static_cast<size_t>(n) - offset, used);
      offset += used;
      if (result == hlproto::FrameParser::Result::kBad) {
        open = false;
      } else if (result == hlproto::FrameParser::Result::kGood) {
        hlproto::Frame frame = parser.TakeFrame();
        server_.CountMessage();
        currentRequest_ = frame.requestId;
        std::vector<uint8_t> reply;
        uint16_t kind = hlproto::kOk;
        // Requests from the table list on may wait for a table or take long.
        const bool mayTakeLong = greeted_ && frame.kind >= hlproto::kAliasTableNames;
        if (mayTakeLong) BeginBusy();
        try {
          Handle(frame, reply);
        } catch (const ProtocolError&) {
          open = false;
        } catch (const std::exception& e) {
          reply.clear();
          Writer(reply).Str(e.what());
          kind = hlproto::kError;
        } catch (...) {
          reply.clear();
          Writer(reply).Str("The server failed to carry out the request.");
          kind = hlproto::kError;
        }
        if (mayTakeLong) EndBusy();
        if (!open) break;
        if (!SendFrame(kind, frame.requestId, reply)) open = false;
      }
    }
  }
  StopHeartbeat();
  // The peer learns at once that we are done; the descriptor itself is closed when the server
  // reaps this connection.
  ::shutdown(fd_, SHUT_RDWR);
  CloseEverything();
  if (greeted_) --server_.clients;
  done_ = true;
}

bool Connection::SendFrame(uint16_t kind, uint32_t requestId, const std::vector<uint8_t>& body) {
  std::vector<uint8_t> bytes;
  try {
    bytes = hlproto::EncodeFrame(kind, requestId, body);
  } catch (const ProtocolError&) {
    std::vector<uint8_t> error;
    Writer(error).Str("The reply is too large to send.");
    bytes = hlproto::EncodeFrame(hlproto::kError, requestId, error);
  }
  std::lock_guard lock(sendMutex_);
  size_t sent = 0;
  while (sent < bytes.size()) {
    ssize_t n = ::send(fd_, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    sent += static_cast<size_t>(n);
  }
  return true;
}

void Connection::MaybeSendProgress(int64_t done, int64_t total) {
  progressDone_ = done;
  progressTotal_ = total;
}

void Connection::BeginBusy() {
  progressDone_ = 0;
  progressTotal_ = 0;
  {
    std::lock_guard lock(heartbeatMutex_);
    busy_ = true;
    ++busyCount_;
  }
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
    heartbeatWake_.wait(lock, [this] { return busy_ || closing_; });
    // One request: a beat each full second it is still running.
    const uint64_t request = busyCount_;
    while (!closing_ && busy_ && busyCount_ == request) {
      if (heartbeatWake_.wait_for(lock, std::chrono::seconds(1), [&] { return closing_ || !busy_ || busyCount_ != request; }))
        break;
      std::vector<uint8_t> body;
      Writer(body).I64(progressDone_).I64(progressTotal_);
      SendFrame(hlproto::kProgress, currentRequest_, body);
    }
  }
}

void Connection::StopHeartbeat() {
  {
    std::lock_guard lock(heartbeatMutex_);
    closing_ = true;
  }
  heartbeatWake_.notify_one();
  if (heartbeat_.joinable()) heartbeat_.join();
}

Connection::Session& Connection::SessionById(uint32_t id) {
  auto it = sessions_.find(id);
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
  if (c.readOnly) throw ServerError("The table \"" + c.name + "\" is open read-only.");
  return c;
}

void Connection::CloseCursor(uint32_t id) {
  auto it = cursors_.find(id);
  if (it == cursors_.end()) return;
  server_.Tables().Release(it->second.table);
  cursors_.erase(it);
  --server_.cursors;
}

void Connection::CloseDatabase(uint32_t id) {
  std::vector<uint32_t> ids;
  for (auto& [cid, c] : cursors_)
    if (c.databaseId == id) ids.push_back(cid);
  for (auto cid : ids) CloseCursor(cid);
  if (databases_.erase(id)) --server_.databases;
}

void Connection::CloseSession(uint32_t id) {
  std::vector<uint32_t> ids;
  for (auto& [did, d] : databases_)
    if (d.sessionId == id) ids.push_back(did);
  for (auto did : ids) CloseDatabase(did);
  if (sessions_.erase(id)) --server_.sessions;
}

void Connection::CloseEverything() {
  std::vector<uint32_t> ids;
  for (auto& [sid, s] : sessions_) ids.push_back(sid);
  for (auto sid : ids) CloseSession(sid);
}

std::string Connection::AliasFolder(const std::string& alias) const { return server_.Aliases().Folder(alias); }

void Connection::Handle(const hlproto::Frame& frame, std::vector<uint8_t>& out) {
  Reader in(frame.body);
  Writer reply(out);
  if (!greeted_ && frame.kind != hlproto::kHello) throw ProtocolError("Hello expected");

  switch (frame.kind) {
    case hlproto::kHello: {
      uint16_t version = in.U16();
      std::string clientName = in.Str();
      std::string serverName = in.Str();
      in.End();
      if (greeted_) throw ProtocolError("second Hello");
      if (version != hlproto::kProtocolVersion)
        throw ServerError("Protocol version " + std::to_string(version) + " is not supported by this server.");
      if (!serverName.empty() && !SameName(serverName, server_.Options().serverName))
        throw ServerError("This is server \"" + server_.Options().serverName + "\", not \"" + serverName + "\".");
      greeted_ = true;
      ++server_.clients;
      reply.Str(server_.Options().serverName);
      return;
    }
    case hlproto::kServerDateTime: {
      in.End();
      auto now = std::chrono::system_clock::now().time_since_epoch();
      reply.I64(std::chrono::duration_cast<std::chrono::milliseconds>(now).count());
      return;
    }
    case hlproto::kServerStatistics:
      in.End();
      hlproto::Encode(reply, server_.Statistics());
      return;
    case hlproto::kHandlerStatistics: {
      uint32_t handler = in.U32();
      uint32_t transport = in.U32();
      in.End();
      // The server has one command handler with one transport.
      if (handler != 0 || transport != 0)
        throw ServerError("There is no transport " + std::to_string(transport) + " of command handler " +
                          std::to_string(handler) + ".");
      reply.U64(server_.MessagesHandled());
      return;
    }

    case hlproto::kOpenSession: {
      std::string name = in.Str();
      in.End();
      uint32_t id = nextId_++;
      sessions_[id] = Session{name};
      ++server_.sessions;
      reply.U32(id);
      return;
    }
    case hlproto::kCloseSession: {
      uint32_t id = in.U32();
      in.End();
      SessionById(id);
      CloseSession(id);
      return;
    }
    case hlproto::kIsAlias: {
      std::string alias = in.Str();
      in.End();
      reply.Bool(server_.Aliases().IsAlias(alias));
      return;
    }
    case hlproto::kAliasPath: {
      std::string alias = in.Str();
      in.End();
      reply.Str(server_.Aliases().Path(alias).value_or(""));
      return;
    }
    case hlproto::kAddAlias: {
      std::string alias = in.Str();
      std::string path = in.Str();
      in.End();
      server_.Aliases().Add(alias, path);
      return;
    }
    case hlproto::kModifyAlias: {
      std::string alias = in.Str();
      std::string newAlias = in.Str();
      std::string path = in.Str();
      in.End();
      server_.Aliases().Modify(alias, newAlias, path);
      return;
    }
    case hlproto::kDeleteAlias: {
      std::string alias = in.Str();
      in.End();
      server_.Aliases().Delete(alias);
      return;
    }
    case hlproto::kAliasNames:
      in.End();
      reply.StrList(server_.Aliases().Names());
      return;
    case hlproto::kAliasTableNames: {
      std::string alias = in.Str();
      in.End();
      reply.StrList(ListTableNames(AliasFolder(alias)));
      return;
    }
    case hlproto::kCloseInactiveTables:
      in.End();
      reply.U32(static_cast<uint32_t>(server_.Tables().CloseInactive()));
      return;
    case hlproto::kRebuildStatus: {
      uint32_t id = in.U32();
      in.End();
      hlproto::Encode(reply, server_.Tables().PackStatus(id));
      return;
    }

    case hlproto::kOpenDatabase: {
      uint32_t sessionId = in.U32();
      std::string alias = in.Str();
      in.End();
      SessionById(sessionId);
      std::string folder = AliasFolder(alias);
      uint32_t id = nextId_++;
      databases_[id] = Database{sessionId, alias, folder};
      ++server_.databases;
      reply.U32(id);
      return;
    }
    case hlproto::kCloseDatabase: {
      uint32_t id = in.U32();
      in.End();
      DatabaseById(id);
      CloseDatabase(id);
      return;
    }
    case hlproto::kDatabaseTableNames: {
      uint32_t id = in.U32();
      in.End();
      reply.StrList(ListTableNames(DatabaseById(id).folder));
      return;
    }
    case hlproto::kCreateTable: {
      uint32_t id = in.U32();
      std::string name = in.Str();
      bool overwrite = in.Bool();
      std::vector<uint8_t> stream = in.Blob();
      in.End();
      std::string path = TablePath(DatabaseById(id).folder, name);
      hlff2::Dictionary dict;
      try {
        dict = hlff2::Dictionary::FromStream(stream.data(), stream.size());
      } catch (const std::exception& e) {
        throw ServerError(std::string("The data dictionary of table \"") + name + "\" is not valid: " + e.what());
      }
      server_.Tables().WithFileToItself(path, name, [&] {
        hlff2::Table table;
        hlff2::CreateOptions options;
        options.overwrite = overwrite;
        table.Create(path, dict, options);
        table.Close();
      });
      return;
    }
    case hlproto::kPackTable: {
      uint32_t id = in.U32();
      std::string name = in.Str();
      in.End();
      std::string path = TablePath(DatabaseById(id).folder, name);
      reply.U32(server_.Tables().StartPack(path, name));
      return;
    }
    case hlproto::kDeleteTable: {
      uint32_t id = in.U32();
      std::string name = in.Str();
      in.End();
      std::string path = TablePath(DatabaseById(id).folder, name);
      server_.Tables().WithFileToItself(path, name, [&] {
        if (::unlink(path.c_str()) != 0)
          throw ServerError("Unable to delete the table \"" + name + "\": " + std::strerror(errno));
      });
      return;
    }

    case hlproto::kOpenTable: {
      uint32_t databaseId = in.U32();
      std::string name = in.Str();
      bool readOnly = in.Bool();
      in.End();
      std::string path = TablePath(DatabaseById(databaseId).folder, name);
      auto table = server_.Tables().Acquire(path, name);
      std::vector<uint8_t> dict;
      try {
        std::lock_guard lock(table->mutex);
        if (!readOnly && table->table.ReadOnly()) throw ServerError("The table \"" + name + "\" is read-only.");
        dict = table->table.Dict().ToStream();
      } catch (...) {
        server_.Tables().Release(table);
        throw;
      }
      uint32_t id = nextId_++;
      cursors_[id] = Cursor{databaseId, name, readOnly, table};
      ++server_.cursors;
      reply.U32(id).Blob(dict);
      return;
    }
    case hlproto::kCloseTable: {
      uint32_t id = in.U32();
      in.End();
      CursorById(id);
      CloseCursor(id);
      return;
    }
    case hlproto::kRecordCount: {
      uint32_t id = in.U32();
      in.End();
      Cursor& c = CursorById(id);
      std::lock_guard lock(c.table->mutex);
      reply.I64(c.table->table.RecordCount());
      return;
    }
    case hlproto::kCopyRecords: {
      uint32_t dstId = in.U32();
      uint32_t srcId = in.U32();
      bool blobs = in.Bool();
      in.End();
      Cursor& dst = WritableCursor(dstId);
      Cursor& src = CursorById(srcId);
      if (dst.table == src.table) throw ServerError("A table cannot be copied into itself.");
      std::scoped_lock lock(dst.table->mutex, src.table->mutex);
      int64_t before = dst.table->table.RecordCount();
      auto progress = [this](int64_t done, int64_t total) { MaybeSendProgress(done, total); };
      if (blobs) {
        dst.table->table.CopyRecordsFrom(src.table->table, progress);
      } else {
        // Without BLOBs: every record is copied with its BLOB fields left empty.
        hlff2::Table& to = dst.table->table;
        if (!hlff2::SameFields(src.table->table.Dict(), to.Dict()))
          throw ServerError("The tables do not have the same fields.");
        int64_t total = src.table->table.RecordCount();
        int64_t done = 0;
        to.BeginBatch();
        try {
          src.table->table.Scan([&](hlff2::RefNum, const hlff2::Record& rec) {
            hlff2::Record copy = to.NewRecord();
            for (int f = 0; f < rec.FieldCount(); ++f)
              if (!hlff2::IsBlobType(rec.Dict().Field(f).type)) copy.Set(f, rec.Get(f));
            to.Insert(copy);
            MaybeSendProgress(++done, total);
            return true;
          }, hlff2::BlobLoad::kStub);
        } catch (...) {
          to.EndBatch();
          throw;
        }
        to.EndBatch();
      }
      reply.I64(dst.table->table.RecordCount() - before);
      return;
    }
    case hlproto::kReadRows: {
      uint32_t id = in.U32();
      int64_t start = in.I64();
      uint32_t count = in.U32();
      in.End();
      if (start < 0) throw ServerError("A row position must not be negative.");
      Cursor& c = CursorById(id);
      int n = static_cast<int>(std::min<uint32_t>(count, hlproto::kMaxRowsPerRead));
      std::lock_guard lock(c.table->mutex);
      auto rows = c.table->table.ReadWindow(start, n, hlff2::BlobLoad::kStub);
      reply.U32(static_cast<uint32_t>(rows.size()));
      for (const auto& [ref, record] : rows) {
        reply.U64(ref);
        reply.U32(static_cast<uint32_t>(record.FieldCount()));
        for (int f = 0; f < record.FieldCount(); ++f) reply.Str(hlff2::ValueText(record.Get(f)));
      }
      return;
    }
    case hlproto::kInsertRecord: {
      uint32_t id = in.U32();
      uint32_t n = in.U32();
      Cursor& c = WritableCursor(id);
      std::lock_guard lock(c.table->mutex);
      hlff2::Record record = c.table->table.NewRecord();
      if (n != static_cast<uint32_t>(record.FieldCount()))
        throw ServerError("The record has " + std::to_string(n) + " values; the table \"" + c.name + "\" has " +
                          std::to_string(record.FieldCount()) + " fields.");
      for (uint32_t f = 0; f < n; ++f) record.Set(static_cast<int>(f), hlproto::DecodeValue(in));
      in.End();
      reply.U64(c.table->table.Insert(record));
      return;
    }
    case hlproto::kDeleteRecord: {
      uint32_t id = in.U32();
      uint64_t ref = in.U64();
      in.End();
      Cursor& c = WritableCursor(id);
      std::lock_guard lock(c.table->mutex);
      c.table->table.Delete(ref);
      return;
    }
    case hlproto::kReadRecord: {
      uint32_t id = in.U32();
      uint64_t ref = in.U64();
      in.End();
      Cursor& c = CursorById(id);
      std::lock_guard lock(c.table->mutex);
      hlff2::Record record = c.table->table.Read(ref, hlff2::BlobLoad::kContents);
      reply.U32(static_cast<uint32_t>(record.FieldCount()));
      for (int f = 0; f < record.FieldCount(); ++f) hlproto::EncodeValue(reply, record.Get(f));
      return;
    }
    default:
      throw ServerError("Unknown request " + hlproto::KindName(frame.kind) + ".");
  }
}

}  // namespace hlsrv
