/*
 * Names message kinds and encodes the bodies whose fields are written one by one. ServerStatistics
 * and RebuildStatus write and read their fields in one fixed order, so EncodeTo and DecodeFrom
 * must change together. A Value is written as a one-byte tag from 0 to 6 followed by its payload.
 * DecodeValue reads the tag, then the payload that matches it.
 */
#include "protocol/messages.h"

#include <variant>

namespace hlproto {

std::string KindName(uint16_t kind) {
  switch (kind) {
    case kHello: return "Hello";
    case kServerDateTime: return "ServerDateTime";
    case kServerStatistics: return "ServerStatistics";
    case kHandlerStatistics: return "HandlerStatistics";
    case kOpenSession: return "OpenSession";
    case kCloseSession: return "CloseSession";
    case kIsAlias: return "IsAlias";
    case kAliasPath: return "AliasPath";
    case kAddAlias: return "AddAlias";
    case kModifyAlias: return "ModifyAlias";
    case kDeleteAlias: return "DeleteAlias";
    case kAliasNames: return "AliasNames";
    case kAliasTableNames: return "AliasTableNames";
    case kCloseInactiveTables: return "CloseInactiveTables";
    case kRebuildStatus: return "RebuildStatus";
    case kOpenDatabase: return "OpenDatabase";
    case kCloseDatabase: return "CloseDatabase";
    case kDatabaseTableNames: return "DatabaseTableNames";
    case kCreateTable: return "CreateTable";
    case kPackTable: return "PackTable";
    case kDeleteTable: return "DeleteTable";
    case kOpenTable: return "OpenTable";
    case kCloseTable: return "CloseTable";
    case kRecordCount: return "RecordCount";
    case kCopyRecords: return "CopyRecords";
    case kReadRows: return "ReadRows";
    case kInsertRecord: return "InsertRecord";
    case kDeleteRecord: return "DeleteRecord";
    case kReadRecord: return "ReadRecord";
    case kOk: return "Ok";
    case kError: return "Error";
    case kProgress: return "Progress";
    case kChallenge: return "Challenge";
    // An unknown kind still gets a name, such as "kind 65535"; the request test uses that prefix
    // to tell named kinds from the rest.
    default: return "kind " + std::to_string(kind);
  }
}

void ServerStatistics::EncodeTo(Writer& w) const {
  // The order is state, then five u32 counters, then three u64 values; DecodeFrom must read them
  // in exactly this order.
  w.Str(state).U32(clients).U32(sessions).U32(databases).U32(openTables).U32(openCursors);
  w.U64(memoryUsed).U64(memoryLimit).U64(upTimeSeconds);
}

void ServerStatistics::DecodeFrom(Reader& r) {
  state = r.Str();
  clients = r.U32();
  sessions = r.U32();
  databases = r.U32();
  openTables = r.U32();
  openCursors = r.U32();
  memoryUsed = r.U64();
  memoryLimit = r.U64();
  upTimeSeconds = r.U64();
}

void RebuildStatus::EncodeTo(Writer& w) const { w.Bool(finished).I32(percent).I32(errorCode).Str(errorMessage); }

void RebuildStatus::DecodeFrom(Reader& r) {
  finished = r.Bool();
  percent = r.I32();
  errorCode = r.I32();
  errorMessage = r.Str();
}

namespace {
// There is one operator per alternative of Value, and std::visit picks the one for the held type;
// each writes its tag before the payload.
struct ValueWriter {
  Writer& w;
  void operator()(std::monostate) const { w.U8(0); }
  void operator()(int64_t v) const { w.U8(1).I64(v); }
  void operator()(double v) const { w.U8(2).F64(v); }
  void operator()(const std::string& v) const { w.U8(3).Str(v); }
  // Tag 4 carries a blob's bytes, while tag 6 carries only its length, as a u32.
  void operator()(const hlff2::Bytes& v) const { w.U8(4).Blob(v); }
  void operator()(hlff2::DateTime v) const { w.U8(5).I64(v.msSinceEpoch); }
  void operator()(hlff2::BlobStub v) const { w.U8(6).U32(v.length); }
};
}  // namespace

void EncodeValue(Writer& w, const hlff2::Value& v) { std::visit(ValueWriter{w}, v); }

hlff2::Value DecodeValue(Reader& r) {
  switch (r.U8()) {
    case 0: return std::monostate{};
    case 1: return r.I64();
    case 2: return r.F64();
    case 3: return r.Str();
    case 4: return r.Blob();
    case 5: return hlff2::DateTime{r.I64()};
    case 6: return hlff2::BlobStub{r.U32()};
    // A tag outside 0..6 throws, ending the decoding of the body.
    default: throw ProtocolError("bad value tag");
  }
}

}  // namespace hlproto
