/*
 * Looks up a mode name in a map of digest functions and runs the one found; the MD5 function gets
 * its digest from OpenSSL's EVP interface.
 */
#include "toolchains/crypt/hasher.hpp"

#include <openssl/evp.h>

#include "toolchains/crypt/openssl_error.hpp"

namespace toolchains::crypt {

Result<std::string> THasher::Hash(std::string_view data, std::string_view mode) const {
  // The map's transparent comparator lets find take the string_view without building a
  // std::string.
  const auto it = hashHandlerMap.find(mode);
  if (it == hashHandlerMap.end()) {
    return Fail("no hash handler associated with mode " + std::string(mode));
  }
  return it->second(data);
}

THasher NewHasher() {
  THasher h;
  h.hashHandlerMap.emplace("md5", md5hash);
  return h;
}

Result<std::string> md5hash(std::string_view data) {
  // EVP_Digest writes straight into this string, so its 16 bytes must exist beforehand.
  std::string digest(16, '\0');
  unsigned int len = 0;
  if (EVP_Digest(data.data(), data.size(), reinterpret_cast<unsigned char*>(digest.data()), &len,
                 EVP_md5(), nullptr) != 1) {
    return Fail(DrainOpenSSLErrors("md5"));  // only without a provider that offers MD5
  }
  return digest;
}

}  // namespace toolchains::crypt
