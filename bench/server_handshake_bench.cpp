// What a new connection costs now that it proves the server's key: the client components
// connecting to ffsrvice (challenge, Hello with the client's proof, the reply with the server's
// proof, the key file read on each connect) beside the same exchange of bytes over plain loopback
// TCP (a new connection, a 52-byte frame one way, 120 bytes back, 68 bytes in answer, the
// connection closed), measured one after the other in the same run. Also prints one request on a
// connection already open, and the four HMACs of a handshake computed alone.
//
//   server_handshake_bench [--connections N] [--rounds R]     defaults: 2000, 5
//
// The connections are made in R rounds, each measuring every kind once in turn; each figure is
// the best round's, as other work on the computer only ever makes a round slower. Never fails on
// a time.

#include "bench/bench_options.h"
#include "bench/server_bench.h"
#include "platform/server_key.h"
#include "protocol/handshake.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace {

// The frames' sizes: header, then version and nonce; version, both names, nonce and proof;
// server name and proof.
constexpr size_t kChallengeBytes = 14 + 2 + 36;
constexpr size_t kHelloBytes = 14 + 2 + (4 + 10) + (4 + 14) + 36 + 36;
constexpr size_t kWelcomeBytes = 14 + (4 + 14) + 36;

bool SendAll(int fd, const char* data, size_t size) {
  while (size > 0) {
    ssize_t n = send(fd, data, size, MSG_NOSIGNAL);
    if (n <= 0) return false;
    data += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

bool ReceiveAll(int fd, char* data, size_t size) {
  while (size > 0) {
    ssize_t n = recv(fd, data, size, 0);
    if (n <= 0) return false;
    data += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

// Baseline: a thread of its own per accepted connection, as the server has; the same three
// messages as the handshake, without the key, the nonces or the proofs. Seconds per connection.
double PlainConnectionSeconds(int connections) {
  int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t length = sizeof addr;
  getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &length);
  listen(listener, 64);
  std::thread acceptor([listener, connections] {
    for (int i = 0; i < connections; ++i) {
      int peer = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
      if (peer < 0) return;
      std::thread([peer] {
        int one = 1;
        setsockopt(peer, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        char challenge[kChallengeBytes] = {}, hello[kHelloBytes], welcome[kWelcomeBytes] = {};
        if (SendAll(peer, challenge, sizeof challenge) && ReceiveAll(peer, hello, sizeof hello))
          SendAll(peer, welcome, sizeof welcome);
        char end;
        (void)!recv(peer, &end, 1, 0);  // until the client hangs up
        close(peer);
      }).detach();
    }
  });
  auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < connections; ++i) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    char challenge[kChallengeBytes], hello[kHelloBytes] = {}, welcome[kWelcomeBytes];
    if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        !ReceiveAll(fd, challenge, sizeof challenge) || !SendAll(fd, hello, sizeof hello) ||
        !ReceiveAll(fd, welcome, sizeof welcome))
      std::printf("a plain connection failed\n");
    close(fd);
  }
  const double seconds = hlbench::Seconds(start);
  acceptor.join();
  close(listener);
  return seconds / connections;
}

// The client components connecting and disconnecting. Seconds per connection.
double ClientConnectionSeconds(int port, int connections) {
  hltest::ClientLink link(port, "handshaker");
  auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < connections; ++i) {
    link.client.Open();
    link.client.Close();
  }
  return hlbench::Seconds(start) / connections;
}

// One liveness probe on a connection already open. Seconds per request.
double ProbeSeconds(int port, int requests) {
  hlbench::Connection connection(port, "prober");
  hlff2::DateTime t;
  auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < requests; ++i) connection.session.GetServerDateTime(t);
  return hlbench::Seconds(start) / requests;
}

// The four HMACs of one handshake (each side makes one proof and checks the other's). Seconds
// per handshake.
double ProofSeconds(int handshakes) {
  hl::platform::ServerKey key{};
  std::vector<uint8_t> serverNonce(hlproto::kNonceSize), clientNonce(hlproto::kNonceSize);
  hl::platform::RandomBytes(key.data(), key.size());
  size_t sink = 0;
  auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < handshakes; ++i) {
    hl::platform::RandomBytes(serverNonce.data(), serverNonce.size());
    hl::platform::RandomBytes(clientNonce.data(), clientNonce.size());
    auto clientProof = hlproto::ClientProof(key, serverNonce, clientNonce);
    auto serverProof = hlproto::ServerProof(key, serverNonce, clientNonce);
    sink += hlproto::ProofMatches(hlproto::ClientProof(key, serverNonce, clientNonce), clientProof);
    sink += hlproto::ProofMatches(hlproto::ServerProof(key, serverNonce, clientNonce), serverProof);
  }
  const double seconds = hlbench::Seconds(start) / handshakes;
  if (sink != 2 * static_cast<size_t>(handshakes)) std::printf("a proof did not match\n");
  return seconds;
}

}  // namespace

int main(int argc, char** argv) {
  int connections = 2000, rounds = 5;
  hlbench::Options options("server_handshake_bench",
                           "a new connection to the server with its key proofs beside the same bytes over plain\n"
                           "loopback TCP");
  options.Add("--connections", connections, "N", "connections of each kind in all")
      .Add("--rounds", rounds, "R", "rounds; the best round's figures count");
  options.Parse(argc, argv);
  if (rounds < 1) rounds = 1;
  options.PrintHead();
  const int perRound = std::max(1, connections / rounds);
  hltest::TempDir state;
  int port = hltest::FreePort();
  hlbench::Server server(port, state.path());

  double plain = 1e9, client = 1e9, probe = 1e9, proofs = 1e9;
  for (int round = 0; round < rounds; ++round) {
    plain = std::min(plain, PlainConnectionSeconds(perRound));
    client = std::min(client, ClientConnectionSeconds(port, perRound));
    probe = std::min(probe, ProbeSeconds(port, perRound));
    proofs = std::min(proofs, ProofSeconds(perRound * 10));
  }
  std::printf("%d connections of each kind, one after the other, best of %d rounds\n", perRound * rounds, rounds);
  std::printf("plain TCP, same three messages:   %8.1f us per connection  (baseline)\n", plain * 1e6);
  std::printf("client connect with handshake:    %8.1f us per connection\n", client * 1e6);
  std::printf("ratio handshake/plain:            %8.2f\n", client / plain);
  std::printf("one probe on an open connection:  %8.1f us\n", probe * 1e6);
  std::printf("the four HMACs and two nonces:    %8.1f us per handshake\n", proofs * 1e6);
  return 0;
}
