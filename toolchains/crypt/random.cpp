/*
 * Fills caller buffers from OpenSSL's RAND_bytes; the salt and key functions are fixed-size calls
 * of the string version, which passes on any generator error instead of returning partly filled
 * bytes.
 */
#include "toolchains/crypt/random.hpp"

#include <openssl/rand.h>

#include <algorithm>
#include <climits>

#include "toolchains/crypt/openssl_error.hpp"

namespace toolchains::crypt {

Status FillRandom(std::span<unsigned char> out) {
  while (!out.empty()) {
    // RAND_bytes takes its length as an int, so longer spans are filled in pieces; an empty span
    // succeeds without a call.
    const size_t n = std::min<size_t>(out.size(), INT_MAX);
    if (RAND_bytes(out.data(), static_cast<int>(n)) != 1) {
      return Fail(DrainOpenSSLErrors("random source failed"));
    }
    out = out.subspan(n);
  }
  return {};
}

Result<std::string> _genRandomBytes(size_t numBytes) {
  std::string bytes(numBytes, '\0');
  if (auto s = FillRandom({reinterpret_cast<unsigned char*>(bytes.data()), bytes.size()}); !s) {
    return std::unexpected(s.error());
  }
  return bytes;
}

Result<std::string> GenerateSalt() { return _genRandomBytes(kSaltSize); }

Result<std::string> GenerateKey() { return _genRandomBytes(kKeySize); }

}  // namespace toolchains::crypt
