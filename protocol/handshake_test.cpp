/*
 * Tests the handshake proofs. The HMAC is checked against known outputs. The tests then check that
 * changing the key, either nonce, their order or the side's label changes the proof, and that a
 * proof of the wrong size, or an empty one, never matches.
 */
#include "protocol/handshake.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

namespace hlproto {
namespace {

std::vector<uint8_t> Bytes(const std::string& s) { return std::vector<uint8_t>(s.begin(), s.end()); }

// Writes lower-case hex, two digits per byte, so digests can be compared as text.
std::string Hex(const std::vector<uint8_t>& bytes) {
  std::string text;
  char two[3];
  for (uint8_t b : bytes) {
    std::snprintf(two, sizeof two, "%02x", b);
    text += two;
  }
  return text;
}

// The published HMAC-SHA256 test vectors (RFC 4231, cases 1, 2 and 6): the proofs rest on the
// real function, not on something that merely looks random.
TEST(Handshake, HmacSha256MatchesThePublishedVectors) {
  EXPECT_EQ(Hex(HmacSha256(std::vector<uint8_t>(20, 0x0b), Bytes("Hi There"))),
            "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7");
  EXPECT_EQ(Hex(HmacSha256(Bytes("Jefe"), Bytes("what do ya want for nothing?"))),
            "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
  EXPECT_EQ(Hex(HmacSha256(std::vector<uint8_t>(131, 0xaa),
                           Bytes("Test Using Larger Than Block-Size Key - Hash Key First"))),
            "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54");
}

TEST(Handshake, ProofsBindKeyBothNoncesAndTheSide) {
  const std::vector<uint8_t> key(32, 7), serverNonce(kNonceSize, 1), clientNonce(kNonceSize, 2);
  const std::vector<uint8_t> proof = ClientProof(key, serverNonce, clientNonce);
  ASSERT_EQ(proof.size(), kProofSize);
  EXPECT_TRUE(ProofMatches(proof, ClientProof(key, serverNonce, clientNonce)));

  // Each copy differs from the original in one bit, so each mismatch below comes from that one
  // input alone.
  std::vector<uint8_t> otherKey = key, otherServer = serverNonce, otherClient = clientNonce;
  otherKey[31] ^= 1;
  otherServer[0] ^= 1;
  otherClient[17] ^= 1;
  EXPECT_FALSE(ProofMatches(proof, ClientProof(otherKey, serverNonce, clientNonce))) << "another key";
  EXPECT_FALSE(ProofMatches(proof, ClientProof(key, otherServer, clientNonce))) << "a replay on a new challenge";
  EXPECT_FALSE(ProofMatches(proof, ClientProof(key, serverNonce, otherClient))) << "another client nonce";
  EXPECT_FALSE(ProofMatches(proof, ServerProof(key, serverNonce, clientNonce))) << "the server's proof sent back";
  EXPECT_FALSE(ProofMatches(proof, ClientProof(key, clientNonce, serverNonce))) << "nonces swapped";
}

TEST(Handshake, AProofOfAnotherSizeOrNoneIsWrong) {
  const std::vector<uint8_t> proof = ClientProof(std::vector<uint8_t>(32, 1), std::vector<uint8_t>(kNonceSize, 3),
                                                 std::vector<uint8_t>(kNonceSize, 4));
  // An empty proof, one a byte short and one a byte long are all wrong by size alone.
  EXPECT_FALSE(ProofMatches(proof, {}));
  EXPECT_FALSE(ProofMatches(proof, std::vector<uint8_t>(proof.begin(), proof.end() - 1)));
  std::vector<uint8_t> longer = proof;
  longer.push_back(0);
  EXPECT_FALSE(ProofMatches(proof, longer));
  // Two empty proofs are equal in size but still refused, because an empty expected proof is never
  // accepted.
  EXPECT_FALSE(ProofMatches({}, {}));
}

}  // namespace
}  // namespace hlproto
