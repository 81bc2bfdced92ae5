// P-256 key pairs for the key exchange. Keys are owned EVP_PKEY handles
// that free themselves. Stateless; any thread.
#pragma once

#include <openssl/evp.h>

#include <memory>

#include "toolchains/base/result.hpp"

namespace toolchains::crypt {

struct PKeyFree {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
using PKey = std::unique_ptr<EVP_PKEY, PKeyFree>;

struct ECDSAKeyPair {
  PKey private_key;  // holds the public point too
  PKey public_key;   // the public half alone
};

// A fresh key pair on NIST P-256 from the cryptographic random source.
[[nodiscard]] Result<ECDSAKeyPair> GenerateECDSAKeyPair();

}  // namespace toolchains::crypt
