/*
 * Exchanges P-256 public keys as Base64 items and derives a fixed-size key from the ECDH shared
 * secret. One side sends the result of PublicKeyItem; the other parses it with ParsePublicKeyItem,
 * which also checks the curve, and passes the key to DeriveExchangeKey with its own private key.
 * ExchangeKeyFromSecret then brings the secret to the key size.
 */
#include "vt_common/key_exchange.hpp"

#include <openssl/core_names.h>
#include <openssl/x509.h>

#include <memory>

#include "toolchains/base/base64.hpp"
#include "toolchains/crypt/openssl_error.hpp"

namespace vt_common {
namespace {

namespace b64 = toolchains::base64;
using toolchains::crypt::DrainOpenSSLErrors;
using toolchains::crypt::PKey;

struct PKeyCtxFree {
  void operator()(EVP_PKEY_CTX* ctx) const { EVP_PKEY_CTX_free(ctx); }
};
using PKeyCtx = std::unique_ptr<EVP_PKEY_CTX, PKeyCtxFree>;

bool IsP256(EVP_PKEY* key) {
  if (EVP_PKEY_get_base_id(key) != EVP_PKEY_EC) return false;
  char group[64] = {};
  size_t len = 0;
  if (EVP_PKEY_get_utf8_string_param(key, OSSL_PKEY_PARAM_GROUP_NAME, group, sizeof group, &len) !=
      1) {
    return false;  // explicit curve parameters: not the named curve
  }
  // OpenSSL's name for the P-256 curve.
  return std::string_view(group, len) == "prime256v1";
}

}  // namespace

toolchains::Result<std::string> PublicKeyItem(EVP_PKEY* key) {
  if (key == nullptr) return toolchains::Fail("no key");
  unsigned char* der = nullptr;
  // With a null output pointer OpenSSL allocates the buffer itself, so it must be released with
  // OPENSSL_free once encoded.
  const int len = i2d_PUBKEY(key, &der);
  if (len <= 0) return toolchains::Fail(DrainOpenSSLErrors("x509: public key encoding failed"));
  std::string item = b64::Encode(std::string_view(reinterpret_cast<const char*>(der), len));
  OPENSSL_free(der);
  return item;
}

std::expected<PKey, PeerKeyFault> ParsePublicKeyItem(std::string_view item) {
  auto der = b64::Decode(item);
  if (!der) return std::unexpected(PeerKeyFault::kBase64);
  const auto* p = reinterpret_cast<const unsigned char*>(der->data());
  PKey key(d2i_PUBKEY(nullptr, &p, static_cast<long>(der->size())));
  // d2i_PUBKEY moves p past the bytes it used. Stopping before the end means something follows the
  // key, and the item is refused.
  const bool whole = key && p == reinterpret_cast<const unsigned char*>(der->data()) + der->size();
  if (!whole) {
    (void)DrainOpenSSLErrors("");
    return std::unexpected(PeerKeyFault::kNotPKI);
  }
  if (!IsP256(key.get())) return std::unexpected(PeerKeyFault::kNotP256);
  return key;
}

toolchains::Result<std::string> DeriveExchangeKey(EVP_PKEY* own_private, EVP_PKEY* peer_public) {
  if (own_private == nullptr || peer_public == nullptr) return toolchains::Fail("ecdh: no key");
  PKeyCtx ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, own_private, nullptr));
  size_t len = 0;
  // The order is fixed: init, peer, then a derive call without a buffer that only reports the size
  // needed. The argument 1 asks OpenSSL to validate the peer key.
  if (!ctx || EVP_PKEY_derive_init(ctx.get()) != 1 ||
      EVP_PKEY_derive_set_peer_ex(ctx.get(), peer_public, 1) != 1 ||
      EVP_PKEY_derive(ctx.get(), nullptr, &len) != 1) {
    return toolchains::Fail(DrainOpenSSLErrors("ecdh: key agreement failed"));
  }
  std::string secret(len, '\0');
  if (EVP_PKEY_derive(ctx.get(), reinterpret_cast<unsigned char*>(secret.data()), &len) != 1) {
    return toolchains::Fail(DrainOpenSSLErrors("ecdh: key agreement failed"));
  }
  // The second call stores the length really written, which may be below the size first reported.
  secret.resize(len);
  return ExchangeKeyFromSecret(secret);
}

toolchains::Result<std::string> ExchangeKeyFromSecret(std::string_view secret) {
  // Must come before the subtraction below, which would wrap around for a longer secret.
  if (secret.size() > kExchangeKeySize) {
    return toolchains::Fail("ecdh: shared secret of " + std::to_string(secret.size()) +
                            " bytes is longer than " + std::to_string(kExchangeKeySize));
  }
  // Zeros go in front, so a secret one byte short gets one leading zero byte and keeps its value
  // as a big-endian number.
  std::string key(kExchangeKeySize - secret.size(), '\0');
  key.append(secret);
  return key;
}

}  // namespace vt_common
