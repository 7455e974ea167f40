#pragma once
// The proofs of the connection handshake (docs/protocol.md, "Handshake"): each side shows that it
// knows the server's key by an HMAC-SHA256 over both sides' fresh nonces, without sending the key.
//
//   client proof = HMAC-SHA256(key, "HLF2 client proof" || serverNonce || clientNonce)
//   server proof = HMAC-SHA256(key, "HLF2 server proof" || serverNonce || clientNonce)
//
// The server's nonce makes a recorded client proof worthless on a later connection; the client's
// nonce does the same for a recorded server proof; the two labels keep one side's proof from
// being sent back as the other's. Nonces are kNonceSize random bytes (platform/server_key.h,
// RandomBytes). The HMAC is OpenSSL's (libcrypto).

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace hlproto {

inline constexpr size_t kNonceSize = 32;
inline constexpr size_t kProofSize = 32;  // an HMAC-SHA256

// HMAC-SHA256 of data under key.
std::vector<uint8_t> HmacSha256(std::span<const uint8_t> key, std::span<const uint8_t> data);

// REQUIRES: both nonces are kNonceSize bytes.
std::vector<uint8_t> ClientProof(std::span<const uint8_t> key, std::span<const uint8_t> serverNonce,
                                 std::span<const uint8_t> clientNonce);
std::vector<uint8_t> ServerProof(std::span<const uint8_t> key, std::span<const uint8_t> serverNonce,
                                 std::span<const uint8_t> clientNonce);

// Whether a proof received equals the one expected, compared in constant time (a proof of
// another size is simply wrong).
bool ProofMatches(std::span<const uint8_t> expected, std::span<const uint8_t> received);

}  // namespace hlproto
