/*
 * Computes the handshake proofs with OpenSSL's HMAC-SHA256. Proof joins a label and both nonces
 * into one message and MACs it under the key. ClientProof and ServerProof differ only in the
 * label.
 */
#include "protocol/handshake.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <stdexcept>
#include <string_view>

namespace hlproto {

namespace {

std::vector<uint8_t> Proof(std::string_view label, std::span<const uint8_t> key, std::span<const uint8_t> serverNonce,
                           std::span<const uint8_t> clientNonce) {
  // The label has no terminator or length, and the server nonce always comes before the client
  // nonce, so swapping them changes the proof.
  std::vector<uint8_t> data(label.begin(), label.end());
  data.insert(data.end(), serverNonce.begin(), serverNonce.end());
  data.insert(data.end(), clientNonce.begin(), clientNonce.end());
  return HmacSha256(key, data);
}

}  // namespace

std::vector<uint8_t> HmacSha256(std::span<const uint8_t> key, std::span<const uint8_t> data) {
  // The buffer is cut to the length HMAC reports, 32 for SHA-256.
  std::vector<uint8_t> mac(EVP_MAX_MD_SIZE);
  unsigned int length = 0;
  // A zero-length key or message still needs a valid pointer.
  static const uint8_t kNothing = 0;
  if (!HMAC(EVP_sha256(), key.empty() ? &kNothing : key.data(), static_cast<int>(key.size()),
            data.empty() ? &kNothing : data.data(), data.size(), mac.data(), &length))
    throw std::runtime_error("HMAC-SHA256 failed");
  mac.resize(length);
  return mac;
}

std::vector<uint8_t> ClientProof(std::span<const uint8_t> key, std::span<const uint8_t> serverNonce,
                                 std::span<const uint8_t> clientNonce) {
  return Proof("HLF2 client proof", key, serverNonce, clientNonce);
}

std::vector<uint8_t> ServerProof(std::span<const uint8_t> key, std::span<const uint8_t> serverNonce,
                                 std::span<const uint8_t> clientNonce) {
  return Proof("HLF2 server proof", key, serverNonce, clientNonce);
}

bool ProofMatches(std::span<const uint8_t> expected, std::span<const uint8_t> received) {
  // An empty expected proof matches nothing, not even an empty one.
  return expected.size() == received.size() && !expected.empty() &&
         CRYPTO_memcmp(expected.data(), received.data(), expected.size()) == 0;
}

}  // namespace hlproto
