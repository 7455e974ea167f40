// Who gets a connection: a client without the key cannot hold one by sending its Hello a byte at
// a time, and a client turned away because every connection is taken is told why.

#include "tests/server_process.h"

#include <gtest/gtest.h>

#include <poll.h>

#include <algorithm>
#include <memory>
#include <vector>

namespace {

class ServerAdmissionTest : public hltest::ServerFixture {};

// A socket connected to the server on loopback, for bytes sent as no client sends them; -1 when
// the connect failed.
int ConnectedSocket(int port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) return fd;
  close(fd);
  return -1;
}

TEST_F(ServerAdmissionTest, AHelloSentAByteAtATimeDoesNotHoldTheConnection) {
  // Each byte comes well inside the wait for a Hello, so only a wait counted from the connect
  // ends the connection; the bytes, all but the Hello's last, would last several times that wait
  // (so a server slow to act on its wait on a loaded machine still acts within them).
  constexpr int kWaitSeconds = 10;
  const int fd = ConnectedSocket(port_);
  ASSERT_GE(fd, 0);
  hlproto::HelloRequest hello;
  hello.clientName = "slow";
  hello.clientNonce = std::vector<uint8_t>(hlproto::kNonceSize, 1);
  hello.proof = std::vector<uint8_t>(32, 2);
  const std::vector<uint8_t> frame = hlproto::EncodeFrame(hlproto::kHello, 1, hlproto::EncodeBody(hello));
  ASSERT_GT(frame.size(), 2u * 5 * kWaitSeconds / 2);

  std::vector<uint8_t> received;
  bool closed = false;
  size_t sent = 0;
  while (!closed && sent + 1 < frame.size()) {
    send(fd, &frame[sent++], 1, MSG_NOSIGNAL);
    // Half a second between bytes, reading what the server says meanwhile.
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 500) > 0) {
      uint8_t buffer[4096];
      ssize_t n = recv(fd, buffer, sizeof buffer, 0);
      if (n <= 0) closed = true;
      else received.insert(received.end(), buffer, buffer + n);
    }
  }
  close(fd);
  EXPECT_TRUE(closed) << "the connection was still open after " << sent << " bytes of a Hello, one each half second";
  // The challenge came first, and nothing after it.
  hlproto::FrameParser parser;
  size_t used = 0;
  ASSERT_EQ(parser.Feed(received.data(), received.size(), used), hlproto::FrameParser::Result::kGood);
  EXPECT_EQ(parser.TakeFrame().kind, hlproto::kChallenge);
  EXPECT_EQ(used, received.size());

  hltest::RawConnection later(port_);
  EXPECT_TRUE(later.HelloWithOurKey());
}

// A frame whose header promises the largest payload, sent in place of the Hello: the server
// takes no more from a client that has not shown the key than a Hello can need, or strangers
// could make it hold the largest frame for each of its connections.
TEST_F(ServerAdmissionTest, BeforeItsHelloAClientCannotMakeTheServerTakeALargeFrame) {
  const int fd = ConnectedSocket(port_);
  ASSERT_GE(fd, 0);
  const uint32_t length = hlproto::kMaxPayload;
  std::vector<uint8_t> header(hlproto::kMagic, hlproto::kMagic + 4);
  for (int i = 0; i < 4; ++i) header.push_back(static_cast<uint8_t>(length >> (8 * i)));
  ASSERT_EQ(send(fd, header.data(), header.size(), MSG_NOSIGNAL), static_cast<ssize_t>(header.size()));
  // Far more than the buffers between us hold: the rest is taken only by a server that reads it.
  std::vector<uint8_t> piece(1 << 20, 0);
  size_t sent = 0;
  while (sent < length) {
    ssize_t n = send(fd, piece.data(), std::min<size_t>(piece.size(), length - sent), MSG_NOSIGNAL);
    if (n <= 0) break;
    sent += static_cast<size_t>(n);
  }
  close(fd);
  EXPECT_LT(sent, length) << "the server took the whole frame from a client that had not shown the key";

  hltest::RawConnection later(port_);
  EXPECT_TRUE(later.HelloWithOurKey());
}

TEST_F(ServerAdmissionTest, AConnectionBeyondTheLastIsToldWhyAndTheNextOneAfterAClosedOneGetsIn) {
  constexpr int kConnections = 256;  // the server's number
  std::vector<std::unique_ptr<hltest::RawConnection>> held;
  for (int i = 0; i < kConnections; ++i) {
    held.push_back(std::make_unique<hltest::RawConnection>(port_));
    ASSERT_TRUE(held.back()->Connected());
    // Served: the server has taken it on, and keeps it however long the others take.
    ASSERT_TRUE(held.back()->HelloWithOurKey()) << "connection " << i;
  }

  hltest::RawConnection turnedAway(port_);
  EXPECT_EQ(hltest::ErrorText(turnedAway.Receive()),
            "The server refuses the connection: it serves 256 connections already; try again later.");

  held.clear();
  EXPECT_TRUE(hltest::WaitUntil([&] { return hltest::RawConnection(port_).HelloWithOurKey(); }));
}

}  // namespace
