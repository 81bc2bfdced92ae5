// The pieces of the master key exchange that both ends share: the public
// key item, the check of the peer's key, and the exchange key.
//
//   Public key item: the standard Base64 of the key's DER encoding as an
//     X.509 SubjectPublicKeyInfo (not encrypted).
//   Shared secret: the x-coordinate of (own private scalar x peer's public
//     point), ECDH on P-256.
//   Exchange key: the secret as exactly 32 bytes, big-endian, left-padded
//     with zero bytes when the number is shorter; used directly as the
//     AES-256 key of the one encrypted item that carries the master key.
//
// Only keys on NIST P-256 are accepted from a peer. No text of this file
// shows key material. Stateless; any thread.
#pragma once

#include <openssl/evp.h>

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "toolchains/base/result.hpp"
#include "toolchains/crypt/ecdsa_key.hpp"

namespace vt_common {

inline constexpr size_t kExchangeKeySize = 32;

// The public key item of `key` (a public key, or a private key whose public
// half is encoded).
[[nodiscard]] toolchains::Result<std::string> PublicKeyItem(EVP_PKEY* key);

// Why a peer's public key item was refused; each side logs its own line.
enum class PeerKeyFault : uint8_t {
  kBase64,   // not standard Base64
  kNotPKI,   // not a DER SubjectPublicKeyInfo (or an unusable point)
  kNotP256,  // a key of another kind or another curve
};

[[nodiscard]] std::expected<toolchains::crypt::PKey, PeerKeyFault> ParsePublicKeyItem(
    std::string_view item);

// The exchange key of `own_private` and `peer_public` (both P-256).
[[nodiscard]] toolchains::Result<std::string> DeriveExchangeKey(EVP_PKEY* own_private,
                                                                EVP_PKEY* peer_public);

// The 32-byte form of a secret given as big-endian bytes, leading zero
// bytes possibly stripped. Fails for a number longer than 32 bytes.
[[nodiscard]] toolchains::Result<std::string> ExchangeKeyFromSecret(std::string_view secret);

}  // namespace vt_common
