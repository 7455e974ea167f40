// Who gets a connection: a client without the key cannot hold one by sending its Hello a byte at
// a time, and a client turned away because every connection is taken is told why.

#include "tests/server_process.h"

#include <gtest/gtest.h>

#include <poll.h>

#include <memory>
#include <vector>

namespace {

class ServerAdmissionTest : public hltest::ServerFixture {};

TEST_F(ServerAdmissionTest, AHelloSentAByteAtATimeDoesNotHoldTheConnection) {
  // Each byte comes well inside the wait for a Hello, so only a wait counted from the connect
  // ends the connection; the bytes would last two and a half times that wait.
  constexpr int kWaitSeconds = 10;
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port_));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  hlproto::HelloRequest hello;
  hello.clientName = "slow";
  hello.clientNonce = std::vector<uint8_t>(hlproto::kNonceSize, 1);
  hello.proof = std::vector<uint8_t>(32, 2);
  const std::vector<uint8_t> frame = hlproto::EncodeFrame(hlproto::kHello, 1, hlproto::EncodeBody(hello));
  ASSERT_GT(frame.size(), 2u * 5 * kWaitSeconds / 2);

  std::vector<uint8_t> received;
  bool closed = false;
  size_t sent = 0;
  while (!closed && sent < static_cast<size_t>(5 * kWaitSeconds / 2)) {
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

TEST_F(ServerAdmissionTest, AConnectionBeyondTheLastIsToldWhyAndTheNextOneAfterAClosedOneGetsIn) {
  constexpr int kConnections = 256;  // the server's number
  std::vector<std::unique_ptr<hltest::RawConnection>> held;
  for (int i = 0; i < kConnections; ++i) {
    held.push_back(std::make_unique<hltest::RawConnection>(port_));
    ASSERT_TRUE(held.back()->Connected());
    // Its challenge: the server has taken it on.
    auto challenge = held.back()->Receive();
    ASSERT_TRUE(challenge && challenge->kind == hlproto::kChallenge) << "connection " << i;
  }

  hltest::RawConnection turnedAway(port_);
  EXPECT_EQ(hltest::ErrorText(turnedAway.Receive()),
            "The server refuses the connection: it serves 256 connections already; try again later.");

  held.clear();
  EXPECT_TRUE(hltest::WaitUntil([&] { return hltest::RawConnection(port_).HelloWithOurKey(); }));
}

}  // namespace
