#pragma once
// The messages of the table server protocol: one request kind per operation, the reply kinds,
// the discovery datagrams, and the encoding of the values both sides share. The body of each
// request and reply is a struct in requests.h; docs/protocol.md describes every body field by
// field.
//
// A connection opens with the server's kChallenge (request id 0), which the client answers with
// kHello, proving that it knows the server's key (protocol/handshake.h). Every request is answered
// by exactly one kOk (body as listed per kind) or kError (body: the server's message text),
// carrying the request's id. Before it, a long request (copy, create)
// may send any number of kProgress frames with the same id; they tell the client the server is
// still working so that the client's time-out counts from the last frame received.

#include "ff2/value.h"
#include "protocol/codec.h"

#include <cstdint>
#include <string>
#include <vector>

namespace hlproto {

inline constexpr uint16_t kProtocolVersion = 2;
inline constexpr int kDefaultPort = 29420;
inline constexpr const char* kDefaultServerName = "HourloomServer";
// Longest alias name, alias path and table name accepted.
inline constexpr size_t kMaxNameLength = 255;
// Most rows one ReadRows request answers.
inline constexpr int kMaxRowsPerRead = 1000;

enum Kind : uint16_t {
  // Connection
  kHello = 1,               // u16 version, str clientName, str serverName, blob clientNonce, blob proof
                            //   -> str serverName, blob serverProof
  kServerDateTime = 2,      // -> i64 ms since 1970 UTC
  kServerStatistics = 3,    // -> ServerStatistics
  kHandlerStatistics = 4,   // u32 handler, u32 transport -> u64 messagesHandled
  // Sessions
  kOpenSession = 10,        // str sessionName -> u32 sessionId
  kCloseSession = 11,       // u32 sessionId -> (empty)
  kIsAlias = 12,            // str alias -> bool
  kAliasPath = 13,          // str alias -> str path ("" when unknown)
  kAddAlias = 14,           // str alias, str path -> (empty)
  kModifyAlias = 15,        // str alias, str newAlias, str path -> (empty)
  kDeleteAlias = 16,        // str alias -> (empty)
  kAliasNames = 17,         // -> strlist
  kAliasTableNames = 18,    // str alias -> strlist
  kCloseInactiveTables = 19,// -> u32 tables closed
  kRebuildStatus = 20,      // u32 rebuildId -> RebuildStatus
  // Databases
  kOpenDatabase = 30,       // u32 sessionId, str alias -> u32 databaseId
  kCloseDatabase = 31,      // u32 databaseId -> (empty)
  kDatabaseTableNames = 32, // u32 databaseId -> strlist
  kCreateTable = 33,        // u32 databaseId, str table, bool overwrite, blob dictionary -> (empty)
  kPackTable = 34,          // u32 databaseId, str table -> u32 rebuildId
  kDeleteTable = 35,        // u32 databaseId, str table -> (empty)
  // Cursors (open tables)
  kOpenTable = 40,          // u32 databaseId, str table, bool readOnly -> u32 cursorId, blob dictionary
  kCloseTable = 41,         // u32 cursorId -> (empty)
  kRecordCount = 42,        // u32 cursorId -> i64
  kCopyRecords = 43,        // u32 dstCursor, u32 srcCursor, bool blobs -> i64 records copied
  kReadRows = 44,           // u32 cursorId, i64 start, u32 count -> u32 n, n x (u64 ref, strlist texts)
  kInsertRecord = 45,       // u32 cursorId, u32 n, n x Value -> u64 ref
  kDeleteRecord = 46,       // u32 cursorId, u64 ref -> (empty)
  kReadRecord = 47,         // u32 cursorId, u64 ref -> u32 n, n x Value (BLOBs with contents)
  // Replies
  kOk = 100,
  kError = 101,             // str message
  kProgress = 102,          // i64 done, i64 total
  // Sent by the server unasked, as the first frame of a connection (request id 0)
  kChallenge = 103,         // u16 version, blob serverNonce
};

// A readable name for a kind, for messages ("OpenTable", or "kind 999").
std::string KindName(uint16_t kind);

struct ServerStatistics {
  std::string state;   // "Started"
  uint32_t clients = 0;
  uint32_t sessions = 0;
  uint32_t databases = 0;
  uint32_t openTables = 0;
  uint32_t openCursors = 0;
  uint64_t memoryUsed = 0;    // bytes
  uint64_t memoryLimit = 0;   // bytes
  uint64_t upTimeSeconds = 0;
  void EncodeTo(Writer& w) const;
  void DecodeFrom(Reader& r);
};

struct RebuildStatus {
  bool finished = false;
  int32_t percent = 0;
  int32_t errorCode = 0;
  std::string errorMessage;
  void EncodeTo(Writer& w) const;
  void DecodeFrom(Reader& r);
};

// A record value: u8 tag (0 null, 1 integer i64, 2 double f64, 3 text str, 4 bytes blob,
// 5 date-time i64 ms, 6 BLOB stub u32 length) and its payload.
void EncodeValue(Writer& w, const hlff2::Value& v);
hlff2::Value DecodeValue(Reader& r);

// Discovery over UDP on the server's port: a client sends the query datagram (exactly these
// bytes); each server answers with kDiscoveryReplyPrefix + "name@address", the address being
// the server's own address on the interface the query came in on.
inline constexpr const char* kDiscoveryQuery = "HLF2?DISCOVER";
inline constexpr const char* kDiscoveryReplyPrefix = "HLF2!";

}  // namespace hlproto
