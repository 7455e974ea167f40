#pragma once
// Every request of the table server protocol and its reply, each a small struct with an
// EncodeTo/DecodeFrom pair. The client encodes a request and decodes its reply with the same
// struct the server decodes and answers with, so the two sides cannot drift apart.
//
// A request struct names its kind (kKind) and its reply (Reply). Decoding never reads past the
// body and throws ProtocolError for a short or malformed one; DecodeBody also refuses bytes
// left over after the last field. docs/protocol.md describes each body field by field.

#include "ff2/value.h"
#include "protocol/codec.h"
#include "protocol/messages.h"

#include <cstdint>
#include <string>
#include <vector>

namespace hlproto {

template <typename Message>
std::vector<uint8_t> EncodeBody(const Message& message) {
  std::vector<uint8_t> body;
  Writer w(body);
  message.EncodeTo(w);
  return body;
}

template <typename Message>
Message DecodeBody(const std::vector<uint8_t>& body) {
  Reader r(body);
  Message message;
  message.DecodeFrom(r);
  r.End();
  return message;
}

// ---------------------------------------------------------------------------------------------
// Replies shared by several requests

struct EmptyReply {
  void EncodeTo(Writer&) const {}
  void DecodeFrom(Reader&) {}
};

// A session, database, cursor or rebuild identifier.
struct IdReply {
  uint32_t id = 0;
  void EncodeTo(Writer& w) const { w.U32(id); }
  void DecodeFrom(Reader& r) { id = r.U32(); }
};

struct BoolReply {
  bool value = false;
  void EncodeTo(Writer& w) const { w.Bool(value); }
  void DecodeFrom(Reader& r) { value = r.Bool(); }
};

struct TextReply {
  std::string text;
  void EncodeTo(Writer& w) const { w.Str(text); }
  void DecodeFrom(Reader& r) { text = r.Str(); }
};

struct NamesReply {
  std::vector<std::string> names;
  void EncodeTo(Writer& w) const { w.StrList(names); }
  void DecodeFrom(Reader& r) { names = r.StrList(); }
};

// A count of records (i64).
struct CountReply {
  int64_t count = 0;
  void EncodeTo(Writer& w) const { w.I64(count); }
  void DecodeFrom(Reader& r) { count = r.I64(); }
};

// A record's reference number, or another u64 figure.
struct U64Reply {
  uint64_t value = 0;
  void EncodeTo(Writer& w) const { w.U64(value); }
  void DecodeFrom(Reader& r) { value = r.U64(); }
};

// The values of one record, one per field: the body of InsertRecord after its cursor, and the
// reply to ReadRecord.
struct RecordValues {
  std::vector<hlff2::Value> values;
  void EncodeTo(Writer& w) const {
    w.U32(static_cast<uint32_t>(values.size()));
    for (const auto& v : values) EncodeValue(w, v);
  }
  void DecodeFrom(Reader& r) {
    uint32_t n = r.U32();
    // Each value takes at least its tag byte.
    if (n > r.Remaining()) throw ProtocolError("truncated message");
    values.clear();
    values.reserve(n);
    for (uint32_t i = 0; i < n; ++i) values.push_back(DecodeValue(r));
  }
};

// ---------------------------------------------------------------------------------------------
// Connection

// The server's first frame on a connection (kChallenge, request id 0): its protocol version and
// a fresh nonce of kNonceSize bytes (protocol/handshake.h) that the client's proof must cover.
struct Challenge {
  static constexpr Kind kKind = kChallenge;
  uint16_t version = kProtocolVersion;
  std::vector<uint8_t> serverNonce;
  void EncodeTo(Writer& w) const { w.U16(version).Blob(serverNonce); }
  void DecodeFrom(Reader& r) {
    version = r.U16();
    serverNonce = r.Blob();
  }
};

struct HelloReply {
  std::string serverName;
  std::vector<uint8_t> serverProof;  // ServerProof over the same nonces
  void EncodeTo(Writer& w) const { w.Str(serverName).Blob(serverProof); }
  void DecodeFrom(Reader& r) {
    serverName = r.Str();
    serverProof = r.Blob();
  }
};

// The client's answer to the challenge. A client that cannot read the key sends an empty proof,
// and hears from the server why it is refused.
struct HelloRequest {
  static constexpr Kind kKind = kHello;
  using Reply = HelloReply;
  uint16_t version = kProtocolVersion;
  std::string clientName;
  std::string serverName;  // empty: any server
  std::vector<uint8_t> clientNonce;  // kNonceSize fresh bytes
  std::vector<uint8_t> proof;        // ClientProof, or empty
  void EncodeTo(Writer& w) const { w.U16(version).Str(clientName).Str(serverName).Blob(clientNonce).Blob(proof); }
  void DecodeFrom(Reader& r) {
    version = r.U16();
    clientName = r.Str();
    serverName = r.Str();
    clientNonce = r.Blob();
    proof = r.Blob();
  }
};

struct DateTimeReply {
  int64_t msSinceEpoch = 0;  // UTC
  void EncodeTo(Writer& w) const { w.I64(msSinceEpoch); }
  void DecodeFrom(Reader& r) { msSinceEpoch = r.I64(); }
};

struct ServerDateTimeRequest {
  static constexpr Kind kKind = kServerDateTime;
  using Reply = DateTimeReply;
  void EncodeTo(Writer&) const {}
  void DecodeFrom(Reader&) {}
};

struct ServerStatisticsRequest {
  static constexpr Kind kKind = kServerStatistics;
  using Reply = ServerStatistics;
  void EncodeTo(Writer&) const {}
  void DecodeFrom(Reader&) {}
};

struct HandlerStatisticsRequest {
  static constexpr Kind kKind = kHandlerStatistics;
  using Reply = U64Reply;  // messages handled
  uint32_t handler = 0;
  uint32_t transport = 0;
  void EncodeTo(Writer& w) const { w.U32(handler).U32(transport); }
  void DecodeFrom(Reader& r) {
    handler = r.U32();
    transport = r.U32();
  }
};

// ---------------------------------------------------------------------------------------------
// Sessions and aliases

struct OpenSessionRequest {
  static constexpr Kind kKind = kOpenSession;
  using Reply = IdReply;
  std::string sessionName;
  void EncodeTo(Writer& w) const { w.Str(sessionName); }
  void DecodeFrom(Reader& r) { sessionName = r.Str(); }
};

struct CloseSessionRequest {
  static constexpr Kind kKind = kCloseSession;
  using Reply = EmptyReply;
  uint32_t sessionId = 0;
  void EncodeTo(Writer& w) const { w.U32(sessionId); }
  void DecodeFrom(Reader& r) { sessionId = r.U32(); }
};

struct IsAliasRequest {
  static constexpr Kind kKind = kIsAlias;
  using Reply = BoolReply;
  std::string alias;
  void EncodeTo(Writer& w) const { w.Str(alias); }
  void DecodeFrom(Reader& r) { alias = r.Str(); }
};

struct AliasPathRequest {
  static constexpr Kind kKind = kAliasPath;
  using Reply = TextReply;  // "" when the alias is unknown
  std::string alias;
  void EncodeTo(Writer& w) const { w.Str(alias); }
  void DecodeFrom(Reader& r) { alias = r.Str(); }
};

struct AddAliasRequest {
  static constexpr Kind kKind = kAddAlias;
  using Reply = EmptyReply;
  std::string alias;
  std::string path;
  void EncodeTo(Writer& w) const { w.Str(alias).Str(path); }
  void DecodeFrom(Reader& r) {
    alias = r.Str();
    path = r.Str();
  }
};

struct ModifyAliasRequest {
  static constexpr Kind kKind = kModifyAlias;
  using Reply = EmptyReply;
  std::string alias;
  std::string newAlias;
  std::string path;
  void EncodeTo(Writer& w) const { w.Str(alias).Str(newAlias).Str(path); }
  void DecodeFrom(Reader& r) {
    alias = r.Str();
    newAlias = r.Str();
    path = r.Str();
  }
};

struct DeleteAliasRequest {
  static constexpr Kind kKind = kDeleteAlias;
  using Reply = EmptyReply;
  std::string alias;
  void EncodeTo(Writer& w) const { w.Str(alias); }
  void DecodeFrom(Reader& r) { alias = r.Str(); }
};

struct AliasNamesRequest {
  static constexpr Kind kKind = kAliasNames;
  using Reply = NamesReply;
  void EncodeTo(Writer&) const {}
  void DecodeFrom(Reader&) {}
};

struct AliasTableNamesRequest {
  static constexpr Kind kKind = kAliasTableNames;
  using Reply = NamesReply;
  std::string alias;
  void EncodeTo(Writer& w) const { w.Str(alias); }
  void DecodeFrom(Reader& r) { alias = r.Str(); }
};

struct TablesClosedReply {
  uint32_t tables = 0;
  void EncodeTo(Writer& w) const { w.U32(tables); }
  void DecodeFrom(Reader& r) { tables = r.U32(); }
};

struct CloseInactiveTablesRequest {
  static constexpr Kind kKind = kCloseInactiveTables;
  using Reply = TablesClosedReply;
  void EncodeTo(Writer&) const {}
  void DecodeFrom(Reader&) {}
};

struct RebuildStatusRequest {
  static constexpr Kind kKind = kRebuildStatus;
  using Reply = RebuildStatus;
  uint32_t rebuildId = 0;
  void EncodeTo(Writer& w) const { w.U32(rebuildId); }
  void DecodeFrom(Reader& r) { rebuildId = r.U32(); }
};

// ---------------------------------------------------------------------------------------------
// Databases

struct OpenDatabaseRequest {
  static constexpr Kind kKind = kOpenDatabase;
  using Reply = IdReply;
  uint32_t sessionId = 0;
  std::string alias;
  void EncodeTo(Writer& w) const { w.U32(sessionId).Str(alias); }
  void DecodeFrom(Reader& r) {
    sessionId = r.U32();
    alias = r.Str();
  }
};

struct CloseDatabaseRequest {
  static constexpr Kind kKind = kCloseDatabase;
  using Reply = EmptyReply;
  uint32_t databaseId = 0;
  void EncodeTo(Writer& w) const { w.U32(databaseId); }
  void DecodeFrom(Reader& r) { databaseId = r.U32(); }
};

struct DatabaseTableNamesRequest {
  static constexpr Kind kKind = kDatabaseTableNames;
  using Reply = NamesReply;
  uint32_t databaseId = 0;
  void EncodeTo(Writer& w) const { w.U32(databaseId); }
  void DecodeFrom(Reader& r) { databaseId = r.U32(); }
};

struct CreateTableRequest {
  static constexpr Kind kKind = kCreateTable;
  using Reply = EmptyReply;
  uint32_t databaseId = 0;
  std::string table;
  bool overwrite = false;
  std::vector<uint8_t> dictionary;  // the dictionary stream
  void EncodeTo(Writer& w) const { w.U32(databaseId).Str(table).Bool(overwrite).Blob(dictionary); }
  void DecodeFrom(Reader& r) {
    databaseId = r.U32();
    table = r.Str();
    overwrite = r.Bool();
    dictionary = r.Blob();
  }
};

struct PackTableRequest {
  static constexpr Kind kKind = kPackTable;
  using Reply = IdReply;  // the rebuild to poll with RebuildStatusRequest
  uint32_t databaseId = 0;
  std::string table;
  void EncodeTo(Writer& w) const { w.U32(databaseId).Str(table); }
  void DecodeFrom(Reader& r) {
    databaseId = r.U32();
    table = r.Str();
  }
};

struct DeleteTableRequest {
  static constexpr Kind kKind = kDeleteTable;
  using Reply = EmptyReply;
  uint32_t databaseId = 0;
  std::string table;
  void EncodeTo(Writer& w) const { w.U32(databaseId).Str(table); }
  void DecodeFrom(Reader& r) {
    databaseId = r.U32();
    table = r.Str();
  }
};

// ---------------------------------------------------------------------------------------------
// Cursors (open tables)

struct OpenTableReply {
  uint32_t cursorId = 0;
  std::vector<uint8_t> dictionary;  // the dictionary stream
  void EncodeTo(Writer& w) const { w.U32(cursorId).Blob(dictionary); }
  void DecodeFrom(Reader& r) {
    cursorId = r.U32();
    dictionary = r.Blob();
  }
};

struct OpenTableRequest {
  static constexpr Kind kKind = kOpenTable;
  using Reply = OpenTableReply;
  uint32_t databaseId = 0;
  std::string table;
  bool readOnly = true;
  void EncodeTo(Writer& w) const { w.U32(databaseId).Str(table).Bool(readOnly); }
  void DecodeFrom(Reader& r) {
    databaseId = r.U32();
    table = r.Str();
    readOnly = r.Bool();
  }
};

struct CloseTableRequest {
  static constexpr Kind kKind = kCloseTable;
  using Reply = EmptyReply;
  uint32_t cursorId = 0;
  void EncodeTo(Writer& w) const { w.U32(cursorId); }
  void DecodeFrom(Reader& r) { cursorId = r.U32(); }
};

struct RecordCountRequest {
  static constexpr Kind kKind = kRecordCount;
  using Reply = CountReply;
  uint32_t cursorId = 0;
  void EncodeTo(Writer& w) const { w.U32(cursorId); }
  void DecodeFrom(Reader& r) { cursorId = r.U32(); }
};

struct CopyRecordsRequest {
  static constexpr Kind kKind = kCopyRecords;
  using Reply = CountReply;  // records copied
  uint32_t destinationCursor = 0;
  uint32_t sourceCursor = 0;
  bool blobs = true;
  void EncodeTo(Writer& w) const { w.U32(destinationCursor).U32(sourceCursor).Bool(blobs); }
  void DecodeFrom(Reader& r) {
    destinationCursor = r.U32();
    sourceCursor = r.U32();
    blobs = r.Bool();
  }
};

// One row of a ReadRows reply: the record's reference number and each field's value as text.
struct RowText {
  uint64_t ref = 0;
  std::vector<std::string> texts;
};

struct ReadRowsReply {
  std::vector<RowText> rows;
  void EncodeTo(Writer& w) const {
    w.U32(static_cast<uint32_t>(rows.size()));
    for (const auto& row : rows) w.U64(row.ref).StrList(row.texts);
  }
  void DecodeFrom(Reader& r) {
    uint32_t n = r.U32();
    // Each row takes at least its reference number and its count of texts.
    if (n > r.Remaining() / 12) throw ProtocolError("truncated message");
    rows.clear();
    rows.reserve(n);
    for (uint32_t i = 0; i < n; ++i) {
      RowText row;
      row.ref = r.U64();
      row.texts = r.StrList();
      rows.push_back(std::move(row));
    }
  }
};

struct ReadRowsRequest {
  static constexpr Kind kKind = kReadRows;
  using Reply = ReadRowsReply;
  uint32_t cursorId = 0;
  int64_t start = 0;   // 0-based position
  uint32_t count = 0;  // at most kMaxRowsPerRead are answered
  void EncodeTo(Writer& w) const { w.U32(cursorId).I64(start).U32(count); }
  void DecodeFrom(Reader& r) {
    cursorId = r.U32();
    start = r.I64();
    count = r.U32();
  }
};

struct InsertRecordRequest {
  static constexpr Kind kKind = kInsertRecord;
  using Reply = U64Reply;  // the new record's reference number
  uint32_t cursorId = 0;
  RecordValues record;  // one value per field
  void EncodeTo(Writer& w) const {
    w.U32(cursorId);
    record.EncodeTo(w);
  }
  void DecodeFrom(Reader& r) {
    cursorId = r.U32();
    record.DecodeFrom(r);
  }
};

struct DeleteRecordRequest {
  static constexpr Kind kKind = kDeleteRecord;
  using Reply = EmptyReply;
  uint32_t cursorId = 0;
  uint64_t ref = 0;
  void EncodeTo(Writer& w) const { w.U32(cursorId).U64(ref); }
  void DecodeFrom(Reader& r) {
    cursorId = r.U32();
    ref = r.U64();
  }
};

struct ReadRecordRequest {
  static constexpr Kind kKind = kReadRecord;
  using Reply = RecordValues;  // BLOBs with their contents
  uint32_t cursorId = 0;
  uint64_t ref = 0;
  void EncodeTo(Writer& w) const { w.U32(cursorId).U64(ref); }
  void DecodeFrom(Reader& r) {
    cursorId = r.U32();
    ref = r.U64();
  }
};

// ---------------------------------------------------------------------------------------------
// Replies that are not kOk

struct ErrorReply {
  std::string message;
  void EncodeTo(Writer& w) const { w.Str(message); }
  void DecodeFrom(Reader& r) { message = r.Str(); }
};

struct ProgressReply {
  int64_t done = 0;
  int64_t total = 0;
  void EncodeTo(Writer& w) const { w.I64(done).I64(total); }
  void DecodeFrom(Reader& r) {
    done = r.I64();
    total = r.I64();
  }
};

template <typename Request, typename Visit>
bool VisitAs(Visit& visit) {
  visit(Request{});
  return true;
}

// Calls visit(RequestType{}) with a default request of the kind's type; false for a kind that is
// no request. The wire fuzz target decodes each frame as the request of its kind through it.
template <typename Visit>
bool VisitRequestType(uint16_t kind, Visit&& visit) {
  switch (kind) {
    case kHello: return VisitAs<HelloRequest>(visit);
    case kServerDateTime: return VisitAs<ServerDateTimeRequest>(visit);
    case kServerStatistics: return VisitAs<ServerStatisticsRequest>(visit);
    case kHandlerStatistics: return VisitAs<HandlerStatisticsRequest>(visit);
    case kOpenSession: return VisitAs<OpenSessionRequest>(visit);
    case kCloseSession: return VisitAs<CloseSessionRequest>(visit);
    case kIsAlias: return VisitAs<IsAliasRequest>(visit);
    case kAliasPath: return VisitAs<AliasPathRequest>(visit);
    case kAddAlias: return VisitAs<AddAliasRequest>(visit);
    case kModifyAlias: return VisitAs<ModifyAliasRequest>(visit);
    case kDeleteAlias: return VisitAs<DeleteAliasRequest>(visit);
    case kAliasNames: return VisitAs<AliasNamesRequest>(visit);
    case kAliasTableNames: return VisitAs<AliasTableNamesRequest>(visit);
    case kCloseInactiveTables: return VisitAs<CloseInactiveTablesRequest>(visit);
    case kRebuildStatus: return VisitAs<RebuildStatusRequest>(visit);
    case kOpenDatabase: return VisitAs<OpenDatabaseRequest>(visit);
    case kCloseDatabase: return VisitAs<CloseDatabaseRequest>(visit);
    case kDatabaseTableNames: return VisitAs<DatabaseTableNamesRequest>(visit);
    case kCreateTable: return VisitAs<CreateTableRequest>(visit);
    case kPackTable: return VisitAs<PackTableRequest>(visit);
    case kDeleteTable: return VisitAs<DeleteTableRequest>(visit);
    case kOpenTable: return VisitAs<OpenTableRequest>(visit);
    case kCloseTable: return VisitAs<CloseTableRequest>(visit);
    case kRecordCount: return VisitAs<RecordCountRequest>(visit);
    case kCopyRecords: return VisitAs<CopyRecordsRequest>(visit);
    case kReadRows: return VisitAs<ReadRowsRequest>(visit);
    case kInsertRecord: return VisitAs<InsertRecordRequest>(visit);
    case kDeleteRecord: return VisitAs<DeleteRecordRequest>(visit);
    case kReadRecord: return VisitAs<ReadRecordRequest>(visit);
    default: return false;
  }
}

}  // namespace hlproto
