// Replies of any bytes from a server, as a stranger's server on the network may send them: the
// client components connect to a server of the harness's own on loopback and run through their
// calls (session, aliases, a table with its dictionary, rows, records, statistics), and the server
// answers each request with the next reply of the input:
//
//   u8 what: 0 Ok, 1 Error, 2 Progress, 3 Ok with another request's id, anything else a frame
//            of that raw kind; a Progress or a frame with another id is followed by the next
//            reply of the input, as the client still waits for its answer
//   u16 body length (little-endian, cut to what is left), the body
//
// The first byte of the input chooses the handshake: even, the server proves the key and the calls
// follow; odd, the challenge and the reply to Hello are the input's first two replies. Every call
// must end with its answer or a ClientError; the client must neither crash nor hang. When the
// input runs out the server closes the connection.
//
// HOURLOOM_FUZZ_SEEDS=FOLDER writes seeds into FOLDER and exits.
#include "client/components.h"
#include "ff2/sample.h"
#include "ff2/table.h"
#include "fuzz/fuzz_support.h"
#include "platform/server_key.h"
#include "protocol/frame.h"
#include "protocol/handshake.h"
#include "protocol/requests.h"
#include "testing/client_connection.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace hlproto;
using hlfuzz::SendAll;

struct Harness {
  int listener = -1;
  int port = 0;
  std::string keyFile;
  hl::platform::ServerKey key{};
};

Harness& TheHarness() {
  static Harness* h = [] {
    auto* harness = new Harness;
    harness->listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(harness->listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    socklen_t length = sizeof addr;
    ::getsockname(harness->listener, reinterpret_cast<sockaddr*>(&addr), &length);
    ::listen(harness->listener, 8);
    harness->port = ntohs(addr.sin_port);
    harness->key.fill(0x5a);
    harness->keyFile = "/tmp/hl-fuzz-client-" + std::to_string(::getpid()) + ".key";
    std::ofstream(harness->keyFile, std::ios::binary)
        .write(reinterpret_cast<const char*>(harness->key.data()), static_cast<std::streamsize>(harness->key.size()));
    return harness;
  }();
  return *h;
}

// The server's side: answers the requests of each connection from the input until it runs out
// (a client that reconnects carries on where the last connection left the input).
class FakeServer {
 public:
  FakeServer(const Harness& harness, const uint8_t* data, size_t size)
      : harness_(harness), data_(data), size_(size), offset_(size == 0 ? 0 : 1) {}

  void Serve(int fd) {
    fd_ = fd;
    frames_.Reset(fd);
    if (offset_ + 3 > size_) return;
    const bool proveKey = data_[0] % 2 == 0;
    std::vector<uint8_t> serverNonce(kNonceSize, 3);
    if (proveKey) {
      Challenge challenge;
      challenge.serverNonce = serverNonce;
      if (!SendAll(fd_, EncodeFrame(kChallenge, 0, EncodeBody(challenge)))) return;
    } else if (!SendNext(0)) {
      return;
    }
    Frame hello;
    if (!Receive(hello)) return;
    if (proveKey) {
      HelloRequest request;
      try {
        request = DecodeBody<HelloRequest>(hello.body);
      } catch (const ProtocolError&) {
        __builtin_trap();  // the client sent a Hello that does not decode
      }
      HelloReply welcome{"FuzzServer", ServerProof(harness_.key, serverNonce, request.clientNonce)};
      if (!SendAll(fd_, EncodeFrame(kOk, hello.requestId, EncodeBody(welcome)))) return;
    } else if (!SendNext(hello.requestId)) {
      return;
    }
    Frame request;
    while (Receive(request))
      if (!SendNext(request.requestId)) return;
  }

 private:
  // Sends the input's next reply to request `id` (and the one after it, for a Progress).
  bool SendNext(uint32_t id) {
    while (offset_ + 3 <= size_) {
      const uint8_t what = data_[offset_];
      size_t length = data_[offset_ + 1] | static_cast<size_t>(data_[offset_ + 2]) << 8;
      offset_ += 3;
      length = std::min(length, size_ - offset_);
      std::vector<uint8_t> body(data_ + offset_, data_ + offset_ + length);
      offset_ += length;
      uint16_t kind = what;
      uint32_t replyId = id;
      switch (what) {
        case 0: kind = kOk; break;
        case 1: kind = kError; break;
        case 2: kind = kProgress; break;
        case 3: kind = kOk; replyId = id + 1; break;
        default: break;
      }
      if (!SendAll(fd_, EncodeFrame(kind, replyId, body))) return false;
      // A heartbeat, or a frame for another request, answers nothing: the client waits on.
      if (kind != kProgress && replyId == id) return true;
    }
    return false;
  }

  bool Receive(Frame& frame) {
    const auto got = frames_.Next(frame);
    if (got == hlfuzz::FrameReader::Got::kBad) __builtin_trap();  // the client sent a bad frame
    return got == hlfuzz::FrameReader::Got::kFrame;
  }

  const Harness& harness_;
  const uint8_t* data_;
  size_t size_;
  size_t offset_;
  int fd_ = -1;
  hlfuzz::FrameReader frames_;
};

template <typename Call>
void Try(Call call) {
  try {
    call();
  } catch (const hlclient::ClientError&) {
  }
}

// The calls a monitor or hloomctl makes, each allowed to fail.
void RunCalls(const Harness& harness) {
  hltest::ClientLink link(harness.port, "fuzzclient");
  link.transport.SetServerName("FuzzServer@127.0.0.1");
  hlclient::Client& client = link.client;
  client.SetKeyFile(harness.keyFile);
  // A reply comes at once or not at all; a client that gives up on a loaded machine only fails
  // its call.
  client.SetTimeOut(3000);
  hlclient::Session session;
  session.SetClientName("fuzzclient");
  session.SetSessionName("fuzzsession");
  hlclient::Database database;
  database.SetSessionName("fuzzsession");
  database.SetDatabaseName("fuzzdb");
  database.SetAliasName("Data");
  hlclient::Table table;
  table.SetSessionName("fuzzsession");
  table.SetDatabaseName("fuzzdb");
  table.SetTableName("Times");

  Try([&] { client.Open(); });
  if (!client.Active()) return;
  Try([&] { session.Open(); });
  Try([&] {
    hlff2::DateTime now;
    session.GetServerDateTime(now);
  });
  Try([&] { link.engine.GetServerStatistics(); });
  Try([&] { session.IsAlias("Data"); });
  Try([&] { session.GetAliasPath("Data"); });
  Try([&] {
    std::vector<std::string> names;
    session.GetAliasNames(names);
    session.GetTableNames("Data", names);
  });
  Try([&] { session.CloseInactiveTables(); });
  Try([&] { session.GetRebuildStatus(1); });
  Try([&] { session.GetCommandHandlerStatistics(); });
  Try([&] { database.Open(); });
  Try([&] {
    std::vector<std::string> names;
    database.GetTableNames(names);
  });
  Try([&] { database.PackTable("Times"); });
  Try([&] { table.Open(); });
  if (table.Active()) {
    table.FieldNames();
    table.FieldTypeNames();
  }
  Try([&] { table.RecordCount(); });
  Try([&] { table.ReadRows(0, 20); });
  Try([&] { table.ReadRecord(1); });
  Try([&] { table.Insert(std::vector<hlff2::Value>(table.Active() ? table.Dictionary().FieldCount() : 0)); });
  Try([&] { table.Delete(1); });
  Try([&] { table.Close(); });
  Try([&] { database.Close(); });
  Try([&] { session.Close(); });
}

// Two seeds: every call answered as a server would answer it, and a handshake of the input's own.
void WriteSeeds(const std::string& folder) {
  std::filesystem::create_directories(folder);
  const std::string tables = folder + "/tables";
  hlfuzz::SmallSampleTables(folder);
  std::vector<uint8_t> dictionary;
  {
    hlff2::Table times;
    times.Open(tables + "/Times.ff2", hlff2::OpenMode::kReadOnly);
    dictionary = times.Dict().ToStream();
  }
  std::filesystem::remove_all(tables);
  ServerStatistics statistics;
  statistics.state = "Started";
  ReadRowsReply rows;
  rows.rows.push_back(RowText{1, {"1", "2016-05-03 02:30:00"}});
  RecordValues record;
  record.values = {int64_t{1}, std::string("x")};
  std::vector<uint8_t> answered{0};
  for (const auto& body : std::vector<std::vector<uint8_t>>{
           EncodeBody(IdReply{1}), EncodeBody(DateTimeReply{1462242600000}), EncodeBody(statistics),
           EncodeBody(BoolReply{true}), EncodeBody(TextReply{"/srv/clock"}), EncodeBody(NamesReply{{"Data"}}),
           EncodeBody(NamesReply{{"Times"}}), EncodeBody(TablesClosedReply{0}), EncodeBody(RebuildStatus{true, 100, 0, ""}),
           EncodeBody(U64Reply{9}), EncodeBody(IdReply{2}), EncodeBody(NamesReply{{"Times"}}), EncodeBody(IdReply{1}),
           EncodeBody(OpenTableReply{3, dictionary}), EncodeBody(CountReply{1}), EncodeBody(rows), EncodeBody(record),
           EncodeBody(U64Reply{2}), std::vector<uint8_t>{}, std::vector<uint8_t>{}, std::vector<uint8_t>{},
           std::vector<uint8_t>{}})
    hlfuzz::AppendInput(answered, 0, body);
  std::vector<uint8_t> ownHandshake{1};
  hlfuzz::AppendInput(ownHandshake, kChallenge,
                      EncodeBody(Challenge{kProtocolVersion, std::vector<uint8_t>(kNonceSize, 1)}));
  hlfuzz::AppendInput(ownHandshake, 0, EncodeBody(HelloReply{"FuzzServer", std::vector<uint8_t>(kProofSize, 2)}));
  hlfuzz::AppendInput(ownHandshake, 1, EncodeBody(ErrorReply{"refused"}));
  for (const auto& [name, input] : {std::pair{"answered", answered}, std::pair{"own-handshake", ownHandshake}})
    hlfuzz::WriteSeed(folder + "/" + name, input);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  hlfuzz::WriteSeedsWhenAsked(WriteSeeds);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const Harness& harness = TheHarness();
  std::atomic<bool> done{false};
  std::thread server([&] {
    FakeServer fake(harness, data, size);
    while (!done) {
      pollfd p{harness.listener, POLLIN, 0};
      if (::poll(&p, 1, 1000) <= 0) continue;
      int fd = ::accept4(harness.listener, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      if (!done) fake.Serve(fd);
      ::close(fd);
    }
  });
  RunCalls(harness);
  done = true;
  // A connection of our own wakes the server from its wait for the next one.
  int wake = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(harness.port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::connect(wake, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  server.join();
  ::close(wake);
  return 0;
}
