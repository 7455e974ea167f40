// Requests of any bytes from a client that knows the key: a real server on loopback, one
// connection per input. The connection proves the key, opens a session (id 1), the sample
// database (id 2) and two of its tables for writing (cursors 3 and 4), and then sends the input as
// requests, each answered before the next is sent:
//
//   u8 kind (an index into the request kinds below, or the raw kind for larger values),
//   u16 body length (little-endian, cut to what is left), the body
//
// Every request must get its one reply (Ok or Error) or close the connection when its body does
// not decode; the server must neither crash nor hang. The sample tables and the alias are put back
// before an input when an earlier one deleted or moved them, and an input ends when the packs it
// started have finished.
//
// HOURLOOM_FUZZ_SEEDS=FOLDER writes one seed per request kind into FOLDER and exits.
#include "ff2/sample.h"
#include "ff2/table.h"
#include "fuzz/fuzz_support.h"
#include "platform/server_key.h"
#include "protocol/frame.h"
#include "protocol/handshake.h"
#include "protocol/requests.h"
#include "tableserver/server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <sched.h>
#include <string>
#include <vector>

namespace {

using namespace hlproto;
using hlfuzz::SendAll;

constexpr uint16_t kKinds[] = {
    kHello,           kServerDateTime,     kServerStatistics, kHandlerStatistics, kOpenSession,
    kCloseSession,    kIsAlias,            kAliasPath,        kAddAlias,          kModifyAlias,
    kDeleteAlias,     kAliasNames,         kAliasTableNames,  kCloseInactiveTables, kRebuildStatus,
    kOpenDatabase,    kCloseDatabase,      kDatabaseTableNames, kCreateTable,     kPackTable,
    kDeleteTable,     kOpenTable,          kCloseTable,       kRecordCount,       kCopyRecords,
    kReadRows,        kInsertRecord,       kDeleteRecord,     kReadRecord,
};
constexpr size_t kKindCount = sizeof kKinds / sizeof kKinds[0];
const char* const kAlias = "Data";
const char* const kSampleTables[] = {"Employees.ff2", "Times.ff2", "log.ff2"};

struct World {
  std::string root;
  std::string data;
  std::unique_ptr<hlsrv::Server> server;
};

// A finding: says which expectation failed, then stops the run.
[[noreturn]] void Fail(const char* why) {
  std::fprintf(stderr, "server_request_fuzz: %s\n", why);
  __builtin_trap();
}

int FreePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t length = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &length);
  ::close(fd);
  return ntohs(addr.sin_port);
}

void MakeSampleTables(const std::string& folder) {
  hlff2::SampleOptions options;
  options.employees = 3;
  options.punches = 20;
  hlff2::MakeSample(folder, options);
}

World& TheWorld() {
  static World* world = [] {
    auto* w = new World;
    w->root = "/tmp/hl-fuzz-server-" + std::to_string(::getpid());
    std::filesystem::remove_all(w->root);
    w->data = w->root + "/data";
    std::filesystem::create_directories(w->data);
    MakeSampleTables(w->data);
    hlsrv::ServerOptions options;
    options.port = FreePort();
    options.stateFolder = w->root + "/state";
    options.dataRoots = {w->data};
    options.discovery = false;
    w->server = std::make_unique<hlsrv::Server>(options);
    w->server->Start();
    return w;
  }();
  return *world;
}

// The alias and the sample tables as the first input found them.
void PutBack(World& w) {
  auto& aliases = w.server->Aliases();
  if (aliases.Path(kAlias) != w.data) {
    try {
      aliases.Delete(kAlias);
    } catch (const std::exception&) {
    }
    aliases.Add(kAlias, w.data);
  }
  for (const char* name : kSampleTables)
    if (!std::filesystem::exists(w.data + "/" + name)) {
      MakeSampleTables(w.data);
      break;
    }
}

class Link {
 public:
  explicit Link(int fd) : fd_(fd) { frames_.Reset(fd); }
  // The next frame from the server; false when the connection ended.
  bool Receive(Frame& frame) {
    const auto got = frames_.Next(frame);
    if (got == hlfuzz::FrameReader::Got::kBad) Fail("the server sent a bad frame");
    return got == hlfuzz::FrameReader::Got::kFrame;
  }
  // Sends one request and waits for its answer: kOk or kError, or 0 when the connection ended.
  uint16_t Ask(uint16_t kind, const std::vector<uint8_t>& body, std::vector<uint8_t>* reply = nullptr) {
    const uint32_t id = ++lastId_;
    if (!SendAll(fd_, EncodeFrame(kind, id, body))) return 0;
    Frame frame;
    while (Receive(frame)) {
      if (frame.kind == kProgress) continue;
      // One reply per request, carrying its id, of a kind a reply may be.
      if (frame.requestId != id) Fail("a reply carries another request's id");
      if (frame.kind != kOk && frame.kind != kError) Fail("a reply is neither Ok nor Error");
      if (reply) *reply = std::move(frame.body);
      return frame.kind;
    }
    return 0;
  }

 private:
  int fd_;
  hlfuzz::FrameReader frames_;
  uint32_t lastId_ = 0;
};

int Connect(const World& w) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(w.server->Options().port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) Fail("the server takes no connection");
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

// The challenge and a Hello with the right proof; false when the server does not welcome us.
bool Greet(const World& w, int fd, Link& link) {
  Frame challengeFrame;
  if (!link.Receive(challengeFrame) || challengeFrame.kind != kChallenge) return false;
  const Challenge challenge = DecodeBody<Challenge>(challengeFrame.body);
  HelloRequest hello;
  hello.clientName = "fuzz";
  hello.clientNonce.assign(kNonceSize, 7);
  const auto& key = w.server->Key();
  hello.proof = ClientProof(key, challenge.serverNonce, hello.clientNonce);
  if (!SendAll(fd, EncodeFrame(kHello, 0, EncodeBody(hello)))) return false;
  Frame welcome;
  return link.Receive(welcome) && welcome.kind == kOk;
}

// Session 1, database 2, cursors 3 (Employees) and 4 (Times), both writable.
bool OpenSample(Link& link) {
  auto ok = [&](uint16_t kind, const std::vector<uint8_t>& body) {
    std::vector<uint8_t> reply;
    const uint16_t answer = link.Ask(kind, body, &reply);
    if (answer == kError) std::fprintf(stderr, "%s: %s\n", KindName(kind).c_str(), DecodeBody<ErrorReply>(reply).message.c_str());
    return answer == kOk;
  };
  return ok(kOpenSession, EncodeBody(OpenSessionRequest{"fuzz"})) && ok(kOpenDatabase, EncodeBody(OpenDatabaseRequest{1, kAlias})) &&
         ok(kOpenTable, EncodeBody(OpenTableRequest{2, "Employees", false})) &&
         ok(kOpenTable, EncodeBody(OpenTableRequest{2, "Times", false}));
}

void AppendRequest(std::vector<uint8_t>& out, uint16_t kind, const std::vector<uint8_t>& body) {
  uint8_t selector = 0;
  for (size_t i = 0; i < kKindCount; ++i)
    if (kKinds[i] == kind) selector = static_cast<uint8_t>(i);
  hlfuzz::AppendInput(out, selector, body);
}

void WriteSeeds(const std::string& folder) {
  std::filesystem::create_directories(folder);
  auto dictionaryOf = [](const std::string& path) {
    hlff2::Table table;
    table.Open(path, hlff2::OpenMode::kReadOnly);
    return table.Dict().ToStream();
  };
  const std::string data = TheWorld().data;
  InsertRecordRequest insert{4, {}};
  {
    hlff2::Table times;
    times.Open(data + "/Times.ff2", hlff2::OpenMode::kReadOnly);
    times.Scan([&](hlff2::RefNum, const hlff2::Record& record) {
      insert.record.values = record.Values();
      return false;
    });
  }
  std::vector<std::pair<uint16_t, std::vector<uint8_t>>> seeds = {
      {kServerStatistics, {}},
      {kHandlerStatistics, EncodeBody(HandlerStatisticsRequest{0, 0})},
      {kOpenSession, EncodeBody(OpenSessionRequest{"second"})},
      {kCloseSession, EncodeBody(CloseSessionRequest{1})},
      {kAliasPath, EncodeBody(AliasPathRequest{kAlias})},
      {kAddAlias, EncodeBody(AddAliasRequest{"More", data + "/more"})},
      {kModifyAlias, EncodeBody(ModifyAliasRequest{kAlias, "data", data})},
      {kDeleteAlias, EncodeBody(DeleteAliasRequest{"More"})},
      {kAliasTableNames, EncodeBody(AliasTableNamesRequest{kAlias})},
      {kCloseInactiveTables, {}},
      {kRebuildStatus, EncodeBody(RebuildStatusRequest{1})},
      {kDatabaseTableNames, EncodeBody(DatabaseTableNamesRequest{2})},
      {kCreateTable, EncodeBody(CreateTableRequest{2, "New", true, dictionaryOf(data + "/Employees.ff2")})},
      {kPackTable, EncodeBody(PackTableRequest{2, "log"})},
      {kDeleteTable, EncodeBody(DeleteTableRequest{2, "New"})},
      {kOpenTable, EncodeBody(OpenTableRequest{2, "log", true})},
      {kCloseTable, EncodeBody(CloseTableRequest{3})},
      {kRecordCount, EncodeBody(RecordCountRequest{4})},
      {kCopyRecords, EncodeBody(CopyRecordsRequest{4, 3, true})},
      {kReadRows, EncodeBody(ReadRowsRequest{3, 0, 10})},
      {kInsertRecord, EncodeBody(insert)},
      {kDeleteRecord, EncodeBody(DeleteRecordRequest{4, 1})},
      {kReadRecord, EncodeBody(ReadRecordRequest{3, 1})},
  };
  int n = 0;
  for (const auto& [kind, body] : seeds) {
    std::vector<uint8_t> input;
    AppendRequest(input, kind, body);
    AppendRequest(input, kReadRows, EncodeBody(ReadRowsRequest{4, 0, 5}));
    hlfuzz::WriteSeed(folder + "/seed-" + std::to_string(n++), input);
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  hlfuzz::WriteSeedsWhenAsked(WriteSeeds);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  World& w = TheWorld();
  PutBack(w);
  const int fd = Connect(w);
  Link link(fd);
  if (!Greet(w, fd, link)) Fail("the server refuses a client that knows the key");
  if (!OpenSample(link)) Fail("the sample tables do not open");
  std::vector<uint32_t> packs;  // started by this input
  size_t offset = 0;
  while (offset + 3 <= size) {
    const uint8_t selector = data[offset];
    const uint16_t kind = selector < kKindCount ? kKinds[selector] : selector;
    size_t length = data[offset + 1] | static_cast<size_t>(data[offset + 2]) << 8;
    offset += 3;
    length = std::min(length, size - offset);
    std::vector<uint8_t> body(data + offset, data + offset + length);
    offset += length;
    std::vector<uint8_t> reply;
    const uint16_t answer = link.Ask(kind, body, &reply);
    if (answer == 0) break;  // a body that does not decode closes the connection
    if (kind == kPackTable && answer == kOk) packs.push_back(DecodeBody<IdReply>(reply).id);
  }
  // Done: the server closes its side and lets go of our tables before the next input.
  ::shutdown(fd, SHUT_WR);
  Frame rest;
  while (link.Receive(rest)) {
  }
  ::close(fd);
  while (w.server->sessions.load() != 0 || w.server->cursors.load() != 0) sched_yield();
  // And its packs have finished: the next input finds the tables free.
  for (uint32_t id : packs) {
    try {
      while (!w.server->Tables().PackStatus(id).finished) sched_yield();
    } catch (const std::exception&) {
      // Forgotten: finished long ago.
    }
  }
  return 0;
}
