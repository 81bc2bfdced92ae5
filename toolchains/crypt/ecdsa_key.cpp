/*
 * Generates a P-256 key, then builds a second handle from its DER public encoding alone, so that
 * handle never receives the private scalar.
 */
#include "toolchains/crypt/ecdsa_key.hpp"

#include <openssl/x509.h>

#include "toolchains/crypt/openssl_error.hpp"

namespace toolchains::crypt {

Result<ECDSAKeyPair> GenerateECDSAKeyPair() {
  PKey priv(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
  if (!priv) return Fail(DrainOpenSSLErrors("ecdsa: key generation failed"));

  // The public half: the key's SubjectPublicKeyInfo read back on its own.
  unsigned char* der = nullptr;
  // Given a null `der`, OpenSSL allocates the buffer itself, hence the OPENSSL_free below.
  const int len = i2d_PUBKEY(priv.get(), &der);
  if (len <= 0) return Fail(DrainOpenSSLErrors("ecdsa: public key encoding failed"));
  // d2i_PUBKEY advances the pointer it is given; a copy keeps `der` at the start for freeing.
  const unsigned char* p = der;
  PKey pub(d2i_PUBKEY(nullptr, &p, len));
  OPENSSL_free(der);
  if (!pub) return Fail(DrainOpenSSLErrors("ecdsa: public key decoding failed"));
  return ECDSAKeyPair{std::move(priv), std::move(pub)};
}

}  // namespace toolchains::crypt
