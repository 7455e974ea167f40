// The handshake against a real ffsrvice: both sides prove that they know the server's key, and a
// connection that fails is answered with one error frame that says why, then closed.

#include "platform/server_key.h"
#include "protocol/handshake.h"
#include "testing/client_connection.h"
#include "tests/server_process.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <thread>

namespace {

using hlclient::ClientError;
using hltest::RawConnection;
using hl::platform::ServerKey;

using ServerHandshakeTest = hltest::ServerFixture;

ServerKey OurKey() { return hl::platform::ReadServerKey(hl::platform::ClientServerKeyFile()); }

TEST_F(ServerHandshakeTest, BothSidesProveTheKeyOverFreshNonces) {
  // The fixture sets HOURLOOM_SERVER_STATE to its state folder, so the key file clients read is
  // the one the server keeps there, and OurKey returns the server's own key.
  EXPECT_EQ(hl::platform::ClientServerKeyFile(), state_ / "ffsrvice.key");
  RawConnection first(port_), second(port_);
  auto reply = first.Hello(OurKey());
  ASSERT_TRUE(reply && reply->kind == hlproto::kOk) << hltest::ErrorText(reply);
  auto welcome = hlproto::DecodeBody<hlproto::HelloReply>(reply->body);
  EXPECT_EQ(welcome.serverName, "HourloomServer");
  // RawConnection::Hello always sends kNonceSize bytes of 0x5a as its nonce. The server's proof
  // covers both nonces, so recomputing it here with our key must give what the server sent.
  const std::vector<uint8_t> clientNonce(hlproto::kNonceSize, 0x5a);  // RawConnection's
  EXPECT_TRUE(hlproto::ProofMatches(hlproto::ServerProof(OurKey(), first.ServerNonce(), clientNonce), welcome.serverProof));
  ASSERT_TRUE(second.HelloWithOurKey());
  EXPECT_EQ(first.ServerNonce().size(), hlproto::kNonceSize);
  // Each connection gets its own challenge, so a proof recorded on one connection is of no use on
  // another.
  EXPECT_NE(first.ServerNonce(), second.ServerNonce()) << "a fresh challenge for every connection";

  // Past the handshake, requests are served.
  first.Send(hlproto::EncodeFrame(hlproto::kServerDateTime, 2, {}));
  // Reply skips progress frames and returns the final frame of the request.
  auto time = first.Reply();
  ASSERT_TRUE(time);
  EXPECT_EQ(time->kind, hlproto::kOk);
}

TEST_F(ServerHandshakeTest, AFailedHandshakeIsOneErrorFrameThenTheEnd) {
  ServerKey wrongKey = OurKey();
  // Flipping one bit gives a key that differs from the server's in exactly one bit.
  wrongKey[0] ^= 1;
  // A proof taken from one connection, sent again on another.
  std::vector<uint8_t> recordedProof;
  {
    RawConnection earlier(port_);
    ASSERT_TRUE(earlier.HelloWithOurKey());
    // This proof matched the earlier connection's nonce. Each later connection gets a fresh nonce,
    // so the replay case expects the proof to be called wrong.
    recordedProof = hlproto::ClientProof(OurKey(), earlier.ServerNonce(), std::vector<uint8_t>(hlproto::kNonceSize, 0x5a));
  }
  // Builds a case that reads the challenge and then sends a Hello whose version, nonce and proof
  // the case chooses, which RawConnection::Hello does not allow.
  auto helloWith = [](uint16_t version, std::vector<uint8_t> nonce, std::vector<uint8_t> proof) {
    return [=](RawConnection& raw) {
      raw.Receive();  // the challenge
      hlproto::HelloRequest hello;
      hello.version = version;
      hello.clientNonce = nonce;
      hello.proof = proof;
      raw.Send(hlproto::EncodeFrame(hlproto::kHello, 1, hlproto::EncodeBody(hello)));
      return raw.Receive();
    };
  };
  struct Case {
    const char* what;
    std::function<std::optional<hlproto::Frame>(RawConnection&)> reply;  // to what the case sends
    std::string says;
  };
  // Each case runs on a connection of its own, and each must get exactly one error frame whose
  // text starts with the refusal prefix.
  const std::vector<Case> cases = {
      {"no proof", [](RawConnection& raw) { return raw.Hello(std::nullopt); }, "the client gave no proof of the server key."},
      {"another key", [&](RawConnection& raw) { return raw.Hello(wrongKey); }, "the client's proof of the server key is wrong."},
      {"a proof replayed", helloWith(hlproto::kProtocolVersion, std::vector<uint8_t>(hlproto::kNonceSize, 0x5a), recordedProof),
       "the client's proof of the server key is wrong."},
      {"a short nonce", helloWith(hlproto::kProtocolVersion, std::vector<uint8_t>(8, 1), recordedProof),
       "the client's nonce is not 32 bytes long."},
      {"a newer version", helloWith(3, std::vector<uint8_t>(hlproto::kNonceSize, 1), recordedProof),
       "this server speaks protocol version 2, the client version 3."},
      {"the first version's Hello",
       [](RawConnection& raw) {
         raw.Receive();
         hlproto::Writer hello;
         // Only a version number and two strings; the expected text shows the server reads this as
         // a truncated Hello.
         hello.U16(1).Str("old").Str("");
         raw.Send(hlproto::EncodeFrame(hlproto::kHello, 1, hello.Bytes()));
         return raw.Receive();
       },
       "the Hello message is not understood (truncated message); this server speaks protocol version 2."},
      {"a request before Hello",
       [](RawConnection& raw) {
         raw.Receive();
         // A request other than Hello sent right after the challenge.
         raw.Send(hlproto::EncodeFrame(hlproto::kAliasNames, 1, {}));
         return raw.Receive();
       },
       "the connection must begin with Hello, not AliasNames."},
  };
  for (const Case& c : cases) {
    RawConnection raw(port_);
    EXPECT_EQ(hltest::ErrorText(c.reply(raw)), "The server refuses the connection: " + c.says) << c.what;
    // Receive returns nothing once the server has closed, so this checks that no frame follows the
    // error.
    EXPECT_FALSE(raw.Receive()) << c.what << ": the connection must end after the error";
  }
  // Two wrong proofs do not block the address yet.
  RawConnection after(port_);
  EXPECT_TRUE(after.HelloWithOurKey());
}

TEST_F(ServerHandshakeTest, ClientComponentsSayWhyTheyAreRefused) {
  hltest::TempDir keys;
  ServerKey wrongKey = OurKey();
  // Changes the top bit of the last byte; the file holds the raw key bytes, which the client reads
  // in place of the server's key.
  wrongKey[31] ^= 0x80;
  hltest::WriteFile(keys / "wrong.key", std::string(wrongKey.begin(), wrongKey.end()));
  transport_.SetServerName(hlclient::LocalServerName());
  transport_.SetEnabled(true);
  // The same client is opened again with another key file each time; this returns "connected" or
  // the message of the ClientError it throws.
  auto refusal = [&](const std::string& keyFile) -> std::string {
    client_.SetKeyFile(keyFile);
    try {
      client_.Open();
      return "connected";
    } catch (const ClientError& e) {
      return e.what();
    }
  };
  // With the key file missing, the client sends no proof. Its message joins the server's refusal
  // with the reason the file could not be read.
  EXPECT_EQ(refusal(keys / "missing.key"),
            "Unable to connect to server HourloomServer@127.0.0.1: The server refuses the connection: the client gave no "
            "proof of the server key. Unable to read the server key file " + keys / "missing.key" +
                ": No such file or directory.");
  EXPECT_EQ(refusal(keys / "wrong.key"),
            "Unable to connect to server HourloomServer@127.0.0.1: The server refuses the connection: the client's proof "
            "of the server key is wrong.");
  EXPECT_FALSE(client_.Active());
  // An empty key file name makes the client use the key of the server on this computer, which the
  // next check shows is the state folder's ffsrvice.key.
  EXPECT_EQ(refusal(""), "connected") << "the key of the server on this computer";
  EXPECT_EQ(client_.KeyFile(), state_ / "ffsrvice.key");
}

// Guesses are limited per address, also on connections opened before the block began.
TEST_F(ServerHandshakeTest, AnAddressThatKeepsGuessingIsRefusedEvenOnConnectionsItHolds) {
  ServerKey wrongKey = OurKey();
  wrongKey[5] ^= 4;
  std::vector<std::unique_ptr<RawConnection>> held;
  // All seven connections get their challenges before any wrong proof is sent.
  for (int i = 0; i < 7; ++i) held.push_back(std::make_unique<RawConnection>(port_));
  for (int i = 0; i < 5; ++i) {
    auto reply = held[i]->Hello(wrongKey);
    EXPECT_EQ(hltest::ErrorText(reply), "The server refuses the connection: the client's proof of the server key is wrong.")
        << i;
  }
  // "... try again in N seconds.", N at most the first block's 10.
  auto isBlocked = [](const std::string& text) {
    const std::string start =
        "The server refuses the connection: too many failed proofs of the server key from 127.0.0.1; try again in ";
    // rfind(start, 0) == 0 tests for the prefix, and stoi reads the number that follows, stopping
    // at the space. For example, "try again in 9 seconds." passes, since 9 <= 10.
    return text.rfind(start, 0) == 0 && std::stoi(text.substr(start.size())) <= 10 && text.ends_with(" seconds.");
  };
  // The right key is refused too, on a connection whose challenge came before the block.
  std::string text = hltest::ErrorText(held[5]->Hello(OurKey()));
  EXPECT_TRUE(isBlocked(text)) << "a challenge taken before the block: " << text;
  text = hltest::ErrorText(held[6]->Hello(wrongKey));
  EXPECT_TRUE(isBlocked(text)) << "not counted, not even looked at: " << text;
  RawConnection later(port_);
  // A new connection gets the block error where the challenge would come, and then nothing more.
  text = hltest::ErrorText(later.Receive());
  EXPECT_TRUE(isBlocked(text)) << "in place of the challenge: " << text;
  EXPECT_FALSE(later.Receive());
}

// A server that cannot show it knows the key is no server of ours, whatever it answers.
TEST(ServerHandshake, AClientRefusesAServerThatDoesNotProveTheKey) {
  hltest::TempDir state;
  hltest::ScopedEnv stateEnv("HOURLOOM_SERVER_STATE", state.path());
  std::string notice;
  // Creates a server key in a folder of its own, so the client has a key to prove and to check the
  // impostor's proof against.
  hl::platform::LoadOrCreateServerKey(hl::platform::ServerKeyFile(state.path()), notice);

  int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The port is left at zero, so bind picks a free one; getsockname reads it back into addr.
  ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(listen(listener, 1), 0);
  socklen_t length = sizeof addr;
  getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &length);
  // A fake server that sends a challenge and then welcomes any Hello.
  std::thread impostor([listener] {
    int fd = accept(listener, nullptr, nullptr);
    hlproto::Challenge challenge;
    challenge.serverNonce.assign(hlproto::kNonceSize, 9);
    auto bytes = hlproto::EncodeFrame(hlproto::kChallenge, 0, hlproto::EncodeBody(challenge));
    send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    hlproto::FrameParser parser;
    uint8_t buffer[4096];
    ssize_t n;
    size_t used = 0;
    // Reads until one whole frame (the client's Hello) is parsed, or until the client closes or
    // the read fails.
    while ((n = recv(fd, buffer, sizeof buffer, 0)) > 0 &&
           parser.Feed(buffer, static_cast<size_t>(n), used) != hlproto::FrameParser::Result::kGood) {
    }
    // It welcomes the client, with a proof it cannot have made.
    hlproto::HelloReply welcome{"HourloomServer", std::vector<uint8_t>(hlproto::kProofSize, 0)};
    // The reply carries the Hello's request id, so the client takes it as the answer to its Hello.
    bytes = hlproto::EncodeFrame(hlproto::kOk, parser.Current().requestId, hlproto::EncodeBody(welcome));
    send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    char byte;
    // Holds the connection open until the client has judged the proof and hung up.
    recv(fd, &byte, 1, 0);  // until the client hangs up
    close(fd);
  });

  hltest::ClientLink link(ntohs(addr.sin_port), "wary");
  try {
    link.client.Open();
    ADD_FAILURE() << "connected to a server that does not know the key";
  } catch (const ClientError& e) {
    EXPECT_EQ(std::string(e.what()),
              "Unable to connect to server HourloomServer@127.0.0.1: the server did not prove that it knows the server key.");
  }
  EXPECT_FALSE(link.client.Active());
  // By now the client has given up and closed its connection, so the thread's last recv has
  // returned.
  impostor.join();
  close(listener);
}

}  // namespace
